/*
 * Exercises a terrain session from its coverage mask through its builds to the rasterized grid, on
 * tilted planes whose height at any position is known in closed form. A build sets up the
 * interpolator's support, and rasterize then limits the cells either by the session's coverage or,
 * without one, by distance to the support. Builds must therefore come before rasterizing, and
 * refused input must leave a session usable. Reused sessions are compared with a DTM built
 * directly from the same points.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dtm_test_scenes.h"
#include "terrain/terrain_session.h"

namespace tarvik {
namespace {

// Linear interpolation reproduces a plane apart from float rounding, so tolerances of 1e-3 or 1e-4
// suffice. For example, plane(100, 100) is 10 + 5 + 100 = 115.
double plane(double x, double y) { return 0.1 * x + 0.05 * y + 100.0; }

TEST(TerrainSession, CoverageIsSnappedToHalfMetres)
{
    TerrainSession session;
    std::vector<Point> pts(2);
    pts[0].x = 10.2f; pts[0].y = 3.0f;
    pts[1].x = 19.9f; pts[1].y = 3.4f;
    session.mark_coverage(pts);
    // 10.2 / 0.5 = 20.4 and 19.9 / 0.5 = 39.8, so the points span half-metre cells 20 to 39, which
    // is 20 columns. 3.0 and 3.4 both fall in cell 6, hence one row.
    EXPECT_EQ(session.coverage.cols, 20);
    EXPECT_EQ(session.coverage.rows, 1);
    EXPECT_EQ(session.coverage.origin_x, 10.0);
    EXPECT_EQ(session.coverage.origin_y, 3.0);
    EXPECT_EQ(session.coverage.cell_size, 0.5);
    // Each point's cell grows by 2 m (four cells) along the strip.
    for (int c = 0; c < 20; ++c)
        EXPECT_EQ(session.coverage.cells[c], (c <= 4 || c >= 15) ? 1 : 0) << c;
    // An empty list clears the earlier mask instead of leaving it in place.
    session.mark_coverage({});
    EXPECT_TRUE(session.coverage.empty());
    EXPECT_EQ(session.coverage.cols, 0);
}

TEST(TerrainSession, CoverageBeyondMemoryIsRefusedWithAMessage)
{
    // Points a damaged header spreads over 4e12 units (the largest scale times
    // the 32-bit coordinate range): half-metre cells would need ~1e26 bytes.
    struct Case {
        float far_x, far_y;
    };
    // Large in x alone, in y alone, then in both. In the last case 3e9 / 0.5 = 6e9 cells a side
    // multiply to 3.6e19, past the 1.8e19 an unsigned 64-bit count holds, so a wrapped product
    // must not pass for a small grid.
    for (const Case& c : {Case{4e12f, 3.0f}, Case{10.0f, 4e12f}, Case{3e9f, 3e9f}}) {
        std::vector<Point> pts(2);
        pts[0].x = 10.0f; pts[0].y = 3.0f;
        pts[1].x = c.far_x; pts[1].y = c.far_y;
        CoverageGrid grid;
        // Filled beforehand, so that finding it empty afterwards shows that a refusal clears the
        // caller's grid.
        grid.reset(2, 2, 0.0, 0.0, 1.0);
        std::string error;
        EXPECT_FALSE(build_coverage_grid(pts, 0.5, grid, &error)) << c.far_x;
        EXPECT_NE(error.find("coverage grid"), std::string::npos) << error;
        EXPECT_TRUE(grid.empty());

        std::vector<TerrainWorkPoint> xyz = {{10.0f, 3.0f, 0.0f}, {c.far_x, c.far_y, 0.0f}};
        EXPECT_FALSE(build_coverage_grid(xyz, 0.5, grid, &error));
        // A session goes on without a coverage mask, as with none at all.
        TerrainSession session;
        session.mark_coverage(pts);
        EXPECT_TRUE(session.coverage.empty());
        session.mark_coverage_xyz(xyz);
        EXPECT_TRUE(session.coverage.empty());
    }
    // An ordinary extent still works: 100 / 0.5 gives 200 columns, and the point lying on the far
    // edge adds no 201st.
    std::vector<Point> pts(2);
    pts[1].x = 100.0f;
    CoverageGrid grid;
    std::string error;
    EXPECT_TRUE(build_coverage_grid(pts, 0.5, grid, &error)) << error;
    EXPECT_EQ(grid.cols, 200);
}

TEST(TerrainSession, FreshOrFailedSessionHoldsNoMemory)
{
    TerrainSession session;
    ASSERT_NE(session.interpolator, nullptr);
    EXPECT_EQ(session.memory_bytes(), 0u);
    EXPECT_FALSE(session.build_from_ground({}, {}, nullptr));
    EXPECT_EQ(session.memory_bytes(), 0u);
    // Rasterizing without a surface yields an unusable grid, so callers have to test usable()
    // before sampling.
    EXPECT_FALSE(session.rasterize(DTMParams{}, {}).usable());
}

TEST(TerrainSession, BuildFromClassesTakesTheSupportOver)
{
    const auto scene = test::make_dtm_scene(0, 0, 30, 30, 1.0, plane, false);
    std::vector<TerrainWorkPoint> support = test::ground_xyz(scene);
    // Counted before the build, which empties the vector it is given.
    const std::size_t n = support.size();
    TerrainSession session;
    ASSERT_TRUE(session.build_from_xyz_classes(support, {}));
    EXPECT_TRUE(support.empty());
    EXPECT_EQ(session.interpolator->support().size(), n);
    EXPECT_FALSE(session.coverage.empty());
    EXPECT_GE(session.memory_bytes(), n * sizeof(TerrainWorkPoint));
    const DTMGrid g = session.rasterize(DTMParams{}, {});
    ASSERT_TRUE(g.usable());
    bool ok = false;
    EXPECT_NEAR(g.sample_bilinear(15.2f, 14.9f, &ok), plane(15.2, 14.9), 1e-3);
    EXPECT_TRUE(ok);
}

TEST(TerrainSession, GroundTinWithPointsIsMaskedToTheFootprint)
{
    // A ground TIN that reaches far beyond the returns: two big triangles.
    const float z00 = static_cast<float>(plane(0, 0)), z10 = static_cast<float>(plane(100, 0));
    const float z01 = static_cast<float>(plane(0, 100)), z11 = static_cast<float>(plane(100, 100));
    // The two triangles share the diagonal from (0, 0) to (100, 100), so the support consists of
    // the four corners and the middle is far from all of them.
    const std::vector<TerrainTriangle> tin = {{0, 0, z00, 100, 0, z10, 100, 100, z11},
                                              {0, 0, z00, 100, 100, z11, 0, 100, z01}};
    const auto scene = test::make_dtm_scene(0, 0, 40, 40, 1.0, plane, false); // returns only in the south-west
    DTMParams p;
    p.resolution = 1.0f;

    TerrainSession bare;
    ASSERT_TRUE(bare.build_from_ground(tin, {}, nullptr));
    EXPECT_TRUE(bare.coverage.empty());
    EXPECT_FALSE(bare.interpolator->delaunay_tin());
    // Without coverage only the distance to support points limits the raster.
    const DTMGrid unmasked = bare.rasterize(p, {});
    ASSERT_EQ(unmasked.cols, 100);
    // Cell (99, 99) has its centre 0.7 from the corner (100, 100) and is kept; cell (80, 80) is
    // 27.6 away and is dropped, although a triangle covers it.
    EXPECT_TRUE(unmasked.valid[99 * 100 + 99]);
    EXPECT_FALSE(unmasked.valid[80 * 100 + 80]);
    // With clipping off the same cell is filled, so it was the distance limit that emptied it and
    // not the TIN.
    p.clip_to_data_footprint = false;
    EXPECT_TRUE(bare.rasterize(p, {}).valid[80 * 100 + 80]);
    p.clip_to_data_footprint = true;

    TerrainSession with_points;
    ASSERT_TRUE(with_points.build_from_ground(tin, {}, &scene.points));
    const DTMGrid masked = with_points.rasterize(p, {});
    ASSERT_EQ(masked.cols, 100);
    EXPECT_FALSE(masked.valid[80 * 100 + 80]);
    EXPECT_FALSE(masked.valid[99 * 100 + 99]);
    // This cell's centre is 29 from the nearest corner, farther than the one refused above. It is
    // valid because coverage from the returns takes the place of the distance limit.
    EXPECT_TRUE(masked.valid[20 * 100 + 20]);
    EXPECT_NEAR(masked.values[20 * 100 + 20], plane(20.5, 20.5), 1e-3);
}

// A session kept from an earlier step gives the DTM that a DTM built afresh
// from the same points gives, also where the returns reach beyond the hull
// of the ground points: those cells are filled, not left empty.
TEST(TerrainSession, ReusedSessionGivesTheDtmOfAFreshBuild)
{
    const auto scene = test::make_dtm_scene(0, 0, 40, 40, 1.0, plane, true,
                                            [](double x, double y) { return x + y <= 40.0; });
    std::vector<TerrainWorkPoint> xyz;
    for (const Point& q : scene.points)
        xyz.push_back({q.x, q.y, q.z});
    DTMParams p;
    p.method = static_cast<std::int32_t>(DtmMethod::Tin);
    p.resolution = 1.0f;
    p.tin_extrapolate = false;
    const DTMGrid fresh = build_dtm(scene.points, scene.mask, p, {});
    TerrainSession session;
    ASSERT_TRUE(session.build_from_xyz(xyz, scene.mask, {}));
    const DTMGrid reused = session.rasterize(p, {});
    ASSERT_TRUE(fresh.usable());
    ASSERT_EQ(reused.cols, fresh.cols);
    ASSERT_EQ(reused.rows, fresh.rows);
    EXPECT_DOUBLE_EQ(reused.origin_x, fresh.origin_x);
    EXPECT_DOUBLE_EQ(reused.origin_y, fresh.origin_y);
    std::size_t beyondHull = 0, differing = 0;
    for (std::int32_t r = 0; r < fresh.rows; ++r) {
        for (std::int32_t c = 0; c < fresh.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * fresh.cols + c;
            const double x = fresh.origin_x + (c + 0.5) * fresh.cell_size;
            const double y = fresh.origin_y + (r + 0.5) * fresh.cell_size;
            // The ground ends at x + y = 40. The margin of 1.5 keeps cells that merely straddle
            // that edge out of the count.
            if (fresh.valid[i] && x + y > 41.5)
                ++beyondHull;
            // Heights are compared just where the cell is valid, since an empty cell's value
            // carries no meaning.
            if (fresh.valid[i] != reused.valid[i] ||
                (fresh.valid[i] && std::fabs(fresh.values[i] - reused.values[i]) > 1e-4))
                ++differing;
        }
    }
    // Without enough filled cells past the hull, the comparison would not touch the case this test
    // is for.
    EXPECT_GT(beyondHull, 50u);
    EXPECT_EQ(differing, 0u);
}

TEST(TerrainSession, BuildFromAllReturnsUsesTheMask)
{
    const auto scene = test::make_dtm_scene(0, 0, 30, 30, 1.0, plane, true);
    std::vector<TerrainWorkPoint> xyz;
    for (const Point& q : scene.points)
        xyz.push_back({q.x, q.y, q.z});
    TerrainSession session;
    ASSERT_TRUE(session.build_from_xyz(xyz, scene.mask, {}));
    EXPECT_EQ(session.interpolator->support().size(), test::ground_xyz(scene).size());
    EXPECT_NEAR(terrain_tin_height(session.interpolator, 12.3, 17.1, 0.0f), plane(12.3, 17.1), 1e-4);
    // A mask of two entries does not match the cloud. The build is refused before the earlier
    // surface is replaced.
    EXPECT_FALSE(session.build_from_xyz(xyz, {1, 0}, {}));
    EXPECT_EQ(session.interpolator->support().size(), test::ground_xyz(scene).size()); // kept
}

} // namespace
} // namespace tarvik
