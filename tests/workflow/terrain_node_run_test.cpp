// The terrain nodes of a workflow run around the shared engine state: filling
// the state from the scene, the input node's vertical domain, the restore of
// original elevations, one node step with its scene update, product and
// failure texts, and the throttled node progress reporter.

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <regex>
#include <stdexcept>
#include <tuple>

#include <gdal.h>
#include <gtest/gtest.h>

#include "catalog/catalog_fixture.h"
#include "support/raster_cells.h"
#include "support/test_support.h"
#include "pointcloud/las/las_reader.h"
#include "workflow/node_product_level.h"
#include "workflow/terrain_node_run.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

// The tests take a terrain node step through its whole contract with the scene: engine state
// filled from the scene, vertical domain set from the input, elevations restored before each node,
// then the step itself. A successful step writes results into the scene through references, saves
// a product and publishes the node, while a failed one leaves an error text and log line. Small
// clouds with a fake classifier pin down single rules. The longer runs use the real ground filter
// and read the written files back, and the last test covers only how product paths are chosen.
WorkflowNode node_of(WorkflowTaskType type, const std::string& name)
{
    WorkflowNode n;
    n.type = type;
    n.name = name;
    return n;
}

// The function from log() points to this object, so the object must stay in place while a context
// uses it. has() compares whole lines, so a changed word in a message fails the test.
struct Logged {
    std::vector<std::string> lines;
    RunLog log()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

std::vector<Point> points_with_classes(std::vector<std::uint8_t> classes)
{
    std::vector<Point> pts(classes.size());
    // Point 4, for example, lies at (4, 1) with z 104. The varying y keeps the points off a single
    // line, and the distinct z values show which point a result belongs to.
    for (std::size_t i = 0; i < pts.size(); ++i) {
        pts[i].x = static_cast<float>(i);
        pts[i].y = static_cast<float>(i % 3);
        pts[i].z = 100.0f + static_cast<float>(i);
        pts[i].classification = classes[i];
    }
    return pts;
}

TEST(NodeProgressReporter, ThrottlesSmallQuickStepsAndAlwaysReportsTheEnd)
{
    // The reporter reads this variable through its clock function, so the test moves time by hand
    // and does not depend on the speed of the machine.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(1);
    std::vector<int> shown;
    bool stop = false;
    NodeProgressReporter reporter([&](const WorkflowNode&, int p, const std::string&) { shown.push_back(p); },
                                  [&] { return stop; }, [&] { return now; });
    WorkflowNode node;
    // The first report is shown. The next two are 1 and 2 points above it and within 150 ms, so
    // they are held back, but the node's own progress still follows to 12.
    reporter.report(node, 10, "a");
    reporter.report(node, 11, "b");
    now += std::chrono::milliseconds(100);
    reporter.report(node, 12, "c");
    EXPECT_EQ(shown, std::vector<int>{10});
    EXPECT_FLOAT_EQ(node.progress, 12.0f);
    // The distance is measured from the last value shown, 10, not the last reported, 12. Three
    // points are enough without waiting.
    reporter.report(node, 13, "three points more");
    now += std::chrono::milliseconds(149);
    // One point more after 149 ms is held back; at 150 ms the same value is shown. A report of 100
    // passes every time, even repeated at the same instant.
    reporter.report(node, 14, "d");
    now += std::chrono::milliseconds(1);
    reporter.report(node, 14, "150 ms later");
    reporter.report(node, 100, "done");
    reporter.report(node, 100, "done again");
    EXPECT_EQ(shown, (std::vector<int>{10, 13, 14, 100, 100}));
    // Returns whether the work may go on. The report is recorded before the answer counts, so the
    // node stands at 51 after the refused call.
    EXPECT_TRUE(reporter.report_cancellable(node, 50, "go on"));
    stop = true;
    EXPECT_FALSE(reporter.report_cancellable(node, 51, "stop"));
    EXPECT_FLOAT_EQ(node.progress, 51.0f);
}

class TerrainNodeRun : public ::testing::Test {
protected:
    void TearDown() override { set_shared_ground_classifier({}); }

    // A classifier whose mask is every point of the given class.
    static void ground_by_class(std::uint8_t ground_class)
    {
        set_shared_ground_classifier(
            [ground_class](const std::vector<Point>& pts, const GroundParams&, GroundProgressCallback) {
                GroundResult r;
                for (const Point& p : pts)
                    r.mask.push_back(p.classification == ground_class ? 1 : 0);
                return r;
            });
    }

    // What the scene model holds; scene_ refers to it.
    PointCloud cloud_;
    // Either empty or one elevation per point; a restore is possible only in the second case.
    std::vector<float> original_z_;
    std::vector<std::uint8_t> ground_mask_;
    std::uint64_t ground_count_ = 0;
    DTMGrid dtm_;
    DTMParams dtm_params_;
    HeightGrid chm_;
    bool normalized_points_ = false;
    bool normalized_display_ = true;
    // Holds references, so a step's writes show up in the members above, and values a test sets
    // there are what the step reads. They are bound by position, and the two flags at the end have
    // the same type, so exchanging them would still compile.
    TerrainScene scene_{cloud_, original_z_, ground_mask_, ground_count_, dtm_, dtm_params_, chm_,
                        normalized_points_, normalized_display_};
    SharedEngineState state_;
    Logged logged_;
};

TEST_F(TerrainNodeRun, GroundStepReclassifiesOnlyGroundAndFormerGround)
{
    // Class 9 plays the ground, so the new ground differs from the points that carry class 2
    // already. The mask becomes 0, 0, 0, 1, 0, 1.
    ground_by_class(9);
    cloud_.points = points_with_classes({2, 2, 5, 9, 6, 9});
    WorkflowNode ground = node_of(WorkflowTaskType::GroundFiltering, "Ground A");
    TerrainNodeStepContext context;
    context.log = logged_.log();
    std::string error;
    ASSERT_TRUE(run_shared_engine_node_step(ground, scene_, state_, DTMParams{}, context, error)) << error;
    std::vector<std::uint8_t> classes;
    for (const Point& p : cloud_.points)
        classes.push_back(p.classification);
    // The two former ground points fall back to 1, the two found now become 2, and 5 and 6 stay as
    // they were. Without the fallback, a second filter run would mix old ground with new.
    EXPECT_EQ(classes, (std::vector<std::uint8_t>{1, 1, 5, 2, 6, 2}));
    EXPECT_EQ(scene_.ground_mask, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(scene_.ground_count, 2u);
    EXPECT_TRUE(logged_.has("TarvikFlow Ground: classification updated in memory (ground=class 2); original LAS/LAZ "
                            "remains unchanged on disk."));
    ASSERT_FALSE(logged_.lines.empty());
    // The duration changes from run to run, so only its form with four decimals is matched. The
    // time line has to come before the classification message.
    EXPECT_TRUE(std::regex_match(logged_.lines.front(),
                                 std::regex(R"(TARVIKFLOW NODE TIME \| node=Ground A \| )"
                                            R"(seconds=\d+\.\d{4} \| points=6)")))
        << logged_.lines.front();
}

TEST_F(TerrainNodeRun, EngineExceptionsBecomeTheNodeErrorAndLeaveTheSceneAlone)
{
    struct Case {
        // Thrown from inside the classifier, and so in the middle of the engine's work. The cases
        // cover memory exhaustion, an ordinary exception with its text, and a thrown int that only
        // a catch-all can take.
        std::function<void()> raise;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); },
         "Insufficient memory while executing this node. Use Catalog or smaller buffered tiles."},
        {[] { throw std::runtime_error("grid broke"); }, "Unexpected processing exception: grid broke"},
        {[] { throw 7; },
         "Unexpected native processing exception. The node was stopped safely; the application remains open."},
    };
    for (const Case& c : cases) {
        // Captures the current case by reference, so the classifier is set anew in each pass and
        // cleared in TearDown.
        set_shared_ground_classifier([&](const std::vector<Point>&, const GroundParams&, GroundProgressCallback) {
            c.raise();
            return GroundResult{};
        });
        // Points, mask and log are reset so that the checks after the step cannot be met by the
        // case before.
        cloud_.points = points_with_classes({2, 5, 2});
        ground_mask_.clear();
            logged_.lines.clear();
        WorkflowNode ground = node_of(WorkflowTaskType::GroundFiltering, "G");
        TerrainNodeStepContext context;
        context.log = logged_.log();
        bool published = false;
        // Publishing tells listeners that a node has a result, so it must not happen for a failed
        // step.
        context.publish = [&](const WorkflowNode&) { published = true; };
        std::string error;
        EXPECT_FALSE(run_shared_engine_node_step(ground, scene_, state_, DTMParams{}, context, error));
        EXPECT_EQ(error, c.text);
        EXPECT_TRUE(logged_.has("TarvikFlow shared engine failed at G: " + c.text));
        EXPECT_FALSE(published);
        EXPECT_TRUE(scene_.ground_mask.empty());
        EXPECT_EQ(cloud_.points[0].classification, 2);
    }
}

TEST_F(TerrainNodeRun, HeightInputNeedsCachedElevationsBeforeTerrainNodes)
{
    cloud_.points = points_with_classes({1, 1, 1, 1});
    // A source height that is not a number cannot be used; this point has to end up invalid and
    // hidden.
    cloud_.points[2].z = std::numeric_limits<float>::quiet_NaN();
    scene_.dtm.cols = scene_.dtm.rows = 1;
    scene_.dtm.values = {1.0f};
    DTMParams params;
    // Comes before the vertical domain is applied, because filling replaces the state with what
    // the scene holds and would wipe the marks made by the second call.
    fill_engine_state_from_scene(scene_, state_, params);
    // The 1 declares that the source z already is a height. The cloud, scene and state must then
    // all say normalized, or a later node would treat heights as elevations.
    apply_input_vertical_domain(1, false, scene_, state_, logged_.log());
    EXPECT_TRUE(logged_.has("TarvikFlow input vertical domain: height above ground (already normalized); CHM will "
                            "use source Z directly."));
    EXPECT_TRUE(cloud_.vertical_domain_hag);
    EXPECT_TRUE(scene_.normalized_points);
    EXPECT_TRUE(state_.normalized);
    // Filled from the z values alone: three finite ones count as valid and the third point does
    // not. The terrain grid taken from the scene is dropped from the state at the same time.
    EXPECT_EQ(state_.hag_valid, (std::vector<std::uint8_t>{1, 1, 0, 1}));
    EXPECT_FALSE(point_visible(cloud_, 2));
    EXPECT_FALSE(state_.dtm.usable());

    // A CHM needs no elevations; a DTM node does and finds none.
    EXPECT_TRUE(restore_original_elevation(node_of(WorkflowTaskType::Chm, "CHM"), scene_, state_, logged_.log()));
    // The cloud holds heights and there are 0 cached elevations for 4 points, so a terrain node
    // cannot be served. The run must stop here rather than build a DTM from heights.
    EXPECT_FALSE(restore_original_elevation(node_of(WorkflowTaskType::Dtm, "DTM"), scene_, state_, logged_.log()));
    EXPECT_TRUE(logged_.has("TARVIKFLOW STATE ERROR | node=DTM requires elevation Z but original_z cache is "
                            "unavailable (0 vs 4 points)"));

    // With one cached elevation per point the restore passes and puts them back.
    scene_.original_z = {300.0f, 301.0f, 302.0f, 303.0f};
    ASSERT_TRUE(restore_original_elevation(node_of(WorkflowTaskType::DtmAlias, "DTM"), scene_, state_, logged_.log()));
    EXPECT_TRUE(logged_.has(
        "TARVIKFLOW UPSTREAM RESTORE | node=DTM | Z=original elevation | cached ground/DTM preserved when valid"));
    // The restore also replaces the value that was not a number, since it copies the cache for
    // every point. With elevations back, the reason for hiding the point is gone and the mask is
    // cleared.
    EXPECT_FLOAT_EQ(cloud_.points[2].z, 302.0f);
    EXPECT_FALSE(cloud_.vertical_domain_hag);
    EXPECT_TRUE(cloud_.visibility_mask.empty());
    EXPECT_FALSE(scene_.normalized_points);
    EXPECT_FALSE(state_.normalized);
    EXPECT_TRUE(state_.hag_valid.empty());
    // Once z holds elevations, there is nothing more to restore.
    EXPECT_TRUE(restore_original_elevation(node_of(WorkflowTaskType::Dtm, "DTM"), scene_, state_, logged_.log()));
}

TEST_F(TerrainNodeRun, ElevationInputRestoresOrReusesTheNormalisation)
{
    cloud_.points = points_with_classes({1, 1, 1});
    // Differ from the z values of 100 to 102 that the points hold, so it shows which of the two a
    // call leaves in the cloud.
    scene_.original_z = {500.0f, 501.0f, 502.0f};
    cloud_.set_vertical_domain_hag(true);
    // The second point has no valid height. On a resume this mask is the only record of that, and
    // the validity list in the state is rebuilt from it.
    cloud_.set_visibility_mask({1, 0, 1});
    scene_.normalized_points = true;

    // With the resume flag set and heights still in the cloud, the state is marked normalized and
    // the elevations are not put back.
    apply_input_vertical_domain(0, true, scene_, state_, logged_.log());
    EXPECT_TRUE(state_.normalized);
    EXPECT_EQ(state_.hag_valid, (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_TRUE(logged_.has("TarvikFlow resume: the completed Height Normalization result is reused; only the "
                            "modified tool and the tools after it run again."));

    // The same cloud without the flag: the elevations return, and the point hidden before gets its
    // 501 as well.
    apply_input_vertical_domain(0, false, scene_, state_, logged_.log());
    EXPECT_FLOAT_EQ(cloud_.points[1].z, 501.0f);
    EXPECT_FALSE(cloud_.vertical_domain_hag);
    EXPECT_FALSE(scene_.normalized_points);
    EXPECT_FALSE(state_.normalized);
    EXPECT_TRUE(
        logged_.has("TarvikFlow input vertical domain: elevation; Height Normalization is required before CHM."));

    // A resume is asked for again, but the call before has turned the cloud back to elevations.
    // There is nothing to reuse, so the state stays unnormalized and only the message differs.
    apply_input_vertical_domain(0, true, scene_, state_, logged_.log());
    EXPECT_FALSE(state_.normalized);
    EXPECT_TRUE(logged_.has("TarvikFlow resume: the completed Height Normalization result is no longer in the "
                            "session; Height Normalization runs again."));
}

TEST_F(TerrainNodeRun, FillFromTheSceneTakesItsResultsAndStoredDtmSettings)
{
    scene_.ground_mask = {1, 0};
    scene_.normalized_points = true;
    scene_.chm.cols = 3;
    scene_.dtm_params.resolution = 2.5f;
    // Leftovers of an earlier run, which filling has to clear along with the session: kept
    // elevations that belong to another cloud would be used in place of its z.
    state_.hag_valid = {1, 1};
    state_.elevations = {1.0f};
    DTMParams params;
    // Must not survive. The scene's stored settings replace the caller's as a whole, including
    // this one, which the test does not set in the scene.
    params.kriging_range = 1.0f;
    fill_engine_state_from_scene(scene_, state_, params);
    EXPECT_EQ(state_.ground_mask, scene_.ground_mask);
    EXPECT_TRUE(state_.normalized);
    EXPECT_EQ(state_.chm.cols, 3);
    EXPECT_TRUE(state_.hag_valid.empty());
    EXPECT_FALSE(state_.terrain);
    EXPECT_TRUE(state_.elevations.empty());
    EXPECT_FLOAT_EQ(params.resolution, 2.5f);
    EXPECT_FLOAT_EQ(params.kriging_range, 874.0f);
}

TEST_F(TerrainNodeRun, TerrainChainUpdatesTheSceneAndWritesItsProducts)
{
    test::TempDir dir;
    test::TileSpec spec;
    spec.width = 40.0;
    spec.depth = 40.0;
    spec.density = 4.0;
    test::write_tile(dir / "tile.las", spec);
    std::string error;
    PointCloudLoadTransform transform;
    // The shift is added on loading, so world coordinates minus the origin become small local
    // ones, and a ground near 200 m lies near 0.
    transform.shift_x = -spec.origin_x;
    transform.shift_y = -spec.origin_y;
    transform.shift_z = -200.0;
    ASSERT_TRUE(cloud_.load(dir / "tile.las", 10'000'000, transform, error)) << error;
    // Taken before any node runs, as the reference for the cached elevations after normalisation
    // and for the restore near the end.
    std::vector<float> elevations;
    for (const Point& p : cloud_.points)
        elevations.push_back(p.z);
    GDALAllRegister();

    TerrainNodeStepContext context;
    context.log = logged_.log();
    context.project_folder = dir.path() / "project";
    std::vector<int> shown;
    // Built without stop and clock functions, which are optional. The context keeps only a
    // pointer, so the reporter has to live as long as the steps run.
    NodeProgressReporter reporter([&](const WorkflowNode&, int p, const std::string&) { shown.push_back(p); });
    context.reporter = &reporter;
    normalized_display_ = true;
    std::vector<std::string> published;
    context.publish = [&](const WorkflowNode& n) { published.push_back(n.name); };
    DTMParams params;
    // Passes the load shift on to the grid so that its cells can be laid out in world coordinates;
    // the check for whole metres further down depends on it.
    params.align_origin_x = transform.shift_x;
    params.align_origin_y = transform.shift_y;

    // The order is a requirement: the CHM needs heights, and the heights need a terrain.
    WorkflowNode chain[] = {node_of(WorkflowTaskType::GroundFiltering, "Ground"),
                            node_of(WorkflowTaskType::Dtm, "DTM"),
                            node_of(WorkflowTaskType::HeightNormalization, "Normalize"),
                            node_of(WorkflowTaskType::Chm, "CHM")};
    for (WorkflowNode& node : chain) {
        // Called before every node, as in a run. It has work to do only when z holds heights and
        // the node needs elevations, so in this chain it simply succeeds each time.
        ASSERT_TRUE(restore_original_elevation(node, scene_, state_, logged_.log()));
        ASSERT_TRUE(run_shared_engine_node_step(node, scene_, state_, params, context, error))
            << node.name << ": " << error;
    }
    EXPECT_EQ(published, (std::vector<std::string>{"Ground", "DTM", "Normalize", "CHM"}));
    EXPECT_FALSE(shown.empty());
    EXPECT_GT(scene_.ground_count, 0u);
    EXPECT_TRUE(scene_.dtm.usable());
    EXPECT_DOUBLE_EQ(scene_.dtm_params.align_origin_x, params.align_origin_x);
    EXPECT_FALSE(scene_.chm.empty());
    EXPECT_TRUE(scene_.normalized_points);
    EXPECT_FALSE(scene_.normalized_display);
    EXPECT_TRUE(cloud_.vertical_domain_hag);
    // Normalisation has to save the elevations before it overwrites z, exactly and in point order.
    EXPECT_EQ(scene_.original_z, elevations);
    for (const char* product : {"GroundFiltering/ground_filtered.laz", "DTM/DTM.tif",
                                "HeightNormalization/height_normalized.laz", "CHM/CHM.tif"}) {
        const auto path = context.project_folder / "TarvikFlow" / "Products" / product;
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << product;
        EXPECT_TRUE(logged_.has("TarvikFlow output saved: " + path.string())) << product;
    }

    // The heights the cloud keeps are those of the normalised file it wrote,
    // point for point: at the file's steps, not the unrounded differences.
    {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(context.project_folder / "TarvikFlow" / "Products" / "HeightNormalization" /
                                       "height_normalized.laz"));
        const las::LasHeader& h = reader.header();
        ASSERT_EQ(h.point_count(), cloud_.points.size());
        ASSERT_EQ(state_.hag_valid.size(), cloud_.points.size());
        std::size_t compared = 0, differing = 0;
        // Writer and cloud must agree on the point order, since records are matched by index. A
        // read failure ends the loop early, which the count afterwards would reveal.
        for (std::size_t i = 0; i < cloud_.points.size() && reader.read_point(); ++i) {
            if (state_.hag_valid[i] != 1)
                continue;
            ++compared;
            // Files store z as whole steps of the scale. At a step of 0.001 a height of 1.23456 is
            // kept as 1.235, and the cloud must hold that rounded value. The comparison is exact
            // because both sides go through the same conversion to float.
            differing += static_cast<float>(reader.point().z * h.scale_z + h.offset_z) != cloud_.points[i].z ? 1 : 0;
        }
        EXPECT_GT(compared, cloud_.points.size() / 2);
        EXPECT_EQ(differing, 0u);
    }

    // World coordinates: elevations take the vertical shift back, heights do not.
    struct Raster {
        double west = 0.0, low = 0.0, high = 0.0;
    };
    // Uses EXPECT and an early return, because the ASSERT macros return void and cannot stand in a
    // lambda that returns a value.
    auto raster = [&](const char* product) {
        Raster r;
        GDALDatasetH ds = GDALOpen((context.project_folder / "TarvikFlow" / "Products" / product).c_str(), GA_ReadOnly);
        EXPECT_NE(ds, nullptr) << product;
        if (!ds)
            return r;
        double gt[6] = {};
        GDALGetGeoTransform(ds, gt);
        // The first element of the geotransform is the x of the raster's outer left edge.
        r.west = gt[0];
        double minmax[2] = {};
        // FALSE asks for the exact range from all cells instead of an estimate from overviews or
        // samples.
        GDALComputeRasterMinMax(GDALGetRasterBand(ds, 1), FALSE, minmax);
        r.low = minmax[0];
        r.high = minmax[1];
        GDALClose(ds);
        return r;
    };
    const Raster dtm_tif = raster("DTM/DTM.tif");
    EXPECT_NEAR(dtm_tif.west, spec.origin_x, 2.0);
    EXPECT_EQ(dtm_tif.west, std::round(dtm_tif.west)); // on whole metres of the world
    // Without the shift taken back the values would lie near 0.
    EXPECT_GT(dtm_tif.low, 190.0);
    EXPECT_LT(dtm_tif.high, 215.0);
    const Raster chm_tif = raster("CHM/CHM.tif");
    // If the 200 m were added to heights as well, both low bounds would fail.
    EXPECT_GE(chm_tif.low, -1.0);
    EXPECT_LT(chm_tif.low, 5.0);
    EXPECT_GT(chm_tif.high, 10.0);

    // A second DTM after the normalisation works on elevations again.
    WorkflowNode dtm = node_of(WorkflowTaskType::DtmAlias, "DTM 2");
    // A node with its own folder writes directly into it, without the project's product folders in
    // between.
    dtm.output_directory = (dir.path() / "own").string();
    ASSERT_TRUE(restore_original_elevation(dtm, scene_, state_, logged_.log()));
    EXPECT_EQ(cloud_.points.front().z, elevations.front());
    ASSERT_TRUE(run_shared_engine_node_step(dtm, scene_, state_, params, context, error)) << error;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "own" / "DTM.tif"));

    // A product that cannot be written fails the node with the writer's text.
    test::write_text_file(dir.path() / "blocked", "x");
    // An ordinary file occupies the place where the output folder would have to be, so no folder
    // can be made there, whatever the user's rights.
    dtm.output_directory = (dir.path() / "blocked").string();
    EXPECT_FALSE(run_shared_engine_node_step(dtm, scene_, state_, params, context, error));
    // Searching backwards from position 0 finds only a match at the very start, so this checks the
    // prefix and leaves the rest to the writer.
    EXPECT_EQ(error.rfind("TarvikFlow output could not be saved: ", 0), 0u) << error;
}

// The load shift is a device of the resident frame, not data: a real tile
// loaded with its own centre as shift and with the shift of a collection it
// belongs to (the tile then lies up to 530 m from the local origin, where a
// float coordinate steps by 6e-5 m instead of 8e-6 m) gives the same ground
// decisions, the same DTM and CHM grids in world coordinates with the same
// no-data cells, and the same values within the float rounding of the
// resident coordinates: a millimetre, a hundred times that rounding on the
// tile's slopes. A few values are left to that rounding all the same (at
// most one in ten thousand DTM cells, one in five hundred CHM cells and
// heights): where inverse-distance neighbours at equal distances are taken
// in another order beyond the terrain's outline, and where a height lies on
// a half step of the heights the normalised cloud stores; the largest
// differences allowed stay below those a changed ground decision made
// (half a metre in the DTM, three metres in the CHM).
TEST(TerrainNodeRunShift, ProductsDoNotMoveWithTheLoadShift)
{
    const std::filesystem::path shared = test::shared_data_file("bcts/bcts_1.laz");
    if (shared.empty())
        GTEST_SKIP() << "sample data not found (../shared/data/bcts/bcts_1.laz is absent)";
    test::TempDir dir;
    // Reading may write an index beside the file.
    const std::filesystem::path input = dir / "bcts_1.laz";
    std::filesystem::copy_file(shared, input);
    std::filesystem::permissions(input, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    GDALAllRegister();

    // What remains of a run once its cloud and state are gone; everything else is created anew in
    // the loop, so the second run cannot reuse anything of the first.
    struct Run {
        PointCloudLoadTransform transform;
        std::vector<std::uint8_t> ground;
        std::vector<float> heights; // NaN where the point has none
        test::RasterCells dtm, chm;
    };
    // Its own centre; the centre of the four-tile collection.
    Run runs[2];
    runs[0].transform.shift_x = -885116.26;
    runs[0].transform.shift_y = -629278.585;
    runs[0].transform.shift_z = -342.055;
    // The two frames differ by 9.365 m in x, 409.745 m in y and 29.735 m in z. None is a whole
    // number, so grids laid out on whole local metres would not coincide in the world.
    runs[1].transform.shift_x = -885125.625;
    runs[1].transform.shift_y = -629688.33;
    runs[1].transform.shift_z = -371.79;
    for (int k = 0; k < 2; ++k) {
        Run& run = runs[k];
        PointCloud cloud;
        std::vector<float> original_z;
        std::vector<std::uint8_t> ground_mask;
        std::uint64_t ground_count = 0;
        DTMGrid dtm;
        DTMParams dtm_params;
        HeightGrid chm;
        bool normalized_points = false, normalized_display = false;
        TerrainScene scene{cloud,  original_z, ground_mask,       ground_count,      dtm,
                           dtm_params, chm,    normalized_points, normalized_display};
        std::string error;
        ASSERT_TRUE(cloud.load(input, 100'000'000, run.transform, error)) << error;
        SharedEngineState state;
        TerrainNodeStepContext context;
        context.log = [](const std::string&) {};
        context.project_folder = dir.path() / ("project" + std::to_string(k));
        WorkflowGraph graph;
        for (WorkflowTaskType type : {WorkflowTaskType::GroundFiltering, WorkflowTaskType::Dtm,
                                      WorkflowTaskType::HeightNormalization, WorkflowTaskType::Chm}) {
            // Nodes come from the graph and carry the settings it gives a new node. The reference
            // is used only within this pass, before another node is added.
            WorkflowNode& node = *graph.find_node(graph.add_node(type, 0, 0));
            ASSERT_TRUE(restore_original_elevation(node, scene, state, context.log));
            // The settings passed in are the scene's own, so whatever a step stores there is what
            // the next step receives.
            ASSERT_TRUE(run_shared_engine_node_step(node, scene, state, dtm_params, context, error))
                << node.name << ": " << error;
        }
        run.ground = scene.ground_mask;
        // A hidden point is one without a valid height. Writing NaN for it lets the comparison
        // treat missing heights like no-data cells.
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            run.heights.push_back(point_visible(cloud, i) ? cloud.points[i].z
                                                          : std::numeric_limits<float>::quiet_NaN());
        const std::filesystem::path products = context.project_folder / "TarvikFlow" / "Products";
        run.dtm = test::read_raster_cells(products / "DTM" / "DTM.tif");
        run.chm = test::read_raster_cells(products / "CHM" / "CHM.tif");
    }

    ASSERT_EQ(runs[0].ground.size(), runs[1].ground.size());
    std::size_t ground = 0, decided_apart = 0;
    for (std::size_t i = 0; i < runs[0].ground.size(); ++i) {
        // The mask holds 0 or 1, so the sum is the number of ground points. The lower bound below
        // keeps two empty masks from counting as agreement.
        ground += runs[0].ground[i];
        decided_apart += runs[0].ground[i] != runs[1].ground[i] ? 1 : 0;
    }
    EXPECT_GT(ground, 10'000u);
    EXPECT_EQ(decided_apart, 0u) << "of " << ground << " ground points";

    // Values present in one run and not the other count against the share.
    struct Agreement {
        // Values found in just one run count as compared and as apart, but never as beyond,
        // because there is no difference to measure.
        std::size_t compared = 0, apart = 0, beyond = 0; // beyond: present in both, more than 1 mm apart
        double largest = 0.0;
    };
    // The caller says what a present value is, not NaN for heights and not the no-data value for
    // rasters, so one comparison serves both. Positions empty in both runs are passed over.
    const auto agree = [](const std::vector<float>& a, const std::vector<float>& b, auto present) {
        Agreement r;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            const bool pa = present(a[i]), pb = present(b[i]);
            if (!pa && !pb)
                continue;
            ++r.compared;
            if (pa != pb) {
                ++r.apart;
                continue;
            }
            // Widened before subtracting so that the difference itself adds no float rounding to
            // what is measured.
            const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
            r.largest = std::max(r.largest, d);
            r.beyond += d > 1e-3 ? 1 : 0;
        }
        return r;
    };
    ASSERT_EQ(runs[0].heights.size(), runs[1].heights.size());
    {
        const Agreement h = agree(runs[0].heights, runs[1].heights, [](float v) { return !std::isnan(v); });
        std::printf("bcts_1 at two load shifts, heights: %zu compared, %zu more than 1 mm apart (largest %.4f m)\n",
                    h.compared, h.beyond, h.largest);
        EXPECT_GT(h.compared, runs[0].heights.size() / 2);
        EXPECT_EQ(h.apart, 0u) << "heights present in one run only";
        // Whole-number division: 100,000 compared heights allow 200 to differ, and fewer than 500
        // would allow none.
        EXPECT_LE(h.beyond, h.compared / 500) << "heights more than 1 mm apart, of " << h.compared;
        EXPECT_LT(h.largest, 0.5);
    }

    const struct {
        const char* name;
        const test::RasterCells& a;
        const test::RasterCells& b;
        // For 25,000 compared cells a share of 10,000 allows 2, and a share of 500 allows 50.
        std::size_t share; // at most one cell in `share` more than 1 mm apart
        double largest;
    } rasters[] = {{"DTM", runs[0].dtm, runs[1].dtm, 10'000, 0.1}, {"CHM", runs[0].chm, runs[1].chm, 500, 0.5}};
    for (const auto& r : rasters) {
        ASSERT_FALSE(r.a.values.empty()) << r.name;
        ASSERT_FALSE(r.b.values.empty()) << r.name;
        EXPECT_EQ(r.a.cols, r.b.cols) << r.name;
        // Stops here on unequal row counts, because with another shape the same index would mean
        // another place in the world.
        ASSERT_EQ(r.a.rows, r.b.rows) << r.name << " " << r.a.cols << "x" << r.a.rows << " vs " << r.b.cols << "x"
                                      << r.b.rows;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(r.a.transform[i], r.b.transform[i]) << r.name << " geotransform " << i;
        ASSERT_TRUE(r.a.hasNoData && r.b.hasNoData) << r.name;
        const double nodata = r.a.noData;
        const Agreement c = agree(r.a.values, r.b.values, [nodata](float v) { return v != nodata; });
        std::printf("bcts_1 at two load shifts, %s %dx%d: %zu cells compared, %zu more than 1 mm apart (largest "
                    "%.4f m)\n",
                    r.name, r.a.cols, r.a.rows, c.compared, c.beyond, c.largest);
        // Two rasters of nothing but no-data would agree perfectly, so at least half the cells
        // have to hold values.
        EXPECT_GT(c.compared, r.a.values.size() / 2) << r.name;
        EXPECT_EQ(c.apart, 0u) << r.name << " no-data cells of one run only";
        EXPECT_LE(c.beyond, c.compared / r.share) << r.name << " cells more than 1 mm apart, of " << c.compared;
        EXPECT_LT(c.largest, r.largest) << r.name;
    }
}

// Two nodes of a kind never write the same file: the first enabled one of a
// kind among those sharing a folder keeps it, each later one adds its id.
TEST(NodeProductLevel, ALaterNodeOfAKindInTheSameFolderTakesItsIdAsALevel)
{
    using T = WorkflowTaskType;
    WorkflowGraph g;
    // Returns the id, which stays good while more nodes are added; the node is looked up again
    // wherever it is needed.
    const auto add = [&g](T type, bool enabled = true, const std::string& folder = {}) {
        const std::uint32_t id = g.add_node(type, 0, 0);
        g.find_node(id)->enabled = enabled;
        g.find_node(id)->output_directory = folder;
        return id;
    };
    // Added first but disabled, so it does not occupy the folder and the next DTM node gets the
    // plain path.
    const std::uint32_t off = add(T::Dtm, false);
    const std::uint32_t dtm = add(T::Dtm);
    const std::uint32_t dtm2 = add(T::Dtm);
    // A folder of its own starts a separate count: this is the third enabled DTM node but the
    // first in its folder.
    const std::uint32_t own = add(T::Dtm, true, "/data/own");
    // Alias types count as the same kind as the type they repeat, because both would write
    // DTM.tif. The same holds for the CHM and height pairs below.
    const std::uint32_t own2 = add(T::DtmAlias, true, "/data/own");
    const std::uint32_t chm = add(T::Chm);
    const std::uint32_t chm2 = add(T::ChmTerrain);
    const std::uint32_t grid = add(T::GridMetrics);
    const std::uint32_t grid2 = add(T::GridMetrics);
    const std::uint32_t heights = add(T::HeightNormalization);
    const std::uint32_t heights2 = add(T::HeightNormalizationAlias);
    const std::uint32_t slope = add(T::Slope);
    // Both slope nodes keep an empty level: this type gets no id folder even when two share a
    // place.
    const std::uint32_t slope2 = add(T::Slope);
    const struct {
        std::uint32_t id;
        std::string level;
    } rows[] = {
        {off, ""},     {dtm, ""},   {dtm2, std::to_string(dtm2)},         {own, ""}, {own2, std::to_string(own2)},
        {chm, ""},     {chm2, std::to_string(chm2)}, {grid, ""}, {grid2, std::to_string(grid2)},
        {heights, ""}, {heights2, std::to_string(heights2)}, {slope, ""}, {slope2, ""},
    };
    for (const auto& r : rows) {
        const WorkflowNode& node = *g.find_node(r.id);
        EXPECT_EQ(workflow_node_product_level(&g, node).string(), r.level) << r.id;
        // Without the graph the folder is the node's alone.
        EXPECT_TRUE(workflow_node_product_level(nullptr, node).empty());
    }
    // A node enabled again before the first takes the folder from it.
    g.find_node(off)->enabled = true;
    // The order in which nodes were added decides, not the order in which they were enabled. The
    // first node takes the plain folder back and this one moves to its id.
    EXPECT_EQ(workflow_node_product_level(&g, *g.find_node(dtm)).string(), std::to_string(dtm));

    const std::filesystem::path project = "/p";
    EXPECT_EQ(terrain_node_product_path(*g.find_node(off), project, &g), project / "TarvikFlow/Products/DTM/DTM.tif");
    EXPECT_EQ(terrain_node_product_path(*g.find_node(dtm2), project, &g),
              project / "TarvikFlow/Products/DTM" / std::to_string(dtm2) / "DTM.tif");
    // Under a node's own folder only the id is inserted, without the product folders used below a
    // project.
    EXPECT_EQ(terrain_node_product_path(*g.find_node(own2), project, &g),
              std::filesystem::path("/data/own") / std::to_string(own2) / "DTM.tif");
    EXPECT_EQ(terrain_node_product_path(*g.find_node(chm2), project, &g),
              project / "TarvikFlow/Products/CHM" / std::to_string(chm2) / "CHM.tif");
    // Without the graph the neighbours are unknown, so the same node gets the plain path. Callers
    // have to pass the graph on writing and on reading alike to reach the same file.
    EXPECT_EQ(terrain_node_product_path(*g.find_node(chm2), project), project / "TarvikFlow/Products/CHM/CHM.tif");
}

} // namespace
} // namespace tarvik
