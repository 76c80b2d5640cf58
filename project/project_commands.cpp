/*
 * Creates, opens, saves, clears and overwrites projects for the main window, which reaches the
 * work through hooks and named commands installed here. The routes that open a project first reset
 * the session and then open into the empty one, since opening does not clear what is there. A save
 * writes the project file, the files of layers and workflow, the state file that names them, and
 * then the merged grids and the tree list. Signatures kept between saves let unchanged products be
 * skipped; they are forgotten when another project is opened.
 */
#include "project/project_commands.h"

#include <filesystem>
#include <string>

#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTabBar>
#include <QThread>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "app/project_file.h"
#include "app/recent_projects.h"
#include "editor/flow_editor.h"
#include "project/project_paths.h"
#include "project/project_restore.h"
#include "project/project_state.h"
#include "runtime/atomic_file.h"
#include "runtime/crash_report.h"
#include "scene/display_colors.h"
#include "scene/layer_file_io.h"
#include "scene/project_crs.h"
#include "scene/scene_model.h"
#include "terrain/geotiff_writer.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "views/profile_view.h"
#include "runtime/worker_pool.h"
#include "scene/layer_records.h"
#include "scene/voxel_layer_file.h"
#include "window/catalog_window.h"
#include "window/dock_rules.h"
#include "window/profile_dock_panel.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

QString versionText()
{
    return QString::fromLatin1(kTarvikVersionText);
}

// The project folder has to be set first: with an empty one the path would fall into the working
// directory.
QString statePathOf(const TarvikMainWindow& window)
{
    return QDir(window.projectFolderPath).filePath(QLatin1String(kProjectStateFileName));
}

// Two existing paths are compared in canonical form, which resolves links, so two names of one
// folder are equal. A path that does not exist has an empty canonical form, and two of those would
// wrongly match; such paths are compared as cleaned absolute text instead, where case counts.
bool sameDirectory(const QString& a, const QString& b)
{
    const QFileInfo fa(a);
    const QFileInfo fb(b);
    if (fa.exists() && fb.exists())
        return fa.canonicalFilePath() == fb.canonicalFilePath();
    return QDir::cleanPath(fa.absoluteFilePath()) == QDir::cleanPath(fb.absoluteFilePath());
}

// A state file the settings store cannot parse is moved aside before anything
// reads or rewrites it, so the next save never replaces it silently.
void setAsideDamagedState(TarvikMainWindow& window)
{
    const QString path = statePathOf(window);
    // No state file is normal for a new project, so that case passes without a log line, as a
    // readable file does.
    if (!QFileInfo::exists(path) || tarvikReadProjectState(path).readable)
        return;
    const QString aside = tarvikDamagedCopyPath(path);
    if (QFile::rename(path, aside))
        window.appendLog(QStringLiteral("The project state file could not be read; it was kept as ") +
                         QDir::toNativeSeparators(aside) +
                         QStringLiteral(" and the project opens with its default settings."));
    else
        window.appendLog(QStringLiteral("The project state file could not be read and could not be set aside: ") +
                         QDir::toNativeSeparators(path));
}

// Moves a product the scene no longer holds out of the restore's way, so a
// removed DTM, CHM or tree list does not come back at the next opening.
void setAsideStaleProduct(TarvikMainWindow& window, const QString& path)
{
    if (!QFileInfo::exists(path))
        return;
    // One backup is kept for each product: merged_DTM.tif becomes merged_DTM.tif.bak. An older
    // backup has to go first, because QFile::rename() does not replace an existing file.
    const QString backup = path + QStringLiteral(".bak");
    QFile::remove(backup);
    if (QFile::rename(path, backup))
        window.appendLog(QStringLiteral("Saved product no longer in the project kept as ") +
                         QDir::toNativeSeparators(backup));
}

// Writes one merged grid when its signature changed or its file is missing.
// The signature is remembered only after a successful write, so a failed
// write is tried again at the next save. False (with a log line) on failure.
template <typename Grid>
bool saveMergedGrid(TarvikMainWindow& window, const Grid& grid, const QString& relativePath, const QString& label,
                    double offsetZ, std::uint64_t& signature)
{
    const QString path = QDir(window.projectFolderPath).filePath(relativePath);
    // An empty grid is a success: the project simply has no such product now. The signature is
    // left as it is; should the same grid come back, the file is gone from its place and the test
    // below still leads to a write.
    if (grid.cols <= 0 || grid.rows <= 0 || grid.values.empty()) {
        setAsideStaleProduct(window, path);
        return true;
    }
    const QtSceneModel& scene = *window.sceneModel;
    const std::uint64_t current =
        tarvikGridSignature(grid.cols, grid.rows, grid.origin_x, grid.origin_y, grid.cell_size, grid.values);
    // The signature alone is not enough: a product deleted from the folder by hand has to be
    // written again although the grid did not change.
    if (current == signature && QFileInfo::exists(path))
        return true;
    std::string error;
    bool ok = false;
    // Creating the folder can throw as well as the writer. Both end in the same failure path, so
    // one grid that cannot be written does not break off the rest of the save.
    try {
        std::filesystem::create_directories(tarvikFsPath(QFileInfo(path).absolutePath()));
        ok = tarvikWriteGeoTiff(tarvikFsPath(path), grid.cols, grid.rows, grid.origin_x, grid.origin_y, grid.cell_size,
                                grid.values, grid.valid, -scene.shiftX, -scene.shiftY, error, offsetZ, scene.scale,
                                scene.scale, {}, window.projectCrsText().trimmed().toStdString());
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        window.appendLog(QStringLiteral("Could not save merged %1: %2").arg(label, QString::fromStdString(error)));
        return false;
    }
    signature = current;
    return true;
}

// Follows the rules of saveMergedGrid: an empty list sets the old file aside and counts as saved,
// an unchanged list with its file in place is skipped, and the signature is taken over only after
// a successful write.
bool saveTreeList(TarvikMainWindow& window, ProjectSaveMemory& memory)
{
    const QString path =
        QDir(window.projectFolderPath).filePath(QStringLiteral("State/Trees/project_individual_trees.csv"));
    const std::vector<TarvikTreeAttribute>& trees = window.sceneModel->trees;
    if (trees.empty()) {
        setAsideStaleProduct(window, path);
        return true;
    }
    const std::uint64_t current = tarvikTreeListSignature(trees);
    if (current == memory.treeSignature && QFileInfo::exists(path))
        return true;
    QDir(window.projectFolderPath).mkpath(QStringLiteral("State/Trees"));
    const QByteArray bytes = tarvikTreeListCsv(trees).toUtf8();
    std::string error;
    // Written atomically, so a save that is interrupted does not leave half a list for the next
    // opening to read.
    if (!write_file_atomically(tarvikFsPath(path),
                               std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), &error)) {
        window.appendLog(QStringLiteral("Could not save the tree list: ") + QString::fromStdString(error));
        return false;
    }
    memory.treeSignature = current;
    return true;
}

// The Catalog controls the state file keeps, from the controls that exist.
void catalogControlValues(const TarvikMainWindow& window, ProjectStateWindowValues& values)
{
    // Each control is tested by itself. One that does not exist leaves its field at the initial
    // value of ProjectStateWindowValues.
    const CatalogWindow* panel = window.catalogPanel;
    if (!panel)
        return;
    if (panel->autoLoadCheck)
        values.autoLoadFinal = panel->autoLoadCheck->isChecked();
    if (panel->progressiveCheck)
        values.autoLoadTiles = panel->progressiveCheck->isChecked();
    if (panel->tilesAtOnceBox)
        values.tilesAtOnce = panel->tilesAtOnceBox->value();
    if (panel->retryCheck)
        values.retryFailedTiles = panel->retryCheck->isChecked();
    if (panel->runNameEdit)
        values.catalogRunName = panel->runNameEdit->text().trimmed();
    if (panel->ownTilesCheck)
        values.ownTiles = panel->ownTilesCheck->isChecked();
}

// The workflow's run boxes and the shown view, so that Run after reopening
// resumes the run that was left rather than starting another one.
void runSettingValues(const TarvikMainWindow& window, ProjectStateWindowValues& values)
{
    if (const TarvikFlowEditor* editor = window.workflowEditor) {
        values.runWithCatalog = editor->runWithCatalog();
        values.reportAfterRun = editor->generateReportAfterRun();
    }
    values.viewMode = window.viewMode;
}

// A project that stored no run settings leaves the controls alone. That gives defaults only if the
// session was reset before, see resetRunSettings.
void applyRunSettings(TarvikMainWindow& window, const ProjectStateValues& values)
{
    if (!values.hasRunSettings)
        return;
    if (CatalogWindow* panel = window.catalogPanel) {
        // An empty stored name does not blank the box; the name already there stays.
        if (panel->runNameEdit && !values.catalogRunName.isEmpty())
            panel->runNameEdit->setText(values.catalogRunName);
        if (panel->ownTilesCheck)
            panel->ownTilesCheck->setChecked(values.ownTiles);
    }
    if (TarvikFlowEditor* editor = window.workflowEditor) {
        if (QCheckBox* box = editor->runWithCatalogBox())
            box->setChecked(values.runWithCatalog);
        if (QCheckBox* box = editor->reportAfterRunBox())
            box->setChecked(values.reportAfterRun);
    }
}

// A new project's run controls are those of a fresh window: a project that
// stored none then opens with them, not with the previous project's.
void resetRunSettings(TarvikMainWindow& window)
{
    if (CatalogWindow* panel = window.catalogPanel) {
        if (panel->runNameEdit)
            panel->runNameEdit->setText(QStringLiteral("Run"));
        if (panel->ownTilesCheck)
            panel->ownTilesCheck->setChecked(false);
    }
    if (TarvikFlowEditor* editor = window.workflowEditor) {
        // Quietly: the default workflow loaded next resets the node states
        // and the status, and a mode line would only precede the reset's own.
        for (QCheckBox* box : {editor->runWithCatalogBox(), editor->reportAfterRunBox()}) {
            if (!box)
                continue;
            // The blocker works until the end of this pass of the loop, so the box sends its
            // signals again afterwards.
            const QSignalBlocker quiet(box);
            box->setChecked(false);
        }
    }
}

// The view the project was saved in; the 3D view where none was stored.
void applyViewMode(TarvikMainWindow& window, const ProjectStateValues& values)
{
    // 0 is the map and 1 the 3D view. Mode 2 is set directly and applied, with the 3D view as the
    // remembered mode. Any other stored number falls into the last branch and opens the 3D view,
    // so an unknown value still gives a usable window.
    const int mode = values.hasViewMode ? values.viewMode : 1;
    if (mode == 0) {
        window.rememberedViewMode = 0;
        window.showMapView(false);
    } else if (mode == 2) {
        window.rememberedViewMode = 1;
        window.viewMode = 2;
        window.applyViewMode();
    } else {
        window.rememberedViewMode = 1;
        window.show3DView(false);
    }
}

// Applies the stored Catalog controls at opening; tiles at once is held to
// the workers this machine runs.
void applyCatalogControls(TarvikMainWindow& window, const ProjectStateValues& values)
{
    CatalogWindow* panel = window.catalogPanel;
    if (!panel)
        return;
    if (panel->autoLoadCheck)
        panel->autoLoadCheck->setChecked(values.autoLoadFinal);
    if (panel->progressiveCheck)
        panel->progressiveCheck->setChecked(values.autoLoadTiles);
    // A project that stored no value gets the Catalog area's suggestion for
    // this machine (cores, free memory, planned tiles); one core stays with
    // the window where that area is not part of the program.
    if (panel->tilesAtOnceBox && !values.hasTilesAtOnce &&
        window.windowCommands.contains(QStringLiteral("useSuggestedTilesAtOnce"))) {
        window.callCommandIfRegistered(QStringLiteral("useSuggestedTilesAtOnce"));
    } else if (panel->tilesAtOnceBox) {
        // Reached with a stored value, or without one when the suggestion command is not
        // registered. The core count is held to at least 1 before a suggestion is derived from it,
        // and worker_count() is passed as the limit of this machine.
        const int suggestion = tarvikDefaultTilesAtOnce(std::max(QThread::idealThreadCount(), 1));
        panel->tilesAtOnceBox->setValue(tarvikOpeningTilesAtOnce(values, suggestion, worker_count()));
    }
    if (panel->retryCheck)
        panel->retryCheck->setChecked(values.retryFailedTiles);
}

// Voxel layers are written beside the state, numbered in layer order; the
// paths written are listed for the restore.
QStringList saveVoxelPreviews(TarvikMainWindow& window)
{
    QStringList written;
    const QString folder = QDir(window.projectFolderPath).filePath(QStringLiteral("Cache/VoxelPreviews"));
    int number = 0;
    for (const VectorLayerRecord& layer : window.sceneModel->vectors) {
        // Attribute arrays are what marks a voxel layer here; saveSessionVectorLayers uses the
        // same test to leave these layers out.
        if (layer.attributeArrays.empty())
            continue;
        QDir().mkpath(folder);
        // The number goes up before the outcome of the write is known. If the second of three
        // layers fails, the list holds voxel_0.bin and voxel_2.bin, and no file is used for two
        // layers.
        const QString path = QDir(folder).filePath(QStringLiteral("voxel_%1.bin").arg(number++));
        if (saveVoxelLayer(path, layer))
            written.append(path);
        else
            window.appendLog(QStringLiteral("Could not save voxel preview: ") + path);
    }
    return written;
}

// Vector layers made in the session (tree tops, crown boundaries, contours,
// boundaries) have no file of their own; the project keeps each as GeoJSON in
// source coordinates under "State/Vectors", and the layer then names that
// file, so it is listed and restored with the trees and surfaces it belongs
// to. Voxel layers, layers without features and the drawn polygons are kept
// by other means.
bool saveSessionVectorLayers(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    const QString folder = QDir(window.projectFolderPath).filePath(QStringLiteral("State/Vectors"));
    bool complete = true;
    for (int i = 0; i < static_cast<int>(scene.vectors.size()); ++i) {
        VectorLayerRecord& layer = scene.vectors[static_cast<std::size_t>(i)];
        // The index test has to come with the others: the drawn polygons also have features and no
        // path, and would otherwise be bound to a file here.
        if (i == window.editableLayerIndex || !layer.path.isEmpty() || layer.features.empty() ||
            !layer.attributeArrays.empty())
            continue;
        // Gathered anew for each layer, because a layer saved earlier in this loop has just been
        // given a path. Two session layers of the same name thus do not end up in one file.
        QStringList taken;
        for (const VectorLayerRecord& other : scene.vectors)
            if (!other.path.isEmpty())
                taken.append(QFileInfo(other.path).absoluteFilePath());
        const QString path = tarvikSessionVectorPath(folder, layer.name, taken);
        QDir().mkpath(folder);
        // The layer's own CRS wins over the project's. The one used for writing is also stored in
        // the layer below, so file and layer agree.
        const QString crs = layer.crs.isEmpty() ? tarvikProjectCrsText(scene, window.projectCrs) : layer.crs;
        const QByteArray text = tarvikVectorLayerGeoJson(layer, scene, crs).toUtf8();
        std::string error;
        if (!write_file_atomically(tarvikFsPath(path), std::string_view(text.constData(), text.size()), &error)) {
            window.appendLog(QStringLiteral("Could not save the vector layer %1 with the project: %2")
                                 .arg(layer.name, QString::fromStdString(error)));
            complete = false;
            // One layer that cannot be written does not keep the following ones from being saved;
            // the result still tells the caller that the save is incomplete.
            continue;
        }
        // From now on the layer counts as backed by a file, and the path test above passes over it
        // at the next save. After a failed write the path stays empty, so the layer is tried
        // again.
        layer.path = path;
        layer.crs = crs;
    }
    return complete;
}

// The polygons drawn on the map stay a drawing: the project keeps a copy of
// their geometry and attributes, but the layer is not bound to that copy, so
// Clear Drawings still removes it and exporting it proposes a place of its
// own. With nothing drawn the copy goes, so cleared drawings do not return.
bool saveDrawnPolygons(TarvikMainWindow& window)
{
    const QtSceneModel& scene = *window.sceneModel;
    const QString path = tarvikDrawnPolygonsPath(window.projectFolderPath);
    const int index = window.editableLayerIndex;
    // The index is -1 without a drawing layer and is checked against the layer count before it is
    // used. A layer that has a path has a file of its own and is no longer treated as a drawing.
    const bool drawn = index >= 0 && index < static_cast<int>(scene.vectors.size()) &&
                       scene.vectors[static_cast<std::size_t>(index)].path.isEmpty() &&
                       !scene.vectors[static_cast<std::size_t>(index)].features.empty();
    if (!drawn) {
        // A copy that cannot be removed counts as a failed save, because the cleared drawings
        // would return at the next opening.
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            window.appendLog(QStringLiteral("Could not remove the drawn polygons kept with the project: ") +
                             QDir::toNativeSeparators(path));
            return false;
        }
        return true;
    }
    const VectorLayerRecord& layer = scene.vectors[static_cast<std::size_t>(index)];
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString crs = layer.crs.isEmpty() ? tarvikProjectCrsText(scene, window.projectCrs) : layer.crs;
    const QByteArray text = tarvikVectorLayerGeoJson(layer, scene, crs).toUtf8();
    std::string error;
    if (!write_file_atomically(tarvikFsPath(path), std::string_view(text.constData(), text.size()), &error)) {
        window.appendLog(QStringLiteral("Could not save the drawn polygons with the project: ") +
                         QString::fromStdString(error));
        return false;
    }
    return true;
}

// Declares the session equal to what is on disk. Call it after the last step that may mark the
// project as modified, or that mark outlives the call.
void stopAutosave(TarvikMainWindow& window)
{
    window.projectModified = false;
    window.modificationReason.clear();
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
}

// Sets accepted on success and leaves it alone on failure, so callers start with false. The file
// and folder are filled in by the creation itself; the user sees its error text before this
// returns.
void createProjectOrWarn(QWidget* parent, const QString& location, const QString& name, QString& file,
                         QString& folder, bool& accepted)
{
    QString error;
    if (tarvikCreateProject(location, name, file, folder, error)) {
        accepted = true;
        return;
    }
    QMessageBox::critical(parent, QStringLiteral("Create New Project"), error);
}

} // namespace

QString tarvikDocumentsFolder()
{
    // mkpath() also answers true for a folder that already exists, so the home folder is used only
    // when the platform names no documents folder or it cannot be made.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        folder = QDir::homePath();
    return folder;
}

void tarvikInstallProjectCommands(TarvikMainWindow& window)
{
    // Shared by the save and open hooks and kept alive by them. The hooks hold the window as a
    // plain pointer, which works because they are members of that window.
    auto memory = std::make_shared<ProjectSaveMemory>();
    TarvikMainWindow* w = &window;
    window.saveProjectHook = [w, memory] { tarvikSaveProject(*w, *memory); };
    // The signatures describe files of the project being left. They are emptied before the
    // opening, so that a match with the old project's grids cannot make the next save skip a
    // product of the new one.
    window.openProjectHook = [w, memory](const QString& folder, const QString& file, const QString& name) {
        *memory = {};
        tarvikOpenProject(*w, folder, file, name);
    };
    window.openProjectDialogHook = [w] { tarvikOpenProjectDialog(*w); };
    window.resetToNewProjectHook = [w] { tarvikResetToNewProject(*w); };
    window.newProjectHook = [w] { tarvikNewProject(*w); };
    // The File menu, the Quick Access toolbar and the console reach these by
    // operation name.
    window.windowCommands.insert(QStringLiteral("newProject"), [w] { w->newProject(); });
    window.windowCommands.insert(QStringLiteral("openProjectDialog"), [w] { w->openProjectDialog(); });
    window.windowCommands.insert(QStringLiteral("saveProject"), [w] { w->saveProject(); });
}

// Opens into the session as it stands: the callers here run resetToNewProject first, or layers of
// the previous project would stay. The order inside matters too. Paths come before logs, logs
// before anything that reports, and the state file is repaired before its values are read and
// applied.
void tarvikOpenProject(TarvikMainWindow& window, const QString& folder, const QString& file, const QString& name)
{
    // Opening makes a dozen folders and log files: only in a folder that
    // holds this project (its project file or its state file), never in
    // whatever folder a project file names.
    if (!tarvikFolderHoldsProject(folder, QFileInfo(file).completeBaseName()) &&
        !tarvikFolderHoldsProject(folder, name.trimmed())) {
        const QString text = QStringLiteral("Not opened: %1 holds no Tarvik project (no project file or project state "
                                            "in it).")
                                 .arg(QDir::toNativeSeparators(folder));
        window.appendLog(text);
        window.setStatus(text, 0);
        QMessageBox::warning(&window, QStringLiteral("Open Project"), text);
        return;
    }
    window.projectFolderPath = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    window.projectFilePath = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
    // A name of blanks only counts as none; the project file's base name is used then, so a title
    // and log lines have something to show.
    window.projectName = name.trimmed().isEmpty() ? QFileInfo(file).completeBaseName() : name.trimmed();
    QDir().mkpath(window.projectFolderPath);
    tarvikMakeOpeningFolders(window.projectFolderPath);
    // The project's Catalog runs write into its own Catalog folder, not
    // beside the source files of a previous project (or into a source folder
    // the user may not be able to write).
    if (window.catalogPanel && window.catalogPanel->workspaceEdit)
        window.catalogPanel->workspaceEdit->setText(QDir(window.projectFolderPath).filePath(QStringLiteral("Catalog")));

    // A Catalog run of the previous project must not keep receiving this
    // project's log lines.
    window.runLogPath.clear();
    // A Logs folder that is a link to somewhere else would have the logs
    // written wherever it points: they stay in the per-user folder then.
    QString logFolder = QDir(window.projectFolderPath).filePath(QStringLiteral("Logs"));
    const QFileInfo logs(logFolder);
    // isDir() follows links and is true for a link to a folder, so the link has to be tested for
    // separately.
    const bool logsOwn = !logs.isSymLink() && logs.isDir();
    if (!logsOwn)
        logFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Logs");
    QDir().mkpath(logFolder);
    // The log path functions are given the project folder, not its Logs folder. The fallback
    // therefore hands them the parent of the per-user Logs folder.
    const QString logRoot = QFileInfo(logFolder).absolutePath();
    window.appLogPath = logsOwn ? tarvikProjectAppLogPath(window.projectFolderPath, QDateTime::currentDateTime())
                                : tarvikProjectAppLogPath(logRoot, QDateTime::currentDateTime());
    window.assistantLogPath = logsOwn
                                  ? tarvikProjectAssistantLogPath(window.projectFolderPath, QDateTime::currentDateTime())
                                  : tarvikProjectAssistantLogPath(logRoot, QDateTime::currentDateTime());
    // Crash reports get the same folder as the session's logs, including the fallback.
    set_crash_context(tarvikFsPath(logFolder), "GUI", "idle");
    if (!logsOwn)
        window.appendLog(QStringLiteral("The project's Logs folder is not a folder of its own (a link or a file); "
                                        "this session's logs are kept in %1 instead.")
                             .arg(QDir::toNativeSeparators(logFolder)));
    window.setWindowTitle(QStringLiteral("Tarvik v%1 - %2").arg(versionText(), window.projectName));

    // A damaged file has to be out of the way before the path repair could rewrite it. The repair
    // in turn has to precede the read below, so that the values already name files in the folder
    // the project lies in now.
    setAsideDamagedState(window);
    tarvikFixMovedProjectPaths(window);

    const ProjectStateValues values = tarvikReadProjectState(statePathOf(window));
    if (values.hasWorkspaceMode && window.workspaceModeBar)
        window.workspaceModeBar->setCurrentIndex(tarvikWorkspaceTabForMode(values.workspaceMode));
    applyCatalogControls(window, values);

    tarvikRestoreProjectData(window, values);
    // Puts the stored run name back into the Catalog panel, which the next call depends on to find
    // that run.
    applyRunSettings(window, values);
    // The tiling the named run was made with is in its own folder.
    window.callCommandIfRegistered(QStringLiteral("takeCatalogRunFolderTiling"));
    applyViewMode(window, values);
    // A project can be recognised by its state file alone. Without a project file there is nothing
    // the recent list could open, so it is not entered.
    if (QFileInfo(window.projectFilePath).isFile())
        tarvikRememberRecentProject(window.projectFilePath);
    window.appendLog(QStringLiteral("Project opened: ") + window.projectName);
    window.appendLog(QStringLiteral("Project workspace: ") + window.projectFolderPath);
    window.appendLog(QStringLiteral("Project file: ") + window.projectFilePath);
    // Kept near the end because the restoring above may have marked the project as modified. A
    // project that was only opened has nothing to save.
    stopAutosave(window);
    window.setStatus(QStringLiteral("Project ready: ") + window.projectName, 0);
}

// Checks the file, its type and the workspace folder before the session is touched. A wrong pick
// therefore ends with a message and the current project still open.
void tarvikOpenProjectFile(TarvikMainWindow& window, const QString& projectFile)
{
    QFile file(projectFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QMessageBox::warning(&window, QStringLiteral("Open Project"), QStringLiteral("Could not read the selected project file."));
        return;
    }
    // Only a project file is trusted to name a project folder.
    if (QFileInfo(projectFile).suffix().compare(QStringLiteral("tarvk"), Qt::CaseInsensitive) != 0 ||
        !tarvikIsProjectFile(projectFile)) {
        QMessageBox::warning(&window, QStringLiteral("Open Project"),
                             QStringLiteral("This is not a valid Tarvik project: select a .tarvk project file."));
        return;
    }
    // A project file is a few lines; the bound keeps a wrong pick from being read whole.
    const ProjectFileKeys keys = tarvikParseProjectFileKeys(QString::fromUtf8(file.read(1 << 20)));
    const QString fileFolder = QFileInfo(projectFile).absolutePath();
    const QString name = keys.name.isEmpty() ? QFileInfo(projectFile).completeBaseName() : keys.name;
    // Both the root written in the file and the folder the file lies in are offered, since a
    // project that was moved still names its former place.
    const QString folder = tarvikChooseProjectFolder(keys.root, fileFolder, name);
    if (!QFileInfo(folder).isDir()) {
        QMessageBox::warning(&window, QStringLiteral("Open Project"),
                             QStringLiteral("The project workspace does not exist:\n%1").arg(QDir::toNativeSeparators(folder)));
        return;
    }
    // The reset clears the window's folder, file and name, so it has to come before the opening
    // that sets them. The values passed on are held locally and survive it.
    window.resetToNewProject();
    window.openProject(folder, QFileInfo(projectFile).absoluteFilePath(), name);
}

void tarvikOpenProjectDialog(TarvikMainWindow& window)
{
    const QString path = QFileDialog::getOpenFileName(&window, QStringLiteral("Open Tarvik Project"), QString(),
                                                      QStringLiteral("Tarvik Project (*.tarvk);;All Files (*.*)"));
    if (!path.isEmpty())
        tarvikOpenProjectFile(window, path);
}

// Works on the text of the state file and not on parsed settings, so it has to run before the
// state is read. Nothing is written when no path had to change.
void tarvikFixMovedProjectPaths(TarvikMainWindow& window)
{
    const QString path = statePathOf(window);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    const MovedPathRepair repair = tarvikRepairMovedPaths(text, window.projectFolderPath);
    if (repair.replacements == 0)
        return;
    // The backup is made once and not replaced: after a second move it still holds the state from
    // before the first.
    const QString backup = QDir(window.projectFolderPath).filePath(QLatin1String(kMovedProjectBackupName));
    if (!QFileInfo::exists(backup))
        QFile::copy(path, backup);
    // QSaveFile writes beside the target and replaces it at commit(). If opening, writing or
    // committing fails, the state file stays as it was and the project opens with the old paths.
    QSaveFile out(path);
    const QByteArray bytes = repair.text.toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        window.appendLog(QStringLiteral("Project moved, but its saved paths could not be updated: ") +
                         QDir::toNativeSeparators(path));
        return;
    }
    window.appendLog(QStringLiteral("Project moved from %1 to %2: %3 saved path(s) now point into this folder (the "
                                    "original state is kept as project_state.ini.before_move).")
                         .arg(QDir::toNativeSeparators(repair.oldRoot), QDir::toNativeSeparators(repair.newRoot))
                         .arg(repair.replacements));
}

// The project file comes first, and a failure there ends the save with a message box. Failures
// after it are logged and collected, so the other parts are still written. The memory has to be
// the same object from save to save, or unchanged products are written again.
void tarvikSaveProject(TarvikMainWindow& window, ProjectSaveMemory& memory)
{
    if (window.projectFilePath.isEmpty() || window.projectFolderPath.isEmpty()) {
        QMessageBox::information(&window, QStringLiteral("Save Project"),
                                 QStringLiteral("This session was not opened from a .tarvk project. Create/open a "
                                                "project from the Tarvik Home page first."));
        return;
    }
    {
        QSaveFile projectFile(window.projectFilePath);
        if (!projectFile.open(QIODevice::WriteOnly | QIODevice::Text)) {
            QMessageBox::warning(&window, QStringLiteral("Save Project"), QStringLiteral("Could not write the project file."));
            return;
        }
        projectFile.write(tarvikProjectFileText(window.projectName, window.projectFolderPath,
                                                QDateTime::currentDateTime())
                              .toUtf8());
        // The old project file stays in place until this succeeds. A failed write() makes commit()
        // fail as well, so its result needs no test of its own.
        if (!projectFile.commit()) {
            QMessageBox::warning(&window, QStringLiteral("Save Project"),
                                 QStringLiteral("Could not finalize the project file."));
            return;
        }
    }

    // Has to run before the state file is written: it gives the session layers the paths by which
    // they are listed and restored.
    bool vectorsSaved = saveSessionVectorLayers(window);
    // The compound form always calls the function; with && a failed layer would keep the drawn
    // polygons from being saved.
    vectorsSaved &= saveDrawnPolygons(window);
    const QtSceneModel& scene = *window.sceneModel;
    ProjectStateWindowValues values;
    values.projectName = window.projectName;
    values.projectFile = window.projectFilePath;
    values.projectFolder = window.projectFolderPath;
    // The project CRS the user chose, kept as chosen; when none was chosen,
    // the CRS the program reports (its first cloud's), so a project reopened
    // without its clouds still knows it.
    values.projectCrs = window.projectCrs.trimmed().isEmpty() ? tarvikProjectCrsText(scene, window.projectCrs)
                                                              : window.projectCrs;
    // The 0 is Qt's state version. restoreState() refuses a layout saved under another number, so
    // both sides have to use the same one.
    values.geometry = window.saveGeometry();
    values.windowState = window.saveState(0);
    values.workspaceMode = window.managerPage;
    catalogControlValues(window, values);
    runSettingValues(window, values);
    if (window.profilePanel && window.profilePanel->widthBox)
        values.profileWidth = window.profilePanel->widthBox->value();
    values.catalogRunRoot = window.catalogRunFolder;
    values.catalogOutputDir = window.catalogOutputFolder;
    values.sourceIncluded = window.workflowInputSources;
    // Without the hook no workflow is written and the state names no autosave file.
    if (window.saveWorkflowFileHook) {
        const QString autosave =
            QDir(window.projectFolderPath).filePath(QStringLiteral("TarvikFlow/Workflows/project_autosave.tfw"));
        QDir().mkpath(QFileInfo(autosave).absolutePath());
        if (!window.saveWorkflowFileHook(autosave))
            window.appendLog(QStringLiteral("Could not save the workflow autosave: ") + QDir::toNativeSeparators(autosave));
        values.workflowAutosave = autosave;
    }
    values.voxelPreviews = saveVoxelPreviews(window);
    // Each stop is split over two lists, so entry i of the positions belongs to entry i of the
    // colours. Anything that reads or filters them has to keep the lists equally long.
    for (const TarvikPaletteStop& stop : tarvikCustomPaletteCopy()) {
        values.customPalettePositions.append(stop.first);
        values.customPaletteColors.append(stop.second);
    }
    // Written after the vector, workflow and voxel files, because the state holds their paths. A
    // failure is not fatal: the grids and trees below are still attempted.
    const ProjectStateWriteResult written = tarvikWriteProjectState(statePathOf(window), scene, values);
    bool complete = written.ok && vectorsSaved;
    if (!written.ok)
        window.appendLog(written.error);
    // For information only: skipped clip layers do not make the save incomplete.
    if (written.quickClipSkipped > 0)
        window.appendLog(QStringLiteral("Quick Clip cache: %1 temporary clip layer(s) were not saved with the project. "
                                        "Their cache files are deleted the next time the project is opened; use Save "
                                        "this layer as LAS/LAZ... first if you want to keep a clip.")
                             .arg(written.quickClipSkipped));

    // The DTM is written with the scene's vertical shift turned in sign, the CHM with none. A
    // canopy height is the difference of two heights, and a shift common to both leaves it
    // unchanged.
    complete &= saveMergedGrid(window, scene.dtm, QStringLiteral("State/DTM/merged_DTM.tif"), QStringLiteral("DTM"),
                               -scene.shiftZ, memory.dtmSignature);
    complete &= saveMergedGrid(window, scene.chm, QStringLiteral("State/CHM/merged_CHM.tif"), QStringLiteral("CHM"), 0.0,
                               memory.chmSignature);
    complete &= saveTreeList(window, memory);

    // The Home list shows when a project was last used, not when it was made.
    if (written.ok)
        tarvikRememberRecentProject(window.projectFilePath);
    if (complete) {
        stopAutosave(window);
        window.appendLog(QStringLiteral("Project saved: ") + window.projectFilePath);
        window.setStatus(QStringLiteral("Project saved"), 100);
        return;
    }
    // A part that was not written leaves the project modified, so the next
    // change or Save Project tries again, and the status says so (an
    // autosave leaves it standing). No retry loop: the timer stops here.
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
    window.appendLog(QStringLiteral("Project saved with errors: ") + window.projectFilePath +
                     QStringLiteral(" | the parts named above were not written; the next change or Save Project "
                                    "tries again."));
    window.setStatus(QStringLiteral("Project saved with errors; see the log"), 100);
}

// Brings the scene and the window back to an empty session. It clears what is in memory and does
// not remove the project's saved files itself, which tarvikNewProject relies on when it empties a
// project but keeps the folder. Views are refreshed at the end, after the state they draw from has
// been cleared.
void tarvikResetToNewProject(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    // A running Catalog stops after its current tile.
    window.callCommandIfRegistered(QStringLiteral("requestCatalogStop"));
    // The lines below set single fields in addition to clear(). A new scene field that belongs to
    // one project needs a line here unless clear() covers it, or its value is carried into the
    // next project.
    scene.clear();
    // Gives up the scene's share only. The catalog is held by a shared pointer, so code that still
    // holds a copy keeps it alive until it is done.
    scene.catalog.reset();
    scene.rangeExcludedSources.clear();
    scene.streaming = false;
    scene.sourceColorStyles.clear();
    scene.streamingSelectionRevision = 0;
    scene.rasters.clear();
    scene.vectors.clear();
    window.editableLayerIndex = -1;
    window.editablePolygonDrawing = false;
    scene.roiPolygon.clear();
    scene.groundMask.clear();
    scene.groundMethod.clear();
    scene.groundPointCount = 0;
    scene.groundCode = 0;
    // In the LAS standard class 2 is ground and class 9 is water. The defaults thus take ground
    // alone for the ground classes and add water for the terrain.
    scene.groundClasses = QStringLiteral("2");
    scene.terrainClasses = QStringLiteral("2,9");
    scene.dtm = DTMGrid{};
    scene.chm = HeightGrid{};
    scene.surfaceCrs.clear();
    scene.pointTreeIds.clear();
    scene.trees.clear();
    scene.treeIdArea = TreeIdArea{};
    scene.pointElevations.clear();
    scene.pointCompanionValues.clear();
    scene.set_vertical_domain_hag(false);
    scene.visibility_mask.clear();
    scene.normalizedDisplay = false;
    scene.virtualForestVisible = false;
    scene.heightAboveGroundCloud = false;
    scene.worldOffsetValid = false;
    // Zero offsets, zero shifts and a scale of 1 leave coordinates unchanged, so nothing from the
    // previous data's placement acts on what is loaded next.
    scene.worldOffsetX = scene.worldOffsetY = scene.worldOffsetZ = 0.0;
    scene.shiftX = scene.shiftY = scene.shiftZ = 0.0;
    scene.scale = 1.0;
    scene.pointCloudVisible = true;
    scene.roiVisible = true;
    scene.filter3DToRoi = false;
    scene.colorMode = 1;
    // Counted up and not set back, so the number differs from the last one used for the previous
    // project.
    ++scene.colorStyleGeneration;
    scene.paletteIndex = 14;
    scene.reversePalette = false;
    scene.pointSize = 2.0;
    scene.crsAssignments.clear();

    window.projectCrs.clear();
    window.workflowInputSources.clear();
    window.sourceDisplayFlags.clear();
    window.basemapPendingProjectCrs = false;
    // The flight path drawn on the map belonged to the previous data, and so
    // did the window's path, its heights and the captured views; the flight
    // settings stay for the rest of the session.
    if (window.mapCanvas) {
        window.mapCanvas->flightPathClicks.clear();
        window.mapCanvas->setFlightPath({});
        window.mapCanvas->setFlightCameraMarker(QPointF(), false);
    }
    window.flightPath.waypoints.clear();
    window.flightPath.heights.clear();
    window.flightPath.dragSnapshot.clear();
    window.flightPath.profile.reset();
    window.capturedViews.clear();
    window.catalogPlan = CatalogPlan{};
    scene.catalogTiles.clear();
    window.runStopRequested = false;
    window.forgetCatalogResults();
    // The map's Catalog legend shows the last run's caption and progress:
    // they belonged to the previous project's run.
    window.catalogParallelStages = false;
    scene.catalogPlanStatusText.clear();
    scene.catalogProgressPercent = -1;
    scene.catalogRunStage = 0;
    scene.catalogParallelRun = false;
    scene.catalogStageFraction = 0.0f;
    scene.catalogSharedStages = CatalogSharedStages{};
    scene.catalogTileBuffer = 0.0;
    if (window.mapCanvas)
        window.mapCanvas->disableLiveBasemap();
    // Lines of a later session must not reach the last Catalog run's log.
    window.runLogPath.clear();
    // With these empty, tarvikSaveProject declines to write and tarvikNewProject goes straight to
    // the create dialog. A caller that wants to stay in the project has to copy them before the
    // reset.
    window.projectFolderPath.clear();
    window.projectFilePath.clear();
    window.projectName.clear();
    if (CatalogWindow* panel = window.catalogPanel) {
        if (panel->productsLabel)
            panel->productsLabel->setText(QStringLiteral("Products: not generated yet"));
        if (panel->statusLabel)
            panel->statusLabel->setText(QStringLiteral("Open a point cloud, then build the catalog."));
    }
    if (window.openProductsFolderButton)
        window.openProductsFolderButton->setEnabled(false);
    // Both commands run after the plan, the tiles and the results have been cleared, so that they
    // show the empty state. They are skipped where the Catalog area has not registered them.
    window.callCommandIfRegistered(QStringLiteral("drawCatalogPlan"));
    window.callCommandIfRegistered(QStringLiteral("refreshCatalogProcessingTree"));
    if (window.profilePanel && window.profilePanel->view)
        window.profilePanel->view->update();
    if (window.mapCanvas) {
        window.mapCanvas->clearProfileLine();
        // Measures, a clip being drawn and the walk marker lie in the
        // previous data's frame.
        window.mapCanvas->cancelTools();
        window.mapCanvas->foresterMarkerVisible = false;
    }
    resetRunSettings(window);
    if (window.loadDefaultWorkflowHook)
        window.loadDefaultWorkflowHook();
    // Only now are layers, plan, tools and workflow all reset; a refresh further up could draw a
    // mixture of old and new state.
    window.refreshViews(4);
    window.refreshLayerTree();
    window.refreshPointCloudInfo();
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    if (window.cloudView) {
        window.cloudView->resetCamera();
        // The picked point, the measure and the marked tree lie in the
        // previous data's frame.
        window.cloudView->cancelMeasure();
        window.cloudView->clearPickHighlight(0);
    }
    window.rememberedViewMode = 1;
    window.show3DView(false);
    window.setWindowTitle(
        QStringLiteral("Tarvik v%1 | Airborne LiDAR Processing & Forest Analytics").arg(versionText()));
    window.setStatus(QStringLiteral("New empty project"), 0);
    window.appendLog(QStringLiteral(
        "New project created. All layers, catalog state, results, ROI, profile, workflow state, projection/CRS "
        "assignments and the Earth Imagery basemap were cleared; the session no longer belongs to the previous "
        "project folder."));
}

// Without an open project there is nothing to clear, so the choice is left out and the create
// dialog appears at once.
void tarvikNewProject(TarvikMainWindow& window)
{
    if (window.projectFolderPath.isEmpty()) {
        tarvikShowCreateProjectDialog(window);
        return;
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("New"),
                    QStringLiteral("A project is open: %1\n%2\n\nClear this project empties the session - layers, "
                                   "results and workflow - but keeps the project folder and the files already in it; "
                                   "new products are saved in its Standalone, TarvikFlow and Catalog folders.\n\n"
                                   "Create a new project makes a separate project folder with the name you choose.")
                        .arg(window.projectName, QDir::toNativeSeparators(window.projectFolderPath)),
                    QMessageBox::NoButton, &window);
    box.setObjectName(QStringLiteral("NewProjectChoice"));
    QPushButton* clear = box.addButton(QStringLiteral("Clear this project"), QMessageBox::AcceptRole);
    clear->setObjectName(QStringLiteral("NewProjectClear"));
    QPushButton* create = box.addButton(QStringLiteral("Create a new project..."), QMessageBox::ActionRole);
    create->setObjectName(QStringLiteral("NewProjectCreate"));
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(clear);
    box.exec();
    // Compared by button pointer, since the two own buttons have no standard code. Cancel and
    // closing the box match neither branch and change nothing.
    if (box.clickedButton() == clear) {
        // Copies, because the reset clears the members they come from. Putting them back
        // afterwards keeps later saves and products in the same folder.
        const QString folder = window.projectFolderPath;
        const QString file = window.projectFilePath;
        const QString name = window.projectName;
        window.resetToNewProject();
        window.projectFolderPath = folder;
        window.projectFilePath = file;
        window.projectName = name;
        window.setWindowTitle(QStringLiteral("Tarvik v%1 - %2").arg(versionText(), name));
        window.appendLog(QStringLiteral("Project cleared: layers, results and workflow were removed; products keep "
                                        "going to ") +
                         QDir::toNativeSeparators(folder) + QStringLiteral("."));
        window.setStatus(QStringLiteral("Project cleared: ") + name, 0);
        // The state file on disk still describes the layers just removed. The mark makes the
        // difference known, as reopening before a save would bring them back.
        window.markProjectModified(QStringLiteral("Project cleared"));
    } else if (box.clickedButton() == create) {
        tarvikShowCreateProjectDialog(window);
    }
}

// True means that projectFile and projectFolder name a project ready to be opened, whether new or
// already there. False keeps the create dialog open for another try. A free folder name is created
// at once, a folder without a project is refused, and one with a project leads to the choice
// between opening and overwriting.
bool tarvikConfirmNewProject(TarvikMainWindow& window, QWidget* dialog, const QString& nameText,
                             const QString& locationText, QString& projectFile, QString& projectFolder)
{
    // The cleaned name, not the typed one, is used for the folder, the checks and the messages. A
    // name of which nothing remains is refused.
    const QString name = tarvikSanitizeProjectName(nameText);
    if (name.isEmpty()) {
        QMessageBox::warning(dialog, QStringLiteral("Create New Project"), QStringLiteral("Enter a valid project name."));
        return false;
    }
    const QString location = locationText.trimmed();
    const QString folder = QDir(location).filePath(name);
    bool accepted = false;
    if (!QFileInfo::exists(folder)) {
        createProjectOrWarn(dialog, location, name, projectFile, projectFolder, accepted);
        return accepted;
    }
    // Only a folder that holds a project is offered for opening or
    // overwriting; any other folder of that name is never trashed or adopted.
    if (!tarvikFolderHoldsProject(folder, name)) {
        QMessageBox::warning(dialog, QStringLiteral("Create New Project"),
                             QStringLiteral("A folder named \"%1\" that is not a Tarvik project already exists:\n%2\n\n"
                                            "Choose another name or location.")
                                 .arg(name, QDir::toNativeSeparators(folder)));
        return false;
    }

    QMessageBox box(QMessageBox::Warning, QStringLiteral("Project Already Exists"),
                    QStringLiteral("A project named \"%1\" already exists:\n%2\n\nOpen it, or overwrite it? Overwrite "
                                   "removes the project folder and every file in it (they go to the Recycle Bin, so "
                                   "they can still be recovered) and creates a new empty project with the same name.")
                        .arg(name, QDir::toNativeSeparators(folder)),
                    QMessageBox::NoButton, dialog);
    box.setObjectName(QStringLiteral("ProjectExistsChoice"));
    QPushButton* open = box.addButton(QStringLiteral("Open the existing project"), QMessageBox::AcceptRole);
    open->setObjectName(QStringLiteral("ProjectExistsOpen"));
    QPushButton* overwrite = box.addButton(QStringLiteral("Overwrite it"), QMessageBox::DestructiveRole);
    overwrite->setObjectName(QStringLiteral("ProjectExistsOverwrite"));
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(open);
    box.exec();

    if (box.clickedButton() == open) {
        // The folder may have been recognised by its state file alone. Then there is no project
        // file to hand back, and the creation is called on the existing folder to supply one.
        const QString file = QDir(folder).filePath(name + QStringLiteral(".tarvk"));
        if (QFileInfo(file).isFile()) {
            projectFile = file;
            projectFolder = folder;
            return true;
        }
        createProjectOrWarn(dialog, location, name, projectFile, projectFolder, accepted);
        return accepted;
    }
    // Cancel and closing the box end here, before anything on disk is touched.
    if (box.clickedButton() != overwrite)
        return false;

    // Worked out now because the reset below empties projectFolderPath, while the answer is needed
    // again after a failed move.
    const bool isOpenProject = !window.projectFolderPath.isEmpty() && sameDirectory(window.projectFolderPath, folder);
    if (isOpenProject) {
        QMessageBox confirm(QMessageBox::Warning, QStringLiteral("Overwrite Project"),
                            QStringLiteral("\"%1\" is the project that is open now.\n\nIt will be closed, its folder "
                                           "and every file in it moved to the Recycle Bin, and a new empty project "
                                           "with the same name created.")
                                .arg(name),
                            QMessageBox::Yes | QMessageBox::Cancel, dialog);
        confirm.setObjectName(QStringLiteral("OverwriteOpenProjectConfirm"));
        confirm.button(QMessageBox::Yes)->setText(QStringLiteral("Overwrite"));
        confirm.setDefaultButton(QMessageBox::Cancel);
        // Cancel is the default button, so pressing Enter by habit does not give up the open
        // project.
        if (confirm.exec() != QMessageBox::Yes)
            return false;
        // The session leaves the project before its folder is moved, so a save in between has no
        // project folder to write into.
        window.resetToNewProject();
    }
    // Creation starts only after the old folder is gone from its place. If the move fails, no new
    // project is created over the existing files.
    if (QFile::moveToTrash(folder)) {
        window.appendLog(QStringLiteral("Overwrite project: moved the existing folder to the Recycle Bin: ") +
                         QDir::toNativeSeparators(folder));
        createProjectOrWarn(dialog, location, name, projectFile, projectFolder, accepted);
        return accepted;
    }
    QMessageBox::critical(dialog, QStringLiteral("Overwrite Project"),
                          QStringLiteral("The existing folder could not be moved to the Recycle Bin, so nothing was "
                                         "overwritten (a file in it may be open in another program):\n%1")
                              .arg(QDir::toNativeSeparators(folder)));
    const QString file = QDir(folder).filePath(name + QStringLiteral(".tarvk"));
    // The session was already reset for the overwrite, so the project is opened again from its
    // files. The result stays false, and the create dialog remains for another name.
    if (isOpenProject && QFileInfo(file).isFile())
        window.openProject(folder, file, name);
    return false;
}

// True when a project was created or an existing one of that name was opened instead; false when
// the dialog was left. The proposed name is made for the documents folder and does not change when
// another location is chosen.
bool tarvikShowCreateProjectDialog(TarvikMainWindow& window)
{
    const QString location = tarvikDocumentsFolder();
    QDialog dialog(&window);
    dialog.setWindowTitle(QStringLiteral("Create New Project"));
    dialog.setObjectName(QStringLiteral("CreateNewProjectDialog"));
    dialog.resize(560, 190);
    // The widgets and layouts made with new end up owned by the dialog, which lies on the stack
    // and frees them when the function returns.
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    auto* nameEdit = new QLineEdit(tarvikProposedProjectName(location), &dialog);
    nameEdit->setObjectName(QStringLiteral("NewProjectName"));
    form->addRow(QStringLiteral("Project name"), nameEdit);
    auto* locationRow = new QHBoxLayout;
    locationRow->setContentsMargins(0, 0, 0, 0);
    auto* locationEdit = new QLineEdit(location, &dialog);
    locationEdit->setObjectName(QStringLiteral("NewProjectLocation"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), &dialog);
    locationRow->addWidget(locationEdit, 1);
    locationRow->addWidget(browse, 0);
    form->addRow(QStringLiteral("Location"), locationRow);
    auto* products = new QLabel(&dialog);
    products->setWordWrap(true);
    products->setStyleSheet(QStringLiteral("color:#9fa8b2;"));
    form->addRow(products);
    // Copies the widget pointers, which stay valid as long as the dialog. Called once by hand,
    // because the signals connected below only come with a change and the label would start out
    // empty.
    auto updateProducts = [=] { products->setText(tarvikProductsLocationText(locationEdit->text(), nameEdit->text())); };
    updateProducts();
    QObject::connect(nameEdit, &QLineEdit::textChanged, &dialog, updateProducts);
    QObject::connect(locationEdit, &QLineEdit::textChanged, &dialog, updateProducts);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Create project"));
    layout->addWidget(buttons);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&dialog, locationEdit] {
        const QString chosen = QFileDialog::getExistingDirectory(&dialog, QStringLiteral("Choose Project Location"),
                                                                 locationEdit->text(), QFileDialog::ShowDirsOnly);
        // Cancelling the folder dialog gives an empty text, which must not wipe the location
        // already entered.
        if (!chosen.isEmpty())
            locationEdit->setText(chosen);
    });
    QString projectFile;
    QString projectFolder;
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The references to the local strings hold because exec() returns before they go out of scope.
    // OK does not close the dialog by itself: a refused name leaves it open with the entries kept.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        if (tarvikConfirmNewProject(window, &dialog, nameEdit->text(), locationEdit->text(), projectFile, projectFolder))
            dialog.accept();
    });
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The new project's folder is on disk by now, so the previous session is given up only after
    // creation has succeeded. When the open project was overwritten this is a second reset, which
    // finds the session already empty.
    window.resetToNewProject();
    window.openProject(projectFolder, projectFile, QFileInfo(projectFile).completeBaseName());
    window.appendLog(QStringLiteral("New project created at ") + QDir::toNativeSeparators(projectFolder) +
                     QStringLiteral("; products are saved in its Standalone, TarvikFlow and Catalog folders."));
    return true;
}

} // namespace tarvik
