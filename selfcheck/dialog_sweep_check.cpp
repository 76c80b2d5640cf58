/*
 * Opens the application's dialogs and panels one after another, saves a picture of each and tests
 * its layout. The run function imports the data, triggers the menu actions, shows the settings of
 * a list of workflow tasks and then the properties of each layer. Modal dialogs block that
 * sequence, so a timer calls Sweep::watch, which inspects and dismisses them from inside their own
 * event loops. Both sides share one Sweep: `currentPath` must be set before anything is opened,
 * and `seen` keeps a window from being inspected by both.
 */
#include "selfcheck/dialog_sweep_check.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <string>
#include <vector>

#include "app/widget_shot.h"
#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// Used only to name a widget in a problem line. Other kinds, such as a combo box, give an empty
// string and are known by class name and position or width.
QString widgetLabel(const QWidget* widget)
{
    if (const auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text().left(40);
    return QString();
}

// Searches nested layouts but not the layouts of child widgets, so it has to be given the layout
// of the widget's direct parent.
bool layoutHolds(const QLayout* layout, const QWidget* widget)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (!item)
            continue;
        if (item->widget() == widget)
            return true;
        // A nested layout is an item without a widget of its own, so it is searched only after the
        // direct comparison fails.
        if (const QLayout* inner = item->layout(); inner && layoutHolds(inner, widget))
            return true;
    }
    return false;
}

QString withoutAmpersands(QString text) { return text.remove(QLatin1Char('&')); }

// The state of one sweep, shared by its steps and its watcher.
struct Sweep {
    TarvikMainWindow* window = nullptr;
    QString folder;
    QStringList lines;
    int inspected = 0;
    int withProblems = 0;
    QElapsedTimer clock;
    // What the sweep is opening at the moment; the watcher puts it in front of the dialog's name.
    QString currentPath;
    // Exact window titles that are accepted instead of cancelled.
    QStringList autoAccept;
    // Windows already visible before the first menu action. They are not taken for something an
    // action opened, though a modal one is still handled.
    QSet<QWidget*> preExisting;
    // The pointers here and in `firstSeen` are only compared, never followed, so they may outlive
    // their widgets.
    QSet<QWidget*> seen;
    QHash<QWidget*, qint64> firstSeen;

    // Each line is also appended to the progress file at once, so after a hang or crash its last
    // line shows how far the sweep came.
    void record(const QString& line)
    {
        lines << line;
        QFile progress(QDir(folder).filePath(QStringLiteral("dialog_sweep_progress.txt")));
        if (progress.open(QIODevice::Append | QIODevice::Text))
            progress.write((line + QLatin1Char('\n')).toUtf8());
    }

    void inspect(QWidget* panel, const QString& label)
    {
        // Raised before the picture is named, so the number in the file name is the panel's place
        // in the count.
        ++inspected;
        tarvikSaveWidgetShot(folder, panel, tarvikDialogSweepPictureName(inspected, label));
        const QStringList problems = tarvikCheckPanelProblems(panel);
        if (problems.isEmpty()) {
            record(QStringLiteral("PASS ") + label);
        } else {
            ++withProblems;
            record(QStringLiteral("FAIL ") + label + QStringLiteral(" - ") + problems.join(QStringLiteral("; ")));
        }
    }

    static QString nameOf(const QWidget* widget)
    {
        return widget->windowTitle().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                : widget->windowTitle();
    }

    // Handles at most one window per tick, in the order popup, modal widget, other dialog. Because
    // it also runs inside a dialog's own loop, it can free an action that is blocked there.
    void watch()
    {
        // A menu that an action pops up runs its own loop; it would wait for
        // a click.
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
            return;
        }
        QWidget* candidate = QApplication::activeModalWidget();
        if (!candidate || !candidate->isVisible()) {
            candidate = nullptr;
            // The run function inspects the workflow editor window itself at the end; closing it
            // here would take it away in the middle of the task loop.
            QWidget* editorWindow = window->workflowWindow;
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget != window && widget->isVisible() && qobject_cast<QDialog*>(widget) &&
                    !preExisting.contains(widget) && widget != editorWindow && !qobject_cast<QProgressDialog*>(widget)) {
                    candidate = widget;
                    break;
                }
        }
        // A progress dialog is left alone, since rejecting it could cancel the work it stands for.
        if (!candidate || !candidate->isVisible() || qobject_cast<QProgressDialog*>(candidate))
            return;
        // With a tick every 150 ms, a dialog first met at 0 ms is looked at around 450 ms. Entries
        // are not removed, so a dialog object shown again later is dismissed without a second
        // wait.
        if (!firstSeen.contains(candidate))
            firstSeen.insert(candidate, clock.elapsed());
        // The dialog is left to settle before it is looked at.
        if (clock.elapsed() - firstSeen.value(candidate) < 450)
            return;
        if (!seen.contains(candidate)) {
            // Also tells the loop over the menu actions to pass this window over.
            seen.insert(candidate);
            inspect(candidate, currentPath + QStringLiteral(" > ") + nameOf(candidate));
        }
        auto* dialog = qobject_cast<QDialog*>(candidate);
        if (autoAccept.contains(candidate->windowTitle())) {
            if (dialog)
                dialog->accept();
            return;
        }
        // The most cautious answer available is chosen: Cancel, else No, else a plain reject. A
        // Yes/No box therefore gets No, so the action behind it is declined.
        if (auto* box = qobject_cast<QMessageBox*>(candidate)) {
            if (QAbstractButton* cancel = box->button(QMessageBox::Cancel))
                cancel->click();
            else if (QAbstractButton* no = box->button(QMessageBox::No))
                no->click();
            else
                box->reject();
        } else if (dialog) {
            // A dialog that stays open after this is tried again on the next tick, but not
            // inspected a second time.
            dialog->reject();
        } else {
            candidate->close();
        }
    }
};

// Goes depth first, and a submenu's own entry is not collected because triggering it opens no
// dialog. The readable path, such as "File > Import > Table", is stored on the action itself for
// the sweep to read back.
void collectMenuActions(QMenu* menu, const QString& path, std::vector<QAction*>& actions)
{
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        if (QMenu* sub = action->menu()) {
            collectMenuActions(sub, path + QStringLiteral(" > ") + withoutAmpersands(sub->title()), actions);
            continue;
        }
        action->setProperty("sweepPath", path + QStringLiteral(" > ") + withoutAmpersands(action->text()));
        actions.push_back(action);
    }
}

} // namespace

// Reports two kinds of problem: a widget that its parent's layout does not manage, and an input
// too narrow to use. A null root gives an empty list.
QStringList tarvikCheckPanelProblems(QWidget* root)
{
    QStringList problems;
    if (!root)
        return problems;
    // The widths of a panel that is not on screen may not be final, so the width test needs a
    // visible root. The layout test works either way, because visibility is judged relative to the
    // root.
    const bool rootVisible = root->isVisible();
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        QWidget* parent = widget->parentWidget();
        if (!widget->isVisibleTo(root) || widget->isWindow() || !parent)
            continue;
        // Qt positions these helper widgets itself, without a layout, so they would be reported on
        // nearly every panel.
        if (widget->objectName().startsWith(QLatin1String("qt_")) || widget->inherits("QScrollBar") ||
            widget->inherits("QSizeGrip") || widget->inherits("QRubberBand") || widget->inherits("QFocusFrame") ||
            parent->inherits("QAbstractScrollArea") || parent->objectName().startsWith(QLatin1String("qt_")))
            continue;
        const QString className = QString::fromLatin1(widget->metaObject()->className());
        const QString label = widgetLabel(widget);
        // A parent without any layout is passed over, as there is nothing its children could be
        // missing from.
        if (const QLayout* layout = parent->layout(); layout && !layoutHolds(layout, widget))
            problems << QStringLiteral("outside layout: %1 '%2' at %3,%4").arg(className, label).arg(widget->x()).arg(widget->y());
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        // Buttons count only when they have text; one with just an icon may well be narrow.
        const bool input = qobject_cast<const QComboBox*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
                           qobject_cast<const QAbstractSpinBox*>(widget) || (button && !button->text().isEmpty());
        // Reports widths from 1 to 19 px.
        if (input && rootVisible && widget->width() > 0 && widget->width() < 20)
            problems << QStringLiteral("squeezed: %1 '%2' is %3 px wide").arg(className, label).arg(widget->width());
    }
    problems.removeDuplicates();
    return problems;
}

bool tarvikDialogSweepSkips(const QString& actionText)
{
    // The first group matches whole words only, so "Run model" is skipped but "Runway slope" is
    // not. The words after it match anywhere in the text. Built once and kept, as it is used for
    // each enabled, non-checkable action.
    static const QRegularExpression skip(
        QStringLiteral("\\b(new|save|exit|quit|close|stop|run|delete|remove|clear|reset|restart|reload|undo|redo|"
                       "rebuild|refresh|update|uninstall|generate|play|pause|record)\\b|folder|explorer|website|"
                       "documentation|online|github|browser|e-?mail|report a bug|screenshot|snapshot|flight|imagery|"
                       "basemap|download|zoom|rotate|measure"),
        QRegularExpression::CaseInsensitiveOption);
    return skip.match(actionText).hasMatch();
}

QString tarvikDialogSweepPictureName(int number, const QString& label)
{
    // Runs of other characters become one underscore: number 7 with "File > Open..." gives
    // "007_file_open_.png". The number keeps names distinct even when two long labels are cut to
    // the same 70 characters.
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    QString name = label.toLower();
    name.replace(others, QStringLiteral("_"));
    return QStringLiteral("%1_%2.png").arg(number, 3, 10, QLatin1Char('0')).arg(name.left(70));
}

bool tarvikRunDialogSweepCheck(TarvikMainWindow& window, const QString& cloud, const QString& vectorFile,
                               const QString& rasterFile, const QString& outputFolder)
{
    QDir().mkpath(outputFolder);
    window.projectFolderPath = outputFolder;
    Sweep sweep;
    sweep.window = &window;
    sweep.folder = outputFolder;
    // File and colour dialogs become ordinary windows the watcher can close.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    // Must run before the watcher starts, because the settling time is measured on this clock.
    sweep.clock.start();

    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, &window, [&sweep] { sweep.watch(); });
    watcher.start(150);

    window.showMaximized();
    tarvikCheckPumpEvents(400);

    sweep.currentPath = QStringLiteral("Import point cloud");
    // These dialogs stand between the import and a loaded cloud. Cancelling them like the others
    // would leave the later steps without a point cloud layer.
    sweep.autoAccept = {QStringLiteral("Open LAS File"), QStringLiteral("Global shift/scale"),
                        QStringLiteral("Large LAS/LAZ input")};
    tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), false);
    tarvikCheckPumpEvents(800);
    // From here on the same dialogs, if opened from a menu, are cancelled like the rest.
    sweep.autoAccept.clear();

    if (!vectorFile.isEmpty())
        window.addVectorLayer(vectorFile, false);
    if (!rasterFile.isEmpty())
        window.addRasterLayer(rasterFile, false);
    window.refreshLayerTree();
    tarvikCheckPumpEvents(600);

    std::vector<QAction*> collected;
    if (QMenuBar* bar = window.menuBar())
        for (QAction* top : bar->actions())
            if (QMenu* menu = top->menu())
                collectMenuActions(menu, withoutAmpersands(menu->title()), collected);
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            sweep.preExisting.insert(widget);

    // Actions are held by pointer: one that a triggered action deleted is
    // passed over.
    std::vector<QPointer<QAction>> actions(collected.begin(), collected.end());
    for (const QPointer<QAction>& action : actions) {
        if (!action)
            continue;
        // Copied before the trigger, since the action may delete itself and the path is still
        // needed afterwards.
        const QString path = action->property("sweepPath").toString();
        // A checkable action would switch a setting and leave it changed for the actions after it;
        // a disabled one does nothing when triggered.
        if (!action->isEnabled() || action->isCheckable() || tarvikDialogSweepSkips(action->text())) {
            sweep.record(QStringLiteral("SKIP ") + path);
            continue;
        }
        // Set first because trigger() can block in a modal dialog, and the watcher reads the path
        // during that time.
        sweep.currentPath = path;
        action->trigger();
        // Long enough for the watcher to deal with a modeless dialog: up to 150 ms to notice it
        // and 450 ms to let it settle, about 600 ms in all.
        tarvikCheckPumpEvents(700);
        // Picks up what the watcher does not look for, such as plain windows and tool windows.
        // They are hidden rather than closed, so the application keeps its window objects.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget == &window || !widget->isVisible() || sweep.preExisting.contains(widget) ||
                sweep.seen.contains(widget) || qobject_cast<QMenu*>(widget) || widget->inherits("QTipLabel") ||
                widget->inherits("QComboBoxPrivateContainer"))
                continue;
            sweep.seen.insert(widget);
            sweep.inspect(widget, path + QStringLiteral(" > ") + Sweep::nameOf(widget));
            widget->hide();
        }
    }

    if (TarvikFlowEditor* editor = window.workflowEditor) {
        window.showWorkflowEditor();
        tarvikCheckPumpEvents(300);
        // The numbers are cast straight to WorkflowTaskType, so they have to follow that enum if
        // its values change.
        for (const int type : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 63, 64, 65, 70, 92, 93, 94, 95, 102}) {
            const auto task = static_cast<WorkflowTaskType>(type);
            WorkflowGraph& graph = editor->graph;
            // The editor's own graph is emptied and rebuilt for each task, so its earlier content
            // is lost. Restarting the ids gives each small graph the same numbering.
            graph.clear();
            graph.next_node_id = 1;
            const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
            const std::uint32_t node = graph.add_node(task, 260, 0);
            // The task gets a point cloud input, so its settings are shown for a connected node
            // rather than a lone one.
            graph.connect(input, node, "cloud");
            // The graph was changed directly, not through the canvas, so the editor has to be told
            // before anything is opened for the node.
            editor->onCanvasGraphChanged();
            editor->repaintGraph();
            const QString label = QStringLiteral("TarvikFlow ") + QString::fromUtf8(workflow_task_display_name(task));
            if (!graph.find_node(node))
                continue;
            sweep.currentPath = label;
            if (task == WorkflowTaskType::Clip || task == WorkflowTaskType::Contours) {
                // Their editors are modal dialogs, inspected and cancelled by
                // the watcher.
                editor->openNodeEditor(node);
                continue;
            }
            editor->showToolProperties(node, true);
            tarvikCheckPumpEvents(400);
            // The same properties window serves all the tasks, so it is inspected each time
            // without consulting `seen`.
            if (QWidget* panel = editor->propertiesPage().window)
                sweep.inspect(panel, label + QStringLiteral(" settings"));
        }
        if (QWidget* panel = editor->propertiesPage().window)
            panel->hide();
        if (window.workflowWindow) {
            sweep.inspect(window.workflowWindow, QStringLiteral("TarvikFlow editor window"));
            window.workflowWindow->hide();
        }
    }

    window.refreshLayerTree();
    tarvikCheckPumpEvents(300);
    if (QTreeWidget* tree = window.layerTree) {
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            QTreeWidgetItem* item = *it;
            const QString kind = item->data(0, Qt::UserRole).toString();
            // Rows without a kind are passed over, and the hook is tested because it may not be
            // set.
            if (kind.isEmpty() || !window.updatePropertiesHook)
                continue;
            window.updatePropertiesHook(item);
            tarvikCheckPumpEvents(250);
            if (window.propertiesDock)
                sweep.inspect(window.propertiesDock,
                              QStringLiteral("Properties of ") + kind + QStringLiteral(" layer '") + item->text(0) +
                                  QLatin1Char('\''));
        }
    }
    // Stopped before the lines are copied, so the verdict and its counts cover everything that was
    // inspected.
    watcher.stop();

    QStringList lines = sweep.lines;
    lines << QStringLiteral("DIALOG SWEEP CHECK RESULT: %1 | panels inspected %2 | panels with problems %3")
                 .arg(sweep.withProblems > 0 ? QStringLiteral("FAIL") : QStringLiteral("PASS"))
                 .arg(sweep.inspected)
                 .arg(sweep.withProblems);
    // The verdict file is what the check is run for: one that cannot be
    // written fails the check.
    std::string error;
    const bool saved = write_file_atomically(tarvikFsPath(QDir(outputFolder).filePath(QStringLiteral("dialog_sweep_check.txt"))),
                                             (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(), &error);
    if (!saved)
        write_log_line("ERROR", "The dialog sweep check could not write its result file: " + error);
    // Skipped actions do not count against the result; only panels with problems or a failed write
    // do.
    return sweep.withProblems == 0 && saved;
}

} // namespace tarvik
