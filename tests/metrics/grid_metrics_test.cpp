/*
 * Exercises the grid metrics engine and the formulas for a single cell with GoogleTest, using
 * small hand-made point lists or a synthetic forest. A typical case adjusts a parameter object,
 * sends points through a shared wrapper around compute_grid_metrics, then reads back the cells,
 * the warning messages and the progress reports that the wrapper gathered. Expected numbers are
 * mostly short enough to work out by hand, so inputs and expectations have to be changed together.
 * The only state shared between cases is the thread's worker count, which a scoped guard puts
 * back. Fatal ASSERT checks on sizes come before indexing wherever a wrong size would make the
 * access invalid.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/grid_cell_metric_set.h"
#include "metrics/grid_metrics.h"
#include "runtime/number_text.h"
#include "runtime/worker_pool.h"
#include "support/synthetic_cloud.h"

using namespace tarvik;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Coordinates are narrowed to float here, so expected values must survive that rounding; whole
// numbers do up to 2^24. The defaults describe a class 1 single return with no intensity, which
// counts as a first return.
Point pt(double x, double y, double z, std::uint8_t cls = 1, std::uint8_t rn = 1, std::uint8_t nr = 1,
         std::uint16_t intensity = 0)
{
    Point p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(z);
    p.classification = cls;
    p.return_number = rn;
    p.number_of_returns = nr;
    p.intensity = intensity;
    return p;
}

// Starts from the library defaults and clears only the predefined metric groups. The separate
// compute_ switches, percentiles, strata, cell size and minimum point count keep their defaults,
// so names such as zmean, p25 and class_2_count still appear.
GridMetricsParams bare_params()
{
    GridMetricsParams params;
    params.metric_groups = MetricGroupSettings{};
    // A reference into params, so the chained assignment below changes the object that is
    // returned.
    MetricGroupSettings& g = params.metric_groups;
    g.basic = g.percentiles = g.percent_above = g.dispersion = g.canopy_density = g.l_moments = g.lad =
        g.height_intervals = g.echo = g.extended_echo = g.rumple = g.voxel_structure = g.kde = g.home = false;
    return params;
}

// The synthetic forest in a local frame with z as height above ground.
struct SyntheticScene {
    std::vector<Point> points;
    // Parallel to points: entry i is the absolute elevation of point i, whose own z holds height
    // above ground.
    std::vector<float> elevations;
};

SyntheticScene synthetic_scene(double width = 100.0, double depth = 100.0)
{
    test::SyntheticCloudOptions options;
    // A zero origin puts the scene's corner on a grid line, so 100 m at 20 m cells divides into
    // exactly five columns rather than straddling a sixth.
    options.origin_x = 0.0;
    options.origin_y = 0.0;
    options.width = width;
    options.depth = depth;
    options.density = 4.0;
    options.noise_points = 0;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    SyntheticScene scene;
    for (const auto& sp : cloud.points) {
        // Height is the point's z less the terrain at the same x and y, subtracted before pt
        // narrows it to float. Both lists grow in the same pass, which keeps their indexes
        // matched.
        scene.points.push_back(pt(sp.x, sp.y, sp.z - cloud.terrain_z(sp.x, sp.y), sp.classification, sp.return_number,
                                  sp.number_of_returns, sp.intensity));
        scene.elevations.push_back(static_cast<float>(sp.z));
    }
    return scene;
}

// Everything one engine call produces, with messages and reports in the order they arrived.
struct GridRun {
    GridMetricsResult result;
    std::vector<std::string> messages;
    std::vector<std::pair<int, std::string>> reports;
};

// The defaults cover the common case: z already is height, with no terrain, user metrics, mask or
// separate elevations. A case that needs elevation mode has to supply either original_z or a
// terrain with z_is_hag false.
GridRun run(const std::vector<Point>& points, const GridMetricsParams& params, bool z_is_hag = true,
        const DTMGrid* terrain = nullptr, const std::vector<MetricDefinition>& definitions = {},
        const std::vector<std::uint64_t>* mask = nullptr, const std::vector<float>* original_z = nullptr,
        const PointCloudLoadTransform* transform = nullptr)
{
    GridRun r;
    // The callback appends to r.reports without a lock, so it relies on the engine never reporting
    // from two threads at once. Messages are written straight into r, while the result is assigned
    // only once the call returns.
    r.result = compute_grid_metrics(
        points, params, terrain, definitions, r.messages,
        [&r](int percent, const std::string& text) { r.reports.emplace_back(percent, text); }, mask, original_z,
        z_is_hag, transform);
    return r;
}

// Restores the calling thread's worker count when it goes.
struct WorkerOverride {
    // The old value is copied in the initialiser, before the body overwrites it. The guard must
    // live in a scope that encloses the run; once the scope closes, later runs see the previous
    // count again.
    explicit WorkerOverride(int n) : saved(thread_worker_override) { thread_worker_override = n; }
    ~WorkerOverride() { thread_worker_override = saved; }
    int saved;
};

// Exact comparison without tolerance, so even a different order of summation that changes the last
// bit counts as a difference. Cell centres, light profiles and the grid header are not compared.
bool same_cells(const GridMetricsResult& a, const GridMetricsResult& b)
{
    if (a.cells.size() != b.cells.size())
        return false;
    for (std::size_t i = 0; i < a.cells.size(); ++i) {
        const GridMetricsCell& x = a.cells[i];
        const GridMetricsCell& y = b.cells[i];
        // Equal metric counts matter for the loop below: map keys are unique, so if the sizes
        // agree and each name of x is found in y, neither side has a name the other lacks.
        if (x.col != y.col || x.row != y.row || x.point_count != y.point_count || x.metrics.size() != y.metrics.size())
            return false;
        for (const auto& [name, value] : x.metrics) {
            const auto it = y.metrics.find(name);
            if (it == y.metrics.end())
                return false;
            // NaN never equals itself, so a metric that is undefined in both runs needs its own
            // test to count as a match.
            if (!(value == it->second || (std::isnan(value) && std::isnan(it->second))))
                return false;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- the engine

TEST(GridMetrics, HundredMetreCloudAtTwentyMetresGivesTwentyFiveOrderedCells)
{
    const SyntheticScene scene = synthetic_scene();
    GridMetricsParams params;
    GridRun single;
    {
        // The braces end each override before the next begins, so the two runs differ in worker
        // count alone.
        WorkerOverride one(1);
        single = run(scene.points, params);
    }
    GridRun several;
    {
        WorkerOverride four(4);
        several = run(scene.points, params);
    }
    EXPECT_EQ(single.result.cols, 5);
    EXPECT_EQ(single.result.rows, 5);
    EXPECT_DOUBLE_EQ(single.result.origin_x, 0.0);
    EXPECT_DOUBLE_EQ(single.result.origin_y, 0.0);
    EXPECT_FALSE(single.result.grid_id_column);
    EXPECT_TRUE(single.result.valid);
    ASSERT_EQ(single.result.cells.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        const GridMetricsCell& cell = single.result.cells[i];
        // Cells must come row by row whatever the thread timing: index 7 is row 1, column 2,
        // centred on x = 50 and y = 30.
        EXPECT_EQ(cell.row, static_cast<int>(i / 5));
        EXPECT_EQ(cell.col, static_cast<int>(i % 5));
        EXPECT_DOUBLE_EQ(cell.center_x, cell.col * 20.0 + 10.0);
        EXPECT_DOUBLE_EQ(cell.center_y, cell.row * 20.0 + 10.0);
        // At 4 points per square metre a 400 square metre cell has a nominal 1600 points, so 500
        // leaves a wide margin for uneven cover.
        EXPECT_GT(cell.point_count, 500u);
    }
    EXPECT_TRUE(same_cells(single.result, several.result));
    ASSERT_FALSE(several.reports.empty());
    // The closing report is last and the only one with its own text; how many progress reports
    // precede it is left open because that may vary with scheduling.
    EXPECT_EQ(several.reports.back(), std::make_pair(100, std::string("Grid metrics complete")));
    for (std::size_t i = 0; i + 1 < several.reports.size(); ++i)
        EXPECT_EQ(several.reports[i].second, "Computing grid metrics");
}

TEST(GridMetrics, RefusedInputsGiveTheDefaultResultAndOneMessage)
{
    const std::vector<Point> some{pt(0, 0, 1), pt(1, 1, 2)};
    struct Case {
        const char* label;
        std::vector<Point> points;
        float grid;
        double lo, hi;
        bool use_hag;
        std::string message;
    };
    const std::string elevation_message =
        "Elevation metrics requested, but resident point Z contains HAG and original elevation Z is unavailable.";
    // Each row breaks one precondition and keeps the others valid, so a single message is
    // expected. NaN has its own row because a check written as grid <= 0 is false for NaN and
    // would let it through.
    const Case cases[] = {
        {"no points", {}, 20.0f, 0, 80, true, "Grid Metrics received no points."},
        {"zero grid", some, 0.0f, 0, 80, true, "Grid size must be greater than zero."},
        {"negative grid", some, -1.0f, 0, 80, true, "Grid size must be greater than zero."},
        {"NaN grid", some, std::numeric_limits<float>::quiet_NaN(), 0, 80, true,
         "Grid size must be greater than zero."},
        {"heights reversed", some, 20.0f, 10, 5, true,
         "Maximum height must be greater than or equal to minimum height."},
        {"elevations missing", some, 20.0f, 0, 80, false, elevation_message},
    };
    for (const Case& c : cases) {
        GridMetricsParams params;
        params.grid_size = c.grid;
        params.minimum_height = c.lo;
        params.maximum_height = c.hi;
        params.use_height_above_ground = c.use_hag;
        // Points are always declared to hold heights here, so only the last row, which asks for
        // elevations without supplying them, can reach the elevation message.
        const GridRun r = run(c.points, params, true);
        // A refused run must leave the result at its defaults, so callers can detect it by valid
        // or by zero columns.
        EXPECT_EQ(r.result.cols, 0) << c.label;
        EXPECT_FALSE(r.result.valid) << c.label;
        EXPECT_TRUE(r.result.cells.empty()) << c.label;
        ASSERT_EQ(r.messages.size(), 1u) << c.label;
        EXPECT_EQ(r.messages[0], c.message) << c.label;
    }
    // Elevations of the wrong length are as good as none.
    GridMetricsParams params;
    params.use_height_above_ground = false;
    // One elevation for two points. Values are matched by index, so a list of another length
    // cannot be used even in part.
    const std::vector<float> short_z{1.0f};
    const GridRun r = run(some, params, true, nullptr, {}, nullptr, &short_z);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], elevation_message);
}

TEST(GridMetrics, SizeGuardAllowsEightMillionCellsAndRefusesOneMore)
{
    GridMetricsParams params = bare_params();
    params.grid_size = 1.0f;
    // Without alignment the extent is exactly that of the points, which lets the cases hit the
    // limit precisely.
    params.align_grid = false;
    // Each cell here holds a lone point, which the default minimum would discard.
    params.minimum_points = 1;
    {
        // 4000 x 2000 is exactly 8000000 cells, the largest grid allowed. Only the two populated
        // ones are returned, so the result stays small even at the limit.
        const GridRun r = run({pt(0, 0, 1), pt(4000, 2000, 1)}, params);
        // The streamed text is evaluated only when the check fails, at which point the list has a
        // front element; on success front() is never called.
        EXPECT_TRUE(r.messages.empty()) << r.messages.front();
        EXPECT_EQ(r.result.cols, 4000);
        EXPECT_EQ(r.result.rows, 2000);
        ASSERT_EQ(r.result.cells.size(), 2u);
        // The point on the north-east edge lands in the last column and row.
        EXPECT_EQ(r.result.cells[1].col, 3999);
        EXPECT_EQ(r.result.cells[1].row, 1999);
    }
    struct Case { std::vector<Point> points; std::string message; };
    // The suggested size scales with the square root of the excess: 100000000 / 8000000 = 12.5,
    // and its root, 3.536, is shown as 3.54. For 8000001 cells the root is barely above 1, so it
    // still prints as 1.00. The zero y extent counts as one row.
    const Case cases[] = {
        {{pt(0, 0, 1), pt(8000001, 0, 1)},
         "Grid size 1.00 m would create approximately 8000001 cells (8000001 x 1). This exceeds the safe in-memory "
         "limit of 8000000 cells. Use a grid size of at least 1.00 m, use the 20 m default, or run with Catalog "
         "tiling."},
        {{pt(0, 0, 1), pt(10000, 10000, 1)},
         "Grid size 1.00 m would create approximately 100000000 cells (10000 x 10000). This exceeds the safe "
         "in-memory limit of 8000000 cells. Use a grid size of at least 3.54 m, use the 20 m default, or run with "
         "Catalog tiling."},
    };
    for (const Case& c : cases) {
        const GridRun r = run(c.points, params);
        EXPECT_EQ(r.result.cols, 0);
        // The guard acts before any progress is reported, so a refused grid is not even announced
        // as complete.
        EXPECT_TRUE(r.reports.empty());
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], c.message);
    }
}

TEST(GridMetrics, AlignedGridStartsOnTheOriginAndEdgePointsJoinTheLastColumn)
{
    GridMetricsParams params = bare_params();
    params.minimum_points = 1;
    // Cells run 0 to 20 and 20 to 40. The point at x = 40 divides to column 2, which does not
    // exist, so it is pulled back into column 1 instead of adding a column.
    const GridRun r = run({pt(5, 5, 1), pt(40, 5, 1)}, params);
    EXPECT_DOUBLE_EQ(r.result.origin_x, 0.0);
    EXPECT_EQ(r.result.cols, 2);
    EXPECT_EQ(r.result.rows, 1);
    ASSERT_EQ(r.result.cells.size(), 2u);
    EXPECT_EQ(r.result.cells[1].col, 1);

    // Without alignment the extent is the points' own; with a shifted origin
    // the cell edges follow it.
    params.align_grid = false;
    const GridRun plain = run({pt(5, 5, 1), pt(40, 5, 1)}, params);
    EXPECT_DOUBLE_EQ(plain.result.origin_x, 5.0);
    // The extent from 5 to 40 is 35 m, or 1.75 cells, rounded up to 2.
    EXPECT_EQ(plain.result.cols, 2);
    params.align_grid = true;
    params.align_origin_x = 3.0;
    params.align_origin_y = -1.0;
    const GridRun shifted = run({pt(5, 5, 1), pt(40, 5, 1)}, params);
    // Grid lines now fall at 3, 23 and 43, so x = 5 snaps down to 3 and the first centre is 3 + 10
    // = 13. In y the lines include -1 and 19, which enclose 5.
    EXPECT_DOUBLE_EQ(shifted.result.origin_x, 3.0);
    EXPECT_DOUBLE_EQ(shifted.result.origin_y, -1.0);
    EXPECT_EQ(shifted.result.cols, 2);
    EXPECT_DOUBLE_EQ(shifted.result.cells[0].center_x, 13.0);
}

TEST(GridMetrics, EmptyResultsExplainWhichFilterRemovedThePoints)
{
    const std::string prefix = "Grid Metrics produced no populated cells. ";
    {
        GridMetricsParams params;
        // One valid point is too few for the default minimum of three. The grid itself is still
        // laid out, which is why columns, rows and cell size are filled in.
        const GridRun r = run({pt(3, 3, 5)}, params);
        EXPECT_EQ(r.result.cols, 1);
        EXPECT_EQ(r.result.rows, 1);
        EXPECT_FLOAT_EQ(r.result.cell_size, 20.0f);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], prefix +
                                     "1 point(s) passed the filters, but no cell reached the minimum of 3 points. "
                                     "Reduce Minimum points/cell or use a coarser grid.");
        ASSERT_FALSE(r.reports.empty());
        EXPECT_EQ(r.reports.back(), std::make_pair(100, std::string("Grid metrics complete")));
    }
    const SyntheticScene scene = synthetic_scene(40.0, 40.0);
    // Opposite infinities let the first point set both bounds. The declaration order matters,
    // because hi is initialised from lo.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Point& p : scene.points) {
        lo = std::min(lo, static_cast<double>(p.z));
        hi = std::max(hi, static_cast<double>(p.z));
    }
    {
        GridMetricsParams params;
        // The range lies above every height in the scene, so the message must quote the observed
        // range, which has to be gathered before the filter rejects anything.
        params.minimum_height = 100;
        params.maximum_height = 200;
        const GridRun r = run(scene.points, params);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], prefix + "The selected height-above-ground range 100.00 to 200.00 m does not retain "
                                          "any points; observed values are " +
                                     format_fixed(lo, 2) + " to " + format_fixed(hi, 2) + " m.");
    }
    {
        GridMetricsParams params;
        params.use_height_above_ground = false;
        params.minimum_height = 1000;
        params.maximum_height = 2000;
        // The resident z values are heights, so the elevation domain has to come from the separate
        // list, and the observed range in the message must be that list's, not the heights'.
        const GridRun r = run(scene.points, params, true, nullptr, {}, nullptr, &scene.elevations);
        double elo = std::numeric_limits<double>::infinity(), ehi = -elo;
        for (float e : scene.elevations) {
            elo = std::min(elo, static_cast<double>(e));
            ehi = std::max(ehi, static_cast<double>(e));
        }
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0],
                  prefix + "The selected absolute-elevation range 1000.00 to 2000.00 m does not retain any points; "
                           "observed values are " +
                      format_fixed(elo, 2) + " to " + format_fixed(ehi, 2) +
                      " m. Enable 'Use height above ground' for canopy-height metrics, or enter an absolute elevation "
                      "range that overlaps the LAS/LAZ data.");
    }
    {
        GridMetricsParams params;
        // One bit per point, rounded up to whole 64-bit words: 65 points need two. All bits are
        // clear, so no point has a valid height.
        const std::vector<std::uint64_t> mask((scene.points.size() + 63) / 64, 0);
        const GridRun r = run(scene.points, params, true, nullptr, {}, &mask);
        // The extent comes from all points, before the mask applies, so the 40 m scene still spans
        // two columns though nothing is retained.
        EXPECT_EQ(r.result.cols, 2);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], prefix + "No points passed the configured filters (invalid HAG=" +
                                     std::to_string(scene.points.size()) +
                                     ", height=0, class=0, return=0). Review the height domain, classification, and "
                                     "return filters.");
        EXPECT_EQ(r.reports.back(), std::make_pair(100, std::string("Grid metrics complete")));
    }
    {
        GridMetricsParams params;
        // Filters are tried in order and a point is counted only under the first one it fails.
        // Points that fail both class and return therefore add to the class count alone, leaving
        // return=0.
        params.classes = {200};
        params.return_filter = 3;
        const GridRun r = run(scene.points, params);
        std::uint64_t lacking = 0;
        for (const Point& p : scene.points)
            lacking += p.classification != 200;
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_NE(r.messages[0].find("(invalid HAG=0, height=0, class=" + std::to_string(lacking) + ", return=0)"),
                  std::string::npos)
            << r.messages[0];
    }
}

TEST(GridMetrics, MaskLeavesOutPointsWithoutValidHeightAndOnlyInHeightMode)
{
    std::vector<Point> points;
    for (int i = 0; i < 10; ++i)
        points.push_back(pt(1 + i, 1, 2 + i));
    std::vector<std::uint64_t> mask{0};
    // Sets bits 0, 2, 4, 6 and 8, which gives the five retained points expected below.
    for (int i = 0; i < 10; i += 2)
        mask[0] |= 1ull << i; // even points valid; bits beyond the word count as clear
    points.push_back(pt(5, 5, 5)); // index 10 lies beyond nothing: still in word 0, bit clear
    GridMetricsParams params = bare_params();
    params.minimum_points = 1;
    const GridRun r = run(points, params, true, nullptr, {}, &mask);
    ASSERT_EQ(r.result.cells.size(), 1u);
    EXPECT_EQ(r.result.cells[0].point_count, 5u);

    // A constant 100 cannot be mistaken for the points' own z of 2 to 11, so the mean shows which
    // list was read. In this mode the mask has no say and all eleven points count.
    const std::vector<float> elevations(points.size(), 100.0f);
    params.use_height_above_ground = false;
    // The default maximum would reject an elevation of 100.
    params.maximum_height = 1000;
    const GridRun elevation = run(points, params, true, nullptr, {}, &mask, &elevations);
    ASSERT_EQ(elevation.result.cells.size(), 1u);
    EXPECT_EQ(elevation.result.cells[0].point_count, points.size());
    EXPECT_DOUBLE_EQ(elevation.result.cells[0].metrics.at("zmean"), 100.0);
}

TEST(GridMetrics, HeightsComeFromTheTerrainAndHolesInItDropThePoint)
{
    // A 4 x 4 terrain of 5 m cells, flat at 50 m, covering the single 20 m metric cell.
    DTMGrid dtm;
    dtm.cols = 4;
    dtm.rows = 4;
    dtm.cell_size = 5.0f;
    dtm.values.assign(16, 50.0f);
    dtm.valid.assign(16, 1);
    // The north-east quarter has no terrain.
    for (int r = 2; r < 4; ++r)
        for (int c = 2; c < 4; ++c) {
            // Cells are stored row by row: row 2, column 3 is index 11. The hole covers x and y
            // from 10 to 20, well away from the four points on the ground side.
            dtm.values[static_cast<std::size_t>(r * 4 + c)] = std::numeric_limits<float>::quiet_NaN();
            dtm.valid[static_cast<std::size_t>(r * 4 + c)] = 0;
        }
    dtm.update_range();
    std::vector<Point> points;
    for (int i = 0; i < 4; ++i)
        points.push_back(pt(2 + i, 2 + i, 52 + i)); // 2..5 m above ground
    points.push_back(pt(18, 18, 400));               // over the hole: its elevation is no height
    GridMetricsParams params = bare_params();
    params.minimum_points = 1;
    // Raised so that the height filter would not remove the point at z = 400. If its elevation
    // were ever used as a height, the count would become 5 and zmax 400, and both checks would
    // fail.
    params.maximum_height = 1000;
    const GridRun r = run(points, params, false, &dtm);
    ASSERT_EQ(r.result.cells.size(), 1u);
    EXPECT_EQ(r.result.cells[0].point_count, 4u);
    EXPECT_DOUBLE_EQ(r.result.cells[0].metrics.at("zmax"), 5.0);
}

TEST(GridMetrics, AnExceptionInARowReachesTheCaller)
{
    // 60 m at 5 m cells gives twelve rows to share among the workers. The engine is called
    // directly because the run wrapper's callback only records.
    const SyntheticScene scene = synthetic_scene(60.0, 60.0);
    GridMetricsParams params;
    params.grid_size = 5.0f;
    std::vector<std::string> messages;
    // One worker reports from its first row. With three, the other workers may
    // take every row before the reporting one starts (a loaded machine), so the
    // first report can be the closing one: it must reach the caller too.
    for (int workers : {1, 3}) {
        WorkerOverride override_count(workers);
        // An exception that escapes a plain std::thread ends the process, so the engine has to
        // catch it on the worker and rethrow it on the calling thread.
        EXPECT_THROW(compute_grid_metrics(scene.points, params, nullptr, {}, messages,
                                          [workers](int percent, const std::string&) {
                                              // With one worker the closing report does not throw,
                                              // so that pass succeeds only if an exception raised
                                              // while rows are in progress gets out.
                                              if (percent < 100 || workers > 1)
                                                  throw std::runtime_error("stop");
                                          },
                                          nullptr, nullptr, true, nullptr),
                     std::runtime_error);
    }
}

TEST(GridMetrics, WorldConversionScalesAndShiftsPositions)
{
    GridMetricsResult local;
    local.cols = 3;
    local.rows = 2;
    local.origin_x = 10.0;
    local.origin_y = -4.0;
    local.cell_size = 4.0f;
    GridMetricsCell cell;
    cell.col = 1;
    cell.row = 1;
    cell.center_x = 16.0;
    cell.center_y = 2.0;
    cell.metrics["zmax"] = 7.0;
    local.cells.push_back(cell);
    // Positions are divided by the scale and then offset: 10 / 2 + 1000 = 1005, and the centre 16
    // / 2 + 1000 = 1008. The negative scale must give the same answers, so only its magnitude
    // counts; keeping the sign would put the origin at 995 and make the cell size negative.
    for (double scale : {2.0, -2.0}) {
        const GridMetricsResult world = to_world_grid_metrics(local, 1000.0, 500.0, scale);
        EXPECT_DOUBLE_EQ(world.origin_x, 1005.0);
        EXPECT_DOUBLE_EQ(world.origin_y, 498.0);
        EXPECT_FLOAT_EQ(world.cell_size, 2.0f);
        EXPECT_DOUBLE_EQ(world.cells[0].center_x, 1008.0);
        EXPECT_DOUBLE_EQ(world.cells[0].center_y, 501.0);
        EXPECT_EQ(world.cols, 3);
        // Only positions and cell size are converted. Metric values pass through unchanged, so
        // they must already be in source units.
        EXPECT_EQ(world.cells[0].metrics.at("zmax"), 7.0);
    }
    // A zero scale would divide by zero; treating it as 1 gives 10 + 1 = 11.
    EXPECT_DOUBLE_EQ(to_world_grid_metrics(local, 1.0, 1.0, 0.0).origin_x, 11.0); // no usable scale: 1
}

// ---------------------------------------------------------- the cell metric set

TEST(GridCellMetrics, ThreeHeightsGiveTextbookSpreadAndPercentiles)
{
    GridMetricsParams params = bare_params();
    const GridRun r = run({pt(1, 1, 1), pt(2, 2, 2), pt(3, 3, 3)}, params);
    ASSERT_EQ(r.result.cells.size(), 1u);
    const auto& m = r.result.cells[0].metrics;
    // The spread divides by n - 1: (1 + 0 + 1) / 2 = 1, whereas zaad divides by n, giving 2/3.
    // Percentiles interpolate over n - 1 steps: p25 sits at 0.25 x 2 = 0.5, halfway between 1 and
    // 2, and p90 - p10 is 2.8 - 1.2 = 1.6. Density is per 400 square metre cell.
    const std::pair<const char*, double> expected[] = {
        {"n", 3},      {"zmean", 2},      {"zmin", 1},      {"zmax", 3},     {"zsd", 1},
        {"zvariance", 1}, {"zskewness", 0}, {"zcv", 0.5},   {"canopy_relief_ratio", 0.5},
        {"p25", 1.5},  {"p75", 2.5},      {"ziqr", 1},      {"zmedian", 2},  {"point_density", 3.0 / 400.0},
        {"p90_p10", 1.6}, {"zaad", 2.0 / 3.0},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(m.count(name)) << name;
        EXPECT_NEAR(m.at(name), value, 1e-12) << name;
    }
    EXPECT_EQ(r.result.cells[0].point_count, 3u);
    EXPECT_EQ(m.count("zq50"), 0u); // every predefined group is off
}

TEST(GridCellMetrics, EqualHeightsHaveNoSpread)
{
    // With no spread, the standard deviation and the range that skewness, kurtosis and relief
    // ratio divide by are zero. These metrics are defined as 0 here rather than NaN.
    const GridRun r = run({pt(1, 1, 7), pt(2, 2, 7), pt(3, 3, 7), pt(4, 4, 7)}, bare_params());
    ASSERT_EQ(r.result.cells.size(), 1u);
    const auto& m = r.result.cells[0].metrics;
    EXPECT_EQ(m.at("zmode"), 7.0);
    EXPECT_EQ(m.at("zskewness"), 0.0);
    EXPECT_EQ(m.at("zkurtosis"), 0.0);
    EXPECT_EQ(m.at("canopy_relief_ratio"), 0.0);
    EXPECT_EQ(m.at("zsd"), 0.0);
}

TEST(GridCellMetrics, PercentileInterpolationModeAndNames)
{
    const std::vector<double> v{1, 2, 3, 4, 5};
    struct Case { double q; double value; };
    // Rank is q / 100 x (n - 1): for q = 10 that is 0.4, so the value lies 0.4 of the way from 1
    // to 2. Values of q outside 0 to 100 are held at the ends, so they cannot index outside the
    // list.
    for (const Case& c : {Case{0, 1}, Case{100, 5}, Case{50, 3}, Case{10, 1.4}, Case{62.5, 3.5},
                          Case{150, 5}, Case{-20, 1}})
        EXPECT_NEAR(grid_percentile(v, c.q), c.value, 1e-12) << c.q;
    EXPECT_TRUE(std::isnan(grid_percentile({}, 50)));
    // With a single value there is no neighbour to interpolate towards, so each percentile is that
    // value.
    EXPECT_DOUBLE_EQ(grid_percentile({4.0}, 99), 4.0);

    EXPECT_TRUE(std::isnan(grid_height_mode({})));
    // A zero range would give bins of zero width, so equal heights return their common value
    // directly.
    EXPECT_EQ(grid_height_mode({2, 2, 2}), 2.0);
    // Sixteen bins over 0..16; the bin [3, 4) holds three values.
    EXPECT_DOUBLE_EQ(grid_height_mode({0, 3.1, 3.5, 3.9, 8, 16}), 3.5);
    // Ties go to the first bin.
    EXPECT_DOUBLE_EQ(grid_height_mode({0, 0.1, 16, 15.9}), 0.5);

    // Numbers below 10 are padded to two digits; 100 keeps all three.
    EXPECT_EQ(grid_percentile_name("p", 5), "p05");
    EXPECT_EQ(grid_percentile_name("p", 0), "p00");
    EXPECT_EQ(grid_percentile_name("p", 10), "p10");
    EXPECT_EQ(grid_percentile_name("p", 100), "p100");
    EXPECT_EQ(grid_percentile_name("intensity_p", 1), "intensity_p01");

    GridMetricsParams params = bare_params();
    // Deliberately out of order and with one entry above 100, so the metrics cannot depend on a
    // sorted list of requests.
    params.percentiles = {5, 100, 1, 150};
    std::vector<Point> points;
    for (int i = 0; i < 11; ++i)
        points.push_back(pt(1, 1, i, 1, 1, 1, static_cast<std::uint16_t>(100 + 10 * i)));
    // Eleven heights from 0 to 10 make the rank of q simply q / 10, so p05 is 0.5 and p01 is 0.1.
    // Intensity rises by 10 per point, so its p01 is 100 + 0.1 x 10 = 101.
    const GridRun r = run(points, params);
    const auto& m = r.result.cells.at(0).metrics;
    EXPECT_NEAR(m.at("p05"), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(m.at("p100"), 10.0);
    EXPECT_NEAR(m.at("p01"), 0.1, 1e-12);
    EXPECT_DOUBLE_EQ(m.at("p150"), 10.0); // beyond 100 reads the top, never past the list
    EXPECT_NEAR(m.at("intensity_p01"), 101.0, 1e-9);
    EXPECT_DOUBLE_EQ(m.at("intensity_median"), 150.0);
    EXPECT_DOUBLE_EQ(m.at("intensity_min"), 100.0);
    EXPECT_DOUBLE_EQ(m.at("intensity_max"), 200.0);
    // The squared deviations sum to 11000, and dividing by n - 1 = 10 gives 1100.
    EXPECT_NEAR(m.at("intensity_sd"), std::sqrt(1100.0), 1e-9);
}

TEST(GridCellMetrics, StratumNamesBecomeColumnFragments)
{
    // Unsuitable characters turn into underscores and trailing ones are trimmed; if nothing usable
    // is left the name falls back to stratum, since an empty fragment would give a malformed
    // column name.
    const std::pair<const char*, const char*> cases[] = {
        {"mid story/15+", "mid_story_15"}, {"###", "stratum"}, {"", "stratum"},
        {"Low-2_b", "Low-2_b"},            {"x y__", "x_y"},   {"ä", "stratum"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(grid_stratum_name(in), out) << in;

    GridMetricsParams params = bare_params();
    params.strata = {{"mid story/15+", 1.0, 3.0}};
    // The stratum includes its lower bound and excludes its upper one: heights 1 and 2 count, 0.5
    // and 3 do not. Touching strata therefore never count a point twice.
    const GridRun r = run({pt(1, 1, 0.5, 1, 2, 2), pt(1, 1, 1, 1, 1, 2), pt(1, 1, 2, 1, 2, 2), pt(1, 1, 3)}, params);
    const auto& m = r.result.cells.at(0).metrics;
    EXPECT_EQ(m.at("strata_mid_story_15_count"), 2.0);
    EXPECT_EQ(m.at("strata_mid_story_15_pct"), 50.0);
    EXPECT_EQ(m.at("strata_mid_story_15_density"), 2.0 / 400.0);
    EXPECT_EQ(m.at("strata_mid_story_15_first_pct"), 50.0); // one of the two first returns
}

TEST(GridCellMetrics, ReturnClassAndCanopyCounters)
{
    GridMetricsParams params = bare_params();
    // single, first of many, intermediate, last, last (classes 2, 2, 5, 5, 6)
    const std::vector<Point> points{pt(1, 1, 1, 2, 1, 1, 10), pt(1, 1, 5, 2, 1, 3, 20), pt(1, 1, 4, 5, 2, 3, 30),
                                    pt(1, 1, 0.5, 5, 3, 3, 40), pt(1, 1, 3, 6, 2, 2, 50)};
    const GridRun r = run(points, params);
    const auto& m = r.result.cells.at(0).metrics;
    // Percentages of returns are shares of the five points, but canopy cover uses first returns
    // only: those at 1 m and 5 m, one of them above the threshold, give 50. The heights 5, 4 and 3
    // make up the three returns above it.
    const std::pair<const char*, double> expected[] = {
        {"single_return_pct", 20},
        {"first_of_many_pct", 20},
        {"intermediate_return_pct", 20},
        {"last_return_pct", 40},
        {"class_2_count", 2},
        {"class_2_pct", 40},
        {"class_5_count", 2},
        {"class_6_pct", 20},
        {"first_return_count", 2},
        {"first_return_density", 2.0 / 400.0},
        {"first_returns_above_canopy", 1},
        {"canopy_cover_pct", 50},
        {"all_returns_above_threshold_count", 3},
        {"all_returns_below_threshold_count", 2},
        {"all_returns_above_threshold_pct", 60},
        {"density_above_canopy", 3.0 / 400.0},
        {"density_below_canopy", 2.0 / 400.0},
        {"intensity_mean", 30},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(m.count(name)) << name;
        EXPECT_DOUBLE_EQ(m.at(name), value) << name;
    }
    // Class columns appear only for classes present in the cell, so a reader must treat a missing
    // name as a count of zero.
    EXPECT_EQ(m.count("class_1_count"), 0u);

    // All retained returns below the threshold: cover 0; no first return: NaN.
    const GridRun low = run({pt(1, 1, 1), pt(1, 1, 1.5), pt(1, 1, 0.2)}, params);
    EXPECT_EQ(low.result.cells.at(0).metrics.at("canopy_cover_pct"), 0.0);
    // Without first returns the cover ratio has no denominator. NaN keeps "not measurable" apart
    // from a real cover of 0.
    const GridRun later = run({pt(1, 1, 5, 1, 2, 2), pt(1, 1, 6, 1, 2, 2), pt(1, 1, 7, 1, 3, 3)}, params);
    EXPECT_TRUE(std::isnan(later.result.cells.at(0).metrics.at("canopy_cover_pct")));

    // Switched-off groups leave their names out.
    params.compute_return_metrics = params.compute_class_metrics = params.compute_intensity = false;
    params.compute_strata = false;
    const GridRun off = run(points, params);
    const auto& m2 = off.result.cells.at(0).metrics;
    for (const char* name : {"single_return_pct", "class_2_count", "intensity_sd", "strata_low_0p5_2_count"})
        EXPECT_EQ(m2.count(name), 0u) << name;
    // The mean survives because it does not depend on the intensity switch, which governs the more
    // detailed figures such as intensity_sd.
    EXPECT_EQ(m2.count("intensity_mean"), 1u);
}

TEST(GridCellMetrics, ReturnAndClassFiltersCountTheirRejections)
{
    struct Case { std::int32_t filter; int rn, nr; bool pass; };
    // Odd return data is tolerated: return number 0 passes as a first return, and return 4 of 3
    // passes as a last one. Filter 5 wants single returns, and the unlisted filter 9 rejects
    // nothing.
    const Case table[] = {
        {0, 3, 3, true},  {1, 1, 2, true},  {1, 0, 1, true},  {1, 2, 2, false}, {2, 2, 3, true},
        {2, 1, 3, false}, {3, 3, 3, true},  {3, 2, 3, false}, {4, 3, 3, true},  {4, 4, 3, true},
        {4, 2, 3, false}, {5, 1, 1, true},  {5, 1, 2, false}, {9, 5, 1, true},
    };
    for (const Case& c : table)
        EXPECT_EQ(grid_return_passes(c.filter, c.rn, c.nr), c.pass) << c.filter << " " << c.rn << "/" << c.nr;

    GridMetricsParams params = bare_params();
    params.minimum_points = 1;
    params.classes = {5};
    params.return_filter = 1;
    // Only the first point survives. The second fails on class, the third on return number, and
    // the fourth has the right class and return but lies at 90 m, above the default maximum
    // height.
    const std::vector<Point> points{pt(1, 1, 3, 5, 1, 2), pt(1, 1, 3, 2, 1, 2), pt(1, 1, 3, 5, 2, 2),
                                    pt(1, 1, 90, 5, 1, 1)};
    const GridRun r = run(points, params);
    ASSERT_EQ(r.result.cells.size(), 1u);
    EXPECT_EQ(r.result.cells[0].point_count, 1u);
}

TEST(GridCellMetrics, MinimumPointsBelowOneStillNeedsARetainedPoint)
{
    GridMetricsParams params = bare_params();
    // A minimum of 0 taken literally would emit the second cell with no heights to compute from,
    // so at least one retained point is still required.
    params.minimum_points = 0;
    params.minimum_height = 10;
    // Two cells: one with a retained point, one whose only point is too low.
    const GridRun r = run({pt(1, 1, 12), pt(30, 1, 2)}, params);
    ASSERT_EQ(r.result.cells.size(), 1u);
    EXPECT_EQ(r.result.cells[0].col, 0);
}

TEST(GridCellMetrics, ElevationRunsKeepOneHeightDomainInEveryMetric)
{
    // Elevations 100..109 over terrain at 95: heights 5..14.
    DTMGrid dtm;
    dtm.cols = 2;
    dtm.rows = 2;
    dtm.cell_size = 20.0f;
    dtm.values.assign(4, 95.0f);
    dtm.valid.assign(4, 1);
    dtm.update_range();
    std::vector<Point> points;
    for (int i = 0; i < 10; ++i)
        points.push_back(pt(2 + i, 3, 100 + i));
    GridMetricsParams params; // default groups
    // Point z is elevation here and the run asks for elevation metrics, so the terrain serves only
    // to derive HAG for the expressions.
    params.use_height_above_ground = false;
    params.maximum_height = 1000;
    const std::vector<MetricDefinition> user{{"mean_hag", "mean(HAG)"}, {"mean_z", "mean(Z)"}};
    const GridRun r = run(points, params, false, &dtm, user);
    ASSERT_EQ(r.result.cells.size(), 1u) << (r.messages.empty() ? "" : r.messages[0]);
    const auto& m = r.result.cells[0].metrics;
    EXPECT_DOUBLE_EQ(m.at("zmean"), 104.5);
    EXPECT_DOUBLE_EQ(m.at("zmedian"), 104.5);
    EXPECT_DOUBLE_EQ(m.at("zmin"), 100.0);
    EXPECT_DOUBLE_EQ(m.at("zq50"), 104.5); // the groups' percentiles are elevations too
    // Ranks 2.25 and 6.75 of ten elevations give 102.25 and 106.75. A difference looks the same in
    // both domains, so the check on zq50 above is the one that would expose a mix-up.
    EXPECT_NEAR(m.at("ziqr"), 4.5, 1e-12);
    // Expressions still see both domains.
    EXPECT_DOUBLE_EQ(m.at("mean_hag"), 9.5);
    EXPECT_DOUBLE_EQ(m.at("mean_z"), 104.5);
    EXPECT_TRUE(r.messages.empty()) << r.messages.front();
}

TEST(GridCellMetrics, TransformTurnsLocalHeightsIntoSourceUnits)
{
    // Elevations go back to source units by dividing and then removing the shift: (303 - 50) x 2 =
    // 506 locally, and 506 / 2 + 50 = 303. Heights are differences, so the shift cancels and only
    // the division applies: 8 / 2 = 4.
    PointCloudLoadTransform transform;
    transform.scale = 2.0;
    transform.shift_z = -50.0;
    // Local z = (world + shift) x scale; heights above ground in local units.
    std::vector<Point> points;
    std::vector<float> elevations;
    for (int i = 0; i < 4; ++i) {
        points.push_back(pt(1, 1, 2.0 * (i + 1)));                        // HAG 1..4 m
        elevations.push_back(static_cast<float>((300.0 + i - 50.0) * 2.0)); // elevations 300..303
    }
    GridMetricsParams params = bare_params();
    const std::vector<MetricDefinition> user{{"z_top", "max(Z)"}, {"hag_top", "max(HAG)"}};
    const GridRun r = run(points, params, true, nullptr, user, nullptr, &elevations, &transform);
    const auto& m = r.result.cells.at(0).metrics;
    EXPECT_DOUBLE_EQ(m.at("zmax"), 4.0);
    // The run is in height mode, yet Z in an expression still reads the separate elevations.
    EXPECT_DOUBLE_EQ(m.at("z_top"), 303.0);
    EXPECT_DOUBLE_EQ(m.at("hag_top"), 4.0);
    params.use_height_above_ground = false;
    params.maximum_height = 1000;
    const GridRun e = run(points, params, true, nullptr, {}, nullptr, &elevations, &transform);
    // Switching domains changes which list feeds zmax, and the shift must now be undone as well.
    EXPECT_DOUBLE_EQ(e.result.cells.at(0).metrics.at("zmax"), 303.0);
}

TEST(GridCellMetrics, LeafAreaEstimateCountsReturnsBelowTheHeightRange)
{
    std::vector<Point> points;
    for (int i = 0; i < 25; ++i)
        points.push_back(pt(1 + 0.1 * i, 1, 0.5)); // ground by height: below the base of 1 m
    for (int i = 0; i < 25; ++i)
        points.push_back(pt(1 + 0.1 * i, 2, 10.2));
    GridMetricsParams params = bare_params();
    params.compute_lai = true;
    // Removes the 25 low points from the ordinary metrics but not from the leaf-area estimate,
    // which needs the returns that got through the canopy.
    params.minimum_height = 5;
    const GridRun r = run(points, params);
    ASSERT_EQ(r.result.cells.size(), 1u);
    const GridMetricsCell& cell = r.result.cells[0];
    EXPECT_EQ(cell.point_count, 25u);
    // Half a count is added to both sides of the ratio: (25 + 0.5) / (50 + 0.5). The 50 in the
    // denominator shows that the low points were counted.
    EXPECT_NEAR(cell.metrics.at("gap_fraction"), 25.5 / 50.5, 1e-12);
    EXPECT_EQ(cell.metrics.at("lai_reliability"), std::min(1.0, 50.0 / 100.0));
    for (const char* name : {"effective_lai", "corrected_lai", "plant_area_index", "ground_light_transmittance",
                             "leaf_area_height_volume", "mean_leaf_area_height", "foliage_height_diversity",
                             "foliage_height_evenness", "foliage_gini_simpson", "foliage_gini_simpson_evenness"})
        EXPECT_EQ(cell.metrics.count(name), 1u) << name;
    EXPECT_EQ(cell.light_profile.size(), 79u); // 1 m layers from 1 to 80 m
    // Layer i starts at 1 + i metres, so index 9 spans 10 to 11 m and holds every point at 10.2.
    EXPECT_EQ(cell.light_profile[9].hits, 25.0);

    // Fewer than 20 points in the leaf-area list: no leaf-area metrics.
    points.resize(19);
    points.push_back(pt(1, 1, 9));
    points.push_back(pt(1, 1, 9));
    params.minimum_height = 0;
    params.maximum_height = 8;
    params.lai.min_points = 22;
    const GridRun few = run(points, params);
    ASSERT_EQ(few.result.cells.size(), 1u);
    EXPECT_EQ(few.result.cells[0].metrics.count("effective_lai"), 0u);
    EXPECT_TRUE(few.result.cells[0].light_profile.empty());
}

TEST(GridCellMetrics, UserMetricsSeeCellMetricsButNotEachOther)
{
    GridMetricsParams params = bare_params();
    params.minimum_points = 1;
    const std::vector<MetricDefinition> user{
        {"spread", "p95 - p05"}, {"chained", "spread * 2"}, {"mean_intensity", "mean(Intensity)"}};
    const GridRun r = run({pt(1, 1, 1, 1, 1, 1, 10), pt(1, 1, 3, 1, 1, 1, 30), pt(45, 1, 2)}, params, true, nullptr, user);
    ASSERT_EQ(r.result.cells.size(), 2u);
    const auto& m = r.result.cells[0].metrics;
    // For heights 1 and 3, p95 is 2.9 and p05 is 1.1.
    EXPECT_NEAR(m.at("spread"), 1.8, 1e-12);
    EXPECT_DOUBLE_EQ(m.at("mean_intensity"), 20.0);
    // A failed expression leaves its name out instead of storing NaN, and does not stop the other
    // expressions in the cell.
    EXPECT_EQ(m.count("chained"), 0u);
    EXPECT_TRUE(m.count("zmean"));
    ASSERT_EQ(r.messages.size(), 2u);
    // rfind with start 0 matches only at the beginning, so this checks the prefix and leaves the
    // rest of the wording free. The failure is reported once per populated cell, in cell order;
    // column 1 is empty and yields no message.
    EXPECT_EQ(r.messages[0].rfind("chained at cell 0,0: ", 0), 0u) << r.messages[0];
    EXPECT_EQ(r.messages[1].rfind("chained at cell 2,0: ", 0), 0u) << r.messages[1];
}
