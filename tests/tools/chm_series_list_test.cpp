// The CHM series list of the Canopy Gap dialog: adding files through the file
// chooser and the layer picker without listing one file twice, moving entries,
// removing them, and the picker's choice of file-backed raster layers. Files
// are small stand-ins in a temporary folder; the list only looks at paths.

#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <memory>

#include <unistd.h>

#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "tools/chm_series_list.h"
#include "tools/tool_dialog_behaviour.h"

namespace tarvik {
namespace {

// Drives the CHM series row through its own buttons and reads the result back from the list
// widget. SeriesDialog builds the row and wires it to a scene, the tests then click, and the
// helpers return each entry's shown text and the path stored beside it. Modal steps are answered
// from outside: FilesChooser swaps the shared file-dialog hook, and answerPicker queues a handler
// for the layer picker. Both must be in place before the click that needs them, because the dialog
// is answered during that click. Adding is also checked by calling addChmFilesToList directly,
// with the working directory moved into the temporary folder.
struct Folder {
    QTemporaryDir dir;
    QString file(const QString& name) const
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        // The explicit length keeps the trailing zero byte; the overload that takes only a pointer
        // would stop before it and write three bytes.
        f.write("II*\0", 4);
        return path;
    }
};

RasterLayerRecord layer(const QString& name, const QString& path, bool isChm = false,
                        const QString& role = QStringLiteral("Generic"))
{
    RasterLayerRecord r;
    r.name = name;
    r.path = path;
    r.isChm = isChm;
    r.role = role;
    return r;
}

QStringList texts(const QListWidget& list)
{
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
        out << list.item(i)->text();
    return out;
}

// Reads the path kept under Qt::UserRole, which is separate from the shown text. An entry added
// without that data yields an empty string.
QStringList paths(const QListWidget& list)
{
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
        out << list.item(i)->data(Qt::UserRole).toString();
    return out;
}

// Replaces the multi-file chooser for one test.
struct FilesChooser {
    // Copied by the member initialiser, so it holds the earlier hooks before the constructor body
    // replaces openFiles.
    ToolFileDialogs saved = toolFileDialogs();
    QString title, filter;
    explicit FilesChooser(QStringList answer)
    {
        // The handler writes title and filter through this, so the chooser has to stay alive and
        // in place while buttons are clicked. The answer is held by value and returned on every
        // call.
        toolFileDialogs().openFiles = [this, answer](QWidget*, const QString& t, const QString&, const QString& f) {
            title = t;
            filter = f;
            return answer;
        };
    }
    // Puts back the whole hook set, which also drops the handler that points at this object.
    ~FilesChooser() { toolFileDialogs() = saved; }
};

// Answers the picker: selects the rows whose text contains one of `pick`
// (all rows when empty) and presses OK, or Cancel when `accept` is false.
// `offered` receives the texts the picker listed.
test::ModalAnswerer& answerPicker(test::ModalAnswerer& answer, QStringList& offered, const QStringList& pick,
                                  bool accept = true)
{
    // Runs once the picker is open. offered is captured by reference, so the caller's list must
    // outlive the click, while pick and accept are copied.
    return answer.then([&offered, pick, accept](QWidget& w) {
        auto* layers = w.findChild<QListWidget*>(QStringLiteral("chmLayerList"));
        ASSERT_NE(layers, nullptr);
        EXPECT_EQ(layers->selectionMode(), QAbstractItemView::ExtendedSelection);
        EXPECT_EQ(w.size(), QSize(620, 420));
        offered = texts(*layers);
        // Selected bottom-up, so the order added shows it is the list's, not the clicks'.
        for (int i = layers->count() - 1; i >= 0; --i) {
            // With an empty pick each row starts as chosen and the loop below has nothing to add.
            // Otherwise one substring match is enough: Flagged and Ortho choose rows 2 and 0 of
            // the three offered.
            bool chosen = pick.isEmpty();
            for (const QString& p : pick)
                chosen = chosen || layers->item(i)->text().contains(p);
            // Set for unchosen rows too, so a selection the picker might open with cannot leak
            // into the result.
            layers->item(i)->setSelected(chosen);
        }
        test::ModalAnswerer::press(w, accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
}

// A Canopy Gap dialog holding the series row, wired as the tool wires it.
struct SeriesDialog {
    QDialog dialog;
    QtSceneModel scene;
    ChmSeriesRow row;
    // The row's widget is a child of dialog, which therefore owns it. The wiring receives the
    // address of scene, so tests can fill scene.rasters after construction and the picker still
    // sees the layers.
    SeriesDialog()
    {
        auto* layout = new QVBoxLayout(&dialog);
        row = buildChmSeriesRow(&dialog);
        layout->addWidget(row.widget);
        CanopyGapControls c;
        c.additionalFiles = row.widget;
        c.list = row.list;
        c.addFromLayers = row.addFromLayers;
        c.addFiles = row.addFiles;
        c.remove = row.remove;
        c.moveUp = row.moveUp;
        c.moveDown = row.moveDown;
        c.scene = &scene;
        wireCanopyGapDialog(&dialog, c);
    }
};

TEST(ChmSeriesList, RowWidgetHoldsListButtonsAndNote)
{
    const ChmSeriesRow row = buildChmSeriesRow();
    // Built without a parent, the widget has no Qt owner, so the unique_ptr deletes it together
    // with its children.
    std::unique_ptr<QWidget> owner(row.widget);
    auto* layout = qobject_cast<QVBoxLayout*>(row.widget->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->spacing(), 5);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(row.list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_GE(row.list->minimumHeight(), 125);
    EXPECT_EQ(row.list->toolTip(), QStringLiteral("CHM files are processed from top to bottom. Use the arrow "
                                                  "buttons to set the chronological order."));
    ASSERT_EQ(layout->count(), 3);
    // The middle one of the three layout items has to be the nested button row.
    auto* buttons = qobject_cast<QHBoxLayout*>(layout->itemAt(1)->layout());
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->contentsMargins(), QMargins(0, 0, 0, 0));
    QStringList order;
    for (int i = 0; i < buttons->count(); ++i) {
        auto* button = qobject_cast<QPushButton*>(buttons->itemAt(i)->widget());
        // A stretch is a spacer item with no widget, so the cast gives null and the placeholder
        // records where the gap sits between Remove and Move up.
        order << (button ? button->text() : QStringLiteral("|stretch|"));
    }
    EXPECT_EQ(order, (QStringList{"Add from Layers...", "Add files...", "Remove", "|stretch|", "Move up",
                                  "Move down"}));
    EXPECT_TRUE(row.note->wordWrap());
    EXPECT_TRUE(row.note->text().startsWith(QStringLiteral("Add one or more CHM files in chronological order.")));
    EXPECT_TRUE(row.note->text().endsWith(QStringLiteral("dimensions, and pixel-grid origin.")));
}

// Covers both orders of adding, since the entry already in the list decides which text survives.
// In the first block the chooser adds a, then the picker returns a and b: a is skipped and only b
// arrives, with its layer text.
TEST(ChmSeriesList, OneFileAddedTwiceKeepsTheFirstEntry)
{
    Folder folder;
    const QString a = folder.file(QStringLiteral("chm_2019.tif"));
    const QString b = folder.file(QStringLiteral("chm_2021.tif"));

    // Files first, then the same file from the layers: the file entry stays.
    {
        SeriesDialog d;
        d.scene.rasters = {layer(QStringLiteral("CHM 2019"), a, true), layer(QStringLiteral("CHM 2021"), b, true)};
        FilesChooser chooser({a});
        d.row.addFiles->click();
        EXPECT_EQ(chooser.title, QStringLiteral("Add Canopy Height Model files in chronological order"));
        EXPECT_EQ(chooser.filter, QStringLiteral("GeoTIFF (*.tif *.tiff)"));
        QStringList offered;
        test::ModalAnswerer answer;
        // Queued before the click, because the picker opens and has to be closed inside it. The
        // empty pick selects both layers.
        answerPicker(answer, offered, {});
        d.row.addFromLayers->click();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Add CHMs from project Layers"));
        EXPECT_EQ(texts(*d.row.list),
                  (QStringList{"chm_2019.tif", QString::fromUtf8("CHM 2021 \u2014 chm_2021.tif  [CHM]")}));
        EXPECT_EQ(paths(*d.row.list), (QStringList{a, b}));
        EXPECT_EQ(d.row.list->item(1)->toolTip(), b);
    }
    // Layers first, then the same file through the chooser: the layer entry stays.
    {
        SeriesDialog d;
        d.scene.rasters = {layer(QStringLiteral("CHM 2019"), a, true)};
        QStringList offered;
        test::ModalAnswerer answer;
        answerPicker(answer, offered, {});
        d.row.addFromLayers->click();
        // Two kinds of duplicate in one answer: a is already there from the layers, and the second
        // b repeats an entry added a moment earlier. Three paths therefore add one entry.
        FilesChooser chooser({a, b, b});
        d.row.addFiles->click();
        EXPECT_EQ(texts(*d.row.list),
                  (QStringList{QString::fromUtf8("CHM 2019 \u2014 chm_2019.tif  [CHM]"), "chm_2021.tif"}));
        EXPECT_EQ(paths(*d.row.list), (QStringList{a, b}));
    }
}

TEST(ChmSeriesList, PickerOffersExistingFileBackedLayersOnly)
{
    Folder folder;
    const QString a = folder.file(QStringLiteral("a.tif"));
    const QString b = folder.file(QStringLiteral("b.tif"));
    const QString c = folder.file(QStringLiteral("c.tif"));
    const QString gone = folder.file(QStringLiteral("gone.tif"));
    // Created first and then removed, so the path is well formed and only the file is absent.
    ASSERT_TRUE(QFile::remove(gone));

    SeriesDialog d;
    // Three of the six layers must drop out: the deleted file, the empty path and the path that
    // names a directory. The kept ones cover the tag: Gap CHM earns it by role alone, Flagged by
    // its flag alone, and Ortho has neither and stays untagged.
    d.scene.rasters = {
        layer(QStringLiteral("Ortho"), a),
        layer(QStringLiteral("Deleted CHM"), gone, true),
        layer(QStringLiteral("Generated"), QString(), true),
        layer(QStringLiteral("Gap CHM"), b, false, QStringLiteral("CHM")),
        layer(QStringLiteral("Flagged"), c, true, QStringLiteral("Generic")),
        layer(QStringLiteral("Folder"), folder.dir.path()),
    };
    const QStringList expected{QString::fromUtf8("Ortho \u2014 a.tif"),
                               QString::fromUtf8("Gap CHM \u2014 b.tif  [CHM]"),
                               QString::fromUtf8("Flagged \u2014 c.tif  [CHM]")};
    QStringList listed;
    for (const ChmLayerChoice& choice : chmLayerChoices(d.scene.rasters))
        listed << choice.text;
    EXPECT_EQ(listed, expected);

    // Cancel adds nothing.
    QStringList offered;
    {
        test::ModalAnswerer answer;
        answerPicker(answer, offered, {}, false);
        d.row.addFromLayers->click();
        // Shows that the picker really opened and used the queued answer; an unopened picker would
        // also leave the list empty.
        EXPECT_EQ(answer.pending(), 0u);
    }
    EXPECT_EQ(offered, expected);
    EXPECT_EQ(d.row.list->count(), 0);

    // Two rows chosen (clicked bottom-up) arrive in the picker's order.
    {
        test::ModalAnswerer answer;
        answerPicker(answer, offered, {QStringLiteral("Flagged"), QStringLiteral("Ortho")});
        d.row.addFromLayers->click();
    }
    EXPECT_EQ(texts(*d.row.list), (QStringList{expected[0], expected[2]}));
    EXPECT_EQ(paths(*d.row.list), (QStringList{a, c}));

    // A layer file deleted after the dialog opened is not offered either.
    ASSERT_TRUE(QFile::remove(b));
    {
        test::ModalAnswerer answer;
        answerPicker(answer, offered, {});
        d.row.addFromLayers->click();
    }
    // The scene still holds the layer for b, so its absence shows that files are checked again at
    // each click. Both offered rows were selected but are already listed, which keeps the count at
    // 2.
    EXPECT_EQ(offered, (QStringList{expected[0], expected[2]}));
    EXPECT_EQ(d.row.list->count(), 2);
}

TEST(ChmSeriesList, MoveKeepsTheEntrySelectedAndStopsAtTheEnds)
{
    struct Case {
        int current;
        bool up;
        const char* order;
        int selected;
    };
    // Each row gives the starting row, the direction, the resulting order and the row selected
    // afterwards. For example, b at row 1 moved up gives b,a,c with row 0 selected.
    const Case cases[] = {
        {0, true, "a,b,c", 0},  // up on the first: unchanged
        {2, false, "a,b,c", 2}, // down on the last: unchanged
        {1, true, "b,a,c", 0},
        {1, false, "a,c,b", 2},
        {0, false, "b,a,c", 1},
    };
    for (const Case& c : cases) {
        // A fresh dialog for each case, so every move starts from a,b,c.
        SeriesDialog d;
        d.row.list->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        d.row.list->setCurrentRow(c.current);
        (c.up ? d.row.moveUp : d.row.moveDown)->click();
        EXPECT_EQ(texts(*d.row.list).join(QLatin1Char(',')), QString::fromLatin1(c.order)) << c.current << c.up;
        EXPECT_EQ(d.row.list->currentRow(), c.selected);
        // The current row and the selection are separate states in Qt, so both must follow the
        // moved entry. The size check also guards the index on the next line.
        ASSERT_EQ(d.row.list->selectedItems().size(), 1);
        EXPECT_EQ(d.row.list->row(d.row.list->selectedItems()[0]), c.selected);
    }

    // Without a current entry nothing moves and nothing is removed.
    SeriesDialog d;
    d.row.list->addItems({QStringLiteral("a"), QStringLiteral("b")});
    // Row -1 clears the current item, which is the state in which all three buttons must do
    // nothing.
    d.row.list->setCurrentRow(-1);
    d.row.moveDown->click();
    d.row.moveUp->click();
    d.row.remove->click();
    EXPECT_EQ(texts(*d.row.list), (QStringList{"a", "b"}));
    d.row.list->setCurrentRow(0);
    d.row.remove->click();
    EXPECT_EQ(texts(*d.row.list), (QStringList{"b"}));
}

TEST(ChmSeriesList, PathsAreAbsoluteAndComparedAsFiles)
{
    Folder folder;
    const QString a = folder.file(QStringLiteral("a.tif"));
    ASSERT_TRUE(QDir(folder.dir.path()).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(QFile::link(a, folder.dir.filePath(QStringLiteral("link.tif"))));
    // A hard link is a second name for the same file with no target to resolve, so comparing
    // resolved paths would not match it to a.tif; the files' identity has to be compared.
    ASSERT_EQ(::link(QFile::encodeName(a).constData(),
                     QFile::encodeName(folder.dir.filePath(QStringLiteral("hard.tif"))).constData()),
              0);
    // A symbolic link can be created without its target, which gives a directory entry that leads
    // to no file.
    ASSERT_TRUE(QFile::link(folder.dir.filePath(QStringLiteral("missing.tif")),
                            folder.dir.filePath(QStringLiteral("broken.tif"))));

    // The working directory belongs to the whole process, so it is saved here and restored before
    // the assertions that could leave the test early.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.dir.path()));
    QListWidget list;
    // The relative name is resolved against the working directory just set. The label is empty,
    // and the entry's text is then a.tif.
    EXPECT_TRUE(addChmFilesToList(&list, QStringLiteral("a.tif"), QString()));
    // Every other spelling of the same file, and what is no file, is ignored.
    const QString ignored[] = {
        QStringLiteral("./a.tif"),         QStringLiteral("sub/../a.tif"), a,
        folder.dir.filePath(QStringLiteral("link.tif")), QStringLiteral("hard.tif"),
        QStringLiteral("broken.tif"),      QStringLiteral("missing.tif"),  QString(),
        QStringLiteral("sub"),
    };
    for (const QString& path : ignored)
        EXPECT_FALSE(addChmFilesToList(&list, path, QStringLiteral("second"))) << path.toStdString();
    QDir::setCurrent(previous);

    ASSERT_EQ(list.count(), 1);
    // Still the first text: the refused calls passed the label second, and none of them relabelled
    // the entry.
    EXPECT_EQ(list.item(0)->text(), QStringLiteral("a.tif"));
    const QString stored = list.item(0)->data(Qt::UserRole).toString();
    EXPECT_TRUE(QFileInfo(stored).isAbsolute());
    EXPECT_EQ(stored, QDir::cleanPath(a));
    EXPECT_EQ(list.item(0)->toolTip(), stored);

    // Combines a detour through sub with a symbolic link; both must be resolved to reach a.tif.
    EXPECT_TRUE(sameChmFile(a, folder.dir.filePath(QStringLiteral("sub/../link.tif"))));
    // The directory exists, so existence alone does not make two paths match.
    EXPECT_FALSE(sameChmFile(a, folder.dir.filePath(QStringLiteral("sub"))));
}

} // namespace
} // namespace tarvik
