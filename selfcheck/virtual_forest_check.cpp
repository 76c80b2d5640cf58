/*
 * Runs five groups of forest checks in turn on one shown window, all of them given the same
 * record, then joins the record's lines into a single text for the result file.
 */
#include "selfcheck/virtual_forest_check.h"

#include <QApplication>
#include <QDir>

#include <string>

#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/forest_regression_groups.h"
#include "selfcheck/ui_regression_run.h"
#include "window/main_window.h"

namespace tarvik {

bool tarvikRunVirtualForestCheck(TarvikMainWindow& window, const QString& folder)
{
    UiRegressionRecord record;
    QDir().mkpath(folder);
    window.projectFolderPath = folder;
    window.show();
    window.resize(1280, 900);
    // Handles the events queued by the show and the resize before the first group uses the window.
    QApplication::processEvents();

    tarvikUiRegressionForestPanelGroup(window, record, folder);
    tarvikUiRegressionForestPickingGroup(window, record, folder);
    tarvikUiRegressionForesterCapturesGroup(window, record, folder);
    tarvikUiRegressionForestLayerPanelGroup(window, record, folder);
    tarvikUiRegressionForestGroundGroup(window, record, folder);

    const QString resultPath = QDir(folder).filePath(QStringLiteral("virtual_forest_results.txt"));
    const std::string text = (record.lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString();
    std::string error;
    // A failed write returns false even when all groups passed, and its reason goes to the log
    // because the result file cannot carry it.
    if (!write_file_atomically(tarvikFsPath(resultPath), text, &error)) {
        write_log_line("ERROR", "The virtual forest check could not write " + resultPath.toStdString() + ": " + error);
        return false;
    }
    return record.passed;
}

} // namespace tarvik
