// The 3DEP map view: geometry, navigation, drawing, hit tests, painting by
// sampled pixels, the basemap tiles and the place search against a fake
// server on 127.0.0.1.

#include <gtest/gtest.h>

#include <QAction>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>
#include <memory>

#include "download_ui/usgs3dep_map_view.h"
#include "support/fake_http_server.h"
#include "views/fake_tile_server.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"

namespace tarvik {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A shown view of 900 x 600 whose basemap and search go to `server`.
struct ShownView {
    // Both addresses are stored before the view is created, so they are in place whenever it first
    // reads them. A null `server` is allowed.
    explicit ShownView(const test::FakeHttpServer* server = nullptr)
    {
        // The base ends in a slash. Without a server it points at port 9 of this machine, where no
        // service is expected, so tiles and searches stay away from the public services.
        const QString base = server ? server->base() + QStringLiteral("/") : QStringLiteral("http://127.0.0.1:9/");
        QSettings().setValue(QStringLiteral("usgs3dep/basemapUrl"), base);
        QSettings().setValue(QStringLiteral("usgs3dep/placeSearchUrl"), base);
        view = std::make_unique<Usgs3depMapView>();
        view->resize(900, 600);
        view->show();
        test::processEventsUntil([&] { return view->isVisible(); });
    }
    ~ShownView()
    {
        // Members are destroyed after the destructor body, so the view has to be released by hand
        // here. Otherwise it would still be alive while the settings it was built on are removed.
        view.reset();
        QSettings().remove(QStringLiteral("usgs3dep"));
    }
    std::unique_ptr<Usgs3depMapView> view;
};

TEST(Usgs3depMapView, BuildsItsButtonsAndLaysThemOutFromTheRight)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    EXPECT_EQ(v.objectName(), QStringLiteral("Usgs3depMap"));
    for (const char* name : {"Usgs3depDrawRect", "Usgs3depDrawPolygon", "Usgs3depExpandMap", "Usgs3depBasemap",
                             "Usgs3depSearchPlace", "Usgs3depClearDrawing"})
        EXPECT_NE(v.findChild<QToolButton*>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_NE(v.findChild<QLineEdit*>(QStringLiteral("Usgs3depSearchText")), nullptr);
    auto* menu = v.findChild<QMenu*>(QStringLiteral("Usgs3depBasemapMenu"));
    ASSERT_NE(menu, nullptr);
    auto* topo = menu->findChild<QAction*>(QStringLiteral("Usgs3depBasemapTopo"));
    auto* imagery = menu->findChild<QAction*>(QStringLiteral("Usgs3depBasemapImagery"));
    ASSERT_TRUE(topo && imagery);
    EXPECT_TRUE(topo->isChecked());
    EXPECT_FALSE(imagery->isChecked());

    // From the right: Expand map, Polygon, Rectangle, basemap; 8 px in, 6 px apart.
    EXPECT_EQ(v.expandButton->geometry().right() + 1, 900 - 8);
    EXPECT_EQ(v.expandButton->y(), 8);
    // QRect::right() is x + width - 1, so the first free pixel is right() + 1. Adding the gap of 6
    // must give the x of the neighbour on the right.
    EXPECT_EQ(v.polygonButton->geometry().right() + 1 + 6, v.expandButton->x());
    EXPECT_EQ(v.rectangleButton->geometry().right() + 1 + 6, v.polygonButton->x());
    EXPECT_EQ(v.basemapButton->geometry().right() + 1 + 6, v.rectangleButton->x());
    EXPECT_EQ(v.searchEdit->geometry(), QRect(8, 600 - 38, 300, v.clearButton->height()));
    EXPECT_EQ(v.clearButton->geometry().right() + 1, 900 - 8);

    // The initial view fits the conterminous United States.
    const std::array<double, 4> seen = v.visibleLonLatBounds();
    // The bounds come as west, south, east, north. The checks are inequalities because both
    // directions share one scale, so a 900 x 600 view shows more than was asked for in one of
    // them.
    EXPECT_LE(seen[0], -125.0);
    EXPECT_GE(seen[2], -66.0);
    EXPECT_LE(seen[1], 24.0);
    EXPECT_GE(seen[3], 50.0);
}

TEST(Usgs3depMapView, ProjectionsRoundTrip)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    const QPointF m = Usgs3depMapView::lonLatToMercator(-82.35, 29.65);
    EXPECT_NEAR(m.x(), 6378137.0 * -82.35 * kPi / 180.0, 1e-6);
    const QPointF back = Usgs3depMapView::mercatorToLonLat(m);
    EXPECT_NEAR(back.x(), -82.35, 1e-9);
    EXPECT_NEAR(back.y(), 29.65, 1e-9);
    // Latitudes beyond 85 degrees are drawn as if they ended there.
    EXPECT_EQ(Usgs3depMapView::lonLatToMercator(0, 89).y(), Usgs3depMapView::lonLatToMercator(0, 85).y());
    // Screen y grows downward while Mercator y grows northward, so this round trip also catches a
    // sign that is flipped in just one of the two functions.
    const QPointF s = v.mercatorToScreen(m);
    const QPointF again = v.screenToMercator(s);
    EXPECT_NEAR(again.x(), m.x(), 1e-6);
    EXPECT_NEAR(again.y(), m.y(), 1e-6);
    EXPECT_EQ(v.mercatorToScreen(QPointF(v.centreX, v.centreY)), QPointF(450.0, 300.0));
}

// The cases pin the class borders: 2011 belongs to class 0, 2012 to 2015 is class 1, 2016 is class
// 2, 2021 is still class 3 and 2022 is class 4. Zero and negative years count as unknown and go to
// class 5, while year 1 is an ordinary old year.
TEST(Usgs3depMapView, YearClassesAndColours)
{
    const struct {
        int year;
        int yearClass;
    } cases[] = {{2011, 0}, {2012, 1}, {2015, 1}, {2016, 2}, {2021, 3}, {2022, 4}, {0, 5}, {-3, 5}, {1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(usgs3depYearClass(c.year), c.yearClass) << c.year;
    EXPECT_EQ(usgs3depYearColor(2020, 77), QColor(240, 160, 40, 77));
    EXPECT_EQ(usgs3depYearColor(0, 255), QColor(150, 150, 150));
    EXPECT_EQ(usgs3depYearClassLabel(4), QStringLiteral("2022 and later"));
}

TEST(Usgs3depMapView, ZoomToAPointSpansSixKilometres)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    v.zoomToLonLatBox({-82.3, 29.6, -82.3, 29.6}, 0.0);
    EXPECT_DOUBLE_EQ(v.pendingSpanX, 6000.0);
    EXPECT_DOUBLE_EQ(v.pendingSpanY, 6000.0);
    // The box has no size, so a span of 6000 m each way takes its place. Both spans must fit in
    // one scale, so the larger quotient counts: 6000 / 900 is 6.67, 6000 / 600 is 10, and the map
    // gets 10 m per pixel.
    EXPECT_DOUBLE_EQ(v.metresPerPixel, 6000.0 / 600.0);

    // A hidden widget only stores the spans; showing it fits them.
    Usgs3depMapView hidden;
    hidden.resize(400, 400);
    const double before = hidden.metresPerPixel;
    hidden.zoomToLonLatBox({-82.3, 29.6, -82.3, 29.6}, 0.0);
    EXPECT_EQ(hidden.metresPerPixel, before);
    hidden.show();
    EXPECT_DOUBLE_EQ(hidden.metresPerPixel, 6000.0 / 400.0);
}

TEST(Usgs3depMapView, WheelNotchZoomsInAroundTheCursor)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    const double scale = v.metresPerPixel;
    const QPointF cursor(200.0, 150.0);
    const QPointF under = v.screenToMercator(cursor);
    // An angle delta of 120 is one notch of an ordinary wheel. The cursor is kept away from the
    // middle (450, 300), because there a zoom about the centre would look the same as one about
    // the cursor.
    QWheelEvent wheel(cursor, v.mapToGlobal(cursor), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&v, &wheel);
    EXPECT_NEAR(v.metresPerPixel, scale * 0.85, 1e-9 * scale);
    const QPointF still = v.screenToMercator(cursor);
    EXPECT_NEAR(still.x(), under.x(), 1e-6);
    EXPECT_NEAR(still.y(), under.y(), 1e-6);
    // -1 means that no span is waiting to be fitted. If the old spans stayed, the resize below
    // could fit the former box again and undo the user's zoom.
    EXPECT_EQ(v.pendingSpanX, -1.0);
    // After a wheel zoom a resize keeps the scale.
    const double zoomed = v.metresPerPixel;
    v.resize(800, 500);
    EXPECT_EQ(v.metresPerPixel, zoomed);
}

TEST(Usgs3depMapView, DrawingRectanglesAndPolygons)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    int rectangles = 0;
    std::array<double, 4> box{};
    int polygons = 0;
    std::vector<QPointF> corners;
    v.onAreaRectangle = [&](const std::array<double, 4>& b) {
        ++rectangles;
        box = b;
    };
    v.onAreaPolygon = [&](const std::vector<QPointF>& c) {
        ++polygons;
        corners = c;
    };

    // Shift+drag in polygon mode reports a rectangle and keeps the mode and its corners.
    v.setDrawMode(2);
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(50, 400));
    ASSERT_EQ(v.polygonCorners.size(), 1u);
    QTest::mousePress(&v, Qt::LeftButton, Qt::ShiftModifier, QPoint(300, 300));
    QTest::mouseMove(&v, QPoint(400, 380));
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::ShiftModifier, QPoint(400, 380));
    EXPECT_EQ(rectangles, 1);
    EXPECT_LT(box[0], box[2]);
    EXPECT_LT(box[1], box[3]);
    // Screen y grows downward, so the south-west corner takes its x from the press at 300 and its
    // y from the release at 380. Projecting the reported degrees back to pixels checks both the
    // order of the box and the conversion.
    const QPointF sw = v.lonLatToScreen(box[0], box[1]);
    EXPECT_NEAR(sw.x(), 300.0, 1e-6);
    EXPECT_NEAR(sw.y(), 380.0, 1e-6);
    EXPECT_EQ(v.drawMode(), 2);
    EXPECT_EQ(v.polygonCorners.size(), 1u);

    // A 3 x 3 drag reports nothing.
    QTest::mousePress(&v, Qt::LeftButton, Qt::ShiftModifier, QPoint(300, 300));
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::ShiftModifier, QPoint(303, 303));
    EXPECT_EQ(rectangles, 1);

    // Two more corners, Return with... three corners closes; first check Return with two does nothing.
    v.setDrawMode(2);
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(300, 100));
    QTest::keyClick(&v, Qt::Key_Return);
    EXPECT_EQ(polygons, 0);
    // The count is 2, not 3: the corner left over from (50, 400) is gone now that mode 2 was set
    // again. Return needs at least three corners and otherwise leaves the drawing as it is.
    EXPECT_EQ(v.polygonCorners.size(), 2u);
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    // A click within 9 px of the first corner closes the polygon.
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(105, 104));
    // (105, 104) is sqrt(25 + 16) = 6.4 px from the first corner. The closing click is not stored
    // as a corner, which is why three are reported after four clicks.
    EXPECT_EQ(polygons, 1);
    ASSERT_EQ(corners.size(), 3u);
    EXPECT_EQ(v.drawMode(), 0);
    EXPECT_FALSE(v.polygonButton->isChecked());
    // The callback hands out longitude and latitude, while polygonCorners holds Mercator metres,
    // so the corner is projected from degrees to get back to the click.
    const QPointF first = v.lonLatToScreen(corners[0].x(), corners[0].y());
    EXPECT_NEAR(first.x(), 100.0, 1e-6);
    EXPECT_NEAR(first.y(), 100.0, 1e-6);

    // Rectangle mode: a finished rectangle leaves the mode.
    v.rectangleButton->click();
    EXPECT_EQ(v.drawMode(), 1);
    QTest::mousePress(&v, Qt::LeftButton, Qt::NoModifier, QPoint(200, 200));
    QTest::mouseRelease(&v, Qt::LeftButton, Qt::NoModifier, QPoint(260, 250));
    EXPECT_EQ(rectangles, 2);
    EXPECT_EQ(v.drawMode(), 0);

    // Esc in mode 0 is not consumed; in mode 2 it cancels.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The event is built by hand because its accepted flag has to be read after delivery, which
    // keyClick() does not offer. A key event left unaccepted travels on to the parent widget, so a
    // surrounding dialog can still react to Esc.
    QApplication::sendEvent(&v, &escape);
    EXPECT_FALSE(escape.isAccepted());
    v.setDrawMode(2);
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QKeyEvent escape2(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&v, &escape2);
    EXPECT_TRUE(escape2.isAccepted());
    EXPECT_EQ(v.drawMode(), 0);
    EXPECT_TRUE(v.polygonCorners.empty());
}

TEST(Usgs3depMapView, ClicksReachTheLegendTilesAreaAndDatasets)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    v.zoomToLonLatBox({-83.0, 29.0, -82.0, 30.0}, 0.0);

    // Legend title: all hidden, then all shown; a row toggles its class.
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(30, 20));
    for (bool shownClass : v.yearClassVisible)
        EXPECT_FALSE(shownClass);
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(30, 20));
    for (bool shownClass : v.yearClassVisible)
        EXPECT_TRUE(shownClass);
    // Rows start at y = 30 and are 16 px high, so 30 + 16 x 3 + 5 = 83 falls 5 px into the fourth
    // row, class 3.
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30 + 16 * 3 + 5));
    EXPECT_FALSE(v.yearClassVisible[3]);
    v.yearClassVisible[3] = true;

    // A plan tile overlapping a file box: only the plan tile is reported.
    Usgs3depMapView::PlanTileShape tile;
    tile.polygon << QPointF(-82.6, 29.4) << QPointF(-82.4, 29.4) << QPointF(-82.4, 29.6) << QPointF(-82.6, 29.6);
    v.setPlanTiles({tile});
    Usgs3depMapView::FileTileMark a, b;
    // In these rectangles x is the longitude and y the latitude, so the y given is the southern
    // edge. Box `a` spans 29.3 to 29.7 and `b` 29.35 to 29.65, both around the middle of the plan
    // tile.
    a.bounds = QRectF(-82.7, 29.3, 0.4, 0.4);
    b.bounds = QRectF(-82.65, 29.35, 0.3, 0.3);
    v.setFileTiles({a, b});
    int planClicked = -1, fileClicked = -1, areaClicks = 0, datasetClicks = 0;
    // The callbacks also decide who takes a click: when one is set to null below, the same point
    // passes to the next taker. That is how one place can reach the plan tile, the file box and
    // the area in turn.
    v.onPlanTileClicked = [&](int i) { planClicked = i; };
    v.onFileTileClicked = [&](int i) { fileClicked = i; };
    v.onAreaClicked = [&] { ++areaClicks; };
    v.onDatasetsClicked = [&](const QList<QString>&) { ++datasetClicks; };
    const QPoint inTile = v.lonLatToScreen(-82.5, 29.5).toPoint();
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, inTile);
    EXPECT_EQ(planClicked, 0);
    EXPECT_EQ(fileClicked, -1);
    // Without the plan callback the last file box given wins.
    v.onPlanTileClicked = nullptr;
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, inTile);
    EXPECT_EQ(fileClicked, 1);
    v.onFileTileClicked = nullptr;

    // Inside the area: the area callback, selected names untouched.
    v.selectedNames = {QStringLiteral("kept")};
    v.area = {-82.55, 29.45, -82.45, 29.55};
    v.hasArea = true;
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, inTile);
    EXPECT_EQ(areaClicks, 1);
    EXPECT_EQ(v.selectedNames, QList<QString>{QStringLiteral("kept")});
    // Outside: the datasets under the cursor become the selection.
    QTest::mouseClick(&v, Qt::LeftButton, Qt::NoModifier, v.lonLatToScreen(-82.9, 29.9).toPoint());
    // A count of 1 also shows that the clicks on the plan tile, the file box and the area did not
    // reach the datasets. No dataset list was set, so the new selection is empty and the old name
    // is dropped.
    EXPECT_EQ(datasetClicks, 1);
    EXPECT_TRUE(v.selectedNames.isEmpty());
}

TEST(Usgs3depMapView, DatasetsUnderTheCursorAndTheTooltip)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    auto list = std::make_shared<std::vector<UsgsEptDataset>>();
    // The nine datasets share one outline, so a point inside it hits them all. DS_0 gets year 0
    // for an unknown year, and DS_1 to DS_8 get 2011 to 2018.
    for (int i = 0; i < 9; ++i) {
        UsgsEptDataset d;
        d.name = QStringLiteral("DS_%1").arg(i);
        d.year = i == 0 ? 0 : 2010 + i;
        d.outline = {{{-83.0, 29.0}, {-82.0, 29.0}, {-82.0, 30.0}, {-83.0, 30.0}}};
        list->push_back(d);
    }
    v.setDatasets(list);
    EXPECT_EQ(v.tileCount(), 9);
    v.zoomToLonLatBox({-83.0, 29.0, -82.0, 30.0}, 0.0);
    const QPointF centre = v.lonLatToScreen(-82.5, 29.5);
    EXPECT_EQ(v.datasetsAt(centre).size(), 9);
    const QList<QString> labels = v.datasetLabelsAt(centre);
    EXPECT_EQ(labels.front(), QStringLiteral("DS_0 (year unknown)"));
    EXPECT_EQ(labels.at(1), QStringLiteral("DS_1 (2011)"));
    const QStringList lines = usgs3depMapTooltip(labels).split(QLatin1Char('\n'));
    // Nine labels are cut to eight lines plus a closing line for the rest, 9 - 8 = 1. With no
    // labels the same function returns a hint on how to draw.
    ASSERT_EQ(lines.size(), 9);
    EXPECT_EQ(lines.at(8), QStringLiteral("...and 1 more"));
    EXPECT_EQ(usgs3depMapTooltip({}), QStringLiteral("No 3DEP dataset here. Shift+drag to draw the area."));
    // A hidden class is neither hit nor listed.
    v.yearClassVisible[5] = false;
    EXPECT_FALSE(v.datasetsAt(centre).contains(QStringLiteral("DS_0")));
    EXPECT_TRUE(v.datasetsAt(v.lonLatToScreen(-81.5, 29.5)).isEmpty());
}

TEST(Usgs3depMapView, PaintsTheYearClassInsideAnOutlineAndTheBackgroundElsewhere)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    auto list = std::make_shared<std::vector<UsgsEptDataset>>();
    UsgsEptDataset d;
    d.name = QStringLiteral("FL_Alachua_2020");
    d.year = 2020;
    d.outline = {{{-82.6, 29.4}, {-82.2, 29.4}, {-82.2, 29.8}, {-82.6, 29.8}}};
    list->push_back(d);
    v.setDatasets(list);
    v.zoomToLonLatBox({-83.5, 29.0, -81.5, 30.2}, 0.0);
    // No tile service answers: only the background and the outline show.
    const QImage image = v.grab().toImage();
    const QPoint inside = v.lonLatToScreen(-82.4, 29.6).toPoint();
    const QPoint outside = v.lonLatToScreen(-81.8, 29.2).toPoint();
    // The year colour at alpha 70 over the background.
    const QColor expected(qRound((240 * 70 + 222 * 185) / 255.0), qRound((160 * 70 + 228 * 185) / 255.0),
                          qRound((40 * 70 + 232 * 185) / 255.0));
    // Alpha 70 leaves 255 - 70 = 185 parts of the background, so red is (240 x 70 + 222 x 185) /
    // 255 = 227, and green and blue come to 209 and 179. The tolerance of 2 covers rounding in the
    // painter.
    const QColor got = image.pixelColor(inside);
    EXPECT_NEAR(got.red(), expected.red(), 2);
    EXPECT_NEAR(got.green(), expected.green(), 2);
    EXPECT_NEAR(got.blue(), expected.blue(), 2);
    EXPECT_EQ(image.pixelColor(outside), QColor(222, 228, 232));

    // With tiles, an area and a polygon being drawn, as the dialog shows them.
    std::vector<Usgs3depMapView::PlanTileShape> tiles(3);
    for (int i = 0; i < 3; ++i) {
        const double x = -82.55 + 0.1 * i;
        tiles[static_cast<std::size_t>(i)].polygon << QPointF(x, 29.45) << QPointF(x + 0.1, 29.45)
                                                   << QPointF(x + 0.1, 29.55) << QPointF(x, 29.55);
        tiles[static_cast<std::size_t>(i)].status = i;
    }
    tiles[1].progress = 0.4;
    v.setPlanTiles(tiles);
    v.tileBuffer = 500.0;
    v.area = {-82.55, 29.45, -82.25, 29.55};
    v.hasArea = true;
    v.selectedNames = {QStringLiteral("FL_Alachua_2020")};
    v.setDrawMode(2);
    // The corners are written straight into the view, in Mercator metres as it keeps them. This
    // has to come after setDrawMode(2), which starts a new polygon and would drop them.
    v.polygonCorners = {Usgs3depMapView::lonLatToMercator(-83.2, 29.9), Usgs3depMapView::lonLatToMercator(-82.9, 30.0),
                        Usgs3depMapView::lonLatToMercator(-83.0, 29.8)};
    const QImage busy = v.grab().toImage();
    test::saveArtefact(busy, QStringLiteral("usgs3dep_map_view"));
    // A done tile shows its status colour at the tile opacity over the outline's fill.
    const QPoint doneTile = v.lonLatToScreen(-82.33, 29.47).toPoint();
    // -82.33 lies in the third tile, which starts at -82.35 and has status 2. The check asks for a
    // clear lead of green over red, not an exact colour, since several layers are blended there.
    EXPECT_GT(busy.pixelColor(doneTile).green(), busy.pixelColor(doneTile).red() + 40);
    EXPECT_NE(busy.pixelColor(v.lonLatToScreen(-83.0, 29.9).toPoint()), QColor(222, 228, 232));
}

TEST(Usgs3depMapView, BasemapTilesAreRequestedAtTheZoomOfTheScaleAndCached)
{
    test::FakeHttpServer server;
    const QByteArray green = test::pngTile(QColor(0, 200, 0));
    server.respond = [&](const QByteArray& path, int) {
        if (path.endsWith("/5/11/8"))
            return test::FakeResponse(404, "not here");
        return test::FakeResponse(200, green);
    };
    ShownView shown(&server);
    Usgs3depMapView& v = *shown.view;
    v.metresPerPixel = 5000.0;
    // Web map tiles of 256 px have about 4892 m per pixel at level 5 (40075017 / 256 / 32) and
    // 9784 at level 4, so a scale of 5000 belongs to level 5.
    EXPECT_EQ(v.basemapZoom(), 5);
    v.repaint();
    EXPECT_LE(v.pendingTiles.size(), 25);
    // An empty pending set alone could mean that nothing was asked yet, so the wait also wants a
    // path to have reached the server.
    ASSERT_TRUE(test::processEventsUntil([&] { return v.pendingTiles.isEmpty() && !server.paths.isEmpty(); }, 20000));
    for (const QByteArray& path : server.paths)
        EXPECT_TRUE(path.startsWith("/arcgis/rest/services/USGSTopo/MapServer/tile/5/")) << path.toStdString();
    EXPECT_LE(server.maxOpen, 25);
    for (const QByteArray& agent : server.userAgents)
        EXPECT_EQ(agent, "Tarvik");
    // Repaint until every visible tile was answered, 25 at a time.
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            // Each repaint asks for the next batch. The pending set is read right after it, so it
            // is empty once a repaint finds nothing left to request.
            v.repaint();
            return v.pendingTiles.isEmpty();
        },
        20000));
    ASSERT_TRUE(v.tileCache.contains(QStringLiteral("5/11/8")));
    // A failed tile is stored too, as a null image. Its entry is what keeps later repaints from
    // asking the server for it again.
    EXPECT_TRUE(v.tileCache.value(QStringLiteral("5/11/8")).isNull());
    const int asked = server.hits.value("/arcgis/rest/services/USGSTopo/MapServer/tile/5/11/8");
    EXPECT_EQ(asked, 1);
    v.repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(server.hits.value("/arcgis/rest/services/USGSTopo/MapServer/tile/5/11/8"), asked);
    // A cached tile is drawn (away from the centred "Loading" text).
    EXPECT_EQ(v.grab().toImage().pixelColor(450, 200), QColor(0, 200, 0));

    // Earth imagery empties the cache and asks the imagery layer.
    server.reset();
    v.findChild<QAction*>(QStringLiteral("Usgs3depBasemapImagery"))->trigger();
    EXPECT_TRUE(v.isImageryBasemap());
    EXPECT_EQ(v.basemapButton->text(), QStringLiteral("Earth imagery"));
    // The keys hold level and tile numbers but not the layer, so tiles of the old basemap would be
    // taken for the new one if they stayed.
    EXPECT_TRUE(v.tileCache.isEmpty());
    v.repaint();
    ASSERT_TRUE(test::processEventsUntil([&] { return !server.paths.isEmpty() && v.pendingTiles.isEmpty(); }, 20000));
    EXPECT_TRUE(server.paths.front().startsWith("/arcgis/rest/services/USGSImageryOnly/MapServer/tile/5/"));
}

TEST(Usgs3depMapView, TheTileCacheIsTrimmedToAtMost450)
{
    Usgs3depMapView v;
    for (int i = 0; i < 300; ++i)
        v.tileCache.insert(QStringLiteral("8/%1/0").arg(i), QImage());
    for (int i = 0; i < 301; ++i)
        v.tileCache.insert(QStringLiteral("7/%1/0").arg(i), QImage());
    v.trimTileCache(8);
    // 300 + 301 = 601 entries are one over 600. The 300 tiles of the current level stay, which
    // leaves room for at most 150 of level 7.
    EXPECT_LE(v.tileCache.size(), 450);
    int level8 = 0;
    for (auto it = v.tileCache.begin(); it != v.tileCache.end(); ++it)
        level8 += it.key().startsWith(QStringLiteral("8/")) ? 1 : 0;
    EXPECT_EQ(level8, 300);

    // Finer levels go first, coarser ones within 6 levels stay.
    Usgs3depMapView w;
    for (int i = 0; i < 400; ++i)
        w.tileCache.insert(QStringLiteral("6/%1/0").arg(i), QImage());
    for (int i = 0; i < 201; ++i)
        w.tileCache.insert(QStringLiteral("7/%1/0").arg(i), QImage());
    w.trimTileCache(6);
    // 400 + 201 = 601 again, with level 6 current. All 201 finer tiles go, not just the 151 that
    // would bring the count down to 450.
    EXPECT_EQ(w.tileCache.size(), 400);

    // All of one level and still more than 600: the whole cache goes.
    Usgs3depMapView x;
    for (int i = 0; i < 601; ++i)
        x.tileCache.insert(QStringLiteral("9/%1/0").arg(i), QImage());
    x.trimTileCache(9);
    EXPECT_TRUE(x.tileCache.isEmpty());
}

TEST(Usgs3depMapView, PlaceSearchZoomsToThePlaceAndOffersItsBox)
{
    test::FakeHttpServer server;
    QByteArray answer = R"([{"boundingbox":["29.6","29.7","-82.4","-82.3"],"display_name":"Gainesville, FL"}])";
    // `answer` is captured by reference, so assigning to it below changes the next reply. Basemap
    // tiles are asked of the same server and get 404.
    server.respond = [&](const QByteArray& path, int) {
        if (path.startsWith("/search"))
            return test::FakeResponse(200, answer);
        return test::FakeResponse(404);
    };
    ShownView shown(&server);
    Usgs3depMapView& v = *shown.view;
    std::vector<std::array<double, 4>> offered;
    v.onAreaRectangle = [&](const std::array<double, 4>& b) { offered.push_back(b); };

    v.searchEdit->setText(QStringLiteral("  "));
    v.searchPlace();
    EXPECT_EQ(v.statusLine, QStringLiteral("Type a place name to search for."));

    v.searchEdit->setText(QStringLiteral("Gainesville, Florida"));
    v.searchPlace();
    // The exchange is complete when searchPlace() returns, so the results are checked with no wait
    // in between. The comma and the space are percent-encoded in the query.
    EXPECT_EQ(server.hits.value("/search?format=jsonv2&limit=1&q=Gainesville%2C%20Florida"), 1);
    ASSERT_EQ(offered.size(), 1u);
    // The answer gives south, north, west, east, and the callback gets west, south, east, north:
    // 29.6, 29.7, -82.4, -82.3 becomes -82.4, 29.6, -82.3, 29.7.
    const std::array<double, 4> expected{-82.4, 29.6, -82.3, 29.7};
    EXPECT_EQ(offered[0], expected);
    EXPECT_EQ(v.statusLine, QStringLiteral("Found: Gainesville, FL"));
    EXPECT_GT(v.searchMarker.width(), 0.0);
    const std::array<double, 4> seen = v.visibleLonLatBounds();
    EXPECT_LT(seen[0], -82.4);
    EXPECT_GT(seen[2], -82.3);

    answer = "[]";
    v.searchPlace();
    EXPECT_EQ(v.statusLine, QStringLiteral("No place matched Gainesville, Florida."));
    EXPECT_EQ(offered.size(), 1u);

    answer = R"([{"boundingbox":[29.6,29.7,-82.4,-82.3],"display_name":"x"}])";
    v.searchPlace();
    // The values are expected as strings, so plain numbers come through as 0, and the resulting
    // box is still offered.
    ASSERT_EQ(offered.size(), 2u);
    const std::array<double, 4> zero{0.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(offered[1], zero);

    // The Clear button drops the marker and the status line.
    int cleared = 0;
    v.onDrawingCleared = [&] { ++cleared; };
    v.clearButton->click();
    EXPECT_EQ(cleared, 1);
    EXPECT_TRUE(v.statusLine.isEmpty());
    EXPECT_TRUE(v.searchMarker.isNull());
}

} // namespace
} // namespace tarvik
namespace tarvik {
namespace {

TEST(Usgs3depMapView, TheCoverageMessageLeavesTheYearLegendClear)
{
    ShownView shown;
    Usgs3depMapView& v = *shown.view;
    const QString message = QStringLiteral(
        "The 3DEP coverage list could not be loaded from this computer.\n\nthe list of 3DEP datasets on AWS could not "
        "be downloaded (Connection refused (http://127.0.0.1:9/none.geojson)); check the internet connection or the "
        "proxy settings of this computer, then reopen this window. The rest of the tools work without it.");
    // This rectangle encloses the legend: its bottom edge at 8 + 124 = 132 lies below the six
    // class rows, which end at 30 + 6 x 16 = 126.
    const QRect legend(8, 8, 138, 124);
    const struct {
        int w, h;
    } sizes[] = {{900, 600}, {700, 300}, {700, 220}, {520, 200}, {420, 260}};
    for (const auto& size : sizes) {
        v.resize(size.w, size.h);
        v.statusText.clear();
        const QImage bare = v.grab().toImage();
        v.statusText = message;
        const QImage withMessage = v.grab().toImage();
        // The message is drawn somewhere, and not a pixel of the legend changes.
        EXPECT_NE(bare, withMessage) << size.w << "x" << size.h;
        EXPECT_EQ(bare.copy(legend), withMessage.copy(legend)) << size.w << "x" << size.h;
    }

    // A map with room for it keeps the message centred in the whole map.
    QFont font;
    font.setPointSizeF(8.0);
    const QFontMetricsF metrics(font);
    int flags = 0;
    const QRectF roomy = usgs3depMapMessageRect(QSizeF(900, 600), metrics, message, &flags);
    EXPECT_EQ(roomy, QRectF(20, 0, 860, 600));
    EXPECT_EQ(flags, int(Qt::AlignCenter | Qt::TextWordWrap));
    const QRectF tight = usgs3depMapMessageRect(QSizeF(700, 220), metrics, message, &flags);
    // The bounds of the text itself are tested, measured with the flags the function returned,
    // since alignment and wrapping decide where the letters fall inside the rectangle.
    EXPECT_FALSE(metrics.boundingRect(tight, flags, message).intersects(QRectF(legend)));
}

} // namespace
} // namespace tarvik
