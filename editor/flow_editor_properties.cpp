// The editor's side of the tool-properties window: which node the page is
// bound to, the edit backup, the commit with its staleness and undo rules,
// and the reactions of the window's own controls.

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_view.h"

namespace tarvik {

namespace {

// Clears the page-loading flag on every way out of a fill.
class LoadingGuard {
public:
    // Keeps a reference, so the flag must outlive the guard. The destructor writes false instead
    // of the former value, so two guards must not be nested on one flag: the end of the inner one
    // would also end the protection of the outer.
    explicit LoadingGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~LoadingGuard() { flag_ = false; }
    // A copy would clear the flag at its own end, while the fill is still running.
    LoadingGuard(const LoadingGuard&) = delete;
    LoadingGuard& operator=(const LoadingGuard&) = delete;

private:
    bool& flag_;
};

} // namespace

// Needs page_ to exist and is meant to run once: a second call would connect each signal again and
// commit every change twice. The window is the context object of the connections, so they end with
// it.
void TarvikFlowEditor::wirePropertiesPage()
{
    FlowPropertiesPage& page = *page_;
    QWidget* window = page.window;
    // Takes no arguments, which lets the one lambda serve signals that carry a number, a bool or
    // nothing.
    auto commit = [this] { syncNodeFromPage(); };
    for (QWidget* widget : page.autoCommitWidgets()) {
        // The first cast that fits picks the signal. Spin boxes, check boxes and combos commit at
        // each change; a line edit commits at editingFinished, so typing a path or name does not
        // commit at each key.
        if (auto* box = qobject_cast<QDoubleSpinBox*>(widget))
            connect(box, &QDoubleSpinBox::valueChanged, window, commit);
        else if (auto* box = qobject_cast<QSpinBox*>(widget))
            connect(box, &QSpinBox::valueChanged, window, commit);
        else if (auto* box = qobject_cast<QCheckBox*>(widget))
            connect(box, &QCheckBox::toggled, window, commit);
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
            connect(combo, &QComboBox::currentIndexChanged, window, commit);
        else if (auto* line = qobject_cast<QLineEdit*>(widget))
            connect(line, &QLineEdit::editingFinished, window, commit);
    }
    connect(page.chmMethod, &QComboBox::currentIndexChanged, window, [this] {
        // The rows follow the new method before the commit reads the page.
        updateChmRows();
        syncNodeFromPage();
    });
    connect(page.filePath, &QLineEdit::editingFinished, window, [this] {
        // The chosen attribute is read before the refill and handed over, since the refill
        // replaces the list it comes from. The commit comes last and so reads the refilled combo.
        fillNameAttributeCombo(page_->filePath->text(), page_->idField->currentData().toString());
        syncNodeFromPage();
    });
    connect(page.fileBrowse, &QPushButton::clicked, window, [this] {
        // A cancelled file dialog returns an empty path, which chooseVectorFile ignores.
        chooseVectorFile(QFileDialog::getOpenFileName(
            page_->window, QStringLiteral("Select polygon/vector input"), page_->filePath->text(),
            QStringLiteral("Vector data (*.shp *.geojson *.json *.gpkg);;All files (*.*)")));
    });
    connect(page.outputBrowse, &QPushButton::clicked, window, [this] {
        chooseOutputDirectory(QFileDialog::getExistingDirectory(page_->window, QStringLiteral("Select output directory"),
                                                                page_->outputDirectory->text(),
                                                                QFileDialog::ShowDirsOnly));
    });
    // Not a commit: the flag only says whether the result is drawn.
    connect(page.showFinalProduct, &QCheckBox::toggled, window, [this](bool on) {
        // Loading a node into the page can tick this box too, and a fill must not write to the
        // node.
        if (pageLoading_)
            return;
        if (WorkflowNode* node = graph.find_node(selectedNodeId_)) {
            // Written straight to the node, so nothing downstream goes stale and no undo step is
            // recorded.
            node->show_final_product = on;
            repaintGraph();
        }
    });
    wireMetricRows();
    connect(page.buttons, &QDialogButtonBox::accepted, window, [this] { acceptProperties(); });
    connect(page.buttons, &QDialogButtonBox::rejected, window, [this] { cancelProperties(); });
}

// Drops the binding and the edit backup without restoring anything. The node id is zeroed before
// the page is cleared, so signals from the emptied widgets fail the binding test in
// syncNodeFromPage.
void TarvikFlowEditor::unbindPage()
{
    pageNodeId_ = 0;
    editBackupValid_ = false;
    editBackupNodeId_ = 0;
    if (page_) {
        page_->clear();
        page_->window->hide();
    }
}

// An unset callback counts as an empty list.
QString TarvikFlowEditor::elevationUnit() const
{
    return tarvikFlowElevationUnit(sourcePathsCallback ? sourcePathsCallback() : QList<QString>(),
                                   inputSelectionCallback ? inputSelectionCallback() : QList<bool>());
}

// Binds the page to a node and fills it while pageLoading_ is set, so the value changes of the
// fill are not taken for edits. With bringForward false a hidden window stays hidden and is only
// refreshed; a visible one is raised in both cases.
void TarvikFlowEditor::showToolProperties(std::uint32_t nodeId, bool bringForward)
{
    if (pageLoading_)
        return;
    const LoadingGuard loading(pageLoading_);
    selectedNodeId_ = nodeId;
    pageNodeId_ = nodeId;
    WorkflowNode* node = nodeId != 0 ? graph.find_node(nodeId) : nullptr;
    if (!node) {
        page_->clear();
        page_->window->hide();
        return;
    }
    // Showing the same node again keeps the first backup, so Cancel undoes all edits since the
    // page was first opened for it. Show node 5, edit it, show 5 again: the backup is still the
    // unedited one. Showing node 7 replaces it, and the edits to 5 stay.
    if (!editBackupValid_ || editBackupNodeId_ != nodeId) {
        editBackup_ = *node;
        editBackupNodeId_ = nodeId;
        editBackupValid_ = true;
    }
    if (node->type == WorkflowTaskType::InputLas) {
        // Comes after the backup, so Cancel brings back the former value.
        node->enabled = true;
        page_->setSources(sourcePathsCallback ? sourcePathsCallback() : QList<QString>(),
                          inputSelectionCallback ? inputSelectionCallback() : QList<bool>());
    }
    // Only the contour rows name it; it takes a read of a source's header.
    if (node->type == WorkflowTaskType::Contours)
        page_->setElevationUnit(elevationUnit());
    page_->load(*node, runWithCatalog(), &graph);
    QWidget* window = page_->window;
    // The layout is recomputed first, so that adjustSize measures the rows this node shows.
    window->layout()->activate();
    window->adjustSize();
    if (bringForward || window->isVisible()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
}

// The one path by which page edits reach the node: store, mark stale, record undo, repaint,
// validate. It may be called at any time, as it returns when a fill is running or the page is
// bound to another node than the selected one.
void TarvikFlowEditor::syncNodeFromPage()
{
    if (pageLoading_ || selectedNodeId_ == 0 || pageNodeId_ != selectedNodeId_)
        return;
    WorkflowNode* node = graph.find_node(selectedNodeId_);
    if (!node)
        return;
    if (node->type == WorkflowTaskType::InputLas && applyInputSelectionCallback)
        applyInputSelectionCallback(page_->sourceTicks());
    // A full copy, because store writes into the node and both comparisons below need the old
    // values.
    const WorkflowNode before = *node;
    const bool recordChanged = page_->store(*node);
    // A backup of another node must not be passed along with this one.
    if (editBackupValid_ && editBackupNodeId_ == node->id)
        page_->storeFiles(*node, editBackup_);
    // Either sign is enough: the page reports a changed record, or the values a run depends on
    // differ from the copy.
    if (recordChanged || tarvikFlowRunValuesDiffer(before, *node))
        markDownstreamStale(node->id);
    // A commit that changed what the workflow file keeps is a step of its own.
    if (workflow_node_text(before) != workflow_node_text(*node))
        recordUndoStep();
    repaintGraph();
    validateWorkflow();
}

void TarvikFlowEditor::updateChmRows()
{
    page_->updateChmRows();
}

void TarvikFlowEditor::fillNameAttributeCombo(const QString& path, const QString& currentAttribute)
{
    page_->fillIdFields(path, currentAttribute);
}

void TarvikFlowEditor::acceptProperties()
{
    // Must come before the backup is dropped, since the commit still uses it for the files.
    syncNodeFromPage();
    editBackupValid_ = false;
    editBackupNodeId_ = 0;
    view_->refreshNodes();
    validateWorkflow();
    page_->window->hide();
}

// Edits reach the node while they are made, so Cancel has to write the backup over it.
void TarvikFlowEditor::cancelProperties()
{
    if (editBackupValid_) {
        if (WorkflowNode* node = graph.find_node(editBackupNodeId_)) {
            // Compared before the node is overwritten. Cancelling without a lasting change thus
            // adds no undo step.
            const bool changed = workflow_node_text(*node) != workflow_node_text(editBackup_);
            // The run marks are the node's own; the backup only brings back
            // its settings.
            const std::int32_t state = node->run_state;
            const bool modified = node->modified;
            const bool needsUpdate = node->needs_update;
            *node = editBackup_;
            node->run_state = state;
            node->modified = modified;
            node->needs_update = needsUpdate;
            if (changed)
                recordUndoStep();
        }
    }
    editBackupValid_ = false;
    editBackupNodeId_ = 0;
    view_->refreshNodes();
    validateWorkflow();
    page_->window->hide();
}

void TarvikFlowEditor::chooseVectorFile(const QString& path)
{
    if (path.isEmpty())
        return;
    // setText does not emit editingFinished, so the refill and the commit are called here by hand.
    // The empty attribute means that no choice from the former file is carried over.
    page_->filePath->setText(path);
    fillNameAttributeCombo(path, QString());
    syncNodeFromPage();
    validateWorkflow();
}

void TarvikFlowEditor::chooseOutputDirectory(const QString& path)
{
    if (path.isEmpty())
        return;
    // Here too the text set by code emits no editingFinished, hence the explicit commit.
    page_->outputDirectory->setText(path);
    syncNodeFromPage();
}

} // namespace tarvik
