// The terrain adapters of the streaming height rewrite: "no value" answers,
// the settings taken from the normalisation parameters, and one real rewrite
// that must agree with the in-memory normalisation of the same points.

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_reader.h"
#include "support/test_support.h"
#include "terrain/height_normalization.h"
#include "terrain/terrain_height_adapter.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Builds one right triangle with legs of 10 and every corner at height 5, either handed over
// ready-made or triangulated from its three points. Its longest side is about 14.14, so the limit
// of 25 never refuses it. The checks here are EXPECT because googletest's ASSERT can only be used
// in functions returning void.
std::shared_ptr<const TerrainInterpolator> three_point_terrain(bool from_triangles)
{
    TerrainInterpolatorSettings settings;
    settings.tin_max_edge = 25.0f;
    std::unique_ptr<TerrainInterpolator> out;
    if (from_triangles) {
        const std::vector<TerrainTriangle> tris = {{0, 0, 5, 10, 0, 5, 0, 10, 5}};
        EXPECT_TRUE(build_terrain_interpolator_triangles(out, tris, settings));
    } else {
        const std::vector<TerrainWorkPoint> pts = {{0, 0, 5}, {10, 0, 5}, {0, 10, 5}};
        EXPECT_TRUE(build_terrain_interpolator_xyz(out, pts, settings));
    }
    return std::shared_ptr<const TerrainInterpolator>(std::move(out));
}

TEST(TerrainHeightAdapter, NoValueIsNonFiniteAndTinKindIsReported)
{
    for (bool from_triangles : {false, true}) {
        const auto source = make_terrain_height_source(three_point_terrain(from_triangles));
        // Only a TIN the interpolator triangulated itself counts here; ready triangles still
        // answer tin_height below, although has_tin() is false for them.
        EXPECT_EQ(source->has_tin(), !from_triangles);
        EXPECT_EQ(source->max_triangle_edge(), 25.0f);
        EXPECT_DOUBLE_EQ(source->tin_height(2, 2, 0), 5.0);
        // The triangle covers x + y <= 10, so (20, 20) is far outside. The adapter must answer NaN
        // here, while the interpolator's own lookups signal the same case with infinity.
        EXPECT_TRUE(std::isnan(source->tin_height(20, 20, 0)));
        EXPECT_TRUE(std::isnan(source->tin_height_extrapolated(20, 20, 0)));
        // The corner (10, 0) is 2 away from (12, 0), inside the radius of 5. From (40, 40) that
        // corner is 50 away, so the next query finds nothing.
        EXPECT_DOUBLE_EQ(source->nearest_height(12, 0, 5), 5.0);
        EXPECT_FALSE(std::isfinite(source->nearest_height(40, 40, 5)));
        // The last argument is the least number of neighbours. All three corners have height 5, so
        // the weighted mean is 5 whatever the weights; asking for 4 neighbours must fail because
        // only 3 exist.
        EXPECT_DOUBLE_EQ(source->idw_height(12, 0, 3, 1, 50, 3), 5.0);
        EXPECT_FALSE(std::isfinite(source->idw_height(12, 0, 3, 1, 50, 4)));
        EXPECT_DOUBLE_EQ(source->idw_height(12, 0, 3, 1, 50, 0), 5.0); // at least one neighbour
    }
    // A null terrain still gives a usable source object, so callers can query it without a null
    // check and get the ordinary "no value" answers.
    const auto none = make_terrain_height_source(nullptr);
    EXPECT_FALSE(none->has_tin());
    EXPECT_TRUE(std::isnan(none->tin_height(0, 0, 0)));
    EXPECT_FALSE(std::isfinite(none->idw_height(0, 0, 3, 1, 50, 1)));
}

TEST(TerrainHeightAdapter, DtmGridAnswersOnlyOverValidCells)
{
    DTMGrid grid;
    EXPECT_TRUE(DtmReferenceGrid(grid).empty());
    grid.cols = 2;
    grid.rows = 1;
    // The second cell holds NaN, so a sample at the centre of the first cell also shows that an
    // invalid neighbour does not spoil the result.
    grid.values = {7.0f, std::nanf("")};
    grid.valid = {1, 0};
    const DtmReferenceGrid adapter(grid);
    EXPECT_FALSE(adapter.empty());
    bool valid = false;
    EXPECT_DOUBLE_EQ(adapter.sample_bilinear(0.5, 0.5, valid), 7.0);
    EXPECT_TRUE(valid);
    // The grid is changed after the adapter was made and the adapter must notice, so it reads the
    // caller's grid and not a copy; the grid has to outlive it. `valid` is still true from the
    // previous call, which shows that a failed sample writes false.
    grid.valid = {0, 0};
    EXPECT_TRUE(std::isnan(adapter.sample_bilinear(0.5, 0.5, valid)));
    EXPECT_FALSE(valid);
}

TEST(TerrainHeightAdapter, SettingsFollowTheNormalisationParameters)
{
    HeightNormalizationParams p;
    p.tin_max_edge = -3.0f;
    p.edge_fallback = 1;
    p.fallback_k = 7;
    p.fallback_power = 1.5f;
    p.fallback_radius = 12.0f;
    p.minimum_neighbors = 2;
    p.clamp_tiny_negative = false;
    p.tiny_negative_tolerance = 0.2f;
    p.clamp_all_negative = true;
    const StreamNormalizationSettings s = stream_normalization_settings(p);
    // A negative edge limit becomes 0, while a positive one such as 8 passes through unchanged, as
    // the last check shows. The other fields are copied, so exact float comparison is right.
    EXPECT_EQ(s.max_triangle_edge, 0.0f);
    EXPECT_EQ(s.edge_fallback, 1);
    EXPECT_EQ(s.fallback_k, 7);
    EXPECT_EQ(s.fallback_power, 1.5f);
    EXPECT_EQ(s.fallback_radius, 12.0f);
    EXPECT_EQ(s.fallback_min_neighbors, 2);
    EXPECT_FALSE(s.clamp_tiny_negative);
    EXPECT_EQ(s.tiny_tolerance, 0.2f);
    EXPECT_TRUE(s.clamp_all_negative);
    p.tin_max_edge = 8.0f;
    EXPECT_EQ(stream_normalization_settings(p).max_triangle_edge, 8.0f);
}

// Topography.laz streamed through the interpolator adapter gives the same
// heights as the in-memory Direct TIN normalisation of its points.
// The terrain of each normalisation method, as the tiles' rewrite queries it,
// is the terrain the in-memory normaliser finds for the same points: KNN-IDW
// over the ground points, the DTM raster (both samplings), the continuous TIN
// over its cells; without a raster the DTM methods stand on the TIN.
TEST(TerrainHeightAdapter, EachNormalisationMethodStandsOnTheNormalisersTerrain)
{
    // The x * y term bends the surface, so interpolation methods may differ slightly between
    // samples. That is why the result is compared with the in-memory normaliser and not with this
    // formula.
    const auto plane = [](double x, double y) { return 100.0 + 0.3 * x - 0.2 * y + 0.01 * x * y; };
    std::vector<Point> points;
    std::vector<std::uint8_t> mask;
    for (int i = 0; i <= 12; ++i)
        for (int j = 0; j <= 12; ++j) {
            // Each step adds a ground point on a 2 m lattice and a canopy point 9 m above the
            // surface, 169 of each. Only the ground points are masked, so a canopy point leaking
            // into the terrain would raise it visibly.
            Point ground;
            ground.x = static_cast<float>(2.0 * i);
            ground.y = static_cast<float>(2.0 * j);
            ground.z = static_cast<float>(plane(ground.x, ground.y));
            points.push_back(ground);
            mask.push_back(1);
            Point canopy;
            canopy.x = static_cast<float>(2.0 * i + 0.7);
            canopy.y = static_cast<float>(2.0 * j + 1.3);
            canopy.z = static_cast<float>(plane(canopy.x, canopy.y) + 9.0);
            points.push_back(canopy);
            mask.push_back(0);
        }
    // A 1 m raster of the plane with a hole.
    auto dtm = std::make_shared<DTMGrid>();
    dtm->cols = dtm->rows = 26;
    for (int row = 0; row < dtm->rows; ++row)
        for (int col = 0; col < dtm->cols; ++col) {
            // The hole is 3 by 3 cells, columns and rows 10 to 12. Its cells are NaN as well as
            // invalid, so reading one by mistake cannot pass as a height.
            const bool hole = row >= 10 && row < 13 && col >= 10 && col < 13;
            dtm->values.push_back(hole ? std::nanf("") : static_cast<float>(plane(col + 0.5, row + 0.5)));
            dtm->valid.push_back(hole ? 0 : 1);
        }
    dtm->update_range();
    HeightNormalizationParams params;
    params.idw_k = 6;
    params.idw_power = 1.5f;
    params.idw_radius = 9.0f;
    std::unique_ptr<TerrainInterpolator> built;
    // The mask has one byte per point, so it decides which points are ground and the class list
    // {2, 9} is not consulted.
    ASSERT_TRUE(build_terrain_interpolator(built, points, nullptr, &mask, true, {2, 9}, TerrainInterpolatorSettings{}));
    const std::shared_ptr<const TerrainInterpolator> ground(std::move(built));
    const struct {
        std::uint8_t method;
        std::uint8_t sampling;
        bool raster;
    } cases[] = {{1, 0, true}, {2, 0, true}, {2, 1, true}, {3, 0, true}, {2, 0, false}, {3, 0, false}};
    for (const auto& c : cases) {
        // std::to_string promotes the bytes to int; streaming a std::uint8_t directly would print
        // a character instead of the number.
        SCOPED_TRACE(std::to_string(c.method) + "/" + std::to_string(c.sampling) + (c.raster ? "" : " without raster"));
        params.method = c.method;
        params.raster_sampling = c.sampling;
        const NormalizationTerrain terrain = normalization_terrain(params, ground, c.raster ? dtm : nullptr);
        ASSERT_TRUE(terrain.heights);
        // No fallback follows a method that is one lookup.
        EXPECT_EQ(terrain.settings.edge_fallback, c.raster || c.method == 1 ? 0 : params.edge_fallback);
        HeightNormalizationParams whole = params;
        if (!c.raster)
            whole.method = 0; // a workflow without a DTM normalises on the TIN
        const HeightNormalizationResult expected =
            HeightNormalizer().normalize(points, nullptr, &mask, c.raster ? dtm.get() : nullptr, whole, {});
        std::size_t compared = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double t = stream_terrain_height(terrain.heights.get(), terrain.settings, points[i].x, points[i].y);
            // Both paths must agree on where there is no terrain too, so a missing expected height
            // demands a missing streamed one.
            if (!std::isfinite(expected.terrain_z[i])) {
                EXPECT_FALSE(std::isfinite(t)) << i;
                continue;
            }
            ASSERT_TRUE(std::isfinite(t)) << i;
            EXPECT_NEAR(t, expected.terrain_z[i], 1e-3) << i;
            ++compared;
        }
        // Guards against a run that passes because nearly everything was skipped: of 338 points,
        // 338 * 9 / 10 = 304 in integer arithmetic, so at least 305 must have been compared.
        EXPECT_GT(compared, points.size() * 9 / 10);
    }
    // No terrain and no raster: no height anywhere, never the elevation.
    for (const std::uint8_t method : {0, 1, 2}) {
        params.method = method;
        const NormalizationTerrain none = normalization_terrain(params, nullptr, nullptr);
        ASSERT_TRUE(none.heights);
        EXPECT_FALSE(std::isfinite(stream_terrain_height(none.heights.get(), none.settings, 3.0, 3.0)));
    }
}

TEST(TerrainHeightAdapter, StreamingRewriteMatchesInMemoryNormalisation)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "Topography.laz");
    test::TempDir dir;
    PointCloudLoadTransform transform;
    transform.shift_x = -273357.0;
    transform.shift_y = -5274357.0;
    transform.shift_z = -780.0;

    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(source)) << reader.get_error();
    const las::LasHeader header = reader.header();
    std::vector<Point> points;
    std::vector<std::uint8_t> mask;
    while (reader.read_point()) {
        const las::LasPoint& lp = reader.point();
        Point p;
        // The sum is formed before narrowing to float. Near 5,274,357 a float moves in steps of
        // 0.5, so narrowing before the shift would destroy the northing.
        p.x = static_cast<float>(lp.x * header.scale_x + header.offset_x + transform.shift_x);
        p.y = static_cast<float>(lp.y * header.scale_y + header.offset_y + transform.shift_y);
        p.z = static_cast<float>(lp.z * header.scale_z + header.offset_z + transform.shift_z);
        p.classification = lp.classification;
        points.push_back(p);
        // Classes 2 and 9 are ground and water in the LAS standard; both carry the terrain here.
        mask.push_back(p.classification == 2 || p.classification == 9);
    }
    reader.close_reader();
    ASSERT_EQ(points.size(), 73403u);

    HeightNormalizationParams params;
    params.tin_max_edge = 30.0f; // leaves gaps over the lakes' long triangles for the edge passes
    TerrainInterpolatorSettings settings;
    // The interpolator gets the same limit and fallback values as the normalisation parameters, so
    // that both paths query identical terrain.
    settings.tin_max_edge = params.tin_max_edge;
    settings.idw_k = params.fallback_k;
    settings.idw_power = params.fallback_power;
    settings.idw_rmax = params.fallback_radius;
    settings.minimum_neighbors = params.minimum_neighbors;
    std::unique_ptr<TerrainInterpolator> built;
    ASSERT_TRUE(build_terrain_interpolator(built, points, nullptr, &mask, true, {2, 9}, settings));
    const std::shared_ptr<const TerrainInterpolator> terrain(std::move(built));
    const HeightNormalizationResult memory =
        HeightNormalizer().normalize_with_terrain(points, nullptr, terrain.get(), &mask, params, {});
    ASSERT_GT(memory.valid_count, 70000u);

    const fs::path out = dir / "normalized.laz";
    std::string error;
    ASSERT_TRUE(stream_rewrite_normalized(source, out, transform, make_terrain_height_source(terrain), mask,
                                          stream_normalization_settings(params), error))
        << error;
    ASSERT_TRUE(reader.open_reader(out)) << reader.get_error();
    // Points without a valid height are left out of the output, so its record count is the valid
    // count and not the input's.
    ASSERT_EQ(reader.point_count(), memory.valid_count);
    // Heights are stored as integers, so rounding alone may cost half a step; the extra millimetre
    // covers float against double arithmetic. A scale of 0.01 would give 0.006.
    const double tolerance = reader.header().scale_z / 2 + 1e-3;
    std::size_t i = 0, compared = 0, off = 0;
    double worst = 0.0;
    while (reader.read_point()) {
        // Moves to the next point that was written, keeping input and output in step. With valid =
        // {1, 0, 1} the second record read is compared with point 2.
        while (i < points.size() && memory.valid[i] == 0)
            ++i;
        ASSERT_LT(i, points.size());
        const las::LasPoint& lp = reader.point();
        const double h = lp.z * reader.header().scale_z + reader.header().offset_z;
        const double d = std::fabs(h - memory.normalized_z[i]);
        worst = std::max(worst, d);
        off += d > tolerance;
        // The rewrite puts the mask into the classification: masked points, water included, come
        // out as 2, an unmasked 2 would become 1, and other classes stay.
        EXPECT_EQ(lp.classification, mask[i] ? 2 : (points[i].classification == 2 ? 1 : points[i].classification));
        ++compared;
        ++i;
    }
    EXPECT_EQ(compared, memory.valid_count);
    // Float and double positions may put a point on either side of a triangle
    // edge; both sides then give nearly the same height.
    EXPECT_LE(off, compared / 10000) << "worst " << worst;
    EXPECT_LT(worst, 0.05);
}

} // namespace
} // namespace tarvik
