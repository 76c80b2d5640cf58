// The selected-source workflow group of the UI regression run: a real
// two-node workflow (input and Voxel Metrics) runs in memory through the
// workflow editor on a two-file collection of which only the second file is
// checked; only that file's points are processed and no tile is planned, the
// window gets its collection and selection back, and an unchanged rerun reuses
// the finished product.

#include "selfcheck/ui_regression_selected_source_group.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "editor/flow_editor.h"
#include "pointcloud/las_export.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_run.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

// Accepts every message box the runs show and keeps its text.
class MessageCatcher {
public:
    // A modal box runs its own event loop inside the workflow command, which cannot return until
    // the box closes. The timer keeps firing in that inner loop and closes it from there. The
    // callback holds `this`, but the connection ends with the member timer.
    MessageCatcher()
    {
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Other modal dialogs fail the cast and stay open; only message boxes are answered.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                text += box->text();
                box->accept();
            }
        });
    }
    // The timer runs only around the command, so boxes shown at other times are left alone. A
    // command that is not registered makes this a no-op, which the checks afterwards reveal.
    void run(TarvikMainWindow& window)
    {
        timer_.start();
        if (const auto command = window.windowCommands.value(QStringLiteral("runTarvikFlow")))
            command();
        timer_.stop();
    }
    // Never cleared between runs, so after the rerun it holds the texts of both, joined without a
    // separator.
    QString text;

private:
    QTimer timer_;
};

// The sum of the "count" column over every voxel table below `folder`, and the
// last table found.
std::uint64_t countVoxels(const QString& folder, QString& lastTable)
{
    std::uint64_t total = 0;
    // A run that wrote nothing may leave no folder. The total is then 0 and `lastTable` stays as
    // the caller passed it, which the caller uses to detect a missing table.
    if (!QFileInfo(folder).isDir())
        return 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName() != QStringLiteral("voxel_metrics.csv"))
            continue;
        lastTable = path;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (lines.isEmpty())
            continue;
        // Trimming removes a carriage return that would otherwise stick to the last heading. With
        // the heading "x,count" the column is 1, and rows "0,3" and "1,1" add up to 4.
        const qsizetype column = lines.front().trimmed().split(QLatin1Char(',')).indexOf(QStringLiteral("count"));
        if (column < 0)
            continue;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QStringList fields = lines.at(i).split(QLatin1Char(','));
            // Rows too short for the column are skipped, and a field that is not a whole number
            // adds 0.
            if (column < fields.size())
                total += fields.at(column).toULongLong();
        }
    }
    return total;
}

} // namespace

void tarvikUiRegressionSelectedSourceGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                           const QString& folder)
{
    const QDir out(folder);
    TarvikFlowEditor* editor = window.workflowEditor;
    QtSceneModel& scene = *window.sceneModel;

    // Full copies taken before anything is replaced; the end of the function puts them back. There
    // is no early return in between, so a failed check still reaches the restore steps.
    QtSceneModel keptScene = scene;
    const std::vector<bool> keptInputs = window.workflowInputSources;
    const CatalogPlan keptPlan = window.catalogPlan;
    const QStringList keptCheckpoints = window.workflowResumeCheckpoints;
    const QString keptProjectFile = window.projectFilePath;
    const QString before = out.filePath(QStringLiteral("before_selected_run.tarvikflow"));
    if (editor)
        editor->saveToFile(before);

    scene = QtSceneModel();
    std::string error;
    // The collection loader keeps one copy of the points two files share, so
    // a byte copy of the first file would bring no point of its own: the
    // second file holds the same records moved 100 m east.
    const std::filesystem::path first = tarvikFsPath(out.filePath(QStringLiteral("geometry_attributes.las")));
    const std::filesystem::path second = tarvikFsPath(out.filePath(QStringLiteral("selected_source_east.las")));
    {
        PointCloud copy;
        std::string copyError;
        if (copy.load(first, std::numeric_limits<std::uint64_t>::max(), PointCloudLoadTransform{}, copyError)) {
            std::vector<Point> moved = copy.points;
            for (Point& point : moved)
                point.x += 100.0f;
            write_points_las(copy, moved, second, copyError);
        }
    }
    scene.load_many({first, second}, std::numeric_limits<std::uint64_t>::max(), PointCloudLoadTransform{}, error,
                    {});
    // The flags follow the order of the loaded paths: the first file is off, the shifted one is
    // on. They are set after loading so that they describe the new collection.
    window.workflowInputSources = {false, true};
    window.catalogPlan.tiles.clear();
    window.workflowResumeCheckpoints.clear();

    const QString voxelFolder = out.filePath(QStringLiteral("selected_workflow_voxels"));
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0.0f, 0.0f);
    const std::uint32_t voxels = graph.add_node(WorkflowTaskType::VoxelMetrics, 200.0f, 0.0f);
    graph.connect_first_compatible(input, voxels);
    // A folder used by this node alone lets the voxel count below cover just this workflow's
    // tables.
    if (WorkflowNode* node = graph.find_node(voxels))
        node->output_directory = voxelFolder.toStdString();
    const QString flowPath = out.filePath(QStringLiteral("selected_run.tarvikflow"));
    std::string saveError;
    graph.save(tarvikFsPath(flowPath), saveError);
    if (editor)
        editor->loadFromFile(flowPath);

    std::vector<std::pair<QAbstractButton*, bool>> switched;
    if (editor)
        for (QAbstractButton* button : editor->findChildren<QAbstractButton*>())
            if (button->text().contains(QStringLiteral("Run with Catalog")) ||
                button->text().contains(QStringLiteral("Generate processing report"))) {
                // The old state has to be recorded before the button is switched off, or the
                // restore loop would have nothing but false to put back.
                switched.emplace_back(button, button->isChecked());
                button->setChecked(false);
            }

    MessageCatcher messages;
    messages.run(window);
    QString table;
    const std::uint64_t counted = countVoxels(voxelFolder, table);
    // Starts false for a missing editor or an empty graph; otherwise the loop, having nothing to
    // visit, would leave a true result.
    bool nodesDone = editor && !editor->graph.nodes.empty();
    if (editor)
        for (const WorkflowNode& node : editor->graph.nodes)
            nodesDone = nodesDone && node.run_state == 3 && node.tile_count == 0;
    // The collection has 8 points, 4 in each file. A count of 4 therefore fits the checked file
    // alone, while processing both would give 8.
    record.check(editor && !editor->runWithCatalog() && window.catalogPlan.tiles.empty() && counted == 4 &&
                     messages.text.isEmpty() && nodesDone,
                 QStringLiteral("Catalog OFF runs only checked source points without creating or processing tiles"));
    record.check(scene.source_paths.size() == 2 && scene.points.size() == 8 &&
                     window.workflowInputSources == std::vector<bool>{false, true},
                 QStringLiteral("normal selected-source TarvikFlow restores collection and selection after "
                                "processing"));

    if (!table.isEmpty()) {
        // An unchanged modification time shows that the rerun did not rewrite the table. A new
        // QFileInfo is made for the second reading because an existing one may return cached
        // values.
        const QDateTime written = QFileInfo(table).lastModified();
        messages.run(window);
        record.check(QFileInfo(table).lastModified() == written,
                     QStringLiteral("unchanged selected-source workflow reuses completed output"));
    }
    // Appended as information only, so a message from the rerun does not clear the verdict by
    // itself.
    if (!messages.text.isEmpty())
        record.lines.append(QStringLiteral("DETAIL selected mode: ") + messages.text);

    scene = std::move(keptScene);
    window.workflowInputSources = keptInputs;
    window.catalogPlan = keptPlan;
    window.workflowResumeCheckpoints = keptCheckpoints;
    window.projectFilePath = keptProjectFile;
    // The workflow is loaded before the buttons are reset, so the saved button states have the
    // last word.
    if (editor)
        editor->loadFromFile(before);
    for (const auto& [button, checked] : switched)
        button->setChecked(checked);
    // Comes last so that the tree is rebuilt from the restored scene and selection.
    window.refreshLayerTree();
}

} // namespace tarvik
