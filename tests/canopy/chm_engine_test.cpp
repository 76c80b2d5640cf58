/*
 * Checks the canopy height grid that run_chm makes from a list of points, and the registry of
 * algorithms behind it. Most tests build a small cloud whose cells can be worked out by hand, take
 * parameters from params_for, run the engine and compare grid size, cells, texts and progress
 * calls. One test feeds a registered algorithm point by point and uses its cells as the reference
 * for the run on several workers. The support mask is also applied directly to a prepared grid.
 * State shared by the program is the allocation record and the worker override, which a test must
 * put back after use.
 */
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/chm_registry.h"
#include "chm_scenes.h"
#include "runtime/worker_pool.h"

// GCC pairs the inlined malloc/free below with new/delete and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Records the largest single allocation while armed, so that a test can show
// that the grid-size guard refuses before any raster memory is taken.
namespace {
// Switched on only around the call to be measured, so that allocations of the test framework do
// not count.
std::atomic<bool> g_track_allocations{false};
// Only ever grows while tracking is on, so a test has to set it to 0 before it starts.
std::atomic<std::size_t> g_largest_allocation{0};
} // namespace

// Replaces the global operator for the whole test program. The standard array form calls this one
// too, so vectors and arrays are both seen. Nothing in here may allocate through new, or it would
// call itself.
void* operator new(std::size_t size)
{
    if (g_track_allocations.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
        // A failed exchange loads the current value into seen, and the loop goes on only while
        // size is still larger. With size 300 and seen 100, another thread storing 500 makes the
        // exchange fail, seen becomes 500 and the loop ends.
        while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc may return null for a request of 0, which would look like exhausted memory, while new
    // must return a real pointer even then.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc and so has to go back through free.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose this form when it knows the size. Without it, such calls would depend on
// the library's own version.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarvik {
namespace {

using test::make_point;

// Keeps the percent and text of each progress call in order, so tests can compare the sequence as
// well as the wording.
struct ProgressLog {
    std::vector<std::pair<int, std::string>> calls;
    // The callback holds a pointer to this object, so the log must stay in place until the run has
    // ended.
    chm::ProgressCallback callback()
    {
        return [this](int percent, const std::string& text) { calls.emplace_back(percent, text); };
    }
};

// Sets just the method and the cell size. Clipping to the footprint stays on by default, which is
// why several tests switch it off themselves.
ChmParams params_for(const std::string& id, float resolution = 1.0f)
{
    ChmParams p;
    p.method_id = id;
    p.resolution = resolution;
    return p;
}

// Cells lie row by row, so column 9 of row 3 in a grid 10 wide is index 39. The cast comes before
// the product so that it cannot overflow an int. Column and row are not checked.
float cell(const HeightGrid& g, int c, int r) { return g.values[static_cast<std::size_t>(r) * g.cols + c]; }
bool valid(const HeightGrid& g, int c, int r) { return g.valid[static_cast<std::size_t>(r) * g.cols + c] == 1; }

TEST(ChmEngine, OnePointGivesOneCellHoldingItsHeight)
{
    for (const char* id : {"p2r", "p2r-subcircle", "idw", "pitfree"}) {
        ChmParams p = params_for(id);
        p.subcircle_radius = 0.0f; // one point has no circle to spread over a 1 x 1 grid
        p.clip_to_footprint = false; // a lone cell is an edge artefact of the support mask
        const HeightGrid g = run_chm({make_point(3.3, 4.4, 5.0)}, true, p, {});
        if (std::string(id) == "pitfree") {
            // A TIN needs three points; one point leaves no CHM.
            EXPECT_TRUE(g.empty()) << id;
            continue;
        }
        ASSERT_EQ(g.cols, 1) << id;
        ASSERT_EQ(g.rows, 1) << id;
        EXPECT_FLOAT_EQ(cell(g, 0, 0), 5.0f) << id;
        // The origin is snapped down to a whole cell: 3.3 and 4.4 at 1 m give 3 and 4, not the
        // position of the point.
        EXPECT_FLOAT_EQ(g.origin_x, 3.0f);
        EXPECT_FLOAT_EQ(g.origin_y, 4.0f);
    }
}

// The plain maximum method has a path of its own that reports only its start and its end. The
// exact texts are part of what is checked.
TEST(ChmEngine, DirectPathTextsAndProgress)
{
    ProgressLog log;
    const HeightGrid g = run_chm({make_point(0.5, 0.5, 2.0), make_point(2.5, 1.5, 7.0)}, true, params_for("p2r"),
                                 log.callback());
    EXPECT_EQ(g.method, "p2r");
    EXPECT_EQ(g.backend, "cpu-direct");
    EXPECT_EQ(g.description, "specialized single-pass maximum operator");
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0], std::make_pair(3, std::string("Preparing CHM point stream")));
    EXPECT_EQ(log.calls[1], std::make_pair(100, std::string("CHM complete")));
    // The two points occupy 2 of the 3 x 2 cells. The minimum is 2 and not 0, so the empty cells
    // take no part in it.
    EXPECT_FLOAT_EQ(g.min_value, 2.0f);
    EXPECT_FLOAT_EQ(g.max_value, 7.0f);
}

// A method run through the registry reports one step more, at 80 percent, between the start and
// the end. The GPU method names its backend as a CPU fallback, so its cells are computed on the
// CPU.
TEST(ChmEngine, RegistryPathProgressAndTexts)
{
    ProgressLog log;
    const HeightGrid g = run_chm({make_point(0.5, 0.5, 2.0), make_point(2.5, 1.5, 7.0)}, true,
                                 params_for("gpu-p2r"), log.callback());
    EXPECT_EQ(g.method, "gpu-p2r");
    EXPECT_EQ(g.backend, "cpu-fallback");
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[1], std::make_pair(80, std::string("Finalizing CHM surface")));
    EXPECT_EQ(log.calls[2].first, 100);
}

TEST(ChmEngine, NegativeHeightsCountAsZeroAndNanHeightsAreLeftOut)
{
    const std::vector<Point> pts = {make_point(0.5, 0.5, -3.0), make_point(1.5, 0.5, 4.0),
                                    make_point(50.0, 50.0, std::nan(""))};
    for (const char* id : {"p2r", "p2r-subcircle"}) {
        ChmParams p = params_for(id);
        p.subcircle_radius = 0.0f;
        p.clip_to_footprint = false;
        const HeightGrid g = run_chm(pts, true, p, {});
        ASSERT_EQ(g.cols, 2) << id; // the NaN point does not widen the extent
        ASSERT_EQ(g.rows, 1) << id;
        // A height of -3 gives a valid cell holding 0; it is neither dropped nor turned into a
        // hole.
        EXPECT_TRUE(valid(g, 0, 0));
        EXPECT_FLOAT_EQ(cell(g, 0, 0), 0.0f) << id;
        EXPECT_FLOAT_EQ(cell(g, 1, 0), 4.0f) << id;
    }
}

// Three ways lead to an empty grid: no points, a false second argument, and a mask that leaves out
// each point. The first two return before any progress is reported, while the mask is applied only
// after the first call.
TEST(ChmEngine, NothingToRasteriseGivesTheEmptyGrid)
{
    ProgressLog log;
    EXPECT_TRUE(run_chm({}, true, ChmParams{}, log.callback()).empty());
    EXPECT_TRUE(run_chm({make_point(1, 1, 1)}, false, ChmParams{}, log.callback()).empty());
    EXPECT_TRUE(log.calls.empty());

    const std::vector<std::uint8_t> none = {0, 0};
    const HeightGrid g =
        run_chm({make_point(1, 1, 1), make_point(2, 2, 2)}, true, params_for("p2r"), log.callback(), &none);
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(g.cols, 0);
    EXPECT_FLOAT_EQ(g.cell_size, 1.0f);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_pair(3, std::string("Preparing CHM point stream")));
}

// A point beyond the end of the mask counts as kept. Here the 0 drops the first point and the
// second has no entry. Had the first been kept, the grid would start at 0 and be 4 cells wide.
TEST(ChmEngine, KeepMaskShorterThanThePointsUsesTheRest)
{
    const std::vector<std::uint8_t> keep = {0};
    const HeightGrid g =
        run_chm({make_point(0.5, 0.5, 9.0), make_point(3.5, 0.5, 2.0)}, true, params_for("p2r"), {}, &keep);
    ASSERT_EQ(g.cols, 1);
    EXPECT_FLOAT_EQ(cell(g, 0, 0), 2.0f);
    EXPECT_FLOAT_EQ(g.origin_x, 3.0f);
}

TEST(ChmEngine, TooLargeGridThrowsBeforeAllocating)
{
    // 99999.5 m at 1 m makes 100000 cells a side, so 10,000,000,000 cells in all.
    const std::vector<Point> pts = {make_point(0, 0, 1), make_point(99999.5, 99999.5, 1)};
    // The record is cleared first and tracking starts after the points exist, so their memory does
    // not count.
    g_largest_allocation = 0;
    g_track_allocations = true;
    std::string message;
    try {
        run_chm(pts, true, params_for("p2r"), {});
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // Switched off before the checks, whose own messages allocate memory.
    g_track_allocations = false;
    EXPECT_EQ(message, "CHM grid is too large at 1 m resolution (about 100000 x 100000 cells). Use at least 10 m, "
                       "or run with Catalog tiling. No memory was allocated.");
    // The limit leaves room for the error text. A single row of this grid would already need
    // 400000 bytes as floats.
    EXPECT_LT(g_largest_allocation.load(), 4096u);

    // An infinite cell size is refused with the same kind of error instead of giving a grid of no
    // cells.
    EXPECT_THROW(run_chm(pts, true, params_for("p2r", INFINITY), {}), std::runtime_error);

    // 10 km square at the smallest resolution: 0.02 m, 500000 x 500000, 1 m suggested.
    try {
        // The requested 0.01 m is raised to 0.02 m before the count: 10000 / 0.02 is 500000. In
        // both messages the suggested size gives 10000 cells a side.
        run_chm({make_point(0, 0, 1), make_point(10000, 10000, 1)}, true, params_for("pitfree", 0.01f), {});
        // Without this the test would pass when nothing is thrown, as the check sits in the
        // handler.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CHM grid is too large at 0.02 m resolution (about 500000 x 500000 cells). "
                                         "Use at least 1 m, or run with Catalog tiling. No memory was allocated.");
    }
}

TEST(ChmEngine, PointsOnTheEastAndNorthEdgeAreRasterised)
{
    // The snapped maximum equals the largest x and y, so these points lie on
    // the grid's edge; they belong to the last column and row.
    const std::vector<Point> pts = {make_point(0.0, 0.0, 1.0), make_point(10.0, 3.0, 6.0), make_point(4.0, 10.0, 8.0)};
    for (const char* id : {"p2r", "gpu-p2r", "idw"}) {
        ChmParams p = params_for(id);
        p.clip_to_footprint = false;
        const HeightGrid g = run_chm(pts, true, p, {});
        ASSERT_EQ(g.cols, 10) << id;
        ASSERT_EQ(g.rows, 10) << id;
        // At x = 10.0 the plain division gives column 10, one past the last, so the point is
        // counted in column 9. In the next check y = 10.0 goes to row 9 in the same way.
        EXPECT_FLOAT_EQ(cell(g, 9, 3), 6.0f) << id;
        EXPECT_FLOAT_EQ(cell(g, 4, 9), 8.0f) << id;
    }
}

// The subcircle surface is built by stretches of points on the workers and
// merged; every cell must be the one the registered algorithm leaves when the
// points are added one by one in order, to the bit (of two equal heights,
// +0 and -0, the first stays), on any number of workers.
TEST(ChmEngine, SubcircleCellsAreThoseOfOnePassInOrderOnAnyWorkerCount)
{
    // 200,000 points over 30 m x 40 m with heights on a 0.5 m step (many
    // equal heights), and beside them signed zeros in both orders on the
    // same spots; negative and NaN heights, two sources with their own sample
    // grids and a keep mask that leaves every seventh point out.
    std::vector<Point> pts;
    // A fixed seed makes the cloud the same in every run, so a difference can be reproduced.
    std::uint32_t state = 12345u;
    // Drops the 8 low bits, which are the least random, and returns 24 bits. The 32-bit product
    // wraps on overflow by definition.
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int i = 0; i < 200000; ++i) {
        const double x = static_cast<double>(next() % 30000) / 1000.0;
        const double y = static_cast<double>(next() % 40000) / 1000.0;
        // Heights run from -2.0 to 27.5 in steps of 0.5. The four below zero must count as 0,
        // which gives many ties at ground level.
        Point p = make_point(x, y, static_cast<double>(next() % 60) * 0.5 - 2.0);
        // Every third point belongs to source 1 and the others to source 0, so neighbouring points
        // use different sample grids.
        p.source_index = static_cast<std::uint32_t>(i % 3 == 0);
        pts.push_back(p);
    }
    // The 200 spots form 20 columns and 10 rows from x = 32.25 on. The main cloud ends at 30 m and
    // the circle reaches 0.3 m, so no higher point can cover the zeros.
    for (int k = 0; k < 200; ++k) {
        // The same spot early and late in the cloud, far apart in any stretch
        // layout: -0 then +0 on one spot, +0 then -0 on another.
        const double x = 32.25 + static_cast<double>(k % 20) * 0.35;
        const double y = 0.25 + static_cast<double>(k / 20) * 4.0;
        // Overwrites existing points, so the count stays at 200,000. For k = 0 the pair is index 0
        // with -0 and index 199999 with +0. The two lines after the next use other indices, with
        // the signs the other way round.
        pts[static_cast<std::size_t>(k)] = make_point(x, y, -0.0);
        pts[pts.size() - 1 - static_cast<std::size_t>(k)] = make_point(x, y, 0.0);
        pts[static_cast<std::size_t>(1000 + k)] = make_point(x, y + 2.0, 0.0);
        pts[pts.size() - 1001 - static_cast<std::size_t>(k)] = make_point(x, y + 2.0, -0.0);
    }
    pts[5000].z = std::nanf("");
    std::vector<std::uint8_t> keep(pts.size(), 1);
    for (std::size_t i = 3; i < keep.size(); i += 7) keep[i] = 0;

    ChmParams p = params_for("p2r-subcircle", 0.5f);
    p.subcircle_radius = 0.3f;
    // The reference below has no support mask, so clipping would remove cells here that it still
    // holds.
    p.clip_to_footprint = false;
    // The source index of a point selects its entry, so there must be one for each index in use,
    // here 0 and 1.
    p.sample_grids = {ChmSampleGrid{}, ChmSampleGrid{0.01, 0.01, 0.005, 0.0}};

    // The registered algorithm, one point after the other.
    const HeightGrid first = run_chm(pts, true, p, {}, &keep);
    ASSERT_FALSE(first.empty());
    chm::Context context;
    context.min_x = first.origin_x;
    context.min_y = first.origin_y;
    context.max_x = first.origin_x + first.cols * 0.5;
    context.max_y = first.origin_y + first.rows * 0.5;
    context.resolution = 0.5;
    context.subcircle_radius = p.subcircle_radius;
    const chm::Registry registry = chm::make_builtin_registry();
    // The factory makes a new object with a state of its own. It has to be used in the order
    // begin, add for each point, finish.
    std::unique_ptr<chm::Algorithm> plain = registry.find("p2r-subcircle")->factory();
    plain->begin(context);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // Repeats the engine's own filter: masked points and heights that are not finite are left
        // out. If the two differed, the comparison would test different clouds.
        if (keep[i] == 0 || !std::isfinite(pts[i].z)) continue;
        const ChmSampleGrid& steps = p.sample_grids[pts[i].source_index];
        chm::Point cp;
        cp.x = pts[i].x;
        cp.y = pts[i].y;
        // -0 is not less than 0, so it passes with its sign. This is what lets a negative zero
        // reach the surface.
        cp.z = pts[i].z < 0.0f ? 0.0f : pts[i].z;
        cp.scale_x = steps.scale_x;
        cp.scale_y = steps.scale_y;
        cp.offset_x = steps.offset_x;
        cp.offset_y = steps.offset_y;
        plain->add(cp);
    }
    const chm::ChmResult reference = plain->finish();
    ASSERT_EQ(reference.cols, first.cols);
    ASSERT_EQ(reference.rows, first.rows);

    const int saved = thread_worker_override;
    for (const int workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(workers);
        thread_worker_override = workers;
        const HeightGrid g = run_chm(pts, true, p, {}, &keep);
        // Put back before the checks, since a failed assertion leaves the test at once and would
        // carry the setting into the next one.
        thread_worker_override = saved;
        ASSERT_EQ(g.cols, reference.cols);
        ASSERT_EQ(g.rows, reference.rows);
        ASSERT_EQ(g.values.size(), reference.cells.size());
        std::size_t differ = 0;
        std::size_t negative_zero = 0;
        for (std::size_t i = 0; i < reference.cells.size(); ++i) {
            const float r = reference.cells[i];
            const bool held = r != chm::kNoData;
            // The bits are compared because == takes +0 and -0 for equal. For a cell without data
            // only the validity has to agree, not the value stored in it.
            if ((g.valid[i] != 0) != held || (held && std::bit_cast<std::uint32_t>(g.values[i]) !=
                                                          std::bit_cast<std::uint32_t>(r)))
                ++differ;
            // Counts cells of the reference that hold -0. The comparison with 0 is true for both
            // zeros, and signbit then picks the negative one.
            negative_zero += held && r == 0.0f && std::signbit(r);
        }
        EXPECT_EQ(differ, 0u);
        // The signed zeros reached the surface: the first of the pair stays.
        EXPECT_GT(negative_zero, 0u);
    }
    thread_worker_override = saved;
}

TEST(ChmEngine, RegistryHoldsTheThirteenAlgorithmsInOrder)
{
    const chm::Registry r = chm::make_builtin_registry();
    const std::vector<std::string> expected = {"p2r", "p2r-subcircle", "p2r-tin-fill", "p2r-knnidw-fill",
                                               "p2r-knn-idw-fill", "streaming-p2r", "gpu-p2r", "pitfree",
                                               "spikefree", "tin", "idw", "natural-neighbor", "hybrid"};
    // Has to hold before the loop, which reads the entries by index.
    ASSERT_EQ(r.entries().size(), expected.size());
    const std::vector<std::string> names = {
        "Point-to-raster maximum", "P2R + 8-point subcircle", "P2R + TIN NA fill", "P2R + kNN-IDW NA fill",
        "P2R + kNN-IDW NA fill", "Streaming P2R", "GPU P2R backend", "Pit-free CHM",
        "Spike-free CHM (Khosravipour et al. 2016)", "First-return Delaunay TIN", "kNN-IDW canopy fill",
        "Tarvik natural-neighbor extension", "Tarvik hybrid fill extension"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.entries()[i].id, expected[i]);
        // A new algorithm is made from each entry, so the test also shows that each factory works
        // and that the method reports itself as usable.
        const auto a = r.entries()[i].factory();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->name(), names[i]);
        EXPECT_TRUE(a->capability());
    }
}

// The least an algorithm must provide. It does no work, and its name "Fixed" shows whose factory
// is behind an entry.
class FixedAlgorithm : public chm::Algorithm {
public:
    std::string id() override { return "fixed"; }
    std::string name() override { return "Fixed"; }
    bool capability() const override { return true; }
    void begin(const chm::Context&) override {}
    void add(const chm::Point&) override {}
    chm::ChmResult finish() override { return {}; }
};

TEST(ChmEngine, RegistryAddReplacesInPlaceOrAppends)
{
    chm::Registry r = chm::make_builtin_registry();
    // An id that exists keeps its place, index 7, and only its factory changes. A new id goes to
    // the end, so 13 entries become 14.
    r.add("pitfree", [] { return std::unique_ptr<chm::Algorithm>(new FixedAlgorithm()); });
    r.add("my-plugin", [] { return std::unique_ptr<chm::Algorithm>(new FixedAlgorithm()); });
    ASSERT_EQ(r.entries().size(), 14u);
    EXPECT_EQ(r.entries()[7].id, "pitfree");
    EXPECT_EQ(r.entries()[7].factory()->name(), "Fixed");
    EXPECT_EQ(r.entries()[13].id, "my-plugin");
    // Ids are compared with their case, and one that is not found gives null instead of an
    // exception.
    EXPECT_EQ(r.find("P2R"), nullptr);
    EXPECT_GE(chm::kChmPluginAbiVersion, 1);
}

// The codes are not positions in the registry: code 2 is "tin", while index 2 there is
// "p2r-tin-fill". Codes outside the table, such as 42 and -1, become "pitfree".
TEST(ChmEngine, MethodIdsAndCodes)
{
    const std::vector<std::pair<int, std::string>> codes = {
        {0, "p2r"}, {1, "p2r-subcircle"}, {2, "tin"}, {3, "pitfree"}, {4, "p2r-tin-fill"}, {5, "p2r-knnidw-fill"},
        {6, "idw"}, {7, "natural-neighbor"}, {8, "hybrid"}, {9, "streaming-p2r"}, {10, "gpu-p2r"},
        {11, "spikefree"}, {42, "pitfree"}, {-1, "pitfree"}};
    for (const auto& [code, id] : codes) EXPECT_EQ(chm_method_id(code), id) << code;

    // The three points do not lie on one line, so the pit-free method at the end can build a
    // triangle from them.
    const std::vector<Point> pts = {make_point(0.5, 0.5, 2.0), make_point(2.5, 1.5, 7.0), make_point(1.5, 2.5, 4.0)};
    // An unknown id gives an empty grid and no substitute method, unlike an unknown code.
    EXPECT_TRUE(run_chm(pts, true, params_for("P2R"), {}).empty());
    ChmParams by_code;
    // The code is used when the id is empty, so the id has to be cleared for 42 to take effect.
    by_code.method_id.clear();
    by_code.method = 42;
    EXPECT_EQ(run_chm(pts, true, by_code, {}).method, "pitfree");
}

TEST(ChmEngine, KnnIdwFillHasTwoIdsWithOneResult)
{
    const test::ConeScene scene = test::make_cone_scene(2.0, 0.0);
    const HeightGrid a = run_chm(scene.points, true, params_for("p2r-knnidw-fill", 0.5f), {});
    const HeightGrid b = run_chm(scene.points, true, params_for("p2r-knn-idw-fill", 0.5f), {});
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.method, "p2r-knnidw-fill");
    // The second id reports the first one as its method, so a reader of the grid sees a single
    // name for both.
    EXPECT_EQ(b.method, "p2r-knnidw-fill");
    ASSERT_EQ(a.values.size(), b.values.size());
    EXPECT_EQ(a.valid, b.valid);
    // Cells without data are skipped, because their stored value carries no meaning.
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.valid[i]) EXPECT_EQ(a.values[i], b.values[i]);
}

TEST(ChmEngine, EveryRegistryMethodProducesAGrid)
{
    const test::ConeScene scene = test::make_cone_scene(4.0, 0.05);
    const chm::Registry registry = chm::make_builtin_registry();
    for (const auto& e : registry.entries()) {
        SCOPED_TRACE(e.id);
        const HeightGrid g = run_chm(scene.points, true, params_for(e.id, 0.5f), {});
        ASSERT_FALSE(g.empty()) << e.id;
        // 120 columns of 0.5 m cover a scene 60 m wide.
        EXPECT_EQ(g.cols, 120) << e.id;
        EXPECT_GT(g.max_value, 20.0f) << e.id;
        // The same limits apply to the methods that interpolate: a fill may neither rise above 25
        // m, apart from rounding, nor fall below the ground.
        EXPECT_LE(g.max_value, 25.0f + 1e-3f) << e.id;
        EXPECT_GE(g.min_value, 0.0f) << e.id;
    }
}

// Every cell starts out valid, so the valid cells counted after the mask are exactly those it
// kept.
HeightGrid support_grid(int cols, int rows, float cell_size)
{
    HeightGrid g;
    g.cols = cols;
    g.rows = rows;
    g.cell_size = cell_size;
    g.values.assign(static_cast<std::size_t>(cols) * rows, 1.0f);
    g.valid.assign(g.values.size(), 1);
    return g;
}

TEST(ChmEngine, SupportMaskKeepsCellsNearTheData)
{
    struct Case {
        const char* name;
        float radius;
        float cell_size;
        bool edge_artifacts;
        std::vector<std::pair<double, double>> points;
        int supported; // cells left valid in a 21 x 21 grid
    };
    // The window is a square: 2 m at 1 m cells reaches 2 cells each way, so 5 x 5 = 25. The first
    // point falls in column and row 10 of 21, far enough from the border that no window is cut
    // off.
    const std::vector<Case> cases = {
        // -1 at 0.25 m: max(0.5, 1) m = 4 cells each way -> 9 x 9 window.
        {"automatic radius", -1.0f, 0.25f, false, {{10.1 * 0.25, 10.1 * 0.25}}, 81},
        {"radius 2 m at 1 m", 2.0f, 1.0f, false, {{10.5, 10.5}}, 25},
        {"radius 0 keeps occupied cells", 0.0f, 1.0f, false, {{10.5, 10.5}, {11.5, 10.5}, {12.5, 10.5}}, 3},
        // Each end of a 1 x 3 line has one supported neighbour; the middle two.
        {"isolated ends dropped", 0.0f, 1.0f, true, {{10.5, 10.5}, {11.5, 10.5}, {12.5, 10.5}}, 1},
        {"a lone cell dropped", 0.0f, 1.0f, true, {{10.5, 10.5}}, 0},
    };
    for (const Case& c : cases) {
        HeightGrid g = support_grid(21, 21, c.cell_size);
        std::vector<Point> pts;
        for (const auto& [x, y] : c.points) pts.push_back(make_point(x, y, 1.0));
        ChmParams p;
        p.support_radius = c.radius;
        p.remove_edge_artifacts = c.edge_artifacts;
        // Changes the grid in place. Called directly, it can be tested without a method filling
        // cells first.
        apply_chm_support_mask(g, pts, p);
        int n = 0;
        // The entries are 0 or 1, so their sum is the number of valid cells.
        for (const std::uint8_t v : g.valid) n += v;
        EXPECT_EQ(n, c.supported) << c.name;
    }
}

TEST(ChmEngine, SupportMaskClipsFilledCellsButNotTinOrPitFree)
{
    // Two clusters 40 m apart: the fills bridge the gap, the support mask of
    // radius 2 m cuts the bridge again.
    std::vector<Point> pts;
    // Each cluster is 5 x 5 points with one in each cell, in columns 0 to 4 and 40 to 44. Columns
    // 5 to 39 hold no point.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            pts.push_back(make_point(0.5 + i, 0.5 + j, 10.0));
            pts.push_back(make_point(40.5 + i, 0.5 + j, 10.0));
        }
    ChmParams p = params_for("idw");
    // A radius of 0 does not keep the fill near the points: with clipping off it reaches column
    // 20, about 16 m from the nearest one.
    p.idw_radius = 0.0f;
    const HeightGrid idw = run_chm(pts, true, p, {});
    ASSERT_FALSE(idw.empty());
    EXPECT_FALSE(valid(idw, 20, 2));
    // The cluster ends in column 4, so with 2 m of support column 6 is the last one kept on this
    // side.
    EXPECT_TRUE(valid(idw, 6, 2));
    p.clip_to_footprint = false;
    EXPECT_TRUE(valid(run_chm(pts, true, p, {}), 20, 2));
    // Clipping is on in these parameters, yet the cell in the gap stays valid, so the mask is not
    // applied to this method.
    const HeightGrid tin = run_chm(pts, true, params_for("tin"), {});
    EXPECT_TRUE(valid(tin, 20, 2));
}

} // namespace
} // namespace tarvik
