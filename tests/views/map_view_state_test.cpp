// View state of the 2D map: transforms, fits, zoom limits, the drawing area,
// the data extent and the display digest, checked on the plain functions and
// on a canvas that is never shown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <functional>
#include <memory>

#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "views/map_view_state.h"

namespace tarvik {
namespace {

// Checks the map's view maths twice: on plain functions fed a literal MapViewState, then through a
// TarvikMapCanvas whose public fields the tests read and overwrite directly. A canvas takes its
// scale from its own size and the scene's extent, so tests that fit data call resize before
// zoomToData or grab. grab stands in for showing the widget: it forces a paint, and the first
// paint sets up a view not yet initialised. Tests that count callbacks install or reset the
// counter after the set-up calls they don't want counted. The last two tests pin what feeds the
// canvas from the scene: which layers define the extent, and which fields alter the digest.
Point pointAt(float x, float y)
{
    Point p;
    p.x = x;
    p.y = y;
    return p;
}

// Builds a scene that holds points and no header extent, so the fit is taken from the points
// themselves. The pairs must span both width and height, since a cloud that is flat in one
// direction yields no extent.
std::shared_ptr<QtSceneModel> sceneWithPoints(std::initializer_list<std::pair<float, float>> xy)
{
    auto scene = std::make_shared<QtSceneModel>();
    for (const auto& [x, y] : xy)
        scene->points.push_back(pointAt(x, y));
    return scene;
}

// Maps points to the screen and back at a quarter turn, at an oblique angle and unrotated. Only an
// oblique angle such as 33 mixes both axes with unequal weights, so swapped or wrongly signed
// terms can't cancel out.
TEST(MapViewState, TransformsRoundTripAtEveryRotation)
{
    const QRectF plot(0, 0, 800, 600);
    for (double rotation : {0.0, 90.0, 33.0}) {
        SCOPED_TRACE(rotation);
        MapViewState view{512.25, -88.5, 0.37, rotation, true};
        // The first point is the view centre itself; the last lies some 27,000 pixels off the plot
        // at 0.37 units per pixel, so the transforms must not clip to the drawing area.
        for (const QPointF& m : {QPointF(512.25, -88.5), QPointF(600.0, 12.0), QPointF(-3.5, 1e4)}) {
            const QPointF s = tarvikMapToScreen(view, plot, m.x(), m.y());
            const QPointF back = tarvikScreenToMap(view, plot, s);
            EXPECT_NEAR(back.x(), m.x(), 1e-9);
            EXPECT_NEAR(back.y(), m.y(), 1e-9);
        }
    }
    // Unrotated: map north is up; turned by 90 it points to the widget's right.
    MapViewState north{0, 0, 1, 0, true};
    // The plot centre is pixel (400, 300) and screen y grows downwards, so 10 units north at 1
    // unit per pixel lands at y = 300 - 10 = 290.
    EXPECT_NEAR(tarvikMapToScreen(north, plot, 0, 10).y(), 290.0, 1e-9);
    MapViewState turned{0, 0, 1, 90, true};
    const QPointF up = tarvikMapToScreen(turned, plot, 0, 10);
    EXPECT_NEAR(up.x(), 410.0, 1e-9);
    EXPECT_NEAR(up.y(), 300.0, 1e-9);

    // The visible extent is the box of the corners' map images.
    const MapExtent e = tarvikVisibleMapExtent(MapViewState{100, 50, 2, 0, true}, plot);
    // Half the plot is 400 by 300 pixels, or 800 by 600 units at 2 units per pixel: x runs from
    // 100 - 800 to 100 + 800, and y from 50 - 600 to 50 + 600.
    EXPECT_DOUBLE_EQ(e.minX, -700);
    EXPECT_DOUBLE_EQ(e.maxX, 900);
    EXPECT_DOUBLE_EQ(e.minY, -550);
    EXPECT_DOUBLE_EQ(e.maxY, 650);
}

// One canvas takes all the cases in turn, so this also shows that setRotation replaces the angle
// rather than adding to it: 725 after 330 gives 5, not 335. Negative input comes back positive,
// and a full turn is stored as 0.
TEST(MapViewState, RotationWrapsIntoOneTurn)
{
    TarvikMapCanvas canvas(std::make_shared<QtSceneModel>(), nullptr);
    const struct {
        double in, stored;
    } cases[] = {{-30, 330}, {725, 5}, {360, 0}, {0, 0}, {-720, 0}, {359.5, 359.5}};
    for (const auto& c : cases) {
        canvas.setRotation(c.in);
        EXPECT_DOUBLE_EQ(canvas.view.rotationDeg, c.stored) << c.in;
    }
}

TEST(MapViewState, DrawingAreaFollowsTheFrame)
{
    MapFrameSettings frame;
    // With the frame off the map fills the widget, even when a legend is asked for.
    EXPECT_EQ(tarvikMapPlotRect(1000, 800, frame, true), QRectF(0, 0, 1000, 800));
    frame.showFrame = true;
    // The frame takes 88 pixels on the left, 20 on top, 24 on the right (1000 - 88 - 888) and 58
    // at the bottom (800 - 20 - 722).
    EXPECT_EQ(tarvikMapPlotRect(1000, 800, frame, false), QRectF(88, 20, 888, 722));
    // The legend column costs 68 more pixels on the right, 888 - 820, and leaves the other three
    // sides alone.
    EXPECT_EQ(tarvikMapPlotRect(1000, 800, frame, true), QRectF(88, 20, 820, 722));
    frame.showTitle = true;
    frame.showAxisTitles = false;
    frame.frameMargin = 10; // clamped to 48
    // The title moves the top from 20 to 52, and dropping the axis titles cuts the bottom from 58
    // to 42. The right side keeps its 24 pixels.
    EXPECT_EQ(tarvikMapPlotRect(1000, 800, frame, false), QRectF(48, 52, 928, 706));
    // Here the margins exceed the widget, which would make both sides negative. The size is held
    // at 1 by 1, so code that divides by it still gets a usable number.
    EXPECT_EQ(tarvikMapPlotRect(50, 50, frame, false).size(), QSizeF(1, 1));

    // On the canvas: an empty scene has no legend column; elevation-coloured points do.
    auto scene = std::make_shared<QtSceneModel>();
    TarvikMapCanvas canvas(scene, nullptr);
    canvas.resize(1000, 800);
    canvas.frameSettings.showFrame = true;
    EXPECT_EQ(canvas.plotRect(), QRectF(88, 20, 888, 722));
    scene->points.push_back(pointAt(1, 1));
    // The legend column depends on the colour mode as well as on having points: mode 1 narrows the
    // plot, while mode 3 further down gives the 68 pixels back with the same point still loaded.
    scene->colorMode = 1;
    EXPECT_EQ(canvas.plotRect().width(), 820);
    scene->colorMode = 3;
    EXPECT_EQ(canvas.plotRect().width(), 888);
}

// Follows one canvas through fits and zooms, so later values rest on earlier steps: the limit of
// 1.12 found first is the bound used again near the end.
TEST(MapViewState, FitsAndZoomLimits)
{
    auto scene = sceneWithPoints({{0, 0}, {1000, 500}, {400, 300}});
    TarvikMapCanvas canvas(scene, nullptr);
    canvas.resize(1000, 500);
    int changes = 0;
    canvas.onViewChanged = [&] { ++changes; };

    canvas.zoomToData();
    // The data is 1000 by 500 units on 1000 by 500 pixels, exactly 1 unit per pixel, so the
    // remaining 1.12 is the margin this fit adds.
    EXPECT_NEAR(canvas.view.unitsPerPixel, 1.12, 1e-12);
    EXPECT_DOUBLE_EQ(canvas.view.centerX, 500);
    EXPECT_DOUBLE_EQ(canvas.view.centerY, 250);
    EXPECT_TRUE(canvas.view.viewInitialized);
    EXPECT_EQ(changes, 1);

    // Zooming out stops at the data's fit without the basemap...
    for (int i = 0; i < 5; ++i)
        canvas.zoomOut();
    EXPECT_NEAR(canvas.view.unitsPerPixel, 1.12, 1e-12);
    // ...and goes on with it.
    canvas.liveBasemapEnabled = true;
    // Fitting again gives the five zoom steps a known start of 1.12; each step multiplies by 1.28.
    canvas.zoomToData();
    for (int i = 0; i < 5; ++i)
        canvas.zoomOut();
    EXPECT_NEAR(canvas.view.unitsPerPixel, 1.12 * std::pow(1.28, 5), 1e-9);
    // Twelve calls so far: two fits and ten zoom-outs. The five that were held at the limit
    // notified as well, so a callback doesn't prove that the scale changed.
    EXPECT_EQ(changes, 12);

    for (int i = 0; i < 200; ++i)
        canvas.zoomIn();
    // Exact equality is right here, because the scale is set to the constant itself once 0.78 per
    // step would take it lower.
    EXPECT_EQ(canvas.view.unitsPerPixel, kMinUnitsPerPixel);

    // A degenerate rectangle is ignored; a real one fits with its own margin.
    canvas.liveBasemapEnabled = false;
    const MapViewState before = canvas.view;
    changes = 0;
    // The first rectangle has no width and the second has its x bounds reversed. Both must leave
    // the view untouched and stay silent.
    canvas.zoomToExtent(5, 5, 5, 9);
    canvas.zoomToExtent(10, 10, 0, 20);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(canvas.view.unitsPerPixel, before.unitsPerPixel);
    canvas.zoomToExtent(0, 0, 100, 50);
    // A width of 100 over 1000 pixels is 0.1 units per pixel; the margin for an explicit rectangle
    // is 1.04, tighter than the 1.12 used for the whole data.
    EXPECT_NEAR(canvas.view.unitsPerPixel, 0.104, 1e-12);
    EXPECT_DOUBLE_EQ(canvas.view.centerX, 50);
    EXPECT_DOUBLE_EQ(canvas.view.centerY, 25);
    EXPECT_EQ(changes, 1);

    // A rectangle far larger than the data is held to the data's limit.
    canvas.zoomToExtent(-1e6, -1e6, 1e6, 1e6);
    EXPECT_NEAR(canvas.view.unitsPerPixel, 1.12, 1e-12);

    // A non-finite centre is repaired from the data.
    canvas.view.centerX = std::nan("");
    // The clamp has to mend the centre as well as the scale, since a NaN centre would spread into
    // every coordinate computed from the view.
    canvas.clampZoomToData();
    EXPECT_DOUBLE_EQ(canvas.view.centerX, 500);
}

// The first paint decides the view when nothing has set it: the origin at 1 unit per pixel without
// data, a fit with data. viewInitialized then keeps later paints from discarding the user's zoom.
TEST(MapViewState, EmptySceneFirstPaintsAtTheOrigin)
{
    TarvikMapCanvas canvas(std::make_shared<QtSceneModel>(), nullptr);
    canvas.resize(640, 480);
    // Values written without setting viewInitialized don't count as a chosen view, so the paint
    // below overwrites both.
    canvas.view.centerX = 33;
    canvas.view.unitsPerPixel = 7;
    const QImage picture = canvas.grab().toImage();
    EXPECT_FALSE(picture.isNull());
    EXPECT_TRUE(canvas.view.viewInitialized);
    EXPECT_EQ(canvas.view.centerX, 0);
    EXPECT_EQ(canvas.view.centerY, 0);
    EXPECT_EQ(canvas.view.unitsPerPixel, 1);
    // Without data the clamp leaves any zoom alone.
    canvas.view.unitsPerPixel = 1e5;
    // The zoom-out limit is derived from the data's extent, so an empty scene has no limit to
    // apply.
    canvas.clampZoomToData();
    EXPECT_EQ(canvas.view.unitsPerPixel, 1e5);

    // A later paint does not refit.
    auto scene = sceneWithPoints({{0, 0}, {10, 10}});
    TarvikMapCanvas fitted(scene, nullptr);
    fitted.resize(640, 480);
    fitted.grab();
    const double s = fitted.view.unitsPerPixel;
    fitted.zoomIn();
    fitted.grab();
    EXPECT_NEAR(fitted.view.unitsPerPixel, s * 0.78, 1e-12);
}

// Turns the map by 33 degrees first, so keeping the cursor's map point in place requires shifting
// the centre along rotated axes. The cursor is well away from the plot centre, where a zoom about
// the centre would pass unnoticed.
TEST(MapViewState, WheelZoomKeepsThePointUnderTheCursor)
{
    auto scene = sceneWithPoints({{0, 0}, {1000, 1000}});
    TarvikMapCanvas canvas(scene, nullptr);
    canvas.resize(800, 600);
    canvas.zoomToData();
    canvas.setRotation(33);
    int changes = 0;
    canvas.onViewChanged = [&] { ++changes; };
    const QPointF cursor(123, 456);
    const QPointF under = canvas.screenToMap(cursor);
    const double s = canvas.view.unitsPerPixel;
    QWheelEvent in(cursor, canvas.mapToGlobal(cursor), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(&canvas, &in);
    // One wheel notch is an angle delta of 120 and scales by 0.82, a finer step than the 0.78 of
    // zoomIn.
    EXPECT_NEAR(canvas.view.unitsPerPixel, s * 0.82, 1e-12);
    const QPointF after = canvas.screenToMap(cursor);
    EXPECT_NEAR(after.x(), under.x(), 1e-9);
    EXPECT_NEAR(after.y(), under.y(), 1e-9);
    EXPECT_EQ(changes, 1);
    // The view counts as interacting from the wheel event on, with a 250 ms timer running.
    EXPECT_TRUE(canvas.isInteracting());
    ASSERT_NE(canvas.settleTimer, nullptr);
    EXPECT_TRUE(canvas.settleTimer->isActive());
    EXPECT_EQ(canvas.settleTimer->interval(), 250);

    QWheelEvent out(cursor, canvas.mapToGlobal(cursor), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
    QTimer* const timer = canvas.settleTimer;
    QApplication::sendEvent(&canvas, &out);
    // Back out beyond the fit: held at the zoom-out limit.
    EXPECT_NEAR(canvas.view.unitsPerPixel, s, 1e-12);
    EXPECT_EQ(canvas.settleTimer, timer); // restarted, not recreated
}

// Changes one scene step by step and asks for the extent after each, so the order of the blocks
// matters: every result depends on the layers left visible by the earlier ones.
TEST(MapViewState, DataExtentTakesLayersInOrder)
{
    QtSceneModel scene;
    MapExtent e;
    EXPECT_FALSE(tarvikMapDataExtent(scene, e));

    // Points alone; a flat cloud gives nothing.
    scene.points = {pointAt(10, 20), pointAt(30, 20)};
    // Both points have y = 20, so the box has width but no height and is refused; the point at y =
    // 60 below makes it usable.
    EXPECT_FALSE(tarvikMapDataExtent(scene, e));
    scene.points.push_back(pointAt(15, 60));
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_EQ(e.minX, 10);
    EXPECT_EQ(e.maxY, 60);

    // The header extent wins over the resident points.
    scene.has_header_extent = true;
    // The values run min x, y, z, then max x, y, z, which is why the checks expect -5 and 200.
    scene.header_extent = {-5, -6, 0, 100, 200, 10};
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_EQ(e.minX, -5);
    EXPECT_EQ(e.maxY, 200);

    // Visible vector vertices join the points; hidden layers do not.
    VectorLayerRecord layer;
    QtVectorFeature feature;
    feature.vertices = {QPointF(500, 7)};
    layer.features.push_back(feature);
    scene.vectors.push_back(layer);
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_NEAR(e.maxX, 500, 1e-6);
    scene.vectors[0].visible2d = false;
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_EQ(e.maxX, 100);

    // A visible georeferenced raster replaces all of that.
    RasterLayerRecord raster;
    raster.minX = 1000;
    raster.minY = 1000;
    raster.maxX = 1100;
    raster.maxY = 1050;
    raster.hasExtent = true;
    scene.rasters.push_back(raster);
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_EQ(e.minX, 1000);
    EXPECT_EQ(e.maxX, 1100);

    // Catalog tiles join, grown by the buffer; a negative buffer counts as none.
    CatalogPlanTile tile;
    tile.min_x = 2000;
    tile.min_y = 2000;
    tile.max_x = 2250;
    tile.max_y = 2250;
    scene.catalogTiles.push_back(tile);
    scene.catalogTileBuffer = 25;
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_EQ(e.minX, 1000);
    // The raster still supplies the minimum of 1000, while the tile's right edge gives 2250 + 25 =
    // 2275.
    EXPECT_EQ(e.maxX, 2275);
    scene.catalogTileBuffer = -25;
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_EQ(e.maxX, 2250);
    scene.showCatalogTiles = false;
    scene.rasters[0].visible = false;
    // With tiles, raster and vector layer all hidden, the header extent rules again and its
    // maximum of 100 returns.
    ASSERT_TRUE(tarvikMapDataExtent(scene, e));
    EXPECT_EQ(e.maxX, 100);
}

TEST(MapViewState, DigestChangesWithEveryListedField)
{
    auto scene = std::make_shared<QtSceneModel>();
    scene->rasters.emplace_back();
    TarvikMapCanvas canvas(scene, nullptr);
    const std::uint64_t base = canvas.displayStateHash();
    EXPECT_EQ(canvas.displayStateHash(), base);
    auto same = std::make_shared<QtSceneModel>();
    same->rasters.emplace_back();
    TarvikMapCanvas twin(same, nullptr);
    // A second canvas on a separate but equal scene gives the same digest, so it must be built
    // from values and not from object addresses.
    EXPECT_EQ(twin.displayStateHash(), base);

    // Each undo writes the field's starting value back by hand. If a default changes, such as
    // point size 2 or opacity 1, the matching undo must change too, or the return to the base
    // digest fails.
    const struct {
        const char* name;
        std::function<void()> change, undo;
    } cases[] = {
        {"colour revision", [&] { ++scene->colorRevision; }, [&] { --scene->colorRevision; }},
        {"point size", [&] { scene->pointSize = 3; }, [&] { scene->pointSize = 2; }},
        {"filter low", [&] { scene->rangeMin = 1.5; }, [&] { scene->rangeMin = -INFINITY; }},
        {"class 200", [&] { scene->classVisible[200] = false; }, [&] { scene->classVisible[200] = true; }},
        {"raster opacity", [&] { scene->rasters[0].opacity = 0.5; }, [&] { scene->rasters[0].opacity = 1; }},
        {"live basemap", [&] { canvas.liveBasemapEnabled = true; }, [&] { canvas.liveBasemapEnabled = false; }},
        {"tiles received", [&] { ++canvas.liveTilesReceived; }, [&] { --canvas.liveTilesReceived; }},
        {"frame", [&] { canvas.frameSettings.showFrame = true; }, [&] { canvas.frameSettings.showFrame = false; }},
        {"clip preview revision", [&] { ++scene->quickClipPreviewRevision; },
         [&] { --scene->quickClipPreviewRevision; }},
        {"raster tint", [&] { scene->rasters[0].tint = Qt::red; }, [&] { scene->rasters[0].tint = Qt::white; }},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_NE(canvas.displayStateHash(), base) << c.name;
        c.undo();
        EXPECT_EQ(canvas.displayStateHash(), base) << c.name;
    }
}

} // namespace
} // namespace tarvik
