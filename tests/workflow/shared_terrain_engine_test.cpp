// The shared terrain node engine: node dispatch and refusals, the state each
// node leaves, TIN reuse after a ground filter, the work from kept elevations
// after a normalisation, and the CHM parameters of a node.

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/grid_lattice.h"
#include "runtime/cancelled.h"

#include "support/synthetic_cloud.h"
#include "terrain/dtm_test_scenes.h"
#include "workflow/shared_terrain_engine.h"

namespace tarvik {
namespace {

// The tests run workflow nodes one after another on a single engine state and check what each
// leaves for the next: mask, TIN session, elevations, heights, DTM and CHM. The fixture scatters
// points over the tilted plane below, so the right terrain is known everywhere, and replaces the
// ground filter by a fake whose mask and triangles the test controls. Since results carry over in
// the state, a test that needs a clean start swaps in an empty one. The parameter tests convert
// nodes without a cloud, and the chain test uses the real filter, which needs the fake removed
// first.
double plane(double x, double y) { return 50.0 + 0.2 * x - 0.1 * y; }

WorkflowNode node_of(WorkflowTaskType type, std::int32_t method = 0)
{
    WorkflowNode n;
    n.type = type;
    n.method = method;
    return n;
}

// A ground classifier with a known answer: class 2 is ground, and the
// triangles are whatever the test hands it. It records what it was asked.
struct FakeGround {
    // Returned as the terrain mesh of every call. Left empty, the filter hands over no TIN and the
    // engine has to triangulate the ground points itself.
    std::vector<TerrainTriangle> triangles;
    // One entry per call, so the size also counts how often the engine classified.
    std::vector<std::int32_t> algorithms;
    // Shows whether a call was given elevations, near 50 here, or heights; 0 is recorded for an
    // empty cloud.
    std::vector<float> first_z;
};

class SharedEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        scene_ = test::make_dtm_scene(0, 0, 30, 30, 1.0, plane, true, {}, 5);
        // The classes carry the scene's mask into the fake classifier, which turns class 2 back
        // into mask 1. The engine's ground mask must therefore equal scene_.mask.
        for (std::size_t i = 0; i < scene_.points.size(); ++i)
            scene_.points[i].classification = scene_.mask[i] ? 2 : 5;
        // The lambda holds a pointer to this fixture while the classifier setting outlives it, so
        // TearDown has to clear the setting before the fixture is destroyed.
        set_shared_ground_classifier([this](const std::vector<Point>& pts, const GroundParams& params,
                                            GroundProgressCallback) {
            fake_.algorithms.push_back(params.algorithm);
            fake_.first_z.push_back(pts.empty() ? 0.0f : pts.front().z);
            GroundResult r;
            for (const Point& p : pts)
                r.mask.push_back(p.classification == 2 ? 1 : 0);
            r.terrain_mesh = fake_.triangles;
            return r;
        });
    }
    void TearDown() override { set_shared_ground_classifier({}); }

    // State and error text persist from call to call within a test, and normalisation rewrites z
    // in the caller's points. Tests that need the input afterwards compare with scene_.points,
    // which is never passed in.
    bool run(const WorkflowNode& node, std::vector<Point>& points)
    {
        return run_shared_terrain_node(node, points, state_, settings_, error_, {});
    }

    // Two triangles over the ground points' bounding box, which for a
    // jittered lattice is not the convex hull; the tests build exact ones.
    std::vector<TerrainTriangle> fan_over_hull(const std::vector<Point>& pts)
    {
        // Builds the convex hull of the class 2 points with the monotone chain method and cuts it
        // into a fan, so n hull corners give n - 2 triangles that cover the hull exactly. The
        // cloud must hold ground points that are not all on one line.
        SharedEngineState probe;
        probe.ground_mask.resize(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i)
            probe.ground_mask[i] = pts[i].classification == 2;
        std::vector<std::pair<double, double>> g;
        for (std::size_t i = 0; i < pts.size(); ++i)
            if (probe.ground_mask[i])
                g.emplace_back(pts[i].x, pts[i].y);
        // The chain needs the points ordered by x, then y. Equal positions are dropped because a
        // repeated point gives a zero cross product and no direction.
        std::sort(g.begin(), g.end());
        g.erase(std::unique(g.begin(), g.end()), g.end());
        // Positive when o, a, b turn left: (0,0), (1,0), (1,1) gives 1 * 1 - 0 * 1 = 1. Popping at
        // zero or below also removes points in the middle of a straight edge, so only true corners
        // remain.
        auto cross = [](auto o, auto a, auto b) {
            return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
        };
        std::vector<std::pair<double, double>> h;
        for (const auto& p : g) {
            while (h.size() >= 2 && cross(h[h.size() - 2], h.back(), p) <= 0)
                h.pop_back();
            h.push_back(p);
        }
        // Keeps the way back from popping the finished lower chain. With 4 points in it the limit
        // is 5, so a pop always leaves those 4.
        const std::size_t lower = h.size() + 1;
        // Starts at the last point but one, since the last already ends the lower chain. The test
        // before the decrement lets the unsigned index reach 0 and stop there.
        for (std::size_t i = g.size() - 1; i-- > 0;) {
            while (h.size() >= lower && cross(h[h.size() - 2], h.back(), g[i]) <= 0)
                h.pop_back();
            h.push_back(g[i]);
        }
        // The way back ends on the starting point, which is already h[0].
        h.pop_back();
        std::vector<TerrainTriangle> tris;
        // Five corners give the triangles (0,1,2), (0,2,3) and (0,3,4). The heights come from the
        // plane, not from the points.
        for (std::size_t i = 2; i < h.size(); ++i) {
            auto z = [](const std::pair<double, double>& p) { return static_cast<float>(plane(p.first, p.second)); };
            tris.push_back({static_cast<float>(h[0].first), static_cast<float>(h[0].second), z(h[0]),
                            static_cast<float>(h[i - 1].first), static_cast<float>(h[i - 1].second), z(h[i - 1]),
                            static_cast<float>(h[i].first), static_cast<float>(h[i].second), z(h[i])});
        }
        return tris;
    }

    test::DtmScene scene_;
    FakeGround fake_;
    SharedEngineState state_;
    SharedTerrainSettings settings_;
    std::string error_;
};

TEST_F(SharedEngine, Refusals)
{
    std::vector<Point> none;
    for (auto type : {WorkflowTaskType::GroundFiltering, WorkflowTaskType::Dtm, WorkflowTaskType::HeightNormalization,
                      WorkflowTaskType::Chm, WorkflowTaskType::GridMetrics}) {
        // GridMetrics gets the same message here as the handled types, but a different one below
        // once there are points: the check for an empty cloud comes before the check of the type.
        EXPECT_FALSE(run(node_of(type), none));
        EXPECT_EQ(error_, "no points supplied to shared workflow engine");
    }
    std::vector<Point> pts = scene_.points;
    EXPECT_FALSE(run(node_of(WorkflowTaskType::GridMetrics), pts));
    EXPECT_EQ(error_, "node type is not handled by the shared ALS terrain/canopy engine");

    // A CHM before any normalisation, also when a DTM exists.
    ASSERT_TRUE(run(node_of(WorkflowTaskType::Dtm), pts)) << error_;
    ASSERT_TRUE(state_.dtm.usable());
    for (auto type : {WorkflowTaskType::Chm, WorkflowTaskType::ChmTerrain}) {
        EXPECT_FALSE(run(node_of(type), pts));
        EXPECT_EQ(error_, "CHM requires a normalized height-above-ground point cloud; a DTM is not accepted as a CHM input");
    }

    // Method 3 needs a DTM; without one it produces nothing and leaves the points alone.
    SharedEngineState fresh;
    // After the swap state_ is empty and the DTM made above sits in the local variable, so the
    // next node finds no terrain.
    std::swap(state_, fresh);
    const std::vector<Point> before = pts;
    EXPECT_FALSE(run(node_of(WorkflowTaskType::HeightNormalization, 3), pts));
    EXPECT_EQ(error_, "shared normalization engine produced no valid heights");
    EXPECT_FALSE(state_.normalized);
    EXPECT_EQ(pts[7].z, before[7].z);
    EXPECT_TRUE(error_.size() > 0);
    // The failed call left a text in error_; a successful one has to clear it, or a caller would
    // read an old message.
    EXPECT_TRUE(run(node_of(WorkflowTaskType::GroundFiltering), pts));
    EXPECT_TRUE(error_.empty());
}

TEST_F(SharedEngine, NormalisationWithoutDtmFallsBackToDirectTin)
{
    // With no DTM in the state each of these choices ends in a TIN of the ground points, whereas
    // choice 3 fails, as the refusals test shows.
    for (std::int32_t choice : {2, 7, 14}) {
        std::vector<Point> pts = scene_.points;
        SharedEngineState fresh;
        std::swap(state_, fresh);
        ASSERT_TRUE(run(node_of(WorkflowTaskType::HeightNormalizationAlias, choice), pts)) << choice << error_;
        EXPECT_TRUE(state_.normalized);
        ASSERT_TRUE(state_.terrain) << choice;
        EXPECT_TRUE(state_.terrain->interpolator->delaunay_tin());
        // Points within 2 m of the border are left out, because near the outline the TIN has
        // little or no ground around a point. Inside, linear triangles reproduce a plane, so the
        // height must be the point's z less the plane to a millimetre.
        for (std::size_t i = 0; i < pts.size(); ++i)
            if (state_.hag_valid[i] && pts[i].x > 2 && pts[i].x < 28 && pts[i].y > 2 && pts[i].y < 28)
                EXPECT_NEAR(pts[i].z, scene_.points[i].z - plane(scene_.points[i].x, scene_.points[i].y), 1e-3);
    }
    EXPECT_EQ(fake_.algorithms, (std::vector<std::int32_t>{0, 0, 0})); // the node's own ground algorithm
}

TEST_F(SharedEngine, GroundTinThatCoversTheHullBecomesTheSession)
{
    std::vector<Point> pts = scene_.points;
    fake_.triangles = fan_over_hull(pts);
    ASSERT_TRUE(run(node_of(WorkflowTaskType::GroundFiltering), pts)) << error_;
    EXPECT_TRUE(ground_tin_covers_hull(fake_.triangles, pts, state_));
    ASSERT_TRUE(state_.terrain);
    // Kept only to compare identity; the state owns the session. An unchanged address after later
    // nodes shows that they reused it.
    const TerrainSession* session = state_.terrain.get();
    // False marks a session made from the filter's own triangles, true one the engine triangulated
    // from ground points. The tests tell the two origins apart by this flag.
    EXPECT_FALSE(session->interpolator->delaunay_tin());
    EXPECT_EQ(session->interpolator->triangle_count(), fake_.triangles.size());
    EXPECT_EQ(state_.ground_mask, scene_.mask);

    // The TIN DTM node rasterises that session; nothing is triangulated anew.
    WorkflowNode dtm = node_of(WorkflowTaskType::Dtm, 0);
    dtm.resolution = 1.0;
    ASSERT_TRUE(run(dtm, pts)) << error_;
    EXPECT_EQ(state_.terrain.get(), session);
    EXPECT_FALSE(state_.terrain->interpolator->delaunay_tin());
    ASSERT_TRUE(state_.dtm.usable());
    EXPECT_EQ(state_.dtm.cell_size, 1.0f);

    // Direct TIN normalisation with the mask normalises against the same session.
    ASSERT_TRUE(run(node_of(WorkflowTaskType::HeightNormalization, 0), pts)) << error_;
    EXPECT_EQ(state_.terrain.get(), session);
    EXPECT_TRUE(state_.normalized);
    EXPECT_EQ(fake_.algorithms.size(), 1u); // the mask was there: no second classification
}

TEST_F(SharedEngine, IncompleteGroundTinsLeaveNoSession)
{
    struct Case {
        const char* name;
        bool notch;
        bool collinear;
    };
    for (const Case& c : {Case{"notch", true, false}, Case{"collinear ground", false, true}}) {
        std::vector<Point> pts = scene_.points;
        // Moving all ground points to y = 3 leaves a hull without area. The triangles still come
        // from the unmoved scene, so the filter returns a mesh, but one that cannot be matched to
        // a hull.
        if (c.collinear)
            for (Point& p : pts)
                if (p.classification == 2)
                    p.y = 3.0f;
        fake_.triangles = fan_over_hull(scene_.points);
        // Removes a triangle from the middle of the fan, index 4 of 8 for example, which leaves a
        // gap inside the hull although most corners are still used.
        if (c.notch)
            fake_.triangles.erase(fake_.triangles.begin() + fake_.triangles.size() / 2);
        SharedEngineState fresh;
        std::swap(state_, fresh);
        ASSERT_TRUE(run(node_of(WorkflowTaskType::GroundFiltering), pts)) << c.name;
        EXPECT_FALSE(ground_tin_covers_hull(fake_.triangles, pts, state_)) << c.name;
        EXPECT_FALSE(state_.terrain) << c.name;
    }
    // After a notched TIN the next TIN DTM triangulates the ground points itself.
    std::vector<Point> pts = scene_.points;
    fake_.triangles = fan_over_hull(pts);
    fake_.triangles.erase(fake_.triangles.begin() + 1);
    SharedEngineState fresh;
    std::swap(state_, fresh);
    ASSERT_TRUE(run(node_of(WorkflowTaskType::GroundFiltering), pts));
    ASSERT_TRUE(run(node_of(WorkflowTaskType::Dtm, 0), pts)) << error_;
    ASSERT_TRUE(state_.terrain);
    EXPECT_TRUE(state_.terrain->interpolator->delaunay_tin());
    // Without outlier removal the ground TIN is never taken over.
    fake_.triangles = fan_over_hull(pts);
    WorkflowNode ground = node_of(WorkflowTaskType::GroundFiltering);
    // The triangles are complete again, so only this flag can prevent the takeover. The state
    // still holds the session of the DTM node before, so the check also shows that a new ground
    // filter run drops an old session.
    ground.ground.ptd_remove_low_outliers = false;
    ASSERT_TRUE(run(ground, pts));
    EXPECT_FALSE(state_.terrain);
}

TEST_F(SharedEngine, LaterNodesWorkFromKeptElevations)
{
    std::vector<Point> pts = scene_.points;
    ASSERT_TRUE(run(node_of(WorkflowTaskType::Dtm, 1), pts)) << error_; // KNN-IDW
    // A copy, because the later DTM node replaces the grid in the state.
    const DTMGrid before = state_.dtm;
    ASSERT_TRUE(run(node_of(WorkflowTaskType::HeightNormalization, 0), pts)) << error_;
    const std::vector<Point> heights = pts;
    ASSERT_EQ(state_.elevations.size(), pts.size());
    EXPECT_EQ(state_.elevations[11], scene_.points[11].z);

    // A second normalisation gives the same heights, not heights of heights.
    for (std::int32_t source : {0, 1, 2}) {
        // An elevation of 60 over terrain at 50 must stay a height of 10. Taking a stored terrain
        // from the height instead of the kept elevation would give -40.
        ASSERT_TRUE(run(node_of(WorkflowTaskType::HeightNormalization, source), pts)) << source << error_;
        // Counts the points checked, so that the loop cannot pass by finding no valid heights at
        // all.
        std::size_t compared = 0;
        for (std::size_t i = 0; i < pts.size(); ++i)
            if (state_.hag_valid[i] && pts[i].x > 3 && pts[i].x < 27 && pts[i].y > 3 && pts[i].y < 27) {
                EXPECT_NEAR(pts[i].z, heights[i].z, 0.05) << source;
                ++compared;
            }
        EXPECT_GT(compared, 400u);
    }
    // A DTM after the normalisation is again a DTM of elevations.
    ASSERT_TRUE(run(node_of(WorkflowTaskType::Dtm, 1), pts)) << error_;
    ASSERT_EQ(state_.dtm.values.size(), before.values.size());
    for (std::size_t i = 0; i < before.values.size(); ++i)
        if (before.valid[i])
            EXPECT_NEAR(state_.dtm.values[i], before.values[i], 1e-4);
    // So is the ground filter's input.
    ASSERT_TRUE(run(node_of(WorkflowTaskType::GroundFiltering), pts));
    // The points passed in hold heights at this moment, yet the classifier must have seen the
    // elevation of the first one.
    EXPECT_EQ(fake_.first_z.back(), scene_.points.front().z);
    EXPECT_FALSE(state_.normalized);
}

TEST_F(SharedEngine, ChmAfterNormalisationAndItsRefusals)
{
    std::vector<Point> pts = scene_.points;
    ASSERT_TRUE(run(node_of(WorkflowTaskType::HeightNormalization, 0), pts)) << error_;
    WorkflowNode chm = node_of(WorkflowTaskType::Chm);
    chm.resolution = 0.5;
    ASSERT_TRUE(run(chm, pts)) << error_;
    ASSERT_FALSE(state_.chm.empty());
    EXPECT_EQ(state_.chm.cell_size, 0.5f);
    // The terrain lies near 50, so a CHM built from elevations by mistake would break the upper
    // bound.
    EXPECT_GT(state_.chm.max_value, 2.0f);
    EXPECT_LT(state_.chm.max_value, 20.5f);

    // A grid the CHM engine refuses to allocate ends the step with its message.
    std::vector<Point> wide = pts;
    // One far point stretches the extent to about 5000 m a side. At 0.02 m that is 250,000 cells
    // each way, over 60 thousand million in all.
    wide.back().x = 5000.0f;
    wide.back().y = 5000.0f;
    chm.resolution = 0.02;
    EXPECT_FALSE(run(chm, wide));
    EXPECT_FALSE(error_.empty());
}

TEST(SharedEngineParams, ChmParametersOfANode)
{
    WorkflowNode n;
    struct Case {
        const char* text;
        std::vector<float> thresholds;
    };
    // Entries that are empty, not numeric or too large for a float are skipped, and if none is
    // left the default list applies. In the fourth case the leading blank and plus, the exponent
    // and the trailing letter do not prevent 3.5 from being read, and a negative threshold is
    // kept.
    const Case cases[] = {{"2, abc,,7,1e99", {2, 7}},
                          {"x,y", {0, 2, 5, 10, 15}},
                          {"", {0, 2, 5, 10, 15}},
                          {" +3.5e0m, -1", {3.5f, -1}},
                          {"0,2,5,10,15", {0, 2, 5, 10, 15}}};
    for (const Case& c : cases) {
        n.pitfree_thresholds = c.text;
        EXPECT_EQ(chm_params_for_node(n).pitfree_thresholds, c.thresholds) << c.text;
    }
    // Cells below 0.02 are raised to 0.02. The node n is reused, so each setting below stays in
    // force for the later conversions.
    n.resolution = 0.001;
    n.chm_method = "";
    n.idw_max_radius = 12.5;
    n.lidar_support_flag = false;
    n.lidar_support_buffer = 3.0;
    n.retain_highest_first_return = false;
    const ChmParams p = chm_params_for_node(n);
    EXPECT_EQ(p.resolution, 0.02f);
    EXPECT_EQ(p.method_id, "");
    EXPECT_EQ(p.method, 3);
    EXPECT_EQ(p.idw_radius, 12.5f);
    EXPECT_FALSE(p.remove_edge_artifacts);
    EXPECT_EQ(p.support_radius, 3.0f);
    EXPECT_FALSE(p.highest_per_pixel);
    EXPECT_TRUE(p.clip_to_footprint);
    // A node cell converted to feet keeps its double step for the lattice.
    n.resolution = 0.5 / 0.3048;
    const ChmParams feet = chm_params_for_node(n);
    EXPECT_EQ(lattice_step(feet.resolution, feet.resolution_exact), 0.5 / 0.3048);
}

// Qt sets the user's locale; a decimal-comma locale must not change how the
// thresholds read.
TEST(SharedEngineParams, ThresholdsReadTheSameUnderADecimalCommaLocale)
{
    // Copied into a string because the pointer refers to storage that the next setlocale call may
    // overwrite.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr)
        GTEST_SKIP() << "no de_DE locale installed";
    WorkflowNode n;
    n.pitfree_thresholds = "2.5, 7.25";
    // Converted inside the foreign locale but compared only after the old one is back, so a failed
    // check cannot leave the whole test process in it. A parser that follows the locale would stop
    // at the point and read 2 and 7.
    const std::vector<float> thresholds = chm_params_for_node(n).pitfree_thresholds;
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(thresholds, (std::vector<float>{2.5f, 7.25f}));
}

TEST(SharedEngineParams, MethodChoices)
{
    // Choices 11, 12 and 40 all give method 11, and the negative choice gives the same method as
    // choice 3.
    const std::pair<int, int> dtm[] = {{0, 4}, {1, 2}, {2, 7}, {3, 3}, {11, 11}, {12, 11}, {40, 11}, {-1, 3}};
    for (auto [choice, method] : dtm)
        EXPECT_EQ(dtm_method_from_choice(choice), method) << choice;
    WorkflowNode n;
    // Set to a value none of the rows expects, to show that the node's method decides. Choices are
    // held to the range 0 to 7: -3 becomes 0 and 9 becomes 7.
    n.ground.algorithm = 5;
    for (auto [choice, algorithm] : {std::pair{-3, 0}, {2, 2}, {7, 7}, {9, 7}}) {
        n.method = choice;
        EXPECT_EQ(ground_params_for_node(n).algorithm, algorithm);
    }
}

// The whole road with the real ground filter: PTD ground, TIN DTM, Direct TIN
// normalisation and a pit-free CHM on one state over a synthetic forest.
TEST(SharedEngineChain, PtdTinDtmDirectTinPitFree)
{
    test::SyntheticCloudOptions options;
    options.width = 60;
    options.depth = 60;
    options.tree_count = 6;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    std::vector<Point> pts;
    // Runs parallel to pts, index for index, so that a result can be checked against the point it
    // came from. The pointers stay valid because the cloud is const.
    std::vector<const test::SyntheticPoint*> truth;
    for (const test::SyntheticPoint& s : cloud.points) {
        // Noise above the canopy would be the CHM's maximum.
        if (s.classification == test::kClassHighNoise || s.classification == test::kClassLowNoise)
            continue;
        truth.push_back(&s);
        Point p;
        // The origin is taken off in double before the cast, since large coordinates would lose
        // their fine digits in a float.
        p.x = static_cast<float>(s.x - options.origin_x);
        p.y = static_cast<float>(s.y - options.origin_y);
        p.z = static_cast<float>(s.z);
        // Every point starts unclassified, so the true classes cannot leak into the ground filter.
        p.classification = 1;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        pts.push_back(p);
    }
    SharedEngineState state;
    const SharedTerrainSettings settings;
    std::string error;
    std::vector<int> percents;
    auto progress = [&](int p, const std::string&) { percents.push_back(p); };
    ASSERT_TRUE(run_shared_terrain_node(node_of(WorkflowTaskType::GroundFiltering, 0), pts, state, settings, error,
                                        progress))
        << error;
    ASSERT_EQ(state.ground_mask.size(), pts.size());
    // May be null: whether the real filter's triangles cover the ground hull depends on the cloud.
    // The reuse checks below apply only when a session was taken over.
    const TerrainSession* session = state.terrain.get();
    ASSERT_TRUE(run_shared_terrain_node(node_of(WorkflowTaskType::Dtm, 0), pts, state, settings, error, progress))
        << error;
    if (session) { // the PTD TIN covered the ground hull: it is rasterised as it is
        EXPECT_EQ(state.terrain.get(), session);
        EXPECT_FALSE(session->interpolator->delaunay_tin());
    }
    ASSERT_TRUE(state.dtm.usable());
    ASSERT_TRUE(run_shared_terrain_node(node_of(WorkflowTaskType::HeightNormalization, 0), pts, state, settings,
                                        error, progress))
        << error;
    WorkflowNode chm = node_of(WorkflowTaskType::Chm);
    chm.resolution = 0.5;
    ASSERT_TRUE(run_shared_terrain_node(chm, pts, state, settings, error, progress)) << error;
    EXPECT_TRUE(state.normalized);
    EXPECT_EQ(state.hag_valid.size(), pts.size());
    ASSERT_FALSE(state.chm.empty());
    EXPECT_FALSE(percents.empty());

    // Heights above the known terrain, and the tallest tree in the CHM.
    std::size_t ground_checked = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const test::SyntheticPoint& s = *truth[i];
        // Selects by the generator's class rather than by the mask the engine found, so a ground
        // point the filter missed is still checked.
        if (!state.hag_valid[i] || s.classification != test::kClassGround)
            continue;
        EXPECT_NEAR(pts[i].z, 0.0, 0.3);
        ++ground_checked;
    }
    EXPECT_GT(ground_checked, 1000u);
    double tallest = 0;
    for (const test::SyntheticTree& t : cloud.trees)
        tallest = std::max(tallest, t.height);
    EXPECT_NEAR(state.chm.max_value, tallest, 1.0);

    // A stop request during the CHM reaches the caller as a cancellation, not
    // as a node error.
    std::string chm_error;
    // Throws from the progress callback, the path a stop request takes. The separate error string
    // starts empty, so any text in it would come from this call.
    EXPECT_THROW(run_shared_terrain_node(chm, pts, state, settings, chm_error,
                                         [](int, const std::string&) { throw forestseg::Cancelled(); }),
                 forestseg::Cancelled);
    EXPECT_TRUE(chm_error.empty());
}

} // namespace
} // namespace tarvik
