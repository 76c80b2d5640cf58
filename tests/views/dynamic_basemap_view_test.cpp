// The separate basemap window offscreen: opening view, title, wheel and drag
// limits, the placeholders and the project outline, live tiles from the fake
// tile server, and the template rules applied before any request.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

#include "support/gui/artefacts.h"
#include "views/dynamic_basemap_view.h"
#include "views/fake_tile_server.h"

namespace tarvik {
namespace {

// The host is the one LocalTileManager sends to the fake server, so a template with another host
// would not reach it. The maximum zoom of 5 is the upper limit the wheel and opening zoom checks
// below count on.
EarthImagerySource testSource(const QString& crs)
{
    EarthImagerySource source;
    source.name = QStringLiteral("Test tiles");
    source.urlTemplate = QStringLiteral("https://tiles.example.test/{z}/{x}/{y}.png");
    source.crs = crs;
    source.maxZoom = 5;
    source.attribution = QStringLiteral("Test imagery");
    return source;
}

// The delta is in eighths of a degree, so 120 is one notch of a usual wheel. The position (100,
// 100) is far from the window centre, so a zoom anchored at the cursor would shift centerX and
// fail the test.
void wheel(QWidget& widget, int delta)
{
    QWheelEvent event(QPointF(100, 100), widget.mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &event);
}

// As in Qt, button is the one that caused the event and held is the state after it: a move passes
// NoButton with the left button held, and a release passes the left button with nothing held.
void mouse(QWidget& widget, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, at, widget.mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

// Each test gets its own server, and hits and respond start afresh. As a fixture member it
// outlives the view that a test body creates, so the port stays valid for the whole life of the
// view.
struct BasemapFixture : ::testing::Test {
    test::FakeTileServer server;
};

TEST_F(BasemapFixture, UnparsableCrsOpensOnTheWorld)
{
    // The view is a local object although it has WA_DeleteOnClose, so this test must not close it:
    // Qt would then delete an object that is not on the heap.
    DynamicBasemapView view(testSource(QStringLiteral("no such CRS")), 0, 0, 10, 10);
    view.setNetworkManager(new test::LocalTileManager(server.port()));
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Dynamic Global Basemap — Test tiles"));
    EXPECT_TRUE(view.testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(view.isWindow());
    EXPECT_EQ(view.size(), QSize(1200, 760));
    EXPECT_EQ(view.zoom, 1);
    EXPECT_DOUBLE_EQ(view.centerX, 0.5);
    EXPECT_DOUBLE_EQ(view.centerY, 0.5);
    EXPECT_TRUE(view.projectRect.isEmpty());
    view.zoom = 4;
    // The zoom was moved to 4 first, so that a button that did nothing could not pass the check.
    view.projectButton->click();
    EXPECT_EQ(view.zoom, 1) << "Project acts as World without an outline";

    // The wheel stays within [0, maxZoom] and keeps the centre.
    for (int i = 0; i < 10; ++i)
        wheel(view, 120);
    EXPECT_EQ(view.zoom, 5);
    for (int i = 0; i < 10; ++i)
        wheel(view, -120);
    EXPECT_EQ(view.zoom, 0);
    EXPECT_DOUBLE_EQ(view.centerX, 0.5);

    // Dragging east past the antimeridian wraps; north stops at the top.
    view.zoom = 0;
    // At zoom 0 the world is 256 pixels wide, so a drag of 10 pixels is 10/256, about 0.039.
    // Moving the mouse left takes the centre east: 0.99 + 0.039 wraps to about 0.029. Moving it
    // down takes the centre north: 0.02 - 0.039 is below 0 and is held there.
    view.centerX = 0.99;
    view.centerY = 0.02;
    mouse(view, QEvent::MouseButtonPress, QPointF(300, 300), Qt::LeftButton, Qt::LeftButton);
    mouse(view, QEvent::MouseMove, QPointF(290, 310), Qt::NoButton, Qt::LeftButton);
    EXPECT_NEAR(view.centerX, 0.99 + 10.0 / 256.0 - 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(view.centerY, 0.0);
    mouse(view, QEvent::MouseButtonRelease, QPointF(290, 310), Qt::LeftButton, Qt::NoButton);
    mouse(view, QEvent::MouseMove, QPointF(200, 200), Qt::NoButton, Qt::NoButton);
    EXPECT_NEAR(view.centerX, 0.99 + 10.0 / 256.0 - 1.0, 1e-12) << "no drag after the release";
}

TEST_F(BasemapFixture, PlaceholdersOutlineAndLiveTiles)
{
    // A project of about 11 by 5.5 km in UTM 33N.
    DynamicBasemapView view(testSource(QStringLiteral("EPSG:32633")), 500000, 6000000, 511000, 6005500);
    auto* manager = new test::LocalTileManager(server.port());
    view.setNetworkManager(manager);
    ASSERT_TRUE(view.sourceError.isEmpty());
    ASSERT_GT(view.projectRect.width(), 0.0);
    ASSERT_GT(view.projectRect.height(), 0.0);
    // At zoom 5 the world is 32 * 256 = 8192 pixels wide, which leaves the project only about 4
    // pixels. Fitting it to the window would need a far higher zoom, so the limit decides here.
    EXPECT_EQ(view.zoom, 5) << "the project view is held to the source's maximum zoom";
    const QPointF centre = view.projectRect.center();
    EXPECT_DOUBLE_EQ(view.centerX, centre.x());
    EXPECT_EQ(view.mercatorToScreen(view.centerX, view.centerY), QPointF(600, 380));

    // Before any tile arrives: background and placeholders, the outline.
    QImage picture = view.grab().toImage();
    const QColor placeholder(42, 47, 52);
    // Both points lie well away from the window centre, so the outline cannot cover them.
    EXPECT_EQ(picture.pixelColor(600, 200), placeholder);
    EXPECT_EQ(picture.pixelColor(40, 380), placeholder);
    // The project is a few pixels wide at this zoom: its orange outline sits
    // at the window centre.
    int orange = 0;
    // The colour is tested by ranges, not by one value, because the edges of a thin line can be
    // blended with the placeholder below it.
    for (int y = 370; y <= 390; ++y)
        for (int x = 590; x <= 610; ++x) {
            const QColor c = picture.pixelColor(x, y);
            orange += c.red() > 200 && c.green() > 150 && c.green() < 220 && c.blue() < 90;
        }
    EXPECT_GT(orange, 4);
    // grab() paints without running the event loop, so the tiles the paint asked for are still
    // waiting for their replies.
    EXPECT_FALSE(view.pendingTiles.isEmpty());

    // The world view at zoom 0 leaves the rows above and below the one tile
    // as background.
    view.zoom = 0;
    // The single 256 pixel tile is centred on row 380 and covers rows 252 to 508. Row 100 is
    // therefore outside the world, and row 380 is inside it.
    view.centerX = view.centerY = 0.5;
    server.respond = [](const QByteArray& path, int) {
        return path == "/0/0/0.png" ? test::FakeResponse{200, test::pngTile(QColor(10, 120, 60))}
                                    : test::FakeResponse{};
    };
    // This paint asks for tile 0/0/0 but cannot show it yet, hence the placeholder. The wait below
    // runs the event loop until the tile is cached, and the next grab draws it.
    picture = view.grab().toImage();
    EXPECT_EQ(picture.pixelColor(600, 100), QColor(28, 32, 36));
    EXPECT_EQ(picture.pixelColor(600, 380), placeholder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.tileCache.contains(QStringLiteral("0/0/0")); }, 5000));
    picture = view.grab().toImage();
    test::saveArtefact(picture, QStringLiteral("dynamic_basemap_world"));
    EXPECT_EQ(picture.pixelColor(600, 380), QColor(10, 120, 60));
    // The world repeats east and west.
    EXPECT_EQ(picture.pixelColor(600 + 256, 380), QColor(10, 120, 60));
    // The middle copy covers columns 472 to 728. Column 856 falls in the copy to the east and
    // column 300 in the one to the west, and all of them share one cached tile, so the server
    // still sees one request.
    EXPECT_EQ(picture.pixelColor(600 - 300, 380), QColor(10, 120, 60));
    EXPECT_EQ(server.hits.value("/0/0/0.png"), 1) << "one request per tile";
    EXPECT_TRUE(view.attributionLabel->text().contains(QStringLiteral("Test imagery")));
    for (const QUrl& url : manager->requested)
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
}

TEST_F(BasemapFixture, TileEdgeOutsideTheRangeIsClamped)
{
    EarthImagerySource source = testSource(QStringLiteral("EPSG:4326"));
    // Each pair holds the tile edge given by the source and the edge expected on screen: 100 is
    // raised to 256, 2048 is lowered to 512, and 512 stays.
    for (const auto& [edge, drawn] : {std::pair{100, 256}, std::pair{2048, 512}, std::pair{512, 512}}) {
        source.tileSize = edge;
        DynamicBasemapView view(source, 10, 50, 11, 51);
        view.setNetworkManager(new test::LocalTileManager(server.port()));
        view.zoom = 3;
        const QPointF a = view.mercatorToScreen(view.centerX, view.centerY);
        // Zoom 3 has 8 tiles across the world, so a step of 1/8 is exactly one tile and the screen
        // distance equals the drawn edge.
        const QPointF b = view.mercatorToScreen(view.centerX + 1.0 / 8.0, view.centerY);
        EXPECT_DOUBLE_EQ(b.x() - a.x(), drawn) << edge;
    }
}

TEST_F(BasemapFixture, UnsafeTemplateRequestsNothing)
{
    EarthImagerySource source = testSource(QStringLiteral("EPSG:4326"));
    source.urlTemplate = QStringLiteral("http://tiles.example.test/{z}/{x}/{y}.png");
    DynamicBasemapView view(source, 10, 50, 11, 51);
    auto* manager = new test::LocalTileManager(server.port());
    view.setNetworkManager(manager);
    EXPECT_EQ(view.sourceError, QStringLiteral("Earth imagery connections must use HTTPS."));
    // A paint is what makes the view ask for tiles, so without this call the two empty lists would
    // prove nothing.
    view.grab();
    EXPECT_TRUE(view.pendingTiles.isEmpty());
    EXPECT_TRUE(manager->requested.isEmpty());
}

TEST_F(BasemapFixture, RedirectsOnlyToSafeAddresses)
{
    DynamicBasemapView view(testSource(QStringLiteral("EPSG:4326")), 10, 50, 11, 51);
    view.setNetworkManager(new test::LocalTileManager(server.port()));
    const QByteArray png = test::pngTile(Qt::magenta);
    // The handler keeps png by reference, so it may run only while this test body does. The wait
    // until pendingTiles is empty ends the requests before that.
    server.respond = [&](const QByteArray& path, int) -> test::FakeResponse {
        if (path == "/1/0/0.png")
            return {302, {}, "https://tiles.example.test/moved.png"};
        if (path == "/1/1/0.png")
            return {302, {}, "https://10.0.0.8/moved.png"};
        if (path == "/moved.png")
            return {200, png};
        return {};
    };
    // Asking for tiles directly, without a paint, keeps the requests to these two.
    view.requestTile(1, 0, 0);
    view.requestTile(1, 1, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.pendingTiles.isEmpty(); }, 5000));
    // The tile is cached under the key it was asked for, although its bytes came from the redirect
    // target. A refused redirect also leaves pendingTiles, which is why the wait ends for both
    // tiles.
    EXPECT_TRUE(view.tileCache.contains(QStringLiteral("1/0/0")));
    EXPECT_FALSE(view.tileCache.contains(QStringLiteral("1/1/0")));
    EXPECT_EQ(server.hits.value("/moved.png"), 1);
}

} // namespace
} // namespace tarvik
