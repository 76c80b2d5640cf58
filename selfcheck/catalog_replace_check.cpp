/*
 * Replaces the point clouds of a project by another file and checks that the Catalog plan and the
 * 2D map follow. The check opens a fresh project with the first cloud, plans it, removes its
 * sources, imports the replacement while a timer answers the dialogs, and plans again. The new
 * tiles are then tested twice: in file coordinates against the header of the new file, and in
 * scene coordinates against the cloud's bounds and the visible part of the map. Each step works on
 * the window state the one before it left, so their order is fixed and events are pumped in
 * between.
 */
#include "selfcheck/catalog_replace_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/project_file.h"
#include "app/widget_shot.h"
#include "catalog_ui/catalog_panel.h"
#include "pointcloud/las_loading.h"
#include "project/add_point_clouds.h"
#include "project/project_paths.h"
#include "project/source_removal.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

// Answers the modal dialogs (not message boxes) an import raises: the global
// shift question with Yes, any other with its button box's Ok, else the box's
// first button. A dialog without a button box (a progress dialog) is left
// alone, so the load it shows is never cancelled.
void answerDialogs(QStringList& answered)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Message boxes are dialogs too, but they are skipped here because another timer of the
        // check answers them.
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (!dialog || !dialog->isVisible() || !dialog->isModal() || qobject_cast<QMessageBox*>(dialog))
            continue;
        // Noted before a button is looked for, so a modal dialog that is left open is listed again
        // on each tick.
        answered << dialog->windowTitle();
        QAbstractButton* button = nullptr;
        if (dialog->windowTitle() == QLatin1String("Global shift/scale")) {
            // The label can contain the "&" that marks a shortcut key, so "&Yes" must match "Yes".
            // The text is a copy; the button keeps its label.
            for (QPushButton* push : dialog->findChildren<QPushButton*>())
                if (push->text().remove(QLatin1Char('&')) == QLatin1String("Yes")) {
                    button = push;
                    break;
                }
        } else if (auto* box = dialog->findChild<QDialogButtonBox*>()) {
            // The box returns null when it has no Ok button, and then its first button is taken.
            button = box->button(QDialogButtonBox::Ok);
            if (!button && !box->buttons().isEmpty())
                button = box->buttons().front();
        }
        if (button)
            button->click();
    }
}

} // namespace

// The margin leaves room for tiles at the border, whose centre can lie outside the data. With x
// from 100 to 200 in the header, centres at 50 and 250 still pass and one at 251 fails.
bool tarvikTileCentreOnFile(double x, double y, const std::array<double, 4>& e)
{
    return x >= e[0] - 50.0 && x <= e[2] + 50.0 && y >= e[1] - 50.0 && y <= e[3] + 50.0;
}

// Only a project that cannot be created ends the check early. After that a failed step is recorded
// and the following ones still run, so the log shows the state after each of them.
bool tarvikRunCatalogReplaceCheck(TarvikMainWindow& window, const QString& firstCloud, const QString& replacement,
                                  const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("catalog_replace_check.txt"));
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&log] { tarvikCheckAnswerMessageBoxes(log); });
    boxes.start(300);
    window.show();
    tarvikCheckPumpEvents(200);

    QString projectFile, projectRoot, error;
    const QString name = QStringLiteral("Replace_") + QDateTime::currentDateTime().toString(QStringLiteral("HHmmss"));
    if (!tarvikCreateProject(QDir(outputFolder).absolutePath(), name, projectFile, projectRoot, error)) {
        log.record(false, QStringLiteral("project is created: ") + error);
        return false;
    }
    QStringList firstPaths;
    if (QFileInfo(firstCloud).isDir()) {
        firstPaths = tarvikCheckCloudFiles(firstCloud);
    } else {
        firstPaths << QFileInfo(firstCloud).absoluteFilePath();
    }
    {
        QSettings state(QDir(projectRoot).filePath(QStringLiteral("project_state.ini")), QSettings::IniFormat);
        state.setValue(QStringLiteral("layers/pointcloud"), firstPaths);
        // Streaming is switched on only for several files; a single cloud is opened without it.
        state.setValue(QStringLiteral("streaming/enabled"), firstPaths.size() > 1);
        state.setValue(QStringLiteral("display/pointCloudVisible"), true);
        state.sync();
    }
    window.resetToNewProject();
    window.openProject(projectRoot, projectFile, QFileInfo(projectFile).completeBaseName());
    tarvikCheckPumpEvents(600);
    tarvikBuildCatalogPlan(window);
    tarvikCheckPumpEvents(200);
    // This reference is used to the end, so removal and import must change this scene and not put
    // another one in its place.
    QtSceneModel& scene = *window.sceneModel;
    log.info(QStringLiteral("reopened project: %1 file(s), %2 active tile(s) | %3")
                 .arg(scene.source_paths.size())
                 .arg(static_cast<qulonglong>(window.catalogPlan.active_tiles))
                 .arg(scene.catalogPlanStatusText));

    // The count is taken before the removal, which changes the list, and is reported afterwards.
    // Three files give the indices 0, 1 and 2.
    const std::size_t count = scene.source_paths.size();
    std::vector<std::uint64_t> indices;
    for (std::size_t i = 0; i < count; ++i)
        indices.push_back(i);
    log.record(tarvikRemoveSources(window, indices, false),
               QStringLiteral("the project's %1 point-cloud file(s) are removed").arg(count));
    tarvikCheckPumpEvents(300);
    log.info(QStringLiteral("after removal: %1 file(s), streamed %2, catalog %3")
                 .arg(scene.source_paths.size())
                 .arg(scene.streaming ? 1 : 0)
                 .arg(scene.catalog ? QStringLiteral("kept") : QStringLiteral("none")));

    QStringList answered;
    QTimer dialogs;
    // This timer runs only around the import, so dialogs at other times are not clicked. It fires
    // inside the event loop of a modal dialog, which is how the import gets past its questions.
    QObject::connect(&dialogs, &QTimer::timeout, [&answered] { answerDialogs(answered); });
    dialogs.start(300);
    const QString replacementPath = QFileInfo(replacement).absoluteFilePath();
    const bool imported =
        tarvikAddPointCloudPaths(window, {replacementPath}, QFileInfo(replacement).fileName(), false);
    dialogs.stop();
    tarvikCheckPumpEvents(600);
    log.info(QStringLiteral("windows answered during the import: ") + answered.join(QStringLiteral(", ")));
    QStringList included;
    for (const bool flag : window.workflowInputSources)
        included << (flag ? QStringLiteral("yes") : QStringLiteral("no"));
    log.info(QStringLiteral("after import: added %1, %2 file(s), included in Catalog: %3")
                 .arg(imported ? 1 : 0)
                 .arg(scene.source_paths.size())
                 .arg(included.join(QLatin1Char(','))));

    tarvikBuildCatalogPlan(window);
    tarvikCheckPumpEvents(300);
    const QString summary = scene.catalogPlanStatusText;
    LasFileInfo info;
    std::string headerError;
    std::array<double, 4> header{0.0, 0.0, 0.0, 0.0};
    // The extent comes from the file itself and not from the scene, so the test does not depend on
    // what the import stored.
    if (inspect_las_file(tarvikFsPath(replacementPath), info, headerError))
        header = {info.min_x, info.min_y, info.max_x, info.max_y};
    // Tiles without points are not counted. The count must end above zero because onFile starts as
    // true and would stay so for a plan without active tiles.
    std::uint64_t active = 0;
    bool onFile = true;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles) {
        if (tile.points == 0)
            continue;
        ++active;
        const double cx = (tile.min_x + tile.max_x) / 2.0, cy = (tile.min_y + tile.max_y) / 2.0;
        // Plan tiles use the scene's shifted coordinates, the header those of the file, so the
        // centre is converted first. One tile off the file turns the flag false for good.
        onFile = onFile && tarvikTileCentreOnFile(scene.to_world_x(cx), scene.to_world_y(cy), header);
    }
    log.record(imported && active > 0 && onFile,
               QStringLiteral("Build Catalog tiles the imported point cloud: %1 active tile(s), all on the new file | %2")
                   .arg(static_cast<qulonglong>(active))
                   .arg(summary));

    window.showMapView(false);
    TarvikMapCanvas* map = window.mapCanvas;
    if (map)
        map->zoomToData();
    tarvikCheckPumpEvents(800);
    // Entries 0 and 1 are used as the lower x and y, entries 3 and 4 as the upper ones; 2 and 5
    // are not needed for a map.
    const Extent6 bounds = scene.has_header_extent ? scene.header_extent : scene.extent;
    const std::array<double, 4> view = map ? map->visibleMapExtent() : std::array<double, 4>{0.0, 0.0, 0.0, 0.0};
    std::uint64_t drawn = 0, overCloud = 0, onScreen = 0;
    for (const CatalogPlanTile& tile : scene.catalogTiles) {
        const double cx = (tile.min_x + tile.max_x) / 2.0, cy = (tile.min_y + tile.max_y) / 2.0;
        ++drawn;
        // Each comparison adds 0 or 1. The cloud's bounds are widened by 1 on each side, so an
        // upper x of 100 accepts a centre at 101; the visible map gets no margin.
        overCloud += cx >= bounds[0] - 1 && cx <= bounds[3] + 1 && cy >= bounds[1] - 1 && cy <= bounds[4] + 1;
        onScreen += cx >= view[0] && cx <= view[2] && cy >= view[1] && cy <= view[3];
    }
    if (map) {
        map->repaint();
        tarvikSaveWidgetShot(outputFolder, map, QStringLiteral("replace_2d_map.png"));
    }
    log.info(QStringLiteral("cloud local bounds [%1,%2]-[%3,%4], map view [%5,%6]-[%7,%8], shift X %9")
                 .arg(oneDecimal(bounds[0]), oneDecimal(bounds[1]), oneDecimal(bounds[3]), oneDecimal(bounds[4]),
                      oneDecimal(view[0]), oneDecimal(view[1]), oneDecimal(view[2]), oneDecimal(view[3]),
                      oneDecimal(scene.shiftX)));
    // The three counts must agree: 12 active tiles with 12 drawn but only 11 on screen fail.
    log.record(drawn == active && drawn == overCloud && drawn == onScreen,
               QStringLiteral("the 2D map draws the %1 tile(s) over the new point cloud and on screen (%2 drawn, %3 over "
                              "the cloud, %4 on screen)")
                   .arg(static_cast<qulonglong>(active))
                   .arg(static_cast<qulonglong>(drawn))
                   .arg(static_cast<qulonglong>(overCloud))
                   .arg(static_cast<qulonglong>(onScreen)));
    boxes.stop();
    return log.passed();
}

} // namespace tarvik
