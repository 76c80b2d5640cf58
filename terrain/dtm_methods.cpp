#include "terrain/dtm_methods.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tarvik {

namespace {

constexpr float kNoValue = std::numeric_limits<float>::infinity();

inline double hit_x(const std::vector<TerrainWorkPoint>& s, const TerrainNeighbor& n) { return s[n.index].x; }
inline double hit_y(const std::vector<TerrainWorkPoint>& s, const TerrainNeighbor& n) { return s[n.index].y; }
inline double hit_z(const std::vector<TerrainWorkPoint>& s, const TerrainNeighbor& n) { return s[n.index].z; }

double variogram(double h, const DTMParams& p)
{
    const double hr = h / std::max(static_cast<double>(p.kriging_range), 0.000001);
    const double sill = std::max(static_cast<double>(p.kriging_sill), 1e-9);
    switch (p.kriging_model) {
    case 1:
        return sill * (1.0 - std::exp(-3.0 * hr));
    case 2:
        return sill * (1.0 - std::exp(-3.0 * hr * hr));
    default:
        return hr < 1.0 ? sill * (1.5 * hr - 0.5 * hr * hr * hr) : sill;
    }
}

double rbf_kernel(int type, double r, double eps)
{
    const double q = (r * eps) * (r * eps);
    switch (type) {
    case 1:
        return 1.0 / std::sqrt(1.0 + q);
    case 2:
        return std::exp(-q);
    case 3:
        return r > 1e-12 ? r * r * std::log(r) : 0.0;
    default:
        return std::sqrt(1.0 + q);
    }
}

} // namespace

float idw_from_neighbors(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                         double power)
{
    if (neighbors.empty())
        return kNoValue;
    if (neighbors.front().distance_sq < 1e-14f)
        return support[neighbors.front().index].z;
    const double p = std::max(power, 0.05);
    double sw = 0.0;
    double swz = 0.0;
    for (const TerrainNeighbor& n : neighbors) {
        const float d = std::sqrt(std::max(n.distance_sq, 1e-14f));
        const double w = 1.0 / std::pow(static_cast<double>(d), p);
        sw += w;
        swz += w * hit_z(support, n);
    }
    if (!(sw > 0.0))
        return kNoValue;
    return static_cast<float>(swz / sw);
}

float adaptive_idw_height(const std::vector<TerrainWorkPoint>& support,
                          const std::vector<TerrainNeighbor>& neighbors, double, double, const DTMParams& params)
{
    const std::int32_t kmin = params.adaptive_idw_k_max < params.adaptive_idw_k_min
                                  ? params.adaptive_idw_k_max
                                  : std::max(params.adaptive_idw_k_min, 1);
    double spacing = params.adaptive_idw_rmax;
    if (!neighbors.empty()) {
        const std::size_t pick = static_cast<std::size_t>(
            std::clamp<std::int64_t>(std::min<std::int64_t>(kmin, static_cast<std::int64_t>(neighbors.size())), 1,
                                     static_cast<std::int64_t>(neighbors.size())));
        spacing = std::sqrt(static_cast<double>(neighbors[pick - 1].distance_sq));
    }
    // Sparse support (large spacing) raises the power, dense support lowers it.
    const double power = std::clamp(
        (spacing / std::max(static_cast<double>(params.adaptive_idw_rmax), 0.000001) - 0.25) *
                static_cast<double>(params.adaptive_idw_density_response) +
            static_cast<double>(params.adaptive_idw_power),
        0.5, 6.0);
    return idw_from_neighbors(support, neighbors, power);
}

float natural_neighbor_height(const std::vector<TerrainWorkPoint>& support,
                              const std::vector<TerrainNeighbor>& neighbors, double x, double y)
{
    if (neighbors.empty())
        return kNoValue;
    if (neighbors.front().distance_sq < 1e-14f)
        return support[neighbors.front().index].z;
    struct Hit { double angle, dist, z; };
    std::vector<Hit> hits;
    hits.reserve(neighbors.size());
    for (const TerrainNeighbor& n : neighbors)
        hits.push_back({std::atan2(hit_y(support, n) - y, hit_x(support, n) - x),
                        std::sqrt(std::max(static_cast<double>(n.distance_sq), 1e-14)), hit_z(support, n)});
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.angle < b.angle; });
    const std::size_t n = hits.size();
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    double sw = 0.0;
    double swz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double next = hits[(i + 1) % n].angle + (i + 1 == n ? kTwoPi : 0.0);
        const double prev = hits[(i + n - 1) % n].angle - (i == 0 ? kTwoPi : 0.0);
        const double half = (next - prev) / 2.0;
        const double w = std::max(half, 0.000001) / std::max(hits[i].dist, 0.000001);
        sw += w;
        swz += w * hits[i].z;
    }
    if (sw == 0.0)
        return kNoValue;
    return static_cast<float>(swz / sw);
}

float kriging_height(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                     double x, double y, const DTMParams& params)
{
    const std::size_t n = neighbors.size();
    if (n < 3)
        return kNoValue;
    const std::size_t m = n + 1;
    const double nugget = std::max(static_cast<double>(params.kriging_nugget), 0.0);
    std::vector<double> a(m * m, 0.0);
    std::vector<double> b(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double h = std::hypot(hit_x(support, neighbors[i]) - hit_x(support, neighbors[j]),
                                        hit_y(support, neighbors[i]) - hit_y(support, neighbors[j]));
            a[i * m + j] = nugget + variogram(h, params) + (i == j ? static_cast<double>(params.kriging_regularization) : 0.0);
        }
        a[i * m + n] = 1.0;
        a[n * m + i] = 1.0;
        const double h0 = std::hypot(hit_x(support, neighbors[i]) - x, hit_y(support, neighbors[i]) - y);
        b[i] = nugget + variogram(h0, params);
    }
    a[n * m + n] = 0.0;
    b[n] = 1.0;
    if (!solve_dense_system(a, b, static_cast<std::int32_t>(m)))
        return kNoValue;
    double v = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        v += b[i] * hit_z(support, neighbors[i]);
    return static_cast<float>(v);
}

float mls_height(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                 double x, double y, const DTMParams& params)
{
    const int order = std::clamp(params.mls_order, 1, 2);
    const std::size_t m = order == 1 ? 3 : 6;
    if (neighbors.size() < m)
        return kNoValue;
    const double sigma = std::max(static_cast<double>(params.mls_sigma), 0.000001);
    std::vector<double> a(m * m, 0.0);
    std::vector<double> b(m, 0.0);
    double phi[6];
    for (const TerrainNeighbor& n : neighbors) {
        const double dx = hit_x(support, n) - x;
        const double dy = hit_y(support, n) - y;
        const double w = std::exp(-0.5 * (dx * dx + dy * dy) / (sigma * sigma));
        phi[0] = 1.0;
        phi[1] = dx;
        phi[2] = dy;
        if (m == 6) {
            phi[3] = dx * dx;
            phi[4] = dx * dy;
            phi[5] = dy * dy;
        }
        const double z = hit_z(support, n);
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < m; ++j)
                a[i * m + j] += w * phi[i] * phi[j];
            b[i] += w * z * phi[i];
        }
    }
    for (std::size_t i = 0; i < m; ++i)
        a[i * m + i] += static_cast<double>(params.mls_regularization);
    if (!solve_dense_system(a, b, static_cast<std::int32_t>(m)))
        return kNoValue;
    return static_cast<float>(b[0]);
}

float rbf_height(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                 double x, double y, const DTMParams& params, bool thin_plate)
{
    const std::size_t n = neighbors.size();
    if (n < 3)
        return kNoValue;
    int type = 3;
    double diag = static_cast<double>(params.tps_regularization);
    if (!thin_plate) {
        type = params.rbf_type;
        diag = (type == 0 || type > 3) ? -static_cast<double>(params.rbf_regularization)
                                       : static_cast<double>(params.rbf_regularization);
    }
    const double eps = std::max(static_cast<double>(params.rbf_epsilon), 0.000001);
    double far_sq = 0.0;
    double zmin = std::numeric_limits<double>::infinity();
    double zmax = -zmin;
    for (const TerrainNeighbor& h : neighbors) {
        far_sq = std::max(far_sq, static_cast<double>(h.distance_sq));
        zmin = std::min(zmin, hit_z(support, h));
        zmax = std::max(zmax, hit_z(support, h));
    }
    const double scale = std::max(std::sqrt(far_sq), 0.000001);
    const std::size_t m = n + 3;
    std::vector<double> a(m * m, 0.0);
    std::vector<double> b(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = hit_x(support, neighbors[i]);
        const double yi = hit_y(support, neighbors[i]);
        for (std::size_t j = 0; j < n; ++j) {
            const double r = std::hypot(xi - hit_x(support, neighbors[j]), yi - hit_y(support, neighbors[j]));
            a[i * m + j] = rbf_kernel(type, r, eps) + (i == j ? diag : 0.0);
        }
        const double px = (xi - x) / scale;
        const double py = (yi - y) / scale;
        a[i * m + n] = 1.0;
        a[i * m + n + 1] = px;
        a[i * m + n + 2] = py;
        a[n * m + i] = 1.0;
        a[(n + 1) * m + i] = px;
        a[(n + 2) * m + i] = py;
        b[i] = hit_z(support, neighbors[i]);
    }
    // Keep the centre distances: the matrix is overwritten by the solver.
    std::vector<double> centre(n);
    for (std::size_t i = 0; i < n; ++i)
        centre[i] = std::hypot(hit_x(support, neighbors[i]) - x, hit_y(support, neighbors[i]) - y);
    double v = std::numeric_limits<double>::infinity();
    if (solve_dense_system(a, b, static_cast<std::int32_t>(m))) {
        v = b[n];
        for (std::size_t i = 0; i < n; ++i)
            v += b[i] * rbf_kernel(type, centre[i], eps);
    }
    // A local system can ring far beyond its data; fall back to plain IDW then.
    const double band = std::max(zmax - zmin, 1.0);
    if (!std::isfinite(v) || v < zmin - band || v > zmax + band)
        return idw_from_neighbors(support, neighbors, 2.0);
    return static_cast<float>(v);
}

bool solve_dense_system(std::vector<double>& matrix, std::vector<double>& rhs, std::int32_t n)
{
    if (n <= 0)
        return false;
    const std::size_t sn = static_cast<std::size_t>(n);
    if (matrix.size() < sn * sn || rhs.size() < sn)
        return false;
    for (std::size_t j = 0; j < sn; ++j) {
        std::size_t pivot = j;
        double best = std::fabs(matrix[j * sn + j]);
        for (std::size_t k = j + 1; k < sn; ++k) {
            const double v = std::fabs(matrix[k * sn + j]);
            if (v > best) {
                best = v;
                pivot = k;
            }
        }
        if (!(best >= 1e-12))
            return false;
        if (pivot != j) {
            for (std::size_t c = j; c < sn; ++c)
                std::swap(matrix[j * sn + c], matrix[pivot * sn + c]);
            std::swap(rhs[j], rhs[pivot]);
        }
        const double p = matrix[j * sn + j];
        for (std::size_t c = j; c < sn; ++c)
            matrix[j * sn + c] /= p;
        rhs[j] /= p;
        for (std::size_t k = 0; k < sn; ++k) {
            if (k == j)
                continue;
            const double f = matrix[k * sn + j];
            if (std::fabs(f) < 1e-20)
                continue;
            for (std::size_t c = j; c < sn; ++c)
                matrix[k * sn + c] -= f * matrix[j * sn + c];
            rhs[k] -= f * rhs[j];
        }
    }
    return true;
}

float evaluate_interpolator_cell(const TerrainInterpolator& t, double x, double y, const DTMParams& p)
{
    switch (p.method) {
    case 2:
        return terrain_idw_height(&t, x, y, p.idw_k, p.idw_power, p.idw_rmax, p.minimum_neighbors);
    case 3:
        return terrain_nearest_height(&t, x, y, p.search_radius);
    case 4: {
        const float v = terrain_tin_height(&t, x, y, p.tin_max_edge);
        if (std::isfinite(v) || !p.tin_extrapolate)
            return v;
        return terrain_idw_height(&t, x, y, p.tin_extrapolate_k, p.tin_extrapolate_power, p.tin_extrapolate_rmax,
                                  p.minimum_neighbors);
    }
    case 11: {
        const float v = terrain_tin_height(&t, x, y, p.hybrid_tin_max_edge);
        if (std::isfinite(v))
            return v;
        return terrain_idw_height(&t, x, y, p.hybrid_idw_k, p.hybrid_idw_power, p.hybrid_idw_rmax,
                                  p.minimum_neighbors);
    }
    default:
        return kNoValue;
    }
}

namespace {

// Support buffers of the methods (clamped to [5, 250] m by the caller).
double buffer_cells(const DTMParams& p)
{
    return std::max(static_cast<double>(p.cell_fill_radius) * static_cast<double>(p.resolution), 5.0);
}
double buffer_idw(const DTMParams& p) { return p.idw_rmax; }
double buffer_nearest(const DTMParams& p) { return p.search_radius; }
double buffer_tin(const DTMParams& p)
{
    return p.tin_extrapolate ? std::max(static_cast<double>(p.tin_extrapolate_rmax), 30.0) : 30.0;
}
double buffer_adaptive(const DTMParams& p) { return p.adaptive_idw_rmax; }
double buffer_natural(const DTMParams& p) { return p.natural_neighbor_rmax; }
double buffer_kriging(const DTMParams& p) { return p.kriging_rmax; }
double buffer_mls(const DTMParams& p) { return p.mls_rmax; }
double buffer_rbf(const DTMParams& p) { return p.rbf_rmax; }
double buffer_tps(const DTMParams& p) { return p.tps_rmax; }
double buffer_hybrid(const DTMParams& p) { return std::max(static_cast<double>(p.hybrid_idw_rmax), 30.0); }

DtmCellQuery query_adaptive(const DTMParams& p) { return {p.adaptive_idw_k_max, p.adaptive_idw_rmax, p.minimum_neighbors}; }
DtmCellQuery query_natural(const DTMParams& p) { return {p.natural_neighbor_k, p.natural_neighbor_rmax, p.minimum_neighbors}; }
DtmCellQuery query_kriging(const DTMParams& p) { return {p.kriging_k, p.kriging_rmax, std::max(p.minimum_neighbors, 3)}; }
DtmCellQuery query_mls(const DTMParams& p) { return {p.mls_k, p.mls_rmax, std::max(p.minimum_neighbors, 3)}; }
DtmCellQuery query_rbf(const DTMParams& p) { return {p.rbf_k, p.rbf_rmax, std::max(p.minimum_neighbors, 3)}; }
DtmCellQuery query_tps(const DTMParams& p) { return {p.tps_k, p.tps_rmax, std::max(p.minimum_neighbors, 3)}; }

float cell_natural(const std::vector<TerrainWorkPoint>& s, const std::vector<TerrainNeighbor>& n, double x, double y,
                   const DTMParams&)
{
    return natural_neighbor_height(s, n, x, y);
}
float cell_rbf(const std::vector<TerrainWorkPoint>& s, const std::vector<TerrainNeighbor>& n, double x, double y,
               const DTMParams& p)
{
    return rbf_height(s, n, x, y, p, false);
}
float cell_tps(const std::vector<TerrainWorkPoint>& s, const std::vector<TerrainNeighbor>& n, double x, double y,
               const DTMParams& p)
{
    return rbf_height(s, n, x, y, p, true);
}

const DtmMethodInfo kDtmMethods[] = {
    {DtmMethod::CellMean, "Cell mean", "Mean height of the ground points in each cell, small holes filled by IDW",
     DtmPath::CellStatistics, false, buffer_cells, nullptr, nullptr, nullptr},
    {DtmMethod::CellMinimum, "Cell minimum", "Lowest ground point in each cell, small holes filled by IDW",
     DtmPath::CellStatistics, false, buffer_cells, nullptr, nullptr, nullptr},
    {DtmMethod::KnnIdw, "KNN-IDW", "Inverse-distance weighting of the k nearest ground points",
     DtmPath::Interpolator, false, buffer_idw, evaluate_interpolator_cell, nullptr, nullptr},
    {DtmMethod::NearestNeighbour, "Nearest neighbour", "Height of the nearest ground point within the search radius",
     DtmPath::Interpolator, false, buffer_nearest, evaluate_interpolator_cell, nullptr, nullptr},
    {DtmMethod::Tin, "TIN / Delaunay", "Linear interpolation on the Delaunay triangulation of the ground points",
     DtmPath::Interpolator, true, buffer_tin, evaluate_interpolator_cell, nullptr, nullptr},
    {DtmMethod::AdaptiveIdw, "Adaptive IDW", "IDW whose power follows the local point spacing",
     DtmPath::PerCell, false, buffer_adaptive, nullptr, query_adaptive, adaptive_idw_height},
    {DtmMethod::NaturalNeighbor, "Natural Neighbor", "Angular (Laplace-style) natural-neighbour weights",
     DtmPath::PerCell, false, buffer_natural, nullptr, query_natural, cell_natural},
    {DtmMethod::Kriging, "Kriging", "Local ordinary kriging with a spherical, exponential or Gaussian variogram",
     DtmPath::PerCell, false, buffer_kriging, nullptr, query_kriging, kriging_height},
    {DtmMethod::MovingLeastSquares, "Moving Least Squares", "Gaussian-weighted local linear or quadratic fit",
     DtmPath::PerCell, false, buffer_mls, nullptr, query_mls, mls_height},
    {DtmMethod::RadialBasisFunction, "Radial Basis Function", "Local radial basis function with a linear trend",
     DtmPath::PerCell, false, buffer_rbf, nullptr, query_rbf, cell_rbf},
    {DtmMethod::ThinPlateSpline, "Thin Plate Spline", "Local thin-plate spline with a linear trend",
     DtmPath::PerCell, false, buffer_tps, nullptr, query_tps, cell_tps},
    {DtmMethod::HybridTinIdw, "Hybrid TIN / IDW", "TIN inside the triangulation, IDW wherever it gives no value",
     DtmPath::Interpolator, true, buffer_hybrid, evaluate_interpolator_cell, nullptr, nullptr},
};

} // namespace

static_assert(std::size(kDtmMethods) == kDtmMethodWords.size(), "every DTM method has its command-line word");

std::span<const DtmMethodInfo> dtm_methods()
{
    return kDtmMethods;
}

const DtmMethodInfo* find_dtm_method(std::int32_t code)
{
    for (const DtmMethodInfo& m : kDtmMethods)
        if (static_cast<std::int32_t>(m.method) == code)
            return &m;
    return nullptr;
}

const char* dtm_method_name(std::int32_t code)
{
    const DtmMethodInfo* m = find_dtm_method(code);
    return m ? m->name : "";
}

} // namespace tarvik
