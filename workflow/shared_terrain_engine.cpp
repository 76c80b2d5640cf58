/*
 * Runs one ground, DTM, height normalisation or CHM node over points held in memory and leaves the
 * result in the caller's SharedEngineState for the nodes after it. run_shared_terrain_node picks
 * the step from the node type; the DTM step, and normalisation when it works from a mask, first
 * have ensure_ground_mask classify the points if no mask of the right size exists, while the CHM
 * step refuses to run before a normalisation. Normalisation writes heights into z, so ground and
 * terrain work takes its elevations through elevation_points or kept_elevations. A terrain session
 * left by one step can be reused by the next, which is why a new ground result drops it. Failures
 * return false with the error text set, and a fired stop uses kSharedNodeStopped as that text.
 */
#include "workflow/shared_terrain_engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pointcloud/grid_lattice.h"
#include "runtime/cancelled.h"
#include "runtime/worker_pool.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/ground_processor.h"
#include "terrain/height_normalization.h"
#include "terrain/terrain_session.h"

namespace tarvik {
namespace {

// dtm_step hands these to the interpolator together with the ground mask; normalization_step falls
// back to the same pair when its node lists no classes.
const std::vector<int> kDefaultTerrainClasses = {2, 9};

// The built-in route, taken when no classifier is installed. The processor gets the stop query at
// construction, so no GroundStopScope is needed here.
GroundResult classify_ground(const std::vector<Point>& points, const GroundParams& params,
                             GroundProgressCallback progress, const GroundStopQuery& stop)
{
    return GroundProcessor(stop).classify(points, params, std::move(progress));
}

// Guards g_classifier, which set_shared_ground_classifier may replace while runs on other threads
// read it.
std::mutex g_classifier_mutex;
SharedGroundClassifier g_classifier;

GroundResult run_ground_classification(const std::vector<Point>& points, const GroundParams& params,
                                       GroundProgressCallback progress, const GroundStopQuery& stop)
{
    // The callable is copied under the lock and called after it is released, so a long
    // classification neither blocks other runs nor a replacement of the classifier.
    SharedGroundClassifier classifier;
    {
        std::lock_guard<std::mutex> lock(g_classifier_mutex);
        classifier = g_classifier;
    }
    if (!classifier)
        return classify_ground(points, params, std::move(progress), stop);
    // An installed classifier finds the caller's stop where the filters do.
    std::optional<GroundStopScope> scope;
    // The scope is opened only for a real stop query and lives until the function returns, so it
    // covers the whole classifier call below.
    if (stop)
        scope.emplace(stop);
    return classifier(points, params, std::move(progress));
}

// True (with the error set) once the caller's stop fired.
bool stopped(const GroundStopQuery& stop, std::string& error)
{
    // An error already set is left alone when no stop was requested; otherwise the stop text
    // replaces it, so a stop is not reported as an ordinary failure.
    if (!ground_stop_requested(stop))
        return false;
    error = kSharedNodeStopped;
    return true;
}

// The size test keeps elevations of a different point set from being laid on these points by
// index. For an empty point list the answer is false.
bool has_elevations(const SharedEngineState& state, const std::vector<Point>& points)
{
    return !state.elevations.empty() && state.elevations.size() == points.size();
}

// The points with their elevations: the points themselves while z holds
// elevations, otherwise a copy with the kept elevations put back.
const std::vector<Point>& elevation_points(const std::vector<Point>& points, const SharedEngineState& state,
                                           std::vector<Point>& scratch)
{
    // No copy is made in this case, and the result refers to the caller's own points. In the other
    // case it refers to scratch, so scratch must outlive every use of the returned reference.
    if (!has_elevations(state, points))
        return points;
    scratch = points;
    for (std::size_t i = 0; i < scratch.size(); ++i)
        scratch[i].z = state.elevations[i];
    return scratch;
}

// Null tells the terrain builders to read z itself. Otherwise the pointer leads into the state and
// holds until state.elevations is changed.
const std::vector<float>* kept_elevations(const SharedEngineState& state, const std::vector<Point>& points)
{
    return has_elevations(state, points) ? &state.elevations : nullptr;
}

// Looks at the shape only: a grid whose cells all lack a terrain value still passes.
bool dtm_usable(const DTMGrid& dtm) { return dtm.cols > 0 && dtm.rows > 0 && !dtm.values.empty(); }

bool chm_empty(const HeightGrid& chm) { return chm.cols < 1 || chm.rows < 1 || chm.values.empty(); }

// `metre`: units of the points in one metre.
TerrainInterpolatorSettings session_settings(std::int32_t idw_k, float idw_power, float idw_rmax,
                                             std::int32_t minimum_neighbors, double metre)
{
    // Edge limits are lengths in point units. With points in feet metre is about 3.28, so the
    // outer edge limit becomes about 3.28 times its figure in metres.
    TerrainInterpolatorSettings s;
    s.tin_max_edge = 0.0f;
    s.idw_k = idw_k;
    s.idw_power = idw_power;
    s.idw_rmax = idw_rmax;
    s.minimum_neighbors = minimum_neighbors;
    s.index_cell_size = 0.0;
    s.build_tin = true;
    // The node's terrain ends at the data's outline, as the console DTM's
    // does; the limit is metres.
    s.outer_edge_limit = static_cast<float>(kTerrainOuterEdge * metre);
    return s;
}

// Units of the points in one metre, from the ground record's unit.
double ground_metre(const GroundParams& params)
{
    // A unit of 0.3048 m gives about 3.28 point units per metre. Zero, negative, infinite or NaN
    // units count as metres and give 1.
    const double unit = params.horizontal_unit_m;
    return std::isfinite(unit) && unit > 0.0 ? 1.0 / unit : 1.0;
}

// A session over the ground filter's own TIN; empty when it cannot be built.
std::unique_ptr<TerrainSession> session_from_ground(const std::vector<TerrainTriangle>& triangles,
                                                    const TerrainInterpolatorSettings& settings,
                                                    const std::vector<Point>& points, double metre,
                                                    GridAnchor anchor)
{
    // A null result is not an error for the callers: state.terrain then stays empty, and the next
    // TIN DTM or direct normalisation builds its own session from the mask.
    auto session = std::make_unique<TerrainSession>();
    session->metre = metre;
    session->anchor = anchor;
    if (!session->build_from_ground(triangles, settings, &points))
        return nullptr;
    return session;
}

// The cloud is its own collection, as the ground tool takes its file: the
// box and lowest point of all its records, and their count.
void place_cloud_as_collection(GroundParams& params, const std::vector<Point>& points)
{
    // The box starts inverted, so the first finite point sets all its sides, and a box still
    // inverted after the loop means that no finite point was found.
    constexpr double inf = std::numeric_limits<double>::infinity();
    double min_x = inf, min_y = inf, max_x = -inf, max_y = -inf, min_z = inf;
    for (const Point& p : points) {
        // One NaN or infinite coordinate drops the whole point from the box and the lowest
        // elevation, as its other coordinates cannot be relied on.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            continue;
        min_x = std::min(min_x, static_cast<double>(p.x));
        min_y = std::min(min_y, static_cast<double>(p.y));
        max_x = std::max(max_x, static_cast<double>(p.x));
        max_y = std::max(max_y, static_cast<double>(p.y));
        min_z = std::min(min_z, static_cast<double>(p.z));
    }
    // Without a finite point the parameters keep the collection values they came with, rather than
    // receiving infinities.
    if (!(min_x <= max_x && min_y <= max_y))
        return;
    params.collection_min_z = min_z;
    // The count passed is that of all records, including those left out of the box above.
    place_ground_collection(params, min_x, min_y, max_x, max_y, points.size(), 0.0, 0.0, 1.0);
}

// The stored lattice of the sources for the terrains the node triangulates:
// known when every source stores its coordinates on the same steps.
StoredLattice stored_lattice(const SharedTerrainSettings& settings)
{
    // Returned as constructed whenever the lattice cannot be established, so callers can assign
    // the result without a check of their own.
    StoredLattice g;
    if (settings.stored_steps.empty() || !settings.filter_frame.enabled)
        return g;
    const StoredCoordinateSteps& first = settings.stored_steps.front();
    // The comparison is exact, and a single source with another step or offset in x or y rejects
    // the lattice. The z steps are not compared, since the lattice describes x and y only.
    for (const StoredCoordinateSteps& steps : settings.stored_steps)
        if (steps.scale_x != first.scale_x || steps.scale_y != first.scale_y || steps.offset_x != first.offset_x ||
            steps.offset_y != first.offset_y)
            return g;
    g.known = first.scale_x > 0.0 && first.scale_y > 0.0;
    g.shift_x = settings.frame.shift_x;
    g.shift_y = settings.frame.shift_y;
    g.scale = settings.frame.scale;
    g.step_x = first.scale_x;
    g.step_y = first.scale_y;
    g.offset_x = first.offset_x;
    g.offset_y = first.offset_y;
    // Local coordinates are (world + shift) x scale, so the world position that lands on local
    // zero is the negated shift: a shift of -500000 gives a centre of 500000.
    g.centre_x = -settings.filter_frame.shift_x;
    g.centre_y = -settings.filter_frame.shift_y;
    return g;
}

// The points in the ground filter's frame (SharedTerrainSettings::filter_frame):
// each coordinate taken back to the value its source stores and converted
// as a loader of that frame converts it, so the filter sees the same floats
// whatever frame the points were loaded in. False (nothing made) without
// the stored steps of every point's source.
bool points_in_filter_frame(const std::vector<Point>& resident, const SharedTerrainSettings& settings,
                            std::vector<Point>& out)
{
    // t is the frame the points are in now, f the frame the filter is to see.
    const PointCloudLoadTransform& t = settings.frame;
    const PointCloudLoadTransform& f = settings.filter_frame;
    if (!f.enabled || settings.stored_steps.empty())
        return false;
    // Checked for all points before the copy, so a false return leaves out untouched and the
    // parallel loop can index stored_steps without a test.
    for (const Point& p : resident)
        if (p.source_index >= settings.stored_steps.size())
            return false;
    // The floor keeps a zero or negative scale from causing a division by zero or a mirrored
    // frame.
    const double s = std::max(t.scale, 1e-15);
    const double fs = std::max(f.scale, 1e-15);
    // Undoes the load transform, then snaps to the source's step to remove the float error. With
    // shift -500000, scale 1, step 0.01 and offset 0, a local 123.4563 becomes 500123.4563, is
    // rounded to 50012346 steps and comes back as 500123.46. Without a positive step only the
    // transform is undone.
    const auto stored = [](float local, double shift, double s, double scale, double offset) {
        if (!(scale > 0.0))
            return static_cast<double>(local) / s - shift;
        return std::round((static_cast<double>(local) / s - shift - offset) / scale) * scale + offset;
    };
    // A full copy keeps the order and the other fields, so the mask made from it can be applied to
    // the resident points by index.
    out = resident;
    // Each index rewrites its own element of out and reads shared data that nobody changes, so the
    // ranges need no lock.
    parallel_for(
        out.size(), worker_count(),
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) {
                Point& p = out[i];
                const StoredCoordinateSteps& g = settings.stored_steps[p.source_index];
                // The whole conversion runs in double and is cut to float once at the end, because
                // large world coordinates would lose their small digits in float.
                p.x = static_cast<float>((stored(p.x, t.shift_x, s, g.scale_x, g.offset_x) + f.shift_x) * fs);
                p.y = static_cast<float>((stored(p.y, t.shift_y, s, g.scale_y, g.offset_y) + f.shift_y) * fs);
                p.z = static_cast<float>((stored(p.z, t.shift_z, s, g.scale_z, g.offset_z) + f.shift_z) * fs);
            }
        },
        65536);
    return true;
}

// A triangle of the filter frame back in the points' frame.
void triangles_to_resident_frame(std::vector<TerrainTriangle>& triangles, const SharedTerrainSettings& settings)
{
    // The inverse of points_in_filter_frame without the snap to stored steps, since no source
    // index is at hand for a triangle corner.
    const PointCloudLoadTransform& t = settings.frame;
    const PointCloudLoadTransform& f = settings.filter_frame;
    const double s = std::max(t.scale, 1e-15);
    const double fs = std::max(f.scale, 1e-15);
    const auto to = [&](float& v, double filter_shift, double shift) {
        // Goes through the world value. With both scales 1, a filter shift of -500000 and a
        // resident shift of -499000, a corner at 200 is 500200 in world terms and becomes 1200.
        v = static_cast<float>((static_cast<double>(v) / fs - filter_shift + shift) * s);
    };
    for (TerrainTriangle& tri : triangles) {
        to(tri.x1, f.shift_x, t.shift_x), to(tri.y1, f.shift_y, t.shift_y), to(tri.z1, f.shift_z, t.shift_z);
        to(tri.x2, f.shift_x, t.shift_x), to(tri.y2, f.shift_y, t.shift_y), to(tri.z2, f.shift_z, t.shift_z);
        to(tri.x3, f.shift_x, t.shift_x), to(tri.y3, f.shift_y, t.shift_y), to(tri.z3, f.shift_z, t.shift_z);
    }
}

// Always classifies anew, unlike ensure_ground_mask, and replaces what the state held. The points
// are not changed; on a stop or a bad mask the state stays as it was.
bool ground_step(const WorkflowNode& node, std::vector<Point>& points, SharedEngineState& state,
                 const SharedTerrainSettings& settings, std::string& error, const SharedProgressCallback& progress,
                 const GroundStopQuery& stop)
{
    GroundParams params = ground_params_for_node(node);
    // The filter's grids on the run's world lattice, as every other path lays them.
    params.grid_anchor_x = settings.anchor_x;
    // These anchors belong to the resident frame and are replaced below if the filter gets points
    // in its own frame; grid and points must share one frame.
    params.grid_anchor_y = settings.anchor_y;
    std::vector<Point> scratch;
    const std::vector<Point>& elevated = elevation_points(points, state, scratch);
    // Its decisions hang on float roundings of the coordinates (ties, points
    // on a circle, edges of its grids): it works in a frame of the sources,
    // not in the one the points were loaded in.
    std::vector<Point> framed;
    // When the stored steps or the filter frame are not available, the filter works on the
    // resident coordinates instead.
    const bool in_filter_frame = points_in_filter_frame(elevated, settings, framed);
    if (in_filter_frame) {
        const GridAnchor anchor = world_grid_anchor(settings.filter_frame);
        params.grid_anchor_x = anchor.x;
        params.grid_anchor_y = anchor.y;
    }
    const std::vector<Point>& filtered = in_filter_frame ? framed : elevated;
    // Must follow the choice of frame, because the collection box is measured in the coordinates
    // the filter receives.
    place_cloud_as_collection(params, filtered);
    GroundResult result = run_ground_classification(filtered, params, progress, stop);
    // A stop is tested before the mask size, so an incomplete result of a stopped filter is
    // reported as stopped and not as an engine error.
    if (result.stopped || stopped(stop, error)) {
        error = kSharedNodeStopped;
        return false;
    }
    // Later steps index the mask and the points together, so a mask of any other length cannot be
    // kept.
    if (result.mask.size() != points.size()) {
        error = "ground engine returned an invalid mask";
        return false;
    }
    state.ground_mask = std::move(result.mask);
    // Heights made over the earlier ground no longer count, so a CHM needs a new normalisation
    // first. state.elevations is kept on purpose: z may still hold heights, and the elevations are
    // then the only way back.
    state.normalized = false;
    state.hag_valid.clear();
    state.terrain.reset();
    // The order matters here. The check reads state.ground_mask, so the new mask must already be
    // in place, and it compares the mesh with filtered, so the mesh must still be in the filter's
    // frame.
    const bool mesh_usable = params.ptd_remove_low_outliers && ground_tin_covers_hull(result.terrain_mesh, filtered, state);
    // Gives back the memory of the framed copy before the session is built. In the framed case
    // filtered refers to this vector and must not be used from here on.
    std::vector<Point>().swap(framed);
    // The session serves points and grids of the resident frame, so a mesh built in the filter
    // frame has to be moved over first.
    if (mesh_usable && in_filter_frame)
        triangles_to_resident_frame(result.terrain_mesh, settings);
    if (mesh_usable) {
        const DTMParams& d = settings.dtm_params;
        // The interpolation settings come from the run's DTM parameters, so a later DTM node can
        // use this session as it stands.
        state.terrain = session_from_ground(
            result.terrain_mesh,
            session_settings(d.idw_k, d.idw_power, d.idw_rmax, d.minimum_neighbors, ground_metre(params)), elevated,
            ground_metre(params), {settings.anchor_x, settings.anchor_y});
    }
    return true;
}

// Leaves the points alone and works from elevations even after a normalisation. The grid goes to
// state.dtm, where normalisation method 2 looks for it.
bool dtm_step(const WorkflowNode& node, std::vector<Point>& points, SharedEngineState& state,
              const SharedTerrainSettings& settings, std::string& error, const SharedProgressCallback& progress,
              const GroundStopQuery& stop)
{
    // The copy keeps the DTM node's own ground parameters, which are what ensure_ground_mask
    // classifies with if there is no mask yet.
    WorkflowNode ground_node = node;
    ground_node.type = WorkflowTaskType::GroundFiltering;
    if (!ensure_ground_mask(ground_node, points, state, error, progress, stop, &settings))
        return false;
    DTMParams params = node.dtm;
    params.method = dtm_method_from_choice(node.method);
    // A zero or negative cell on the node leaves the resolution already present in node.dtm in
    // force.
    if (node.resolution > 0.0) {
        // The node holds its cell in double precision (see lattice_step).
        params.resolution = static_cast<float>(node.resolution);
        params.resolution_exact = node.resolution;
    }
    // The grid origin follows the run's anchor, so cells of separate grids with the same cell size
    // line up.
    params.align_origin_x = settings.anchor_x;
    params.align_origin_y = settings.anchor_y;

    // Only the TIN method goes through the reusable session; the others build their grid straight
    // from the points and the mask.
    if (params.method == static_cast<std::int32_t>(DtmMethod::Tin)) {
        // A session left by the ground step or by an earlier node is used as built, so the
        // interpolation settings of this node matter only when a new one is made.
        if (!state.terrain) {
            auto session = std::make_unique<TerrainSession>();
            session->metre = params.horizontal_unit_m > 0.0 ? 1.0 / params.horizontal_unit_m : 1.0;
            session->anchor = {settings.anchor_x, settings.anchor_y};
            session->mark_coverage(points);
            TerrainInterpolatorSettings s = session_settings(params.idw_k, params.idw_power, params.idw_rmax,
                                                             params.minimum_neighbors, session->metre);
            s.stored = stored_lattice(settings);
            // After a normalisation the kept elevations stand in for z; otherwise the TIN would be
            // built from heights above ground.
            if (!build_terrain_interpolator(session->interpolator, points, kept_elevations(state, points),
                                            &state.ground_mask, true, kDefaultTerrainClasses, s)) {
                state.terrain.reset();
                error = "shared terrain session could not build the TIN";
                return false;
            }
            // The session enters the state only once its interpolator exists, so later nodes never
            // find a half-built one.
            state.terrain = std::move(session);
        }
        state.dtm = state.terrain->rasterize(params, progress, stop);
    } else {
        std::vector<Point> scratch;
        state.dtm = build_dtm(elevation_points(points, state, scratch), state.ground_mask, params, progress, stop);
    }
    // A stop may have left the grid incomplete, so it is cleared and cannot pass for a usable DTM
    // in a later node.
    if (stopped(stop, error)) {
        state.dtm = DTMGrid{};
        return false;
    }
    if (!dtm_usable(state.dtm)) {
        error = "shared DTM engine produced an empty surface";
        return false;
    }
    return true;
}

// A coordinate of the resident frame taken back to the value its source
// stores (exact while it lies within half a step of it), in that frame and in
// double precision.
double stored_local(float local, double shift, double s, double scale, double offset)
{
    // With no positive step there is nothing to snap to, and the float is used as it is.
    if (!(scale > 0.0))
        return static_cast<double>(local);
    // Rounding finds the whole step number the source holds. With shift and offset 0, scale 1 and
    // step 0.01, a float of 4321.0698 gives 432107 and returns as 4321.07 in double.
    const double raw = std::round((static_cast<double>(local) / s - shift - offset) / scale);
    return (raw * scale + offset + shift) * s;
}

// Direct TIN heights of the points as the normalised rewrite of their sources
// computes them (see SharedTerrainSettings::stored_steps).
bool normalize_stored_positions(const std::vector<Point>& points, const std::vector<float>* original_z,
                                const std::vector<std::uint8_t>* mask, const HeightNormalizationParams& params,
                                const SharedTerrainSettings& settings, HeightNormalizationResult& r,
                                std::string& error, const SharedProgressCallback& progress)
{
    if (progress)
        progress(10, "Building the normalisation terrain");
    std::unique_ptr<TerrainInterpolator> terrain;
    const std::vector<int> classes(params.terrain_classes.begin(), params.terrain_classes.end());
    // This terrain is made from the normalisation parameters for this call alone; the session in
    // the state is neither used nor replaced.
    TerrainInterpolatorSettings terrain_settings = normalization_terrain_settings(params);
    terrain_settings.stored = stored_lattice(settings);
    // With a mask the ground comes from the mask; without one it is picked by class.
    if (!build_terrain_interpolator(terrain, points, original_z, mask, mask != nullptr, classes,
                                    terrain_settings)) {
        error = "shared normalization could not build the terrain TIN";
        return false;
    }
    const PointCloudLoadTransform& t = settings.frame;
    const double s = std::max(t.scale, 1e-15);
    // The sign of the tolerance does not matter: 0.05 and -0.05 both allow 5 hundredths below
    // ground.
    const double tolerance = std::fabs(static_cast<double>(params.tiny_negative_tolerance));
    const double step = settings.height_step;
    const std::size_t n = points.size();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    r = HeightNormalizationResult{};
    // Points over which no terrain height is found keep these NaN values and a valid flag of 0.
    r.terrain_z.assign(n, nan);
    r.normalized_z.assign(n, nan);
    r.valid.assign(n, 0);
    r.terrain_node_count = terrain->support().size();
    r.method_name = "Direct Delaunay TIN";
    // Remembers which raw heights were negative, because clamping and rounding below can hide it
    // from the counts at the end.
    std::vector<std::uint8_t> below(n, 0);
    if (progress)
        progress(30, "Normalizing the stored positions over the terrain");
    parallel_for(
        n, worker_count(),
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) {
                const Point& p = points[i];
                // A point whose source has no recorded steps is measured at its resident
                // coordinates instead of being refused.
                const StoredCoordinateSteps* g =
                    p.source_index < settings.stored_steps.size() ? &settings.stored_steps[p.source_index] : nullptr;
                const float elevation = original_z != nullptr ? (*original_z)[i] : p.z;
                const double x = g ? stored_local(p.x, t.shift_x, s, g->scale_x, g->offset_x) : p.x;
                const double y = g ? stored_local(p.y, t.shift_y, s, g->scale_y, g->offset_y) : p.y;
                const double z = g ? stored_local(elevation, t.shift_z, s, g->scale_z, g->offset_z) : elevation;
                double ground = terrain_tin_height(terrain.get(), x, y, params.tin_max_edge);
                // Reached outside the TIN or where its edge limit refuses a triangle. Fallback 1
                // takes the nearest support point and 2 a weighted mean; any other value leaves
                // the point without a height.
                if (!std::isfinite(ground)) {
                    if (params.edge_fallback == 1)
                        ground = terrain_nearest_height(terrain.get(), x, y, params.fallback_radius);
                    else if (params.edge_fallback == 2)
                        ground = terrain_idw_height(terrain.get(), x, y, params.fallback_k, params.fallback_power,
                                                    params.fallback_radius, params.minimum_neighbors);
                }
                if (!std::isfinite(ground))
                    continue;
                double h = z - ground;
                // Taken before the clamp, which would turn the height into zero.
                below[i] = h < 0.0 ? 1 : 0;
                // With a tolerance of 0.05 a height of -0.03 becomes 0, while -0.20 stays negative
                // unless all negatives are clamped.
                if (h < 0.0 && (params.clamp_all_negative || (params.clamp_tiny_negative && h >= -tolerance)))
                    h = 0.0;
                // Rounds to the step in which heights are stored, in source units, hence the
                // division by s and the multiplication after it. With step 0.01, offset 0 and s 1,
                // a height of 1.237 becomes 1.24.
                if (step > 0.0)
                    h = (std::round((h / s - settings.height_offset) / step) * step + settings.height_offset) * s;
                r.terrain_z[i] = static_cast<float>(ground);
                r.normalized_z[i] = static_cast<float>(h);
                // A height above the maximum is still written but marked invalid, which is how the
                // count below can tell it from a point without terrain.
                r.valid[i] = (!params.limit_maximum_height || h <= params.maximum_height) ? 1 : 0;
            }
        },
        4096);
    // The totals are taken in one thread after the parallel loop, so they need no locking and the
    // sum does not depend on how the work was split.
    double ground_sum = 0.0;
    std::uint64_t ground_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (r.valid[i] == 1) {
            ++r.valid_count;
            if (below[i]) {
                ++r.negative_count;
                // Counts heights that began below ground and ended at zero; negative ones that
                // stayed negative are only in negative_count.
                r.clamped_count += r.normalized_z[i] == 0.0f ? 1 : 0;
            }
            if (mask != nullptr && i < mask->size() && (*mask)[i] != 0) {
                // The mean absolute height of the ground points shows how closely the terrain
                // follows them; without a mask it stays 0.
                ground_sum += std::fabs(static_cast<double>(r.normalized_z[i]));
                ++ground_count;
            }
        } else if (params.limit_maximum_height && std::isfinite(r.normalized_z[i]) &&
                   r.normalized_z[i] > params.maximum_height) {
            ++r.above_maximum_count;
        }
    }
    r.mean_abs_ground_height = ground_count > 0 ? ground_sum / static_cast<double>(ground_count) : 0.0;
    if (progress)
        progress(100, "Height Normalization complete");
    return true;
}

// Replaces the z of the points with heights above ground. Until the result has passed its checks
// neither the points nor state.elevations are touched, so a failure leaves the cloud as it was.
bool normalization_step(const WorkflowNode& node, std::vector<Point>& points, SharedEngineState& state,
                        const SharedTerrainSettings& settings, std::string& error,
                        const SharedProgressCallback& progress, const GroundStopQuery& stop)
{
    const bool use_mask = node.normalization.use_ground_mask;
    // A mask of another length belongs to other points or is missing, so the ground is classified
    // first. That call may also leave a terrain session, which the direct method below can reuse.
    if (use_mask && state.ground_mask.size() != points.size()) {
        WorkflowNode ground_node = node;
        ground_node.type = WorkflowTaskType::GroundFiltering;
        if (!ensure_ground_mask(ground_node, points, state, error, progress, stop, &settings))
            return false;
    }
    // Needed even when the mask was already there, as ensure_ground_mask has then not looked at
    // the stop.
    if (stopped(stop, error))
        return false;
    HeightNormalizationParams params = node.normalization;
    if (params.terrain_classes.empty())
        params.terrain_classes = {2, 9};
    // Values outside 0 to 3 fall back to method 0, the direct TIN.
    params.method = (node.method >= 0 && node.method <= 3) ? static_cast<std::uint8_t>(node.method) : 0;
    // Method 2 depends on a DTM from an earlier node; without one the direct TIN takes its place
    // instead of failing the node.
    if (params.method == 2 && !dtm_usable(state.dtm))
        params.method = 0;
    const std::vector<std::uint8_t>* mask = use_mask ? &state.ground_mask : nullptr;
    // Null on the first normalisation. On a repeated one z holds heights, and the kept elevations
    // are used so that heights are not normalised a second time.
    const std::vector<float>* original_z = kept_elevations(state, points);

    HeightNormalizationResult result;
    // With known steps the direct method measures at the coordinates the sources store; without
    // them the last branch uses the resident floats and the reusable session.
    if (params.method == 0 && !settings.stored_steps.empty()) {
        if (!normalize_stored_positions(points, original_z, mask, params, settings, result, error, progress))
            return false;
    } else if (params.method != 0) {
        result = HeightNormalizer().normalize(points, original_z, mask, dtm_usable(state.dtm) ? &state.dtm : nullptr,
                                              params, progress);
    } else {
        // A session in the state may rest on the ground mask, so a node that picks its terrain by
        // class cannot use it and builds a new one.
        if (!state.terrain || !use_mask) {
            state.terrain.reset();
            auto session = std::make_unique<TerrainSession>();
            session->metre = normalization_metre(params);
            session->anchor = {settings.anchor_x, settings.anchor_y};
            // Marks where the current points lie, so that a DTM node reusing this session has the
            // coverage as well as the interpolator.
            session->mark_coverage(points);
            const DTMParams& d = settings.dtm_params;
            const std::vector<int> classes(params.terrain_classes.begin(), params.terrain_classes.end());
            TerrainInterpolatorSettings s =
                session_settings(d.idw_k, d.idw_power, d.idw_rmax, d.minimum_neighbors, session->metre);
            s.stored = stored_lattice(settings);
            if (!build_terrain_interpolator(session->interpolator, points, original_z, mask, use_mask, classes, s)) {
                error = "shared normalization could not build the reusable terrain TIN";
                return false;
            }
            state.terrain = std::move(session);
        }
        result = HeightNormalizer().normalize_with_terrain(points, original_z,
                                                           state.terrain->interpolator.get(), mask, params,
                                                           progress);
    }
    // The heights are not laid on the points once the stop fired.
    if (stopped(stop, error))
        return false;
    // Also guards the loops below, which index both result vectors by point.
    if (result.valid_count == 0 || result.normalized_z.size() != points.size() ||
        result.valid.size() != points.size()) {
        error = "shared normalization engine produced no valid heights";
        return false;
    }
    // Must run before z is overwritten, and only the first time: on a later normalisation z
    // already holds heights, and copying it would lose the elevations for good.
    if (!has_elevations(state, points)) {
        state.elevations.resize(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            state.elevations[i] = points[i].z;
    }
    state.hag_valid = std::move(result.valid);
    // Points without a valid height keep the z they had, so z alone does not tell whether it is a
    // height; readers must consult hag_valid.
    for (std::size_t i = 0; i < points.size(); ++i)
        if (state.hag_valid[i] == 1)
            points[i].z = result.normalized_z[i];
    state.normalized = true;
    return true;
}

// The stored coordinate steps of the sources in the points' frame
// (local = (world + shift) x scale); none when the steps are not known.
std::vector<ChmSampleGrid> chm_sample_grids(const SharedTerrainSettings& settings)
{
    // One grid per source in the order of stored_steps.
    std::vector<ChmSampleGrid> grids;
    grids.reserve(settings.stored_steps.size());
    for (const StoredCoordinateSteps& g : settings.stored_steps)
        grids.push_back(chm_sample_grid_in_frame(g.scale_x, g.scale_y, g.offset_x, g.offset_y, settings.frame));
    return grids;
}

// Reads heights from z and takes hag_valid along, since z of an invalid point is not a height. On
// success the raster is in state.chm.
bool chm_step(const WorkflowNode& node, std::vector<Point>& points, SharedEngineState& state,
              const SharedTerrainSettings& settings, std::string& error, const SharedProgressCallback& progress,
              const GroundStopQuery& stop)
{
    if (!state.normalized) {
        error = "CHM requires a normalized height-above-ground point cloud; a DTM is not accepted as a CHM input";
        return false;
    }
    try {
        ChmParams params = chm_params_for_node(node);
        params.anchor_x = settings.anchor_x;
        params.anchor_y = settings.anchor_y;
        params.sample_grids = chm_sample_grids(settings);
        // The CHM's lengths in metres are scaled by the unit in the node's ground record.
        params.metre = ground_metre(node.ground);
        state.chm = run_chm(points, true, params, progress, &state.hag_valid, stop);
        // Removing edge artifacts can take away every cell of a small or sparse cloud, so an empty
        // raster is tried once more without it. A stop also may leave it empty, and then no second
        // run is started.
        if (chm_empty(state.chm) && params.remove_edge_artifacts && !ground_stop_requested(stop)) {
            params.remove_edge_artifacts = false;
            state.chm = run_chm(points, true, params, progress, &state.hag_valid, stop);
        }
        // Tested before the empty check, so a stopped run is reported as stopped, and a partly
        // filled raster is not kept.
        if (stopped(stop, error)) {
            state.chm = HeightGrid{};
            return false;
        }
        if (chm_empty(state.chm)) {
            error = "shared CHM engine produced an empty raster";
            return false;
        }
    } catch (const forestseg::Cancelled&) {
        // A stop request is not a node failure: the run reports it as cancelled.
        throw;
    } catch (const std::exception& e) {
        // Other exceptions become an ordinary node failure. The handler for Cancelled has to stay
        // ahead of this one, so that a cancellation is never turned into an error text.
        error = e.what();
        return false;
    }
    return true;
}

// A float from the start of a piece of text, as a C reader would take it
// (leading blanks, optional sign, the longest numeric prefix), but without
// the process locale; false when there is no number or it is out of range.
bool leading_float(std::string_view text, float& value)
{
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand.
    // For " +2.5m" parsing starts at the 2 and gives 2.5, ignoring the rest.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    const char* begin = text.data() + i;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    // from_chars also reads words such as "inf" and "nan", which the finite test turns away.
    return ec == std::errc() && ptr != begin && std::isfinite(value);
}

} // namespace

// An empty callable brings back the built-in filters. Runs that have already taken their copy
// finish with the earlier classifier.
void set_shared_ground_classifier(SharedGroundClassifier classifier)
{
    std::lock_guard<std::mutex> lock(g_classifier_mutex);
    g_classifier = std::move(classifier);
}

// Only for ground nodes, where the method choice is the algorithm. A choice of -1 becomes 0 and 9
// becomes 7.
GroundParams ground_params_for_node(const WorkflowNode& node)
{
    GroundParams params = node.ground;
    params.algorithm = std::clamp(node.method, 0, 7);
    return params;
}

ChmParams chm_params_for_node(const WorkflowNode& node)
{
    ChmParams p;
    // Cells below 0.02 are raised to it, here and in the exact value alike, so the two never
    // describe different grids and a zero cell cannot arise.
    p.resolution = static_cast<float>(std::max(node.resolution, 0.02));
    p.resolution_exact = std::max(node.resolution, 0.02); // the node's double cell, see lattice_step
    p.method_id = node.chm_method;
    p.subcircle_radius = static_cast<float>(node.subcircle_radius);
    p.tin_max_edge = static_cast<float>(node.tin_max_edge);
    p.pitfree_base_max_edge = static_cast<float>(node.pitfree_base_max_edge);
    p.pitfree_upper_max_edge = static_cast<float>(node.pitfree_upper_max_edge);
    p.idw_k = node.idw_k;
    p.idw_power = static_cast<float>(node.idw_power);
    p.idw_radius = static_cast<float>(node.idw_max_radius);
    p.spike_freeze_distance = static_cast<float>(node.spikefree_freeze_distance);
    p.spike_height_buffer = static_cast<float>(node.spikefree_height_buffer);
    p.highest_per_pixel = node.retain_highest_first_return;
    p.clip_to_footprint = node.clip_to_lidar_support;
    p.support_radius = static_cast<float>(node.lidar_support_buffer);
    p.remove_edge_artifacts = node.lidar_support_flag;
    std::vector<float> thresholds;
    // A view into the node's own string, cut from the front as pieces are read; nothing is copied.
    std::string_view text = node.pitfree_thresholds;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        float value = 0.0f;
        // Empty or unreadable pieces are skipped without an error: "0, 2,x,,5" gives 0, 2 and 5.
        // Order and duplicates stay as written.
        if (!piece.empty() && leading_float(piece, value))
            thresholds.push_back(value);
        // The last piece has no comma after it and is handled above before the loop ends here.
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    // The default steps apply only when not a single number could be read; one readable value is
    // enough to replace the whole list.
    p.pitfree_thresholds = thresholds.empty() ? std::vector<float>{0.0f, 2.0f, 5.0f, 10.0f, 15.0f} : thresholds;
    return p;
}

// Tells whether the filter's mesh can serve as the terrain of the whole ground area. Mesh and
// points must be in the same frame, and the mask in the state must belong to these points.
bool ground_tin_covers_hull(const std::vector<TerrainTriangle>& triangles, const std::vector<Point>& points,
                            const SharedEngineState& state)
{
    if (triangles.empty() || state.ground_mask.size() != points.size())
        return false;
    // Only x and y are compared, so it makes no difference whether z holds elevations or heights.
    std::vector<std::pair<double, double>> ground;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (state.ground_mask[i] != 0)
            ground.emplace_back(points[i].x, points[i].y);
    return ground_mesh_covers_hull(triangles, std::move(ground));
}

bool ensure_ground_mask(const WorkflowNode& node, const std::vector<Point>& points, SharedEngineState& state,
                        std::string& error, SharedProgressCallback progress, const GroundStopQuery& stop,
                        const SharedTerrainSettings* settings)
{
    // Only the length is compared: a mask made with other ground parameters is accepted, which
    // lets an earlier ground node decide for the nodes after it.
    if (state.ground_mask.size() == points.size())
        return true;
    // The node's own ground parameters: on a DTM or normalisation node the
    // method choice holds the DTM method or the terrain source, not a ground
    // algorithm.
    GroundParams params = node.ground;
    // Without settings the anchor keeps its default and the parameters keep the grid anchors they
    // came with.
    GridAnchor anchor;
    if (settings) {
        anchor = {settings->anchor_x, settings->anchor_y};
        params.grid_anchor_x = anchor.x;
        params.grid_anchor_y = anchor.y;
    }
    std::vector<Point> scratch;
    // The classification needs elevations, so a copy is made if a normalisation has already put
    // heights into z. Unlike ground_step, this path stays in the resident frame.
    const std::vector<Point>& elevated = elevation_points(points, state, scratch);
    place_cloud_as_collection(params, elevated);
    GroundResult result = run_ground_classification(elevated, params, progress, stop);
    if (result.stopped || stopped(stop, error)) {
        error = kSharedNodeStopped;
        return false;
    }
    if (result.mask.size() != points.size()) {
        error = "ground engine returned an invalid mask";
        return false;
    }
    state.ground_mask = std::move(result.mask);
    // The hull check reads the mask from the state, so it has to come after the assignment above.
    if (params.ptd_remove_low_outliers && ground_tin_covers_hull(result.terrain_mesh, points, state)) {
        // No DTM parameters of the run are used on this path, as settings may be null; the session
        // gets the default interpolation values.
        const DTMParams defaults;
        state.terrain = session_from_ground(
            result.terrain_mesh,
            session_settings(defaults.idw_k, defaults.idw_power, defaults.idw_rmax, defaults.minimum_neighbors,
                             ground_metre(params)),
            elevated, ground_metre(params), anchor);
    }
    return true;
}

// The entry point for one node. The state must be the one used for the earlier nodes on the same
// points, in workflow order, because the steps find their inputs there.
bool run_shared_terrain_node(const WorkflowNode& node, std::vector<Point>& points, SharedEngineState& state,
                             const SharedTerrainSettings& settings, std::string& error,
                             SharedProgressCallback progress, const GroundStopQuery& stop)
{
    // A text left from an earlier node would otherwise look like a failure of this one.
    error.clear();
    if (points.empty()) {
        error = "no points supplied to shared workflow engine";
        return false;
    }
    bool ok = false;
    // Several type numbers share a step: 3 and 13 make a DTM, 4 and 14 normalise, 8 and 15 make a
    // CHM, and 2 alone classifies ground. Other types are refused with the state and points
    // unchanged.
    switch (static_cast<std::int32_t>(node.type)) {
    case 2: ok = ground_step(node, points, state, settings, error, progress, stop); break;
    case 3:
    case 13: ok = dtm_step(node, points, state, settings, error, progress, stop); break;
    case 4:
    case 14: ok = normalization_step(node, points, state, settings, error, progress, stop); break;
    case 8:
    case 15: ok = chm_step(node, points, state, settings, error, progress, stop); break;
    default: error = "node type is not handled by the shared ALS terrain/canopy engine"; return false;
    }
    progress = nullptr;
    return ok;
}

} // namespace tarvik
