/*
 * Holds smoke tests that return 0 when they pass and a test-specific number when they fail, with
 * most outcomes written to the log. Some work on plain data or on a map canvas with a hand-made
 * scene model; others build a complete main window and look up its widgets by object name or text,
 * so renaming one breaks a test. Modal dialogs are handled by timers, because the call that opens
 * a dialog doesn't return until it is closed. Several tests only wrap a check that takes an
 * existing window, which allows the check to run on a window already open. Settings and probe
 * files changed by the voice checks are put back before they return.
 */
#include "selfcheck/smoke_tests.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QKeySequence>
#include <QShortcut>
#include <QComboBox>
#include <QDockWidget>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <memory>
#include <utility>
#include <string>

#include "app/gui_startup.h"
#include "app/window_fit.h"
#include "assistant/voice_tools.h"
#include "cli/console_output.h"
#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "imagery/earth_imagery_tool.h"
#include "imagery/web_tiles.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "selfcheck/assistant_action_smoke_test.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Logs one of two lines at the matching level and turns the outcome into the caller's return
// value. The failure code is passed through unchanged, so a test can hand in the number of the
// step that failed.
int logResult(bool passed, const QString& passLine, const QString& failureLine, int failureCode)
{
    write_log_line(passed ? "INFO" : "ERROR", (passed ? passLine : failureLine).toStdString());
    return passed ? 0 : failureCode;
}

QImage grabCanvas(TarvikMapCanvas& canvas)
{
    // The tests change the model directly, which tells the canvas nothing, so a repaint is
    // requested and processed before the grab. The fixed 32-bit format keeps later pixel
    // comparisons free of alpha.
    canvas.update();
    QApplication::processEvents();
    return canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The first widget below the window that is a workflow editor. The editor
// declares no meta-object of its own, so a lookup by Qt's object cast would
// take any widget for one.
TarvikFlowEditor* firstFlowEditor(const QWidget& window)
{
    for (QWidget* widget : window.findChildren<QWidget*>())
        if (auto* editor = dynamic_cast<TarvikFlowEditor*>(widget))
            return editor;
    return nullptr;
}

// One of the editor's shortcuts is exactly the platform's key for `key`.
bool editorHasShortcut(const TarvikFlowEditor& editor, QKeySequence::StandardKey key)
{
    // A platform can bind several key sequences to one standard action, and a match with one of
    // them is enough.
    const QList<QKeySequence> platform = QKeySequence::keyBindings(key);
    for (const QShortcut* shortcut : editor.findChildren<QShortcut*>())
        for (const QKeySequence& sequence : shortcut->keys())
            if (platform.contains(sequence))
                return true;
    return false;
}

// As many nodes as kinds listed, and every listed kind present.
bool holdsExactlyTheKinds(const WorkflowGraph& graph, std::initializer_list<int> kinds)
{
    // With distinct kinds listed, equal counts and the presence of each kind together mean that
    // each occurs exactly once. Nodes 0, 2, 2 against the list 0, 2, 3 have the right count but
    // fail on the missing 3.
    if (graph.nodes.size() != kinds.size())
        return false;
    for (const int kind : kinds)
        if (std::none_of(graph.nodes.begin(), graph.nodes.end(),
                         [kind](const WorkflowNode& node) { return static_cast<int>(node.type) == kind; }))
            return false;
    return true;
}

} // namespace

// Counts the pixels that differ from the wanted colour by at most 18 in each channel separately. A
// wanted red of 200 accepts 182 to 218, so slight blending still counts, but one channel further
// off excludes the pixel.
int tarvikCountPixelsNearColor(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) <= 18 && std::abs(c.green() - colour.green()) <= 18 &&
                std::abs(c.blue() - colour.blue()) <= 18)
                ++count;
        }
    return count;
}

// Writes one line and, for a file, flushes it at once. If an action later hangs or ends the
// process, the report still holds the line naming it. Other devices are left to their own
// buffering.
void tarvikWriteCheckLine(QIODevice& device, const QString& text)
{
    device.write(text.toUtf8());
    device.write("\n", 1);
    if (auto* file = qobject_cast<QFile*>(&device))
        file->flush();
}

// Needs neither a window nor a screen: the work area is a fixed rectangle, and passing it in both
// places asks for a window as large as the area itself. The result must lie inside and be strictly
// smaller in both directions.
int tarvikQtSmokeTest()
{
    const QRect work(0, 0, 1920, 1040);
    const QRect fitted = tarvikFitWindowToScreen(work, work);
    const bool passed = work.contains(fitted) && fitted.width() < work.width() && fitted.height() < work.height();
    return logResult(passed, QStringLiteral("Qt platform and window geometry smoke tests passed"),
                     QStringLiteral("Qt window geometry smoke test failed"), 5);
}

int tarvikCatalogOverlaySmokeTest()
{
    // The canvas and the test share this model, so a flag changed here takes effect at the next
    // grab without a new canvas.
    auto model = std::make_shared<QtSceneModel>();
    CatalogPlanTile tile;
    tile.max_x = 100.0;
    tile.max_y = 100.0;
    model->catalogTiles.push_back(tile);
    model->catalogTileBuffer = 20.0;
    model->showCatalogTiles = true;
    model->showCatalogCore = false;
    model->showCatalogBuffers = true;
    model->showCatalogLegend = false;

    TarvikMapCanvas canvas(model, nullptr);
    canvas.resize(700, 420);
    // The tile ends at 100 and the buffer adds 20, so the outline's far edges lie at 120, inside
    // the 125 that are shown. A narrower view would cut off the very line that is being counted.
    canvas.zoomToExtent(-25.0, -25.0, 125.0, 125.0);

    // Visibility: the buffer outline appears where the same map without
    // buffers has none (its thin dashed line is antialiased, so any clear
    // brightening counts).
    const QImage shown = grabCanvas(canvas);
    model->showCatalogBuffers = false;
    const QImage hidden = grabCanvas(canvas);
    model->showCatalogBuffers = true;
    int outline = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            outline += qGray(shown.pixel(x, y)) > qGray(hidden.pixel(x, y)) + 40;

    // Stacking: the buffer filled opaque magenta and the cores opaque. The
    // overlay order is drawing order, so the layer listed last is on top:
    // buffers last cover the core's centre, buffers first lie under it.
    model->showCatalogCore = true;
    // The fill is opaque so that whichever layer lies on top hides the other completely; a
    // translucent one would mix the colours and blur the answer.
    model->bufferStyle.fillEnabled = true;
    model->bufferStyle.fillColor = QColor(230, 30, 210);
    model->bufferStyle.opacity = 1.0;
    model->coreTileStyle.opacity = 1.0;
    // Counts magenta in a square of 40 by 40 pixels at the middle of the image, at most 1600. The
    // view is centred on 50, 50, inside the tile, where the core and the buffer's fill overlap.
    const auto centreMagenta = [&] {
        const QImage image = grabCanvas(canvas);
        int magenta = 0;
        const int left = image.width() / 2 - 20, top = image.height() / 2 - 20;
        for (int y = top; y < top + 40; ++y)
            for (int x = left; x < left + 40; ++x) {
                const QColor c = image.pixelColor(x, y);
                magenta += c.red() > 180 && c.blue() > 160 && c.green() < 100;
            }
        return magenta;
    };
    model->catalogOverlayOrder = {QStringLiteral("catalogsourcefootprints"), QStringLiteral("catalogcore"),
                                  QStringLiteral("catalogbuffer")};
    const int bufferOnTop = centreMagenta();
    model->catalogOverlayOrder = {QStringLiteral("catalogbuffer"), QStringLiteral("catalogcore"),
                                  QStringLiteral("catalogsourcefootprints")};
    const int bufferBelow = centreMagenta();
    // Each part must hold: more than 100 outline pixels, more than 100 magenta ones with the
    // buffer on top, and not a single one with the buffer underneath.
    return logResult(outline > 100 && bufferOnTop > 100 && bufferBelow == 0,
                     QStringLiteral("Catalog overlay visibility and top-layer stacking smoke test passed"),
                     QStringLiteral("Catalog overlay smoke test failed"), 25);
}

int tarvikCanopyPlanViewSmokeTest()
{
    auto model = std::make_shared<QtSceneModel>();
    // A grid with a height starts at 100, one at height zero starts at 0, both in steps of 2. The
    // canopy therefore runs from 100 to 178, which is 40 positions per axis and 1600 points; the
    // ground from 0 to 278, which is 140 per axis and 19,600 points.
    const auto addGrid = [&](int last, float z, std::uint16_t intensity) {
        for (int y = (z > 0.0f ? 100 : 0); y <= last; y += 2)
            for (int x = (z > 0.0f ? 100 : 0); x <= last; x += 2) {
                Point p;
                p.x = static_cast<float>(x);
                p.y = static_cast<float>(y);
                p.z = z;
                p.intensity = intensity;
                model->points.push_back(p);
            }
    };
    // Each canopy point has a ground point at the same x and y, so from above the two compete for
    // the same pixels. The canopy comes first in the list, with the ground after it.
    addGrid(178, 25.0f, 900); // canopy: 40 x 40
    addGrid(278, 0.0f, 100);  // ground: 140 x 140
    model->point_total = model->points.size();
    model->pointSize = 1.0;
    model->pointCloudVisible = true;
    model->colorMode = 1;
    double low = 0.0, high = 1.0;
    // The value range is taken from the points just added, so it has to be computed after both
    // grids are in the model.
    model->colorValueRange(low, high);
    Point crownPoint;
    crownPoint.z = 25.0f;
    // The expected colour comes from the display's colour function with the model's own mode,
    // range and palette. A changed palette thus moves the expectation along with the drawing
    // instead of breaking the test.
    const QColor crown =
        tarvikColorByMode(crownPoint, model->colorMode, low, high, model->paletteIndex, model->reversePalette);

    TarvikMapCanvas canvas(model, nullptr);
    canvas.resize(640, 640);
    canvas.zoomToExtent(-10.0, -10.0, 290.0, 290.0);
    QApplication::processEvents();
    model->planViewCanopy = false;
    const int plain = tarvikCountPixelsNearColor(grabCanvas(canvas), crown);
    model->planViewCanopy = true;
    const int canopy = tarvikCountPixelsNearColor(grabCanvas(canvas), crown);
    // The factor shows that the setting makes a difference, the fixed minimum that crowns are
    // really visible. With 100 plain pixels 301 are needed; with none, 201 are.
    const bool passed = canopy > 3 * plain && canopy > 200 && !model->points.empty();
    const QString line = QStringLiteral("Canopy plan view smoke test %1 | crown pixels plain=%2 canopy=%3")
                             .arg(passed ? QStringLiteral("passed") : QStringLiteral("failed"))
                             .arg(plain)
                             .arg(canopy);
    return logResult(passed, line, line, 35);
}

int tarvikParameterParitySmokeTest(const MainWindowBuilder& build)
{
    std::unique_ptr<TarvikMainWindow> window = build();
    QString reason;
    const bool passed = tarvikCheckParameterParity(*window, reason);
    return logResult(passed, QStringLiteral("Standalone/TarvikFlow/Catalog parameter parity smoke test passed"),
                     QStringLiteral("Tool parameter parity contract failed: ") + reason, 28);
}

// Finds the workflow editor in the window and lets it compare its pages with the standalone tools.
// The reason is cleared first, so old text can't leak through; it stays empty when the window has
// no editor and the check fails for that.
bool tarvikCheckParameterParity(TarvikMainWindow& window, QString& reason)
{
    reason.clear();
    auto* editor = firstFlowEditor(window);
    return editor && editor->checkPagesMatchStandalone(&reason);
}

int tarvikTarvikAIActionSmokeTest(const MainWindowBuilder& build)
{
    std::unique_ptr<TarvikMainWindow> window = build();
    QString reason;
    const bool passed = tarvikRunTarvikAIActionSmokeTest(*window, reason);
    return logResult(passed, QStringLiteral("TarvikAI generic action bridge smoke test passed"),
                     QStringLiteral("TarvikAI action bridge failed: ") + reason, 29);
}

// Triggers the first action with exactly this text and reports whether the named dialog became
// visible and was cancelled. It is meant for dialogs that run their own event loop inside
// trigger(): the poll timer works in that loop. If trigger() returns before the first tick, the
// dialog was never seen and the result is false.
bool tarvikTriggerActionAndCancelDialog(TarvikMainWindow& window, const QString& actionText,
                                        const QString& dialogObjectName)
{
    QAction* action = nullptr;
    for (QAction* candidate : window.findChildren<QAction*>())
        if (candidate->text() == actionText) {
            action = candidate;
            break;
        }
    if (!action)
        return false;
    bool seen = false;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (dialog && dialog->objectName() == dialogObjectName && dialog->isVisible()) {
                // Noted before the dialog is rejected, because rejecting ends its event loop and
                // lets trigger() return.
                seen = true;
                dialog->reject();
                return;
            }
        }
        // Another modal dialog would keep the trigger from returning.
        if (waited.elapsed() > 10000)
            if (auto* other = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                other->reject();
    });
    poll.start();
    action->trigger();
    poll.stop();
    QApplication::processEvents();
    return seen;
}

int tarvikDialogCancelSmokeTest(const MainWindowBuilder& build)
{
    std::unique_ptr<TarvikMainWindow> window = build();
    // Both dialogs are tried even if the first fails, since each result is stored before they are
    // combined. The texts must match the actions exactly, trailing dots included.
    const bool colorize = tarvikTriggerActionAndCancelDialog(*window, QStringLiteral("Colorize LAS/LAZ"),
                                                             QStringLiteral("PointCloudColorizeDialog"));
    const bool tiles = tarvikTriggerActionAndCancelDialog(*window, QStringLiteral("Create tiles LAS/LAZ..."),
                                                          QStringLiteral("CreateTilesLasLazDialog"));
    return logResult(colorize && tiles, QStringLiteral("Colorize and Create Tiles cancel-path smoke test passed"),
                     QStringLiteral("A tool dialog cancel path did not close safely"), 30);
}

// Walks the menu depth first and appends the actions that can be triggered. An entry that opens a
// submenu is entered and not listed itself. A null menu is accepted, which covers menu bar entries
// that have none. Whether an action is enabled is judged now, not when it is triggered later.
void tarvikCollectMenuActions(QMenu* menu, QList<QAction*>& actions)
{
    if (!menu)
        return;
    for (QAction* action : menu->actions()) {
        if (action->menu()) {
            tarvikCollectMenuActions(action->menu(), actions);
            continue;
        }
        if (!action->isSeparator() && action->isEnabled() && !action->text().isEmpty())
            actions.append(action);
    }
}

QString tarvikAllDialogsReportPath()
{
    return QDir(QString::fromStdString(logs_directory().string())).filePath(QStringLiteral("tarvik_dialogs.txt"));
}

namespace {

// Decides by the visible text, from which the caller has already removed the ampersands. Exit or
// Quit, for instance, would close the window in the middle of the sweep.
bool skippedInDialogSweep(const QString& text)
{
    static const QStringList exact = {
        QStringLiteral("Exit"),          QStringLiteral("Quit"),           QStringLiteral("New Project"),
        QStringLiteral("New project"),   QStringLiteral("Open Project"),   QStringLiteral("Open Project..."),
        QStringLiteral("New"),           QStringLiteral("Save"),           QStringLiteral("Snapshot"),
        QStringLiteral("Stop"),          QStringLiteral("Flight Through"), QStringLiteral("Flight Through..."),
        QStringLiteral("Spin...")};
    // The list needs an exact match, the other tests look at parts of the text. The space after
    // "Run" matters: "Run workflow" is skipped, "Runtime" would not be.
    return exact.contains(text) || text.startsWith(QLatin1String("Run ")) ||
           text.contains(QLatin1String("Open Backend Log")) || text.contains(QLatin1String("Update")) ||
           text.contains(QLatin1String("Check for"));
}

} // namespace

int tarvikAllDialogsSmokeTest(const MainWindowBuilder& build, const QString& reportPath)
{
    // Native file dialogs are not Qt widgets, so the closing timer could not find them and the
    // sweep would stall. This setting makes Qt use its own dialogs.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    std::unique_ptr<TarvikMainWindow> window = build();
    window->show();
    QApplication::processEvents();

    QFile report(reportPath);
    // A report that can't be opened is logged and the sweep goes on without it.
    if (!report.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        write_log_line("ERROR", "All-dialogs smoke test cannot write its report: " + reportPath.toStdString());

    TarvikMainWindow* main = window.get();
    QTimer closer;
    closer.setInterval(40);
    // Rejects visible dialogs other than the main window every 40 ms. It runs inside a modal
    // dialog's own loop as well, which lets the trigger that opened the dialog return. Top-level
    // windows that are not dialogs stay open.
    QObject::connect(&closer, &QTimer::timeout, [main] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top == main || !top->isVisible())
                continue;
            if (auto* dialog = qobject_cast<QDialog*>(top))
                dialog->reject();
        }
    });
    closer.start();

    QList<QAction*> actions;
    for (QAction* entry : window->menuBar()->actions())
        tarvikCollectMenuActions(entry->menu(), actions);
    // Toolbar actions come after the menus, and the contains test keeps an action found in both
    // places from being triggered twice.
    for (QToolBar* toolbar : window->findChildren<QToolBar*>())
        for (QAction* action : toolbar->actions())
            if (!action->isSeparator() && action->isEnabled() && !action->text().isEmpty() && !action->menu() &&
                !actions.contains(action))
                actions.append(action);

    int opened = 0;
    for (QAction* action : actions) {
        const QString text = QString(action->text()).remove(QLatin1Char('&'));
        if (skippedInDialogSweep(text)) {
            tarvikWriteCheckLine(report, QStringLiteral("SKIP ") + text);
            continue;
        }
        tarvikWriteCheckLine(report, QStringLiteral("OPEN ") + text);
        QElapsedTimer elapsed;
        elapsed.start();
        action->trigger();
        QApplication::processEvents();
        // Events may return at once when none are pending, so the sleeps give timers time to
        // expire. Eight rounds sleep at least 160 ms, four periods of the closing timer, enough to
        // catch dialogs that an action opens without blocking.
        for (int i = 0; i < 8; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
        tarvikWriteCheckLine(report, QStringLiteral("DONE %1 (%2 ms)").arg(text).arg(elapsed.elapsed()));
        ++opened;
    }
    closer.stop();
    tarvikWriteCheckLine(report, QStringLiteral("ALL DONE: %1 actions opened").arg(opened));
    // The return value is 0 once the sweep reaches its end. What happened is in the report: an
    // OPEN line without its DONE line names the action that did not come back.
    return 0;
}

int tarvikUiContractSmokeTest(const MainWindowBuilder& build)
{
    std::unique_ptr<TarvikMainWindow> window = build();
    const int code = tarvikCheckUiContract(*window);
    return logResult(code == 0, QStringLiteral("Plugin/profile/toolbar UI contract smoke test passed"),
                     QStringLiteral("Plugin/profile/toolbar UI contract smoke test failed"), code);
}

// Returns 0 or the number of the first requirement that fails; the numbers are labels and don't
// follow the order of the checks. Order matters, because the later steps click, edit and resize
// the window, and the workflow graph must be inspected before a node is added to it.
int tarvikCheckUiContract(TarvikMainWindow& window)
{
    const auto* treeMethod = window.findChild<QComboBox*>(QStringLiteral("tarvikFlowTreeMethod"));
    if (!treeMethod || treeMethod->count() != 8)
        return 11;
    const auto* profile = window.findChild<QDockWidget*>(QStringLiteral("ProfileDock"));
    if (!profile || !profile->windowFlags().testFlag(Qt::WindowMaximizeButtonHint))
        return 12;
    // X11 has no frame styles to read: a resizable frame is a window whose
    // size is not fixed, the maximise box the window's own hint.
    if (profile->minimumSize() == profile->maximumSize())
        return 13;
    // Each menu name is paired with the code returned when that menu is missing or has no icon.
    for (const auto& [name, code] : {std::pair{"newProcessingToolsMenu", 14}, std::pair{"builtInToolExtensionsMenu", 15}}) {
        const auto* menu = window.findChild<QMenu*>(QLatin1String(name));
        if (!menu || menu->icon().isNull())
            return code;
    }
    const auto* toolbar = window.findChild<QToolBar*>(QStringLiteral("QuickAccessToolbar"));
    // Gives the position of the first action with this text, or -1 when the text or the toolbar is
    // missing. Separators are actions too and take up a position.
    const auto indexOf = [toolbar](const char* text) {
        if (!toolbar)
            return -1;
        const QList<QAction*> actions = toolbar->actions();
        for (int i = 0; i < actions.size(); ++i)
            if (actions.at(i)->text() == QLatin1String(text))
                return i;
        return -1;
    };
    const int flow = indexOf("TarvikFlow"), assistant = indexOf("TarvikAI"), console = indexOf("Log / Console");
    // Only the order counts here; other actions may stand between the three.
    if (flow < 0 || assistant < 0 || console < 0 || !(flow < assistant && assistant < console))
        return 16;
    const int snapshot = indexOf("Snapshot"), stop = indexOf("Stop");
    // Stop must directly follow Snapshot. A separator between them would put it two positions
    // further on and fail.
    if (snapshot < 0 || stop != snapshot + 1)
        return 17;
    auto* consoleDock = window.findChild<QDockWidget*>(QStringLiteral("ConsoleDock"));
    auto* tabs = window.findChild<QWidget*>(QStringLiteral("ConsoleContentTabs"));
    auto* minimise = window.findChild<QAbstractButton*>(QStringLiteral("ConsoleCaptionMinimize"));
    if (!consoleDock || !tabs || !minimise)
        return 18;
    // The first click must hide the tabs but leave the dock itself, the second must bring the tabs
    // back. isHidden() is asked rather than isVisible(), because this window may never have been
    // shown and then nothing in it is visible.
    minimise->click();
    QApplication::processEvents();
    if (consoleDock->isHidden() || !tabs->isHidden())
        return 19;
    minimise->click();
    QApplication::processEvents();
    if (tabs->isHidden())
        return 20;
    auto* editor = firstFlowEditor(window);
    TarvikFlowView* view = editor ? editor->canvas() : nullptr;
    // Without an editor the view is null too, so this first test also guards the uses of the
    // editor after it.
    if (!view || !editorHasShortcut(*editor, QKeySequence::Undo) || !editorHasShortcut(*editor, QKeySequence::Redo))
        return 21;
    const auto* progress = window.findChild<QLabel*>(QStringLiteral("TarvikFlowProgressStatus"));
    if (!progress || !progress->wordWrap())
        return 26;
    QString reason;
    if (!editor->checkPagesMatchStandalone(&reason)) {
        write_log_line("ERROR", ("Tool parameter parity contract failed: " + reason).toStdString());
        return 28;
    }
    // Two node sets are accepted, one of seven kinds and one of nine; the second adds 10 and 93 to
    // the first. A duplicate or an extra node fails both.
    if (!holdsExactlyTheKinds(editor->graph, {0, 2, 3, 4, 8, 9, 65}) &&
        !holdsExactlyTheKinds(editor->graph, {0, 2, 3, 4, 8, 9, 10, 65, 93}))
        return 27;
    // Adding a node, undoing and redoing must be exact in count: seven nodes become eight, seven
    // again and eight again. The added node stays in the graph afterwards.
    const std::size_t before = editor->graph.nodes.size();
    view->addNodeAt(WorkflowTaskType::NoiseRemoval, QPointF(-500.0, -500.0));
    editor->undo();
    const std::size_t afterUndo = editor->graph.nodes.size();
    editor->redo();
    if (afterUndo != before || editor->graph.nodes.size() != before + 1)
        return 22;
    auto* catalog = window.findChild<QDialog*>(QStringLiteral("CatalogWindow"));
    QAction* catalogAction = nullptr;
    if (const auto* toolbar = window.findChild<QToolBar*>(QStringLiteral("QuickAccessToolbar")))
        for (QAction* action : toolbar->actions())
            if (action->text() == QLatin1String("Catalog"))
                catalogAction = action;
    bool overlaysTicked = true;
    // A box that is missing counts the same as one that is not ticked.
    for (const char* name : {"CatalogShowSourceBoundaries", "CatalogShowTileBoundaries", "CatalogShowBufferBoundaries"}) {
        const auto* box = window.findChild<QCheckBox*>(QLatin1String(name));
        overlaysTicked = overlaysTicked && box && box->isChecked();
    }
    if (!catalog || !catalogAction || !overlaysTicked)
        return 23;
    // The window is made far too large and hidden, so that a fitting size afterwards can only come
    // from the action that opens it.
    catalog->resize(1600, 950);
    catalog->hide();
    catalogAction->trigger();
    // Under a window manager the window is mapped first at its old size and
    // takes its new geometry when the manager answers; the size counts once
    // the events of that exchange have arrived.
    const auto fits = [catalog] { return catalog->width() <= 720 && catalog->height() <= 780; };
    QElapsedTimer settling;
    settling.start();
    QApplication::processEvents();
    while (!fits() && settling.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The size is read before the window is hidden, and the window is hidden before returning,
    // also when the check fails.
    const bool fitted = fits();
    catalog->hide();
    if (!fitted)
        return 24;
    return 0;
}

// Opens its own settings object and syncs it first, so the value comes from the store and not from
// the widget that should have saved it. A missing key gives an empty string.
QString tarvikReadSetting(const QString& key)
{
    QSettings store(QString::fromLatin1(kTarvikOrganizationName), QString::fromLatin1(kTarvikApplicationName));
    store.sync();
    return store.value(key).toString();
}

int tarvikVoiceEngineContractSmokeTest(const MainWindowBuilder& build)
{
    std::unique_ptr<TarvikMainWindow> window = build();
    QString detail;
    const int check = tarvikCheckVoiceEngineContract(*window, detail);
    return logResult(check == 0, QStringLiteral("Voice engine selector contract smoke test passed"),
                     QStringLiteral("Voice engine selector contract smoke test failed (check %1) ").arg(check) + detail,
                     34);
}

// Returns 0 or the number of the first failing check, 1 to 8 here and 9 to 13 from the local voice
// tools check at the end. For check 6, the detail text carries the values shown and saved.
int tarvikCheckVoiceEngineContract(TarvikMainWindow& window, QString& detail)
{
    detail.clear();
    auto* input = window.findChild<QComboBox*>(QStringLiteral("TarvikAIVoiceInput"));
    auto* reply = window.findChild<QComboBox*>(QStringLiteral("TarvikAIVoiceMode"));
    if (!input || !reply)
        return 1;
    // Looks at the data stored with an entry, not at its translated or decorated text.
    const auto hasData = [](const QComboBox* combo, const char* data) {
        return combo->findData(QLatin1String(data), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0;
    };
    if (!hasData(input, "whisper") || !hasData(input, "windows"))
        return 2;
    if (!hasData(reply, "provider") || !hasData(reply, "piper") || !hasData(reply, "windows"))
        return 3;
    if (!reply->toolTip().contains(QLatin1String("Piper (local)")))
        return 4;
    QPushButton* tools = nullptr;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == QLatin1String("Local voice tools...")) {
            tools = button;
            break;
        }
    if (!tools || !tools->toolTip().contains(QLatin1String("Whisper:")) ||
        !tools->toolTip().contains(QLatin1String("Piper:")))
        return 5;

    // Settings write-back, undone afterwards.
    const QString inputKey = QStringLiteral("tarvikAI/voiceInputEngine");
    const QString replyKey = QStringLiteral("tarvikAI/voiceReplyEngine");
    QSettings store(QString::fromLatin1(kTarvikOrganizationName), QString::fromLatin1(kTarvikApplicationName));
    // Whether a key existed is kept apart from its value, so that a setting that was absent can be
    // removed again instead of being written as an empty one.
    const bool hadInput = store.contains(inputKey), hadReply = store.contains(replyKey);
    const QVariant oldInput = store.value(inputKey), oldReply = store.value(replyKey);
    // Changing the index makes the combo box signal its handlers, as a user's choice would. Events
    // are processed before the store is read, in case the handler defers its work.
    const auto switchTo = [](QComboBox* combo, const QString& data, const QString& key) {
        combo->setCurrentIndex(combo->findData(data));
        QApplication::processEvents();
        return tarvikReadSetting(key);
    };
    const QString inputBefore = input->currentData().toString();
    // The engine chosen must differ from the current one, because selecting the current index
    // again emits no signal and so tests nothing.
    const QString inputOther = inputBefore == QLatin1String("whisper") ? QStringLiteral("windows")
                                                                       : QStringLiteral("whisper");
    const QString savedOther = switchTo(input, inputOther, inputKey);
    const bool inputSaved = savedOther == input->currentData().toString();
    // Switches to the other engine of the pair, so saving is tested in both directions. Starting
    // from "whisper" the box goes to "windows" and back again.
    const QString savedBack = switchTo(input, inputOther == QLatin1String("whisper") ? QStringLiteral("windows")
                                                                                    : QStringLiteral("whisper"),
                                       inputKey);
    const bool inputSavedAgain = savedBack == input->currentData().toString();
    const QString replyOther = reply->currentData().toString() == QLatin1String("piper") ? QStringLiteral("provider")
                                                                                          : QStringLiteral("piper");
    const QString savedReply = switchTo(reply, replyOther, replyKey);
    const bool replySaved = savedReply == reply->currentData().toString();
    // Built before the settings are restored, while the saved values still belong to the
    // selections on screen.
    detail = QStringLiteral("| file=%1 | input now=%2 saved=%3 | reply now=%4 saved=%5 | inputSaved=%6 "
                            "inputSavedAgain=%7 replySaved=%8")
                 .arg(store.fileName(), input->currentData().toString(), savedBack, reply->currentData().toString(),
                      savedReply)
                 .arg(inputSaved ? 1 : 0)
                 .arg(inputSavedAgain ? 1 : 0)
                 .arg(replySaved ? 1 : 0);
    // Puts back the stored values only; the selection in the combo boxes is not touched.
    const auto restore = [&](const QString& key, bool had, const QVariant& value) {
        if (had)
            store.setValue(key, value);
        else
            store.remove(key);
    };
    restore(inputKey, hadInput, oldInput);
    restore(replyKey, hadReply, oldReply);
    store.sync();
    // Judged after the restore, so that a failure does not leave the user's settings changed.
    if (!inputSaved || !inputSavedAgain || !replySaved)
        return 6;

    auto* mic = window.findChild<QAbstractButton*>(QStringLiteral("TarvikAIMic"));
    const QString micTip = mic ? mic->toolTip() : QString();
    bool micExplained = false;
    // The tooltip depends on which engine is available, so one of the four phrases is enough.
    for (const char* phrase : {"Whisper local", "Windows recogniser", "connected provider transcribes",
                               "Speech to text needs an engine"})
        micExplained = micExplained || micTip.contains(QLatin1String(phrase));
    if (!mic || micTip.isEmpty() || !micExplained)
        return 7;
    bool labelled = false;
    // The label is looked for anywhere below the parent widget of the combo box and must match
    // exactly.
    if (QWidget* parent = input->parentWidget())
        for (QLabel* label : parent->findChildren<QLabel*>())
            labelled = labelled || label->text() == QLatin1String("Voice input");
    if (!labelled)
        return 8;
    return tarvikCheckLocalVoiceTools(*tools, *input);
}

// Reads the open voice tools dialog into the three lists, selects a model in it and closes it. A
// timer calls it while the dialog runs, so a tick before the dialog exists must return without a
// trace.
void tarvikInspectLocalVoiceTools(QStringList& groups, QStringList& whisperModels, QStringList& piperModels)
{
    QDialog* dialog = nullptr;
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == QLatin1String("TarvikLocalVoiceTools"))
            if ((dialog = qobject_cast<QDialog*>(widget)))
                break;
    if (!dialog)
        return;
    for (QGroupBox* group : dialog->findChildren<QGroupBox*>()) {
        QStringList buttons;
        for (QPushButton* button : group->findChildren<QPushButton*>())
            buttons.append(button->text());
        // One line per group, with the title, a bar and the button texts joined by commas, such as
        // "Piper - installed|Update". The caller takes the line apart at the same two characters.
        groups.append(group->title() + QLatin1Char('|') + buttons.join(QLatin1Char(',')));
        auto* models = group->findChild<QComboBox*>(QStringLiteral("TarvikWhisperModel"));
        if (!models)
            models = group->findChild<QComboBox*>(QStringLiteral("TarvikPiperModel"));
        if (!models)
            continue;
        QStringList texts;
        for (int i = 0; i < models->count(); ++i)
            texts.append(models->itemText(i));
        if (group->title().startsWith(QLatin1String("Whisper"))) {
            whisperModels = texts;
            // Picks the second probe model, so that the caller can see whether a selection in this
            // dialog is saved. If it isn't listed, the selection is left alone.
            const int small = models->findData(QStringLiteral("ggml-probe-small.bin"));
            if (small >= 0)
                models->setCurrentIndex(small);
        } else {
            piperModels = texts;
        }
    }
    // Ends the dialog's event loop, which lets the click that opened it return.
    dialog->reject();
}

int tarvikCheckLocalVoiceTools(QPushButton& tools, QComboBox& input)
{
    // Probe files in the program's folder, where the finders look first. The
    // program names are the ones the finders search for. A file that is
    // already there (a user's real tool or model) is neither replaced nor
    // removed; only what the check made goes afterwards.
    const QDir app(QCoreApplication::applicationDirPath());
    QStringList madeFiles;
    QStringList madeFolders;
    bool probesMade = true;
    for (const char* relative : {"whisper/whisper-cli", "whisper/ggml-probe-base.bin", "whisper/ggml-probe-small.bin",
                                 "piper/piper", "piper/probe-voice.onnx"}) {
        const QString path = app.filePath(QLatin1String(relative));
        const QString folder = QFileInfo(path).absolutePath();
        // Only a folder created here is noted for removal; one that existed before is used as it
        // is.
        if (!QFileInfo(folder).isDir()) {
            if (!QDir().mkpath(folder)) {
                probesMade = false;
                continue;
            }
            madeFolders.append(folder);
        }
        if (QFileInfo::exists(path))
            continue;
        QFile file(path);
        // NewOnly makes opening fail if the file has appeared since the test above, so an existing
        // file is not overwritten even then.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write("voice engine probe") > 0) {
            madeFiles.append(path);
        } else {
            probesMade = false;
        }
    }
    const QString modelKey = QStringLiteral("tarvikAI/whisperModel");
    QSettings store(QString::fromLatin1(kTarvikOrganizationName), QString::fromLatin1(kTarvikApplicationName));
    // Remembered before the dialog opens, because the inspection changes the saved model.
    const bool hadModel = store.contains(modelKey);
    const QVariant oldModel = store.value(modelKey);

    QStringList groups, whisperModels, piperModels;
    QTimer inspect;
    inspect.setInterval(30);
    QObject::connect(&inspect, &QTimer::timeout,
                     [&] { tarvikInspectLocalVoiceTools(groups, whisperModels, piperModels); });
    inspect.start();
    // The click returns only after the dialog has closed, so the timer must already be running;
    // started later, nothing would close the dialog.
    tools.click();
    inspect.stop();
    QApplication::processEvents();

    int check = 0;
    int engineGroups = 0;
    bool groupsRight = true;
    for (const QString& line : groups) {
        const QString title = line.section(QLatin1Char('|'), 0, 0);
        const QStringList buttons = line.section(QLatin1Char('|'), 1).split(QLatin1Char(','));
        if (!title.startsWith(QLatin1String("Whisper")) && !title.startsWith(QLatin1String("Piper")))
            continue;
        ++engineGroups;
        // The two phrases exclude each other, since " - not installed" does not contain " -
        // installed". A title with neither is an error, and the Update button must be there
        // exactly when the engine is installed.
        const bool installed = title.contains(QLatin1String(" - installed"));
        const bool missing = title.contains(QLatin1String(" - not installed"));
        groupsRight = groupsRight && (installed || missing) && buttons.contains(QStringLiteral("Update")) == installed;
    }
    const QString savedModel = tarvikReadSetting(modelKey);
    const int whisperEntry = input.findData(QStringLiteral("whisper"));
    // The first failure in this chain wins, and the order goes from cause to effect: without the
    // probe files or both engine groups, the later findings about models would say nothing.
    if (!probesMade || engineGroups != 2 || !groupsRight)
        check = 9;
    else if (!whisperModels.contains(QStringLiteral("ggml-probe-base.bin")) ||
             !whisperModels.contains(QStringLiteral("ggml-probe-small.bin")))
        check = 10;
    else if (savedModel != QLatin1String("ggml-probe-small.bin"))
        check = 11;
    else if (piperModels.isEmpty())
        check = 12;
    else if (whisperEntry < 0 || !input.itemText(whisperEntry).contains(QLatin1String("ggml-probe-small.bin")))
        check = 13;

    // Files go first because rmdir removes only empty folders. A folder that has gained other
    // content therefore stays.
    for (const QString& path : madeFiles)
        QFile::remove(path);
    for (auto folder = madeFolders.crbegin(); folder != madeFolders.crend(); ++folder)
        QDir().rmdir(*folder);
    // The model is held in two places, the settings and a value in memory. Both are put back
    // together, so the running program and the store agree again.
    if (hadModel) {
        store.setValue(modelKey, oldModel);
        tarvikSavedVoiceModel(QStringLiteral("whisper")) = oldModel.toString();
    } else {
        store.remove(modelKey);
        tarvikSavedVoiceModel(QStringLiteral("whisper")).clear();
    }
    store.sync();
    return check;
}

// Maximises a real window, restores it and checks that its caption is reachable. The steps are
// timed from the start: restore after 120 ms, check after 350 ms, which leaves 230 ms for the
// window system to answer. The window is owned here and outlives the event loop.
int tarvikWindowStateSmokeTest(const MainWindowBuilder& build)
{
    std::unique_ptr<TarvikMainWindow> window = build();
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return logResult(false, QString(), QStringLiteral("Restored caption is outside the monitor work area"), 6);
    window->setGeometry(tarvikFitWindowToScreen(primary->availableGeometry(), QRect()));
    window->showMaximized();
    TarvikMainWindow* shown = window.get();
    QTimer::singleShot(120, shown, [shown] { shown->showNormal(); });
    QTimer::singleShot(350, qApp, [shown] {
        // The frame includes the title bar, so its two upper corners are the ends of the caption.
        // The lower edge is not checked.
        const QRect frame = shown->frameGeometry();
        QScreen* screen = QGuiApplication::screenAt(frame.center());
        // When the frame's centre lies on no screen, the primary one is used for the comparison.
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect();
        const bool passed = area.isValid() && area.contains(frame.topLeft()) && area.contains(frame.topRight());
        // Ends the loop below with the test's result as its exit code, which then becomes the
        // return value.
        QApplication::exit(logResult(passed, QStringLiteral("Maximize/restore window-state smoke test passed"),
                                     QStringLiteral("Restored caption is outside the monitor work area"), 6));
    });
    return QApplication::exec();
}

// Downloads a small area twice over the network, once in full and once cancelled on the way. A
// null manager is replaced by one that lives as long as this call. Progress and results go to the
// error stream, and the return value is 0 or 4.
int tarvikEarthImageryTest(const QString& imagePath, QNetworkAccessManager* manager)
{
    std::unique_ptr<QNetworkAccessManager> own;
    if (!manager) {
        own = std::make_unique<QNetworkAccessManager>();
        manager = own.get();
    }
    EarthImagerySource source;
    source.name = QStringLiteral("USGS NAIP Imagery");
    source.urlTemplate = QString::fromStdString(earth_imagery_naip_url());
    source.crs = QStringLiteral("EPSG:4326");
    source.maxZoom = 16;
    source.authorized = true;

    QElapsedTimer timer;
    timer.start();
    int lastPercent = -1;
    const EarthImageryResult full = tarvikDownloadEarthImagery(
        manager, source, -82.36, 29.62, -82.3, 29.68, [&](int percent, const QString&) {
            // The callback may report the same percentage repeatedly; only changes are printed,
            // with the time since the start.
            if (percent != lastPercent) {
                lastPercent = percent;
                cli_write_stderr("  " + std::to_string(percent) + "% (" + std::to_string(timer.elapsed()) + " ms)\n");
            }
            // True lets the download continue; the cancel test below uses the same return value to
            // stop it.
            return true;
        });
    const bool fullOk = !full.image.isNull();
    cli_write_stderr(QStringLiteral("full download: %1, %2x%3 px, zoom %4, %5 tiles, %6 ms %7\n")
                         .arg(fullOk ? QStringLiteral("ok") : QStringLiteral("FAILED"))
                         .arg(full.image.width())
                         .arg(full.image.height())
                         .arg(full.zoom)
                         .arg(full.tiles)
                         .arg(timer.elapsed())
                         .arg(full.error)
                         .toStdString());
    // Starts as true so that a failed download is not reported as a failed save too; it already
    // fails the result by itself.
    bool saved = true;
    if (fullOk) {
        // The format follows the target's suffix, not the temporary name's.
        const QByteArray format = QFileInfo(imagePath).suffix().toLatin1();
        std::string error;
        saved = write_output_atomically(
            std::filesystem::path(imagePath.toStdString()),
            [&](const std::filesystem::path& temporary, std::string* message) {
                // For a target "area.png" the format is "png" whatever the temporary file is
                // called. Without a suffix Qt is left to choose by the temporary name.
                if (full.image.save(QString::fromStdString(temporary.string()),
                                    format.isEmpty() ? nullptr : format.constData()))
                    return true;
                *message = "could not write the image";
                return false;
            },
            &error);
        if (!saved)
            cli_write_stderr("ERROR: " + imagePath.toStdString() + ": " + error + "\n");
    }

    timer.restart();
    // The callback agrees up to 29 percent and refuses from 30 on. A cancelled download must then
    // return a null image rather than a partly filled one.
    const EarthImageryResult cancelled = tarvikDownloadEarthImagery(
        manager, source, -82.36, 29.62, -82.3, 29.68, [](int percent, const QString&) { return percent < 30; });
    const bool cancelledNull = cancelled.image.isNull();
    cli_write_stderr(QStringLiteral("cancel test: image null=%1 error=%2 after %3 ms\n")
                         .arg(cancelledNull ? 1 : 0)
                         .arg(cancelled.error)
                         .arg(timer.elapsed())
                         .toStdString());
    return fullOk && saved && cancelledNull ? 0 : 4;
}

} // namespace tarvik
