/*
 * Copies the run state held by the scene model into a plain snapshot, from which the percent of a
 * tile's badge is then worked out.
 */
#include "catalog_ui/catalog_display_state.h"

#include "catalog/catalog_plan.h"
#include "scene/scene_model.h"
#include "views/map_painting.h"
#include "window/main_window.h"

namespace tarvik {

CatalogDisplayState tarvikCatalogDisplayState(const TarvikMainWindow& window)
{
    CatalogDisplayState display;
    // Without a scene model the defaults stand: percent -1, an empty caption and no tiles.
    if (!window.sceneModel)
        return display;
    const QtSceneModel& scene = *window.sceneModel;
    display.caption = scene.catalogPlanStatusText;
    display.percent = scene.catalogProgressPercent;
    display.step = scene.catalogRunStage;
    display.collecting = scene.catalogParallelRun;
    display.stepFraction = scene.catalogStageFraction;
    display.tiles.reserve(scene.catalogTiles.size());
    // The overlay list already holds each tile's display code.
    for (const CatalogPlanTile& tile : scene.catalogTiles)
        display.tiles.push_back({tile.state, tile.progress});
    return display;
}

// The tile gives its own state and progress, the display the run-wide step, so both should come
// from the same snapshot.
int catalogTileBadgePercent(const CatalogDisplayState& display, const CatalogDisplayTile& tile)
{
    return tarvikCatalogBadgePercent(tile.state, tile.progress, display.collecting, display.step,
                                     display.stepFraction);
}

} // namespace tarvik
