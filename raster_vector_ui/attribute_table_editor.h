#pragma once
// The Attribute Table editor of a scene vector layer: one row per feature,
// filter, selection, copies and deletion of features, value edits, columns
// added, renamed and deleted, and the layer written back over its file (with
// a time-stamped backup first) or exported. It works on a private copy of the
// features; the layer changes only when the edits are applied (OK, Save,
// Export as...).

#include <QList>
#include <QString>

#include <vector>

#include "scene/layer_records.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace tarvik {

class TarvikMainWindow;

class AttributeTableEditor {
public:
    // Builds the dialog over vector layer `layerIndex` (which must exist).
    AttributeTableEditor(TarvikMainWindow& window, int layerIndex);
    ~AttributeTableEditor();
    AttributeTableEditor(const AttributeTableEditor&) = delete;
    AttributeTableEditor& operator=(const AttributeTableEditor&) = delete;

    // Runs the dialog; OK applies the edits.
    int exec();

    void fillRow(int row, const QtVectorFeature& feature);
    bool rowMatches(int row) const;
    void applyFilter();
    void clearFilter();
    void updateShownCount();
    void selectShownRows();
    // The rows of all selected cells, each once, ascending.
    QList<int> selectedRows() const;
    void deleteRows(QList<int> rows);
    void deleteSelected();
    void deleteHidden();
    void addCopiesOfSelected();
    void addColumn();
    // Renames attribute column `column` (a table column); false, with the
    // reason in the status label, when another column already bears the name.
    bool renameColumn(int column, const QString& name);
    void renameCurrentColumn();
    void deleteCurrentColumn();
    // Writes the table into the layer.
    void apply();
    // "Save to": apply, back the source up, write the layer over it.
    void save();
    void exportAs();

    int attributeColumnCount() const;
    const std::vector<QtVectorFeature>& workingFeatures() const { return features_; }

    QDialog* dialog = nullptr;
    QComboBox* filterField = nullptr;
    QComboBox* filterOperator = nullptr;
    QLineEdit* filterValue = nullptr;
    QLabel* shownCount = nullptr;
    QTableWidget* table = nullptr;
    QLineEdit* newColumnName = nullptr;
    QComboBox* newColumnType = nullptr;
    QPushButton* saveButton = nullptr;
    QLabel* status = nullptr;

private:
    VectorLayerRecord& layer() const;
    void report(const QString& text);
    void updateSaveButton();
    int columnIndexIgnoringCase(const QString& name, int except) const;

    TarvikMainWindow& window_;
    int layerIndex_;
    std::vector<QtVectorFeature> features_;
};

// Opens the editor on vector layer `layerIndex`; an index outside the list
// lets the user choose the layer. Modal.
void tarvikShowAttributeTableEditor(TarvikMainWindow& window, int layerIndex);

// Asks for one of the scene's vector layers by name (first preselected);
// -1 when cancelled.
int tarvikChooseVectorLayer(TarvikMainWindow& window, const QString& title);

} // namespace tarvik
