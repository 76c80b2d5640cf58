/*
 * Runs the editor's workflow graph in memory, node by node, on the resident points of the window's
 * scene. A request passes the re-entry guards and the error frame, then the steps: validation,
 * node order, source selection, completeness of the points, grid checks, engine setup, the node
 * loop, and the closing save and report. A FlowRun carries the state between the helpers, while
 * the WorkflowRunSession keeps what outlives a run, such as the signatures on which reuse rests.
 * Events are handled while engines work, so flags and scope objects guard the shared scene and
 * restore it at the end.
 */
#include "flow_run/workflow_run.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QCheckBox>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "editor/flow_editor.h"
#include "pointcloud/las_loading.h"
#include "report/report_text.h"
#include "runtime/crash_report.h"
#include "runtime/log.h"
#include "scene/raster_product_layers.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "scene/source_subset_scope.h"
#include "tools/geometry_voxel_run.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tree_detection_tool.h"
#include "runtime/platform.h"
#include "flow_run/stage_snapshot_figures.h"
#include "flow_run/workflow_report_products.h"
#include "flow_run/workflow_run_rules.h"
#include "flow_run/workflow_tool_nodes.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/tree_id_painting.h"
#include "workflow/result_signatures.h"
#include "workflow/terrain_node_run.h"

namespace tarvik {
namespace {

const QString kFlow = QStringLiteral("TarvikFlow");

void setStopEnabled(TarvikMainWindow& window, bool on)
{
    if (window.stopAction)
        window.stopAction->setEnabled(on);
}

// Handlers run inside this call, a press of Stop included, so a caller has to read flags and look
// up objects again afterwards. The limit bounds the time spent while more events are waiting.
void pumpEvents(int ms) { QCoreApplication::processEvents(QEventLoop::AllEvents, ms); }

// The hook is empty until an editor is connected, and calling an empty std::function would throw.
void repaintGraph(WorkflowRunSession& session)
{
    if (session.editor.repaintGraph)
        session.editor.repaintGraph();
}

// Asked again at each use, so a change of the setting can take effect between two nodes of a
// running workflow. Without an editor hook the answer is no.
bool reportOn(TarvikMainWindow& window)
{
    const WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
    return editor.reportAfterRun && editor.reportAfterRun();
}

// The members go in by position, so their order has to follow the one TerrainScene expects.
TerrainScene terrainSceneOf(QtSceneModel& scene)
{
    return TerrainScene{scene,           scene.pointElevations, scene.groundMask,
                        scene.groundPointCount, scene.dtm,      scene.dtmParams,
                        scene.chm,       scene.heightAboveGroundCloud, scene.normalizedDisplay};
}

// Decides the route in runNodeStep: these kinds go to runTerrainNode, the others to
// tarvikRunWorkflowToolNode.
bool isSharedEngineKind(WorkflowTaskType t)
{
    return t == WorkflowTaskType::GroundFiltering || is_dtm_task(t) || is_height_normalization_task(t) ||
           is_chm_task(t);
}

// Input kinds have no step to run; the node loop hands them to handInputNode, which marks them
// done.
bool isInputKind(WorkflowTaskType t)
{
    return t == WorkflowTaskType::InputLas || t == WorkflowTaskType::InputVector ||
           t == WorkflowTaskType::InputRaster || t == WorkflowTaskType::InputFieldTable ||
           t == WorkflowTaskType::InputProduct;
}

// One byte per point, 1 for the points of LAS class 2 (ground); `count`
// takes their number.
std::vector<std::uint8_t> classTwoMask(const std::vector<Point>& points, std::uint64_t& count)
{
    std::vector<std::uint8_t> mask(points.size());
    count = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        mask[i] = points[i].classification == 2 ? 1 : 0;
        count += mask[i];
    }
    return mask;
}

// Everything one in-memory run carries from the preparation to the end.
struct FlowRun {
    FlowRun(TarvikMainWindow& w, WorkflowRunSession& s, QtSceneModel& sc, WorkflowGraph& g)
        : window(w), session(s), scene(sc), graph(g)
    {
    }

    TarvikMainWindow& window;
    WorkflowRunSession& session;
    QtSceneModel& scene;
    WorkflowGraph& graph;
    // Node ids in topological order, so a node comes after the nodes it draws on.
    std::vector<std::uint32_t> order;
    // Sum of the point counts in the source headers, against which the loaded points are checked.
    // For a streamed selection it briefly holds the count of the whole collection and is then set
    // back to 0.
    std::uint64_t expectedTotal = 0;
    // The infinite start values let the first header set both ends. If no header was read they
    // stay infinite, which the grid check recognises with isfinite.
    double sourceMinZ = std::numeric_limits<double>::infinity();
    double sourceMaxZ = -std::numeric_limits<double>::infinity();
    SharedEngineState state;
    DTMParams dtmParams;
    // Keyed by the node id as a signed number, whereas the session's map uses the unsigned id;
    // lookups here therefore need the cast.
    std::unordered_map<std::int32_t, std::string> signatures;
    // True when a completed normalisation still has its old signature; the input node's step is
    // told so and can leave the heights in place.
    bool normalizationReusable = false;
    // Read by the destructor of SelectedSources, which passes it to the merge, so it has to be set
    // before that scope closes.
    bool succeeded = false;
    // Empty until prepareEngine fills it. The node steps dereference it without a test, so they
    // must come after that call.
    std::optional<NodeProgressReporter> reporter;
    // The DTM and CHM files this run wrote, by kind ("DTM", "CHM"): the only
    // files a product layer is read back from.
    std::map<QString, QString> writtenProducts;

    // Ends the run at a refusal: the Stop action goes off and the box shows.
    void refuse(QMessageBox::Icon icon, const QString& title, const QString& text)
    {
        setStopEnabled(window, false);
        log(tarvikFlowRefusalLine(title, text));
        QMessageBox box(icon, title, text, QMessageBox::Ok, &window);
        box.exec();
    }
    void log(const QString& line) { window.appendLog(line); }
};

void refuseWarning(FlowRun& run, const QString& title, const QString& text)
{
    run.refuse(QMessageBox::Warning, title, text);
}
void refuseCritical(FlowRun& run, const QString& title, const QString& text)
{
    run.refuse(QMessageBox::Critical, title, text);
}

// Reads the DTM or CHM this run wrote back into the scene, so the layer is
// drawn from the file's own grid and values. Only the run's own product is
// considered: a folder of earlier Catalog runs may hold unrelated rasters of
// the same name.
void readProductsBack(FlowRun& run, const char* lineFormat)
{
    for (const QString& kind : {QStringLiteral("DTM"), QStringLiteral("CHM")}) {
        const bool dtm = kind == QLatin1String("DTM");
        // A layer with a path is already backed by a file, so a second call passes over what an
        // earlier one has read back.
        auto layer = std::find_if(run.scene.rasters.begin(), run.scene.rasters.end(), [&](const RasterLayerRecord& r) {
            return r.path.isEmpty() && (dtm ? r.role == QLatin1String("Terrain") : r.isChm);
        });
        if (layer == run.scene.rasters.end())
            continue;
        const auto written = run.writtenProducts.find(kind);
        // No entry means that this run wrote no such file, or that the step writing it has not
        // finished.
        if (written == run.writtenProducts.end() || !QFileInfo::exists(written->second))
            continue;
        const QString file = written->second;
        // An index is kept because adding a layer may reallocate or change the vector, which would
        // leave the iterator dangling. The size is tested again before use for the same reason.
        const std::size_t index = static_cast<std::size_t>(layer - run.scene.rasters.begin());
        run.log(QString::fromLatin1(lineFormat).arg(kind, file));
        if (run.window.addGeoTiffLayer(file, kind) && index < run.scene.rasters.size())
            run.scene.rasters[index].path = file;
    }
}

// The scene update of a terrain node that the GUI adds to the engine's.
void publishTerrainNode(FlowRun& run, const WorkflowNode& node)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = run.scene;
    // The flag governs the refresh of the layer tree; the layers themselves are replaced in either
    // case.
    const bool display = node.show_final_product;
    if (node.type == WorkflowTaskType::GroundFiltering) {
        scene.groundMethod = QString::fromStdString(node.name);
        scene.groundCode = 0;
    } else if (is_dtm_task(node.type)) {
        // The old layer goes first, even when the new grid is empty, so the list cannot show a
        // surface that the scene no longer holds.
        std::erase_if(scene.rasters, [](const RasterLayerRecord& r) { return r.name == QLatin1String("DTM"); });
        if (!scene.dtm.values.empty())
            scene.rasters.push_back(tarvikMakeTerrainLayer(QStringLiteral("DTM"), scene.dtm, &scene));
        if (display)
            window.refreshLayerTree();
    } else if (is_chm_task(node.type)) {
        std::erase_if(scene.rasters, [](const RasterLayerRecord& r) { return r.name == QLatin1String("CHM"); });
        if (!scene.chm.values.empty())
            scene.rasters.push_back(tarvikMakeChmLayer(QStringLiteral("CHM"), scene.chm));
        // This runs from inside the step, when the CHM entry has been erased by runTerrainNode, so
        // it can pick up a DTM file of an earlier node but not the CHM. The CHM is read back in
        // completeRun.
        readProductsBack(run, "Product display: reading %1 back from the file the run wrote (%2), so the layer is "
                              "drawn from its own grid and values, as the project does when it is reopened.");
        if (display)
            window.refreshLayerTree();
    }
}

bool runTerrainNode(FlowRun& run, WorkflowNode& node, std::string& error,
                    std::vector<std::filesystem::path>& clouds)
{
    TerrainScene terrain = terrainSceneOf(run.scene);
    TerrainNodeStepContext context;
    context.log = [&run](const std::string& line) { run.log(QString::fromStdString(line)); };
    context.reporter = &*run.reporter;
    // The lambda holds the work by reference, which relies on the call returning after the work
    // has ended. Meanwhile the window goes on handling events.
    context.run_engine = [](const EngineWork& work, const SharedProgressCallback& progress) {
        tarvikRunOffWindowThread([&work](const ToolProgress& p) { work(p); }, progress, 100);
    };
    context.publish = [&run](const WorkflowNode& n) { publishTerrainNode(run, n); };
    context.project_folder = std::filesystem::path(run.window.projectFolder().toStdString());
    context.graph = &run.graph;
    // The file an earlier node of the kind wrote is not this node's: the
    // display must not read it back in place of this node's surface, which
    // the step then writes.
    if (is_dtm_task(node.type))
        run.writtenProducts.erase(QStringLiteral("DTM"));
    else if (is_chm_task(node.type))
        run.writtenProducts.erase(QStringLiteral("CHM"));
    // On failure the kind's entry stays erased, so the display is not fed from a file of an
    // earlier node.
    if (!run_shared_engine_node_step(node, terrain, run.state, run.dtmParams, context, error))
        return false;
    // An empty DTM or CHM path may be stored, since readProductsBack then finds no such file; an
    // empty cloud path is kept out of the list.
    const std::filesystem::path product = terrain_node_product_path(node, context.project_folder, context.graph);
    if (is_dtm_task(node.type))
        run.writtenProducts[QStringLiteral("DTM")] = QString::fromStdString(product.string());
    else if (is_chm_task(node.type))
        run.writtenProducts[QStringLiteral("CHM")] = QString::fromStdString(product.string());
    else if (!product.empty())
        clouds.push_back(product); // the classified or the normalised points
    return true;
}

// The node step of one node kind; false with the node's error text. `clouds`
// takes the LAS/LAZ files the step wrote.
bool runNodeStep(FlowRun& run, WorkflowNode& node, const QString& tool, std::string& error,
                 std::vector<std::filesystem::path>& clouds)
{
    if (isSharedEngineKind(node.type))
        return runTerrainNode(run, node, error, clouds);
    WorkflowToolNodeRun tools{run.window, run.graph, run.state, *run.reporter, reportOn(run.window)};
    // The map is shared by pointer, so the step sees the files recorded for earlier nodes.
    tools.cloudFiles = &run.session.nodeCloudFiles;
    const bool ok = tarvikRunWorkflowToolNode(tools, node, tool, error);
    // Handed over even when the step failed; runNodeLoop records the list on success alone.
    clouds = std::move(tools.written);
    return ok;
}

// Every source point, loaded on a pool thread while the window keeps
// processing events.
bool loadFullData(FlowRun& run)
{
    // The points go into a separate cloud first and replace those of the scene after the counts
    // have been checked, so a failed or incomplete load leaves the scene's points as they were.
    QtSceneModel& scene = run.scene;
    set_crash_stage("loading the complete source points");
    run.log(QStringLiteral("TARVIKFLOW FULL-DATA LOAD | resident=%1 | source=%2 | reduced_processing=0")
                .arg(scene.points.size())
                .arg(run.expectedTotal));
    PointCloud loaded;
    std::string error;
    // Copies, because the window thread handles events during the load and could change the scene
    // under the loader.
    const std::vector<std::filesystem::path> paths = scene.source_paths;
    const PointCloudLoadTransform transform = scene.transform;
    bool ok = false;
    try {
        tarvikRunOffWindowThread(
            [&](const ToolProgress&) { ok = loaded.load_many(paths, run.expectedTotal, transform, error); }, {});
    } catch (const std::exception& e) {
        ok = false;
        error = e.what();
    }
    if (!ok) {
        run.log(QStringLiteral("TARVIKFLOW FULL-DATA LOAD FAILED: ") + QString::fromStdString(error));
        refuseCritical(run, kFlow,
                       QStringLiteral("The complete source dataset could not be loaded. TarvikFlow was cancelled and "
                                      "no reduced processing was performed.\n\nPlease use Catalog.\n\n%1")
                           .arg(QString::fromStdString(error)));
        return false;
    }
    const std::uint64_t duplicates = loaded.duplicates_removed;
    if (duplicates > 0)
        run.log(QStringLiteral("FULL-DATA LOAD | %1 point(s) in the buffer strips of overlapping tiles were exact "
                               "copies of points in the neighbouring tile and were counted once.")
                    .arg(duplicates));
    const std::uint64_t count = loaded.points.size();
    // Points dropped as exact copies count as accounted for: 1000 expected, 990 loaded and 10
    // duplicates pass, whereas 989 loaded would be refused.
    if (count + duplicates != run.expectedTotal) {
        run.log(QStringLiteral("TARVIKFLOW FULL-DATA LOAD REJECTED | loaded=%1 | expected=%2")
                    .arg(count)
                    .arg(run.expectedTotal));
        refuseCritical(run, kFlow,
                       QStringLiteral("TarvikFlow expected %1 source points but loaded %2. Processing was cancelled "
                                      "because reduced-point workflows are not allowed.\n\nUse Catalog.")
                           .arg(run.expectedTotal)
                           .arg(count));
        return false;
    }
    // The assignment replaces the PointCloud part of the scene; members that QtSceneModel itself
    // declares are kept. The streaming flag and the catalog are then reset because the points are
    // now held in full.
    static_cast<PointCloud&>(scene) = std::move(loaded);
    scene.streaming = false;
    scene.catalog.reset();

    // The ground state the data already carries.
    std::uint64_t classTwo = 0;
    std::vector<std::uint8_t> mask = classTwoMask(scene.points, classTwo);
    // At least three points of class 2 are needed here for the data to count as ground-classified.
    // With fewer, the mask, the count and the method are cleared together so that they agree.
    if (classTwo >= 3) {
        scene.groundMask = std::move(mask);
        scene.groundPointCount = classTwo;
        scene.groundMethod = QStringLiteral("Existing LAS class 2");
    } else {
        scene.groundMask.clear();
        scene.groundPointCount = 0;
        scene.groundMethod.clear();
    }
    // Elevations are matched to points by index, so a list made for the former points would be
    // wrong for these. The height flags go back to elevation as well; an InputLas node settles the
    // vertical domain later in the run.
    scene.pointElevations.clear();
    scene.set_vertical_domain_hag(false);
    scene.heightAboveGroundCloud = false;
    auto held = [](bool empty) { return empty ? QStringLiteral("unavailable") : QStringLiteral("preserved"); };
    run.log(QStringLiteral("TARVIKFLOW STATE RESTORE | ground_class_2=%1 | DTM=%2 | CHM=%3 | "
                           "normalized_point_state=recompute_if_required")
                .arg(classTwo)
                .arg(held(scene.dtm.values.empty()), held(scene.chm.values.empty())));
    run.log(QStringLiteral("TARVIKFLOW FULL-DATA READY | processing_points=%1 | source_points=%2 | reduced=0")
                .arg(scene.points.size())
                .arg(scene.point_total));
    run.window.refreshLayerTree();
    run.window.refreshViews(3);
    return true;
}

// Grid Metrics nodes against the resident data; false when the run ends here.
bool gridMetricsPreflight(FlowRun& run)
{
    // Runs before the signatures are computed, because it may still change a node's height
    // setting. An empty scene has no extent to measure and passes.
    const std::vector<Point>& points = run.scene.points;
    if (points.empty())
        return true;
    double minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
    for (const Point& p : points) {
        minX = std::min<double>(minX, p.x);
        maxX = std::max<double>(maxX, p.x);
        minY = std::min<double>(minY, p.y);
        maxY = std::max<double>(maxY, p.y);
    }
    const double width = maxX - minX;
    const double height = maxY - minY;
    for (WorkflowNode& node : run.graph.nodes) {
        if (!node.enabled || node.type != WorkflowTaskType::GridMetrics)
            continue;
        const QString name = QString::fromStdString(node.name);
        GridMetricsParams& params = node.grid_metrics;
        // The graph decides the height domain: with a normalisation upstream the node works on
        // heights above ground, otherwise on elevations. A differing setting is corrected, and the
        // nodes below are marked stale since their input changes.
        const bool heights = tarvikHeightNormalizedUpstream(run.graph, node.id);
        if (heights != params.use_height_above_ground) {
            params.use_height_above_ground = heights;
            if (run.session.editor.markDownstreamStale)
                run.session.editor.markDownstreamStale(node.id);
            run.log(QStringLiteral("TARVIKFLOW GRID DOMAIN | node=%1 | height_domain=%2 | "
                                   "inferred_from=connected_point_cloud")
                        .arg(name, heights ? QStringLiteral("HAG") : QStringLiteral("elevation")));
        }
        // With headers spanning 210 to 260 and a height filter of 0 to 60, the lowest point
        // exceeds the maximum and the run is refused, as no point could fall in the filter. Ranges
        // that just touch pass. Heights above ground are not tested, because the headers give
        // elevations.
        if (!params.use_height_above_ground && std::isfinite(run.sourceMinZ) && std::isfinite(run.sourceMaxZ) &&
            (run.sourceMinZ > params.maximum_height || params.minimum_height > run.sourceMaxZ)) {
            run.log(QStringLiteral("TARVIKFLOW GRID PREFLIGHT BLOCKED | node=%1 | "
                                   "reason=elevation_range_does_not_overlap_source")
                        .arg(name));
            refuseWarning(run, QStringLiteral("Grid Metrics height domain"),
                          tarvikGridElevationMismatchText(params.minimum_height, params.maximum_height,
                                                          run.sourceMinZ, run.sourceMaxZ));
            return false;
        }
        const double resolution = params.grid_size;
        const GridPreflight check = tarvikGridMetricsPreflight(resolution, width, height);
        if (check.verdict == GridPreflight::Verdict::Refuse) {
            node.run_state = 4;
            repaintGraph(run.session);
            run.log(QStringLiteral("TARVIKFLOW GRID PREFLIGHT BLOCKED | node=%1 | resolution=%2 | cells=%3 | "
                                   "suggested_resolution=%4")
                        .arg(name, QString::number(resolution, 'g', 8), QString::number(check.cells),
                             QString::number(check.suggested, 'f', 3)));
            refuseWarning(run, QStringLiteral("Grid Metrics resolution too fine"),
                          check.text + QStringLiteral("\n\nIncrease the grid resolution before running TarvikFlow."));
            return false;
        }
        if (check.verdict == GridPreflight::Verdict::Ask) {
            run.log(QStringLiteral("TARVIKFLOW GRID PREFLIGHT WARNING | node=%1 | resolution=%2 | cells=%3")
                        .arg(name, QString::number(resolution, 'g', 8), QString::number(check.cells)));
            QMessageBox box(QMessageBox::Question, QStringLiteral("Fine Grid Metrics resolution"),
                            check.text + QStringLiteral("\n\nContinue with this resolution?"),
                            QMessageBox::Yes | QMessageBox::No, &run.window);
            // No is the default, and closing the box counts as No, so going on needs a deliberate
            // Yes. This exit does not pass through refuse and therefore switches Stop off itself.
            box.setDefaultButton(QMessageBox::No);
            if (box.exec() != QMessageBox::Yes) {
                setStopEnabled(run.window, false);
                return false;
            }
        }
    }
    return true;
}

// The engine state, the plan, the signatures and whether a completed
// normalisation is kept; false when the run ends here.
bool prepareEngine(FlowRun& run)
{
    QtSceneModel& scene = run.scene;
    fill_engine_state_from_scene(terrainSceneOf(scene), run.state, run.dtmParams);
    // Each progress report of a step repaints the graph and handles events, which is what lets a
    // press of Stop arrive in the middle of a node. The second function passes that wish on to the
    // step.
    run.reporter.emplace(
        [&run](const WorkflowNode&, int percent, const std::string& message) {
            repaintGraph(run.session);
            run.window.setStatus(QString::fromStdString(message), percent);
            pumpEvents(25);
        },
        [&run] { return run.window.stopRequested.load(); });

    std::string error;
    std::vector<ExecutionGroup> groups;
    try {
        // The groups serve to detect a plan that cannot be built and to fill the log line; the
        // node loop itself goes by run.order.
        groups = run.graph.execution_groups(error);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "The workflow optimizer raised an unexpected native exception.";
    }
    if (!error.empty()) {
        run.log(QStringLiteral("TarvikFlow planning failed: ") + QString::fromStdString(error));
        refuseCritical(run, kFlow,
                       QStringLiteral("The workflow could not be prepared.\n\n") + QString::fromStdString(error));
        return false;
    }
    const auto fused = std::count_if(groups.begin(), groups.end(), [](const ExecutionGroup& g) { return g.kind == 1; });
    run.log(QStringLiteral("TARVIKFLOW OPTIMIZED PLAN | groups=%1 | fused_terrain_groups=%2 | deferred_rendering=1 | "
                           "full_points=%3")
                .arg(groups.size())
                .arg(fused)
                .arg(scene.points.size()));
    for (WorkflowNode& node : run.graph.nodes) {
        node.current_tile = 0;
        node.tile_count = 0;
        node.snapshot.reused = false;
    }

    // A ground classification the points already carry.
    if (scene.groundMask.size() != scene.points.size()) {
        // A mask of another length cannot belong to these points, so it is rebuilt from the
        // classes; one ground point is enough here.
        std::uint64_t count = 0;
        std::vector<std::uint8_t> mask = classTwoMask(scene.points, count);
        if (count > 0) {
            // The scene takes a copy first and the engine state then the original; after the move
            // the local mask must not be read.
            scene.groundMask = mask;
            run.state.ground_mask = std::move(mask);
            scene.groundPointCount = count;
            run.log(QStringLiteral("TarvikFlow resume: recovered the completed ground classification from Point "
                                   "Cloud class 2."));
        }
    }

    // The signature of every node, on which reuse rests.
    try {
        // Built after gridMetricsPreflight, so the height settings it corrected are already in the
        // graph, and before the node loop, which compares these values with those stored when a
        // node last completed.
        run.signatures = workflow_stage_signatures(run.graph, point_cloud_signature(scene));
    } catch (const std::exception& e) {
        run.log(QStringLiteral("TarvikFlow signature preparation failed: ") + QString::fromLocal8Bit(e.what()));
        refuseCritical(run, kFlow,
                       QStringLiteral("The workflow could not be prepared.\n\n") + QString::fromLocal8Bit(e.what()));
        return false;
    } catch (...) {
        run.log(QStringLiteral("TarvikFlow signature preparation failed: unexpected native exception."));
        refuseCritical(run, kFlow,
                       QStringLiteral("The workflow could not be prepared because an unexpected native exception "
                                      "occurred."));
        return false;
    }

    // A completed, unchanged normalisation keeps the heights.
    for (const WorkflowNode& node : run.graph.nodes) {
        // State 3 alone is not enough: the settings or the points may have changed since, which
        // shows in a signature that differs from the stored one.
        if (!node.enabled || !is_height_normalization_task(node.type) || node.run_state != 3)
            continue;
        const auto current = run.signatures.find(static_cast<std::int32_t>(node.id));
        const auto completed = run.session.completedNodeSignatures.find(node.id);
        if (current != run.signatures.end() && completed != run.session.completedNodeSignatures.end() &&
            current->second == completed->second) {
            run.normalizationReusable = true;
            break;
        }
    }
    return true;
}

// A node that ran or was reused matches its settings and upstream again.
void clearEditMarks(WorkflowNode& node)
{
    node.modified = false;
    node.needs_update = false;
}

void handInputNode(FlowRun& run, WorkflowNode& node)
{
    // The snapshot is emptied first because captureStageCloud does nothing for one that was
    // already captured.
    node.snapshot = WorkflowStageSnapshot{};
    if (node.type == WorkflowTaskType::InputLas) {
        TerrainScene terrain = terrainSceneOf(run.scene);
        apply_input_vertical_domain(node.vertical_domain, run.normalizationReusable, terrain, run.state,
                                    [&run](const std::string& line) { run.log(QString::fromStdString(line)); });
        if (reportOn(run.window)) {
            // World elevations for the figure's Z range, as at every node.
            const double scale = std::max(1e-15, run.scene.transform.scale);
            // World z is local z / scale - shift_z: at scale 1 and shift -200 a local 15 is drawn
            // as 215. The lower bound on the scale keeps the reciprocal finite.
            captureStageCloud(node, run.scene.points, nullptr, nullptr, {}, {},
                              QStringLiteral("Selected workflow input"), 1.0 / scale, -run.scene.transform.shift_z,
                              tarvikSceneElevationUnit(run.scene), tarvikSceneMetresPerUnit(run.scene));
            for (const std::filesystem::path& path : run.scene.source_paths)
                node.snapshot.facts.emplace_back("Selected source file", path.string());
            node.snapshot.facts.emplace_back("Vertical domain", node.vertical_domain == 1
                                                                    ? "Height above ground (already normalized)"
                                                                    : "Elevation");
        }
    } else if (!node.input_file.empty()) {
        node.snapshot.facts.emplace_back("Selected input product", node.input_file);
    }
    // Inputs are marked done without a signature, and count neither as executed nor as reused.
    node.run_state = 3;
    node.progress = 100.0f;
    clearEditMarks(node);
}

// The node loop; true when every node ran or was reused.
bool runNodeLoop(FlowRun& run, int& executed, int& reused)
{
    TarvikMainWindow& window = run.window;
    for (const std::uint32_t id : run.order) {
        // Waiting events are handled before the flag is read, so a press of Stop made during the
        // last node's closing work takes effect here.
        pumpEvents(25);
        if (window.stopRequested) {
            run.log(QStringLiteral("TarvikFlow stopped by user before the next node."));
            window.setStatus(QStringLiteral("TarvikFlow stopped"), 0);
            setStopEnabled(window, false);
            return false;
        }
        // Looked up by id on each turn, as the events handled above may have changed the graph; an
        // id without an enabled node is passed over.
        WorkflowNode* found = run.graph.find_node(id);
        if (!found || !found->enabled)
            continue;
        WorkflowNode& node = *found;
        const QString name = QString::fromStdString(node.name);
        if (isInputKind(node.type)) {
            handInputNode(run, node);
            continue;
        }
        const QString tool = tarvikWorkflowToolName(node.type);
        if (tool.isEmpty()) {
            // A kind without a tool gets state 5 and is passed over; the run can still end as
            // successful.
            node.run_state = 5;
            continue;
        }

        const auto current = run.signatures.find(static_cast<std::int32_t>(id));
        const auto completed = run.session.completedNodeSignatures.find(id);
        // A matching signature tells that nothing changed, not that the result still exists. This
        // record states what the session holds, so the decision can tell a lost result from a
        // reusable one.
        NodeResultHolding holding;
        holding.normalized = run.state.normalized;
        holding.groundMaskSize = run.state.ground_mask.size();
        holding.residentPoints = run.scene.points.size();
        holding.dtmAvailable = !run.state.dtm.values.empty() || !run.scene.dtm.values.empty();
        const NodeReuse reuse = tarvikDecideNodeReuse(
            current != run.signatures.end() ? &current->second : nullptr,
            completed != run.session.completedNodeSignatures.end() ? &completed->second : nullptr, node.run_state,
            tarvikNodeResultHeld(node.type, holding));
        if (reuse.resultLost)
            run.log(QStringLiteral("TarvikFlow resume: %1 is processed again because its result is no longer held "
                                   "in the session (the source restored the original elevation).")
                        .arg(name));
        if (reuse.reuse) {
            // The node keeps its state and its earlier snapshot, which gets the reused mark; a
            // snapshot from the run that made the result still fits it.
            node.progress = 100.0f;
            clearEditMarks(node);
            node.snapshot.reused = true;
            ++reused;
            run.log(QStringLiteral("TarvikFlow resume: reused completed upstream node %1").arg(name));
            continue;
        }

        // Emptied so that the capture after the step is not skipped.
        node.snapshot = WorkflowStageSnapshot{};
        const auto start = std::chrono::steady_clock::now();
        set_crash_stage("node " + node.name + " (id " + std::to_string(id) + ")");
        // The states set during a run are 0 not run, 2 running, 3 done, 4 failed and 5 no tool for
        // the kind.
        node.run_state = 2;
        node.progress = 10.0f;
        run.log(QStringLiteral("TarvikFlow node start | name=%1 | id=%2 | points=%3")
                    .arg(name)
                    .arg(id)
                    .arg(run.scene.points.size()));
        repaintGraph(run.session);
        pumpEvents(25);

        TerrainScene terrain = terrainSceneOf(run.scene);
        // An earlier node may have left heights above ground in z, while this node may need
        // elevations. If they cannot be brought back, the run ends before the node computes on
        // wrong heights.
        if (!restore_original_elevation(node, terrain, run.state,
                                        [&run](const std::string& line) { run.log(QString::fromStdString(line)); })) {
            node.run_state = 4;
            node.progress = 0.0f;
            repaintGraph(run.session);
            setStopEnabled(window, false);
            QMessageBox::warning(&window, kFlow,
                                 QStringLiteral("Could not restore the original elevation state required by ") +
                                     name +
                                     QStringLiteral(". Reload the source point cloud and run TarvikFlow again."));
            return false;
        }

        // Vector layers the node adds come after these (its voxel layers).
        const std::size_t vectorsBefore = run.scene.vectors.size();
        std::string error;
        // What the node wrote before is not its product any more.
        run.session.nodeCloudFiles.erase(id);
        std::vector<std::filesystem::path> clouds;
        const bool ok = runNodeStep(run, node, tool, error, clouds);
        // Tested before the step's result, because a step cut short by Stop may also report
        // failure. The node goes back to not run, and no error box appears.
        if (window.stopRequested) {
            node.run_state = 0;
            node.progress = 0.0f;
            repaintGraph(run.session);
            run.log(QStringLiteral("TarvikFlow stopped by user."));
            window.setStatus(QStringLiteral("TarvikFlow stopped"), 0);
            setStopEnabled(window, false);
            window.stopRequested = false;
            return false;
        }
        if (!ok) {
            node.run_state = 4;
            node.progress = 0.0f;
            repaintGraph(run.session);
            // Without its stored signature the node cannot match in the next run and is processed
            // again.
            run.session.completedNodeSignatures.erase(id);
            setStopEnabled(window, false);
            window.stopRequested = false;
            QString text = QStringLiteral("Workflow stopped at ") + name;
            if (!error.empty())
                text += QStringLiteral("\n\n") + QString::fromStdString(error);
            QMessageBox::warning(&window, kFlow, text);
            return false;
        }
        node.run_state = 3;
        node.progress = 100.0f;
        clearEditMarks(node);
        repaintGraph(run.session);
        if (node.refresh_views)
            window.refreshViews(4);
        // Stored once the step has succeeded; the next run compares its own signature with this
        // one.
        if (current != run.signatures.end())
            run.session.completedNodeSignatures[id] = current->second;
        // The entry was erased before the step and is filled here, so it lists the files of a
        // successful step or is absent.
        if (!clouds.empty())
            run.session.nodeCloudFiles[id] = std::move(clouds);
        // Taken before the report figures are drawn, so their cost is not part of the node's time.
        node.snapshot.runtime_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (reportOn(window)) {
            // The node's stage as the report shows it, drawn while its
            // data are still resident.
            const QtSceneModel& scene = run.scene;
            const double scale = std::max(1e-15, scene.transform.scale);
            captureStageCloud(node, scene.points, &scene.dtm, &scene.chm, scene.pointTreeIds, scene.trees,
                              QStringLiteral("Selected workflow input; node-boundary snapshot"), 1.0 / scale,
                              -scene.transform.shift_z, tarvikSceneElevationUnit(scene),
                              tarvikSceneMetresPerUnit(scene));
            // The number of vector layers before the step marks where the node's own voxel layers
            // begin: with 3 layers before, those from index 3 on are its own.
            captureStageProduct(node, scene, vectorsBefore);
            node.snapshot.points = scene.points.size();
            // The files are written before the next node can replace the points or trees they come
            // from.
            tarvikWriteTerrainAnalysisProducts(window, node);
        }
        // The node's working memory is freed; hand it back to the system so
        // that the next node does not start on top of it (the heap keeps
        // freed pages of its worker threads otherwise).
        release_free_heap_pages();
        ++executed;
    }
    return true;
}

void completeRun(FlowRun& run, int executed, int reused)
{
    TarvikMainWindow& window = run.window;
    set_crash_stage("completing the run");
    window.refreshLayerTree();
    window.refreshViews(4);
    repaintGraph(run.session);
    QCoreApplication::processEvents();
    run.log(QStringLiteral("TARVIKFLOW MATERIALIZATION | consolidated_final_refresh=1"));

    // This pass finds what the node steps could not read back, chiefly the CHM; layers that
    // already have a path are skipped.
    readProductsBack(run, "Product display: reading %1 back from the file the run wrote (%2) so the layer is drawn "
                          "from its own grid and values, as it is after reopening the project.");

    QtSceneModel& scene = run.scene;
    // Tree ids are matched to points by index, so a list of another length is unusable. Painting
    // from the tree list is the substitute.
    if (!scene.trees.empty() && scene.pointTreeIds.size() != scene.points.size()) {
        const std::size_t painted = tarvikPaintTreeIdFromTreeList(window);
        window.refreshLayerTree();
        window.refreshViews(2);
        run.log(QStringLiteral("TarvikFlow: %1 displayed point(s) given the id of their nearest detected tree "
                               "(fallback; Color by: Individual Tree ID shows them).")
                    .arg(painted));
    }

    // Set ahead of the save and the report: if one of them throws, the selected sources are still
    // merged back as those of a successful run.
    run.succeeded = true;
    run.session.lastRunSucceeded = true;
    setStopEnabled(window, false);
    window.stopRequested = false;
    // Counted from the start of the run, so loading and the time spent on questions to the user
    // are included.
    const double seconds =
        static_cast<double>(QDateTime::currentMSecsSinceEpoch() - run.session.runStartMs) / 1000.0;
    const QString duration = QString::fromStdString(report_format_duration(seconds));
    window.setStatus(QStringLiteral("TarvikFlow complete: %1 nodes executed, %2 reused, in %3")
                         .arg(executed)
                         .arg(reused)
                         .arg(duration),
                     100);
    run.log(QStringLiteral("TarvikFlow completed successfully. %1 unchanged successful node(s) reused.").arg(reused));
    run.log(QStringLiteral("TarvikFlow total processing time: %1").arg(duration));
    if (!window.projectFilePath.isEmpty()) {
        // The run's closing line stays on the status bar over the save's own.
        window.saveProjectKeepingStatus();
        if (window.refreshProductsTreeHook)
            window.refreshProductsTreeHook();
        window.refreshLayerTree();
    }
    if (reportOn(window) && !window.projectFolderPath.isEmpty()) {
        // The job copies the graph when it starts, so missing snapshots have to be filled in
        // first.
        ensure_node_report_snapshots(run.graph, run.scene);
        tarvikStartWorkflowReport(window, run.graph, seconds);
    }
}

// Sources the run works on when the editor's selection leaves some out; empty
// when every source takes part.
std::vector<std::uint64_t> chosenSources(const std::vector<bool>& selection, std::size_t sourceCount)
{
    // A list of another length does not describe these sources and counts as no choice. The result
    // holds positions: {true, false, true} gives 0 and 2.
    if (selection.size() != sourceCount)
        return {};
    std::vector<std::uint64_t> chosen;
    for (std::size_t i = 0; i < selection.size(); ++i)
        if (selection[i])
            chosen.push_back(i);
    return chosen;
}

} // namespace

WorkflowRunSession::WorkflowRunSession(QObject* parent) : QObject(parent)
{
    // tarvikWorkflowRunSession finds the session by this name; if it were changed in one place
    // alone, a new session would be made on each call.
    setObjectName(QStringLiteral("TarvikFlowRunSession"));
}

WorkflowRunSession& tarvikWorkflowRunSession(TarvikMainWindow& window)
{
    // Made on first use and owned by the window through Qt's parent relation, so it lives and ends
    // with it. The stored signatures and the hooks therefore persist between runs.
    auto* session = window.findChild<WorkflowRunSession*>(QStringLiteral("TarvikFlowRunSession"),
                                                          Qt::FindDirectChildrenOnly);
    if (!session)
        session = new WorkflowRunSession(&window);
    return *session;
}

void tarvikBeginOutputCollection(TarvikMainWindow& window)
{
    // Calls nest. A tool that collects inside a workflow run raises the depth from 1 to 2, and its
    // end brings it back to 1 without showing anything; the outermost end shows the files.
    WorkflowRunSession& s = tarvikWorkflowRunSession(window);
    if (s.outputCollectionDepth == 0)
        s.collectedOutputs.clear();
    ++s.outputCollectionDepth;
}

void tarvikEndOutputCollection(TarvikMainWindow& window, bool showOutputs)
{
    WorkflowRunSession& s = tarvikWorkflowRunSession(window);
    // An end without a matching begin counts as outermost and does not take the depth below 0.
    bool outermost = true;
    if (s.outputCollectionDepth > 0) {
        outermost = s.outputCollectionDepth == 1;
        --s.outputCollectionDepth;
    }
    if (!outermost)
        return;
    // The list is emptied before the files are shown, so collecting that starts during the display
    // begins with an empty one.
    const QStringList files = std::exchange(s.collectedOutputs, {});
    if (showOutputs && !files.isEmpty())
        tarvikShowClipOutputs(window, files);
}

void tarvikShowClipOutputs(TarvikMainWindow& window, const QStringList& files)
{
    std::vector<std::filesystem::path> sources = window.sceneModel->source_paths;
    QStringList fresh;
    int already = 0;
    for (const QString& file : files) {
        const QFileInfo info(file);
        if (!info.exists())
            continue;
        const std::filesystem::path candidate(info.absoluteFilePath().toStdString());
        bool loaded = false;
        for (const std::filesystem::path& source : sources) {
            std::error_code ec;
            // The paths are compared first; equivalent then also recognises one file under two
            // spellings. With an error code, a missing source gives false instead of an exception.
            if (source == candidate || std::filesystem::equivalent(source, candidate, ec)) {
                loaded = true;
                break;
            }
        }
        if (loaded) {
            ++already;
            continue;
        }
        if (!fresh.contains(file))
            fresh << file;
    }
    if (already > 0)
        window.appendLog(QStringLiteral("Clip: %1 clipped file(s) are already layers and were left as they are; "
                                        "remove them from Layers first to see a re-run's result.")
                             .arg(already));
    if (fresh.isEmpty() || !window.addPointCloudPathsHook)
        return;
    if (window.addPointCloudPathsHook(fresh, QStringLiteral("Clip (%1 files)").arg(fresh.size()), false))
        window.appendLog(QStringLiteral("Clip: %1 clipped file(s) displayed as new layers.").arg(fresh.size()));
}

void tarvikStopRunOnError(TarvikMainWindow& window, const QString& title, const QString& text)
{
    // Clears the stop flags and, further down, shows nodes still marked running as failed, since
    // the broken run will not get to do it.
    window.stopRequested = false;
    window.runStopRequested = false;
    setStopEnabled(window, false);
    WorkflowRunSession& s = tarvikWorkflowRunSession(window);
    if (s.editor.graph) {
        for (WorkflowNode& node : s.editor.graph->nodes)
            if (node.run_state == 2)
                node.run_state = 4;
        repaintGraph(s);
    }
    window.finishToolRun(title + QStringLiteral(" stopped"), false);
    window.setStatus(title + QStringLiteral(" stopped: ") + text, 0);
    const QString line = title + QStringLiteral(" stopped by an error: ") + text;
    window.appendLog(line);
    write_log_line("ERROR", line.toStdString());
    QMessageBox box(QMessageBox::Warning, title, tarvikRunErrorBoxText(title, text), QMessageBox::Ok, &window);
    box.exec();
}

void tarvikRunFlowFrame(TarvikMainWindow& window, const QString& title, const std::function<void()>& steps)
{
    WorkflowRunSession& s = tarvikWorkflowRunSession(window);
    // True for the frame that switches the editor to running; a frame nested in a running one
    // leaves both the switch on and the switch off to the outer frame.
    const bool marked = s.editor.graph && !s.editorRunning;
    auto setRunning = [&s](bool on) {
        s.editorRunning = on;
        if (s.editor.setRunning)
            s.editor.setRunning(on);
    };
    if (marked)
        setRunning(true);
    // Switches the editor back when the frame is left, by a normal return or by the rethrow below.
    struct Unmark {
        WorkflowRunSession& session;
        bool marked;
        std::function<void(bool)> set;
        ~Unmark()
        {
            if (marked && session.editor.graph)
                set(false);
        }
    } unmark{s, marked, setRunning};

    tarvikBeginOutputCollection(window);
    try {
        steps();
    } catch (const std::exception& e) {
        // The collection is closed before the error box opens, and an outermost frame drops the
        // files gathered so far instead of showing them.
        tarvikEndOutputCollection(window, false);
        tarvikStopRunOnError(window, title, QString::fromLocal8Bit(e.what()));
        return;
    } catch (...) {
        // Exceptions not derived from std::exception pass on to the caller, but the depth is
        // brought back first so that later collections nest correctly.
        tarvikEndOutputCollection(window, false);
        throw;
    }
    tarvikEndOutputCollection(window, true);
}

void tarvikRunTarvikFlow(TarvikMainWindow& window)
{
    // The run pumps events while engines work on the resident points; a
    // second run started meanwhile (console, assistant) would replace those
    // points under the running engine.
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    if (session.flowRunning) {
        window.appendLog(QStringLiteral("TarvikFlow is already running; the new run request was ignored."));
        return;
    }
    // A Catalog run started from its panel reads the sources and the plan
    // while it pumps events, and an open or import builds the scene while it
    // does; an in-memory run would replace them under it.
    if (window.catalogRunInProgress || window.toolRunDepth > 0) {
        const QString text = QStringLiteral("A Catalog run, a tool run or an import of point clouds is working. Wait "
                                            "until it ends, or press Stop, then run TarvikFlow again.");
        window.appendLog(tarvikFlowRefusalLine(kFlow, text));
        QMessageBox::information(&window, kFlow, text);
        return;
    }
    // Taken back by the destructor below, so an exception that leaves the frame cannot keep later
    // runs locked out.
    session.flowRunning = true;
    struct Clear {
        WorkflowRunSession& session;
        ~Clear() { session.flowRunning = false; }
    } clear{session};
    tarvikRunFlowFrame(window, kFlow, [&window] { tarvikRunTarvikFlowSteps(window); });
}

void tarvikRunTarvikFlowSteps(TarvikMainWindow& window)
{
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    QtSceneModel& scene = *window.sceneModel;
    const CrashToolScope crashScope("TarvikFlow", "preparing the run");

    // Start.
    session.runStartMs = QDateTime::currentMSecsSinceEpoch();
    // Stays false on the early returns below; completeRun sets it to true.
    session.lastRunSucceeded = false;
    // A stop taken between two nodes leaves the flag set, so it is cleared at the start.
    window.stopRequested = false;
    setStopEnabled(window, true);
    if (!session.editor.graph) {
        setStopEnabled(window, false);
        window.appendLog(QStringLiteral("TarvikFlow: no workflow is open; nothing was run."));
        return;
    }
    WorkflowGraph& graph = *session.editor.graph;
    window.showWorkflowEditor();
    // Runs ahead of the validation so that the check sees the graph as this call leaves it.
    if (session.editor.applyReusableInputs)
        session.editor.applyReusableInputs();

    FlowRun run{window, session, scene, graph};

    // Validation.
    std::string error;
    // The editor's own check is preferred; the graph's validate stands in when no hook is set.
    const bool valid =
        session.editor.validateNodeInputs ? session.editor.validateNodeInputs(error) : graph.validate(error);
    if (!valid) {
        refuseWarning(run, QStringLiteral("TarvikFlow Validation"),
                      QStringLiteral("Workflow is not ready to run:\n\n") + QString::fromStdString(error));
        if (session.editor.validateWorkflow)
            session.editor.validateWorkflow();
        return;
    }

    // Order.
    run.order = graph.topological_order(error);
    // An empty order from a graph that has nodes means that none could be derived, as with a
    // cycle, and error tells why.
    if (run.order.empty() && !graph.nodes.empty()) {
        refuseWarning(run, kFlow, QString::fromStdString(error));
        return;
    }

    // Inputs passed along links.
    for (WorkflowNode& node : graph.nodes) {
        // A file chosen in a linked input node overrides the one stored in the node that uses it.
        // Links from disabled inputs are ignored, and of several links to one port the last in the
        // list decides.
        for (const WorkflowLink& link : graph.links) {
            if (link.to_node != node.id)
                continue;
            const WorkflowNode* source = graph.find_node(link.from_node);
            if (!source || !source->enabled)
                continue;
            if (node.type == WorkflowTaskType::Clip && link.to_port == "vector" &&
                source->type == WorkflowTaskType::InputVector)
                node.polygon_file = source->input_file;
            if ((node.type == WorkflowTaskType::PixelModeling || node.type == WorkflowTaskType::AreaBasedModeling) &&
                link.to_port == "field_table" && source->type == WorkflowTaskType::InputFieldTable)
                node.calibration_spreadsheet = source->input_file;
        }
    }

    // Checked inputs.
    const std::vector<bool>& selection = window.workflowInputSources;
    // A selection whose length differs from the number of sources is not applied, so the whole
    // collection takes part.
    const std::size_t sourceCount = scene.source_paths.size();
    if (!selection.empty() && selection.size() == sourceCount &&
        std::none_of(selection.begin(), selection.end(), [](bool b) { return b; })) {
        refuseWarning(run, kFlow, QStringLiteral("Select at least one input file."));
        return;
    }
    const bool subsetNeeded = selection.size() == sourceCount &&
                              std::any_of(selection.begin(), selection.end(), [](bool b) { return !b; });

    // Catalog hand-over.
    const auto handToCatalog = [&] {
        run.log(QStringLiteral("TARVIKFLOW EXECUTION MODE | catalog=1 | source_points=%1 | resident_view_points=%2 | "
                               "reduced_processing=0")
                    .arg(scene.point_total)
                    .arg(scene.points.size()));
        // A function instead of a stored value, since it is asked again after the plan has been
        // built.
        auto activeTile = [&scene] {
            return std::any_of(scene.catalogTiles.begin(), scene.catalogTiles.end(),
                               [](const CatalogPlanTile& t) { return t.populated; });
        };
        if (!activeTile())
            window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        const auto catalogRun = window.windowCommands.value(QStringLiteral("runCatalogWithRescue"));
        if (sourceCount == 0 || scene.point_total == 0 || !activeTile() || !catalogRun) {
            refuseWarning(
                run, QStringLiteral("TarvikFlow Catalog"),
                QStringLiteral("Run with Catalog requires a registered LAS/LAZ source and valid Catalog tiles.\n\nA "
                               "single loaded LAS/LAZ file is sufficient. A multi-file collection is not required.\n\n"
                               "1. Load/import the LAS/LAZ data first.\n2. Open the Catalog panel and build/verify "
                               "the Catalog tiles if they are not already available.\n3. Return to TarvikFlow and "
                               "run with Catalog again.\n\nNo processing was performed on a reduced or incomplete "
                               "dataset."));
            return;
        }
        set_crash_stage("handed to the Catalog run");
        catalogRun();
    };
    // Decided before the in-memory scopes open, so a Catalog run starts without the running mark
    // and without a narrowed scene.
    if (session.editor.runWithCatalog && session.editor.runWithCatalog()) {
        handToCatalog();
        return;
    }

    // In-memory setup; the scopes close in reverse order at every end.
    struct InWorkflowRun {
        TarvikMainWindow& window;
        bool previous;
        ~InWorkflowRun()
        {
            // The former value is put back rather than false, which keeps an outer run marked if
            // there is one.
            window.workflowRunning = previous;
            window.resumeDeferredDisplay();
        }
    } inWorkflowRun{window, window.workflowRunning};
    window.workflowRunning = true;

    struct SelectedSources {
        // Brings the full collection back when a run on checked sources ends, whatever the way
        // out. The destructor needs run, which is declared earlier and so is destroyed later.
        FlowRun& run;
        bool previousSubset;
        std::vector<bool> previousSelection;
        std::vector<bool> previousDisplay;
        std::optional<SourceSubsetScope> scope;
        // The map's view when the run began: while the scene holds only the
        // checked sources, each repaint narrows the view to their extent,
        // which is the run's doing and not the user's.
        std::optional<MapViewState> mapView;
        ~SelectedSources()
        {
            if (!scope || !scope->isActive())
                return;
            TarvikMainWindow& w = run.window;
            // An exception leaving a destructor would end the program, so a failed merge is logged
            // and the rest of the clean-up still runs.
            try {
                scope->mergeBack(run.succeeded);
            } catch (const std::exception& e) {
                w.appendLog(QStringLiteral("TarvikFlow: the processed sources could not be merged back: ") +
                            QString::fromLocal8Bit(e.what()));
            }
            w.subsetActive = previousSubset;
            w.workflowInputSources = previousSelection;
            w.sourceDisplayFlags = previousDisplay;
            // Signatures are dropped after a run that did not finish, so the next run finds no
            // completed signature to match.
            if (!run.succeeded)
                run.session.completedNodeSignatures.clear();
            w.refreshLayerTree();
            // The view is set before the views are refreshed, so the next drawing uses the user's
            // own extent.
            if (mapView && w.mapCanvas)
                w.mapCanvas->setView(*mapView);
            w.refreshViews(4);
            w.markProjectModified(QStringLiteral("TarvikFlow selected-source processing"));
        }
    } selected{run,
               window.subsetActive,
               window.workflowInputSources,
               window.sourceDisplayFlags,
               std::nullopt,
               window.mapCanvas ? std::optional<MapViewState>(window.mapCanvas->view) : std::nullopt};
    if (subsetNeeded) {
        // Checked files of a streamed collection hold only the points on
        // show: the run needs them all, from the Catalog or loaded in full.
        if (scene.has_header_extent || scene.point_total != scene.points.size()) {
            // Loading brings in the whole collection, so the checked and the unchecked files are
            // both counted. A file whose header cannot be read adds nothing, and a total of 0 is
            // not loadable.
            std::uint64_t allPoints = 0;
            for (const std::filesystem::path& path : scene.source_paths) {
                LasFileInfo info;
                std::string ignored;
                if (inspect_las_file(path, info, ignored))
                    allPoints += info.point_count;
            }
            const bool loadable = allPoints > 0 && allPoints <= kFullDataPointLimit;
            const auto checked = static_cast<std::size_t>(std::count(selection.begin(), selection.end(), true));
            const QString text = tarvikStreamedSelectionText(checked, sourceCount, allPoints, loadable);
            run.log(tarvikFlowRefusalLine(QStringLiteral("Selected TarvikFlow inputs"), text));
            setStopEnabled(window, false);
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Selected TarvikFlow inputs"), text,
                            QMessageBox::Cancel, &window);
            QPushButton* catalogButton = box.addButton(QStringLiteral("Run with Catalog"), QMessageBox::AcceptRole);
            catalogButton->setObjectName(QStringLiteral("flowRunWithCatalog"));
            QPushButton* loadButton = nullptr;
            if (loadable) {
                loadButton = box.addButton(QStringLiteral("Load all points and run"), QMessageBox::ActionRole);
                loadButton->setObjectName(QStringLiteral("flowLoadAllPoints"));
            }
            box.setDefaultButton(catalogButton);
            box.exec();
            if (box.clickedButton() == catalogButton) {
                run.log(QStringLiteral("TarvikFlow: \"Run with Catalog\" ticked for the checked files of the streamed "
                                       "collection; the run continues tile by tile."));
                if (session.editor.setRunWithCatalog)
                    session.editor.setRunWithCatalog(true);
                // Stop was switched off while the question was open and is needed again for the
                // run.
                setStopEnabled(window, true);
                // The Catalog run is no in-memory run: it reads the sources.
                window.workflowRunning = inWorkflowRun.previous;
                handToCatalog();
                return;
            }
            // Covers Cancel, a closed box and a collection too large to offer loading; nothing has
            // been loaded or narrowed at this point.
            if (!loadButton || box.clickedButton() != loadButton) {
                run.log(QStringLiteral("TarvikFlow run cancelled at the streamed-selection question; nothing was "
                                       "processed."));
                return;
            }
            setStopEnabled(window, true);
            run.expectedTotal = allPoints;
            if (!loadFullData(run))
                return;
            // The header loop further down adds up the checked sources from 0; without the reset
            // it would add them to the count of the whole collection and the completeness check
            // would fail.
            run.expectedTotal = 0;
        }
        try {
            // Narrows the scene to the checked files, so from here on scene.source_paths and the
            // points hold the selection. It has to follow the full load, which works on the whole
            // collection.
            selected.scope.emplace(scene, chosenSources(selection, sourceCount), true);
        } catch (const std::exception& e) {
            refuseWarning(run, QStringLiteral("Selected TarvikFlow inputs"), QString::fromLocal8Bit(e.what()));
            return;
        }
        window.subsetActive = true;
    }
    for (WorkflowNode& node : graph.nodes) {
        node.current_tile = 0;
        node.tile_count = 0;
    }
    run.log(QStringLiteral("TarvikFlow normal execution: %1 checked source file(s), %2 points; Catalog is OFF.")
                .arg(scene.source_paths.size())
                .arg(scene.point_total));
    for (const std::filesystem::path& path : scene.source_paths)
        run.log(QStringLiteral("TarvikFlow input: ") + QString::fromStdString(path.string()));
    if (scene.source_paths.empty() || scene.point_total == 0) {
        refuseWarning(run, kFlow, QStringLiteral("Register/open a LAS/LAZ source dataset before running the workflow."));
        return;
    }

    // Source point counts from the headers.
    for (const std::filesystem::path& path : scene.source_paths) {
        LasFileInfo info;
        std::string headerError;
        const bool read = inspect_las_file(path, info, headerError);
        // The sum is tested by subtraction, because adding first could wrap around and pass
        // unnoticed.
        if (!read || info.point_count > std::numeric_limits<std::uint64_t>::max() - run.expectedTotal) {
            if (read)
                headerError = "the total point count of the sources is too large";
            refuseWarning(run, kFlow,
                          QStringLiteral("Cannot verify source point counts: ") + QString::fromStdString(headerError));
            return;
        }
        run.expectedTotal += info.point_count;
        run.sourceMinZ = std::min(run.sourceMinZ, info.min_z);
        run.sourceMaxZ = std::max(run.sourceMaxZ, info.max_z);
    }

    // Every source point resident.
    const bool complete = run.expectedTotal == scene.points.size() && run.expectedTotal == scene.point_total;
    if (!complete) {
        // Above the limit the points are not loaded at all, and the refusal points to the Catalog,
        // which works tile by tile.
        if (run.expectedTotal > kFullDataPointLimit) {
            run.log(QStringLiteral("TARVIKFLOW BLOCKED | reason=full_source_not_resident | resident=%1 | source=%2 | "
                                   "action=use_catalog")
                        .arg(scene.points.size())
                        .arg(run.expectedTotal));
            run.refuse(QMessageBox::Information, kFlow,
                       tarvikFullDataRefusalText(run.expectedTotal, scene.points.size()));
            return;
        }
        if (!loadFullData(run))
            return;
    }

    // Completeness invariant.
    if (scene.point_total != 0 && scene.point_total != scene.points.size()) {
        // The steps below take the resident points for the whole dataset, so a mismatch must end
        // the run here.
        run.log(QStringLiteral("TARVIKFLOW INVARIANT FAILURE: complete source data are not available."));
        refuseCritical(run, kFlow,
                       QStringLiteral("TarvikFlow was cancelled because the complete source dataset is not available. "
                                      "Use Catalog."));
        return;
    }

    // Grid Metrics against the data.
    if (!gridMetricsPreflight(run))
        return;

    // Engine state, plan and signatures; the on-screen updates of the run are gathered at its end.
    struct DeferredRefresh {
        // Locals are destroyed in reverse order, so this refresh comes before the sources are
        // merged back and the running mark is taken off.
        FlowRun& run;
        ~DeferredRefresh()
        {
            run.window.refreshLayerTree();
            run.window.refreshViews(4);
            repaintGraph(run.session);
        }
    } deferred{run};
    if (!prepareEngine(run))
        return;

    int executed = 0;
    int reused = 0;
    // A stopped or failed loop skips the closing steps, so there is no save and no report.
    if (runNodeLoop(run, executed, reused))
        completeRun(run, executed, reused);
}

QStringList tarvikWorkflowSourceFiles(const TarvikMainWindow& window)
{
    QStringList paths;
    for (const std::filesystem::path& path : window.sceneModel->source_paths)
        paths << QString::fromStdString(path.string());
    return paths;
}

void tarvikSelectWorkflowInputs(TarvikMainWindow& window, const std::vector<bool>& selection)
{
    // A changed selection voids the tile plan; with no tile left, a later Catalog hand-over has a
    // new one built.
    if (tarvikTakeInputSelection(window.workflowInputSources, selection, window.sceneModel->source_paths.size())) {
        window.sceneModel->catalogTiles.clear();
        window.markProjectModified(QStringLiteral("Processing input selection"));
    }
    const auto chosen = std::count(window.workflowInputSources.begin(), window.workflowInputSources.end(), true);
    window.appendLog(QStringLiteral("TarvikFlow input: %1 of %2 current LAS/LAZ source file(s) selected.")
                         .arg(chosen)
                         .arg(window.workflowInputSources.size()));
}

void tarvikOpenNodeToolDialog(TarvikMainWindow& window, WorkflowTaskType type, int methodChoice)
{
    const QString tool = tarvikNodeToolDialogName(type);
    if (tool.isEmpty()) {
        QMessageBox::information(&window, kFlow,
                                 QStringLiteral("This workflow node does not have a standalone parameter dialog."));
        return;
    }
    window.appendLog(QStringLiteral("TarvikFlow: opening shared standalone tool dialog for ") + tool);
    QtSceneModel& scene = *window.sceneModel;
    const bool terrain = type == WorkflowTaskType::GroundFiltering || is_dtm_task(type) ||
                         is_height_normalization_task(type);
    // Terrain tools need elevations, but z may hold heights above ground after a normalisation.
    // The stored elevations are put back when there is one for each point, since they are matched
    // by index.
    if (terrain && scene.vertical_domain_hag && scene.pointElevations.size() == scene.points.size()) {
        for (std::size_t i = 0; i < scene.points.size(); ++i)
            scene.points[i].z = scene.pointElevations[i];
        // Both marks change with z; left behind, they would make elevations pass for heights above
        // ground.
        scene.set_vertical_domain_hag(false);
        scene.heightAboveGroundCloud = false;
        window.appendLog(
            QStringLiteral("TARVIKFLOW PARAMETER EDIT | restored original elevation Z before opening terrain-node "
                           "dialog"));
    }
    // The tree dialog opens on the node's method; the preset before the
    // dialog comes back afterwards, whatever the tool.
    PendingTreeRequest& preset = tarvikPendingTreeRequest();
    // A copy, as preset refers to the shared request that is about to be overwritten.
    const PendingTreeRequest previous = preset;
    // The method choice is held within 0 to 8: 12 becomes 8 and -1 becomes 0.
    if (type == WorkflowTaskType::TreeDetection)
        preset = PendingTreeRequest{std::clamp(methodChoice, 0, 8), nullptr};
    bool ok = false;
    try {
        ok = tarvikExecuteProcessingTool(window, tool, true, false);
    } catch (...) {
        // Put back here too, so a dialog that throws does not leave its preset for the next one.
        preset = previous;
        throw;
    }
    preset = previous;
    // After a false result the parameters are not taken as changed, so no node is marked.
    if (!ok)
        return;
    WorkflowRunSession& session = tarvikWorkflowRunSession(window);
    if (!session.editor.graph)
        return;
    for (WorkflowNode& node : session.editor.graph->nodes) {
        if (node.type != type)
            continue;
        // The nodes below used this node's former result and are marked stale; those above keep
        // theirs.
        if (session.editor.markDownstreamStale)
            session.editor.markDownstreamStale(node.id);
        window.appendLog(QStringLiteral("TARVIKFLOW INVALIDATE | modified=%1 | descendants=dirty | upstream=preserved")
                             .arg(QString::fromStdString(node.name)));
        window.markProjectModified(QStringLiteral("TarvikFlow parameters changed"));
        break;
    }
}

void tarvikInstallWorkflowRun(TarvikMainWindow& window)
{
    tarvikWorkflowRunSession(window);
    window.windowCommands.insert(QStringLiteral("runTarvikFlow"), [&window] { tarvikRunTarvikFlow(window); });
    // Without an editor the hooks stay empty, and a run ends with the line that no workflow is
    // open.
    if (TarvikFlowEditor* editor = window.workflowEditor) {
        editor->sourcePathsCallback = [&window] { return tarvikWorkflowSourceFiles(window); };
        editor->applyInputSelectionCallback = [&window](const QList<bool>& flags) {
            tarvikSelectWorkflowInputs(window, std::vector<bool>(flags.begin(), flags.end()));
        };
        editor->openNodeToolCallback = [&window](WorkflowTaskType type, int method) {
            tarvikOpenNodeToolDialog(window, type, method);
        };
        editor->geometryVoxelPageCallback = [editor](WorkflowNode& node, const QStringList& attributes) {
            return tarvikConfigureGeometryVoxels(editor, node, nullptr, attributes, true);
        };
        // The run reads and marks the graph the editor shows.
        WorkflowRunEditor& hooks = tarvikWorkflowRunSession(window).editor;
        // A pointer to the editor's own graph, not a copy, so run states and progress set during a
        // run show in the editor. The editor has to outlive the session's use of it.
        hooks.graph = &editor->graph;
        hooks.setRunning = [editor](bool on) { editor->setRunning(on); };
        hooks.validateNodeInputs = [editor](std::string& error) { return editor->validateNodeInputs(&error); };
        hooks.validateWorkflow = [editor] { editor->validateWorkflow(); };
        hooks.repaintGraph = [editor] { editor->repaintGraph(); };
        hooks.markDownstreamStale = [editor](std::uint32_t id) { editor->markDownstreamStale(id); };
        hooks.applyReusableInputs = [editor] { editor->applyReusableInputs(); };
        hooks.runWithCatalog = [editor] { return editor->runWithCatalog(); };
        // The checkbox may be absent, in which case the request has no effect.
        hooks.setRunWithCatalog = [editor](bool on) {
            if (editor->runWithCatalogBox())
                editor->runWithCatalogBox()->setChecked(on);
        };
        hooks.reportAfterRun = [editor] { return editor->generateReportAfterRun(); };
    }
}

} // namespace tarvik
