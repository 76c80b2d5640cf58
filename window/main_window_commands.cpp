// The menu bar, the Quick Access toolbar, the command console and the small
// window operations only they reach. Entries of features that arrive with
// later areas call those operations through `windowCommands`; until an area
// registers its operation the entry reports that it is not available.

#include "window/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QTabBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QWidgetAction>

#include <memory>

#include "app/project_file.h"
#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "view3d/point_cloud_view.h"
#include "window/assistant_window.h"
#include "window/console_commands.h"
#include "window/menu_rules.h"
#include "window/window_rules.h"
#include "window/named_icons.h"

namespace tarvik {

namespace {

// Object property naming the window operation an entry calls, so checks can
// list the entries whose feature is not registered yet.
constexpr const char* kOperationProperty = "tarvikOperation";

// The menu owns the new action and is also the context of the connection, so the handler is
// dropped together with the menu. An empty icon name gives a text-only entry. The wrapping lambda
// swallows the checked flag that `triggered` passes, so handlers take no arguments.
QAction* addEntry(QMenu* menu, const QString& iconName, const QString& text, std::function<void()> handler)
{
    QAction* action = iconName.isEmpty() ? menu->addAction(text) : menu->addAction(tarvikIcon(iconName), text);
    QObject::connect(action, &QAction::triggered, menu, [handler = std::move(handler)] { handler(); });
    return action;
}

// A null process counts as not running. A process that is still starting counts as running,
// because the test excludes just the NotRunning state.
bool processRunning(const QProcess* process)
{
    return process && process->state() != QProcess::NotRunning;
}

} // namespace

// --- Window operations of later areas -----------------------------------------------------------

void TarvikMainWindow::callCommandIfRegistered(const QString& operation) const
{
    // `value` yields an empty function for an unknown key, so one test covers both a missing and
    // an empty registration. The function is a copy, so a command may change `windowCommands`
    // while it runs. Unlike `runWindowCommand`, this path stays silent when nothing is registered
    // and does not check for a working run.
    if (const auto command = windowCommands.value(operation))
        command();
}

// The order of the checks decides what happens: first the refusal while a run works, then the
// registered operation, then the window's own save, and last the status message. Nothing is
// returned, so a caller that must know whether something was carried out has to look in
// `windowCommands` itself, as `runConsoleWindowCommand` does.
void TarvikMainWindow::runWindowCommand(const QString& operation, const QString& entryText)
{
    // The run works on the scene's points and sources while it pumps events.
    if (runInProgress() && tarvikOperationChangesRunData(operation)) {
        // Calls without a menu entry, such as those in `clearDrawings`, pass an empty text; the
        // refusal then names the operation key instead.
        const QString text = tarvikBusyRunRefusalText(entryText.isEmpty() ? operation : entryText);
        // `replace` changes its string in place, so the log works on a copy and the message box
        // keeps its line breaks. For the log, "A\nB" becomes "A B", which keeps the refusal on a
        // single log line.
        QString line = text;
        appendLog(QStringLiteral("Refused while a run works: ") + line.replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified());
        QMessageBox::information(this, QStringLiteral("A run is working"), text);
        return;
    }
    // A key can be present with an empty function behind it. Calling that would throw, so such an
    // entry is treated like a missing one and falls through to the checks below.
    const auto found = windowCommands.constFind(operation);
    if (found != windowCommands.constEnd() && *found) {
        (*found)();
        return;
    }
    // Saving has a second way in: without a registered "saveProject" operation the window's own
    // `saveProject` is used, provided its hook is set. A registered operation wins, since it has
    // already returned above.
    if (operation == QLatin1String("saveProject") && saveProjectHook) {
        saveProject();
        return;
    }
    setStatus(tarvikNotAvailableText(entryText), -1);
}

// The runner receives the tool's display name and finds the tool by it, so callers have to pass
// the name itself and not a label altered for a menu.
void TarvikMainWindow::runProcessingTool(const QString& displayName)
{
    if (processingToolRunner)
        processingToolRunner(displayName);
    else
        setStatus(tarvikNotAvailableText(displayName), -1);
}

// --- Menu bar -------------------------------------------------------------------------------------

void TarvikMainWindow::addToolMenuEntries(QMenu* menu, const QStringList& displayNames)
{
    for (const QString& name : displayNames) {
        // The label is passed through `tarvikMenuLabel`, while the handler keeps the unchanged
        // name for the runner. The name is captured by value because the loop's reference is gone
        // by the time the entry is clicked.
        QAction* action = addEntry(menu, QString(), tarvikMenuLabel(name), [this, name] { runProcessingTool(name); });
        // `addEntry` was given an empty icon name, so the icon that belongs to the tool is set
        // here afterwards.
        action->setIcon(tarvikToolIconName(name));
        // These entries share one property value because they depend on the single runner, not on
        // an operation of their own in `windowCommands`.
        action->setProperty(kOperationProperty, QStringLiteral("runProcessingTool"));
    }
}

// Builds the menus from top to bottom, so the order of the statements is the order on screen. Most
// entries go through the local `command` helper; entries that call a window method directly, or
// need extra steps around the call, are made with `addEntry` or by hand.
void TarvikMainWindow::buildMenus()
{
    QMenuBar* bar = menuBar();
    // Emptying the bar first keeps a repeated call from appending a second set of menus after the
    // first.
    bar->clear();
    // An entry that calls an operation registered later by its area.
    const auto command = [this](QMenu* menu, const QString& icon, const QString& text, const QString& operation) {
        // The operation is looked up when the entry is clicked, not while the menu is built, so an
        // area may register its function after this method has run. The strings are captured by
        // value because the arguments are temporaries.
        QAction* action = addEntry(menu, icon, text, [this, operation, text] { runWindowCommand(operation, text); });
        action->setProperty(kOperationProperty, operation);
        return action;
    };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    command(file, QStringLiteral("new"), QStringLiteral("New Project"), QStringLiteral("newProject"))
        ->setShortcut(QKeySequence::New);
    command(file, QStringLiteral("open"), QStringLiteral("Open Project..."), QStringLiteral("openProjectDialog"))
        ->setShortcut(QKeySequence::Open);
    command(file, QStringLiteral("save"), QStringLiteral("Save Project"), QStringLiteral("saveProject"))
        ->setShortcut(QKeySequence::Save);
    command(file, QStringLiteral("assign_crs"), QStringLiteral("Project CRS..."), QStringLiteral("showProjectCrsDialog"));
    file->addSeparator();
    command(file, QStringLiteral("import"), QStringLiteral("Import Data..."), QStringLiteral("showImportDataDialog"));
    command(file, QStringLiteral("export"), QStringLiteral("Export Data..."), QStringLiteral("showExportDataDialog"));
    // Kept in a member so that its enabled state can be changed after the menu is built. It starts
    // disabled, and the tooltip names the selection it needs.
    exportSelectedLayerAction = command(file, QStringLiteral("export"), QStringLiteral("Export Selected Layer..."),
                                        QStringLiteral("exportSelectedLayer"));
    exportSelectedLayerAction->setEnabled(false);
    exportSelectedLayerAction->setToolTip(QStringLiteral(
        "Select a layer under Layers first; the point-cloud export saves that file exactly as it was written."));
    file->addSeparator();
    // `close` sends an ordinary close event, so leaving through the menu passes the same checks as
    // closing the window by its title bar.
    QAction* closeApp = addEntry(file, QStringLiteral("close"), QStringLiteral("Close app"), [this] { close(); });
    closeApp->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    closeApp->setToolTip(QStringLiteral("Close Tarvik"));

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    // Qt does not show the tooltips of menu entries unless the menu asks for it; without this the
    // explanation on the canopy entry would stay hidden.
    view->setToolTipsVisible(true);
    addEntry(view, QStringLiteral("map2d"), QStringLiteral("2D Map"), [this] { showMapView(false); });
    addEntry(view, QStringLiteral("view3d"), QStringLiteral("3D Scene"), [this] { show3DView(false); });
    addEntry(view, QStringLiteral("split"), QStringLiteral("Split 2D / 3D"), [this] {
        // Mode 2 is the split display. `applyViewMode` takes no argument, so the mode has to be
        // stored before it is called.
        viewMode = 2;
        applyViewMode();
    });
    command(view, QStringLiteral("full_extent"), QStringLiteral("Zoom to Data"), QStringLiteral("zoomToData"));
    QAction* canopy = view->addAction(QStringLiteral("2D Map: Show the Canopy Top"));
    canopy->setObjectName(QStringLiteral("planViewCanopyAction"));
    canopy->setCheckable(true);
    // The tick is set before `toggled` is connected. The other way round, building the menu with
    // the option on would write the setting and refresh the views.
    canopy->setChecked(sceneModel->planViewCanopy);
    canopy->setToolTip(QStringLiteral(
        "Ticked: each pixel of the 2D map shows the highest return under it, so the map shows the canopy as seen from "
        "above.\nUnticked: the returns are drawn in file order, so ground and understory returns can show through the "
        "crowns."));
    // The model is changed before the refresh, because the redraw has to find the new value. The
    // choice is also written to the settings at once, so it does not depend on the project being
    // saved.
    connect(canopy, &QAction::toggled, this, [this](bool on) {
        sceneModel->planViewCanopy = on;
        QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
            .setValue(QStringLiteral("display/planViewCanopy"), on);
        refreshViews(1);
        setStatus(on ? QStringLiteral("2D map: the canopy top (the highest return of each pixel).")
                     : QStringLiteral("2D map: the returns in file order."),
                  0);
    });
    addEntry(view, QStringLiteral("settings"), QStringLiteral("2D Map Frame / Grid..."),
             [this] { showMapFrameGridDialog(); });
    command(view, QStringLiteral("settings"), QStringLiteral("GUI Properties..."), QStringLiteral("showGuiProperties"));
    command(view, QStringLiteral("settings"), QStringLiteral("3D Scene Properties..."),
            QStringLiteral("show3dSceneSettings"));
    addEntry(view, QStringLiteral("report"), QStringLiteral("Dataset Information"), [this] { showDatasetInformation(); });
    command(view, QStringLiteral("profile"), QStringLiteral("Profile Panel"), QStringLiteral("showProfileDock"));
    command(view, QStringLiteral("tarvikai"), QStringLiteral("TarvikAI"), QStringLiteral("showAssistantWindow"));
    QMenu* streaming = view->addMenu(tarvikIcon(QStringLiteral("tile")), QStringLiteral("Large Dataset / Streaming"));
    streaming->addAction(QStringLiteral("Refresh visible point cache"), this, [this] {
        // The flag is true for the 3D view alone: mode 1 sets it, while the split display, mode 2,
        // counts as a 2D refresh here. It is set first because `refreshStreamingView` takes no
        // argument.
        refreshFor3D = viewMode == 1;
        refreshStreamingView();
    });
    QAction* footprints = streaming->addAction(QStringLiteral("Show source tile footprints"));
    footprints->setCheckable(true);
    // As with the canopy entry, the tick precedes the connection, so taking over the model's
    // current value does not fire the handler.
    footprints->setChecked(sceneModel->showSourceFootprints);
    connect(footprints, &QAction::toggled, this, [this](bool on) {
        sceneModel->showSourceFootprints = on;
        // The footprints concern the map, so a scheduled repaint of the canvas is enough and no
        // points are read again. The canvas may be null, in which case the model keeps the choice.
        if (mapCanvas)
            mapCanvas->update();
    });
    streaming->addAction(QStringLiteral("Clear resident point cache"), this, [this] {
        // Outside streaming, adopting an empty set would throw away the loaded points themselves
        // and not a cache of them, so the entry does nothing then.
        if (!sceneModel->streaming)
            return;
        // The resident points are replaced by an empty set, and the views are refreshed afterwards
        // so that they stop showing the old ones. The source list is not touched.
        sceneModel->adopt_points({});
        refreshViews(0);
        setStatus(QStringLiteral("Resident view cache cleared. Source catalog remains available."), -1);
    });
    QAction* rebuild = streaming->addAction(QStringLiteral("Rebuild catalog from source indexes"));
    // This entry is wired by hand because it needs the streaming test before the operation and the
    // catalog window after it, so the property that `command` would have set is added here.
    rebuild->setProperty(kOperationProperty, QStringLiteral("buildCatalogPlan"));
    connect(rebuild, &QAction::triggered, this, [this] {
        if (!sceneModel->streaming)
            return;
        runWindowCommand(QStringLiteral("buildCatalogPlan"), QStringLiteral("Rebuild catalog from source indexes"));
        // The catalog opens whatever came of the request, since `runWindowCommand` does not report
        // whether it was carried out.
        setManagerPage(1);
    });

    QMenu* tools = bar->addMenu(QStringLiteral("&Tools"));
    QMenu* cloud = tools->addMenu(tarvikIcon(QStringLiteral("pointcloud")), QStringLiteral("Point Cloud"));
    addEntry(cloud, QStringLiteral("layers"), QStringLiteral("Point Cloud Information"),
             [this] { showDatasetInformation(); });
    // Choosing this entry starts no work. It tells the user that indexes come from importing or
    // cataloging.
    addEntry(cloud, QStringLiteral("tile"), QStringLiteral("Build Spatial Index (.lax)"), [this] {
        setStatus(QStringLiteral("Spatial indexes are built/reused automatically when importing or cataloging LAS/LAZ."),
                  -1);
    });
    command(cloud, QStringLiteral("tile"), QStringLiteral("Create tiles LAS/LAZ..."),
            QStringLiteral("showTilePointCloudTool"));
    command(cloud, QStringLiteral("pointcloud"), QStringLiteral("Convert TXT to LAS/LAZ..."),
            QStringLiteral("showTextToLasTool"));
    command(cloud, QStringLiteral("raster"), QStringLiteral("Colorize LAS/LAZ"),
            QStringLiteral("showPointCloudColorizeTool"));
    addToolMenuEntries(cloud, {QStringLiteral("Merge Point Clouds"), QStringLiteral("Clip Point Cloud"),
                               QStringLiteral("Boundary"), QStringLiteral("Noise Removal"),
                               QStringLiteral("Homogenize Point Density")});

    QMenu* raster = tools->addMenu(tarvikIcon(QStringLiteral("raster")), QStringLiteral("Raster"));
    command(raster, QStringLiteral("raster"), QStringLiteral("Merge Rasters..."), QStringLiteral("showMergeRasterTool"));
    command(raster, QStringLiteral("raster"), QStringLiteral("CSV to Grid..."), QStringLiteral("showCsvToGridTool"));
    command(raster, QStringLiteral("scissors"), QStringLiteral("Clip Raster..."), QStringLiteral("showClipRasterTool"));
    command(raster, QStringLiteral("settings"), QStringLiteral("Assign CRS..."),
            QStringLiteral("showAssignRasterCrsTool"));
    command(raster, QStringLiteral("raster"), QStringLiteral("Reproject Raster..."),
            QStringLiteral("showReprojectRasterTool"));

    QMenu* vector = tools->addMenu(tarvikIcon(QStringLiteral("polygon")), QStringLiteral("Vector"));
    command(vector, QStringLiteral("layers"), QStringLiteral("Merge Vectors..."), QStringLiteral("showMergeVectorsTool"));
    command(vector, QStringLiteral("polygon"), QStringLiteral("Buffer..."), QStringLiteral("showBufferVectorTool"));
    command(vector, QStringLiteral("scissors"), QStringLiteral("Clip Vector..."), QStringLiteral("showClipVectorTool"));
    command(vector, QStringLiteral("polygon"), QStringLiteral("Dissolve..."), QStringLiteral("showDissolveVectorTool"));
    vector->addSeparator();
    command(vector, QStringLiteral("assign_crs"), QStringLiteral("Assign CRS..."),
            QStringLiteral("showAssignVectorCrsTool"));
    command(vector, QStringLiteral("reproject_vector"), QStringLiteral("Reproject Vector..."),
            QStringLiteral("showReprojectVectorTool"));
    vector->addSeparator();
    command(vector, QStringLiteral("polygon"), QStringLiteral("Draw Polygon"), QStringLiteral("startEditablePolygon"));
    command(vector, QStringLiteral("rectangle"), QStringLiteral("Draw Rectangle"),
            QStringLiteral("startEditableRectangle"));
    command(vector, QStringLiteral("metrics"), QStringLiteral("Attribute Table..."),
            QStringLiteral("showAttributeTableEditor"));
    command(vector, QStringLiteral("settings"), QStringLiteral("Edit Vertices..."),
            QStringLiteral("showEditVerticesTool"));
    command(vector, QStringLiteral("export"), QStringLiteral("Export Editable Vector..."),
            QStringLiteral("showExportVectorTool"));

    QMenu* terrain = tools->addMenu(tarvikIcon(QStringLiteral("dtm")), QStringLiteral("Terrain"));
    addToolMenuEntries(terrain,
                       {QStringLiteral("Ground Filtering"), QStringLiteral("DTM"), QStringLiteral("Height Normalization")});
    QMenu* analysis = terrain->addMenu(tarvikIcon(QStringLiteral("hillshade")), QStringLiteral("Terrain Analysis"));
    addToolMenuEntries(analysis, {QStringLiteral("Slope"), QStringLiteral("Aspect"), QStringLiteral("Hillshade"),
                                  QStringLiteral("Terrain Ruggedness Index (TRI)"), QStringLiteral("Contours")});
    QMenu* canopyMenu = tools->addMenu(tarvikIcon(QStringLiteral("chm")), QStringLiteral("Canopy"));
    addToolMenuEntries(canopyMenu, {QStringLiteral("Classification"), QStringLiteral("CHM"), QStringLiteral("Canopy Gap"),
                                    QStringLiteral("Individual Tree Detection & Extraction")});
    QMenu* metrics = tools->addMenu(tarvikIcon(QStringLiteral("metrics")), QStringLiteral("Metrics"));
    addToolMenuEntries(metrics, {QStringLiteral("Cloud Metrics"), QStringLiteral("Grid Metrics"),
                                 QStringLiteral("Voxel Metrics"), QStringLiteral("Individual Tree Metrics")});
    QMenu* modeling = tools->addMenu(tarvikIcon(QStringLiteral("metrics")), QStringLiteral("Modeling"));
    // In a menu a single ampersand marks a shortcut letter and is not drawn; a doubled one shows
    // as "&". The doubled text is set after `command` has captured the plain one, so status and
    // refusal messages read "Modeling & Mapping" while the menu shows the same.
    command(modeling, QStringLiteral("pixel_modeling"), QStringLiteral("ALS Area-Based Modeling & Mapping..."),
            QStringLiteral("showAreaBasedInventoryTool"))
        ->setText(QStringLiteral("ALS Area-Based Modeling && Mapping..."));
    command(modeling, QStringLiteral("voxel_modeling"), QStringLiteral("Voxel-based Modeling..."),
            QStringLiteral("showVoxelModelingWizard"));
    QMenu* forest = tools->addMenu(tarvikIcon(QStringLiteral("tree")), QStringLiteral("Virtual Forest"));
    // Built without `addToolMenuEntries` so that it can carry its own icon; the runner and the
    // property value are the same as for the tools added there.
    addEntry(forest, QStringLiteral("tree"), QStringLiteral("Create Virtual Forest"),
             [this] { runProcessingTool(QStringLiteral("Create Virtual Forest")); })
        ->setProperty(kOperationProperty, QStringLiteral("runProcessingTool"));

    QMenu* plugins = bar->addMenu(QStringLiteral("&Plugins"));
    command(plugins, QStringLiteral("settings"), QStringLiteral("Manage Plugins..."), QStringLiteral("showPluginManager"));
    command(plugins, QStringLiteral("reload"), QStringLiteral("Reload Plugins"), QStringLiteral("reloadPlugins"));
    addEntry(plugins, QStringLiteral("report"), QStringLiteral("Plugin Developer Guide"),
             [this] { openPluginDeveloperGuide(); });
    plugins->addSeparator();
    // Both submenus start empty. Their object names are the keys by which they are found and
    // filled, so renaming one here breaks that lookup. They must exist before "rebuildPluginMenus"
    // is called below, and that call is skipped quietly when nothing is registered yet.
    plugins->addMenu(tarvikIcon(QStringLiteral("tarvikflow")), QStringLiteral("New Processing Tools"))
        ->setObjectName(QStringLiteral("newProcessingToolsMenu"));
    plugins->addMenu(tarvikIcon(QStringLiteral("toolbox")), QStringLiteral("Built-in Tool Extensions"))
        ->setObjectName(QStringLiteral("builtInToolExtensionsMenu"));
    // The plug-in area fills the two submenus, found by their object names.
    if (const auto rebuildPlugins = windowCommands.value(QStringLiteral("rebuildPluginMenus")))
        rebuildPlugins();

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    // The inner handler copies the file name and the title, because the references given to this
    // helper end with the call. The file name is relative to the Documentation folder, which
    // `openLocalGuide` puts in front.
    const auto guide = [this, help](const QString& icon, const QString& text, const QString& fileName) {
        addEntry(help, icon, text, [this, fileName, text] { openLocalGuide(fileName, text); });
    };
    guide(QStringLiteral("pointcloud"), QStringLiteral("About Tarvik"), QStringLiteral("Tarvik_About.html"));
    guide(QStringLiteral("report"), QStringLiteral("User Guide"), QStringLiteral("Tarvik_User_Guide.html"));
    guide(QStringLiteral("console"), QStringLiteral("Command Line Guide"), QStringLiteral("Tarvik_Command_Line_Guide.html"));
    guide(QStringLiteral("report"), QStringLiteral("Citations and attributions"),
          QStringLiteral("Tarvik_Citations_and_Attributions.html"));
    help->addSeparator();
    addEntry(help, QStringLiteral("console"), QStringLiteral("Open Backend Log"), [this] {
        // Without a log path there is no file to open, so the entry does nothing.
        if (!appLogPath.isEmpty())
            QDesktopServices::openUrl(QUrl::fromLocalFile(appLogPath));
    });
    addEntry(help, QStringLiteral("open"), QStringLiteral("Open Log Folder"), [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(appLogPath).absolutePath()));
    });
    addEntry(help, QStringLiteral("tarvikai"), QStringLiteral("Open TarvikAI Conversation Log"), [this] {
        // The file is checked on disk as well, so choosing the entry before a conversation log
        // exists has no effect.
        if (!assistantLogPath.isEmpty() && QFileInfo::exists(assistantLogPath))
            QDesktopServices::openUrl(QUrl::fromLocalFile(assistantLogPath));
    });
    help->addSeparator();
    addEntry(help, QStringLiteral("report"), QStringLiteral("Version information"), [this] {
        QMessageBox::about(this, QStringLiteral("Version information"),
                           tarvikVersionInformationText(QString::fromLatin1(kTarvikVersionText)));
    });
}

// Brings the dataset panel back to a fixed place: docked on the left, under the workspace panel,
// visible and filled with current values. It can be called from any earlier arrangement of the
// docks, and it does nothing when the panel has not been created.
void TarvikMainWindow::showDatasetInformation()
{
    if (!datasetDock)
        return;
    // Page 0 also shows and raises the workspace dock, which the split below uses as its upper
    // half.
    setManagerPage(0);
    // The allowed areas restrict later moves but do not move a dock that already sits elsewhere or
    // floats. That is why the floating state is ended and the area is checked in the next steps.
    datasetDock->setAllowedAreas(Qt::LeftDockWidgetArea);
    if (datasetDock->isFloating())
        datasetDock->setFloating(false);
    if (dockWidgetArea(datasetDock) != Qt::LeftDockWidgetArea)
        addDockWidget(Qt::LeftDockWidgetArea, datasetDock);
    // A vertical split places the dataset panel below the workspace panel. Both docks belong to
    // the left area by then, so the panel ends up beneath it and not beside it.
    if (workspaceDock)
        splitDockWidget(workspaceDock, datasetDock, Qt::Vertical);
    // With a horizontal orientation the number is a width in pixels, so the panel asks for 310
    // pixels across and its height is left to the split.
    resizeDocks({datasetDock}, {310}, Qt::Horizontal);
    datasetDock->show();
    datasetDock->raise();
    // The contents are read last, after the panel has its place and is visible.
    refreshPointCloudInfo();
}

namespace {

// Opening a local guide failed on a desktop without a default browser.
const char* const kGuideOpenFailed = "The desktop could not open the local HTML guide in the default browser.";

} // namespace

// The path starts at the folder of the executable and not at the working directory, so the guide
// is found however the program was launched. A missing file and a desktop that cannot open it give
// different warnings, because the user has to do different things about them.
void TarvikMainWindow::openLocalGuide(const QString& fileName, const QString& title)
{
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/Documentation/") + fileName;
    if (!QFileInfo::exists(path)) {
        QMessageBox::warning(this, title,
                             QStringLiteral("The guide was not found in the application Documentation folder: ") +
                                 QDir::toNativeSeparators(path));
        return;
    }
    // `openUrl` reports whether the desktop accepted the request, so a true result does not prove
    // that the page was displayed.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        QMessageBox::warning(this, title, QString::fromLatin1(kGuideOpenFailed));
}

// Follows the same two checks as `openLocalGuide`, with a fixed file name and a warning that
// leaves out the path.
void TarvikMainWindow::openPluginDeveloperGuide()
{
    const QString title = QStringLiteral("Plugin Developer Guide");
    const QString path =
        QCoreApplication::applicationDirPath() + QStringLiteral("/Documentation/Tarvik_Plugin_Developer_Guide.html");
    if (!QFileInfo::exists(path)) {
        QMessageBox::warning(
            this, title,
            QStringLiteral("The local Plugin Developer Guide was not found in the application Documentation folder."));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        QMessageBox::warning(this, title, QString::fromLatin1(kGuideOpenFailed));
}

// --- Quick Access toolbar -----------------------------------------------------------------------

QToolBar* TarvikMainWindow::buildQuickAccessToolbar()
{
    // Three cases are told apart here. A toolbar that already has actions gets a separator, so
    // that what the caller adds next stands as its own group. An existing empty one is returned
    // unchanged. When there is none, it is created and docked at the top.
    if (quickAccessToolbar && !quickAccessToolbar->actions().isEmpty()) {
        quickAccessToolbar->addSeparator();
        return quickAccessToolbar;
    }
    if (!quickAccessToolbar) {
        quickAccessToolbar = new QToolBar(QStringLiteral("Quick Access"), this);
        // Qt stores toolbar positions by object name when the window state is saved, so changing
        // this name loses the stored placement.
        quickAccessToolbar->setObjectName(QStringLiteral("QuickAccessToolbar"));
        quickAccessToolbar->setMovable(false);
        quickAccessToolbar->setFloatable(false);
        quickAccessToolbar->setAllowedAreas(Qt::TopToolBarArea);
        quickAccessToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        quickAccessToolbar->setIconSize(QSize(24, 24));
        quickAccessToolbar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        quickAccessToolbar->setProperty("tarvikResponsiveRibbon", true);
        addToolBar(Qt::TopToolBarArea, quickAccessToolbar);
    }
    return quickAccessToolbar;
}

// Toolbar counterpart of `addEntry`: the toolbar owns the action, but the window is the context of
// the connection. The action is returned so that the caller can put it into a menu too, or name
// it.
QAction* TarvikMainWindow::addToolbarAction(QToolBar* toolbar, const QString& iconName, const QString& text,
                                            const QString& toolTip, std::function<void()> handler)
{
    QAction* action = toolbar->addAction(tarvikIcon(iconName), text);
    action->setToolTip(toolTip);
    connect(action, &QAction::triggered, this, [handler = std::move(handler)] { handler(); });
    return action;
}

// Items are created from left to right, and each helper puts its item into the toolbar and into
// the overflow menu. The returned actions are collected near the end into
// `responsiveToolbarActions`, whose order decides what gives way first in a narrow window. A new
// item therefore needs a place in that list as well, or the layout will not consider it.
void TarvikMainWindow::buildToolbar()
{
    QToolBar* toolbar = buildQuickAccessToolbar();
    toolbarOverflowMenu = new QMenu(this);
    // While this list is empty `layoutResponsiveToolbar` returns at once, so a resize that arrives
    // during building does not act on a half-filled toolbar.
    responsiveToolbarActions.clear();

    // The helpers capture by reference, which holds because they are called within this method.
    // The handlers they store outlive it, so those capture their values by copy.
    const auto plain = [&](const QString& icon, const QString& text, const QString& tip, std::function<void()> fn) {
        QAction* action = addToolbarAction(toolbar, icon, text, tip, std::move(fn));
        // One action serves both places, so its icon, text, enabled state and handler cannot drift
        // apart between the toolbar and the menu.
        toolbarOverflowMenu->addAction(action);
        return action;
    };
    // Returns a handler with its own copies of the key and the text, ready to be stored in an
    // action. The operation is looked up at the click, as in the menu bar.
    const auto pending = [this](const QString& operation, const QString& entry) {
        return [this, operation, entry] { runWindowCommand(operation, entry); };
    };
    // A drop-down button that opens its menu at once; the menu also goes into
    // the overflow menu as a submenu.
    const auto dropDown = [&](const QString& icon, const QString& text, const QString& tip, const QString& name,
                              QMenu* menu) {
        // The button has its own text and icon; the menu needs them too, because they become the
        // submenu's row in the overflow menu.
        menu->setTitle(text);
        menu->setIcon(tarvikIcon(icon));
        auto* button = new QToolButton(toolbar);
        button->setText(text);
        button->setIcon(tarvikIcon(icon));
        button->setToolTip(tip);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setPopupMode(QToolButton::InstantPopup);
        // The button does not take ownership of the menu. The menus built below have the window as
        // parent, which keeps them alive for the button and the overflow menu alike.
        button->setMenu(menu);
        if (!name.isEmpty())
            button->setObjectName(name);
        // A widget inside a toolbar is shown and hidden through the action that `addWidget`
        // returns, so that action is what the layout list needs. The submenu row has an action of
        // its own and does not follow it.
        QAction* holder = toolbar->addWidget(button);
        toolbarOverflowMenu->addMenu(menu);
        return holder;
    };
    const auto separator = [&] {
        toolbar->addSeparator();
        toolbarOverflowMenu->addSeparator();
    };
    const auto entry = [this](QMenu* menu, const QString& icon, const QString& text, const QString& tip,
                              std::function<void()> fn) {
        // An empty tip is not set, which leaves Qt's default tooltip, derived from the entry text,
        // in place.
        QAction* action = addEntry(menu, icon, text, std::move(fn));
        if (!tip.isEmpty())
            action->setToolTip(tip);
        return action;
    };
    const auto pendingEntry = [&](QMenu* menu, const QString& icon, const QString& text, const QString& tip,
                                  const QString& operation) {
        QAction* action = entry(menu, icon, text, tip, pending(operation, text));
        action->setProperty(kOperationProperty, operation);
        return action;
    };
    // Same as `plain`, with the operation recorded on the action; a direct call to `plain` leaves
    // no such mark and is used for actions the window carries out itself.
    const auto pendingPlain = [&](const QString& icon, const QString& text, const QString& tip,
                                  const QString& operation) {
        QAction* action = plain(icon, text, tip, pending(operation, text));
        action->setProperty(kOperationProperty, operation);
        return action;
    };

    QAction* newItem = pendingPlain(QStringLiteral("new"), QStringLiteral("New"),
                                    QStringLiteral("Create a new Tarvik project"), QStringLiteral("newProject"));
    QAction* saveItem = pendingPlain(QStringLiteral("save"), QStringLiteral("Save"),
                                     QStringLiteral("Save the current .tarvk project"), QStringLiteral("saveProject"));
    auto* importMenu = new QMenu(this);
    importMenu->setObjectName(QStringLiteral("importExportMenu"));
    pendingEntry(importMenu, QStringLiteral("import"), QStringLiteral("Import..."),
                 QStringLiteral("Import LAS/LAZ/COPC, raster, or vector data"), QStringLiteral("showImportDataDialog"));
    pendingEntry(importMenu, QStringLiteral("import"), QStringLiteral("Import Folder..."),
                 QStringLiteral("Import all LAS/LAZ files from a folder"), QStringLiteral("openPointCloudFolder"));
    importMenu->addSeparator();
    pendingEntry(importMenu, QStringLiteral("export"), QStringLiteral("Export..."),
                 QStringLiteral("Export point cloud, raster, vector, table, or 3D products"),
                 QStringLiteral("showExportDataDialog"));
    QAction* importItem = dropDown(QStringLiteral("import"), QStringLiteral("Import/Export"),
                                   QStringLiteral("Import data, a folder of LAS/LAZ files, or export products"),
                                   QStringLiteral("importExportDropdown"), importMenu);
    QAction* usgsItem = pendingPlain(QStringLiteral("usgs3dep"), QStringLiteral("3DEP LiDAR"),
                                     QStringLiteral("Download USGS 3DEP LiDAR: find and download the airborne LiDAR of "
                                                    "the USGS 3D Elevation Program for an area of the United States"),
                                     QStringLiteral("show3depDialog"));
    usgsItem->setObjectName(QStringLiteral("Usgs3depToolbarAction"));
    separator();
    QAction* flowItem = pendingPlain(QStringLiteral("tarvikflow"), QStringLiteral("TarvikFlow"),
                                     QStringLiteral("Open workflow editor"), QStringLiteral("showWorkflowEditor"));
    // Page 1 is the separate catalog window, so this does not change the page of the workspace
    // dock.
    QAction* catalogItem = plain(QStringLiteral("catalog"), QStringLiteral("Catalog"),
                                 QStringLiteral("Open Catalog panel"), [this] { setManagerPage(1); });
    QAction* aiItem = pendingPlain(QStringLiteral("tarvikai"), QStringLiteral("TarvikAI"),
                                   QStringLiteral("Open local agentic LiDAR assistant"),
                                   QStringLiteral("showAssistantWindow"));
    QAction* consoleItem = plain(QStringLiteral("console"), QStringLiteral("Log / Console"),
                                 QStringLiteral("Show the log and command console panel"), [this] {
                                     // The dock is tested at the click, so the toolbar may be
                                     // built before the console panel exists.
                                     if (consoleDock) {
                                         consoleDock->show();
                                         consoleDock->raise();
                                     }
                                 });
    separator();
    auto* viewMenu = new QMenu(this);
    entry(viewMenu, QStringLiteral("map2d"), QStringLiteral("2D Map"), QString(), [this] { showMapView(false); });
    entry(viewMenu, QStringLiteral("view3d"), QStringLiteral("3D View"), QString(), [this] { show3DView(false); });
    entry(viewMenu, QStringLiteral("split"), QStringLiteral("Split View"), QString(), [this] {
        viewMode = 2;
        applyViewMode();
    });
    QAction* viewItem = dropDown(QStringLiteral("map2d"), QStringLiteral("2D/3D View"), QString(),
                                 QStringLiteral("viewDropdown"), viewMenu);
    QAction* profileItem = pendingPlain(QStringLiteral("profile"), QStringLiteral("Profile"),
                                        QStringLiteral("Create a LiDAR cross-section profile"),
                                        QStringLiteral("startProfileTool"));
    auto* animationMenu = new QMenu(this);
    animationMenu->setObjectName(QStringLiteral("animationMenu"));
    pendingEntry(animationMenu, QStringLiteral("flight"), QStringLiteral("Flight Through..."),
                 QStringLiteral("Fly through the 3D scene along captured views or a path drawn on the 2D map, and "
                                "export a video"),
                 QStringLiteral("openFlightThroughDialog"));
    pendingEntry(animationMenu, QStringLiteral("flight"), QStringLiteral("Spin..."),
                 QStringLiteral("Turn the 3D view around a centre point, and export a video"),
                 QStringLiteral("openSpinDialog"));
    QAction* animationItem =
        dropDown(QStringLiteral("flight"), QStringLiteral("Animation"),
                 QStringLiteral("Flight Through and Spin animations of the 3D view, with MP4 export"),
                 QStringLiteral("animationDropdown"), animationMenu);
    QAction* imageryItem = pendingPlain(QStringLiteral("raster"), QStringLiteral("Earth Imagery"),
                                        QStringLiteral("Add a dynamic global basemap or clipped project imagery"),
                                        QStringLiteral("showEarthImageryDialog"));
    separator();
    auto* zoomMenu = new QMenu(this);
    pendingEntry(zoomMenu, QStringLiteral("zoom_in"), QStringLiteral("Zoom In"), QString(), QStringLiteral("zoomIn"));
    pendingEntry(zoomMenu, QStringLiteral("zoom_out"), QStringLiteral("Zoom Out"), QString(), QStringLiteral("zoomOut"));
    pendingEntry(zoomMenu, QStringLiteral("full_extent"), QStringLiteral("Full Extent"), QString(),
                 QStringLiteral("zoomToData"));
    QAction* zoomItem =
        dropDown(QStringLiteral("zoom_in"), QStringLiteral("Zoom"), QString(), QStringLiteral("zoomDropdown"), zoomMenu);
    auto* measureMenu = new QMenu(this);
    // Each measuring tool first shows its view, then starts (through its
    // area's operation) and names what to click.
    const auto measure = [&](const QString& icon, const QString& text, bool in3D, const QString& operation,
                             const QString& status) {
        // The view is switched before the operation starts, so the tool begins in the display it
        // measures in. The status text is set after the start, so the instruction is the last
        // message the user sees. "3D Distance", for example, shows the 3D view, calls
        // "cloudMeasureDistance" and then asks for two LiDAR points. Without a registered
        // operation the view still changes, and the message says that the tool is not available.
        QAction* action = entry(measureMenu, icon, text, QString(), [this, in3D, operation, text, status] {
            if (in3D)
                show3DView(false);
            else
                showMapView(false);
            if (windowCommands.value(operation)) {
                windowCommands.value(operation)();
                setStatus(status, -1);
            } else {
                setStatus(tarvikNotAvailableText(text), -1);
            }
        });
        action->setProperty(kOperationProperty, operation);
    };
    measure(QStringLiteral("measure"), QStringLiteral("2D Horizontal Distance"), false,
            QStringLiteral("mapMeasureDistance"), QStringLiteral("2D distance: select two points"));
    measure(QStringLiteral("measure"), QStringLiteral("3D Distance"), true, QStringLiteral("cloudMeasureDistance"),
            QStringLiteral("3D distance: select two LiDAR points"));
    measure(QStringLiteral("height"), QStringLiteral("Vertical Height"), true, QStringLiteral("cloudMeasureHeight"),
            QStringLiteral("Vertical height: select two LiDAR points"));
    measure(QStringLiteral("area"), QStringLiteral("Area + Perimeter"), false, QStringLiteral("mapMeasureArea"),
            QStringLiteral("Area: click polygon vertices, double-click to finish"));
    measure(QStringLiteral("slope"), QStringLiteral("Slope"), true, QStringLiteral("cloudMeasureSlope"),
            QStringLiteral("Slope: select two LiDAR points"));
    measure(QStringLiteral("aspect"), QStringLiteral("Angle"), false, QStringLiteral("mapMeasureAngle"),
            QStringLiteral("Angle: select three points, with the vertex second"));
    measure(QStringLiteral("pointcloud"), QStringLiteral("Point Query"), true, QStringLiteral("cloudPickElevation"),
            QStringLiteral("Point Query: click a LiDAR point"));
    measureMenu->addSeparator();
    // Clears directly through the window, so it works even when none of the measuring areas has
    // registered anything.
    entry(measureMenu, QStringLiteral("clear"), QStringLiteral("Clear Measurements and Drawings"), QString(),
          [this] { clearDrawings(); })
        ->setObjectName(QStringLiteral("clearDrawingsAction"));
    QAction* measureItem = dropDown(QStringLiteral("measure"), QStringLiteral("Measure"),
                                    QStringLiteral("Distance, height, area, slope, angle, and point-query tools"),
                                    QString(), measureMenu);
    auto* vectorMenu = new QMenu(this);
    pendingEntry(vectorMenu, QStringLiteral("polygon"), QStringLiteral("Draw Polygon"), QString(),
                 QStringLiteral("startEditablePolygon"));
    pendingEntry(vectorMenu, QStringLiteral("rectangle"), QStringLiteral("Draw Rectangle"), QString(),
                 QStringLiteral("startEditableRectangle"));
    vectorMenu->addSeparator();
    pendingEntry(vectorMenu, QStringLiteral("metrics"), QStringLiteral("Attribute Table..."), QString(),
                 QStringLiteral("showAttributeTableEditor"));
    pendingEntry(vectorMenu, QStringLiteral("settings"), QStringLiteral("Edit Vertices..."), QString(),
                 QStringLiteral("showEditVerticesTool"));
    pendingEntry(vectorMenu, QStringLiteral("export"), QStringLiteral("Save / Export..."), QString(),
                 QStringLiteral("showExportVectorTool"));
    QAction* vectorItem = dropDown(QStringLiteral("polygon"), QStringLiteral("Vector Editing"),
                                   QStringLiteral("Draw, edit, attribute, and export polygon vectors"), QString(),
                                   vectorMenu);
    auto* clipMenu = new QMenu(this);
    // One row of the Quick Clip menu. A row with a null text stands for a separator, and its other
    // fields are then not read. The texts are converted as Latin-1, so other characters do not
    // belong in the table.
    struct ClipEntry {
        const char* text;
        const char* icon;
        const char* operation;
    };
    const ClipEntry clips[] = {
        {"Clip IN polygon", "polygon", "quickClipInPolygon"},
        {"Clip OUT polygon", "polygon", "quickClipOutPolygon"},
        {nullptr, nullptr, nullptr},
        {"Clip IN box", "rectangle", "quickClipInBox"},
        {"Clip OUT box", "rectangle", "quickClipOutBox"},
        {nullptr, nullptr, nullptr},
        {"3D Clip IN polygon (Segment)", "polygon", "quickClip3DInPolygon"},
        {"3D Clip OUT polygon (Segment)", "polygon", "quickClip3DOutPolygon"},
        {"3D Clip IN box (Segment)", "rectangle", "quickClip3DInBox"},
        {"3D Clip OUT box (Segment)", "rectangle", "quickClip3DOutBox"},
    };
    // The rows become menu entries in table order, so moving a row moves its entry. The first null
    // row, for instance, puts a line between the polygon and the box clips.
    for (const ClipEntry& clip : clips) {
        if (!clip.text)
            clipMenu->addSeparator();
        else
            pendingEntry(clipMenu, QString::fromLatin1(clip.icon), QString::fromLatin1(clip.text), QString(),
                         QString::fromLatin1(clip.operation));
    }
    QAction* clipItem = dropDown(QStringLiteral("scissors"), QStringLiteral("Quick Clip"),
                                 QStringLiteral("Quick Clip: stage a reversible Clip IN/OUT selection, then apply with "
                                                "the floating confirmation toolbar"),
                                 QString(), clipMenu);
    // This runs once while the toolbar is being built and is skipped quietly when the operation is
    // not registered at that moment.
    if (const auto quickClipToolbar = windowCommands.value(QStringLiteral("showQuickClipToolbar")))
        quickClipToolbar();
    QAction* snapshotItem = plain(QStringLiteral("snapshot"), QStringLiteral("Snapshot"),
                                  QStringLiteral("Export the current 2D, 3D, or Split display as an image"),
                                  [this] { exportDisplaySnapshot(); });
    // Held in a member because `runConsoleCommand` switches it on for the time a child process
    // runs and off again afterwards.
    stopAction = plain(QStringLiteral("stop"), QStringLiteral("Stop"), QStringLiteral("Stop the current processing operation"),
                       [this] { requestStop(); });
    stopAction->setObjectName(QStringLiteral("stopAction"));
    // Disabled before the signal below is connected, so this first change does not ask for a
    // deferred display.
    stopAction->setEnabled(false);
    // A streamed read deferred while Stop was offered is asked for once it goes.
    connect(stopAction, &QAction::enabledChanged, this, [this](bool on) {
        if (!on)
            resumeDeferredDisplay();
    });

    // The order is the order of giving way, not the order on screen. The layout hides from the end
    // and stops at index 7, so the seven items from New to TarvikAI stay visible, while Stop and
    // Snapshot are the first to go. The view button stands after Profile, Animation and Earth
    // Imagery here, although the toolbar shows it before them, so it is hidden earlier than they
    // are.
    responsiveToolbarActions = {newItem,     saveItem,    importItem,    usgsItem,    flowItem,    catalogItem,
                                aiItem,      consoleItem, profileItem,   animationItem, imageryItem, viewItem,
                                zoomItem,    measureItem, vectorItem,    clipItem,    snapshotItem, stopAction};

    // The overflow button is left out of the list above, because the layout treats it separately:
    // it appears when something else had to be hidden.
    toolbarOverflowButton = new QToolButton(toolbar);
    toolbarOverflowButton->setObjectName(QStringLiteral("toolbarOverflowButton"));
    toolbarOverflowButton->setIcon(tarvikIcon(QStringLiteral("toolbar_overflow")));
    toolbarOverflowButton->setIconSize(QSize(28, 28));
    toolbarOverflowButton->setToolTip(QStringLiteral("More tools"));
    toolbarOverflowButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbarOverflowButton->setAutoRaise(true);
    toolbarOverflowButton->setMinimumWidth(38);
    toolbarOverflowButton->setPopupMode(QToolButton::InstantPopup);
    // The rules select by the object name set above, so the two have to change together. The first
    // rule removes the small arrow that Qt draws on a button with a menu.
    toolbarOverflowButton->setStyleSheet(QStringLiteral(
        "QToolButton#toolbarOverflowButton::menu-indicator{image:none;width:0px;} "
        "QToolButton#toolbarOverflowButton{background:transparent;border:1px solid transparent;padding:3px;} "
        "QToolButton#toolbarOverflowButton:hover{background:#333941;border-color:#46505a;}"));
    toolbarOverflowButton->setMenu(toolbarOverflowMenu);
    // Added after the other items, which places it at the end of the toolbar.
    toolbar->addWidget(toolbarOverflowButton);
    layoutResponsiveToolbar();
    // The window may not have its final width while it is being built, so the layout is repeated
    // as soon as the event loop runs. With the window as context, the call is dropped if the
    // window is destroyed before that.
    QTimer::singleShot(0, this, [this] { layoutResponsiveToolbar(); });
}

// Starts over on each call: everything is shown, the needed width is measured, and items are
// hidden from the end of the list until the rest fits. It depends on the present width and not on
// the previous result, so items come back when the window grows.
void TarvikMainWindow::layoutResponsiveToolbar()
{
    if (responsiveToolbarActions.isEmpty() || !quickAccessToolbar)
        return;
    // The overflow button sits in the toolbar through its widget action.
    const auto setOverflowVisible = [this](bool visible) {
        if (!toolbarOverflowButton)
            return;
        // The action of the overflow button is found by comparing widgets, since no pointer to it
        // is kept. Hiding the button directly would not work, because the toolbar controls it
        // through that action.
        for (QAction* action : quickAccessToolbar->actions())
            if (quickAccessToolbar->widgetForAction(action) == toolbarOverflowButton)
                action->setVisible(visible);
    };
    // From a window width of 1700 the items are shown without measuring, and the overflow button
    // goes away. At 1699 the measuring below decides.
    if (width() >= 1700) {
        for (QAction* action : responsiveToolbarActions)
            if (action)
                action->setVisible(true);
        setOverflowVisible(false);
        return;
    }
    // Items hidden by an earlier call must be visible again before measuring, because a hidden
    // action adds nothing to the size hint and the toolbar would look narrower than its full
    // content.
    setOverflowVisible(false);
    for (QAction* action : responsiveToolbarActions)
        if (action)
            action->setVisible(true);
    // Activating the layout makes it take in the visibility changes now; otherwise the size hint
    // could still describe the previous state.
    if (QLayout* layout = quickAccessToolbar->layout())
        layout->activate();
    const int available = quickAccessToolbar->contentsRect().width();
    // Room for the overflow button is reserved while it is still hidden, so that showing it
    // afterwards does not push the last item out. With a button hint of 38 the reserve is 44, and
    // in 1200 available pixels the items may take up to 1156.
    const int extra = toolbarOverflowButton ? toolbarOverflowButton->sizeHint().width() + 6 : 0;
    bool hidden = false;
    // With 18 entries the index runs from 17 down to 7, so at most eleven items are hidden, even
    // if the rest is still too wide. The index is signed, so a list shorter than eight entries
    // skips the loop.
    for (qsizetype i = responsiveToolbarActions.size() - 1; i >= 7; --i) {
        // The width is tested before an item is hidden, so a toolbar that fits from the start
        // loses nothing and leaves `hidden` false.
        if (quickAccessToolbar->sizeHint().width() + extra <= available)
            break;
        if (QAction* action = responsiveToolbarActions.at(i)) {
            action->setVisible(false);
            // Without this the next test would compare the width from before the item was hidden,
            // and more items than needed would disappear.
            if (QLayout* layout = quickAccessToolbar->layout())
                layout->activate();
        }
        hidden = true;
    }
    setOverflowVisible(hidden);
}

// Works in two stages: first the running tools are cancelled through their areas, then the shapes
// left in the scene model are removed. The views are refreshed once at the end, so they do not
// show a partly cleared state. A drawn layer that has a file is kept.
void TarvikMainWindow::clearDrawings()
{
    runWindowCommand(QStringLiteral("cancelQuickClip"), QString());
    runWindowCommand(QStringLiteral("cancelMapTools"), QString());
    if (cloudView)
        cloudView->cancelMeasure();
    // These three values go together: an emptied region must not stay marked as visible or remain
    // the filter of the 3D view.
    sceneModel->roiPolygon.clear();
    sceneModel->roiVisible = false;
    sceneModel->filter3DToRoi = false;
    runWindowCommand(QStringLiteral("clearProfile"), QString());
    editablePolygonDrawing = false;
    runWindowCommand(QStringLiteral("clearFlightPath"), QString());
    int removed = 0;
    auto& vectors = sceneModel->vectors;
    // Walking backwards keeps an erase from shifting layers that are still to be visited. The
    // index is signed so that an empty list starts at -1 and skips the loop.
    for (int i = static_cast<int>(vectors.size()) - 1; i >= 0; --i) {
        // A layer is removed when it is the one being edited and has no file path. With three
        // layers and index 1 under edit, layer 1 goes if its path is empty; if it has a path, all
        // three stay and `removed` remains 0.
        if (i == editableLayerIndex && vectors[static_cast<std::size_t>(i)].path.isEmpty()) {
            vectors.erase(vectors.begin() + i);
            ++removed;
        }
    }
    if (removed > 0) {
        // After the erase the old index would point at the layer that moved into the gap, or past
        // the end, so it is reset to "none" before the tree is rebuilt.
        editableLayerIndex = -1;
        refreshLayerTree();
        appendLog(tarvikClearDrawingsLogLine(removed));
        // A project that kept the drawing lets it go at the next save.
        markProjectModified(QStringLiteral("Cleared drawings"));
    }
    refreshViews(0);
    setStatus(QStringLiteral("Measurements, drawings and drawn vectors cleared"), 100);
}

// Page 1 is a window of its own and returns early, leaving `managerPage` and the workspace dock as
// they were. Pages 0, 3 and 4 are pages of the dock; another number, such as 2, falls back to 0.
void TarvikMainWindow::setManagerPage(int page)
{
    if (page == 1) {
        if (!catalogWindow)
            return;
        // This is Qt's largest widget size, so it lifts an earlier upper limit and lets the window
        // be resized freely.
        catalogWindow->setMaximumSize(16777215, 16777215);
        // Read before `showNormal`, which makes the window visible and would hide the difference.
        // A window that is already open keeps the place the user gave it; one that was hidden is
        // positioned anew.
        const bool wasVisible = catalogWindow->isVisible();
        catalogWindow->showNormal();
        if (!wasVisible) {
            // Without a screen to ask, the frame of the main window serves as the available area.
            const QRect available = screen() ? screen()->availableGeometry() : frameGeometry();
            catalogWindow->setGeometry(tarvikCatalogWindowFirstGeometry(catalogWindow->size(), available));
        }
        catalogWindow->raise();
        catalogWindow->activateWindow();
        return;
    }
    if (page != 3 && page != 4)
        page = 0;
    // The view mode is remembered when page 0 is left, before `managerPage` changes. Going on from
    // page 3 to page 4 does not overwrite it, so it still holds the mode in use on page 0.
    if (managerPage == 0 && page != 0)
        rememberedViewMode = viewMode;
    managerPage = page;
    // Page numbers have gaps, while tabs and stack pages are counted without them. One converted
    // index serves both, which keeps the selected tab and the visible page in step.
    const int index = tarvikWorkspacePageIndex(page);
    if (workspaceModeBar) {
        // Setting the tab from code would otherwise emit the change signal, and a handler that
        // calls this method would enter it again. The earlier blocking state is restored
        // afterwards instead of simply being switched off.
        const bool blocked = workspaceModeBar->blockSignals(true);
        const char* texts[] = {"Data", "Products", "Reports"};
        const char* icons[] = {"layers", "products", "report"};
        // Bounded by the number of tabs as well, so a bar with fewer than three tabs gets the
        // texts and icons that fit.
        for (int tab = 0; tab < 3 && tab < workspaceModeBar->count(); ++tab) {
            workspaceModeBar->setTabText(tab, QString::fromLatin1(texts[tab]));
            workspaceModeBar->setTabIcon(tab, tarvikIcon(QString::fromLatin1(icons[tab])));
        }
        workspaceModeBar->setCurrentIndex(index);
        workspaceModeBar->blockSignals(blocked);
    }
    if (workspaceStack)
        workspaceStack->setCurrentIndex(index);
    if (workspaceDock) {
        workspaceDock->show();
        workspaceDock->raise();
    }
}

// Stopping is mostly a request: the flags are set, and the working loops have to look at them. The
// console child is a separate process, so it is ended here directly. This can be called from
// inside the loop of `runConsoleCommand`, which handles events between reads and then sees
// `stopRequested` itself.
void TarvikMainWindow::requestStop()
{
    stopRequested = true;
    runStopRequested = true;
    if (processRunning(consoleProcess)) {
        consoleProcess->terminate();
        // A console program may ignore the polite request, notably on Windows, so it is killed
        // when it has not ended after 1200 milliseconds. The window does not respond during that
        // wait.
        if (!consoleProcess->waitForFinished(1200))
            consoleProcess->kill();
    }
    setStatus(QStringLiteral("Stopping processing..."), -1);
    appendLog(QStringLiteral(
        "Stop requested by user. Current tool, TarvikFlow, Catalog, and embedded CLI were asked to stop."));
}

// --- Command console ---------------------------------------------------------------------------------

void TarvikMainWindow::attachConsoleEditor(QPlainTextEdit* editor)
{
    // The previous editor has to lose the filter, or its key presses would keep arriving in
    // `eventFilter`. Passing null detaches the console without attaching another one.
    if (consoleEdit)
        consoleEdit->removeEventFilter(this);
    consoleEdit = editor;
    if (!consoleEdit)
        return;
    consoleEdit->installEventFilter(this);
    // The first prompt is written just for an empty editor, so an editor that already holds text
    // keeps it.
    if (consoleEdit->toPlainText().isEmpty())
        consoleEdit->setPlainText(QStringLiteral("> "));
    consoleEdit->moveCursor(QTextCursor::End);
}

void TarvikMainWindow::printConsole(const QString& text)
{
    if (!consoleEdit)
        return;
    // Text is inserted at the cursor, and the user may have clicked elsewhere, so the cursor is
    // moved to the end first. The line break goes before the text: the output starts on its own
    // line and leaves no blank line behind. Without an editor the text is dropped.
    consoleEdit->moveCursor(QTextCursor::End);
    consoleEdit->insertPlainText(QStringLiteral("\n") + text);
    consoleEdit->moveCursor(QTextCursor::End);
}

bool TarvikMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (assistantPanel && watched == assistantPanel->messageEdit && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Both Enter keys send. The modifier is tested as a flag because the keypad key carries a
        // modifier of its own, which a plain comparison with Ctrl would reject. Enter without Ctrl
        // goes on to the editor.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers().testFlag(Qt::ControlModifier)) {
            runWindowCommand(QStringLiteral("sendTarvikAIMessage"), QStringLiteral("Send"));
            return true;
        }
    }
    if (watched == consoleEdit && consoleEdit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The arrow keys belong to the command history and are consumed even when it is empty, so
        // they do not move the cursor up into earlier output.
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            if (!consoleHistory.isEmpty()) {
                // The position runs from 0 to the size of the history, where the size itself
                // stands for a fresh, empty line. With three commands, position 3 gives an empty
                // entry and position 2 the latest command.
                consoleHistoryPos = tarvikConsoleHistoryStep(consoleHistoryPos, static_cast<int>(consoleHistory.size()),
                                                             key == Qt::Key_Up ? -1 : 1);
                const QString text = consoleEdit->toPlainText();
                const qsizetype prompt = text.lastIndexOf(QStringLiteral("\n> "));
                // The three characters of the mark, the line break, ">" and the blank, stay in
                // place, so what was typed after the last prompt is exchanged. In "Done\n> he" the
                // mark is found at 4, and the first 7 characters are kept.
                const QString head = prompt < 0 ? QString() : text.left(prompt + 3);
                const QString entry =
                    consoleHistoryPos < consoleHistory.size() ? consoleHistory.at(consoleHistoryPos) : QString();
                // Replacing the whole text puts the cursor at the start, so it is moved back
                // behind the entry.
                consoleEdit->setPlainText(head + entry);
                consoleEdit->moveCursor(QTextCursor::End);
            }
            return true;
        }
        // The key is consumed so that no line break is inserted at the cursor; `runConsoleCommand`
        // reads the command from the editor text and writes the next prompt itself.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            runConsoleCommand();
            return true;
        }
    }
    if (assistantPanel && watched == assistantPanel &&
        (event->type() == QEvent::Close || event->type() == QEvent::Hide)) {
        // Every spoken reply stops with the window; the event goes on.
        if (const auto stop = windowCommands.value(QStringLiteral("stopTarvikAISpeech")))
            stop();
    }
    return QMainWindow::eventFilter(watched, event);
}

namespace {

// Runs `program` with `arguments` (no shell) on the GUI thread, processing
// events between reads so the window and the Stop action keep working.
// `onOutput` receives streamed output when given. Returns the exit code, or
// nothing when the program did not start (`startError` then holds why).
struct ChildRun {
    // Tells whether the other fields mean anything: when it is false just `startError` is filled,
    // otherwise the exit code and the output are.
    bool started = false;
    // Keeps -1 for a child that did not start.
    int exitCode = -1;
    QString startError;
    // With streaming this holds what was read after the loop ended; without it, the complete
    // output.
    QByteArray remaining;
};

} // namespace

// `runWindowCommand` reports through the status bar or a message box, so this adds an answer in
// the console. The wording is "requested" because the call does not tell how the operation ended.
void TarvikMainWindow::runConsoleWindowCommand(const QString& operation, const QString& entryText)
{
    // Only claim a run that something carries out.
    const bool available = static_cast<bool>(windowCommands.value(operation));
    runWindowCommand(operation, entryText);
    printConsole(available ? entryText + QStringLiteral(" requested.") : tarvikNotAvailableText(entryText));
}

// Reads the typed line, parses it, carries it out and writes a new prompt. Child tools run inside
// this call with events being handled, so the method can be entered again before the first call
// has returned.
void TarvikMainWindow::runConsoleCommand()
{
    if (!consoleEdit)
        return;
    // The pointer is set while a child's loop is active, so a second Enter ends here. It gets its
    // own prompt, and the refused line does not enter the history.
    if (consoleProcess) {
        // One child at a time: the first command's loop is still running.
        printConsole(QStringLiteral("A command is still running; use Stop to cancel it first."));
        printConsole(QStringLiteral("> "));
        consoleEdit->moveCursor(QTextCursor::End);
        return;
    }
    // The command is taken from the editor's text, so it has to be read before anything is printed
    // after it.
    const QString command = tarvikConsoleCommandText(consoleEdit->toPlainText());
    // Blank lines and direct repeats are not stored: entering a, a, b, a leaves a, b, a.
    if (!command.isEmpty() && (consoleHistory.isEmpty() || consoleHistory.constLast() != command))
        consoleHistory.append(command);
    // One past the last command, so the next Up key brings back the command just entered.
    consoleHistoryPos = static_cast<int>(consoleHistory.size());

    const ConsoleCommand parsed = tarvikParseConsoleCommand(command);
    const QString folder =
        consoleProgramFolder.isEmpty() ? QCoreApplication::applicationDirPath() : consoleProgramFolder;
    // The result is a path to try and not proof that the program is there; the branches that start
    // it test for the file first.
    const QString cliPath = tarvikLocateConsoleProgram(folder);

    // Starts the child and runs it to its end; `stream` shows output while it runs.
    const auto runChild = [this](const QString& program, const QStringList& arguments, bool stream) {
        ChildRun run;
        auto process = std::make_unique<QProcess>();
        // Error output joins normal output in one stream, so a single read collects both.
        process->setProcessChannelMode(QProcess::MergedChannels);
        // The arguments are handed over as a list and not through a shell, so blanks in file names
        // need no quoting.
        process->start(program, arguments);
        // Shared before waiting for the start, so `requestStop` and the test for a second command
        // can see the child. It does not own the process; the local pointer does.
        consoleProcess = process.get();
        if (!process->waitForStarted(5000)) {
            run.startError = process->errorString();
        } else {
            run.started = true;
            if (stopAction)
                stopAction->setEnabled(true);
            // Waits at most 100 milliseconds for output, reads what there is, then lets the window
            // handle its events. The short wait keeps the window responsive while a child prints
            // nothing for a long time.
            while (process->state() != QProcess::NotRunning) {
                process->waitForReadyRead(100);
                const QByteArray bytes = process->readAll();
                if (stream) {
                    const QString text = tarvikConsoleOutputText(bytes);
                    if (!text.isEmpty()) {
                        consoleEdit->moveCursor(QTextCursor::End);
                        consoleEdit->insertPlainText(text);
                        consoleEdit->moveCursor(QTextCursor::End);
                    }
                } else {
                    // Output that is not streamed is gathered as bytes and decoded once at the
                    // end, so a character cannot be cut between two reads.
                    run.remaining += bytes;
                }
                // A click on Stop arrives here, so the flag is tested right after it and takes
                // effect in the same pass.
                QCoreApplication::processEvents();
                if (stopRequested) {
                    process->terminate();
                    if (!process->waitForFinished(1000))
                        process->kill();
                    break;
                }
            }
            // Returns at once for a child that has already ended; after a kill it gives the system
            // time to finish. The read that follows picks up bytes that arrived after the last
            // pass of the loop.
            process->waitForFinished(30000);
            run.remaining += process->readAll();
            run.exitCode = process->exitCode();
        }
        // Covers a child that outlasted the wait above and one whose start timed out while it was
        // still starting, so that no process is left behind when the local object is destroyed.
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        // Cleared before the process object is released at the end of this function, so the shared
        // pointer does not dangle.
        consoleProcess = nullptr;
        return run;
    };
    // Called after the result has been printed, because the text depends on `stopRequested`.
    // Resetting the flag here keeps this stop from cancelling the next command.
    const auto endChild = [this] {
        consoleProcess = nullptr;
        stopRequested = false;
        if (stopAction)
            stopAction->setEnabled(false);
    };

    switch (parsed.kind) {
    case ConsoleCommandKind::Empty:
        break;
    case ConsoleCommandKind::Help:
        printConsole(tarvikConsoleHelpText());
        break;
    case ConsoleCommandKind::Clear:
        consoleEdit->clear();
        break;
    case ConsoleCommandKind::Catalog:
        setManagerPage(1);
        runConsoleWindowCommand(QStringLiteral("runCatalogWithRescue"), QStringLiteral("Catalog run"));
        break;
    case ConsoleCommandKind::TarvikFlow:
        runConsoleWindowCommand(QStringLiteral("runTarvikFlow"), QStringLiteral("TarvikFlow run"));
        break;
    case ConsoleCommandKind::Save:
        // Uses `runWindowCommand` directly, because saving can also work through the window's own
        // method; `runConsoleWindowCommand` looks at registered operations alone and would then
        // report that saving is not available.
        runWindowCommand(QStringLiteral("saveProject"), QStringLiteral("Save Project"));
        break;
    case ConsoleCommandKind::GuiTool:
        runProcessingTool(parsed.toolName);
        break;
    case ConsoleCommandKind::NotATool:
    case ConsoleCommandKind::Unknown:
        printConsole(parsed.message);
        break;
    case ConsoleCommandKind::ChildTool: {
        // Some tools live in the GUI program itself, which is then started a second time as a
        // child with the tool's arguments; the others use the command line program.
        const QString program = parsed.runsInGuiProgram ? QCoreApplication::applicationFilePath() : cliPath;
        const QFileInfo info(program);
        if (!info.exists()) {
            printConsole(info.fileName() + QStringLiteral(" was not found: ") + QDir::toNativeSeparators(program));
            break;
        }
        printConsole(tarvikConsoleRunningLine(parsed.toolName));
        // Printing an empty text adds a line break. Streamed output is inserted without one, so it
        // would otherwise continue on the "running" line.
        printConsole(QString());
        const ChildRun run = runChild(program, parsed.arguments, true);
        if (!run.started) {
            printConsole(QStringLiteral("Could not start ") + info.fileName() + QStringLiteral(": ") + run.startError);
        } else {
            // The tail is inserted without a line break, so a line that was cut between two reads
            // is joined again.
            const QString rest = tarvikConsoleOutputText(run.remaining);
            if (!rest.isEmpty()) {
                consoleEdit->moveCursor(QTextCursor::End);
                consoleEdit->insertPlainText(rest);
            }
            // A cancelled child would give an exit code that says little about the tool, so the
            // cancellation is reported instead.
            printConsole(stopRequested ? QStringLiteral("Cancelled.")
                                       : QStringLiteral("Done. Exit code: %1").arg(run.exitCode));
        }
        endChild();
        break;
    }
    case ConsoleCommandKind::Legacy: {
        if (!QFileInfo::exists(cliPath)) {
            printConsole(tarvikCliExecutableName() + QStringLiteral(" was not found beside the GUI executable: ") +
                         QDir::toNativeSeparators(cliPath));
            break;
        }
        // Nothing is shown while this child runs; its output appears as one block when it ends,
        // followed by the exit code.
        const ChildRun run = runChild(cliPath, parsed.arguments, false);
        if (!run.started) {
            printConsole(QStringLiteral("Could not start ") + tarvikCliExecutableName() + QStringLiteral(": ") +
                         run.startError);
        } else {
            // Decoded with the system's local encoding and trimmed, so output that is just blank
            // lines prints nothing.
            const QString output = QString::fromLocal8Bit(run.remaining).trimmed();
            if (!output.isEmpty())
                printConsole(output);
            printConsole(QStringLiteral("CLI exit code: %1").arg(run.exitCode));
        }
        endChild();
        break;
    }
    }

    // Reached by the branches of the switch, failures included, so the user gets a prompt again.
    // After Clear the editor is empty and a leading line break would leave a blank first line, so
    // that case gets the bare prompt.
    consoleEdit->moveCursor(QTextCursor::End);
    consoleEdit->insertPlainText(parsed.kind == ConsoleCommandKind::Clear ? QStringLiteral("> ")
                                                                          : QStringLiteral("\n> "));
    consoleEdit->moveCursor(QTextCursor::End);
}

} // namespace tarvik
