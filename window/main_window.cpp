/*
 * Runs the main window: it builds the 2D and 3D views and the status bar, starts the timers, and
 * passes events between the views, the shared scene model, the log and the project hooks. Map and
 * camera changes end in scheduleStreamingRefresh, which starts a short timer or defers the read
 * while a run holds the scene; finishToolRun picks up deferred reads. Changes to the project go
 * through markProjectModified to a delayed autosave, which waits for runs to end. The
 * constructor's order matters, because later steps use widgets and timers made by earlier ones.
 */
#include "window/main_window.h"
#include "window/map_context_menu.h"
#include "window/tree_card.h"
#include "window/map_tools_wiring.h"
#include "window/streamed_display.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/project_file.h"
#include "app/slow_event_sink.h"
#include "app/window_fit.h"
#include "runtime/memory_rule.h"
#include "runtime/streaming_cancel.h"
#include "runtime/worker_pool.h"
#include "catalog/process_cancel.h"
#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"
#include "window/app_log.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "views/profile_view.h"
#include "window/map_frame_dialog.h"
#include "window/named_icons.h"
#include "window/profile_dock_panel.h"
#include "window/window_rules.h"

namespace tarvik {

namespace {

QString versionText()
{
    return QString::fromLatin1(kTarvikVersionText);
}

// A null action counts as disabled, so callers may ask before the action has been created.
bool actionEnabled(const QAction* action)
{
    return action && action->isEnabled();
}

} // namespace

TarvikMainWindow::TarvikMainWindow(const QString& initialPath) : QMainWindow(nullptr)
{
    sceneModel = std::make_shared<QtSceneModel>();

    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    // Read before buildCentralViews, so the views are created on a scene model that already holds
    // the user's choice.
    sceneModel->planViewCanopy = settings.value(QStringLiteral("display/planViewCanopy"), true).toBool();
    processing_cores_limit =
        tarvikCoresLimitFromSetting(settings.value(QStringLiteral("processing/cores"), 0));

    setWindowTitle(QStringLiteral("Tarvik v%1 | Airborne LiDAR Processing & Forest Analytics").arg(versionText()));
    resize(1780, 1040);
    setMinimumSize(1180, 720);
    setDockNestingEnabled(true);
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowNestedDocks | QMainWindow::AllowTabbedDocks |
                   QMainWindow::GroupedDragging);

    buildCentralViews();
    buildMenus();
    buildToolbar();
    buildDocks();

    sceneModel->full3DThresholdAuto = settings.value(QStringLiteral("display/full3DThresholdAuto"), true).toBool();
    sceneModel->full3DThresholdPoints =
        tarvikFull3DThresholdFromSetting(settings.value(QStringLiteral("display/full3DThresholdPoints")));

    if (workflowWindow)
        workflowWindow->hide();
    setManagerPage(0);
    rememberedViewMode = 1;
    // The window starts in the 3D view without a camera reset. The status bar and the refresh
    // timer do not exist yet at this point, which is one reason why setStatus and
    // scheduleStreamingRefresh test their pointers.
    show3DView(false);

    buildStatusBar();

    // Log files live under the per-user data folder until a project is opened.
    const QString logFolder =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Logs");
    QDir().mkpath(logFolder);
    // Until this path is set, appendLog finds it empty and skips the application log file. The
    // view-mode line written by show3DView above therefore does not reach that file.
    appLogPath = tarvikApplicationLogPath(logFolder, QDateTime::currentDateTime());
    assistantLogPath = tarvikAssistantLogPath(logFolder, QDateTime::currentDateTime());

    // The sink is shared beyond this window and captures this, so the destructor has to clear it.
    tarvikSlowEventSink() = [this](const QString& text) { appendLog(text); };

    streamingRefreshTimer = new QTimer(this);
    streamingRefreshTimer->setSingleShot(true);
    // Every start() begins the 180 ms again, so a burst of map moves leads to one refresh, 180 ms
    // after the last of them.
    streamingRefreshTimer->setInterval(180);
    connect(streamingRefreshTimer, &QTimer::timeout, this, [this] { refreshStreamingView(); });
    tarvikInstallStreamedDisplay(*this);
    autosaveTimer = new QTimer(this);
    autosaveTimer->setSingleShot(true);
    // Works like the refresh timer: a series of edits is saved once, 900 ms after the last one.
    autosaveTimer->setInterval(900);
    connect(autosaveTimer, &QTimer::timeout, this, [this] { onAutosaveTick(); });

    foresterMirrorTimer = new QTimer(this);
    // This timer repeats but is not started here. onWalkMode starts it, and onForesterMirrorTick
    // stops it once the walk is over.
    foresterMirrorTimer->setInterval(200);
    connect(foresterMirrorTimer, &QTimer::timeout, this, [this] { onForesterMirrorTick(); });
    connectViewCallbacks();

    appendLog(tarvikBackendInitializedMessage(versionText(), QString::fromLatin1(qVersion()),
                                              QThread::idealThreadCount(), appLogPath));

    // Opening point clouds arrives with the project area; the path is kept in
    // the log so a start with a file is not silently ignored.
    if (!initialPath.isEmpty())
        appendLog(QStringLiteral("Start-up file not opened (opening point clouds is not available yet): ") +
                  QDir::toNativeSeparators(initialPath));
}

TarvikMainWindow::~TarvikMainWindow()
{
    // The cancel requests go out before the wait, so that running jobs can stop early instead of
    // working to their end while the window is closing.
    streamingCancelRequested.exchange(true);
    set_process_cancel_requested(true);
    displayCancel.exchange(true);
    waitWhileBusy();
    // The 3DEP window unhooks itself from this window's members when it goes,
    // so it must go while they still live, not with the other children.
    delete usgs3depDialogPointer.data();
    // The sink must not outlive the window it reports to.
    tarvikSlowEventSink() = nullptr;
}

void TarvikMainWindow::waitWhileBusy()
{
    // Events are still delivered during the wait, in slices of up to 50 ms, so work that reports
    // its end through the event loop can do so. The loop ends when busyJobs reaches zero. Handlers
    // can therefore run in the middle of the destructor, while the members are still alive.
    while (busyJobs > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// --- Central views ---------------------------------------------------------------------------

void TarvikMainWindow::buildCentralViews()
{
    viewSplitter = new QSplitter(Qt::Vertical, this);
    viewSplitter->setChildrenCollapsible(false);

    mapCanvas = new TarvikMapCanvas(sceneModel, viewSplitter);
    // Every map message is logged, but only those that pass the rule reach the status bar, where
    // percent 0 also empties the progress bar.
    mapCanvas->onStatusMessage = [this](const QString& message) {
        appendLog(message);
        if (tarvikMapMessageIsStatusWorthy(message))
            setStatus(message, 0);
    };
    // An OpenGL widget anywhere in the window makes the whole window composite
    // through OpenGL; where no context can be made, the view stays outside the
    // window (its camera and callbacks still work) and the pane says why.
    const bool openGL = tarvikOpenGLAvailable();
    cloudView = new TarvikPointCloudView(sceneModel, openGL ? viewSplitter : nullptr);
    // Without a parent the view is not deleted along with the splitter. The destroyed signal comes
    // from the QObject base destructor, after this class's members are gone, so the lambda keeps
    // its own copy of the pointer instead of reading cloudView through this.
    if (!openGL)
        connect(this, &QObject::destroyed, [view = cloudView] { delete view; });

    mapPanel = buildSceneViewHeader(QStringLiteral("2D Scene"), mapCanvas);
    QWidget* cloudPane = cloudView;
    if (!openGL) {
        auto* note = new QLabel(QStringLiteral("The 3D view needs OpenGL, which this display does not offer."),
                                viewSplitter);
        note->setAlignment(Qt::AlignCenter);
        // The note goes into the panel in place of the view. cloudView itself stays valid, so code
        // that calls it works the same with and without OpenGL.
        cloudPane = note;
    }
    cloudPanel = buildSceneViewHeader(QStringLiteral("3D Scene"), cloudPane);
    viewSplitter->addWidget(mapPanel);
    viewSplitter->addWidget(cloudPanel);
    viewSplitter->setStretchFactor(0, 1);
    viewSplitter->setStretchFactor(1, 1);

    viewMode = 0;
    rememberedViewMode = 0;
    mapPanel->show();
    cloudPanel->hide();
    viewSplitter->setSizes({920, 0});
    setCentralWidget(viewSplitter);

    workspaceModeBar = new QTabBar(this);
    workspaceModeBar->setObjectName(QStringLiteral("WorkspaceModeBar"));
    workspaceModeBar->setDocumentMode(true);
    workspaceModeBar->setExpanding(true);
    workspaceModeBar->setUsesScrollButtons(false);
    workspaceModeBar->setMovable(false);
    workspaceModeBar->setElideMode(Qt::ElideNone);
    workspaceModeBar->setStyleSheet(
        QStringLiteral("QTabBar#WorkspaceModeBar::tab{min-width:88px;max-width:140px;padding:5px 7px;} "));
    workspaceModeBar->addTab(tarvikIcon(QStringLiteral("layers")), QStringLiteral("Data"));
    workspaceModeBar->addTab(tarvikIcon(QStringLiteral("products")), QStringLiteral("Products"));
    workspaceModeBar->addTab(tarvikIcon(QStringLiteral("report")), QStringLiteral("Reports"));
    workspaceModeBar->setToolTip(QStringLiteral(
        "Left-side manager: Data layers, Products, or Reports. Catalog opens as a separate panel."));
    // Tabs 0, 1 and 2 open manager pages 0, 3 and 4. The connection comes after the addTab calls,
    // because adding the first tab moves the current index from -1 to 0 and would call
    // setManagerPage before buildDocks has run.
    connect(workspaceModeBar, &QTabBar::currentChanged, this,
            [this](int tab) { setManagerPage(tab == 0 ? 0 : tab == 1 ? 3 : 4); });
    // The workspace dock places the tab bar; until it exists the bar would sit
    // over the central views.
    workspaceModeBar->hide();
}

QFrame* TarvikMainWindow::buildSceneViewHeader(const QString& title, QWidget* view)
{
    auto* panel = new QFrame(viewSplitter);
    // The object name follows from the title: one containing "2D" gives MapViewPanel, any other
    // Cloud3DViewPanel. Rewording a title can therefore change which style rules and lookups
    // match.
    panel->setObjectName(title.contains(QLatin1String("2D")) ? QStringLiteral("MapViewPanel")
                                                              : QStringLiteral("Cloud3DViewPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(panel);
    header->setObjectName(QStringLiteral("SceneViewHeader"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setFixedHeight(28);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(8, 2, 4, 2);
    auto* label = new QLabel(title, header);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    headerLayout->addWidget(label);
    headerLayout->addStretch(1);

    layout->addWidget(header);
    // The layout makes the view a child of the panel and gives it all the height below the fixed
    // 28 pixel header.
    layout->addWidget(view, 1);
    return panel;
}

void TarvikMainWindow::showMapView(bool zoomToData)
{
    viewMode = 0;
    applyViewMode();
    (void)zoomToData; // the placeholder map has no data extent to fit
}

void TarvikMainWindow::show3DView(bool fitCamera)
{
    viewMode = 1;
    applyViewMode();
    if (fitCamera)
        cloudView->resetCamera();
    // Only a streamed catalog needs a read for the new view; a cloud that is fully in memory is
    // simply drawn. refreshFor3D is set first, because the runner receives its value when the
    // timer fires.
    if (sceneModel->pointCloudVisible && sceneModel->streaming && sceneModel->catalog) {
        refreshFor3D = true;
        requestStreamingRefresh();
    }
}

void TarvikMainWindow::applyViewMode()
{
    // Mode 0 is the map, 1 the 3D view and 2 both. Only the split needs a divider, so in the other
    // modes the handle has no width and is disabled.
    viewSplitter->setHandleWidth(viewMode == 2 ? 4 : 0);
    // Handle 1 is the one between the two panes; Qt keeps handle 0, before the first pane, hidden.
    // The count test covers a splitter that does not hold both panes yet.
    if (viewSplitter->count() > 1)
        viewSplitter->handle(1)->setEnabled(viewMode == 2);
    mapPanel->setVisible(viewMode == 0 || viewMode == 2);
    cloudPanel->setVisible(viewMode != 0);
    // The sizes are set after the visibility, since a splitter gives no room to a hidden pane.
    const auto [mapSize, cloudSize] = tarvikViewModeSizes(viewMode, height());
    viewSplitter->setSizes({mapSize, cloudSize});
    cloudView->update();
    mapCanvas->update();
    appendLog(tarvikViewModeLogText(viewMode));
}

// A read passes through up to three stages: the camera timer, the refresh timer and the running
// read. Testing only one of them would report that nothing is pending while a read is still on its
// way.
bool TarvikMainWindow::streamingReadPending() const
{
    // A moved 3D camera asks for its read through the camera check's timer
    // first, so a read waits on that timer before it waits on the refresh
    // timer; on a busy machine either may still be due.
    return streamingRefreshRunning || (streamingRefreshTimer && streamingRefreshTimer->isActive()) ||
           (cameraSettleTimer && cameraSettleTimer->isActive());
}

bool TarvikMainWindow::displayMayReplaceScene() const
{
    // This test comes first, so a workflow or tool run blocks the display even when
    // catalogRunInProgress is set. Without either, an enabled Stop action means some other run is
    // active and blocks it too, unless a Catalog run accounts for it.
    if (workflowRunning || toolRunDepth > 0)
        return false;
    // A Catalog run reads its tiles from the files and writes its results
    // onto the displayed points when it ends: the display goes on during it,
    // whichever way it was started (from TarvikFlow it offers Stop too).
    return catalogRunInProgress || !actionEnabled(stopAction);
}

void TarvikMainWindow::resumeDeferredDisplay()
{
    if (!streamingRefreshDeferred || !displayMayReplaceScene())
        return;
    // The flag is cleared before scheduling, because scheduleStreamingRefresh sets it again if a
    // read is still running. Clearing it afterwards would lose that request.
    streamingRefreshDeferred = false;
    // The run's closing line stays on the status bar; the read says what it
    // does when it starts.
    (void)scheduleStreamingRefresh();
}

// Returns true only when the timer was started. False means either that there is nothing to stream
// or that the request was deferred; the deferred flag tells the two apart.
bool TarvikMainWindow::scheduleStreamingRefresh()
{
    if (!sceneModel->pointCloudVisible || !sceneModel->streaming || !sceneModel->catalog || !streamingRefreshTimer)
        return false;
    if (!displayMayReplaceScene() || streamingRefreshRunning) {
        // One flag stands for any number of requests. That is enough, because a read works from
        // the view as it is when the read starts, not as it was when it was asked for.
        streamingRefreshDeferred = true;
        return false;
    }
    streamingRefreshTimer->start();
    return true;
}

// Empties only what the window remembers about the last Catalog run; files already written to the
// output folders are left alone.
void TarvikMainWindow::forgetCatalogResults()
{
    catalogOutputFolder.clear();
    catalogRunFolder.clear();
    catalogProductFiles.clear();
    catalogRunSignature.clear();
    catalogRunProducts.clear();
    catalogRunFingerprint.clear();
}

void TarvikMainWindow::requestStreamingRefresh()
{
    // The message appears only when a read was really scheduled and there are no points on screen
    // yet. Percent -1 leaves the progress bar as it is.
    if (scheduleStreamingRefresh() && sceneModel->points.empty())
        setStatus(QStringLiteral("Preparing a fast point-cloud preview in the background; you can continue "
                                 "navigating."),
                  -1);
}

void TarvikMainWindow::refreshStreamingView()
{
    // The last writer of refreshFor3D decides which view the read serves: a map move sets it to
    // false, a settled camera to true.
    if (streamingViewRunner)
        streamingViewRunner(refreshFor3D);
}

// --- Status bar and timers ----------------------------------------------------------------

void TarvikMainWindow::buildStatusBar()
{
    statusLabel = new QLabel(QStringLiteral("Ready"), this);
    viewStatsLabel = new QLabel(this);
    viewStatsLabel->setMinimumWidth(250);
    viewStatsLabel->setToolTip(
        QStringLiteral("3D view: frames per second and points drawn out of the points resident for this view."));
    coordinatesLabel = new QLabel(QString::fromLatin1(kNoCoordinatesText), this);
    crsLabel = new QLabel(QStringLiteral("CRS: Unknown"), this);
    statusProgress = new QProgressBar(this);
    statusProgress->setRange(0, 100);
    statusProgress->setValue(0);
    statusProgress->setMaximumWidth(220);
    statusProgress->setTextVisible(true);
    statusProgress->setFormat(QStringLiteral("%p%"));

    cameraSettleTimer = new QTimer(this);
    cameraSettleTimer->setSingleShot(true);
    // When the camera has been still for 400 ms, the settle tick starts the 180 ms refresh timer,
    // so a read begins about 580 ms after the last movement.
    cameraSettleTimer->setInterval(400);
    connect(cameraSettleTimer, &QTimer::timeout, this, [this] { onCameraSettleTick(); });
    viewStatsTimer = new QTimer(this);
    viewStatsTimer->setInterval(500);
    connect(viewStatsTimer, &QTimer::timeout, this, [this] { onViewStatsTick(); });
    viewStatsTimer->start();

    // The stretch of 1 lets the message take the free width, while the permanent widgets keep
    // their place on the right, where temporary messages do not cover them.
    statusBar()->addWidget(statusLabel, 1);
    statusBar()->addPermanentWidget(viewStatsLabel);
    statusBar()->addPermanentWidget(coordinatesLabel);
    statusBar()->addPermanentWidget(crsLabel);
    statusBar()->addPermanentWidget(statusProgress);

    mapCanvas->onCursorMoved = [this](QPointF local) {
        // The transform is looked up on every move, so the coordinates follow a newly loaded cloud
        // without connecting the callback again.
        const PointCloudLoadTransform& t = sceneModel->transform;
        coordinatesLabel->setText(tarvikCoordinatesText(tarvikSourceCoordinate(local.x(), t.scale, t.shift_x),
                                                        tarvikSourceCoordinate(local.y(), t.scale, t.shift_y)));
    };
    mapCanvas->onCursorLeft = [this] { coordinatesLabel->setText(QString::fromLatin1(kNoCoordinatesText)); };
}

void TarvikMainWindow::connectViewCallbacks()
{
    mapCanvas->onContextMenuRequested = [this](const QPoint& at) { tarvikShowMapContextMenu(*this, at); };
    mapCanvas->onClipGeometryAdded = [this] { onMapDrawingFinished(); };
    // Runs when the profile line changes. The samples are counted after setProfileLine, so the
    // status shows the number for the new line, and a dock hidden by startProfileTool comes back
    // here.
    mapCanvas->onProfileLineChanged = [this](const QPointF& a, const QPointF& b) {
        if (!profilePanel)
            return;
        profilePanel->view->setProfileLine(a, b, profilePanel->widthBox->value());
        if (profileDock && profileDock->isHidden())
            showProfileDock();
        setStatus(QStringLiteral("Profile: %1 points").arg(static_cast<qulonglong>(profilePanel->view->samples.size())),
                  100);
    };
    if (cloudView)
        cloudView->onTreePicked = [this](unsigned treeId) { tarvikShowTreeCard(*this, treeId); };
    mapCanvas->onViewChanged = [this] {
        // A map move asks for a 2D read straight away and relies on the refresh timer alone to
        // gather moves, whereas a camera move waits for the settle timer first.
        refreshFor3D = false;
        requestStreamingRefresh();
    };
    cloudView->onCameraChanged = [this] {
        // The inputs are gathered into a plain struct, so the decision itself stays in
        // tarvikCameraSettleWanted. The fields that need a catalog keep their defaults when there
        // is none.
        CameraSettleInputs in;
        in.viewMode = viewMode;
        in.streaming = sceneModel->streaming;
        in.hasCatalog = sceneModel->catalog != nullptr;
        in.pointCloudVisible = sceneModel->pointCloudVisible;
        in.streamingDisplayEnabled = sceneModel->streamingDisplayEnabled;
        if (sceneModel->catalog) {
            // A single large file is streamed through its display data too,
            // so it reloads for the settled camera as a collection does.
            in.anySourceDisplayLoaded = in.streamingDisplayEnabled && sceneModel->catalog->has_display_pyramid();
            in.sourceCount = sceneModel->catalog->sources.size();
        }
        if (cameraSettleTimer && tarvikCameraSettleWanted(in))
            cameraSettleTimer->start();
        // Set even when the settle timer was not started, so a refresh that is already scheduled
        // serves the view the user is now moving.
        refreshFor3D = viewMode != 0;
    };
    cloudView->onStatusMessage = [this](const QString& text) { setStatus(text, 0); };
    cloudView->onForesterHeightChanged = [this](double height) { setStatus(tarvikForesterHeightStatus(height), -1); };
    cloudView->onWalkModeChanged = [this](bool on) { onWalkMode(on); };
    // The measure menu's 3D tools start their mode in the 3D view.
    windowCommands.insert(QStringLiteral("cloudMeasureDistance"), [this] { cloudView->startMeasureDistance(); });
    windowCommands.insert(QStringLiteral("cloudMeasureHeight"), [this] { cloudView->startMeasureHeight(); });
    windowCommands.insert(QStringLiteral("cloudMeasureSlope"), [this] { cloudView->startMeasureSlope(); });
    windowCommands.insert(QStringLiteral("cloudPickElevation"), [this] { cloudView->startPickElevation(); });
    mapCanvas->onWalkTo = [this](QPointF spot, double heading) { placeForester(spot.x(), spot.y(), heading); };
    tarvikConnectMapTools(*this);
}

void TarvikMainWindow::onMapDrawingFinished()
{
    // A freshly drawn shape is shown even after Clear Drawings hid the last one.
    sceneModel->roiVisible = true;
    sceneModel->filter3DToRoi = false;
    refreshViews(0);
    refreshLayerTree();
    // A polygon being drawn for editing takes precedence over the quick clip. The clip needs at
    // least three corners, because two points enclose no area.
    if (editablePolygonDrawing)
        callCommandIfRegistered(QStringLiteral("finishEditablePolygon"));
    else if (sceneModel->roiPolygon.size() >= 3)
        callCommandIfRegistered(QStringLiteral("applyQuickClipFromDrawing"));
}

void TarvikMainWindow::startProfileTool()
{
    if (mapCanvas && profilePanel) {
        // The width is at least 0.01, so a box value of 0 still gives the corridor some width. It
        // is passed on before the check for points, so the map has it even when the tool then
        // refuses to start.
        mapCanvas->profileCorridorWidth = std::max(0.01, profilePanel->widthBox->value());
        mapCanvas->update();
    }
    if (sceneModel->points.empty()) {
        QMessageBox::warning(this, QStringLiteral("Profile"), QStringLiteral("Open a point cloud first."));
        return;
    }
    // The line is drawn on the map, so the window switches to the map alone, from the split view
    // as well.
    viewMode = 0;
    applyViewMode();
    // The dock comes back when the second point of the line is placed.
    if (profileDock)
        profileDock->hide();
    if (mapCanvas)
        mapCanvas->startProfileLine();
    setStatus(QStringLiteral("Profile: click two points on the 2D map"), -1);
}

void TarvikMainWindow::onWalkMode(bool on)
{
    // The mirror timer is not stopped here. Its next tick sees that the walk has ended, removes
    // the marker from the map and stops the timer itself.
    if (!on) {
        appendLog(QStringLiteral("Walk mode stopped; full point detail is restored."));
        return;
    }
    if (foresterMirrorTimer) {
        foresterMirror = {};
        foresterMirrorTimer->start();
    }
    const std::uint64_t resident = sceneModel->points.size();
    // Shifting right by 20 divides by 1,048,576 and turns bytes into megabytes: 2,147,483,648
    // becomes 2048.
    const std::uint64_t freeMb = tarvikAvailablePhysicalMemory() >> 20;
    appendLog(QStringLiteral("Walk mode started: %1 resident point(s) | %2 MB physical memory available | while "
                             "the forester moves the point cloud and the trees use reduced detail; standing still "
                             "they are drawn in full.")
                  .arg(QString::number(resident), QString::number(freeMb)));
    // Both conditions must hold. Nine million points with 1500 MB free bring the note; exactly
    // eight million points, or exactly 2048 MB, do not.
    if (resident > 8'000'000 && freeMb < 2048)
        appendLog(QStringLiteral(
            "Walk mode memory note: this project holds more than eight million resident points with less than two "
            "gigabytes of physical memory free, so the system may be paging to disk. Close other applications, or "
            "use Catalog instead of full-resident processing, for a smoother walk."));
}

void TarvikMainWindow::onViewStatsTick()
{
    if (!viewStatsLabel)
        return;
    // In the map-only mode, or with no points loaded, the label is cleared, so figures from an
    // earlier 3D view do not stay on the status bar.
    if (viewMode != 0 && cloudView && !sceneModel->points.empty())
        viewStatsLabel->setText(
            tarvikViewStatsText(cloudView->lastFrameMs, sceneModel->points.size(), sceneModel->point_total));
    else
        viewStatsLabel->clear();
}

void TarvikMainWindow::onAutosaveTick()
{
    // The timer may fire after the state has changed since it was started, for example when the
    // project was closed or saved meanwhile, so every condition is tested again here.
    if (!projectModified || modificationSuspended || projectFilePath.isEmpty() || projectFolderPath.isEmpty())
        return;
    // A run's own events (layers added, products written) mark the project
    // while it works; saving then would write a half-made state and could
    // leave its status over the run's closing line. The save waits for the end.
    if (runInProgress()) {
        // The timer is single-shot and has to be started again; the check then repeats every 900
        // ms until the run is over.
        if (autosaveTimer)
            autosaveTimer->start();
        return;
    }
    saveProjectKeepingStatus();
}

// Unlike displayMayReplaceScene, this counts a Catalog run as a run: the display may go on during
// one, but an autosave may not.
bool TarvikMainWindow::runInProgress() const
{
    return workflowRunning || catalogRunInProgress || toolRunDepth > 0;
}

void TarvikMainWindow::saveProjectKeepingStatus()
{
    // Text and percent are taken before the save, because the save hook may write its own status
    // over them.
    const QString text = statusLabel ? statusLabel->text() : QString();
    const int value = statusProgress ? statusProgress->value() : 0;
    // saveProject may also return without saving while a subset is active. projectModified then
    // stays set, and the timer it restarted brings the autosave back later.
    saveProject();
    // A save that did not complete keeps the project modified and its status
    // up: an autosave that failed must not pass unseen.
    if (projectModified)
        return;
    if (statusLabel)
        statusLabel->setText(text);
    if (statusProgress) {
        // The range is restored before the value, since QProgressBar ignores a value outside its
        // current range.
        statusProgress->setRange(0, 100);
        statusProgress->setValue(value);
    }
}

void TarvikMainWindow::onCameraSettleTick()
{
    if (viewMode == 0 || !sceneModel->streaming || !sceneModel->pointCloudVisible)
        return;
    std::array<double, 4> seen{};
    // The read is skipped when the last request already covers the ground now in view. The order
    // of the tests matters: a last request must exist, shown by its third value being greater than
    // its first, and visibleGroundFootprint must have filled seen before the two are compared.
    if (cloudView && lastRequestFootprint[2] > lastRequestFootprint[0] && cloudView->visibleGroundFootprint(seen) &&
        tarvikFootprintServedByRequest(seen, lastRequestFootprint))
        return;
    refreshFor3D = true;
    requestStreamingRefresh();
}

void TarvikMainWindow::onForesterMirrorTick()
{
    const TarvikPointCloudView::WalkState walk = cloudView->walkState();
    if (!walk.walking) {
        mapCanvas->setForesterMarker(QPointF(0, 0), 0.0, false);
        foresterMirror = {};
        foresterMirrorTimer->stop();
        return;
    }
    // Updates the map only for a real change: a move of more than 1e-6 in x and y together, or a
    // turn of more than 0.5. The stored pose changes only when the marker does, so slow turns add
    // up: from 90.0, a heading of 90.3 is skipped and 90.6 is drawn.
    if (std::abs(walk.x - foresterMirror.x) + std::abs(walk.y - foresterMirror.y) > 1e-6 ||
        std::abs(walk.heading - foresterMirror.heading) > 0.5) {
        foresterMirror = {walk.x, walk.y, walk.heading};
        mapCanvas->setForesterMarker(QPointF(walk.x, walk.y), walk.heading, true);
    }
}

// --- Log and status ------------------------------------------------------------------------

void TarvikMainWindow::appendLog(const QString& message)
{
    // The listener, lastLogMessage and the node timing lines receive the message as it was passed
    // in; the panel and the files receive the display text with the time added.
    lastLogMessage = message;
    if (logListener)
        logListener(message);
    if (message.contains(QLatin1String("NODE TIME")))
        nodeTimingLines.append(message);
    const QString line = tarvikLogLine(QDateTime::currentDateTime(), tarvikLogDisplayText(message));
    if (logPanel)
        logPanel->appendPlainText(line);
    if (!appLogPath.isEmpty())
        tarvikAppendLogLine(appLogPath, line);
    // When both paths name the same file, the line is written once instead of twice.
    if (!runLogPath.isEmpty() && runLogPath != appLogPath)
        tarvikAppendLogLine(runLogPath, line);
}

void TarvikMainWindow::setStatus(const QString& text, int percent)
{
    if (statusLabel)
        statusLabel->setText(text);
    // A negative percent changes the text and leaves the bar alone; 0 empties it. Setting the
    // range again ends a busy display left by a 0 to 0 range.
    if (percent >= 0 && statusProgress) {
        statusProgress->setRange(0, 100);
        statusProgress->setValue(percent);
    }
}

void TarvikMainWindow::setBackgroundStatus(const QString& text, int percent)
{
    // While a tool has the status bar, recognised by its name or by an enabled Stop action,
    // background messages are dropped, not queued, so its progress stays readable.
    if (!runningToolName.isEmpty() || actionEnabled(stopAction))
        return;
    setStatus(text, tarvikClampPercent(percent));
}

void TarvikMainWindow::reportToolProgress(const QString& toolName, const QString& message, int percent)
{
    setStatus(toolName + QStringLiteral(": ") + message, tarvikClampPercent(percent));
}

void TarvikMainWindow::finishToolRun(const QString& message, bool success)
{
    // Stop is disabled first, because resumeDeferredDisplay below asks displayMayReplaceScene,
    // which takes an enabled Stop action as a sign that a run is still active.
    if (stopAction)
        stopAction->setEnabled(false);
    if (success)
        setStatus(QStringLiteral("Finished: ") + message, 100);
    else
        setStatus(QStringLiteral("Failed: ") + message, 0);
    if (!runningToolName.isEmpty()) {
        // Writes the start line if it is still pending, so an end line does not appear without its
        // start. It also sets toolStartMs, so it must come before the duration is worked out, and
        // it needs runningToolName, which is cleared only afterwards.
        logToolStart();
        const qint64 duration = tarvikToolDurationMs(toolStartMs, QDateTime::currentMSecsSinceEpoch());
        appendLog(tarvikToolEndLine(runningToolName, success, duration, message));
        runningToolName.clear();
        toolStartMs = 0;
    }
    resumeDeferredDisplay();
    // A failed run does not mark the project, so it starts no autosave by itself.
    if (success)
        markProjectModified(message);
}

void TarvikMainWindow::logToolStart()
{
    // The pending line is cleared once it is written, so further calls during the same run neither
    // repeat it nor restart the clock.
    if (runningToolName.isEmpty() || pendingToolStartLine.isEmpty())
        return;
    appendLog(pendingToolStartLine);
    pendingToolStartLine.clear();
    toolStartMs = QDateTime::currentMSecsSinceEpoch();
}

void TarvikMainWindow::markProjectModified(const QString& reason)
{
    if (modificationSuspended)
        return;
    projectModified = true;
    // An empty reason keeps the previous one, so the last meaningful reason remains.
    if (!reason.isEmpty())
        modificationReason = reason;
    // Without an open project there is nothing to save into; the flag stays
    // so a project opened later is not told it was already saved.
    if (autosaveTimer && !projectFilePath.isEmpty() && !projectFolderPath.isEmpty())
        autosaveTimer->start();
}

void TarvikMainWindow::openProject(const QString& folder, const QString& file, const QString& name)
{
    // Opening, resetting, creating and saving projects are done by hooks set from outside. Until a
    // hook is set, the request does nothing and gives no message.
    if (openProjectHook)
        openProjectHook(folder, file, name);
}

void TarvikMainWindow::openProjectDialog()
{
    if (openProjectDialogHook)
        openProjectDialogHook();
}

void TarvikMainWindow::resetToNewProject()
{
    if (resetToNewProjectHook)
        resetToNewProjectHook();
}

void TarvikMainWindow::newProject()
{
    if (newProjectHook)
        newProjectHook();
}

void TarvikMainWindow::saveProject()
{
    // While a run has swapped in the points of the checked sources only, the
    // scene lists just those sources; saving then would drop the others from
    // the project. The save waits until the full cloud is back.
    if (subsetActive) {
        // Starting the timer again brings the save back in 900 ms, and again after that, for as
        // long as the subset is active. projectModified is not touched, so the change is not
        // forgotten.
        if (autosaveTimer)
            autosaveTimer->start();
        return;
    }
    if (saveProjectHook)
        saveProjectHook();
}

void TarvikMainWindow::refreshViews(unsigned int level)
{
    // 0 repaints; from 1 on the views drop what they built from the points
    // (the map's cached picture, the 3D vertex buffer), because tools change
    // classes and heights in place where no cache key sees it; from 3 on the
    // 3D view also rebuilds its orders, which are built on the old heights.
    if (mapCanvas) {
        if (level >= 1)
            mapCanvas->dropMapImage();
        mapCanvas->update();
    }
    if (cloudView) {
        // The higher level is tested first, so levels 1 and 2 only drop the vertex buffer, while 3
        // and above take the fuller rebuild instead of both.
        if (level >= 3)
            cloudView->markPointsDirty();
        else if (level >= 1)
            cloudView->invalidatePointBuffer();
        cloudView->update();
    }
    // At level 1 the profile is extracted again only if it follows the filter; from level 2 on it
    // is extracted regardless. A profile without a line is left alone.
    if (level >= 1 && profilePanel && profilePanel->view->hasProfile() &&
        (level >= 2 || sceneModel->profileFollowsFilter))
        profilePanel->view->extractProfile();
    if (level >= 2)
        refreshPointCloudInfo();
}

QString TarvikMainWindow::projectFolder() const
{
    // Without an open project this names a Tarvik folder under Documents. The folder is not
    // created here, so a caller that writes there has to make sure it exists.
    if (!projectFolderPath.isEmpty())
        return projectFolderPath;
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Tarvik");
}

// --- Window events ----------------------------------------------------------------------------

void TarvikMainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    layoutResponsiveToolbar();
}

void TarvikMainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The check is posted to run after the current event, when the restored geometry is in place.
    // keepOnAvailableScreen tests the window state again, because the window may have been
    // maximised in between.
    if (event->type() == QEvent::WindowStateChange && !isMaximized() && !isFullScreen())
        QTimer::singleShot(0, this, [this] { keepOnAvailableScreen(); });
}

void TarvikMainWindow::keepOnAvailableScreen()
{
    if (isMaximized() || isFullScreen())
        return;
    // A window whose centre lies on no screen, for instance after a monitor was unplugged, falls
    // back to the screen Qt assigns to it and then to the primary one.
    QScreen* screen = QGuiApplication::screenAt(frameGeometry().center());
    if (!screen)
        screen = this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect fitted = tarvikFitWindowToScreen(screen->availableGeometry(), geometry());
    // The geometry is set only if it differs, so a window that already fits causes no extra move
    // or resize events.
    if (fitted.isValid() && fitted != geometry())
        setGeometry(fitted);
}

// --- Map frame dialog, snapshot, forester ---------------------------------------------------------

void TarvikMainWindow::showMapFrameGridDialog()
{
    if (!mapCanvas)
        return;
    // The dialog edits a copy, so the canvas keeps its settings unless the dialog reports that
    // they were accepted.
    MapFrameSettings settings = mapCanvas->frameSettings;
    if (tarvikEditMapFrameSettings(this, settings)) {
        mapCanvas->frameSettings = settings;
        mapCanvas->update();
    }
}

QString TarvikMainWindow::snapshotFolder() const
{
    const QString folder = projectFolderPath.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)
                               : projectFolderPath + QStringLiteral("/Exports/Snapshots");
    // The folder is created before its path is returned, so the file dialog can open in it on
    // first use.
    QDir().mkpath(folder);
    return folder;
}

static QWidget* snapshotWidget(const TarvikMainWindow& w)
{
    if (w.viewMode == 0)
        return w.mapCanvas;
    if (w.viewMode == 1)
        return w.cloudView;
    // In the split view the whole splitter is grabbed, so both panes end up in one picture.
    return w.viewSplitter;
}

void TarvikMainWindow::exportDisplaySnapshot()
{
    QWidget* target = snapshotWidget(*this);
    // Tested before the file dialog opens, so nobody picks a name for a picture that cannot be
    // taken. exportDisplaySnapshotTo repeats the test, because it can also be called directly with
    // a path.
    if (!target || !target->isVisible()) {
        QMessageBox::information(this, QStringLiteral("Snapshot"),
                                 QStringLiteral("Open a 2D, 3D, or Split display first."));
        return;
    }
    const QString folder = snapshotFolder();
    const QString chosen = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export display snapshot"),
        QDir(folder).filePath(tarvikSnapshotSuggestedName(QDateTime::currentDateTime())),
        QStringLiteral("PNG image (*.png);;JPEG image (*.jpg *.jpeg)"));
    if (chosen.isEmpty())
        return;
    exportDisplaySnapshotTo(chosen);
}

bool TarvikMainWindow::exportDisplaySnapshotTo(const QString& chosenPath)
{
    QWidget* target = snapshotWidget(*this);
    if (!target || !target->isVisible()) {
        QMessageBox::information(this, QStringLiteral("Snapshot"),
                                 QStringLiteral("Open a 2D, 3D, or Split display first."));
        return false;
    }
    // The suffix is settled first, because the image format and quality are then chosen from the
    // finished path.
    const QString path = tarvikSnapshotPathWithSuffix(chosenPath);
    const QPixmap pixmap = target->grab();
    const SnapshotFormat format = tarvikSnapshotFormat(path);
    if (pixmap.isNull() || !pixmap.save(path, format.format, format.quality)) {
        QMessageBox::warning(this, QStringLiteral("Snapshot"), QStringLiteral("Could not save the display image."));
        return false;
    }
    appendLog(QStringLiteral("Display snapshot saved: ") + QDir::toNativeSeparators(path));
    setStatus(QStringLiteral("Snapshot exported"), 100);
    return true;
}

bool TarvikMainWindow::placeForester(double x, double y, double headingDegrees)
{
    if (!cloudView)
        return false;
    const QtSceneModel& model = *sceneModel;
    // The header's extent is preferred when the model has one; otherwise the model's own extent
    // decides whether the spot lies on the data.
    const Extent6& extent = model.has_header_extent ? model.header_extent : model.extent;
    if (model.source_paths.empty() || !tarvikSpotInsideExtent(extent, x, y)) {
        setStatus(QStringLiteral("The forester can only be placed on the data: drop it inside the point-cloud "
                                 "extent."),
                  -1);
        appendLog(QStringLiteral("Forester: the spot is outside the point-cloud extent, so the walk was not "
                                 "started."));
        return false;
    }
    // The split view already shows the 3D pane and is kept; the map-only mode changes to 3D. The
    // camera is not reset, since the walk places it.
    if (viewMode != 2)
        show3DView(false);
    // Lets pending events for the view change, such as showing and resizing, run before the
    // forester is placed.
    QCoreApplication::processEvents();
    if (!cloudView->placeForesterAt(x, y, headingDegrees)) {
        setStatus(QStringLiteral("No ground is known at this spot: load or compute a DTM, or drop the forester on "
                                 "loaded points."),
                  -1);
        appendLog(QStringLiteral("Forester: no ground under the spot, so the walk was not started."));
        return false;
    }
    double sourceX = x;
    double sourceY = y;
    if (model.worldOffsetValid) {
        // Undoes the display offset for the log and status texts; the view above was given the
        // local values. With scale 0.5 and shift -1000, a local x of 50 becomes 50 / 0.5 + 1000 =
        // 1100.
        sourceX = x / model.scale - model.shiftX;
        sourceY = y / model.scale - model.shiftY;
    }
    appendLog(tarvikForesterPlacedLog(sourceX, sourceY, headingDegrees));
    setStatus(tarvikForesterWalkingStatus(sourceX, sourceY, headingDegrees), -1);
    return true;
}

} // namespace tarvik
