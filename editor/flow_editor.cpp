/*
 * Builds the workflow editor's window and keeps four things in step: the workflow graph, the
 * canvas that draws it, the properties page of one node, and the undo history. Widget signals and
 * canvas callbacks change the graph; a change made on the canvas then goes through layout, undo
 * recording and a queued validation. The canvas holds a pointer to the graph member, so code that
 * replaces the graph's contents rebuilds the scene and drops or reloads the page before control
 * returns to the event loop. Values typed on the page reach the graph only when they are
 * committed, so actions that read the graph commit them first. While a run is active, the running
 * flag blocks loading, clearing and history steps.
 */
#include "editor/flow_editor.h"

#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QSpinBox>

#include "editor/flow_arrangement.h"
#include "editor/flow_look.h"
#include "editor/flow_modeling_dialog.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_validation.h"
#include "editor/flow_view.h"
#include "editor/tool_list_widget.h"
#include "gui/contours_settings_dialog.h"
#include "plugins/processing_plugin_manager.h"

namespace tarvik {

namespace {

// Given to nodes only when the default template is loaded. resetRunStates and an accepted node
// dialog write 0 instead.
constexpr std::int32_t kPending = 1;
// Each step is a full copy of the graph, so this bounds the memory the history takes. Recording
// step 101 drops the oldest one.
constexpr std::size_t kUndoLimit = 100;

std::filesystem::path localPath(const QString& path)
{
    return std::filesystem::path(path.toStdString());
}

void markAllPending(WorkflowGraph& graph)
{
    for (WorkflowNode& node : graph.nodes) {
        node.run_state = kPending;
        node.progress = 0.0f;
    }
}

// The tools the palette offers, in the order a workflow usually reads:
// inputs, point preparation, terrain, extraction and metrics, canopy and
// trees, terrain analysis, then the later additions.
const WorkflowTaskType kPaletteTools[] = {
    WorkflowTaskType::InputLas,        WorkflowTaskType::NoiseRemoval,   WorkflowTaskType::GroundFiltering,
    WorkflowTaskType::Dtm,             WorkflowTaskType::HeightNormalization, WorkflowTaskType::Clip,
    WorkflowTaskType::CloudMetrics,    WorkflowTaskType::GridMetrics,    WorkflowTaskType::Chm,
    WorkflowTaskType::TreeDetection,   WorkflowTaskType::TreeMetrics,    WorkflowTaskType::Slope,
    WorkflowTaskType::Aspect,          WorkflowTaskType::Hillshade,      WorkflowTaskType::TerrainRuggedness,
    WorkflowTaskType::HomogenizeDensity, WorkflowTaskType::Contours,     WorkflowTaskType::Classification,
    WorkflowTaskType::VoxelMetrics,    WorkflowTaskType::CanopyGap,
};

} // namespace

// The order matters: loadDefaultTemplate uses the canvas, status label, palette and page that
// buildUi creates. The host binds its callbacks after construction, so the status texts set here
// reach only the label.
TarvikFlowEditor::TarvikFlowEditor(QWidget* parent) : QWidget(parent)
{
    buildUi();
    // The canvas keeps this address for the editor's life. Loading and undo therefore change the
    // graph member in place and never swap it for another object.
    view_->setGraph(&graph);
    // Fills the palette as well.
    loadDefaultTemplate();
}

TarvikFlowEditor::~TarvikFlowEditor()
{
    // The window's reactions point at the page: both go before the page.
    if (page_) {
        // A deleted QObject leaves its parent's child list, so the QWidget destructor does not
        // meet the window a second time.
        delete page_->window;
        page_.reset();
    }
    // The canvas points into the graph, which goes before the child widgets.
    if (view_)
        view_->setGraph(nullptr);
}

// Creates the header grid, the splitter with palette and canvas, and last the properties page. The
// lambdas connected on the way use the page, which works because they run only once the user acts,
// after this method has ended.
void TarvikFlowEditor::buildUi()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* headerWidget = new QWidget(this);
    auto* header = new QGridLayout(headerWidget);
    header->setContentsMargins(6, 5, 6, 6);
    header->setHorizontalSpacing(5);
    header->setVerticalSpacing(4);
    outer->addWidget(headerWidget, 0);
    auto makeButton = [this](const QString& text, const char* icon, const QString& tip) {
        auto* made = new QPushButton(tarvikFlowToolIcon(QString::fromLatin1(icon)), text, this);
        made->setToolTip(tip);
        return made;
    };
    auto legend = [this](const QString& text, const QString& tip) {
        auto* label = new QLabel(text, this);
        label->setObjectName(QStringLiteral("TarvikFlowLegend"));
        label->setTextFormat(Qt::RichText);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Wraps rather than being cut off where the window is narrow.
        label->setWordWrap(true);
        label->setToolTip(tip);
        return label;
    };

    auto* newButton = makeButton(QStringLiteral("New"), "new", QString());
    auto* templateButton =
        makeButton(QStringLiteral("Template"), "tarvikflow", QStringLiteral("Load the default processing workflow"));
    auto* validate = makeButton(QStringLiteral("Validate"), "run", QString());
    runButton_ = makeButton(QStringLiteral("Run TarvikFlow"), "run", QStringLiteral("Execute the current validated workflow"));
    stopButton_ =
        makeButton(QStringLiteral("Stop"), "stop", QStringLiteral("Stop the currently running TarvikFlow operation"));
    // Stop is the inverse of the other buttons: setRunning enables it only for the length of a
    // run.
    stopButton_->setEnabled(false);
    runWithCatalogCheck_ = new QCheckBox(QStringLiteral("Run with Catalog"), this);
    runWithCatalogCheck_->setToolTip(QStringLiteral("Run the complete workflow with the Catalog tile engine. Changing "
                                                    "execution mode resets all node run states to Ready."));
    header->addWidget(newButton, 0, 0);
    header->addWidget(templateButton, 0, 1);
    header->addWidget(validate, 0, 2);
    header->addWidget(runButton_, 0, 3);
    header->addWidget(stopButton_, 0, 4);
    header->addWidget(runWithCatalogCheck_, 0, 5);
    // Takes columns 6 and 7 of row 0; the status legend takes the same two columns in row 1, so
    // both line up at the right.
    header->addWidget(
        legend(QStringLiteral("Tool family: <span style='color:#006d77'>\u25CF</span> input &nbsp; "
                              "<span style='color:#b64f00'>\u25CF</span> point-cloud processing &nbsp; "
                              "<span style='color:#633b91'>\u25CF</span> raster/terrain/canopy &nbsp; "
                              "<span style='color:#747326'>\u25CF</span> metrics/tables &nbsp; "
                              "<span style='color:#45b649'>\u25CF</span> trees/vector"),
               QStringLiteral("A tool is colored by its principal analytical product. Sequence is shown by the "
                              "numbered badge.")),
        0, 6, 1, 2);

    auto* fitArrange = new QWidget(this);
    auto* fitArrangeRow = new QHBoxLayout(fitArrange);
    fitArrangeRow->setContentsMargins(0, 0, 0, 0);
    fitArrangeRow->setSpacing(5);
    auto* fit = makeButton(QStringLiteral("Fit"), "full_extent", QString());
    auto* arrange = makeButton(QStringLiteral("Arrange"), "full_extent",
                               QStringLiteral("Arrange the tool boxes in columns following the flow, with equal "
                                              "space between them. This is also done when boxes or links are added or "
                                              "removed, and when a workflow is loaded."));
    arrange->setObjectName(QStringLiteral("TarvikFlowArrange"));
    fitArrangeRow->addWidget(fit);
    fitArrangeRow->addWidget(arrange);
    auto* pan = makeButton(QStringLiteral("Pan"), "pan",
                           QStringLiteral("Pan mode: drag the workflow canvas with the left mouse button. The middle "
                                          "mouse button always pans."));
    pan->setCheckable(true);
    auto* save = makeButton(QStringLiteral("Save..."), "save", QStringLiteral("Save this TarvikFlow workflow to a .tfw file"));
    auto* load =
        makeButton(QStringLiteral("Load..."), "open", QStringLiteral("Load a previously saved .tfw workflow file"));
    auto* openCatalog = makeButton(QStringLiteral("Open Catalog"), "catalog", QStringLiteral("Switch to the Catalog panel"));
    reportAfterRunCheck_ = new QCheckBox(QStringLiteral("Generate processing report after run"), this);
    reportAfterRunCheck_->setToolTip(
        QStringLiteral("Opt-in: automatically writes the processing report "
                       "(tarvikflow_and_catalog_processing_report.html and .pdf) into this run's output directory "
                       "after a successful run."));
    header->addWidget(fitArrange, 1, 0);
    header->addWidget(pan, 1, 1);
    header->addWidget(save, 1, 2);
    header->addWidget(load, 1, 3);
    header->addWidget(openCatalog, 1, 4);
    header->addWidget(reportAfterRunCheck_, 1, 5);
    header->addWidget(
        legend(QStringLiteral("Processing status: <span style='color:#e2b336'>\u25B6 Running</span> &nbsp; "
                              "<span style='color:#46c869'>\u2713 Success</span> &nbsp; "
                              "<span style='color:#eb4b4b'>! Failed</span>"),
               QStringLiteral("Node border and symbol show execution state: yellow = running, green = successful, "
                              "red = validation/execution failure")),
        1, 6, 1, 2);

    statusLabel_ = new QLabel(QStringLiteral("Ready"), this);
    statusLabel_->setObjectName(QStringLiteral("TarvikFlowProgressStatus"));
    statusLabel_->setToolTip(QStringLiteral("Current validation or execution progress"));
    statusLabel_->setWordWrap(true);
    statusLabel_->setMinimumHeight(34);
    statusLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->addWidget(statusLabel_, 2, 5, 1, 3);
    // Columns 0 to 4 hold the plain buttons and get one share each, columns 5 to 7 hold check
    // boxes, status and legends and get two. That makes 5 + 6 = 11 shares, so the long texts
    // receive more of the width.
    for (int column = 0; column < 8; ++column)
        header->setColumnStretch(column, column < 5 ? 1 : 2);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("TarvikFlowToolsSplitter"));
    // Together with the minimum widths of 145 and 260 this keeps both panes visible however far
    // the divider is dragged.
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(7);
    splitter->setToolTip(QStringLiteral("Drag the divider to resize the Tools pane."));
    auto* toolsPane = new QWidget(splitter);
    auto* toolsColumn = new QVBoxLayout(toolsPane);
    toolsColumn->setContentsMargins(7, 7, 7, 7);
    toolsColumn->addWidget(new QLabel(QStringLiteral("TOOLS"), toolsPane));
    toolSearch_ = new QLineEdit(toolsPane);
    toolSearch_->setPlaceholderText(QStringLiteral("Search tools..."));
    toolsColumn->addWidget(toolSearch_);
    toolList_ = new ToolListWidget(toolsPane);
    toolList_->setObjectName(QStringLiteral("TarvikFlowToolList"));
    toolList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    toolList_->setDragEnabled(true);
    toolList_->setAlternatingRowColors(false);
    toolList_->setToolTip(QStringLiteral(
        "Select one or multiple tools (Ctrl/Shift), then drag them together to the workflow canvas."));
    toolsColumn->addWidget(toolList_, 1);
    toolsPane->setMinimumWidth(145);
    view_ = new TarvikFlowView(splitter);
    view_->setMinimumWidth(260);
    view_->setToolTip(QStringLiteral(
        "Labeled circles are typed data ports. Select a node to show top/bottom connection handles. Use Pan to "
        "drag with the left button; the middle button always pans. Click empty canvas or Esc to cancel a "
        "connection."));
    splitter->addWidget(toolsPane);
    splitter->addWidget(view_);
    // Extra width from enlarging the window goes to the canvas; the tools pane keeps the width the
    // user gave it.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({280, 900});
    outer->addWidget(splitter, 1);

    // The canvas edits the graph itself and reports afterwards, so these handlers find the change
    // already made.
    view_->onGraphChanged = [this] { onCanvasGraphChanged(); };
    view_->onConnectionRejected = [this](const QString& reason) {
        setStatusText(QStringLiteral("Connection rejected: ") + reason);
    };
    view_->onNodeSelected = [this](std::uint32_t id) {
        // The page is about to be filled with another node. Committing first keeps edits on the
        // node being left. The test skips the commit when nothing is selected or the page belongs
        // to a different node.
        if (selectedNodeId_ != 0 && selectedNodeId_ == pageNodeId_)
            syncNodeFromPage();
        selectedNodeId_ = id;
        showToolProperties(id, false);
    };
    view_->onNodeDoubleClicked = [this](std::uint32_t id) { openNodeEditor(id); };
    // Lets the canvas look up a plug-in without knowing the plug-in manager. An id that is not
    // registered gives an empty optional, which the canvas has to handle.
    view_->findPlugin = [](const QString& id) -> std::optional<TarvikFlowPluginInfo> {
        const ProcessingPluginInfo* plugin = ProcessingPluginManager::instance().find(id);
        if (!plugin)
            return std::nullopt;
        return TarvikFlowPluginInfo{plugin->catalog, plugin->requiredBufferM, plugin->parameters};
    };
    connect(toolSearch_, &QLineEdit::textChanged, this, [this](const QString& text) { filterPalette(text); });

    connect(newButton, &QPushButton::clicked, this, [this] { newWorkflow(); });
    connect(templateButton, &QPushButton::clicked, this, [this] { loadDefaultTemplate(); });
    // The page is committed first, so the check covers values typed but not yet applied.
    connect(validate, &QPushButton::clicked, this, [this] {
        syncNodeFromPage();
        validateWorkflow();
    });
    connect(runButton_, &QPushButton::clicked, this, [this] {
        // A click that reaches a running editor must not start a second run
        // inside the first one's event loop.
        if (running_ || !runCallback)
            return;
        // Edits still on the page must be in the graph before the host reads it.
        syncNodeFromPage();
        validateWorkflow();
        // The run lasts exactly as long as runCallback: the editor unlocks as soon as it returns.
        // The host must therefore return only when the run has ended, and keep events flowing
        // meanwhile if Stop is to respond.
        setRunning(true);
        runCallback();
        setRunning(false);
    });
    // Only passes the request on. The editor stays locked until runCallback returns in the Run
    // handler, which is where running_ is cleared.
    connect(stopButton_, &QPushButton::clicked, this, [this] {
        setStatusText(QStringLiteral("Stopping TarvikFlow..."));
        if (stopCallback)
            stopCallback();
    });
    connect(runWithCatalogCheck_, &QCheckBox::toggled, this, [this](bool catalog) {
        resetRunStates();
        setStatusText(catalog ? QStringLiteral("Catalog mode selected: all nodes ready to run")
                              : QStringLiteral("Full-data mode selected: all nodes ready to run"));
        // The automatic output folder follows the run mode. The page is
        // committed first: reloading it would otherwise drop what was changed
        // on it and not yet committed, such as the files unticked on the
        // Input page, which OK would then no longer pass on.
        if (selectedNodeId_ != 0 && selectedNodeId_ == pageNodeId_)
            syncNodeFromPage();
        // With nothing selected the id is 0, which empties and hides the page.
        showToolProperties(selectedNodeId_, false);
        if (executionModeCallback)
            executionModeCallback(catalog);
    });
    connect(openCatalog, &QPushButton::clicked, this, [this] {
        if (showCatalogCallback)
            showCatalogCallback();
    });
    connect(fit, &QPushButton::clicked, this, [this] { fitView(); });
    // Arranging does not come through onCanvasGraphChanged, so this handler does that work itself:
    // it stores the signature, redraws the boxes at their new places and records the undo step.
    connect(arrange, &QPushButton::clicked, this, [this] {
        arrangeNodes();
        lastTopologySignature_ = topologySignature().toStdString();
        view_->rebuildScene();
        view_->fitAll();
        recordUndoStep();
        setStatusText(QStringLiteral("Tool boxes arranged"));
    });
    connect(pan, &QPushButton::toggled, this, [this](bool on) { view_->setPanMode(on); });
    connect(load, &QPushButton::clicked, this, [this] {
        loadChosenFile(QFileDialog::getOpenFileName(
            this, QStringLiteral("Load TarvikFlow Workflow"), QString(),
            QStringLiteral("TarvikFlow Workflow (*.tfw *.tarvikflow *.csv *.txt);;All Files (*.*)")));
    });
    // One shortcut per action: two on the same key sequence (the desktop's
    // Redo is often Ctrl+Shift+Z itself) would be ambiguous and neither fire.
    auto* undoKey = new QShortcut(this);
    // Takes all key sequences the platform binds to Undo, not just the first.
    undoKey->setKeys(QKeySequence::keyBindings(QKeySequence::Undo));
    // The keys work only while the focus is in the editor or one of its children, so other panels
    // keep their own undo.
    undoKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(undoKey, &QShortcut::activated, this, [this] { undo(); });
    QList<QKeySequence> redoKeys = QKeySequence::keyBindings(QKeySequence::Redo);
    const QKeySequence shiftZ(Qt::CTRL | Qt::SHIFT | Qt::Key_Z);
    if (!redoKeys.contains(shiftZ))
        redoKeys.append(shiftZ);
    auto* redoKey = new QShortcut(this);
    redoKey->setKeys(redoKeys);
    redoKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(redoKey, &QShortcut::activated, this, [this] { redo(); });
    // The page is committed before the file dialog opens, because saveToFile writes the graph as
    // it stands.
    connect(save, &QPushButton::clicked, this, [this] {
        syncNodeFromPage();
        saveChosenFile(QFileDialog::getSaveFileName(this, QStringLiteral("Save TarvikFlow Workflow"), QString(),
                                                    QStringLiteral("TarvikFlow Workflow (*.tfw);;All Files (*.*)")));
    });
    // Comes last because wiring the page needs the editor's other widgets in place only from here
    // on; the destructor takes the page down first.
    page_ = std::make_unique<FlowPropertiesPage>(this);
    wirePropertiesPage();
}

bool TarvikFlowEditor::loadChosenFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    if (loadFromFile(path))
        return true;
    QMessageBox::warning(this, QStringLiteral("TarvikFlow"),
                         QStringLiteral("Could not load the workflow. The file may be invalid or incompatible."));
    return false;
}

bool TarvikFlowEditor::saveChosenFile(QString path)
{
    if (path.isEmpty())
        return false;
    // "plan" becomes "plan.tfw". "plan.csv" is kept, and so is "site.v2", because anything after
    // the last dot counts as a suffix.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".tfw");
    if (saveToFile(path))
        return true;
    QMessageBox::warning(this, QStringLiteral("TarvikFlow"), QStringLiteral("Could not save the workflow."));
    return false;
}

// Can be called again at any time: the list is emptied first, so entries do not double. Each item
// adds itself to the list through its parent argument.
void TarvikFlowEditor::populatePalette()
{
    toolList_->clear();
    toolList_->setIconSize(QSize(20, 20));
    for (WorkflowTaskType type : kPaletteTools) {
        const auto number = static_cast<std::int32_t>(type);
        auto* item = new QListWidgetItem(tarvikFlowToolIcon(tarvikFlowToolCategory(number)),
                                         QString::fromUtf8(workflow_task_display_name(type)), toolList_);
        item->setToolTip(QString::fromUtf8(workflow_task_category(type)));
        // The drop on the canvas identifies the tool by this number, not by the displayed name.
        item->setData(kFlowTaskRole, number);
    }
    const QIcon pluginIcon = tarvikFlowToolIcon(QStringLiteral("plugin"));
    for (const ProcessingPluginInfo& plugin : tarvikWorkflowPalettePlugins()) {
        auto* item = new QListWidgetItem(pluginIcon, plugin.name, toolList_);
        item->setToolTip(QStringLiteral("Plugin Tools / ") + plugin.category + QLatin1Char('\n') + plugin.description);
        // All plug-ins share the one PluginTool type, so the id stored under the second role is
        // what tells them apart.
        item->setData(kFlowTaskRole, static_cast<std::int32_t>(WorkflowTaskType::PluginTool));
        item->setData(kFlowPluginIdRole, plugin.id);
    }
    toolList_->applyThemeColours();
    // New items start visible. A search text still in the field has to be applied again, or the
    // list would show everything.
    if (toolSearch_)
        filterPalette(toolSearch_->text());
}

void TarvikFlowEditor::refreshToolLists()
{
    populatePalette();
    if (!page_)
        return;
    // Tree-detection methods past the built-in ones came from plug-ins that
    // may be gone; nodes that chose one fall back to the first method.
    const int builtIn = static_cast<int>(tree_detection_methods().size());
    // The built-in methods take the first indexes of the combo box, so entries are removed from
    // the end until only those are left. With 3 built-in methods and 5 entries, indexes 4 and 3
    // go.
    QComboBox* methods = page_->treeMethod;
    {
        // Removing the selected entry changes the current index. Without the blocker that signal
        // would look like a user's choice and could be committed to the node shown.
        const QSignalBlocker block(methods);
        while (methods->count() > builtIn)
            methods->removeItem(methods->count() - 1);
    }
    // The ids are collected first so that marking downstream nodes, which works on the same graph,
    // starts after the loop over its nodes has ended.
    std::vector<std::uint32_t> reset;
    for (WorkflowNode& node : graph.nodes)
        if (node.type == WorkflowTaskType::TreeDetection && node.method == builtIn) {
            node.method = 0;
            reset.push_back(node.id);
        }
    for (const std::uint32_t id : reset)
        markDownstreamStale(id);
    // Reloads the page from the graph, so a method that was just reset is shown and not the old
    // selection.
    showToolProperties(selectedNodeId_, false);
    view_->refreshNodes();
}

void TarvikFlowEditor::filterPalette(const QString& text)
{
    for (int row = 0; row < toolList_->count(); ++row) {
        QListWidgetItem* item = toolList_->item(row);
        // Rows are hidden, not removed, so their stored tool data stays and clearing the search
        // brings them back without a rebuild.
        item->setHidden(!text.isEmpty() && !item->text().contains(text, Qt::CaseInsensitive));
    }
}

// There are three outcomes. A modal dialog reports whether it was accepted and the end of this
// method marks the node; the Clip editor is handed the id and takes over; everything else opens
// the properties window. Classification, Voxel Metrics and Clip nodes also use the properties
// window when the host has not bound their callback.
void TarvikFlowEditor::openNodeEditor(std::uint32_t nodeId)
{
    selectedNodeId_ = nodeId;
    // This pointer is used again after the dialogs close, so nodes must not be added to or removed
    // from the graph while one is open.
    WorkflowNode* node = graph.find_node(nodeId);
    if (!node) {
        showToolProperties(nodeId, true);
        return;
    }
    bool accepted = false;
    if (node->type == WorkflowTaskType::PixelModeling || node->type == WorkflowTaskType::AreaBasedModeling) {
        accepted = tarvikFlowModelingDialog(this, graph, *node);
    } else if ((node->type == WorkflowTaskType::Classification || node->type == WorkflowTaskType::VoxelMetrics) &&
               geometryVoxelPageCallback) {
        const QStringList attributes = pointAttributesCallback ? pointAttributesCallback() : QStringList();
        // Hides the page so that the node is not open in two editors at once.
        page_->window->hide();
        accepted = geometryVoxelPageCallback(*node, attributes);
    } else if (node->type == WorkflowTaskType::Contours) {
        accepted = tarvikEditContoursNode(this, *node, elevationUnit());
    } else if (node->type == WorkflowTaskType::Clip && editClipNodeCallback) {
        page_->window->hide();
        editClipNodeCallback(nodeId);
        return;
    } else {
        showToolProperties(nodeId, true);
        QWidget* window = page_->window;
        window->adjustSize();
        if (const QScreen* shown = screen()) {
            const QRect area = shown->availableGeometry();
            // At least 640 wide and 360 high, but the screen wins: 40 and 60 pixels stay free. On
            // an area of 1920 by 1040, a window 500 wide becomes 640 and cannot exceed 1880; on an
            // area 600 wide it becomes 560.
            const int width = std::min(std::max(window->width(), 640), area.width() - 40);
            const int height = std::min(std::max(window->sizeHint().height(), 360), area.height() - 60);
            window->resize(width, height);
            window->move(area.center() - QPoint(width / 2, height / 2));
        }
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    // A cancelled dialog ends here, so the node gets no edit mark and keeps its run state.
    if (!accepted)
        return;
    // The node's own results no longer match its settings.
    node->modified = true;
    node->run_state = 0;
    node->progress = 0.0f;
    // Validation repaints only when an error mark changed, so the refresh below is needed to show
    // the new run state.
    validateWorkflow();
    view_->refreshNodes();
}

// The early return also keeps a repeated text from the host. This matters because validation runs
// after nearly every change and often gives the same summary.
void TarvikFlowEditor::setStatusText(const QString& text)
{
    if (statusLabel_->text() == text)
        return;
    statusLabel_->setText(text);
    if (statusCallback)
        statusCallback(text);
}

QString TarvikFlowEditor::statusText() const
{
    return statusLabel_->text();
}

void TarvikFlowEditor::newWorkflow()
{
    if (running_) {
        setStatusText(QStringLiteral("Stop the running workflow before starting a new one"));
        return;
    }
    populatePalette();
    graph.clear();
    // Node ids from the old graph could match nodes of the next one. Clearing the selection and
    // the page's binding keeps a later commit from writing old values into an unrelated node.
    selectedNodeId_ = 0;
    unbindPage();
    view_->rebuildScene();
    setStatusText(QStringLiteral("New workflow"));
    resetUndoHistory();
}

// When neither file exists, the path beside the program is returned all the same, so the caller
// has to test for existence itself.
QString TarvikFlowEditor::defaultTemplatePath() const
{
    const QString relative = QStringLiteral("assets/tarvikflow/default_template.tfw");
    const QDir program(QCoreApplication::applicationDirPath());
    const QString beside = program.filePath(relative);
    if (QFileInfo::exists(beside))
        return beside;
    const QString installed = program.filePath(QStringLiteral("../share/tarvik/") + relative);
    return QFileInfo::exists(installed) ? installed : beside;
}

void TarvikFlowEditor::loadDefaultTemplate()
{
    if (running_) {
        setStatusText(QStringLiteral("Stop the running workflow before loading the template"));
        return;
    }
    populatePalette();
    graph.clear();
    std::string error;
    const QString path = defaultTemplatePath();
    const bool read = QFileInfo::exists(path) && graph.load(localPath(path), error);
    // Reached both when the file is missing and when it cannot be read. The graph is cleared again
    // so that the built-in chain does not mix with anything a failed load left.
    if (!read) {
        // No message: the built-in chain is the same default workflow.
        graph.clear();
        tarvikFlowBuildDefaultChain(graph);
    }
    arrangeNodes();
    // Records the layout as up to date. Otherwise the first box moved by hand would look like a
    // change of structure and be arranged away.
    lastTopologySignature_ = topologySignature().toStdString();
    markAllPending(graph);
    selectedNodeId_ = 0;
    unbindPage();
    // Applies only to a template read from the file; the built-in chain is used as it was built.
    if (read)
        applyReusableInputs();
    // The old boxes refer to nodes that no longer exist, so the scene is rebuilt before
    // validation, which may repaint it, and before the view is fitted to the new boxes.
    view_->rebuildScene();
    validateWorkflow();
    view_->fitAll();
    // Done last so that the undo baseline holds the graph arranged and with its validation marks.
    resetUndoHistory();
}

bool TarvikFlowEditor::loadFromFile(const QString& path)
{
    if (running_) {
        setStatusText(QStringLiteral("Stop the running workflow before loading another one"));
        return false;
    }
    std::string error;
    if (!graph.load(localPath(path), error)) {
        setStatusText(QStringLiteral("Load failed: ") + QString::fromStdString(error));
        return false;
    }
    // The notice goes to the host only. The status line would not keep it, since validation below
    // writes its own result there.
    if (!graph.load_notice.empty() && statusCallback)
        statusCallback(QString::fromStdString(graph.load_notice));
    // Switched on for every loaded node, whatever the file says.
    for (WorkflowNode& node : graph.nodes)
        node.show_final_product = true;
    // Retired nodes go before the layout, so they leave no gaps in the columns and are not part of
    // the signature.
    const int removed = tarvikFlowRemoveRetiredNodes(graph);
    selectedNodeId_ = 0;
    unbindPage();
    arrangeNodes();
    lastTopologySignature_ = topologySignature().toStdString();
    applyReusableInputs();
    view_->rebuildScene();
    validateWorkflow();
    view_->fitAll();
    // Has to follow the load, because it also looks through the new graph for tree nodes on a
    // method that is no longer offered.
    refreshToolLists();
    // Set after validation, which would otherwise replace this text with its own summary.
    if (removed > 0)
        setStatusText(QStringLiteral("Loaded workflow; removed %1 retired modeling/resource node(s)").arg(removed));
    // Undo cannot lead back into the workflow that was open before.
    resetUndoHistory();
    return true;
}

// Writes the graph only. Edits still on the properties page are not included unless the caller
// commits them first, as the Save button does.
bool TarvikFlowEditor::saveToFile(const QString& path)
{
    std::string error;
    if (!graph.save(localPath(path), error)) {
        setStatusText(QStringLiteral("Save failed: ") + QString::fromStdString(error));
        return false;
    }
    setStatusText(QStringLiteral("Saved ") + QFileInfo(path).fileName());
    return true;
}

// onCanvasGraphChanged takes true to mean that node values changed and reloads the page.
bool TarvikFlowEditor::applyReusableInputs()
{
    return tarvikFlowApplyReusableInputs(graph);
}

// Both pointers may be null. When given, they are written for a valid graph too, so a caller
// should go by the return value.
bool TarvikFlowEditor::validateNodeInputs(std::string* error, std::uint32_t* nodeId)
{
    std::string message;
    std::uint32_t id = 0;
    const bool valid = tarvikFlowValidateNodeInputs(graph, message, id);
    if (error)
        *error = message;
    if (nodeId)
        *nodeId = id;
    return valid;
}

// At most one node carries an error mark, the first failure the check reports. If node 3 failed
// before and node 5 fails now, the loop clears 3 and marks 5, and a single repaint shows both
// changes.
void TarvikFlowEditor::validateWorkflow()
{
    std::string error;
    std::uint32_t failing = 0;
    const bool valid = validateNodeInputs(&error, &failing);
    bool marksChanged = false;
    for (WorkflowNode& node : graph.nodes) {
        const bool wanted = !valid && node.id == failing;
        const std::string text = wanted ? error : std::string();
        // The text is compared as well, because the same node can go on failing for a different
        // reason.
        if (node.config_error != wanted || node.config_error_text != text) {
            node.config_error = wanted;
            node.config_error_text = text;
            marksChanged = true;
        }
    }
    if (marksChanged)
        repaintGraph();
    // Never clickable while a run is active, whatever the check says.
    runButton_->setEnabled(valid && !running_);
    setStatusText(valid ? QString::fromStdString(tarvikFlowValidSummary(graph))
                        : QStringLiteral("Invalid: ") + QString::fromStdString(error));
}

void TarvikFlowEditor::resetUndoHistory()
{
    undoStack_.clear();
    redoStack_.clear();
    // The baseline is the state the next recorded step will push, so it has to be a copy of the
    // graph as it is now.
    undoBaseline_ = graph;
    hasUndoBaseline_ = true;
}

// Called after a change, when the graph already holds the new state, so what it pushes is the
// baseline from before. With baseline A and graph B, A goes on the stack and B becomes the
// baseline; a further change to C then pushes B.
void TarvikFlowEditor::recordUndoStep()
{
    // Restoring a snapshot reloads the page and validates. Nothing that triggers may count as a
    // new step.
    if (restoringSnapshot_)
        return;
    if (!hasUndoBaseline_) {
        resetUndoHistory();
        return;
    }
    undoStack_.push_back(undoBaseline_);
    if (undoStack_.size() > kUndoLimit)
        undoStack_.erase(undoStack_.begin());
    undoBaseline_ = graph;
    // A new change starts a new line of history, so the undone states no longer follow from it.
    redoStack_.clear();
}

// Undo and redo are the same step with the two stacks exchanged.
void TarvikFlowEditor::undo()
{
    stepHistory(undoStack_, redoStack_, QStringLiteral("Stop the running workflow before undoing changes"),
                QStringLiteral("Nothing to undo"), QStringLiteral("TarvikFlow change undone"));
}

void TarvikFlowEditor::redo()
{
    stepHistory(redoStack_, undoStack_, QStringLiteral("Stop the running workflow before redoing changes"),
                QStringLiteral("Nothing to redo"), QStringLiteral("TarvikFlow change redone"));
}

void TarvikFlowEditor::stepHistory(std::vector<WorkflowGraph>& from, std::vector<WorkflowGraph>& to,
                                   const QString& whileRunning, const QString& nothing, const QString& done)
{
    // A run writes node states into the graph and the canvas boxes point
    // into it: swapping it mid-run would lose those states or worse.
    if (running_) {
        setStatusText(whileRunning);
        return;
    }
    // Tested before anything is pushed, so a key press with an empty history leaves both stacks as
    // they were.
    if (from.empty()) {
        setStatusText(nothing);
        return;
    }
    // Only a recorded step trims the history; a redo may grow it past that.
    to.push_back(undoBaseline_);
    // Undo with A and B on the stack and baseline C has just put C on the redo stack; B is now
    // taken off and restored, leaving A. The snapshot is a local object, so it outlives its
    // removal from the stack.
    const WorkflowGraph snapshot = std::move(from.back());
    from.pop_back();
    restoreSnapshot(snapshot);
    // Taken from the graph and not from the snapshot, so it includes the marks that validation has
    // just set.
    undoBaseline_ = graph;
    hasUndoBaseline_ = true;
    setStatusText(done);
}

void TarvikFlowEditor::restoreSnapshot(const WorkflowGraph& snapshot)
{
    // Stays set until the page and the validation are done, so that recordUndoStep ignores
    // whatever they set off.
    restoringSnapshot_ = true;
    // The boxes point into the graph's nodes: clear them before the copy.
    view_->setGraph(nullptr);
    graph = snapshot;
    selectedNodeId_ = 0;
    view_->setGraph(&graph);
    // The restored boxes keep their saved places: with the signature up to date, the next move by
    // hand does not cause a new layout.
    lastTopologySignature_ = topologySignature().toStdString();
    // The page shows the restored values of its node, or nothing when the
    // node is gone.
    const std::uint32_t shown = pageNodeId_;
    if (shown != 0 && graph.find_node(shown)) {
        selectedNodeId_ = shown;
        showToolProperties(shown, false);
    } else {
        unbindPage();
    }
    // The snapshot carries the error marks of its own time, so they are worked out again, along
    // with the Run button and the status line.
    validateWorkflow();
    restoringSnapshot_ = false;
}

// Changes positions in the graph only. The canvas shows them once the caller has rebuilt the
// scene.
void TarvikFlowEditor::arrangeNodes()
{
    tarvikFlowArrangeNodes(graph);
}

QString TarvikFlowEditor::topologySignature() const
{
    // Compared only for equality, to tell a change of boxes or links from a box that was merely
    // moved.
    return QString::fromStdString(tarvikFlowTopologySignature(graph));
}

void TarvikFlowEditor::markDownstreamStale(std::uint32_t nodeId)
{
    tarvikFlowMarkDownstreamStale(graph, nodeId);
    view_->refreshNodes();
}

// Locks the canvas, palette, buttons and page, because the run writes into the graph the user
// would otherwise be editing. Both edges of a run go through here.
void TarvikFlowEditor::setRunning(bool running)
{
    running_ = running;
    view_->setEnabled(!running);
    toolList_->setEnabled(!running);
    // The search covers nested children, so the check boxes for the run mode and the report are
    // frozen too. Buttons on the page are left out: enabling them one by one would overwrite their
    // own enabled states, so their window is switched as a whole.
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        if (button != stopButton_ && !page_->window->isAncestorOf(button))
            button->setEnabled(!running);
    page_->window->setEnabled(!running);
    stopButton_->setEnabled(running);
    // The loop has just enabled Run along with the rest, so it is set again from the check.
    // validateNodeInputs is used and not validateWorkflow, which would replace the run's last
    // message in the status line.
    if (!running) {
        std::string error;
        runButton_->setEnabled(validateNodeInputs(&error));
    }
}

bool TarvikFlowEditor::runWithCatalog() const
{
    // Answers false as long as the check box does not exist.
    return runWithCatalogCheck_ && runWithCatalogCheck_->isChecked();
}

bool TarvikFlowEditor::generateReportAfterRun() const
{
    return reportAfterRunCheck_ && reportAfterRunCheck_->isChecked();
}

void TarvikFlowEditor::repaintGraph()
{
    if (!view_)
        return;
    view_->flowScene()->update();
    view_->viewport()->update();
    // update() only queues a paint for the event loop, while repaint() draws at once, so node
    // progress appears even when a run keeps the loop busy.
    view_->viewport()->repaint();
}

void TarvikFlowEditor::fitView()
{
    view_->fitAll();
}

// Clears run results and edit marks but not the error marks, which belong to validation.
void TarvikFlowEditor::resetRunStates()
{
    for (WorkflowNode& node : graph.nodes) {
        node.run_state = 0;
        node.progress = 0.0f;
        node.modified = false;
        node.needs_update = false;
    }
    view_->rebuildScene();
}

void TarvikFlowEditor::onCanvasGraphChanged()
{
    // Comes first, so the steps below cannot reload or commit a page whose node is gone.
    if (pageNodeId_ != 0 && !graph.find_node(pageNodeId_))
        unbindPage(); // its node was deleted on the canvas
    // The inputs are applied in any case, since the call stands before the selection test. The
    // page is reloaded only if that changed something and a node is selected.
    if (applyReusableInputs() && selectedNodeId_ != 0)
        showToolProperties(selectedNodeId_, false);
    const std::string signature = topologySignature().toStdString();
    if (signature != lastTopologySignature_ && !running_) {
        // Boxes or links were added or removed: the boxes are laid out in
        // their columns again, as the Arrange button does, so the flow keeps
        // its even spacing. A box only moved by hand keeps its place.
        arrangeNodes();
        lastTopologySignature_ = signature;
        // The change may be reported from inside a box's own event handler, and a rebuild there
        // would delete that box while its code is still running. The editor is the timer's
        // context, so the call is dropped if the editor goes first.
        QTimer::singleShot(0, this, [this] { view_->rebuildScene(); });
    }
    // Recorded after the layout, so one undo takes back both the change and the new arrangement.
    // It is not queued like the validation: each reported change becomes its own step.
    recordUndoStep();
    // Several changes in one turn of the event loop cause one validation.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    // Inputs are applied again because further changes may have arrived since this was queued. The
    // flag is cleared first, so a change made from here on queues a new check.
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        applyReusableInputs();
        validateWorkflow();
    });
}

} // namespace tarvik
