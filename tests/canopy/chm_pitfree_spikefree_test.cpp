#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/chm_p2r.h"
#include "canopy/chm_pitfree.h"
#include "canopy/chm_spikefree.h"
#include "chm_scenes.h"
#include "support/synthetic_cloud.h"
#include "runtime/worker_pool.h"

namespace tarvik {
namespace {

using test::make_point;

ChmParams params_for(const std::string& id)
{
    ChmParams p;
    p.method_id = id;
    p.resolution = 0.5f;
    return p;
}

std::size_t cell_of(const HeightGrid& g, double x, double y)
{
    const auto c = static_cast<std::size_t>(std::floor((x - g.origin_x) / g.cell_size));
    const auto r = static_cast<std::size_t>(std::floor((y - g.origin_y) / g.cell_size));
    return r * static_cast<std::size_t>(g.cols) + c;
}

class QuietStderr {
public:
    QuietStderr() { testing::internal::CaptureStderr(); }
    ~QuietStderr() { text(); }
    std::string text()
    {
        if (!taken_) {
            taken_ = true;
            text_ = testing::internal::GetCapturedStderr();
        }
        return text_;
    }

private:
    bool taken_ = false;
    std::string text_;
};

TEST(ChmPitFree, DefaultRunIsPitFreeOnTheDelaunayBackend)
{
    const test::ConeScene scene = test::make_cone_scene(8.0, 0.0);
    ChmParams defaults;
    defaults.resolution = 0.5f;
    const HeightGrid g = run_chm(scene.points, true, defaults, {});
    EXPECT_EQ(g.method, "pitfree");
    EXPECT_EQ(g.backend, "Delaunay-face-raster");
}

TEST(ChmPitFree, ApexHeightsAndNoPitsWherePointToRasterHasThem)
{
    const test::ConeScene scene = test::make_cone_scene(8.0, 0.35);
    const HeightGrid p2r = run_chm(scene.points, true, params_for("p2r"), {});
    // Without the subcircle the apex return itself is the highest sample of
    // its cell and sits on the cell centre.
    ChmParams pitfree_params = params_for("pitfree");
    pitfree_params.subcircle_radius = 0.0f;
    HeightGrid apex_pitfree;
    HeightGrid pitfree;
    HeightGrid spikefree;
    {
        QuietStderr quiet;
        apex_pitfree = run_chm(scene.points, true, pitfree_params, {});
        pitfree = run_chm(scene.points, true, params_for("pitfree"), {});
        spikefree = run_chm(scene.points, true, params_for("spikefree"), {});
    }
    ASSERT_EQ(pitfree.cols, p2r.cols);
    ASSERT_EQ(spikefree.cols, p2r.cols);
    for (const test::Cone& c : scene.cones) {
        EXPECT_NEAR(apex_pitfree.values[cell_of(apex_pitfree, c.x, c.y)], c.height, 1e-3) << c.x;
        EXPECT_NEAR(spikefree.values[cell_of(spikefree, c.x, c.y)], c.height, 1e-3) << c.x;
    }
    const std::size_t p2r_pits = test::count_pits(p2r);
    EXPECT_GT(p2r_pits, 5u);
    std::printf("pits: p2r %zu, pit-free %zu, spike-free %zu\n", p2r_pits, test::count_pits(pitfree),
                test::count_pits(spikefree));
    for (std::int32_t r = 0; r < p2r.rows; ++r)
        for (std::int32_t c = 0; c < p2r.cols; ++c) {
            if (!test::is_pit(p2r, c, r)) continue;
            EXPECT_FALSE(test::is_pit(pitfree, c, r)) << "pit-free " << c << "," << r;
            EXPECT_FALSE(test::is_pit(spikefree, c, r)) << "spike-free " << c << "," << r;
        }
}

TEST(ChmPitFree, ReturnsOtherThanTheFirstNeverChangeTheSurface)
{
    test::ConeScene scene = test::make_cone_scene(6.0, 0.1);
    std::vector<Point> firsts;
    for (const Point& p : scene.points)
        if (p.return_number == 1) firsts.push_back(p);
    for (const char* id : {"pitfree", "tin"}) {
        const HeightGrid all = run_chm(scene.points, true, params_for(id), {});
        const HeightGrid only_first = run_chm(firsts, true, params_for(id), {});
        ASSERT_EQ(all.values.size(), only_first.values.size()) << id;
        EXPECT_EQ(all.valid, only_first.valid) << id;
        for (std::size_t i = 0; i < all.values.size(); ++i)
            if (all.valid[i]) ASSERT_EQ(all.values[i], only_first.values[i]) << id;
    }
}

TEST(ChmPitFree, ThresholdLayersAndTheirProgress)
{
    const test::ConeScene scene = test::make_cone_scene(4.0, 0.0);
    struct Case {
        std::vector<float> thresholds;
        std::vector<int> percents;
    };
    const std::vector<Case> cases = {
        {{0, 2, 5, 10, 15}, {34, 48, 62, 76, 90}},
        {{5, 0, 2, 2}, {43, 66, 90}},         // sorted, duplicate removed: 0, 2, 5
        {{0, 2, 100}, {43, 66, 90}},          // a layer above every return still advances
        {{}, {34, 48, 62, 76, 90}},           // empty list: the defaults
    };
    for (const Case& c : cases) {
        ChmParams p = params_for("pitfree");
        p.pitfree_thresholds = c.thresholds;
        std::vector<int> seen;
        run_chm(scene.points, true, p, [&seen](int percent, const std::string& text) {
            if (text == "Pit-free threshold layer") seen.push_back(percent);
        });
        EXPECT_EQ(seen, c.percents);
    }
    // The 100 m layer contributes nothing.
    ChmParams with = params_for("pitfree");
    with.pitfree_thresholds = {0, 2, 100};
    ChmParams without = params_for("pitfree");
    without.pitfree_thresholds = {0, 2};
    EXPECT_EQ(run_chm(scene.points, true, with, {}).values.size(), run_chm(scene.points, true, without, {}).values.size());
    const HeightGrid a = run_chm(scene.points, true, with, {});
    const HeightGrid b = run_chm(scene.points, true, without, {});
    EXPECT_EQ(a.valid, b.valid);
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.valid[i]) ASSERT_EQ(a.values[i], b.values[i]);
}

TEST(ChmPitFree, HigherLayerWinsThePixelwiseMaximum)
{
    chm::Context c;
    c.max_x = 10;
    c.max_y = 10;
    c.resolution = 1;
    c.subcircle_radius = 0.0;
    c.pitfree_thresholds = {0, 5};
    c.pitfree_upper_max_edge = 0.0;
    chm::PitFree a;
    a.begin(c);
    const auto add = [&a](double x, double y, float z) {
        chm::Point p;
        p.x = x;
        p.y = y;
        p.z = z;
        a.add(p);
    };
    // A low square at 3 m and a high triangle at 12 m covering the middle.
    add(0.5, 0.5, 3);
    add(9.5, 0.5, 3);
    add(0.5, 9.5, 3);
    add(9.5, 9.5, 3);
    add(2.5, 2.5, 12);
    add(8.5, 2.5, 12);
    add(5.5, 8.5, 12);
    const chm::ChmResult r = a.finish();
    EXPECT_FLOAT_EQ(r.cells[4 * 10 + 5], 12.0f);
    EXPECT_FLOAT_EQ(r.cells[0], 3.0f);
    EXPECT_FLOAT_EQ(r.cells[99], 3.0f);
    EXPECT_EQ(r.algorithm_id, "pitfree");
}

// Every threshold layer built on its own, as the layers are defined: the
// highest sample per cell among the first returns at or above the threshold
// (or all of them), triangulated and merged by the pixelwise maximum.
chm::Grid pitfree_layer_by_layer(const chm::Context& c, const std::vector<chm::Point>& points)
{
    chm::Grid out = chm::make_chm_grid(c);
    std::vector<double> thresholds = c.pitfree_thresholds;
    std::sort(thresholds.begin(), thresholds.end());
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
        const double t = thresholds[k];
        std::vector<chm::HeightRecord> records;
        chm::OutputPixelGrid pixels;
        pixels.grid = chm::make_chm_grid(c);
        pixels.xs.assign(pixels.grid.cells.size(), 0.0);
        pixels.ys.assign(pixels.grid.cells.size(), 0.0);
        const auto keep = [&pixels](double x, double y, float z) {
            const std::int64_t i = chm::chm_cell_index(pixels.grid, x, y);
            if (i < 0) return;
            const auto k = static_cast<std::size_t>(i);
            float& cell = pixels.grid.cells[k];
            // Equal heights: the south-westmost point, whatever the order.
            if (cell == chm::kNoData || z > cell
                || (z == cell && (y < pixels.ys[k] || (y == pixels.ys[k] && x < pixels.xs[k])))) {
                cell = z;
                pixels.xs[static_cast<std::size_t>(i)] = x;
                pixels.ys[static_cast<std::size_t>(i)] = y;
            }
        };
        for (const chm::Point& p : points) {
            if (p.return_number != 1 || !chm::chm_usable_height(p.z) || !(p.z >= t)) continue;
            if (c.subcircle_radius > 0.0) {
                double xs[8], ys[8];
                chm::subcircle_samples(p, c.subcircle_radius, xs, ys);
                for (int s = 0; s < 8; ++s) keep(xs[s], ys[s], p.z);
            } else if (c.highest_per_pixel) {
                keep(p.x, p.y, p.z);
            } else {
                records.push_back({p.x, p.y, p.z});
            }
        }
        if (c.subcircle_radius > 0.0 || c.highest_per_pixel)
            records = chm::select_cell_points(pixels, t);
        else
            chm::sort_records(records);
        if (records.size() < 3) continue;
        const double edge = k == 0 ? c.pitfree_base_max_edge : c.pitfree_upper_max_edge;
        const chm::Grid layer = chm::rasterize_tin(c, records, edge, 1);
        for (std::size_t i = 0; i < out.cells.size(); ++i)
            if (layer.cells[i] != chm::kNoData && (out.cells[i] == chm::kNoData || out.cells[i] < layer.cells[i]))
                out.cells[i] = layer.cells[i];
    }
    return out;
}

TEST(ChmPitFree, SharedLayersGiveTheCellsOfLayersBuiltOneByOne)
{
    // Heights from the ground up, and the same lifted above every threshold so
    // that all layers hold the same records (shared triangles, skipped layers).
    struct Case {
        const char* label;
        double subcircle;
        bool highest;
        double lift;
        double upper_edge;
    };
    const std::vector<Case> cases = {
        {"highest per pixel", 0.0, true, 0.0, 1.5},   {"subcircle", 0.15, true, 0.0, 1.5},
        {"every return", 0.0, false, 0.0, 1.5},       {"lifted, highest", 0.0, true, 100.0, 1.5},
        {"lifted, same edges", 0.0, true, 100.0, 0.0}, {"lifted, every return", 0.0, false, 100.0, 1.5},
        {"lifted, subcircle", 0.15, true, 100.0, 1.5},
    };
    test::SyntheticRandom rng(5);
    std::vector<chm::Point> points;
    for (int i = 0; i < 6000; ++i) {
        chm::Point p;
        p.x = std::round(rng.uniform(0.0, 40.0) * 100.0) / 100.0;
        p.y = std::round(rng.uniform(0.0, 30.0) * 100.0) / 100.0;
        p.z = static_cast<float>(std::max(0.0, 18.0 * std::sin(p.x / 6.0) * std::cos(p.y / 5.0)));
        p.return_number = i % 4 == 3 ? 2 : 1;
        points.push_back(p);
    }
    for (const Case& k : cases) {
        chm::Context c;
        c.max_x = 40;
        c.max_y = 30;
        c.resolution = 0.5;
        c.subcircle_radius = k.subcircle;
        c.highest_per_pixel = k.highest;
        c.pitfree_upper_max_edge = k.upper_edge;
        std::vector<chm::Point> lifted = points;
        for (chm::Point& p : lifted) p.z += static_cast<float>(k.lift);
        chm::PitFree pitfree;
        pitfree.begin(c);
        for (const chm::Point& p : lifted) pitfree.add(p);
        const chm::ChmResult r = pitfree.finish();
        const chm::Grid expected = pitfree_layer_by_layer(c, lifted);
        std::size_t filled = 0;
        for (const float v : r.cells) filled += v != chm::kNoData;
        EXPECT_GT(filled, r.cells.size() / 2) << k.label;
        EXPECT_EQ(r.cells, expected.cells) << k.label;
    }
}

// A strip 40 m wide and 600 m long in four blocks of 150 m whose west edges
// step east by 3, 1 and 1 m, 1 m cells.
std::vector<chm::Point> stepped_strip()
{
    std::vector<chm::Point> strip;
    const double step[4] = {0.0, 3.0, 4.0, 5.0};
    for (int row = 0; row < 600; ++row)
        for (int col = 0; col < 40; ++col) {
            const double x = step[row / 150] + col + 0.25 + 0.1 * ((row * 7 + col * 3) % 5);
            if (x >= 40.0) continue;
            chm::Point p;
            p.x = x;
            p.y = row + 0.5;
            p.z = static_cast<float>(1.0 + 0.5 * std::sin(x / 5.0) + 0.4 * std::cos(p.y / 13.0) + 0.01 * col);
            strip.push_back(p);
        }
    return strip;
}

chm::Context stepped_strip_context()
{
    chm::Context c;
    c.max_x = 40;
    c.max_y = 600;
    c.resolution = 1;
    c.subcircle_radius = 0.0;
    return c;
}

chm::ChmResult rasterise_pitfree(const chm::Context& c, const std::vector<chm::Point>& points,
                                 const std::vector<chm::LayerSample>& outline = {},
                                 std::vector<chm::LayerSample>* lowest = nullptr)
{
    chm::PitFree pitfree;
    pitfree.begin(c);
    pitfree.set_base_outline(outline);
    pitfree.keep_lowest_layer(lowest);
    for (const chm::Point& p : points) pitfree.add(p);
    return pitfree.finish();
}

// The core rows 300 to 450 of the strip's raster and of its part's (rows 280
// to 470): cells set on one side only, and the largest difference where both
// are set.
void compare_strip_core(const chm::ChmResult& whole, const chm::ChmResult& part, int& one_sided, double& largest)
{
    one_sided = 0;
    largest = 0.0;
    for (int row = 300; row < 450; ++row)
        for (int col = 0; col < 40; ++col) {
            const float a = whole.cells[static_cast<std::size_t>(row * 40 + col)];
            const float b = part.cells[static_cast<std::size_t>((row - 280) * 40 + col)];
            if ((a == chm::kNoData) != (b == chm::kNoData))
                ++one_sided;
            else if (a != chm::kNoData)
                largest = std::max(largest, static_cast<double>(std::fabs(a - b)));
        }
}

// A strip of four blocks of 150 m whose west edges step east by 0, 3, 4 and
// 5 m, so that the west side of the strip's hull runs from the first block to
// the last, west of the two middle ones. The third block with 20 m of the
// blocks beside it, rasterised on its own, gets the strip's lowest layer in
// its own rows only when it is given the strip's outline.
TEST(ChmPitFree, APartGivenTheOutlineOfItsSetGetsTheSetsLowestLayer)
{
    const std::vector<chm::Point> strip = stepped_strip();
    const chm::Context whole_context = stepped_strip_context();
    const auto rasterise = [](const chm::Context& c, const std::vector<chm::Point>& points,
                              const std::vector<chm::LayerSample>& outline = {}) {
        return rasterise_pitfree(c, points, outline);
    };
    const chm::ChmResult whole = rasterise(whole_context, strip);

    std::vector<chm::HeightRecord> records;
    for (const chm::Point& p : strip) records.push_back({p.x, p.y, p.z});
    // The hull's corners are enough here: no step lies between two of them.
    const std::vector<chm::LayerSample> outline = chm::outline_samples(records, 0.0);
    ASSERT_GE(outline.size(), 4u);
    ASSERT_LT(outline.size(), records.size() / 20);
    // The set given its own outline is the set: every sample lies inside.
    EXPECT_EQ(rasterise(whole_context, strip, outline).cells, whole.cells);

    std::vector<chm::Point> part;
    for (const chm::Point& p : strip)
        if (p.y >= 280.0 && p.y <= 470.0) part.push_back(p);
    chm::Context part_context = whole_context;
    part_context.min_y = 280;
    part_context.max_y = 470;
    int one_sided = 0;
    double largest = 0.0;
    compare_strip_core(whole, rasterise(part_context, part), one_sided, largest);
    EXPECT_GT(one_sided, 100) << "the part on its own lacks the cells the set's hull covers";
    compare_strip_core(whole, rasterise(part_context, part, outline), one_sided, largest);
    EXPECT_EQ(one_sided, 0);
    EXPECT_LT(largest, 1e-4);
}

// A part's returns near the edges of its window stand on the part's own
// terrain, whose heights there differ from the set's. The long triangles of
// the set's lowest layer that bridge the steps of its outline take corners
// from there, so the set's samples along its hull stand for the part's own
// inside the part's grid too.
TEST(ChmPitFree, APartsOutlineSamplesStandForItsOwnNearTheHull)
{
    const std::vector<chm::Point> strip = stepped_strip();
    const chm::Context whole_context = stepped_strip_context();
    std::vector<chm::LayerSample> lowest;
    const chm::ChmResult whole = rasterise_pitfree(whole_context, strip, {}, &lowest);
    std::vector<chm::HeightRecord> records;
    for (const chm::LayerSample& s : lowest) records.push_back({s.x, s.y, s.z});
    const std::vector<chm::LayerSample> outline = chm::outline_samples(records, 3.0);
    ASSERT_LT(outline.size(), records.size() / 4);

    // The part: the third block with 20 m of the blocks beside it, its
    // returns in those 20 m 0.3 m higher.
    std::vector<chm::Point> part;
    for (chm::Point p : strip)
        if (p.y >= 280.0 && p.y <= 470.0) {
            if (p.y < 300.0 || p.y >= 450.0) p.z += 0.3f;
            part.push_back(p);
        }
    chm::Context part_context = whole_context;
    part_context.min_y = 280;
    part_context.max_y = 470;
    int one_sided = 0;
    double largest = 0.0;
    compare_strip_core(whole, rasterise_pitfree(part_context, part, outline), one_sided, largest);
    EXPECT_EQ(one_sided, 0);
    EXPECT_LT(largest, 1e-4);
}

TEST(ChmSpikeFree, SinglePassWritesOneTimingLine)
{
    const test::ConeScene scene = test::make_cone_scene(4.0, 0.1);
    std::size_t valid_points = 0;
    for (const Point& p : scene.points) valid_points += std::isfinite(p.z) ? 1 : 0;
    setenv("TARVIK_SPIKEFREE_SINGLE", "1", 1);
    QuietStderr capture;
    const HeightGrid g = run_chm(scene.points, true, params_for("spikefree"), {});
    const std::string err = capture.text();
    unsetenv("TARVIK_SPIKEFREE_SINGLE");
    EXPECT_EQ(g.method, "spikefree");
    EXPECT_EQ(g.backend, "Tarvik-IncrementalDelaunay");
    const std::regex line("SPIKEFREE_TIMING seed_seconds=\\S+ sort_seconds=\\S+ tin_and_raster_seconds=\\S+ "
                          "tiles=1 threads=1 input_points=" + std::to_string(valid_points) + "\n");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
}

// Three returns make a small triangle at 10 m; a fourth lies inside it.
chm::Grid spike_run(float inner, bool with_inner)
{
    chm::Context c;
    c.max_x = 4;
    c.max_y = 4;
    c.resolution = 0.25;
    std::vector<chm::Point> pts;
    const auto add = [&pts](double x, double y, float z) {
        chm::Point p;
        p.x = x;
        p.y = y;
        p.z = z;
        pts.push_back(p);
    };
    add(1.0, 1.0, 10.0f);
    add(2.0, 1.0, 10.0f);
    add(1.5, 2.0, 10.0f);
    if (with_inner) add(1.5, 1.3, inner);
    QuietStderr quiet;
    return chm::spikefree_raster_fast(c, pts);
}

TEST(ChmSpikeFree, AReturnOneBufferBelowASmallTriangleFreezesIt)
{
    const chm::Grid without = spike_run(0.0f, false);
    EXPECT_EQ(spike_run(9.5f, true).cells, without.cells) << "exactly the buffer below: frozen, dropped";
    EXPECT_NE(spike_run(std::nextafter(9.5f, 10.0f), true).cells, without.cells) << "a hair less: inserted";
    // Cells inside the triangle hold the plane at 10 m.
    EXPECT_FLOAT_EQ(without.cells[5 * 16 + 6], 10.0f);
}

TEST(ChmSpikeFree, NegativeInterpolatedValuesLeaveTheCellEmpty)
{
    for (const double z : {-1.0, 1.0}) {
        chm::SpikeFreeShared shared;
        shared.seed_grid = make_triangle_cell_grid(0, 0, 4, 4, 2);
        shared.index_grid = make_triangle_cell_grid(0, 0, 4, 4, 1);
        shared.seeds.assign(4, chm::SpikeSeed{0, 0, -INFINITY});
        shared.seeds[0] = {0.2, 3.8, z}; // rows of the seed grid count from the north
        shared.seeds[1] = {3.8, 3.7, z};
        shared.seeds[2] = {0.3, 0.2, z};
        shared.freeze_distance_squared = 2.25;
        shared.height_buffer = 0.5;
        chm::Context c;
        c.max_x = 4;
        c.max_y = 4;
        c.resolution = 0.5;
        chm::Grid g = chm::make_chm_grid(c);
        chm::spikefree_tile(shared, 0, 0, 2, 2, g, 0, 0, g.cols, g.rows, {});
        std::size_t filled = 0;
        for (const float v : g.cells) filled += v != chm::kNoData;
        if (z < 0)
            EXPECT_EQ(filled, 0u);
        else
            EXPECT_GT(filled, 20u);
    }
}

TEST(ChmSpikeFree, TiledSurfaceDoesNotDependOnTheWorkerCount)
{
    // 400,000 points on a 400 m x 300 m plot: large enough to be tiled.
    std::vector<chm::Point> pts;
    test::SyntheticRandom rng(5);
    for (int i = 0; i < 400000; ++i) {
        chm::Point p;
        p.x = rng.uniform(0.0, 400.0);
        p.y = rng.uniform(0.0, 300.0);
        p.z = static_cast<float>(12.0 + 6.0 * std::sin(p.x / 9.0) * std::cos(p.y / 7.0) - (rng.uniform() < 0.1 ? 3.0 : 0.0));
        pts.push_back(p);
    }
    chm::Context c;
    c.max_x = 400;
    c.max_y = 300;
    c.resolution = 1.0;
    const int saved = thread_worker_override;
    const auto run = [&](int workers, std::string* line) {
        thread_worker_override = workers;
        QuietStderr capture;
        chm::Grid g = chm::spikefree_raster_fast(c, pts);
        if (line) *line = capture.text();
        return g;
    };
    std::string three_line;
    std::string one_line;
    std::string eight_line;
    const chm::Grid three = run(3, &three_line);
    const chm::Grid one = run(1, &one_line);
    const chm::Grid eight = run(8, &eight_line);
    setenv("TARVIK_SPIKEFREE_SINGLE", "1", 1);
    const chm::Grid whole = run(3, nullptr);
    unsetenv("TARVIK_SPIKEFREE_SINGLE");
    thread_worker_override = saved;

    EXPECT_NE(three_line.find("threads=3"), std::string::npos) << three_line;
    EXPECT_EQ(three_line.find("tiles=1 "), std::string::npos) << three_line;
    EXPECT_NE(one_line.find("threads=1"), std::string::npos) << one_line;
    // Seams move the surface a little on rough canopies, so the tile layout
    // itself must be the same whatever the number of workers.
    const auto tiles_of = [](const std::string& line) {
        const std::size_t at = line.find(" tiles=");
        return at == std::string::npos ? std::string() : line.substr(at, line.find(' ', at + 1) - at);
    };
    EXPECT_EQ(tiles_of(one_line), tiles_of(three_line));
    EXPECT_EQ(tiles_of(eight_line), tiles_of(three_line));
    // The same tiles on one, three or eight workers: the same raster, cell for cell.
    EXPECT_EQ(one.cells, three.cells);
    EXPECT_EQ(eight.cells, three.cells);
    // The tiles' halo keeps the tiled surface close to one whole-area run.
    std::size_t close = 0;
    for (std::size_t i = 0; i < whole.cells.size(); ++i) close += std::fabs(whole.cells[i] - three.cells[i]) < 1e-3f;
    EXPECT_GT(close, whole.cells.size() * 98 / 100);
}

TEST(ChmSpikeFree, SortKeepsInputOrderAmongEqualHeights)
{
    std::vector<chm::SpikeFreeRecord> recs = {{0, 0, 1.0f}, {1, 0, 3.0f}, {2, 0, 1.0f}, {3, 0, 3.0f}, {4, 0, 0.0f},
                                              {5, 0, 70000.0f}};
    chm::sort_by_height_descending(recs);
    const std::vector<double> order = {5, 1, 3, 0, 2, 4};
    for (std::size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].x, order[i]);
}

TEST(ChmSpikeFree, OneLineOfWholeCoordinatesIsRefused)
{
    ChmParams p = params_for("spikefree");
    p.clip_to_footprint = false;
    const std::vector<Point> line = {make_point(10, 1, 3), make_point(10, 2, 4), make_point(10, 3, 5)};
    QuietStderr quiet;
    EXPECT_THROW(run_chm(line, true, p, {}), std::runtime_error);
}

} // namespace
} // namespace tarvik
