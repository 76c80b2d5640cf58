// Colouring and opacity of tree-crown surfaces.

#include <gtest/gtest.h>

#include <QColor>

#include "properties/crown_colours.h"
#include "scene/display_colors.h"
#include "scene/layer_records.h"

namespace tarvik {
namespace {

// Two trees of one vertex each and a third vertex of a tree without a feature.
VectorLayerRecord crowns(const QString& heightOfTree2)
{
    // Each feature's attribute map may lack keys: tree 2 carries no colour, which the own-colour
    // test relies on.
    VectorLayerRecord layer;
    layer.attributeNames = {QStringLiteral("tree_id"), QStringLiteral("height"), QStringLiteral("colour"),
                            QStringLiteral("transparency"), QStringLiteral("species")};
    // Height has no type entry here, yet it is the one name the candidate check expects back.
    layer.attributeTypes = {{QStringLiteral("tree_id"), kVectorAttributeInteger},
                            {QStringLiteral("transparency"), kVectorAttributeInteger},
                            {QStringLiteral("colour"), 0},
                            {QStringLiteral("species"), 0}};
    QtVectorFeature one;
    one.attributes = {{QStringLiteral("tree_id"), QStringLiteral("1")}, {QStringLiteral("height"), QStringLiteral("10")},
                      {QStringLiteral("colour"), QStringLiteral("#ff0000")}};
    QtVectorFeature two;
    two.attributes = {{QStringLiteral("tree_id"), QStringLiteral("2")}, {QStringLiteral("height"), heightOfTree2}};
    layer.features = {one, two};
    // A vertex takes seven floats: position, red, green, blue, alpha. Every vertex starts as 0.1
    // grey at alpha 0.5, so a recolour shows and a touched alpha would too.
    for (int i = 0; i < 3; ++i)
        layer.surfaceTriangles.insert(layer.surfaceTriangles.end(), {0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.1f, 0.5f});
    // Tree id per vertex. Trees 1 and 2 have features; 9 matches none.
    layer.meshArrayE = {1, 2, 9};
    // Opacity weight per vertex, the factor that the opacity test multiplies by.
    layer.meshArrayA = {0.5f, 1.5f, 3.0f};
    return layer;
}

QColor vertexColour(const VectorLayerRecord& layer, std::size_t i)
{
    // Skips i whole vertices of seven floats; entries 3 to 5 are the colour. The index must stay
    // below the vertex count.
    const float* v = &layer.surfaceTriangles[i * 7];
    return QColor::fromRgbF(v[3], v[4], v[5]);
}

TEST(CrownColours, CandidatesAndCrownLayers)
{
    VectorLayerRecord layer = crowns(QStringLiteral("20"));
    EXPECT_EQ(tarvikCrownColourAttributes(layer), QStringList{QStringLiteral("height")});
    EXPECT_TRUE(tarvikIsCrownLayer(layer));
    // One feature with vertices of its own is enough for the layer to stop counting as a crown
    // layer.
    layer.features[0].vertices = {QPointF(1, 1)};
    EXPECT_FALSE(tarvikIsCrownLayer(layer));
}

TEST(CrownColours, OwnColoursPaletteAndEqualValues)
{
    VectorLayerRecord layer = crowns(QStringLiteral("20"));
    // Colour choice 0 takes the trees' own colour attribute, so the palette 3 passed along does
    // not show.
    tarvikRecolorTreeCrowns(layer, 0, 3);
    EXPECT_EQ(vertexColour(layer, 0), QColor(255, 0, 0));
    EXPECT_EQ(vertexColour(layer, 1), QColor(0, 0, 0));       // a tree without a colour
    EXPECT_EQ(vertexColour(layer, 2), QColor(220, 220, 220)); // a vertex of no listed tree
    EXPECT_FLOAT_EQ(layer.surfaceTriangles[6], 0.5f);         // alpha kept

    tarvikRecolorTreeCrowns(layer, 2, 3); // by height: 10 and 20
    EXPECT_EQ(vertexColour(layer, 0).rgb(), tarvikRampColor(0.0, 3, false).rgb());
    EXPECT_EQ(vertexColour(layer, 1).rgb(), tarvikRampColor(1.0, 3, false).rgb());
    EXPECT_EQ(vertexColour(layer, 2), QColor(220, 220, 220));
    EXPECT_EQ(layer.crownColorBy, 2);
    EXPECT_EQ(layer.crownPalette, 3);

    // With both heights at 10 the value range is zero, so there is no position to compute and both
    // trees get the middle of the ramp, 0.5.
    VectorLayerRecord equal = crowns(QStringLiteral("10"));
    tarvikRecolorTreeCrowns(equal, 2, 5);
    EXPECT_EQ(vertexColour(equal, 0).rgb(), tarvikRampColor(0.5, 5, false).rgb());
    EXPECT_EQ(vertexColour(equal, 1).rgb(), tarvikRampColor(0.5, 5, false).rgb());

    // Back to the trees' own colours.
    tarvikRecolorTreeCrowns(equal, 0, 5);
    // The height colours had overwritten the vertices, so the red must come from the attribute
    // again.
    EXPECT_EQ(vertexColour(equal, 0), QColor(255, 0, 0));
}

TEST(CrownColours, OpacityTimesWeight)
{
    VectorLayerRecord layer = crowns(QStringLiteral("20"));
    // Alpha becomes opacity times weight, capped at 1: 0.5 x 0.5 = 0.25, 0.5 x 1.5 = 0.75, and 0.5
    // x 3.0 = 1.5 is held at 1.0. The previous alpha of 0.5 does not enter the result.
    tarvikSetCrownOpacity(layer, 0.5f);
    EXPECT_FLOAT_EQ(layer.surfaceTriangles[6], 0.25f);
    EXPECT_FLOAT_EQ(layer.surfaceTriangles[13], 0.75f);
    EXPECT_FLOAT_EQ(layer.surfaceTriangles[20], 1.0f);
    EXPECT_FLOAT_EQ(layer.crownOpacity, 0.5f);
}

} // namespace
} // namespace tarvik
