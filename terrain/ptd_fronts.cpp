#include "terrain/ptd_fronts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "runtime/worker_pool.h"
#include "terrain/ground_processor.h"
#include "terrain/ptd_tiles.h"

namespace tarvik {

namespace {

struct FrontTexts {
    const char* start;
    const char* done;
};

constexpr FrontTexts kPointTexts = {"PTD: selecting seeds and building initial TIN",
                                    "PTD: progressive TIN densification complete, reusable terrain mesh ready"};
constexpr FrontTexts kCompactTexts = {"PTD compact XYZ: selecting seeds and building initial TIN",
                                      "PTD compact XYZ: reusable terrain mesh ready"};

// One engine over the whole cloud, writing into `result` as it goes so that a
// caller catching a failure still holds a full-length mask.
template <class Record>
void single_run(const std::vector<Record>& points, const GroundParams& params, const GroundProgressCallback& progress,
                const FrontTexts& texts, GroundResult& result, bool build_mesh = true)
{
    const std::size_t n = points.size();
    result.mask.assign(n, 0);
    result.ground_count = 0;
    result.terrain_mesh.clear();
    if (n == 0)
        return;
    // Engine ids are 32-bit input indices.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("Too many points for one PTD run: " + std::to_string(n));

    // Records with a non-finite coordinate take no part and stay non-ground.
    std::array<double, 6> box = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const Record& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            continue;
        box[0] = std::min(box[0], static_cast<double>(p.x));
        box[1] = std::min(box[1], static_cast<double>(p.y));
        box[2] = std::min(box[2], static_cast<double>(p.z));
        box[3] = std::max(box[3], static_cast<double>(p.x));
        box[4] = std::max(box[4], static_cast<double>(p.y));
        box[5] = std::max(box[5], static_cast<double>(p.z));
    }
    // A part of a collection lays its ring where the whole collection's lies.
    if (std::isfinite(box[0]))
        ptd_widen_to_collection(box, params);

    // The caller's share of the cores (a Catalog worker's, the processing
    // cores cap) for the engine's parallel stages.
    const std::int32_t threads = std::clamp(worker_count(), 1, 32);
    ProgressiveTinDensifier ptd(ptd_settings_from(params, threads, static_cast<bool>(progress)), box);
    int last = 45;
    if (progress) {
        ptd.log = [&progress, &last](const std::string& line) {
            last = ptd_progress_percent(line, last);
            progress(last, line);
        };
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Record& p = points[i];
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            ptd.add_point(p.x, p.y, p.z, static_cast<std::int32_t>(i));
    }
    if (progress)
        progress(10, texts.start);
    ptd.run();

    auto mark = [&](const std::vector<std::int32_t>& ids) {
        for (const std::int32_t id : ids)
            if (id >= 0 && static_cast<std::size_t>(id) < n)
                result.mask[static_cast<std::size_t>(id)] = 1;
    };
    mark(ptd.ground_point_indices());
    if (!params.ptd_remove_low_outliers)
        mark(ptd.low_outlier_indices());
    result.ground_count = 0;
    for (const std::uint8_t m : result.mask)
        result.ground_count += (m == 1);

    if (build_mesh) {
        result.terrain_mesh.reserve(ptd.terrain_triangle_count());
        ptd.visit_terrain_triangles([&result](const PtdTriangle& tri) {
            const TinPoint& a = tri.vertex[0];
            const TinPoint& b = tri.vertex[1];
            const TinPoint& c = tri.vertex[2];
            result.terrain_mesh.push_back(TerrainTriangle{static_cast<float>(a.x), static_cast<float>(a.y),
                                                          static_cast<float>(a.z), static_cast<float>(b.x),
                                                          static_cast<float>(b.y), static_cast<float>(b.z),
                                                          static_cast<float>(c.x), static_cast<float>(c.y),
                                                          static_cast<float>(c.z)});
        });
    }
    if (progress)
        progress(95, texts.done);
}

} // namespace

PtdSettings ptd_settings_from(const GroundParams& params, std::int32_t threads, bool report_progress)
{
    // The record's lengths are metres; they are converted here, in double
    // precision (see PtdSettings).
    PtdSettings s;
    const double h = ground_unit_or_metre(params.horizontal_unit_m);
    const double v = ground_unit_or_metre(params.vertical_unit_m);
    s.seed_resolution_search = static_cast<double>(params.ptd_seed_resolution) / h;
    s.max_iteration_angle = params.ptd_max_angle_deg;
    s.max_iteration_distance = static_cast<double>(params.ptd_max_distance) / v;
    s.spacing = static_cast<double>(params.ptd_spacing) / h;
    s.buffer_size = static_cast<double>(params.ptd_buffer) / h;
    s.outlier_distance = s.outlier_distance / v;
    s.horizontal_unit_m = h;
    s.max_iterations = std::max(params.ptd_max_iterations, 1);
    s.threads = threads;
    s.report_progress = report_progress;
    s.anchor_x = params.grid_anchor_x;
    s.anchor_y = params.grid_anchor_y;
    return s;
}

namespace {

template <class Record>
GroundResult run_ptd_records(const std::vector<Record>& points, const GroundParams& params,
                             const GroundProgressCallback& progress, bool build_mesh)
{
    GroundResult result;
    if (run_ptd_tiles(points, params, progress, result, build_mesh))
        return result;
    result = GroundResult();
    single_run(points, params, progress, kPointTexts, result, build_mesh);
    return result;
}

} // namespace

GroundResult run_ptd(const std::vector<Point>& points, const GroundParams& params, GroundProgressCallback progress)
{
    return run_ptd_records(points, params, progress, true);
}

GroundResult run_ptd(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                     GroundProgressCallback progress)
{
    return run_ptd_records(points, params, progress, true);
}

GroundResult run_ptd_mask(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                          GroundProgressCallback progress)
{
    return run_ptd_records(points, params, progress, false);
}

GroundResult filter_ptd_xyz(const std::vector<TerrainWorkPoint>& points, const GroundParams& params,
                            GroundProgressCallback progress)
{
    GroundResult result;
    result.mask.assign(points.size(), 0);
    try {
        if (!points.empty()) {
            GroundResult tiled;
            if (run_ptd_tiles(points, params, progress, tiled))
                return tiled;
        }
        single_run(points, params, progress, kCompactTexts, result);
    } catch (const std::exception& e) {
        if (progress)
            progress(100, std::string("Compact PTD failed: ") + e.what());
    }
    return result;
}

int ptd_progress_percent(const std::string& message, int previous)
{
    const std::size_t percent_sign = message.find('%');
    if (percent_sign == std::string::npos || percent_sign == 0)
        return previous;
    std::size_t digits_begin = percent_sign;
    while (digits_begin > 0 && message[digits_begin - 1] >= '0' && message[digits_begin - 1] <= '9')
        --digits_begin;
    if (digits_begin == percent_sign)
        return previous;
    long long value = 0;
    const auto parsed = std::from_chars(message.data() + digits_begin, message.data() + percent_sign, value);
    if (parsed.ec != std::errc())
        return previous;
    const double p = static_cast<double>(std::clamp<long long>(value, 0, 100));

    long long iteration = 1;
    static const std::string kMarker = "Densification ";
    const std::size_t marker = message.size() >= 14 ? message.find(kMarker) : std::string::npos;
    if (marker != std::string::npos) {
        const char* begin = message.data() + marker + kMarker.size();
        long long k = 0;
        if (std::from_chars(begin, message.data() + message.size(), k).ec == std::errc())
            iteration = std::max(1LL, k);
    }
    const double x = std::pow(0.25, static_cast<double>(iteration - 1));
    const long value_in_band = 45 + std::lround(45.0 * ((1.0 - x) + 0.75 * x * p / 100.0));
    return std::max(previous, static_cast<int>(value_in_band));
}

} // namespace tarvik
