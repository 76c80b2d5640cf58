#pragma once
// The one main window of the desktop program. Every GUI feature receives it as
// its context: it reaches the shared scene model and the central views through
// it, reports through its log and status functions and keeps its state in the
// window's members. Connections are function objects; no meta-object signals.
//
// Members are grouped by feature and all default-initialised, so the features
// that arrive later add their own group.

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "catalog/catalog_plan.h"
#include "download/usgs3dep_records.h"
#include "flight/flight_path_state.h"
#include "scene/project_crs.h"
#include "view3d/camera_math.h"
#include "window/deferred_text.h"
#include "window/point_cloud_open_memory.h"
#include "window/quick_clip_state.h"
#include "window/streamed_view_state.h"

class QAction;
class QDockWidget;
class QFrame;
class QLabel;
class QMenu;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QProcess;
class QProgressBar;
class QSplitter;
class QTabBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QComboBox;
class QDialog;

namespace tarvik {

class QtSceneModel;
struct WorkflowNode;
class TarvikMapCanvas;
class TarvikPointCloudView;
class LogConsolePanel;
class ToolWindowShelf;
class CatalogWindow;
class TarvikFlowEditor;
class AssistantWindow;
class ProfileDockPanel;
class FlightProfileWidget;

class TarvikMainWindow : public QMainWindow {
public:
    explicit TarvikMainWindow(const QString& initialPath = QString());
    ~TarvikMainWindow() override;
    TarvikMainWindow(const TarvikMainWindow&) = delete;
    TarvikMainWindow& operator=(const TarvikMainWindow&) = delete;

    // --- Application log and status ------------------------------------------
    void appendLog(const QString& message);
    // Sees every log message as written, before the display rewrite.
    std::function<void(const QString&)> logListener;
    void setStatus(const QString& text, int percent);
    void setBackgroundStatus(const QString& text, int percent);
    void reportToolProgress(const QString& toolName, const QString& message, int percent);
    // Ends the running tool run: its end line (after its start line when the
    // run ended before it started) and the status bar.
    void finishToolRun(const QString& message, bool success);
    // Writes the running tool run's start line, once: the run starts.
    void logToolStart();
    // 0 repaint; 1 colours or filters; 2 point data; 3 and 4 resident set or geometry.
    void refreshViews(unsigned int level);
    // The open project's folder, else "Tarvik" in the user's documents folder.
    QString projectFolder() const;
    void markProjectModified(const QString& reason);

    // --- Central views ---------------------------------------------------------
    void showMapView(bool zoomToData);
    void show3DView(bool fitCamera);
    void applyViewMode();
    void requestStreamingRefresh();
    // Forgets the last Catalog run's folders, products and record: they
    // belong to data the window no longer shows.
    void forgetCatalogResults();
    void refreshStreamingView();
    void setManagerPage(int page);

    // --- Window services -------------------------------------------------------
    void waitWhileBusy();
    void keepOnAvailableScreen();
    void showMapFrameGridDialog();
    // Asks for a file name, then writes the snapshot.
    void exportDisplaySnapshot();
    // Writes what the current view shows to `path` (".png" added when it has no
    // suffix); the dialog-free path of exportDisplaySnapshot. True on success.
    bool exportDisplaySnapshotTo(const QString& path);
    // The folder the snapshot dialog starts in (created).
    QString snapshotFolder() const;
    bool placeForester(double x, double y, double headingDegrees);

    // --- Menu bar, Quick Access toolbar and command console ----------------------
    // Operations of areas that register themselves later (new project, import,
    // tool dialogs ...), by operation name ("newProject"). An entry whose
    // operation is not registered says so in the status bar when triggered.
    QHash<QString, std::function<void()>> windowCommands;
    void runWindowCommand(const QString& operation, const QString& entryText);
    // Runs a registered operation; silent when it is not registered (upkeep
    // calls such as stale marks and refreshes that must not fill the status bar).
    void callCommandIfRegistered(const QString& operation) const;
    // Opens a processing tool by display name; the tool runner fills it.
    std::function<void(const QString&)> processingToolRunner;
    void runProcessingTool(const QString& displayName);
    void addToolMenuEntries(QMenu* menu, const QStringList& displayNames);
    void showDatasetInformation();
    void openLocalGuide(const QString& fileName, const QString& title);
    void openPluginDeveloperGuide();
    QToolBar* buildQuickAccessToolbar();
    QAction* addToolbarAction(QToolBar* toolbar, const QString& iconName, const QString& text, const QString& toolTip,
                              std::function<void()> handler);
    void layoutResponsiveToolbar();
    void clearDrawings();
    // The Stop action's handler: raises the stop flags and ends the console's child.
    void requestStop();
    // The Log / Console dock hands its console editor here; it gets the
    // prompt and the command handling.
    void attachConsoleEditor(QPlainTextEdit* editor);
    void runConsoleCommand();
    // Starts a registered window command from the console and says whether it runs.
    void runConsoleWindowCommand(const QString& operation, const QString& entryText);
    void printConsole(const QString& text);
    QToolBar* quickAccessToolbar = nullptr;
    QMenu* toolbarOverflowMenu = nullptr;
    QToolButton* toolbarOverflowButton = nullptr;
    QList<QAction*> responsiveToolbarActions;
    QAction* exportSelectedLayerAction = nullptr;
    QStringList consoleHistory;
    int consoleHistoryPos = 0;
    // Folder of the console program; empty means the GUI program's own folder.
    QString consoleProgramFolder;
    int editableLayerIndex = -1;
    bool editablePolygonDrawing = false;
    QWidget* catalogWindow = nullptr;
    QStackedWidget* workspaceStack = nullptr;
    QDockWidget* workspaceDock = nullptr;
    QDockWidget* consoleDock = nullptr;
    QDockWidget* datasetDock = nullptr;

    // --- Docks and tool windows (dock_layout.cpp) ---------------------------------
    // The Profile dock's view and the TarvikAI contents are
    // stand-ins until their areas arrive.
    QTreeWidget* layerTree = nullptr; // "LayerTreeWidget"
    QDockWidget* productManagerDock = nullptr;
    QDockWidget* reportsDock = nullptr;
    QDockWidget* propertiesDock = nullptr;
    QTableWidget* datasetTable = nullptr;
    QPushButton* openProductsFolderButton = nullptr;
    LogConsolePanel* logConsolePanel = nullptr;
    ToolWindowShelf* toolWindowShelf = nullptr;
    CatalogWindow* catalogPanel = nullptr;
    TarvikFlowEditor* workflowEditor = nullptr;
    AssistantWindow* assistantPanel = nullptr;
    ProfileDockPanel* profilePanel = nullptr;
    QWidget* makeManagerPage(QDockWidget* dock, const QString& title);
    // A Catalog overlay row dropped on another: reorders the overlays.
    void onCatalogOverlayDropped(const QString& movedKind, const QString& targetKind, bool after);
    void toggleWorkspaceDockWidth();
    void toggleLogPanelCollapsed();
    void toggleLogPanelMaximized();
    void showWorkflowEditor();
    void showProfileDock();
    // Puts the 2D map into profile-line mode; the line's second point shows
    // the Profile dock with the transect.
    void startProfileTool();
    // Shows the assistant window on the main window's screen.
    void placeToolWindowOnScreen();
    // The LAZ export of the profile to `path`; a warning names a failure.
    bool exportProfileLaz(const QString& path);

    // --- Views and panels --------------------------------------------------------
    std::shared_ptr<QtSceneModel> sceneModel;
    TarvikMapCanvas* mapCanvas = nullptr;
    TarvikPointCloudView* cloudView = nullptr;
    QSplitter* viewSplitter = nullptr;
    QFrame* mapPanel = nullptr;
    QFrame* cloudPanel = nullptr;
    int viewMode = 0; // 0 2D map, 1 3D view, 2 split
    int managerPage = 0;
    int rememberedViewMode = 1;
    QTabBar* workspaceModeBar = nullptr;
    QTreeWidget* productsTree = nullptr;
    QTreeWidget* historyTree = nullptr;
    QTreeWidget* reportsTree = nullptr;
    QPlainTextEdit* logPanel = nullptr;
    QPlainTextEdit* consoleEdit = nullptr;
    QDockWidget* profileDock = nullptr;
    QWidget* workflowWindow = nullptr;
    QWidget* assistantWindow = nullptr;

    // --- Status bar ----------------------------------------------------------------
    QLabel* statusLabel = nullptr;
    QLabel* viewStatsLabel = nullptr;
    QLabel* coordinatesLabel = nullptr;
    QLabel* crsLabel = nullptr;
    QProgressBar* statusProgress = nullptr;

    // --- Project and log paths ------------------------------------------------------
    QString projectFolderPath;
    QString projectFilePath;
    QString projectName;
    QString projectCrs;
    QString appLogPath;
    QString assistantLogPath;
    QString runLogPath;
    // Products folder of the current (last) Catalog or workflow run; empty when none.
    QString currentRunProductsFolder;
    // The products the prepared Catalog run listed; let go, with the run's
    // folders (below), when other point clouds are opened.
    QStringList catalogProductFiles;
    // The record of the last complete Catalog run: its signature, its product
    // files and their fingerprint. An unchanged rerun with every product in
    // place has nothing to do; any other run empties the record first.
    QString catalogRunSignature;
    QStringList catalogRunProducts;
    QString catalogRunFingerprint;
    QString lastLogMessage;
    QStringList nodeTimingLines;
    // The tool run being prepared or run: its name, its start line until that
    // is written (empty once it is), and the time it started.
    QString runningToolName;
    QString pendingToolStartLine;
    qint64 toolStartMs = 0;

    // --- Run control and background work ----------------------------------------------
    QAction* stopAction = nullptr;
    // Read by worker threads through a tool run's stop check.
    std::atomic<bool> stopRequested{false};
    bool runStopRequested = false;
    QProcess* consoleProcess = nullptr;
    int busyJobs = 0;
    std::atomic<bool> displayCancel{false};
    bool projectModified = false;
    bool modificationSuspended = false;

    // --- Tool runs ----------------------------------------------------------------------
    // True while the resident cloud is a checked-source subset of a tool run.
    bool subsetActive = false;
    // True while a workflow run is in progress.
    bool workflowRunning = false;
    // Nobody is at the screen (a self-check, a scripted job): a question whose
    // "no" keeps the user's files (replacing the sources) is not asked and
    // takes that answer.
    bool unattended = false;
    // The Homogenize node a running workflow hands to the tool runner around
    // its call; null when none.
    const WorkflowNode* currentHomogenizeNode = nullptr;
    // Resume points of the last workflow run, by node id.
    QStringList workflowResumeCheckpoints;
    // Which sources the workflow takes as input; empty = all.
    std::vector<bool> workflowInputSources;
    // Open tool runs (nested prerequisite runs count too) and the nested runs
    // the running tool has asked for; a run started from elsewhere while one
    // is open is refused.
    int toolRunDepth = 0;
    int toolNestedRunsAllowed = 0;
    // The node a running workflow hands to the tool runner; tools read their
    // parameters from it in non-interactive runs. Null outside a workflow run.
    const WorkflowNode* currentWorkflowNode = nullptr;
    // Loads a saved DTM or CHM product (kind "DTM" or "CHM") into the scene
    // from the newest candidate file found; the tool support fills it.
    std::function<bool(const QString& kind, const QStringList& candidates)> recoverToolProductHook;
    // The standalone Clip dialog (no workflow node, mode 0, no completion
    // callable), run to its end; true when clipping completed. The clipping
    // area fills it.
    std::function<bool()> showClipToolHook;

    // --- Streamed display state -------------------------------------------------------
    bool streamingRefreshRunning = false;
    // A streamed read runs, or has been asked for and waits on its timer (the
    // refresh timer, or the 3D camera check's timer that asks for it).
    bool streamingReadPending() const;
    bool refreshFor3D = false;
    bool streamingRefreshDeferred = false;
    // The streamed display may replace the resident points now: no workflow
    // or tool run works on them in memory, and no processing but a Catalog
    // run offers Stop. A read that finishes or is asked for meanwhile is
    // deferred, and resumeDeferredDisplay() asks for it again once the run
    // has ended.
    bool displayMayReplaceScene() const;
    // Asks for the deferred streamed read once the display may replace the
    // scene again; nothing otherwise. Every end of a run calls it.
    void resumeDeferredDisplay();
    // Starts the refresh timer, or defers the read as requestStreamingRefresh()
    // does; true when the timer was started.
    bool scheduleStreamingRefresh();
    std::array<double, 4> lastRequestFootprint{}; // min x, min y, max x, max y
    // The applied streamed-view results (streamed_view_result.h).
    StreamedViewState streamedView;
    struct ForesterMirror {
        double x = 1e300;
        double y = 1e300;
        double heading = 0.0;
    } foresterMirror;
    // Runs one streamed-view task for the 2D map (false) or the 3D view (true).
    // The streamed display fills it; until then a refresh runs nothing.
    std::function<void(bool)> streamingViewRunner;
    // Saves the project; the project area fills it.
    std::function<void()> saveProjectHook;

    // --- Project on disk ------------------------------------------------------------------
    // The commands of the project area. The project library installs the hooks
    // (it sits above the window); without them the commands do nothing.
    void openProject(const QString& folder, const QString& file, const QString& name);
    void openProjectDialog();
    void resetToNewProject();
    void newProject();
    void saveProject();
    // A save nobody asked for (the autosave, the save after a run): the status
    // line keeps what it showed unless the save failed.
    void saveProjectKeepingStatus();
    // A tool, workflow or Catalog run is under way (it may be pumping events
    // while it works on the scene's points and sources).
    bool runInProgress() const;
    std::function<void(const QString&, const QString&, const QString&)> openProjectHook;
    std::function<void()> openProjectDialogHook;
    std::function<void()> resetToNewProjectHook;
    std::function<void()> newProjectHook;
    // The last non-empty reason given to markProjectModified; cleared with the flag.
    QString modificationReason;

    // --- Opening point clouds ------------------------------------------------------------
    PointCloudOpenValues pointCloudOpenValues;
    RememberedGlobalShift rememberedShift;

    // --- Adding data to a project and restoring it --------------------------------------
    // Filled by the project library (it sits above the window), so tools and
    // panels below it can add files: (paths, label, quiet) -> files were added.
    std::function<bool(const QStringList&, const QString&, bool)> addPointCloudPathsHook;
    // (tile paths, project name) -> the tiles became the streamed collection.
    std::function<bool(const QStringList&, const QString&)> registerTileCollectionHook;
    // (source paths) -> Create Tiles ran to its end; the tools area fills it,
    // so the large-input choice of the open step can offer tiling first.
    std::function<bool(const QStringList&)> createTilesHook;
    // Seams the owning areas fill; the restore and the add skip what is unset.
    std::function<void()> refreshProductsTreeHook;
    // Deletes unused Quick Clip cache files; the number removed.
    std::function<int()> purgeQuickClipCacheFilesHook;
    // (paths, title, from clip) -> the streamed collection was rebuilt with them.
    std::function<bool(const QStringList&, const QString&, bool)> addClippedFilesAsSourcesHook;
    // The workflow editor's file services, which it fills: load a file, save
    // its workflow to a file, load its default template.
    std::function<bool(const QString&)> loadWorkflowFileHook;
    std::function<bool(const QString&)> saveWorkflowFileHook;
    std::function<void()> loadDefaultWorkflowHook;

    // --- Layer tree, Point Cloud Information and project CRS -------------------------
    // The layer tree and the table (layerTree, datasetTable) are made with the
    // docks (tarvikCreateLayerTree); every function below copes with their absence.
    // One flag per source of a streamed collection: the source is shown.
    std::vector<bool> sourceDisplayFlags;
    // The user asked for the streamed points to be shown.
    bool streamedDisplayRequested = false;
    // A live basemap was switched on before any data was loaded; the next
    // layer-tree refresh that finds data with a CRS moves it there.
    bool basemapPendingProjectCrs = false;
    // Rebuilds the Properties panel for a layer item; the Properties panel fills it.
    std::function<void(QTreeWidgetItem*)> updatePropertiesHook;
    void refreshLayerTree();
    void addCatalogOverlayItems(const QString& kind);
    void onLayerItemChanged(QTreeWidgetItem* item);
    void onLayerSelectionChanged();
    void onCatalogOverlayToggled();
    void applyLayerTreeOrder(const QString& kind, int fromIndex, int toIndex, bool after);
    void setSourceDisplayed(int index, bool shown);
    void refreshPointCloudInfo();
    QString crsOfFile(const QString& path) const;
    QString projectCrsText() const;
    QList<CrsChoice> listDataCrs() const;
    QString firstDataCrs() const;
    void fillCrsChoices(QComboBox* combo, bool selectFirst) const;
    bool dataExtentWithCrs(double& minX, double& minY, double& maxX, double& maxY, QString& crs) const;
    void moveBasemapToProjectCrs();

    // --- Layer import (layer_loaders.cpp) ------------------------------------------------------
    // A raster or vector file as the topmost layer of its list, moved into the
    // local frame; a warning box names a file that cannot be loaded.
    bool addRasterLayer(const QString& path, bool zoom);
    bool addVectorLayer(const QString& path, bool zoom);
    // Band 1 of a GeoTIFF as the scene's DTM ("DTM") or CHM (any other kind);
    // false, and the old surface kept, when nothing valid was read.
    bool addGeoTiffLayer(const QString& path, const QString& kind);
    // Rebuilds the layer tree when it exists and the Catalog plan has tiles.
    void refreshLayerTreeIfLoaded();
    // The folders of the prepared Catalog run (empty until one is prepared);
    // the Catalog run sets them, the Products and Reports pages read them.
    QString catalogOutputFolder;
    QString catalogRunFolder;

    // --- Catalog plan (catalog_ui/) ----------------------------------------------------------
    // The tile plan the Catalog panel builds and the Catalog run reads; the
    // scene's overlay list mirrors it after every plan drawing. runStopRequested
    // above is the Catalog run's stop request.
    CatalogPlan catalogPlan;
    // A tile setting changed after a plan with active tiles was built; the
    // run rebuilds such a plan first.
    bool catalogPlanStale = false;
    bool catalogRunInProgress = false;
    // The run in progress uses the parallel tile stages.
    bool catalogParallelStages = false;
    // Id of the tile the run works on; 0 when none.
    std::uint32_t catalogCurrentTileId = 0;

    // --- Quick Clip (clip_ui/quick_clip.*) ----------------------------------------------------
    QuickClipState quickClip;

    // --- Area-based modelling window (modelling_ui/) --------------------------------------
    // The open modelling window (null when none), the provider of its report
    // section while it is open, and the last section, which outlives it. The
    // provider's section may make its figures' data URLs when it is read.
    QPointer<QDialog> modelingWindow;
    std::function<DeferredText()> modelingReportSectionProvider;
    DeferredText latestModelingReportSection;
    // The modelling visual check and the unattended modelling report job
    // (the job description as text), run against the open modelling window;
    // the self-check areas fill them.
    std::function<void(QDialog&)> modelingVisualCheckHook;
    std::function<void(QDialog&, const QString&)> abaReportJobHook;

    // --- USGS 3DEP download (download/) ------------------------------------------------------
    // What the download dialog found and chose outlives the dialog, so that
    // reopening it shows the last search. The engine reaches the dialog only
    // through the hooks, which the dialog installs while it is open; every
    // caller tests a hook before calling it.
    QPointer<QDialog> usgs3depDialogPointer;
    std::vector<Usgs3depTile> usgs3depEntries;
    std::array<double, 4> usgs3depAreaBox{0.0, 0.0, 0.0, 0.0}; // W, S, E, N in degrees
    double usgs3depSpacing = 0.0;                              // metres; 0 = all points
    std::vector<std::vector<QPointF>> usgs3depAreaPolygons;    // lon/lat rings; empty = the box
    QString usgs3depAreaName;
    std::function<void()> usgs3depRefreshHook;
    std::function<void()> usgs3depCancelHook;
    std::function<void(const QString&)> usgs3depStatusHook;
    std::function<void(quint64 entry, int state, double progress)> usgs3depProgressHook;
    std::function<void(double west, double south, double east, double north, const QString&)> usgs3depAreaHook;
    // The project's CRS, else the CRS stored with the project, else that of
    // the first loaded data; trimmed, empty when none is known.
    QString usgs3depProjectCrs() const;
    // The whole-file source: replaces usgs3depEntries with the files the
    // USGS products service lists for the area.
    bool queryUsgsTnmProducts(const std::array<double, 4>& area, QString* message);
    // The cloud-optimised source: replaces usgs3depEntries with the EPT
    // datasets over the area, newest first.
    bool searchUsgsEptDatasets(const std::array<double, 4>& area, double spacing, bool mostRecentOnly,
                               QString* error);
    // One EPT dataset inside the area as one LAZ file under folder/<project>.
    bool downloadUsgsEpt(const Usgs3depTile& entry, const std::array<double, 4>& area, double spacing,
                         const QString& folder, QString& outFile, QString* error,
                         const std::function<bool()>& cancelled,
                         const std::function<void(double, const QString&)>& progress);
    // The tile plan of the download dialog; a search resets it.
    Usgs3depPlan usgs3depPlan;
    // Replaces the plan with the ticked EPT entries (the caller filters) over
    // the area; on failure the plan stays as it was.
    bool prepareUsgs3depPlan(const std::vector<Usgs3depTile>& ticked, const std::array<double, 4>& area,
                             double spacing, bool mostRecentOnly, QString* error,
                             const std::function<void(const QString&)>& progress);
    // Lays the plan's tiles out afresh: the number of tiles, 0 for nothing to
    // lay out, -1 over the grid or tile limits.
    int usgs3depLayoutPlanTiles(double tileSize, double buffer, const QString& folder);
    // Plan tile `index` as its own LAZ file; writes the tile's point count.
    bool downloadUsgsEptTile(std::size_t index, QString* error, const std::function<bool()>& cancelled,
                             const std::function<void(double, const QString&)>& progress);
    // Deletes the cached cells that no tile still to be downloaded needs.
    void pruneUsgs3depCellCache();
    // One tile index shapefile per dataset of the plan.
    bool writeUsgs3depTileIndex(QString* firstPath, QString* error);
    // A layer named "3DEP download tiles" only comes from elsewhere (an old
    // project): it is removed when the dialog rebuilds its tile table, and
    // while one exists it mirrors the tile states.
    void removeUsgs3depTileLayer();
    void showUsgs3depTileLayer(quint64 index);
    // The outlines of the datasets around the area as the coverage layer of
    // the 2D map: their number, -1 on failure (the message says why).
    int showUsgs3depCoverageLayer(const std::array<double, 4>& area, QString* message);
    // The area from a vector file (layerIndex < 0) or a loaded vector layer:
    // hands the box to the dialog and keeps the polygons and their name.
    bool usgs3depAreaFromLayer(const QString& path, int layerIndex, QString* message);
    // A box of the 2D map (scene frame) as longitude/latitude W, S, E, N, from
    // 5 x 5 samples; on failure `out` stays as it was.
    bool usgs3depAreaToLonLat(double minX, double minY, double maxX, double maxY, std::array<double, 4>& out,
                              QString* error) const;
    // The titles of the plan's datasets, in plan order.
    QList<QString> usgs3depTileNames() const;

    // --- Camera animation (animation/) ------------------------------------------------------
    // The flight path with its heights, settings and profile, and the captured
    // views, outlive the Flight Through window so the next opening shows them.
    // streamedView.flightDisplayHold holds the streamed display during a flight.
    FlightPathState flightPath;
    std::vector<CameraView> capturedViews;
    QPointer<QDialog> flightDialog;
    QPointer<QTableWidget> capturedViewsTable;
    QPointer<FlightProfileWidget> flightProfileWidget;
    QPointer<QLabel> flightPathInfoLabel;
    // The preview timer of either flight; the spin's own timer and window.
    QPointer<QTimer> flightTimer;
    QPointer<QDialog> spinDialog;
    QPointer<QTimer> spinTimer;

    // --- Timers -----------------------------------------------------------------------------
    QTimer* cameraSettleTimer = nullptr;
    QTimer* viewStatsTimer = nullptr;
    QTimer* streamingRefreshTimer = nullptr;
    QTimer* autosaveTimer = nullptr;
    QTimer* foresterMirrorTimer = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildCentralViews();
    QFrame* buildSceneViewHeader(const QString& title, QWidget* view);
    void buildMenus();
    void buildToolbar();
    void buildDocks();
    void buildStatusBar();
    void connectViewCallbacks();
    void onViewStatsTick();
    void onAutosaveTick();
    void onCameraSettleTick();
    void onForesterMirrorTick();
    void onWalkMode(bool on);
    // A clip rectangle or polygon was drawn on the 2D map.
    void onMapDrawingFinished();
    // The "Catalog Overlays" group while the tree is being built.
    QTreeWidgetItem* catalogOverlayGroup_ = nullptr;
};

// One open run in the window's record of tool runs (`toolRunDepth`) for the
// guard's life: while any is open, runs and commands that change the data
// are refused and the streamed display waits; the outermost one's end asks
// for a read deferred meanwhile. Tool runs hold one, and so do opening,
// adding and restoring point clouds, which pump events while they build the
// scene.
struct TarvikToolRunRecord {
    TarvikMainWindow& window;
    explicit TarvikToolRunRecord(TarvikMainWindow& w) : window(w) { ++window.toolRunDepth; }
    ~TarvikToolRunRecord()
    {
        if (--window.toolRunDepth == 0)
            window.resumeDeferredDisplay();
    }
    TarvikToolRunRecord(const TarvikToolRunRecord&) = delete;
    TarvikToolRunRecord& operator=(const TarvikToolRunRecord&) = delete;
};

} // namespace tarvik
