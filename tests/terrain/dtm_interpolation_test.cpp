#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dtm_test_scenes.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/dtm_methods.h"

namespace tarvik {
namespace {

double plane(double x, double y) { return 0.1 * x + 0.05 * y + 100.0; }

const test::DtmScene& plane_scene()
{
    static const test::DtmScene scene = test::make_dtm_scene(0, 0, 100, 100, 1.0, plane);
    return scene;
}

double centre_x(const DTMGrid& g, int c) { return g.origin_x + (c + 0.5) * g.cell_size; }
double centre_y(const DTMGrid& g, int r) { return g.origin_y + (r + 0.5) * g.cell_size; }

TEST(DtmInterpolation, EveryMethodFollowsThePlaneInsideTheHull)
{
    // Methods that reproduce a plane exactly, and those that average point
    // values (their error grows with the point spacing and the slope).
    const double tolerance[12] = {0.1, 0.12, 0.2, 0.15, 1e-3, 0.2, 0.2, 0.2, 1e-3, 1e-3, 1e-3, 1e-3};
    for (int code = 0; code < 12; ++code) {
        DTMParams p;
        p.method = code;
        p.resolution = 1.0f;
        const DTMGrid g = build_dtm(plane_scene().points, plane_scene().mask, p, {});
        ASSERT_TRUE(g.usable()) << dtm_method_name(code);
        int checked = 0;
        double worst = 0.0;
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.cols; ++c) {
                const double x = centre_x(g, c), y = centre_y(g, r);
                if (x < 1.5 || x > 98.5 || y < 1.5 || y > 98.5)
                    continue; // near the hull the extrapolating fills take over
                const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
                ASSERT_TRUE(g.valid[i]) << dtm_method_name(code) << " cell " << c << "," << r;
                worst = std::max(worst, std::fabs(g.values[i] - plane(x, y)));
                ++checked;
            }
        EXPECT_GT(checked, 9000) << dtm_method_name(code);
        EXPECT_LE(worst, tolerance[code]) << dtm_method_name(code);
    }
}

TEST(DtmInterpolation, GridIsAlignedToTheAnchorAndSizedByCeiling)
{
    DTMParams p;
    p.method = 1;
    p.resolution = 0.5f;
    p.clip_to_data_footprint = false;
    const auto scene = test::make_dtm_scene(3.3, 7.1, 13.2, 12.0, 1.0, plane, false);
    double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
    for (const Point& q : scene.points) {
        min_x = std::min(min_x, double(q.x));
        max_x = std::max(max_x, double(q.x));
        min_y = std::min(min_y, double(q.y));
        max_y = std::max(max_y, double(q.y));
    }
    const DTMGrid g = build_dtm(scene.points, scene.mask, p, {});
    ASSERT_TRUE(g.usable());
    EXPECT_EQ(g.cell_size, 0.5f);
    EXPECT_EQ(std::fmod(double(g.origin_x), 0.5), 0.0);
    EXPECT_EQ(std::fmod(double(g.origin_y), 0.5), 0.0);
    EXPECT_EQ(g.origin_x, std::floor(min_x * 2) / 2);
    EXPECT_EQ(g.cols, static_cast<int>(std::ceil((std::ceil(max_x * 2) / 2 - g.origin_x) / 0.5)));
    EXPECT_EQ(g.rows, static_cast<int>(std::ceil((std::ceil(max_y * 2) / 2 - g.origin_y) / 0.5)));

    p.align_origin_x = 0.25; // a shifted anchor moves the lattice with it
    p.resolution = 0.01f;    // and tiny resolutions stop at 2 cm
    const DTMGrid h = build_dtm(scene.points, scene.mask, p, {});
    EXPECT_EQ(h.cell_size, 0.02f);
    EXPECT_NEAR(std::remainder(double(h.origin_x) - 0.25, 0.02), 0.0, 1e-5);
}

TEST(DtmInterpolation, ResultDoesNotDependOnTheWorkerCount)
{
    for (const int code : {4, 7, 2}) {
        DTMParams p;
        p.method = code;
        p.resolution = 0.3f; // 334 x 334 cells: four blocks
        p.threads = 1;
        const auto& s = plane_scene();
        const DTMGrid one = build_dtm(s.points, s.mask, p, {});
        p.threads = 8;
        const DTMGrid eight = build_dtm(s.points, s.mask, p, {});
        ASSERT_EQ(one.valid, eight.valid) << code;
        for (std::size_t i = 0; i < one.values.size(); ++i)
            if (one.valid[i]) {
                ASSERT_EQ(one.values[i], eight.values[i]) << code << " cell " << i;
            }
    }
}

TEST(DtmInterpolation, ProgressArrivesInOrder)
{
    const auto& s = plane_scene();
    const auto run = [&](int code) {
        std::vector<std::pair<int, std::string>> seen;
        DTMParams p;
        p.method = code;
        p.resolution = 2.0f;
        build_dtm(s.points, s.mask, p, [&](int pct, const std::string& m) { seen.emplace_back(pct, m); });
        return seen;
    };
    const auto per_cell = run(8);
    ASSERT_GE(per_cell.size(), 4u);
    EXPECT_EQ(per_cell[0], std::make_pair(5, std::string("Preparing terrain interpolation")));
    EXPECT_EQ(per_cell[1], std::make_pair(8, std::string("Terrain support will be determined by the selected interpolation method")));
    EXPECT_EQ(per_cell[per_cell.size() - 2], std::make_pair(97, std::string("Applying all-return LiDAR footprint mask")));
    EXPECT_EQ(per_cell.back(), std::make_pair(100, std::string("DTM interpolation complete")));

    const auto tin = run(4);
    ASSERT_GE(tin.size(), 5u);
    EXPECT_EQ(tin[2], std::make_pair(12, std::string("Rasterizing cached terrain surface")));
    EXPECT_EQ(tin[3], std::make_pair(94, std::string("Masking cells outside observed all-return LiDAR coverage")));
    EXPECT_EQ(tin[4], std::make_pair(100, std::string("Cached terrain rasterization complete")));

    const auto cells = run(0);
    EXPECT_EQ(cells.back(), std::make_pair(100, std::string("DTM cell surface complete")));
}

TEST(DtmInterpolation, DegenerateSupport)
{
    std::vector<Point> pts(3);
    pts[0].x = 5; pts[0].y = 5; pts[0].z = 10;
    pts[1] = pts[0];
    pts[2] = pts[0];
    DTMParams p;
    p.clip_to_data_footprint = false;
    EXPECT_FALSE(build_dtm(pts, {1, 1, 0}, p, {}).usable()); // two support points
    EXPECT_FALSE(build_dtm(pts, {}, p, {}).usable());        // no mask, no support
    // The TIN path merges the three into one support point, so its IDW
    // extrapolation needs a neighbour minimum of 1 to answer there.
    p.minimum_neighbors = 1;
    for (const int code : {0, 4, 7}) {
        p.method = code;
        const DTMGrid g = build_dtm(pts, {1, 1, 1}, p, {});
        ASSERT_EQ(g.cols, 1) << code;
        ASSERT_EQ(g.rows, 1) << code;
        EXPECT_TRUE(g.valid[0]) << code;
        EXPECT_EQ(g.values[0], 10.0f) << code;
    }
}

TEST(DtmInterpolation, RefusesGridsThatCannotBeHeld)
{
    std::vector<Point> pts(3);
    pts[1].x = 4.0e6f;
    pts[2].y = 4.0e6f;
    std::vector<std::string> messages;
    DTMParams p;
    p.resolution = 0.02f; // 2e8 x 2e8 cells
    const DTMGrid g = build_dtm(pts, {1, 1, 1}, p, [&](int, const std::string& m) { messages.push_back(m); });
    EXPECT_FALSE(g.usable());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("coarser resolution"), std::string::npos) << messages[0];

    messages.clear();
    p.resolution = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(build_dtm(plane_scene().points, plane_scene().mask, p,
                           [&](int, const std::string& m) { messages.push_back(m); })
                     .usable());
    ASSERT_EQ(messages.size(), 1u);
}

TEST(DtmInterpolation, HugeNeighbourCountsReserveNoMoreThanTheSupport)
{
    const auto scene = test::make_dtm_scene(0, 0, 10, 10, 1.0, plane, false);
    DTMParams p;
    p.method = 2;
    p.resolution = 1.0f;
    p.idw_k = std::numeric_limits<std::int32_t>::max();
    const DTMGrid g = build_dtm(scene.points, scene.mask, p, {});
    ASSERT_TRUE(g.usable());
    p.method = 12; // the support gap fill asks for max(idw_k, 10)
    EXPECT_TRUE(build_dtm(scene.points, scene.mask, p, {}).usable());
}

TEST(DtmInterpolation, UnknownCodeGivesAnInverseDistanceSurfaceInsideTheCoverage)
{
    const auto& s = plane_scene();
    DTMParams p;
    p.resolution = 2.0f;
    p.method = 12;
    const DTMGrid g = build_dtm(s.points, s.mask, p, {});
    ASSERT_TRUE(g.usable());
    p.method = 2; // the same power-2 average of the nearest ten, from the interpolator
    p.idw_k = 10;
    p.minimum_neighbors = 1;
    const DTMGrid idw = build_dtm(s.points, s.mask, p, {});
    ASSERT_EQ(g.valid.size(), idw.valid.size());
    for (std::size_t i = 0; i < g.values.size(); ++i) {
        ASSERT_EQ(g.valid[i], idw.valid[i]) << i;
        if (g.valid[i]) {
            EXPECT_NEAR(g.values[i], idw.values[i], 1e-4);
        }
    }
    p.method = -3;
    EXPECT_TRUE(build_dtm(s.points, s.mask, p, {}).usable());
}

TEST(DtmInterpolation, DenseSolver)
{
    std::vector<double> m = {2, 1, -1, -3, -1, 2, -2, 1, 2};
    std::vector<double> b = {8, -11, -3};
    ASSERT_TRUE(solve_dense_system(m, b, 3));
    EXPECT_NEAR(b[0], 2.0, 1e-12);
    EXPECT_NEAR(b[1], 3.0, 1e-12);
    EXPECT_NEAR(b[2], -1.0, 1e-12);
    std::vector<double> singular = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    std::vector<double> rhs = {1, 2, 3};
    EXPECT_FALSE(solve_dense_system(singular, rhs, 3));
}

TEST(DtmInterpolation, LocalSolversOnHandMadeNeighbours)
{
    const std::vector<TerrainWorkPoint> support = {{0, 0, 0}, {0, 0, 0}, {1, 0, 4}, {0, 1, 10}, {3, 3, 2}};
    const auto hits = [&](std::vector<std::uint32_t> ids, double x, double y) {
        std::vector<TerrainNeighbor> out;
        for (const std::uint32_t i : ids) {
            const double dx = support[i].x - x, dy = support[i].y - y;
            out.push_back({i, static_cast<float>(dx * dx + dy * dy)});
        }
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.distance_sq < b.distance_sq; });
        return out;
    };
    DTMParams p;
    p.kriging_nugget = 0.0f;
    p.kriging_regularization = 0.0f;
    // Two coincident support points make two equal rows: singular, no value.
    EXPECT_TRUE(std::isinf(kriging_height(support, hits({0, 1, 2}, 0.4, 0.4), 0.4, 0.4, p)));
    p.kriging_regularization = 0.000001f;
    EXPECT_TRUE(std::isfinite(kriging_height(support, hits({0, 2, 3}, 0.4, 0.4), 0.4, 0.4, p)));

    // The linear trend through three points overshoots at (0, 5): 50 m against a
    // 0-10 m range, so the radial basis falls back to power-2 IDW.
    const auto far = hits({0, 2, 3}, 0.0, 5.0);
    EXPECT_FLOAT_EQ(rbf_height(support, far, 0.0, 5.0, p, false), idw_from_neighbors(support, far, 2.0));
    EXPECT_FLOAT_EQ(rbf_height(support, far, 0.0, 5.0, p, true), idw_from_neighbors(support, far, 2.0));
    const auto near = hits({0, 2, 3}, 0.3, 0.3);
    EXPECT_NEAR(rbf_height(support, near, 0.3, 0.3, p, true), 4 * 0.3 + 10 * 0.3, 1e-6);

    // Exact hits return the point's own z.
    const auto on_point = hits({2, 3, 4}, 1.0, 0.0);
    EXPECT_EQ(natural_neighbor_height(support, on_point, 1.0, 0.0), 4.0f);
    EXPECT_EQ(idw_from_neighbors(support, on_point, 2.0), 4.0f);
    EXPECT_EQ(adaptive_idw_height(support, on_point, 1.0, 0.0, p), 4.0f);

    // MLS needs three hits for order 1 and six for order 2 (order 5 acts as 2).
    p.mls_order = 5;
    EXPECT_TRUE(std::isinf(mls_height(support, hits({0, 2, 3, 4}, 0.5, 0.5), 0.5, 0.5, p)));
    p.mls_order = 0;
    EXPECT_NEAR(mls_height(support, hits({0, 2, 3}, 0.5, 0.5), 0.5, 0.5, p), 7.0, 1e-4);
}

TEST(DtmInterpolation, BuildingHoleIsFilledAndKept)
{
    const auto in_building = [](double x, double y) { return x > 40 && x < 60 && y > 40 && y < 60; };
    const auto scene = test::make_dtm_scene(0, 0, 100, 100, 1.0, plane, true,
                                               [&](double x, double y) { return !in_building(x, y); });
    for (const int code : {4, 7}) {
        DTMParams p;
        p.method = code;
        p.resolution = 1.0f;
        p.kriging_rmax = 4.0f; // the hole's middle has no support within reach: the gap fill must do it
        const DTMGrid g = build_dtm(scene.points, scene.mask, p, {});
        ASSERT_TRUE(g.usable());
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.cols; ++c) {
                const double x = centre_x(g, c), y = centre_y(g, r);
                if (!in_building(x, y))
                    continue;
                const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
                ASSERT_TRUE(g.valid[i]) << code << " " << x << "," << y;
                EXPECT_NEAR(g.values[i], plane(x, y), code == 4 ? 1e-3 : 1.0);
            }
    }
}

TEST(DtmInterpolation, CoordinateRecordsGiveTheGridOfWholePoints)
{
    // A survey with a building hole and vegetation, every method, the footprint
    // clip on and off: the 12-byte records must give the very same grid.
    const auto scene = test::make_dtm_scene(0, 0, 60, 60, 1.0, plane, true,
                                            [](double x, double y) { return !(x > 20 && x < 35 && y > 25 && y < 40); });
    std::vector<TerrainWorkPoint> xyz;
    for (const Point& p : scene.points)
        xyz.push_back({p.x, p.y, p.z});
    const TerrainSurfaceBuilder builder;
    for (int code = 0; code < 12; ++code)
        for (const bool clip : {true, false}) {
            DTMParams p;
            p.method = code;
            p.resolution = 1.5f;
            p.clip_to_data_footprint = clip;
            const DTMGrid a = builder.build(scene.points, scene.mask, p, {});
            const DTMGrid b = builder.build(xyz, scene.mask, p, {});
            ASSERT_TRUE(a.usable()) << dtm_method_name(code);
            EXPECT_EQ(a.valid, b.valid) << dtm_method_name(code) << " " << clip;
            ASSERT_EQ(a.values.size(), b.values.size());
            for (std::size_t i = 0; i < a.values.size(); ++i)
                if (a.valid[i])
                    ASSERT_EQ(a.values[i], b.values[i]) << dtm_method_name(code) << " " << clip << " cell " << i;
        }
}

TEST(DtmInterpolation, CellsFarFromEveryReturnAreEmpty)
{
    // An L-shaped survey: nothing at all in the south-east quadrant.
    const auto scene = test::make_dtm_scene(0, 0, 100, 100, 1.0, plane, false);
    test::DtmScene l_shape;
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        if (!(scene.points[i].x > 50 && scene.points[i].y < 50)) {
            l_shape.points.push_back(scene.points[i]);
            l_shape.mask.push_back(scene.mask[i]);
        }
    for (const int code : {4, 9, 0}) {
        DTMParams p;
        p.method = code;
        p.resolution = 1.0f;
        const DTMGrid g = build_dtm(l_shape.points, l_shape.mask, p, {});
        ASSERT_TRUE(g.usable());
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.cols; ++c) {
                const double x = centre_x(g, c), y = centre_y(g, r);
                const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
                if (x > 55 && y < 45) {
                    EXPECT_EQ(g.valid[i], 0) << code << " " << x << "," << y;
                    EXPECT_TRUE(std::isnan(g.values[i]));
                } else if (x < 48 || y > 52) {
                    EXPECT_EQ(g.valid[i], 1) << code << " " << x << "," << y;
                }
            }
    }
}

TEST(DtmInterpolation, TinEndsAtTheStepsOfAStackedOutline)
{
    // Three blocks of ground stacked south to north, the middle one 80 m long
    // and set 4 m east, as tiles of slanting edges merged into one cloud: the
    // convex hull bridges the notch beside the middle block with slivers
    // between the other two, whose terrain lies 8 m higher. The cells beside
    // the middle block, away from its ends, must carry its terrain, as a DTM
    // of that block alone gives it, not heights drawn from far off.
    const auto valley = [](double, double y) { return 100.0 + 0.005 * (y - 80.0) * (y - 80.0); };
    test::DtmScene cloud;
    for (const auto& [x0, y0, x1, y1] : {std::array<double, 4>{0, 0, 40, 40}, std::array<double, 4>{4, 40, 44, 120},
                                        std::array<double, 4>{0, 120, 40, 160}}) {
        const test::DtmScene block = test::make_dtm_scene(x0, y0, x1, y1, 1.0, valley, false);
        cloud.points.insert(cloud.points.end(), block.points.begin(), block.points.end());
        cloud.mask.insert(cloud.mask.end(), block.mask.begin(), block.mask.end());
    }
    DTMParams p;
    p.method = static_cast<std::int32_t>(DtmMethod::Tin);
    p.resolution = 1.0f;
    const DTMGrid g = build_dtm(cloud.points, cloud.mask, p, {});
    ASSERT_TRUE(g.usable());
    double worst = 0.0;
    std::size_t beside = 0;
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            const double x = centre_x(g, c), y = centre_y(g, r);
            const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
            if (x > 4.0 || y < 65.0 || y > 95.0 || !g.valid[i])
                continue;
            ++beside;
            worst = std::max(worst, std::fabs(g.values[i] - valley(x, y)));
        }
    EXPECT_GT(beside, 20u); // the strip within the middle block's coverage
    EXPECT_LT(worst, 0.5);
}

TEST(DtmInterpolation, FootprintWithoutSupportRadiusDropsLoneCellsAndPairs)
{
    DTMGrid g;
    g.cols = g.rows = 20;
    g.values.assign(400, 1.0f);
    g.valid.assign(400, 1);
    std::vector<Point> pts;
    const auto add = [&](float x, float y) {
        Point q;
        q.x = x;
        q.y = y;
        pts.push_back(q);
    };
    add(5.5f, 5.5f);                  // lone cell
    add(12.5f, 12.5f);                // isolated pair
    add(13.5f, 12.5f);
    for (int r = 15; r < 18; ++r)     // 3 x 3 block
        for (int c = 2; c < 5; ++c)
            add(c + 0.5f, r + 0.5f);
    DTMParams p;
    p.footprint_support_radius = 0.0f;
    DTMGrid masked = g;
    apply_footprint_mask(masked, pts, p);
    EXPECT_EQ(masked.valid[5 * 20 + 5], 0);
    EXPECT_EQ(masked.valid[12 * 20 + 12], 0);
    EXPECT_EQ(masked.valid[12 * 20 + 13], 0);
    EXPECT_EQ(masked.valid[16 * 20 + 3], 1);
    EXPECT_EQ(masked.valid[15 * 20 + 2], 1);
    EXPECT_EQ(masked.valid[0], 0);

    p.footprint_support_radius = 2.0f; // the dilation gives them neighbours
    masked = g;
    apply_footprint_mask(masked, pts, p);
    EXPECT_EQ(masked.valid[5 * 20 + 5], 1);
    EXPECT_EQ(masked.valid[12 * 20 + 13], 1);
    EXPECT_EQ(masked.valid[5 * 20 + 8], 0); // three cells away
}

TEST(DtmInterpolation, SupportBufferPerMethod)
{
    DTMParams p;
    EXPECT_EQ(dtm_support_buffer(p), 50.0);
    p.method = 0;
    p.cell_fill_radius = 4;
    p.resolution = 0.5f;
    EXPECT_EQ(dtm_support_buffer(p), 5.0);
    p.method = 11;
    p.hybrid_idw_rmax = 10.0f;
    EXPECT_EQ(dtm_support_buffer(p), 30.0);
    p.method = 2;
    p.idw_rmax = 1000.0f;
    EXPECT_EQ(dtm_support_buffer(p), 250.0);
    p.method = 4;
    p.tin_extrapolate = false;
    EXPECT_EQ(dtm_support_buffer(p), 30.0);
    p.method = 7;
    p.kriging_rmax = 80.0f;
    EXPECT_EQ(dtm_support_buffer(p), 80.0);
}

TEST(DtmInterpolation, ZeroSupportRadiusWithoutCoverageKeepsCellsHoldingSupport)
{
    // Sparse support: one point every 5 m. A zero-radius search would find
    // nothing and empty the grid; "exactly the footprint" keeps the cells that
    // hold a support point instead.
    std::vector<TerrainWorkPoint> xyz;
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 6; ++i)
            xyz.push_back({i * 5.0f + 0.25f, j * 5.0f + 0.25f, static_cast<float>(plane(i * 5.0, j * 5.0))});
    std::unique_ptr<TerrainInterpolator> t;
    ASSERT_TRUE(build_terrain_interpolator_xyz(t, xyz, {}));
    DTMParams p;
    p.resolution = 1.0f;
    p.footprint_support_radius = 0.0f;
    const DTMGrid g = TerrainSurfaceBuilder{}.build_from_interpolator(*t, p, {}, nullptr);
    ASSERT_TRUE(g.usable());
    std::size_t valid = 0;
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            const bool holds = (c % 5 == 0) && (r % 5 == 0);
            EXPECT_EQ(g.valid[static_cast<std::size_t>(r) * g.cols + c] != 0, holds) << c << "," << r;
            valid += g.valid[static_cast<std::size_t>(r) * g.cols + c];
        }
    EXPECT_EQ(valid, 36u);
}

TEST(DtmInterpolation, InterpolatorRasterRespectsTheExtentWindow)
{
    const auto& s = plane_scene();
    std::unique_ptr<TerrainInterpolator> t;
    ASSERT_TRUE(build_terrain_interpolator(t, s.points, nullptr, &s.mask, true, {2}, {}));
    const TerrainSurfaceBuilder builder;
    DTMParams p;
    p.resolution = 1.0f;
    p.restrict_extent = true;
    p.extent_min_x = 20; p.extent_max_x = 30; p.extent_min_y = 40; p.extent_max_y = 45;
    const DTMGrid g = builder.build_from_interpolator(*t, p, {}, nullptr);
    EXPECT_EQ(g.cols, 10);
    EXPECT_EQ(g.rows, 5);
    EXPECT_EQ(g.origin_x, 20.0f);
    p.extent_min_x = 200; p.extent_max_x = 300;
    EXPECT_FALSE(builder.build_from_interpolator(*t, p, {}, nullptr).usable());
    p.extent_min_x = 30; p.extent_max_x = 30; // not a window: ignored
    EXPECT_GT(builder.build_from_interpolator(*t, p, {}, nullptr).cols, 90);
    p.restrict_extent = false;
    p.method = 6; // not an interpolator method
    EXPECT_FALSE(builder.build_from_interpolator(*t, p, {}, nullptr).usable());
}

} // namespace
} // namespace tarvik
