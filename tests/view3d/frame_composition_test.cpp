// The decisions of a 3D frame that need no OpenGL: the background of every
// theme, the scene bounds (extent, displayed points and their cache, layers,
// trees), the frame values and the stage timing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"
#include "view3d/frame_composition.h"

namespace tarvik {
namespace {

// Frames of this program are profiled: the variable is set, empty, before the
// first frame (before main), and the profiling tests check that this holds.
const bool kProfileVariableSet = [] {
    setenv("TARVIK_FRAME_PROFILE", "", 1);
    return true;
}();

Point pointAt(double x, double y, double z, std::uint32_t source = 0)
{
    Point p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(z);
    p.source_index = source;
    return p;
}

void expectBox(const SceneBounds& b, const Vec3& min, const Vec3& max)
{
    ASSERT_TRUE(b.valid);
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(b.min[a], min[a], 1e-4) << "axis " << a;
        EXPECT_NEAR(b.max[a], max[a], 1e-4) << "axis " << a;
    }
}

TEST(FrameBackground, ThemesAndTheirFallbacks)
{
    using Kind = BackgroundPlan::Kind;
    const QColor sunsetTop(68, 58, 92), sunsetBottom(235, 166, 116);
    struct Case {
        int theme;
        unsigned sky, sunset, custom;
        Kind kind;
        unsigned texture;
        QColor top, bottom;
    };
    const Case cases[] = {
        {0, 1, 2, 3, Kind::ClearOnly, 0, {}, {}},
        {2, 1, 2, 3, Kind::ClearOnly, 0, {}, {}},
        {3, 1, 2, 3, Kind::ClearOnly, 0, {}, {}},
        {-1, 1, 2, 3, Kind::ClearOnly, 0, {}, {}},
        {1, 11, 12, 13, Kind::Texture, 11, {}, {}},
        {1, 0, 12, 13, Kind::Gradient, 0, sunsetTop, sunsetBottom},
        {4, 0, 0, 0, Kind::Gradient, 0, QColor(30, 78, 130), QColor(185, 218, 238)},
        {5, 0, 0, 0, Kind::Gradient, 0, QColor(38, 42, 48), QColor(165, 172, 180)},
        {6, 0, 0, 0, Kind::Gradient, 0, sunsetTop, sunsetBottom},
        {7, 11, 12, 13, Kind::Texture, 13, {}, {}},
        {7, 11, 12, 0, Kind::Gradient, 0, sunsetTop, sunsetBottom},
        {8, 11, 12, 13, Kind::Texture, 12, {}, {}},
        {8, 11, 0, 13, Kind::Gradient, 0, sunsetTop, sunsetBottom},
        {9, 11, 12, 13, Kind::Gradient, 0, sunsetTop, sunsetBottom},
    };
    for (const Case& c : cases) {
        const BackgroundPlan plan = planBackground(c.theme, c.sky, c.sunset, c.custom);
        EXPECT_EQ(plan.kind, c.kind) << "theme " << c.theme;
        if (c.kind == Kind::Texture)
            EXPECT_EQ(plan.texture, c.texture) << "theme " << c.theme;
        if (c.kind == Kind::Gradient) {
            EXPECT_EQ(plan.top, c.top) << "theme " << c.theme;
            EXPECT_EQ(plan.bottom, c.bottom) << "theme " << c.theme;
        }
    }
}

TEST(FrameBounds, NothingShownGivesNoBounds)
{
    QtSceneModel model;
    DisplayedBoundsCache cache;
    EXPECT_FALSE(composeSceneBounds(model, cache).valid);
    EXPECT_TRUE(cache.keyValid);
    EXPECT_FALSE(cache.valid);
    // Trees count only while they are shown.
    TarvikTreeAttribute tree;
    tree.HMAX = 20.0f;
    model.trees.push_back(tree);
    EXPECT_FALSE(composeSceneBounds(model, cache).valid);
}

TEST(FrameBounds, TreeListAloneFramesCrownsFromZeroToTallest)
{
    QtSceneModel model;
    model.virtualForestVisible = true;
    TarvikTreeAttribute a;
    a.x = 10.0f;
    a.y = 20.0f;
    a.HMAX = 15.0f;
    a.CRAD = 2.0f;
    TarvikTreeAttribute b;
    b.x = 30.0f;
    b.y = 40.0f;
    b.HMAX = 25.0f;
    b.CRAD = 0.1f; // narrower than the quarter-unit least radius
    model.trees = {a, b};
    DisplayedBoundsCache cache;
    expectBox(composeSceneBounds(model, cache), {8.0, 18.0, 0.0}, {30.25, 40.25, 25.0});

    // A visible placement of an existing model adds its scaled footprint on
    // its base; one of a missing model or hidden adds nothing.
    model.forestScene.addModel({});
    ForestPlacement p;
    p.modelIndex = 0;
    p.x = 50.0f;
    p.y = 10.0f;
    p.z = 100.0f;
    p.scaleX = 4.0f;
    p.scaleY = -8.0f;
    p.scaleZ = 30.0f;
    model.forestScene.addPlacement(p);
    ForestPlacement missing = p;
    missing.modelIndex = 5;
    missing.z = 500.0f;
    model.forestScene.addPlacement(missing);
    ForestPlacement hidden = p;
    hidden.visible = false;
    hidden.z = -50.0f;
    model.forestScene.addPlacement(hidden);
    expectBox(composeSceneBounds(model, cache), {8.0, 8.0, 0.0}, {52.0, 40.25, 130.0});

    // A model with geometry frames by its widest horizontal extent from the
    // stem axis and its own height.
    ForestModelAsset wide;
    wide.boundsMin = {-3.0f, -1.0f, 0.0f};
    wide.boundsMax = {2.0f, 1.0f, 6.0f};
    wide.height = 6.0f;
    model.forestScene.models[0] = wide;
    expectBox(composeSceneBounds(model, cache), {8.0, -14.0, 0.0}, {74.0, 40.25, 280.0});
}

TEST(FrameBounds, MultiSourceExtentStaysWhileOneSourceIsOff)
{
    QtSceneModel model;
    model.points = {pointAt(0, 0, 10, 0), pointAt(50, 20, 12, 0), pointAt(100, 60, 30, 1), pointAt(80, 40, 5, 1)};
    model.source_paths = {"/data/a.las", "/data/b.las"};
    model.point_total = 4;
    model.update_extent();
    DisplayedBoundsCache cache;
    const SceneBounds all = composeSceneBounds(model, cache);
    expectBox(all, {0, 0, 5}, {100, 60, 30});
    const FrameNormalisation before = normaliseFrame(all);

    const std::uint64_t key = cache.key;
    model.set_source_enabled(1, false);
    const SceneBounds oneOff = composeSceneBounds(model, cache);
    EXPECT_NE(cache.key, key); // the displayed points were recomputed...
    expectBox(SceneBounds{cache.min, cache.max, cache.valid}, {0, 0, 10}, {50, 20, 12});
    const FrameNormalisation after = normaliseFrame(oneOff); // ...but the frame holds
    EXPECT_EQ(after.centre, before.centre);
    EXPECT_EQ(after.scale, before.scale);

    // A single-source cloud with its source off frames only what else is shown.
    QtSceneModel single;
    single.points = {pointAt(0, 0, 10), pointAt(50, 20, 12)};
    single.source_paths = {"/data/a.las"};
    single.point_total = 2;
    single.update_extent();
    single.set_source_enabled(0, false);
    DisplayedBoundsCache singleCache;
    EXPECT_FALSE(composeSceneBounds(single, singleCache).valid);
    RasterLayerRecord raster;
    raster.minX = 200;
    raster.minY = 300;
    raster.maxX = 210;
    raster.maxY = 320;
    raster.hasExtent = true;
    single.rasters.push_back(raster);
    expectBox(composeSceneBounds(single, singleCache), {200, 300, 0}, {210, 320, 0});
}

TEST(FrameBounds, DisplayedPointsAreCachedByTheirKey)
{
    QtSceneModel model;
    model.points = {pointAt(0, 0, 2), pointAt(10, 5, 8), pointAt(4, 4, 1)};
    DisplayedBoundsCache cache;
    EXPECT_TRUE(refreshDisplayedBounds(model, cache));
    EXPECT_FALSE(refreshDisplayedBounds(model, cache)); // same key: nothing revisited
    expectBox(SceneBounds{cache.min, cache.max, cache.valid}, {0, 0, 1}, {10, 5, 8});

    // Stored heights above ground are shown as elevations while the display is
    // not normalised and every point has one.
    model.heightAboveGroundCloud = true;
    model.pointElevations = {std::numeric_limits<float>::quiet_NaN(), 110.0f, 104.0f};
    EXPECT_TRUE(refreshDisplayedBounds(model, cache));
    EXPECT_EQ(cache.min[2], 104.0); // a missing elevation is left out
    EXPECT_EQ(cache.max[2], 110.0);
    model.pointElevations[0] = 100.0f;
    model.pointElevations = std::vector<float>(model.pointElevations); // new storage, new key
    EXPECT_TRUE(refreshDisplayedBounds(model, cache));
    EXPECT_EQ(cache.min[2], 100.0);
    // With that, a one-source cloud is framed by the displayed points only.
    model.point_total = 3;
    model.extent = {0, 0, -50, 10, 5, 50};
    expectBox(composeSceneBounds(model, cache), {0, 0, 100}, {10, 5, 110});

    // Shown as heights: points without a valid height are left out.
    model.normalizedDisplay = true;
    model.set_visibility_mask({1, 0, 1});
    EXPECT_TRUE(refreshDisplayedBounds(model, cache));
    expectBox(SceneBounds{cache.min, cache.max, cache.valid}, {0, 0, 1}, {4, 4, 2});

    // The display revision and a moved point buffer both invalidate the cache.
    EXPECT_FALSE(refreshDisplayedBounds(model, cache));
    ++model.displayRevision;
    EXPECT_TRUE(refreshDisplayedBounds(model, cache));
    model.points.reserve(1000);
    EXPECT_TRUE(refreshDisplayedBounds(model, cache));
}

TEST(FrameBounds, StreamingCatalogExtentDecides)
{
    QtSceneModel model;
    model.streaming = true;
    model.catalog = std::make_shared<StreamingProjectCatalog>();
    model.catalog->local_bounds = {-10, -20, 0, 990, 480, 60};
    model.points = {pointAt(5, 5, 5)};
    RasterLayerRecord raster; // not counted: the extent already decided
    raster.minX = 5000;
    raster.maxX = 6000;
    raster.hasExtent = true;
    model.rasters.push_back(raster);
    DisplayedBoundsCache cache;
    expectBox(composeSceneBounds(model, cache), {-10, -20, 0}, {990, 480, 60});

    // A file of heights in the collection (a Catalog clip's normalised
    // product, left out of the elevation colours) does not pull the box down
    // to its heights; the tiles' elevations decide, x and y stay whole.
    CatalogSource tile;
    tile.path = "/data/tiles/tile_1.laz";
    tile.header.min_z = 325.12;
    tile.header.max_z = 418.46;
    CatalogSource clip;
    clip.path = "/data/run/Clip/clip_7_plots.laz";
    clip.header.min_z = -1.2;
    clip.header.max_z = 38.5;
    model.catalog->sources = {tile, clip};
    model.catalog->transform.shift_z = -300.0;
    model.catalog->local_bounds = {-10, -20, -301.2, 990, 480, 118.46};
    expectBox(composeSceneBounds(model, cache), {-10, -20, -301.2}, {990, 480, 118.46});
    model.rangeExcludedSources = {QStringLiteral("/DATA/run/Clip/clip_7_plots.laz")};
    const SceneBounds elevations = composeSceneBounds(model, cache);
    ASSERT_TRUE(elevations.valid);
    EXPECT_NEAR(elevations.min[2], 5.0, 1e-9) << "the displayed point at 5 still counts";
    EXPECT_NEAR(elevations.max[2], 118.46, 1e-9);
    EXPECT_DOUBLE_EQ(elevations.min[0], -10.0);
    EXPECT_DOUBLE_EQ(elevations.max[1], 480.0);
    model.points.clear();
    ++model.displayRevision;
    const SceneBounds tilesOnly = composeSceneBounds(model, cache);
    EXPECT_NEAR(tilesOnly.min[2], 25.12, 1e-9);
    model.rangeExcludedSources.clear();
    model.catalog->sources.clear();

    // Streamed sources switched off without a catalog: nothing but what else
    // is shown; here the raster.
    model.catalog.reset();
    model.allStreamedSourcesShown = false;
    model.points.clear();
    expectBox(composeSceneBounds(model, cache), {5000, 0, 0}, {6000, 0, 0});
}

TEST(FrameBounds, TerrainRasterAndVectorLayers)
{
    QtSceneModel model;
    model.dtm.cols = 10;
    model.dtm.rows = 5;
    model.dtm.origin_x = 100.0f;
    model.dtm.origin_y = 200.0f;
    model.dtm.cell_size = 2.0f;
    model.dtm.min_value = 40.0f;
    model.dtm.max_value = 55.0f;
    model.dtm.values.assign(50, 45.0f);
    DisplayedBoundsCache cache;
    // The DTM counts only while a raster shows it as terrain.
    EXPECT_FALSE(composeSceneBounds(model, cache).valid);
    // Only a raster with bounds that is visible, shown in 3D and used as the
    // terrain or draped on it shows the terrain.
    struct TerrainCase {
        bool hasExtent, visible, visible3d, terrain, drape, shown;
    };
    const TerrainCase terrainCases[] = {
        {true, true, true, true, false, true},   {true, true, true, false, true, true},
        {false, true, true, true, false, false}, {true, false, true, true, false, false},
        {true, true, false, false, true, false}, {true, true, true, false, false, false},
    };
    for (const TerrainCase& c : terrainCases) {
        QtSceneModel probe;
        RasterLayerRecord r;
        r.hasExtent = c.hasExtent;
        r.visible = c.visible;
        r.visible3d = c.visible3d;
        r.terrain = c.terrain;
        r.drape = c.drape;
        probe.rasters.push_back(r);
        EXPECT_EQ(terrainShownIn3D(probe), c.shown) << c.hasExtent << c.visible << c.visible3d << c.terrain << c.drape;
    }
    RasterLayerRecord terrain;
    terrain.terrain = true;
    terrain.hasExtent = true;
    terrain.minX = 100;
    terrain.minY = 200;
    terrain.maxX = 120;
    terrain.maxY = 210;
    model.rasters.push_back(terrain);
    expectBox(composeSceneBounds(model, cache), {100, 200, 40}, {120, 210, 55});

    // A CHM raster stands on the DTM minimum, exaggerated and offset.
    model.chm.cols = 2;
    model.chm.rows = 2;
    model.chm.min_value = 0.0f;
    model.chm.max_value = 30.0f;
    model.verticalExaggeration = 2.0;
    RasterLayerRecord chm;
    chm.isChm = true;
    chm.chmBase = true;
    chm.offset = 1.0;
    chm.minX = 90;
    chm.minY = 200;
    chm.maxX = 110;
    chm.maxY = 205;
    chm.hasExtent = true;
    model.rasters.push_back(chm);
    expectBox(composeSceneBounds(model, cache), {90, 200, 40}, {120, 210, 101});

    // Vector vertices lie on the floor so far; voxel boxes add both corners.
    VectorLayerRecord lines;
    QtVectorFeature f;
    f.vertices = {QPointF(80, 190), QPointF(130, 215)};
    lines.features.push_back(f);
    lines.voxelBoxes = {95, 201, 20, 96, 202, 130, 1, 0, 0};
    model.vectors.push_back(lines);
    VectorLayerRecord hidden = lines;
    hidden.visible3d = false;
    hidden.features[0].vertices = {QPointF(-1000, -1000)};
    model.vectors.push_back(hidden);
    expectBox(composeSceneBounds(model, cache), {80, 190, 20}, {130, 215, 130});
    // Coloured mesh vertices count with their own heights.
    VectorLayerRecord mesh;
    mesh.meshVertices = {85, 195, 10, 0, 1, 0, 140, 195, 12, 0, 1, 0, 85, 196, 11, 0, 1, 0};
    model.vectors.push_back(mesh);
    expectBox(composeSceneBounds(model, cache), {80, 190, 10}, {140, 215, 130});

    // Heights shown: the DTM stays out of the frame; the terrain raster's
    // own rectangle still counts, on the floor.
    model.normalizedDisplay = true;
    model.rasters.erase(model.rasters.begin() + 1);
    model.vectors.clear();
    expectBox(composeSceneBounds(model, cache), {100, 200, 0}, {120, 210, 0});
}

TEST(FrameValues, ContextOfAFrame)
{
    SceneBounds b;
    b.add(0, 0, 100);
    b.add(200, 50, 140);
    const FrameContext frame = makeFrameContext(b, 0.0);
    EXPECT_EQ(frame.centre, (Vec3{100, 25, 120}));
    EXPECT_EQ(frame.scale, 200.0);
    EXPECT_NEAR(frame.groundLevel, -20.0 / 200.0 - 0.004, 1e-12);
    EXPECT_EQ(frame.exaggeration, 0.01);
    EXPECT_EQ(makeFrameContext(b, 3.0).exaggeration, 3.0);
}

TEST(FrameProfiling, DecidedOnceAndMarksStoreStageTimes)
{
    ASSERT_TRUE(kProfileVariableSet);
    EXPECT_TRUE(frameProfilingEnabled()); // set to an empty value
    unsetenv("TARVIK_FRAME_PROFILE");
    EXPECT_TRUE(frameProfilingEnabled()); // later changes have no effect
    setenv("TARVIK_FRAME_PROFILE", "", 1);

    std::array<double, kFrameStageCount> ms{};
    ms.fill(-1.0);
    int finishes = 0;
    FrameStageClock clock(true, ms, [&finishes] { ++finishes; });
    clock.mark(0);
    clock.mark(4);
    clock.mark(5);
    clock.mark(6); // out of range: ignored
    EXPECT_EQ(finishes, 3);
    EXPECT_GE(ms[0], 0.0);
    EXPECT_GE(ms[4], 0.0);
    EXPECT_GE(ms[5], 0.0);
    EXPECT_EQ(ms[1], -1.0); // slots of skipped stages keep their values

    std::array<double, kFrameStageCount> untouched{};
    untouched.fill(-1.0);
    FrameStageClock off(false, untouched, [&finishes] { ++finishes; });
    off.mark(0);
    EXPECT_EQ(finishes, 3);
    EXPECT_EQ(untouched[0], -1.0);
}

} // namespace
} // namespace tarvik
