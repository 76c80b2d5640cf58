#pragma once
// The tree table of the Virtual Forest dialog ("Tree List / Per-tree 3D Model
// Assignment"): filling it from the scene model's tree list, reading it back
// into the tree list, the class labels and the per-tree model assignments,
// adding rows, switching its mode with the rendering family, and assigning
// models by selection, by reset and by rule. The table only changes the scene
// model when it is read back, just before the forest is placed.

#include <QString>
#include <QStringList>

#include <cstdint>

class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QGroupBox;
class QListWidget;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

// Columns of the tree table, in the order of its headers.
enum ForestTreeColumn : int {
    ForestTreeColumnId = 0,
    ForestTreeColumnX,
    ForestTreeColumnY,
    ForestTreeColumnHeight,
    ForestTreeColumnCrownRadius,
    ForestTreeColumnCrownBase,
    ForestTreeColumnClass,
    ForestTreeColumnModel,
    ForestTreeColumnCount
};

// "Tree ID", "X", "Y", "Height (m)", "Crown radius (m)", "Crown base height (m)", "Class", "3D Model".
QStringList tarvikForestTreeTableHeaders();

// The scene's local frame: local = (source + shift) x scale, applied only
// while the scene has a frame; otherwise both directions are the identity.
void tarvikForestLocalToSource(const QtSceneModel& scene, double localX, double localY, double& sourceX,
                               double& sourceY);
void tarvikForestSourceToLocal(const QtSceneModel& scene, double sourceX, double sourceY, double& localX,
                               double& localY);

// --- Handlers of the dialog's tree table group ------------------------------------------------------------

// One row per tree of the tree list: positions in source coordinates with 3
// decimals, sizes with 2, the class label or condition name, the assigned
// model or "Auto".
void tarvikForestFillTreeTable(QTableWidget* table, TarvikMainWindow& window);

// Family 2 (realistic models) shows the three assignment buttons and the
// "3D Model" column under the title "Tree List / Per-tree 3D Model
// Assignment"; any other family hides them under "Tree List".
void tarvikForestSetTreeTableMode(QPushButton* byRule, QPushButton* assignSelected, QPushButton* resetToAuto,
                                  QTableWidget* table, QGroupBox* group, int family);

// Rebuilds the tree list, the class labels and the model assignments from the
// table. Rows whose X, Y or height is not a number are skipped. A tree whose
// id was already in the tree list keeps its other measured attributes
// (condition, lean, crown metrics), so that editing a cell loses nothing the
// table does not show.
void tarvikForestReadTreeTable(QTableWidget* table, TarvikMainWindow& window);

// "Add tree": a row at the centre of the loaded cloud with the default sizes,
// selected.
void tarvikForestAddTreeRow(QTableWidget* table, TarvikMainWindow& window);

// "Assign models by rule…": the modal "Assign 3D Models by Rule" dialog; its
// rule writes the "3D Model" cells of the matching rows.
void tarvikForestAssignModelsByRule(TarvikMainWindow& window, QWidget* dialog, QTableWidget* table);

// Shows the rule dialog's rows that the chosen attribute and condition use.
void tarvikForestUpdateRuleValueRows(QFormLayout* form, QComboBox* attribute, QComboBox* condition,
                                     QDoubleSpinBox* firstValue, QDoubleSpinBox* secondValue, QComboBox* classChoice);

// "Assign selected model to selected tree(s)".
void tarvikForestAssignSelectedModel(QListWidget* models, TarvikMainWindow& window, QWidget* dialog,
                                     QTableWidget* table);

// "Set selected tree(s) to Auto".
void tarvikForestResetSelectedModel(QTableWidget* table);

// Object names of the rule dialog and its fields, for finding them.
inline const char* const kForestRuleDialogName = "ForestModelRuleDialog";
inline const char* const kForestRuleAttributeName = "ForestRuleAttribute";
inline const char* const kForestRuleConditionName = "ForestRuleCondition";
inline const char* const kForestRuleFirstValueName = "ForestRuleFirstValue";
inline const char* const kForestRuleSecondValueName = "ForestRuleSecondValue";
inline const char* const kForestRuleClassName = "ForestRuleClass";
inline const char* const kForestRuleModelName = "ForestRuleModel";

} // namespace tarvik
