#include "terrain/ground_processor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "terrain/grid_ground_filters.h"
#include "terrain/ground_amt.h"
#include "terrain/ground_csf.h"
#include "terrain/ptd_fronts.h"
#include "terrain/ptd_tiles.h"

namespace tarvik {

namespace {

GroundResult run_ptd_compact(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                             GroundProgressCallback progress)
{
    return filter_ptd_xyz(points, ground_params_in_cloud_units(params), std::move(progress));
}

// AMT v2 works on full records only; the compact path copies x, y and z into
// single-return records and goes through the full dispatcher, messages and
// failure handling included.
GroundResult run_amt_compact(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                             GroundProgressCallback progress)
{
    std::vector<Point> full(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        full[i].x = points[i].x;
        full[i].y = points[i].y;
        full[i].z = points[i].z;
    }
    return GroundProcessor().classify(full, params, std::move(progress));
}

GroundResult run_csf_points(const std::vector<Point>& p, const GroundParams& g, GroundProgressCallback cb)
{
    return run_csf(p, g, std::move(cb));
}
GroundResult run_csf_compact(const std::vector<TerrainWorkPoint>& p, const GroundParams& g, GroundProgressCallback cb)
{
    return run_csf(p, g, std::move(cb));
}

template <class Record>
GroundResult (*pick(GroundResult (*f)(const std::vector<Record>&, const GroundParams&, GroundProgressCallback)))(
    const std::vector<Record>&, const GroundParams&, GroundProgressCallback)
{
    return f;
}

const std::vector<GroundMethodInfo> kGroundMethods = {
    {0, "ptd", "PTD - Progressive TIN Densification",
     "Grows a ground TIN from low seeds by angle and distance tests; also gives the reusable terrain mesh.",
     run_ptd, run_ptd_compact, true, run_ptd_mask},
    {1, "mcc", "MCC - Multiscale Curvature Classification",
     "Removes points above a curvature-limited surface interpolated at three scales.",
     pick<Point>(run_mcc), pick<TerrainWorkPoint>(run_mcc), false,
     pick<TerrainWorkPoint>(run_mcc)},
    {2, "csf", "CSF - Cloth Simulation Filter",
     "Drops a cloth onto the inverted cloud and keeps the points close to it.", run_csf_points, run_csf_compact,
     false, run_csf_compact},
    {3, "pmf", "PMF - Progressive Morphological Filter",
     "Opens the lowest-point raster with growing windows and elevation thresholds.", pick<Point>(run_pmf),
     pick<TerrainWorkPoint>(run_pmf), false,
     pick<TerrainWorkPoint>(run_pmf)},
    {4, "smrf", "SMRF - Simple Morphological Filter",
     "Morphological opening with a slope-scaled threshold, then a test against the interpolated surface.",
     pick<Point>(run_smrf), pick<TerrainWorkPoint>(run_smrf), false,
     pick<TerrainWorkPoint>(run_smrf)},
    {5, "wls", "WLS / IRI - Kraus-Pfeifer robust interpolation",
     "Iterates a weighted surface that down-weights points above it.", pick<Point>(run_wls),
     pick<TerrainWorkPoint>(run_wls), false,
     pick<TerrainWorkPoint>(run_wls)},
    {6, "mvhcs", "MV-HCS - Multi-view hierarchical cloth",
     "Builds a reference terrain from openings and refines it over hierarchy levels.", pick<Point>(run_mvhcs),
     pick<TerrainWorkPoint>(run_mvhcs), false,
     pick<TerrainWorkPoint>(run_mvhcs)},
    {7, "amt", "AMT v2 - Adaptive Multi-Scale Terrain",
     "Grows terrain from robust low seeds, coarse to fine, by local plane tests.", run_amt, run_amt_compact, true, nullptr},
};

std::string value_text(double v)
{
    return std::isnan(v) ? std::string("nan") : format_number(v);
}

struct Check {
    const char* name;
    double value;
    enum Kind { Finite, Positive, NonNegative } kind;
};

bool run_checks(std::initializer_list<Check> checks, std::string& error)
{
    for (const Check& c : checks) {
        if (!std::isfinite(c.value)) {
            error = std::string(c.name) + " must be a finite number (got " + value_text(c.value) + ").";
            return false;
        }
        if (c.kind == Check::Positive && !(c.value > 0.0)) {
            error = std::string(c.name) + " must be > 0 (got " + value_text(c.value) + ").";
            return false;
        }
        if (c.kind == Check::NonNegative && !(c.value >= 0.0)) {
            error = std::string(c.name) + " must be >= 0 (got " + value_text(c.value) + ").";
            return false;
        }
    }
    return true;
}

std::uint64_t count_ones(const std::vector<std::uint8_t>& mask)
{
    std::uint64_t n = 0;
    for (const std::uint8_t m : mask)
        n += (m == 1);
    return n;
}

bool is_hidden(const Point& p)
{
    return hidden_return(p.return_number, p.number_of_returns);
}

} // namespace

GroundParams ground_params_in_cloud_units(const GroundParams& params)
{
    GroundParams p = params;
    const double h = ground_unit_or_metre(params.horizontal_unit_m);
    const double v = ground_unit_or_metre(params.vertical_unit_m);
    if (h == 1.0 && v == 1.0)
        return p;
    const auto across = [h](float& metres) { metres = static_cast<float>(metres / h); };
    const auto height = [v](float& metres) { metres = static_cast<float>(metres / v); };
    // A rise per horizontal distance (a slope) and a height per unit of slope.
    const auto slope = [h, v](float& ratio) { ratio = static_cast<float>(ratio * h / v); };
    const auto per_slope = [h](float& metres) { metres = static_cast<float>(metres / h); };
    // The progressive TIN converts its own lengths, in double precision (its
    // cells are counted from the world origin, where a single-precision cell
    // in feet lies millimetres off the metre lattice); they pass unchanged.
    across(p.mcc_scale);
    height(p.mcc_curvature);
    // The cloth runs in metres: its front converts the points instead.
    across(p.pmf_cell_size);
    across(p.pmf_max_window_size);
    slope(p.pmf_slope);
    height(p.pmf_initial_distance);
    height(p.pmf_max_distance);
    across(p.smrf_cell);
    slope(p.smrf_slope);
    across(p.smrf_window);
    per_slope(p.smrf_scalar);
    height(p.smrf_threshold);
    height(p.smrf_low_outlier);
    across(p.wls_cell_size);
    height(p.wls_g);
    height(p.wls_w);
    p.wls_a = static_cast<float>(p.wls_a * v); // per metre of residual
    height(p.wls_tolerance);
    across(p.mvhcs_cell_size);
    across(p.mvhcs_min_window);
    across(p.mvhcs_max_window);
    height(p.mvhcs_window_height);
    height(p.mvhcs_initial_height);
    height(p.mvhcs_height_increment);
    height(p.mvhcs_low_outlier_threshold);
    // AMT v2 replaces its values by a preset inside the filter, so it converts
    // its own lengths after that; it reads the units from the record.
    return p;
}

const std::vector<GroundMethodInfo>& ground_methods()
{
    return kGroundMethods;
}

const GroundMethodInfo* find_ground_method(std::int32_t id)
{
    for (const GroundMethodInfo& m : kGroundMethods)
        if (m.id == id)
            return &m;
    return nullptr;
}

const GroundMethodInfo* find_ground_method(std::string_view code)
{
    for (const GroundMethodInfo& m : kGroundMethods) {
        const std::string_view c = m.code;
        if (c.size() == code.size() &&
            std::equal(c.begin(), c.end(), code.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return &m;
    }
    return nullptr;
}

double ground_filter_reach(const GroundParams& given)
{
    const auto positive = [](double v, double fallback) { return std::isfinite(v) && v > 0.0 ? v : fallback; };
    // The record's lengths are metres, as the dispatcher takes them: the
    // reach is measured with them in the cloud's units, and the fixed reaches
    // below are metres too.
    const GroundParams p = ground_params_in_cloud_units(given);
    const double metre = 1.0 / positive(p.horizontal_unit_m, 1.0);
    switch (p.algorithm) {
    case 0:
        // The overlap the PTD gives its own tiles.
        return ptd_tile_overlap(p);
    case 1:
        return std::max(30.0 * metre, 20.0 * positive(p.mcc_scale, 1.5));
    case 2:
        // The cloth is one elastic sheet: where it hangs over gaps its
        // particles stay movable for long and feel the sheet's edge from afar
        // (Topography cut into tiles agreed point for point from 50 m of
        // buffer at 0.5 m of resolution, not at 30 m).
        return csf_cloth_reach_m(p.csf_cloth_resolution) * metre;
    case 3:
        return positive(p.pmf_max_window_size, 20.0) + 4.0 * positive(p.pmf_cell_size, 1.0);
    case 4:
        return 2.0 * positive(p.smrf_window, 12.0) + 4.0 * positive(p.smrf_cell, 1.0);
    case 5:
        return 2.0 * positive(p.wls_cell_size, 5.0) *
               (std::clamp(p.wls_iterations, 1, 100) * std::clamp(p.wls_smooth_passes, 1, 100) + 2.0);
    case 6:
        return 2.0 * positive(p.mvhcs_max_window, 10.0) * std::clamp(p.mvhcs_hierarchies, 1, 10) +
               4.0 * positive(p.mvhcs_cell_size, 1.0);
    case 7:
        return 2.0 * positive(p.amt_scale0, 20.0) * positive(p.amt_radius_factor, 1.75);
    default:
        return 0.0;
    }
}

bool check_ground_params(const GroundParams& p, std::string& error)
{
    error.clear();
    using K = Check;
    switch (p.algorithm) {
    case 1:
        // A scale of 0 or less runs on the filter's 0.05 m floor cells.
        return run_checks({{"mcc_scale", p.mcc_scale, K::Finite}, {"mcc_curvature", p.mcc_curvature, K::Finite}},
                          error);
    case 2:
        return run_checks({{"csf_cloth_resolution", p.csf_cloth_resolution, K::Positive},
                           {"csf_class_threshold", p.csf_class_threshold, K::Finite},
                           {"csf_time_step", p.csf_time_step, K::Finite}},
                          error);
    case 3:
        // The window series is counted in the given cell size: at 0 or below
        // it never reaches its limit and asks for openings of unbounded size.
        // A largest window of 0 or less is the documented "no window".
        return run_checks({{"pmf_cell_size", p.pmf_cell_size, K::Positive},
                           {"pmf_max_window_size", p.pmf_max_window_size, K::Finite},
                           {"pmf_slope", p.pmf_slope, K::Finite},
                           {"pmf_initial_distance", p.pmf_initial_distance, K::Finite},
                           {"pmf_max_distance", p.pmf_max_distance, K::Finite},
                           {"pmf_base", p.pmf_base, K::Finite}},
                          error);
    case 4:
        // A cell of 0 or less divides the window into a radius series that
        // runs to its billion-cell cap over the 0.02 m floor grid. A window
        // of 0 or less is radius 1 alone.
        return run_checks({{"smrf_cell", p.smrf_cell, K::Positive},
                           {"smrf_slope", p.smrf_slope, K::Finite},
                           {"smrf_window", p.smrf_window, K::Finite},
                           {"smrf_scalar", p.smrf_scalar, K::Finite},
                           {"smrf_threshold", p.smrf_threshold, K::Finite},
                           {"smrf_low_outlier", p.smrf_low_outlier, K::Finite}},
                          error);
    case 5:
        // Cell sizes below 0.1 m run as 0.1 m in the filter itself.
        return run_checks({{"wls_cell_size", p.wls_cell_size, K::Finite},
                           {"wls_g", p.wls_g, K::Finite},
                           {"wls_w", p.wls_w, K::Finite},
                           {"wls_a", p.wls_a, K::Finite},
                           {"wls_b", p.wls_b, K::Finite},
                           {"wls_tolerance", p.wls_tolerance, K::Finite}},
                          error);
    case 6:
        // Cells below 0.1 m run as 0.1 m and radii are at least one cell;
        // the rotation interval is stored with the settings but never read.
        return run_checks({{"mvhcs_cell_size", p.mvhcs_cell_size, K::Finite},
                           {"mvhcs_min_window", p.mvhcs_min_window, K::Finite},
                           {"mvhcs_max_window", p.mvhcs_max_window, K::Finite},
                           {"mvhcs_window_height", p.mvhcs_window_height, K::Finite},
                           {"mvhcs_initial_height", p.mvhcs_initial_height, K::Finite},
                           {"mvhcs_height_increment", p.mvhcs_height_increment, K::Finite},
                           {"mvhcs_low_outlier_threshold", p.mvhcs_low_outlier_threshold, K::Finite}},
                          error);
    case 7:
        // Modes 0 to 2 replace every value by a preset, so only custom values
        // can be absurd.
        if (std::clamp(p.amt_mode, 0, 3) != 3)
            return true;
        return run_checks({{"amt_seed_height_tolerance", p.amt_seed_height_tolerance, K::Finite},
                           {"amt_radius_factor", p.amt_radius_factor, K::NonNegative},
                           {"amt_up_tolerance", p.amt_up_tolerance, K::Finite},
                           {"amt_down_tolerance", p.amt_down_tolerance, K::Finite},
                           {"amt_max_normal_distance", p.amt_max_normal_distance, K::Finite},
                           {"amt_max_insertion_angle", p.amt_max_insertion_angle, K::Finite},
                           {"amt_max_slope", p.amt_max_slope, K::Finite},
                           {"amt_final_snap", p.amt_final_snap, K::Finite},
                           {"amt_obvious_canopy_height", p.amt_obvious_canopy_height, K::Finite}},
                          error);
    default:
        return true;
    }
}

AMTFastParams amt_params_from(const GroundParams& g)
{
    AMTFastParams a;
    a.mode = std::clamp(g.amt_mode, 0, 3);
    a.scales[0] = g.amt_scale0;
    a.scales[1] = g.amt_scale1;
    a.scales[2] = g.amt_scale2;
    a.scales[3] = g.amt_scale3;
    a.scale_count = g.amt_scale_count;
    a.seed_percentile = g.amt_seed_percentile;
    a.seed_height_tolerance = g.amt_seed_height_tolerance;
    a.min_seed_points = g.amt_min_seed_points;
    a.radius_factor = g.amt_radius_factor;
    a.min_neighbors = g.amt_min_neighbors;
    a.max_neighbors = g.amt_max_neighbors;
    a.up_tolerance = g.amt_up_tolerance;
    a.down_tolerance = g.amt_down_tolerance;
    a.max_normal_distance = g.amt_max_normal_distance;
    a.max_insertion_angle = g.amt_max_insertion_angle;
    a.max_slope = g.amt_max_slope;
    a.max_multiscale_sd = g.amt_max_multiscale_sd;
    a.final_snap = g.amt_final_snap;
    a.obvious_canopy_height = g.amt_obvious_canopy_height;
    a.threads = g.amt_threads;
    a.horizontal_unit_m = g.horizontal_unit_m;
    a.vertical_unit_m = g.vertical_unit_m;
    a.anchor_x = g.grid_anchor_x;
    a.anchor_y = g.grid_anchor_y;
    return a;
}

GroundResult run_amt(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    const AMTFastParams amt_params = amt_params_from(params);
    AMTFastResult amt = AMTFastGroundFilter().classify(points, amt_params, progress);
    // Terrain growth starts from seeds in coarse cells that hold a few points
    // each; a cloud too sparse for the scales gets none, and a run that marks
    // no point has found no terrain to hand on: that is a failure, not an
    // empty classification.
    if (amt.ground_count == 0) {
        const AMTFastParams used = amt_resolve_preset(amt_params);
        float largest = 0.0f;
        for (int s = 0; s < std::clamp(used.scale_count, 1, 4); ++s)
            largest = std::max(largest, used.scales[s]);
        throw std::runtime_error("AMT v2 found no ground point among the " + std::to_string(points.size()) +
                                 " points it searched; a ground seed needs " + std::to_string(used.min_seed_points) +
                                 " points in a cell of " + format_number(largest > 0.0f ? largest : 10.0f) +
                                 " m, so the cloud may be too sparse for this method. Use another ground method.");
    }
    GroundResult result;
    result.mask = std::move(amt.mask);
    result.ground_count = amt.ground_count;
    if (progress)
        progress(98, "AMT v2: " + std::to_string(amt.candidate_tests) + " candidate tests, " +
                         std::to_string(amt.plane_fits) + " plane fits in " + format_fixed(amt.seconds, 6) + " s");
    return result;
}

GroundResult GroundProcessor::classify_unstoppable(const std::vector<Point>& points, const GroundParams& params,
                                       GroundProgressCallback progress) const
{
    GroundResult answer;
    const std::size_t n = points.size();
    if (n == 0)
        return answer;
    try {
        if (params.last_and_single_returns_only) {
            std::size_t hidden = 0;
            for (const Point& p : points)
                hidden += is_hidden(p);
            if (hidden > 0 && hidden < n) {
                std::vector<Point> subset;
                std::vector<std::int64_t> index;
                subset.reserve(n - hidden);
                index.reserve(n - hidden);
                for (std::size_t i = 0; i < n; ++i)
                    if (!is_hidden(points[i])) {
                        subset.push_back(points[i]);
                        index.push_back(static_cast<std::int64_t>(i));
                    }
                GroundParams inner = params;
                inner.last_and_single_returns_only = false;
                GroundResult sub = classify(subset, inner, progress);
                GroundResult mapped;
                mapped.mask.assign(n, 0);
                for (std::size_t j = 0; j < index.size() && j < sub.mask.size(); ++j)
                    mapped.mask[static_cast<std::size_t>(index[j])] = sub.mask[j];
                mapped.ground_count = count_ones(mapped.mask);
                mapped.terrain_mesh = std::move(sub.terrain_mesh);
                return mapped;
            }
        }
        std::string error;
        if (!check_ground_params(params, error))
            throw std::invalid_argument(error);
        if (const GroundMethodInfo* method = find_ground_method(params.algorithm))
            answer = method->run(points, ground_params_in_cloud_units(params), progress);
        if (progress)
            progress(100, "Ground classification complete");
        return answer;
    } catch (const std::exception& e) {
        if (progress)
            progress(100, std::string(kGroundClassificationFailed) + e.what());
        GroundResult failed;
        failed.mask.assign(n, 0);
        return failed;
    }
}

GroundResult GroundProcessor::classify_in_place_unstoppable(std::vector<Point>& points, const GroundParams& params,
                                                GroundProgressCallback progress) const
{
    const std::size_t n = points.size();
    std::size_t hidden = 0;
    if (params.last_and_single_returns_only)
        for (const Point& p : points)
            hidden += is_hidden(p);
    if (hidden == 0 || hidden == n || n > std::numeric_limits<std::uint32_t>::max())
        return classify(points, params, progress);
    try {
        std::vector<std::uint32_t> kept;
        kept.reserve(n - hidden);
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!is_hidden(points[i])) {
                kept.push_back(static_cast<std::uint32_t>(i));
                points[m++] = points[i];
            }
        points.resize(m);
        release_memory_pages(points.data() + m, (n - m) * sizeof(Point));
        GroundParams inner = params;
        inner.last_and_single_returns_only = false;
        GroundResult sub = classify(points, inner, progress);
        GroundResult mapped;
        mapped.mask.assign(n, 0);
        for (std::size_t j = 0; j < kept.size() && j < sub.mask.size(); ++j)
            mapped.mask[kept[j]] = sub.mask[j];
        mapped.ground_count = count_ones(mapped.mask);
        mapped.terrain_mesh = std::move(sub.terrain_mesh);
        return mapped;
    } catch (const std::exception& e) {
        if (progress)
            progress(100, std::string(kGroundClassificationFailed) + e.what());
        GroundResult failed;
        failed.mask.assign(n, 0);
        return failed;
    }
}

GroundResult GroundProcessor::classify_consuming_unstoppable(std::vector<Point>& points, const GroundParams& params,
                                                 GroundProgressCallback progress) const
{
    const std::size_t n = points.size();
    const GroundMethodInfo* method = find_ground_method(params.algorithm);
    if (n == 0 || method == nullptr || method->run_mask_only == nullptr) {
        GroundResult answer = classify_in_place(points, params, progress);
        std::vector<Point>().swap(points);
        std::vector<TerrainTriangle>().swap(answer.terrain_mesh);
        return answer;
    }
    GroundResult mapped;
    try {
        // The mask first holds whether a point is classified; the method's
        // verdicts replace those flags in the end.
        mapped.mask.assign(n, 1);
        std::size_t hidden = 0;
        if (params.last_and_single_returns_only)
            for (const Point& p : points)
                hidden += is_hidden(p);
        // As in classify: a cloud of hidden returns only is classified whole.
        const bool subset = hidden > 0 && hidden < n;
        if (subset)
            for (std::size_t i = 0; i < n; ++i)
                mapped.mask[i] = is_hidden(points[i]) ? 0 : 1;
        std::string error;
        if (!check_allocation((n - (subset ? hidden : 0)) * sizeof(TerrainWorkPoint), "the point coordinates",
                              &error))
            throw std::runtime_error(error);
        std::vector<TerrainWorkPoint> xyz;
        xyz.reserve(n - (subset ? hidden : 0));
        constexpr std::size_t kReleaseBlock = std::size_t{1} << 16;
        for (std::size_t i = 0; i < n; ++i) {
            const Point& p = points[i];
            if (mapped.mask[i])
                xyz.push_back({p.x, p.y, p.z});
            if ((i + 1) % kReleaseBlock == 0)
                release_memory_pages(points.data() + (i + 1 - kReleaseBlock), kReleaseBlock * sizeof(Point));
        }
        std::vector<Point>().swap(points);

        if (!check_ground_params(params, error))
            throw std::invalid_argument(error);
        GroundResult sub = method->run_mask_only(xyz, ground_params_in_cloud_units(params), progress);
        std::vector<TerrainWorkPoint>().swap(xyz);
        if (progress)
            progress(100, "Ground classification complete");
        std::size_t j = 0;
        for (std::uint8_t& m : mapped.mask)
            if (m != 0)
                m = j < sub.mask.size() ? sub.mask[j++] : 0;
        mapped.ground_count = count_ones(mapped.mask);
        return mapped;
    } catch (const std::exception& e) {
        std::vector<Point>().swap(points);
        if (progress)
            progress(100, std::string(kGroundClassificationFailed) + e.what());
        GroundResult failed;
        failed.mask.assign(n, 0);
        return failed;
    }
}

GroundResult GroundProcessor::classify_xyz_unstoppable(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                                           GroundProgressCallback progress) const
{
    GroundResult answer;
    const std::size_t n = points.size();
    if (n == 0)
        return answer;
    try {
        const GroundMethodInfo* method = find_ground_method(params.algorithm);
        if (method && method->compact_closes_itself)
            return method->run_compact(points, params, progress);
        std::string error;
        if (!check_ground_params(params, error))
            throw std::invalid_argument(error);
        if (method)
            answer = method->run_compact(points, ground_params_in_cloud_units(params), progress);
        if (progress)
            progress(100, "Ground classification complete (compact XYZ MemoryCore path)");
        return answer;
    } catch (const std::exception& e) {
        if (progress)
            progress(100, std::string("Compact ground classification failed: ") + e.what());
        GroundResult failed;
        failed.mask.assign(n, 0);
        return failed;
    }
}

template <class Run>
GroundResult GroundProcessor::stoppable(GroundProgressCallback& progress, const Run& run) const
{
    if (!stop_ || &current_ground_stop() == &stop_)
        return run(progress);
    const GroundStopScope scope(stop_);
    const GroundProgressCallback outer = progress;
    // Every report of the filter is also a point where the stop is honoured.
    const GroundProgressCallback checked = [this, &outer](int percent, const std::string& message) {
        throw_if_ground_stopped(stop_);
        if (outer)
            outer(percent, message);
    };
    try {
        GroundResult answer = run(checked);
        // A filter that ended early on the stop without unwinding left no
        // result worth handing on.
        if (!ground_stop_requested(stop_))
            return answer;
    } catch (const GroundFilterStopped&) {
    } catch (const std::exception&) {
        // A failure while stopping is the stop.
        if (!ground_stop_requested(stop_))
            throw;
    }
    if (outer)
        outer(100, std::string(kGroundClassificationStopped));
    GroundResult stopped;
    stopped.stopped = true;
    return stopped;
}

GroundResult GroundProcessor::classify(const std::vector<Point>& points, const GroundParams& params,
                                       GroundProgressCallback progress) const
{
    return stoppable(progress, [&](const GroundProgressCallback& p) { return classify_unstoppable(points, params, p); });
}

GroundResult GroundProcessor::classify_in_place(std::vector<Point>& points, const GroundParams& params,
                                                GroundProgressCallback progress) const
{
    return stoppable(progress,
                     [&](const GroundProgressCallback& p) { return classify_in_place_unstoppable(points, params, p); });
}

GroundResult GroundProcessor::classify_consuming(std::vector<Point>& points, const GroundParams& params,
                                                 GroundProgressCallback progress) const
{
    return stoppable(progress,
                     [&](const GroundProgressCallback& p) { return classify_consuming_unstoppable(points, params, p); });
}

GroundResult GroundProcessor::classify_xyz(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                                           GroundProgressCallback progress) const
{
    return stoppable(progress,
                     [&](const GroundProgressCallback& p) { return classify_xyz_unstoppable(points, params, p); });
}

GroundResult GroundProcessor::classify_xyz(const std::vector<TerrainWorkPoint>& points,
                                           const std::vector<std::uint8_t>& last_or_single, const GroundParams& params,
                                           GroundProgressCallback progress) const
{
    const std::size_t n = points.size();
    std::size_t candidates = 0;
    if (params.last_and_single_returns_only && last_or_single.size() == n)
        for (const std::uint8_t b : last_or_single)
            candidates += b != 0 ? 1 : 0;
    // As classify: without a mix of both kinds every record takes part.
    if (candidates == 0 || candidates == n)
        return classify_xyz(points, params, std::move(progress));
    std::vector<TerrainWorkPoint> subset;
    subset.reserve(candidates);
    for (std::size_t i = 0; i < n; ++i)
        if (last_or_single[i] != 0)
            subset.push_back(points[i]);
    GroundParams inner = params;
    inner.last_and_single_returns_only = false;
    GroundResult sub = classify_xyz(subset, inner, std::move(progress));
    // A stopped run, or a mask the caller must refuse, is handed on as it is.
    if (sub.stopped || sub.mask.size() != subset.size())
        return sub;
    std::vector<TerrainWorkPoint>().swap(subset);
    GroundResult mapped;
    mapped.mask.assign(n, 0);
    for (std::size_t i = 0, j = 0; i < n; ++i)
        if (last_or_single[i] != 0)
            mapped.mask[i] = sub.mask[j++];
    mapped.ground_count = count_ones(mapped.mask);
    mapped.terrain_mesh = std::move(sub.terrain_mesh);
    return mapped;
}

GroundResult GroundProcessor::filter_ptd_xyz(const std::vector<TerrainWorkPoint>& points,
                                             const GroundParams& params, GroundProgressCallback progress) const
{
    return tarvik::filter_ptd_xyz(points, params, std::move(progress));
}

} // namespace tarvik
