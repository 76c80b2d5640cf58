// The editor's side of the metric tool rows: the "Returns used" handlers, the
// custom metric box, the group and strata dialogs, the custom metric designer
// and the metric library files.

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "editor/flow_editor.h"
#include "editor/flow_metric_dialogs.h"
#include "editor/flow_metric_logic.h"
#include "editor/flow_properties_page.h"
#include "metrics/cloud_metrics_params.h"

namespace tarvik {

// Call it once per page, after page_ exists: connections to lambdas add up, so a second call would
// run every handler twice. The window is the context object, so the connections end with it.
void TarvikFlowEditor::wireMetricRows()
{
    FlowPropertiesPage& page = *page_;
    QWidget* window = page.window;
    // "Returns used" reaches the record at once, then the whole page follows.
    connect(page.cloudRows.returns, &QComboBox::currentIndexChanged, window, [this](int index) {
        // Filling the boxes changes the index as well; without this test a half-loaded page could
        // be written back into the node.
        if (pageLoading_)
            return;
        // Null when the page shows another type of node, so the cloud box cannot write into a grid
        // record.
        if (WorkflowNode* node = shownNode(WorkflowTaskType::CloudMetrics))
            node->cloud_metrics.return_filter = index;
        syncNodeFromPage();
    });
    connect(page.gridRows.returns, &QComboBox::currentIndexChanged, window, [this](int index) {
        if (pageLoading_)
            return;
        if (WorkflowNode* node = shownNode(WorkflowTaskType::GridMetrics))
            node->grid_metrics.return_filter = index;
        syncNodeFromPage();
    });
    // Replacing the text from code emits this signal too, so the designer and the library loader
    // also pass through here.
    connect(page.customMetricText, &QPlainTextEdit::textChanged, window, [this] { syncNodeFromPage(); });
    connect(page.cloudRows.metricGroups, &QPushButton::clicked, window, [this] { editCloudMetricGroups(); });
    connect(page.gridRows.metricGroups, &QPushButton::clicked, window, [this] { editGridMetricGroups(); });
    connect(page.cloudRows.strataButton, &QPushButton::clicked, window, [this] { configureCloudStrata(); });
    connect(page.gridRows.strataButton, &QPushButton::clicked, window, [this] { configureGridStrata(); });
    connect(page.cloudRows.customMetrics, &QPushButton::clicked, window, [this] { openCloudMetricDesigner(); });
    connect(page.gridRows.customMetrics, &QPushButton::clicked, window, [this] { openGridMetricDesigner(); });
    connect(page.loadMetricLibraryButton, &QPushButton::clicked, window, [this] { loadMetricLibrary(); });
    connect(page.saveMetricLibraryButton, &QPushButton::clicked, window, [this] { saveMetricLibrary(); });
}

WorkflowNode* TarvikFlowEditor::shownNode(WorkflowTaskType type)
{
    // The selection and the page can name different nodes for a moment. An edit is accepted only
    // when both agree, or it would land in a node whose values are not on the page.
    if (selectedNodeId_ == 0 || pageNodeId_ != selectedNodeId_)
        return nullptr;
    WorkflowNode* node = graph.find_node(selectedNodeId_);
    // A null answer is normal for callers, which then leave without doing anything.
    return node && node->type == type ? node : nullptr;
}

void TarvikFlowEditor::editMetricGroups(WorkflowTaskType type)
{
    WorkflowNode* node = shownNode(type);
    if (!node)
        return;
    const bool grid = type == WorkflowTaskType::GridMetrics;
    // A reference into the node, so the dialog gets the node's own settings and nothing has to be
    // copied back after it is accepted.
    MetricGroupSettings& groups = grid ? node->grid_metrics.metric_groups : node->cloud_metrics.metric_groups;
    if (!tarvikFlowMetricGroupsDialog(this, grid, groups))
        return;
    // Accepted, changed or not: the node's results are no longer trusted.
    markDownstreamStale(node->id);
    validateWorkflow();
}

void TarvikFlowEditor::editCloudMetricGroups()
{
    editMetricGroups(WorkflowTaskType::CloudMetrics);
}

void TarvikFlowEditor::editGridMetricGroups()
{
    editMetricGroups(WorkflowTaskType::GridMetrics);
}

void TarvikFlowEditor::configureStrata(WorkflowTaskType type)
{
    WorkflowNode* node = shownNode(type);
    if (!node)
        return;
    const bool grid = type == WorkflowTaskType::GridMetrics;
    // Also a reference into the node; when the dialog is not accepted, the method leaves before
    // marking anything stale.
    std::vector<HeightStratum>& strata = grid ? node->grid_metrics.strata : node->cloud_metrics.strata;
    if (!tarvikFlowStrataDialog(this, grid ? QStringLiteral("Grid Metrics - Height Strata")
                                           : QStringLiteral("Cloud Metrics - Height Strata"),
                                strata))
        return;
    markDownstreamStale(node->id);
    validateWorkflow();
    if (!grid)
        syncNodeFromPage();
}

void TarvikFlowEditor::configureCloudStrata()
{
    configureStrata(WorkflowTaskType::CloudMetrics);
}

void TarvikFlowEditor::configureGridStrata()
{
    configureStrata(WorkflowTaskType::GridMetrics);
}

void TarvikFlowEditor::openMetricDesigner(const QString& context)
{
    // The type of the node is not tested here; the context string alone tells the designer which
    // tool it works for. Without a callback the button does nothing.
    if (selectedNodeId_ == 0 || !graph.find_node(selectedNodeId_) || !metricDesignerCallback)
        return;
    // Captures nothing, so it stays usable wherever the designer keeps it. A refused expression is
    // explained through the error argument.
    const MetricValidator validator = [](const std::string& name, const std::string& expression, std::string& error) {
        return validate_custom_metric(MetricDefinition{name, expression}, error);
    };
    QPlainTextEdit* box = page_->customMetricText;
    // The returned text replaces the whole box, so a callback whose user cancels must return the
    // text it was given; an empty answer would wipe the metrics.
    box->setPlainText(metricDesignerCallback(this, context, box->toPlainText(), validator));
    syncNodeFromPage();
}

void TarvikFlowEditor::openCloudMetricDesigner()
{
    openMetricDesigner(QStringLiteral("CloudMetrics"));
}

void TarvikFlowEditor::openGridMetricDesigner()
{
    openMetricDesigner(QStringLiteral("GridMetrics"));
}

void TarvikFlowEditor::loadMetricLibrary()
{
    const QString folder = tarvikFlowMetricLibraryFolder();
    // Created beforehand so that the file dialog has an existing folder to open in.
    QDir().mkpath(folder);
    // A cancelled dialog gives an empty path, which loadMetricLibraryFile turns down without a
    // warning.
    loadMetricLibraryFile(QFileDialog::getOpenFileName(
        this, QStringLiteral("Load custom metric library"), folder,
        QStringLiteral("Tarvik metric definitions (*.tkmetrics *.txt);;All Files (*.*)")));
}

void TarvikFlowEditor::saveMetricLibrary()
{
    const QString folder = tarvikFlowMetricLibraryFolder();
    QDir().mkpath(folder);
    // Cancelling gives an empty path here too, and nothing is written.
    saveMetricLibraryFile(QFileDialog::getSaveFileName(
        this, QStringLiteral("Save custom metrics to library or share"),
        QDir(folder).filePath(QStringLiteral("custom_metrics.tkmetrics")),
        QStringLiteral("Tarvik metric definitions (*.tkmetrics);;Text file (*.txt)")));
}

bool TarvikFlowEditor::loadMetricLibraryFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    QString text;
    // Read into a local text first, so a file that cannot be read leaves the box as it was.
    if (!tarvikFlowReadMetricLibrary(path, text)) {
        QMessageBox::warning(this, QStringLiteral("Metric library"),
                             QStringLiteral("Could not read the selected metric file."));
        return false;
    }
    // The loaded metrics replace those in the box; they are not appended.
    page_->customMetricText->setPlainText(text);
    syncNodeFromPage();
    return true;
}

bool TarvikFlowEditor::saveMetricLibraryFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    QString error;
    // The path first goes through tarvikFlowMetricLibraryFileName, so the file written may be
    // named differently from the path passed in. The text comes from the box, not from the node.
    if (!tarvikFlowWriteMetricLibrary(tarvikFlowMetricLibraryFileName(path), page_->customMetricText->toPlainText(),
                                      error)) {
        QMessageBox::warning(this, QStringLiteral("Metric library"), QStringLiteral("Could not save the metric file."));
        return false;
    }
    syncNodeFromPage();
    return true;
}

} // namespace tarvik
