/*
 * Drives the Earth Imagery dialog in a window without data, then adds a raster and checks which
 * coordinate system the live basemap uses before and after. A repeating timer plays the user: it
 * closes message boxes, keeping their texts, and presses "Add imagery" while the main function
 * pumps events. The verdict lines are gathered in one list and written at the end, and the result
 * is true when the checks passed and that file was saved.
 */
#include "selfcheck/empty_basemap_test.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <string>

#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "tools/earth_imagery_dialog.h"
#include "views/map_canvas.h"
#include "views/map_helpers.h"
#include "window/main_window.h"

namespace tarvik {

// The state of the empty project has to be checked and pictured before the raster is added, since
// adding it is what should clear the placeholder.
bool tarvikRunEmptyBasemapTest(TarvikMainWindow& window, const QString& raster, const QString& resultFile)
{
    QStringList lines;
    bool passed = true;
    QStringList messages;
    bool accepted = false;

    // The picture goes beside the result file.
    QDir().mkpath(QFileInfo(resultFile).absolutePath());
    window.resize(1600, 900);
    window.show();
    QApplication::processEvents();

    QTimer driver(&window);
    // Runs on each tick of the driver. The window itself and hidden widgets are passed over, and a
    // message box is closed before the dialog is looked for.
    QObject::connect(&driver, &QTimer::timeout, &window, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget == &window || !widget->isVisible())
                continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                // A single recorded text is enough to fail the "no message" line below, whatever
                // the box says.
                messages << box->text();
                box->accept();
                continue;
            }
            if (accepted || widget->windowTitle() != QLatin1String("Earth Imagery"))
                continue;
            for (QPushButton* button : widget->findChildren<QPushButton*>())
                if (button->text() == QLatin1String("Add imagery")) {
                    // The click may close and destroy widgets, so the handler returns at once
                    // instead of going on through lists gathered before it.
                    button->click();
                    accepted = true;
                    return;
                }
        }
    });
    driver.start(200);
    // Queued rather than called directly, so the dialog opens from inside the event pumping below,
    // with the driver already running to operate it.
    QTimer::singleShot(0, &window, [&window] { tarvikShowEarthImageryDialog(window); });
    // Six seconds to see any message the dialog raises; on a slow machine
    // longer, until the dialog has been accepted.
    tarvikCheckPumpEvents(6000);
    // Acceptance alone is not enough: the wait also lasts until no modal window is left, for at
    // most 60 seconds.
    tarvikCheckPumpUntil([&] { return accepted && !QApplication::activeModalWidget(); }, 60000);
    driver.stop();
    // Boxes raised after the dialog (none expected) are still seen.
    tarvikCheckEachMessageBox([&messages](QMessageBox& box) {
        messages << box.text();
        box.accept();
    });

    TarvikMapCanvas* map = window.mapCanvas;
    tarvikCheckResultLine(lines, passed, accepted,
                          QStringLiteral("Earth Imagery dialog opens in an empty project and accepts Add imagery"));
    tarvikCheckResultLine(lines, passed, messages.isEmpty(),
                          QStringLiteral("no 'load a layer first' message in an empty project"));
    tarvikCheckResultLine(lines, passed, map && map->liveBasemapEnabled,
                          QStringLiteral("live basemap is on without any data"));
    tarvikCheckResultLine(lines, passed, window.basemapPendingProjectCrs,
                          QStringLiteral("basemap uses the placeholder CRS until data are added"));
    if (map) {
        lines << QStringLiteral("basemap CRS before data: ") + map->liveSource.crs;
        map->grab().save(resultFile + QStringLiteral("_empty.png"), "PNG");
    }

    window.addRasterLayer(raster, false);
    tarvikCheckPumpEvents(3000);
    // Polls for the flag to drop, for up to 30 seconds. The earlier line has already checked that
    // it was raised, so a flag that was down from the start cannot pass the whole test.
    tarvikCheckPumpUntil([&window] { return !window.basemapPendingProjectCrs; }, 30000);
    tarvikCheckResultLine(lines, passed, !window.basemapPendingProjectCrs,
                          QStringLiteral("placeholder cleared after the first layer is added"));
    if (map)
        lines << QStringLiteral("basemap CRS after raster: ") + map->liveSource.crs;
    // The raster's own reference as the layer read it: the basemap must take
    // that one, whichever it is.
    QString rasterCrs;
    // Layers are matched by file rather than by path text, so a different spelling of the same
    // path still matches. Without a match the text stays empty, "named" is false and the line
    // below fails.
    for (const RasterLayerRecord& layer : window.sceneModel->rasters)
        if (QFileInfo(layer.path) == QFileInfo(raster))
            rasterCrs = tarvikParseEpsgText(layer.crs);
    const bool named = rasterCrs.startsWith(QLatin1String("EPSG:"));
    tarvikCheckResultLine(lines, passed, map && named && map->liveSource.crs == rasterCrs,
                          QStringLiteral("basemap follows the raster's CRS (%1)")
                              .arg(named ? rasterCrs : QStringLiteral("the raster has no EPSG code")));

    // The verdict file is what the check is run for: one that cannot be
    // written fails it.
    std::string error;
    // The write is attempted only when the folder exists or could be made. If making it fails, the
    // error text stays empty and the log line ends after the file name.
    const bool saved = QDir().mkpath(QFileInfo(resultFile).absolutePath()) &&
                       write_file_atomically(tarvikFsPath(resultFile), lines.join(QLatin1Char('\n')).toStdString(),
                                             &error);
    if (!saved)
        write_log_line("ERROR", "The empty basemap test could not write " + resultFile.toStdString() +
                                    (error.empty() ? std::string() : ": " + error));
    return passed && saved;
}

} // namespace tarvik
