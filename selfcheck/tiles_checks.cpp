/*
 * Exercises tile creation and tile registration through the real window, with a repeating timer in
 * place of the person who would click. The timer is started before anything that can raise a box,
 * and its ticks arrive through whichever event loop is running at the time. Both runs may first go
 * through the same streamed display prelude, which ends in a new project, and only then do their
 * own work. Each takes its result from the tool call itself; the settling waits afterwards do not
 * change it.
 */
#include "selfcheck/tiles_checks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "project/add_point_clouds.h"
#include "project/open_point_clouds.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_waits.h"
#include "tools/create_tiles_tool.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Lets the window's background display work finish: events for at least a
// moment, then until no streamed refresh runs, never longer than `ms`.
void settle(TarvikMainWindow& window, int ms)
{
    // Gives queued work time to start: a refresh that has not begun leaves the flag false, and the
    // wait below would end at once.
    tarvikCheckPumpEvents(std::min(ms, 300));
    tarvikCheckPumpUntil([&window] { return !window.streamingRefreshRunning; }, ms);
}

// Opens the collection, shows every source in 2D and then in 3D, and leaves
// the window with a new empty project, as a user would before tiling.
bool runStreamedPrelude(TarvikMainWindow& window, const QString& project, int resetSettleMs)
{
    // Only the opening can fail the prelude; the display steps below are waited for but not
    // judged.
    if (!tarvikOpenStreamingProject(window, project))
        return false;
    QtSceneModel& scene = *window.sceneModel;
    scene.streamingDisplayEnabled = true;
    // One flag per source, so it is sized after the project has filled the source list.
    window.sourceDisplayFlags.assign(scene.source_paths.size(), true);
    scene.allStreamedSourcesShown = true;
    ++scene.displayRevision;
    window.requestStreamingRefresh();
    settle(window, 4000);
    window.show3DView(true);
    // Set before the second request, so that refresh already finds the 3D flag.
    window.refreshFor3D = true;
    window.requestStreamingRefresh();
    settle(window, 15000);
    window.resetToNewProject();
    settle(window, resetSettleMs);
    return true;
}

void showForCheck(TarvikMainWindow& window)
{
    window.resize(1600, 900);
    window.show();
    QApplication::processEvents();
}

} // namespace

bool tarvikTilesDialogDriverTick()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Closed dialogs can stay in Qt's list of top-level widgets while hidden.
        if (!widget->isVisible())
            continue;
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            // "Skip existing" may be part of a longer label, but "OK" must be the whole label.
            for (QAbstractButton* button : box->buttons())
                if (button->text().contains(QLatin1String("Skip existing")) || button->text() == QLatin1String("OK")) {
                    // Returns straight after the click, which may close or delete widgets still in
                    // the list; the next tick fetches a new one.
                    button->click();
                    return true;
                }
            write_log_line("INFO", ("Tiles check closed a message box: " + box->text()).toStdString());
            // Qt gives no escape button when it cannot tell which one Escape means; the box is
            // then rejected directly.
            if (QAbstractButton* escape = box->escapeButton())
                escape->click();
            else
                box->reject();
            return true;
        }
        if (widget->objectName() == QLatin1String("CreateTilesLasLazDialog")) {
            for (QPushButton* button : widget->findChildren<QPushButton*>())
                if (button->text() == QLatin1String("Create tiles")) {
                    button->click();
                    return true;
                }
        }
    }
    return false;
}

bool tarvikRunTilesDialogTest(TarvikMainWindow& window, const QString& input, const QString& projectFolder,
                              const QString& streamedProject)
{
    showForCheck(window);
    // A project that does not open has told the user why in its own box,
    // which the driver closes.
    QTimer driver(&window);
    QObject::connect(&driver, &QTimer::timeout, [] { tarvikTilesDialogDriverTick(); });
    driver.start(300);
    if (!streamedProject.isEmpty() && !runStreamedPrelude(window, streamedProject, 2000))
        return false;
    // Set after the prelude, so its reset to a new project cannot replace the folder.
    window.projectFolderPath = projectFolder;
    const bool result = tarvikShowCreateTilesTool(window, {input});
    driver.stop();
    window.appendLog(QStringLiteral("TILE DIALOG TEST returned %1").arg(result ? 1 : 0));
    settle(window, 15000);
    return result;
}

bool tarvikRunTilesRegisterTest(TarvikMainWindow& window, const QString& tileFolder, const QString& streamedProject)
{
    showForCheck(window);
    // The registration's warnings would otherwise wait for a click.
    QTimer answerer(&window);
    // Hands over to the driver only when a message box is visible.
    QObject::connect(&answerer, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(widget) && widget->isVisible()) {
                tarvikTilesDialogDriverTick();
                return;
            }
    });
    answerer.start(300);
    if (!streamedProject.isEmpty() && !runStreamedPrelude(window, streamedProject, 3000))
        return false;
    QStringList tiles;
    // Subfolders are not entered, and Qt matches these patterns in any case by default, so "A.LAZ"
    // is taken too.
    for (const QFileInfo& entry : QDir(tileFolder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")},
                                                                 QDir::Files, QDir::Unsorted))
        tiles << entry.absoluteFilePath();
    const bool result =
        tarvikRegisterTileCollection(window, tiles, QStringLiteral("Tiled collection (%1 files)").arg(tiles.size()));
    settle(window, 20000);
    return result;
}

} // namespace tarvik
