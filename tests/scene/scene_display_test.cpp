/*
 * Checks which points QtSceneModel shows and which value range it stretches the colours over, plus
 * the base height of the solid volume under the DTM. Each test fills a small scene by hand, writes
 * the public filter and stretch fields directly and then asks isPointVisible or colorValueRange
 * for the result. The two are linked: points hidden by the filter do not enter the sampled range.
 * The order of statements inside a test matters, because fields set for one check stay set for the
 * next.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"

using namespace tarvik;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Point pointAt(float x, float y, float z, std::uint32_t source = 0)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.source_index = source;
    return p;
}

// z = 1..100 at x = 0..99, one source.
void fillRamp(QtSceneModel& scene, std::uint32_t sources = 1)
{
    // Sources are dealt out in turn by i % sources. With two sources, source 0 gets i = 0, 2, 4
    // and so the odd z values, and source 1 gets the even ones up to 100.
    for (int i = 0; i < 100; ++i)
        scene.points.push_back(pointAt(static_cast<float>(i), 0.0f, static_cast<float>(i + 1),
                                       static_cast<std::uint32_t>(i) % sources));
    for (std::uint32_t s = 0; s < sources; ++s)
        scene.source_paths.push_back("/data/Tile" + std::to_string(s) + ".laz");
    // Equal to the number of points held, so the scene counts as complete and ranges are sampled
    // from the points. A larger total switches colorValueRange to the stored extent.
    scene.point_total = 100;
    // Must follow the point loop: the extent is taken from the points, and
    // SubsampledCloudUsesTheExtent relies on its z range of 1 to 100.
    scene.update_extent();
}

} // namespace

TEST(SceneVisibility, FiltersByMode)
{
    QtSceneModel scene;
    Point p = pointAt(0, 0, 20.0f);
    p.classification = 5;
    p.intensity = 300;
    // Above the largest signed 32-bit value, 2'147'483'647, so an ID narrowed to int on the way to
    // the comparison would turn negative and show up here.
    p.tree_id = 4'000'000'000u;
    EXPECT_TRUE(scene.isPointVisible(p, 0));

    // Mode 1 looks the point's class up in classVisible. Class 5 passes until its entry is
    // cleared, whatever the other fields hold.
    scene.filterMode = 1;
    EXPECT_TRUE(scene.isPointVisible(p, 0));
    scene.classVisible[5] = false;
    EXPECT_FALSE(scene.isPointVisible(p, 0));

    // The default tree range (0, -1) admits every ID, from 0 to the largest.
    scene.filterMode = 2;
    for (std::uint32_t id : {0u, 1u, 4'000'000'000u, 4294967295u}) {
        p.tree_id = id;
        EXPECT_TRUE(scene.isPointVisible(p, 0)) << id;
    }
    // Both ends of the tree range are inclusive: 10 and 20 pass, 9 and 21 do not.
    scene.treeIdMin = 10;
    scene.treeIdMax = 20;
    for (auto [id, shown] : std::vector<std::pair<std::uint32_t, bool>>{{9, false}, {10, true}, {20, true}, {21, false}}) {
        p.tree_id = id;
        EXPECT_EQ(scene.isPointVisible(p, 0), shown) << id;
    }

    // Mode 3 compares z with rangeMin and rangeMax, ends included. The point still has z = 20, so
    // it sits exactly on the upper bound.
    scene.filterMode = 3;
    scene.rangeMin = 10.0;
    scene.rangeMax = 20.0;
    EXPECT_TRUE(scene.isPointVisible(p, 0));
    p.z = 20.0001f;
    EXPECT_FALSE(scene.isPointVisible(p, 0));
    // Comparisons with NaN are false, so a filter written as "hide if below or above" would let
    // this point through. It has to be hidden.
    p.z = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(scene.isPointVisible(p, 0));
    p.z = 10.0f;
    EXPECT_TRUE(scene.isPointVisible(p, 0));

    // Mode 4 applies the same two bounds to intensity. z is 10 and would pass, so the refusal can
    // only come from the intensity of 300.
    scene.filterMode = 4;
    EXPECT_FALSE(scene.isPointVisible(p, 0));
    p.intensity = 15;
    EXPECT_TRUE(scene.isPointVisible(p, 0));

    // A mode without a filter of its own hides nothing, even with z far outside the range that is
    // still set.
    scene.filterMode = 9;
    EXPECT_TRUE(scene.isPointVisible(pointAt(0, 0, 1e9f), 0));
}

TEST(SceneVisibility, FilterModeChangeStartsUnbounded)
{
    QtSceneModel scene;
    scene.rangeMin = 10.0;
    scene.rangeMax = 20.0;
    const auto revision = scene.filterRevision;
    // Entering a range mode drops the old bounds, and the revision rises by exactly one for the
    // whole change.
    scene.setFilterMode(3);
    EXPECT_EQ(scene.rangeMin, -kInf);
    EXPECT_EQ(scene.rangeMax, kInf);
    EXPECT_EQ(scene.filterRevision, revision + 1);
    EXPECT_TRUE(scene.isPointVisible(pointAt(0, 0, -1e30f), 0));
    EXPECT_TRUE(scene.isPointVisible(pointAt(0, 0, 1e30f), 0));
    // The reset also happens between the two range modes: a bound given for z in mode 3 would make
    // no sense for intensity in mode 4.
    scene.rangeMin = 1.0;
    scene.setFilterMode(4);
    EXPECT_EQ(scene.rangeMin, -kInf);
    // Other modes keep the range for a later switch back.
    scene.rangeMax = 5.0;
    scene.setFilterMode(1);
    EXPECT_EQ(scene.rangeMax, 5.0);
}

TEST(SceneVisibility, UncheckedSourceShowsOnlyItsClippedPoints)
{
    QtSceneModel scene;
    scene.points = {pointAt(5, 5, 1, 0), pointAt(50, 50, 1, 0), pointAt(50, 50, 1, 1)};
    scene.source_paths = {"/data/a.laz", "/data/b.laz"};
    // Unticking source 0 hides its points, while the third point belongs to source 1 and stays.
    scene.set_source_enabled(0, false);
    EXPECT_FALSE(scene.isPointVisible(scene.points[0], 0));
    EXPECT_TRUE(scene.isPointVisible(scene.points[2], 2)); // its source is ticked
    // An index beyond the resident points passes the source check.
    EXPECT_TRUE(scene.isPointVisible(scene.points[0], 99));

    ClipLayer clip;
    clip.path = "/data/a_clip.geojson";
    clip.parent_path = "/data/a.laz";
    // The square covers 0 to 10 on both axes. Of the two points of a.laz, the one at (5, 5) is
    // inside and the one at (50, 50) outside, so registering the clip brings back the first
    // although its source stays unticked.
    clip.polygon = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    clip.keep_inside = true;
    std::string error;
    ASSERT_TRUE(scene.register_clip_layer(clip, error)) << error;
    EXPECT_TRUE(scene.isPointVisible(scene.points[0], 0));
    EXPECT_FALSE(scene.isPointVisible(scene.points[1], 1));
}

TEST(SceneStretch, PercentileAndOtherModes)
{
    QtSceneModel scene;
    double low = 0, high = 0;
    EXPECT_FALSE(scene.colorValueRange(low, high)); // no points
    fillRamp(scene);

    // The default stretch cuts 2 per cent at each end and interpolates between samples. For 1 to
    // 100 the low position is 0.02 x 99 = 1.98, giving 1 + 1.98 = 2.98, and the high one is 0.98 x
    // 99 = 97.02, giving 98.02.
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_NEAR(low, 2.98, 1e-9);
    EXPECT_NEAR(high, 98.02, 1e-9);

    scene.colorStretchMode = 0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 1.0);
    EXPECT_DOUBLE_EQ(high, 100.0);

    // Mean plus and minus the factor times the sample deviation: 50.5 and about 29.01 give roughly
    // 21.49 to 79.51.
    scene.colorStretchMode = 2;
    scene.stretchStdDevFactor = 1.0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    const double sd = std::sqrt(100.0 * 101.0 / 12.0); // sample sd of 1..100
    EXPECT_NEAR(low, 50.5 - sd, 1e-9);
    EXPECT_NEAR(high, 50.5 + sd, 1e-9);

    // Fixed range: world elevations taken into the resident frame.
    scene.colorStretchMode = 3;
    // World values become resident ones by (value + shift) x scale: (110 - 100) x 2 = 20 and (130
    // - 100) x 2 = 60.
    scene.transform.shift_z = -100.0;
    scene.transform.scale = 2.0;
    scene.stretchUserMin = 110.0;
    scene.stretchUserMax = 130.0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 20.0);
    EXPECT_DOUBLE_EQ(high, 60.0);
    // An empty fixed range falls back to the samples.
    scene.stretchUserMax = 110.0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 1.0);
    EXPECT_DOUBLE_EQ(high, 100.0);

    // Hidden points do not count.
    scene.colorStretchMode = 0;
    scene.filterMode = 3;
    scene.rangeMin = 10.0;
    scene.rangeMax = 20.0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 10.0);
    EXPECT_DOUBLE_EQ(high, 20.0);

    // Intensity mode with the fixed range uses it as it stands.
    scene.filterMode = 0;
    scene.colorMode = 2;
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        scene.points[i].intensity = static_cast<std::uint16_t>(i * 10);
    scene.colorStretchMode = 3;
    // The shift and scale from the elevation check are still set. Were they applied here, 5 would
    // become (5 - 100) x 2 = -190.
    scene.stretchUserMin = 5.0;
    scene.stretchUserMax = 50.0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 5.0);
    EXPECT_DOUBLE_EQ(high, 50.0);

    // These colour modes have no value range to stretch, so the call reports failure even with a
    // usable fixed range set.
    for (int mode : {0, 3, 4, 5}) {
        scene.colorMode = mode;
        EXPECT_FALSE(scene.colorValueRange(low, high)) << mode;
    }
}

TEST(SceneStretch, SingleSampleHasNoRange)
{
    QtSceneModel scene;
    scene.points = {pointAt(0, 0, 7.0f)};
    scene.point_total = 1;
    // A sample deviation divides by n - 1, which is 0 for one point. The call returns false but
    // still fills both outputs with the single value.
    scene.colorStretchMode = 2;
    double low = 0, high = 0;
    EXPECT_FALSE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 7.0);
    EXPECT_DOUBLE_EQ(high, 7.0);
}

TEST(SceneStretch, SubsampledCloudUsesTheExtent)
{
    QtSceneModel scene;
    fillRamp(scene);
    // 1000 points announced against 100 held: the samples may miss the extremes, so each stretch
    // mode returns the extent. Mode 3 is tried with its default user bounds.
    scene.point_total = 1000;
    double low = 0, high = 0;
    for (int mode : {0, 1, 2, 3}) {
        scene.colorStretchMode = mode;
        ASSERT_TRUE(scene.colorValueRange(low, high));
        EXPECT_DOUBLE_EQ(low, 1.0);
        EXPECT_DOUBLE_EQ(high, 100.0);
    }
    // The first-described extent wins when stored.
    scene.has_header_extent = true;
    // Minimum x, y, z followed by maximum x, y, z, so the elevations run from -4 to 140.
    scene.header_extent = {0, 0, -4, 99, 0, 140};
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, -4.0);
    EXPECT_DOUBLE_EQ(high, 140.0);
    // The normalised display samples the points instead.
    scene.normalizedDisplay = true;
    scene.colorStretchMode = 0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 1.0);
}

TEST(SceneStretch, ExcludedSourcesIgnoreLetterCase)
{
    QtSceneModel scene;
    fillRamp(scene, 2); // source 0: odd z, source 1: even z
    scene.colorStretchMode = 0;
    // A file of heights is listed once, whatever the letter case it comes in.
    EXPECT_TRUE(scene.excludeFromElevationRange(QStringLiteral("/DATA/tile1.LAZ")));
    EXPECT_FALSE(scene.excludeFromElevationRange(QStringLiteral("/data/Tile1.laz")));
    EXPECT_FALSE(scene.excludeFromElevationRange(QStringLiteral("/data/./TILE1.laz")));
    EXPECT_FALSE(scene.excludeFromElevationRange(QString()));
    // The list keeps the first spelling. The later ones differ in case or by a "./" and are
    // recognised as the same file.
    EXPECT_EQ(scene.rangeExcludedSources, QList<QString>{QStringLiteral("/DATA/tile1.LAZ")});
    double low = 0, high = 0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    // Without source 1 the odd z values remain, so the top drops from 100 to 99.
    EXPECT_DOUBLE_EQ(low, 1.0);
    EXPECT_DOUBLE_EQ(high, 99.0);

    // A path that matches no source excludes nothing.
    scene.rangeExcludedSources = {QStringLiteral("/data/other.laz")};
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(high, 100.0);

    // Streamed: the catalog headers of the remaining sources give the range.
    scene.rangeExcludedSources = {QStringLiteral("/data/TILE1.laz")};
    scene.point_total = 5000;
    // Tile0's header gives 1002 - 1000 = 2 and 1050 - 1000 = 50. Had Tile1 counted, its header
    // would have widened this to -100 and 300.
    scene.transform.shift_z = -1000.0;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    CatalogSource a;
    a.path = "/data/Tile0.laz";
    a.header.min_z = 1002.0;
    a.header.max_z = 1050.0;
    CatalogSource b;
    b.path = "/data/Tile1.laz";
    b.header.min_z = 900.0;
    b.header.max_z = 1300.0;
    catalog->sources.push_back(a);
    catalog->sources.push_back(b);
    scene.catalog = catalog;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 2.0);
    EXPECT_DOUBLE_EQ(high, 50.0);

    // Normalised clouds leave nothing out.
    scene.vertical_domain_hag = true;
    scene.point_total = 100;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    // TILE1 is still listed as excluded, but 100 is one of its points and counts again.
    EXPECT_DOUBLE_EQ(high, 100.0);
}

TEST(SceneStretch, ElevationsOfANormalisedCloud)
{
    QtSceneModel scene;
    fillRamp(scene);
    scene.colorStretchMode = 0;
    scene.heightAboveGroundCloud = true;
    for (int i = 0; i < 100; ++i)
        scene.pointElevations.push_back(500.0f + static_cast<float>(i));
    double low = 0, high = 0;
    ASSERT_TRUE(scene.colorValueRange(low, high));
    // In such a cloud z holds heights, so colouring by elevation reads pointElevations, 500 to
    // 599, instead.
    EXPECT_DOUBLE_EQ(low, 500.0);
    EXPECT_DOUBLE_EQ(high, 599.0);

    // Showing heights: points without a valid height are left out.
    scene.normalizedDisplay = true;
    std::vector<std::uint8_t> validHeights(100, 1);
    // Masks the point with z = 100, which moves the top of the height range to 99.
    validHeights[99] = 0;
    scene.set_visibility_mask(validHeights);
    ASSERT_TRUE(scene.colorValueRange(low, high));
    EXPECT_DOUBLE_EQ(low, 1.0);
    EXPECT_DOUBLE_EQ(high, 99.0);
}

TEST(SceneTerrain, SolidVolumeLowersABaseAboveTheDtm)
{
    QtSceneModel scene;
    scene.dtm.cols = 2;
    scene.dtm.rows = 2;
    scene.dtm.values = {100, 110, 115, 120};
    scene.dtm.valid = {1, 1, 1, 1};
    scene.dtm.min_value = 100;
    scene.dtm.max_value = 120;

    // A base already below the lowest DTM value of 100 is kept as it is.
    scene.solidBaseElevation = 0.0;
    scene.setSolidVolumeBelowDtm(true);
    EXPECT_TRUE(scene.solidVolumeBelowDtm);
    EXPECT_DOUBLE_EQ(scene.solidBaseElevation, 0.0);

    // 110 lies above the DTM's minimum, so the base drops to 3 below it, 97.
    scene.solidBaseElevation = 110.0;
    scene.setSolidVolumeBelowDtm(true);
    EXPECT_DOUBLE_EQ(scene.solidBaseElevation, 97.0);

    // A flat DTM still gets a base one metre below it; turning off changes nothing.
    scene.dtm.max_value = 100;
    // The cells still hold up to 120, so a drop of 1 rather than 3 shows that it follows min_value
    // and max_value, not the cells.
    scene.solidBaseElevation = 100.0;
    scene.setSolidVolumeBelowDtm(true);
    EXPECT_DOUBLE_EQ(scene.solidBaseElevation, 99.0);
    scene.solidBaseElevation = 150.0;
    scene.setSolidVolumeBelowDtm(false);
    EXPECT_FALSE(scene.solidVolumeBelowDtm);
    EXPECT_DOUBLE_EQ(scene.solidBaseElevation, 150.0);
}
