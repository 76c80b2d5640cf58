// What the 2D map paints: the budget and splat arithmetic, the Catalog badge
// and legend texts, and pictures of points, rasters, vectors, the scale bar
// and the live basemap from a fake tile server, grabbed offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include <cmath>
#include <functional>
#include <memory>

#include "app/theme.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "support/gui/artefacts.h"
#include "support/test_support.h"
#include "views/fake_tile_server.h"
#include "views/map_canvas.h"
#include "views/map_helpers.h"
#include "views/map_painting.h"

namespace tarvik {
namespace {

// Polls in steps of 10 ms until the condition holds or the time is up. QTest::qWait runs the event
// loop meanwhile, so timers and network replies can arrive; a plain sleep would block them.
bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QTest::qWait(10);
    // The condition is evaluated once more after the loop, so one that came true during the last
    // wait still counts. It is called repeatedly and should have no side effects.
    return done();
}

// Rebuilds the pixel as an opaque colour. QColor equality compares alpha too, so without this step
// a picture with partial alpha would not equal the three-value colours the tests expect.
QColor rgbAt(const QImage& image, int x, int y)
{
    // Coordinates count image pixels. They equal widget coordinates at a device pixel ratio of 1,
    // which the fixed positions in the picture tests rely on.
    const QColor c = image.pixelColor(x, y);
    return QColor(c.red(), c.green(), c.blue());
}

// --- Arithmetic --------------------------------------------------------------------------------------

TEST(MapPaintingMaths, BudgetAndStride)
{
    // Span equal to the visible width: the base budget.
    MapPointBudget b = tarvikMapPointBudget(10'000'000, 800.0, 800, 1.0, false);
    // 800 units at 1 unit per pixel cover 800 px, exactly the visible width, so the ratio is 1.
    // The stride is the quotient rounded down: 10,000,000 / 180,000 = 55.6 gives 55. A cap of 0
    // means that no cap applies.
    EXPECT_EQ(b.budget, 180'000u);
    EXPECT_EQ(b.cap, 0u);
    EXPECT_EQ(b.stride, 55u);
    // Six times narrower than the data: up to 1,080,000.
    b = tarvikMapPointBudget(10'000'000, 4800.0, 800, 1.0, false);
    // 4800 px of data over 800 visible px is a ratio of 6, and 6 * 180,000 = 1,080,000. The stride
    // becomes 10,000,000 / 1,080,000 = 9.3, rounded down to 9.
    EXPECT_EQ(b.budget, 1'080'000u);
    EXPECT_EQ(b.stride, 9u);
    // Moving: at most 250,000.
    b = tarvikMapPointBudget(10'000'000, 4800.0, 800, 1.0, true);
    // While moving, the cap and not the larger budget sets the stride: 10,000,000 / 250,000 = 40.
    EXPECT_EQ(b.cap, 250'000u);
    EXPECT_EQ(b.stride, 40u);
    // Zoomed far out: the floor of 120,000; a small cloud is drawn whole.
    EXPECT_EQ(tarvikMapPointBudget(10'000'000, 1.0, 800, 1000.0, false).budget, 120'000u);
    EXPECT_EQ(tarvikMapPointBudget(50'000, 800.0, 800, 1.0, false).stride, 1u);
    // No points, no width and a zero scale together must still give 1, because a loop that steps
    // by a stride of 0 would never advance.
    EXPECT_EQ(tarvikMapPointBudget(0, 800.0, 0, 0.0, true).stride, 1u);
}

TEST(MapPaintingMaths, KernelAndBlend)
{
    // A size that comes to about one device pixel gives just the centre offset, so the point
    // covers its own pixel and no neighbour.
    EXPECT_EQ(tarvikMapSplatKernel(1.2, 1.0), std::vector<QPoint>{QPoint(0, 0)});
    // Vector equality also compares order, so the expected offsets are listed row by row from the
    // top, and from left to right within a row.
    const std::vector<QPoint> cross{QPoint(0, -1), QPoint(-1, 0), QPoint(0, 0), QPoint(1, 0), QPoint(0, 1)};
    EXPECT_EQ(tarvikMapSplatKernel(2.0, 1.0), cross);
    // Size 10 at ratio 2: radius 9 device pixels, a disc of the right area.
    const std::vector<QPoint> disc = tarvikMapSplatKernel(10.0, 2.0);
    // 3.14159 * 81 is about 254 pixels. The tolerance of 20 allows for the stepped edge of a disc
    // drawn on whole pixels.
    EXPECT_NEAR(static_cast<double>(disc.size()), 3.14159 * 81, 20.0);

    const std::uint32_t old = 0xFF102030u;
    const std::uint32_t out = tarvikMapBlendPixel(old, 200, 100, 50, 128);
    // Source-over blending in integers, where adding 127 before dividing by 255 rounds to nearest.
    // For red: 16 * 127 + 200 * 128 + 127 = 27,759, and 27,759 / 255 gives 108.
    EXPECT_EQ(qRed(out), (0x10 * 127 + 200 * 128 + 127) / 255);
    EXPECT_EQ(qGreen(out), (0x20 * 127 + 100 * 128 + 127) / 255);
    EXPECT_EQ(qBlue(out), (0x30 * 127 + 50 * 128 + 127) / 255);
    EXPECT_EQ(qAlpha(out), 255);
    // Over a fully transparent pixel the result takes just the alpha of the new colour: (255 * 128
    // + 127) / 255 = 128. Over an opaque pixel, as above, it stays at 255.
    EXPECT_EQ(qAlpha(tarvikMapBlendPixel(0u, 200, 100, 50, 128)), (255 * 128 + 127) / 255);
}

TEST(MapPaintingMaths, CatalogBadgesAndLegend)
{
    struct Case {
        int state;
        double progress;
        bool collecting;
        int phase;
        double fraction;
        int percent;
    };
    // The rows for state 1 agree with 95 * 0.4 = 38 when not collecting, 85 * 0.4 = 34 in
    // collecting phase 1 and 85 + 10 * 0.4 = 89 in phase 2. Progress 7.0 is clamped to 1 and gives
    // 95. In state 5 the fraction 0.6 gives 95 + 5 * 0.6 = 98, a full fraction stops at 99, and
    // -2.0 is clamped to 0. State 3 gives -1, and the unknown state 9 gives 0.
    const Case cases[] = {
        {0, 0.5, false, 1, 0.0, 0},    {1, 0.4, false, 1, 0.0, 38},  {1, 0.4, true, 1, 0.0, 34},
        {1, 0.4, true, 2, 0.0, 89},    {1, 7.0, false, 1, 0.0, 95},  {2, 0.0, false, 1, 0.0, 100},
        {3, 0.9, false, 1, 0.0, -1},   {4, 0.1, false, 1, 0.0, 85},  {5, 0.0, false, 3, 0.6, 98},
        {5, 0.0, false, 3, 1.0, 99},   {5, 0.0, false, 3, -2.0, 95}, {9, 0.5, false, 1, 0.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikCatalogBadgePercent(c.state, c.progress, c.collecting, c.phase, c.fraction), c.percent)
            << "state " << c.state;
    // A negative percentage, as state 3 returns above, turns into an exclamation mark and not into
    // a number.
    EXPECT_EQ(tarvikCatalogBadgeText(-1), QStringLiteral("!"));
    EXPECT_EQ(tarvikCatalogBadgeText(42), QStringLiteral("42%"));
    EXPECT_EQ(tarvikCatalogStateColor(3), QColor(215, 55, 55));
    // 17 is not a known state, so this pins the neutral grey used as the fallback.
    EXPECT_EQ(tarvikCatalogStateColor(17), QColor(140, 148, 156));
    EXPECT_EQ(tarvikCatalogBadgeRadius(10.0), 15.0);
    // A radius of 15 needs 2 * 15 + 6 = 36 px of tile. The limit is inclusive: 35.9 fails and 36.0
    // passes.
    EXPECT_FALSE(tarvikCatalogBadgeFits(15.0, 35.9));
    EXPECT_TRUE(tarvikCatalogBadgeFits(15.0, 36.0));
    EXPECT_EQ(tarvikCatalogLegendStatusText(QStringLiteral("Tiles"), 40), QStringLiteral("Progress: 40%\nTiles"));
    // A negative percentage leaves out the progress line, while an empty status gives an empty
    // text even when a percentage is known.
    EXPECT_EQ(tarvikCatalogLegendStatusText(QStringLiteral("Tiles"), -1), QStringLiteral("Tiles"));
    EXPECT_EQ(tarvikCatalogLegendStatusText(QString(), 40), QString());
}

TEST(MapPaintingMaths, ScaleBarAndFeatureShapes)
{
    // The lengths are round numbers that keep the bar near 100 px. At 0.5, 1.0 and 0.02 units per
    // pixel they come to exactly 100 px.
    EXPECT_DOUBLE_EQ(tarvikScaleBarLength(0.5), 50.0);
    EXPECT_DOUBLE_EQ(tarvikScaleBarLength(1.0), 100.0);
    EXPECT_DOUBLE_EQ(tarvikScaleBarLength(0.02), 2.0);
    // 100 px would be 300 units here, which is not one of the round lengths, so the bar drops to
    // 200 units, about 67 px.
    EXPECT_DOUBLE_EQ(tarvikScaleBarLength(3.0), 200.0);
    // A closed ring whose bounds are at most 8 px on both sides counts as small. One pixel more in
    // width, as in the next check, makes it a full polygon.
    EXPECT_EQ(tarvikMapFeatureShape(true, 3, QRectF(0, 0, 8, 8)), MapFeatureShape::SmallRing);
    EXPECT_EQ(tarvikMapFeatureShape(true, 3, QRectF(0, 0, 9, 8)), MapFeatureShape::Polygon);
    EXPECT_EQ(tarvikMapFeatureShape(false, 1, QRectF()), MapFeatureShape::Dot);
    // The small-size rule is for closed rings: an open line stays a polyline even when its bounds
    // are a single pixel.
    EXPECT_EQ(tarvikMapFeatureShape(false, 2, QRectF(0, 0, 1, 1)), MapFeatureShape::Polyline);
    // Without vertices there is nothing to draw, whatever the closed flag says.
    EXPECT_EQ(tarvikMapFeatureShape(true, 0, QRectF()), MapFeatureShape::Nothing);
}

// A bar labelled in metres spans that many metres of map, whatever unit the CRS counts in.
TEST(MapPaintingMaths, ScaleBarSpansItsMetresInMapUnits)
{
    struct Case {
        double unitsPerPixel;
        double metresPerUnit;
        double metres;
        double mapUnits;
    };
    const double foot = 0.3048006096012192; // US survey foot
    // In the second row a pixel is 1 / foot feet, which is 1 m, so the bar is 100 m as in the
    // first. In the third a pixel is 2 * 0.3048 = 0.61 m: 100 m would take 164 px, so the bar is
    // 50 m, 82 px long.
    const Case cases[] = {
        {1.0, 1.0, 100.0, 100.0},
        {1.0 / foot, foot, 100.0, 100.0 / foot},        // 100 m = 328.08 ft
        {2.0, 0.3048, 50.0, 50.0 / 0.3048},             // 0.61 m a pixel
        {1.0, 0.0, 100.0, 100.0},                       // no usable unit: metres
    };
    for (const Case& c : cases) {
        const ScaleBarSpan span = tarvikScaleBarSpan(c.unitsPerPixel, c.metresPerUnit);
        // The metres are a picked round number and must match to floating-point precision. The map
        // units come out of a division and get a small tolerance.
        EXPECT_DOUBLE_EQ(span.metres, c.metres) << c.unitsPerPixel << " " << c.metresPerUnit;
        EXPECT_NEAR(span.mapUnits, c.mapUnits, 1e-9) << c.unitsPerPixel << " " << c.metresPerUnit;
    }
    // Checks the conversion against a written-out number, so a mistake shared by the table and the
    // function would still show: 100 / 0.3048006 = 328.083.
    EXPECT_NEAR(tarvikScaleBarSpan(1.0 / foot, foot).mapUnits, 328.08, 0.005);
}

TEST(MapPaintingMaths, MetresPerMapUnitFollowTheSourceCrs)
{
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    TARVIK_REQUIRE_SHARED_FILE(conifer, "MixedConifer.laz");
    QtSceneModel scene;
    // With no sources the scene counts in metres. These defaults are the baseline for the changes
    // below.
    EXPECT_DOUBLE_EQ(tarvikSceneMetresPerUnit(scene), 1.0);
    EXPECT_EQ(tarvikSceneElevationUnit(scene), "m");
    // Setting the path is enough: no points are loaded here, so the unit has to come from the
    // source file itself.
    scene.source_paths = {autzen};
    EXPECT_NEAR(tarvikSceneMetresPerUnit(scene), 0.3048, 1e-9); // the CRS counts in feet
    EXPECT_EQ(tarvikSceneElevationUnit(scene), "ft");           // and so do its heights
    // The scale multiplies source coordinates, so a map unit then covers less ground: 0.3048 / 2 =
    // 0.1524 m.
    scene.scale = 2.0;
    EXPECT_NEAR(tarvikSceneMetresPerUnit(scene), 0.1524, 1e-9);
    scene.scale = 1.0;
    // A CRS assigned to the path overrides the one in the file. EPSG:32610 is a UTM zone in
    // metres, so both the factor and the height unit switch. The scale had to go back to 1 first,
    // or the result would be 0.5.
    scene.crsAssignments.insert(QString::fromStdString(autzen.string()), QStringLiteral("EPSG:32610"));
    EXPECT_DOUBLE_EQ(tarvikSceneMetresPerUnit(scene), 1.0);
    EXPECT_EQ(tarvikSceneElevationUnit(scene), "m");
    scene.crsAssignments.clear();
    scene.source_paths = {conifer};
    EXPECT_DOUBLE_EQ(tarvikSceneMetresPerUnit(scene), 1.0);
}

// --- Pictures ----------------------------------------------------------------------------------------

Point pointAt(float x, float y, float z)
{
    // Fields not set here, such as intensity and source_index, keep the defaults of Point. A test
    // that needs them sets them on the returned copy.
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

// Fixture for the picture tests. Test and canvas share one scene, so a test edits scene fields
// directly and the next grab has to show the change.
struct MapPicture : ::testing::Test {
    // Must be declared before the canvas: members are initialised in declaration order and the
    // canvas is constructed from this pointer.
    std::shared_ptr<QtSceneModel> scene = std::make_shared<QtSceneModel>();
    TarvikMapCanvas canvas{scene, nullptr};
    // The background of the dark theme, which the tests expect to be active. A test that changes
    // the theme has to restore it.
    const QColor background{34, 38, 42};

    MapPicture()
    {
        // The fixed pixel positions in the tests depend on this size: 800 x 600 puts the centre at
        // (400, 300).
        canvas.resize(800, 600);
        // Starts from the ordinary point pass. Tests of the canopy pass switch it on themselves.
        scene->planViewCanopy = false;
    }
    // A fixed view: (0, 0) at the widget centre (400, 300).
    void fixView(double unitsPerPixel)
    {
        canvas.view.centerX = 0.0;
        canvas.view.centerY = 0.0;
        canvas.view.unitsPerPixel = unitsPerPixel;
        // Marks the view as already set, so that painting keeps these values and does not fit the
        // view to the data. MixedConiferColouredByHeight skips fixView to get that fit.
        canvas.view.viewInitialized = true;
    }
    // QWidget::grab renders the widget synchronously, so no window has to be shown and no paint
    // event awaited.
    QImage picture() { return canvas.grab().toImage(); }
};

TEST_F(MapPicture, EmptySceneBackgroundThemesAndScaleBar)
{
    fixView(0.5);
    QImage image = picture();
    EXPECT_EQ(rgbAt(image, 300, 200), background);
    EXPECT_EQ(rgbAt(image, 5, 5), background);
    // The 50 m bar at 0.5 units per pixel: 100 px from (18, h - 28).
    const int y0 = 600 - 28;
    EXPECT_EQ(rgbAt(image, 18, y0), QColor(Qt::white));
    EXPECT_EQ(rgbAt(image, 60, y0), QColor(Qt::white));
    // The bar runs over columns 18 to 118, so 117 still lies on the line and 122 is clear of the
    // end tick.
    EXPECT_EQ(rgbAt(image, 117, y0), QColor(Qt::white));
    EXPECT_EQ(rgbAt(image, 118, y0 - 4), QColor(Qt::white)); // the end tick
    EXPECT_EQ(rgbAt(image, 122, y0), background);

    tarvikApplyTheme(QStringLiteral("Light"));
    // Drops the cached picture, which was painted in the dark colours, so that the next grab
    // builds one in the new theme.
    canvas.mapImageValid = false;
    image = picture();
    // The theme belongs to the whole application, so it is restored at once. The checks below read
    // the picture already grabbed in the light theme.
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    EXPECT_EQ(rgbAt(image, 300, 200), QColor(232, 236, 240));
    EXPECT_EQ(rgbAt(image, 60, y0), QColor(40, 44, 50));
}

TEST_F(MapPicture, SingleColourPointAtTheCentre)
{
    scene->adopt_points({pointAt(0, 0, 5)});
    // Mode 5 paints every point in one fixed colour, (80, 190, 255), so the checks do not depend
    // on a ramp or a stretch.
    scene->colorMode = 5;
    scene->pointSize = 1.0;
    fixView(1.0);
    const QImage image = picture();
    test::saveArtefact(image, QStringLiteral("map_single_point"));
    EXPECT_EQ(image.pixelColor(400, 300), QColor(80, 190, 255));
    EXPECT_EQ(rgbAt(image, 401, 300), background);
    EXPECT_EQ(rgbAt(image, 400, 301), background);

    // Size 2: a five-pixel cross.
    scene->pointSize = 2.0;
    const QImage cross = picture();
    for (const QPoint& o : {QPoint(0, 0), QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)})
        EXPECT_EQ(cross.pixelColor(QPoint(400, 300) + o), QColor(80, 190, 255));
    // The empty diagonal neighbour tells the cross from a filled 3 x 3 square.
    EXPECT_EQ(rgbAt(cross, 401, 301), background);

    // Hidden points draw nothing.
    scene->pointCloudVisible = false;
    EXPECT_EQ(rgbAt(picture(), 400, 300), background);
}

TEST_F(MapPicture, ElevationColoursFollowTheRamp)
{
    std::vector<Point> points;
    // Point i sits at x = -50 + i with height i, so it lands on column 350 + i of row 300. Point
    // 20, for example, is at column 370 with height 20.
    for (int i = 0; i < 100; ++i)
        points.push_back(pointAt(static_cast<float>(-50 + i), 0.0f, static_cast<float>(i)));
    scene->adopt_points(std::move(points));
    scene->colorMode = 1;
    scene->pointSize = 1.0;
    fixView(1.0);
    const QImage image = picture();
    double low = 0, high = 1;
    // The range comes from the same function the map uses, so the test checks the colouring
    // without fixing the limits of the stretch.
    tarvikMapColorStretch(*scene, low, high);
    EXPECT_LT(low, high);
    for (int i : {0, 20, 50, 99}) {
        const QColor expected = tarvikRampColorInRange(i, scene->paletteIndex, scene->reversePalette, low, high);
        EXPECT_EQ(rgbAt(image, 350 + i, 300), QColor(expected.red(), expected.green(), expected.blue())) << i;
    }
    // Guards against a ramp that gives one colour throughout, which the comparisons above would
    // accept.
    EXPECT_NE(rgbAt(image, 350, 300), rgbAt(image, 449, 300));
    EXPECT_EQ(rgbAt(image, 400, 310), background);
}

// A file coloured by intensity in an elevation scene spreads its intensities
// over the ramp; stretched over the metres of the scene it was one colour.
TEST_F(MapPicture, SourceColouredByIntensityUsesTheIntensityRange)
{
    // One row: even columns belong to file 0, odd ones to file 1.
    std::vector<Point> points;
    for (int i = 0; i < 100; ++i) {
        Point p = pointAt(static_cast<float>(-50 + i), 0.0f, static_cast<float>(i) * 0.25f);
        // Intensities run from 100 to 496 while the heights stay between 0 and 24.75. The two
        // ranges do not overlap, so using the wrong one shows clearly.
        p.intensity = static_cast<std::uint16_t>(100 + 4 * i);
        p.source_index = static_cast<std::uint32_t>(i % 2);
        points.push_back(p);
    }
    scene->adopt_points(std::move(points));
    scene->colorMode = 1;
    scene->pointSize = 1.0;
    // Gives file 1 its own mode, intensity, while the scene and file 0 stay on elevation.
    scene->updateColorStyle(1, [](QtSceneModel::SourceColorStyle& s) { s.mode = 2; });
    fixView(1.0);
    const QImage image = picture();
    test::saveArtefact(image, QStringLiteral("map_source_intensity"));
    double low = 0, high = 1;
    tarvikMapColorStretch(*scene, low, high);
    const PointColorRanges ranges = tarvikPointColorRanges(*scene, low, high);
    // The expected colours below use the intensity limits, which mean something only if a separate
    // intensity range was worked out.
    ASSERT_TRUE(ranges.ownIntensity);
    for (int i : {1, 21, 51, 99}) {
        const QColor expected = tarvikRampColorInRange(100 + 4 * i, scene->paletteIndex, scene->reversePalette,
                                                       ranges.intensityLow, ranges.intensityHigh);
        EXPECT_EQ(rgbAt(image, 350 + i, 300), QColor(expected.red(), expected.green(), expected.blue())) << i;
    }
    // These columns hold intensities 104, 304 and 496. Measured against heights of at most 24.75
    // they would all lie past the top of the ramp and look alike.
    EXPECT_NE(rgbAt(image, 351, 300), rgbAt(image, 449, 300));
    EXPECT_NE(rgbAt(image, 351, 300), rgbAt(image, 401, 300));
    // The other file keeps the elevation colours of the scene.
    for (int i : {0, 50, 98}) {
        const QColor expected =
            tarvikRampColorInRange(i * 0.25, scene->paletteIndex, scene->reversePalette, low, high);
        EXPECT_EQ(rgbAt(image, 350 + i, 300), QColor(expected.red(), expected.green(), expected.blue())) << i;
    }
}

TEST_F(MapPicture, PlanViewCanopyKeepsTheHighestVisiblePoint)
{
    // The high point first, so that the normal pass (later covers earlier)
    // shows the low one.
    scene->adopt_points({pointAt(0.5f, -0.5f, 30.0f), pointAt(0.0f, 0.0f, 2.0f), pointAt(-400, -300, 0), pointAt(400, 300, 40)});
    // (The far corners keep the zoom-out limit above one unit per pixel.)
    scene->colorMode = 1;
    scene->pointSize = 1.0;
    // A user range of 0 to 40 fixes the stretch, so the expected colours stay the same when the
    // filter later removes points.
    scene->colorStretchMode = 3;
    scene->stretchUserMin = 0.0;
    scene->stretchUserMax = 40.0;
    fixView(1.0);
    double low = 0, high = 1;
    tarvikMapColorStretch(*scene, low, high);
    const auto colourOf = [&](double z) {
        const QColor c = tarvikRampColorInRange(z, scene->paletteIndex, scene->reversePalette, low, high);
        return QColor(c.red(), c.green(), c.blue());
    };
    // If both heights had the same colour, the checks below could not tell which point was drawn.
    ASSERT_NE(colourOf(30.0), colourOf(2.0));

    const QImage normal = picture();
    // Both fall on pixel (400, 300): (0.5, -0.5) projects to (400.5, 300.5).
    EXPECT_EQ(rgbAt(normal, 400, 300), colourOf(2.0));

    scene->planViewCanopy = true;
    QImage canopy = picture();
    EXPECT_EQ(rgbAt(canopy, 400, 300), colourOf(30.0));
    // Counts pixels in the low point's colour in a 5 x 5 window, so that it cannot show up beside
    // the high point either.
    int lowColoured = 0;
    for (int y = 298; y <= 302; ++y)
        for (int x = 398; x <= 402; ++x)
            lowColoured += rgbAt(canopy, x, y) == colourOf(2.0);
    EXPECT_EQ(lowColoured, 0);

    // A point the visibility rule rejects never wins its cell.
    scene->setFilterMode(3);
    scene->rangeMin = -1.0;
    scene->rangeMax = 10.0;
    // The limits are written straight to their fields, so the revision is raised by hand to mark
    // the cached picture as outdated.
    scene->filterRevision++;
    canopy = picture();
    EXPECT_EQ(rgbAt(canopy, 400, 300), colourOf(2.0));
}

TEST_F(MapPicture, RasterUnderPointsAndVectorOutlinesOnTop)
{
    RasterLayerRecord raster;
    // 8 x 8 cells of 100 units, the middle four red: red over -100..100.
    raster.image = QImage(8, 8, QImage::Format_ARGB32);
    raster.image.fill(Qt::transparent);
    // The 8 cells span 800 units, so cell 3 covers -100 to 0 and cell 4 covers 0 to 100, on both
    // axes.
    for (int y = 3; y <= 4; ++y)
        for (int x = 3; x <= 4; ++x)
            raster.image.setPixelColor(x, y, QColor(200, 30, 30));
    raster.minX = -400;
    raster.maxX = 400;
    raster.minY = -400;
    raster.maxY = 400;
    raster.hasExtent = true;
    scene->rasters.push_back(raster);

    VectorLayerRecord vectors;
    vectors.lineColor = QColor(20, 230, 20);
    vectors.lineWidth = 3.0;
    vectors.fill = false;
    QtVectorFeature ring;
    // The ring's edges at -150 and 150 fall on columns 250 and 550 and on rows 450 and 150.
    ring.vertices = {QPointF(-150, -150), QPointF(150, -150), QPointF(150, 150), QPointF(-150, 150)};
    ring.closed = true;
    vectors.features.push_back(ring);
    QtVectorFeature dot;
    // A feature with one vertex is drawn as a dot. Map y points up, so (-50, 120) lands on pixel
    // (350, 180).
    dot.vertices = {QPointF(-50, 120)};
    vectors.features.push_back(dot);
    scene->vectors.push_back(vectors);

    scene->adopt_points({pointAt(20, 20, 1)});
    scene->colorMode = 5;
    scene->pointSize = 1.0;
    fixView(1.0);
    const QImage image = picture();
    test::saveArtefact(image, QStringLiteral("map_raster_vector_points"));
    EXPECT_EQ(rgbAt(image, 400, 300), QColor(200, 30, 30));  // raster
    EXPECT_EQ(rgbAt(image, 420, 280), QColor(80, 190, 255)); // point over the raster
    // Column 505 is map x = 105, just past the red cells, where the image is transparent and the
    // background has to show through.
    EXPECT_EQ(rgbAt(image, 505, 300), background);           // beyond the raster
    EXPECT_EQ(rgbAt(image, 550, 300), QColor(20, 230, 20));  // ring outline
    EXPECT_EQ(rgbAt(image, 400, 450), QColor(20, 230, 20));
    EXPECT_EQ(rgbAt(image, 530, 300), background);           // not filled
    EXPECT_EQ(rgbAt(image, 350, 180), QColor(20, 230, 20));  // single-vertex dot

    // A hidden raster and a hidden vector layer draw nothing.
    scene->rasters.front().visible2d = false;
    scene->vectors.front().visible = false;
    const QImage hidden = picture();
    EXPECT_EQ(rgbAt(hidden, 400, 300), background);
    EXPECT_EQ(rgbAt(hidden, 550, 300), background);
}

TEST_F(MapPicture, CachedPictureIsRebuiltOnlyWhenItsKeyChanges)
{
    scene->adopt_points({pointAt(0, 0, 1)});
    fixView(1.0);
    // The first grab builds the picture. The count is read afterwards, so the checks below look at
    // differences and not at absolute numbers.
    picture();
    const std::uint64_t builds = canvas.mapImageBuilds;
    picture();
    EXPECT_EQ(canvas.mapImageBuilds, builds);
    canvas.view.centerX = 10.0;
    picture();
    EXPECT_EQ(canvas.mapImageBuilds, builds + 1);
    scene->pointSize = 4.0;
    picture();
    EXPECT_EQ(canvas.mapImageBuilds, builds + 2);
    // Switching a source off is a change of the displayed content.
    const std::uint64_t before = tarvikMapDisplayRevision(*scene);
    scene->source_enabled.assign(2, true);
    // Listing two sources, both on, and then switching one off gives two different revisions.
    const std::uint64_t two = tarvikMapDisplayRevision(*scene);
    scene->source_enabled[1] = false;
    EXPECT_NE(before, two);
    EXPECT_NE(two, tarvikMapDisplayRevision(*scene));
    scene->source_enabled.clear();
    // The end of an interaction rebuilds at full budget.
    canvas.markInteraction();
    picture();
    EXPECT_TRUE(canvas.mapImageKey.interacting);
    // The interaction ends by itself after a pause, which needs the running event loop inside
    // waitFor.
    EXPECT_TRUE(waitFor([&] { return !canvas.isInteracting(); }, 2000));
    picture();
    EXPECT_FALSE(canvas.mapImageKey.interacting);
    // Two builds came from the centre and the point size, one from the picture while moving and
    // one from the picture at rest.
    EXPECT_EQ(canvas.mapImageBuilds, builds + 4);
}

TEST_F(MapPicture, MixedConiferColouredByHeight)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    PointCloudLoadTransform transform;
    // The shifts move the plot from its large projected coordinates to about 0 to 90 on both axes,
    // which the box below relies on.
    transform.shift_x = -481260.0;
    transform.shift_y = -3812921.0;
    std::string error;
    ASSERT_TRUE(scene->load(path, 1u << 30, transform, error)) << error;
    // Makes sure the whole file was loaded, since the density figures below assume it: 37,657
    // points on 90 x 90 m are 4.65 per square metre.
    ASSERT_EQ(scene->points.size(), 37'657u);
    scene->colorMode = 1;
    scene->pointSize = 2.0;
    QImage image = picture(); // fits the view to the plot
    test::saveArtefact(image, QStringLiteral("map_mixedconifer_height"));
    // The corners are the top left and bottom right of the plot on screen, because map y points up
    // and screen y down.
    const QRect box = QRectF(canvas.mapToScreen(0, 90), canvas.mapToScreen(90, 0)).normalized().toRect();
    ASSERT_GT(box.width(), 300);
    int data = 0, samples = 0;
    for (int y = box.top() + 10; y < box.bottom() - 10; y += 7)
        for (int x = box.left() + 10; x < std::min(box.right() - 10, 600); x += 7) {
            ++samples;
            data += rgbAt(image, x, y) != background;
        }
    EXPECT_GT(data, samples / 3); // 4.65 points/m² at about 5 px per metre leaves gaps
    // The area left of the plot has to stay empty. ASSERT stops at the first wrong pixel, so a
    // misplaced picture does not report hundreds of them.
    for (int y = 20; y < 560; y += 13)
        for (int x = 2; x < box.left() - 4; x += 11)
            ASSERT_EQ(rgbAt(image, x, y), background) << x << "," << y;

    // Plan-view canopy at one pixel per point: each 2 x 2 cell shows the ramp
    // colour of its highest point.
    scene->planViewCanopy = true;
    // With one pixel per point, no splat spreads into a neighbouring cell and covers the colour
    // being checked there.
    scene->pointSize = 1.0;
    image = picture();
    double low = 0, high = 1;
    tarvikMapColorStretch(*scene, low, high);
    // Holds the highest point found in a 2 x 2 px cell and the pixel it falls on. The very low
    // start value also marks a cell that no point has reached.
    struct Cell {
        double z = -1e300;
        QPoint pixel;
    };
    // 800 x 600 px in cells of 2 x 2 gives 400 columns and 300 rows.
    std::vector<Cell> cells(400 * 300);
    for (const Point& p : scene->points) {
        const QPointF s = canvas.mapToScreen(p.x, p.y);
        // Points off the widget are skipped before the index is formed. This keeps the index
        // inside the array, and it stops the casts from rounding small negative positions to 0.
        if (s.x() < 0 || s.y() < 0 || s.x() >= 800 || s.y() >= 600)
            continue;
        // The index is column plus row * 400. Pixel (401, 299) falls in column 200 and row 149,
        // which is cell 59,800.
        Cell& c = cells[static_cast<int>(s.x()) / 2 + static_cast<int>(s.y()) / 2 * 400];
        if (p.z > c.z) {
            c.z = p.z;
            c.pixel = QPoint(static_cast<int>(std::floor(s.x())), static_cast<int>(std::floor(s.y())));
        }
    }
    int checked = 0, matching = 0;
    for (const Cell& c : cells) {
        if (c.z < -1e299 || c.pixel.x() >= 600 || c.pixel.y() < 290 || c.pixel.y() > 540)
            continue;
        const QColor ramp = tarvikRampColorInRange(c.z, scene->paletteIndex, scene->reversePalette, low, high);
        ++checked;
        matching += rgbAt(image, c.pixel.x(), c.pixel.y()) == QColor(ramp.red(), ramp.green(), ramp.blue());
    }
    // The share checked next would mean little with few cells, so a minimum number is required
    // first.
    EXPECT_GT(checked, 2000);
    // One cell in a hundred may differ, which leaves room for points whose position rounds
    // differently at the edge of a cell.
    EXPECT_GE(matching, checked * 99 / 100);
}

TEST_F(MapPicture, CatalogTilesBadgesAndLegend)
{
    // Two tiles: a wide one that carries a badge and a narrow one that does not.
    CatalogPlanTile wide;
    wide.min_x = -300;
    wide.max_x = -100;
    wide.min_y = -100;
    wide.max_y = 100;
    wide.state = 2;
    // Copies the rows and the buffer-independent fields of the wide tile, then changes just the
    // columns and the state.
    CatalogPlanTile narrow = wide;
    narrow.min_x = 100;
    narrow.max_x = 110;
    narrow.state = 3;
    scene->catalogTiles = {wide, narrow};
    scene->catalogTileBuffer = 20.0;
    scene->coreTileStyle.fillEnabled = false; // state colour at alpha 120
    scene->showCatalogLegend = false;
    // With the buffers the extent is x from -320 to 130, or 450 units. On 800 px that is at most
    // 1.8 px per unit, so the 10-unit tile stays well below the 36 px a badge needs.
    canvas.zoomToData(); // the tiles with their buffers
    QImage image = picture();
    test::saveArtefact(image, QStringLiteral("map_catalog_tiles"));
    // Reads the variable image by reference, so after a change to the scene the picture has to be
    // grabbed into it again before this is called.
    const auto at = [&](double x, double y) {
        const QPointF s = canvas.mapToScreen(x, y);
        return rgbAt(image, static_cast<int>(s.x()), static_cast<int>(s.y()));
    };
    // The same rounded blend the test expects from the painter. The done colour (45, 180, 90) at
    // alpha 120 over the background gives (39, 105, 65).
    const auto blended = [&](const QColor& c, int alpha) {
        return QColor((c.red() * alpha + background.red() * (255 - alpha) + 127) / 255,
                      (c.green() * alpha + background.green() * (255 - alpha) + 127) / 255,
                      (c.blue() * alpha + background.blue() * (255 - alpha) + 127) / 255);
    };
    // Allows a difference of 2 per channel, for rounding in the painter's own blending.
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2;
    };
    // Fill of the done tile away from its badge, and the dark badge face
    // above its text at the tile centre.
    EXPECT_TRUE(near(at(-280, 80), blended(QColor(45, 180, 90), 120)));
    const QPointF centre = canvas.mapToScreen(-200, 0);
    const QColor face = rgbAt(image, static_cast<int>(centre.x()), static_cast<int>(centre.y()) - 16);
    EXPECT_LT(face.lightness(), 60);
    EXPECT_FALSE(near(face, at(-280, 80)));
    // The narrow failed tile (under 36 px) shows no badge: its fill reaches its centre.
    EXPECT_LT(canvas.mapToScreen(110, 0).x() - canvas.mapToScreen(100, 0).x(), 36.0);
    EXPECT_TRUE(near(at(105, 0), blended(QColor(215, 55, 55), 120)));
    // The buffer outline (white, dashed) lies 20 units outside the core.
    const int bufferX = static_cast<int>(std::lround(canvas.mapToScreen(-320, 0).x()));
    // The outline is dashed and may fall between two columns, so bright pixels are counted over
    // three columns and a modest total is enough.
    int white = 0;
    for (int y = 150; y <= 450; ++y)
        for (int dx = -1; dx <= 1; ++dx)
            white += rgbAt(image, bufferX + dx, y).lightness() > background.lightness() + 40;
    EXPECT_GT(white, 20);
    // Halfway between the core edge at -300 and the buffer edge at -320 the background shows, so
    // the buffer is an outline without a fill.
    EXPECT_EQ(at(-310, 0), background);

    // Hidden overlays draw nothing; the legend appears when asked for.
    scene->showCatalogCore = false;
    scene->showCatalogBuffers = false;
    image = picture();
    EXPECT_EQ(at(-280, 80), background);
    scene->showCatalogCore = true;
    scene->showCatalogLegend = true;
    image = picture();
    EXPECT_EQ(rgbAt(image, 20, 46), blended(QColor(20, 25, 28), 220));
    // The "Failed" swatch of the legend: fourth state row.
    EXPECT_EQ(rgbAt(image, 16 + 15, 42 + 94 + 60 - 5), QColor(215, 55, 55));

    // A highlighted tile gets a white outline over its core edge.
    scene->showCatalogLegend = false;
    // Read from the picture grabbed before the highlight is set. The last check uses it to show
    // that the bright edge comes from the highlight.
    const QColor edgeBefore = at(-300, 50);
    scene->catalogTiles[0].highlighted = true;
    image = picture();
    EXPECT_GT(at(-300, 50).lightness(), 200);
    EXPECT_LT(edgeBefore.lightness(), 200);
}

TEST_F(MapPicture, CaptionOfTheTopmostShownRasterThatAsksForOne)
{
    RasterLayerRecord lower;
    lower.showCaption = true;
    lower.caption = QStringLiteral("lower");
    RasterLayerRecord upper = lower;
    upper.caption = QStringLiteral("   ");
    scene->rasters = {lower, upper};
    // The lambda runs at once and replaces the scene's rasters to get a reference picture without
    // a caption. The list therefore has to be set again below.
    const QImage blank = [&] {
        RasterLayerRecord hidden = lower;
        hidden.showCaption = false;
        scene->rasters = {hidden};
        return picture();
    }();
    // A caption of blanks is skipped; the next raster down gives the caption.
    scene->rasters = {lower, upper};
    QImage image = picture();
    // 12 px in from the bottom right corner lies inside the caption box, clear of its border.
    const int x = image.width() - 12;
    const int y = image.height() - 12;
    EXPECT_NE(rgbAt(image, x, y), rgbAt(blank, x, y));
    // The box's dark fill at alpha 205 over the background, within rounding.
    const QColor box = rgbAt(image, x, y);
    // For red, (20 * 205 + 34 * 50) / 255 = 22. The tolerance of 1 covers the difference between
    // truncating and rounding.
    EXPECT_LE(std::abs(box.red() - (20 * 205 + background.red() * 50) / 255), 1) << box.name().toStdString();
    EXPECT_LE(std::abs(box.green() - (24 * 205 + background.green() * 50) / 255), 1) << box.name().toStdString();
    EXPECT_LE(std::abs(box.blue() - (28 * 205 + background.blue() * 50) / 255), 1) << box.name().toStdString();
    // Hidden in 2D, no caption.
    scene->rasters[0].visible2d = false;
    image = picture();
    EXPECT_EQ(rgbAt(image, x, y), rgbAt(blank, x, y));
}

TEST_F(MapPicture, FrameAndGridOverTheVisibleExtent)
{
    canvas.frameSettings.showFrame = true;
    canvas.frameSettings.showGrid = true;
    // At 0.1 units per pixel the 800 x 600 widget spans 80 by 60 units around the origin, which
    // fits within the range of longitudes and latitudes.
    fixView(0.1);
    const QImage image = picture();
    test::saveArtefact(image, QStringLiteral("map_frame_grid"));
    const QRectF plot = canvas.plotRect();
    // The frame line on the plot's left edge, background outside it.
    const int midY = static_cast<int>(plot.center().y());
    EXPECT_NE(rgbAt(image, static_cast<int>(plot.left()), midY), background);
    EXPECT_EQ(rgbAt(image, static_cast<int>(plot.left()) - 20, 30), background);
    // Grid lines cross the plot: some columns along the middle row differ from the background.
    int grid = 0;
    // Starts and stops 3 px inside the frame so that its own lines are not counted. The row is 7
    // px below the middle, away from a grid line through y = 0.
    for (int x = static_cast<int>(plot.left()) + 3; x < plot.right() - 3; ++x)
        grid += rgbAt(image, x, midY + 7) != background;
    EXPECT_GT(grid, 2);
    EXPECT_EQ(canvas.effectiveCoordinateFormat, 2); // a small extent around (0, 0) reads as degrees
    EXPECT_EQ(canvas.gridLabelText(12.5, 0), tarvikCoordinateText(12.5, 2, false));
    canvas.frameSettings.coordinateFormat = 1;
    // Paints once more so that the changed format setting has taken effect before the label text
    // is read.
    picture();
    EXPECT_EQ(canvas.gridLabelText(12.5, 1), QStringLiteral("12.50"));
}

// --- Live basemap ------------------------------------------------------------------------------------

struct LiveBasemap : MapPicture {
    // Answers the tile requests locally, so the tests need no outside network. A test sets respond
    // to choose the status and body.
    test::FakeTileServer server;
    test::LocalTileManager* manager = nullptr;
    QStringList log;
    EarthImagerySource source;

    LiveBasemap()
    {
        // Gets the server's port so that requests reach the fake server, and it records the
        // requested URLs, which still show the template's host name.
        manager = new test::LocalTileManager(server.port(), &canvas);
        canvas.networkManager = manager;
        canvas.onStatusMessage = [this](const QString& text) { log.append(text); };
        source.name = QStringLiteral("Test tiles");
        // The template carries an access token so that the tests can check that it does not reach
        // the log.
        source.urlTemplate = QStringLiteral("https://tiles.example.test/{z}/{x}/{y}.png?access_token=sk.secret");
        // Written in lower case on purpose: the first test checks that the canvas stores it in
        // upper case.
        source.crs = QStringLiteral("epsg:3857");
        source.maxZoom = 16;
        source.attribution = QStringLiteral("© Test");
    }
    // Counts log lines by how they begin, because the rest, such as the tile's address, varies.
    int logged(const QString& start) const
    {
        int n = 0;
        for (const QString& line : log)
            n += line.startsWith(start);
        return n;
    }
};

TEST_F(LiveBasemap, TilesAreDrawnUnderTheDataAtTheCappedZoom)
{
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, test::pngTile(QColor(10, 120, 60))}; };
    canvas.enableLiveBasemap(source);
    EXPECT_EQ(canvas.liveSource.crs, QStringLiteral("EPSG:3857"));
    scene->adopt_points({pointAt(0, 0, 1)});
    scene->colorMode = 5;
    scene->pointSize = 1.0;
    // 1 m per pixel would call for about zoom 17, where a 256 px tile has 1.19 m per pixel, so the
    // source's maximum of 16 takes effect.
    fixView(1.0);

    // The first grab requests the tiles and cannot have them yet, because replies arrive through
    // the event loop, which runs in waitFor.
    QImage image = picture();
    EXPECT_EQ(rgbAt(image, 200, 150), QColor(45, 49, 53)); // placeholders while loading
    // Without this check an empty list would let the loop below pass without looking at a single
    // URL.
    ASSERT_FALSE(manager->requested.isEmpty());
    for (const QUrl& url : manager->requested)
        EXPECT_TRUE(url.path().startsWith(QLatin1String("/16/"))) << url.toString().toStdString();
    // Both conditions are needed: no pending tiles would also be true if the requests had failed,
    // while a filled cache shows that images arrived.
    ASSERT_TRUE(waitFor([&] { return canvas.pendingTiles.isEmpty() && !canvas.tileCache.isEmpty(); }));
    image = picture();
    test::saveArtefact(image, QStringLiteral("map_live_basemap"));
    EXPECT_EQ(rgbAt(image, 200, 150), QColor(10, 120, 60));
    EXPECT_EQ(rgbAt(image, 400, 300), QColor(80, 190, 255)); // data over the basemap
    ASSERT_NE(canvas.attributionLabel, nullptr);
    // Uses isHidden and not isVisible, because the canvas itself is never shown and isVisible
    // would be false for its children.
    EXPECT_FALSE(canvas.attributionLabel->isHidden());
    EXPECT_EQ(canvas.attributionLabel->text(), QStringLiteral("© Test"));

    // One tile-loaded line, without the token.
    EXPECT_EQ(logged(QStringLiteral("Live basemap tile loaded | Test tiles | https://tiles.example.test/16/")), 1);
    for (const QString& line : log)
        EXPECT_FALSE(line.contains(QLatin1String("sk.secret"))) << line.toStdString();
    EXPECT_EQ(server.lastUserAgent.left(7), QByteArray("Tarvik/"));

    // Hidden: no tiles drawn, label hidden; disabled: cache emptied.
    canvas.setLiveBasemapVisible(false);
    EXPECT_TRUE(canvas.attributionLabel->isHidden());
    EXPECT_EQ(rgbAt(picture(), 200, 150), background);
    canvas.disableLiveBasemap();
    EXPECT_TRUE(canvas.tileCache.isEmpty());
}

TEST_F(LiveBasemap, FlippedRowsFollowTheTemplate)
{
    // {-y} counts rows from the south. At zoom 3 there are 8 rows, so row y from the north becomes
    // 8 - y - 1.
    source.urlTemplate = QStringLiteral("https://tiles.example.test/{z}/{x}/{-y}.png");
    source.maxZoom = 3;
    canvas.enableLiveBasemap(source);
    // At 2000 m per pixel the view is 1600 by 1200 km, while a zoom 3 tile is about 5000 km wide.
    // Just the tiles that meet at the origin are needed.
    fixView(2000.0);
    picture();
    ASSERT_TRUE(waitFor([&] { return canvas.pendingTiles.isEmpty(); }));
    ASSERT_FALSE(manager->requested.isEmpty());
    for (const QUrl& url : manager->requested) {
        const QStringList parts = url.path().split(QLatin1Char('/'));
        // A path such as /3/4/3.png splits into an empty part, zoom, column and file name. ASSERT
        // protects the indexing that follows.
        ASSERT_EQ(parts.size(), 4);
        EXPECT_EQ(parts[1], QStringLiteral("3"));
        const int flipped = parts[3].section(QLatin1Char('.'), 0, 0).toInt();
        // Around the origin the rows from the north are 3 and 4 at zoom 3.
        EXPECT_TRUE(flipped == 8 - 3 - 1 || flipped == 8 - 4 - 1) << flipped;
    }
}

TEST_F(LiveBasemap, FailuresAreLoggedOncePerDistinctMessage)
{
    int hits = 0;
    server.respond = [&](const QByteArray&, int) {
        ++hits;
        return test::FakeResponse{404};
    };
    source.maxZoom = 0; // one tile: 0/0/0
    canvas.enableLiveBasemap(source);
    fixView(1.0);
    picture();
    // Waiting for the hit as well as for the empty pending list makes sure that the request
    // reached the server and its failure was handled.
    ASSERT_TRUE(waitFor([&] { return hits >= 1 && canvas.pendingTiles.isEmpty(); }));
    // Moving the view changes the key of the cached picture. Otherwise the next grab would reuse
    // it and send no request.
    canvas.view.centerX += 1.0; // the next picture asks for the failed tile again
    picture();
    ASSERT_TRUE(waitFor([&] { return hits >= 2 && canvas.pendingTiles.isEmpty(); }));
    EXPECT_EQ(logged(QStringLiteral("Live basemap request failed (404): ")), 1);
    // The second identical failure must add no line. ASSERT also protects the calls to front()
    // below.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.front().endsWith(QLatin1String(" URL=https://tiles.example.test/0/0/0.png?access_token=***")));
    EXPECT_TRUE(log.front().contains(QLatin1String("access_token=***")));
    EXPECT_FALSE(log.front().contains(QLatin1String("sk.secret")));

    // Not an image: a different message appears once.
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, QByteArray("hello")}; };
    canvas.view.centerX += 1.0;
    picture();
    ASSERT_TRUE(waitFor([&] { return log.size() >= 2 && canvas.pendingTiles.isEmpty(); }));
    // The fake reply is labelled image/png but holds the 5 bytes of "hello", so the message has to
    // come from decoding the data and not from its declared type.
    EXPECT_EQ(logged(QStringLiteral("Live basemap returned data that is not a supported image (5 bytes, content "
                                    "type image/png).")),
              1);
    // The earlier failure again after a different one: reported again.
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{404}; };
    canvas.view.centerX += 1.0;
    picture();
    ASSERT_TRUE(waitFor([&] { return log.size() >= 3 && canvas.pendingTiles.isEmpty(); }));
    // One line is from the first pair of failures and one from this failure, so the log now holds
    // three lines with the image message between them.
    EXPECT_EQ(logged(QStringLiteral("Live basemap request failed (404): ")), 2);
}

TEST_F(LiveBasemap, UnusableProjectionIsReportedOnceAndHidesTheAttribution)
{
    source.crs = QStringLiteral("EPSG:999999");
    canvas.enableLiveBasemap(source);
    fixView(1.0);
    picture();
    // Forces a rebuild, so the projection is tried a second time and a repeated message would show
    // in the log.
    canvas.view.centerX = 5.0;
    picture();
    // Compares the complete log, so a duplicate or an additional line fails the test as well.
    EXPECT_EQ(log, QStringList{QStringLiteral(
                       "Live basemap cannot transform the visible extent from EPSG:999999 to EPSG:4326.")});
    EXPECT_TRUE(canvas.attributionLabel->isHidden());
    // Without a transformed extent no tiles can be chosen, so no request may go out.
    EXPECT_TRUE(manager->requested.isEmpty());
}

TEST_F(LiveBasemap, UnsafeTemplateIsRefused)
{
    source.urlTemplate = QStringLiteral("http://192.168.1.5/{z}/{x}/{y}.png");
    canvas.enableLiveBasemap(source);
    // The refused source must leave the basemap off, and the reason is reported in a single line.
    EXPECT_FALSE(canvas.liveBasemapEnabled);
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.front().startsWith(QLatin1String("Live basemap refused: ")));
}

TEST_F(LiveBasemap, FullCacheStillShowsNewTiles)
{
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, test::pngTile(QColor(200, 40, 160))}; };
    canvas.enableLiveBasemap(source);
    fixView(1.0);
    QImage filler(1, 1, QImage::Format_RGB32);
    filler.fill(Qt::black);
    // 1024 entries fill the cache to its limit. Their keys are for zoom 5 while the view uses zoom
    // 16, so none of them can stand in for a wanted tile.
    for (int i = 0; i < 1024; ++i)
        canvas.tileCache.insert(QStringLiteral("5/%1/0").arg(i), filler);
    picture();
    // The origin is a corner where four tiles meet, and at zoom 16 a tile is about 611 m wide, so
    // the 800 x 600 m view needs four.
    ASSERT_TRUE(waitFor([&] { return canvas.pendingTiles.isEmpty() && canvas.liveTilesReceived >= 4; }));
    // The size stays at the limit, so the new tiles took the place of older entries.
    EXPECT_EQ(canvas.tileCache.size(), 1024);
    const QImage image = picture();
    EXPECT_EQ(rgbAt(image, 200, 150), QColor(200, 40, 160));
    // The two sampled pixels lie in opposite quarters of the view and so on different tiles, which
    // shows that one new tile did not push out another.
    EXPECT_EQ(rgbAt(image, 600, 450), QColor(200, 40, 160));
}

} // namespace
} // namespace tarvik
