/*
 * Takes a Catalog run from its tiles to its final files. CatalogFinalPhase shows the progress and
 * times the stages; its open has to come before step, which does nothing until a dialog exists.
 * The free functions make the products from the run's results: plot metrics from collected points
 * or tile clouds, and terrain mosaics from the tile grids. They report written paths and a failure
 * count, so one missing product does not stop the rest. Mosaics are returned with their node ids,
 * by which tarvikShowCatalogTerrainMosaics later finds each node's display settings.
 */
#include "catalog_ui/catalog_final_phase.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressDialog>

#include <algorithm>
#include <cmath>

#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plot_metrics.h"
#include "catalog/catalog_plot_points.h"
#include "catalog_ui/catalog_mosaic_layer.h"
#include "catalog_ui/catalog_panel.h"
#include "metrics/cloud_metrics_params.h"
#include "project/project_paths.h"
#include "runtime/number_text.h"
#include "scene/layer_sources.h"
#include "scene/scene_model.h"
#include "tools/metrics_tool_form.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Converted with QLatin1String where it is used, so the text has to stay within Latin-1.
constexpr const char* kPhasePrefix = "Building the final products - ";

QString nodeName(const WorkflowNode& node)
{
    return node.name.empty() ? QString::fromUtf8(workflow_task_display_name(node.type))
                             : QString::fromStdString(node.name);
}

// The scan goes on to the end, so a later node in graph order replaces an earlier one; null when
// no enabled node has the type.
const WorkflowNode* lastEnabled(const WorkflowGraph& graph, WorkflowTaskType type)
{
    const WorkflowNode* found = nullptr;
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled && node.type == type)
            found = &node;
    return found;
}

const WorkflowNode* firstEnabled(const WorkflowGraph& graph, WorkflowTaskType type)
{
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled && node.type == type)
            return &node;
    return nullptr;
}

// The node's own polygon file wins over its input file; the result is empty when neither is set,
// which callers must test.
std::string polygonFileOf(const WorkflowNode& node)
{
    return node.polygon_file.empty() ? node.input_file : node.polygon_file;
}

} // namespace

// The dialog is wanted only when every tile is accounted for: 8 done and 2 failed of 10 gives
// true, 8 done and 1 failed gives false, and so does a run where all 10 failed. The test for a
// negative count stands before the cast, which would otherwise turn -1 into a huge unsigned
// number.
bool tarvikCatalogMergeDialogWanted(bool stopped, std::uint64_t done, int failures, std::uint64_t total)
{
    return !stopped && done > 0 && failures >= 0 && done + static_cast<std::uint64_t>(failures) == total;
}

QString tarvikCatalogMergeDialogLabel(std::uint64_t done, std::uint64_t total)
{
    return QStringLiteral("Tile processing complete: %1/%2. Final catalog products are still being merged and written.")
        .arg(done)
        .arg(total);
}

// Maps the phase's 0 to 100 onto the last points of the run's bar with integer division: 40 gives
// 97, and 100 would give 100 but is held at 99. Taking the larger of this and the current value
// keeps the bar from going back, so a bar at 98 stays there when 40 comes in.
int tarvikCatalogFinalPhasePlanValue(int current, int percent)
{
    return std::max(current, std::min(95 + percent / 20, 99));
}

// The wait is named only above 200 ms: 1500 adds the last of them 1.5 s after the loop, while 150
// leaves the sentence without that part.
QString tarvikCatalogCollectedLine(std::uint64_t tiles, int writerThreads, double waitMs)
{
    const QString after = waitMs > 200.0 ? QStringLiteral(", the last of them %1 s after the loop")
                                                .arg(QString::fromStdString(format_fixed(waitMs / 1000.0, 1)))
                                          : QString();
    return QStringLiteral("Catalog step 2: the products of %1 tile(s) were collected from the parallel stages (their "
                          "stages came from the cache); the tile rasters were written by %2 writer thread(s)%3.")
        .arg(tiles)
        .arg(writerThreads)
        .arg(after);
}

QString tarvikCatalogTimeLine(const QString& label, double seconds)
{
    return QStringLiteral("Catalog time | %1 | %2 s").arg(label, QString::fromStdString(format_fixed(seconds, 2)));
}

CatalogLapTimer::CatalogLapTimer() : last_(std::chrono::steady_clock::now()) {}

// Each lap measures from the lap before, or from construction for the first, and then restarts the
// clock. The steady clock keeps a change of the system time out of the numbers.
void CatalogLapTimer::lap(const QString& label)
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    laps_ << QStringLiteral("%1 %2 s").arg(label, QString::fromStdString(format_fixed(seconds, 2)));
    last_ = now;
}

CatalogFinalPhase::CatalogFinalPhase(TarvikMainWindow& window, std::chrono::steady_clock::time_point stageStart)
    : window_(window), stage_(stageStart)
{
}

// Deleting the dialog here removes it from its parent window at once instead of leaving it until
// the window goes. The pointer is null when open showed no dialog, and deleting null does nothing.
CatalogFinalPhase::~CatalogFinalPhase()
{
    delete dialog_;
}

// The plan's progress and caption are set for every run, even a stopped one; the dialog, the panel
// text and the log line follow only when all tiles are accounted for.
void CatalogFinalPhase::open(bool stopped, std::uint64_t done, int failures, std::uint64_t total)
{
    tarvikSetCatalogPlanProgress(window_, 95, 3, 0.0f);
    tarvikSetCatalogPlanStatusText(window_, QStringLiteral("Building the final products"));
    if (!tarvikCatalogMergeDialogWanted(stopped, done, failures, total))
        return;
    const QString label = tarvikCatalogMergeDialogLabel(done, total);
    dialog_ = new QProgressDialog(&window_);
    dialog_->setObjectName(QStringLiteral("CatalogMergeDialog"));
    dialog_->setWindowTitle(QStringLiteral("Merging and writing final products"));
    dialog_->setLabelText(label);
    // A null button leaves the dialog without Cancel.
    dialog_->setCancelButton(nullptr);
    dialog_->setRange(0, 100);
    dialog_->setValue(0);
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setMinimumDuration(0);
    // With the defaults, reaching the maximum would reset and hide the dialog; with both turned
    // off it stays up until closeDialog.
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->show();
    if (window_.catalogPanel && window_.catalogPanel->statusLabel)
        window_.catalogPanel->statusLabel->setText(label);
    window_.reportToolProgress(QStringLiteral("Catalog"), QLatin1String(kPhasePrefix) + label, 95);
    window_.appendLog(label);
    // The work that follows runs on this same thread, so pending events are handled now to let the
    // dialog paint.
    QCoreApplication::processEvents();
}

// One call moves the dialog, the plan, the tool progress and the panel text together. For 68 the
// dialog shows 68, the plan gets at least 98 and a step fraction of 0.68. The scene model must
// exist once a dialog does, as it is used without a test.
void CatalogFinalPhase::step(int percent, const QString& text)
{
    if (!dialog_)
        return;
    dialog_->setLabelText(text);
    dialog_->setValue(std::clamp(percent, 0, 100));
    QtSceneModel& scene = *window_.sceneModel;
    tarvikSetCatalogPlanProgress(window_, tarvikCatalogFinalPhasePlanValue(scene.catalogProgressPercent, percent), 3,
                                 static_cast<float>(percent) / 100.0f);
    tarvikDrawCatalogPlan(window_);
    window_.reportToolProgress(QStringLiteral("Catalog"), QLatin1String(kPhasePrefix) + text, 95 + percent / 20);
    if (window_.catalogPanel && window_.catalogPanel->statusLabel)
        window_.catalogPanel->statusLabel->setText(text);
    QCoreApplication::processEvents();
}

// Logs the time since the previous call, or since the start passed to the constructor, and starts
// the next stage at the same instant, so no time is lost between two stages.
void CatalogFinalPhase::timeLog(const QString& label)
{
    const auto now = std::chrono::steady_clock::now();
    window_.appendLog(tarvikCatalogTimeLine(label, std::chrono::duration<double>(now - stage_).count()));
    stage_ = now;
}

// Only hides the dialog. The pointer stays set, so a later step still updates the plan and the
// panel, and the destructor does the deleting.
void CatalogFinalPhase::closeDialog()
{
    if (dialog_)
        dialog_->hide();
}

// A node with its own output directory gets a subfolder named after the run, which keeps several
// runs apart; kind plays no part then. Otherwise, or with a null node, the folder is the one named
// kind under products.
fs::path tarvikCatalogNodeFolder(const WorkflowNode* node, const fs::path& products, const QString& runFolderName,
                                 const std::string& kind)
{
    if (node && !node->output_directory.empty())
        return fs::path(node->output_directory) / runFolderName.toStdString();
    return products / kind;
}

// An enabled Clip node is preferred even when a CloudMetrics node is enabled too, and among
// several of one type the last in graph order counts. Null when the graph has neither.
const WorkflowNode* tarvikCatalogPolygonSource(const WorkflowGraph& graph)
{
    if (const WorkflowNode* clip = lastEnabled(graph, WorkflowTaskType::Clip))
        return clip;
    return lastEnabled(graph, WorkflowTaskType::CloudMetrics);
}

// Results and inputs are paired by index, so the loop ends at the shorter list and the clouds keep
// the tile order. A tile whose file is absent is left out without an error; the error code
// overload keeps the file test from throwing. Runs whose products option is not terrain give an
// empty list.
std::vector<fs::path> tarvikCatalogNormalizedTileClouds(const CatalogPipelineRun& run)
{
    std::vector<fs::path> clouds;
    if (run.options.products != "terrain")
        return clouds;
    for (std::size_t i = 0; i < run.results.size() && i < run.inputs.size(); ++i) {
        std::error_code ec;
        const fs::path cloud = catalog_normalized_output_path(run.options, run.inputs[i]);
        if (run.results[i].ok && fs::is_regular_file(cloud, ec))
            clouds.push_back(cloud);
    }
    return clouds;
}

// Measures the metrics of the plots and writes their tables. The polygons come from the node that
// tarvikCatalogPolygonSource picks, the metric settings from the first enabled CloudMetrics node,
// so the two may be different nodes. Without either node or a polygon file the step returns with
// ran false and no failure; after that point, a missing table or layer is counted in failures.
CatalogPlotMetricsStep tarvikCatalogPlotCloudMetrics(TarvikMainWindow& window, const WorkflowGraph& graph,
                                                     const CatalogPipelineRun& run, const fs::path& products,
                                                     const QString& runFolderName, const std::string& crs)
{
    CatalogPlotMetricsStep step;
    const WorkflowNode* metricsNode = firstEnabled(graph, WorkflowTaskType::CloudMetrics);
    const WorkflowNode* source = tarvikCatalogPolygonSource(graph);
    if (!metricsNode || !source || polygonFileOf(*source).empty())
        return step;
    step.ran = true;
    std::vector<MetricPolygon> polygons;
    std::string error;
    if (!catalog_plot_polygons(polygonFileOf(*source), source->polygon_name_attribute, polygons, error)) {
        window.appendLog(QStringLiteral("Catalog polygon products failed to load vector: ") +
                         QString::fromStdString(error));
        // The plots the workflow asks for were not measured.
        ++step.failures;
        return step;
    }
    if (polygons.empty()) {
        // Nothing to measure would leave the node done without its tables.
        window.appendLog(QStringLiteral("Catalog polygon products failed: the file holds no polygon or plot: ") +
                         QString::fromStdString(polygonFileOf(*source)));
        ++step.failures;
        return step;
    }
    const CloudMetricsParams& params = metricsNode->cloud_metrics;
    const std::vector<MetricDefinition> definitions =
        tarvikMetricDefinitions(QString::fromStdString(metricsNode->node_settings));

    // The Clip nodes write their own clips: this step measures the plots.
    ClipOutputSpec clip;
    clip.layout = 0;
    // Only a Clip node's output directory counts for clips. When a CloudMetrics node supplies the
    // polygons, null is passed and the clips go to the Clip folder under products.
    clip.folder = tarvikCatalogNodeFolder(source->type == WorkflowTaskType::Clip ? source : nullptr, products,
                                          runFolderName, "Clip");
    clip.prefix = "plot";
    // Only tiles that succeeded and have a terrain grid with columns add a core, so this list can
    // be shorter than run.inputs and its indexes need not match.
    std::vector<MosaicGrid> cores;
    for (const CatalogPipelineTileResult& r : run.results)
        if (r.ok && r.dtm_tile.columns > 0)
            cores.push_back(r.dtm_tile);
    // A stop takes effect between the steps of the phase: the plots are
    // measured whole or not at all.
    // The measuring spans the final phase from its polygon step (5 %) to its
    // next step (68 %), so the bar never passes where the phase goes on.
    const auto progress = [&window](int percent, const std::string& text) {
        // Integer arithmetic: 50 gives 5 + 31 = 36 and reports 95 + 1 = 96; 100 gives 68 and
        // reports 98. The clamp keeps a percent outside 0 to 100 from leaving that span.
        const int phasePercent = 5 + std::clamp(percent, 0, 100) * 63 / 100;
        window.reportToolProgress(QStringLiteral("Catalog"), QString::fromStdString(text), 95 + phasePercent / 20);
        QCoreApplication::processEvents();
        return true;
    };
    // A run that normalised its tiles measures its own points: the classes
    // of its ground filter and the heights its tiles were normalised to,
    // each core point once, as its Clip nodes write them. The plot points
    // the tiles collected after their heights serve the polygons they were
    // collected for, and no file is read again; without them the tile
    // clouds are read.
    const bool usePlotPoints = !run.plot_vector_file.empty() &&
                               run.plot_vector_file == fs::path(polygonFileOf(*source)) &&
                               catalog_plot_points_measure_alike(run);
    // Left empty both when the collected points do not fit this file and when the tiles collected
    // none; either way the branch below reads clouds instead.
    const std::vector<Point> plotPoints = usePlotPoints ? catalog_run_plot_points(run) : std::vector<Point>{};
    CatalogPlotMetricsRun measured;
    if (!plotPoints.empty()) {
        measured = run_catalog_plot_metrics_from_points(plotPoints, run.transform, catalog_run_source_grids(run),
                                                        polygons, params, definitions, progress);
        if (!measured.result.rows.empty())
            window.appendLog(QStringLiteral("Catalog Cloud Metrics: computed from %1 normalized plot point(s) of the "
                                            "tiles (the heights of the Height Normalization step).")
                                 .arg(plotPoints.size()));
    } else {
        const std::vector<fs::path> normalized = tarvikCatalogNormalizedTileClouds(run);
        // Normalised clouds are preferred. Only without any are the run's inputs read, and that
        // call also needs the cores and the transform.
        measured = normalized.empty() ? run_catalog_plot_metrics(run.inputs, cores, run.transform, polygons, params,
                                                                 definitions, clip, progress)
                                      : run_catalog_plot_metrics_normalized(normalized, polygons, params, definitions,
                                                                            clip, progress);
        // Clips are listed before the error is looked at, so files already written stay among the
        // products even when the measuring then fails.
        for (const fs::path& file : measured.clips)
            step.products << tarvikQtPath(file);
        window.appendLog(QStringLiteral("Catalog polygon products: %1 of %2 tile(s) touch no plot and were not read; "
                                        "%3 point(s) in overlapping tile buffers were counted once.")
                             .arg(measured.result.sources_skipped)
                             .arg(normalized.empty() ? run.inputs.size() : normalized.size())
                             .arg(measured.result.duplicates_skipped));
    }
    if (!measured.error.empty()) {
        // A read that ended early measured only part of the plots.
        window.appendLog(QStringLiteral("Catalog polygon products failed: ") +
                         QString::fromStdString(measured.error));
        ++step.failures;
        return step;
    }
    if (!measured.result.rows.empty()) {
        const fs::path folder = tarvikCatalogNodeFolder(metricsNode, products, runFolderName, "CloudMetrics");
        std::error_code ec;
        fs::create_directories(folder, ec);
        const fs::path table = folder / "plot_cloudmetrics.csv";
        const fs::path profiles = folder / "plot_cloudmetrics_light_profiles.csv";
        const fs::path geojson = folder / "plot_cloudmetrics.geojson";
        // A table the run was asked for and did not write fails the run:
        // otherwise it would end complete without its product. The plots'
        // attributes (field responses among them) go with their metrics, as
        // in a run without the Catalog, so the table feeds the modelling.
        if (write_cloud_metrics_csv(measured.result, table, error, &polygons)) {
            step.products << tarvikQtPath(table);
        } else {
            window.appendLog(QStringLiteral("Catalog Cloud Metrics table not written: ") +
                             QString::fromStdString(error));
            ++step.failures;
        }
        // The light profiles are an extra of the LAI setting: when they cannot be written this is
        // logged but adds no failure, unlike the main table and the layer.
        if (params.compute_lai) {
            std::string why;
            if (write_cloud_metrics_light_profile_csv(measured.result, profiles, why))
                step.products << tarvikQtPath(profiles);
            else
                window.appendLog(QStringLiteral("Catalog Cloud Metrics light profiles not written: ") +
                                 QString::fromStdString(why));
        }
        const bool geojsonWritten = write_cloud_metrics_geojson(measured.result, polygons, geojson, crs, error);
        if (geojsonWritten) {
            step.products << tarvikQtPath(geojson);
        } else {
            window.appendLog(QStringLiteral("Catalog Cloud Metrics layer not written: ") +
                             QString::fromStdString(error));
            ++step.failures;
        }
        // The layer is read back from the file just written, so it can be shown only if that write
        // succeeded. Trouble with the display is logged and does not count as a failure, since the
        // product itself exists.
        if (geojsonWritten && metricsNode->show_final_product) {
            VectorLayerRecord layer;
            QString why;
            if (tarvikLoadVectorLayer(tarvikQtPath(geojson), layer, why)) {
                // The file holds real coordinates while the scene draws shifted and scaled ones.
                // The shift is added before scaling: x 500120 with a shift of -500000 and a scale
                // of 0.5 becomes 60. Without this the plots would not lie over the clouds.
                const PointCloudLoadTransform& t = window.sceneModel->transform;
                for (QtVectorFeature& feature : layer.features)
                    for (QPointF& p : feature.vertices)
                        p = QPointF((p.x() + t.shift_x) * t.scale, (p.y() + t.shift_y) * t.scale);
                window.sceneModel->vectors.push_back(std::move(layer));
                window.refreshLayerTree();
                window.refreshViews(4);
            } else {
                window.appendLog(QStringLiteral("Catalog CloudMetrics preview layer could not be displayed: ") + why);
            }
        }
    }
    // Joins the messages into one log line with a separator only between them, so two messages a
    // and b read a; b.
    std::string warnings;
    for (const std::string& message : measured.result.messages)
        warnings += (warnings.empty() ? "" : "; ") + message;
    if (!warnings.empty())
        window.appendLog(QStringLiteral("Catalog polygon products warning: ") + QString::fromStdString(warnings));
    return step;
}

// Writes one mosaic for each terrain entry that has core grids and returns those that were
// written, in entry order. A failed entry is counted and the loop goes on with the next.
std::vector<CatalogTerrainMosaicWritten> tarvikCatalogTerrainMosaics(TarvikMainWindow& window,
                                                                     const WorkflowGraph* graph,
                                                                     const CatalogPipelineRun& run,
                                                                     const fs::path& products,
                                                                     const QString& runFolderName,
                                                                     const std::string& crs, QStringList& productList,
                                                                     int& failures)
{
    std::vector<CatalogTerrainMosaicWritten> written;
    // Slopes, aspects and indexes are no elevations: no vertical shift.
    PointCloudLoadTransform frame = run.transform;
    frame.shift_z = 0.0;
    for (const CatalogTerrainMosaicEntry& entry : catalog_terrain_mosaic_entries(run)) {
        // An entry without any core has nothing to join; it is skipped and not counted as a
        // failure.
        if (entry.cores.empty())
            continue;
        // The node serves only to choose the folder. With no graph, or an id that is not found,
        // the mosaic goes to the folder named after the entry under products.
        const WorkflowNode* node = graph ? graph->find_node(entry.node_id) : nullptr;
        const fs::path path = tarvikCatalogNodeFolder(node, products, runFolderName, entry.file_name) /
                              catalog_final_terrain_file_name(entry);
        const CatalogFinalGrids grids =
            catalog_final_grids(entry.file_name, CatalogOverlapBlend::Feather, entry.buffered, entry.cores);
        if (!grids.log_line.empty())
            window.appendLog(QString::fromStdString(grids.log_line));
        std::string error;
        const bool ok = write_catalog_final_mosaic(entry.file_name, path, grids.grids, frame, crs, error);
        // The result enters the returned list only when recorded as written, so a mosaic that
        // failed is never offered for display.
        if (tarvikRecordCatalogFinalRaster(window, path, ok, error, productList, failures))
            written.push_back({entry.node_id, tarvikQtPath(path)});
    }
    return written;
}

// Books one raster as a listed product or as a failure, and hands the outcome back so that the
// caller can branch on it.
bool tarvikRecordCatalogFinalRaster(TarvikMainWindow& window, const fs::path& path, bool written,
                                    const std::string& error, QStringList& productList, int& failures)
{
    if (written) {
        productList << tarvikQtPath(path);
        window.appendLog(QStringLiteral("Final Catalog product: ") + tarvikQtPath(path));
        return true;
    }
    ++failures;
    const QString text = QString::fromStdString(error);
    // An error that already opens with the mosaic wording is logged as it is; other texts get the
    // prefix, so no line carries two.
    window.appendLog(text.startsWith(QStringLiteral("Final Catalog mosaic failed"))
                         ? text
                         : QStringLiteral("Final Catalog product failed: ") + text);
    return false;
}

// Needs the graph for the nodes' names and display switches; without it nothing is shown. Mosaics
// of nodes that do not show their final product are passed over.
void tarvikShowCatalogTerrainMosaics(TarvikMainWindow& window, const WorkflowGraph* graph,
                                     const std::vector<CatalogTerrainMosaicWritten>& mosaics)
{
    if (!graph)
        return;
    for (const CatalogTerrainMosaicWritten& mosaic : mosaics) {
        const WorkflowNode* node = graph->find_node(mosaic.nodeId);
        if (!node || !node->show_final_product)
            continue;
        const QString name = nodeName(*node);
        tarvikShowCatalogMosaicLayer(window, name + QStringLiteral(" Mosaic"), {mosaic.path}, true);
        if (node->replace_tile_display) {
            // Tile layers are found by their exact name, so this text must match the name they
            // were added under. For a node called Slope, the layers named Slope Tiles (Catalog) go
            // and the mosaic added above stays.
            const QString tiles = name + QStringLiteral(" Tiles (Catalog)");
            std::erase_if(window.sceneModel->rasters, [&](const RasterLayerRecord& r) { return r.name == tiles; });
            window.refreshLayerTree();
        }
    }
}

} // namespace tarvik
