/*
 * Takes the main window through a workflow run with no project folder set, then looks on disk for
 * where the products went. The order matters: the reset comes first, then the cloud, the workflow
 * and the run, and the folder is asked for only afterwards. A timer answers message boxes during
 * all of this. The assertions share one list of lines and one verdict, which end up in the result
 * file.
 */
#include "selfcheck/flow_no_project_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <string>

#include "editor/flow_editor.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/flow_display_check.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"

namespace tarvik {

bool tarvikRunFlowNoProjectCheck(TarvikMainWindow& window, const QString& cloud, const QString& workflow,
                                 const QString& resultFile)
{
    QStringList lines;
    bool passed = true;
    // Nobody is there to answer what the run says in a box.
    QTimer answerer;
    // A box that waits for its answer still lets timers fire, so this closes boxes the run itself
    // is waiting on.
    QObject::connect(&answerer, &QTimer::timeout, &window, [] { tarvikCheckDismissMessageBoxes(); });
    answerer.start(300);

    window.show();
    tarvikCheckPumpEvents(300);
    window.resetToNewProject();
    tarvikCheckPumpEvents(300);
    // Tested before the cloud is opened, so the line speaks of the reset alone.
    tarvikCheckResultLine(lines, passed, window.projectFolderPath.isEmpty(),
                          QStringLiteral("no project folder is set after New project"));
    tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true);
    window.showWorkflowEditor();
    tarvikCheckPumpEvents(300);
    tarvikCheckResultLine(lines, passed, window.workflowEditor && window.workflowEditor->loadFromFile(workflow),
                          QStringLiteral("the workflow loads"));
    tarvikRunTarvikFlow(window);
    answerer.stop();

    // projectFolder() is asked here, not projectFolderPath, which the first assertion wants empty.
    const QString folder = window.projectFolder();
    const QString product = QDir(folder).filePath(QStringLiteral("TarvikFlow/Products/GroundFiltering/ground_filtered.laz"));
    tarvikCheckResultLine(lines, passed, QFileInfo::exists(product),
                          QStringLiteral("products are written under ") + QDir::toNativeSeparators(folder) +
                              QStringLiteral(" (") + QFileInfo(product).fileName() + QLatin1Char(')'));
    // Looks for the folder beside the executable, so none may be there before the check starts.
    tarvikCheckResultLine(lines, passed,
                          !QFileInfo::exists(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("TarvikFlow"))),
                          QStringLiteral("nothing was written into the installation folder"));
    lines << QStringLiteral("TARVIKFLOW NO PROJECT CHECK RESULT: %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));

    // The result file's folder is the caller's; one that cannot be written
    // fails the check.
    std::string error;
    // With no such folder the writer is not called and `error` stays empty, which the log line
    // below allows for.
    const bool saved = QFileInfo(QFileInfo(resultFile).absolutePath()).isDir() &&
                       write_file_atomically(tarvikFsPath(resultFile),
                                             (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(), &error);
    if (!saved)
        write_log_line("ERROR", "The TarvikFlow no-project check could not write " + resultFile.toStdString() +
                                    (error.empty() ? std::string() : ": " + error));
    return passed && saved;
}

} // namespace tarvik
