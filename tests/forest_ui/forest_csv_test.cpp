// The CSV files of the Virtual Forest dialog: tree lists, object placements
// and model catalogs, read into and written from stand-in widgets with the
// dialog's columns; file dialogs replaced, boxes answered.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QTableWidget>
#include <QTemporaryDir>

#include <deque>
#include <memory>

#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "forest_ui/forest_csv.h"
#include "tools/tool_dialog_behaviour.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Checks CSV import and export against in-memory widgets and files in a temporary folder. An
// import or export test writes small input files, queues the paths that the replaced file dialog
// will hand back, calls one function, and then compares table cells, message boxes and file bytes.
// The queue has to be filled before the call, since an exhausted queue reads as a cancelled
// dialog. The dialog callbacks live in state outside the fixture, which swaps them in its
// constructor and puts the old ones back in its destructor.
const QStringList kTreeHeaders{"Tree ID", "X", "Y", "Height (m)", "Crown radius (m)", "Crown base height (m)",
                               "Class", "3D Model"};
const QStringList kObjectHeaders{"Name", "Model / Asset", "X", "Y", "Z", "Height above ground", "Scale", "Yaw",
                                 "Pitch", "Roll", "Category"};

// A cell without an item comes back as "<null>", so a comparison can tell a cell that was not
// created from one that holds empty text.
QStringList rowTexts(const QTableWidget& table, int row)
{
    QStringList cells;
    for (int c = 0; c < table.columnCount(); ++c)
        cells << (table.item(row, c) ? table.item(row, c)->text() : QStringLiteral("<null>"));
    return cells;
}

// Needs an item in every row of the column, because the pointer is used unchecked. Rows made by
// tarvikForestAppendTableRow meet this, since it also creates items for the cells it was given no
// text for.
QStringList column(const QTableWidget& table, int c)
{
    QStringList cells;
    for (int r = 0; r < table.rowCount(); ++r)
        cells << table.item(r, c)->text();
    return cells;
}

// Stand-ins for the dialog's widgets and its file dialogs: each dialog call
// takes the next queued answer (empty = cancelled) and records its title.
struct ForestDialog {
    QTemporaryDir dir;
    // The column counts 8 and 11 match the lengths of the two header lists. Setting labels does
    // not add columns, so a new header needs a new count here as well.
    QTableWidget trees{0, 8};
    QTableWidget objects{0, 11};
    QListWidget models;
    QLabel note;
    QGroupBox include{QStringLiteral("Include additional 3D objects")};
    QComboBox family;
    // One entry answers one dialog call, for opening and saving alike. A save uses the first path
    // of its entry.
    std::deque<QStringList> answers;
    // Grows by one on each dialog call, cancelled ones included, so its size also tells whether a
    // dialog was asked at all.
    QStringList titles;
    QStringList filters;
    // Copied during member initialisation, before the constructor body replaces the callbacks.
    // Taking the copy later would save the replacements instead.
    ToolFileDialogs saved = toolFileDialogs();

    ForestDialog()
    {
        trees.setHorizontalHeaderLabels(kTreeHeaders);
        objects.setHorizontalHeaderLabels(kObjectHeaders);
        objects.setSelectionBehavior(QAbstractItemView::SelectRows);
        objects.setSelectionMode(QAbstractItemView::ExtendedSelection);
        include.setCheckable(true);
        // Starts unchecked so that a checked box after an import can only come from the import.
        include.setChecked(false);
        family.addItem(QStringLiteral("Simple geometric trees"), 0);
        // The item's data (2) differs from its index (1), so a test can tell choosing by data from
        // choosing by position.
        family.addItem(QStringLiteral("Realistic 3D models"), 2);
        // Captures this, so the callbacks that hold a copy of it are valid only while the fixture
        // lives. Title and filter are recorded before the answer is looked up, which means a
        // cancelled call leaves its trace too.
        auto next = [this](const QString& title, const QString& filter) {
            titles << title;
            filters << filter;
            QStringList answer;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            return answer;
        };
        toolFileDialogs().openFiles = [next](QWidget*, const QString& t, const QString&, const QString& f) {
            return next(t, f);
        };
        // Also records the proposed start path, which the exports build from the home folder and a
        // default file name. An empty answer list becomes an empty string, the save dialog's form
        // of cancelling.
        toolFileDialogs().saveFile = [this, next](QWidget*, const QString& t, const QString& start, const QString& f) {
            starts << start;
            const QStringList a = next(t, f);
            return a.isEmpty() ? QString() : a.first();
        };
    }
    // Runs before the members are destroyed, so no callback is left pointing at a dead fixture
    // when the next test starts.
    ~ForestDialog() { toolFileDialogs() = saved; }
    QStringList starts;

    // Creates the folders in the name first, so "Models/Oak.obj" works in an empty temporary
    // folder. The file is closed when f goes out of scope, and the bytes are on disk by the time
    // the path is returned.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // A file that cannot be opened gives "<missing>", which keeps it apart from a file that exists
    // but is empty.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Runs an import or export; answers `boxes` message boxes with OK and
    // returns what they showed (an unexpected box shows up as "unexpected …").
    std::vector<test::SeenModal> run(const std::function<void()>& action, int boxes = 0)
    {
        test::ModalAnswerer answer(boxes > 0 ? 10000 : 300);
        // The button presses are queued before the action starts, because a modal box holds up
        // action() until it is answered.
        for (int i = 0; i < boxes; ++i)
            answer.pressButton(QMessageBox::Ok);
        action();
        return answer.seen();
    }
    // The list goes to the back of the queue, so answers left over from an earlier step would be
    // used first. An empty list acts as a cancelled dialog.
    std::vector<test::SeenModal> importTrees(const QStringList& files, int boxes = 0)
    {
        answers.push_back(files);
        return run([&] { tarvikForestImportTreeLists(nullptr, &trees); }, boxes);
    }
    std::vector<test::SeenModal> importObjects(const QStringList& files, int boxes = 0)
    {
        answers.push_back(files);
        return run([&] { tarvikForestImportPlacements(nullptr, &objects, &note, &include); }, boxes);
    }
};

TEST(ForestCsv, UnquoteSplitAndColumnLookup)
{
    // Blanks are trimmed outside the quotes and inside them as well: " spaced " within quotes
    // gives "spaced". Quotes are removed only as an enclosing pair, so a lone quote, an unclosed
    // one and the inch mark in 5" pipe stay as they are.
    const struct {
        QString in, out;
    } unquote[] = {
        {"  plain  ", "plain"},          {"\"Oak, large\"", "Oak, large"}, {" \" spaced \" ", "spaced"},
        {"\"say \"\"hi\"\"\"", "say \"hi\""}, {"\"", "\""},              {"\"open", "\"open"},
        {"5\" pipe", "5\" pipe"},        {"\"\"", ""},
    };
    for (const auto& c : unquote)
        EXPECT_EQ(tarvikCsvUnquote(c.in), c.out) << c.in.toStdString();

    // Splitting keeps quotes and blanks in the cells; removing them is left to tarvikCsvUnquote. A
    // quote opens a quoted cell only at its start, leading blanks allowed, so the one in 5" pipe
    // does not hide the comma after it. A trailing comma yields a last empty cell, and an empty
    // line yields one empty cell rather than none.
    const struct {
        QString line;
        QStringList cells;
    } split[] = {
        {"a,,b,", {"a", "", "b", ""}},
        {"\"Oak, large\",oak,1", {"\"Oak, large\"", "oak", "1"}},
        {" \"a,b\" ,c", {" \"a,b\" ", "c"}},
        {"\"say \"\"hi, you\"\"\",x", {"\"say \"\"hi, you\"\"\"", "x"}},
        {"5\" pipe,x", {"5\" pipe", "x"}},
        {"\"open,x,y", {"\"open", "x", "y"}}, // never closed: split like any text
        {"", {""}},
    };
    for (const auto& c : split)
        EXPECT_EQ(tarvikCsvSplitQuoted(c.line), c.cells) << c.line.toStdString();

    // Header names match regardless of case, outer blanks, a leading byte order mark, and space
    // against underscore: "Tree Height" meets the alias tree_height at index 2. The order of the
    // aliases does not matter, and no match gives -1.
    const struct {
        QStringList header, aliases;
        int index;
    } lookup[] = {
        {{"Easting", "Northing", "Tree Height"}, {"tree_height", "height"}, 2},
        {{QString(QChar(0xFEFF)) + "X", "y"}, {"x"}, 0},
        {{"species", "class"}, {"class", "species"}, 0}, // the leftmost column wins
        {{" Asset Path ", "Model"}, {"asset_path", "model_path"}, 0},
        {{"a", "b"}, {"x"}, -1},
    };
    for (const auto& c : lookup)
        EXPECT_EQ(tarvikCsvColumnIndex(c.header, c.aliases), c.index) << c.header.join('|').toStdString();
}

TEST(ForestCsv, RowsAreAppendedAndSelectedRowsRemoved)
{
    ForestDialog d;
    // Two texts for eleven columns: the remaining nine cells must become empty items, not null
    // ones.
    tarvikForestAppendTableRow(&d.objects, {"a", "b"});
    EXPECT_EQ(rowTexts(d.objects, 0), (QStringList{"a", "b", "", "", "", "", "", "", "", "", ""}));

    d.objects.setRowCount(0);
    for (int i = 0; i < 7; ++i)
        tarvikForestAppendTableRow(&d.objects, {QString::number(i + 1)});
    // Rows 2, 5 and 3; row 5 only through one of its cells.
    d.objects.selectRow(1);
    // Item-wise selection lets a single cell stand for its row, next to row 2, which is selected
    // in all its cells. Each row must still go exactly once, and by its original position: if
    // index 1 were removed first without care, index 2 would then hold "4" instead of "3".
    d.objects.setSelectionMode(QAbstractItemView::MultiSelection);
    d.objects.setSelectionBehavior(QAbstractItemView::SelectItems);
    d.objects.item(4, 6)->setSelected(true);
    d.objects.item(2, 0)->setSelected(true);
    tarvikForestRemoveSelectedRows(&d.objects);
    EXPECT_EQ(column(d.objects, 0), (QStringList{"1", "4", "6", "7"}));
}

TEST(ForestCsv, TreeListsImportWithAliasesUniqueIdsAndDefaults)
{
    ForestDialog d;
    const QString first = d.write("a.csv", "tree_id,x,y,height\n1,10,20,15\n2,11,21,16\n3,12,22,17\n");
    const QString second = d.write("b.csv", "id,x,y,height,crown_radius\n1,1,1,5,2\n2,1,1,5\n3,1,1,5,0.5\n");
    // Easting/Northing/Tree Height/Crown Width, mixed case, spaces; BOM and CR LF.
    const QString width = d.write("w.csv", "\xEF\xBB\xBF"
                                           "Easting , Northing,Tree Height,Crown Width,Species,Class\r\n"
                                           "500.5,600.5,20,6,\"Picea abies\",Leaning\r\n"
                                           "1,2,3,3.5\r\n"
                                           "1,2,3,0.6,pine\r\n"
                                           "1,2,3\r\n"
                                           "1,2,3,n/a\r\n"
                                           "1,2\r\n"
                                           "\r\n");
    // IDs that are not numbers, are taken, or are not positive get the next free one.
    const QString ids = d.write("i.csv", "tree_id,x,y,height,cbh,class,model\n"
                                         "abc,0,0,1,,Dead,oak\n"
                                         "9,0,0,1\n"
                                         "0,0,0,1\n"
                                         "-4,0,0,1\n"
                                         "  17 ,0,0,1,\n"
                                         "x,0,0,1\n"
                                         "y,0,0,1\n");
    // Three rows are present beforehand and must be gone afterwards: a tree import replaces the
    // table, whereas a placement import appends to it.
    d.trees.setRowCount(3);
    EXPECT_TRUE(d.importTrees({first, second, width, ids}).empty());
    EXPECT_EQ(d.titles.last(), "Import Tree Lists");
    EXPECT_EQ(d.filters.last(), "Tree list CSV (*.csv *.txt);;All Files (*.*)");

    const QStringList want[] = {
        {"1", "10", "20", "15", "2.5", "", "Upright", "Auto"},
        {"2", "11", "21", "16", "2.5", "", "Upright", "Auto"},
        {"3", "12", "22", "17", "2.5", "", "Upright", "Auto"},
        {"4", "1", "1", "5", "2", "", "Upright", "Auto"},   // the second file's 1, 2, 3 become 4, 5, 6
        {"5", "1", "1", "5", "2.5", "", "Upright", "Auto"}, // radius cell missing
        {"6", "1", "1", "5", "0.5", "", "Upright", "Auto"},
        // No ID column; radius from the width; species is the leftmost class alias; quotes kept.
        {"7", "500.5", "600.5", "20", "3", "", "\"Picea abies\"", "Auto"},
        {"8", "1", "2", "3", "1.75", "", "Upright", "Auto"},
        {"9", "1", "2", "3", "0.3", "", "pine", "Auto"},
        {"10", "1", "2", "3", "2.5", "", "Upright", "Auto"}, // no width cell: half of 5
        {"11", "1", "2", "3", "0", "", "Upright", "Auto"},   // width not a number counts 0
        {"12", "0", "0", "1", "2.5", "", "Dead", "oak"},
        {"13", "0", "0", "1", "2.5", "", "Upright", "Auto"},
        {"14", "0", "0", "1", "2.5", "", "Upright", "Auto"},
        {"15", "0", "0", "1", "2.5", "", "Upright", "Auto"},
        {"17", "0", "0", "1", "2.5", "", "Upright", "Auto"},
        {"16", "0", "0", "1", "2.5", "", "Upright", "Auto"},
        {"18", "0", "0", "1", "2.5", "", "Upright", "Auto"},
    };
    ASSERT_EQ(d.trees.rowCount(), static_cast<int>(std::size(want)));
    for (int r = 0; r < d.trees.rowCount(); ++r)
        EXPECT_EQ(rowTexts(d.trees, r), want[r]) << "row " << r;
}

// The tree tables Tarvik writes itself (detection and metrics) name height,
// crown radius and crown base HMAX, CRAD and CBH; the dialog must load them
// as they come out of the writer, without renaming columns.
TEST(ForestCsv, TreeListsImportTheProgramsOwnTreeTable)
{
    ForestDialog d;
    std::vector<TarvikTreeAttribute> trees(2);
    // The values are exact in binary floating point, so the expected texts such as "18.5" and
    // "2.25" do not depend on rounding.
    trees[0].tree_id = 7;
    trees[0].x = 10.25f;
    trees[0].y = 20.5f;
    trees[0].HMAX = 18.5f;
    trees[0].CRAD = 2.25f;
    trees[0].CBH = 6.5f;
    // The written condition comes back as the class text: 1 reads as "Leaning", while the second
    // tree, with its condition left at the default, reads as "Upright".
    trees[0].condition = 1;
    trees[1].tree_id = 8;
    trees[1].x = -4.0f;
    trees[1].y = 3.0f;
    trees[1].HMAX = 31.0f;
    trees[1].CRAD = 4.75f;
    trees[1].CBH = 12.0f;
    const QString own = d.dir.filePath("trees_full.csv");
    std::string error;
    // The offsets are added to the local positions at scale 1: 10.25 becomes 500010.250, and -4
    // becomes 499996.000.
    ASSERT_TRUE(write_tree_metrics_csv(QFile::encodeName(own).toStdString(), trees, 500000.0, 4100000.0, 1.0, &error))
        << error;

    // The accepted names keep their meaning wherever they stand: HMAX and
    // CRAD count only when no height, radius or width column is named.
    const QString both = d.write("both.csv", "HMAX,CRAD,x,y,height,crown_width\n99,9,1,2,3,4\n");
    // Height and radius are decided separately: HMAX supplies the height 3 because no other height
    // column exists, while CRAD gives way to crown_radius.
    const QString radius = d.write("radius.csv", "CRAD,x,y,HMAX,crown_radius\n9,1,2,3,0.5\n");

    EXPECT_TRUE((d.importTrees({own, both, radius}).empty()));
    // The last two files have no ID column. Their trees get 1 and 2, the lowest free numbers, not
    // numbers following 8.
    const QStringList want[] = {
        {"7", "500010.250", "4100020.500", "18.5", "2.25", "6.5", "Leaning", "Auto"},
        {"8", "499996.000", "4100003.000", "31", "4.75", "12", "Upright", "Auto"},
        {"1", "1", "2", "3", "2", "", "Upright", "Auto"},
        {"2", "1", "2", "3", "0.5", "", "Upright", "Auto"},
    };
    ASSERT_EQ(d.trees.rowCount(), static_cast<int>(std::size(want)));
    for (int r = 0; r < d.trees.rowCount(); ++r)
        EXPECT_EQ(rowTexts(d.trees, r), want[r]) << "row " << r;
}

TEST(ForestCsv, TreeListNotesAndCancel)
{
    ForestDialog d;
    const QString good = d.write("good.csv", "x,y,height\n1,2,3\n");
    const QString noHeight = d.write("noheight.csv", "x,y,h\n1,2,3\n");
    const QString empty = d.write("empty.csv", "");
    // A byte order mark alone has to count as an empty file, not as a header with one strange
    // column.
    const QString bomOnly = d.write("bom.csv", "\xEF\xBB\xBF");
    const QString missing = d.dir.filePath("none.csv");

    // A marker row: finding "kept" again shows that the table was not cleared.
    tarvikForestAppendTableRow(&d.trees, {"kept"});
    EXPECT_TRUE(d.importTrees({}).empty()); // cancelled: nothing changes
    EXPECT_EQ(d.trees.rowCount(), 1);

    // The only file lacks a height column: the refused import leaves the table as it was.
    auto seen = d.importTrees({noHeight}, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Tree Lists");
    EXPECT_EQ(seen[0].text, "Missing X, Y or height column: " + QDir::toNativeSeparators(noHeight));
    EXPECT_EQ(rowTexts(d.trees, 0).value(0), QStringLiteral("kept"));

    // A pipe is not read (it would block the dialog); it is named like an unreadable file.
    const QString pipe = d.dir.filePath("pipe.csv");
    // Opening a FIFO for reading blocks until a writer appears, so without a check of the file
    // type this import would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    seen = d.importTrees({pipe}, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Could not open " + QDir::toNativeSeparators(pipe));
    EXPECT_EQ(d.trees.rowCount(), 1);

    // One good file among five is enough to replace the table, and "kept" disappears. The notes
    // follow the order in which the files were chosen, below a line counting the imported ones;
    // that line is absent when nothing was imported.
    seen = d.importTrees({missing, good, empty, bomOnly, noHeight}, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, QString("Imported 1 file(s).\n\nCould not open %1\nEmpty file: %2\nEmpty file: %3\n"
                                    "Missing X, Y or height column: %4")
                                .arg(QDir::toNativeSeparators(missing), QDir::toNativeSeparators(empty),
                                     QDir::toNativeSeparators(bomOnly), QDir::toNativeSeparators(noHeight)));
    EXPECT_EQ(rowTexts(d.trees, 0), (QStringList{"1", "1", "2", "3", "2.5", "", "Upright", "Auto"}));

    // A header-only file counts as imported and shows nothing.
    EXPECT_TRUE(d.importTrees({d.write("head.csv", "x,y,height\n")}).empty());
    EXPECT_EQ(d.trees.rowCount(), 0);
}

TEST(ForestCsv, TreeListExportWritesTheCellsUnquoted)
{
    ForestDialog d;
    tarvikForestAppendTableRow(&d.trees, {"1", "500000.125", "4123456.780", "21.50", "3.10", "8.20", "Upright", "Auto"});
    tarvikForestAppendTableRow(&d.trees, {"2", "1", "2", "3", "", "", "Leaning, dead", "oak"});
    // Setting a null item removes the cell's item, so the export also has to cope with a cell that
    // has none and write it as an empty field.
    d.trees.setItem(1, 4, nullptr);
    const QString out = d.dir.filePath("trees.csv");
    d.answers.push_back({out});
    EXPECT_TRUE(d.run([&] { tarvikForestExportTreeList(nullptr, &d.trees); }).empty());
    EXPECT_EQ(d.titles.last(), "Export Tree List");
    EXPECT_EQ(d.filters.last(), "CSV (*.csv)");
    EXPECT_EQ(d.starts.last(), QDir(QDir::homePath()).filePath("Tarvik_tree_list.csv"));
    // A class with a comma is written as it stands: one field more than the header.
    EXPECT_EQ(ForestDialog::read(out), "tree_id,x,y,height,crown_radius,crown_base_height,class,model\n"
                                       "1,500000.125,4123456.780,21.50,3.10,8.20,Upright,Auto\n"
                                       "2,1,2,3,,,Leaning, dead,oak\n");

    // Cancelled: the dialog was asked, nothing shown, the earlier file stays.
    const qsizetype asked = d.titles.size();
    d.trees.setRowCount(0);
    EXPECT_TRUE(d.run([&] { tarvikForestExportTreeList(nullptr, &d.trees); }).empty());
    EXPECT_EQ(d.titles.size(), asked + 1);
    EXPECT_TRUE(ForestDialog::read(out).endsWith("oak\n"));

    // An unwritable target: the warning, and no file.
    const QString bad = d.dir.filePath("good.csv/inside.csv");
    d.write("good.csv", "x");
    d.answers.push_back({bad});
    auto seen = d.run([&] { tarvikForestExportTreeList(nullptr, &d.trees); }, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Tree List");
    EXPECT_EQ(seen[0].text, "Could not write tree list.");
    d.answers.push_back({d.dir.path()}); // a folder is never replaced
    seen = d.run([&] { tarvikForestExportPlacements(nullptr, &d.objects); }, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Scene Object Placements");
    EXPECT_EQ(seen[0].text, "Could not write the object table.");
}

TEST(ForestCsv, PlacementsImportUnquotesAndFillsDefaults)
{
    ForestDialog d;
    tarvikForestAppendTableRow(&d.objects, {"existing"});
    // The byte order mark stands before a quoted header name, so it has to be stripped before the
    // quotes can be recognised. The row "short,post" ends before X and is skipped without a note.
    const QString full = d.write("full.csv", "\xEF\xBB\xBF\"Object Name\",Model,Easting,Northing,Elevation,AGL,"
                                             "Uniform Scale,Yaw_Deg,Pitch_Deg,Roll_Deg,Class\r\n"
                                             "\"Rock\",\"granite\",1,2,3,0.5,,10,20,30,\"Stone\"\r\n"
                                             "sign,post,4,5\r\n"
                                             "short,post\r\n");
    const QString minimal = d.write("min.csv", "asset,x,y\nbear,7,8\n");
    const QString noY = d.write("noy.csv", "asset,x\nbear,7\n");
    const QString empty = d.write("empty.csv", "");
    const QString missing = d.dir.filePath("none.csv");
    // The existing row checks that placements are appended. Of the notes, only the one for an
    // unopened file carries the full path; the others show just the file name.
    auto seen = d.importObjects({full, minimal, noY, empty, missing}, 1);
    EXPECT_EQ(d.titles.last(), "Import Additional 3D Object Placements");
    EXPECT_EQ(d.filters.last(), "Object placement CSV (*.csv *.txt);;All Files (*.*)");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Additional 3D Objects");
    EXPECT_EQ(seen[0].text, "noy.csv: expected asset, X and Y columns.\nEmpty file: empty.csv\nCould not open " +
                                QDir::toNativeSeparators(missing));
    // "sign" has the columns but not the cells: they take the defaults. A
    // present but empty Scale cell stays empty.
    const QStringList want[] = {
        {"existing", "", "", "", "", "", "", "", "", "", ""},
        {"Rock", "granite", "1", "2", "3", "0.5", "", "10", "20", "30", "Stone"},
        {"sign", "post", "4", "5", "", "0", "1", "0", "0", "0", "Object"},
        {"Object", "bear", "7", "8", "", "0", "1", "0", "0", "0", "Object"},
    };
    ASSERT_EQ(d.objects.rowCount(), 4);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(rowTexts(d.objects, r), want[r]) << "row " << r;
    // Counts the rows this import added, so 3 although the table now holds 4. Adding at least one
    // also checks the group box.
    EXPECT_EQ(d.note.text(),
              "Imported 3 editable additional-object placement(s). Required fields are Model / Asset, X and Y.");
    EXPECT_TRUE(d.include.isChecked());

    // Nothing added: the note says 0 and the group stays as it was.
    d.include.setChecked(false);
    EXPECT_TRUE(d.importObjects({d.write("head.csv", "asset,x,y\n")}).empty());
    EXPECT_TRUE(d.note.text().startsWith("Imported 0 editable"));
    EXPECT_FALSE(d.include.isChecked());
    // Cancelled: nothing changes.
    d.note.setText("unchanged");
    EXPECT_TRUE(d.importObjects({}).empty());
    EXPECT_EQ(d.note.text(), "unchanged");
    EXPECT_EQ(d.objects.rowCount(), 4);
}

TEST(ForestCsv, PlacementsExportQuotesAndReadsBack)
{
    ForestDialog d;
    // Covers both reasons for quoting: a comma in the name and quotes in the category, which are
    // doubled inside the quoted field.
    const QStringList oak{"Oak, large", "oak", "500000.500", "4100000.250", "", "0", "1.5", "90", "0", "0",
                          "say \"hi\""};
    tarvikForestAppendTableRow(&d.objects, oak);
    tarvikForestAppendTableRow(&d.objects, {"Object", "", "1", "2"});
    const QString out = d.dir.filePath("objects.csv");
    d.answers.push_back({out});
    EXPECT_TRUE(d.run([&] { tarvikForestExportPlacements(nullptr, &d.objects); }).empty());
    EXPECT_EQ(d.titles.last(), "Export Scene Object Placements");
    EXPECT_EQ(d.starts.last(), QDir(QDir::homePath()).filePath("Tarvik_scene_objects.csv"));
    EXPECT_EQ(ForestDialog::read(out), "name,asset,x,y,z,height_above_ground,scale,yaw,pitch,roll,category\n"
                                       "\"Oak, large\",oak,500000.500,4100000.250,,0,1.5,90,0,0,\"say \"\"hi\"\"\"\n"
                                       "Object,,1,2,,,,,,,\n");

    // The file reads back into the same rows: quoted commas stay in their cell.
    d.objects.setRowCount(0);
    EXPECT_TRUE(d.importObjects({out}).empty());
    ASSERT_EQ(d.objects.rowCount(), 2);
    EXPECT_EQ(rowTexts(d.objects, 0), oak);
    // The model cell is empty but present, so the row is accepted on import. The other empty cells
    // stay empty too, as defaults fill cells that are absent.
    EXPECT_EQ(rowTexts(d.objects, 1), (QStringList{"Object", "", "1", "2", "", "", "", "", "", "", ""}));
}

TEST(ForestCsv, AddObjectTakesTheDataCentreAndSelectedModel)
{
    ForestDialog d;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.extent = {-10, -20, 0, 10, 20, 5};
    scene.has_header_extent = true;
    // The centre is (50, 25). Dividing by the scale 2 and subtracting the shift gives 500025 and
    // 4100012.5. The centre of scene.extent is (0, 0) and would give 500000 and 4100000 instead.
    scene.header_extent = {0, 0, 0, 100, 50, 5}; // the sources' extent wins
    scene.worldOffsetValid = true;
    scene.shiftX = -500000.0;
    scene.shiftY = -4100000.0;
    scene.scale = 2.0;
    ForestModelAsset oak;
    oak.name = "Oak";
    ForestModelAsset bear;
    bear.name = "Bear";
    scene.forestScene.addModel(oak);
    scene.forestScene.addModel(bear);
    // The list texts differ from the model names on purpose. The new row must contain "Bear", so
    // the name is taken from the scene's model at the same index, and list and model order have to
    // agree.
    d.models.addItem("Oak  [decorated]");
    d.models.addItem("Bear  [decorated]");

    tarvikForestAddObjectRow(&d.objects, &d.models, window); // nothing selected
    d.models.setCurrentRow(1);
    tarvikForestAddObjectRow(&d.objects, &d.models, window);
    ASSERT_EQ(d.objects.rowCount(), 2);
    EXPECT_EQ(rowTexts(d.objects, 0),
              (QStringList{"Object", "", "500025.000", "4100012.500", "", "0", "1", "0", "0", "0", "Object"}));
    EXPECT_EQ(rowTexts(d.objects, 1).at(1), "Bear");
    // All 11 cells of the new row are selected and none of the earlier row, so a following removal
    // would affect just the added object.
    const QList<QTableWidgetItem*> selected = d.objects.selectedItems();
    ASSERT_EQ(selected.size(), 11);
    for (const QTableWidgetItem* item : selected)
        EXPECT_EQ(item->row(), 1);

    // Without a frame, local and source coordinates are the same.
    scene.worldOffsetValid = false;
    scene.has_header_extent = false;
    tarvikForestAddObjectRow(&d.objects, nullptr, window);
    EXPECT_EQ(rowTexts(d.objects, 2).mid(0, 4), (QStringList{"Object", "", "0.000", "0.000"}));
}

TEST(ForestCsv, ModelCatalogLoadsNewModelsByName)
{
    ForestDialog d;
    TarvikMainWindow window;
    VirtualForestScene& forest = window.sceneModel->forestScene;
    // A minimal valid OBJ model: three vertices and one face, whose indices count from 1.
    const QByteArray triangle = "v 0 0 0\nv 1 0 0\nv 0 0 2\nf 1 2 3\n";
    const QString oak = d.write("Models/Oak.obj", triangle);
    d.write("other.obj", triangle);
    d.write("Spruce.tall.obj", triangle);
    d.write("bad.obj", "not a model\n");
    // Relative paths from the catalog's folder; OAK is already known by then.
    const QString catalog = d.write("catalog.csv", "\xEF\xBB\xBFmodel,asset_path\r\n"
                                                   "oak,Models/Oak.obj\r\n"
                                                   "OAK,other.obj\r\n"
                                                   ",\r\n"
                                                   "birch\r\n"
                                                   "\"Pine, dwarf\",\"" + d.dir.filePath("other.obj").toUtf8() +
                                                   "\"\r\n"
                                                   "broken,bad.obj\r\n");
    // "Asset Path,Model": the path first, a row too short for the name.
    const QString reversed = d.write("sub/reversed.csv", "Asset Path,Model\n../Spruce.tall.obj\n");
    const QString noPath = d.write("nopath.csv", "model,file\noak,Oak.obj\n");
    const QString empty = d.write("empty.csv", "");

    int previews = 0;
    d.answers.push_back({catalog, reversed, noPath, empty});
    test::ModalAnswerer answer;
    // Two presses, since the result and the problems appear in separate boxes, one after the
    // other.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    tarvikForestImportModelCatalog(nullptr, window, &d.models, &d.family, [&] { ++previews; });
    EXPECT_EQ(d.titles.last(), "Import 3D Model Catalog");
    EXPECT_EQ(d.filters.last(), "Model catalog CSV (*.csv *.txt);;All Files (*.*)");

    ASSERT_EQ(forest.models.size(), 3u);
    EXPECT_EQ(forest.models[0].name, "oak");
    // Canonical paths are compared because the stored path may be spelled differently, for
    // instance through a symbolic link in the temporary folder's path.
    EXPECT_EQ(QFileInfo(forest.models[0].sourcePath).canonicalFilePath(), QFileInfo(oak).canonicalFilePath());
    EXPECT_EQ(forest.models[1].name, "Pine, dwarf");
    EXPECT_EQ(forest.models[2].name, "Spruce.tall");
    EXPECT_EQ(d.models.count(), 3);
    // The model loaded last becomes current, and the rendering family changes to the entry with
    // data 2. The preview callback runs once for the whole import, not once per model or catalog.
    EXPECT_EQ(d.models.currentRow(), 2);
    EXPECT_EQ(d.family.currentData().toInt(), 2);
    EXPECT_EQ(previews, 1);
    const auto& seen = answer.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Model Catalog");
    EXPECT_EQ(seen[0].text, "Loaded 3 new 3D model(s) from 2 catalog file(s).");
    EXPECT_EQ(seen[0].icon, QMessageBox::Information);
    EXPECT_EQ(seen[1].icon, QMessageBox::Warning);
    const QStringList notes = seen[1].text.split('\n');
    ASSERT_EQ(notes.size(), 3);
    EXPECT_TRUE(notes[0].startsWith("bad.obj: ")) << notes[0].toStdString();
    // The prefix "bad.obj: " is 9 characters long, so a longer note proves that a reason follows
    // it.
    EXPECT_GT(notes[0].size(), 9);
    EXPECT_EQ(notes[1], "nopath.csv: expected model and asset_path columns.");
    EXPECT_EQ(notes[2], "Empty file: empty.csv");

    // Cancelled: nothing changes, not even the rendering family.
    d.family.setCurrentIndex(0);
    EXPECT_TRUE(d.run([&] { tarvikForestImportModelCatalog(nullptr, window, &d.models, &d.family, [&] { ++previews; }); })
                    .empty());
    EXPECT_EQ(d.family.currentIndex(), 0);
    EXPECT_EQ(previews, 1);
    EXPECT_EQ(forest.models.size(), 3u);
}

} // namespace
} // namespace tarvik
