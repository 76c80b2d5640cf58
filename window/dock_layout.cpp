// The docks and floating tool windows of the main window, built once in a
// fixed order: the Catalog window, the workspace dock with its Data, Products
// and Reports pages, the workflow editor and assistant windows, the floating
// Properties dock, the bottom Log / Console dock, the Point Cloud Information
// dock and the floating Profile dock. Also the window operations that show
// them, and the Log / Console panel's collapse and expand.

#include "window/main_window.h"

#include <QAction>
#include <QGuiApplication>
#include <QColorDialog>
#include <QDockWidget>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSpinBox>
#include <QDoubleSpinBox>
#include <QCheckBox>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/project_file.h"
#include "app/tool_window_shelf.h"
#include "editor/flow_editor.h"
#include "pointcloud/las_export.h"
#include "scene/layer_order.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/app_log.h"
#include "window/adaptive_tabs.h"
#include "window/assistant_window.h"
#include "window/catalog_window.h"
#include "window/dialog_helpers.h"
#include "window/layer_tree.h"
#include "window/dock_rules.h"
#include "window/log_console_panel.h"
#include "window/product_pages.h"
#include "window/profile_dock_panel.h"

namespace tarvik {

namespace {

// Equals Qt's own default maximum widget size (2^24 - 1), so setting it as a maximum means "no
// cap" and undoes an earlier limit such as the fixed height of the collapsed console dock.
constexpr int kMaxWidgetSize = 16777215;

// Wraps the content in a closable dock that accepts the left area alone and starts hidden.
// buildDocks uses it as a temporary holder: makeManagerPage later takes the content out again and
// removes the dock from the window, so the dock itself is not what the user ends up seeing.
QDockWidget* managerDock(TarvikMainWindow* window, const QString& name, const QString& title, QWidget* content)
{
    auto* dock = new QDockWidget(title, window);
    dock->setObjectName(name);
    dock->setWidget(content);
    dock->setFeatures(QDockWidget::DockWidgetClosable);
    dock->setAllowedAreas(Qt::LeftDockWidgetArea);
    window->addDockWidget(Qt::LeftDockWidgetArea, dock);
    dock->setMinimumWidth(250);
    dock->hide();
    return dock;
}

// The item's stored path (column 0, user role), or empty.
QString itemPath(const QTreeWidgetItem* item)
{
    // A null item and an item without stored data both give an empty string, so the double-click
    // handlers need one test to skip rows that stand for no file.
    return item ? item->data(0, Qt::UserRole).toString() : QString();
}

} // namespace

// The order of the steps matters. The layer tree comes before the Data page that takes it, the
// workspace dock before the dataset dock that is split off it, and the three tool windows before
// the shelf registers them. The window commands and the first refresh come last, when the widgets
// they touch exist. The mode bar, the scene model and, for its colours, the map canvas must be
// there before the call.
void TarvikMainWindow::buildDocks()
{
    // 1. Catalog window (built hidden; placed and sized below).
    const int threads = std::max(QThread::idealThreadCount(), 1);
    // The thread count is kept at 1 or more, and the same number feeds both the panel and its
    // default tile count. The "use suggested" handler further down reuses it as its fallback.
    catalogPanel = new CatalogWindow(this, threads, tarvikDefaultTilesAtOnce(threads));
    catalogWindow = catalogPanel;

    // 2-3. Product Manager and Reports docks; their content moves into the
    // workspace pages below and the docks leave the window.
    auto* products = new QWidget(this);
    auto* productsLayout = new QVBoxLayout(products);
    productsLayout->setContentsMargins(6, 6, 6, 6);
    auto* productsIntro = new QLabel(
        QStringLiteral("<b>Products</b><br/>Persistent scientific outputs are separated from the incremental cache. "
                       "Double-click a raster to display it; right-click for display, folder and delete actions."),
        products);
    productsIntro->setWordWrap(true);
    productsLayout->addWidget(productsIntro);
    auto* productsButtons = new QHBoxLayout();
    openProductsFolderButton = new QPushButton(QStringLiteral("Open Products Folder"), products);
    openProductsFolderButton->setEnabled(false);
    auto* expandRestore = new QPushButton(QStringLiteral("Expand / Restore"), products);
    productsButtons->addWidget(openProductsFolderButton);
    productsButtons->addWidget(expandRestore);
    productsLayout->addLayout(productsButtons);
    productsTree = new QTreeWidget(products);
    productsTree->setHeaderLabels({QStringLiteral("Product"), QStringLiteral("Type / Status")});
    productsTree->setContextMenuPolicy(Qt::CustomContextMenu);
    // Stretch 2 here against 1 for the history tree shares the free height two to one: of 600
    // pixels, products get about 400 and the history about 200.
    productsLayout->addWidget(productsTree, 2);
    productsLayout->addWidget(new QLabel(QStringLiteral("<b>Processing History</b>"), products));
    historyTree = new QTreeWidget(products);
    historyTree->setHeaderLabels({QStringLiteral("Stage"), QStringLiteral("Status")});
    historyTree->setContextMenuPolicy(Qt::CustomContextMenu);
    productsLayout->addWidget(historyTree, 1);
    productManagerDock = managerDock(this, QStringLiteral("ProductManagerDock"),
                                     QStringLiteral("Product Manager / History"), products);

    auto* reports = new QWidget(this);
    auto* reportsLayout = new QVBoxLayout(reports);
    reportsLayout->setContentsMargins(8, 8, 8, 8);
    auto* reportsIntro = new QLabel(
        QStringLiteral("<h3>Processing Reports</h3><p>TarvikFlow runs generate paired HTML and PDF reports when report "
                       "generation is enabled. Catalog mode is documented inside the same TarvikFlow report. "
                       "Standalone tools do not generate processing reports.</p>"),
        reports);
    reportsIntro->setWordWrap(true);
    reportsLayout->addWidget(reportsIntro);
    reportsTree = new QTreeWidget(reports);
    reportsTree->setHeaderLabels({QStringLiteral("Report / metadata"), QStringLiteral("Location")});
    reportsLayout->addWidget(reportsTree, 1);
    auto* refreshReports = new QPushButton(QStringLiteral("Refresh Reports"), reports);
    reportsLayout->addWidget(refreshReports);
    reportsDock = managerDock(this, QStringLiteral("ReportsDock"), QStringLiteral("Reports / Reproducibility"), reports);

    // 4. Layer tree; its own behaviour (items, drag and drop, menus) belongs
    // to the layer tree area.
    tarvikCreateLayerTree(*this, this);

    catalogPanel->setMinimumWidth(360);
    productManagerDock->setMaximumWidth(560);
    reportsDock->setMaximumWidth(560);

    // 5. Workspace dock: the manager tab bar over the three pages.
    workspaceDock = new QDockWidget(this);
    workspaceDock->setObjectName(QStringLiteral("WorkspaceTabsDock"));
    // An empty widget as title bar is Qt's way to suppress the normal one. The mode bar at the top
    // of the workspace takes its place.
    workspaceDock->setTitleBarWidget(new QWidget(workspaceDock));
    // Without features the dock cannot be closed, moved or floated by the user, so the pages stay
    // reachable at the left edge.
    workspaceDock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    workspaceDock->setAllowedAreas(Qt::LeftDockWidgetArea);
    // The range 410 to 560 also bounds later resizeDocks calls. The starting width of 440 lies
    // inside it.
    workspaceDock->setMinimumWidth(410);
    workspaceDock->setMaximumWidth(560);
    auto* workspace = new QWidget(workspaceDock);
    auto* workspaceLayout = new QVBoxLayout(workspace);
    workspaceLayout->setContentsMargins(0, 0, 0, 0);
    workspaceLayout->setSpacing(0);
    workspaceModeBar->setParent(workspace);
    // Changing the parent hides a widget in Qt, so the bar has to be shown again explicitly or the
    // workspace would open without its tabs.
    workspaceModeBar->show();
    workspaceLayout->addWidget(workspaceModeBar);
    // The stack must exist before makeManagerPage is called, which uses it as the parent of each
    // page. Pages get their index from the order of insertion: Data is 0, Products 1, Reports 2.
    workspaceStack = new QStackedWidget(workspace);
    auto* dataPage = new QWidget(workspaceStack);
    auto* dataLayout = new QVBoxLayout(dataPage);
    dataLayout->setContentsMargins(0, 0, 0, 0);
    dataLayout->addWidget(layerTree, 1);
    workspaceStack->addWidget(dataPage);
    workspaceStack->addWidget(makeManagerPage(productManagerDock, QStringLiteral("Product Manager / History")));
    workspaceStack->addWidget(makeManagerPage(reportsDock, QStringLiteral("Reports")));
    workspaceLayout->addWidget(workspaceStack, 1);
    workspaceDock->setWidget(workspace);

    tarvikMakeNativeResizable(catalogPanel);
    catalogPanel->setMinimumWidth(360);
    catalogPanel->resize(430, 620);
    catalogPanel->hide();
    addDockWidget(Qt::LeftDockWidgetArea, workspaceDock);
    resizeDocks({workspaceDock}, {440}, Qt::Horizontal);
    // A dock width requested before the window has been laid out can be lost. The zero timer
    // repeats the request once the event loop runs, and using the window as context drops the call
    // if the window is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (workspaceDock)
            resizeDocks({workspaceDock}, {440}, Qt::Horizontal);
    });

    connect(openProductsFolderButton, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("openCatalogProductsFolder"), QStringLiteral("Open Products Folder")); });
    connect(expandRestore, &QPushButton::clicked, this, [this] { toggleWorkspaceDockWidth(); });
    connect(productsTree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (itemPath(item).isEmpty())
            return;
        // The operation opens the current item: the one double-clicked.
        productsTree->setCurrentItem(item);
        runWindowCommand(QStringLiteral("openProductFile"), QStringLiteral("Open product"));
    });
    connect(refreshReports, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("refreshReportsTree"), QStringLiteral("Refresh Reports")); });
    // Unlike the products tree, no current item has to be set here: the path is read from the
    // clicked row and handed straight to the desktop. Rows without a path do nothing.
    connect(reportsTree, &QTreeWidget::itemDoubleClicked, this, [](QTreeWidgetItem* item) {
        const QString path = itemPath(item);
        if (!path.isEmpty())
            tarvikOpenWithDesktop(path);
    });

    // Catalog window controls.
    CatalogWindow* c = catalogPanel;
    // One handler for each control whose value goes into the tile plan. It takes no arguments,
    // which lets it connect to both the bool and the double signals.
    const auto stale = [this] { callCommandIfRegistered(QStringLiteral("markTilePlanStale")); };
    connect(c->browseButton, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("selectCatalogWorkspace"), QStringLiteral("Browse...")); });
    // editingFinished comes on Return or when the field loses focus, so the folders are not
    // requested for every half-typed run name.
    connect(c->runNameEdit, &QLineEdit::editingFinished, this,
            [this] { callCommandIfRegistered(QStringLiteral("ensureOutputWorkspaceFolders")); });
    connect(c->autoBufferCheck, &QCheckBox::toggled, this, stale);
    connect(c->ownTilesCheck, &QCheckBox::toggled, this, stale);
    connect(c->tileSizeBox, &QDoubleSpinBox::valueChanged, this, stale);
    connect(c->manualBufferBox, &QDoubleSpinBox::valueChanged, this, stale);
    connect(c->adaptiveCheck, &QCheckBox::toggled, this, stale);
    connect(c->tileSizeUse, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("useSuggestedCatalogTileSize"), QStringLiteral("Tile size")); });
    // The thread count is captured by value because it is a local of buildDocks and gone by the
    // time the button is clicked.
    connect(c->useSuggestedButton, &QPushButton::clicked, this, [this, threads] {
        // The Catalog area's rule knows the plan and the free memory; without
        // it, one core stays with the window.
        if (windowCommands.contains(QStringLiteral("useSuggestedTilesAtOnce"))) {
            callCommandIfRegistered(QStringLiteral("useSuggestedTilesAtOnce"));
            return;
        }
        catalogPanel->tilesAtOnceBox->setValue(tarvikDefaultTilesAtOnce(threads));
        callCommandIfRegistered(QStringLiteral("updateCatalogSuggestion"));
    });
    connect(c->setUpCoresButton, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("showCatalogCoresDialog"), QStringLiteral("Set up...")); });
    for (QCheckBox* box : {c->showSourceCheck, c->showTilesCheck, c->showBuffersCheck})
        connect(box, &QCheckBox::toggled, this, [this] { onCatalogOverlayToggled(); });
    c->showSourceCheck->setChecked(sceneModel->showSourceFootprints);
    c->showTilesCheck->setChecked(sceneModel->showCatalogCore);
    c->showBuffersCheck->setChecked(sceneModel->showCatalogBuffers);
    callCommandIfRegistered(QStringLiteral("updateCatalogSuggestion"));
    connect(c->selectInputsButton, &QPushButton::clicked, this, [this] {
        runWindowCommand(QStringLiteral("showInputFileSelection"), QStringLiteral("Select Input Files..."));
    });
    connect(c->buildButton, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("buildCatalogPlan"), QStringLiteral("Build / Rebuild")); });
    connect(c->openFlowButton, &QPushButton::clicked, this, [this] { showWorkflowEditor(); });
    connect(c->runButton, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("runCatalogWithRescue"), QStringLiteral("Run TarvikFlow")); });
    connect(c->stopButton, &QToolButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("requestCatalogStop"), QStringLiteral("Stop")); });

    // 6. Workflow editor window.
    auto* flow = new QDialog(this);
    flow->setWindowTitle(QStringLiteral("TarvikFlow - Workflow Editor"));
    flow->setObjectName(QStringLiteral("TarvikFlowPopup"));
    flow->setModal(false);
    // Leaves this window out of Qt's check for the last closed window, so whether it is open or
    // closed has no say in when the application quits.
    flow->setAttribute(Qt::WA_QuitOnClose, false);
    // Replaces the dialog's default flags with those of an ordinary window, which gives it
    // minimise and maximise buttons. This is done before the first show because changing the flags
    // of a visible window hides it.
    flow->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    auto* flowLayout = new QVBoxLayout(flow);
    flowLayout->setContentsMargins(0, 0, 0, 0);
    workflowEditor = new TarvikFlowEditor(flow);
    flowLayout->addWidget(workflowEditor);
    // Editor messages go to both the status line and the log with the same prefix: "Ready" appears
    // as "TarvikFlow: Ready" in each.
    workflowEditor->statusCallback = [this](const QString& text) {
        const QString line = QStringLiteral("TarvikFlow: ") + text;
        setStatus(line, -1);
        appendLog(line);
    };
    workflowEditor->runCallback = [this] {
        runWindowCommand(QStringLiteral("runTarvikFlow"), QStringLiteral("TarvikFlow run"));
    };
    workflowEditor->stopCallback = [this] {
        // Both flags are set before the action is triggered, because trigger runs its connected
        // slots at once and they should already see the stop request. The request also stands when
        // there is no stop action.
        stopRequested = true;
        runStopRequested = true;
        if (stopAction)
            stopAction->trigger();
    };
    workflowEditor->sourcePathsCallback = [this] {
        QStringList paths;
        for (const auto& path : sceneModel->source_paths)
            paths << QString::fromStdString(path.string());
        return paths;
    };
    workflowEditor->pointAttributesCallback = [this] {
        QStringList names;
        for (const auto& [name, column] : sceneModel->extra_dimensions)
            names << QString::fromStdString(name);
        return names;
    };
    // The flags are worked out from the current number of sources at each call, so the editor does
    // not hold on to a selection made for an older file list. The list is then copied into the Qt
    // container the callback returns.
    workflowEditor->inputSelectionCallback = [this] {
        const std::vector<bool> flags =
            tarvikWorkflowInputSelection(workflowInputSources, sceneModel->source_paths.size());
        return QList<bool>(flags.begin(), flags.end());
    };
    workflowEditor->applyInputSelectionCallback = [this](const QList<bool>& chosen) {
        // The new choice is stored first so that the command can already read it. Looking up a
        // command that was not registered yields an empty function, which tests false and is
        // skipped; the stored choice stays in either case.
        workflowInputSources.assign(chosen.begin(), chosen.end());
        if (const auto select = windowCommands.value(QStringLiteral("selectWorkflowInputs")))
            select();
    };
    // Only switching the mode on needs the output folders; switching it off leaves them as they
    // are.
    workflowEditor->executionModeCallback = [this](bool on) {
        if (on)
            callCommandIfRegistered(QStringLiteral("ensureOutputWorkspaceFolders"));
    };
    workflowEditor->showCatalogCallback = [this] { setManagerPage(1); };
    // The node id from the editor is not passed on, because window commands take no arguments. The
    // command has to find out by itself which node is meant. The same holds for the node type and
    // id in the next callback.
    workflowEditor->editClipNodeCallback = [this](unsigned int) {
        runWindowCommand(QStringLiteral("editWorkflowClipNode"), QStringLiteral("Edit clip node"));
    };
    workflowEditor->openNodeToolCallback = [this](WorkflowTaskType, int) {
        runWindowCommand(QStringLiteral("openNodeToolDialog"), QStringLiteral("Node settings"));
    };
    // The project keeps the editor's workflow beside its state: saved with
    // every save, loaded when the project opens, the default template for a
    // new one.
    loadWorkflowFileHook = [this](const QString& path) { return workflowEditor && workflowEditor->loadFromFile(path); };
    // With no editor the hook returns false, so the caller sees a save that did not happen rather
    // than a success. The load hook follows the same rule.
    saveWorkflowFileHook = [this](const QString& path) { return workflowEditor && workflowEditor->saveToFile(path); };
    loadDefaultWorkflowHook = [this] {
        if (workflowEditor)
            workflowEditor->loadDefaultTemplate();
    };
    // These are the same limits that showWorkflowEditor tests before it falls back to 1100 x 720,
    // so a change here needs one there too.
    flow->setMinimumSize(640, 420);
    flow->resize(1100, 720);
    flow->hide();
    workflowWindow = flow;

    // 7. Assistant window.
    assistantPanel = new AssistantWindow(this, tarvikReadAssistantSettings(),
                                         !QStandardPaths::findExecutable(QStringLiteral("whisper-cli")).isEmpty(),
                                         [this](const QString& operation, const QString& text) {
                                             runWindowCommand(operation, text);
                                         });
    tarvikMakeNativeResizable(assistantPanel);
    assistantPanel->setAttribute(Qt::WA_QuitOnClose, false);
    assistantPanel->hide();
    assistantWindow = assistantPanel;
    // Ctrl+Return in the message editor sends; hiding the window silences replies.
    assistantPanel->messageEdit->installEventFilter(this);
    assistantPanel->installEventFilter(this);

    // 8. Properties dock, floating at once and never docked again.
    propertiesDock = new QDockWidget(QStringLiteral("Properties"), this);
    propertiesDock->setObjectName(QStringLiteral("PropertiesDock"));
    propertiesDock->setWidget(new QLabel(QStringLiteral("Select a layer to edit its properties."), propertiesDock));
    addDockWidget(Qt::RightDockWidgetArea, propertiesDock);
    // The dock is first added to an area so that the main window manages it, then floated.
    // Clearing the allowed areas afterwards is what keeps a drag from docking it again.
    propertiesDock->setFloating(true);
    propertiesDock->setAllowedAreas(Qt::NoDockWidgetArea);
    // Gives the floating dock the frame of a normal window with minimise and maximise buttons.
    // Setting flags hides the widget, which does no harm here because the dock is to start hidden.
    propertiesDock->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                   Qt::WindowCloseButtonHint);
    propertiesDock->setMinimumWidth(460);
    propertiesDock->setMinimumSize(320, 420);
    propertiesDock->setMaximumWidth(430);
    propertiesDock->resize(460, 660);
    propertiesDock->hide();

    // 9. Log / Console dock.
    consoleDock = new QDockWidget(this);
    consoleDock->setObjectName(QStringLiteral("ConsoleDock"));
    consoleDock->setToolTip(QStringLiteral("Log and command console"));
    consoleDock->setAllowedAreas(Qt::BottomDockWidgetArea);
    consoleDock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetFloatable);
    auto* noTitle = new QWidget(consoleDock);
    // A title bar of zero height hides the dock's own one. The panel's header carries the
    // minimise, expand and close buttons instead.
    noTitle->setFixedHeight(0);
    noTitle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    consoleDock->setTitleBarWidget(noTitle);
    logConsolePanel = new LogConsolePanel(consoleDock);
    consoleDock->setWidget(logConsolePanel);
    // These two members are shortcuts to parts that belong to the panel, so they are valid only as
    // long as the panel lives. The shelf is needed a few lines below to register the tool windows.
    logPanel = logConsolePanel->logView;
    toolWindowShelf = logConsolePanel->shelf;
    logConsolePanel->consoleView->appendPlainText(tarvikConsoleStartText(QString::fromLatin1(kTarvikVersionText)));
    logConsolePanel->consoleView->moveCursor(QTextCursor::End);
    attachConsoleEditor(logConsolePanel->consoleView);
    connect(logConsolePanel->minimizeButton, &QToolButton::clicked, this, [this] { toggleLogPanelCollapsed(); });
    connect(logConsolePanel->expandButton, &QToolButton::clicked, this, [this] { toggleLogPanelMaximized(); });
    // Closing only hides the dock; the log text, the console and the shelf stay alive and come
    // back with the next show.
    connect(logConsolePanel->closeButton, &QToolButton::clicked, consoleDock, &QDockWidget::hide);
    auto* clearShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), consoleDock);
    // Ctrl+L works only while the focus is in this dock or one of its children, which leaves the
    // key free for the rest of the window.
    clearShortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(clearShortcut, &QShortcut::activated, logConsolePanel, [this] { logConsolePanel->clearVisiblePage(); });
    // The shelf sits inside this dock, so a hidden dock would hide the shelved windows' entries
    // with it. Each change of the shelf therefore brings the dock back.
    toolWindowShelf->onShelfChanged = [this] {
        if (consoleDock)
            consoleDock->show();
    };
    // Registration has to wait until here: the shelf comes from the panel just created, and the
    // three windows were built in steps 1, 6 and 7.
    toolWindowShelf->registerToolWindow(workflowWindow, QStringLiteral("TarvikFlow"));
    toolWindowShelf->registerToolWindow(catalogWindow, QStringLiteral("Catalog"));
    toolWindowShelf->registerToolWindow(assistantWindow, QStringLiteral("TarvikAI"));
    addDockWidget(Qt::BottomDockWidgetArea, consoleDock);
    consoleDock->show();

    // 10. Point Cloud Information dock, under the workspace dock.
    datasetDock = new QDockWidget(QStringLiteral("Point Cloud Information"), this);
    datasetDock->setObjectName(QStringLiteral("DatasetDock"));
    tarvikCreateDatasetTable(*this, datasetDock);
    datasetDock->setWidget(datasetTable);
    datasetDock->setFeatures(QDockWidget::DockWidgetClosable);
    datasetDock->setAllowedAreas(Qt::LeftDockWidgetArea);
    addDockWidget(Qt::LeftDockWidgetArea, datasetDock);
    // The split needs the workspace dock to be in the window already. It divides that dock's space
    // and puts the information dock in the lower part.
    splitDockWidget(workspaceDock, datasetDock, Qt::Vertical);
    datasetDock->setMinimumWidth(280);
    datasetDock->hide();
    // When the information dock goes away while manager page 0 is selected, the workspace dock is
    // brought up so that the left side does not stay empty. On other pages its visibility is left
    // alone.
    connect(datasetDock, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        if (!visible && managerPage == 0 && workspaceDock) {
            workspaceDock->show();
            workspaceDock->raise();
        }
    });

    // 11. Profile dock, floating at once and never docked again.
    profileDock = new QDockWidget(QStringLiteral("Point Cloud Profile"), this);
    profileDock->setObjectName(QStringLiteral("ProfileDock"));
    profileDock->setAllowedAreas(Qt::NoDockWidgetArea);
    profileDock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                             QDockWidget::DockWidgetFloatable);
    // The colours come from the map so that the dock's buttons match the drawn line. If there is
    // no map yet, the two fixed orange tones are used.
    profilePanel = new ProfileDockPanel(profileDock, sceneModel, mapCanvas ? mapCanvas->profileLineColor : QColor(255, 70, 40),
                                        mapCanvas ? mapCanvas->profileBufferColor : QColor(255, 165, 40));
    profileDock->setWidget(profilePanel);
    addDockWidget(Qt::BottomDockWidgetArea, profileDock);
    profileDock->setFloating(true);
    tarvikMakeNativeResizable(profileDock);
    profileDock->setMinimumSize(760, 260);
    profileDock->setMaximumSize(kMaxWidgetSize, kMaxWidgetSize);
    profileDock->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    profileDock->resize(1260, 430);
    profileDock->hide();
    {
        // The stored setting is copied into the check box with its signals blocked, so that
        // loading it does not act like a click. Nothing connected to the box hears of the change,
        // which is why the menu entry is set by hand below. The earlier blocking state is put back
        // instead of simply being switched off.
        const bool blocked = profilePanel->followFilterCheck->blockSignals(true);
        profilePanel->followFilterCheck->setChecked(sceneModel->profileFollowsFilter);
        profilePanel->followFilterCheck->blockSignals(blocked);
        // The menu entry is found by its text, so it has to carry exactly the same label as the
        // check box; a renamed one would silently miss the starting state.
        for (QAction* action : profilePanel->propertiesMenu->actions())
            if (action->text() == profilePanel->followFilterCheck->text())
                action->setChecked(sceneModel->profileFollowsFilter);
    }
    ProfileDockPanel* p = profilePanel;
    connect(p->createButton, &QPushButton::clicked, this,
            [this] { runWindowCommand(QStringLiteral("startProfileTool"), QStringLiteral("Create profile")); });
    connect(p->clearButton, &QPushButton::clicked, this, [this] {
        profilePanel->view->clearProfile();
        callCommandIfRegistered(QStringLiteral("clearProfileLine"));
    });
    // The profile view gets the width as entered, while the map gets it through
    // tarvikMapCorridorWidth. Both have to be set here, or the corridor drawn on the map would no
    // longer belong to the extracted profile.
    connect(p->widthBox, &QDoubleSpinBox::valueChanged, this, [this](double width) {
        profilePanel->view->setCorridorWidth(width);
        if (mapCanvas) {
            mapCanvas->profileCorridorWidth = tarvikMapCorridorWidth(width);
            mapCanvas->update();
        }
    });
    // The sign picks the side and the step box the distance: with a step of 5, the minus button
    // asks for -5 and the plus button for +5. A missing map and a refused move, as when there is
    // no transect, end in the same message. The buttons below hold copies of this lambda, since
    // the local one ends with buildDocks.
    const auto move = [this](double sign) {
        // The map moves its transect sideways and reports the new line, which
        // re-extracts the profile.
        if (!mapCanvas || !mapCanvas->offsetProfileLine(sign * profilePanel->stepBox->value()))
            setStatus(QStringLiteral("Create a profile transect first"), -1);
    };
    connect(p->moveMinusButton, &QPushButton::clicked, this, [move] { move(-1.0); });
    connect(p->movePlusButton, &QPushButton::clicked, this, [move] { move(1.0); });
    const auto pickColor = [this](bool transect) {
        if (!mapCanvas)
            return;
        // A reference to the map's own member, so the assignment below changes the map directly.
        // It is made only after the dialog returned a valid colour; a cancelled dialog gives an
        // invalid one and leaves everything as it was.
        QColor& color = transect ? mapCanvas->profileLineColor : mapCanvas->profileBufferColor;
        const QColor chosen = QColorDialog::getColor(
            color, this, transect ? QStringLiteral("Profile transect color") : QStringLiteral("Profile buffer color"));
        if (!chosen.isValid())
            return;
        color = chosen;
        tarvikSetTabUnderlineColor(transect ? profilePanel->transectColorButton : profilePanel->bufferColorButton,
                                   chosen);
        mapCanvas->update();
    };
    connect(p->transectColorButton, &QPushButton::clicked, this, [pickColor] { pickColor(true); });
    connect(p->bufferColorButton, &QPushButton::clicked, this, [pickColor] { pickColor(false); });
    connect(p->followFilterCheck, &QCheckBox::toggled, this, [this](bool on) {
        // The flag is stored before the profile is extracted again, so the extraction can already
        // work with the new setting. Without a profile there is nothing to redo.
        sceneModel->profileFollowsFilter = on;
        if (profilePanel->view->hasProfile())
            profilePanel->view->extractProfile();
    });
    // One row of the export menu: the entry's text, the title and filter of the file dialog, the
    // warning on failure, and the kind that selects the writer. The LAZ row has no warning text
    // because exportProfileLaz reports its own errors and the code that reads this field is not
    // reached for it.
    struct ExportEntry {
        const char* text;
        const char* title;
        const char* filter;
        const char* failure;
        int kind; // 0 CSV, 1 TXT, 2 LAZ, 3 PNG
    };
    // The table must stay static. The menu actions keep references to its rows and run long after
    // buildDocks has returned; with a local array those references would dangle.
    static const ExportEntry exports[] = {
        {"CSV...", "Export profile CSV", "CSV (*.csv)", "Could not export profile CSV.", 0},
        {"TXT...", "Export profile TXT", "Text (*.txt)", "Could not export profile TXT.", 1},
        {"LAZ...", "Export profile LAZ", "LAZ (*.laz)", nullptr, 2},
        {"PNG image...", "Export profile image", "PNG (*.png)", "Could not export profile image.", 3},
    };
    for (const ExportEntry& entry : exports)
        p->exportMenu->addAction(QString::fromLatin1(entry.text), this, [this, &entry] {
            const QString path = QFileDialog::getSaveFileName(this, QString::fromLatin1(entry.title), QString(),
                                                              QString::fromLatin1(entry.filter));
            // An empty path means the dialog was cancelled.
            if (path.isEmpty())
                return;
            if (entry.kind == 2) {
                exportProfileLaz(path);
                return;
            }
            const QtProfileView* view = profilePanel->view;
            // Any kind other than 0 and 1 ends up as a PNG here. That is right for the present
            // table, where LAZ has already returned above, but a new format needs a branch of its
            // own.
            const bool ok = entry.kind == 0   ? view->exportCsv(path)
                            : entry.kind == 1 ? view->exportText(path)
                                              : view->savePng(path);
            if (!ok)
                QMessageBox::warning(this, QStringLiteral("Profile"), QString::fromLatin1(entry.failure));
        });
    // Does the same two steps as the Clear button, the view first and then the map line. The test
    // for a profile keeps hiding an empty dock from running the command.
    connect(profileDock, &QDockWidget::visibilityChanged, this, [this](bool visible) {
        // Closing the dock ends the profile.
        if (!visible && profilePanel->view->hasProfile()) {
            profilePanel->view->clearProfile();
            callCommandIfRegistered(QStringLiteral("clearProfileLine"));
        }
    });

    // Operations of the toolbar and menus that these docks and windows serve.
    windowCommands.insert(QStringLiteral("showWorkflowEditor"), [this] { showWorkflowEditor(); });
    windowCommands.insert(QStringLiteral("showProfileDock"), [this] { showProfileDock(); });
    windowCommands.insert(QStringLiteral("showAssistantWindow"), [this] { placeToolWindowOnScreen(); });
    // Comes after the products, history and reports trees were created, because the product pages
    // work on them.
    tarvikInstallProductPages(*this);
    // In the 3D view the zoom steps move the 3D camera; in 2D and split mode
    // they zoom the map. Full Extent resets both views whatever the mode.
    windowCommands.insert(QStringLiteral("zoomIn"), [this] {
        // The mode alone decides which view is meant. In mode 1 without a 3D view the step does
        // nothing instead of falling through to the map.
        if (viewMode == 1 && cloudView)
            cloudView->zoomIn();
        else if (viewMode != 1 && mapCanvas)
            mapCanvas->zoomIn();
    });
    windowCommands.insert(QStringLiteral("zoomOut"), [this] {
        if (viewMode == 1 && cloudView)
            cloudView->zoomOut();
        else if (viewMode != 1 && mapCanvas)
            mapCanvas->zoomOut();
    });
    windowCommands.insert(QStringLiteral("zoomToData"), [this] {
        if (mapCanvas)
            mapCanvas->zoomToData();
        if (cloudView)
            cloudView->resetCamera();
    });

    // First fill of the trees and the information table, placed last because it needs the widgets
    // built above.
    callCommandIfRegistered(QStringLiteral("refreshCatalogProcessingTree"));
    refreshLayerTree();
    refreshPointCloudInfo();
}

// Builds a titled workspace page and moves the dock's content into it. The caller adds the
// returned page to the stack. A null dock, or one without content, gives a page with an empty
// body, so the stack indexes stay the same.
QWidget* TarvikMainWindow::makeManagerPage(QDockWidget* dock, const QString& title)
{
    auto* page = new QWidget(workspaceStack);
    // The stack takes the tallest minimum of its pages; a manager page's
    // trees must not hold the Log / Console panel back while the Data page
    // is shown.
    page->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* label = new QLabel(title, page);
    label->setObjectName(QStringLiteral("ManagerPageTitle"));
    label->setContentsMargins(8, 4, 6, 4);
    label->setStyleSheet(QStringLiteral("QLabel#ManagerPageTitle{font-weight:600;border-bottom:1px solid palette(mid);}"));
    layout->addWidget(label);
    // Fetched before the placeholder goes in, because afterwards the dock would return the
    // placeholder. Replacing a dock's widget does not delete the old one, so this pointer stays
    // good until the page takes it over.
    QWidget* content = dock ? dock->widget() : nullptr;
    if (content) {
        // The dock keeps an empty placeholder and leaves the window; it is
        // never shown again but lives until the window closes.
        dock->setWidget(new QWidget(dock));
        removeDockWidget(dock);
        dock->hide();
        content->setParent(page);
        // A widget that changes parent is hidden; the page shows it again.
        content->show();
    } else {
        content = new QWidget(page);
    }
    layout->addWidget(content, 1);
    return page;
}

// Applies a drag and drop in the layer tree to the drawing order of the catalog overlays. When the
// reordering yields no result, nothing is stored, refreshed or marked, so a drop without effect
// does not make the project look changed.
void TarvikMainWindow::onCatalogOverlayDropped(const QString& movedKind, const QString& targetKind, bool after)
{
    // A project that never stored an order draws the standard one; a drop
    // must work on that too.
    const auto order = tarvikReorderCatalogOverlays(tarvikCatalogOverlayOrder(sceneModel->catalogOverlayOrder),
                                                    movedKind, targetKind, after);
    if (!order)
        return;
    // Stored before the refreshes so that the tree and the views are rebuilt from the new order.
    sceneModel->catalogOverlayOrder = *order;
    refreshLayerTree();
    refreshViews(0);
    markProjectModified(QStringLiteral("Catalog overlay order"));
}

// Switches the width according to the dock's current one, so it also works after the user dragged
// the border. Qt keeps the result within the dock's 410 to 560 limits. The dock is shown and
// raised in case it was hidden.
void TarvikMainWindow::toggleWorkspaceDockWidth()
{
    if (!workspaceDock)
        return;
    resizeDocks({workspaceDock}, {tarvikWorkspaceToggledWidth(workspaceDock->width())}, Qt::Horizontal);
    workspaceDock->show();
    workspaceDock->raise();
}

// --- Log / Console panel states ------------------------------------------------------------------

void TarvikMainWindow::toggleLogPanelCollapsed()
{
    if (!consoleDock || !logConsolePanel)
        return;
    QToolButton* minimize = logConsolePanel->minimizeButton;
    QToolButton* expand = logConsolePanel->expandButton;
    // The panel's state lives in dynamic properties of its two buttons. A property that was not
    // set yet reads as false, so the first click collapses. Each button keeps a "previousHeight"
    // of its own, and the two must not be mixed up.
    if (!minimize->property("panelCollapsed").toBool()) {
        // The height has to be read before the tabs are hidden and the limits set, since both
        // change it.
        minimize->setProperty("previousHeight", consoleDock->height());
        logConsolePanel->contentTabs->hide();
        const int h = logConsolePanel->header->height();
        // Equal minimum and maximum pin the dock to its header: with a header of 30 pixels the
        // dock is exactly 30 high and the splitter cannot pull it open.
        consoleDock->setMinimumHeight(h);
        consoleDock->setMaximumHeight(h);
        resizeDocks({consoleDock}, {h}, Qt::Vertical);
        minimize->setProperty("panelCollapsed", true);
        minimize->setToolTip(QStringLiteral("Restore Log / Console panel"));
        // Collapsing also ends the expanded state. The next click on Expand then stores a fresh
        // height and expands, instead of trying to restore.
        expand->setProperty("panelMaximized", false);
        expand->setToolTip(QStringLiteral("Expand Log / Console panel"));
        return;
    }
    // The limits have to be lifted before resizeDocks, otherwise the dock would stay at the pinned
    // header height.
    consoleDock->setMinimumHeight(0);
    consoleDock->setMaximumHeight(kMaxWidgetSize);
    logConsolePanel->contentTabs->show();
    resizeDocks({consoleDock}, {tarvikLogPanelRestoredHeight(minimize->property("previousHeight").toInt())},
                Qt::Vertical);
    minimize->setProperty("panelCollapsed", false);
    minimize->setToolTip(QStringLiteral("Minimize Log / Console panel"));
}

// Switches between the expanded height and the one before it. A collapsed panel is opened first,
// so one click leads from the header strip to the full size.
void TarvikMainWindow::toggleLogPanelMaximized()
{
    if (!consoleDock || !logConsolePanel)
        return;
    QToolButton* expand = logConsolePanel->expandButton;
    // isHidden reports whether the tabs themselves were hidden, whatever the state of the dock
    // around them. click runs toggleLogPanelCollapsed at once, so the panel is open again before
    // its height is stored below.
    if (logConsolePanel->contentTabs->isHidden())
        logConsolePanel->minimizeButton->click();
    if (expand->property("panelMaximized").toBool()) {
        resizeDocks({consoleDock}, {tarvikLogPanelRestoredHeight(expand->property("previousHeight").toInt())},
                    Qt::Vertical);
        expand->setProperty("panelMaximized", false);
        expand->setToolTip(QStringLiteral("Expand Log / Console panel"));
        return;
    }
    expand->setProperty("previousHeight", consoleDock->height());
    // The height is worked out from the main window's size at this moment; resizing the window
    // later does not run this again.
    resizeDocks({consoleDock}, {tarvikLogPanelExpandedHeight(height())}, Qt::Vertical);
    expand->setProperty("panelMaximized", true);
    expand->setToolTip(QStringLiteral("Restore Log / Console panel"));
}

// --- Showing the tool windows -------------------------------------------------------------------

void TarvikMainWindow::showWorkflowEditor()
{
    if (!workflowWindow)
        return;
    // A minimised or shelved window comes back through the shelf, and the function ends there: the
    // resizing, placing and fitting below are for the other cases.
    if (toolWindowShelf && (workflowWindow->isMinimized() || toolWindowShelf->isShelved(workflowWindow))) {
        toolWindowShelf->restoreWindow(workflowWindow);
        setStatus(QStringLiteral("TarvikFlow editor ready"), -1);
        return;
    }
    // Has to be read before show, because it decides both whether the window is placed and whether
    // the view is fitted. An editor that is already open keeps its position and zoom.
    const bool wasVisible = workflowWindow->isVisible();
    if (workflowWindow->width() < 640 || workflowWindow->height() < 420)
        workflowWindow->resize(1100, 720);
    // Places the window slightly inside the main one: with the main frame at (100, 80) it opens at
    // (145, 135). A maximised window is not moved.
    if (!wasVisible && !workflowWindow->isMaximized())
        workflowWindow->move(frameGeometry().topLeft() + QPoint(45, 55));
    workflowWindow->show();
    workflowWindow->raise();
    workflowWindow->activateWindow();
    // Fitting comes after show, when the editor has the size it is really displayed at.
    if (!wasVisible && workflowEditor)
        workflowEditor->fitView();
    setStatus(QStringLiteral("TarvikFlow editor ready"), -1);
}

// Brings up the floating profile dock. It is floated again if needed, its size cap is lifted and a
// size below the 760 x 260 minimum is replaced by the default. A hidden dock is also centred; a
// visible one keeps its place.
void TarvikMainWindow::showProfileDock()
{
    if (!profileDock)
        return;
    if (!profileDock->isFloating())
        profileDock->setFloating(true);
    profileDock->setMaximumSize(kMaxWidgetSize, kMaxWidgetSize);
    if (profileDock->width() < 760 || profileDock->height() < 260)
        profileDock->resize(1260, 430);
    if (profileDock->isHidden()) {
        const QRect area = screen() ? screen()->availableGeometry() : frameGeometry();
        // Leaves 40 pixels of the screen free in each direction. On an area of 1280 x 720 at (0,
        // 0) the limit is 1240 x 680, so 1260 x 430 becomes 1240 x 430 and is placed at (19, 144).
        const QSize size = profileDock->size().boundedTo(area.size() - QSize(40, 40));
        profileDock->resize(size);
        profileDock->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    // Ends a minimised or maximised state, which show alone would keep.
    profileDock->showNormal();
    tarvikMakeNativeResizable(profileDock);
    // Shown again because a change of window flags, as made for the native frame, hides a widget
    // in Qt.
    profileDock->show();
    profileDock->raise();
    profileDock->activateWindow();
}

// Brings up the assistant window; no other window is handled here. Its position is corrected only
// when it is hidden and lies off the main window's screen, so a place the user chose on the same
// screen is kept.
void TarvikMainWindow::placeToolWindowOnScreen()
{
    if (!assistantWindow)
        return;
    assistantWindow->setMaximumSize(kMaxWidgetSize, kMaxWidgetSize);
    QScreen* mine = screen();
    // For a point outside all screens screenAt returns null, which also differs from the main
    // window's screen. A window left on a monitor that has since been unplugged is therefore
    // brought back too.
    if (assistantWindow->isHidden() && mine &&
        QGuiApplication::screenAt(assistantWindow->frameGeometry().center()) != mine) {
        const QRect area = mine->availableGeometry();
        const QSize size = assistantWindow->size().boundedTo(area.size() - QSize(40, 40));
        assistantWindow->resize(size);
        assistantWindow->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    // The shelf does the restoring when there is one, so that a shelved window is taken off it;
    // showNormal covers the case without a shelf.
    if (toolWindowShelf)
        toolWindowShelf->restoreWindow(assistantWindow);
    else
        assistantWindow->showNormal();
    tarvikMakeNativeResizable(assistantWindow);
    assistantWindow->show();
    assistantWindow->raise();
    assistantWindow->activateWindow();
}

// Writes the points of the current profile as LAZ and returns whether that worked. It shows the
// writer's error text itself, so callers such as the export menu must not add a second warning.
bool TarvikMainWindow::exportProfileLaz(const QString& path)
{
    const std::filesystem::path target(path.toStdString());
    // Without a panel the list is empty rather than the call failing on a null pointer; the writer
    // then decides what to do with no points.
    const std::vector<Point> points = profilePanel ? profilePanel->view->profilePoints() : std::vector<Point>{};
    std::string error;
    if (!write_points_las(*sceneModel, points, target, error)) {
        QMessageBox::warning(this, QStringLiteral("Profile"), QString::fromStdString(error));
        return false;
    }
    setStatus(QStringLiteral("Profile LAZ exported"), 100);
    return true;
}

} // namespace tarvik
