// Height normalisation: the per-point rule, the four terrain sources, the
// edge treatment of the TIN path, the DTM sampler and the statistics.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dtm_test_scenes.h"
#include "runtime/worker_pool.h"
#include "terrain/height_normalization.h"

namespace tarvik {
namespace {

using Progress = std::vector<std::pair<int, std::string>>;

// The surface is linear, so interpolation between nodes lying on it, by triangles or bilinearly,
// gives the surface back up to float rounding. The tests can therefore compare terrain heights
// with this formula directly. At (70, 20) it is 100 + 7 + 1 = 108.
double plane(double x, double y) { return 100.0 + 0.1 * x + 0.05 * y; }

// The default class 1 does not count as ground support. Tests pass 2 or 9 where a point has to
// carry the terrain.
Point point_at(float x, float y, float z, std::uint8_t cls = 1)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.classification = cls;
    return p;
}

// A DTM of cols x rows unit cells at the origin with values f(column, row).
template <typename F>
DTMGrid make_dtm(int cols, int rows, F f)
{
    DTMGrid g;
    g.cols = cols;
    g.rows = rows;
    g.cell_size = 1.0f;
    // The column runs fastest, so cell (c, r) lands at index r * cols + c. The hand-written valid
    // masks further down rely on that order.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            g.values.push_back(static_cast<float>(f(c, r)));
            g.valid.push_back(1);
        }
    // Runs after the values and the mask are filled, since the range is taken from them.
    g.update_range();
    return g;
}

// Method 2 reads the terrain from the DTM handed to normalize(), so callers need neither a mask
// nor classified ground points.
HeightNormalizationParams existing_dtm_params()
{
    HeightNormalizationParams p;
    p.method = 2;
    return p;
}

// One point over a flat DTM isolates the rule that turns a raw height into a stored height, a
// valid flag and counters. With terrain at 10 the raw height equals the case's offset.
TEST(HeightNormalization, PerPointRule)
{
    const DTMGrid flat = make_dtm(3, 3, [](int, int) { return 10.0; });
    struct Case {
        const char* name;
        float offset; // elevation above the terrain
        // Receives fresh parameters for its case, so no setting leaks from one case to the next. A
        // plain function pointer is enough because the lambdas capture nothing.
        void (*tune)(HeightNormalizationParams&);
        float height;
        std::uint8_t valid;
        // Expected counters for a cloud of one point, hence 0 or 1. A clamped point counts as
        // negative too: 3 cm below gives negative 1 and clamped 1, although the stored height is
        // 0.
        std::uint64_t negative, clamped, above;
    };
    // The pair -0.03 and -0.2 brackets the default tolerance: the first is pulled to 0, the second
    // keeps its sign and stays valid. A tolerance of -0.05 still clamps -0.03, so a negative sign
    // does not switch the clamp off.
    const Case cases[] = {
        {"3 cm below", -0.03f, [](HeightNormalizationParams&) {}, 0.0f, 1, 1, 1, 0},
        {"20 cm below", -0.2f, [](HeightNormalizationParams&) {}, -0.2f, 1, 1, 0, 0},
        {"20 cm below, clamp all", -0.2f, [](HeightNormalizationParams& p) { p.clamp_all_negative = true; }, 0.0f, 1,
         1, 1, 0},
        {"negative tolerance", -0.03f, [](HeightNormalizationParams& p) { p.tiny_negative_tolerance = -0.05f; }, 0.0f,
         1, 1, 1, 0},
        {"no tiny clamp", -0.03f, [](HeightNormalizationParams& p) { p.clamp_tiny_negative = false; }, -0.03f, 1, 1, 0,
         0},
        {"45 m with a 40 m limit", 45.0f,
         [](HeightNormalizationParams& p) {
             // Both settings are needed: maximum_height alone changes nothing, as the last case
             // shows. A point over the limit keeps its height of 45 but loses its valid flag.
             p.limit_maximum_height = true;
             p.maximum_height = 40.0f;
         },
         45.0f, 0, 0, 0, 1},
        {"45 m without the limit", 45.0f, [](HeightNormalizationParams& p) { p.maximum_height = 40.0f; }, 45.0f, 1, 0,
         0, 0},
    };
    for (const Case& c : cases) {
        HeightNormalizationParams p = existing_dtm_params();
        c.tune(p);
        // The point sits on the centre of the middle cell. Floats between 8 and 16 are about
        // 9.5e-7 apart, so adding the offset to 10 rounds by at most half of that, which is why
        // the height below is compared within 1e-6.
        const std::vector<Point> pts = {point_at(1.5f, 1.5f, 10.0f + c.offset)};
        const HeightNormalizationResult r = HeightNormalizer().normalize(pts, nullptr, nullptr, &flat, p, {});
        ASSERT_EQ(r.valid.size(), 1u) << c.name;
        EXPECT_EQ(r.terrain_z[0], 10.0f) << c.name;
        EXPECT_NEAR(r.normalized_z[0], c.height, 1e-6) << c.name;
        EXPECT_EQ(r.valid[0], c.valid) << c.name;
        EXPECT_EQ(r.valid_count, c.valid) << c.name;
        EXPECT_EQ(r.negative_count, c.negative) << c.name;
        EXPECT_EQ(r.clamped_count, c.clamped) << c.name;
        EXPECT_EQ(r.above_maximum_count, c.above) << c.name;
        EXPECT_EQ(r.method_name, "Existing DTM (bilinear)") << c.name;
        EXPECT_EQ(r.terrain_node_count, 0u) << c.name;
    }
}

// An empty cloud ends before a method is chosen: the name stays empty and the single progress call
// is the closing 100, even for the methods that were given a usable DTM.
TEST(HeightNormalization, EmptyCloudReportsCompletion)
{
    const DTMGrid dtm = make_dtm(2, 2, [](int, int) { return 1.0; });
    for (std::uint8_t method : {0, 1, 2, 3}) {
        HeightNormalizationParams p;
        p.method = method;
        Progress progress;
        const HeightNormalizationResult r = HeightNormalizer().normalize(
            {}, nullptr, nullptr, &dtm, p, [&](int pc, const std::string& m) { progress.emplace_back(pc, m); });
        EXPECT_TRUE(r.terrain_z.empty() && r.normalized_z.empty() && r.valid.empty());
        EXPECT_EQ(r.valid_count, 0u);
        EXPECT_EQ(r.method_name, "");
        EXPECT_EQ(progress, (Progress{{100, "Height Normalization complete"}})) << int(method);
    }
}

// A null DTM and a DTM without cells are treated alike. Unlike with an empty cloud, the method
// name is still reported, and the arrays keep one entry per point.
TEST(HeightNormalization, MissingDtmGivesInvalidPointsWithTheMethodText)
{
    const std::vector<Point> pts = {point_at(0, 0, 5), point_at(1, 1, 6)};
    DTMGrid empty;
    for (const auto& [method, text] : {std::pair<std::uint8_t, const char*>{2, "Existing DTM (bilinear)"},
                                       {3, "DTM continuous TIN"}}) {
        HeightNormalizationParams p;
        p.method = method;
        for (const DTMGrid* dtm : std::initializer_list<const DTMGrid*>{nullptr, &empty}) {
            const HeightNormalizationResult r = HeightNormalizer().normalize(pts, nullptr, nullptr, dtm, p, {});
            EXPECT_EQ(r.method_name, text);
            EXPECT_EQ(r.valid, (std::vector<std::uint8_t>{0, 0}));
            // Missing terrain is stored as NaN, so the valid flag has to be read before the height
            // is used.
            EXPECT_TRUE(std::isnan(r.terrain_z[1]));
            EXPECT_EQ(r.valid_count, 0u);
        }
    }
}

// Cell centres lie at half units: x = 1.0 is midway between the centres 0.5 and 1.5. Bilinear
// sampling gives (10 + 20) / 2 = 15 there, while the nearest mode rounds up to column 1 and gives
// 20.
TEST(HeightNormalization, DtmSamplerEdgesAndModes)
{
    // Columns 0, 1, 2 hold 10, 20, 30 in both rows.
    DTMGrid dtm = make_dtm(3, 2, [](int c, int) { return 10.0 * (c + 1); });
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float x, y;
        bool nearest;
        float expected;
    };
    // The outline has a small tolerance: 5e-5 cells outside still takes the border value, 2e-4
    // cells outside gets none. Between the outermost centre and the border the value is held, so x
    // = 3.0 gives 30 and not 35. The sampler answers infinity, not NaN, where it has no value.
    const Case cases[] = {
        {"between two centres, nearest", 1.0f, 0.5f, true, 20.0f}, // halves go away from the origin
        {"between two centres, bilinear", 1.0f, 0.5f, false, 15.0f},
        {"5e-5 cells west", -0.00005f, 0.5f, false, 10.0f},
        {"2e-4 cells west", -0.0002f, 0.5f, false, inf},
        {"2e-4 cells north", 1.5f, 2.0002f, true, inf},
        {"east border", 3.0f, 1.0f, false, 30.0f},
        {"NaN", std::nanf(""), 1.0f, false, inf},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dtm_height_at(dtm, c.x, c.y, c.nearest), c.expected) << c.name;

    // Three invalid corners: the remaining valid corner answers alone.
    DTMGrid holes = make_dtm(2, 2, [](int c, int r) { return 1.0 + c + 2 * r; });
    holes.valid = {0, 0, 0, 1};
    // Relative to the centres the point is at (0.7, 0.8), so cell (1, 1) has weight 0.56. The
    // result is 4 and not 0.56 * 4 because the weights of the valid corners are scaled back to a
    // sum of one.
    EXPECT_EQ(dtm_height_at(holes, 1.2f, 1.3f, false), 4.0f);
    // No valid corner with weight and the rounded cell invalid: nothing.
    holes.valid = {0, 1, 0, 0};
    // The point is exactly on the centre of cell (0, 0), which is invalid. The one valid cell, (1,
    // 0), has weight zero and must not be used.
    EXPECT_EQ(dtm_height_at(holes, 0.5f, 0.5f, false), inf);
    EXPECT_EQ(dtm_height_at(DTMGrid{}, 0.0f, 0.0f, false), inf);
}

// The TIN joins cell centres, so on this 4 x 4 grid it spans 0.5 to 3.5 and leaves a half-cell rim
// that only the raster covers.
TEST(HeightNormalization, ContinuousTinOverDtmCentresFallsBackToTheRaster)
{
    const DTMGrid dtm = make_dtm(4, 4, [](int c, int r) { return plane(c + 0.5, r + 0.5); });
    HeightNormalizationParams p;
    p.method = 3;
    // One point for each outcome: inside the TIN, on the rim between the border and the first
    // centres, and outside the raster altogether.
    const std::vector<Point> pts = {point_at(1.7f, 2.2f, 150.0f), point_at(0.1f, 1.5f, 150.0f),
                                    point_at(9.0f, 9.0f, 150.0f)};
    Progress progress;
    const HeightNormalizationResult r = HeightNormalizer().normalize(
        pts, nullptr, nullptr, &dtm, p, [&](int pc, const std::string& m) { progress.emplace_back(pc, m); });
    EXPECT_EQ(r.method_name, "DTM continuous TIN");
    EXPECT_EQ(r.terrain_node_count, 16u);
    EXPECT_NEAR(r.terrain_z[0], plane(1.7, 2.2), 1e-4);               // inside the TIN of the centres
    // The raster holds the value of column 0 towards the border: 100.125 at this point, where the
    // plane itself would give 100.085. An exact match therefore shows that the raster answered,
    // not an extended triangle.
    EXPECT_EQ(r.terrain_z[1], dtm_height_at(dtm, 0.1f, 1.5f, false)); // on the raster, outside the TIN
    EXPECT_EQ(r.valid, (std::vector<std::uint8_t>{1, 1, 0}));
    EXPECT_EQ(progress, (Progress{{10, "Building continuous TIN from DTM cell centers"},
                                  {100, "Height Normalization complete"}}));
}

// Ground and other points over the sloping plane, plus one point about 30 m east of the ground,
// which no triangle reaches and only an edge fallback can serve.
class DirectTin : public ::testing::Test {
protected:
    void SetUp() override
    {
        scene_ = test::make_dtm_scene(0, 0, 40, 40, 1.5, plane, true, {}, 11);
        // A point far outside the ground hull.
        scene_.points.push_back(point_at(70.0f, 20.0f, static_cast<float>(plane(70, 20) + 3.0)));
        // The mask must grow with the points, because a mask of another length is ignored and the
        // support would then come from the classes.
        scene_.mask.push_back(0);
    }
    test::DtmScene scene_;
};

TEST_F(DirectTin, HeightsAboveAPlaneAndTheEdgeTreatment)
{
    HeightNormalizationParams p; // method 0, IDW edge fallback
    Progress progress;
    const HeightNormalizationResult r = HeightNormalizer().normalize(
        scene_.points, nullptr, &scene_.mask, nullptr, p,
        [&](int pc, const std::string& m) { progress.emplace_back(pc, m); });
    EXPECT_EQ(r.method_name, "Direct Delaunay TIN");
    EXPECT_EQ(progress, (Progress{{7, "Building shared terrain interpolation object"},
                                  {15, "Normalizing with cached continuous TIN terrain"},
                                  {40, "Normalizing the edge of the terrain"},
                                  {95, "Normalizing with continuous TIN terrain"},
                                  {100, "Height Normalization complete"}}));
    std::size_t inner = 0;
    // Stops before the last point, the far one, which is checked separately. The 2 m margin keeps
    // the comparison away from the hull, where edge heights need not lie on the plane.
    for (std::size_t i = 0; i + 1 < scene_.points.size(); ++i) {
        const Point& pt = scene_.points[i];
        if (pt.x < 2 || pt.x > 38 || pt.y < 2 || pt.y > 38)
            continue;
        ++inner;
        ASSERT_EQ(r.valid[i], 1);
        const float expected = static_cast<float>(pt.z - plane(pt.x, pt.y));
        EXPECT_NEAR(r.normalized_z[i], expected, 1e-4);
    }
    EXPECT_GT(inner, 500u);
    std::uint64_t ground = 0;
    for (auto m : scene_.mask)
        ground += m;
    EXPECT_EQ(r.terrain_node_count, ground);
    // Ground points are the nodes of the TIN, so their own heights above it come down to rounding.
    EXPECT_LT(r.mean_abs_ground_height, 1e-4);
    // The far point got the inverse-distance value of its three nearest ground points.
    const std::size_t far = scene_.points.size() - 1;
    ASSERT_EQ(r.valid[far], 1);
    // A weighted mean cannot leave the range of its inputs. The ground nearest to (70, 20) is at
    // about 105 near x = 40, while the plane has risen to 108, so the height comes out near 6 and
    // not 3.
    EXPECT_GT(std::fabs(r.normalized_z[far] - 3.0f), 0.1f); // an extrapolation, not the plane

    p.edge_fallback = 0;
    const HeightNormalizationResult none = HeightNormalizer().normalize(scene_.points, nullptr, &scene_.mask,
                                                                        nullptr, p, {});
    EXPECT_EQ(none.valid[far], 0);
    EXPECT_TRUE(std::isnan(none.normalized_z[far]));
    // Switching the fallback off costs exactly the far point; the rest of the cloud does not
    // depend on it.
    EXPECT_EQ(none.valid_count + 1, r.valid_count);

    p.edge_fallback = 1;
    p.fallback_radius = 10.0f; // the nearest ground point is 30 m away
    EXPECT_EQ(HeightNormalizer().normalize(scene_.points, nullptr, &scene_.mask, nullptr, p, {}).valid[far], 0);
    p.fallback_radius = 50.0f;
    EXPECT_EQ(HeightNormalizer().normalize(scene_.points, nullptr, &scene_.mask, nullptr, p, {}).valid[far], 1);
}

TEST_F(DirectTin, LongTriangleEdgesGoToTheEdgePasses)
{
    // Three ground points with edges of 11, 11 and 15.6 m.
    const std::vector<Point> pts = {point_at(0, 0, 5, 2), point_at(11, 0, 5, 2), point_at(0, 11, 5, 2),
                                    point_at(2, 2, 9)};
    // With a limit of 10 all three edges are too long and the only triangle is dropped. With 20 it
    // stays, as its longest edge is 11 * sqrt(2) = 15.6.
    HeightNormalizationParams p;
    p.tin_max_edge = 10.0f;
    p.edge_fallback = 0;
    // The peeled TIN does not reach the point, but it lies inside the ground's
    // hull: it takes the fallback height there even without an edge fallback.
    HeightNormalizationResult r = HeightNormalizer().normalize(pts, nullptr, nullptr, nullptr, p, {});
    EXPECT_EQ(r.valid[3], 1);
    // The three ground points are all at 5, so triangle and fallback both give 9 - 5 = 4. What
    // this half of the test adds is that the point stays valid once the triangle is gone.
    EXPECT_FLOAT_EQ(r.normalized_z[3], 4.0f);
    p.tin_max_edge = 20.0f;
    r = HeightNormalizer().normalize(pts, nullptr, nullptr, nullptr, p, {});
    EXPECT_EQ(r.valid[3], 1);
    EXPECT_FLOAT_EQ(r.normalized_z[3], 4.0f);
    EXPECT_EQ(r.terrain_node_count, 3u);
}

TEST(HeightNormalization, SupportByClassesAndElevationOverride)
{
    std::vector<Point> pts = {point_at(0, 0, 5, 2), point_at(10, 0, 5, 9), point_at(0, 10, 5, 2),
                              point_at(2, 2, 8, 5)};
    HeightNormalizationParams p;
    // Takes the ground from the classes instead of a mask.
    p.use_ground_mask = false;
    // No ground class at all: nothing, and no method ran.
    std::vector<Point> unclassified = pts;
    for (Point& q : unclassified)
        q.classification = 1;
    HeightNormalizationResult r = HeightNormalizer().normalize(unclassified, nullptr, nullptr, nullptr, p, {});
    // Without support the name stays empty, whereas a missing DTM still reports its method.
    EXPECT_EQ(r.method_name, "");
    EXPECT_EQ(r.valid_count, 0u);
    EXPECT_EQ(r.valid, (std::vector<std::uint8_t>(4, 0)));

    // Classes 2 and 9 are the support; a mask of the wrong length is ignored.
    const std::vector<std::uint8_t> short_mask = {1};
    // Uses fresh parameters instead of p, which has the mask switched off, so that the mask's
    // length is what rules it out. Three nodes prove the classes were used; a mask of one entry
    // could give at most one.
    r = HeightNormalizer().normalize(pts, nullptr, &short_mask, nullptr, HeightNormalizationParams{}, {});
    EXPECT_EQ(r.terrain_node_count, 3u);
    EXPECT_FLOAT_EQ(r.normalized_z[3], 3.0f);

    // Elevations from original_z when it has one value per point, else from z.
    const std::vector<float> elevations = {5, 5, 5, 12};
    // The override replaces z for ground and measured points alike: 12 - 5 = 7. With two values
    // for four points it is dropped as a whole and z counts again: 8 - 5 = 3.
    r = HeightNormalizer().normalize(pts, &elevations, nullptr, nullptr, p, {});
    EXPECT_FLOAT_EQ(r.normalized_z[3], 7.0f);
    const std::vector<float> wrong_length = {5, 5};
    r = HeightNormalizer().normalize(pts, &wrong_length, nullptr, nullptr, p, {});
    EXPECT_FLOAT_EQ(r.normalized_z[3], 3.0f);
}

// With three ground points a minimum of five can never be met, so even the ground points come out
// invalid, though the method still reports its name and full progress. Lowering the minimum to
// three makes all four points valid; any weighted mean of equal elevations is 5, so the last
// height is 7 - 5 = 2.
TEST(HeightNormalization, DirectIdwNeedsItsMinimumNeighbours)
{
    const std::vector<Point> pts = {point_at(0, 0, 5, 2), point_at(3, 0, 5, 2), point_at(0, 3, 5, 2),
                                    point_at(1, 1, 7)};
    HeightNormalizationParams p;
    p.method = 1;
    p.minimum_neighbors = 5;
    Progress progress;
    HeightNormalizationResult r = HeightNormalizer().normalize(
        pts, nullptr, nullptr, nullptr, p, [&](int pc, const std::string& m) { progress.emplace_back(pc, m); });
    EXPECT_EQ(r.method_name, "Direct IDW");
    EXPECT_EQ(r.valid_count, 0u);
    EXPECT_EQ(progress, (Progress{{7, "Building shared terrain interpolation object"},
                                  {15, "Normalizing with cached IDW terrain"},
                                  {100, "Height Normalization complete"}}));
    p.minimum_neighbors = 3;
    r = HeightNormalizer().normalize(pts, nullptr, nullptr, nullptr, p, {});
    EXPECT_EQ(r.valid_count, 4u);
    EXPECT_FLOAT_EQ(r.normalized_z[3], 2.0f);
}

TEST(HeightNormalization, ResultsDoNotDependOnTheWorkerCount)
{
    const auto scene = test::make_dtm_scene(0, 0, 120, 120, 0.6, plane, true, {}, 3);
    for (std::uint8_t method : {0, 1}) {
        HeightNormalizationParams p;
        p.method = method;
        p.threads = 1;
        // The override lives outside the parameters and outlasts the call. It has to go back to 0
        // before the second run, or that run and later tests would keep a single worker.
        thread_worker_override = 1;
        const HeightNormalizationResult one =
            HeightNormalizer().normalize(scene.points, nullptr, &scene.mask, nullptr, p, {});
        thread_worker_override = 0;
        p.threads = 0;
        const HeightNormalizationResult many =
            HeightNormalizer().normalize(scene.points, nullptr, &scene.mask, nullptr, p, {});
        EXPECT_EQ(one.valid, many.valid);
        // Compares the bytes of the floats, so the smallest rounding difference between the runs
        // fails, and NaN heights, which never compare equal by value, can still match.
        EXPECT_EQ(std::memcmp(one.normalized_z.data(), many.normalized_z.data(), one.normalized_z.size() * 4), 0);
        EXPECT_EQ(one.valid_count, many.valid_count);
        // Keeps the comparison from passing on a cloud with few or no valid heights.
        EXPECT_GT(one.valid_count, 40000u);
    }
}

// Compares the whole list, so a key that is added, renamed or moved fails here and has to be
// changed on purpose.
TEST(HeightNormalization, ParameterTextFieldsInOrder)
{
    std::vector<std::string> keys;
    for (const HeightNormalizationParamField& f : height_normalization_param_fields())
        keys.emplace_back(f.key);
    const std::vector<std::string> expected = {
        "method", "use_ground_mask", "tin_max_edge", "edge_fallback", "fallback_k", "fallback_power",
        "fallback_radius", "idw_k", "idw_power", "idw_radius", "minimum_neighbors", "raster_sampling",
        "clamp_tiny_negative", "tiny_negative_tolerance", "clamp_all_negative", "limit_maximum_height",
        "maximum_height", "threads"};
    EXPECT_EQ(keys, expected);
    // The label is a separate text from the result's method_name, which reads "DTM continuous TIN"
    // for the same method.
    EXPECT_EQ(height_normalization_method_label(3), "DTM + continuous TIN");
    // A number outside the known methods gets the label of the direct TIN, not an empty text.
    EXPECT_EQ(height_normalization_method_label(9), "Direct TIN");
}

} // namespace
} // namespace tarvik
