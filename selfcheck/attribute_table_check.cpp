/*
 * Plays a user's editing session on a shapefile through the real menu and dialog, then reads the
 * results back from disk and from the scene. The context menu and the table editor run nested
 * event loops, so the main function cannot act while they are open. Two polling drivers, started
 * beforehand, do the work from inside those loops: one picks the menu entry, the other operates
 * the editor and queues its closing. A third timer answers message boxes. The expected counts
 * build on one another, so the order of the editing steps matters.
 */
#include "selfcheck/attribute_table_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <memory>
#include <mutex>

#include "app/widget_shot.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Clicks that would end the loop the current code runs in are queued.
void queueClick(QAbstractButton* button)
{
    // The button is both the timer's context and a guarded pointer, so a button destroyed before
    // the click comes due is left alone. Delaying the click lets the calling handler return before
    // the loop around it ends.
    QTimer::singleShot(0, button, [button = QPointer<QAbstractButton>(button)] {
        if (button)
            button->click();
    });
}

void shot(QWidget* dialog, const QString& folder, const QString& name) { tarvikSaveWidgetShot(folder, dialog, name); }

// The last column after "Feature" and "Geometry" whose header matches.
int columnNamed(const QTableWidget& table, const QString& name, Qt::CaseSensitivity sensitivity)
{
    // The search starts at 2 to skip the two fixed columns and does not stop at a match, so a
    // later column of the same name wins. The result is -1 when no header matches; headers without
    // an item are passed over.
    int found = -1;
    for (int c = 2; c < table.columnCount(); ++c)
        if (const QTableWidgetItem* header = table.horizontalHeaderItem(c);
            header && header->text().compare(name, sensitivity) == 0)
            found = c;
    return found;
}

// Holds references to the caller's log and timer, so it must not outlive them. The caller keeps
// all three as locals and stops the timer before reading the results.
struct TableDriver {
    TarvikMainWindow& window;
    CheckResultLog& log;
    QTimer& timer;
    // The feature count of the working copy before editing, which the row count and the filter
    // result are compared with.
    int copyCount = -1;
    QString outputFolder;
    bool done = false;

    // Called by the timer until the editor is visible, then runs the whole session in one go. It
    // runs inside the editor's own event loop, which is why it ends by queueing the OK click and
    // not by closing the dialog directly.
    void tick()
    {
        QDialog* dialog = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->objectName() == QLatin1String("VectorAttributeTable"))
                if (auto* d = qobject_cast<QDialog*>(widget))
                    dialog = d;
        if (!dialog || done)
            return;
        // Set before the first event pump: pumping can deliver timer events, and the session must
        // not start a second time inside itself.
        done = true;
        timer.stop();
        tarvikCheckPumpEvents(300);
        log.record(true, QStringLiteral("the attribute table opens"));
        bool ffmpeg = false;
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            ffmpeg = ffmpeg || button->text().contains(QLatin1String("FFmpeg"), Qt::CaseInsensitive);
        log.record(!ffmpeg, QStringLiteral("the attribute table has no FFmpeg button (it belongs to the flight-through "
                                           "panel)"));
        // A widget that is not found leaves a null pointer. The steps below test for it and the
        // matching check then fails, so the run still ends with a verdict and does not crash.
        auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("AttributeTableView"));
        auto* field = dialog->findChild<QComboBox*>(QStringLiteral("AttributeFilterField"));
        auto* op = dialog->findChild<QComboBox*>(QStringLiteral("AttributeFilterOperator"));
        auto* value = dialog->findChild<QLineEdit*>(QStringLiteral("AttributeFilterValue"));
        auto* shownLabel = dialog->findChild<QLabel*>(QStringLiteral("AttributeShownCount"));
        // A missing button is silently skipped here; the count or status checked after the click
        // shows that nothing happened.
        const auto click = [dialog](const char* name) {
            if (auto* button = dialog->findChild<QPushButton*>(QString::fromLatin1(name)))
                button->click();
        };
        const int rows0 = table ? table->rowCount() : 0;
        const int idColumn = table ? columnNamed(*table, QStringLiteral("Id"), Qt::CaseInsensitive) : -1;
        // The header is taken as the table spells it, because the filter field's item data is
        // compared with it exactly, while the column itself was found without regard to case.
        const QString idName = idColumn >= 0 ? table->horizontalHeaderItem(idColumn)->text() : QStringLiteral("no Id");
        log.record(table && rows0 == copyCount && idColumn >= 0,
                   QStringLiteral("the table lists the %1 features with their fields (%2)").arg(rows0).arg(idName));

        if (field)
            for (int i = 0; i < field->count(); ++i)
                if (field->itemData(i).toString() == idName)
                    field->setCurrentIndex(i);
        if (op)
            for (int i = 0; i < op->count(); ++i)
                if (op->itemText(i) == QLatin1String(">"))
                    op->setCurrentIndex(i);
        if (value)
            value->setText(QStringLiteral("30"));
        click("AttributeApplyFilter");
        tarvikCheckPumpEvents(100);
        int shown = 0;
        // Filtering is expected to hide rows, not remove them, so rowCount() stays the same and
        // the visible rows have to be counted one by one.
        for (int r = 0; table && r < table->rowCount(); ++r)
            shown += table->isRowHidden(r) ? 0 : 1;
        shot(dialog, outputFolder, QStringLiteral("attribute_table_filtered.png"));
        const QString shownText = shownLabel ? shownLabel->text() : QString();
        // The input needs exactly 30 features whose Id is not above 30. With Ids 1 to 50, the
        // filter shows 20 rows, which is 50 - 30, and the label must begin with "20".
        log.record(shown == copyCount - 30 && shownText.startsWith(QString::number(shown)),
                   QStringLiteral("filter Id > 30 shows %1 features (%2)").arg(shown).arg(shownText));

        // The selection is made while the filter is on, so it covers the shown rows. With 50
        // features, 20 are deleted and the 30 hidden ones remain.
        click("AttributeSelectShown");
        click("AttributeDeleteSelected");
        tarvikCheckPumpEvents(100);
        const int afterDelete = table ? table->rowCount() : 0;
        log.record(afterDelete == 30, QStringLiteral("deleting the shown features leaves %1").arg(afterDelete));

        // The filter has to be cleared first, since the rows that are left are those it was
        // hiding. Row 0 is then the sole selection, so duplicating adds one row: 30 becomes 31.
        click("AttributeClearFilter");
        if (table) {
            table->clearSelection();
            table->selectRow(0);
        }
        click("AttributeDuplicate");
        tarvikCheckPumpEvents(100);
        const int afterCopy = table ? table->rowCount() : 0;
        log.record(afterCopy == 31, QStringLiteral("Add copy of selected adds a feature (%1)").arg(afterCopy));

        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("AttributeNewColumnName")))
            name->setText(QStringLiteral("Note"));
        click("AttributeAddColumn");
        tarvikCheckPumpEvents(100);
        // Exact case is required here because the name was typed just above and should come back
        // as it was entered.
        const int noteColumn = table ? columnNamed(*table, QStringLiteral("Note"), Qt::CaseSensitive) : -1;
        log.record(noteColumn >= 0, QStringLiteral("a column Note is added"));
        if (table && table->rowCount() > 0) {
            // The copy is taken to be the last row, so with 31 rows the edits go to row 30 and row
            // 0. Marking both lets the read-back tell the copy's values from those of an original
            // row.
            const int last = table->rowCount() - 1;
            const auto set = [table](int row, int column, const QString& text) {
                // The Id column is -1 when the table has none; the edit is then dropped and not
                // sent to an invalid column.
                if (column < 0)
                    return;
                // A cell without an item returns null and needs a new one, which the table then
                // owns. An existing item is changed in place.
                if (QTableWidgetItem* item = table->item(row, column))
                    item->setText(text);
                else
                    table->setItem(row, column, new QTableWidgetItem(text));
            };
            if (noteColumn >= 0) {
                set(last, noteColumn, QStringLiteral("copy of plot 1"));
                set(0, noteColumn, QStringLiteral("checked"));
            }
            set(last, idColumn, QStringLiteral("999"));
        }
        shot(dialog, outputFolder, QStringLiteral("attribute_table_edited.png"));

        // The confirmation is answered Yes by the watcher inside its own loop.
        click("AttributeSaveSource");
        tarvikCheckPumpEvents(600);
        auto* status = dialog->findChild<QLabel*>(QStringLiteral("AttributeStatus"));
        const QString statusText = status ? status->text() : QString();
        // The number must be 31: the 30 features left after deleting plus the copy. The text after
        // it is free and goes into the log, where it also shows the reason for a failure.
        log.record(statusText.startsWith(QLatin1String("Saved 31")),
                   QStringLiteral("Save writes the shapefile: ") + statusText);
        if (auto* buttons = dialog->findChild<QDialogButtonBox*>())
            if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
                queueClick(ok);
    }
};

// Collects the entries of the layer's context menu and starts the attribute table from it. The
// caller reads the texts once the menu has closed, so they are kept here and not checked on the
// spot.
struct MenuDriver {
    QTimer& timer;
    QStringList texts;
    bool done = false;

    void tick()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* menu = qobject_cast<QMenu*>(widget);
            if (done || !menu || !menu->isVisible() || menu->objectName() != QLatin1String("LayerContextMenu"))
                continue;
            // Set at the first matching menu, so later ticks and the other widgets of this loop do
            // nothing more.
            done = true;
            timer.stop();
            QAction* wanted = nullptr;
            for (QAction* action : menu->actions()) {
                if (action->isSeparator())
                    continue;
                texts << action->text();
                if (!wanted && action->text() == QLatin1String("Attribute Table..."))
                    wanted = action;
            }
            if (wanted) {
                // Posted, so the menu triggers the action from its own loop.
                menu->setActiveAction(wanted);
                // Return triggers the active action, so the entry has to be made active before the
                // key events are posted.
                QCoreApplication::postEvent(menu, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
                QCoreApplication::postEvent(menu, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier));
                return;
            }
            // Without the wanted entry the menu is closed, because its loop would otherwise go on
            // waiting and the caller would not get control back.
            menu->close();
        }
    }
};

// For the base name "plots" it looks for folders named "plots_backup_*" and returns the first name
// in sorted order, without its path. An empty string means there is none.
QString backupFolderOf(const QString& work, const QString& baseName)
{
    const QStringList folders =
        QDir(work).entryList({baseName + QStringLiteral("_backup_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    return folders.isEmpty() ? QString() : folders.first();
}

} // namespace

// Names and values are appended to the caller's lists, which are not cleared first. A null list,
// or an empty field name for the values, skips that part, so the same function serves as a plain
// counter.
int tarvikCheckReadShapefile(const QString& path, QStringList* fields, QStringList* values, const QString& field)
{
    static std::once_flag registered;
    // The GDAL drivers must be registered before a dataset can be opened; once per process is
    // enough, however often this is called.
    std::call_once(registered, [] { GDALAllRegister(); });
    std::unique_ptr<GDALDataset> dataset(
        GDALDataset::Open(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!dataset || dataset->GetLayerCount() < 1)
        return -1;
    // The layer belongs to the dataset and is valid only while that is open, which is until this
    // function returns.
    OGRLayer* layer = dataset->GetLayer(0);
    const GIntBig count = layer->GetFeatureCount(TRUE);
    if (fields) {
        OGRFeatureDefn* definition = layer->GetLayerDefn();
        for (int i = 0; i < definition->GetFieldCount(); ++i)
            *fields << QString::fromUtf8(definition->GetFieldDefn(i)->GetNameRef());
    }
    if (values && !field.isEmpty()) {
        // Counting may have moved the reading position, so it is set back to the first feature
        // before the values are read.
        layer->ResetReading();
        const QByteArray name = field.toUtf8();
        // GetNextFeature() hands over ownership, so the unique_ptr frees each feature at the end
        // of its pass; a null result ends the loop.
        while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
            const int index = feature->GetFieldIndex(name.constData());
            if (index >= 0)
                *values << QString::fromUtf8(feature->GetFieldAsString(index));
        }
    }
    return static_cast<int>(count);
}

// Returns true only when every recorded check passed and the log was written. The shapefile passed
// in is just read; editing is done on the copy in the "work" folder.
bool tarvikRunAttributeTableCheck(TarvikMainWindow& window, const QString& shapefile, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("attribute_table_check.txt"));
    const QString work = QDir(outputFolder).filePath(QStringLiteral("work"));
    QDir().mkpath(work);
    const QFileInfo source(shapefile);
    const QString baseName = source.completeBaseName();
    for (const QFileInfo& file : source.dir().entryInfoList({baseName + QStringLiteral(".*")}, QDir::Files)) {
        // Name filters ignore case by default, so for "plots" a file "PLOTS.dbf" could be listed
        // too; this test keeps the exact spelling. "plots.shp", "plots.dbf" and "plots.shp.xml"
        // all pass, which matters because a shapefile is a set of files.
        if (!file.fileName().startsWith(baseName + QLatin1Char('.')))
            continue;
        const QString target = QDir(work).filePath(file.fileName());
        // QFile::copy() does not overwrite, so the copy of an earlier run has to go first or its
        // edited data would be used again.
        QFile::remove(target);
        QFile::copy(file.absoluteFilePath(), target);
    }
    const QString copy = QDir(work).filePath(source.fileName());
    const int copyCount = tarvikCheckReadShapefile(copy);
    log.record(copyCount > 0, QStringLiteral("the shapefile copy has %1 features").arg(copyCount));

    // Boxes with Yes are answered Yes; a box without one (a failed import or
    // save) is acknowledged, so an unattended run never waits on it.
    QTimer watcher;
    // The watcher starts before the import, since a box can already come up there, and its 150 ms
    // ticks also reach the nested loops of boxes, menu and editor.
    watcher.setInterval(150);
    QObject::connect(&watcher, &QTimer::timeout, &window, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            if (QAbstractButton* yes = box.button(QMessageBox::Yes))
                queueClick(yes);
            else if (QAbstractButton* ok = box.button(QMessageBox::Ok))
                queueClick(ok);
        });
    });
    watcher.start();

    window.show();
    tarvikCheckPumpEvents(200);
    window.addVectorLayer(copy, false);
    tarvikCheckPumpEvents(300);
    QtSceneModel& scene = *window.sceneModel;
    // The new layer is expected at the end of the list. An empty list gives -1, and the run stops
    // there because the later steps need a layer to click on.
    const int layerIndex = static_cast<int>(scene.vectors.size()) - 1;
    log.record(layerIndex >= 0, QStringLiteral("the shapefile is a vector layer"));
    if (layerIndex < 0) {
        watcher.stop();
        return log.write() && false;
    }

    QTimer tableTimer;
    tableTimer.setInterval(200);
    // Both drivers have to be running before the context menu is requested: that call does not
    // return until the menu and the editor are closed.
    TableDriver table{window, log, tableTimer, copyCount, outputFolder};
    QObject::connect(&tableTimer, &QTimer::timeout, &window, [&table] { table.tick(); });
    tableTimer.start();

    window.refreshLayerTree();
    QTreeWidgetItem* item = nullptr;
    if (QTreeWidget* tree = window.layerTree)
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if ((*it)->data(0, Qt::UserRole).toString() == QLatin1String("vector") &&
                (*it)->data(0, Qt::UserRole + 1).toInt() == layerIndex)
                item = *it;
    log.record(item != nullptr, QStringLiteral("the shapefile is listed in the layer panel"));

    QTimer menuTimer;
    menuTimer.setInterval(100);
    MenuDriver menu{menuTimer};
    QObject::connect(&menuTimer, &QTimer::timeout, &window, [&menu] { menu.tick(); });
    menuTimer.start();
    if (item) {
        QTreeWidget* tree = window.layerTree;
        // The item is scrolled into view first, because the click position is taken from its
        // visible rectangle.
        tree->scrollToItem(item);
        tree->clearSelection();
        item->setSelected(true);
        tarvikCheckPumpEvents(100);
        // As a right-click there: the handler returns after the menu, the
        // editor and everything the timers did inside them.
        emit tree->customContextMenuRequested(tree->visualItemRect(item).center());
    }
    // The timers are stopped even if no menu or editor came up, so none of them fires during the
    // read-back.
    menuTimer.stop();
    tableTimer.stop();
    watcher.stop();

    log.record(menu.texts.contains(QStringLiteral("Attribute Table...")),
               QStringLiteral("right-click on the shapefile offers Attribute Table... (") +
                   menu.texts.join(QStringLiteral(" | ")) + QLatin1Char(')'));
    QStringList fields, ids, notes;
    const int saved = tarvikCheckReadShapefile(copy, &fields, &ids, QStringLiteral("Id"));
    // A call collects the values of one field, so the notes need a second read of the same file.
    tarvikCheckReadShapefile(copy, nullptr, &notes, QStringLiteral("Note"));
    log.record(saved == 31, QStringLiteral("the saved shapefile has %1 features").arg(saved));
    // The empty test comes before first(), which must not be called on an empty list.
    log.record(fields.contains(QStringLiteral("Note")) && !fields.isEmpty() && fields.first() == QLatin1String("Id"),
               QStringLiteral("the saved shapefile keeps Id as its first field and has the new Note field (") +
                   fields.join(QStringLiteral(", ")) + QLatin1Char(')'));
    log.record(ids.contains(QStringLiteral("999")) && notes.contains(QStringLiteral("copy of plot 1")) &&
                   notes.contains(QStringLiteral("checked")),
               QStringLiteral("the edited values are in the saved shapefile"));
    const QString backup = backupFolderOf(work, baseName);
    const int backupCount =
        backup.isEmpty() ? -2 : tarvikCheckReadShapefile(QDir(QDir(work).filePath(backup)).filePath(source.fileName()));
    log.record(!backup.isEmpty() && backupCount == copyCount,
               QStringLiteral("the original shapefile is kept in ") + backup);
    // The index is tested again because the editor may have changed the scene since it was taken.
    const bool layerHas31 = layerIndex < static_cast<int>(scene.vectors.size()) &&
                            scene.vectors[static_cast<std::size_t>(layerIndex)].features.size() == 31;
    log.record(layerHas31, QStringLiteral("the layer in the project has the 31 features"));
    // A verdict that cannot be written fails the check.
    return log.write() && log.passed();
}

} // namespace tarvik
