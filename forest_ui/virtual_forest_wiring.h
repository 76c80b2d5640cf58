#pragma once
// What the controls of the Virtual Forest dialog do once the dialog is built:
// every button, table signal, choice and check box is connected here to its
// virtual-forest operation (model library, preview and rotation, tree table,
// object table, CSV files, colour rules, option rows).
//
// The dialog is laid out by the tool runner and hands its widgets over in
// one controls record. The builder fills the model list, the tree table and
// the object table and runs the first preview; the wiring applies the row
// visibility and the tree-table mode once at once and keeps them following
// the choices. Null controls are skipped, so a dialog without an optional
// part (no library, no objects) can still be wired.

#include <QColor>

#include <vector>

#include "forest_ui/forest_colour_rules.h"

class QCheckBox;
class QDialog;
class QDoubleSpinBox;
class QGraphicsScene;
class QGraphicsView;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

// The dialog's working copy of the forest colour rules; the colour rules
// dialog edits it, the Virtual Forest dialog stores it on OK.
struct ForestColourRuleValues {
    int palette = 1;
    int classCount = 7;
    bool useTreeListRange = true;
    double minimum = 0.0;
    double maximum = 40.0;
    std::vector<QColor> classColours;
    std::vector<double> classBreaks;
};

struct VirtualForestDialogControls {
    QDialog* dialog = nullptr;

    // Settings form. `options.family` is the "Rendering family" choice and
    // `options.colourRules` the row of the "Colour rules" button.
    ForestOptionRows options;
    ForestCrownBaseRows crownBase;
    QPushButton* colourRules = nullptr;
    QCheckBox* birds = nullptr;     // "Include automatically placed moving birds"
    QWidget* birdCount = nullptr;   // "Moving bird count"

    // "Realistic 3D Model and Fauna Library", shown for realistic models only.
    QWidget* library = nullptr;
    QListWidget* models = nullptr;
    QPushButton* importModels = nullptr;  // "Import 3D model files…"
    QPushButton* importCatalog = nullptr; // "Import model catalog CSV…"
    QPushButton* clearModels = nullptr;   // "Clear models"

    // "Selected Model Preview / Orientation".
    QGraphicsScene* previewScene = nullptr;
    QGraphicsView* previewView = nullptr;
    QLabel* previewNote = nullptr;
    QDoubleSpinBox* rotateX = nullptr; // "Preview rotate X"
    QDoubleSpinBox* rotateY = nullptr;
    QDoubleSpinBox* rotateZ = nullptr;
    QPushButton* plusX = nullptr; // "X +90°"
    QPushButton* plusY = nullptr;
    QPushButton* plusZ = nullptr;
    QPushButton* resetRotation = nullptr; // "Reset preview rotation"
    QPushButton* applyRotation = nullptr; // "Apply rotation to model"

    // "Include additional 3D objects": the checkable group, its inner page and note.
    QGroupBox* includeObjects = nullptr;
    QWidget* objectsPage = nullptr;
    QLabel* objectsNote = nullptr;
    QTableWidget* objects = nullptr;
    QPushButton* importPlacements = nullptr; // "Import object placements CSV…"
    QPushButton* addObject = nullptr;        // "Add object"
    QPushButton* deleteObjects = nullptr;    // "Delete selected"
    QPushButton* clearObjects = nullptr;     // "Clear table"
    QPushButton* exportPlacements = nullptr; // "Export object CSV"

    // "Tree List / Per-tree 3D Model Assignment".
    QGroupBox* treeGroup = nullptr;
    QTableWidget* trees = nullptr;
    QPushButton* addTree = nullptr;        // "Add tree"
    QPushButton* deleteTrees = nullptr;    // "Delete selected"
    QPushButton* clearTrees = nullptr;     // "Clear table"
    QPushButton* assignByRule = nullptr;   // "Assign models by rule…"
    QPushButton* assignSelected = nullptr; // "Assign selected model to selected tree(s)"
    QPushButton* resetToAuto = nullptr;    // "Set selected tree(s) to Auto"
    QPushButton* importTrees = nullptr;    // "Import CSV file(s)"
    QPushButton* exportTrees = nullptr;    // "Export CSV"
};

// Connects every control to its operation and applies the visibility rules
// and the tree-table mode once now. `rules` is edited by "Colour rules" and
// must outlive the dialog.
void wireVirtualForestDialog(TarvikMainWindow& window, const VirtualForestDialogControls& controls,
                             ForestColourRuleValues& rules);

} // namespace tarvik
