#include "forest_ui/virtual_forest_wiring.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>

#include <array>
#include <functional>

#include "scene/scene_model.h"
#include "forest_ui/forest_csv.h"
#include "forest_ui/forest_model_library.h"
#include "forest_ui/forest_tree_table.h"
#include "tools/tool_dialog_behaviour.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// The tree table's "3D Model" column, which a single click opens for editing.
constexpr int kModelColumn = 7;

void onClick(QAbstractButton* button, QObject* context, const std::function<void()>& action)
{
    if (button)
        QObject::connect(button, &QAbstractButton::clicked, context, [action] { action(); });
}

void setShown(QWidget* widget, bool shown)
{
    if (widget)
        widget->setVisible(shown);
}

} // namespace

void wireVirtualForestDialog(TarvikMainWindow& window, const VirtualForestDialogControls& c,
                             ForestColourRuleValues& rules)
{
    QWidget* dialog = c.dialog;
    TarvikMainWindow* mw = &window;

    // --- Settings form -------------------------------------------------------------------------------
    const auto family = [c] { return c.options.family ? c.options.family->currentData().toInt() : 0; };
    const auto applyFamily = [c, family] {
        tarvikForestUpdateOptionRows(c.options);
        // The library (and the object table in it) serves realistic models only.
        setShown(c.library, family() == 2);
        if (c.trees)
            tarvikForestSetTreeTableMode(c.assignByRule, c.assignSelected, c.resetToAuto, c.trees, c.treeGroup,
                                         family());
    };
    const auto applyOptionRows = [c] { tarvikForestUpdateOptionRows(c.options); };
    if (c.options.family)
        QObject::connect(c.options.family, &QComboBox::currentIndexChanged, dialog, applyFamily);
    for (QComboBox* choice : {c.options.colourBy, c.options.treeFormSet})
        if (choice)
            QObject::connect(choice, &QComboBox::currentIndexChanged, dialog, applyOptionRows);
    for (QCheckBox* box : {c.options.shading, c.options.hybrid, c.options.treeFormPerTree})
        if (box)
            QObject::connect(box, &QCheckBox::toggled, dialog, applyOptionRows);
    if (c.crownBase.crownBase)
        QObject::connect(c.crownBase.crownBase, &QComboBox::currentIndexChanged, dialog,
                         [c] { tarvikForestUpdateRuleRows(c.crownBase); });
    if (c.birds)
        QObject::connect(c.birds, &QCheckBox::toggled, dialog,
                         [c](bool on) { tarvikSetRowVisible(c.birdCount, on); });
    onClick(c.colourRules, dialog, [c, &rules] {
        tarvikForestColourRules(c.dialog, rules.palette, rules.classCount, rules.useTreeListRange, rules.minimum,
                                rules.maximum, rules.classColours, rules.classBreaks, c.colourRules);
    });

    // --- Model library and preview -------------------------------------------------------------------
    const std::function<void()> refreshList = [c, mw] {
        if (c.models)
            tarvikForestRefreshModelList(c.models, *mw);
    };
    const std::function<void()> refreshPreview = [c, mw] {
        if (c.previewScene && c.models)
            tarvikForestPreviewModel(c.previewScene, c.previewView, c.models, *mw, c.previewNote, c.rotateX,
                                     c.rotateY, c.rotateZ);
    };
    const std::array<QDoubleSpinBox*, 3> rotations{c.rotateX, c.rotateY, c.rotateZ};
    // Sets the angle fields to 0 quietly; the caller previews once afterwards.
    const auto zeroRotation = [rotations] {
        for (QDoubleSpinBox* box : rotations)
            if (box) {
                const QSignalBlocker quiet(box);
                box->setValue(0.0);
            }
    };
    for (QDoubleSpinBox* box : rotations)
        if (box)
            QObject::connect(box, &QDoubleSpinBox::valueChanged, dialog, refreshPreview);
    if (c.models)
        QObject::connect(c.models, &QListWidget::currentRowChanged, dialog, [zeroRotation, refreshPreview] {
            zeroRotation();
            refreshPreview();
        });
    const auto plus90 = [dialog](QPushButton* button, QDoubleSpinBox* box) {
        if (box)
            onClick(button, dialog, [box] { box->setValue(box->value() + 90.0); });
    };
    plus90(c.plusX, c.rotateX);
    plus90(c.plusY, c.rotateY);
    plus90(c.plusZ, c.rotateZ);
    onClick(c.resetRotation, dialog, [zeroRotation, refreshPreview] {
        zeroRotation();
        refreshPreview();
    });
    onClick(c.applyRotation, dialog, [c, mw, refreshList, refreshPreview] {
        if (c.models)
            tarvikForestApplyModelRotation(c.models, *mw, c.rotateX, c.rotateY, c.rotateZ, c.dialog, refreshList,
                                           refreshPreview);
    });
    onClick(c.importModels, dialog, [c, mw, refreshList, refreshPreview] {
        tarvikForestImportModels(c.dialog, *mw, c.models, refreshList, refreshPreview);
    });
    onClick(c.importCatalog, dialog, [c, mw, refreshPreview] {
        tarvikForestImportModelCatalog(c.dialog, *mw, c.models, c.options.family, refreshPreview);
    });
    onClick(c.clearModels, dialog, [mw, refreshList, refreshPreview] {
        if (mw->sceneModel)
            mw->sceneModel->forestScene.clear();
        refreshList();
        refreshPreview();
    });

    // --- Additional objects ----------------------------------------------------------------------------
    if (c.includeObjects)
        QObject::connect(c.includeObjects, &QGroupBox::toggled, dialog,
                         [c](bool on) { setShown(c.objectsPage, on); });
    if (c.objects) {
        onClick(c.importPlacements, dialog, [c] {
            tarvikForestImportPlacements(c.dialog, c.objects, c.objectsNote, c.includeObjects);
        });
        onClick(c.addObject, dialog, [c, mw] { tarvikForestAddObjectRow(c.objects, c.models, *mw); });
        onClick(c.deleteObjects, dialog, [c] { tarvikForestRemoveSelectedRows(c.objects); });
        onClick(c.clearObjects, dialog, [c] { c.objects->setRowCount(0); });
        onClick(c.exportPlacements, dialog, [c] { tarvikForestExportPlacements(c.dialog, c.objects); });
    }

    // --- Tree table ----------------------------------------------------------------------------------------
    if (c.trees) {
        onClick(c.addTree, dialog, [c, mw] { tarvikForestAddTreeRow(c.trees, *mw); });
        onClick(c.deleteTrees, dialog, [c] { tarvikForestRemoveSelectedRows(c.trees); });
        onClick(c.clearTrees, dialog, [c] { c.trees->setRowCount(0); });
        onClick(c.assignByRule, dialog, [c, mw] { tarvikForestAssignModelsByRule(*mw, c.dialog, c.trees); });
        onClick(c.assignSelected, dialog,
                [c, mw] { tarvikForestAssignSelectedModel(c.models, *mw, c.dialog, c.trees); });
        onClick(c.resetToAuto, dialog, [c] { tarvikForestResetSelectedModel(c.trees); });
        onClick(c.importTrees, dialog, [c] { tarvikForestImportTreeLists(c.dialog, c.trees); });
        onClick(c.exportTrees, dialog, [c] { tarvikForestExportTreeList(c.dialog, c.trees); });
        QTableWidget* trees = c.trees;
        QObject::connect(trees, &QTableWidget::cellClicked, dialog, [trees](int row, int column) {
            if (column != kModelColumn)
                return;
            if (QTableWidgetItem* item = trees->item(row, column))
                trees->editItem(item);
        });
    }

    // --- The state of the choices, once now ------------------------------------------------------------
    applyFamily();
    tarvikForestUpdateRuleRows(c.crownBase);
    if (c.birds)
        tarvikSetRowVisible(c.birdCount, c.birds->isChecked());
    if (c.includeObjects)
        setShown(c.objectsPage, c.includeObjects->isChecked());
}

} // namespace tarvik
