#pragma once
// The CSV files of the Virtual Forest dialog: tree lists (the tree table),
// additional-object placements (the object table) and model catalogs (the
// model library), plus the small row functions of the two tables.
//
// Coordinates in every file are the project's source coordinates; the tables
// show them the same way, so only "Add object" converts (from the resident
// cloud's local frame). Files are UTF-8, a leading byte-order mark is
// ignored, lines end with LF or CR LF and the first line is always the
// header. Numbers stay text until the dialog builds the scene.
//
// File dialogs go through toolFileDialogs() and notes through QMessageBox,
// so tests can answer both.

#include <QString>
#include <QStringList>

#include <functional>

class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QTableWidget;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

// Trims, removes one pair of enclosing double quotes (undoing doubled quotes
// inside) and trims again.
QString tarvikCsvUnquote(const QString& text);

// 0-based position of the first header cell that, trimmed, lower-cased, with
// spaces turned into "_" and U+FEFF removed, equals one of `aliases`; -1 when
// none does. The leftmost matching column wins.
int tarvikCsvColumnIndex(const QStringList& header, const QStringList& aliases);

// Appends a row; column i gets cells[i], an empty text past the list's end.
void tarvikForestAppendTableRow(QTableWidget* table, const QStringList& cells);

// "Add object": a row at the centre of the loaded data (source coordinates)
// with the model selected in `models`, then selects it.
void tarvikForestAddObjectRow(QTableWidget* objects, QListWidget* models, TarvikMainWindow& window);

// "Delete selected": removes every row that holds a selected cell.
void tarvikForestRemoveSelectedRows(QTableWidget* table);

// Tree table <-> tree list CSV ("Export CSV", "Import CSV file(s)").
void tarvikForestExportTreeList(QWidget* parent, QTableWidget* trees);
void tarvikForestImportTreeLists(QWidget* parent, QTableWidget* trees);

// Object table <-> object placements CSV ("Export object CSV",
// "Import object placements CSV…").
void tarvikForestExportPlacements(QWidget* parent, QTableWidget* objects);
void tarvikForestImportPlacements(QWidget* parent, QTableWidget* objects, QLabel* note, QGroupBox* includeObjects);

// "Import model catalog CSV…": loads the listed models into the scene's
// model library, skipping names already there.
void tarvikForestImportModelCatalog(QWidget* parent, TarvikMainWindow& window, QListWidget* models,
                                    QComboBox* renderingFamily, const std::function<void()>& refreshPreview);

// The cells of one CSV line of the object placements and model catalog files:
// split at commas, except inside a double-quoted cell (a cell whose first
// non-blank character opens a quote that is closed later on the line). Cells
// keep their quotes; tarvikCsvUnquote takes them off. A quote left open splits
// like any other text, so unbalanced files read as before.
QStringList tarvikCsvSplitQuoted(const QString& line);

} // namespace tarvik
