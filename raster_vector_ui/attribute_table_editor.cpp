/*
 * Runs a modal table dialog over one vector layer, with the working features in features_ and
 * their attribute text in the table's cells. Row r of the table and features_[r] are the same
 * feature: deletions and additions are made in both, so the table must not be sorted or its rows
 * moved. Cell and column edits stay in the table alone, where a header's text is the attribute
 * name and its Qt::UserRole the type code. apply() turns headers and cells back into attributes
 * and replaces the layer's contents; OK, save() and exportAs() go through it. Filtering hides rows
 * and changes no data, and the actions on shown or hidden rows read that hidden state.
 */
#include "raster_vector_ui/attribute_table_editor.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "scene/scene_model.h"
#include "scene/vector_layer_writer.h"
#include "raster_vector_ui/vector_editing.h"
#include "raster_vector_ui/vector_editors.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Table columns before the attribute columns: "Feature" and "Geometry".
constexpr int kFirstAttributeColumn = 2;

// Clears one flag from the item's default set, so the cell stays enabled and selectable: clicking
// it still picks the row, but no text can be typed over a value that is computed and never written
// back as an attribute.
QTableWidgetItem* readOnlyItem(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// A QTableWidget cell holds no item until one is set, and item() then returns null; such a cell
// reads as empty text here.
QString cellText(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

} // namespace

// The names are listed in scene order, so the position of the chosen name serves as the layer
// index. Filtering or sorting the list would break that.
int tarvikChooseVectorLayer(TarvikMainWindow& window, const QString& title)
{
    QStringList names;
    for (const VectorLayerRecord& layer : window.sceneModel->vectors)
        names.append(layer.name);
    bool ok = false;
    const QString chosen =
        QInputDialog::getItem(&window, title, QStringLiteral("Vector layer"), names, 0, false, &ok);
    // On cancel getItem hands back the preselected name, so the text cannot tell a cancel from a
    // choice; the ok flag does.
    if (!ok)
        return -1;
    return static_cast<int>(names.indexOf(chosen));
}

// Builds the widgets in dependency order: features and column names first, then the table and its
// headers, then the rows, and the signal connections last. layerIndex is used unchecked by
// layer(), so it must be valid before the first line of the body runs.
AttributeTableEditor::AttributeTableEditor(TarvikMainWindow& window, int layerIndex)
    : window_(window), layerIndex_(layerIndex)
{
    features_ = layer().features;
    const QStringList columns = tarvikAttributeTableColumns(layer(), features_);

    dialog = new QDialog(&window);
    dialog->setObjectName(QStringLiteral("VectorAttributeTable"));
    dialog->setWindowTitle(QStringLiteral("Attribute Table — ") + layer().name);
    dialog->resize(1000, 640);
    auto* layout = new QVBoxLayout(dialog);

    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(new QLabel(QStringLiteral("Filter"), dialog));
    filterField = new QComboBox(dialog);
    filterField->setObjectName(QStringLiteral("AttributeFilterField"));
    // Each entry carries the attribute name as its data. "Any field" carries an empty string,
    // which rowMatches() takes to mean that no column is skipped.
    filterField->addItem(QStringLiteral("Any field"), QString());
    for (const QString& name : columns)
        filterField->addItem(name, name);
    filterRow->addWidget(filterField);
    filterOperator = new QComboBox(dialog);
    filterOperator->setObjectName(QStringLiteral("AttributeFilterOperator"));
    filterOperator->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    filterOperator->setMinimumContentsLength(9);
    // rowMatches() casts the index of the chosen entry straight to AttributeFilterOp, so these
    // texts must stay in the order of its enumerators.
    filterOperator->addItems({QStringLiteral("contains"), QStringLiteral("="), QStringLiteral("≠"), QStringLiteral(">"),
                              QStringLiteral("≥"), QStringLiteral("<"), QStringLiteral("≤")});
    filterRow->addWidget(filterOperator);
    filterValue = new QLineEdit(dialog);
    filterValue->setObjectName(QStringLiteral("AttributeFilterValue"));
    filterValue->setPlaceholderText(QStringLiteral("Value"));
    filterRow->addWidget(filterValue, 1);
    auto* applyFilterButton = new QPushButton(QStringLiteral("Apply filter"), dialog);
    applyFilterButton->setObjectName(QStringLiteral("AttributeApplyFilter"));
    filterRow->addWidget(applyFilterButton);
    auto* clearFilterButton = new QPushButton(QStringLiteral("Clear"), dialog);
    clearFilterButton->setObjectName(QStringLiteral("AttributeClearFilter"));
    filterRow->addWidget(clearFilterButton);
    shownCount = new QLabel(dialog);
    shownCount->setObjectName(QStringLiteral("AttributeShownCount"));
    filterRow->addWidget(shownCount);
    layout->addLayout(filterRow);

    table = new QTableWidget(static_cast<int>(features_.size()), kFirstAttributeColumn + columns.size(), dialog);
    table->setObjectName(QStringLiteral("AttributeTableView"));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The "Feature" column numbers the rows already.
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setHorizontalHeaderItem(0, new QTableWidgetItem(QStringLiteral("Feature")));
    table->setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("Geometry")));
    for (int i = 0; i < columns.size(); ++i) {
        auto* header = new QTableWidgetItem(columns[i]);
        // The type code travels with the header item, so it follows the column when others are
        // inserted or removed. A column with no recorded type gets 0, the same code that "Text"
        // gives in addColumn().
        header->setData(Qt::UserRole, layer().attributeTypes.value(columns[i], 0));
        table->setHorizontalHeaderItem(kFirstAttributeColumn + i, header);
    }
    // Rows are filled after the headers because fillRow() looks up each value by header text and
    // dereferences the header item, which would still be null earlier.
    for (int row = 0; row < static_cast<int>(features_.size()); ++row)
        fillRow(row, features_[static_cast<std::size_t>(row)]);
    layout->addWidget(table, 1);

    auto* featureRow = new QHBoxLayout;
    featureRow->addWidget(new QLabel(QStringLiteral("Features"), dialog));
    // Makes a button, appends it to the given row and returns it for connecting. An empty name or
    // tip is left unset, which the rename button uses for both.
    const auto button = [this](QHBoxLayout* row, const QString& text, const QString& name, const QString& tip) {
        auto* b = new QPushButton(text, dialog);
        if (!name.isEmpty())
            b->setObjectName(name);
        if (!tip.isEmpty())
            b->setToolTip(tip);
        row->addWidget(b);
        return b;
    };
    QPushButton* selectShown =
        button(featureRow, QStringLiteral("Select shown"), QStringLiteral("AttributeSelectShown"), QString());
    QPushButton* duplicate = button(
        featureRow, QStringLiteral("Add copy of selected"), QStringLiteral("AttributeDuplicate"),
        QStringLiteral("Adds new features with the geometry and values of the selected ones; edit their values in the "
                       "table."));
    QPushButton* deleteSelectedButton =
        button(featureRow, QStringLiteral("Delete selected"), QStringLiteral("AttributeDeleteSelected"), QString());
    QPushButton* keepShown = button(featureRow, QStringLiteral("Keep only shown"), QStringLiteral("AttributeKeepShown"),
                                    QStringLiteral("Deletes the features the filter hides."));
    featureRow->addStretch(1);
    layout->addLayout(featureRow);

    auto* columnRow = new QHBoxLayout;
    columnRow->addWidget(new QLabel(QStringLiteral("Columns"), dialog));
    newColumnName = new QLineEdit(dialog);
    newColumnName->setObjectName(QStringLiteral("AttributeNewColumnName"));
    newColumnName->setPlaceholderText(QStringLiteral("New column name"));
    columnRow->addWidget(newColumnName, 1);
    newColumnType = new QComboBox(dialog);
    newColumnType->setObjectName(QStringLiteral("AttributeNewColumnType"));
    // The index of the entry is stored as the column's type code: 0 for text, 1 for integer, 2 for
    // real number. Reordering the entries would change the types that apply() writes into the
    // layer.
    newColumnType->addItems({QStringLiteral("Text"), QStringLiteral("Integer"), QStringLiteral("Real number")});
    columnRow->addWidget(newColumnType);
    QPushButton* addColumnButton =
        button(columnRow, QStringLiteral("Add column"), QStringLiteral("AttributeAddColumn"), QString());
    QPushButton* renameColumnButton = button(columnRow, QStringLiteral("Rename column..."), QString(), QString());
    QPushButton* deleteColumnButton =
        button(columnRow, QStringLiteral("Delete column"), QStringLiteral("AttributeDeleteColumn"), QString());
    layout->addLayout(columnRow);

    auto* saveRow = new QHBoxLayout;
    saveButton = button(saveRow, QString(), QStringLiteral("AttributeSaveSource"), QString());
    saveButton->setProperty("primary", true);
    // Must come after saveButton is assigned, since it sets that button's text and enabled state.
    // The button was created with empty text for this reason.
    updateSaveButton();
    QPushButton* exportButton =
        button(saveRow, QStringLiteral("Export as..."), QStringLiteral("AttributeExportAs"), QString());
    status = new QLabel(dialog);
    status->setObjectName(QStringLiteral("AttributeStatus"));
    status->setWordWrap(true);
    saveRow->addWidget(status, 1);
    layout->addLayout(saveRow);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttons);
    // Accepting only ends the dialog's event loop; the edits are written by exec() after it
    // returns.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    // The dialog is the context object of these connections, so they end with it and cannot call
    // into the editor after its destructor has deleted the dialog.
    QObject::connect(applyFilterButton, &QPushButton::clicked, dialog, [this] { applyFilter(); });
    QObject::connect(filterValue, &QLineEdit::returnPressed, dialog, [this] { applyFilter(); });
    QObject::connect(clearFilterButton, &QPushButton::clicked, dialog, [this] { clearFilter(); });
    QObject::connect(selectShown, &QPushButton::clicked, dialog, [this] { selectShownRows(); });
    QObject::connect(duplicate, &QPushButton::clicked, dialog, [this] { addCopiesOfSelected(); });
    QObject::connect(deleteSelectedButton, &QPushButton::clicked, dialog, [this] { deleteSelected(); });
    QObject::connect(keepShown, &QPushButton::clicked, dialog, [this] { deleteHidden(); });
    QObject::connect(addColumnButton, &QPushButton::clicked, dialog, [this] { addColumn(); });
    QObject::connect(renameColumnButton, &QPushButton::clicked, dialog, [this] { renameCurrentColumn(); });
    QObject::connect(deleteColumnButton, &QPushButton::clicked, dialog, [this] { deleteCurrentColumn(); });
    QObject::connect(saveButton, &QPushButton::clicked, dialog, [this] { save(); });
    QObject::connect(exportButton, &QPushButton::clicked, dialog, [this] { exportAs(); });

    updateShownCount();
}

// Deletes the dialog and with it the child widgets that the public pointers refer to. It is a
// child of the main window, and deleting it here detaches it from that parent, so it does not pile
// up there after each use.
AttributeTableEditor::~AttributeTableEditor() { delete dialog; }

// Cancel leaves the layer as it was at the last apply(): edits already applied by save() or
// exportAs() are kept, later ones are dropped.
int AttributeTableEditor::exec()
{
    const int result = dialog->exec();
    if (result == QDialog::Accepted)
        apply();
    return result;
}

// Looks the layer up by index on each call instead of keeping a reference, which would dangle if
// the scene's vector of layers were reallocated. The index is not range-checked.
VectorLayerRecord& AttributeTableEditor::layer() const
{
    return window_.sceneModel->vectors[static_cast<std::size_t>(layerIndex_)];
}

void AttributeTableEditor::report(const QString& text) { status->setText(text); }

// Reads the path afresh, so it can be called again after something may have given the layer a
// file. Without a path there is nothing to write over: the text becomes "Save to file" and the
// button is disabled.
void AttributeTableEditor::updateSaveButton()
{
    const QString path = layer().path;
    saveButton->setText(QStringLiteral("Save to ") +
                        (path.isEmpty() ? QStringLiteral("file") : QFileInfo(path).fileName()));
    saveButton->setEnabled(!path.isEmpty());
}

int AttributeTableEditor::attributeColumnCount() const { return table->columnCount() - kFirstAttributeColumn; }

// Sets the cells of one existing row. Attributes are found by header text, so the headers must be
// in place; an attribute the feature lacks shows as an empty cell. The Feature number is the row
// plus one, so row 0 shows 1.
void AttributeTableEditor::fillRow(int row, const QtVectorFeature& feature)
{
    table->setItem(row, 0, readOnlyItem(QString::number(row + 1)));
    table->setItem(row, 1, readOnlyItem(tarvikFeatureGeometryName(feature)));
    for (int column = kFirstAttributeColumn; column < table->columnCount(); ++column) {
        const QString name = table->horizontalHeaderItem(column)->text();
        table->setItem(row, column, new QTableWidgetItem(feature.attributes.value(name)));
    }
}

// Tests the text now in the cells, including edits not yet applied. One matching column is enough.
// A blank value matches any row, and a value with no attribute columns to search matches none.
bool AttributeTableEditor::rowMatches(int row) const
{
    const QString value = filterValue->text().trimmed();
    if (value.isEmpty())
        return true;
    if (attributeColumnCount() <= 0)
        return false;
    const QString field = filterField->currentData().toString();
    // currentIndex() is -1 when nothing is selected; the lower bound of 0 turns that into the
    // first operator instead of an invalid enumerator.
    const auto op = static_cast<AttributeFilterOp>(std::max(0, filterOperator->currentIndex()));
    for (int column = kFirstAttributeColumn; column < table->columnCount(); ++column) {
        // With a field chosen, columns of other names are passed over; with "Any field" the name
        // is empty and each attribute column is tried.
        if (!field.isEmpty() && table->horizontalHeaderItem(column)->text() != field)
            continue;
        if (tarvikAttributeFilterMatches(cellText(table, row, column), op, value))
            return true;
    }
    return false;
}

// Sets the hidden state of each row both ways, so rows hidden by an earlier filter come back when
// they match the new one. Later cell edits and added copies are not tested until this runs again.
void AttributeTableEditor::applyFilter()
{
    for (int row = 0; row < table->rowCount(); ++row)
        table->setRowHidden(row, !rowMatches(row));
    updateShownCount();
}

// Emptying the value is enough to show all rows, because rowMatches() accepts any row when the
// value is blank. The chosen field and operator are kept for the next filter.
void AttributeTableEditor::clearFilter()
{
    filterValue->clear();
    applyFilter();
}

// Counts from the rows' hidden state rather than keeping a running total, so it must be called
// after whatever hides, shows, adds or removes rows.
void AttributeTableEditor::updateShownCount()
{
    int shown = 0;
    for (int row = 0; row < table->rowCount(); ++row)
        if (!table->isRowHidden(row))
            ++shown;
    shownCount->setText(QStringLiteral("%1 of %2 features shown").arg(shown).arg(table->rowCount()));
}

void AttributeTableEditor::selectShownRows()
{
    table->clearSelection();
    QItemSelection selection;
    // Collects one range per shown row and applies them in a single select() call. Calling
    // selectRow() in a loop would not do: in this selection mode each call replaces the previous
    // selection.
    for (int row = 0; row < table->rowCount(); ++row)
        if (!table->isRowHidden(row))
            selection.select(table->model()->index(row, 0), table->model()->index(row, table->columnCount() - 1));
    table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    report(QStringLiteral("%1 feature(s) selected.").arg(selectedRows().size()));
}

QList<int> AttributeTableEditor::selectedRows() const
{
    QList<int> rows;
    // A fully selected row appears here once per column, so a row is added only the first time it
    // is met. The order of selected indexes is not defined, hence the sort afterwards.
    for (const QModelIndex& index : table->selectionModel()->selectedIndexes())
        if (!rows.contains(index.row()))
            rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Removes rows from features_ and the table together, which keeps both indexed alike. Takes the
// list by value because it sorts and trims it; duplicates and rows outside the table do no harm.
void AttributeTableEditor::deleteRows(QList<int> rows)
{
    // Highest row first, so a removal does not shift rows still waiting. With rows 1 and 3,
    // removing 3 leaves 1 in place; removing 1 first would move the old row 3 to 2 and the wrong
    // feature would go. Sorting also puts duplicates side by side, as std::unique needs.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int row : rows) {
        if (row < 0 || row >= table->rowCount())
            continue;
        if (row < static_cast<int>(features_.size()))
            features_.erase(features_.begin() + row);
        table->removeRow(row);
    }
    // The Feature column shows positions, not identities, so it is renumbered after gaps appear:
    // five rows less two are numbered 1 to 3 again.
    for (int row = 0; row < table->rowCount(); ++row)
        table->setItem(row, 0, readOnlyItem(QString::number(row + 1)));
    updateShownCount();
}

void AttributeTableEditor::deleteSelected()
{
    // The rows are read before deletion, since removing them also empties the selection that the
    // count in the report comes from.
    const QList<int> rows = selectedRows();
    deleteRows(rows);
    if (!rows.isEmpty())
        report(QStringLiteral("%1 feature(s) deleted.").arg(rows.size()));
}

void AttributeTableEditor::deleteHidden()
{
    // Hidden rows are collected first and deleted afterwards, because removing a row during this
    // scan would shift the ones behind it. With no row hidden the list is empty and nothing is
    // removed.
    QList<int> hidden;
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->isRowHidden(row))
            hidden.append(row);
    deleteRows(hidden);
    report(QStringLiteral("%1 hidden feature(s) deleted.").arg(hidden.size()));
}

void AttributeTableEditor::addCopiesOfSelected()
{
    // The list is taken before any row is added, and copies go to the end, so the row numbers stay
    // valid throughout and a copy is not copied again.
    const QList<int> rows = selectedRows();
    for (int row : rows) {
        if (row >= static_cast<int>(features_.size()))
            continue;
        // Geometry comes from features_, but attribute values come from the cells, because edits
        // made in the table are not in features_ until apply() runs. Copying the stored attributes
        // alone would bring back the values from before the edits.
        QtVectorFeature copy = features_[static_cast<std::size_t>(row)];
        for (int column = kFirstAttributeColumn; column < table->columnCount(); ++column)
            copy.attributes.insert(table->horizontalHeaderItem(column)->text(), cellText(table, row, column));
        // The feature is appended together with its table row, at the same index. Doing one
        // without the other would pair later rows with the wrong geometry.
        features_.push_back(copy);
        const int added = table->rowCount();
        table->insertRow(added);
        fillRow(added, copy);
    }
    if (!rows.isEmpty()) {
        // Leaves just the last copy selected and scrolled into view, so pressing the button again
        // copies that one feature.
        table->clearSelection();
        table->selectRow(table->rowCount() - 1);
        table->scrollToBottom();
        report(QStringLiteral("%1 feature(s) added at the end of the table; edit their values.").arg(rows.size()));
    }
    updateShownCount();
}

// Returns the table column of the first match, or -1. `except` lets a column be left out of the
// search; -1 leaves none out.
int AttributeTableEditor::columnIndexIgnoringCase(const QString& name, int except) const
{
    for (int column = kFirstAttributeColumn; column < table->columnCount(); ++column)
        if (column != except && table->horizontalHeaderItem(column)->text().compare(name, Qt::CaseInsensitive) == 0)
            return column;
    return -1;
}

void AttributeTableEditor::addColumn()
{
    const QString name = newColumnName->text().trimmed();
    if (name.isEmpty())
        return;
    // The comparison ignores case, so "height" is refused when "Height" exists. The typed name
    // stays in the field for correction.
    if (columnIndexIgnoringCase(name, -1) >= 0) {
        report(QStringLiteral("A column named ") + name + QStringLiteral(" already exists."));
        return;
    }
    const int column = table->columnCount();
    table->insertColumn(column);
    auto* header = new QTableWidgetItem(name);
    // The type is stored under the role that apply() reads. The lower bound turns an index of -1,
    // meaning no selection, into text.
    header->setData(Qt::UserRole, std::max(0, newColumnType->currentIndex()));
    table->setHorizontalHeaderItem(column, header);
    for (int row = 0; row < table->rowCount(); ++row)
        table->setItem(row, column, new QTableWidgetItem(QString()));
    filterField->addItem(name, name);
    newColumnName->clear();
    report(QStringLiteral("Column ") + name + QStringLiteral(" added."));
}

bool AttributeTableEditor::renameColumn(int column, const QString& name)
{
    const QString trimmed = name.trimmed();
    // The Feature and Geometry columns, positions 0 and 1, cannot be renamed. These refusals leave
    // the status label alone, unlike the name clash below.
    if (column < kFirstAttributeColumn || column >= table->columnCount() || trimmed.isEmpty())
        return false;
    // Two columns of one name would be one attribute when applied: the values
    // of one of them would be lost.
    if (columnIndexIgnoringCase(trimmed, column) >= 0) {
        report(QStringLiteral("A column named ") + trimmed + QStringLiteral(" already exists."));
        return false;
    }
    // Changes only the text of the header item; the type code under Qt::UserRole stays, so the
    // renamed column keeps its type.
    table->horizontalHeaderItem(column)->setText(trimmed);
    return true;
}

void AttributeTableEditor::renameCurrentColumn()
{
    // currentColumn() is -1 when no cell is current, so this test covers that case as well as the
    // two fixed columns.
    const int column = table->currentColumn();
    if (column < kFirstAttributeColumn)
        return;
    bool ok = false;
    const QString name =
        QInputDialog::getText(dialog, QStringLiteral("Rename Attribute Column"), QStringLiteral("Column name"),
                              QLineEdit::Normal, table->horizontalHeaderItem(column)->text(), &ok);
    if (ok)
        renameColumn(column, name);
}

// Removes the column from the table alone. features_ still holds its values, but apply() rebuilds
// the attributes from the remaining columns, so they are gone from the layer once that runs.
void AttributeTableEditor::deleteCurrentColumn()
{
    const int column = table->currentColumn();
    if (column >= kFirstAttributeColumn)
        table->removeColumn(column);
}

void AttributeTableEditor::apply()
{
    // Names and types are taken from the headers, so additions, renames and deletions of columns
    // reach the layer together. The names keep the column order.
    QStringList names;
    QMap<QString, int> types;
    for (int column = kFirstAttributeColumn; column < table->columnCount(); ++column) {
        const QTableWidgetItem* header = table->horizontalHeaderItem(column);
        names.append(header->text());
        types.insert(header->text(), header->data(Qt::UserRole).toInt());
    }
    for (int row = 0; row < table->rowCount() && row < static_cast<int>(features_.size()); ++row) {
        QtVectorFeature& feature = features_[static_cast<std::size_t>(row)];
        // Clearing first is what drops the attributes of deleted columns and the old names of
        // renamed ones; inserting alone would leave them behind.
        feature.attributes.clear();
        for (int column = kFirstAttributeColumn; column < table->columnCount(); ++column) {
            const QString text = cellText(table, row, column);
            // An empty cell is stored as no attribute at all. fillRow() shows a missing attribute
            // as an empty cell, so the two look alike in the table.
            if (!text.isEmpty())
                feature.attributes.insert(table->horizontalHeaderItem(column)->text(), text);
        }
    }
    VectorLayerRecord& target = layer();
    // features_ is copied, not moved, because the editor stays open after save() and exportAs()
    // and goes on working with it.
    target.features = features_;
    target.attributeTypes = types;
    target.attributeNames = names;
    window_.refreshViews(0);
    window_.markProjectModified(QStringLiteral("Edited vector attributes"));
}

void AttributeTableEditor::save()
{
    // Applied before the question is asked, so answering No leaves the file alone but the edits
    // are already in the scene layer.
    apply();
    const QString source = layer().path;
    if (source.isEmpty())
        return;
    const QString fileName = QFileInfo(source).fileName();
    // The folder name is computed once, from the time before the question, so the path shown to
    // the user is the one the backup goes to.
    const QString backup = tarvikAttributeBackupFolder(source, QDateTime::currentDateTime());
    const QString nativeBackup = QDir::toNativeSeparators(backup);
    const int count = static_cast<int>(layer().features.size());
    // The texts are substituted in one arg() call: a percent sign followed by a digit in a file
    // name is then not taken for a further placeholder.
    const auto answer = QMessageBox::question(
        dialog, QStringLiteral("Save attribute table"),
        QStringLiteral("Replace %1 with the edited table (%2 features)?\n\nThe original is kept in %3.")
            .arg(fileName, QString::number(count), nativeBackup),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    const auto fail = [this](const QString& reason) {
        report(QStringLiteral("Not saved: ") + reason);
        QMessageBox::warning(dialog, QStringLiteral("Save attribute table"), reason);
    };
    // The question promised the original is kept: without a complete backup
    // the source is not touched.
    QString error;
    if (!tarvikBackupVectorSource(source, backup, error)) {
        fail(QStringLiteral("The original could not be backed up: ") + error + QLatin1Char('.'));
        return;
    }
    const QtSceneModel& scene = *window_.sceneModel;
    // What is written is a separate record built with the scene's shift and scale, so the layer in
    // the scene keeps its own coordinates.
    const VectorLayerRecord copy = tarvikLayerInSourceCoordinates(layer(), scene.shiftX, scene.shiftY, scene.scale);
    if (!tarvikWriteVectorLayer(copy, source, tarvikVectorLayerCrsText(scene, layer()), error)) {
        fail(error);
        return;
    }
    report(QStringLiteral("Saved %1 feature(s) to %2; the original is in %3.").arg(count).arg(fileName, nativeBackup));
    window_.appendLog(QStringLiteral("Attribute table saved: ") +
                      QDir::toNativeSeparators(QFileInfo(source).absoluteFilePath()) +
                      QStringLiteral(" | %1 features | original kept in ").arg(count) + nativeBackup);
}

void AttributeTableEditor::exportAs()
{
    // The export tool is handed just the layer index, so the edits must be in the scene layer
    // before it opens.
    apply();
    tarvikShowExportVectorTool(window_, layerIndex_);
    // Run again because the layer's path is read anew, and the button has to follow it if the
    // export changed it.
    updateSaveButton();
}

void tarvikShowAttributeTableEditor(TarvikMainWindow& window, int layerIndex)
{
    const auto& vectors = window.sceneModel->vectors;
    if (vectors.empty()) {
        QMessageBox::information(&window, QStringLiteral("Attribute Table"), QStringLiteral("No vector layer is available."));
        return;
    }
    // An index outside the list leads to the chooser, whose -1 on cancel is caught by the next
    // test. The editor is thus never built on an invalid index.
    if (layerIndex < 0 || layerIndex >= static_cast<int>(vectors.size()))
        layerIndex = tarvikChooseVectorLayer(window, QStringLiteral("Attribute Table"));
    if (layerIndex < 0)
        return;
    // The editor lives on the stack, so its dialog is destroyed when this function returns,
    // whichever button closed it.
    AttributeTableEditor editor(window, layerIndex);
    editor.exec();
}

} // namespace tarvik
