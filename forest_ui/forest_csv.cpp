/*
 * Carries table rows and model lists between CSV text and the forest dialog. An import reads a
 * chosen file into lines, maps the header names to column positions, then turns the data lines
 * into table rows or loaded models; files that fail a step add a note, and the notes are shown
 * together at the end. Tree lists split at bare commas and replace the table, while placements and
 * catalogs honour quotes and add to what is there. Both exports share one routine that builds the
 * whole text before writing it. Cells pass through as text, apart from tree IDs and crown widths,
 * which are parsed.
 */
#include "forest_ui/forest_csv.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QTableWidget>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "scene/forest_model_import.h"
#include "scene/scene_model.h"
#include "forest_ui/forest_model_library.h"
#include "forest_ui/forest_tree_table.h"
#include "tools/tool_dialog_behaviour.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;

// --- Reading ----------------------------------------------------------------------------------------

enum class CsvRead { Ok, CannotOpen, Empty };

// The lines of a CSV file; the trailing line break does not make an extra line.
CsvRead readCsvLines(const QString& path, QStringList& lines)
{
    // Cleared before the first check, so a failed read hands back an empty list and not the lines
    // of the previous file.
    lines.clear();
    // A pipe or device would block the dialog or read without end.
    if (!QFileInfo(path).isFile())
        return CsvRead::CannotOpen;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return CsvRead::CannotOpen;
    QString text = QString::fromUtf8(file.readAll());
    // readAll returns whatever it got before an error, so the error state is what tells a cut-off
    // read from a complete one. Without this test half a file would import as if it were whole.
    if (file.error() != QFileDevice::NoError)
        return CsvRead::CannotOpen;
    if (text.startsWith(QChar(kByteOrderMark)))
        text.remove(0, 1);
    // Tested after the mark is removed, so a file that holds nothing but a byte-order mark counts
    // as empty too.
    if (text.isEmpty())
        return CsvRead::Empty;
    // Text is not empty here, so Ok comes with at least one line and callers may use
    // lines.first(). For example "a\r\nb\r\n" splits into "a\r", "b\r" and "", the last entry is
    // dropped, and the carriage returns are chopped to leave "a" and "b".
    lines = text.split(QLatin1Char('\n'));
    if (text.endsWith(QLatin1Char('\n')))
        lines.removeLast();
    for (QString& line : lines)
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    return CsvRead::Ok;
}

QString nativePath(const QString& path) { return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()); }

// Reads a CSV file for an import; a file that cannot be opened or is empty
// adds its note and answers false. Tree lists name an empty file by its full
// path, the other formats by the file name.
bool readCsvOrNote(const QString& path, QStringList& lines, QStringList& notes, bool emptyByFullPath)
{
    const CsvRead read = readCsvLines(path, lines);
    if (read == CsvRead::CannotOpen)
        notes << QStringLiteral("Could not open ") + nativePath(path);
    else if (read == CsvRead::Empty)
        notes << QStringLiteral("Empty file: ") + (emptyByFullPath ? nativePath(path) : QFileInfo(path).fileName());
    return read == CsvRead::Ok;
}

// An absent column (-1) and a row that is too short both give an empty text.
QString cellAt(const QStringList& cells, int column) { return column >= 0 && column < cells.size() ? cells.at(column) : QString(); }
// Tells a missing cell from an empty one: a cell that exists but is blank counts as held, so the
// import defaults do not replace it.
bool holds(const QStringList& cells, int column) { return column >= 0 && column < cells.size(); }

// Applied to header rows, so that a quoted name such as "x" in quotes still matches its plain
// alias.
QStringList unquoted(const QStringList& cells)
{
    QStringList out;
    out.reserve(cells.size());
    for (const QString& cell : cells)
        out << tarvikCsvUnquote(cell);
    return out;
}

void showNotes(QWidget* parent, const QString& title, const QString& text) { QMessageBox::warning(parent, title, text); }

// --- Writing ----------------------------------------------------------------------------------------

QString exportCellText(const QTableWidget* table, int row, int column)
{
    // A table cell that was never given an item has a null pointer here and is exported as empty
    // text.
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

// Written under a temporary name and moved into place, so a failed export
// leaves an earlier file of that name as it was.
bool writeCsv(const QString& path, const QString& text)
{
    // Kept in a named variable because the string_view below points into these bytes and does not
    // own them; they have to live until the write returns.
    const QByteArray bytes = text.toUtf8();
    std::string error;
    return write_file_atomically(tarvikFsPath(path), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                 &error);
}

// Quotes a cell only when a comma or quote in it would upset the split on import. Oak, old becomes
// "Oak, old" and 5" post becomes "5"" post"; tarvikCsvSplitQuoted and tarvikCsvUnquote together
// turn both back.
QString placementCell(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')))
        return text;
    QString quoted = text;
    // Inner quotes are doubled before the enclosing pair is added; the other way round the
    // enclosing quotes would be doubled as well.
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString homeFile(const QString& name) { return QDir(QDir::homePath()).filePath(name); }

// --- Coordinates ------------------------------------------------------------------------------------

QString fixed3(double value) { return QLocale::c().toString(value, 'f', 3); }

// --- Tree lists ---------------------------------------------------------------------------------------

struct TreeColumns {
    // Positions in the header row, with -1 for a column the file does not have. Test for that, as
    // holds does, before indexing a row.
    int id = -1, x = -1, y = -1, height = -1, radius = -1, width = -1, crownBase = -1, treeClass = -1, model = -1;
};

// Finds each column by its accepted names. The position in the file decides between several
// matches, not the order of the aliases: with the header "id,tree_id,x" the ID comes from column
// 0.
TreeColumns treeColumns(const QStringList& header)
{
    TreeColumns c;
    c.id = tarvikCsvColumnIndex(header, {QStringLiteral("tree_id"), QStringLiteral("treeid"), QStringLiteral("id")});
    c.x = tarvikCsvColumnIndex(header, {QStringLiteral("x"), QStringLiteral("easting")});
    c.y = tarvikCsvColumnIndex(header, {QStringLiteral("y"), QStringLiteral("northing")});
    c.height = tarvikCsvColumnIndex(header,
                                    {QStringLiteral("height"), QStringLiteral("height_m"), QStringLiteral("tree_height")});
    c.radius = tarvikCsvColumnIndex(
        header, {QStringLiteral("crown_radius"), QStringLiteral("crownradius"), QStringLiteral("radius")});
    // Kept apart from the radius because a width has to be halved before it fits the table;
    // crownRadiusCell does that.
    c.width = tarvikCsvColumnIndex(header, {QStringLiteral("crown_width"), QStringLiteral("crownwidth")});
    c.crownBase = tarvikCsvColumnIndex(
        header, {QStringLiteral("crown_base_height"), QStringLiteral("cbh"), QStringLiteral("crown_base")});
    // One file may carry several of these, such as species and condition. The leftmost one is used
    // and the others are ignored.
    c.treeClass = tarvikCsvColumnIndex(header, {QStringLiteral("class"), QStringLiteral("tree_class"),
                                                QStringLiteral("species"), QStringLiteral("species_group"),
                                                QStringLiteral("habitat"), QStringLiteral("condition")});
    c.model = tarvikCsvColumnIndex(header, {QStringLiteral("model"), QStringLiteral("model_id"),
                                            QStringLiteral("3d_model"), QStringLiteral("asset"),
                                            QStringLiteral("asset_name")});
    // The tree tables Tarvik writes itself (tree detection and tree metrics)
    // name the height HMAX and the crown radius CRAD (their crown base, CBH,
    // is already an accepted name). They count only when no column carries
    // one of the names above, so files that loaded before read the same.
    if (c.height < 0)
        c.height = tarvikCsvColumnIndex(header, {QStringLiteral("hmax")});
    // A width column also blocks this fallback, because crownRadiusCell prefers a radius to a
    // width; filling in the radius here would silently override the width that the file states.
    if (c.radius < 0 && c.width < 0)
        c.radius = tarvikCsvColumnIndex(header, {QStringLiteral("crad")});
    return c;
}

// Gives the crown radius as text, from the radius column if there is one, else from half the
// width, else the default 2.5. A width of "7" gives "3.5".
QString crownRadiusCell(const TreeColumns& c, const QStringList& cells)
{
    // The radius text is passed on unparsed, even when blank; 2.5 stands in just for a row that
    // ends before this column.
    if (c.radius >= 0)
        return holds(cells, c.radius) ? cells.at(c.radius).trimmed() : QStringLiteral("2.5");
    if (c.width >= 0) {
        bool ok = false;
        // The default width of 5 is halved below, so a row without this cell ends up with the same
        // 2.5 as the other paths.
        const QString text = holds(cells, c.width) ? cells.at(c.width).trimmed() : QStringLiteral("5");
        double width = QLocale::c().toDouble(text, &ok);
        if (!ok)
            width = 0.0;
        return QString::number(width / 2.0, 'g', 6);
    }
    return QStringLiteral("2.5");
}

// Tree IDs stay unique over one whole import. Tree id 0 marks a placement
// that belongs to no tree, so only positive IDs are taken from the file.
struct TreeIdAllocator {
    // IDs handed out so far, whether read from a file or generated.
    std::set<int> used;
    // Lowest candidate for a generated ID. All numbers from 1 up to next - 1 are already in used,
    // so the search can go on from here and need not start again at 1.
    int next = 1;
    // Keeps the ID in the cell if it is a positive whole number not yet taken, and otherwise
    // generates the lowest free one. The cells "3", "", "3", "2" become 3, 1, 2, 4: the blank gets
    // 1, the repeated 3 gets 2, and the last 2 is by then taken, so the search passes 3 and stops
    // at 4.
    int take(const QString& cell, bool present)
    {
        bool ok = false;
        // When the cell is missing, ok stays false, which sends the row to the generated branch
        // below.
        const int value = present ? cell.toInt(&ok, 10) : 0;
        int id = value;
        if (!ok || value <= 0 || used.count(value)) {
            while (used.count(next))
                ++next;
            id = next++;
        }
        used.insert(id);
        return id;
    }
};

// --- Object placements ------------------------------------------------------------------------------

struct PlacementColumn {
    QStringList aliases;
    const char* fallback; // nullptr: required
};

// The order is a contract: it matches the cells that tarvikForestAddObjectRow builds and the
// header that tarvikForestExportPlacements writes, and the import addresses asset, x and y as
// positions 1, 2 and 3. A change of order has to be made in all of these places.
const std::array<PlacementColumn, 11>& placementColumns()
{
    static const std::array<PlacementColumn, 11> columns{{
        {{QStringLiteral("name"), QStringLiteral("object_name")}, "Object"},
        {{QStringLiteral("asset"), QStringLiteral("model"), QStringLiteral("asset_name")}, nullptr},
        {{QStringLiteral("x"), QStringLiteral("easting")}, nullptr},
        {{QStringLiteral("y"), QStringLiteral("northing")}, nullptr},
        {{QStringLiteral("z"), QStringLiteral("elevation")}, ""},
        {{QStringLiteral("height_above_ground"), QStringLiteral("agl"), QStringLiteral("z_offset")}, "0"},
        {{QStringLiteral("scale"), QStringLiteral("uniform_scale")}, "1"},
        {{QStringLiteral("yaw"), QStringLiteral("yaw_deg")}, "0"},
        {{QStringLiteral("pitch"), QStringLiteral("pitch_deg")}, "0"},
        {{QStringLiteral("roll"), QStringLiteral("roll_deg")}, "0"},
        {{QStringLiteral("category"), QStringLiteral("class")}, "Object"},
    }};
    return columns;
}

// Rows appended while sorting is on would land between sorted rows.
struct SortingPause {
    // Borrowed, not owned; the table has to outlive this object.
    QTableWidget* table;
    // The earlier state is put back and sorting is not simply switched on, so a table that was
    // unsorted stays unsorted.
    bool was;
    explicit SortingPause(QTableWidget* t) : table(t), was(t->isSortingEnabled()) { table->setSortingEnabled(false); }
    // Turning sorting back on makes Qt sort at once, so the new row moves to its place after it
    // has been filled.
    ~SortingPause() { table->setSortingEnabled(was); }
};

// Writes a table as CSV after a save dialog: the header line, then one line
// per row of `columns` cells (each passed through `cell`); a failed write
// warns, success shows nothing, a cancelled dialog does nothing.
struct TableExport {
    QString title;
    QString fileName;
    QString header;
    // Has to agree with the number of names in header, or rows and header line would not line up.
    int columns;
    // Called for each cell: bareCell writes the text as it is, placementCell adds quotes where
    // needed.
    QString (*cell)(const QString&);
    QString failTitle;
    QString failText;
};

void exportTable(QWidget* parent, QTableWidget* table, const TableExport& e)
{
    if (!table)
        return;
    const QString path = toolFileDialogs().saveFile(parent, e.title, homeFile(e.fileName), QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // The complete file is assembled in memory, so the write gets one finished text. Rows follow
    // the table's current order, including any sorting the user has applied.
    QString text = e.header + QLatin1Char('\n');
    for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < e.columns; ++column)
            cells << e.cell(exportCellText(table, row, column));
        text += cells.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    if (!writeCsv(path, text))
        QMessageBox::warning(parent, e.failTitle, e.failText);
}

// Used for tree lists, whose import splits at bare commas and keeps quotes as text; quotes added
// on export would come back as part of the value.
QString bareCell(const QString& text) { return text; }

} // namespace

QString tarvikCsvUnquote(const QString& text)
{
    QString value = text.trimmed();
    // The length test keeps a single quote character from passing as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
        // The enclosing pair comes off before doubled quotes are undone. In the other order "", a
        // quoted empty cell, would shrink to one stray quote and not to an empty text.
        value = value.mid(1, value.size() - 2);
        value.replace(QLatin1String("\"\""), QLatin1String("\""));
    }
    return value.trimmed();
}

// Only the header side is normalised, so aliases have to be written in lower case with
// underscores: "Crown Radius " in a file becomes crown_radius and is compared in that form.
int tarvikCsvColumnIndex(const QStringList& header, const QStringList& aliases)
{
    for (int i = 0; i < header.size(); ++i) {
        QString name = header.at(i).trimmed().toLower();
        name.replace(QLatin1Char(' '), QLatin1Char('_'));
        name.remove(QChar(kByteOrderMark));
        if (aliases.contains(name))
            return i;
    }
    return -1;
}

// Walks the line cell by cell, with start at the first character of the current one. The line a,
// "b,c" ,d gives three cells: a, then "b,c" with its quotes and blanks, then d. An empty line
// gives one empty cell, so the result is never an empty list.
QStringList tarvikCsvSplitQuoted(const QString& line)
{
    QStringList cells;
    const qsizetype n = line.size();
    qsizetype start = 0;
    while (true) {
        qsizetype end = -1;
        // Looks past leading blanks for a quote without moving start, so the blanks remain part of
        // the cell.
        qsizetype first = start;
        while (first < n && (line.at(first) == QLatin1Char(' ') || line.at(first) == QLatin1Char('\t')))
            ++first;
        if (first < n && line.at(first) == QLatin1Char('"')) {
            // Find the closing quote; a doubled quote is part of the text.
            qsizetype i = first + 1;
            qsizetype close = -1;
            while (i < n) {
                if (line.at(i) == QLatin1Char('"')) {
                    if (i + 1 < n && line.at(i + 1) == QLatin1Char('"')) {
                        // Steps over both characters of a doubled quote; a step of one would take
                        // the second for the closing quote.
                        i += 2;
                        continue;
                    }
                    close = i;
                    break;
                }
                ++i;
            }
            // With a closing quote the search for a comma starts behind it, which skips commas
            // inside the quotes. Without one it starts again at the beginning of the cell, so "a,b
            // with no closing quote splits into "a and b.
            if (close >= 0)
                end = line.indexOf(QLatin1Char(','), close + 1);
            else
                end = line.indexOf(QLatin1Char(','), start);
        } else {
            end = line.indexOf(QLatin1Char(','), start);
        }
        // No comma is left, so the rest of the line is the last cell. After a trailing comma that
        // rest is empty, and "a," gives two cells. Otherwise start moves beyond the comma found,
        // so the loop always ends.
        if (end < 0) {
            cells << line.mid(start);
            return cells;
        }
        cells << line.mid(start, end - start);
        start = end + 1;
    }
}

void tarvikForestAppendTableRow(QTableWidget* table, const QStringList& cells)
{
    if (!table)
        return;
    // Holds until the function returns. With sorting active, filling the sort column could move
    // the row, and the remaining cells would be set in a different one.
    const SortingPause pause(table);
    const int row = table->rowCount();
    table->insertRow(row);
    // The table takes ownership of the items. Each column gets one, and cells beyond the last
    // column are dropped.
    for (int column = 0; column < table->columnCount(); ++column)
        table->setItem(row, column, new QTableWidgetItem(column < cells.size() ? cells.at(column) : QString()));
}

void tarvikForestAddObjectRow(QTableWidget* objects, QListWidget* models, TarvikMainWindow& window)
{
    if (!objects)
        return;
    const QtSceneModel& scene = *window.sceneModel;
    // Positions 0 and 3 are the two x limits and 1 and 4 the two y limits; limits of 10 and 30
    // give a centre of 20. That centre is in local coordinates until the call below converts it.
    const Extent6& extent = scene.has_header_extent ? scene.header_extent : scene.extent;
    double x = 0.0;
    double y = 0.0;
    tarvikForestLocalToSource(scene, (extent[0] + extent[3]) / 2.0, (extent[1] + extent[4]) / 2.0, x, y);

    QString asset;
    // A list can have a current row that is not selected, so both are checked. The row number
    // doubles as the index into the scene's models, and the size test covers a list that is longer
    // than the library.
    const int row = models ? models->currentRow() : -1;
    if (row >= 0 && models->item(row)->isSelected() && static_cast<std::size_t>(row) < scene.forestScene.models.size())
        asset = scene.forestScene.models[static_cast<std::size_t>(row)].name;

    // Eleven cells in the order of placementColumns, with z left blank. fixed3 writes a dot as
    // decimal point whatever the system language.
    tarvikForestAppendTableRow(objects, {QStringLiteral("Object"), asset, fixed3(x), fixed3(y), QString(),
                                         QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("0"),
                                         QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("Object")});
    objects->clearSelection();
    objects->selectRow(objects->rowCount() - 1);
}

void tarvikForestRemoveSelectedRows(QTableWidget* table)
{
    if (!table)
        return;
    // A set, because a row with several selected cells is reported once per cell, and in
    // descending order, because a removal shifts the rows below it up. For rows 2 and 5, removing
    // 2 first would turn 5 into 4 and the wrong row would go.
    std::set<int, std::greater<int>> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    for (const int row : rows)
        table->removeRow(row);
}

void tarvikForestExportTreeList(QWidget* parent, QTableWidget* trees)
{
    // The eight names are all among those treeColumns accepts, so an exported header is recognised
    // on import. Table columns after the eighth are not written.
    exportTable(parent, trees,
                {QStringLiteral("Export Tree List"), QStringLiteral("Tarvik_tree_list.csv"),
                 QStringLiteral("tree_id,x,y,height,crown_radius,crown_base_height,class,model"), 8, &bareCell,
                 QStringLiteral("Tree List"), QStringLiteral("Could not write tree list.")});
}

void tarvikForestImportTreeLists(QWidget* parent, QTableWidget* trees)
{
    if (!trees)
        return;
    const QStringList paths = toolFileDialogs().openFiles(parent, QStringLiteral("Import Tree Lists"), QString(),
                                                          QStringLiteral("Tree list CSV (*.csv *.txt);;All Files (*.*)"));
    if (paths.isEmpty())
        return;
    // Rows are gathered first: an import in which no file is usable leaves
    // the table as it was.
    std::vector<QStringList> rows;
    // Shared by all chosen files. If two files both number their trees 1 and 2, the second file's
    // trees become 3 and 4.
    TreeIdAllocator ids;
    QStringList notes;
    int imported = 0;
    for (const QString& path : paths) {
        QStringList lines;
        if (!readCsvOrNote(path, lines, notes, true))
            continue;
        // Tree-list cells are taken as they stand: quotes stay part of the text.
        const TreeColumns c = treeColumns(lines.first().split(QLatin1Char(',')));
        if (c.x < 0 || c.y < 0 || c.height < 0) {
            notes << QStringLiteral("Missing X, Y or height column: ") + nativePath(path);
            continue;
        }
        // Counts files with a usable header, not rows, so a file with just a header line still
        // replaces the table, with no rows.
        ++imported;
        // The highest required position; a row needs more cells than this number. With x, y and
        // height in columns 1, 2 and 3, a row of three cells is skipped, and so are blank lines,
        // which split into a single cell.
        const int needed = std::max({c.x, c.y, c.height});
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QStringList cells = lines.at(i).split(QLatin1Char(','));
            if (cells.size() <= needed)
                continue;
            // Taken after the length check, so skipped rows use up no IDs.
            const int id = ids.take(cellAt(cells, c.id).trimmed(), holds(cells, c.id));
            // The fallback is for a cell that does not exist; a blank class or model cell stays
            // blank.
            const auto optional = [&](int column, const QString& fallback) {
                return holds(cells, column) ? cells.at(column).trimmed() : fallback;
            };
            rows.push_back({QString::number(id), cells.at(c.x).trimmed(), cells.at(c.y).trimmed(),
                            cells.at(c.height).trimmed(), crownRadiusCell(c, cells), optional(c.crownBase, QString()),
                            optional(c.treeClass, QStringLiteral("Upright")),
                            optional(c.model, QStringLiteral("Auto"))});
        }
    }
    if (imported == 0) {
        showNotes(parent, QStringLiteral("Tree Lists"), notes.join(QLatin1Char('\n')));
        return;
    }
    // The old rows go only now, when at least one file has been accepted.
    trees->setRowCount(0);
    for (const QStringList& row : rows)
        tarvikForestAppendTableRow(trees, row);
    if (!notes.isEmpty()) {
        // The notes are inserted last, so a percent sign followed by a digit in a file name is not
        // mistaken for a place marker.
        showNotes(parent, QStringLiteral("Tree Lists"),
                  QStringLiteral("Imported %1 file(s).\n\n%2").arg(imported).arg(notes.join(QLatin1Char('\n'))));
    }
}

void tarvikForestExportPlacements(QWidget* parent, QTableWidget* objects)
{
    // The column count is worked out before exportTable gets to test for a null table, so the null
    // case has to be handled here as well.
    exportTable(parent, objects,
                {QStringLiteral("Export Scene Object Placements"), QStringLiteral("Tarvik_scene_objects.csv"),
                 QStringLiteral("name,asset,x,y,z,height_above_ground,scale,yaw,pitch,roll,category"),
                 objects ? objects->columnCount() : 0, &placementCell, QStringLiteral("Scene Object Placements"),
                 QStringLiteral("Could not write the object table.")});
}

void tarvikForestImportPlacements(QWidget* parent, QTableWidget* objects, QLabel* note, QGroupBox* includeObjects)
{
    if (!objects)
        return;
    const QStringList paths = toolFileDialogs().openFiles(
        parent, QStringLiteral("Import Additional 3D Object Placements"), QString(),
        QStringLiteral("Object placement CSV (*.csv *.txt);;All Files (*.*)"));
    if (paths.isEmpty())
        return;
    const auto& columns = placementColumns();
    QStringList notes;
    int added = 0;
    for (const QString& path : paths) {
        QStringList lines;
        if (!readCsvOrNote(path, lines, notes, false))
            continue;
        const QStringList header = unquoted(tarvikCsvSplitQuoted(lines.first()));
        // Runs parallel to placementColumns: index[k] is the position in this file of table column
        // k, or -1.
        std::array<int, 11> index{};
        for (std::size_t k = 0; k < columns.size(); ++k)
            index[k] = tarvikCsvColumnIndex(header, columns[k].aliases);
        if (index[1] < 0 || index[2] < 0 || index[3] < 0) {
            notes << QFileInfo(path).fileName() + QStringLiteral(": expected asset, X and Y columns.");
            continue;
        }
        const int needed = std::max({index[1], index[2], index[3]});
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QStringList cells = tarvikCsvSplitQuoted(lines.at(i));
            if (cells.size() <= needed)
                continue;
            QStringList row;
            // Rearranges the file's columns into table order and fills the gaps. With the header
            // "asset,x,y" the line "oak,5,7" becomes Object, oak, 5, 7, blank, 0, 1, 0, 0, 0,
            // Object. The null fallbacks are not reached, since the checks above guarantee that
            // asset, x and y are held.
            for (std::size_t k = 0; k < columns.size(); ++k)
                row << (holds(cells, index[k]) ? tarvikCsvUnquote(cells.at(index[k]))
                                               : QString::fromLatin1(columns[k].fallback));
            // Rows go straight into the table after the existing ones, so a later file that fails
            // takes nothing back.
            tarvikForestAppendTableRow(objects, row);
            ++added;
        }
    }
    if (note)
        note->setText(QStringLiteral("Imported %1 editable additional-object placement(s). Required fields are "
                                     "Model / Asset, X and Y.")
                          .arg(added));
    // The box is only ever switched on here; an import that adds no row leaves the user's choice
    // alone.
    if (added > 0 && includeObjects)
        includeObjects->setChecked(true);
    if (!notes.isEmpty())
        showNotes(parent, QStringLiteral("Additional 3D Objects"), notes.join(QLatin1Char('\n')));
}

void tarvikForestImportModelCatalog(QWidget* parent, TarvikMainWindow& window, QListWidget* models,
                                    QComboBox* renderingFamily, const std::function<void()>& refreshPreview)
{
    const QStringList paths = toolFileDialogs().openFiles(parent, QStringLiteral("Import 3D Model Catalog"), QString(),
                                                          QStringLiteral("Model catalog CSV (*.csv *.txt);;All Files (*.*)"));
    if (paths.isEmpty())
        return;
    VirtualForestScene& forest = window.sceneModel->forestScene;
    // Ignores case and searches the library as it stands at each call, so it also sees models
    // added by earlier lines of the same import.
    const auto known = [&](const QString& name) {
        return std::any_of(forest.models.begin(), forest.models.end(), [&](const ForestModelAsset& model) {
            return model.name.compare(name, Qt::CaseInsensitive) == 0;
        });
    };
    QStringList notes;
    int filesRead = 0;
    int added = 0;
    for (const QString& path : paths) {
        QStringList lines;
        if (!readCsvOrNote(path, lines, notes, false))
            continue;
        const QStringList header = unquoted(tarvikCsvSplitQuoted(lines.first()));
        const int pathColumn = tarvikCsvColumnIndex(header, {QStringLiteral("asset_path"), QStringLiteral("model_path")});
        const int nameColumn = tarvikCsvColumnIndex(header, {QStringLiteral("model"), QStringLiteral("asset_name")});
        if (pathColumn < 0 || nameColumn < 0) {
            notes << QFileInfo(path).fileName() + QStringLiteral(": expected model and asset_path columns.");
            continue;
        }
        ++filesRead;
        const QDir folder = QFileInfo(path).absoluteDir();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QStringList cells = tarvikCsvSplitQuoted(lines.at(i));
            if (!holds(cells, pathColumn))
                continue;
            QString modelPath = tarvikCsvUnquote(cells.at(pathColumn));
            if (modelPath.isEmpty())
                continue;
            // Relative paths count from the catalog's own folder, not the working directory, so a
            // catalog can be moved together with its models. From /data/lists, ../trees/oak.glb
            // becomes /data/trees/oak.glb.
            if (QFileInfo(modelPath).isRelative())
                modelPath = QDir::cleanPath(folder.filePath(modelPath));
            // A row that ends before the name column takes its name from the model file, without
            // the last suffix: oak.v2.glb gives oak.v2.
            const QString name =
                holds(cells, nameColumn) ? tarvikCsvUnquote(cells.at(nameColumn)) : QFileInfo(modelPath).completeBaseName();
            // Tested before the model is loaded, so no time goes into reading a file whose result
            // would be dropped.
            if (known(name))
                continue;
            ForestModelAsset asset;
            QString error;
            if (!tarvikImportModelAsset(modelPath, asset, error)) {
                notes << QFileInfo(modelPath).fileName() + QStringLiteral(": ") + error;
                continue;
            }
            // A name cell that is present but blank leaves the name as the importer set it.
            if (!name.isEmpty())
                asset.name = name;
            forest.addModel(std::move(asset));
            ++added;
        }
    }
    if (models) {
        // The list is rebuilt before a row is chosen, because its rows stand for library
        // positions.
        tarvikForestRefreshModelList(models, window);
        if (models->count() > 0)
            models->setCurrentRow(models->count() - 1);
    }
    if (filesRead > 0 && !forest.models.empty() && renderingFamily) {
        // Looks the entry up by its stored value and not by its position. findData gives -1 when
        // there is no such entry, and setting that index would clear the choice.
        const int realistic = renderingFamily->findData(2);
        if (realistic >= 0)
            renderingFamily->setCurrentIndex(realistic);
    }
    // An empty std::function throws when called, so the callback is tested first.
    if (refreshPreview)
        refreshPreview();
    if (filesRead > 0)
        QMessageBox::information(parent, QStringLiteral("Model Catalog"),
                                 QStringLiteral("Loaded %1 new 3D model(s) from %2 catalog file(s).")
                                     .arg(added)
                                     .arg(filesRead));
    if (!notes.isEmpty())
        showNotes(parent, QStringLiteral("Model Catalog"), notes.join(QLatin1Char('\n')));
}

} // namespace tarvik
