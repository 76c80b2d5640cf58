#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "scene/display_colors.h"
#include "scene/scene_model.h"

using namespace tarvik;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Point pointWith(float z, std::uint32_t source = 0)
{
    Point p;
    p.z = z;
    p.source_index = source;
    return p;
}

void expectRgb(const QColor& c, int r, int g, int b)
{
    EXPECT_EQ(c.red(), r);
    EXPECT_EQ(c.green(), g);
    EXPECT_EQ(c.blue(), b);
}

} // namespace

TEST(DisplayColors, PaletteTableHasThirtyNamedRamps)
{
    const auto& names = tarvikPaletteNames();
    ASSERT_EQ(names.size(), 30u);
    EXPECT_EQ(names[0], "Turbo");
    EXPECT_EQ(names[14], "Height");
    EXPECT_EQ(names[29], "Red-Yellow-Green");
    // End stops of a few ramps, straight from their tables.
    expectRgb(tarvikRampColor(0.0, 0, false), 0x30, 0x12, 0x3b);
    expectRgb(tarvikRampColor(1.0, 0, false), 0x7a, 0x04, 0x03);
    expectRgb(tarvikRampColor(1.0, 2, false), 255, 255, 255);
    expectRgb(tarvikRampColor(1.0, 29, false), 0x00, 0x68, 0x37);
}

TEST(DisplayColors, RampClampsAndFallsBackToGrey)
{
    for (int palette = -1; palette <= 31; ++palette) {
        expectRgb(tarvikRampColor(kNaN, palette, false), 128, 128, 128);
        expectRgb(tarvikRampColor(std::numeric_limits<double>::infinity(), palette, true), 128, 128, 128);
    }
    for (double t : {0.0, 0.3, 0.77, 1.0}) {
        EXPECT_EQ(tarvikRampColor(t, 99, false), tarvikRampColor(t, 29, false));
        EXPECT_EQ(tarvikRampColor(t, -3, false), tarvikRampColor(t, 0, false));
    }
    EXPECT_EQ(tarvikRampColor(-5.0, 14, false), tarvikRampColor(0.0, 14, false));
    EXPECT_EQ(tarvikRampColor(7.0, 14, false), tarvikRampColor(1.0, 14, false));
    // Reverse runs the ramp backwards: t = 0 is the last stop.
    expectRgb(tarvikRampColor(0.0, 14, true), 255, 0, 0);
    expectRgb(tarvikRampColor(0.0, 1, true), 0xfd, 0xe7, 0x25);
}

TEST(DisplayColors, HeightRampInterpolatesInsideASegment)
{
    const QColor c = tarvikRampColor(0.5, 14, false); // halfway between #00eeee and #ffff00
    EXPECT_NEAR(c.redF() * 255.0, 127.5, 1.0);
    EXPECT_NEAR(c.greenF() * 255.0, 246.5, 1.0);
    EXPECT_NEAR(c.blueF() * 255.0, 119.0, 1.0);
    EXPECT_EQ(c.alpha(), 255);
    // In-range form maps the value first.
    EXPECT_EQ(tarvikRampColorInRange(15.0, 14, false, 10.0, 20.0), c);
    EXPECT_EQ(tarvikRampColorInRange(3.0, 14, false, 3.0, 3.0), tarvikRampColor(0.0, 14, false));
}

TEST(DisplayColors, CustomPaletteStopsAndReplacement)
{
    const std::vector<TarvikPaletteStop> original = tarvikCustomPaletteCopy();
    ASSERT_EQ(original.size(), 5u);
    EXPECT_EQ(original.front().second, QColor(0x00, 0x1a, 0x70));
    EXPECT_DOUBLE_EQ(original[3].first, 0.75);

    EXPECT_EQ(tarvikInterpolateStops(0.4, {}), QColor(255, 255, 255));
    const std::vector<TarvikPaletteStop> two{{0.2, QColor(0, 0, 0)}, {0.6, QColor(200, 100, 40)}};
    EXPECT_EQ(tarvikInterpolateStops(0.1, two), QColor(0, 0, 0));
    EXPECT_EQ(tarvikInterpolateStops(0.9, two), QColor(200, 100, 40));
    expectRgb(tarvikInterpolateStops(0.4, two), 100, 50, 20);

    // Fewer than two stops are refused silently.
    tarvikSetCustomPaletteStops({{0.5, QColor(1, 2, 3)}});
    EXPECT_EQ(tarvikCustomPaletteCopy(), original);

    // Positions are clamped and sorted; palette 30 then reads the new list.
    tarvikSetCustomPaletteStops({{1.7, QColor(255, 0, 0)}, {-2.0, QColor(0, 0, 255)}});
    const auto stops = tarvikCustomPaletteCopy();
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_DOUBLE_EQ(stops[0].first, 0.0);
    EXPECT_EQ(stops[0].second, QColor(0, 0, 255));
    EXPECT_DOUBLE_EQ(stops[1].first, 1.0);
    expectRgb(tarvikRampColor(0.0, kTarvikCustomPalette, false), 0, 0, 255);
    expectRgb(tarvikRampColor(0.0, kTarvikCustomPalette, true), 255, 0, 0);
    tarvikSetCustomPaletteStops(original);
    EXPECT_EQ(tarvikCustomPaletteCopy(), original);
}

TEST(DisplayColors, ColourModesFollowTheirTables)
{
    Point black = pointWith(0.0f);
    black.has_rgb = 1;
    black.red = black.green = black.blue = 0;
    expectRgb(tarvikColorByMode(black, 0, 0.0, 10.0, 14, false), 60, 60, 60);
    black.z = 10.0f;
    expectRgb(tarvikColorByMode(black, 0, 0.0, 10.0, 14, false), 170, 170, 170);
    Point coloured = pointWith(5.0f);
    coloured.has_rgb = 1;
    coloured.red = 12;
    coloured.green = 0;
    coloured.blue = 200;
    expectRgb(tarvikColorByMode(coloured, 0, 0.0, 10.0, 14, false), 12, 0, 200);
    coloured.has_rgb = 0; // colour values without the flag do not count
    expectRgb(tarvikColorByMode(coloured, 0, 0.0, 10.0, 14, false), 115, 115, 115);

    Point classed = pointWith(0.0f);
    classed.classification = 10;
    expectRgb(tarvikColorByMode(classed, 3, 0, 1, 14, false), 140, 92, 50);
    classed.classification = 6;
    expectRgb(tarvikColorByMode(classed, 3, 0, 1, 14, false), 255, 0, 0);

    Point tree = pointWith(0.0f);
    tree.tree_id = 1;
    expectRgb(tarvikColorByMode(tree, 4, 0, 1, 14, false), 55, 121, 177);
    tree.tree_id = 0;
    expectRgb(tarvikColorByMode(tree, 4, 0, 1, 14, false), 128, 128, 128);

    Point bright = pointWith(3.0f);
    bright.intensity = 300;
    EXPECT_EQ(tarvikColorByMode(bright, 2, 100.0, 500.0, 14, false), tarvikRampColor(0.5, 14, false));
    EXPECT_EQ(tarvikColorByMode(bright, 1, 2.0, 4.0, 3, true), tarvikRampColor(0.5, 3, true));
    // Unknown modes colour by elevation.
    EXPECT_EQ(tarvikColorByMode(bright, 42, 0.0, 12.0, 1, false), tarvikRampColor(0.25, 1, false));
}

TEST(DisplayColors, IdColoursAreDistinctAndClampAlpha)
{
    const QColor nan = tarvikIdColor(kNaN, 100);
    expectRgb(nan, 255, 190, 30);
    EXPECT_EQ(nan.alpha(), 100);
    EXPECT_EQ(tarvikIdColor(std::numeric_limits<double>::infinity(), 999).alpha(), 255);
    const QColor one = tarvikIdColor(1.0, 255);
    EXPECT_EQ(one.hsvHue(), 138); // round(137.5077...)
    EXPECT_EQ(one.hsvSaturation(), 190);
    EXPECT_EQ(one.value(), 245);
    EXPECT_EQ(tarvikIdColor(-1.0, -4), QColor::fromHsv(138, 190, 245, 0));
    EXPECT_NE(tarvikIdColor(2.0, 255), one);
}

TEST(DisplayColors, PointColourUsesTheStyleOfItsSource)
{
    QtSceneModel scene;
    Point p = pointWith(5.0f, 1);
    p.classification = 2;
    EXPECT_EQ(tarvikPointColor(scene, p, 0.0, 10.0), tarvikRampColor(0.5, 14, false));

    scene.updateColorStyle(1, [](QtSceneModel::SourceColorStyle& s) { s.mode = 3; });
    expectRgb(tarvikPointColor(scene, p, 0.0, 10.0), 140, 92, 50);
    scene.updateColorStyle(1, [](QtSceneModel::SourceColorStyle& s) {
        s.mode = 5;
        s.colour = QColor(9, 8, 7);
    });
    EXPECT_EQ(tarvikPointColor(scene, p, 0.0, 10.0), QColor(9, 8, 7));
    // A source beyond the style list follows the global style.
    p.source_index = 7;
    EXPECT_EQ(tarvikPointColor(scene, p, 0.0, 10.0), tarvikRampColor(0.5, 14, false));

    // A global change makes the older override stale.
    scene.updateColorStyle(-1, [](QtSceneModel::SourceColorStyle& s) {
        s.mode = 5;
        s.colour = QColor(1, 2, 3);
    });
    p.source_index = 1;
    EXPECT_EQ(tarvikPointColor(scene, p, 0.0, 10.0), QColor(1, 2, 3));
}

// A source coloured by intensity in a scene coloured by elevation (and the
// other way round) is stretched over its own value, not over the metres or
// intensities of the global mode, which would paint it in one end colour.
TEST(DisplayColors, SourceStylesOfAnotherValueUseTheirOwnRange)
{
    QtSceneModel scene;
    scene.colorStretchMode = 0; // minimum to maximum
    for (int i = 0; i <= 100; ++i) {
        Point p = pointWith(static_cast<float>(i) * 0.25f, static_cast<std::uint32_t>(i % 2));
        p.intensity = static_cast<std::uint16_t>(100 + 4 * i);
        scene.points.push_back(p);
    }
    Point middle = pointWith(12.5f, 1);
    middle.intensity = 300;

    struct Case {
        int globalMode;
        int sourceMode;
        double globalLow, globalHigh; // the global mode's range
    };
    const std::vector<Case> cases = {{1, 2, 0.0, 25.0}, {2, 1, 100.0, 500.0}};
    for (const Case& k : cases) {
        scene.updateColorStyle(-1, [&](QtSceneModel::SourceColorStyle& s) { s.mode = k.globalMode; });
        double low = 0.0, high = 0.0;
        ASSERT_TRUE(scene.colorValueRange(low, high));
        EXPECT_DOUBLE_EQ(low, k.globalLow);
        EXPECT_DOUBLE_EQ(high, k.globalHigh);

        // Without a source style of the other value nothing more is computed.
        const PointColorRanges plain = tarvikPointColorRanges(scene, low, high);
        EXPECT_FALSE(plain.ownElevation || plain.ownIntensity) << k.globalMode;

        scene.updateColorStyle(1, [&](QtSceneModel::SourceColorStyle& s) { s.mode = k.sourceMode; });
        const PointColorRanges ranges = tarvikPointColorRanges(scene, low, high);
        EXPECT_EQ(ranges.ownIntensity, k.sourceMode == 2);
        EXPECT_EQ(ranges.ownElevation, k.sourceMode == 1);
        // Both the source's intensity 300 and its elevation 12.5 lie in the middle.
        EXPECT_EQ(tarvikPointColor(scene, middle, ranges), tarvikRampColor(0.5, 14, false)) << k.globalMode;
        Point global = middle;
        global.source_index = 0;
        global.z = 25.0f;
        global.intensity = 500;
        EXPECT_EQ(tarvikPointColor(scene, global, ranges), tarvikRampColor(1.0, 14, false)) << k.globalMode;
    }
}

TEST(DisplayColors, StyleEditsGrowTheListAndCountRevisions)
{
    QtSceneModel scene;
    scene.updateColorStyle(5, [](QtSceneModel::SourceColorStyle& s) { s.palette = 3; });
    ASSERT_EQ(scene.sourceColorStyles.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(scene.sourceColorStyles[i].valid);
        EXPECT_EQ(scene.sourceColorStyles[i].mode, 1);
        EXPECT_EQ(scene.sourceColorStyles[i].palette, 14);
    }
    EXPECT_TRUE(scene.sourceColorStyles[5].valid);

    const auto generation = scene.colorStyleGeneration;
    const auto revision = scene.colorRevision;
    scene.updateColorStyle(-1, [](QtSceneModel::SourceColorStyle& s) { s.palette = 2; });
    EXPECT_TRUE(scene.sourceColorStyles.empty());
    EXPECT_EQ(scene.colorStyleGeneration, generation + 1);
    EXPECT_EQ(scene.colorRevision, revision + 1);
    // The next per-source edit starts from the new global style.
    scene.updateColorStyle(0, [](QtSceneModel::SourceColorStyle& s) { s.reverse = true; });
    EXPECT_EQ(scene.colorStyleFor(0).palette, 2);
    EXPECT_TRUE(scene.colorStyleFor(0).reverse);

    EXPECT_THROW(scene.updateColorStyle(0, {}), std::bad_function_call);
    EXPECT_THROW(scene.updateColorStyle(-1, {}), std::bad_function_call);
    EXPECT_EQ(scene.colorRevision, revision + 2);
}

TEST(DisplayColors, PolygonContainsDropsRepeatedVertices)
{
    const std::vector<QPointF> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_TRUE(tarvikPolygonContains(5, 5, square));
    EXPECT_FALSE(tarvikPolygonContains(15, 5, square));
    std::vector<QPointF> closed = square;
    closed.push_back({0, 0});
    closed.insert(closed.begin() + 1, QPointF(1e-8, 0)); // near-duplicate
    EXPECT_TRUE(tarvikPolygonContains(5, 5, closed));

    const std::vector<QPointF> degenerate{{0, 0}, {10, 10}, {0, 0}};
    for (double x : {0.0, 1.0, 5.0})
        EXPECT_FALSE(tarvikPolygonContains(x, x, degenerate));
    EXPECT_FALSE(tarvikPolygonContains(1, 1, {{0, 0}, {5, 5}}));

    // Odd-even: the hole of a self-overlapping ring is outside.
    const std::vector<QPointF> twice{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0},
                                     {2, 2}, {8, 2},  {8, 8},   {2, 8}};
    EXPECT_FALSE(tarvikPolygonContains(5, 5, twice));
    EXPECT_TRUE(tarvikPolygonContains(1, 5, twice));
}

TEST(DisplayColors, PercentileInterpolatesBetweenNeighbours)
{
    std::vector<double> v;
    for (int i = 1; i <= 100; ++i)
        v.push_back(i);
    EXPECT_NEAR(tarvikPercentileSorted(v, 2.0), 2.98, 1e-12);
    EXPECT_NEAR(tarvikPercentileSorted(v, 98.0), 98.02, 1e-12);
    EXPECT_DOUBLE_EQ(tarvikPercentileSorted(v, -10.0), 1.0);
    EXPECT_DOUBLE_EQ(tarvikPercentileSorted(v, 250.0), 100.0);
    EXPECT_DOUBLE_EQ(tarvikPercentileSorted({4.0}, 50.0), 4.0);
}
