#include "editor/flow_editor.h"

#include <filesystem>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidgetItem>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "editor/flow_arrangement.h"
#include "editor/flow_look.h"
#include "editor/flow_validation.h"
#include "editor/flow_view.h"
#include "editor/tool_list_widget.h"

namespace tarvik {

namespace {

constexpr std::int32_t kPending = 1;

std::filesystem::path localPath(const QString& path)
{
    return std::filesystem::path(path.toStdU16String());
}

void markAllPending(WorkflowGraph& graph)
{
    for (WorkflowNode& node : graph.nodes) {
        node.run_state = kPending;
        node.progress = 0.0f;
    }
}

// The tools the palette offers, grouped as a workflow reads: inputs, point
// preparation, terrain, canopy and trees, metrics, terrain analysis.
const WorkflowTaskType kPaletteTools[] = {
    WorkflowTaskType::InputLas,          WorkflowTaskType::InputVector,
    WorkflowTaskType::NoiseRemoval,      WorkflowTaskType::HomogenizeDensity,
    WorkflowTaskType::GroundFiltering,   WorkflowTaskType::Dtm,
    WorkflowTaskType::HeightNormalization, WorkflowTaskType::Clip,
    WorkflowTaskType::Classification,    WorkflowTaskType::Chm,
    WorkflowTaskType::CanopyGap,         WorkflowTaskType::TreeDetection,
    WorkflowTaskType::TreeMetrics,       WorkflowTaskType::CloudMetrics,
    WorkflowTaskType::GridMetrics,       WorkflowTaskType::VoxelMetrics,
    WorkflowTaskType::Slope,             WorkflowTaskType::Aspect,
    WorkflowTaskType::Hillshade,         WorkflowTaskType::Curvature,
    WorkflowTaskType::ProfileCurvature,  WorkflowTaskType::PlanCurvature,
    WorkflowTaskType::Roughness,         WorkflowTaskType::TerrainRuggedness,
    WorkflowTaskType::TopographicPosition, WorkflowTaskType::Landforms,
    WorkflowTaskType::RelativeElevation, WorkflowTaskType::Contours,
};

} // namespace

TarvikFlowEditor::TarvikFlowEditor(QWidget* parent) : QWidget(parent)
{
    buildUi();
    populatePalette();
    view_->setGraph(&graph);
    loadDefaultTemplate();
}

TarvikFlowEditor::~TarvikFlowEditor()
{
    // The canvas points into the graph, which goes before the child widgets.
    if (view_)
        view_->setGraph(nullptr);
}

void TarvikFlowEditor::buildUi()
{
    auto* outer = new QVBoxLayout(this);
    auto* header = new QGridLayout();
    outer->addLayout(header);

    auto* validate = new QPushButton(QStringLiteral("Validate"), this);
    runButton_ = new QPushButton(QStringLiteral("Run TarvikFlow"), this);
    runButton_->setToolTip(QStringLiteral("Execute the current validated workflow"));
    stopButton_ = new QPushButton(QStringLiteral("Stop"), this);
    stopButton_->setToolTip(QStringLiteral("Stop the currently running TarvikFlow operation"));
    stopButton_->setEnabled(false);
    runWithCatalogCheck_ = new QCheckBox(QStringLiteral("Run with Catalog"), this);
    runWithCatalogCheck_->setToolTip(QStringLiteral("Run the complete workflow with the Catalog tile engine. Changing "
                                                    "execution mode resets all node run states to Ready."));
    header->addWidget(validate, 0, 0);
    header->addWidget(runButton_, 0, 1);
    header->addWidget(stopButton_, 0, 2);
    header->addWidget(runWithCatalogCheck_, 0, 3);

    auto* fitArrange = new QWidget(this);
    auto* fitArrangeRow = new QHBoxLayout(fitArrange);
    fitArrangeRow->setContentsMargins(0, 0, 0, 0);
    fitArrangeRow->setSpacing(5);
    auto* fit = new QPushButton(QStringLiteral("Fit"), fitArrange);
    auto* arrange = new QPushButton(QStringLiteral("Arrange"), fitArrange);
    arrange->setObjectName(QStringLiteral("TarvikFlowArrange"));
    arrange->setToolTip(QStringLiteral("Arrange the tool boxes in columns following the flow, with equal space "
                                       "between them. This is also done when a workflow is loaded."));
    fitArrangeRow->addWidget(fit);
    fitArrangeRow->addWidget(arrange);
    auto* openCatalog = new QPushButton(QStringLiteral("Open Catalog"), this);
    openCatalog->setToolTip(QStringLiteral("Switch to the Catalog panel"));
    reportAfterRunCheck_ = new QCheckBox(QStringLiteral("Generate processing report after run"), this);
    reportAfterRunCheck_->setToolTip(
        QStringLiteral("Opt-in: automatically writes the processing report "
                       "(tarvikflow_and_catalog_processing_report.html and .pdf) into this run's output directory "
                       "after a successful run."));
    header->addWidget(fitArrange, 1, 0);
    header->addWidget(openCatalog, 1, 1);
    header->addWidget(reportAfterRunCheck_, 1, 2, 1, 2);

    statusLabel_ = new QLabel(QStringLiteral("Ready"), this);
    statusLabel_->setObjectName(QStringLiteral("TarvikFlowProgressStatus"));
    statusLabel_->setToolTip(QStringLiteral("Current validation or execution progress"));
    statusLabel_->setWordWrap(true);
    statusLabel_->setMinimumHeight(34);
    statusLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->addWidget(statusLabel_, 2, 0, 1, 4);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("TarvikFlowToolsSplitter"));
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(7);
    toolList_ = new ToolListWidget(splitter);
    toolList_->setObjectName(QStringLiteral("TarvikFlowToolList"));
    toolList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    toolList_->setDragEnabled(true);
    toolList_->setToolTip(QStringLiteral(
        "Select one or multiple tools (Ctrl/Shift), then drag them together to the workflow canvas."));
    toolList_->setMinimumWidth(145);
    view_ = new TarvikFlowView(splitter);
    view_->setMinimumWidth(260);
    splitter->addWidget(toolList_);
    splitter->addWidget(view_);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({280, 900});
    outer->addWidget(splitter, 1);

    view_->onGraphChanged = [this] { onCanvasGraphChanged(); };
    view_->onConnectionRejected = [this](const QString& reason) {
        setStatusText(QStringLiteral("Connection rejected: ") + reason);
    };
    view_->onNodeSelected = [this](std::uint32_t id) { selectedNodeId_ = id; };

    connect(validate, &QPushButton::clicked, this, [this] { validateWorkflow(); });
    connect(runButton_, &QPushButton::clicked, this, [this] {
        // A click that reaches a running editor must not start a second run
        // inside the first one's event loop.
        if (running_ || !runCallback)
            return;
        validateWorkflow();
        setRunning(true);
        runCallback();
        setRunning(false);
    });
    connect(stopButton_, &QPushButton::clicked, this, [this] {
        setStatusText(QStringLiteral("Stopping TarvikFlow..."));
        if (stopCallback)
            stopCallback();
    });
    connect(runWithCatalogCheck_, &QCheckBox::toggled, this, [this](bool catalog) {
        resetRunStates();
        setStatusText(catalog ? QStringLiteral("Catalog mode selected: all nodes ready to run")
                              : QStringLiteral("Full-data mode selected: all nodes ready to run"));
        if (executionModeCallback)
            executionModeCallback(catalog);
    });
    connect(openCatalog, &QPushButton::clicked, this, [this] {
        if (showCatalogCallback)
            showCatalogCallback();
    });
    connect(fit, &QPushButton::clicked, this, [this] { fitView(); });
    connect(arrange, &QPushButton::clicked, this, [this] {
        arrangeNodes();
        lastTopologySignature_ = topologySignature().toStdString();
        view_->rebuildScene();
        view_->fitAll();
        setStatusText(QStringLiteral("Tool boxes arranged"));
    });
}

void TarvikFlowEditor::populatePalette()
{
    toolList_->clear();
    for (WorkflowTaskType type : kPaletteTools) {
        const auto number = static_cast<std::int32_t>(type);
        auto* item = new QListWidgetItem(tarvikFlowToolIcon(tarvikFlowToolCategory(number)),
                                         QString::fromUtf8(workflow_task_display_name(type)), toolList_);
        item->setData(kFlowTaskRole, number);
        item->setData(kFlowPluginIdRole, QString());
        item->setForeground(tarvikFlowTaskColor(number));
    }
}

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
    selectedNodeId_ = 0;
    view_->rebuildScene();
    setStatusText(QStringLiteral("New workflow"));
}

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
    if (!read) {
        // No message: the built-in chain is the same default workflow.
        graph.clear();
        tarvikFlowBuildDefaultChain(graph);
    }
    arrangeNodes();
    lastTopologySignature_ = topologySignature().toStdString();
    markAllPending(graph);
    selectedNodeId_ = 0;
    if (read)
        applyReusableInputs();
    view_->rebuildScene();
    validateWorkflow();
    view_->fitAll();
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
    if (!graph.load_notice.empty() && statusCallback)
        statusCallback(QString::fromStdString(graph.load_notice));
    for (WorkflowNode& node : graph.nodes)
        node.show_final_product = true;
    const int removed = tarvikFlowRemoveRetiredNodes(graph);
    selectedNodeId_ = 0;
    arrangeNodes();
    lastTopologySignature_ = topologySignature().toStdString();
    view_->rebuildScene();
    applyReusableInputs();
    view_->rebuildScene();
    validateWorkflow();
    view_->fitAll();
    if (removed > 0)
        setStatusText(QStringLiteral("Loaded workflow; removed %1 retired modeling/resource node(s)").arg(removed));
    return true;
}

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

bool TarvikFlowEditor::applyReusableInputs()
{
    return tarvikFlowApplyReusableInputs(graph);
}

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

void TarvikFlowEditor::validateWorkflow()
{
    std::string error;
    std::uint32_t failing = 0;
    const bool valid = validateNodeInputs(&error, &failing);
    bool marksChanged = false;
    for (WorkflowNode& node : graph.nodes) {
        const bool wanted = !valid && node.id == failing;
        const std::string text = wanted ? error : std::string();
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

void TarvikFlowEditor::arrangeNodes()
{
    tarvikFlowArrangeNodes(graph);
}

QString TarvikFlowEditor::topologySignature() const
{
    return QString::fromStdString(tarvikFlowTopologySignature(graph));
}

void TarvikFlowEditor::markDownstreamStale(std::uint32_t nodeId)
{
    tarvikFlowMarkDownstreamStale(graph, nodeId);
    view_->refreshNodes();
}

void TarvikFlowEditor::setRunning(bool running)
{
    running_ = running;
    view_->setEnabled(!running);
    toolList_->setEnabled(!running);
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        if (button != stopButton_)
            button->setEnabled(!running);
    stopButton_->setEnabled(running);
    if (!running) {
        std::string error;
        runButton_->setEnabled(validateNodeInputs(&error));
    }
}

bool TarvikFlowEditor::runWithCatalog() const
{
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
    view_->viewport()->repaint();
}

void TarvikFlowEditor::fitView()
{
    view_->fitAll();
}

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
    applyReusableInputs();
    validateWorkflow();
    const std::string signature = topologySignature().toStdString();
    if (signature == lastTopologySignature_ || running_)
        return;
    lastTopologySignature_ = signature;
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        view_->rebuildScene();
    });
}

} // namespace tarvik
