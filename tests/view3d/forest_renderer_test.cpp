// The virtual forest renderer's rules without a context: level thresholds,
// projected height, cross-fade, instance matrices, the choice of levels, the
// display-list key and the material pictures.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <cmath>

#include "scene/virtual_forest_scene.h"
#include "view3d/forest_gpu.h"
#include "view3d/forest_renderer.h"

namespace tarvik {
namespace {

// Pins the level rules as a table, so a changed number shows up against the mode it belongs to.
// Thresholds are projected heights in pixels and the cap limits how many objects are drawn full. A
// picture threshold of -1 stands for a mode without pictures.
TEST(ForestRenderer, ThresholdsByModeMotionAndHybrid)
{
    struct Case {
        bool legacy, moving, hybrid;
        double full, picture;
        std::size_t cap;
    };
    // Rows read legacy, moving, hybrid, then the expected values. With a still camera, hybrid
    // detail raises only the cap (400 to 800, legacy 1200 to 3000) and leaves the heights alone.
    // Motion raises the height needed for the full mesh and lowers the cap, as in legacy: 48 to
    // 140 and 1200 to 96.
    const Case cases[] = {
        {false, false, false, 180, 90, 400}, {false, false, true, 180, 90, 800}, {false, true, true, 320, 90, 160},
        {true, false, false, 48, -1, 1200},  {true, false, true, 48, -1, 3000},  {true, true, false, 140, -1, 96},
    };
    for (const Case& c : cases) {
        const ForestLodThresholds t = forestLodThresholds(c.legacy, c.moving, c.hybrid);
        EXPECT_EQ(t.full, c.full);
        EXPECT_EQ(t.picture, c.picture);
        EXPECT_EQ(t.maxFull, c.cap);
    }
}

TEST(ForestRenderer, CrossFadeDependsOnProjectedHeightAlone)
{
    EXPECT_EQ(forestCrossFade(90.0, 90.0), 0.0) << "exactly at the picture threshold: the model shows no cell";
    // The fade runs linearly over the band from T to 1.6 T: with T = 90 the band is 54 pixels
    // wide, and (117 - 90) / 54 = 0.5. The value 2.0 lies outside the 0..1 range of a real share,
    // so it can mark "no cross-fade".
    EXPECT_DOUBLE_EQ(forestCrossFade(117.0, 90.0), 0.5);
    EXPECT_EQ(forestCrossFade(144.0, 90.0), 2.0) << "1.6 T and above: no cross-fade";
    EXPECT_EQ(forestCrossFade(50.0, -1.0), 2.0) << "no picture level";
}

TEST(ForestRenderer, ProjectedHeightInPixels)
{
    std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Under the identity the two points are 1.0 apart in normalised device coordinates, which span
    // 2.0 over the viewport height, so 100 pixels give 1.0 / 2 * 100 = 50.
    EXPECT_DOUBLE_EQ(forestProjectedHeight(identity, 100.0, {0, -0.5, 0}, {0, 0.5, 0}), 50.0);
    std::array<float, 16> behind = identity;
    // Element 15 is the only one feeding w here, so both end points get w = 0. The height must
    // then come out as 0 and not as the result of a division by zero.
    behind[15] = 0.0f; // clip w 0: at the eye
    EXPECT_EQ(forestProjectedHeight(behind, 100.0, {0, -0.5, 0}, {0, 0.5, 0}), 0.0);
}

TEST(ForestRenderer, InstanceMatrixTranslatesTurnsAndScales)
{
    ForestPlacement p;
    p.x = 10.0f;
    p.y = 20.0f;
    p.yaw = 90.0f;
    p.scaleX = 2.0f;
    p.scaleY = 2.0f;
    p.scaleZ = 3.0f;
    // The matrix is column-major: elements 0 to 2 hold the turned and scaled x axis, 12 to 14 the
    // translation. Its z comes from the second argument, the base elevation, and not from the
    // placement.
    const std::array<float, 16> m = forestInstanceMatrix(p, 5.0);
    // The model's x axis (scaled by 2) points north after a 90-degree yaw.
    EXPECT_NEAR(m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(m[1], 2.0f, 1e-6f);
    EXPECT_NEAR(m[10], 3.0f, 1e-6f);
    EXPECT_EQ(m[12], 10.0f);
    EXPECT_EQ(m[13], 20.0f);
    EXPECT_EQ(m[14], 5.0f);
}

// Builds candidates from rows of key, model index, full-mesh wish and cross-fade. The row number
// goes into the x translation, so a test can still tell which candidate is which after the
// selection has reordered them.
std::vector<ForestCandidate> candidatesOf(std::initializer_list<std::tuple<double, std::size_t, bool, double>> rows)
{
    std::vector<ForestCandidate> out;
    int n = 0;
    for (const auto& [key, model, full, fade] : rows) {
        ForestCandidate c;
        c.key = key;
        c.model = model;
        c.useFull = full;
        c.crossFade = fade;
        c.instance.matrix[12] = static_cast<float>(n++); // identifies the candidate
        out.push_back(c);
    }
    return out;
}

TEST(ForestRenderer, LevelsNearFirstCapReducedPictureAndCrossFadeCopies)
{
    // Model 0 has a reduced mesh, model 1 has none.
    std::vector<ForestCandidate> c = candidatesOf({{200.0, 0, true, 2.0},
                                                   {1e12 + 10.0, 0, true, 2.0}, // near: first
                                                   {300.0, 0, true, 2.0},
                                                   {117.0, 0, false, 0.5},
                                                   {150.0, 1, true, 2.0},
                                                   {100.0, 1, true, 0.0}});
    std::vector<ForestLevelLists> lists(2);
    // Candidates are taken by descending key: rows 1, 2, 0, 4, 3, 5. The cap of 2 counts across
    // all models, so rows 1 and 2 use it up and rows 0, 4 and 5 fall back although they ask for
    // the full mesh. The flags tell which models have a reduced mesh, and the lists are sized to
    // one per model beforehand.
    forestChooseLevels(c, {true, false}, false, 2, lists);
    ASSERT_EQ(lists[0].full.size(), 2u);
    EXPECT_EQ(lists[0].full[0].matrix[12], 1.0f) << "the near object is drawn full ahead of the others";
    EXPECT_EQ(lists[0].full[1].matrix[12], 2.0f);
    // Over the cap: model 0 falls back to its reduced mesh, model 1 to its picture.
    ASSERT_EQ(lists[0].reduced.size(), 2u);
    EXPECT_EQ(lists[0].reduced[0].matrix[12], 0.0f);
    EXPECT_EQ(lists[0].reduced[1].fade, 0.5f) << "the model's share of the cross-fade";
    ASSERT_EQ(lists[0].picture.size(), 1u);
    // The sign tells the two copies of a cross-faded object apart: the model carries 0.5 and the
    // picture -0.5.
    EXPECT_EQ(lists[0].picture[0].fade, -0.5f) << "the picture's complementary share";
    ASSERT_EQ(lists[1].picture.size(), 2u);
    EXPECT_TRUE(lists[1].full.empty());
    EXPECT_EQ(lists[1].picture[1].fade, 2.0f) << "picture-fallback candidates go over unchanged";

    // Legacy mode never draws a picture: models without a reduced mesh go full past the cap.
    c = candidatesOf({{500.0, 1, true, 2.0}, {400.0, 1, true, 2.0}, {300.0, 1, true, 2.0}});
    std::vector<ForestLevelLists> legacy(2);
    forestChooseLevels(c, {true, false}, true, 1, legacy);
    EXPECT_EQ(legacy[1].full.size(), 3u);
    EXPECT_TRUE(legacy[1].picture.empty());

    // A cross-fade at 0 below the cap: the model copy shows no cell, the picture carries it all.
    c = candidatesOf({{90.0, 0, true, 0.0}});
    std::vector<ForestLevelLists> edge(1);
    forestChooseLevels(c, {true}, false, 10, edge);
    ASSERT_EQ(edge[0].full.size(), 1u);
    EXPECT_EQ(edge[0].full[0].fade, 0.0f);
    ASSERT_EQ(edge[0].picture.size(), 1u);
    // A share of 0 cannot be marked by its sign, since -0.0 equals 0.0. The picture therefore gets
    // 2.0 and is drawn whole.
    EXPECT_EQ(edge[0].picture[0].fade, 2.0f);
}

TEST(ForestRenderer, DtmFingerprintSamples64Values)
{
    std::vector<float> values(64, 1.0f);
    // Each value is weighted by its position counted from 1, so 64 ones add up to 1 + 2 + ... + 64
    // = 2080. The weights make the sum depend on where a value stands, not just on which values
    // occur.
    EXPECT_DOUBLE_EQ(forestDtmFingerprint(values), 64.0 * 65.0 / 2.0);
    values[63] = std::nanf("");
    // A NaN adds nothing, so only the last weight, 64, drops out and 2016 remains. Were it added,
    // the sum would be NaN, which never compares equal, even to itself.
    EXPECT_DOUBLE_EQ(forestDtmFingerprint(values), 64.0 * 65.0 / 2.0 - 64.0);
    EXPECT_EQ(forestDtmFingerprint({}), 0.0);
}

TEST(ForestGpu, DisplayListKeyHoldsPathRevisionAndOpacity)
{
    ForestModelAsset m;
    m.sourcePath = QStringLiteral("/m/spruce.obj");
    m.revision = 3;
    // Opacity enters the key in whole thousandths and is limited to 1, so 1.7 gives 1000 and
    // 0.0504 gives 50. Nearly equal opacities thus share one display list.
    EXPECT_EQ(forestDisplayListKey(m, 0.5f), QStringLiteral("/m/spruce.obj#rev=3#op=500"));
    EXPECT_EQ(forestDisplayListKey(m, 1.7f), QStringLiteral("/m/spruce.obj#rev=3#op=1000"));
    EXPECT_EQ(forestDisplayListKey(m, 0.0504f), QStringLiteral("/m/spruce.obj#rev=3#op=50"));
}

TEST(ForestGpu, MaterialPicturesRawEmbeddedAndScaled)
{
    ForestMaterial raw;
    raw.textureIsRawRgba = true;
    raw.textureWidth = 1;
    raw.textureHeight = 2;
    // The explicit length is needed because the pixel data contains zero bytes, at which a plain C
    // string would end.
    raw.textureBytes = QByteArray("\xff\x00\x00\xff\x00\x00\xff\xff", 8); // red row over blue row
    QImage image = forestMaterialImage(raw, 0);
    ASSERT_EQ(image.size(), QSize(1, 2));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 255)) << "rows flipped for OpenGL";
    EXPECT_EQ(image.pixelColor(0, 1), QColor(255, 0, 0));
    // A 1 x 2 RGBA picture needs 1 * 2 * 4 = 8 bytes; 7 must be refused rather than read past the
    // end.
    raw.textureBytes.chop(1);
    EXPECT_TRUE(forestMaterialImage(raw, 0).isNull()) << "too few raw bytes and nothing else";

    ForestMaterial embedded;
    QImage wide(256, 64, QImage::Format_RGBA8888);
    wide.fill(Qt::green);
    QByteArray png;
    {
        // The buffer writes straight into png and is closed at the end of this block, before the
        // bytes are handed to the material.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        wide.save(&buffer, "PNG");
    }
    embedded.textureBytes = png;
    embedded.textureFormatHint = QStringLiteral("png");
    image = forestMaterialImage(embedded, 64);
    EXPECT_EQ(image.size(), QSize(64, 16)) << "scaled to the limit keeping its aspect ratio";
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(forestMaterialImage(embedded, 0).size(), QSize(256, 64)) << "no limit reported: 2048";

    // A 4096 x 1024 texture fits 2048 with its aspect kept, also when the
    // context reports a larger limit.
    ForestMaterial large;
    large.textureIsRawRgba = true;
    large.textureWidth = 4096;
    large.textureHeight = 1024;
    large.textureBytes = QByteArray(4096 * 1024 * 4, '\x7f');
    EXPECT_EQ(forestMaterialImage(large, 0).size(), QSize(2048, 512));
    EXPECT_EQ(forestMaterialImage(large, 16384).size(), QSize(2048, 512));

    ForestMaterial missing;
    missing.texturePath = QStringLiteral("/nonexistent/bark.png");
    EXPECT_TRUE(forestMaterialImage(missing, 0).isNull());
}

TEST(ForestGpu, ArraysFallBackToTheReducedMeshAndOneBatch)
{
    ForestModelAsset m;
    m.reducedVertices.resize(3);
    m.reducedIndices = {0, 1, 2};
    const ForestMeshArrays full = forestFullArrays(m);
    // Comparing addresses shows that the arrays refer to the model's own vectors without copying
    // them, so the model must outlive the result.
    EXPECT_EQ(full.vertices, &m.reducedVertices);
    EXPECT_EQ(full.indices, &m.reducedIndices);
    ASSERT_EQ(full.batches.size(), 1u);
    // The model has no batches of its own, so a single one is made up that spans all three indices
    // with material 0.
    EXPECT_EQ(full.batches[0].indexCount, 3u);
    EXPECT_EQ(full.batches[0].materialIndex, 0u);
    EXPECT_FALSE(m.hasReducedMesh()) << "the reduction never ran";
    m.reductionDone = true;
    EXPECT_TRUE(m.hasReducedMesh());
}

// Vertices 0 to 3 form the front quad and 4 to 7 the side quad. The y bounds are deliberately
// uneven, so the middle, (-2 + 4) / 2 = 1, cannot be confused with the origin.
TEST(ForestGpu, PictureQuadsCrossAtTheModelsMiddle)
{
    ForestModelAsset m;
    m.boundsMin = {-1.0f, -2.0f, 0.0f};
    m.boundsMax = {1.0f, 4.0f, 10.0f};
    const std::vector<ForestVertex> q = forestPictureQuads(m);
    ASSERT_EQ(q.size(), 8u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(q[static_cast<std::size_t>(i)].y, 1.0f) << "front quad in the plane y = mid y";
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(q[static_cast<std::size_t>(i)].x, 0.0f) << "side quad in the plane x = mid x";
    // Both quads share one texture: the front view takes u from 0 to 0.5 and the side view from
    // 0.5 to 1, so the value 0.5 occurs on an edge of each.
    EXPECT_EQ(q[2].u, 0.5f);
    EXPECT_EQ(q[2].z, 10.0f);
    EXPECT_EQ(q[5].u, 1.0f);
    EXPECT_EQ(q[7].u, 0.5f);
    EXPECT_EQ(q[7].v, 1.0f);
}

} // namespace
} // namespace tarvik
