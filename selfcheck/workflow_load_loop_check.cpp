/*
 * Opens an optional cloud, shows the workflow editor and then loads the same workflow round after
 * round, first into a bare graph and then through the editor. The two loads have their own try
 * blocks and counters, and their messages gather in one list of lines. Message boxes are collected
 * over the whole run and read at the end, where they join the counters in the verdict. The list,
 * closed by that verdict, becomes the result file.
 */
#include "selfcheck/workflow_load_loop_check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <string>

#include "editor/flow_editor.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/support/check_box_closer.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

bool tarvikRunWorkflowLoadLoopCheck(TarvikMainWindow& window, const QString& cloud, const QString& workflow, int loads,
                                    const QString& outputFolder)
{
    QDir().mkpath(outputFolder);
    window.projectFolderPath = outputFolder;
    QStringList lines;
    // The file is opened and closed for each line, so no earlier line is still waiting in a QFile
    // buffer if a later load ends the process. Append mode also keeps the lines of earlier runs in
    // the same folder.
    const auto note = [&](const QString& line) {
        lines << line;
        QFile progress(QDir(outputFolder).filePath(QStringLiteral("workflow_load_loop_progress.txt")));
        if (progress.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            progress.write((line + QLatin1Char('\n')).toUtf8());
    };

    // Nobody is at the screen: a message box (a cloud that does not open)
    // is answered and noted rather than waited on, and fails the check.
    const CheckBoxCloser boxes;
    window.showMaximized();
    tarvikCheckPumpEvents(300);
    if (!cloud.isEmpty())
        tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true);
    window.showWorkflowEditor();
    tarvikCheckPumpEvents(300);
    // A check of no rounds checks nothing.
    if (loads < 1)
        note(QStringLiteral("the number of rounds must be at least 1; %1 was given").arg(loads));

    int parserExceptions = 0;
    int editorExceptions = 0;
    for (int round = 1; round <= loads; ++round) {
        try {
            WorkflowGraph graph;
            std::string error;
            // A load that returns false is noted but raises no counter, so a workflow with parse
            // errors can still end in PASS.
            if (!graph.load(tarvikFsPath(workflow), error))
                note(QStringLiteral("round %1 parse error: %2").arg(round).arg(QString::fromStdString(error)));
        } catch (const std::exception& e) {
            ++parserExceptions;
            note(QStringLiteral("round %1 PARSER threw: %2").arg(round).arg(QString::fromUtf8(e.what())));
        }
        // A second try block lets the editor load run even when the parser has just thrown, and
        // keeps the two counts apart.
        try {
            if (window.workflowEditor)
                window.workflowEditor->loadFromFile(workflow);
        } catch (const std::exception& e) {
            ++editorExceptions;
            note(QStringLiteral("round %1 EDITOR load threw: %2").arg(round).arg(QString::fromUtf8(e.what())));
        }
        tarvikCheckPumpEvents(60);
    }
    for (const QString& text : boxes.texts())
        note(QStringLiteral("message box answered: ") + text);
    const bool passed = loads >= 1 && parserExceptions == 0 && editorExceptions == 0 && boxes.texts().isEmpty();
    // Added to `lines` directly and not through `note`, so the progress file holds problems but no
    // verdict. With -3 rounds asked for, the line reads FAIL and rounds 0.
    lines << QStringLiteral("WORKFLOW LOAD LOOP RESULT: %1 | rounds %2 | parser exceptions %3 | editor exceptions %4")
                 .arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"))
                 .arg(std::max(loads, 0))
                 .arg(parserExceptions)
                 .arg(editorExceptions);

    // The verdict file is what the check is run for: one that cannot be
    // written fails it.
    const QString resultPath = QDir(outputFolder).filePath(QStringLiteral("workflow_load_loop_check.txt"));
    std::string error;
    const bool saved = write_file_atomically(tarvikFsPath(resultPath),
                                             (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(), &error);
    if (!saved)
        write_log_line("ERROR", "The workflow load loop check could not write " + resultPath.toStdString() + ": " + error);
    return passed && saved;
}

} // namespace tarvik
