/*
 * Opens tool dialogs one after another, photographs them and looks for visible widgets that their
 * parent's layout does not hold. Such a dialog holds up the code that opened it, so the capture is
 * done by timers set up beforehand, which share their findings with the waiting function through
 * one Step object. The workflow editor's settings panel is then searched by the same layout test,
 * directly and without timers. The findings become PASS, FAIL or INFO lines; one FAIL decides the
 * verdict, and so does a result file that cannot be written.
 */
#include "selfcheck/panel_snapshot_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

#include "selfcheck/support/check_waits.h"
#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "editor/flow_view.h"
#include "project/open_point_clouds.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "project/project_paths.h"
#include "tools/run_frame.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// Searches the layout and the layouts nested in it, but not the layouts of the widgets they hold:
// those widgets are parents of their own and get their own test. `widget` must not be null, since
// a spacer item also answers null for its widget and would match.
bool layoutHolds(QLayout* layout, QWidget* widget)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (!item)
            continue;
        if (item->widget() == widget)
            return true;
        if (QLayout* inner = item->layout(); inner && layoutHolds(inner, widget))
            return true;
    }
    return false;
}

// Gives a reader something to recognise the widget by in the report. Long label texts are cut to
// 40 characters; other kinds of widget give an empty text and are told apart by class and
// position.
QString widgetLabel(const QWidget* widget)
{
    if (const auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text().left(40);
    return {};
}

const QStringList& panelTools()
{
    // These names are handed to the tool launcher as they stand and also make the screenshot
    // names, so two entries that differ only in case or punctuation would overwrite each other's
    // picture.
    static const QStringList tools = {
        QStringLiteral("Noise Removal"),      QStringLiteral("Ground Filtering"),
        QStringLiteral("DTM"),                QStringLiteral("Height Normalization"),
        QStringLiteral("CHM"),                QStringLiteral("Homogenize Point Density"),
        QStringLiteral("Grid Metrics"),       QStringLiteral("Cloud Metrics"),
        QStringLiteral("Canopy Gap"),         QStringLiteral("Individual Tree Metrics"),
        QStringLiteral("Create Virtual Forest"), QStringLiteral("Slope"),
        QStringLiteral("Aspect"),             QStringLiteral("Hillshade"),
        QStringLiteral("Contours"),           QStringLiteral("Boundary"),
    };
    return tools;
}

void pumpMs(int ms)
{
    tarvikCheckPumpFor(ms);
}

// One tool's parameter dialog: photographed and searched 600 ms after it
// opens, then rejected; windows of the tool's own that show up meanwhile are
// collected every 5 ms.
QStringList captureToolDialog(TarvikMainWindow& window, const QString& folder, const QString& fileName,
                              const std::function<void()>& opener)
{
    struct Step {
        QStringList problems;
        bool captured = false;
        QStringList flashed;
    };
    // Shared ownership matters here: the single shot below is not cancelled when this function
    // returns, so it may fire later and must still find a living Step.
    auto step = std::make_shared<Step>();
    QTimer flash;
    flash.setInterval(5);
    QObject::connect(&flash, &QTimer::timeout, &window, [step, &window] {
        QWidget* modal = QApplication::activeModalWidget();
        // What remains after these tests is a visible window other than the main window, the
        // active modal dialog, menus, popups, tooltips and the toolkit's own helpers.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget == &window || !widget->isVisible() || widget == modal || qobject_cast<QMenu*>(widget))
                continue;
            const Qt::WindowType type = widget->windowType();
            if (type == Qt::Popup || type == Qt::ToolTip || widget->objectName().startsWith(QLatin1String("qt_")))
                continue;
            const QString entry = QStringLiteral("%1 '%2'").arg(QString::fromLatin1(widget->metaObject()->className()),
                                                               widget->windowTitle());
            // At one look every 5 ms a window that stays for half a second is met about a hundred
            // times, but it is listed once.
            if (!step->flashed.contains(entry))
                step->flashed << entry;
        }
    });
    flash.start();
    // Fires while the dialog's own event loop runs inside opener(). The picture and the search
    // come before reject(), because the search counts only widgets that are visible within the
    // dialog. The assignment to problems replaces the list, which is why the guard below waits for
    // `captured` before it adds to it.
    QTimer::singleShot(600, &window, [step, folder, fileName] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->grab().save(QDir(folder).filePath(fileName));
        step->problems = tarvikCheckWidgetsOutsideLayout(dialog);
        step->captured = true;
        dialog->reject();
    });
    // A window that opens after the captured one (a message box once the
    // dialog is cancelled, a second question) would hold the unattended run:
    // it is cancelled once the capture is done, and named among the problems.
    QElapsedTimer since;
    since.start();
    QTimer guard;
    guard.setInterval(1000);
    QObject::connect(&guard, &QTimer::timeout, &window, [step, &since] {
        // Until the capture is done the guard leaves dialogs alone for 5 seconds, so it does not
        // close the one that is about to be photographed. With a capture at 600 ms, the tick at
        // 1000 ms can already close a following window. `since` is held by reference and is
        // declared before the guard, so it outlives it.
        if (!step->captured && since.elapsed() < 5000)
            return;
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            step->problems << QStringLiteral("a further window had to be closed: '%1'").arg(dialog->windowTitle());
            dialog->reject();
        }
    });
    guard.start();
    // Control stays here while a modal dialog is open; the three timers do their work meanwhile.
    // The repeating two are stopped before the findings are read.
    opener();
    guard.stop();
    flash.stop();
    // The caller compares this exact text to tell a tool that opened no dialog from a faulty one,
    // so both places must be changed together.
    if (!step->captured)
        step->problems << QStringLiteral("(no dialog was captured)");
    if (!step->flashed.isEmpty())
        step->problems << QStringLiteral("a window of its own flashed on screen: ") + step->flashed.join(QStringLiteral(", "));
    return step->problems;
}

} // namespace

QStringList tarvikCheckWidgetsOutsideLayout(QWidget* root)
{
    QStringList entries;
    if (!root)
        return entries;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // Visibility is judged relative to `root`, so the answer does not depend on whether `root`
        // itself is on screen. Windows of their own are placed by the desktop, not by a layout.
        if (!widget->isVisibleTo(root) || widget->isWindow())
            continue;
        QWidget* parent = widget->parentWidget();
        // A parent without a layout places its children by hand, so there is nothing to compare
        // them with.
        if (!parent || !parent->layout())
            continue;
        // Scroll areas position their viewport, bars and content themselves, so a missing layout
        // entry says nothing there.
        if (widget->inherits("QScrollBar") || widget->inherits("QScrollArea") || parent->inherits("QScrollArea") ||
            parent->inherits("QAbstractScrollArea") || widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        if (layoutHolds(parent->layout(), widget))
            continue;
        entries << QStringLiteral("%1 '%2' at %3,%4")
                       .arg(QString::fromLatin1(widget->metaObject()->className()), widgetLabel(widget))
                       .arg(widget->x())
                       .arg(widget->y());
    }
    return entries;
}

QString tarvikPanelSnapshotFileName(const QString& tool)
{
    // The name is put in lower case first, since the pattern would otherwise take capitals for
    // separators. "Homogenize Point Density" becomes "homogenize_point_density_dialog.png".
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    return tool.toLower().replace(others, QStringLiteral("_")) + QStringLiteral("_dialog.png");
}

bool tarvikRunPanelSnapshotCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder)
{
    QDir().mkpath(outputFolder);
    // Set before the cloud and the tools are opened, and left set when the check ends.
    window.projectFolderPath = outputFolder;
    QStringList lines;
    bool passed = true;
    // One failed record settles the verdict for good; later passes cannot bring it back.
    const auto record = [&](bool ok, const QString& text) {
        lines << (ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text;
        passed = passed && ok;
    };
    window.show();
    pumpMs(300);
    // A cloud that does not open is recorded as a failure, but the dialogs are still tried, so the
    // report covers them as well.
    if (!tarvikOpenPointCloudPaths(window, {cloudPath}, QFileInfo(cloudPath).fileName(), true))
        record(false, QStringLiteral("the point cloud opens"));

    for (const QString& tool : panelTools()) {
        const QStringList problems =
            captureToolDialog(window, outputFolder, tarvikPanelSnapshotFileName(tool),
                              [&window, tool] { tarvikExecuteProcessingTool(window, tool, true, true); });
        // Only this single entry counts as "nothing opened", which is reported without touching
        // the verdict. If a window also flashed up or had to be closed, the list has more entries
        // and the tool fails.
        if (problems.size() == 1 && problems.front() == QLatin1String("(no dialog was captured)")) {
            lines << QStringLiteral("INFO ") + tool + QStringLiteral(": no parameter dialog opened in this state");
            continue;
        }
        QString text = QStringLiteral("standalone ") + tool + QStringLiteral(" dialog: nothing painted outside its layout");
        if (!problems.isEmpty())
            text += QStringLiteral(" - ") + problems.join(QStringLiteral("; "));
        record(problems.isEmpty(), text);
    }

    if (TarvikFlowEditor* editor = window.workflowEditor) {
        window.showWorkflowEditor();
        pumpMs(300);
        // The graph is reduced to two connected nodes, so the settings shown below belong to a
        // known node with a cloud input. The nodes are chosen by number, so a renumbered
        // WorkflowTaskType would put other tools here. The graph is changed directly, hence the
        // rebuild of the canvas before the panel is asked for.
        editor->graph.clear();
        const std::uint32_t input = editor->graph.add_node(static_cast<WorkflowTaskType>(0), 0.0f, 0.0f);
        const std::uint32_t normalise = editor->graph.add_node(static_cast<WorkflowTaskType>(4), 260.0f, 0.0f);
        editor->graph.connect(input, normalise, "cloud", nullptr);
        if (editor->canvas())
            editor->canvas()->rebuildScene();
        editor->showToolProperties(normalise, true);
        // Gives the panel time to open and lay itself out before its window is fetched and
        // photographed.
        pumpMs(600);
        QWidget* panel = editor->propertiesPage().window;
        if (panel) {
            panel->grab().save(QDir(outputFolder).filePath(QStringLiteral("tarvikflow_height_normalization_inspector.png")));
            const QStringList entries = tarvikCheckWidgetsOutsideLayout(panel);
            QString text = QStringLiteral("TarvikFlow Height Normalization settings: nothing painted outside its layout");
            if (!entries.isEmpty())
                text += QStringLiteral(" - ") + entries.join(QStringLiteral("; "));
            record(entries.isEmpty(), text);
        } else {
            record(false, QStringLiteral("the TarvikFlow inspector opens"));
        }
    }
    lines << QStringLiteral("PANEL SNAPSHOT CHECK RESULT: %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));

    // The verdict counts only when it reached the file.
    const QString path = QDir(outputFolder).filePath(QStringLiteral("panel_snapshot_check.txt"));
    std::string error;
    if (!write_file_atomically(tarvikFsPath(path), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(),
                               &error)) {
        write_log_line("ERROR", "The panel snapshot check could not write " + path.toStdString() + ": " + error);
        return false;
    }
    return passed;
}

} // namespace tarvik
