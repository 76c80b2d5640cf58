/*
 * Answers terrain heights at plan positions from a set of support points, either linearly inside a
 * triangle of a TIN or by inverse-distance weighting of the nearest points. A builder gathers
 * points into a fresh interpolator; build_index then sorts and thins them and fills the neighbour
 * grid, and build_tin triangulates the result into table_ and its cell index. That order matters,
 * because both the grid and the triangulation refer to points by their position in support_. TIN
 * queries look up one index cell and take the first triangle that accepts the position, while the
 * distance queries walk rings of grid cells outwards. Infinity stands for "no height" throughout,
 * and a build that fails leaves the caller's interpolator as it was.
 */
#include "terrain/terrain_interpolator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/tiled_tin.h"
#include "geometry/tin_outline.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

// Callers recognise a missing height with std::isfinite rather than by comparing with this
// constant, so a NaN height counts as missing too.
constexpr float kNoValue = std::numeric_limits<float>::infinity();

// Barycentric tolerances: the strict lookup accepts a hair beyond each edge so
// that positions on shared edges never fall between two triangles.
constexpr double kStrictLow = -3e-5;
constexpr double kStrictHigh = 1.00003;
// The single-precision sieve of crowded cells: wide enough to let through
// every triangle the strict test accepts despite its own rounding.
constexpr float kSieveLowF = -1e-3f;
constexpr float kSieveHighF = 1.001f;
// Only a lower limit is needed: the three weights sum to 1, so if none is below -2e-4, none can
// exceed 1.0004. In a triangle 10 units deep this reaches 0.002 beyond an edge, where the strict
// limit reaches 0.0003.
constexpr double kTolerantLow = -2e-4;

// Limits on the triangle index: cells per side, and cells altogether. The second is the tighter
// one for a square extent, which stops at 1000 by 1000.
constexpr std::int32_t kMaxIndexSide = 4096;
constexpr std::int64_t kMaxIndexCells = 1000000;
// A triangle whose box covers more cells than this is kept in a separate list instead of being
// entered in each cell. A box of 64 by 64 cells is still entered, one of 65 by 64 is not.
constexpr std::int64_t kLargeTriangleCells = 4096;

} // namespace

// The builders fill a fresh interpolator through this door.
struct TerrainInterpolatorAccess {
    // Hands out the interpolator's own vector for filling. Filling has to be over before
    // build_index, which reorders the points and records their positions.
    static std::vector<TerrainWorkPoint>& support(TerrainInterpolator& t) { return t.support_; }
    static void set_settings(TerrainInterpolator& t, const TerrainInterpolatorSettings& s) { t.settings_ = s; }
    // The triangle's corners start at its least one (x, then y), in their own
    // turning order: a triangle answers a position with the same arithmetic
    // whatever corner its triangulation listed first, so the same triangle of
    // a tile's TIN and of the whole cloud's gives the same height to the bit.
    static bool append_triangle(TerrainInterpolator& t, const TerrainTriangle& tri)
    {
        const TerrainWorkPoint c[3] = {{tri.x1, tri.y1, tri.z1}, {tri.x2, tri.y2, tri.z2}, {tri.x3, tri.y3, tri.z3}};
        const auto less = [](const TerrainWorkPoint& a, const TerrainWorkPoint& b) {
            return a.x < b.x || (a.x == b.x && a.y < b.y);
        };
        // Finds the least corner, then reads on cyclically from it, so the turning direction
        // survives. With corners (5,0), (1,2), (3,4) k becomes 1 and the stored order is (1,2),
        // (3,4), (5,0).
        int k = 0;
        if (less(c[1], c[k]))
            k = 1;
        if (less(c[2], c[k]))
            k = 2;
        const TerrainWorkPoint& a = c[k];
        const TerrainWorkPoint& b = c[(k + 1) % 3];
        const TerrainWorkPoint& d = c[(k + 2) % 3];
        float box[4];
        // A rejected triangle must add nothing to the box arrays either: entry i of a box array
        // belongs to table entry i, and build_triangle_index builds no index when the lengths
        // differ.
        if (!t.table_.append(a.x, a.y, a.z, b.x, b.y, b.z, d.x, d.y, d.z, box))
            return false;
        t.box_min_x_.push_back(box[0]);
        t.box_min_y_.push_back(box[1]);
        t.box_max_x_.push_back(box[2]);
        t.box_max_y_.push_back(box[3]);
        return true;
    }
    // Reserves the table and the four box arrays together, since append_triangle grows them in
    // step.
    static void reserve_triangles(TerrainInterpolator& t, std::size_t n)
    {
        t.table_.reserve(n);
        t.box_min_x_.reserve(n);
        t.box_min_y_.reserve(n);
        t.box_max_x_.reserve(n);
        t.box_max_y_.reserve(n);
    }
};

// ---------------------------------------------------------------------------
// Neighbour grid

void TerrainNeighborGrid::clear()
{
    points_ = nullptr;
    origin_x_ = 0.0;
    origin_y_ = 0.0;
    cell_ = 1.0;
    cells_.clear();
    min_col_ = max_col_ = min_row_ = max_row_ = 0;
}

// Sorts point numbers into square cells, keyed by column and row from the least x and y. The grid
// keeps the pointer and the numbers, not the coordinates, so the vector must outlive the grid and
// must not be reordered afterwards. A null or empty vector leaves a grid that finds nothing.
void TerrainNeighborGrid::build(const std::vector<TerrainWorkPoint>* points, double cell_size)
{
    clear();
    points_ = points;
    if (!points || points->empty())
        return;
    double mx = std::numeric_limits<double>::infinity();
    double my = std::numeric_limits<double>::infinity();
    // std::min keeps its first argument when the second is NaN, so NaN coordinates do not disturb
    // the origin. An infinite result is replaced by 0 below.
    for (const TerrainWorkPoint& p : *points) {
        mx = std::min(mx, static_cast<double>(p.x));
        my = std::min(my, static_cast<double>(p.y));
    }
    origin_x_ = std::isfinite(mx) ? mx : 0.0;
    origin_y_ = std::isfinite(my) ? my : 0.0;
    cell_ = std::max(cell_size, 0.05);
    // std::max returns a NaN first argument unchanged, so the lower bound of 0.05 alone would let
    // a NaN cell size through; infinity is caught here as well.
    if (!std::isfinite(cell_))
        cell_ = 0.05;
    cells_.reserve(points->size() / 4 + 1);
    bool first = true;
    for (std::size_t i = 0; i < points->size(); ++i) {
        const TerrainWorkPoint& p = (*points)[i];
        // With origin 100 and cells of 2, an x of 105.3 gives floor(5.3 / 2) = column 2.
        const double fc = std::floor((static_cast<double>(p.x) - origin_x_) / cell_);
        const double fr = std::floor((static_cast<double>(p.y) - origin_y_) / cell_);
        // Points outside the signed 32-bit lattice (or not finite) cannot be keyed.
        if (!(fc >= 0.0 && fc < 2147483647.0 && fr >= 0.0 && fr < 2147483647.0))
            continue;
        const auto c = static_cast<std::int32_t>(fc);
        const auto r = static_cast<std::int32_t>(fr);
        cells_[cell_key(c, r)].push_back(static_cast<std::uint32_t>(i));
        // The range of occupied columns and rows starts at the first point that could be keyed,
        // not at zero. find_nearest relies on it to clip its rings and to know when nothing is
        // left to visit.
        if (first) {
            min_col_ = max_col_ = c;
            min_row_ = max_row_ = r;
            first = false;
        } else {
            min_col_ = std::min(min_col_, c);
            max_col_ = std::max(max_col_, c);
            min_row_ = std::min(min_row_, r);
            max_row_ = std::max(max_row_, r);
        }
    }
}

// Collects up to k points within the radius, the boundary included, sorted nearest first. It
// visits the query's own cell and then square rings around it, and stops once no farther ring can
// improve the result. `out` is emptied first, so it stays empty for k of zero or less, a radius
// that is not positive, or a position that is not finite.
void TerrainNeighborGrid::find_nearest(double x, double y, std::int32_t k, double radius,
                                       std::vector<TerrainNeighbor>& out) const
{
    out.clear();
    if (!points_ || points_->empty() || cells_.empty() || k <= 0 || !(radius > 0.0))
        return;
    if (!std::isfinite(x) || !std::isfinite(y))
        return;
    const double fc = std::floor((x - origin_x_) / cell_);
    const double fr = std::floor((y - origin_y_) / cell_);
    // Clamp far-away queries into a range where the ring arithmetic stays exact;
    // such queries can only reach occupied cells when the radius is huge.
    const double lim = 4.0e12;
    const std::int64_t c = static_cast<std::int64_t>(std::clamp(fc, -lim, lim));
    const std::int64_t r = static_cast<std::int64_t>(std::clamp(fr, -lim, lim));
    // Enough rings to cover the radius wherever the query lies within its cell: radius 2.5 with
    // cells of 1 gives 3. An infinite radius gets the large fixed count, and the loop then ends by
    // its other exits.
    const double rings = std::ceil(radius / cell_);
    const std::int64_t max_ring = std::max<std::int64_t>(rings < 4.0e12 ? static_cast<std::int64_t>(rings) : 4000000000000LL, 1);
    const double fixed_bound = radius * radius;
    // Equals the squared radius until k points are held, then drops to the squared distance of the
    // worst of them; the ring loop's early exit compares against it.
    double working_bound = fixed_bound;
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::vector<TerrainWorkPoint>& pts = *points_;
    // The first entry with the largest distance, kept current while `out` is full.
    std::size_t worst = 0;
    // Must run after each change to a full `out`, because both the replacement test and
    // out_of_reach read `worst`.
    const auto refresh_worst = [&] {
        worst = 0;
        for (std::size_t j = 1; j < out.size(); ++j)
            if (out[j].distance_sq > out[worst].distance_sq)
                worst = j;
        working_bound = out[worst].distance_sq;
    };

    // A cell none of whose points could be taken is passed over: its
    // nearest edge, widened by far more than the rounding of the points'
    // cell numbers, is beyond the fixed bound or, once `out` is full, not
    // nearer than its worst entry, which is all a point of it would be
    // compared with. The points offered and their order stay those of
    // visiting every cell.
    const double margin =
        1e-4 * cell_ + 1e-9 * (std::fabs(origin_x_) + std::fabs(origin_y_) + std::fabs(x) + std::fabs(y));
    // Measures from the query to the nearest edge of the cell, with zero along an axis on which
    // the query lies within the cell's span. With cells of 1 and both origin and query near
    // (500000, 4000000), the margin comes to about 0.009.
    const auto out_of_reach = [&](std::int64_t col, std::int64_t row) {
        const double low_x = origin_x_ + static_cast<double>(col) * cell_ - margin;
        const double high_x = origin_x_ + static_cast<double>(col + 1) * cell_ + margin;
        const double low_y = origin_y_ + static_cast<double>(row) * cell_ - margin;
        const double high_y = origin_y_ + static_cast<double>(row + 1) * cell_ + margin;
        const double dx = x < low_x ? low_x - x : (x > high_x ? x - high_x : 0.0);
        const double dy = y < low_y ? low_y - y : (y > high_y ? y - high_y : 0.0);
        const double nearest = dx * dx + dy * dy;
        if (nearest > fixed_bound)
            return true;
        return out.size() >= kk && nearest > static_cast<double>(out[worst].distance_sq);
    };

    const auto offer_cell = [&](std::int64_t col, std::int64_t row) {
        // Tested before the key is formed: a far query can give column numbers beyond 32 bits, and
        // only those within the occupied range survive the narrowing unchanged.
        if (col < min_col_ || col > max_col_ || row < min_row_ || row > max_row_)
            return;
        if (out_of_reach(col, row))
            return;
        const auto it = cells_.find(cell_key(static_cast<std::int32_t>(col), static_cast<std::int32_t>(row)));
        if (it == cells_.end())
            return;
        for (const std::uint32_t idx : it->second) {
            const TerrainWorkPoint& p = pts[idx];
            const double dx = static_cast<double>(p.x) - x;
            const double dy = static_cast<double>(p.y) - y;
            const double d2 = dx * dx + dy * dy;
            if (d2 > fixed_bound)
                continue;
            // The first k points within the radius are taken as they come. After that a point must
            // be strictly nearer than the worst one to replace it, so of equally distant points
            // the one offered earlier stays.
            if (out.size() < kk) {
                out.push_back({idx, static_cast<float>(d2)});
                if (out.size() == kk)
                    refresh_worst();
            } else if (d2 < static_cast<double>(out[worst].distance_sq)) {
                out[worst] = {idx, static_cast<float>(d2)};
                refresh_worst();
            }
        }
    };

    // Ring i is the border of a square of 2i + 1 cells a side. The south and north rows include
    // the corners and the side columns leave them out, so no cell is offered twice: ring 1 has 3 +
    // 3 + 2 = 8 cells.
    for (std::int64_t i = 0; i <= max_ring; ++i) {
        if (i == 0) {
            offer_cell(c, r);
        } else {
            // Clipping the row to the occupied columns spares a query far outside the points from
            // stepping through long stretches of empty cells.
            const std::int64_t c_lo = std::max(c - i, static_cast<std::int64_t>(min_col_));
            const std::int64_t c_hi = std::min(c + i, static_cast<std::int64_t>(max_col_));
            const bool south = r - i >= min_row_ && r - i <= max_row_;
            const bool north = r + i >= min_row_ && r + i <= max_row_;
            if (south || north) {
                for (std::int64_t col = c_lo; col <= c_hi; ++col) {
                    if (south)
                        offer_cell(col, r - i);
                    if (north)
                        offer_cell(col, r + i);
                }
            }
            const bool west = c - i >= min_col_ && c - i <= max_col_;
            const bool east = c + i >= min_col_ && c + i <= max_col_;
            if (west || east) {
                const std::int64_t r_lo = std::max(r - i + 1, static_cast<std::int64_t>(min_row_));
                const std::int64_t r_hi = std::min(r + i - 1, static_cast<std::int64_t>(max_row_));
                for (std::int64_t row = r_lo; row <= r_hi; ++row) {
                    if (west)
                        offer_cell(c - i, row);
                    if (east)
                        offer_cell(c + i, row);
                }
            }
        }
        // After ring i an unvisited cell is at least i cells away, wherever the query lies in its
        // own. With cells of 1 and a worst squared distance of 2.9, ring 1 is not enough (1 < 2.9)
        // but the search ends after ring 2 (4 > 2.9).
        const double reach = static_cast<double>(i) * cell_;
        if (out.size() >= kk && reach * reach > working_bound)
            break;
        // Once the ring encloses every occupied cell, later rings are empty.
        if (c - i <= min_col_ && c + i >= max_col_ && r - i <= min_row_ && r + i >= max_row_)
            break;
    }
    // The order is part of the contract: idw_from_neighbors and terrain_nearest_height take the
    // front entry as the nearest point.
    std::sort(out.begin(), out.end(),
              [](const TerrainNeighbor& a, const TerrainNeighbor& b) { return a.distance_sq < b.distance_sq; });
}

// ---------------------------------------------------------------------------
// Triangle table

void TinTriangleTable::reserve(std::size_t n)
{
    // The table is ten parallel arrays, entry i of each describing triangle i. An array added to
    // the table has to be added to these lists and to append as well.
    for (auto* v : {&a00, &a01, &x2, &a10, &a11, &y2, &z2, &dz0, &dz1, &longest_edge_sq})
        v->reserve(n);
}

void TinTriangleTable::clear()
{
    // Swapping with an empty vector gives the memory back, where vector::clear would keep the
    // capacity.
    for (auto* v : {&a00, &a01, &x2, &a10, &a11, &y2, &z2, &dz0, &dz1, &longest_edge_sq})
        std::vector<float>().swap(*v);
}

std::size_t TinTriangleTable::memory_bytes() const
{
    std::size_t total = 0;
    for (const auto* v : {&a00, &a01, &x2, &a10, &a11, &y2, &z2, &dz0, &dz1, &longest_edge_sq})
        total += v->capacity() * sizeof(float);
    return total;
}

// Precomputes what a query needs to get barycentric weights from the offset to the third corner.
// For corners (0,0), (4,0), (0,2) det is 8, twice the area, and the coefficients are a00 = -0.25,
// a01 = -0.5, a10 = 0.25, a11 = 0. Returns false, with the table and `box` untouched, for a
// triangle that cannot be used.
bool TinTriangleTable::append(double x0, double y0, double z0, double x1, double y1, double z1, double xv2,
                              double yv2, double zv2, float box[4])
{
    const double det = (y0 - yv2) * (xv2 - x1) + (y1 - yv2) * (x0 - xv2);
    // Corners on one line, or two in the same place, give a determinant near zero and no usable
    // inverse. The sign is ignored, so either turning direction is accepted.
    if (!std::isfinite(det) || std::fabs(det) < 1e-14)
        return false;
    const double inv = 1.0 / det;
    const float r00 = static_cast<float>((y1 - yv2) * inv);
    const float r01 = static_cast<float>((xv2 - x1) * inv);
    const float r10 = static_cast<float>((yv2 - y0) * inv);
    const float r11 = static_cast<float>((x0 - xv2) * inv);
    const float rx2 = static_cast<float>(xv2);
    const float ry2 = static_cast<float>(yv2);
    // Checked after narrowing, since a value that is finite in double precision can become
    // infinite as a float. Both checks come before the first push_back, so the arrays keep equal
    // lengths.
    if (!std::isfinite(r00) || !std::isfinite(r01) || !std::isfinite(rx2) || !std::isfinite(r10) ||
        !std::isfinite(r11) || !std::isfinite(ry2))
        return false;
    // Edge lengths are measured in plan, without the heights, and stay squared so that a query can
    // compare them without a square root.
    const double e01 = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
    const double e12 = (xv2 - x1) * (xv2 - x1) + (yv2 - y1) * (yv2 - y1);
    const double e20 = (x0 - xv2) * (x0 - xv2) + (y0 - yv2) * (y0 - yv2);
    a00.push_back(r00);
    a01.push_back(r01);
    x2.push_back(rx2);
    a10.push_back(r10);
    a11.push_back(r11);
    y2.push_back(ry2);
    z2.push_back(static_cast<float>(zv2));
    // Heights are kept as differences from the third corner, which removes the third weight from
    // the sum: z = z2 + l0 * dz0 + l1 * dz1.
    dz0.push_back(static_cast<float>(z0 - zv2));
    dz1.push_back(static_cast<float>(z1 - zv2));
    longest_edge_sq.push_back(static_cast<float>(std::max({e01, e12, e20})));
    box[0] = static_cast<float>(std::min({x0, x1, xv2}));
    box[1] = static_cast<float>(std::min({y0, y1, yv2}));
    box[2] = static_cast<float>(std::max({x0, x1, xv2}));
    box[3] = static_cast<float>(std::max({y0, y1, yv2}));
    return true;
}

// Height of triangle i at a position, or no value if the position lies outside it or its longest
// edge exceeds max_edge; a max_edge of zero or less sets no limit. In the triangle of append's
// example the position (1,1) has offset (1,-1) and weights 0.25, 0.25 and 0.5. With corner heights
// 10, 18 and 12 the result is 12 - 0.5 + 1.5 = 13.
float TinTriangleTable::strict_height(std::size_t i, double x, double y, float max_edge) const
{
    if (max_edge > 0.0f &&
        static_cast<double>(longest_edge_sq[i]) > static_cast<double>(max_edge) * static_cast<double>(max_edge))
        return kNoValue;
    const double px = x - static_cast<double>(x2[i]);
    const double py = y - static_cast<double>(y2[i]);
    const double l0 = static_cast<double>(a00[i]) * px + static_cast<double>(a01[i]) * py;
    const double l1 = static_cast<double>(a10[i]) * px + static_cast<double>(a11[i]) * py;
    const double l2 = 1.0 - l0 - l1;
    if (l0 < kStrictLow || l0 > kStrictHigh || l1 < kStrictLow || l1 > kStrictHigh || l2 < kStrictLow ||
        l2 > kStrictHigh)
        return kNoValue;
    return static_cast<float>(static_cast<double>(z2[i]) + l0 * static_cast<double>(dz0[i]) +
                              l1 * static_cast<double>(dz1[i]));
}

namespace {

// The same arithmetic as strict_height with a wider margin. Slightly outside an edge one weight is
// negative, so the result continues the triangle's plane by that small distance.
float tolerant_height(const TinTriangleTable& t, std::size_t i, double x, double y, float max_edge)
{
    if (max_edge > 0.0f &&
        static_cast<double>(t.longest_edge_sq[i]) > static_cast<double>(max_edge) * static_cast<double>(max_edge))
        return kNoValue;
    const double px = x - static_cast<double>(t.x2[i]);
    const double py = y - static_cast<double>(t.y2[i]);
    const double l0 = static_cast<double>(t.a00[i]) * px + static_cast<double>(t.a01[i]) * py;
    const double l1 = static_cast<double>(t.a10[i]) * px + static_cast<double>(t.a11[i]) * py;
    const double l2 = 1.0 - l0 - l1;
    if (l0 < kTolerantLow || l1 < kTolerantLow || l2 < kTolerantLow)
        return kNoValue;
    return static_cast<float>(static_cast<double>(t.z2[i]) + l0 * static_cast<double>(t.dz0[i]) +
                              l1 * static_cast<double>(t.dz1[i]));
}

} // namespace

// ---------------------------------------------------------------------------
// Interpolator

std::unique_ptr<TerrainInterpolator> make_terrain_interpolator()
{
    return std::make_unique<TerrainInterpolator>();
}

double terrain_index_cell_size(const TerrainInterpolatorSettings& settings)
{
    if (settings.index_cell_size > 0.0)
        return settings.index_cell_size;
    const double rmax = std::isfinite(settings.idw_rmax) ? static_cast<double>(settings.idw_rmax) : 5.0;
    return std::clamp(std::max(rmax, 5.0) * 0.125, 1.0, 10.0);
}

// Brings the support into its final order, thins it, takes its extent and fills the neighbour
// grid. It has to run before build_tin, whose triangle corners are positions in this order.
void TerrainInterpolator::build_index(bool compact)
{
    // Sorting on all three coordinates makes the result independent of the order in which the
    // points arrived, and puts points of equal (x, y) side by side for the thinning below.
    std::sort(support_.begin(), support_.end(), [](const TerrainWorkPoint& a, const TerrainWorkPoint& b) {
        if (a.x != b.x)
            return a.x < b.x;
        if (a.y != b.y)
            return a.y < b.y;
        return a.z < b.z;
    });
    // Runs of one (x, y) keep their first point, which after the sort holds the
    // lowest z. NaN never compares equal, so such points are never merged.
    if (!support_.empty()) {
        // Compacts in place, with w at the last point kept. Two points at one position with
        // heights 3.0 and 2.5 leave the one at 2.5; the triangulation then sees that position
        // once.
        std::size_t w = 0;
        for (std::size_t i = 1; i < support_.size(); ++i) {
            if (support_[i].x == support_[w].x && support_[i].y == support_[w].y)
                continue;
            support_[++w] = support_[i];
        }
        support_.resize(w + 1);
    }
    if (support_.empty()) {
        min_x_ = min_y_ = max_x_ = max_y_ = 0.0;
    } else {
        min_x_ = min_y_ = std::numeric_limits<double>::infinity();
        max_x_ = max_y_ = -std::numeric_limits<double>::infinity();
        for (const TerrainWorkPoint& p : support_) {
            min_x_ = std::min(min_x_, static_cast<double>(p.x));
            min_y_ = std::min(min_y_, static_cast<double>(p.y));
            max_x_ = std::max(max_x_, static_cast<double>(p.x));
            max_y_ = std::max(max_y_, static_cast<double>(p.y));
        }
    }
    // Built only after the thinning, since it stores positions in support_. The shrinking below
    // may move the points in memory, but the grid holds the vector's address and those positions,
    // and both stay the same.
    grid_.build(&support_, terrain_index_cell_size(settings_));
    if (compact && support_.capacity() > 2 * support_.size())
        support_.shrink_to_fit();
}

// Triangulates the support in plan and fills the table and its index. With fewer than three points
// it returns at once, and delaunay_tin_ is not set.
void TerrainInterpolator::build_tin()
{
    if (support_.size() <= 2)
        return;
    std::vector<double> xs(support_.size());
    std::vector<double> ys(support_.size());
    // The coordinates handed to the triangulation can differ from those in support_: with a known
    // lattice of positive steps and no outline cuts they are recomputed from the stored integers,
    // otherwise they are the points' own.
    const StoredLattice& g = settings_.stored;
    // The outline cuts are given in the points' frame.
    if (g.known && g.step_x > 0.0 && g.step_y > 0.0 && !settings_.outline_cuts.any()) {
        // As a loader of the frame centred there holds them, in the points' units.
        const double s = std::max(g.scale, 1e-15);
        // Recovers the integer behind a local coordinate, then forms the coordinate again relative
        // to the given centre. With scale 1, shift -500, offset 0, step 0.01 and centre 600, a
        // local 12.34 gives raw 51234 and the result -87.66. The rounding removes the
        // single-precision error of the local value, so copies of a point held under different
        // shifts lead to the same coordinate.
        const auto stored = [s](float local, double shift, double step, double offset, double centre) {
            const double raw = std::round((static_cast<double>(local) / s - shift - offset) / step);
            return static_cast<double>(static_cast<float>((raw * step + offset - centre) * s));
        };
        for (std::size_t i = 0; i < support_.size(); ++i) {
            xs[i] = stored(support_[i].x, g.shift_x, g.step_x, g.offset_x, g.centre_x);
            ys[i] = stored(support_[i].y, g.shift_y, g.step_y, g.offset_y, g.centre_y);
        }
    } else {
        for (std::size_t i = 0; i < support_.size(); ++i) {
            xs[i] = support_[i].x;
            ys[i] = support_[i].y;
        }
    }
    // The triangles come back as positions in xs and ys, which are also positions in support_;
    // support_ must keep its order until the table is filled.
    std::vector<TriangleIndices> tris = build_delaunay_triangles(xs, ys, std::max(worker_count(), 1));
    // Runs before the table is filled, so triangles taken off the outline never reach a query.
    if (settings_.outer_edge_limit > 0.0f)
        remove_outer_triangles(tris, xs, ys, settings_.outer_edge_limit, &settings_.outline_cuts);
    // The plan coordinates are no longer needed, and releasing them here lowers the peak memory
    // before the table is allocated.
    std::vector<double>().swap(xs);
    std::vector<double>().swap(ys);
    table_.clear();
    TerrainInterpolatorAccess::reserve_triangles(*this, tris.size());
    // Corners are read from support_, not from xs and ys, so the table answers in the points' own
    // frame even when the triangulation used the lattice. Triangles that append rejects are simply
    // left out.
    for (const TriangleIndices& t : tris) {
        const TerrainWorkPoint& p0 = support_[t[0]];
        const TerrainWorkPoint& p1 = support_[t[1]];
        const TerrainWorkPoint& p2 = support_[t[2]];
        TerrainInterpolatorAccess::append_triangle(
            *this, TerrainTriangle{p0.x, p0.y, p0.z, p1.x, p1.y, p1.z, p2.x, p2.y, p2.z});
    }
    build_triangle_index();
    // Lets terrain_tin_height try the tolerant lookup after the strict one has failed.
    delaunay_tin_ = true;
}

// Lays a uniform grid over the triangles' boxes and lists for each cell the triangles whose box
// touches it. It needs the box arrays written by append_triangle and releases them at the end, so
// it runs once per filled table: called again without them, it would clear the index and return.
void TerrainInterpolator::build_triangle_index()
{
    std::vector<std::uint32_t>().swap(cell_offsets_);
    std::vector<std::uint32_t>().swap(cell_items_);
    std::vector<TerrainLargeTriangle>().swap(large_);
    index_cols_ = 0;
    index_rows_ = 0;
    const std::size_t n = table_.size();
    if (n == 0 || box_min_x_.size() != n) {
        return;
    }
    double ex0 = std::numeric_limits<double>::infinity(), ey0 = ex0;
    double ex1 = -ex0, ey1 = -ex0;
    for (std::size_t i = 0; i < n; ++i) {
        ex0 = std::min(ex0, static_cast<double>(box_min_x_[i]));
        ey0 = std::min(ey0, static_cast<double>(box_min_y_[i]));
        ex1 = std::max(ex1, static_cast<double>(box_max_x_[i]));
        ey1 = std::max(ey1, static_cast<double>(box_max_y_[i]));
    }
    // A lower bound on both sides keeps the cell sizes and the width-to-height ratio from dividing
    // by zero.
    const double width = std::max(ex1 - ex0, 1e-6);
    const double height = std::max(ey1 - ey0, 1e-6);
    // Aims at about one cell for four triangles, never fewer than 64. For 4000 triangles over 200
    // by 100 the target is 1001 cells, which gives round(sqrt(2 * 1001)) = 45 columns and
    // ceil(1001 / 45) = 23 rows.
    const double target = static_cast<double>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(n / 4) + 1, 64, kMaxIndexCells));
    std::int64_t cols = std::clamp<std::int64_t>(std::llround(std::sqrt(width / height * target)), 1, kMaxIndexSide);
    std::int64_t rows = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(target / static_cast<double>(cols))),
                                                 1, kMaxIndexSide);
    // Rounding the rows up can pass the limit, so the longer side is trimmed. At twice the width,
    // 1414 by 708 is 1001112 cells and ends as 1412 by 708 = 999696.
    while (cols * rows > kMaxIndexCells) {
        if (cols < rows)
            --rows;
        else
            --cols;
    }
    index_cols_ = static_cast<std::int32_t>(cols);
    index_rows_ = static_cast<std::int32_t>(rows);
    index_origin_x_ = ex0;
    index_origin_y_ = ey0;
    // Taken from the final counts, so that the cells span the extent exactly even after trimming.
    index_cell_w_ = width / static_cast<double>(cols);
    index_cell_h_ = height / static_cast<double>(rows);

    // The clamp puts the upper edge of the extent, where the floor would give `cols`, into the
    // last column. locate_cell uses the same formula; if the two differed, a position could be
    // looked up in a cell that does not list its triangle.
    const auto col_of = [&](double v) {
        const double f = std::floor((v - index_origin_x_) / index_cell_w_);
        return static_cast<std::int64_t>(std::clamp(f, 0.0, static_cast<double>(cols - 1)));
    };
    const auto row_of = [&](double v) {
        const double f = std::floor((v - index_origin_y_) / index_cell_h_);
        return static_cast<std::int64_t>(std::clamp(f, 0.0, static_cast<double>(rows - 1)));
    };
    const std::size_t cell_count = static_cast<std::size_t>(cols * rows);
    // The cell lists are packed into one array in two passes: count the entries per cell, turn the
    // counts into offsets, then place the triangles. Counts of 2, 0 and 3 give offsets 0, 2, 2, 5,
    // and the empty middle cell begins where it ends.
    std::vector<std::uint32_t> counts(cell_count + 1, 0);
    std::vector<std::uint8_t> is_large(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c0 = col_of(box_min_x_[i]), c1 = col_of(box_max_x_[i]);
        const std::int64_t r0 = row_of(box_min_y_[i]), r1 = row_of(box_max_y_[i]);
        if ((r1 - r0 + 1) * (c1 - c0 + 1) > kLargeTriangleCells) {
            is_large[i] = 1;
            // The box is copied here because the box arrays are released at the end, and a query
            // uses it to pass over a large triangle cheaply.
            large_.push_back({static_cast<std::uint32_t>(i), box_min_x_[i], box_min_y_[i], box_max_x_[i],
                              box_max_y_[i]});
            continue;
        }
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t c = c0; c <= c1; ++c)
                ++counts[static_cast<std::size_t>(r * cols + c)];
    }
    cell_offsets_.assign(cell_count + 1, 0);
    for (std::size_t i = 0; i < cell_count; ++i)
        cell_offsets_[i + 1] = cell_offsets_[i] + counts[i];
    cell_items_.assign(cell_offsets_[cell_count], 0);
    // A write position for each cell, starting at the cell's first slot. The last offset is left
    // out because no cell begins there.
    std::vector<std::uint32_t> fill(cell_offsets_.begin(), cell_offsets_.end() - 1);
    // Must skip and span exactly as the counting pass did, or entries would run into the next
    // cell. Going through the triangles in order lists them in ascending number within a cell, and
    // this decides which of two triangles answers on their shared edge.
    for (std::size_t i = 0; i < n; ++i) {
        if (is_large[i])
            continue;
        const std::int64_t c0 = col_of(box_min_x_[i]), c1 = col_of(box_max_x_[i]);
        const std::int64_t r0 = row_of(box_min_y_[i]), r1 = row_of(box_max_y_[i]);
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t c = c0; c <= c1; ++c)
                cell_items_[fill[static_cast<std::size_t>(r * cols + c)]++] = static_cast<std::uint32_t>(i);
    }
    for (auto* v : {&box_min_x_, &box_min_y_, &box_max_x_, &box_max_y_})
        std::vector<float>().swap(*v);
}

// Finds the index cell of a position, or returns false outside the triangles' extent. The tolerant
// lookup passes through here too, so it cannot answer beyond the extent either.
bool TerrainInterpolator::locate_cell(double x, double y, std::int32_t& column, std::int32_t& row) const
{
    if (table_.empty() || index_cols_ <= 0 || index_rows_ <= 0)
        return false;
    // Written as a negated "inside" test so that NaN coordinates, for which each comparison is
    // false, are turned away as well.
    if (!(x >= index_origin_x_ && y >= index_origin_y_ &&
          x <= index_origin_x_ + static_cast<double>(index_cols_) * index_cell_w_ &&
          y <= index_origin_y_ + static_cast<double>(index_rows_) * index_cell_h_))
        return false;
    const double fc = std::floor((x - index_origin_x_) / index_cell_w_);
    const double fr = std::floor((y - index_origin_y_) / index_cell_h_);
    column = static_cast<std::int32_t>(std::clamp(fc, 0.0, static_cast<double>(index_cols_ - 1)));
    row = static_cast<std::int32_t>(std::clamp(fr, 0.0, static_cast<double>(index_rows_ - 1)));
    return true;
}

float TerrainInterpolator::tin_height_in_cell(std::uint32_t begin, std::uint32_t end, double x, double y,
                                              float max_edge) const
{
    // Crowded cells: eight candidates at a time in single precision, a loop the
    // compiler turns into vector instructions, as a loose sieve; a candidate it
    // lets through answers by the double-precision test and height of the
    // scalar path. The answer is then the first candidate that test accepts,
    // to the bit, however crowded the cell is: the index's cells follow the
    // extent of the points, so a tile and the whole cloud see the same
    // triangle in cells of other crowding.
    const float edge_sq = max_edge * max_edge;
    const bool limit = max_edge > 0.0f;
    std::uint32_t i = begin;
    // Only full blocks of eight are sieved; of 19 candidates the last three go to the plain loop
    // below.
    for (; i + 8 <= end; i += 8) {
        int pass[8];
        const std::uint32_t* ids = &cell_items_[i];
        for (int j = 0; j < 8; ++j) {
            const std::uint32_t t = ids[j];
            // The offset is formed in double precision and narrowed afterwards, so large
            // coordinates do not lose their low digits before the subtraction.
            const float px = static_cast<float>(x - static_cast<double>(table_.x2[t]));
            const float py = static_cast<float>(y - static_cast<double>(table_.y2[t]));
            const float l0 = table_.a00[t] * px + table_.a01[t] * py;
            const float l1 = table_.a10[t] * px + table_.a11[t] * py;
            const float l2 = 1.0f - l0 - l1;
            // Joined with & instead of && so that no comparison is skipped and the loop has no
            // branches, which vector instructions need.
            pass[j] = (l0 >= kSieveLowF) & (l0 <= kSieveHighF) & (l1 >= kSieveLowF) & (l1 <= kSieveHighF) &
                      (l2 >= kSieveLowF) & (l2 <= kSieveHighF) & (!limit | (table_.longest_edge_sq[t] <= edge_sq));
        }
        // Survivors are tested in list order, so the first accepting triangle is the one the plain
        // loop would have found.
        for (int j = 0; j < 8; ++j)
            if (pass[j]) {
                const float v = table_.strict_height(ids[j], x, y, max_edge);
                if (std::isfinite(v))
                    return v;
            }
    }
    for (; i < end; ++i) {
        const float v = table_.strict_height(cell_items_[i], x, y, max_edge);
        if (std::isfinite(v))
            return v;
    }
    return kNoValue;
}

// Height of the first triangle that strictly contains the position, looked for in the cell's list
// and then among the large triangles. The edge limit is passed on to each triangle tested.
float TerrainInterpolator::tin_height(double x, double y, float max_edge) const
{
    std::int32_t c = 0, r = 0;
    if (!locate_cell(x, y, c, r))
        return kNoValue;
    const std::size_t cell = static_cast<std::size_t>(r) * static_cast<std::size_t>(index_cols_) + static_cast<std::size_t>(c);
    const std::uint32_t begin = cell_offsets_[cell];
    const std::uint32_t end = cell_offsets_[cell + 1];
    // Eight is the smallest count that fills a sieve block; below it the sieve would have nothing
    // to do.
    if (end - begin >= 8) {
        const float v = tin_height_in_cell(begin, end, x, y, max_edge);
        if (std::isfinite(v))
            return v;
    } else {
        for (std::uint32_t i = begin; i < end; ++i) {
            const float v = table_.strict_height(cell_items_[i], x, y, max_edge);
            if (std::isfinite(v))
                return v;
        }
    }
    // Large triangles appear in no cell list, so leaving this loop out would open holes wherever
    // one of them covers the ground.
    for (const TerrainLargeTriangle& l : large_) {
        if (x < l.min_x || x > l.max_x || y < l.min_y || y > l.max_y)
            continue;
        const float v = table_.strict_height(l.triangle, x, y, max_edge);
        if (std::isfinite(v))
            return v;
    }
    return kNoValue;
}

// The same search with the tolerant test and without the sieve. It takes the first triangle that
// tolerates the position, not the closest, and so is meant for positions the strict lookup has
// already given up on.
float TerrainInterpolator::tin_height_extrapolated(double x, double y, float max_edge) const
{
    std::int32_t c = 0, r = 0;
    if (!locate_cell(x, y, c, r))
        return kNoValue;
    const std::size_t cell = static_cast<std::size_t>(r) * static_cast<std::size_t>(index_cols_) + static_cast<std::size_t>(c);
    for (std::uint32_t i = cell_offsets_[cell]; i < cell_offsets_[cell + 1]; ++i) {
        const float v = tolerant_height(table_, cell_items_[i], x, y, max_edge);
        if (std::isfinite(v))
            return v;
    }
    for (const TerrainLargeTriangle& l : large_) {
        // The box is widened by 0.001 because a position just outside an edge can lie just outside
        // the box as well, and would otherwise never reach the tolerant test.
        if (x < static_cast<double>(l.min_x) - 0.001 || x > static_cast<double>(l.max_x) + 0.001 ||
            y < static_cast<double>(l.min_y) - 0.001 || y > static_cast<double>(l.max_y) + 0.001)
            continue;
        const float v = tolerant_height(table_, l.triangle, x, y, max_edge);
        if (std::isfinite(v))
            return v;
    }
    return kNoValue;
}

// Weights each neighbour's height by 1 / distance^power. Heights 10 at distance 1 and 20 at
// distance 2 with power 2 give (10 + 5) / 1.25 = 12. The neighbours must come sorted nearest
// first, and their numbers must refer to this interpolator's support.
float TerrainInterpolator::idw_from_neighbors(const std::vector<TerrainNeighbor>& neighbors, double power,
                                              bool nearest_only) const
{
    if (neighbors.empty())
        return kNoValue;
    // A squared distance below 1e-14 means the query is within 1e-7 of a support point; its height
    // is returned as it is, which avoids a nearly infinite weight.
    if (nearest_only || neighbors.front().distance_sq < 1e-14f)
        return support_[neighbors.front().index].z;
    // A power of zero would weigh near and far points alike and a negative one would favour the
    // far ones, so it is held at 0.05 or more.
    const double p = std::max(power, 0.05);
    double sw = 0.0;
    double swz = 0.0;
    for (const TerrainNeighbor& n : neighbors) {
        const float d = std::sqrt(std::max(n.distance_sq, 1e-14f));
        const double w = 1.0 / std::pow(static_cast<double>(d), p);
        sw += w;
        swz += w * static_cast<double>(support_[n.index].z);
    }
    // Weights can all vanish when a large power makes the divisor overflow. The negated test also
    // turns away a NaN sum.
    if (!(sw > 0.0))
        return kNoValue;
    return static_cast<float>(swz / sw);
}

// Counts reserved capacity rather than used size. The neighbour grid's cells are not part of the
// sum.
std::uint64_t TerrainInterpolator::memory_bytes() const
{
    return support_.capacity() * sizeof(TerrainWorkPoint) + table_.memory_bytes() +
           cell_offsets_.capacity() * sizeof(std::uint32_t) + cell_items_.capacity() * sizeof(std::uint32_t) +
           large_.capacity() * sizeof(TerrainLargeTriangle);
}

// ---------------------------------------------------------------------------
// Builders

namespace {

// Common end of the builders that start from points: index first, then the TIN if the settings ask
// for one. `out` is replaced only when the build has succeeded.
bool finish_build(std::unique_ptr<TerrainInterpolator>& out, std::unique_ptr<TerrainInterpolator> fresh,
                  bool compact)
{
    if (TerrainInterpolatorAccess::support(*fresh).empty())
        return false;
    fresh->build_index(compact);
    if (fresh->settings().build_tin)
        fresh->build_tin();
    // Only the pointer moves; the interpolator keeps its address, so the grid's pointer to
    // support_ remains valid.
    out = std::move(fresh);
    return true;
}

inline bool finite_point(float x, float y, float z)
{
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

} // namespace

// Builds from the points picked by a mask or by class, with heights optionally taken from
// z_override. Returns false when no finite point is picked.
bool build_terrain_interpolator(std::unique_ptr<TerrainInterpolator>& out, const std::vector<Point>& points,
                                const std::vector<float>* z_override, const std::vector<std::uint8_t>* mask,
                                bool use_mask, const std::vector<int>& classes,
                                const TerrainInterpolatorSettings& settings)
{
    if (points.empty())
        return false;
    // A mask or a height list of the wrong length is passed over, not treated as an error: the
    // selection falls back to the classes and the heights to the points' own z. With an empty
    // class list nothing is then selected.
    const bool by_mask = use_mask && mask && mask->size() == points.size();
    const bool new_z = z_override && z_override->size() == points.size();
    // A lookup table makes the test per point independent of the number of classes; codes outside
    // 0 to 255 are dropped.
    bool class_wanted[256] = {};
    for (const int c : classes)
        if (c >= 0 && c < 256)
            class_wanted[c] = true;
    auto fresh = make_terrain_interpolator();
    TerrainInterpolatorAccess::set_settings(*fresh, settings);
    std::vector<TerrainWorkPoint>& support = TerrainInterpolatorAccess::support(*fresh);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        const bool take = by_mask ? (*mask)[i] != 0 : class_wanted[p.classification];
        if (!take)
            continue;
        const float z = new_z ? (*z_override)[i] : p.z;
        // The height tested is the one that will be used, so a point with a NaN override is left
        // out even if its own z is finite.
        if (finite_point(p.x, p.y, z))
            support.push_back({p.x, p.y, z});
    }
    return finish_build(out, std::move(fresh), true);
}

bool build_terrain_interpolator_masked_xyz(std::unique_ptr<TerrainInterpolator>& out,
                                           const std::vector<TerrainWorkPoint>& xyz,
                                           const std::vector<std::uint8_t>& mask,
                                           const TerrainInterpolatorSettings& settings)
{
    // Here the mask is the only selection, so a length that does not match fails the build.
    if (xyz.empty() || mask.size() != xyz.size())
        return false;
    auto fresh = make_terrain_interpolator();
    TerrainInterpolatorAccess::set_settings(*fresh, settings);
    std::vector<TerrainWorkPoint>& support = TerrainInterpolatorAccess::support(*fresh);
    for (std::size_t i = 0; i < xyz.size(); ++i)
        if (mask[i] && finite_point(xyz[i].x, xyz[i].y, xyz[i].z))
            support.push_back(xyz[i]);
    return finish_build(out, std::move(fresh), true);
}

bool build_terrain_interpolator_xyz(std::unique_ptr<TerrainInterpolator>& out,
                                    const std::vector<TerrainWorkPoint>& xyz,
                                    const TerrainInterpolatorSettings& settings)
{
    if (xyz.empty())
        return false;
    auto fresh = make_terrain_interpolator();
    TerrainInterpolatorAccess::set_settings(*fresh, settings);
    std::vector<TerrainWorkPoint>& support = TerrainInterpolatorAccess::support(*fresh);
    support.reserve(xyz.size());
    for (const TerrainWorkPoint& p : xyz)
        if (finite_point(p.x, p.y, p.z))
            support.push_back(p);
    return finish_build(out, std::move(fresh), true);
}

// Takes over the caller's vector instead of copying it and leaves it empty. The points enter as
// they are, without the finite_point test of the three builders above.
bool build_terrain_interpolator_support(std::unique_ptr<TerrainInterpolator>& out,
                                        std::vector<TerrainWorkPoint>& support,
                                        const TerrainInterpolatorSettings& settings)
{
    if (support.empty())
        return false;
    auto fresh = make_terrain_interpolator();
    TerrainInterpolatorAccess::set_settings(*fresh, settings);
    TerrainInterpolatorAccess::support(*fresh) = std::move(support);
    support.clear();
    // Passing false keeps the buffer that was taken over, without a shrinking copy.
    return finish_build(out, std::move(fresh), false);
}

// Uses given triangles in place of a triangulation, with their corners as the support for the
// distance queries. It does not go through build_tin, so settings.build_tin has no effect and
// delaunay_tin_ is not set.
bool build_terrain_interpolator_triangles(std::unique_ptr<TerrainInterpolator>& out,
                                          const std::vector<TerrainTriangle>& triangles,
                                          const TerrainInterpolatorSettings& settings)
{
    if (triangles.empty())
        return false;
    auto fresh = make_terrain_interpolator();
    TerrainInterpolatorAccess::set_settings(*fresh, settings);
    TerrainInterpolatorAccess::reserve_triangles(*fresh, triangles.size());
    std::vector<TerrainWorkPoint>& support = TerrainInterpolatorAccess::support(*fresh);
    support.reserve(triangles.size() * 3);
    for (const TerrainTriangle& t : triangles) {
        // A rejected triangle contributes no support points either.
        if (!TerrainInterpolatorAccess::append_triangle(*fresh, t))
            continue;
        support.push_back({t.x1, t.y1, t.z1});
        support.push_back({t.x2, t.y2, t.z2});
        support.push_back({t.x3, t.y3, t.z3});
    }
    if (support.empty() || fresh->triangles().empty())
        return false;
    // Thins the repeated corners: two triangles sharing an edge bring six points and leave four.
    // Reordering the support does not affect the triangles, because the table holds coordinates
    // and not point numbers.
    fresh->build_index(true);
    fresh->build_triangle_index();
    out = std::move(fresh);
    return true;
}

// ---------------------------------------------------------------------------
// Queries

float terrain_tin_height(const TerrainInterpolator* interpolator, double x, double y, float max_edge)
{
    if (!interpolator)
        return kNoValue;
    // A positive max_edge from the caller replaces the interpolator's own limit. If that limit is
    // not positive either, edges of any length are accepted.
    const float limit = max_edge > 0.0f ? max_edge : interpolator->settings().tin_max_edge;
    const float v = interpolator->tin_height(x, y, limit);
    if (std::isfinite(v))
        return v;
    // The tolerant lookup comes second, so a triangle that strictly contains the position has
    // precedence over a neighbour that merely tolerates it.
    if (interpolator->delaunay_tin())
        return interpolator->tin_height_extrapolated(x, y, limit);
    return kNoValue;
}

float terrain_idw_height(const TerrainInterpolator* interpolator, double x, double y, std::int32_t k, float power,
                         float radius, std::int32_t minimum_neighbors)
{
    if (!interpolator || !interpolator->has_support())
        return kNoValue;
    // One buffer per thread avoids an allocation for each query and keeps concurrent queries
    // apart. find_nearest empties it before use.
    thread_local std::vector<TerrainNeighbor> buffer;
    // No search can return more neighbours than there are support points, so
    // an absurd k never reserves more than that.
    const std::size_t want = std::min(static_cast<std::size_t>(std::max(k, 4)), interpolator->support().size() + 4);
    if (buffer.capacity() < want)
        buffer.reserve(want);
    interpolator->neighbor_grid().find_nearest(x, y, k, radius, buffer);
    // At least one neighbour is required even if the minimum is zero or negative. A minimum above
    // k can never be met, since the search returns k points at most.
    if (buffer.size() < static_cast<std::size_t>(std::max(minimum_neighbors, 1)))
        return kNoValue;
    return interpolator->idw_from_neighbors(buffer, power, false);
}

float terrain_nearest_height(const TerrainInterpolator* interpolator, double x, double y, float radius)
{
    if (!interpolator || !interpolator->has_support())
        return kNoValue;
    thread_local std::vector<TerrainNeighbor> buffer;
    if (buffer.capacity() < 4)
        buffer.reserve(4);
    // With k = 1 the search keeps the single nearest point within the radius, and its height is
    // returned without any weighting.
    interpolator->neighbor_grid().find_nearest(x, y, 1, radius, buffer);
    if (buffer.empty())
        return kNoValue;
    return interpolator->support()[buffer.front().index].z;
}

} // namespace tarvik
