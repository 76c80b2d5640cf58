/*
 * Asks the workflow editor to compare its metric pages with the standalone dialogs and then to
 * save pictures of them, collecting one result line per step. The verdict narrows from step to
 * step and ends with the writing of the result file.
 */
#include "selfcheck/metrics_pages_check.h"

#include <string>

#include <QApplication>
#include <QDir>

#include "editor/flow_editor.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "window/main_window.h"

namespace tarvik {

bool tarvikRunMetricsPagesCheck(TarvikMainWindow& window, const QString& folder)
{
    QStringList lines;
    bool passed = true;
    QDir().mkpath(folder);
    window.projectFolderPath = folder;
    window.show();
    window.resize(1500, 1700);
    QApplication::processEvents();
    if (TarvikFlowEditor* editor = window.workflowEditor) {
        // The same message variable serves both steps, so it is cleared in between. An empty
        // message selects the standard wording.
        QString message;
        const bool same = editor->checkPagesMatchStandalone(&message);
        tarvikCheckResultLine(lines, passed, same,
                              message.isEmpty() ? QStringLiteral("Cloud and Grid Metrics share the same metric options")
                                                : message);
        message.clear();
        const bool captured = editor->captureMetricPages(folder, &message);
        tarvikCheckResultLine(lines, passed, captured,
                              message.isEmpty() ? QStringLiteral("both metrics parameter pages captured") : message);
    } else {
        // Without an editor neither comparison nor capture can run, so one failing line stands for
        // both.
        tarvikCheckResultLine(lines, passed, false, QStringLiteral("the TarvikFlow editor is unavailable"));
    }
    // The text is written in one go at the end, which leaves no half-finished result file behind.
    const QString resultPath = QDir(folder).filePath(QStringLiteral("metrics_pages_results.txt"));
    const std::string text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString();
    std::string error;
    if (!write_file_atomically(tarvikFsPath(resultPath), text, &error)) {
        // Without the result file nobody can see what passed: the check fails.
        write_log_line("ERROR", "The metrics pages check could not write " + resultPath.toStdString() + ": " + error);
        passed = false;
    }
    return passed;
}

} // namespace tarvik
