#include "selfcheck/flow_display_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <string>

#include "app/widget_shot.h"
#include "editor/flow_editor.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "flow_run/workflow_run.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

void processEventsFor(int ms)
{
    tarvikCheckPumpFor(ms);
}

} // namespace

QString tarvikCheckMessageBoxInfoLine(const QMessageBox& box)
{
    QString text = box.text().left(300);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("INFO message box: ") + box.windowTitle() + QStringLiteral(" | ") + text;
}

void tarvikCheckAnswerMessageBox(int& reportMessages, QStringList& lines)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible() || box->property("seenByCheck").toBool())
            continue;
        box->setProperty("seenByCheck", true);
        if (box->windowTitle().contains(QLatin1String("report"), Qt::CaseInsensitive))
            ++reportMessages;
        lines << tarvikCheckMessageBoxInfoLine(*box);
        // Answered once this walk is over, never inside it.
        if (QAbstractButton* yes = box->button(QMessageBox::Yes))
            QMetaObject::invokeMethod(yes, "click", Qt::QueuedConnection);
        else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            QMetaObject::invokeMethod(ok, "click", Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
    }
}

void tarvikCheckDismissMessageBoxes()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible())
            continue;
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else if (QAbstractButton* no = box->button(QMessageBox::No))
            no->click();
        else
            box->reject();
    }
}

bool tarvikRunFlowDisplayCheck(TarvikMainWindow& window, const QString& cloud, const QString& workflow,
                               const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;
    QDir().mkpath(outputFolder);
    window.projectFolderPath = outputFolder;
    window.showMaximized();
    processEventsFor(300);

    int reportMessages = 0;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] { tarvikCheckAnswerMessageBox(reportMessages, lines); });

    // Answering from the start: a cloud that does not open says so in a box.
    answerer.start(300);
    if (!tarvikOpenPointCloudPaths(window, {cloud}, QFileInfo(cloud).fileName(), true)) {
        tarvikCheckResultLine(lines, passed, false, QStringLiteral("the point cloud opens"));
    } else {
        window.showWorkflowEditor();
        processEventsFor(400);
        QtSceneModel& scene = *window.sceneModel;
        for (const bool withReport : {false, true}) {
            const QString label = withReport ? QStringLiteral("with the report") : QStringLiteral("without the report");
            const QString suffix = withReport ? QStringLiteral("with_report") : QStringLiteral("without_report");
            const int reportsBefore = reportMessages;
            TarvikFlowEditor* editor = window.workflowEditor;
            if (!editor || !editor->loadFromFile(workflow)) {
                tarvikCheckResultLine(lines, passed, false, QStringLiteral("the workflow loads"));
                break;
            }
            // Every product goes to the project's own folders.
            for (WorkflowNode& node : editor->graph.nodes)
                node.output_directory.clear();
            if (QCheckBox* report = editor->reportAfterRunBox())
                report->setChecked(withReport);
            processEventsFor(300);
            // The run frame turns an exception of a step into the stopped-by-error report.
            tarvikRunTarvikFlow(window);
            window.waitWhileBusy();
            processEventsFor(1500);

            bool treeNode = false, displayed = false;
            for (const WorkflowNode& node : editor->graph.nodes)
                if (node.enabled && node.type == WorkflowTaskType::TreeDetection) {
                    treeNode = true;
                    displayed = node.show_final_product;
                }
            const auto treePoints = static_cast<qulonglong>(std::count_if(
                scene.points.begin(), scene.points.end(), [](const Point& p) { return p.tree_id != 0; }));
            QStringList layers;
            for (const VectorLayerRecord& layer : scene.vectors)
                layers << layer.name;
            lines << QStringLiteral("INFO %1: colour mode %2, %3 trees, %4 points with a tree id, vector layers: %5")
                         .arg(label)
                         .arg(scene.colorMode)
                         .arg(static_cast<qulonglong>(scene.trees.size()))
                         .arg(treePoints)
                         .arg(layers.join(QStringLiteral(", ")));
            if (window.cloudView && window.cloudView->isVisible())
                tarvikSaveWidgetShot(outputFolder, window.cloudView, QStringLiteral("tarvikflow_display_%1.png").arg(suffix));
            tarvikSaveWidgetShot(outputFolder, &window, QStringLiteral("tarvikflow_window_%1.png").arg(suffix));
            if (treeNode && displayed) {
                tarvikCheckResultLine(lines, passed, !scene.trees.empty() && treePoints > 0,
                                      label + QStringLiteral(": the trees are detected and their points carry tree ids"));
                tarvikCheckResultLine(lines, passed, scene.colorMode == 4,
                                      label + QStringLiteral(": the point cloud is coloured by tree id at the end"));
                tarvikCheckResultLine(lines, passed,
                                      layers.contains(QStringLiteral("Tree Tops")) &&
                                          layers.contains(QStringLiteral("Crown Boundaries")),
                                      label + QStringLiteral(": Tree Tops and Crown Boundaries are in the layers at the end"));
            }
            if (withReport)
                tarvikCheckResultLine(lines, passed, reportMessages > reportsBefore,
                                      QStringLiteral("with the report: a message says the report is ready"));
        }
    }
    answerer.stop();
    lines << QStringLiteral("RESULT %1").arg(passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    const QString path = QDir(outputFolder).filePath(QStringLiteral("tarvikflow_display_check.txt"));
    std::string error;
    if (!write_file_atomically(tarvikFsPath(path), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(),
                               &error))
        write_log_line("ERROR", "The TarvikFlow display check could not write " + path.toStdString() + ": " + error);
    return passed;
}

} // namespace tarvik
