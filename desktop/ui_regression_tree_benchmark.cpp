// The tree benchmark mode of the UI regression run: one real LAS/LAZ file
// loaded resident, then a chain of standalone tools, a workflow or a Catalog
// run through the calls the GUI makes, every phase timed into
// "timings.jsonl" with its result, the longest stall of the GUI thread and
// the text of every message box that came up (and was answered).

#include "desktop/ui_regression_tree_benchmark.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/stage_files.h"
#include "editor/flow_editor.h"
#include "pointcloud/las_export.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/load_transform.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "terrain/geotiff_writer.h"
#include "tools/run_frame.h"
#include "tools/tree_detection_tool.h"
#include "tools/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

// The run state treeWorkflow() requires of every node, together with full progress.
constexpr std::int32_t kCompleteState = 3;

// Runs one benchmark chosen by the environment. run() reads the mode, opens the log, starts the
// heartbeat and sends the steps through phase(), which writes a start and an end record around
// each. Meanwhile tick() answers message boxes and measures stalls, and phase() reports what it
// gathered through the shared fields. The window is held by reference and must outlive the object.
class TreeBenchmark {
public:
    TreeBenchmark(TarvikMainWindow& window, const QString& folder) : window_(window), folder_(folder) {}

    bool run();

private:
    // One record: the kind's own fields and the common ones.
    void write(QJsonObject record);
    bool phase(const QString& name, const std::function<bool()>& work);
    void tick();

    bool load();
    bool tool(const QString& name);
    bool exportSharedInputs();
    bool loadSharedPreprocessing();
    bool treeWorkflow();
    void setDtmSettings();
    void loadWorkflow(WorkflowGraph& graph, bool catalog);
    WorkflowGraph chainGraph();

    TarvikMainWindow& window_;
    QString folder_;
    QString mode_;
    int method_ = 0;
    QString source_;
    QString shared_;
    QFile log_;
    // Time since the last heartbeat or phase start. It must be started before the first restart(),
    // which run() sees to.
    QElapsedTimer uiClock_;
    // Longest stretch in milliseconds between two heartbeats, set back to 0 when a phase starts.
    qint64 largestGap_ = 0;
    // Texts of all boxes answered since the run began, one per line. It is not emptied between
    // phases, so a later record repeats the earlier texts.
    QString messages_;
    // Declared last and so destroyed first, before the fields its handler uses.
    QTimer heartbeat_;
};

// The common fields go in after the caller's and would replace any of the same name. They are read
// at the moment of writing, so the start and end records of a phase show the scene before and
// after it. Counts are cast to double because JSON numbers are held that way.
void TreeBenchmark::write(QJsonObject record)
{
    const QtSceneModel& scene = *window_.sceneModel;
    record.insert(QStringLiteral("mode"), mode_);
    record.insert(QStringLiteral("method"), method_);
    record.insert(QStringLiteral("points"), double(scene.points.size()));
    record.insert(QStringLiteral("trees"), double(scene.trees.size()));
    record.insert(QStringLiteral("chm_cols"), scene.chm.cols);
    record.insert(QStringLiteral("chm_rows"), scene.chm.rows);
    record.insert(QStringLiteral("chm_resolution"), double(scene.chm.cell_size));
    log_.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + "\n");
    // Flushed after each line, so a run that crashes still leaves the records up to its last step.
    log_.flush();
}

void TreeBenchmark::tick()
{
    // restart() returns the time since the last beat and starts anew. An idle GUI thread gives
    // about 100 ms, the timer's interval; a call that blocks it for 2500 ms shows up as roughly
    // that much.
    largestGap_ = std::max(largestGap_, uiClock_.restart());
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        messages_ += box->text() + QLatin1Char('\n');
        box->accept();
    }
}

// Returns what `work` returned. If it throws, no end record is written: the exception passes on to
// run(), which logs a failure record instead.
bool TreeBenchmark::phase(const QString& name, const std::function<bool()>& work)
{
    write({{QStringLiteral("phase"), name}, {QStringLiteral("event"), QStringLiteral("start")}});
    QElapsedTimer wall;
    wall.start();
    uiClock_.restart();
    largestGap_ = 0;
    const bool ok = work();
    // Counts the stretch since the last beat too. Work that never returns to the event loop for
    // 3000 ms gets no beat at all, and only this line records the 3000.
    largestGap_ = std::max(largestGap_, uiClock_.elapsed());
    write({{QStringLiteral("phase"), name},
           {QStringLiteral("event"), QStringLiteral("end")},
           {QStringLiteral("seconds"), double(wall.elapsed()) / 1000.0},
           {QStringLiteral("ok"), ok},
           {QStringLiteral("max_ui_gap_ms"), double(largestGap_)},
           {QStringLiteral("messages"), messages_}});
    return ok;
}

// Reads the header first, because both the shift and the point limit come from it. An unreadable
// file throws and ends the run; a count that differs from the header's returns false.
bool TreeBenchmark::load()
{
    LasFileInfo header;
    std::string error;
    if (!inspect_las_file(tarvikFsPath(source_), header, error))
        throw std::runtime_error(error);
    PointCloudLoadTransform transform;
    // Moves the lowest x and y to 0 and leaves z alone. With min_x 500000, a point at 500012.5 is
    // loaded as 12.5, and the world offset of 500000 below restores it.
    transform.shift_x = -header.min_x;
    transform.shift_y = -header.min_y;
    transform.shift_z = 0.0;
    transform.scale = 1.0;
    QtSceneModel& scene = *window_.sceneModel;
    scene.shiftX = -header.min_x;
    scene.shiftY = -header.min_y;
    scene.shiftZ = 0.0;
    scene.scale = 1.0;
    scene.worldOffsetX = header.min_x;
    scene.worldOffsetY = header.min_y;
    scene.worldOffsetZ = 0.0;
    scene.worldOffsetValid = true;
    // One entry for the single source: displayed, and an input of workflows.
    window_.sourceDisplayFlags.assign(1, true);
    window_.workflowInputSources.assign(1, true);
    // One more than the header's count, so nothing is thinned.
    if (!scene.load(tarvikFsPath(source_), header.point_count + 1, transform, error))
        throw std::runtime_error(error);
    return scene.points.size() == header.point_count;
}

bool TreeBenchmark::tool(const QString& name)
{
    // The phase carries the tool's name, so each tool has its own pair of records.
    return phase(name, [this, name] { return tarvikExecuteProcessingTool(window_, name, false, false); });
}

// The same method, cell size and thread count that chainGraph() gives its DTM node. Keep the two
// alike, or the standalone and workflow timings no longer compare.
void TreeBenchmark::setDtmSettings()
{
    DTMParams& dtm = window_.sceneModel->dtmParams;
    dtm.method = 4;
    dtm.resolution = 1.0f;
    dtm.threads = 4;
}

// Writes the results of the prepare mode for later runs. The writes are chained, so the first
// failure skips the rest, and the result is true only when the GeoTIFF, written last, succeeded.
// The four .bin names must match those in loadSharedPreprocessing().
bool TreeBenchmark::exportSharedInputs()
{
    const QtSceneModel& scene = *window_.sceneModel;
    const QDir shared(shared_);
    const auto file = [&shared](const char* name) { return tarvikFsPath(shared.filePath(QLatin1String(name))); };
    std::string error;
    bool tiff = false;
    if (write_stage_grid(file("dtm.bin"), scene.dtm) && write_stage_grid(file("chm.bin"), scene.chm) &&
        write_stage_points(file("points.bin"), scene.points) &&
        write_stage_floats(file("elevation.bin"), scene.pointElevations)) {
        if (export_classification_las(scene, file("normalized.las"), error, true, false)) {
            const HeightGrid& chm = scene.chm;
            tiff = tarvikWriteGeoTiff(file("chm.tif"), chm.cols, chm.rows, chm.origin_x, chm.origin_y, chm.cell_size,
                                      chm.values, chm.valid, scene.worldOffsetX, scene.worldOffsetY, error, 0.0, 1.0);
        }
    }
    // A record of its own, which falls between the start and end records of the export phase.
    if (!error.empty())
        write({{QStringLiteral("export_error"), QString::fromStdString(error)}});
    return tiff;
}

// Puts the stored results of a prepare run in place of the cloud just loaded, so that only the
// tree step is left to time. It needs the files of a run on the same source, since the readers are
// given the resident point count.
bool TreeBenchmark::loadSharedPreprocessing()
{
    QtSceneModel& scene = *window_.sceneModel;
    const QDir shared(shared_);
    const auto file = [&shared](const char* name) { return tarvikFsPath(shared.filePath(QLatin1String(name))); };
    // Taken before the scene's points are replaced; both per-point files are read against it.
    const std::uint64_t resident = scene.points.size();
    std::vector<Point> points;
    std::vector<float> elevations;
    if (!read_stage_points(file("points.bin"), points, resident) || !read_stage_grid(file("dtm.bin"), scene.dtm) ||
        !read_stage_grid(file("chm.bin"), scene.chm) || !read_stage_floats(file("elevation.bin"), elevations, resident))
        return false;
    scene.pointElevations = std::move(elevations);

    // Kept aside across clear() and put back below, so the stored points go with the shift that
    // load() used.
    const PointCloudLoadTransform transform = scene.transform;
    scene.clear();
    scene.points = std::move(points);
    scene.source_paths = {tarvikFsPath(source_)};
    scene.primary_path = tarvikFsPath(source_);
    scene.transform = transform;
    // The total, the extent and the colour flags describe the points, so they are renewed after
    // the vector is replaced.
    scene.point_total = scene.points.size();
    scene.update_extent();
    scene.update_colour_flags();

    // The points were stored after Height Normalization, and these flags mark the cloud as heights
    // above ground.
    scene.vertical_domain_hag = true;
    scene.heightAboveGroundCloud = true;
    // One entry per point in the same order. The mask is rebuilt from the classification, where 2
    // is the LAS code for ground.
    scene.groundMask.resize(scene.points.size());
    for (std::size_t i = 0; i < scene.points.size(); ++i)
        scene.groundMask[i] = scene.points[i].classification == 2 ? 1 : 0;
    return true;
}

bool TreeBenchmark::treeWorkflow()
{
    tarvikRunTarvikFlow(window_);
    if (!window_.workflowEditor)
        return false;
    const std::vector<WorkflowNode>& nodes = window_.workflowEditor->graph.nodes;
    // An empty graph must be ruled out first, because all_of is true for an empty range. A node in
    // the complete state but at 99 percent still fails the phase.
    return !nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [](const WorkflowNode& node) {
        return node.run_state == kCompleteState && node.progress >= 100.0f;
    });
}

// Passes the graph through a file and the editor, because treeWorkflow() judges the nodes of the
// editor's graph. Without an editor the file is written and nothing else happens.
void TreeBenchmark::loadWorkflow(WorkflowGraph& graph, bool catalog)
{
    const QString path = QDir(folder_).filePath(QStringLiteral("benchmark.tarvikflow"));
    std::string error;
    graph.save(tarvikFsPath(path), error);
    if (!window_.workflowEditor)
        return;
    window_.workflowEditor->loadFromFile(path);
    // Set after loading and found by visible text. `catalog` decides whether the run goes through
    // the Catalog; the report is always off, so it adds nothing to the timings.
    for (QAbstractButton* button : window_.workflowEditor->findChildren<QAbstractButton*>()) {
        if (button->text().contains(QStringLiteral("Run with Catalog")))
            button->setChecked(catalog);
        if (button->text().contains(QStringLiteral("Generate processing report")))
            button->setChecked(false);
    }
}

// Builds the full chain from input to trees, each node linked to the one before. Its settings
// decide what the catalog and full_tarvikflow modes measure.
WorkflowGraph TreeBenchmark::chainGraph()
{
    WorkflowGraph graph;
    const WorkflowTaskType kinds[] = {WorkflowTaskType::InputLas, WorkflowTaskType::GroundFiltering,
                                      WorkflowTaskType::Dtm,      WorkflowTaskType::HeightNormalization,
                                      WorkflowTaskType::Chm,      WorkflowTaskType::TreeDetection};
    // 0 stands for no node yet, so the first node is added without a link.
    std::uint32_t previous = 0;
    for (const WorkflowTaskType kind : kinds) {
        // The count is taken before the node is added, so the six nodes stand at x 0, 180, 360 and
        // so on up to 900.
        const std::uint32_t id = graph.add_node(kind, 180.0f * float(graph.nodes.size()), 0.0f);
        if (previous)
            graph.connect_first_compatible(previous, id);
        previous = id;
        // Looked up afresh in each pass, as adding a node can move the others in the vector. Only
        // the tree node shows its final product, and no node refreshes the views, which keeps
        // display work out of the timings.
        WorkflowNode& node = *graph.find_node(id);
        node.show_final_product = kind == WorkflowTaskType::TreeDetection;
        node.show_tile_products = false;
        node.refresh_views = false;
        switch (kind) {
        case WorkflowTaskType::GroundFiltering:
            node.method = 0;
            node.resolution = 20.0;
            break;
        case WorkflowTaskType::Dtm:
            node.method = 4;
            // The cell size is held twice, on the node and in its DTM settings, and both must
            // agree.
            node.resolution = 1.0;
            node.dtm.resolution = 1.0f;
            node.dtm.threads = 4;
            break;
        case WorkflowTaskType::Chm:
            node.chm_method = "p2r-subcircle";
            node.resolution = 1.0;
            node.subcircle_radius = 0.5;
            break;
        case WorkflowTaskType::TreeDetection:
            node.method = method_;
            break;
        default:
            break;
        }
    }
    return graph;
}

// Returns false when the log cannot be opened, a required phase fails or an exception is caught.
// Only a run that reaches its end writes the complete record, so its absence marks a run cut
// short.
bool TreeBenchmark::run()
{
    mode_ = qEnvironmentVariable("TARVIK_TREE_BENCHMARK");
    bool number = false;
    method_ = qEnvironmentVariable("TARVIK_TREE_METHOD").toInt(&number);
    // An unset or non-numeric variable selects method 0.
    if (!number)
        method_ = 0;
    source_ = qEnvironmentVariable("TARVIK_TREE_SOURCE");
    shared_ = qEnvironmentVariable("TARVIK_TREE_SHARED");
    if (!shared_.isEmpty())
        QDir().mkpath(shared_);

    log_.setFileName(QDir(folder_).filePath(QStringLiteral("timings.jsonl")));
    if (!log_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;

    // An autosave during a phase would be counted in its time.
    if (window_.autosaveTimer)
        window_.autosaveTimer->stop();
    window_.projectFilePath = QDir(folder_).filePath(QStringLiteral("benchmark.tarvk"));
    window_.sceneModel->pointCloudVisible = false;

    // Started before the heartbeat and the first phase, because both call restart(), which needs a
    // running timer.
    uiClock_.start();
    largestGap_ = 0;
    messages_.clear();
    heartbeat_.setInterval(100);
    QObject::connect(&heartbeat_, &QTimer::timeout, [this] { tick(); });
    heartbeat_.start();

    try {
        // Every mode needs the loaded cloud, so a failed load ends the run.
        if (!phase(QStringLiteral("load"), [this] { return load(); }))
            return false;

        // Each tool works on the result of the one before, so the first failure ends the run, and
        // the export happens only after all four.
        if (mode_ == QLatin1String("prepare")) {
            setDtmSettings();
            for (const char* name : {"Ground Filtering", "DTM", "Height Normalization", "CHM"})
                if (!tool(QString::fromLatin1(name)))
                    return false;
            if (!phase(QStringLiteral("export_shared_inputs"), [this] { return exportSharedInputs(); }))
                return false;
        } else if (mode_ == QLatin1String("standalone") || mode_ == QLatin1String("tarvikflow")) {
            // Both modes start from the stored preprocessing and differ only in how the tree step
            // is called, as a tool or as a workflow, so their times can be compared.
            if (!phase(QStringLiteral("load_shared_preprocessing"), [this] { return loadSharedPreprocessing(); }))
                return false;
            if (mode_ == QLatin1String("standalone")) {
                // The tool call has no method argument, so the method travels through this pending
                // request. It is put back to -1 afterwards, so the choice does not carry over to a
                // later call.
                tarvikPendingTreeRequest().method = method_;
                phase(QStringLiteral("tree_tool"), [this] {
                    return tarvikExecuteProcessingTool(window_, QStringLiteral("Individual Tree Detection & Extraction"),
                                                       false, false);
                });
                tarvikPendingTreeRequest().method = -1;
            } else {
                WorkflowGraph graph;
                const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0.0f, 0.0f);
                const std::uint32_t trees = graph.add_node(WorkflowTaskType::TreeDetection, 220.0f, 0.0f);
                graph.connect_first_compatible(input, trees);
                graph.find_node(trees)->method = method_;
                graph.find_node(trees)->show_final_product = true;
                loadWorkflow(graph, false);
                phase(QStringLiteral("tree_workflow"), [this] { return treeWorkflow(); });
            }
        } else if (mode_ == QLatin1String("full_standalone")) {
            setDtmSettings();
            window_.sceneModel->normalizationMethod = 0;
            // The outer phase times the whole chain, while each tool() call inside it adds its own
            // pair of records. The first failing tool ends the chain.
            phase(QStringLiteral("full_pipeline"), [this] {
                for (const char* name : {"Ground Filtering", "DTM", "Height Normalization", "CHM",
                                         "Individual Tree Detection & Extraction"}) {
                    tarvikPendingTreeRequest().method = method_;
                    if (!tool(QString::fromLatin1(name)))
                        return false;
                }
                tarvikPendingTreeRequest().method = -1;
                return true;
            });
        } else if (mode_ == QLatin1String("catalog") || mode_ == QLatin1String("full_tarvikflow")) {
            // Both modes run the same chain. They differ in the Catalog button, the extra
            // plan-building phase and the name of the timed phase.
            const bool catalog = mode_ == QLatin1String("catalog");
            WorkflowGraph graph = chainGraph();
            loadWorkflow(graph, catalog);
            // Fixes the tiling so that runs are comparable: tiles of 500 with a buffer of 30. The
            // automatic buffer is switched off so that the manual value counts, and resume is off
            // so that no earlier results are taken over.
            if (CatalogWindow* panel = window_.catalogPanel) {
                if (panel->tileSizeBox)
                    panel->tileSizeBox->setValue(500.0);
                if (panel->autoBufferCheck)
                    panel->autoBufferCheck->setChecked(false);
                if (panel->manualBufferBox)
                    panel->manualBufferBox->setValue(30.0);
                if (panel->resumeCheck)
                    panel->resumeCheck->setChecked(false);
                if (panel->workspaceEdit)
                    panel->workspaceEdit->setText(QDir(folder_).filePath(QStringLiteral("catalog")));
            }
            if (catalog) {
                // The plan is built before the workflow that uses it and is timed apart. The phase
                // counts as passed when at least one tile holds points.
                phase(QStringLiteral("catalog_build"), [this] {
                    window_.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
                    return std::any_of(window_.catalogPlan.tiles.begin(), window_.catalogPlan.tiles.end(),
                                       [](const CatalogPlanTile& tile) { return tile.points > 0; });
                });
            }
            // Without the Catalog the phase has the same name as in full_standalone, so the two
            // modes can be compared directly in the logs.
            phase(catalog ? QStringLiteral("catalog_workflow") : QStringLiteral("full_pipeline"),
                  [this] { return treeWorkflow(); });
        } else {
            // Thrown inside the try block, so an unknown mode ends as a failure record, after the
            // load phase has already been logged.
            throw std::runtime_error("Unknown benchmark mode");
        }
    } catch (const std::exception& error) {
        // Stopped before the record is written, so no further beat changes the shared fields.
        heartbeat_.stop();
        write({{QStringLiteral("event"), QStringLiteral("failure")},
               {QStringLiteral("error"), QString::fromUtf8(error.what())}});
        return false;
    }

    heartbeat_.stop();
    if (window_.autosaveTimer)
        window_.autosaveTimer->stop();
    write({{QStringLiteral("event"), QStringLiteral("complete")}, {QStringLiteral("messages"), messages_}});
    return true;
}

} // namespace

bool tarvikRunTreeBenchmark(TarvikMainWindow& window, const QString& folder)
{
    // Lives only for this call; its destruction closes the log and ends the heartbeat.
    TreeBenchmark benchmark(window, folder);
    return benchmark.run();
}

} // namespace tarvik
