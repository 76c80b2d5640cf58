// The rules of the 3D layer and tree stages without OpenGL: terrain colour,
// shading, the rebuild signatures, the solid base, the canopy surface's strips,
// vector line elevations, the box fallback and the simple trees' measures and
// colours.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "view3d/scene_layers.h"

namespace tarvik {
namespace {

DTMGrid flatDtm(int cols, int rows, float z, float cell = 1.0f)
{
    DTMGrid g;
    g.cols = cols;
    g.rows = rows;
    g.cell_size = cell;
    g.values.assign(static_cast<std::size_t>(cols) * rows, z);
    g.valid.assign(g.values.size(), 1);
    g.min_value = z;
    g.max_value = z;
    return g;
}

FrameContext unitFrame(double exaggeration = 1.0)
{
    SceneBounds b;
    b.add(0, 0, 0);
    b.add(10, 10, 10);
    return makeFrameContext(b, exaggeration);
}

RasterLayerRecord solidRaster(QColor colour, double x0, double y0, double x1, double y1)
{
    RasterLayerRecord r;
    r.image = QImage(4, 4, QImage::Format_ARGB32);
    r.image.fill(colour);
    r.minX = x0;
    r.minY = y0;
    r.maxX = x1;
    r.maxY = y1;
    r.hasExtent = true;
    return r;
}

TEST(SceneLayers, NoiseAndEarthToneAreDeterministicAndFollowTheHash)
{
    // On a lattice point the noise is the lattice hash itself.
    const double expected = std::sin(12.9898 * 3 + 78.233 * -2) * 43758.5453;
    EXPECT_DOUBLE_EQ(tarvikValueNoise(3.0, -2.0), expected - std::floor(expected));
    for (double a : {0.1, 17.3, -250.77}) {
        const double v = tarvikValueNoise(a, a * 0.5);
        EXPECT_EQ(v, tarvikValueNoise(a, a * 0.5));
        EXPECT_GE(v, 0.0);
        EXPECT_LT(v, 1.0);
        const QColor c = terrainEarthTone(a, -a);
        EXPECT_EQ(c, terrainEarthTone(a, -a));
        EXPECT_GE(c.red(), 78);
        EXPECT_LE(c.red(), 103);
        EXPECT_GE(c.blue(), 38);
        EXPECT_LE(c.blue(), 68);
    }
}

TEST(SceneLayers, ShadingIsOneWithoutSamplesAndLambertOnAFlatDtm)
{
    QtSceneModel model;
    EXPECT_EQ(terrainShadingFactor(model, 5, 5, 1.0), 1.0); // empty DTM
    model.dtm = flatDtm(10, 10, 100.0f);
    EXPECT_EQ(terrainShadingFactor(model, 500, 500, 1.0), 1.0); // far outside: no sample
    const double flat = std::sin(std::numbers::pi / 4) * 0.65 + 0.35;
    EXPECT_NEAR(terrainShadingFactor(model, 5, 5, 1.0), flat, 1e-9);
    model.terrainLighting = false;
    EXPECT_EQ(terrainShadingFactor(model, 5, 5, 1.0), 1.0);

    // A draped red raster colours the flat terrain, shaded.
    model.terrainLighting = true;
    model.rasters.push_back(solidRaster(QColor(200, 100, 0), 0, 0, 10, 10));
    model.rasters.back().drape = true;
    const QColor c = terrainColourAt(model, 5, 5, 1.0);
    EXPECT_EQ(c.red(), static_cast<int>(200 * flat));
    EXPECT_EQ(c.green(), static_cast<int>(100 * flat));
    EXPECT_EQ(c.blue(), 0);
    // Tinted, the sample is multiplied by the tint.
    model.rasters.back().tint = QColor(255, 0, 255);
    EXPECT_EQ(terrainColourAt(model, 5, 5, 1.0).green(), 0);
}

TEST(SceneLayers, RasterPixelsMapFromTheNorthWestCorner)
{
    RasterLayerRecord r = solidRaster(Qt::black, 0, 0, 4, 4);
    r.image.setPixelColor(0, 0, QColor(255, 0, 0)); // north-west
    r.image.setPixelColor(3, 3, QColor(0, 0, 255)); // south-east
    r.image.setPixelColor(3, 0, QColor(0, 0, 0, 0)); // transparent north-east
    QColor c;
    ASSERT_TRUE(rasterLayerColourAt(r, 0.0, 4.0, c));
    EXPECT_EQ(c, QColor(255, 0, 0));
    ASSERT_TRUE(rasterLayerColourAt(r, 4.0, 0.0, c));
    EXPECT_EQ(c, QColor(0, 0, 255));
    EXPECT_FALSE(rasterLayerColourAt(r, 4.0, 4.0, c));
    EXPECT_FALSE(rasterLayerColourAt(r, 4.5, 2.0, c));
    r.hasExtent = false;
    EXPECT_FALSE(rasterLayerColourAt(r, 2.0, 2.0, c));
}

TEST(SceneLayers, SolidBaseStaysBetweenOneAndFiveMetresBelowTheDtm)
{
    struct Case {
        double min, max, user, base;
    } cases[] = {
        {100, 120, 150, 99},   // above the minimum: 1 m below it
        {100, 120, -1000, 98}, // very low: 10 % of a 20 m relief
        {100, 200, -1000, 95}, // at most 5 m
        {100, 100.5, -1000, 99}, // at least 1 m
        {100, 120, 97, 98},    // lower than 10 % of the relief: limited to 2 m
        {100, 200, 97, 97},    // within 5 m of a large relief: the user's base
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(solidBaseElevation(c.min, c.max, c.user), c.base) << c.min << " " << c.max << " " << c.user;
}

TEST(SceneLayers, TerrainKeysAndRebuildRule)
{
    QtSceneModel model;
    model.dtm = flatDtm(20, 20, 100.0f);
    model.dtm.max_value = 110.0f;
    const FrameContext f1 = unitFrame(1.0);
    const FrameContext f2 = unitFrame(2.0);
    const auto shape1 = terrainShapeKey(model.dtm, f1, 1);
    EXPECT_EQ(shape1.size(), 12u + 25u);
    model.dtm.values[4 * 20 + 19] = 110.0f; // a sampled cell: column 19, row 19 / 4
    const auto shapeA = terrainShapeKey(model.dtm, f1, 1);
    EXPECT_NE(shapeA, terrainShapeKey(model.dtm, f2, 1)); // exaggeration changes the shape
    EXPECT_EQ(shapeA, terrainShapeKey(model.dtm, f1, 1));

    model.rasters.push_back(solidRaster(QColor(200, 100, 0), 0, 0, 20, 20));
    model.rasters.back().drape = true;
    const auto colour1 = terrainColourKey(model, 1.0, 1);
    EXPECT_EQ(colour1.size(), 1u + 49u * 4u);
    model.rasters.back().tint = QColor(0, 255, 0);
    const auto colour2 = terrainColourKey(model, 1.0, 1);
    EXPECT_NE(colour1, colour2);

    // No buffer or a new shape: at once; new colours only while the camera rests.
    EXPECT_TRUE(terrainRebuildNeeded(0, shapeA, shapeA, colour1, colour1, true));
    EXPECT_TRUE(terrainRebuildNeeded(7, shapeA, shape1, colour1, colour1, true));
    EXPECT_FALSE(terrainRebuildNeeded(7, shapeA, shapeA, colour2, colour1, true));
    EXPECT_TRUE(terrainRebuildNeeded(7, shapeA, shapeA, colour2, colour1, false));
    EXPECT_FALSE(terrainRebuildNeeded(7, shapeA, shapeA, colour1, colour1, false));
}

TEST(SceneLayers, TerrainTrianglesSkipInvalidCellsAndThinGrids)
{
    QtSceneModel model;
    const FrameContext f = unitFrame();
    model.dtm = flatDtm(1, 10, 100.0f);
    EXPECT_TRUE(buildTerrainVertices(model, f, 1).empty()); // one column is never a surface
    model.dtm = flatDtm(3, 3, 100.0f);
    EXPECT_EQ(buildTerrainVertices(model, f, 1).size(), 4u * 2u * 3u * 7u);
    model.dtm.valid[4] = 0; // the centre cell: every quad loses a triangle or both
    EXPECT_EQ(buildTerrainVertices(model, f, 1).size(), 2u * 3u * 7u);
    // Stride 2 over 3 x 3: a single quad from (0, 0) to (2, 2).
    model.dtm.valid[4] = 1;
    EXPECT_EQ(buildTerrainVertices(model, f, 2).size(), 2u * 3u * 7u);
}

// A DTM on the lattice of whole cells has its first column (west) and last row
// (north) without data; the drawn terrain completes them from the resident
// points. A normalised cloud holds heights above ground in z, so the ground
// must come from its kept elevations, or not at all, never from the heights.
TEST(SceneLayers, TerrainNeverDrawsNoDataCellsAtHeightsAboveGround)
{
    constexpr int n = 6;
    constexpr float ground = -16.0f;
    struct Case {
        const char* name;
        bool keepElevations;
        std::size_t vertices; // floats of the drawn mesh
    };
    const Case cases[] = {
        {"elevations kept", true, (n - 1) * (n - 1) * 2u * 3u * 7u},
        {"no elevations", false, (n - 2) * (n - 2) * 2u * 3u * 7u},
    };
    for (const Case& c : cases) {
        QtSceneModel model;
        model.dtm = flatDtm(n, n, ground);
        for (int k = 0; k < n; ++k) {
            for (const std::size_t i : {static_cast<std::size_t>(k) * n, static_cast<std::size_t>(n - 1) * n + k}) {
                model.dtm.values[i] = std::numeric_limits<float>::quiet_NaN();
                model.dtm.valid[i] = 0;
            }
        }
        // Ground points over the whole grid, normalised in place: z is 0.
        for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q) {
                Point p;
                p.x = q + 0.5f;
                p.y = r + 0.5f;
                p.z = 0.0f;
                p.classification = 2;
                model.points.push_back(p);
            }
        if (c.keepElevations)
            model.pointElevations.assign(model.points.size(), ground);
        model.set_vertical_domain_hag(true);
        model.heightAboveGroundCloud = true;

        ASSERT_TRUE(model.ensureGroundSurface()) << c.name;
        std::swap(model.dtm, model.dtmGroundSurface); // as the view does for a frame
        const FrameContext f = unitFrame();
        const std::vector<float> mesh = buildTerrainVertices(model, f, 1);
        EXPECT_EQ(mesh.size(), c.vertices) << c.name;
        const float level = static_cast<float>((ground - f.centre[2]) / f.scale);
        const float west = static_cast<float>((0.5 - f.centre[0]) / f.scale);
        for (std::size_t i = 0; i + 2 < mesh.size(); i += 7) {
            EXPECT_NEAR(mesh[i + 2], level, 1e-5f) << c.name << ": a wall at vertex " << i / 7;
            if (!c.keepElevations)
                EXPECT_GT(mesh[i], west + 1e-6f) << c.name << ": a no-data cell drawn";
        }
    }
}

TEST(SceneLayers, SolidSidesFollowTheValidEdge)
{
    const DTMGrid dtm = flatDtm(2, 1, 100.0f);
    const std::vector<float> quads = buildSolidSideQuads(dtm, unitFrame(), -1000.0);
    // Two cells side by side: 6 outer edges and the bottom, 4 vertices each.
    EXPECT_EQ(quads.size(), (6u + 1u) * 4u * 3u);
}

TEST(SceneLayers, ChmOnTerrainLacksItsPartialStrips)
{
    QtSceneModel model;
    model.dtm = flatDtm(8, 8, 100.0f);
    model.chm.cols = 8;
    model.chm.rows = 8;
    model.chm.cell_size = 1.0f;
    model.chm.values.assign(64, 10.0f);
    model.chm.valid.assign(64, 1);
    RasterLayerRecord layer = solidRaster(QColor(0, 0, 255), 0, 0, 8, 8);
    layer.isChm = true;
    layer.chmBase = true;
    model.rasters.push_back(layer);
    EXPECT_EQ(chmSurfaceLayerIndex(model, true), 0);
    const FrameContext f = unitFrame();
    const ChmSurface s = buildChmSurface(model, layer, f, true, 3);
    // Columns and rows 0..3 and 3..6 form quads; 6..8 would need column 8.
    EXPECT_EQ(s.triangles.size(), 2u * 2u * 2u * 3u * 7u);
    float maxX = -1e9f;
    for (std::size_t i = 0; i < s.triangles.size(); i += 7)
        maxX = std::max(maxX, s.triangles[i]);
    EXPECT_FLOAT_EQ(maxX, static_cast<float>((6.5 - f.centre[0]) / f.scale));
    // Heights stand on the terrain, coloured by the layer.
    EXPECT_FLOAT_EQ(s.triangles[2], static_cast<float>((110.0 - f.centre[2]) / f.scale));
    EXPECT_FLOAT_EQ(s.triangles[5], 1.0f);

    EXPECT_EQ(chmSurfaceStride(model.chm, true, 1.0), 1);
    HeightGrid big;
    big.cols = 3000;
    big.rows = 1000;
    EXPECT_EQ(chmSurfaceStride(big, true, 1.0), 5);
    EXPECT_EQ(chmSurfaceStride(big, false, 1.0), 3000 / 648);
    EXPECT_EQ(chmSurfaceStride(big, false, 10.0), 3000 / 234);
}

TEST(SceneLayers, VectorLinesWithoutElevationsLieJustBelowTheScene)
{
    QtSceneModel model;
    VectorLayerRecord layer;
    QtVectorFeature feature;
    feature.vertices = {QPointF(1, 1), QPointF(2, 2)};
    feature.zValues = {std::numeric_limits<double>::quiet_NaN(), 50.0};
    const FrameContext f = unitFrame();
    EXPECT_DOUBLE_EQ(vectorVertexElevation(model, layer, feature, 0, f), 0.0 - 0.004 * f.scale);
    EXPECT_DOUBLE_EQ(vectorVertexElevation(model, layer, feature, 1, f), 50.06);
    layer.fixedZEnabled = true;
    layer.fixedZ = 7.0;
    EXPECT_DOUBLE_EQ(vectorVertexElevation(model, layer, feature, 0, f), 7.0);
    layer.fixedZEnabled = false;
    layer.drape = true;
    model.dtm = flatDtm(10, 10, 100.0f);
    model.verticalExaggeration = 2.0;
    EXPECT_NEAR(vectorVertexElevation(model, layer, feature, 0, f), 100.06, 1e-9);
}

TEST(SceneLayers, SurfaceTurnsBetweenHeightsAndElevationsInPlace)
{
    QtSceneModel model;
    EXPECT_TRUE(sceneShowsElevations(model));
    model.heightAboveGroundCloud = true;
    EXPECT_TRUE(sceneShowsElevations(model)) << "heights in the cloud but elevations displayed";
    model.normalizedDisplay = true;
    EXPECT_FALSE(sceneShowsElevations(model));

    VectorLayerRecord layer;
    layer.surfaceTriangles = {0, 0, 2, 1, 0, 0, 1, 1, 0, 3, 1, 0, 0, 1, 0, 1, 4, 1, 0, 0, 1};
    layer.surfaceGroundZ = {100.0f, 50.0f}; // the third vertex has no ground entry
    layer.surfaceShowsElevations = false;
    EXPECT_FALSE(syncSurfaceElevations(layer, false)) << "already heights";
    EXPECT_TRUE(syncSurfaceElevations(layer, true));
    EXPECT_TRUE(layer.surfaceShowsElevations);
    EXPECT_EQ(layer.surfaceTriangles[2], 102.0f);
    EXPECT_EQ(layer.surfaceTriangles[9], 53.0f);
    EXPECT_EQ(layer.surfaceTriangles[16], 4.0f);
    EXPECT_EQ(layer.surfaceTriangles[3], 1.0f) << "colours untouched";
    EXPECT_TRUE(syncSurfaceElevations(layer, false));
    EXPECT_EQ(layer.surfaceTriangles[2], 2.0f);
    EXPECT_EQ(layer.surfaceTriangles[9], 3.0f);
}

TEST(SceneLayers, BoxFallbackShadesTheFacesInOrder)
{
    VectorLayerRecord layer;
    layer.voxelBoxes = {0, 0, 0, 1, 2, 3, 1.0f, 0.5f, 0.0f, 10, 10, 10, 11, 11, 11, 0, 0, 1};
    const std::vector<BoxInstance> boxes = layerBoxInstances(layer);
    ASSERT_EQ(boxes.size(), 2u);
    const std::vector<float> v = boxFallbackVertices(boxes, {1, 0}, 0.4);
    ASSERT_EQ(v.size(), 2u * 36u * 7u);
    EXPECT_FLOAT_EQ(v[2], 10.0f); // the second box comes first
    const float* first = v.data() + 36 * 7;
    EXPECT_FLOAT_EQ(first[3], 1.0f);
    EXPECT_FLOAT_EQ(first[12 * 7 + 3], 0.82f);
    EXPECT_FLOAT_EQ(first[24 * 7 + 3], 0.65f);
    EXPECT_FLOAT_EQ(first[6], 0.4f);
    float maxY = 0;
    for (int k = 0; k < 36; ++k)
        maxY = std::max(maxY, first[k * 7 + 1]);
    EXPECT_FLOAT_EQ(maxY, 2.0f);
}

TEST(SceneLayers, SimpleTreeMeasures)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float hmax, crad, cbh;
        bool drawn;
        double height, radius, base;
    } cases[] = {
        {20, 3, nan, true, 20, 3, 9},       // no CBH: 45 % of the height
        {20, 3, 25, true, 20, 3, 19.9},     // CBH above HMAX: HMAX - 0.1
        {20, 3, 20, true, 20, 3, 19.9},     // CBH at HMAX
        {0.5f, 0.1f, nan, true, 1, 0.25, 0.45}, // drawn 1 m tall, 0.25 m wide
        {20, 0, 5, false, 0, 0, 0},         // no crown radius: not drawn
        {nan, 3, 5, false, 0, 0, 0},
        {-2, 3, 5, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TarvikTreeAttribute t;
        t.HMAX = c.hmax;
        t.CRAD = c.crad;
        t.CBH = c.cbh;
        SimpleTreeMeasures m;
        ASSERT_EQ(simpleTreeMeasures(t, m), c.drawn) << c.hmax << " " << c.crad;
        if (!c.drawn)
            continue;
        EXPECT_DOUBLE_EQ(m.height, c.height);
        EXPECT_DOUBLE_EQ(m.radius, c.radius);
        EXPECT_NEAR(m.crownBase, c.base, 1e-6);
        EXPECT_NEAR(m.crownLength, c.height - c.base, 1e-6);
    }
}

TEST(SceneLayers, TreeColoursByIdHashAndClasses)
{
    // The hash by its formula, computed independently in 64-bit arithmetic.
    struct HashCase {
        std::uint32_t v;
        double t;
    } hashes[] = {{0u, 0.0}, {1u, 0.5373649597167969}, {123456789u, 0.944756031036377},
                  {4294967295u, 0.4082380533218384}};
    for (const HashCase& h : hashes)
        EXPECT_DOUBLE_EQ(tarvikTreeHash(h.v), h.t) << h.v;

    QtSceneModel model;
    TarvikTreeAttribute a;
    a.tree_id = 1;
    a.HMAX = 10;
    a.CRAD = 2;
    TarvikTreeAttribute b = a;
    b.tree_id = 2;
    b.HMAX = 30;
    model.trees = {a, b};
    const TreeListStatistics stats = treeListStatistics(model.trees);
    SimpleTreeMeasures ma, mb;
    ASSERT_TRUE(simpleTreeMeasures(a, ma));
    ASSERT_TRUE(simpleTreeMeasures(b, mb));
    model.treeColorBy = 5;
    EXPECT_DOUBLE_EQ(treeColourPosition(model, a, ma, stats), 0.5);
    EXPECT_DOUBLE_EQ(treeColourPosition(model, b, mb, stats), 1.0);
    model.treeColorBy = 1;
    EXPECT_DOUBLE_EQ(treeColourPosition(model, a, ma, stats), 0.0);
    EXPECT_DOUBLE_EQ(treeColourPosition(model, b, mb, stats), 1.0);
    model.treeColorBy = 2; // both 4 m wide: an empty range gives the middle
    EXPECT_DOUBLE_EQ(treeColourPosition(model, a, ma, stats), 0.5);
    model.treeColorBy = 0;
    EXPECT_DOUBLE_EQ(treeColourPosition(model, a, ma, stats), tarvikTreeHash(1));
    model.naturalTreeColours = false;
    EXPECT_DOUBLE_EQ(treeColourPosition(model, a, ma, stats), 0.5);
    const auto green = treeCrownColour(model, 1.0, 0.0);
    EXPECT_NEAR(green[1], 0.72, 1e-12);

    // Classes: by position, or by the breaks when there is one fewer break than colours.
    model.treeColorBy = 1;
    model.treeClassColors = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)};
    EXPECT_EQ(treeCrownColour(model, 0.5, 20.0)[1], 1.0);
    EXPECT_EQ(treeCrownColour(model, 1.0, 20.0)[2], 1.0);
    model.treeClassBreaks = {15.0, 25.0};
    EXPECT_EQ(treeCrownColour(model, 0.0, 30.0)[2], 1.0);
    EXPECT_EQ(treeCrownColour(model, 1.0, 10.0)[0], 1.0);
}

TEST(SceneLayers, CrownProfilesAndLight)
{
    EXPECT_DOUBLE_EQ(crownProfile(0, 0.25), 0.75);
    EXPECT_DOUBLE_EQ(crownProfile(2, 0.75), 0.5);
    EXPECT_NEAR(crownProfile(1, 0.5), 1.0, 1e-12);
    EXPECT_NEAR(crownProfile(3, 1.0), 0.0, 1e-12);
    EXPECT_EQ(treeLightFactor(false, 1.0, 2.0, 0.5, 1.0), 1.0);
    // Facing away from the sun with full strength: the floor of 0.18.
    const double az = 315.0 * std::numbers::pi / 180.0;
    const double al = std::numbers::pi / 4;
    EXPECT_NEAR(treeLightFactor(true, -az - std::numbers::pi / 2, az, al, 1.0), 0.18, 1e-12);
    EXPECT_NEAR(treeLightFactor(true, -az + std::numbers::pi / 2, az, al, 1.0),
                std::cos(al) * 0.82 + 0.18, 1e-12);
    EXPECT_NEAR(treeLightFactor(true, 0.3, az, al, 0.0), 1.0, 1e-12);
}

} // namespace
} // namespace tarvik
