#include "metrics/geometric_classification.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "metrics/voxel_accumulator.h"

namespace tarvik {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kPointStride = 65536;
constexpr std::size_t kCellStride = 4096;

struct GeometryCell {
    VoxelKey key;
    std::uint64_t count = 0;
    double mean_x = 0.0, mean_y = 0.0, mean_z = 0.0;
    double cxx = 0.0, cxy = 0.0, cyy = 0.0, cxz = 0.0, cyz = 0.0, czz = 0.0;
    double min_z = 1e300;
    double max_z = -1e300;
    double slope_x = 0.0; // a = dZ/dX
    double slope_y = 0.0; // b = dZ/dY
    double residual = 0.0;
    bool planar = false;
    bool rough = false;
    bool visited = false;
    bool roof = false;

    void add(double x, double y, double z) {
        ++count;
        const double n = static_cast<double>(count);
        const double dx = x - mean_x;
        const double dy = y - mean_y;
        const double dz = z - mean_z;
        mean_x += dx / n;
        mean_y += dy / n;
        mean_z += dz / n;
        cxx += dx * (x - mean_x);
        cxy += dx * (y - mean_y);
        cyy += dy * (y - mean_y);
        cxz += dx * (z - mean_z);
        cyz += dy * (z - mean_z);
        czz += dz * (z - mean_z);
        min_z = std::min(min_z, z);
        max_z = std::max(max_z, z);
    }

    double normal_length() const { return std::sqrt(slope_x * slope_x + 1.0 + slope_y * slope_y); }
};

// The per-point tests shared by the collecting and the assigning pass.
struct PointTest {
    const DTMGrid& dtm;
    const GeometryClassificationParams& params;
    double scale;

    bool candidate(const Point& p) const {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return false;
        if (p.classification == 2 || (p.flags & kPointFlagWithheld) != 0)
            return false;
        return !params.preserve || p.classification == 0 || p.classification == 1;
    }

    // True for a candidate standing at least `height` above a valid DTM height.
    bool elevated(const Point& p) const {
        if (!candidate(p))
            return false;
        bool ok = false;
        const float ground = dtm.sample_bilinear(p.x, p.y, &ok);
        if (!ok || !std::isfinite(ground))
            return false;
        return (static_cast<double>(p.z) - static_cast<double>(ground)) / scale >= params.height;
    }
};

std::uint8_t initial_class(const Point& p, bool preserve) {
    std::uint8_t c = p.classification;
    if (c != 2 && !preserve && (p.flags & kPointFlagWithheld) == 0)
        c = 1;
    return c;
}

} // namespace

void validate_geometry_classification_params(const GeometryClassificationParams& p) {
    const double sum = p.cell + p.height + p.planar + p.rugged + p.area + p.slope;
    const bool valid = p.cell > 0.0 && p.height >= 0.0 && p.planar > 0.0 && p.rugged > p.planar && p.area > 0.0 &&
                       p.slope > 0.0 && p.slope < 90.0 && p.points >= 3 && std::isfinite(sum);
    if (!valid)
        throw std::runtime_error("Invalid geometric classification parameters");
}

GeometryClassificationParams parse_geometry_classification_settings(const std::string& node_settings) {
    const CPLJSONObject object = node_settings_json(node_settings);
    GeometryClassificationParams p;
    p.cell = json_double_or(object, "cell", p.cell);
    p.height = json_double_or(object, "height", p.height);
    p.planar = json_double_or(object, "planar", p.planar);
    p.rugged = json_double_or(object, "rugged", p.rugged);
    p.area = json_double_or(object, "area", p.area);
    p.points = json_int_or(object, "points", p.points);
    p.slope = json_double_or(object, "slope", p.slope);
    p.preserve = json_bool_or(object, "preserve", p.preserve);
    return p;
}

std::vector<std::uint8_t> classify_geometry(const std::vector<Point>& points, const DTMGrid& dtm,
                                            const PointCloudLoadTransform& transform,
                                            const GeometryClassificationParams& params,
                                            const VoxelProgressCallback& progress) {
    validate_geometry_classification_params(params);
    const double scale = require_coordinate_scale(transform);
    if (!dtm.usable())
        throw std::runtime_error("Geometry Classification requires a DTM. Run Ground Filtering and DTM first.");

    const std::size_t n = points.size();
    const std::size_t n_div = std::max<std::size_t>(n, 1);
    std::vector<std::uint8_t> result(n, 0);
    const PointTest test{dtm, params, scale};

    std::vector<GeometryCell> cells;
    std::unordered_map<VoxelKey, std::size_t, VoxelKeyHasher> cell_index;
    const auto cell_key = [&](const Point& p) {
        VoxelKey key;
        key.ix = voxel_grid_index(static_cast<double>(p.x) / scale - transform.shift_x, params.cell,
                                  resident_voxel_slack(p.x, scale));
        key.iy = voxel_grid_index(static_cast<double>(p.y) / scale - transform.shift_y, params.cell,
                                  resident_voxel_slack(p.y, scale));
        return key;
    };

    std::uint64_t elevated_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = points[i];
        result[i] = initial_class(p, params.preserve);
        if (test.elevated(p)) {
            const VoxelKey key = cell_key(p);
            const auto [it, inserted] = cell_index.try_emplace(key, cells.size());
            if (inserted) {
                cells.emplace_back();
                cells.back().key = key;
            }
            cells[it->second].add(static_cast<double>(p.x) / scale, static_cast<double>(p.y) / scale,
                                  static_cast<double>(p.z) / scale);
            ++elevated_count;
        }
        if (i % kPointStride == 0)
            report_progress(progress, static_cast<int>(35 * i / n_div), "Collecting geometric patches");
    }

    // Cells are visited in ascending column, then row, so that the seeds of
    // roof patches (and so the patches) do not depend on hashing.
    std::sort(cells.begin(), cells.end(), [](const GeometryCell& a, const GeometryCell& b) {
        return a.key.ix != b.key.ix ? a.key.ix < b.key.ix : a.key.iy < b.key.iy;
    });
    for (std::size_t k = 0; k < cells.size(); ++k)
        cell_index[cells[k].key] = k;

    report_progress(progress, 35, "Fitting sloped planes and roughness");
    const double max_gradient = std::tan(params.slope * kPi / 180.0);
    const std::size_t cell_div = std::max<std::size_t>(cells.size(), 1);
    for (std::size_t k = 0; k < cells.size(); ++k) {
        GeometryCell& c = cells[k];
        if (c.count >= static_cast<std::uint64_t>(params.points)) {
            const double det = c.cxx * c.cyy - c.cxy * c.cxy;
            const double spread = c.cxx + c.cyy;
            // Points on a line, or too compact horizontally, give no plane.
            if (det > 1e-5 * spread * spread) {
                c.slope_x = (c.cyy * c.cxz - c.cxy * c.cyz) / det;
                c.slope_y = (c.cxx * c.cyz - c.cxy * c.cxz) / det;
                const double vertical =
                    std::max(0.0, (c.czz - c.slope_x * c.cxz - c.slope_y * c.cyz) / static_cast<double>(c.count));
                c.residual = std::sqrt(vertical / (c.slope_x * c.slope_x + 1.0 + c.slope_y * c.slope_y));
                c.planar = c.residual <= params.planar && std::hypot(c.slope_x, c.slope_y) <= max_gradient;
                c.rough = c.residual >= params.rugged && (c.max_z - c.min_z) >= 2.0 * params.rugged;
            }
        }
        const std::size_t done = k + 1;
        if (done % kCellStride == 0)
            report_progress(progress, static_cast<int>(35 + 20 * done / cell_div), "Fitting sloped planes and roughness");
    }

    report_progress(progress, 60, "Checking connected roof patches");
    const double patch_tolerance = 3.0 * params.planar;
    const double cell_area = params.cell * params.cell;
    std::vector<std::size_t> patch;
    for (std::size_t seed = 0; seed < cells.size(); ++seed) {
        if (!cells[seed].planar || cells[seed].visited)
            continue;
        cells[seed].visited = true;
        patch.assign(1, seed);
        for (std::size_t j = 0; j < patch.size(); ++j) {
            const GeometryCell& P = cells[patch[j]];
            const double np = P.normal_length();
            const std::int64_t offsets[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (const auto& offset : offsets) {
                VoxelKey key = P.key;
                key.ix += offset[0];
                key.iy += offset[1];
                const auto it = cell_index.find(key);
                if (it == cell_index.end())
                    continue;
                GeometryCell& Q = cells[it->second];
                if (!Q.planar || Q.visited)
                    continue;
                const double cosine =
                    (P.slope_x * Q.slope_x + P.slope_y * Q.slope_y + 1.0) / (np * Q.normal_length());
                const double distance = std::fabs(P.slope_x * (Q.mean_x - P.mean_x) +
                                                  P.slope_y * (Q.mean_y - P.mean_y) + P.mean_z - Q.mean_z) /
                                        np;
                if (cosine > 0.94 && distance <= patch_tolerance) {
                    Q.visited = true;
                    patch.push_back(it->second);
                }
            }
            if (j % kCellStride == 0)
                report_progress(progress, 60, "Checking connected roof patches");
        }
        if (static_cast<double>(patch.size()) * cell_area >= params.area)
            for (const std::size_t k : patch)
                cells[k].roof = true;
    }

    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = points[i];
        if (test.elevated(p)) {
            const GeometryCell& c = cells[cell_index.find(cell_key(p))->second];
            const double X = static_cast<double>(p.x) / scale;
            const double Y = static_cast<double>(p.y) / scale;
            const double Z = static_cast<double>(p.z) / scale;
            const double distance =
                std::fabs(Z - c.mean_z - c.slope_x * (X - c.mean_x) - c.slope_y * (Y - c.mean_y)) / c.normal_length();
            if (c.roof && distance <= patch_tolerance)
                result[i] = 6;
            else
                result[i] = c.rough ? 5 : 1;
        }
        if (i % kPointStride == 0)
            report_progress(progress, static_cast<int>(65 + 34 * i / n_div), "Assigning geometry classes");
    }

    report_progress(progress, 100,
                    elevated_count > 0 ? "Geometry classification complete"
                                       : "No elevated points with valid DTM support; classifications preserved");
    return result;
}

} // namespace tarvik
