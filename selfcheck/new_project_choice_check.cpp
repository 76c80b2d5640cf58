/*
 * Drives the main window's New command from start to finish with no user present, by letting
 * timers answer the dialogs it opens. The steps build on one another: project A is created, opened
 * and cleared, a flow runs in it, then project B is created, reopened and finally overwritten.
 * Each step starts its answering timers before calling the window, and the answerers share one
 * AnswerState whose flag is switched between steps. Results are judged from the window's folder,
 * the scene's layers and the files on disk. Progress goes to a steps file as it happens, and the
 * PASS/FAIL lines are written together at the end.
 */
#include "selfcheck/new_project_choice_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <string>

#include "app/project_file.h"
#include "editor/flow_editor.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_waits.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kProjectA = QStringLiteral("Choice_Project_A");
const QString kProjectB = QStringLiteral("Choice_Project_B");

// The answering timers and the queued clicks are delivered only while events are processed, so the
// pauses between steps have to go through the pump and not a plain sleep.
void wait(int ms)
{
    tarvikCheckPumpFor(ms);
}

// Two empty paths do not count as the same folder, so a window without a project fails the
// comparison.
bool sameDirectory(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    // Canonical paths resolve links and "..", but they are empty for a missing path. Two different
    // missing folders would then compare equal, so that form is used only when both exist.
    const QFileInfo left(a), right(b);
    if (left.exists() && right.exists())
        return left.canonicalFilePath() == right.canonicalFilePath();
    // Otherwise the comparison is textual: "out/x/../A" is cleaned to "out/A" and matches it, but
    // links are not followed.
    return QDir::cleanPath(left.absoluteFilePath()) == QDir::cleanPath(right.absoluteFilePath());
}

// The file is opened and closed for each line, so the steps written so far remain if a later one
// hangs or crashes. Appending also keeps the lines of an earlier run in the same folder. The
// caller supplies the line break, and a file that cannot be opened drops the line silently.
void appendToSteps(const QString& outputFolder, const QString& line)
{
    QFile file(QDir(outputFolder).filePath(QStringLiteral("new_project_choice_steps.txt")));
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write(line.toUtf8());
}

// A box without an Ok button, such as a Yes/No question, is rejected, so it is dismissed without
// agreeing to anything.
void clickOkOrReject(QMessageBox& box)
{
    if (QAbstractButton* ok = box.button(QMessageBox::Ok))
        ok->click();
    else
        box.reject();
}

QMessageBox* visibleBox(QWidget* widget)
{
    auto* box = qobject_cast<QMessageBox*>(widget);
    return box && box->isVisible() ? box : nullptr;
}

// The boxes the check's own answerers expect; any other box is answered by
// the fallback so that nothing waits for a user.
bool expectedBox(const QMessageBox& box)
{
    const QString name = box.objectName();
    return name == QLatin1String("NewProjectChoice") || name == QLatin1String("ProjectExistsChoice") ||
           name == QLatin1String("OverwriteOpenProjectConfirm");
}

// The timer callbacks hold this by reference, so a change made between two steps applies from the
// next tick.
struct AnswerState {
    QString outputFolder;
    QString projectName = kProjectB;
    // Chooses the answer when the project name is already taken: true clicks Open, false clicks
    // Overwrite.
    bool openExisting = false;
};

// Handles at most one dialog per call and leaves the next one to a later tick. The name-taken
// dialog is tested first, because the general message box branch below would otherwise answer it
// with Ok or a rejection if it is a message box.
void answerDialogs(const AnswerState& state)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible())
            continue;
        if (widget->objectName() == QLatin1String("ProjectExistsChoice")) {
            const QString name = state.openExisting ? QStringLiteral("ProjectExistsOpen")
                                                    : QStringLiteral("ProjectExistsOverwrite");
            // The click is queued so that it runs after this function has returned. A dialog
            // opened by the click therefore does not nest inside the loop over the widgets.
            if (auto* button = widget->findChild<QPushButton*>(name))
                QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
            return;
        }
        // These two boxes have their own timers, the named-button clicker and the confirm timer,
        // which press specific buttons. Answering them here would pick the wrong one.
        if (QMessageBox* box = visibleBox(widget); box && box->objectName() != QLatin1String("NewProjectChoice") &&
                                                   box->objectName() != QLatin1String("OverwriteOpenProjectConfirm")) {
            appendToSteps(state.outputFolder, QStringLiteral("other message box: ") + box->windowTitle() +
                                                  QStringLiteral(" | ") + box->text().left(200) + QLatin1Char('\n'));
            clickOkOrReject(*box);
            return;
        }
        // The dialog can still be visible at the next tick, so the property marks it as handled.
        // Without it the fields would be set and OK clicked again. A dialog that refuses the OK is
        // not retried.
        if (widget->objectName() == QLatin1String("CreateNewProjectDialog") && !widget->property("filled").toBool()) {
            widget->setProperty("filled", true);
            if (auto* name = widget->findChild<QLineEdit*>(QStringLiteral("NewProjectName")))
                name->setText(state.projectName);
            if (auto* location = widget->findChild<QLineEdit*>(QStringLiteral("NewProjectLocation")))
                location->setText(state.outputFolder);
            if (auto* buttons = widget->findChild<QDialogButtonBox*>())
                if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
                    QMetaObject::invokeMethod(ok, "click", Qt::QueuedConnection);
            return;
        }
    }
}

} // namespace

void tarvikNewProjectCheckStep(const QString& outputFolder, const QString& text)
{
    appendToSteps(outputFolder, QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")) +
                                    QLatin1Char(' ') + text + QLatin1Char('\n'));
}

// Looks every 100 ms for a visible dialog of that name holding that button, clicks once and then
// deletes itself. The returned pointer dangles after the click, so a caller that keeps it needs a
// QPointer. If the dialog never appears, the timer runs until the caller or the window deletes it.
QTimer* tarvikCheckClickNamedButton(TarvikMainWindow& window, const QString& dialogName, const QString& buttonName)
{
    auto* clicker = new QTimer(&window);
    QObject::connect(clicker, &QTimer::timeout, &window, [clicker, dialogName, buttonName] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || widget->objectName() != dialogName)
                continue;
            auto* button = widget->findChild<QPushButton*>(buttonName);
            if (!button)
                continue;
            // Stopped at once, since deleteLater takes effect only later and another tick could
            // queue a second click.
            clicker->stop();
            clicker->deleteLater();
            QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
            return;
        }
    });
    clicker->start(100);
    return clicker;
}

// A failed step does not end the run; later steps still execute and are recorded. The result is
// true only if every recorded step passed and the verdict file was written.
bool tarvikRunNewProjectChoiceCheck(TarvikMainWindow& window, const QString& cloudFile, const QString& workflowFile,
                                    const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;
    const auto record = [&](bool ok, const QString& text) {
        const QString line = (ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text;
        lines << line;
        passed = passed && ok;
        tarvikNewProjectCheckStep(outputFolder, line);
    };
    const auto step = [&](const QString& text) { tarvikNewProjectCheckStep(outputFolder, text); };
    // Read at the moment of each call, so a result line names the folder open at that step.
    const auto projectFolderText = [&] { return QDir::toNativeSeparators(window.projectFolderPath); };
    // A clicker whose dialog never came must not click the next step's one.
    QPointer<QTimer> clicker;
    // Has to be called before the New command: a modal dialog would hold that call, leaving no
    // chance to arm the clicker afterwards.
    const auto arm = [&](const QString& button) {
        clicker = tarvikCheckClickNamedButton(window, QStringLiteral("NewProjectChoice"), button);
    };
    // After a successful click the timer has deleted itself and the QPointer is null, which makes
    // the delete a no-op.
    const auto disarm = [&] { delete clicker.data(); };

    QDir().mkpath(outputFolder);
    step(QStringLiteral("start"));

    // A box no answerer expects (an error of the project or cloud steps)
    // is answered and noted, so that the check never waits for a user.
    AnswerState state;
    state.outputFolder = outputFolder;
    // Declared after the state its callback refers to, so it is destroyed first and cannot fire on
    // a dead object.
    QTimer fallback;
    QObject::connect(&fallback, &QTimer::timeout, &window, [&state] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Without an open project, New goes straight to the create
            // dialog, which no step before the second New answers.
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible() &&
                                                               dialog->objectName() == QLatin1String("CreateNewProjectDialog")) {
                appendToSteps(state.outputFolder, QStringLiteral("other dialog: Create New Project (closed)\n"));
                dialog->reject();
                return;
            }
            if (QMessageBox* box = visibleBox(widget); box && !expectedBox(*box)) {
                appendToSteps(state.outputFolder, QStringLiteral("other message box: ") + box->windowTitle() +
                                                      QStringLiteral(" | ") + box->text().left(200) + QLatin1Char('\n'));
                clickOkOrReject(*box);
                return;
            }
        }
    });
    fallback.start(300);

    QString fileA, folderA, error;
    const bool createdA = tarvikCreateProject(outputFolder, kProjectA, fileA, folderA, error);
    record(createdA, QStringLiteral("a project is created for the check ") + error);

    step(QStringLiteral("showing"));
    window.show();
    wait(300);
    step(QStringLiteral("set workspace"));
    window.openProject(folderA, fileA, kProjectA);
    wait(300);
    step(QStringLiteral("workspace set"));

    const QString cloudName = QFileInfo(cloudFile).fileName();
    // Gives Clear a layer to remove; on an empty scene the check for no source paths would prove
    // nothing.
    tarvikOpenPointCloudPaths(window, {cloudFile}, cloudName, true);

    arm(QStringLiteral("NewProjectClear"));
    step(QStringLiteral("new 1"));
    window.newProject();
    wait(300);
    disarm();
    step(QStringLiteral("new 1 done"));
    record(sameDirectory(window.projectFolderPath, folderA),
           QStringLiteral("New > Clear this project keeps the project folder (") + projectFolderText() +
               QLatin1Char(')'));
    record(window.sceneModel->source_paths.empty(), QStringLiteral("New > Clear this project removes the layers"));

    // Clear has emptied the scene, so the cloud is opened again as input for the flow.
    tarvikOpenPointCloudPaths(window, {cloudFile}, cloudName, true);
    window.showWorkflowEditor();
    wait(300);
    if (window.workflowEditor)
        window.workflowEditor->loadFromFile(workflowFile);

    // Covers the boxes raised while the flow runs, and is stopped only after the wait for the busy
    // window ends. Only the existence of the product file is tested afterwards, not its content.
    QTimer autoOk;
    QObject::connect(&autoOk, &QTimer::timeout, &window, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (QMessageBox* box = visibleBox(widget); box && box->objectName() != QLatin1String("NewProjectChoice"))
                clickOkOrReject(*box);
    });
    autoOk.start(300);
    step(QStringLiteral("run"));
    tarvikRunTarvikFlow(window);
    window.waitWhileBusy();
    autoOk.stop();
    step(QStringLiteral("run done"));
    record(QFileInfo::exists(QDir(folderA).filePath(QStringLiteral("TarvikFlow/Products/GroundFiltering/ground_filtered.laz"))),
           QStringLiteral("after Clear, TarvikFlow products are saved in the project's TarvikFlow\\Products folder"));

    // From here the dialogs' own answerer notes the unexpected boxes.
    fallback.stop();
    // The fallback had to stop before this starts, because it rejects the create dialog that this
    // answerer fills in.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, &window, [&state] { answerDialogs(state); });
    arm(QStringLiteral("NewProjectCreate"));
    // Matters when project B is left over from an earlier run: it is then overwritten, so the step
    // still ends with a new project.
    state.openExisting = false;
    answerer.start(200);
    step(QStringLiteral("new 2"));
    window.newProject();
    wait(500);
    disarm();
    step(QStringLiteral("new 2 done"));

    const QString folderB = QDir(outputFolder).filePath(kProjectB);
    record(sameDirectory(window.projectFolderPath, folderB),
           QStringLiteral("New > Create a new project switches to the named project (") + projectFolderText() +
               QLatin1Char(')'));
    bool tree = true;
    for (const char* sub : {"Standalone/Products", "TarvikFlow/Products", "Catalog", "Modeling", "Logs"})
        if (!QFileInfo(QDir(folderB).filePath(QLatin1String(sub))).isDir()) {
            tree = false;
            break;
        }
    const QString fileB = QDir(folderB).filePath(kProjectB + QStringLiteral(".tarvk"));
    record(tree && QFileInfo::exists(fileB), QStringLiteral("the new project has its .tarvk file and its Standalone, "
                                                            "TarvikFlow, Catalog, Modeling and Logs folders"));

    // Opening and overwriting both end in the same folder, so the path alone cannot tell them
    // apart. This file can: it must survive Open and be gone after Overwrite.
    const QString marker = QDir(folderB).filePath(QStringLiteral("Standalone/Products/keep_me.txt"));
    std::string markerError;
    if (!write_file_atomically(tarvikFsPath(marker), "x", &markerError))
        step(QStringLiteral("the marker file could not be written: ") + QString::fromStdString(markerError));

    // The project name in the state is still B, which now exists, so this New leads to the
    // name-taken dialog.
    arm(QStringLiteral("NewProjectCreate"));
    state.openExisting = true;
    window.newProject();
    wait(500);
    disarm();
    answerer.stop();
    record(sameDirectory(window.projectFolderPath, folderB) && QFileInfo::exists(marker),
           QStringLiteral("choosing an existing name asks first; Open the existing project opens it with its files "
                          "intact"));

    // Overwriting the open project asks once more, and the general answerer leaves that box alone.
    // Only Yes is clicked here.
    QTimer confirm;
    QObject::connect(&confirm, &QTimer::timeout, &window, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (QMessageBox* box = visibleBox(widget);
                box && box->objectName() == QLatin1String("OverwriteOpenProjectConfirm"))
                if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                    QMetaObject::invokeMethod(yes, "click", Qt::QueuedConnection);
    });
    confirm.start(200);
    answerer.start(200);
    // Back to Overwrite for the same taken name. The dialogs are then answered by three timers:
    // the clicker for the choice, the answerer for the create and name-taken dialogs, and the
    // confirm timer for the last question.
    state.openExisting = false;
    arm(QStringLiteral("NewProjectCreate"));
    window.newProject();
    wait(800);
    disarm();
    confirm.stop();
    answerer.stop();
    // The missing marker shows that the old content went, and the project file shows that a
    // project is there again; either one alone would not prove a replacement.
    record(sameDirectory(window.projectFolderPath, folderB) && QFileInfo::exists(fileB) && !QFileInfo::exists(marker),
           QStringLiteral("Overwrite on the open project replaces it: the old files are gone and an empty project "
                          "with the same name is open"));

    lines << QStringLiteral("NEW PROJECT CHOICE CHECK RESULT: %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    // The verdict file is what the check is run for: one that cannot be
    // written fails the check.
    std::string writeError;
    const bool saved = write_file_atomically(tarvikFsPath(QDir(outputFolder).filePath(QStringLiteral("new_project_choice_check.txt"))),
                                             (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(), &writeError);
    // The verdict line is composed before the write, so a failed write shows up only in the log
    // and in the return value.
    if (!saved)
        write_log_line("ERROR", "The new project choice check could not write its result file: " + writeError);
    return passed && saved;
}

} // namespace tarvik
