/*
 * Runs one benchmark of tree detection on a single point cloud and logs every step as a line of
 * JSON. The mode read from the environment selects a path after the source is loaded: prepare and
 * save the inputs, reuse saved inputs for detection alone, or run the whole chain as tools or as a
 * workflow. Each step goes through phase(), which writes a start and an end record around the
 * work, while a timer measures how long the event loop was blocked and accepts message boxes. All
 * steps work on the window's own scene, so their order matters: load() must come first, and the
 * saved inputs must exist before they are reused.
 */
#include "selfcheck/ui_regression_tree_benchmark.h"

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
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/stage_files.h"
#include "catalog_ui/catalog_panel.h"
#include "editor/flow_editor.h"
#include "pointcloud/las_export.h"
#include "pointcloud/las_loading.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "terrain/geotiff_writer.h"
#include "tools/run_frame.h"
#include "tools/tree_detection_tool.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

const QString kTreeTool = QStringLiteral("Individual Tree Detection & Extraction");

// A node run that finished: complete with its progress at 100.
bool graphCompleted(const WorkflowGraph& graph)
{
    // An empty graph passes this loop and counts as completed, so treeWorkflow() tests for nodes
    // before it asks.
    for (const WorkflowNode& node : graph.nodes)
        if (node.run_state != 3 || node.progress < 100.0f)
            return false;
    return true;
}

// Ticks or unticks every button of the editor whose text contains `text`.
void setEditorButtons(TarvikFlowEditor& editor, const QString& text, bool on)
{
    // The search covers nested children too, and a match on part of the text is enough. When no
    // button matches, nothing changes and nothing is reported.
    for (QAbstractButton* button : editor.findChildren<QAbstractButton*>())
        if (button->isCheckable() && button->text().contains(text, Qt::CaseSensitive))
            button->setChecked(on);
}

// Holds the state of one run. The scene is a reference into the window, so the window and its
// scene model must outlive this object, and whatever a step changes in the scene stays there for
// the next step.
class TreeBenchmark {
public:
    TreeBenchmark(TarvikMainWindow& window, const QString& folder)
        : window_(window), scene_(*window.sceneModel), folder_(folder)
    {
    }

    // The tree-method override is process-wide here, not the window's: it
    // must not outlive the window the mode ran on.
    ~TreeBenchmark() { setTreeOverride(-1); }
    // The destructor clears a process-wide setting and the heartbeat callback holds this object's
    // address, so a second copy would clear the override under a running benchmark.
    TreeBenchmark(const TreeBenchmark&) = delete;
    TreeBenchmark& operator=(const TreeBenchmark&) = delete;

    bool run();

private:
    // --- records ---
    QJsonObject common() const
    {
        // The values are taken at the moment of writing. The start record of "load" therefore
        // shows the point count from before the load and its end record the count after it.
        QJsonObject o;
        o.insert(QStringLiteral("mode"), mode_);
        o.insert(QStringLiteral("method"), method_);
        o.insert(QStringLiteral("points"), static_cast<double>(scene_.points.size()));
        o.insert(QStringLiteral("trees"), static_cast<double>(scene_.trees.size()));
        o.insert(QStringLiteral("chm_cols"), scene_.chm.cols);
        o.insert(QStringLiteral("chm_rows"), scene_.chm.rows);
        o.insert(QStringLiteral("chm_resolution"), static_cast<double>(scene_.chm.cell_size));
        return o;
    }
    void write(QJsonObject record)
    {
        // The common fields go in last and replace equal keys of the record, so a caller cannot
        // use "mode", "method", "points" or "trees" for something else.
        const QJsonObject base = common();
        for (auto it = base.begin(); it != base.end(); ++it)
            record.insert(it.key(), it.value());
        log_.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
        log_.write("\n");
        // Flushing after each line keeps the finished records in the file when a later phase
        // brings the process down.
        log_.flush();
    }

    // --- heartbeat and phases ---
    void tick()
    {
        // restart() returns the milliseconds since the previous tick. With a 100 ms timer an idle
        // loop gives about 100; work that holds the loop for 2.5 s shows up as about 2500 at the
        // next tick.
        largestGap_ = std::max(largestGap_, uiClock_.restart());
        // A modal box runs its own event loop, in which the heartbeat still fires. Accepting the
        // box here lets an unattended run go on, and its text is kept for the log.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            messages_ += box->text() + QLatin1Char('\n');
            box->accept();
        }
    }
    bool phase(const QString& name, const std::function<bool()>& work)
    {
        // Written before the work begins, so a phase that crashes or throws leaves a start record
        // without an end record, which tells where the run stopped.
        write({{QStringLiteral("phase"), name}, {QStringLiteral("event"), QStringLiteral("start")}});
        QElapsedTimer wall;
        wall.start();
        uiClock_.restart();
        largestGap_ = 0;
        const bool ok = work();
        // Adds the stretch since the last tick. Work that never returns to the event loop gets no
        // tick at all, and without this line its gap would be logged as 0.
        largestGap_ = std::max(largestGap_, uiClock_.elapsed());
        // The messages are cleared once per run and not per phase, so an end record also carries
        // the boxes accepted in earlier phases.
        write({{QStringLiteral("phase"), name},
               {QStringLiteral("event"), QStringLiteral("end")},
               {QStringLiteral("seconds"), static_cast<double>(wall.elapsed()) / 1000.0},
               {QStringLiteral("ok"), ok},
               {QStringLiteral("max_ui_gap_ms"), static_cast<double>(largestGap_)},
               {QStringLiteral("messages"), messages_}});
        return ok;
    }
    bool tool(const QString& name)
    {
        return tarvikExecuteProcessingTool(window_, name, false, false);
    }
    // The value -1 stands for no override; a tool run started while another value is set is meant
    // to use that method.
    void setTreeOverride(int method) { tarvikPendingTreeRequest().method = method; }

    // --- steps ---
    bool load();
    bool prepare();
    bool exportSharedInputs();
    bool loadSharedPreprocessing();
    void standalone();
    void tarvikflow();
    void fullStandalone();
    void catalogChain();
    bool loadWorkflow(const WorkflowGraph& graph, bool withCatalog);
    bool treeWorkflow();
    void setDtmToolSettings()
    {
        scene_.dtmParams.method = 4;
        scene_.dtmParams.resolution = 1.0f;
        scene_.dtmParams.threads = 4;
    }
    std::filesystem::path shared(const char* name) const
    {
        return tarvikFsPath(QDir(shared_).filePath(QLatin1String(name)));
    }

    TarvikMainWindow& window_;
    QtSceneModel& scene_;
    QString folder_;
    QString mode_;
    int method_ = 0;
    QString source_;
    QString shared_;
    QFile log_;
    QElapsedTimer uiClock_;
    // Milliseconds, reset at the start of a phase and raised by both tick() and the end of
    // phase().
    qint64 largestGap_ = 0;
    QString messages_;
    QTimer heartbeat_;
};

bool TreeBenchmark::load()
{
    LasFileInfo header;
    std::string error;
    if (!inspect_las_file(tarvikFsPath(source_), header, error))
        throw std::runtime_error(error.empty() ? "The benchmark source cannot be read." : error);
    PointCloudLoadTransform transform;
    // Moves the cloud's lower left corner to the origin, which keeps the stored coordinates small.
    // With a header min_x of 500000 the shift is -500000 and the world offset below is +500000, so
    // the two cancel out when results are placed in world coordinates. Heights are left unshifted.
    transform.shift_x = -header.min_x;
    transform.shift_y = -header.min_y;
    transform.shift_z = 0.0;
    transform.scale = 1.0;
    scene_.shiftX = transform.shift_x;
    scene_.shiftY = transform.shift_y;
    scene_.shiftZ = 0.0;
    scene_.scale = 1.0;
    scene_.worldOffsetX = header.min_x;
    scene_.worldOffsetY = header.min_y;
    scene_.worldOffsetZ = 0.0;
    scene_.worldOffsetValid = true;
    window_.sourceDisplayFlags = {true};
    window_.workflowInputSources = {true};
    // The number passed is one above the header's count, so a file with more points than it
    // declares is noticed. For a header count of 1000 the value is 1001, and only a scene of 1000
    // points makes the phase succeed.
    if (!scene_.load(tarvikFsPath(source_), header.point_count + 1, transform, error))
        throw std::runtime_error(error.empty() ? "The benchmark source could not be loaded." : error);
    return scene_.points.size() == header.point_count;
}

bool TreeBenchmark::prepare()
{
    setDtmToolSettings();
    // Each tool builds on the products its predecessors left in the scene, so the order is fixed
    // and the first failure ends the preparation before anything is exported.
    for (const QString& name : {QStringLiteral("Ground Filtering"), QStringLiteral("DTM"),
                                QStringLiteral("Height Normalization"), QStringLiteral("CHM")})
        if (!phase(name, [&] { return tool(name); }))
            return false;
    return phase(QStringLiteral("export_shared_inputs"), [this] { return exportSharedInputs(); });
}

bool TreeBenchmark::exportSharedInputs()
{
    // Without a named folder the inputs would land in the working directory.
    if (shared_.isEmpty()) {
        write({{QStringLiteral("export_error"), QStringLiteral("TARVIK_TREE_SHARED names no folder for the shared inputs.")}});
        return false;
    }
    QString error;
    // The chain stops at the first file that fails, so files after it may be absent or left from
    // an earlier run.
    bool written = write_stage_grid(shared("dtm.bin"), scene_.dtm) && write_stage_grid(shared("chm.bin"), scene_.chm) &&
                   write_stage_points(shared("points.bin"), scene_.points) &&
                   write_stage_floats(shared("elevation.bin"), scene_.pointElevations);
    if (!written)
        error = QStringLiteral("The shared inputs could not be written to ") + shared_;
    bool tif = false;
    if (written) {
        std::string lasError;
        if (!export_classification_las(scene_, shared("normalized.las"), lasError, true, false)) {
            error = QString::fromStdString(lasError);
        } else {
            std::string tifError;
            tif = tarvikWriteGeoTiff(shared("chm.tif"), scene_.chm.cols, scene_.chm.rows, scene_.chm.origin_x,
                                     scene_.chm.origin_y, scene_.chm.cell_size, scene_.chm.values, scene_.chm.valid,
                                     scene_.worldOffsetX, scene_.worldOffsetY, tifError, 0.0, 1.0, 1.0, {},
                                     window_.crsOfFile(source_).toStdString());
            if (!tif)
                error = QString::fromStdString(tifError);
        }
    }
    if (!error.isEmpty())
        write({{QStringLiteral("export_error"), error}});
    // The GeoTIFF is written last and only after the other files succeeded, so this one flag
    // answers for the whole export.
    return tif;
}

bool TreeBenchmark::loadSharedPreprocessing()
{
    // Taken from the source that load() has just read. Both per-point files are read with this
    // count, because points and elevations must match one to one.
    const std::uint64_t resident = scene_.points.size();
    if (shared_.isEmpty())
        return false;
    std::vector<Point> points;
    // Read into a local vector first, so the scene keeps its loaded points when this file cannot
    // be read.
    if (!read_stage_points(shared("points.bin"), points, resident))
        return false;
    if (!read_stage_grid(shared("dtm.bin"), scene_.dtm) || !read_stage_grid(shared("chm.bin"), scene_.chm))
        return false;
    std::vector<float> elevations;
    if (!read_stage_floats(shared("elevation.bin"), elevations, resident))
        return false;
    scene_.pointElevations = std::move(elevations);

    // Copied by value before clear(), since the saved points are in the local coordinates that
    // load() set up and need the same transform afterwards.
    const PointCloudLoadTransform transform = scene_.transform;
    scene_.clear();
    scene_.points = std::move(points);
    scene_.source_paths = {tarvikFsPath(source_)};
    scene_.primary_path = tarvikFsPath(source_);
    scene_.transform = transform;
    scene_.point_total = scene_.points.size();
    scene_.update_extent();
    scene_.update_colour_flags();

    // The saved points come from after height normalization, so the scene has to be told that its
    // vertical values are heights above ground and not elevations.
    scene_.set_vertical_domain_hag(true);
    scene_.heightAboveGroundCloud = true;
    // Rebuilds the mask from the classes, as it is not among the saved files. Class 2 is ground in
    // the LAS standard, so the classes 2, 5, 2 give 1, 0, 1.
    scene_.groundMask.resize(scene_.points.size());
    for (std::size_t i = 0; i < scene_.points.size(); ++i)
        scene_.groundMask[i] = scene_.points[i].classification == 2 ? 1 : 0;
    return true;
}

void TreeBenchmark::standalone()
{
    // Set outside the phase, so that the timed part holds the tool run alone.
    setTreeOverride(method_);
    phase(QStringLiteral("tree_tool"), [this] { return tool(kTreeTool); });
    setTreeOverride(-1);
}

bool TreeBenchmark::loadWorkflow(const WorkflowGraph& graph, bool withCatalog)
{
    // The graph takes the way through a file, so the editor loads it as it would load a saved
    // workflow.
    const QString path = QDir(folder_).filePath(QStringLiteral("benchmark.tarvikflow"));
    std::string error;
    graph.save(tarvikFsPath(path), error); // a save error shows as a failed load below
    TarvikFlowEditor* editor = window_.workflowEditor;
    if (!editor)
        return false;
    const bool loaded = editor->loadFromFile(path);
    // The buttons are set after the load, which makes these values the ones the run starts with.
    // The report is switched off to keep its cost out of the timing.
    setEditorButtons(*editor, QStringLiteral("Run with Catalog"), withCatalog);
    setEditorButtons(*editor, QStringLiteral("Generate processing report"), false);
    return loaded;
}

bool TreeBenchmark::treeWorkflow()
{
    // value() gives an empty function when the command is not registered, and the workflow is then
    // started directly.
    if (const auto command = window_.windowCommands.value(QStringLiteral("runTarvikFlow")))
        command();
    else
        tarvikRunTarvikFlow(window_);
    // The outcome is read from the node states as soon as the call returns, so the call has to
    // last until the workflow has ended.
    return window_.workflowEditor && !window_.workflowEditor->graph.nodes.empty() &&
           graphCompleted(window_.workflowEditor->graph);
}

void TreeBenchmark::tarvikflow()
{
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0.0f, 0.0f);
    // The workflow holds only input and detection, because the heights and the CHM are already in
    // the scene from the saved inputs.
    const std::uint32_t trees = graph.add_node(WorkflowTaskType::TreeDetection, 220.0f, 0.0f);
    graph.connect_first_compatible(input, trees);
    if (WorkflowNode* node = graph.find_node(trees)) {
        // The method is stored on the node and in its detection settings; both have to carry the
        // same number.
        node->method = method_;
        node->tree_detection.method = method_;
        node->show_final_product = true;
    }
    loadWorkflow(graph, false);
    phase(QStringLiteral("tree_workflow"), [this] { return treeWorkflow(); });
}

void TreeBenchmark::fullStandalone()
{
    setDtmToolSettings();
    scene_.normalizationMethod = 0;
    // Phases nest here. A full success gives twelve records: the outer start, five pairs of start
    // and end, and the outer end. If the DTM fails, the inner loop stops and six records remain.
    phase(QStringLiteral("full_pipeline"), [this] {
        for (const QString& name : {QStringLiteral("Ground Filtering"), QStringLiteral("DTM"),
                                    QStringLiteral("Height Normalization"), QStringLiteral("CHM"), kTreeTool}) {
            const bool ok = phase(name, [&] {
                // Set anew before each tool, so the detection at the end finds the override
                // whatever an earlier tool did to it.
                setTreeOverride(method_);
                return tool(name);
            });
            if (!ok)
                return false;
        }
        setTreeOverride(-1);
        return true;
    });
}

void TreeBenchmark::catalogChain()
{
    WorkflowGraph graph;
    const WorkflowTaskType chain[] = {WorkflowTaskType::InputLas, WorkflowTaskType::GroundFiltering,
                                      WorkflowTaskType::Dtm,      WorkflowTaskType::HeightNormalization,
                                      WorkflowTaskType::Chm,      WorkflowTaskType::TreeDetection};
    // Zero means that there is no previous node yet, which keeps the first node from being linked.
    std::uint32_t previous = 0;
    std::uint32_t ids[6] = {};
    std::size_t added = 0;
    for (const WorkflowTaskType type : chain) {
        // Uses the node count before the new node is added, so the nodes stand at 0, 180, 360 and
        // so on up to 900.
        const float x = 180.0f * static_cast<float>(graph.nodes.size());
        const std::uint32_t id = graph.add_node(type, x, 0.0f);
        if (previous != 0)
            graph.connect_first_compatible(previous, id);
        previous = id;
        ids[added++] = id;
        // Looked up again on each pass, because a reference kept from an earlier pass could dangle
        // once add_node() makes the node list grow.
        WorkflowNode& node = *graph.find_node(id);
        node.show_final_product = type == WorkflowTaskType::TreeDetection;
        node.show_tile_products = false;
        node.refresh_views = false;
        switch (type) {
        case WorkflowTaskType::GroundFiltering:
            node.method = 0;
            node.ground.algorithm = 0;
            node.resolution = 20.0;
            break;
        case WorkflowTaskType::Dtm:
            // The same method, resolution and thread count as in setDtmToolSettings(), so that
            // tool runs and workflow runs stay comparable. Change both places together.
            node.method = 4;
            node.resolution = 1.0;
            node.dtm.method = 4;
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
            node.tree_detection.method = method_;
            break;
        default:
            break;
        }
    }
    // The chain's links give Height Normalization only the DTM and tree
    // detection only the CHM; the points they work on come from the node that
    // has them, as a user wires the chain, or the workflow would not validate.
    graph.connect(ids[1], ids[3], "cloud");
    graph.connect(ids[3], ids[5], "cloud");
    const bool catalog = mode_ == QLatin1String("catalog");
    loadWorkflow(graph, catalog);

    // Fixed tile settings make runs comparable. The automatic buffer is turned off so that the
    // manual 30 applies, and resuming is turned off so that tiles of an earlier run are not taken
    // over.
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
        // Planning is timed apart from the workflow, and the phase counts as successful when at
        // least one tile holds points.
        phase(QStringLiteral("catalog_build"), [this] {
            tarvikBuildCatalogPlan(window_);
            return std::any_of(window_.catalogPlan.tiles.begin(), window_.catalogPlan.tiles.end(),
                               [](const CatalogPlanTile& tile) { return tile.points > 0; });
        });
    }
    phase(catalog ? QStringLiteral("catalog_workflow") : QStringLiteral("full_pipeline"),
          [this] { return treeWorkflow(); });
}

bool TreeBenchmark::run()
{
    mode_ = qEnvironmentVariable("TARVIK_TREE_BENCHMARK");
    bool number = false;
    method_ = qEnvironmentVariable("TARVIK_TREE_METHOD").trimmed().toInt(&number);
    // A missing or malformed number selects method 0; surrounding blanks are allowed, so " 3 "
    // gives 3.
    if (!number)
        method_ = 0;
    source_ = qEnvironmentVariable("TARVIK_TREE_SOURCE");
    shared_ = qEnvironmentVariable("TARVIK_TREE_SHARED");
    if (!shared_.isEmpty())
        QDir().mkpath(shared_);

    log_.setFileName(QDir(folder_).filePath(QStringLiteral("timings.jsonl")));
    // Truncating leaves only the records of this run. The log is opened before any phase because
    // phase() writes to it at once.
    if (!log_.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return false;

    // An autosave in the middle of a phase would be counted in its time. The timer is stopped
    // again at the end in case a step started it.
    if (window_.autosaveTimer)
        window_.autosaveTimer->stop();
    window_.projectFilePath = QDir(folder_).filePath(QStringLiteral("benchmark.tarvk"));
    scene_.pointCloudVisible = false;

    // The clock must run before the heartbeat starts, as tick() restarts it and that needs a
    // started clock.
    uiClock_.start();
    largestGap_ = 0;
    messages_.clear();
    heartbeat_.setInterval(100);
    QObject::connect(&heartbeat_, &QTimer::timeout, [this] { tick(); });
    heartbeat_.start();

    try {
        if (!phase(QStringLiteral("load"), [this] { return load(); })) {
            heartbeat_.stop();
            return false;
        }
        if (mode_ == QLatin1String("prepare")) {
            if (!prepare()) {
                heartbeat_.stop();
                return false;
            }
        } else if (mode_ == QLatin1String("standalone") || mode_ == QLatin1String("tarvikflow")) {
            if (!phase(QStringLiteral("load_shared_preprocessing"), [this] { return loadSharedPreprocessing(); })) {
                heartbeat_.stop();
                return false;
            }
            if (mode_ == QLatin1String("standalone"))
                standalone();
            else
                tarvikflow();
        } else if (mode_ == QLatin1String("full_standalone")) {
            fullStandalone();
        } else if (mode_ == QLatin1String("catalog") || mode_ == QLatin1String("full_tarvikflow")) {
            catalogChain();
        } else {
            // Reached only after the source was loaded, so the log of an unknown mode holds the
            // load records followed by the failure record.
            throw std::runtime_error("Unknown benchmark mode");
        }
    } catch (const std::exception& error) {
        heartbeat_.stop();
        // A phase that throws skips its own end record, so this line is the one that closes the
        // log and carries the reason.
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

bool tarvikRunTreeBenchmarkMode(TarvikMainWindow& window, const QString& folder)
{
    // The object lives for this call only, so its destructor resets the tree override on every
    // return path, early failures included.
    TreeBenchmark benchmark(window, folder);
    return benchmark.run();
}

} // namespace tarvik
