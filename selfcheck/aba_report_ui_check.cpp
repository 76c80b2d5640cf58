/*
 * Drives the area-based modeling window as a user would and logs what its report step shows. The
 * run function arms a timer before it opens the tool, and inspect() runs from that timer while the
 * opening call is still busy. inspect() in turn starts a second timer before it shows the
 * saved-report message, so that watchReportSaved() can read and answer the box from inside that
 * call. Findings pass through one SavedObservation and the shared log, which decides the result.
 */
#include "selfcheck/aba_report_ui_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include "app/widget_shot.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_report.h"
#include "selfcheck/support/check_result_log.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// What the watcher saw of the report-saved box.
struct SavedObservation {
    QString text;
    // Both flags start false, so a box that never appears fails the check on its buttons.
    bool ok = false;
    bool openFolder = false;
    QString folder;
};

// Called on each timer tick; a tick that finds no matching box changes nothing and leaves the
// timer running.
void watchReportSaved(QTimer& timer, SavedObservation& seen)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        // The object name singles out the report message among any other open message boxes.
        if (!box || !box->isVisible() || box->objectName() != QLatin1String("AreaBasedReportSaved"))
            continue;
        // Stopped first, so that the box is read and answered only once.
        timer.stop();
        seen.text = box->text();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        seen.ok = ok != nullptr;
        if (auto* open = box->findChild<QPushButton*>(QStringLiteral("AreaBasedReportOpenFolder"))) {
            seen.openFolder = open->text() == QLatin1String("Open report folder") && open->isVisible();
            // The folder is taken from the button's property, which lets the target be checked
            // without opening it.
            seen.folder = open->property("folder").toString();
        }
        // OK closes the box without opening the folder.
        if (ok)
            QMetaObject::invokeMethod(ok, "click", Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
        // The click or reject was only queued, so it takes effect after this function has returned
        // to the event loop and the widgets are no longer in use here.
        return;
    }
}

void inspect(TarvikMainWindow& window, CheckResultLog& log, const QString& outputFolder)
{
    QDialog* wizard = window.modelingWindow.data();
    log.record(wizard && wizard->isVisible(), QStringLiteral("the modeling window opens"));
    // Everything below needs the window, so its absence ends the inspection with the failure
    // already logged.
    if (!wizard || !wizard->isVisible())
        return;

    QListWidget* steps = wizard->findChild<QListWidget*>();
    log.record(steps && steps->count() > 0, QStringLiteral("the modeling window has its step list"));
    if (!steps || steps->count() == 0) {
        // Closes the window on this early way out too.
        wizard->reject();
        return;
    }

    steps->setCurrentRow(0);
    // Lets pending events from the step change be handled before the buttons are examined.
    QCoreApplication::processEvents();
    log.record(tarvikDialogHasVisibleButton(wizard, QStringLiteral("Continue")) ||
                   tarvikDialogHasVisibleButton(wizard, QStringLiteral("Skip for now")),
               QStringLiteral("earlier steps keep their Continue button"));

    // The report step is taken to be the last row, whatever the number of steps.
    steps->setCurrentRow(steps->count() - 1);
    QCoreApplication::processEvents();
    log.record(tarvikDialogHasVisibleButton(wizard, QStringLiteral("Export report (HTML/PDF)")),
               QStringLiteral("the Report step has an Export report (HTML/PDF) button"));
    // The negated checks hold both for a hidden button and for one that does not exist, as the
    // helper answers false in either case.
    log.record(!tarvikDialogHasVisibleButton(wizard, QStringLiteral("Generate report HTML/PDF")),
               QStringLiteral("the old Generate report HTML/PDF label is gone"));
    log.record(!tarvikDialogHasVisibleButton(wizard, QStringLiteral("Continue")) &&
                   !tarvikDialogHasVisibleButton(wizard, QStringLiteral("Skip for now")) &&
                   !tarvikDialogHasVisibleButton(wizard, QStringLiteral("Report is ready")),
               QStringLiteral("the last step shows no disabled advance button"));
    log.record(tarvikDialogHasVisibleButton(wizard, QStringLiteral("Close modeling window")),
               QStringLiteral("the last step keeps Close modeling window"));

    auto* background = wizard->findChild<QComboBox*>(QStringLiteral("AbaReportFigureBackground"));
    auto* colour = wizard->findChild<QPushButton*>(QStringLiteral("AbaReportFigureColour"));
    log.record(background && colour, QStringLiteral("the figure background list and its colour button exist"));
    if (background && colour) {
        // Remembered so that the choice can be put back after both variants have been tried.
        const int before = background->currentIndex();
        // Entries are found by their stored key, not by the text shown in the list.
        background->setCurrentIndex(background->findData(QStringLiteral("light"), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
        QCoreApplication::processEvents();
        // Visibility is asked relative to the window, so only hiding within it counts.
        log.record(!colour->isVisibleTo(wizard), QStringLiteral("with a Light surface the colour button is hidden"));
        tarvikSaveWidgetShot(outputFolder, wizard, QStringLiteral("aba_report_step_light.png"));
        // The opposite case: the same button now has to be shown, enabled and labelled.
        background->setCurrentIndex(background->findData(QStringLiteral("custom"), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
        QCoreApplication::processEvents();
        log.record(colour->isVisibleTo(wizard) && colour->isEnabled() && colour->text() == QLatin1String("Change colour..."),
                   QStringLiteral("with Custom colour the Change colour... button is shown"));
        tarvikSaveWidgetShot(outputFolder, wizard, QStringLiteral("aba_report_step_custom.png"));
        background->setCurrentIndex(before);
    }

    // With a project folder of /tmp/out this gives /tmp/out/Modeling/area-based-modeling. The
    // paths are compared as text, so the expected one is cleaned of doubled or trailing separators
    // first.
    const QString folder =
        QDir::cleanPath(QDir(QDir::cleanPath(window.projectFolder())).filePath(QStringLiteral("Modeling/area-based-modeling")));
    // Passes only if the folder also exists on disk.
    log.record(tarvikAreaBasedModelingFolder(window, QString()) == folder && QFileInfo(folder).isDir(),
               QStringLiteral("reports and maps default to Modeling/area-based-modeling (") +
                   QDir::toNativeSeparators(folder) + QLatin1Char(')'));

    SavedObservation seen;
    QTimer watcher;
    // The lambda refers to two locals, which is sound because the watcher is itself local and ends
    // with them.
    QObject::connect(&watcher, &QTimer::timeout, &window, [&watcher, &seen] { watchReportSaved(watcher, seen); });
    // Has to start before the next call, because the box can only be answered by ticks that arrive
    // while that call is running.
    watcher.start(100);
    const QString report = QDir(folder).filePath(QStringLiteral("Check_Project_ABA_report.html"));
    abaShowAreaBasedReportSaved(wizard, folder, report, true, QString());
    watcher.stop();
    log.record(seen.ok && seen.openFolder, QStringLiteral("the saved-report message has OK and Open report folder"));
    // Both sides use native separators, so on Windows the comparison is made with backslashes.
    log.record(seen.text.contains(QDir::toNativeSeparators(report), Qt::CaseSensitive) &&
                   seen.folder == QDir::toNativeSeparators(folder),
               QStringLiteral("the message shows the Windows path of the report and the button opens its folder"));
    wizard->reject();
}

} // namespace

// Searches all nested children and lets the first button with exactly this text decide. It answers
// whether that button would show when the dialog does, so the dialog itself need not be on screen.
bool tarvikDialogHasVisibleButton(QWidget* dialog, const QString& text)
{
    // Callers may pass a null dialog and get a plain no.
    if (!dialog)
        return false;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text)
            return button->isVisibleTo(dialog);
    return false;
}

// Returns true only if the checks passed, at least one line was logged and the log file was
// written.
bool tarvikRunAbaReportUiCheck(TarvikMainWindow& window, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("aba_report_ui_check.txt"));
    // Set before the tool opens, because inspect() later builds the expected report folder from
    // the window's project folder.
    window.projectFolderPath = outputFolder;
    window.show();

    // Bound to a timer of this call: a window that never opened must not be
    // inspected after the check has returned.
    QTimer inspection;
    // One inspection per run; a repeating timer could enter inspect() again while it is processing
    // events.
    inspection.setSingleShot(true);
    QObject::connect(&inspection, &QTimer::timeout, &window, [&] {
        inspect(window, log, outputFolder);
        // However the inspection ended, the window's wait must end with it.
        if (window.modelingWindow)
            window.modelingWindow->reject();
    });
    // Gives the window 1.5 seconds to appear. The timer needs a running event loop, so it fires
    // during the call below.
    inspection.start(1500);
    tarvikShowAreaBasedInventoryTool(window);
    // If the tool came back before the delay was over, the inspection is called off and the log
    // stays empty.
    inspection.stop();

    // The verdict file is what the check is run for: one that cannot be
    // written fails the check.
    const bool saved = log.write();
    // An empty log means the inspection never ran, which must not count as a pass.
    return log.passed() && !log.lines().isEmpty() && saved;
}

} // namespace tarvik
