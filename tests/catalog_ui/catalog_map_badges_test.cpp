// The Catalog tiles on the 2D map: the plan's processing states and the run's
// flags become display codes in the scene's overlay list, and the map draws
// each tile's colour and badge from that code.

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "catalog/catalog_plan.h"
#include "catalog_ui/catalog_display_state.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_plan_rules.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "views/map_canvas.h"
#include "views/map_painting.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

const QColor kGrey(140, 148, 156), kOrange(245, 154, 35), kGreen(45, 180, 90), kRed(215, 55, 55);

// The point count is above zero because the plan drawing puts only populated tiles into the
// scene's overlay list.
CatalogPlanTile planTile(std::int32_t state, bool finishedInRun = false, float progress = 0.0f)
{
    CatalogPlanTile tile;
    tile.state = state;
    tile.finished_in_run = finishedInRun;
    tile.progress = progress;
    tile.points = 100;
    return tile;
}

TEST(CatalogMapBadges, PlanStatesAndRunFlagsGiveTheBadgeTheMapDraws)
{
    // The fields feed two steps: run and parallel choose the display code, while collecting, step
    // and fraction go into the scene, where the badge reads them to work out its percent.
    struct Case {
        const char* what;
        CatalogPlanTile tile;
        bool run, parallel, collecting;
        int step;
        float fraction;
        int code;
        const char* text;
        QColor ring;
    };
    // One plan state can give several codes. A done tile is 2 when no run is going on, 4 in a
    // parallel run that has not yet marked it finished, and 5 once it is marked finished while the
    // run goes on. A failed tile is 3 with or without a run. Plan state 1 is not a known one and
    // falls back to 0, although display code 1 means running.
    const Case cases[] = {
        {"pending", planTile(kTilePending), false, false, false, 0, 0.0f, 0, "0%", kGrey},
        {"unknown plan state", planTile(1), true, true, false, 1, 0.0f, 0, "0%", kGrey},
        {"running, one tile after the other", planTile(kTileRunning, false, 0.5f), true, false, false, 1, 0.0f, 1,
         "47%", kOrange},
        {"running in the parallel stages", planTile(kTileRunning, false, 0.5f), true, true, true, 1, 0.0f, 1, "42%",
         kOrange},
        {"running while products are collected", planTile(kTileRunning, false, 0.5f), true, true, true, 2, 0.0f, 1,
         "90%", kOrange},
        {"done, no run", planTile(kTileDone, false, 1.0f), false, false, false, 3, 1.0f, 2, "100%", kGreen},
        {"done after a parallel run", planTile(kTileDone, true, 1.0f), false, true, true, 3, 1.0f, 2, "100%",
         kGreen},
        {"computed by the parallel stages", planTile(kTileDone), true, true, true, 2, 0.0f, 4, "85%", kOrange},
        {"collected in this run", planTile(kTileDone, true), true, true, true, 3, 0.5f, 5, "97%", kOrange},
        {"done in a run one tile after the other", planTile(kTileDone, true), true, false, false, 1, 1.0f, 5, "99%",
         kOrange},
        {"failed", planTile(kTileFailed), true, false, false, 1, 0.0f, 3, "!", kRed},
        {"failed, no run", planTile(kTileFailed), false, false, false, 3, 1.0f, 3, "!", kRed},
    };
    for (const Case& c : cases) {
        QtSceneModel scene;
        scene.catalogParallelRun = c.collecting;
        scene.catalogRunStage = c.step;
        scene.catalogStageFraction = c.fraction;
        // Only the state is translated here; the progress is passed on unchanged.
        const CatalogPlanTile shown = tarvikCatalogMapTile(c.tile, c.run, c.parallel);
        EXPECT_EQ(shown.state, c.code) << c.what;
        EXPECT_FLOAT_EQ(shown.progress, c.tile.progress) << c.what;
        // The percent is not the tile's progress alone. Code 1 at progress 0.5 reads 47% one tile
        // after the other, 42% in the parallel stages and 90% while products are collected.
        const CatalogTileBadge badge = tarvikCatalogTileBadge(shown.state, shown.progress, scene);
        EXPECT_EQ(badge.text, QString::fromUtf8(c.text)) << c.what;
        EXPECT_EQ(badge.ring, c.ring) << c.what;
        // The tile colour and the badge ring come from separate functions and have to agree for
        // every code.
        EXPECT_EQ(tarvikCatalogStateColor(shown.state), c.ring) << c.what;
    }
}

bool near(const QColor& a, const QColor& b, int tolerance)
{
    // Each channel is compared on its own, so a colour matches only if red, green and blue are all
    // within the tolerance; alpha is ignored.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether a pixel on the row through the tile centre, from the badge face out
// past its ring, is close to the colour.
bool ringHas(const QImage& image, const QPointF& centre, const QColor& colour)
{
    const int cx = static_cast<int>(std::lround(centre.x()));
    const int y = static_cast<int>(std::lround(centre.y()));
    // The scan starts 8 pixels from the centre and ends at 45, on both sides. At the test's one
    // unit per pixel a tile reaches 100 pixels from its centre, so a neighbour's colour cannot be
    // picked up.
    for (int dx = 8; dx <= 45; ++dx)
        for (const int x : {cx + dx, cx - dx})
            if (near(image.pixelColor(x, y), colour, 30))
                return true;
    return false;
}

// The plan drawing fills the scene's overlay list with display codes, the
// display state reads them as they are, and the map's picture shows a done
// tile green with a green ring and a failed one red: a done tile never shows
// the failed "!" badge again.
TEST(CatalogMapBadges, PlanDrawingHandsTheMapDisplayCodes)
{
    TarvikMainWindow window;
    CatalogPlan& plan = window.catalogPlan;
    plan.tile_size = 200.0;
    plan.buffer = 0.0;
    // Each tile is 200 units wide and centred on y = 0. With left edges at -300, 100 and 500 the
    // centres lie at x = -200, 200 and 600, with a gap of 200 units between tiles.
    const auto square = [](CatalogPlanTile tile, double x) {
        tile.min_x = x;
        tile.max_x = x + 200.0;
        tile.min_y = -100.0;
        tile.max_y = 100.0;
        return tile;
    };
    plan.tiles = {square(planTile(kTileDone, true, 1.0f), -300.0), square(planTile(kTileFailed), 100.0),
                  square(planTile(kTileRunning, false, 0.5f), 500.0)};

    // The run flags must be set before the drawing, which uses them to choose the codes: the
    // finished tile becomes 5 here and not 2.
    window.catalogRunInProgress = true;
    window.catalogParallelStages = true;
    tarvikDrawCatalogPlan(window);
    QtSceneModel& scene = *window.sceneModel;
    ASSERT_EQ(scene.catalogTiles.size(), 3u);
    EXPECT_EQ(scene.catalogTiles[0].state, 5);
    EXPECT_EQ(scene.catalogTiles[1].state, 3);
    EXPECT_EQ(scene.catalogTiles[2].state, 1);
    // The plan keeps its own processing states.
    EXPECT_EQ(plan.tiles[0].state, kTileDone);
    EXPECT_EQ(plan.tiles[2].state, kTileRunning);

    window.catalogRunInProgress = false;
    // Clearing the flag does not touch the codes already in the overlay list, so the plan is drawn
    // again before the display state is read. The done tile then goes from 5 to 2, even though the
    // parallel flag is still set.
    tarvikDrawCatalogPlan(window);
    const CatalogDisplayState display = tarvikCatalogDisplayState(window);
    ASSERT_EQ(display.tiles.size(), 3u);
    EXPECT_EQ(display.tiles[0].state, 2);
    EXPECT_EQ(display.tiles[1].state, 3);
    EXPECT_EQ(display.tiles[2].state, 1);
    EXPECT_EQ(catalogTileBadgePercent(display, display.tiles[0]), 100);
    // A failed tile has no percent; -1 stands for that, and the badge shows "!" instead.
    EXPECT_EQ(catalogTileBadgePercent(display, display.tiles[1]), -1);

    // The picture: a map of its own on the window's scene.
    scene.showCatalogLegend = false;
    scene.showCatalogBuffers = false;
    scene.coreTileStyle.fillEnabled = false; // the state colour at alpha 120
    // The canvas shares the window's scene model, so it paints the overlay list filled by the last
    // drawing.
    TarvikMapCanvas canvas{window.sceneModel, nullptr};
    canvas.resize(1100, 400);
    // With x = 200 in the middle of 1100 pixels and one unit per pixel, the tiles from -300 to 700
    // cover pixels 50 to 1050, so all three are fully in the picture.
    canvas.view.centerX = 200.0;
    canvas.view.centerY = 0.0;
    canvas.view.unitsPerPixel = 1.0;
    canvas.view.viewInitialized = true;
    const QImage image = canvas.grab().toImage();
    test::saveArtefact(image, QStringLiteral("catalog_map_badges"));
    const auto fillAt = [&](double x, double y) {
        const QPointF s = canvas.mapToScreen(x, y);
        return image.pixelColor(static_cast<int>(s.x()), static_cast<int>(s.y()));
    };
    // The fill is translucent and mixes with the background, so these checks compare the channels
    // with each other and not with an exact colour.
    const auto greenish = [](const QColor& c) { return c.green() > c.red() + 30 && c.green() > c.blue() + 20; };
    const auto reddish = [](const QColor& c) { return c.red() > c.green() + 60 && c.red() > c.blue() + 60; };
    // Both sample points lie 20 units inside a tile corner, well away from the badge at the tile
    // centre, so they read the fill alone.
    EXPECT_TRUE(greenish(fillAt(-280, 80))) << fillAt(-280, 80).name().toStdString();
    EXPECT_TRUE(reddish(fillAt(120, 80))) << fillAt(120, 80).name().toStdString();
    const QPointF done = canvas.mapToScreen(-200, 0), failed = canvas.mapToScreen(200, 0);
    EXPECT_TRUE(ringHas(image, done, kGreen));
    EXPECT_FALSE(ringHas(image, done, kRed));
    EXPECT_TRUE(ringHas(image, failed, kRed));
    EXPECT_TRUE(ringHas(image, canvas.mapToScreen(600, 0), kOrange));
}

} // namespace
} // namespace tarvik
