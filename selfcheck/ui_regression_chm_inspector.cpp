// The workflow editor's CHM inspector check of the UI regression run: on the
// default template's first CHM node, every CHM method shows its own parameter
// rows and only those, and the spike-free values typed into the inspector
// survive a save and reload of the workflow.

#include "selfcheck/ui_regression_chm_inspector.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QPixmap>
#include <QWidget>

#include <initializer_list>
#include <string>

#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "project/project_paths.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

// Drives the inspector widgets directly instead of simulating clicks, and gathers every result in
// one flag. The default template is loaded and its first CHM node selected, so the page fields act
// on that node. Values then travel from page to node, from node to file, and into a separate graph
// where the node is looked up again. Each method change is followed by a row refresh, and values
// reach the node only through the explicit sync calls.
bool isChm(const WorkflowNode& node)
{
    return node.type == WorkflowTaskType::Chm || node.type == WorkflowTaskType::ChmTerrain;
}

const WorkflowNode* firstChm(const WorkflowGraph& graph)
{
    for (const WorkflowNode& node : graph.nodes)
        if (isChm(node))
            return &node;
    return nullptr;
}

bool contains(std::initializer_list<int> positions, int position)
{
    for (int p : positions)
        if (p == position)
            return true;
    return false;
}

} // namespace

bool tarvikCheckChmInspector(TarvikFlowEditor& editor, const QString& imagePath)
{
    editor.loadDefaultTemplate();
    const WorkflowNode* chm = firstChm(editor.graph);
    if (!chm)
        return false;
    const std::uint32_t chmId = chm->id;
    editor.selectNode(chmId);

    FlowPropertiesPage& page = editor.propertiesPage();
    QFormLayout* form = page.form;
    QWidget* inspector = page.window;
    if (!form || !inspector || !page.chmMethod)
        return false;
    bool ok = true;
    // A check box labelled "Enabled" anywhere in the inspector fails the check.
    for (const QCheckBox* box : inspector->findChildren<QCheckBox*>())
        if (box->text() == QStringLiteral("Enabled"))
            ok = false;

    // A null row reads as hidden, so a missing widget fails at the first method that ought to show
    // it.
    const auto shown = [form](QWidget* row) { return row && form->isRowVisible(row); };
    // Each parameter row with the method positions that show it.
    const struct {
        QWidget* row;
        std::initializer_list<int> positions;
    } rows[] = {
        {page.pitfreeThresholds, {2}},  {page.pitfreeBaseEdge, {2}}, {page.pitfreeUpperEdge, {2}},
        {page.subcircleRadius, {1, 2}}, {page.tinMaxEdge, {4, 5}},   {page.idwK, {6, 7, 9}},
        {page.idwPower, {6, 7, 9}},     {page.idwMaxRadius, {6, 7, 9}}, {page.retainHighest, {2, 4, 5}},
    };
    const int methods = page.chmMethod->count();
    // The position lists above are indexes into this selector, so adding or reordering methods
    // means updating them and this count.
    ok = ok && methods == 10;
    for (int position = 0; position < methods; ++position) {
        page.chmMethod->setCurrentIndex(position);
        editor.updateChmRows();
        for (const auto& r : rows)
            ok = ok && shown(r.row) == contains(r.positions, position);
    }

    page.chmMethod->setCurrentIndex(3);
    editor.updateChmRows();
    ok = ok && page.spikefreeFreeze && page.spikefreeBuffer && shown(page.spikefreeFreeze) &&
         shown(page.spikefreeBuffer);
    if (page.spikefreeFreeze && page.spikefreeBuffer) {
        page.spikefreeFreeze->setValue(2.25);
        // 2.25 and 0.75 have exact binary forms, which lets the reloaded values be compared with
        // ==.
        page.spikefreeBuffer->setValue(0.75);
        editor.syncNodeFromPage();
    }
    // Saving happens with another method selected, so the spike-free values must persist while
    // their rows are hidden.
    page.chmMethod->setCurrentIndex(1);
    editor.updateChmRows();
    ok = ok && !shown(page.spikefreeFreeze) && !shown(page.spikefreeBuffer);
    editor.syncNodeFromPage();

    const QString workflow = imagePath + QStringLiteral(".tfw");
    WorkflowGraph reloaded;
    std::string error;
    const bool roundTrip = editor.saveToFile(workflow) && reloaded.load(tarvikFsPath(workflow), error);
    const WorkflowNode* again = roundTrip ? firstChm(reloaded) : nullptr;
    ok = ok && again && again->spikefree_freeze_distance == 2.25 && again->spikefree_height_buffer == 0.75;

    // The image is written even when an earlier condition failed, which leaves a picture of the
    // state.
    const bool saved = inspector->grab().save(imagePath);
    return ok && saved;
}

} // namespace tarvik
