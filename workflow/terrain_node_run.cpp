/*
 * Carries out one terrain node of an in-memory run on the resident cloud and keeps three holders
 * in step: the scene, the run's engine state and the cloud's own flags. A run first fills the
 * state from the scene, then settles whether z means elevation or height above ground, and before
 * a node that needs elevations puts the cached ones back. The node step then converts lengths,
 * calls the shared engine, copies its result from the state into the scene, publishes it and
 * writes the product file. The cache of original elevations ties these together, and it counts as
 * usable only while it holds one value per point.
 */
#include "workflow/terrain_node_run.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_export.h"
#include "pointcloud/length_units.h"
#include "runtime/log.h"
#include "workflow/node_product_level.h"
#include "runtime/number_text.h"
#include "pointcloud/grid_lattice.h"
#include "terrain/geotiff_writer.h"
#include "workflow/parameter_lengths.h"

namespace tarvik {
namespace {

// An empty log function sends the line to the application log at INFO level, so callers need not
// supply one.
void emit(const RunLog& log, const std::string& line)
{
    if (log)
        log(line);
    else
        write_log_line("INFO", line);
}

// Compares sizes only, not contents. An empty cache therefore matches an empty cloud, and the
// loops that copy it back then do nothing.
bool cache_matches(const TerrainScene& scene) { return scene.original_z.size() == scene.cloud.points.size(); }

// CHM is left out on purpose: it works on heights above ground, so restoring elevations before it
// would undo the normalisation it builds on.
bool needs_elevation(WorkflowTaskType t)
{
    return t == WorkflowTaskType::GroundFiltering || is_dtm_task(t) || is_height_normalization_task(t);
}

// The kinds of needs_elevation plus CHM. The node step rejects other kinds up front, which lets
// its later else branches stand for CHM.
bool is_shared_engine_kind(WorkflowTaskType t)
{
    return t == WorkflowTaskType::GroundFiltering || is_dtm_task(t) || is_height_normalization_task(t) ||
           is_chm_task(t);
}

// Ground Filtering owns class 2: points of the new mask become ground, former
// ground points outside it become unclassified; other classes stay.
void apply_ground_classes(std::vector<Point>& points, const std::vector<std::uint8_t>& mask)
{
    // The shorter length bounds the loop, so points beyond the end of the mask keep their class.
    const std::size_t n = std::min(points.size(), mask.size());
    for (std::size_t i = 0; i < n; ++i) {
        // With mask 1, 0, 0 and classes 1, 2, 5 the result is 2, 1, 5: the first point becomes
        // ground, the second loses it, the third is untouched.
        if (mask[i] == 1)
            points[i].classification = 2;
        else if (points[i].classification == 2)
            points[i].classification = 1;
    }
}

bool write_grid_product(const std::filesystem::path& path, std::int32_t cols, std::int32_t rows, float origin_x,
                        float origin_y, float cell, const std::vector<float>& values,
                        const std::vector<std::uint8_t>& valid, const PointCloud& cloud, bool elevations,
                        std::string& error)
{
    // local = (world + shift) x scale, so world = local / scale - shift.
    // Heights above ground carry no vertical shift.
    const PointCloudLoadTransform& t = cloud.transform;
    // The shifts go in negated because they were added on load: with shift_x = -500000 and scale
    // 1, a local x of 25 lies at world 500025. The scale is handed over separately, and the CRS
    // text comes from the primary source.
    return tarvikWriteGeoTiff(path, cols, rows, origin_x, origin_y, cell, values, valid, -t.shift_x, -t.shift_y,
                              error, elevations ? -t.shift_z : 0.0, t.scale, t.scale, {},
                              las_path_crs_text(cloud.primary_path));
}

// The stored coordinate steps of the cloud's sources, and the height step of
// the normalised cloud the node writes (the primary source's z scale and
// offset, as the export stores heights). Left unset when a header cannot be
// read: the heights are then taken as the resident points give them.
void describe_stored_heights(const PointCloud& cloud, SharedTerrainSettings& settings)
{
    // Steps are collected in a local list, one per source path in order, as they are looked up by
    // a point's source index. The settings are written only after the last early return, so a
    // header that fails to read leaves them wholly unset rather than half filled.
    std::vector<StoredCoordinateSteps> steps;
    for (const std::filesystem::path& path : cloud.source_paths) {
        las::LasHeader h;
        if (!las::read_las_header_block(path, h, nullptr, nullptr))
            return;
        steps.push_back({h.scale_x, h.scale_y, h.scale_z, h.offset_x, h.offset_y, h.offset_z});
    }
    // The negated comparison refuses a zero or negative z scale and also NaN, which a plain test
    // for <= 0 would let through.
    las::LasHeader primary;
    if (steps.empty() || cloud.primary_path.empty() ||
        !las::read_las_header_block(cloud.primary_path, primary, nullptr, nullptr) || !(primary.scale_z > 0.0))
        return;
    // The filter frame: minus the centre of the sources' stored extent, at
    // the cloud's scale.
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x, min_z = min_x;
    // Starting from an inverted, infinite box lets the first header set both ends. If no usable
    // extent comes in, min stays above max and the frame below is left disabled.
    double max_x = -min_x, max_y = -min_x, max_z = -min_x;
    for (const std::filesystem::path& path : cloud.source_paths) {
        las::LasHeader h;
        if (!las::read_las_header_block(path, h, nullptr, nullptr))
            return;
        min_x = std::min(min_x, h.min_x), min_y = std::min(min_y, h.min_y), min_z = std::min(min_z, h.min_z);
        max_x = std::max(max_x, h.max_x), max_y = std::max(max_y, h.max_y), max_z = std::max(max_z, h.max_z);
    }
    // The copy keeps the cloud's load scale; only the shifts and the enabled flag are replaced.
    settings.filter_frame = cloud.transform;
    settings.filter_frame.enabled = min_x <= max_x && min_y <= max_y && min_z <= max_z;
    // A stored x extent of 100 to 300 gives a shift of -200, which puts the extent at -100 to 100
    // around zero.
    settings.filter_frame.shift_x = -(min_x + max_x) * 0.5;
    settings.filter_frame.shift_y = -(min_y + max_y) * 0.5;
    settings.filter_frame.shift_z = -(min_z + max_z) * 0.5;
    settings.stored_steps = std::move(steps);
    settings.frame = cloud.transform;
    settings.height_step = primary.scale_z;
    settings.height_offset = primary.offset_z;
}

} // namespace

// The same anchor goes into the DTM parameters and into the settings' own fields, so DTM and CHM
// cells line up. Both must change together. Alignment values already in dtm_params are
// overwritten.
SharedTerrainSettings shared_terrain_settings_for(const PointCloud& cloud, const DTMParams& dtm_params,
                                                  bool stored_steps)
{
    // Every raster of the run lies on the lattice of whole multiples of its
    // resolution in world coordinates, as the tools' and the Catalog's do.
    const GridAnchor anchor = world_grid_anchor(cloud.transform);
    SharedTerrainSettings settings;
    settings.dtm_params = dtm_params;
    settings.dtm_params.align_origin_x = anchor.x;
    settings.dtm_params.align_origin_y = anchor.y;
    settings.anchor_x = anchor.x;
    settings.anchor_y = anchor.y;
    if (stored_steps)
        describe_stored_heights(cloud, settings);
    return settings;
}

// These are the same kinds the node step accepts, so a step that gets as far as building its
// settings asks for the stored steps.
bool terrain_node_reads_stored_steps(WorkflowTaskType type)
{
    return type == WorkflowTaskType::GroundFiltering || is_dtm_task(type) || is_height_normalization_task(type) ||
           is_chm_task(type);
}

// Must run before apply_input_vertical_domain, which sets the validity bytes and the normalised
// flag from the input node; a later call here would clear those bytes again.
void fill_engine_state_from_scene(const TerrainScene& scene, SharedEngineState& state, DTMParams& dtm_params)
{
    state.ground_mask = scene.ground_mask;
    state.dtm = scene.dtm;
    state.chm = scene.chm;
    state.normalized = scene.normalized_points;
    state.hag_valid.clear();
    state.terrain.reset();
    state.elevations.clear();
    // The cached elevations are taken over only while the cloud is normalised, since otherwise the
    // cache may be stale even if its size fits.
    if (state.normalized && cache_matches(scene))
        state.elevations = scene.original_z;
    dtm_params = scene.dtm_params;
}

// Takes one of three paths: source z already are heights, a finished normalisation is kept, or the
// cloud goes back to elevations. Each path sets the state's normalised flag, validity bytes and
// elevations together, because later nodes read them as one.
void apply_input_vertical_domain(std::int32_t vertical_domain, bool normalization_reusable, TerrainScene& scene,
                                 SharedEngineState& state, const RunLog& log)
{
    PointCloud& cloud = scene.cloud;
    if (vertical_domain == 1) {
        // A cloud already marked as heights with a full cache keeps that cache, so its elevations
        // can still be restored. In the other cases the cache is dropped, so that
        // restore_original_elevation cannot put back values that do not belong to these z.
        if (!cloud.vertical_domain_hag || !cache_matches(scene)) {
            // The source z are heights: there is no elevation to go back to.
            scene.original_z.clear();
            cloud.set_vertical_domain_hag(true);
        }
        // One byte per point: a NaN or infinite z gets 0 and is hidden. The cloud receives the
        // mask before it is moved into the state, so these steps cannot be swapped.
        std::vector<std::uint8_t> finite(cloud.points.size());
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            finite[i] = std::isfinite(cloud.points[i].z) ? 1 : 0;
        cloud.set_visibility_mask(finite);
        scene.normalized_points = true;
        state.normalized = true;
        state.hag_valid = std::move(finite);
        // A ground model from the scene describes elevations and does not fit z that are heights,
        // so the run starts without one.
        state.dtm = DTMGrid{};
        state.terrain.reset();
        state.elevations = cache_matches(scene) ? scene.original_z : std::vector<float>{};
        emit(log, "TarvikFlow input vertical domain: height above ground (already normalized); CHM will use source "
                  "Z directly.");
        return;
    }
    if (normalization_reusable) {
        // Both flags must agree before the result is reused. If either is off, the state counts as
        // not normalised and the log says that the normalisation runs again.
        state.normalized = scene.normalized_points && cloud.vertical_domain_hag;
        // The validity bytes are not kept in the scene. They are recovered from point visibility,
        // where the normalisation step stored them through the visibility mask.
        state.hag_valid.resize(cloud.points.size());
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            state.hag_valid[i] = point_visible(cloud, i) ? 1 : 0;
        state.elevations = (state.normalized && cache_matches(scene)) ? scene.original_z : std::vector<float>{};
        emit(log, state.normalized
                      ? "TarvikFlow resume: the completed Height Normalization result is reused; only the modified "
                        "tool and the tools after it run again."
                      : "TarvikFlow resume: the completed Height Normalization result is no longer in the session; "
                        "Height Normalization runs again.");
        return;
    }
    // The elevations go back into z before the flag is cleared; with the flag already off, this
    // test would skip the copy and leave heights labelled as elevations.
    if (cloud.vertical_domain_hag && cache_matches(scene)) {
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            cloud.points[i].z = scene.original_z[i];
    }
    cloud.set_vertical_domain_hag(false);
    scene.normalized_points = false;
    state.normalized = false;
    state.hag_valid.clear();
    state.elevations.clear();
    emit(log, "TarvikFlow input vertical domain: elevation; Height Normalization is required before CHM.");
}

// Returns true at once when there is nothing to do, so repeated calls are harmless: the first one
// clears the height flag that later ones test. The cache itself stays filled, which lets a
// following normalisation reuse it instead of capturing z again.
bool restore_original_elevation(const WorkflowNode& node, TerrainScene& scene, SharedEngineState& state,
                                const RunLog& log)
{
    PointCloud& cloud = scene.cloud;
    if (!needs_elevation(node.type) || !cloud.vertical_domain_hag)
        return true;
    // Checked before anything is touched, so on false the z, the flags and the state are as they
    // were.
    if (!cache_matches(scene)) {
        emit(log, "TARVIKFLOW STATE ERROR | node=" + node.name +
                      " requires elevation Z but original_z cache is unavailable (" +
                      std::to_string(scene.original_z.size()) + " vs " + std::to_string(cloud.points.size()) +
                      " points)");
        return false;
    }
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        cloud.points[i].z = scene.original_z[i];
    // Cloud, scene and state flags are cleared together; a later CHM node must not take the
    // restored elevations for heights.
    cloud.set_vertical_domain_hag(false);
    scene.normalized_points = false;
    state.normalized = false;
    state.hag_valid.clear();
    // Its support was computed on the heights.
    state.terrain.reset();
    state.elevations.clear();
    emit(log, "TARVIKFLOW UPSTREAM RESTORE | node=" + node.name +
                  " | Z=original elevation | cached ground/DTM preserved when valid");
    return true;
}

// An empty clock falls back to the steady clock; passing one in lets a caller control time. The
// start time is read only after that choice, because calling an empty function would throw.
NodeProgressReporter::NodeProgressReporter(Sink sink, StopQuery stop_requested, Clock clock)
    : sink_(std::move(sink)), stop_requested_(std::move(stop_requested)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
    last_time_ = clock_();
}

void NodeProgressReporter::report(WorkflowNode& node, int percent, const std::string& message)
{
    node.progress = static_cast<float>(percent);
    const auto now = clock_();
    // After a report at 40, a 42 within 150 ms is dropped, while 43 passes at once and 42 passes
    // once the time is up. The difference is signed, so a fall, such as 100 to 0 when the next
    // node starts, waits for the time limit. The initial -100 lets the first report through.
    if (percent < 100 && percent - last_percent_ < 3 && now - last_time_ < std::chrono::nanoseconds(150'000'000))
        return;
    last_percent_ = percent;
    last_time_ = now;
    if (sink_)
        sink_(node, percent, message);
}

// Reporting comes first because the sink may pump events: a stop requested during that pumping is
// then seen by the query right after it.
bool NodeProgressReporter::report_cancellable(WorkflowNode& node, int percent, const std::string& message)
{
    report(node, percent, message);
    return !(stop_requested_ && stop_requested_());
}

// The node's own output folder wins over the project folder. The chosen folder passes through
// workflow_node_product_folder, so the final directory can depend on the graph.
std::filesystem::path terrain_node_product_path(const WorkflowNode& node, const std::filesystem::path& project_folder,
                                                const WorkflowGraph* graph)
{
    const char* tool = nullptr;
    const char* file = nullptr;
    if (node.type == WorkflowTaskType::GroundFiltering) {
        tool = "GroundFiltering";
        file = "ground_filtered.laz";
    } else if (is_dtm_task(node.type)) {
        tool = "DTM";
        file = "DTM.tif";
    } else if (is_height_normalization_task(node.type)) {
        tool = "HeightNormalization";
        file = "height_normalized.laz";
    } else if (is_chm_task(node.type)) {
        tool = "CHM";
        file = "CHM.tif";
    } else {
        return {};
    }
    std::filesystem::path folder;
    if (!node.output_directory.empty())
        folder = std::filesystem::path(node.output_directory);
    else if (!project_folder.empty())
        folder = project_folder / "TarvikFlow" / "Products" / tool;
    else
        return {};
    return workflow_node_product_folder(graph, node, folder) / file;
}

// Expects restore_original_elevation to have succeeded for this node. The engine works directly on
// the cloud's points and the state, and the scene's results are taken over only after it reports
// success.
bool run_shared_engine_node_step(WorkflowNode& node, TerrainScene& scene, SharedEngineState& state,
                                 const DTMParams& dtm_params, const TerrainNodeStepContext& context,
                                 std::string& error)
{
    error.clear();
    if (!is_shared_engine_kind(node.type)) {
        error = "node type is not handled by the shared ALS terrain/canopy engine";
        return false;
    }
    PointCloud& cloud = scene.cloud;
    // Must happen before the engine overwrites z. A cache that already fits is kept: after a
    // restore it equals the current z, and refilling it while z held heights would lose the
    // elevations for good.
    if (is_height_normalization_task(node.type) && !cache_matches(scene)) {
        // The elevations the normalisation is about to replace.
        scene.original_z.resize(cloud.points.size());
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            scene.original_z[i] = cloud.points[i].z;
    }

    const auto start = std::chrono::steady_clock::now();
    const SharedTerrainSettings settings =
        shared_terrain_settings_for(cloud, dtm_params, terrain_node_reads_stored_steps(node.type));
    const DTMParams& anchored = settings.dtm_params;
    // The node holds metres; the engine works in the units of the cloud's
    // coordinates (feet for a CRS in feet, times the load scale).
    WorkflowNode engine_node = node;
    const LengthConversion lengths = cloud_length_conversion(cloud.source_paths, cloud.transform.scale);
    node_lengths_to_file(engine_node, lengths);
    if (!lengths.identity())
        emit(context.log, "TARVIKFLOW LENGTH UNITS | node=" + node.name + " | " + lengths.describe());
    bool ok = false;
    std::string engine_error;
    // Progress goes to the caller's node, not to the converted copy, since that is the one the
    // sink shows.
    const SharedProgressCallback forward = [&](int percent, const std::string& message) {
        if (context.reporter)
            context.reporter->report(node, percent, message);
    };
    try {
        // The work captures locals by reference, so a runner must not return before the work has
        // finished. If it never calls the work, ok stays false and the node fails.
        auto work = [&](const SharedProgressCallback& progress) {
            ok = run_shared_terrain_node(engine_node, cloud.points, state, settings, engine_error, progress);
        };
        if (context.run_engine)
            context.run_engine(work, forward);
        else
            work(forward);
    } catch (const std::bad_alloc&) {
        ok = false;
        engine_error = "Insufficient memory while executing this node. Use Catalog or smaller buffered tiles.";
    } catch (const std::exception& e) {
        ok = false;
        engine_error = std::string("Unexpected processing exception: ") + e.what();
    } catch (...) {
        ok = false;
        engine_error = "Unexpected native processing exception. The node was stopped safely; the application "
                       "remains open.";
    }
    // Measured and logged for failed nodes too; the span includes reading the source headers for
    // the settings.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    emit(context.log, "TARVIKFLOW NODE TIME | node=" + node.name + " | seconds=" + format_fixed(seconds, 4) +
                          " | points=" + std::to_string(cloud.points.size()));
    if (!ok) {
        error = engine_error;
        emit(context.log, "TarvikFlow shared engine failed at " + node.name + ": " + error);
        return false;
    }

    if (node.type == WorkflowTaskType::GroundFiltering) {
        scene.ground_mask = state.ground_mask;
        // Recounted from the new mask, where only the value 1 means ground, the same test
        // apply_ground_classes uses.
        scene.ground_count = 0;
        for (std::uint8_t b : scene.ground_mask)
            scene.ground_count += b == 1 ? 1 : 0;
        apply_ground_classes(cloud.points, scene.ground_mask);
        emit(context.log, "TarvikFlow Ground: classification updated in memory (ground=class 2); original LAS/LAZ "
                          "remains unchanged on disk.");
    } else if (is_dtm_task(node.type)) {
        scene.dtm = state.dtm;
        // The anchored parameters are stored, not the ones passed in, so the scene records the
        // lattice its DTM really lies on.
        scene.dtm_params = anchored;
    } else if (is_height_normalization_task(node.type)) {
        scene.normalized_points = state.normalized;
        scene.normalized_display = false;
        // This flag makes restore_original_elevation act before a later ground, DTM or
        // normalisation node. The mask hides points that received no valid height.
        cloud.set_vertical_domain_hag(true);
        cloud.set_visibility_mask(state.hag_valid);
    } else {
        scene.chm = state.chm;
    }
    if (context.publish)
        context.publish(node);

    const std::filesystem::path product = terrain_node_product_path(node, context.project_folder, context.graph);
    // With no folder known the result lives in the scene alone, and the node still succeeds.
    if (product.empty())
        return true;
    std::string write_error;
    bool written = false;
    try {
        // Creating the folder can throw, for instance on a path that cannot be written, so it sits
        // inside the try and ends as an ordinary save error.
        std::filesystem::create_directories(product.parent_path());
        if (node.type == WorkflowTaskType::GroundFiltering || is_height_normalization_task(node.type)) {
            written = export_classification_las(cloud, product, write_error, is_height_normalization_task(node.type),
                                                true);
        } else if (is_dtm_task(node.type)) {
            // DTM values are elevations and get the vertical shift taken back out; the CHM call
            // below passes false, as its values are already relative to the ground.
            const DTMGrid& g = scene.dtm;
            written = write_grid_product(product, g.cols, g.rows, g.origin_x, g.origin_y, g.cell_size, g.values,
                                         g.valid, cloud, true, write_error);
        } else {
            const HeightGrid& g = scene.chm;
            written = write_grid_product(product, g.cols, g.rows, g.origin_x, g.origin_y, g.cell_size, g.values,
                                         g.valid, cloud, false, write_error);
        }
    } catch (const std::exception& e) {
        written = false;
        write_error = e.what();
    }
    // The scene has taken the result and publish has run by now, so a failed save returns false
    // without withdrawing either.
    if (!written) {
        error = "TarvikFlow output could not be saved: " + write_error;
        return false;
    }
    emit(context.log, "TarvikFlow output saved: " + product.string());
    return true;
}

} // namespace tarvik
