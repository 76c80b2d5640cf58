/*
 * Runs one workflow node, chosen by its type, against the scene held by the main window. A runner
 * converts the node's lengths to the units its engine measures in, computes, writes product files
 * into the node's folder, and then adds facts, log lines and, where the node asks for them,
 * display layers. Other node types are handed to the standalone tools, with the node passed
 * through pointers that are set just for that call. The returned bool is the outcome; the error
 * text only explains it, and may be empty after a stop or filled after a success. LAS/LAZ files
 * recorded in the run's written list and the per-node file map tie cloud-producing nodes to later
 * clips.
 */
#include "flow_run/workflow_tool_nodes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/grid_lattice.h"
#include "canopy/canopy_gap_files.h"
#include "metrics/grid_metrics.h"
#include "metrics/grid_metrics_output.h"
#include "metrics/plot_polygons.h"
#include "metrics/polygon_cloud_metrics.h"
#include "plugins/plugin_requests.h"
#include "plugins/processing_plugin_manager.h"
#include "pointcloud/vector_import.h"
#include "project/project_paths.h"
#include "runtime/gdal_registration.h"
#include "runtime/worker_pool.h"
#include "scene/project_crs.h"
#include "scene/scene_model.h"
#include "terrain/contour_output.h"
#include "flow_run/clip_dialog.h"
#include "tools/cloud_metrics_tool.h"
#include "flow_run/contours_tool.h"
#include "tools/geometry_voxel_run.h"
#include "tools/metrics_tool_form.h"
#include "tools/plugin_request_inputs.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tree_detection_tool.h"
#include "window/main_window.h"
#include "workflow/contours_step.h"
#include "workflow/metric_record_summary.h"
#include "workflow/node_product_level.h"
#include "workflow/shared_engine_state.h"
#include "workflow/terrain_node_run.h"
#include "pointcloud/length_units.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString qPath(const fs::path& path) { return QString::fromStdString(path.string()); }
// Used for paths shown in log lines; paths handed to layers and facts keep the form they already
// have.
QString native(const fs::path& path) { return QDir::toNativeSeparators(qPath(path)); }

// The node's folder, created; false with the reason when it cannot be. The
// default folder is not written into the node: the node's signature holds its
// output folder, and a changed signature would run the node again next time.
bool prepareFolder(const QString& folder, std::string& error)
{
    // create_directories returns false without an error when the folder already exists, so its
    // return value is no test of failure; the error code and the directory check below are.
    std::error_code ec;
    fs::create_directories(tarvikFsPath(folder), ec);
    // A second error code, so that the directory check cannot overwrite the reason that goes into
    // the message.
    std::error_code probe;
    if (ec || !fs::is_directory(tarvikFsPath(folder), probe)) {
        // With an error code the system's reason is appended; without one the path exists but is
        // no directory, which gives the second wording.
        error = "Could not create the output folder " + folder.toStdString() +
                (ec ? ": " + ec.message() : std::string(": a file of that name is in the way"));
        return false;
    }
    return true;
}


// Drops the sign and keeps a floor under the scale, so a division by it never divides by zero:
// -0.5 gives 0.5, and 0 gives 1e-15.
double safeScale(double scale) { return std::max(std::fabs(scale), 1e-15); }

// Works on the CHM already in the scene and does not build one, so a node that fills it has to run
// first. A stop returns false without setting an error.
bool runCanopyGap(WorkflowToolNodeRun& run, WorkflowNode& node, std::string& error)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    if (scene.chm.values.empty()) {
        error = "Canopy Gap requires a connected CHM product.";
        return false;
    }
    const PointCloudLoadTransform& transform = scene.transform;
    // The node holds metres; the CHM measures in the sources' units times the
    // load scale, and the table's metre columns hold metres again.
    const LengthConversion sourceLengths = cloud_length_conversion(scene.source_paths, 1.0);
    const CanopyGapNodeSettings settings =
        tarvikCanopyGapNodeSettings(node, scaled_length_conversion(sourceLengths, transform.scale));
    // Hands the reporter's answer back to the caller, so a long step can learn that it should end.
    // The raster and polygon writers below receive the same callback.
    const CanopyGapProgress progress = [&run, &node](int percent, const std::string& message) {
        return run.reporter.report_cancellable(node, percent, message);
    };
    const CanopyGapResult result = detect_canopy_gaps(scene.chm, settings.params, progress);
    // Tested before the empty result: a detection cut short may hold no gaps, and the message
    // about the CHM and thresholds would then mislead.
    if (window.stopRequested)
        return false;
    if (result.empty()) {
        error = "Canopy Gap produced no valid result. Check the CHM and gap thresholds.";
        return false;
    }

    const QString folder = tarvikWorkflowNodeFolder(window, node, QStringLiteral("CanopyGap"), &run.graph);
    if (!prepareFolder(folder, error))
        return false;
    // The names are fixed, so running the node again into the same folder addresses the same three
    // files.
    const fs::path raster = tarvikFsPath(folder) / "canopy_gap_ids.tif";
    const fs::path statistics = tarvikFsPath(folder) / "canopy_gap_statistics.csv";
    const fs::path polygons = tarvikFsPath(folder) / "canopy_gaps.gpkg";
    // The local frame is (world + shift) x scale; the writers add the offset
    // after dividing by the scale.
    const double offsetX = -transform.shift_x;
    // The offsets are the negated shifts because world = local / scale - shift. With shift_x =
    // -500000 and scale 1, world x 500010 is held as 10, and 10 / 1 + 500000 gives 500010 again.
    const double offsetY = -transform.shift_y;
    const double scale = transform.scale;
    // The polygon writer takes the path of the gap raster, so the raster is written even when the
    // node asks for polygons alone; it is then removed after the polygons are done.
    const bool needRaster = settings.raster || settings.polygons;
    if (needRaster &&
        !write_canopy_gap_raster(raster, scene.chm, result, offsetX, offsetY, scale, tarvikWorkflowSourceCrs(window), error, progress))
        return false;
    const bool statisticsWritten = settings.params.write_statistics;
    if (statisticsWritten && !write_canopy_gap_statistics_csv(statistics, result, offsetX, offsetY, scale,
                                                              settings.params.height_threshold, error,
                                                              sourceLengths.file))
        return false;
    if (settings.polygons && !write_canopy_gap_polygons(raster, polygons, result, offsetX, offsetY, scale, error,
                                                        progress, sourceLengths.file))
        return false;
    if (settings.polygons && !settings.raster) {
        // A failed removal is ignored: the requested products exist by now, and a leftover helper
        // raster is no reason to fail the node.
        std::error_code ignored;
        fs::remove(raster, ignored);
    }

    const double areaScale = safeScale(scale) * safeScale(scale);
    auto& facts = node.snapshot.facts;
    facts.emplace_back("Detected canopy gaps", std::to_string(result.gaps.size()));
    facts.emplace_back("Gap area (m2)", QString::number(result.total_gap_area / areaScale, 'f', 2).toStdString());
    facts.emplace_back("Gap fraction (%)", QString::number(result.gap_fraction_percent, 'f', 2).toStdString());
    // The exponent is reported only when its estimate was requested, so the report shows no value
    // for a step that was switched off.
    if (settings.params.estimate_size_distribution)
        facts.emplace_back("Gap-size lambda", QString::number(result.power_law_exponent, 'f', 4).toStdString());
    if (settings.polygons)
        facts.emplace_back("Gap polygons", polygons.string());
    if (statisticsWritten)
        facts.emplace_back("Gap statistics", statistics.string());
    // This setting governs the display alone. The files are on disk by this point and stay there
    // when no layer is added.
    if (node.show_final_product) {
        if (settings.raster)
            window.addRasterLayer(qPath(raster), false);
        if (settings.polygons)
            window.addVectorLayer(qPath(polygons), false);
        window.refreshLayerTree();
        window.refreshViews(4);
    }
    window.appendLog(QStringLiteral("TarvikFlow Canopy Gap: %1 gaps | %2 m\u00b2 | %3% gap fraction")
                         .arg(result.gaps.size())
                         .arg(QString::number(result.total_gap_area / areaScale, 'f', 2),
                              QString::number(result.gap_fraction_percent, 'f', 2)));
    return true;
}

// Exceptions from any step end in the handler below, which turns them into the error text and a
// false return, so none leaves this function.
bool runContours(WorkflowToolNodeRun& run, WorkflowNode& node, std::string& error)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    try {
        // The node's interval and base are source elevations; the DTM holds
        // local ones, (source + shift) x scale, so the levels land on round
        // source values whatever the load's shift and scale.
        WorkflowNode local = node;
        // The change to local units is made on a copy; the node itself must keep its source
        // values, or a second run would convert them twice.
        const double scale = safeScale(scene.transform.scale);
        // The interval is only scaled, while the base is shifted and then scaled. With shift_z =
        // -100 and scale 0.5, interval 5 and base 0 become 2.5 and -50; the 24th level above the
        // base is local 10, which is 10 / 0.5 + 100 = 120 in the source.
        local.resolution = node.resolution * scale;
        local.threshold = (node.threshold + scene.transform.shift_z) * scale;
        const std::vector<ContourSegment> segments = run_contours_node(local, scene.dtm);
        // The default folder ends in the node id, so two contour nodes without a folder of their
        // own do not overwrite each other: node 7 writes to Contours/7. A folder set in the node
        // is used as it stands, with no id added.
        const QString folder =
            node.output_directory.empty()
                ? QDir(window.projectFolder()).filePath(QStringLiteral("TarvikFlow/Products/Contours/%1").arg(node.id))
                : QString::fromStdString(node.output_directory);
        const fs::path path = tarvikFsPath(folder) / "Contours.gpkg";
        if (!write_contours_gpkg(path, segments, scene)) {
            error = "Contours could not be written to " + path.string();
            window.appendLog(QString::fromStdString(error));
            return false;
        }
        window.appendLog(QStringLiteral("TarvikFlow output saved: ") + native(path));
        if (node.show_final_product) {
            // Layers with exactly this name are removed before the new one is added, whatever
            // added them, so repeated runs do not pile up old contours.
            std::erase_if(scene.vectors, [](const VectorLayerRecord& l) { return l.name == QLatin1String("Contours"); });
            scene.vectors.push_back(tarvikMakeContourLayer(segments, true));
            // Bound to the file just written, so a saved project brings it back.
            scene.vectors.back().path = QString::fromStdString(path.string());
            window.refreshLayerTree();
            window.refreshViews(0);
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        window.appendLog(QString::fromStdString(error));
        return false;
    }
}

// One GeoTIFF per metric, written concurrently; each writes only its own file,
// flag and message.
void exportGridRasters(const GridMetricsResult& world, const std::vector<std::string>& names, const QString& folder,
                       const std::string& crs, std::vector<std::uint8_t>& written, std::vector<std::string>& errors)
{
    // Both vectors reach their full size before the threads start, since resizing them later would
    // move elements in use. The flags are bytes, not vector<bool>, because packed bits of
    // neighbouring entries share memory and concurrent writes to them would race.
    written.assign(names.size(), 0);
    errors.assign(names.size(), std::string());
    // Done once, ahead of the parallel loop, so that the drivers are in place before any thread
    // writes a raster.
    ensure_gdal_registered();
    const fs::path base = tarvikFsPath(folder);
    // The loop counter is signed because older OpenMP versions accept no unsigned one. Metrics are
    // handed out one at a time, so a slow raster does not hold back others queued behind it on the
    // same thread.
    const long long count = static_cast<long long>(names.size());
#pragma omp parallel for num_threads(worker_count()) schedule(dynamic, 1)
    for (long long k = 0; k < count; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        // A metric name (custom ones come from the workflow file) names a
        // file in this folder and nowhere else.
        if (names[i].find_first_of("/\\") != std::string::npos) {
            // Both separators are refused on every platform. The flag stays 0 and the other
            // metrics still run; a name such as "a/b" costs only its own raster.
            errors[i] = "the metric name is not a valid file name";
            continue;
        }
        const fs::path path = base / ("grid_" + names[i] + ".tif");
        written[i] = write_grid_metric_geotiffs(world, names[i], path, crs, errors[i]) ? 1 : 0;
    }
}

bool runGridMetrics(WorkflowToolNodeRun& run, WorkflowNode& node, std::string& error)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    // A copy, because the unit conversion and the grid origin below are written into it, while the
    // node has to keep the metres the user entered.
    GridMetricsParams params = node.grid_metrics;
    // The node holds metres; the engine measures in resident units.
    grid_metrics_lengths_to_file(params, cloud_length_conversion(scene.source_paths, scene.transform.scale));
    const std::vector<MetricDefinition> definitions =
        tarvikMetricDefinitions(QString::fromStdString(node.node_settings));
    const bool residentHag = scene.vertical_domain_hag;
    // The DTM is withheld when there is none, or when the node wants heights above ground and the
    // points already hold them. Raw elevations with that wish do get the DTM, and so do normalized
    // points measured by elevation.
    const DTMGrid* terrain =
        scene.dtm.values.empty() || (params.use_height_above_ground && residentHag) ? nullptr : &scene.dtm;
    // The mask counts only when heights above ground are both requested and resident. An empty
    // mask is passed as null, since it has no bit to look up for any point.
    const std::vector<std::uint64_t>* mask =
        params.use_height_above_ground && residentHag && !scene.visibility_mask.empty() ? &scene.visibility_mask
                                                                                       : nullptr;
    // Original elevations are matched to points by index, so they are passed only when there is
    // exactly one per point; with any other count an index could reach a wrong or absent value.
    const std::vector<float>* originalZ =
        residentHag && scene.pointElevations.size() == scene.points.size() ? &scene.pointElevations : nullptr;
    // The anchor comes from the load transform and replaces whatever origin the parameters
    // carried, so cells line up with the world grid and not with the extent of this cloud.
    if (params.align_grid) {
        const GridAnchor anchor = world_grid_anchor(scene.transform);
        params.align_origin_x = anchor.x;
        params.align_origin_y = anchor.y;
    }

    std::vector<std::string> warnings;
    GridMetricsResult result;
    // The work fills result and warnings by reference and both are read right after this call, so
    // the call has to wait until the work has ended.
    tarvikRunOffWindowThread(
        [&](const ToolProgress& progress) {
            result = compute_grid_metrics(scene.points, params, terrain, definitions, warnings, progress, mask,
                                          originalZ, residentHag, &scene.transform);
        },
        [&run, &node](int percent, const std::string& message) { run.reporter.report(node, percent, message); });
    bool ok = !result.cells.empty();

    GridMetricsResult world;
    if (ok) {
        // Tables, rasters and the report carry source coordinates.
        world = to_world_grid_metrics(result, -scene.transform.shift_x, -scene.transform.shift_y,
                                      scene.transform.scale);
        // The workflow's table names each cell, so rows from other runs of the
        // same grid can be joined to it.
        world.grid_id_column = true;
        // The summary is taken from the world result, so the report and the table describe the
        // same values.
        if (run.report)
            log_metric_record_summary(node.snapshot, world.cells);

        const QString folder = tarvikWorkflowNodeFolder(window, node, QStringLiteral("GridMetrics"), &run.graph);
            if (!prepareFolder(folder, error))
            return false;
        // From here a failure is recognised by a non-empty error after the write, so error has to
        // be empty on entry; text left by an earlier node would fail this one although its table
        // was written.
        const fs::path table = tarvikFsPath(folder) / "grid_metrics.csv";
        std::string profileWarning;
        tarvikRunOffWindowThread(
            [&](const ToolProgress&) {
                // The table is the required product: if it fails, the light profile is not tried.
                // A failing profile fills its own string and ends as a logged warning, with the
                // node still succeeding.
                if (!write_grid_metrics_csv(world, table, error))
                    return;
                if (params.compute_lai)
                    write_grid_metrics_light_profile_csv(world, tarvikFsPath(folder) / "grid_light_profiles.csv",
                                                         profileWarning);
            },
            {});
        if (!profileWarning.empty())
            window.appendLog(QStringLiteral("TarvikFlow Grid Metrics light-profile warning: ") +
                             QString::fromStdString(profileWarning));
        // A table that could not be written fails the node: the run must not
        // read as complete without its product.
        if (!error.empty()) {
            window.appendLog(QStringLiteral("TarvikFlow GridMetrics CSV error: ") + QString::fromStdString(error));
            return false;
        }
        window.appendLog(QStringLiteral("TarvikFlow output saved: ") + native(table));

        // Counts the rasters really written. A raster that fails is logged with its reason but
        // does not fail the node, whose required product is the table.
        int exported = 0;
        if (params.export_rasters_v2) {
            const std::vector<std::string> names = grid_metric_names(world);
            std::vector<std::uint8_t> written;
            std::vector<std::string> errors;
            const std::string crs = tarvikWorkflowSourceCrs(window);
            // Only the writing happens off the window thread. Layers and log lines follow in the
            // loop below, after the call has returned, because they touch the window.
            tarvikRunOffWindowThread(
                [&](const ToolProgress&) { exportGridRasters(world, names, folder, crs, written, errors); }, {});
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (written[i]) {
                    ++exported;
                    // The file name is put together here a second time and must stay the same as
                    // in exportGridRasters: metric "p95" is grid_p95.tif in both places.
                    if (node.show_final_product)
                        window.addRasterLayer(qPath(tarvikFsPath(folder) / ("grid_" + names[i] + ".tif")), false);
                } else {
                    window.appendLog(QStringLiteral("TarvikFlow GridMetrics raster ") +
                                     QString::fromStdString(names[i]) + QStringLiteral(": ") +
                                     QString::fromStdString(errors[i]));
                }
            }
        } else {
            window.appendLog(QStringLiteral("TarvikFlow GridMetrics: GeoTIFF rasters not requested; grid_metrics.csv "
                                            "only (CSV to Grid in the Raster menu can make rasters from it)."));
        }
        window.appendLog(QStringLiteral("TarvikFlow GridMetrics: exported %1 metric raster(s)%2")
                             .arg(exported)
                             .arg(node.show_final_product ? QStringLiteral(" and loaded them into the display")
                                                          : QString()));
    }

    if (warnings.empty()) {
        if (!ok)
            error = "No Grid Metrics cells were produced. Review the height domain and filters.";
    } else {
        // The first warning is passed up in error even when cells were produced, so a caller has
        // to judge by the returned bool and not by whether error is empty.
        error = warnings.front();
        window.appendLog(QStringLiteral("TarvikFlow GridMetrics: ") + QString::fromStdString(warnings.front()));
    }
    return ok;
}

// The polygons of a Cloud Metrics node: its own polygon file, else that of
// the first Clip node linked into it. Empty when there is none or it reads no
// polygon.
std::vector<MetricPolygon> cloudMetricsPolygons(WorkflowToolNodeRun& run, const WorkflowNode& node)
{
    // The node's own file comes first, together with its own name attribute. If a Clip node's file
    // is used instead, its name attribute comes along, because an attribute name makes sense only
    // for the file it was chosen for.
    std::string path = node.polygon_file;
    std::string layerName = node.polygon_name_attribute;
    if (path.empty()) {
        for (const WorkflowLink& link : run.graph.links) {
            if (link.to_node != node.id)
                continue;
            const WorkflowNode* source = run.graph.find_node(link.from_node);
            // The search ends at the first linked Clip node even if that one has no polygon file;
            // the path then stays empty and the whole cloud is measured.
            if (source && source->type == WorkflowTaskType::Clip) {
                path = source->polygon_file;
                layerName = source->polygon_name_attribute;
                break;
            }
        }
    }
    if (path.empty())
        return {};
    register_ogr_drivers();
    VectorImport import;
    std::string error;
    if (!load_vector_features(path, "", import, error)) {
        // An unreadable file is logged and answered with an empty list, which the caller treats as
        // "no polygons", so the node continues on the whole cloud.
        run.window.appendLog(QStringLiteral("Cloud metrics: the plot polygons could not be read (") +
                             QString::fromStdString(error) + QStringLiteral("); the whole cloud is measured."));
        return {};
    }
    std::vector<MetricPolygon> polygons = build_plot_polygons(import);
    if (polygons.empty())
        return polygons;
    // The name attribute: the one the node names when some polygon has it,
    // else the first attribute of the first polygon.
    const QString wanted = QString::fromStdString(layerName);
    // Holds the attribute name as the file spells it. The comparison below ignores case but the
    // later lookup uses the stored key: "plotid" in the node matches "PlotID", and "PlotID" is
    // what must be looked up.
    std::string field;
    for (const MetricPolygon& polygon : polygons) {
        for (const auto& attribute : polygon.attributes) {
            if (!wanted.isEmpty() && QString::fromStdString(attribute.first).compare(wanted, Qt::CaseInsensitive) == 0) {
                field = attribute.first;
                break;
            }
        }
        if (!field.empty())
            break;
    }
    // Reached when the node names no attribute or no polygon has the named one. If the first
    // polygon has no attributes at all, the node's wording is kept, and polygons without that
    // attribute keep the name they were built with.
    if (field.empty())
        field = polygons.front().attributes.empty() ? layerName : polygons.front().attributes.begin()->first;
    for (MetricPolygon& polygon : polygons) {
        const auto found = polygon.attributes.find(field);
        // A missing or empty value leaves the polygon's existing name alone, so no polygon loses
        // its name to a blank field.
        if (found != polygon.attributes.end() && !found->second.empty())
            polygon.name = found->second;
    }
    return polygons;
}

bool runCloudMetrics(WorkflowToolNodeRun& run, WorkflowNode& node, std::string& error)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;
    std::vector<MetricPolygon> polygons = cloudMetricsPolygons(run, node);
    // Recorded before the whole-cloud area is added, because afterwards the list is never empty.
    // It decides the log wording and whether the table writer receives the polygons.
    const bool fromFile = !polygons.empty();
    if (!fromFile)
        polygons.push_back(tarvikEntireCloudArea(scene.points, scene.transform));

    // The metrics run in the sources' own coordinates: the heights given in
    // metres follow the sources' units, and areas and densities are metres.
    CloudMetricsParams params = node.cloud_metrics;
    // The scale is 1.0 here, while Grid Metrics uses the load scale: this engine is given the
    // transform and measures in source coordinates, so scaled lengths would be wrong for it.
    cloud_metrics_lengths_to_file(params, cloud_length_conversion(scene.source_paths, 1.0));
    const bool residentHag = scene.vertical_domain_hag;
    // Only a warning: the run goes on with raw elevations, and the user learns from the log why
    // plots may come out empty.
    if (params.height_mode == 1 && !residentHag && scene.dtm.values.empty())
        window.appendLog(QStringLiteral(
            "Cloud metrics warning: height above ground was requested, but the input is not normalized and no DTM "
            "exists, so the heights are raw elevations and the 0-80 m height window can leave plots empty. Add Ground "
            "filtering, DTM and Height Normalization before Cloud metrics, or set the height mode to Elevation."));
    const std::vector<MetricDefinition> definitions =
        tarvikMetricDefinitions(QString::fromStdString(node.node_settings));
    // The test for emptiness matters when the cloud has no points: both sizes are then 0 and
    // equal, and an empty list would otherwise be passed as valid elevations.
    const std::vector<float>* elevations =
        scene.pointElevations.size() == scene.points.size() && !scene.pointElevations.empty() ? &scene.pointElevations
                                                                                               : nullptr;
    const std::vector<std::uint64_t>* hagMask =
        residentHag && !scene.visibility_mask.empty() ? &scene.visibility_mask : nullptr;
    // This computation is not moved off the calling thread, so the callback lets Qt handle waiting
    // events itself. Without that a press on Stop would not be processed until the end; the
    // returned false is what asks the engine to quit.
    const auto progress = [&run, &node](int percent, const std::string& message) {
        run.reporter.report(node, percent, message);
        QCoreApplication::processEvents();
        return !run.window.stopRequested.load();
    };
    // Every area is in source coordinates: the file's polygons, and the whole
    // cloud's rectangle, which is laid in the same frame.
    CloudMetricsResult result;
    run_polygon_cloud_metrics(result, scene.points, polygons, scene.dtm.values.empty() ? nullptr : &scene.dtm, params,
                              definitions, progress, elevations, residentHag, &scene.transform, hagMask, true);
    // Comes before the rows are looked at, so partial results of a stopped run are neither logged
    // as counts nor written as a table.
    if (window.stopRequested)
        return false;
    std::uint64_t counted = 0;
    for (const CloudMetricsRow& row : result.rows)
        counted += row.point_count;
    window.appendLog(QStringLiteral("Cloud metrics: %1 polygon(s), %2 point(s) counted inside them%3")
                         .arg(result.rows.size())
                         .arg(counted)
                         .arg(fromFile ? QStringLiteral(" (plot polygons read in the LAS/LAZ source frame)")
                                       : QString()));
    if (result.rows.empty()) {
        // The engine's first message becomes the reason; if it gave none, the node fails with
        // error left as it was.
        if (!result.messages.empty())
            error = result.messages.front();
        return false;
    }
    if (run.report)
        log_metric_record_summary(node.snapshot, result.rows);

    const QString folder = tarvikWorkflowNodeFolder(window, node, QStringLiteral("CloudMetrics"), &run.graph);
    if (!prepareFolder(folder, error))
        return false;
    const fs::path table = tarvikFsPath(folder) / "cloud_metrics.csv";
    // A table that could not be written fails the node: the run must not
    // read as complete without its product.
    if (!write_cloud_metrics_csv(result, table, error, fromFile ? &polygons : nullptr))
        return false;
    window.appendLog(QStringLiteral("TarvikFlow output saved: ") + native(table));
    if (params.compute_lai) {
        // A separate string keeps a failed light profile out of error: the table is already
        // written and the node still counts as done.
        std::string warning;
        if (!write_cloud_metrics_light_profile_csv(result, tarvikFsPath(folder) / "cloud_light_profiles.csv", warning))
            window.appendLog(QStringLiteral("TarvikFlow Cloud Metrics light-profile warning: ") +
                             QString::fromStdString(warning));
    }
    return true;
}

// The Clip dialog, unattended, on the files the node linked into the "cloud"
// port wrote; a link from the input node clips the included sources.
bool runClip(WorkflowToolNodeRun& run, WorkflowNode& node, std::string& error)
{
    // The call holds pointers to the node, the graph and the run's list of written files, all of
    // which outlive it because they belong to the caller.
    ClipToolCall call;
    call.node = &node;
    call.graph = &run.graph;
    call.autoRun = true;
    call.written = &run.written;
    if (const WorkflowNode* linked = tarvikClipConnectedNode(run.graph, node.id)) {
        // The map may be null or lack the linked node. Both cases leave connectionFiles empty,
        // which is a failure here; with no linked node, empty is the normal state and the tool
        // falls back to the included sources.
        if (run.cloudFiles) {
            const auto files = run.cloudFiles->find(linked->id);
            if (files != run.cloudFiles->end())
                call.connectionFiles = files->second;
        }
        // Never another file in place of the linked node's: the clip would
        // pass for a clip of that node's points.
        if (call.connectionFiles.empty()) {
            error = linked->name + " wrote no LAS/LAZ file in this run, so there is nothing to clip.";
            run.window.appendLog(QStringLiteral("TarvikFlow Clip: ") + QString::fromStdString(error));
            return false;
        }
    }
    return tarvikShowClipTool(run.window, call);
}

bool isCloudFile(const QString& path)
{
    // suffix() is the part after the last dot, so "plot.copc.laz" and "PLOT.LAZ" both count as
    // cloud files.
    const QString suffix = QFileInfo(path).suffix();
    return suffix.compare(QLatin1String("las"), Qt::CaseInsensitive) == 0 ||
           suffix.compare(QLatin1String("laz"), Qt::CaseInsensitive) == 0;
}

// The node's processing plug-in with the "tarvikflow" request; its reasons
// for failing go to the log.
bool runPlugin(WorkflowToolNodeRun& run, WorkflowNode& node, std::string& error)
{
    TarvikMainWindow& window = run.window;
    ProcessingPluginManager& plugins = ProcessingPluginManager::instance();
    const QString id = QString::fromStdString(node.plugin_id);
    const ProcessingPluginInfo* found = plugins.find(id);
    // An unknown id and a plug-in that does not declare workflow support end the same way: the
    // reason goes to the log and error is not set.
    if (!found || !found->tarvikflow) {
        window.appendLog(QStringLiteral("TarvikFlow plugin is unavailable or does not declare TarvikFlow support: ") +
                         id);
        return false;
    }
    // A copy: the registry may change while the plug-in runs.
    const ProcessingPluginInfo info = *found;
    const QString folder = tarvikPluginWorkflowOutputFolder(QString::fromStdString(node.output_directory),
                                                            window.projectFolder(), node.id, info.name);
    // An empty folder is the helper's sign that no place was found; it has to be caught before
    // prepareFolder, which would otherwise be asked to create an empty path.
    if (folder.isEmpty()) {
        error = "Could not place the output folder of plug-in " + info.name.toStdString() + " inside the project";
        return false;
    }
    if (!prepareFolder(folder, error))
        return false;
    // Built after the folder exists, since the request names it as the place for the plug-in's
    // output.
    const QJsonObject request = tarvikPluginWorkflowRequest(tarvikPluginRequestInputs(window), folder,
                                                            QString::fromStdString(node.plugin_parameters));
    QString response;
    QString failure;
    if (!plugins.run(info.id, QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), response,
                     failure)) {
        window.appendLog(QStringLiteral("TarvikFlow plugin failed: ") + failure);
        return false;
    }
    const PluginProductPlan plan = tarvikPlanWorkflowPluginProducts(response, node.show_final_product);
    // A product the plug-in named but did not deliver is logged and does not fail the node; the
    // products that were found are still taken over.
    for (const QString& missing : plan.missingPaths)
        window.appendLog(QStringLiteral("TarvikFlow plugin returned a missing product: ") + missing);
    for (const PluginProductPlan::Product& product : plan.products) {
        if (product.display && product.kind == PluginProductPlan::Kind::Raster)
            window.addRasterLayer(product.path, false);
        else if (product.display && product.kind == PluginProductPlan::Kind::Vector)
            window.addVectorLayer(product.path, false);
        // Independent of the display choice above: a cloud file is recorded as written by this
        // node even when no layer is shown, so it is not lost to the run.
        if (isCloudFile(product.path))
            run.written.push_back(tarvikFsPath(product.path));
        node.snapshot.facts.emplace_back("Plugin output", product.path.toStdString());
    }
    window.appendLog(QStringLiteral("TarvikFlow plugin completed: ") + info.name + QStringLiteral(" | ") + response);
    window.refreshLayerTree();
    window.refreshViews(4);
    return true;
}

// After a density homogenisation the resident points are others: the
// engine's ground mask, heights and terrain session follow the scene's.
void refreshEngineStateAfterHomogenize(WorkflowToolNodeRun& run)
{
    QtSceneModel& scene = *run.window.sceneModel;
    SharedEngineState& state = run.state;
    // Ground mask and heights are copied from the scene as they are; they must match the new
    // points, because entries sized for the previous cloud would belong to other points.
    state.ground_mask = scene.groundMask;
    state.normalized = scene.heightAboveGroundCloud;
    state.hag_valid.clear();
    if (scene.vertical_domain_hag) {
        // Every point starts as valid, and an empty visibility mask leaves it so. When the scene
        // holds no heights above ground, the list stays empty after the clear above.
        state.hag_valid.assign(scene.points.size(), 1);
        if (!scene.visibility_mask.empty()) {
            // The mask packs 64 points into a word: point 70 is bit 6 of word 1 (70 / 64 = 1, 70 %
            // 64 = 6). The engine's list spends one whole entry on each point.
            for (std::size_t i = 0; i < scene.points.size(); ++i)
                state.hag_valid[i] = (scene.visibility_mask[i / 64] >> (i % 64)) & 1u ? 1 : 0;
        }
    }
    // The session was built from the points before the homogenisation, so it is dropped and not
    // adjusted.
    state.terrain.reset();
}

// The standalone tool with the node's parameters, not interactive.
bool handOver(WorkflowToolNodeRun& run, WorkflowNode& node, const QString& tool)
{
    // The tool is started by name and has no parameter for the node, so the node travels through
    // shared pointers that are set before the call and cleared after it.
    TarvikMainWindow& window = run.window;
    PendingTreeRequest& tree = tarvikPendingTreeRequest();
    // The method is forced into 0 to 8, so a value out of range from a workflow file picks the
    // nearest end: 12 becomes 8 and -1 becomes 0.
    if (node.type == WorkflowTaskType::TreeDetection)
        tree = PendingTreeRequest{std::clamp(node.method, 0, 8), &node};
    if (node.type == WorkflowTaskType::HomogenizeDensity)
        window.currentHomogenizeNode = &node;
    window.currentWorkflowNode = &node;
    // The destructor clears the pointers on every way out, including an exception. A pointer left
    // behind would make a later interactive start of the tool take up this node, which may no
    // longer exist.
    struct Reset {
        TarvikMainWindow& window;
        PendingTreeRequest& tree;
        ~Reset()
        {
            tree = PendingTreeRequest{};
            window.currentHomogenizeNode = nullptr;
            window.currentWorkflowNode = nullptr;
        }
    };
    bool ok = false;
    {
        // The guard needs a name: an unnamed one would be destroyed at the end of this statement
        // and clear the pointers before the tool runs.
        const Reset reset{window, tree};
        ok = tarvikExecuteProcessingTool(window, tool, false, false);
    }
    // Only after success, when the scene holds the thinned points; after a failure the engine
    // state is left untouched.
    if (ok && node.type == WorkflowTaskType::HomogenizeDensity)
        refreshEngineStateAfterHomogenize(run);
    return ok;
}

} // namespace

std::string tarvikWorkflowSourceCrs(const TarvikMainWindow& window)
{
    const QtSceneModel& scene = *window.sceneModel;
    // Without sources the project's CRS is the answer. Otherwise the first source stands for all
    // of them, so products of a mixed set carry that file's CRS.
    if (scene.source_paths.empty())
        return window.projectCrs.toStdString();
    return tarvikCrsOfFile(scene, qPath(scene.source_paths.front()), window.projectCrs).toStdString();
}

QString tarvikWorkflowNodeFolder(const TarvikMainWindow& window, const WorkflowNode& node,
                                 const QString& defaultFolder, const WorkflowGraph* graph)
{
    // Both the node's own folder and the default one are only a starting point; the product-folder
    // helper decides the final place from the graph and the node.
    const fs::path folder =
        !node.output_directory.empty()
            ? fs::path(node.output_directory)
            : tarvikFsPath(QDir(window.projectFolder()).filePath(QStringLiteral("TarvikFlow/Products/") + defaultFolder));
    return qPath(workflow_node_product_folder(graph, node, folder));
}

CanopyGapNodeSettings tarvikCanopyGapNodeSettings(const WorkflowNode& node, double scale)
{
    // For callers that have just a scale: the sources are taken to be in metres, so only the scale
    // changes the lengths.
    return tarvikCanopyGapNodeSettings(node, scaled_length_conversion(length_conversion({}, LengthUnits::Metres), scale));
}

CanopyGapNodeSettings tarvikCanopyGapNodeSettings(const WorkflowNode& node, const LengthConversion& lengths)
{
    CanopyGapNodeSettings s;
    // The node has no gap fields of its own, so general ones serve: threshold is the height limit,
    // resolution the smallest and buffer the largest gap area. All three must be set before the
    // conversion below, which changes them in place.
    s.params.height_threshold = node.threshold;
    s.params.min_gap_area = node.resolution;
    s.params.max_gap_area = node.buffer;
    canopy_gap_lengths_to_file(s.params, lengths);
    // Only an explicit 4 selects four neighbours; any other method value, including an unset 0,
    // gives eight.
    s.params.connectivity = node.method == 4 ? 4 : 8;
    // Text that is empty or no valid JSON yields an empty object, so the defaults below apply.
    // They also apply to values of another type: "gap_statistics": 0 is not a bool and still reads
    // as true.
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(node.plugin_parameters)).object();
    s.params.exclude_boundary_gaps = json.value(QStringLiteral("gap_exclude_boundary")).toBool(false);
    s.params.write_statistics = json.value(QStringLiteral("gap_statistics")).toBool(true);
    s.params.estimate_size_distribution = json.value(QStringLiteral("gap_size_distribution")).toBool(true);
    s.raster = json.value(QStringLiteral("gap_create_raster")).toBool(true);
    s.polygons = json.value(QStringLiteral("gap_create_polygons")).toBool(true);
    return s;
}

bool tarvikRunWorkflowToolNode(WorkflowToolNodeRun& run, WorkflowNode& node, const QString& tool,
                               std::string& error)
{
    // The tool name matters only to the handed-over types and to the message at the end; the other
    // cases are chosen by type alone.
    switch (node.type) {
    case WorkflowTaskType::CanopyGap:
        return runCanopyGap(run, node, error);
    case WorkflowTaskType::Classification:
    case WorkflowTaskType::VoxelMetrics:
        return tarvikRunGeometryVoxelTool(run.window, node, false, {});
    case WorkflowTaskType::Contours:
        return runContours(run, node, error);
    case WorkflowTaskType::GridMetrics:
        return runGridMetrics(run, node, error);
    case WorkflowTaskType::CloudMetrics:
        return runCloudMetrics(run, node, error);
    case WorkflowTaskType::Clip:
        return runClip(run, node, error);
    case WorkflowTaskType::PluginTool:
        return runPlugin(run, node, error);
    case WorkflowTaskType::NoiseRemoval:
    case WorkflowTaskType::TreeDetection:
    case WorkflowTaskType::TreeMetrics:
    case WorkflowTaskType::LegacyVisualization:
    case WorkflowTaskType::Slope:
    case WorkflowTaskType::Aspect:
    case WorkflowTaskType::Hillshade:
    case WorkflowTaskType::TerrainRuggedness:
    case WorkflowTaskType::HomogenizeDensity:
        // Failures of these tools come back as a bare false, since handOver does not receive the
        // error string.
        return handOver(run, node, tool);
    default:
        break;
    }
    // Reached by types without a case above. The node fails with a reason before anything has been
    // touched, so the scene is as the previous node left it.
    error = "TarvikFlow cannot run " + tool.toStdString() +
            " nodes in memory in this version; nothing was processed for this node.";
    return false;
}

} // namespace tarvik
