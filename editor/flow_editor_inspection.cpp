// Self-inspection of the editor for the program's built-in checks: they
// drive the editor without a user and ask whether its pages are complete and
// behave as they must. Every answer is a verdict; the editor stays usable.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>

#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_view.h"

namespace tarvik {

namespace {

// Whether any row of the form with this label is shown.
bool labelledRowShown(const QFormLayout* form, const QString& label)
{
    for (int row = 0; row < form->rowCount(); ++row) {
        const QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
        const auto* text = item ? qobject_cast<const QLabel*>(item->widget()) : nullptr;
        if (text && text->text() == label && form->isRowVisible(row))
            return true;
    }
    return false;
}

bool grabWindow(QWidget* window, const QString& pngPath)
{
    QApplication::processEvents();
    return window->grab().save(pngPath, "PNG");
}

const WorkflowNode* firstNodeOf(const WorkflowGraph& graph, std::initializer_list<WorkflowTaskType> types)
{
    for (const WorkflowNode& node : graph.nodes)
        for (const WorkflowTaskType type : types)
            if (node.type == type)
                return &node;
    return nullptr;
}

} // namespace

bool TarvikFlowEditor::checkNodeTextSurvivesClear(std::uint32_t nodeId)
{
    const WorkflowNode* node = graph.find_node(nodeId);
    if (!node || node->polygon_file.empty())
        return false;
    const std::string path = node->polygon_file;
    // Without an edit backup a commit must not write the path field.
    editBackupValid_ = false;
    editBackupNodeId_ = 0;
    page_->filePath->clear();
    syncNodeFromPage();
    node = graph.find_node(nodeId);
    return node && node->polygon_file == path;
}

bool TarvikFlowEditor::capturePaletteScreenshots(const QString& pngPath)
{
    loadDefaultTemplate();
    const WorkflowNode* input = firstNodeOf(graph, {WorkflowTaskType::InputLas});
    if (!input)
        return false;
    showToolProperties(input->id, true);
    FlowPropertiesPage& page = *page_;
    const bool rows = labelledRowShown(page.form, QStringLiteral("Input sources")) &&
                      !labelledRowShown(page.form, QStringLiteral("Resolution")) &&
                      !labelledRowShown(page.form, QStringLiteral("Method")) &&
                      !labelledRowShown(page.form, QStringLiteral("Polygon/vector input")) &&
                      !labelledRowShown(page.form, QStringLiteral("Output directory"));
    bool noImport = true;
    for (const QPushButton* button : page.window->findChildren<QPushButton*>())
        if (button->text().contains(QStringLiteral("Import")))
            noImport = false;
    const int sources = page.sourcesList->count();
    if (sources > 0) {
        page.sourcesList->item(0)->setCheckState(Qt::Unchecked);
        syncNodeFromPage();
    }
    const bool saved = grabWindow(page.window, pngPath);
    page.window->hide();
    return saved && sources == 2 && rows && noImport;
}

bool TarvikFlowEditor::saveLoadRoundTripCheck(const QString& pngPath)
{
    loadDefaultTemplate();
    const WorkflowNode* chm = firstNodeOf(graph, {WorkflowTaskType::Chm, WorkflowTaskType::ChmTerrain});
    if (!chm)
        return false;
    const std::uint32_t id = chm->id;
    showToolProperties(id, true);
    FlowPropertiesPage& page = *page_;
    bool held = true;
    for (const QCheckBox* box : page.window->findChildren<QCheckBox*>())
        if (box->text() == QLatin1String("Enabled"))
            held = false;
    // The rows each CHM method shows, as the methods document them.
    auto shown = [&page](QWidget* field) { return page.form->isRowVisible(field); };
    for (int i = 0; held && i < page.chmMethod->count(); ++i) {
        page.chmMethod->setCurrentIndex(i);
        const bool idw = i == 6 || i == 7 || i == 9;
        held = shown(page.pitfreeThresholds) == (i == 2) && shown(page.pitfreeBaseEdge) == (i == 2) &&
               shown(page.pitfreeUpperEdge) == (i == 2) && shown(page.subcircleRadius) == (i == 1 || i == 2) &&
               shown(page.tinMaxEdge) == (i == 4 || i == 5) && shown(page.idwK) == idw &&
               shown(page.idwPower) == idw && shown(page.idwMaxRadius) == idw &&
               shown(page.retainHighest) == (i == 2 || i == 4 || i == 5);
    }
    if (held) {
        page.chmMethod->setCurrentIndex(3);
        page.spikefreeFreeze->setValue(2.25);
        page.spikefreeBuffer->setValue(0.75);
        held = shown(page.spikefreeFreeze) && shown(page.spikefreeBuffer);
        page.chmMethod->setCurrentIndex(1);
        held = held && !shown(page.spikefreeFreeze) && !shown(page.spikefreeBuffer);
    }
    bool readBack = false;
    if (held) {
        const std::filesystem::path file = QString(pngPath + QStringLiteral(".tfw")).toStdString();
        std::string error;
        WorkflowGraph reread;
        if (graph.save(file, error) && reread.load(file, error))
            if (const WorkflowNode* node = reread.find_node(id))
                readBack = node->spikefree_freeze_distance == 2.25 && node->spikefree_height_buffer == 0.75;
    }
    const bool saved = grabWindow(page.window, pngPath);
    page.window->hide();
    return saved && readBack;
}

bool TarvikFlowEditor::captureMetricPages(const QString& folder, QString* message)
{
    if (!page_ || !page_->window || !page_->form) {
        if (message)
            *message = QStringLiteral("the shared parameter editor is unavailable");
        return false;
    }
    QDir().mkpath(folder);
    // The boxes point into the graph's nodes: detach them around each swap.
    const WorkflowGraph kept = graph;
    unbindPage();
    view_->setGraph(nullptr);
    graph.clear();
    const std::uint32_t cloud = graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
    const std::uint32_t grid = graph.add_node(WorkflowTaskType::GridMetrics, 0, 140);
    view_->setGraph(&graph);
    QWidget* window = page_->window;
    bool captured = true;
    for (const auto& [id, name] : {std::pair{cloud, QStringLiteral("tarvikflow_cloud_metrics_page.png")},
                                   std::pair{grid, QStringLiteral("tarvikflow_grid_metrics_page.png")}}) {
        showToolProperties(id, true);
        QApplication::processEvents();
        const int formerMinimum = window->minimumHeight();
        window->setMinimumHeight(page_->form->sizeHint().height() + 40);
        window->adjustSize();
        captured = grabWindow(window, QDir(folder).filePath(name)) && captured;
        window->setMinimumHeight(formerMinimum);
    }
    unbindPage();
    view_->setGraph(nullptr);
    graph = kept;
    selectedNodeId_ = 0;
    view_->setGraph(&graph);
    if (!captured) {
        if (message)
            *message = QStringLiteral("a metrics parameter page could not be captured");
        return false;
    }
    return true;
}

} // namespace tarvik
