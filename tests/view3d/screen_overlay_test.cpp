// The screen overlay pass without OpenGL: its value rules, then the pass
// painted onto a plain image, where the pixels of each item are checked at the
// places its rules fix.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <memory>
#include <numbers>

#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "support/test_support.h"
#include "view3d/point_cloud_view.h"
#include "view3d/screen_overlay.h"

namespace tarvik {
namespace {

void expectColour(const QImage& image, int x, int y, const QColor& expected, int tolerance, const char* what)
{
    const QColor c = image.pixelColor(x, y);
    EXPECT_NEAR(c.red(), expected.red(), tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(c.green(), expected.green(), tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(c.blue(), expected.blue(), tolerance) << what << " at " << x << "," << y;
}

TEST(ScreenOverlayRules, InkScaleBarColourBarAndGrid)
{
    EXPECT_EQ(overlayInkColour(QColor(14, 17, 19)), QColor(245, 245, 245));
    EXPECT_EQ(overlayInkColour(QColor(200, 200, 200)), QColor(25, 25, 25));
    EXPECT_EQ(overlayInkColour(QColor(155, 155, 155)), QColor(245, 245, 245)); // not above 155
    EXPECT_EQ(overlayInkColour(QColor(156, 156, 156)), QColor(25, 25, 25));

    struct Nice {
        double target, value;
    };
    for (const Nice& c : {Nice{0.37, 0.2}, Nice{900, 500}, Nice{1, 1}, Nice{0.99, 0.5}, Nice{19.9, 10},
                          Nice{25, 20}, Nice{0, 1e-9}})
        EXPECT_NEAR(scaleBarValue(c.target), c.value, 1e-12 + 1e-12 * c.value) << "target " << c.target;

    SceneBounds box;
    box.add(0, 0, 0);
    box.add(100, 40, 10);
    // 120 pixels of an 800 x 600 view at zoom 2.4 over a 100-unit box.
    const double u = std::tan(std::numbers::pi / 8.0) * 2.0 * 2.4 * 100.0 * (800.0 / 600.0) / 800.0;
    const ScaleBarGeometry bar = scaleBarGeometry(box, 800, 600, 2.4, QPointF(0.04, 0.92));
    EXPECT_EQ(bar.value, 20.0);
    EXPECT_EQ(bar.length, static_cast<int>(20.0 / u));
    EXPECT_EQ(bar.x0, 32);
    EXPECT_EQ(bar.y0, 552);
    // Whatever the zoom, the bar stays within 45..180 pixels; zoom counts from 0.25.
    for (double zoom : {1e-7, 0.25, 1.0, 7.0, 1e6}) {
        const ScaleBarGeometry b = scaleBarGeometry(box, 640, 480, zoom, QPointF(0.5, 0.5));
        EXPECT_GE(b.length, 45);
        EXPECT_LE(b.length, 180);
    }
    EXPECT_EQ(scaleBarGeometry(box, 640, 480, 1e-7, {}).value, scaleBarGeometry(box, 640, 480, 0.25, {}).value);

    EXPECT_EQ(colourBarHeight(200), 90);
    EXPECT_EQ(colourBarHeight(1000), 170);
    EXPECT_EQ(colourBarHeight(503), 125);

    EXPECT_EQ(autoGridSpacing(740.0), 100.0); // 92.5 -> the first nice step not below it
    EXPECT_EQ(autoGridSpacing(80.0), 10.0);
    EXPECT_NEAR(autoGridSpacing(1.0), 0.2, 1e-12);
    EXPECT_EQ(autoGridSpacing(0.0), 1.0);

    EXPECT_EQ(frameGridTicks(0, 10, 0, 2), (std::vector<double>{2, 4, 6, 8})); // ends excluded
    EXPECT_TRUE(frameGridTicks(0, 5, 0, 10).empty()); // a step wider than the box
    EXPECT_TRUE(frameGridTicks(5, 5, 0, 1).empty());
    EXPECT_EQ(frameGridTicks(0, 1e6, 0, 1).size(), 200u);
}

TEST(ScreenOverlayRules, ScaleBarIsLabelledInMetresWhateverTheCloudsUnit)
{
    constexpr double kFoot = 0.3048;
    // The width of autzen_trim (1,180 ft, 359.7 m) held in feet, and the same
    // box in metres: the same picture, the same bar in metres.
    SceneBounds feet;
    feet.add(0, 0, 0);
    feet.add(1180.0, 564.0, 200.0);
    SceneBounds metres;
    metres.add(0, 0, 0);
    metres.add(1180.0 * kFoot, 564.0 * kFoot, 200.0 * kFoot);
    const double u = std::tan(std::numbers::pi / 8.0) * 2.0 * 1.0 * 1180.0 * (800.0 / 600.0) / 800.0; // ft a pixel
    const ScaleBarGeometry inFeet = scaleBarGeometry(feet, 800, 600, 1.0, QPointF(0.04, 0.92), kFoot);
    const ScaleBarGeometry inMetres = scaleBarGeometry(metres, 800, 600, 1.0, QPointF(0.04, 0.92));
    // 120 pixels are 195.5 ft, 59.6 m: a 50 m bar over 50 / 0.3048 ft.
    EXPECT_EQ(inFeet.value, 50.0);
    EXPECT_EQ(inFeet.length, static_cast<int>(50.0 / kFoot / u));
    EXPECT_EQ(scaleBarLabel(inFeet), QStringLiteral("50 m"));
    EXPECT_EQ(inMetres.value, 50.0);
    EXPECT_NEAR(inMetres.length, inFeet.length, 1);
    EXPECT_EQ(scaleBarLabel(inMetres), QStringLiteral("50 m"));
    // Taken as metres, the 195.5 ft would make a "100 m" bar: what the view
    // showed over feet before.
    EXPECT_EQ(scaleBarGeometry(feet, 800, 600, 1.0, QPointF(0.04, 0.92)).value, 100.0);
    // A unit that is not a positive number counts as a metre.
    EXPECT_EQ(scaleBarGeometry(feet, 800, 600, 1.0, {}, 0.0).value, 100.0);
    EXPECT_EQ(scaleBarGeometry(feet, 800, 600, 1.0, {}, std::nan("")).value, 100.0);
}

TEST(ScreenOverlayRules, TheViewGivesTheOverlayTheScenesUnit)
{
    // The view hands the overlay the metres a local unit measures, from the
    // CRS of the scene's first source (or the one the user assigned to it)
    // and the load scale.
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    TARVIK_REQUIRE_SHARED_FILE(conifer, "MixedConifer.laz");
    auto model = std::make_shared<QtSceneModel>();
    TarvikPointCloudView view(model, nullptr);
    SceneBounds bounds;
    bounds.add(0, 0, 0);
    bounds.add(1180.0, 564.0, 200.0);
    EXPECT_DOUBLE_EQ(view.screenOverlayInputs(bounds).metresPerUnit, 1.0); // no source: metres
    model->source_paths = {autzen};
    EXPECT_NEAR(view.screenOverlayInputs(bounds).metresPerUnit, 0.3048, 1e-12); // international feet
    model->scale = 2.0;
    EXPECT_NEAR(view.screenOverlayInputs(bounds).metresPerUnit, 0.1524, 1e-12);
    model->scale = 1.0;
    model->crsAssignments.insert(QString::fromStdString(autzen.string()), QStringLiteral("EPSG:32610"));
    EXPECT_DOUBLE_EQ(view.screenOverlayInputs(bounds).metresPerUnit, 1.0);
    model->crsAssignments.clear();
    model->source_paths = {conifer};
    EXPECT_DOUBLE_EQ(view.screenOverlayInputs(bounds).metresPerUnit, 1.0);
}

TEST(ScreenOverlayRules, MeasureTexts)
{
    PointCloud cloud;
    struct Case {
        int mode;
        std::vector<Vec3> points;
        const char* text;
    };
    const Case cases[] = {
        {3, {{0, 0, 0}, {0, 0, 5}}, "Horizontal: 0.00 m   \u0394Z: 5.00 m   Slope: 0.0%   Angle: 90.00\u00b0"},
        {3, {{0, 0, 10}, {3, 4, 5}}, "Horizontal: 5.00 m   \u0394Z: -5.00 m   Slope: -100.0%   Angle: 45.00\u00b0"},
        {1, {{0, 0, 10}, {1, 1, 4}}, "Vertical height: 6.00 m"},
        {2, {{0, 0, 0}, {3, 4, 12}}, "Horizontal: 5.00 m   Vertical: 12.00 m   3D distance: 13.00 m"},
        {0, {{0, 0, 0}, {3, 4, 12}}, ""},
        {4, {{0, 0, 7.5}}, "Point selected  Z=7.50 m"},
        {2, {{0, 0, 7.5}}, "Select second point   Z=7.50 m"},
        {1, {{0, 0, 7.5}}, "Select second point   Z=7.50 m"},
        {3, {{0, 0, 7.5}}, "Select second point   Z=7.50 m"},
        // The point a Point Query picked, once its box closed the mode: no
        // second point was asked for.
        {0, {{0, 0, 7.5}}, "Point selected  Z=7.50 m"},
        {2, {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(measureResultText(cloud, false, c.mode, c.points), QString::fromUtf8(c.text)) << c.text;

    // Lengths come back to metres through the scale; a single height through
    // the shift, unless heights above ground are shown.
    cloud.transform.scale = 2.0;
    cloud.transform.shift_z = -100.0;
    EXPECT_EQ(measureResultText(cloud, false, 1, {{0, 0, 0}, {0, 0, 8}}), QStringLiteral("Vertical height: 4.00 m"));
    EXPECT_EQ(measureResultText(cloud, false, 4, {{0, 0, 10}}), QStringLiteral("Point selected  Z=105.00 m"));
    EXPECT_EQ(measureResultText(cloud, true, 4, {{0, 0, 10}}), QStringLiteral("Point selected  Z=5.00 m"));
}

TEST(ScreenOverlayRules, PromptAttributionAxisAndLegend)
{
    EXPECT_EQ(quickClipPrompt(true), QStringLiteral("3D Clip: drag two opposite corners"));
    EXPECT_EQ(quickClipPrompt(false), QStringLiteral("3D Clip: click to add vertices, double-click to finish"));

    std::vector<RasterLayerRecord> rasters(4);
    rasters[0].earthImagery = true;
    rasters[0].imageryAttribution = QStringLiteral(" Imagery A ");
    rasters[1].earthImagery = true;
    rasters[1].imageryAttribution = QStringLiteral("  Imagery B\t");
    rasters[2].imageryAttribution = QStringLiteral("not imagery");
    rasters[3].earthImagery = true;
    rasters[3].imageryAttribution = QStringLiteral("hidden in 3D");
    rasters[3].visible3d = false;
    EXPECT_EQ(imageryAttributionText(rasters), QStringLiteral("Imagery B"));
    rasters[1].imageryAttribution = QStringLiteral("   ");
    EXPECT_EQ(imageryAttributionText(rasters), QStringLiteral("Imagery A"));
    rasters[0].visible = false;
    EXPECT_TRUE(imageryAttributionText(rasters).isEmpty());

    const QPointF o(48, 538);
    auto near = [](QPointF a, QPointF b) { return std::abs(a.x() - b.x()) < 1e-9 && std::abs(a.y() - b.y()) < 1e-9; };
    EXPECT_TRUE(near(orientationAxisEnd(o, 0, 0, {1, 0, 0}), QPointF(76, 538)));
    EXPECT_TRUE(near(orientationAxisEnd(o, 0, 0, {0, 1, 0}), QPointF(48, 510))); // north is up from above
    EXPECT_TRUE(near(orientationAxisEnd(o, 0, 0, {0, 0, 1}), o));
    EXPECT_TRUE(near(orientationAxisEnd(o, 0, -90, {0, 0, 1}), QPointF(48, 510)));
    EXPECT_TRUE(near(orientationAxisEnd(o, -90, 0, {1, 0, 0}), QPointF(48, 566))); // seen from the east

    // Legend: the last visible single-band raster, titled by its band
    // description or else its name; else the points in elevation or intensity.
    QtSceneModel model;
    EXPECT_FALSE(colourBarLegend(model).shown);
    model.points.resize(3);
    model.points[0].z = 10.0f;
    model.points[1].z = 20.0f;
    model.points[2].z = 30.0f;
    model.points[0].intensity = 100;
    model.points[2].intensity = 900;
    model.update_extent();
    model.transform.shift_z = -1000.0;
    model.colorStretchMode = 0;
    ColourBarLegend legend = colourBarLegend(model);
    ASSERT_TRUE(legend.shown);
    EXPECT_EQ(legend.title, QStringLiteral("Elevation (m)"));
    double low = 0, high = 0;
    ASSERT_TRUE(model.colorValueRange(low, high));
    EXPECT_EQ(legend.low, model.to_world_z(low));
    EXPECT_EQ(legend.high, model.to_world_z(high));
    EXPECT_EQ(legend.decimals, 1);
    model.normalizedDisplay = true;
    model.heightAboveGroundCloud = true;
    legend = colourBarLegend(model);
    EXPECT_EQ(legend.title, QStringLiteral("Height above ground (m)"));
    ASSERT_TRUE(model.colorValueRange(low, high));
    EXPECT_EQ(legend.high, model.to_world_length(high));
    model.colorMode = 2;
    legend = colourBarLegend(model);
    EXPECT_EQ(legend.title, QStringLiteral("Intensity"));
    EXPECT_EQ(legend.decimals, 0);
    model.colorMode = 3;
    EXPECT_FALSE(colourBarLegend(model).shown);

    RasterLayerRecord chm;
    chm.name = QStringLiteral("chm.tif");
    chm.scalar = true;
    chm.palette = -1;
    chm.reverse = true;
    chm.valueMin = 2.0;
    chm.valueMax = 38.0;
    RasterLayerRecord imagery; // a colour composite has no legend
    imagery.imagery = true;
    model.rasters = {chm, imagery};
    legend = colourBarLegend(model);
    ASSERT_TRUE(legend.shown);
    EXPECT_EQ(legend.title, QStringLiteral("chm.tif"));
    EXPECT_EQ(legend.palette, 0);
    EXPECT_TRUE(legend.reverse);
    EXPECT_EQ(legend.low, 2.0);
    EXPECT_EQ(legend.high, 38.0);
    model.rasters[0].bandDescription = QStringLiteral("Canopy height");
    EXPECT_EQ(colourBarLegend(model).title, QStringLiteral("Canopy height"));
}

// The pass painted onto an image with identity matrices: a local point
// (x, y, z) in [-1, 1] lands at (w (x + 1) / 2, h (1 - y) / 2).
struct OverlayImage : ::testing::Test {
    static constexpr int kW = 400;
    static constexpr int kH = 300;
    QtSceneModel model;
    ScreenOverlayInputs in;
    QColor background{14, 17, 19};

    OverlayImage()
    {
        in.width = kW;
        in.height = kH;
        for (int i = 0; i < 16; i += 5) {
            in.modelView[static_cast<std::size_t>(i)] = 1.0f;
            in.projection[static_cast<std::size_t>(i)] = 1.0f;
        }
        model.showOrientationAxis = false;
    }
    QImage paint()
    {
        QImage image(kW, kH, QImage::Format_ARGB32_Premultiplied);
        image.fill(background);
        QPainter painter(&image);
        paintScreenOverlay(painter, model, in);
        painter.end();
        return image;
    }
};

TEST_F(OverlayImage, NothingToShowLeavesTheBackground)
{
    const QImage image = paint();
    for (int y = 0; y < kH; y += 7)
        for (int x = 0; x < kW; x += 7)
            ASSERT_EQ(image.pixelColor(x, y), background) << x << "," << y;
}

TEST_F(OverlayImage, CrossAxisScaleBarAndColourBar)
{
    in.rightPressActive = true;
    model.showOrientationAxis = true;
    in.boundsValid = true;
    in.bounds.add(0, 0, 0);
    in.bounds.add(100, 100, 20);
    in.zoom = 2.4;
    model.showColorBar = true;
    model.points.resize(2);
    model.points[1].z = 20.0f;
    model.update_extent();
    QImage image = paint();

    // The cross: ink over a dark outline at the centre, nothing 20 px away.
    EXPECT_GT(image.pixelColor(kW / 2 + 6, kH / 2).lightness(), 150);
    EXPECT_GT(image.pixelColor(kW / 2, kH / 2 - 6).lightness(), 150);
    EXPECT_EQ(image.pixelColor(kW / 2 + 20, kH / 2 + 20), background);

    // The X arm of the axis starts at (48, h - 62).
    const QPointF o(48, kH - 62);
    const QPointF x = orientationAxisEnd(o, in.yawDeg, in.pitchDeg, {1, 0, 0});
    const QPointF mid = (o + x) / 2.0;
    EXPECT_GT(image.pixelColor(mid.toPoint()).red(), 150);

    // The scale bar in ink along its line.
    const ScaleBarGeometry bar = scaleBarGeometry(in.bounds, kW, kH, in.zoom, model.scaleBarAnchor);
    expectColour(image, bar.x0 + bar.length / 2, bar.y0, QColor(245, 245, 245), 0, "scale bar");
    expectColour(image, bar.x0 + bar.length / 2, bar.y0 - 1, QColor(245, 245, 245), 0, "scale bar");
    expectColour(image, bar.x0 + bar.length / 2, bar.y0 + 3, background, 0, "below the scale bar");

    // The colour bar: 64 bands, the high end of the ramp on top.
    const int left = static_cast<int>(kW * 0.9);
    const int top = static_cast<int>(kH * 0.23);
    const int barHeight = colourBarHeight(kH);
    for (int j : {1, 32, 62}) {
        const int y = top + (barHeight * j) / 64;
        expectColour(image, left + 8, y, tarvikRampColor(1.0 - (j + 0.5) / 64.0, 14, false), 0, "colour band");
    }

    // Without bounds (and with the fly camera) the bars go; the axis stays.
    in.flyCamera = true;
    image = paint();
    expectColour(image, bar.x0 + bar.length / 2, bar.y0, background, 0, "no scale bar with the fly camera");
    expectColour(image, left + 8, top + barHeight / 2, tarvikRampColor(1.0 - 32.5 / 64.0, 14, false), 0,
                 "colour bar stays");
    in.boundsValid = false;
    image = paint();
    expectColour(image, left + 8, top + barHeight / 2, background, 0, "no colour bar without bounds");
    EXPECT_GT(image.pixelColor(mid.toPoint()).red(), 150);
}

TEST_F(OverlayImage, MeasureLineAndMarkers)
{
    in.matricesValid = true;
    in.measureMode = 2;
    in.measurePoints = {{-0.5, 0, 0}, {0.5, 0, 0}};
    QImage image = paint();
    const QColor yellow(255, 225, 80);
    expectColour(image, 100, 150, yellow, 0, "marker A");
    expectColour(image, 300, 150, yellow, 0, "marker B");
    expectColour(image, 200, 150, yellow, 0, "measure line");
    expectColour(image, 200, 149, yellow, 0, "measure line");
    expectColour(image, 200, 151, QColor(0, 0, 0), 40, "measure line outline");
    expectColour(image, 100, 144, QColor(0, 0, 0), 60, "marker outline");

    // B outside the depth range: no marker and no line, A stays.
    in.measurePoints[1][2] = 2.0;
    image = paint();
    expectColour(image, 100, 150, yellow, 0, "marker A");
    expectColour(image, 300, 150, background, 0, "no marker B");
    expectColour(image, 200, 150, background, 0, "no line");

    // Without recorded matrices only the result text is drawn.
    in.matricesValid = false;
    in.measurePoints[1][2] = 0.0;
    image = paint();
    expectColour(image, 100, 150, background, 0, "no marker without matrices");
    int textPixels = 0;
    for (int y = 30; y < 52; ++y)
        for (int x = 100; x < 300; ++x)
            textPixels += image.pixelColor(x, y).red() > 120 && image.pixelColor(x, y).blue() < 120;
    EXPECT_GT(textPixels, 20) << "result text at (100, 48)";
}

TEST_F(OverlayImage, CoordinateFrameGridAndDimensions)
{
    // The unit box around the origin spans x 100..300 and y 75..225 on the image.
    in.boundsValid = true;
    in.bounds.add(-0.5, -0.5, -0.5);
    in.bounds.add(0.5, 0.5, 0.5);
    in.matricesValid = true;
    model.showScaleBar = false;
    model.showCoordinateFrame = true;
    model.gridSpacing = 0.25;
    auto marked = [](const QImage& image, int x0, int x1, int y0, int y1, const QColor& bg) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += image.pixelColor(x, y) != bg;
        return n;
    };
    QImage image = paint();
    EXPECT_GT(marked(image, 99, 101, 80, 200, background), 150) << "left edge of the box";
    EXPECT_EQ(marked(image, 149, 152, 80, 200, background), 0) << "no grid unless asked";
    EXPECT_GT(marked(image, 18, 220, 58, 72, background), 40) << "dimensions at (18, 70)";

    model.showFrameGrid = true;
    image = paint();
    // x ticks at -0.25, 0 and 0.25 (the ends excluded): dotted floor lines.
    for (int x : {150, 200, 250})
        EXPECT_GT(marked(image, x - 1, x + 1, 80, 200, background), 20) << "grid line at x " << x;
    EXPECT_EQ(marked(image, 120, 148, 155, 185, background), 0) << "between grid lines";
    EXPECT_GT(marked(image, 120, 148, 149, 151, background), 10) << "the y grid line at y 0";

    model.showDatasetDimensions = false;
    model.showAxisLabels = false;
    model.showCoordinateFrame = false;
    image = paint();
    EXPECT_EQ(marked(image, 0, kW, 0, kH, background), 0) << "frame off: nothing";
}

TEST_F(OverlayImage, QuickClipOutlineAndAttributionBox)
{
    in.quickClipRectangleMode = true;
    in.quickClipDragging = true;
    in.quickClipRectStart = QPointF(150, 100);
    in.quickClipRectEnd = QPointF(50, 40); // any two corners
    RasterLayerRecord imagery;
    imagery.earthImagery = true;
    imagery.imageryAttribution = QStringLiteral("Imagery \u00a9 Example");
    model.rasters.push_back(imagery);
    background = QColor(255, 255, 255);
    const QImage image = paint();

    // Fill (255, 210, 60, 40) over white.
    const double a = 40.0 / 255.0;
    expectColour(image, 100, 70, QColor(255, static_cast<int>(210 * a + 255 * (1 - a) + 0.5),
                                        static_cast<int>(60 * a + 255 * (1 - a) + 0.5)),
                 2, "clip rectangle fill");
    expectColour(image, 100, 120, background, 0, "outside the rectangle");
    int promptPixels = 0;
    for (int y = kH - 30; y < kH - 14; ++y)
        for (int x = 18; x < 200; ++x)
            promptPixels += image.pixelColor(x, y) != background;
    EXPECT_GT(promptPixels, 20) << "prompt at (18, h - 16)";

    // The attribution box ends 8 px from the bottom-right corner.
    const double b = 205.0 / 255.0;
    const QColor boxColour(static_cast<int>(20 * b + 255 * (1 - b) + 0.5), static_cast<int>(24 * b + 255 * (1 - b) + 0.5),
                           static_cast<int>(28 * b + 255 * (1 - b) + 0.5));
    expectColour(image, kW - 8, kH - 8, boxColour, 2, "attribution box corner");
    expectColour(image, kW - 7, kH - 8, background, 0, "right of the attribution box");
    expectColour(image, kW - 8, kH - 7, background, 0, "below the attribution box");

    // A polygon with one vertex shows a small circle; the prompt follows the mode.
    in.quickClipRectangleMode = false;
    in.quickClipPolygonMode = true;
    in.quickClipVertices = {QPointF(300, 60)};
    const QImage polygon = paint();
    EXPECT_NE(polygon.pixelColor(303, 60), background);
    EXPECT_EQ(polygon.pixelColor(100, 70), background);
}

// The colour bar of the points names the z unit of their source: elevations
// and heights of a cloud in feet are shown in feet.
TEST(ScreenOverlayRules, PointColourBarNamesTheSourceZUnit)
{
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    QtSceneModel model;
    model.points.resize(2);
    model.points[0].z = 10.0f;
    model.points[1].z = 30.0f;
    model.update_extent();
    model.source_paths = {autzen};
    EXPECT_EQ(colourBarLegend(model).title, QStringLiteral("Elevation (ft)"));
    model.normalizedDisplay = true;
    model.heightAboveGroundCloud = true;
    EXPECT_EQ(colourBarLegend(model).title, QStringLiteral("Height above ground (ft)"));
    model.crsAssignments.insert(QString::fromStdString(autzen.string()), QStringLiteral("EPSG:32610"));
    EXPECT_EQ(colourBarLegend(model).title, QStringLiteral("Height above ground (m)"));
}

} // namespace
} // namespace tarvik
