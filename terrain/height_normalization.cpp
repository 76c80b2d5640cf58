/*
 * Computes each point's height above terrain, taking the terrain from a raster, from a
 * triangulation of the raster's cell centres, or from an interpolator built on the cloud's ground
 * points. HeightNormalizer::normalize picks the source; for the last one it builds the
 * interpolator and hands over to normalize_with_terrain, which also accepts one built earlier.
 * Wherever a finite terrain elevation is found, normalize_point stores the height and its
 * validity, and finish then derives the statistics in one serial pass. Points without terrain keep
 * the NaN and zero validity they start with. Runs that cannot obtain a terrain return early
 * without the statistics pass.
 */
#include "terrain/height_normalization.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "runtime/worker_pool.h"
#include "terrain/support_hull.h"

namespace tarvik {
namespace {

// Callers test with std::isfinite rather than comparing to this value, so a NaN from another
// height function counts as missing terrain just the same.
constexpr float kNoTerrain = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kSamplingGrain = 50000;
constexpr std::uint64_t kTinGrain = 20000;

using Params = HeightNormalizationParams;

// Each row fills exactly one of the four member pointers, and which one is set tells a reader the
// field's type: small code, flag, integer or float. The array size must follow the rows, because a
// larger number would silently append entries with null names. The terrain classes and the
// horizontal unit are not listed, so code that walks this table does not reach them.
constexpr std::array<HeightNormalizationParamField, 18> kFields = {{
    {"method", &Params::method, nullptr, nullptr, nullptr},
    {"use_ground_mask", nullptr, &Params::use_ground_mask, nullptr, nullptr},
    {"tin_max_edge", nullptr, nullptr, nullptr, &Params::tin_max_edge},
    {"edge_fallback", &Params::edge_fallback, nullptr, nullptr, nullptr},
    {"fallback_k", nullptr, nullptr, &Params::fallback_k, nullptr},
    {"fallback_power", nullptr, nullptr, nullptr, &Params::fallback_power},
    {"fallback_radius", nullptr, nullptr, nullptr, &Params::fallback_radius},
    {"idw_k", nullptr, nullptr, &Params::idw_k, nullptr},
    {"idw_power", nullptr, nullptr, nullptr, &Params::idw_power},
    {"idw_radius", nullptr, nullptr, nullptr, &Params::idw_radius},
    {"minimum_neighbors", nullptr, nullptr, &Params::minimum_neighbors, nullptr},
    {"raster_sampling", &Params::raster_sampling, nullptr, nullptr, nullptr},
    {"clamp_tiny_negative", nullptr, &Params::clamp_tiny_negative, nullptr, nullptr},
    {"tiny_negative_tolerance", nullptr, nullptr, nullptr, &Params::tiny_negative_tolerance},
    {"clamp_all_negative", nullptr, &Params::clamp_all_negative, nullptr, nullptr},
    {"limit_maximum_height", nullptr, &Params::limit_maximum_height, nullptr, nullptr},
    {"maximum_height", nullptr, nullptr, nullptr, &Params::maximum_height},
    {"threads", nullptr, nullptr, &Params::threads, nullptr},
}};

// Workers of the loops sized by the tool's own `threads` (0 or less = every
// hardware thread, which parallel_for itself takes for a count of 0).
int tool_workers(std::int32_t threads) { return std::min(std::max(threads, 0), 32); }
// Unlike tool_workers this never yields 0, so the pool's own count decides, held between 1 and 32.
int shared_workers() { return std::clamp(worker_count(), 1, 32); }

void report(const HeightNormalizationProgress& progress, int percent, const char* text)
{
    if (progress)
        progress(percent, text);
}

// Sizes all three arrays to the point count up front, so even an early return gives arrays that
// can be indexed by point, marked as having no terrain.
HeightNormalizationResult prepared_result(std::size_t n)
{
    HeightNormalizationResult r;
    r.terrain_z.assign(n, std::numeric_limits<float>::quiet_NaN());
    r.normalized_z.assign(n, std::numeric_limits<float>::quiet_NaN());
    r.valid.assign(n, 0);
    return r;
}

// Elevations and ground support as one run sees them.
class PointView {
public:
    // An elevation array or mask whose length differs from the point count is ignored without an
    // error: elevations then come from the points, and ground support from the classification. The
    // view keeps references and pointers, so its inputs must outlive it.
    PointView(const std::vector<Point>& points, const std::vector<float>* original_z,
              const std::vector<std::uint8_t>* ground_mask, const Params& params)
        : points_(points)
    {
        if (original_z && original_z->size() == points.size())
            original_z_ = original_z;
        if (params.use_ground_mask && ground_mask && ground_mask->size() == points.size())
            mask_ = ground_mask;
        // The classes are bytes, so they cannot run past the 256-entry table, and the ground test
        // becomes one lookup instead of a search.
        for (std::uint8_t c : params.terrain_classes)
            class_wanted_[c] = true;
    }

    float elevation(std::size_t i) const { return original_z_ ? (*original_z_)[i] : points_[i].z; }
    bool ground(std::size_t i) const { return mask_ ? (*mask_)[i] != 0 : class_wanted_[points_[i].classification]; }

private:
    const std::vector<Point>& points_;
    const std::vector<float>* original_z_ = nullptr;
    const std::vector<std::uint8_t>* mask_ = nullptr;
    std::array<bool, 256> class_wanted_{};
};

// The one rule every path applies to a point with a finite terrain elevation.
void normalize_point(HeightNormalizationResult& r, std::size_t i, float terrain, float elevation, const Params& params)
{
    // With a tolerance of 0.05, an elevation 0.02 under the terrain becomes 0, while one 0.3 under
    // keeps its negative height, and stays valid, unless all negatives are clamped. The sign of
    // the tolerance does not matter.
    float h = elevation - terrain;
    if (h < 0.0f &&
        (params.clamp_all_negative || (params.clamp_tiny_negative && h >= -std::fabs(params.tiny_negative_tolerance))))
        h = 0.0f;
    // The terrain is stored unclamped because finish subtracts it again to find out which heights
    // were negative before clamping.
    r.terrain_z[i] = terrain;
    r.normalized_z[i] = h;
    // A height above the maximum stays in normalized_z and loses just its validity; this is how
    // finish tells it from a point that had no terrain.
    r.valid[i] = (!params.limit_maximum_height || h <= params.maximum_height) ? 1 : 0;
}

// Must run after all heights are stored, since it reads the finished arrays. It also sends the
// closing 100 percent report.
void finish(HeightNormalizationResult& r, const PointView& view, const Params& params,
            const HeightNormalizationProgress& progress)
{
    r.valid_count = r.negative_count = r.clamped_count = r.above_maximum_count = 0;
    double ground_sum = 0.0;
    std::uint64_t ground_count = 0;
    for (std::size_t i = 0; i < r.valid.size(); ++i) {
        if (r.valid[i] == 1) {
            ++r.valid_count;
            // Recomputes the raw difference, as the stored height may already be clamped. A raw
            // -0.02 stored as 0 counts as both negative and clamped; a stored -0.3 counts as
            // negative alone.
            if (view.elevation(i) - r.terrain_z[i] < 0.0f) {
                ++r.negative_count;
                if (r.normalized_z[i] == 0.0f)
                    ++r.clamped_count;
            }
            // Ground points should lie near height 0, so their mean absolute height measures the
            // fit of the terrain. It uses stored heights, after clamping, and leaves out invalid
            // points.
            if (view.ground(i)) {
                ground_sum += std::fabs(static_cast<double>(r.normalized_z[i]));
                ++ground_count;
            }
        } else if (params.limit_maximum_height && std::isfinite(r.normalized_z[i]) &&
                   r.normalized_z[i] > params.maximum_height) {
            ++r.above_maximum_count;
        }
    }
    r.mean_abs_ground_height = ground_count > 0 ? ground_sum / static_cast<double>(ground_count) : 0.0;
    report(progress, 100, "Height Normalization complete");
}

bool usable(const DTMGrid* dtm) { return dtm && dtm->cols > 0 && dtm->rows > 0 && !dtm->values.empty(); }

// Folds a short array, a cleared validity byte and a non-finite value into the one answer
// kNoTerrain. The column must already be in range: a column beyond the last would silently read
// the next row.
float cell_value(const DTMGrid& dtm, std::int64_t column, std::int64_t row)
{
    const std::size_t index = static_cast<std::size_t>(row * dtm.cols + column);
    if (index >= dtm.valid.size() || index >= dtm.values.size() || dtm.valid[index] == 0)
        return kNoTerrain;
    const float v = dtm.values[index];
    return std::isfinite(v) ? v : kNoTerrain;
}

// Takes coordinates in which cell centres are whole numbers, so rounding finds the cell; 2.4 gives
// column 2 and 2.6 column 3. Clamping keeps the outer half cell on the grid. An invalid cell gives
// kNoTerrain, with no search further out.
float nearest_cell(const DTMGrid& dtm, double u, double v)
{
    const std::int64_t column = std::clamp<std::int64_t>(std::llround(u), 0, dtm.cols - 1);
    const std::int64_t row = std::clamp<std::int64_t>(std::llround(v), 0, dtm.rows - 1);
    return cell_value(dtm, column, row);
}

} // namespace

std::span<const HeightNormalizationParamField> height_normalization_param_fields() { return kFields; }

// Any unlisted code is labelled Direct TIN, in line with normalize, which treats it that way too.
std::string_view height_normalization_method_label(std::uint8_t method)
{
    switch (method) {
    case 1: return "Direct KNN-IDW";
    case 2: return "Existing DTM";
    case 3: return "DTM + continuous TIN";
    default: return "Direct TIN";
    }
}

// Samples the raster without extrapolating: a position outside the grid's outline yields
// kNoTerrain.
float dtm_height_at(const DTMGrid& dtm, float x, float y, bool nearest)
{
    if (dtm.cols <= 0 || dtm.rows <= 0 || dtm.values.empty())
        return kNoTerrain;
    const float qx = (x - dtm.origin_x) / dtm.cell_size;
    const float qy = (y - dtm.origin_y) / dtm.cell_size;
    // Shifting by half a cell puts cell centres on whole numbers: with origin 0 and cell size 2, x
    // = 5 gives 2.5 and then u = 2, the centre of column 2. The outline therefore runs from -0.5
    // to cols - 0.5, and the small slack below admits points on the edge despite float rounding.
    const double u = static_cast<double>(qx) - 0.5;
    const double v = static_cast<double>(qy) - 0.5;
    // Written so that NaN coordinates fall out as well.
    if (!(u >= -0.5001) || !(v >= -0.5001) || !(u <= dtm.cols - 0.5 + 0.0001) || !(v <= dtm.rows - 0.5 + 0.0001))
        return kNoTerrain;
    if (nearest)
        return nearest_cell(dtm, u, v);
    // Within the outer half cell there is no second centre to blend with, so the position is
    // pulled to the border centre: u = -0.3 becomes 0 and the surface runs flat to the edge.
    const double uc = std::clamp(u, 0.0, static_cast<double>(dtm.cols - 1));
    const double vc = std::clamp(v, 0.0, static_cast<double>(dtm.rows - 1));
    const std::int64_t c0 = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(uc)), dtm.cols - 1);
    const std::int64_t r0 = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(vc)), dtm.rows - 1);
    // In the last column the right neighbour is the cell itself, and its weight is 0 there because
    // the clamped position has no fraction.
    const std::int64_t c1 = std::min<std::int64_t>(c0 + 1, dtm.cols - 1);
    const std::int64_t r1 = std::min<std::int64_t>(r0 + 1, dtm.rows - 1);
    const double fx = uc - static_cast<double>(c0);
    const double fy = vc - static_cast<double>(r0);
    const struct {
        std::int64_t c, r;
        double w;
    } corners[4] = {{c0, r0, (1 - fx) * (1 - fy)}, {c1, r0, fx * (1 - fy)}, {c0, r1, (1 - fx) * fy}, {c1, r1, fx * fy}};
    // Invalid corners drop out and the rest are rescaled by their weight sum. In the middle of
    // four cells, with one missing and the others at 10, 10 and 13, the sum 8.25 over 0.75 gives
    // 11.
    double weight = 0.0, sum = 0.0;
    for (const auto& corner : corners) {
        const float value = cell_value(dtm, corner.c, corner.r);
        if (corner.w > 0.0 && std::isfinite(value)) {
            weight += corner.w;
            sum += corner.w * static_cast<double>(value);
        }
    }
    if (weight > 1e-9)
        return static_cast<float>(sum / weight);
    return nearest_cell(dtm, uc, vc);
}

// Gives the number of horizontal units in one metre, to convert lengths fixed in metres: a unit of
// 0.3048 m gives about 3.28. A missing, negative or non-finite unit is treated as a metre.
double normalization_metre(const HeightNormalizationParams& params)
{
    const double unit = params.horizontal_unit_m;
    return std::isfinite(unit) && unit > 0.0 ? 1.0 / unit : 1.0;
}

// Returns null when the raster has no valid cell or the build fails; the caller owns the result.
// The count is optional and is written before the build, so it is set even when null comes back.
std::unique_ptr<TerrainInterpolator> dtm_cell_centre_tin(const DTMGrid& dtm, const HeightNormalizationParams& params,
                                                         std::uint64_t* count)
{
    std::vector<TerrainWorkPoint> centres;
    for (std::int32_t row = 0; row < dtm.rows; ++row)
        for (std::int32_t col = 0; col < dtm.cols; ++col) {
            const std::size_t index = static_cast<std::size_t>(row) * dtm.cols + col;
            if (index >= dtm.valid.size() || index >= dtm.values.size() || dtm.valid[index] == 0 ||
                !std::isfinite(dtm.values[index]))
                continue;
            // The half-cell offset places each node where dtm_height_at has its cell centre, so
            // the triangulation and the raster sampling agree on positions.
            centres.push_back({dtm.origin_x + (static_cast<float>(col) + 0.5f) * dtm.cell_size,
                               dtm.origin_y + (static_cast<float>(row) + 0.5f) * dtm.cell_size, dtm.values[index]});
        }
    if (count)
        *count = centres.size();
    TerrainInterpolatorSettings settings;
    settings.tin_max_edge = params.tin_max_edge;
    settings.idw_k = 10;
    settings.idw_power = 2.0f;
    // A fixed 50 m search radius in the cloud's unit, about 164 for feet. The other IDW values are
    // fixed here as well and do not follow the parameters.
    settings.idw_rmax = static_cast<float>(50.0 * normalization_metre(params));
    settings.minimum_neighbors = 1;
    settings.index_cell_size = 0.0;
    settings.build_tin = true;
    std::unique_ptr<TerrainInterpolator> tin;
    if (centres.empty() || !build_terrain_interpolator_xyz(tin, centres, settings))
        return nullptr;
    return tin;
}


// Takes the IDW values from the idw fields whatever the method is, whereas normalize switches to
// the fallback fields for a TIN. It also sets an outer edge limit, converted from metres to the
// cloud's unit.
TerrainInterpolatorSettings normalization_terrain_settings(const HeightNormalizationParams& params)
{
    TerrainInterpolatorSettings settings;
    settings.tin_max_edge = params.tin_max_edge;
    settings.idw_k = params.idw_k;
    settings.idw_power = params.idw_power;
    settings.idw_rmax = params.idw_radius;
    settings.minimum_neighbors = params.minimum_neighbors;
    settings.index_cell_size = 0.0;
    settings.build_tin = true;
    settings.outer_edge_limit = static_cast<float>(kNormalizationOuterEdge * normalization_metre(params));
    return settings;
}

// The hull test comes first, so IDW fills gaps within the supported area but does not spread
// terrain beyond it. The NaN for a point outside, or for a null terrain, reads as no terrain to
// callers that test for finite values.
float height_inside_support_hull(const TerrainInterpolator* terrain, const SupportHull& hull,
                                 const HeightNormalizationParams& params, double x, double y)
{
    if (!terrain || !hull.contains(x, y))
        return std::numeric_limits<float>::quiet_NaN();
    return terrain_idw_height(terrain, x, y, params.fallback_k, params.fallback_power, params.fallback_radius,
                              params.minimum_neighbors);
}

HeightNormalizationResult HeightNormalizer::normalize(const std::vector<Point>& points,
                                                      const std::vector<float>* original_z,
                                                      const std::vector<std::uint8_t>* ground_mask,
                                                      const DTMGrid* dtm, const HeightNormalizationParams& params,
                                                      HeightNormalizationProgress progress) const
{
    const std::size_t n = points.size();
    HeightNormalizationResult r = prepared_result(n);
    // An empty cloud counts as a completed run and still reports 100 percent, so a progress
    // display does not hang.
    if (n == 0) {
        report(progress, 100, "Height Normalization complete");
        return r;
    }
    const PointView view(points, original_z, ground_mask, params);

    if (params.method == 2) {
        r.method_name = "Existing DTM (bilinear)";
        if (!usable(dtm))
            return r;
        report(progress, 5, "Sampling existing DTM at point coordinates");
        const bool nearest = params.raster_sampling == 1;
        // Each index is handled by one range, so workers write to separate elements and need no
        // lock. The lambda refers to locals, and finish may start only after all ranges are done.
        parallel_for(
            n, tool_workers(params.threads),
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t i = begin; i < end; ++i) {
                    const float t = dtm_height_at(*dtm, points[i].x, points[i].y, nearest);
                    if (std::isfinite(t))
                        normalize_point(r, i, t, view.elevation(i), params);
                }
            },
            kSamplingGrain);
        finish(r, view, params, progress);
        return r;
    }

    if (params.method == 3) {
        r.method_name = "DTM continuous TIN";
        if (!usable(dtm))
            return r;
        report(progress, 10, "Building continuous TIN from DTM cell centers");
        std::unique_ptr<TerrainInterpolator> tin = dtm_cell_centre_tin(*dtm, params, &r.terrain_node_count);
        if (!tin)
            return r;
        // Terrain elevations are gathered in parallel first; heights are then stored in a separate
        // serial loop, and points still at a non-finite value are skipped there.
        std::vector<float> t(n, kNoTerrain);
        parallel_for(
            n, shared_workers(),
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t i = begin; i < end; ++i) {
                    float v = terrain_tin_height(tin.get(), points[i].x, points[i].y, params.tin_max_edge);
                    // Where the triangulation gives no height, the raster is sampled bilinearly,
                    // whatever raster_sampling says.
                    if (!std::isfinite(v))
                        v = dtm_height_at(*dtm, points[i].x, points[i].y, false);
                    t[i] = v;
                }
            },
            kSamplingGrain);
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(t[i]))
                normalize_point(r, i, t[i], view.elevation(i), params);
        finish(r, view, params, progress);
        return r;
    }

    report(progress, 7, "Building shared terrain interpolation object");
    // Codes other than 1, 2 and 3 also arrive here and are handled as a TIN.
    const bool idw = params.method == 1;
    TerrainInterpolatorSettings settings;
    settings.tin_max_edge = params.tin_max_edge;
    // The settings hold a single set of IDW values: the method's own for direct IDW, the fallback
    // ones for a TIN, where IDW just fills gaps.
    settings.idw_k = idw ? params.idw_k : params.fallback_k;
    settings.idw_power = idw ? params.idw_power : params.fallback_power;
    settings.idw_rmax = idw ? params.idw_radius : params.fallback_radius;
    settings.minimum_neighbors = params.minimum_neighbors;
    settings.index_cell_size = 0.0;
    settings.build_tin = true;
    const std::vector<int> classes(params.terrain_classes.begin(), params.terrain_classes.end());
    std::unique_ptr<TerrainInterpolator> terrain;
    // On failure the prepared result goes back with no method name and no counts. On success this
    // result is dropped, as normalize_with_terrain prepares its own.
    if (!build_terrain_interpolator(terrain, points, original_z, ground_mask, params.use_ground_mask, classes,
                                    settings))
        return r;
    return normalize_with_terrain(points, original_z, terrain.get(), ground_mask, params, std::move(progress));
}

// Works on a terrain owned by the caller and does not modify it, so one interpolator can serve
// several runs. Its queries run from several threads at once. Method 1 uses IDW; any other code,
// including the two raster methods, is treated as a TIN here.
HeightNormalizationResult HeightNormalizer::normalize_with_terrain(const std::vector<Point>& points,
                                                                   const std::vector<float>* original_z,
                                                                   const TerrainInterpolator* terrain,
                                                                   const std::vector<std::uint8_t>* ground_mask,
                                                                   const HeightNormalizationParams& params,
                                                                   HeightNormalizationProgress progress) const
{
    const std::size_t n = points.size();
    HeightNormalizationResult r = prepared_result(n);
    if (n == 0) {
        report(progress, 100, "Height Normalization complete");
        return r;
    }
    // The node count is recorded before the support check, so a run that stops there still shows
    // how many nodes it had.
    r.terrain_node_count = terrain ? terrain->support().size() : 0;
    if (!terrain || !terrain->has_support())
        return r;
    const PointView view(points, original_z, ground_mask, params);

    if (params.method == 1) {
        r.method_name = "Direct IDW";
        report(progress, 15, "Normalizing with cached IDW terrain");
        parallel_for(
            n, tool_workers(params.threads),
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t i = begin; i < end; ++i) {
                    const float t = terrain_idw_height(terrain, points[i].x, points[i].y, params.idw_k,
                                                       params.idw_power, params.idw_radius, params.minimum_neighbors);
                    if (std::isfinite(t))
                        normalize_point(r, i, t, view.elevation(i), params);
                }
            },
            kSamplingGrain);
        finish(r, view, params, progress);
        return r;
    }

    r.method_name = "Direct Delaunay TIN";
    report(progress, 15, "Normalizing with cached continuous TIN terrain");
    // A limit that is zero, negative or NaN falls back to the one the interpolator was built with.
    const float limit = params.tin_max_edge > 0.0f ? params.tin_max_edge : terrain->settings().tin_max_edge;
    const int workers = shared_workers();
    std::vector<float> t(n, kNoTerrain);
    parallel_for(
        n, workers,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i)
                t[i] = terrain->tin_height(points[i].x, points[i].y, limit);
        },
        kTinGrain);
    // Collected serially, so the list is in point order without duplicates; the parallel loops
    // over it can then write to t without meeting on the same element.
    std::vector<std::size_t> outside;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(t[i]))
            outside.push_back(i);
    report(progress, 40, "Normalizing the edge of the terrain");
    // Second attempt through terrain_tin_height, limited to the points the first query left
    // without a height. It has to come before the fallbacks so that they see just what no TIN
    // query could answer.
    parallel_for(
        outside.size(), workers,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t k = begin; k < end; ++k) {
                const std::size_t i = outside[k];
                t[i] = terrain_tin_height(terrain, points[i].x, points[i].y, limit);
            }
        },
        kTinGrain);
    // Mode 0 uses IDW inside the support hull and leaves points beyond it without terrain. The
    // hull is built once and shared by all workers.
    if (params.edge_fallback == 0) {
        const SupportHull hull(terrain->support());
        parallel_for(
            outside.size(), workers,
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t k = begin; k < end; ++k) {
                    const std::size_t i = outside[k];
                    if (!std::isfinite(t[i]))
                        t[i] = height_inside_support_hull(terrain, hull, params, points[i].x, points[i].y);
                }
            },
            kTinGrain);
    }
    // Mode 1 takes the nearest terrain height and mode 2 IDW, both given the fallback radius and
    // neither checked against the hull. With any other nonzero mode, unresolved points stay
    // invalid.
    if (params.edge_fallback == 1 || params.edge_fallback == 2) {
        // Filtered again from the outside list, since the second TIN query may have resolved some
        // of its points, and those must keep their TIN height.
        std::vector<std::size_t> unresolved;
        for (std::size_t i : outside)
            if (!std::isfinite(t[i]))
                unresolved.push_back(i);
        parallel_for(
            unresolved.size(), workers,
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t k = begin; k < end; ++k) {
                    const std::size_t i = unresolved[k];
                    t[i] = params.edge_fallback == 1
                               ? terrain_nearest_height(terrain, points[i].x, points[i].y, params.fallback_radius)
                               : terrain_idw_height(terrain, points[i].x, points[i].y, params.fallback_k,
                                                    params.fallback_power, params.fallback_radius,
                                                    params.minimum_neighbors);
                }
            },
            kTinGrain);
    }
    // All sources meet here, so TIN and fallback heights go through the same clamping and maximum
    // rule.
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(t[i]))
            normalize_point(r, i, t[i], view.elevation(i), params);
    report(progress, 95, "Normalizing with continuous TIN terrain");
    finish(r, view, params, progress);
    return r;
}

} // namespace tarvik
