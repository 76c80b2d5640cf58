/*
 * Takes the editor window through a fixed series of minimise and restore steps and judges each
 * from the widget's state, the shelf's state and, where painting matters, the share of near-white
 * pixels in a screen capture. Every request is followed by a spell of event pumping, because the
 * window system and the shelf react only while events run. The steps share one window, so each
 * starts from the state the one before it left, and the size measured at the first opening is the
 * yardstick for the later ones. Findings collect in one list and one pass flag, which are turned
 * into the result file at the end.
 */
#include "selfcheck/flow_window_check.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressDialog>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <string>

#include "app/tool_window_shelf.h"
#include "catalog_ui/catalog_check_probes.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_shots.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString threeDecimals(double value) { return QString::number(value, 'f', 3); }
QString flag(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

} // namespace

// For a window opened at 1000x700 the limits are 900 and 630, so 905x640 passes and 899x700 does
// not. A default QSize is -1x-1 and gives limits of 0, which any real size meets, so `opened` must
// have been measured first.
bool tarvikFlowWindowFullSize(const QSize& opened, const QSize& now)
{
    return now.width() >= opened.width() * 9 / 10 && now.height() >= opened.height() * 9 / 10;
}

double tarvikWhiteShareOfCapture(const QImage& capture, const QRect& area, double ratio)
{
    long samples = 0, white = 0;
    // Bottom and right are the last row and column inside the area. An area of 100x100 at the
    // origin gives 99 for both, so rows 40 to 88 and columns 10 to 88 are visited: 9 rows of 14,
    // or 126 samples.
    const int bottom = area.top() + area.height() - 1;
    const int right = area.left() + area.width() - 1;
    for (int y = area.top() + 40; y < bottom - 10; y += 6) {
        for (int x = area.left() + 10; x < right - 10; x += 6) {
            // The area is in logical pixels while the capture is in device pixels: at a ratio of
            // 1.5, logical column 40 is read from image column 60.
            const int px = static_cast<int>(x * ratio);
            const int py = static_cast<int>(y * ratio);
            // Points outside the image count neither as samples nor as white, so an area that
            // hangs over the screen edge is judged by its visible part.
            if (!capture.valid(px, py))
                continue;
            ++samples;
            const QRgb pixel = capture.pixel(px, py);
            if (qRed(pixel) > 235 && qGreen(pixel) > 235 && qBlue(pixel) > 235)
                ++white;
        }
    }
    return samples == 0 ? 0.0 : static_cast<double>(white) / static_cast<double>(samples);
}

double tarvikCheckWhiteShare(const QRect& area, const QString& resultFile, const QString& captureName)
{
    // The centre decides because an area can span two screens. It can also lie outside all of
    // them, which is when the primary screen stands in.
    QScreen* screen = QGuiApplication::screenAt(area.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 0.0;
    // Window id 0 grabs the whole screen as it is shown, so whatever covers the area at that
    // moment is measured too.
    const QPixmap capture = screen->grabWindow(0);
    if (!captureName.isEmpty())
        tarvikCheckSaveImage(capture.toImage(), QFileInfo(resultFile).absoluteDir().filePath(captureName));
    const QImage image = capture.toImage();
    // The capture starts at the screen's own corner, not the desktop's. With a screen at (1920,
    // 0), an area at (2000, 100) becomes (80, 100).
    return tarvikWhiteShareOfCapture(image, area.translated(-screen->geometry().topLeft()), capture.devicePixelRatio());
}

// A widget that has no native window yet has no handle, and nothing is requested then. The
// minimised flag is added to the present states, so a maximised window stays marked as maximised.
void tarvikCheckTitleBarMinimise(QWidget* window)
{
    if (!window)
        return;
    // The request goes to the window system (on X11 the ICCCM iconify
    // message a window manager acts on); the widget learns of the new state
    // only when the window system reports it back, as after a title-bar click.
    if (QWindow* native = window->windowHandle())
        native->setWindowStates(native->windowStates() | Qt::WindowMinimized);
}

bool tarvikRunFlowWindowCheck(TarvikMainWindow& window, const QString& resultFile, const QString& cloud)
{
    QStringList lines;
    bool passed = true;
    const auto record = [&](bool ok, const QString& text) { tarvikCheckResultLine(lines, passed, ok, text); };
    const QString folder = QFileInfo(resultFile).absolutePath();
    QDir().mkpath(folder);

    // Boxes are answered from the start: a file that does not open says so
    // in one, and the check must never wait for a click.
    QTimer answerer;
    // The timer fires whenever events are processed, including inside the nested loop of a modal
    // box, which is how a box gets answered while the code that opened it is still waiting. Its
    // INFO lines do not touch the pass flag.
    QObject::connect(&answerer, &QTimer::timeout, [&lines] {
        tarvikCheckEachMessageBox([&lines](QMessageBox& box) {
            lines << QStringLiteral("INFO ") + tarvikMessageBoxLine(box);
            tarvikCheckAnswerOk(box);
        });
    });
    answerer.start(200);

    window.show();
    tarvikCheckPumpEvents(300);

    if (!cloud.isEmpty()) {
        window.projectFolderPath = folder;
        window.showMaximized();
        const bool opened = tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true);
        tarvikCheckPumpEvents(1500);
        // Without the cloud the steps measure an empty window, which is not
        // what was asked for.
        if (!opened)
            record(false, QStringLiteral("the point cloud opens: %1").arg(QFileInfo(cloud).fileName()));
    }

    QWidget* editor = window.workflowWindow;
    ToolWindowShelf* shelf = window.toolWindowShelf;
    // The steps below dereference both pointers, so they are skipped as a whole when either is
    // missing and this line alone reports the failure.
    record(editor && shelf, QStringLiteral("the TarvikFlow editor and the tool-window shelf exist"));
    if (editor && shelf) {
        QSize openedSize;
        // Reads `openedSize` by reference at the time of the call, so it must not be called before
        // the first opening has been measured.
        const auto restored = [&] {
            return editor->isVisible() && !editor->isMinimized() &&
                   tarvikFlowWindowFullSize(openedSize, editor->size()) && !shelf->isShelved(editor);
        };
        // Changes the widget's own state, unlike tarvikCheckTitleBarMinimise, which asks the
        // window system; the two routes are tested separately.
        const auto minimise = [&] {
            editor->setWindowState(editor->windowState() | Qt::WindowMinimized);
            tarvikCheckPumpEvents(500);
        };

        window.showWorkflowEditor();
        tarvikCheckPumpEvents(400);
        // Taken after the pumping, when the window system has had time to settle the size.
        openedSize = editor->size();

        minimise();
        // Being minimised is not enough here: the editor has to be hidden and listed on the shelf.
        record(!editor->isVisible() && shelf->isShelved(editor),
               QStringLiteral("minimising moves TarvikFlow to the bottom shelf"));

        window.showWorkflowEditor();
        tarvikCheckPumpEvents(500);
        record(restored(), QStringLiteral("the TarvikFlow icon restores the full window and clears the shelf tab "
                                          "(opened %1x%2, now %3x%4)")
                               .arg(openedSize.width())
                               .arg(openedSize.height())
                               .arg(editor->width())
                               .arg(editor->height()));

        minimise();
        editor->show();
        tarvikCheckPumpEvents(500);
        record(restored(), QStringLiteral("a plain show() of the minimised editor also restores it full size (now %1x%2)")
                               .arg(editor->width())
                               .arg(editor->height()));

        // The rectangle is fixed before the minimise, so that the captures before, after and on
        // return look at the same place on screen. With a cloud open it is the whole main window,
        // otherwise just the editor's frame.
        QRect area = cloud.isEmpty() ? editor->frameGeometry() : window.frameGeometry();
        const double before =
            tarvikCheckWhiteShare(area, resultFile, QStringLiteral("window_before_native_minimise.png"));
        tarvikCheckTitleBarMinimise(editor);
        tarvikCheckPumpEvents(900);
        const double after = tarvikCheckWhiteShare(area, resultFile, QStringLiteral("window_after_native_minimise.png"));
        lines << QStringLiteral("INFO native minimise: editor visible=%1 minimised=%2 on shelf=%3 | main window "
                                "visible=%4 minimised=%5 active=%6 | white share where the editor was: before %7, "
                                "after %8")
                     .arg(flag(editor->isVisible()), flag(editor->isMinimized()), flag(shelf->isShelved(editor)),
                          flag(window.isVisible()), flag(window.isMinimized()), flag(window.isActiveWindow()),
                          threeDecimals(before), threeDecimals(after));
        // Half the samples being white is the limit. The share measured beforehand is reported for
        // comparison and plays no part in the verdict.
        record(!editor->isVisible() && shelf->isShelved(editor) && after < 0.5,
               QStringLiteral("the title-bar minimise button moves TarvikFlow to the shelf and leaves no blank white "
                              "window behind"));

        window.showWorkflowEditor();
        tarvikCheckPumpEvents(600);
        const double back = tarvikCheckWhiteShare(area, resultFile, QStringLiteral("window_after_restore.png"));
        record(editor->isVisible() && !editor->isMinimized() && back < 0.5 &&
                   tarvikFlowWindowFullSize(openedSize, editor->size()),
               QStringLiteral("after the title-bar minimise, the TarvikFlow icon brings the editor back painted "
                              "(white share %1)")
                   .arg(threeDecimals(back)));

        editor->showMaximized();
        tarvikCheckPumpEvents(700);
        // A maximised editor covers other ground than before, so the area is taken again, now from
        // the main window that should reappear beneath it.
        area = window.frameGeometry();
        tarvikCheckTitleBarMinimise(editor);
        tarvikCheckPumpEvents(100);
        // The early capture shows a passing white flash and is reported without being judged; the
        // verdict rests on the capture about a second after the request.
        const double early =
            tarvikCheckWhiteShare(area, resultFile, QStringLiteral("maximised_after_minimise_100ms.png"));
        tarvikCheckPumpEvents(900);
        const double late =
            tarvikCheckWhiteShare(area, resultFile, QStringLiteral("maximised_after_minimise_1000ms.png"));
        lines << QStringLiteral("INFO maximised editor minimised: main-window white share at 0.1 s %1, at 1 s %2")
                     .arg(threeDecimals(early), threeDecimals(late));
        record(late < 0.5, QStringLiteral("minimising a maximised TarvikFlow leaves the main window painted, not white"));

        window.showWorkflowEditor();
        tarvikCheckPumpEvents(700);
        record(editor->isVisible() && !editor->isMinimized(),
               QStringLiteral("a maximised editor comes back from the icon (maximised=%1)")
                   .arg(flag(editor->isMaximized())));

        editor->showNormal();
        tarvikCheckPumpEvents(400);

        // The guarded pointer turns null if the dialog is deleted while events are pumped, so the
        // clean-up below cannot delete it twice.
        QPointer<QProgressDialog> progress =
            new QProgressDialog(QStringLiteral("Collecting processing results..."), QString(), 0, 100, &window);
        progress->setWindowTitle(QStringLiteral("Generating processing report"));
        // A modal dialog would block the editor's input, and a minimum duration above zero could
        // delay the dialog past the moment being tested.
        progress->setModal(false);
        progress->setMinimumDuration(0);
        progress->show();
        tarvikCheckPumpEvents(400);
        tarvikCheckTitleBarMinimise(editor);
        tarvikCheckPumpEvents(700);
        // Read while the dialog is still open. Hidden or minimised both count here, a looser
        // demand than in the earlier steps.
        const bool awayDuringReport = !editor->isVisible() || editor->isMinimized();
        if (progress) {
            progress->close();
            delete progress.data();
        }
        record(awayDuringReport, QStringLiteral("TarvikFlow can be minimised while the post-run report dialog is open"));

        window.showWorkflowEditor();
        tarvikCheckPumpEvents(400);
    }
    answerer.stop();

    lines << QStringLiteral("TARVIKFLOW WINDOW CHECK RESULT: %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    // The verdict file is what the check is run for: one that cannot be
    // written fails the check.
    std::string error;
    // The log gets the reason for a failed write, since the result file cannot carry it.
    const bool saved = write_file_atomically(tarvikFsPath(resultFile), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(), &error);
    if (!saved)
        write_log_line("ERROR", "The TarvikFlow window check could not write " + resultFile.toStdString() + ": " + error);
    return passed && saved;
}

} // namespace tarvik
