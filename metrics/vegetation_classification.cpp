#include "metrics/vegetation_classification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tarvik {

namespace {

constexpr std::uint8_t kGround = 2;
constexpr std::uint8_t kVegetation = 5;
constexpr std::uint8_t kOther = 6;
constexpr int kProgressStride = 262144;

struct ColumnStats {
    float lowest = std::numeric_limits<float>::max();
    float highest = -std::numeric_limits<float>::max();
    std::int32_t count = 0;
};

using ColumnTable = GridCellMap<ColumnStats>;

GridCell3 column_of(const VegetationPoint& p, float edge) {
    return {vegetation_grid_index(p.x, edge), vegetation_grid_index(p.y, edge), 0};
}

GridCell3 voxel_of(const VegetationPoint& p, float edge) {
    return {vegetation_grid_index(p.x, edge), vegetation_grid_index(p.y, edge), vegetation_grid_index(p.z, edge)};
}

bool fits_int32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// The lowest z of the coarse columns around `centre`; +inf when none holds a point.
float local_ground(const ColumnTable& columns, const GridCell3& centre, int radius) {
    float ground = std::numeric_limits<float>::infinity();
    for (int dx = -radius; dx <= radius; ++dx)
        for (int dy = -radius; dy <= radius; ++dy) {
            const std::int64_t cx = std::int64_t{centre.ix} + dx;
            const std::int64_t cy = std::int64_t{centre.iy} + dy;
            if (!fits_int32(cx) || !fits_int32(cy))
                continue;
            const ColumnStats* column =
                columns.find(GridCell3{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy), 0});
            if (column != nullptr && column->lowest < ground)
                ground = column->lowest;
        }
    return ground;
}

void report(const VegetationProgressCallback& progress, int done, const char* message) {
    if (progress)
        progress(done, 100, message);
}

struct ShapeOfEigen {
    double linearity = 0.0, planarity = 0.0, scattering = 0.0;
};

ShapeOfEigen eigen_shape(const std::array<double, 3>& l) {
    return {(l[0] - l[1]) / l[0], (l[1] - l[2]) / l[0], l[2] / l[0]};
}

// Connected groups of class-5 points that look like slabs, wires or poles go
// back to 6: vegetation rarely forms such regular shapes, structures do.
void refine_objects(const VegetationClassificationParams& params, const std::vector<VegetationPoint>& points,
                    std::vector<std::uint8_t>& result) {
    const float J = vegetation_grid_edges(params)[4];
    GridCellMap<std::vector<std::size_t>> voxels;
    voxels.reserve(points.size() / 12 + 1);
    for (std::size_t i = 0; i < points.size(); ++i)
        if (result[i] == kVegetation)
            voxels[voxel_of(points[i], J)].push_back(i);

    // Objects are discovered in ascending voxel order so that the run does not
    // depend on the table's iteration order (the outcome would not either, but
    // a fixed order makes runs easy to compare).
    std::vector<GridCell3> seeds;
    seeds.reserve(voxels.size());
    for (const auto& entry : voxels.entries())
        seeds.push_back(entry.first);
    std::sort(seeds.begin(), seeds.end(), [](const GridCell3& a, const GridCell3& b) {
        return std::tie(a.ix, a.iy, a.iz) < std::tie(b.ix, b.iy, b.iz);
    });

    GridCellMap<bool> visited;
    visited.reserve(voxels.size());
    const std::size_t min_points = static_cast<std::size_t>(std::max(params.object_min_points, 3));
    std::vector<GridCell3> queue;
    std::vector<std::size_t> members;
    for (const GridCell3& seed : seeds) {
        bool first_visit = false;
        visited.get(seed, &first_visit);
        if (!first_visit)
            continue;
        queue.assign(1, seed);
        members.clear();
        CovarianceSums sums;
        float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::max()};
        float hi[3] = {-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                       -std::numeric_limits<float>::max()};
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const GridCell3 cell = queue[q];
            for (const std::size_t index : *voxels.find(cell)) {
                const VegetationPoint& p = points[index];
                members.push_back(index);
                sums.add(p.x, p.y, p.z);
                lo[0] = std::min(lo[0], p.x);
                lo[1] = std::min(lo[1], p.y);
                lo[2] = std::min(lo[2], p.z);
                hi[0] = std::max(hi[0], p.x);
                hi[1] = std::max(hi[1], p.y);
                hi[2] = std::max(hi[2], p.z);
            }
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dz = -1; dz <= 1; ++dz) {
                        if (dx == 0 && dy == 0 && dz == 0)
                            continue;
                        const std::int64_t nx = std::int64_t{cell.ix} + dx;
                        const std::int64_t ny = std::int64_t{cell.iy} + dy;
                        const std::int64_t nz = std::int64_t{cell.iz} + dz;
                        if (!fits_int32(nx) || !fits_int32(ny) || !fits_int32(nz))
                            continue;
                        const GridCell3 next{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny),
                                             static_cast<std::int32_t>(nz)};
                        if (voxels.find(next) == nullptr)
                            continue;
                        bool unvisited = false;
                        visited.get(next, &unvisited);
                        if (unvisited)
                            queue.push_back(next);
                    }
        }

        if (members.size() < min_points)
            continue;
        const std::array<double, 3> l = eigenvalues_from_sums(sums);
        if (!(l[0] > 1e-12))
            continue;
        const ShapeOfEigen shape = eigen_shape(l);
        const float dz = hi[2] - lo[2];
        float e[3] = {std::max(hi[0] - lo[0], J), std::max(hi[1] - lo[1], J), std::max(dz, J)};
        std::sort(e, e + 3, [](float a, float b) { return a > b; });

        const double max_scattering = params.object_max_scattering;
        const double wire_width = params.object_max_wire_width;
        const bool flat_slab = shape.planarity >= params.object_planarity && shape.scattering <= max_scattering &&
                               e[2] <= params.object_max_thickness;
        const bool long_narrow = static_cast<double>(e[0]) / std::max(J, e[1]) >= params.object_elongation &&
                                 e[1] <= wire_width && shape.scattering <= 1.4 * max_scattering;
        const bool thin_pole =
            dz > 1.0f && e[1] <= wire_width && shape.scattering <= max_scattering && shape.linearity > 0.45;
        if (flat_slab || long_narrow || thin_pole)
            for (const std::size_t index : members)
                result[index] = kOther;
    }
}

} // namespace

void CovarianceSums::add(float x, float y, float z) {
    const double dx = x, dy = y, dz = z;
    ++count;
    sx += dx;
    sy += dy;
    sz += dz;
    sxx += dx * dx;
    syy += dy * dy;
    szz += dz * dz;
    sxy += dx * dy;
    sxz += dx * dz;
    syz += dy * dz;
}

void CovarianceSums::add(const CovarianceSums& o) {
    count += o.count;
    sx += o.sx;
    sy += o.sy;
    sz += o.sz;
    sxx += o.sxx;
    syy += o.syy;
    szz += o.szz;
    sxy += o.sxy;
    sxz += o.sxz;
    syz += o.syz;
}

std::size_t GridCell3Hasher::operator()(const GridCell3& cell) const {
    std::uint64_t h = static_cast<std::uint32_t>(cell.ix);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(cell.iy);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(cell.iz);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

namespace {

std::uint64_t cell_key(std::int32_t a, std::int32_t b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

double median_of(std::vector<std::uint32_t>& counts) {
    if (counts.empty())
        return 0.0;
    const std::size_t mid = counts.size() / 2;
    std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(mid), counts.end());
    return counts[mid];
}

// Median number of points in the columns (edge `edge`) of the sampled points.
double median_column_count(const std::vector<VegetationPoint>& points, const std::vector<std::size_t>& sample,
                           float edge) {
    std::unordered_map<std::uint64_t, std::uint32_t> columns;
    columns.reserve(points.size() / 4 + 1);
    for (const VegetationPoint& p : points)
        ++columns[cell_key(vegetation_grid_index(p.x, edge), vegetation_grid_index(p.y, edge))];
    std::vector<std::uint32_t> counts;
    counts.reserve(sample.size());
    for (const std::size_t i : sample)
        counts.push_back(columns[cell_key(vegetation_grid_index(points[i].x, edge),
                                          vegetation_grid_index(points[i].y, edge))]);
    return median_of(counts);
}

// Median number of points in the voxel neighbourhoods (edge `edge`, radius
// `radius` voxels) of the sampled points.
double median_neighbourhood_count(const std::vector<VegetationPoint>& points, const std::vector<std::size_t>& sample,
                                  float edge, int radius) {
    CovarianceVoxelTable voxels;
    voxels.reserve(points.size() / 6 + 1);
    for (const VegetationPoint& p : points)
        voxels[GridCell3{vegetation_grid_index(p.x, edge), vegetation_grid_index(p.y, edge),
                         vegetation_grid_index(p.z, edge)}]
            .add(p.x, p.y, p.z);
    std::vector<std::uint32_t> counts;
    counts.reserve(sample.size());
    for (const std::size_t i : sample)
        counts.push_back(static_cast<std::uint32_t>(sum_neighbour_voxels(voxels, points[i], edge, radius).count));
    return median_of(counts);
}

} // namespace

VegetationColumnSupport vegetation_column_support(const VegetationClassificationParams& params,
                                                  const std::vector<VegetationPoint>& points) {
    VegetationColumnSupport support;
    if (points.empty())
        return support;
    const float cell = std::max(0.1f, params.cell_size);
    const float coarse = std::max(2.0f, params.ground_cell_size);
    const float voxel = std::max(0.05f, params.feature_voxel_size);
    const int radius = std::clamp(params.feature_radius, 0, 3);
    const double column_need = std::max(params.min_cell_points, 1);
    const double neighbourhood_need = std::max(params.min_geometry_points, 3);

    std::unordered_map<std::uint64_t, float> lowest;
    for (const VegetationPoint& p : points) {
        const std::uint64_t k = cell_key(vegetation_grid_index(p.x, coarse), vegetation_grid_index(p.y, coarse));
        const auto [it, fresh] = lowest.emplace(k, p.z);
        if (!fresh)
            it->second = std::min(it->second, p.z);
    }
    support.density = static_cast<double>(points.size()) / (static_cast<double>(lowest.size()) * coarse * coarse);

    // The candidates: points above the vegetation's lowest height, every k-th
    // of them so that a large cloud costs a bounded number of look-ups.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const VegetationPoint& p = points[i];
        const float ground =
            lowest[cell_key(vegetation_grid_index(p.x, coarse), vegetation_grid_index(p.y, coarse))];
        if (p.z - ground >= params.min_height)
            candidates.push_back(i);
    }
    if (candidates.empty())
        return support;
    constexpr std::size_t kSample = 20000;
    std::vector<std::size_t> sample;
    const std::size_t step = candidates.size() / kSample + 1;
    for (std::size_t k = 0; k < candidates.size(); k += step)
        sample.push_back(candidates[k]);

    support.column_points = median_column_count(points, sample, cell);
    support.columns_sufficient = support.column_points >= column_need;
    support.smallest_cell_size = cell;
    if (!support.columns_sufficient) {
        support.smallest_cell_size = 0.0f;
        for (float edge = std::ceil(cell * 10.0f + 0.5f) / 10.0f; edge <= 5.0f + 1e-4f; edge += 0.1f)
            if (median_column_count(points, sample, edge) >= column_need) {
                support.smallest_cell_size = edge;
                break;
            }
    }
    if (!params.geometry_filter)
        return support;
    support.neighbourhood_points = median_neighbourhood_count(points, sample, voxel, radius);
    support.neighbourhoods_sufficient = support.neighbourhood_points >= neighbourhood_need;
    support.smallest_feature_voxel_size = voxel;
    if (!support.neighbourhoods_sufficient) {
        support.smallest_feature_voxel_size = 0.0f;
        for (float edge = std::ceil(voxel * 20.0f + 0.5f) / 20.0f; edge <= 2.0f + 1e-4f; edge += 0.05f)
            if (median_neighbourhood_count(points, sample, edge, radius) >= neighbourhood_need) {
                support.smallest_feature_voxel_size = edge;
                break;
            }
    }
    return support;
}

std::array<float, 5> vegetation_grid_edges(const VegetationClassificationParams& params) {
    const float t = std::max(0.05f, params.feature_voxel_size);
    return {std::max(0.1f, params.cell_size), std::max(2.0f, params.ground_cell_size), t,
            std::max(t * params.coarse_feature_scale, 1.5f * t), std::max(0.08f, params.object_voxel_size)};
}

std::int32_t vegetation_grid_index(float value, float edge) {
    const float q = std::floor(value / edge);
    // 2^31 is exact in float; anything from there on (and NaN) does not fit.
    if (!(q >= -2147483648.0f && q < 2147483648.0f))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(q);
}

CovarianceSums sum_neighbour_voxels(const CovarianceVoxelTable& table, const VegetationPoint& point, float edge,
                                    int radius) {
    CovarianceSums total;
    const GridCell3 centre = voxel_of(point, edge);
    for (int dx = -radius; dx <= radius; ++dx)
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dz = -radius; dz <= radius; ++dz) {
                const std::int64_t nx = std::int64_t{centre.ix} + dx;
                const std::int64_t ny = std::int64_t{centre.iy} + dy;
                const std::int64_t nz = std::int64_t{centre.iz} + dz;
                if (!fits_int32(nx) || !fits_int32(ny) || !fits_int32(nz))
                    continue;
                const CovarianceSums* sums = table.find(GridCell3{
                    static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), static_cast<std::int32_t>(nz)});
                if (sums != nullptr)
                    total.add(*sums);
            }
    return total;
}

std::array<double, 3> eigenvalues_from_sums(const CovarianceSums& s) {
    if (s.count <= 2)
        return {0.0, 0.0, 0.0};
    const double n = static_cast<double>(s.count);
    const double mx = s.sx / n, my = s.sy / n, mz = s.sz / n;
    double a[3][3];
    a[0][0] = s.sxx / n - mx * mx;
    a[1][1] = s.syy / n - my * my;
    a[2][2] = s.szz / n - mz * mz;
    a[0][1] = a[1][0] = s.sxy / n - mx * my;
    a[0][2] = a[2][0] = s.sxz / n - mx * mz;
    a[1][2] = a[2][1] = s.syz / n - my * mz;

    static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int rotation = 0; rotation < 12; ++rotation) {
        int pick = 0;
        for (int k = 1; k < 3; ++k)
            if (std::fabs(a[kPairs[k][0]][kPairs[k][1]]) > std::fabs(a[kPairs[pick][0]][kPairs[pick][1]]))
                pick = k;
        const int p = kPairs[pick][0];
        const int q = kPairs[pick][1];
        const double apq = a[p][q];
        if (!(std::fabs(apq) >= 1e-12))
            break;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double sn = t * c;
        a[p][p] -= t * apq;
        a[q][q] += t * apq;
        a[p][q] = a[q][p] = 0.0;
        const int r = 3 - p - q;
        const double arp = a[r][p];
        const double arq = a[r][q];
        a[r][p] = a[p][r] = c * arp - sn * arq;
        a[r][q] = a[q][r] = sn * arp + c * arq;
    }
    std::array<double, 3> values{std::max(a[0][0], 0.0), std::max(a[1][1], 0.0), std::max(a[2][2], 0.0)};
    std::sort(values.begin(), values.end(), [](double x, double y) { return x > y; });
    return values;
}

ShapeFeatures shape_features(const CovarianceSums& sums, int minimum_points) {
    ShapeFeatures f;
    if (sums.count < static_cast<std::uint64_t>(std::max(minimum_points, 3)))
        return f;
    const std::array<double, 3> l = eigenvalues_from_sums(sums);
    if (!(l[0] > 1e-12))
        return f;
    const ShapeOfEigen shape = eigen_shape(l);
    f.linearity = shape.linearity;
    f.planarity = shape.planarity;
    f.scattering = shape.scattering;
    f.roughness = std::sqrt(l[2]);
    f.thickness = 2.0 * std::sqrt(l[1]);
    f.valid = true;
    return f;
}

std::vector<std::uint8_t> classify_vegetation_binary(const VegetationClassificationParams& params,
                                                     const std::vector<VegetationPoint>& points,
                                                     const VegetationProgressCallback& progress) {
    const std::size_t n = points.size();
    std::vector<std::uint8_t> result(n, 0);
    if (n == 0)
        return result;

    const auto [m, o, t, u, object_edge] = vegetation_grid_edges(params);
    const int ground_radius = std::clamp(params.ground_radius, 0, 4);
    const int feature_radius = std::clamp(params.feature_radius, 0, 3);
    const std::int32_t min_cell_points = std::max(params.min_cell_points, 1);

    report(progress, 0, "Building multiscale geometry grids");

    ColumnTable fine_columns;
    ColumnTable coarse_columns;
    CovarianceVoxelTable fine_voxels;
    CovarianceVoxelTable coarse_voxels;
    fine_columns.reserve(n / 8 + 1);
    coarse_columns.reserve(n / 40 + 1);
    if (params.geometry_filter) {
        fine_voxels.reserve(n / 6 + 1);
        coarse_voxels.reserve(n / 12 + 1);
    }
    const double dn = static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const VegetationPoint& p = points[i];
        for (ColumnStats* column : {&fine_columns.get(column_of(p, m)), &coarse_columns.get(column_of(p, o))}) {
            column->lowest = std::min(column->lowest, p.z);
            column->highest = std::max(column->highest, p.z);
            ++column->count;
        }
        if (params.geometry_filter) {
            fine_voxels[voxel_of(p, t)].add(p.x, p.y, p.z);
            coarse_voxels[voxel_of(p, u)].add(p.x, p.y, p.z);
        }
        if (i % kProgressStride == 0)
            report(progress, static_cast<int>(38.0 * static_cast<double>(i) / dn), "Indexing points");
    }

    report(progress, 39, "Classifying vegetation conservatively");

    GridCellMap<float> ground_memo;
    GridCellMap<ShapeFeatures> fine_memo;
    GridCellMap<ShapeFeatures> coarse_memo;
    ground_memo.reserve(coarse_columns.size());
    if (params.geometry_filter) {
        fine_memo.reserve(fine_voxels.size());
        coarse_memo.reserve(coarse_voxels.size());
    }
    const int fine_minimum = params.min_geometry_points;
    const int coarse_minimum = std::max(params.min_geometry_points, 12);
    for (std::size_t i = 0; i < n; ++i) {
        const VegetationPoint& p = points[i];
        // Points of one coarse column share their ground, and points of one
        // voxel their neighbourhood; each is summed once, in the same order.
        const GridCell3 coarse = column_of(p, o);
        bool new_ground = false;
        float& ground_slot = ground_memo.get(coarse, &new_ground);
        if (new_ground)
            ground_slot = local_ground(coarse_columns, coarse, ground_radius);
        const float ground = ground_slot;
        if (!std::isfinite(ground)) {
            result[i] = kOther;
            continue;
        }
        const float h = p.z - ground;
        const ColumnStats& fine = *fine_columns.find(column_of(p, m));
        const float span = fine.highest - fine.lowest;
        if (h <= params.ground_tolerance) {
            result[i] = kGround;
            continue;
        }
        if (h < params.min_height || h > params.max_height || fine.count < min_cell_points ||
            span < params.min_vertical_span) {
            result[i] = kOther;
            continue;
        }
        if (!params.geometry_filter) {
            result[i] = kVegetation;
            continue;
        }
        bool new_fine = false;
        ShapeFeatures& fine_slot = fine_memo.get(voxel_of(p, t), &new_fine);
        if (new_fine)
            fine_slot = shape_features(sum_neighbour_voxels(fine_voxels, p, t, feature_radius), fine_minimum);
        const ShapeFeatures F = fine_slot;
        bool new_coarse = false;
        ShapeFeatures& coarse_slot = coarse_memo.get(voxel_of(p, u), &new_coarse);
        if (new_coarse)
            coarse_slot = shape_features(sum_neighbour_voxels(coarse_voxels, p, u, 1), coarse_minimum);
        const ShapeFeatures C = coarse_slot;
        if (!F.valid || !C.valid) {
            result[i] = kOther;
            continue;
        }
        const double scattering_limit = params.scattering_threshold;
        const bool wire = F.linearity >= params.linearity_threshold && F.scattering <= scattering_limit &&
                          F.thickness <= params.max_linear_thickness;
        const bool fine_planar = F.planarity >= params.planarity_threshold && F.scattering <= scattering_limit;
        const bool coarse_planar =
            C.planarity >= params.planarity_threshold && C.scattering <= 1.15 * scattering_limit;
        if (wire || fine_planar || coarse_planar) {
            result[i] = kOther;
            continue;
        }
        const double layers = std::max(1.0, std::ceil(static_cast<double>(span) / t));
        int score = 0;
        score += F.scattering >= params.min_vegetation_scattering ? 1 : 0;
        score += C.scattering >= params.min_coarse_scattering ? 1 : 0;
        score += F.roughness >= params.min_roughness ? 1 : 0;
        score += C.roughness >= 1.6 * params.min_roughness ? 1 : 0;
        score += span >= 1.5 * params.min_vertical_span ? 1 : 0;
        score += layers >= params.min_vertical_layers ? 1 : 0;
        score += (F.planarity < 0.85 * params.planarity_threshold && C.planarity < 0.9 * params.planarity_threshold)
                     ? 1
                     : 0;
        const int needed = params.strict_vegetation ? params.vegetation_score : 2;
        result[i] = score >= needed ? kVegetation : kOther;
        if (i % kProgressStride == 0)
            report(progress, 39 + static_cast<int>(60.0 * static_cast<double>(i) / dn),
                   "Applying multiscale vegetation evidence");
    }

    if (params.object_refinement) {
        report(progress, 99, "Refining connected objects");
        refine_objects(params, points, result);
    }
    report(progress, 100, "Binary vegetation classification complete");
    return result;
}

} // namespace tarvik
