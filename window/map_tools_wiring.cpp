/*
 * Fills the window's command table with named handlers, so running an entry by name acts on the
 * map canvas, the profile panel or the window itself. Call it once the canvas exists, since
 * without one it registers nothing.
 */
#include "window/map_tools_wiring.h"

#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "views/profile_view.h"
#include "window/main_window.h"
#include "window/profile_dock_panel.h"

namespace tarvik {

void tarvikConnectMapTools(TarvikMainWindow& window)
{
    TarvikMapCanvas* map = window.mapCanvas;
    // The handlers below use the canvas without testing it, so none is registered when there is no
    // canvas.
    if (!map)
        return;
    TarvikMainWindow* w = &window;
    auto& commands = window.windowCommands;

    commands.insert(QStringLiteral("startProfileTool"), [w] { w->startProfileTool(); });
    commands.insert(QStringLiteral("clearProfileLine"), [w] { w->mapCanvas->clearProfileLine(); });
    commands.insert(QStringLiteral("clearProfile"), [w] {
        w->mapCanvas->clearProfileLine();
        // The panel may be absent; the line on the map is cleared either way.
        if (w->profilePanel)
            w->profilePanel->view->clearProfile();
    });
    commands.insert(QStringLiteral("cancelMapTools"), [w] { w->mapCanvas->cancelTools(); });
    commands.insert(QStringLiteral("clearFlightPath"), [w] {
        w->mapCanvas->setFlightPathDrawing(false);
        w->mapCanvas->setFlightPath({});
        w->mapCanvas->setFlightCameraMarker(QPointF(), false);
    });
    commands.insert(QStringLiteral("mapMeasureDistance"), [w] { w->mapCanvas->startMeasureDistance(); });
    commands.insert(QStringLiteral("mapMeasureArea"), [w] { w->mapCanvas->startMeasureArea(); });
    commands.insert(QStringLiteral("mapMeasureAngle"), [w] { w->mapCanvas->startMeasureAngle(); });
}

} // namespace tarvik
