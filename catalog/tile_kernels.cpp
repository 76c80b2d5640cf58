/*
 * Turns a tile's points and extents into noise flags, a density raster and hull outlines, keeping
 * no state between calls. The noise part hashes points into voxels and then counts neighbours
 * through that table, so its two passes must agree on the voxel edge. The density part settles
 * which cells the tile keeps before it counts a point, and both its box and its values depend on
 * the same ownership test. The lattice origin is reduced first, because points are stored in
 * single precision and cells are found from offsets to it.
 */
#include "catalog/tile_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "runtime/platform.h"

namespace tarvik {

namespace {

// Counted in points of one loop: the test is i % 65536 == 0, so the callback runs at i = 0, 65536,
// 131072 and so on, and an empty loop does not call it.
constexpr std::uint64_t kCheckEvery = 65536;
// In the units of the point coordinates. It bounds the voxel edge from below and leaves the
// distance test alone.
constexpr double kMinimumVoxelEdge = 0.05;

// Integer cell numbers, not coordinates, so that equality is exact; the defaulted comparison looks
// at x, y and z.
struct VoxelKey {
    std::int64_t x, y, z;
    bool operator==(const VoxelKey&) const = default;
};

struct VoxelKeyHash {
    std::size_t operator()(const VoxelKey& k) const
    {
        // The casts to unsigned make negative cell numbers wrap and keep the multiplications
        // defined on overflow. Each axis has its own multiplier and is mixed in turn, so (1, 2, 3)
        // and (3, 2, 1) are not bound to collide. Equality of the keys still decides membership;
        // the hash only picks the slot.
        std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        h ^= h >> 29;
        return static_cast<std::size_t>(h);
    }
};

// floor(v / edge) as a signed 64-bit cell number, saturating at the ends.
std::int64_t voxel_of(double v, double edge)
{
    const double f = std::floor(v / edge);
    // A NaN fails both range tests below and would reach the cast, where converting it is
    // undefined, so it goes to the lowest cell.
    if (std::isnan(f))
        return std::numeric_limits<std::int64_t>::min();
    // The literal rounds to 2^63 as a double, one above the largest int64. With >= every double
    // too large for the cast is caught here, including infinity.
    if (f >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (f <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// k + d for d in -1..1; false where that steps past the saturated ends.
bool step(std::int64_t k, int d, std::int64_t& out)
{
    // Tested before adding, because signed overflow is undefined. A point in a saturated voxel
    // simply has no neighbour voxel on that side.
    if ((d > 0 && k == std::numeric_limits<std::int64_t>::max()) ||
        (d < 0 && k == std::numeric_limits<std::int64_t>::min()))
        return false;
    out = k + d;
    return true;
}

// Flags each point with fewer than min_neighbors others within the radius. A first pass groups the
// points by voxel, a second visits the 27 voxels around each point. It expects one flag per point
// and sets flags to 1 without ever clearing one, so flags from other rules survive.
void mark_sparse_points(const std::vector<Point>& points, const NoiseFilterParams& params,
                        const std::function<void()>& check, std::vector<std::uint8_t>& flags)
{
    const std::size_t n = points.size();
    // Point numbers and bucket offsets are stored in 32 bits to halve the tables; a larger tile
    // would wrap them.
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Too many points in one tile for the noise filter");
    const double r = (std::isfinite(params.radius) && params.radius > 0.0) ? params.radius : 0.0;
    // The edge is never shorter than r, so a neighbour within r lies at most one voxel away on
    // each axis and 27 voxels are enough. A radius of 0.01 gives an edge of 0.05, while the
    // distance test still uses 0.01.
    const double edge = std::max(r, kMinimumVoxelEdge);
    const double r2 = r * r;
    const auto key_of = [&](const Point& p) {
        return VoxelKey{voxel_of(p.x, edge), voxel_of(p.y, edge), voxel_of(p.z, edge)};
    };

    // Hashing pass: the points of every voxel, in point order, as one
    // compressed list (bucket offsets into a single index array).
    std::unordered_map<VoxelKey, std::uint32_t, VoxelKeyHash> bucket_of;
    bucket_of.reserve(n / 2 + 1);
    std::vector<std::uint32_t> bucket(n);
    std::vector<std::uint32_t> sizes;
    for (std::size_t i = 0; i < n; ++i) {
        if (check && i % kCheckEvery == 0)
            check();
        // The candidate number is the count of voxels so far, so voxels are numbered by first
        // appearance. When the key is already there the number is discarded and the old one read
        // through the iterator.
        const auto [it, added] = bucket_of.try_emplace(key_of(points[i]), static_cast<std::uint32_t>(sizes.size()));
        if (added)
            sizes.push_back(0);
        bucket[i] = it->second;
        ++sizes[it->second];
    }
    // Running sums with one extra entry: sizes 2, 3, 1 give starts 0, 2, 5, 6, and voxel b holds
    // members[start[b]] up to but not including members[start[b + 1]].
    std::vector<std::uint32_t> start(sizes.size() + 1, 0);
    for (std::size_t b = 0; b < sizes.size(); ++b)
        start[b + 1] = start[b] + sizes[b];
    std::vector<std::uint32_t> members(n);
    // A second copy of the starts serves as write positions, since the counting pass still needs
    // the originals.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        members[fill[bucket[i]]++] = static_cast<std::uint32_t>(i);
    // Swapping with an empty vector gives the memory back at once, which clear() would not do,
    // before the longer counting pass.
    std::vector<std::uint32_t>().swap(fill);
    std::vector<std::uint32_t>().swap(bucket);

    // Counting pass: stop as soon as a point has enough neighbours.
    const std::int64_t needed = params.min_neighbors;
    for (std::size_t i = 0; i < n; ++i) {
        if (check && i % kCheckEvery == 0)
            check();
        const Point& p = points[i];
        const VoxelKey home = key_of(p);
        std::int64_t count = 0;
        // Each loop level repeats the count test because the break below leaves the innermost loop
        // only.
        for (int dz = -1; dz <= 1 && count < needed; ++dz) {
            for (int dy = -1; dy <= 1 && count < needed; ++dy) {
                for (int dx = -1; dx <= 1 && count < needed; ++dx) {
                    VoxelKey k{};
                    if (!step(home.x, dx, k.x) || !step(home.y, dy, k.y) || !step(home.z, dz, k.z))
                        continue;
                    const auto it = bucket_of.find(k);
                    if (it == bucket_of.end())
                        continue;
                    for (std::uint32_t m = start[it->second]; m < start[it->second + 1]; ++m) {
                        const std::uint32_t j = members[m];
                        // The point itself is no neighbour, but another point at the same position
                        // is, at distance 0.
                        if (j == i)
                            continue;
                        // Widened before subtracting, so the difference is not rounded to single
                        // precision and then squared.
                        const double ex = static_cast<double>(points[j].x) - static_cast<double>(p.x);
                        const double ey = static_cast<double>(points[j].y) - static_cast<double>(p.y);
                        const double ez = static_cast<double>(points[j].z) - static_cast<double>(p.z);
                        if (ex * ex + ey * ey + ez * ez <= r2 && ++count >= needed)
                            break;
                    }
                }
            }
        }
        if (count < needed)
            flags[i] = 1;
    }
}

} // namespace

// The two rules add up: the Z pass runs over all points after the spatial one and can only add
// flags. A height equal to a limit stays, and a NaN height fails both comparisons, so this pass
// does not flag it. With min_neighbors at 0 or below no point could fall short, so the search is
// skipped.
std::vector<std::uint8_t> compute_noise_flags(const std::vector<Point>& points, const NoiseFilterParams& params,
                                              const std::function<void()>& check)
{
    std::vector<std::uint8_t> flags(points.size(), 0);
    if (params.use_spatial && !points.empty() && params.min_neighbors > 0)
        mark_sparse_points(points, params, check, flags);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (check && i % kCheckEvery == 0)
            check();
        const double z = points[i].z;
        if ((params.use_min_z && z < params.min_z) || (params.use_max_z && z > params.max_z))
            flags[i] = 1;
    }
    return flags;
}

double reduced_lattice_origin(double anchor, double cell)
{
    // Floor, not truncation, keeps the result non-negative for negative anchors: anchor -1234.5
    // with cell 10 gives floor(-123.45) = -124, and -1234.5 + 1240 = 5.5.
    return anchor - std::floor(anchor / cell) * cell;
}

bool catalog_tile_keeps_cell(const CatalogRect& own, const std::vector<CatalogRect>& extents, double cx, double cy,
                             double half)
{
    const auto inside = [](const CatalogRect& e, double x, double y) {
        return x >= e.min_x && x <= e.max_x && y >= e.min_y && y <= e.max_y;
    };
    if (inside(own, cx, cy))
        return true;
    // Strict comparisons, so touching an edge is not reaching in. For an extent ending at x = 10
    // and half = 1, a centre at 10.5 reaches (9.5 < 10) and one at 11 does not (10 < 10 fails).
    const bool reaches =
        cx + half > own.min_x && cx - half < own.max_x && cy + half > own.min_y && cy - half < own.max_y;
    return reaches &&
           std::none_of(extents.begin(), extents.end(), [&](const CatalogRect& e) { return inside(e, cx, cy); });
}

// Works in three steps: find the box of cells, shrink it to the owned ones when extents are given,
// then count points and divide by the cell area. Refused input returns the empty grid instead of
// throwing.
DTMGrid point_density_grid(const std::vector<Point>& points, double c, double min_x, double min_y, double max_x,
                           double max_y, const DensityGridOptions& options)
{
    DTMGrid result;
    if (!(std::isfinite(c) && c > 0.0) || !std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) ||
        !std::isfinite(max_y) || !(max_x > min_x) || !(max_y > min_y))
        return result;
    const double ox = reduced_lattice_origin(std::isfinite(options.anchor_x) ? options.anchor_x : 0.0, c);
    const double oy = reduced_lattice_origin(std::isfinite(options.anchor_y) ? options.anchor_y : 0.0, c);
    // The cells meeting the rectangle, numbered from the lattice origin.
    const double fc0 = std::floor((min_x - ox) / c), fc1 = std::ceil((max_x - ox) / c) - 1.0;
    // Ceil minus one keeps a maximum that lies on a lattice line from adding a row: with oy = 0
    // and c = 10, the range 0 to 30 gives rows 0 to 2, and 0 to 31 gives rows 0 to 3.
    const double fr0 = std::floor((min_y - oy) / c), fr1 = std::ceil((max_y - oy) / c) - 1.0;
    const double fcols = std::max(1.0, fc1 - fc0 + 1.0);
    const double frows = std::max(1.0, fr1 - fr0 + 1.0);
    // A cell size far below the rectangle would ask for more cells than fit.
    const std::uint64_t available = available_memory_bytes();
    // Compared in double, before the casts to integers, so a huge cell count cannot overflow on
    // the way to being refused. An available figure of 0 switches the memory test off.
    if (fcols > std::numeric_limits<std::int32_t>::max() || frows > std::numeric_limits<std::int32_t>::max() ||
        (available > 0 && fcols * frows * 10.0 > static_cast<double>(available) / 2.0))
        return result;
    auto c0 = static_cast<std::int64_t>(fc0);
    auto r0 = static_cast<std::int64_t>(fr0);
    auto c1 = c0 + static_cast<std::int64_t>(fcols) - 1;
    auto r1 = r0 + static_cast<std::int64_t>(frows) - 1;
    const double half = 0.5 * c;
    const CatalogRect own{min_x, min_y, max_x, max_y};
    const auto centre_x = [&](std::int64_t col) { return ox + (static_cast<double>(col) + 0.5) * c; };
    const auto centre_y = [&](std::int64_t row) { return oy + (static_cast<double>(row) + 0.5) * c; };
    const auto owned = [&](std::int64_t col, std::int64_t row) {
        return !options.extents || catalog_tile_keeps_cell(own, *options.extents, centre_x(col), centre_y(row), half);
    };
    bool owns_none = false;
    if (options.extents) {
        // Only the box of the cells the tile owns.
        std::int64_t a0 = c1, a1 = c0, b0 = r1, b1 = r0;
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t col = c0; col <= c1; ++col)
                if (owned(col, r)) {
                    a0 = std::min(a0, col);
                    a1 = std::max(a1, col);
                    b0 = std::min(b0, r);
                    b1 = std::max(b1, r);
                }
        owns_none = a1 < a0;
        if (owns_none) {
            // The single cell that holds the rectangle's centre; owns_none keeps it without a
            // value further down.
            a0 = a1 = static_cast<std::int64_t>(std::floor((0.5 * (min_x + max_x) - ox) / c));
            b0 = b1 = static_cast<std::int64_t>(std::floor((0.5 * (min_y + max_y) - oy) / c));
        }
        c0 = a0, c1 = a1, r0 = b0, r1 = b1;
    }
    result.cols = static_cast<std::int32_t>(c1 - c0 + 1);
    result.rows = static_cast<std::int32_t>(r1 - r0 + 1);
    result.cell_size = static_cast<float>(c);
    result.origin_x = static_cast<float>(ox + static_cast<double>(c0) * c);
    result.origin_y = static_cast<float>(oy + static_cast<double>(r0) * c);
    const std::size_t cells = static_cast<std::size_t>(result.cols) * static_cast<std::size_t>(result.rows);
    std::vector<std::uint64_t> counts(cells, 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (options.keep && (i >= options.keep->size() || !(*options.keep)[i]))
            continue;
        // Measured from the reduced origin, not from the grid's own corner, so that trimming the
        // box to the owned cells cannot move a point into another cell.
        const auto fx = static_cast<float>(static_cast<double>(points[i].x) - ox);
        const auto fy = static_cast<float>(static_cast<double>(points[i].y) - oy);
        const double col = std::floor(static_cast<double>(fx) / c) - static_cast<double>(c0);
        const double row = std::floor(static_cast<double>(fy) / c) - static_cast<double>(r0);
        // Written as a negated conjunction so that NaN coordinates fail it too, and done in double
        // before the casts to an index.
        if (!(col >= 0.0 && row >= 0.0 && col < result.cols && row < result.rows))
            continue;
        ++counts[static_cast<std::size_t>(row) * static_cast<std::size_t>(result.cols) + static_cast<std::size_t>(col)];
    }
    // Example: c = 20 with 2 units per metre is a side of 10 m and an area of 100, so 50 points
    // give 0.5. The lower bound keeps a zero unit from dividing by zero.
    const double side = c / std::max(options.units_per_metre, 1e-15);
    const double area = side * side;
    result.values.assign(cells, std::numeric_limits<float>::quiet_NaN());
    result.valid.assign(cells, 0);
    for (std::int32_t r = 0; r < result.rows; ++r)
        for (std::int32_t col = 0; col < result.cols; ++col) {
            const std::size_t k =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(result.cols) + static_cast<std::size_t>(col);
            // The box around the owned cells can enclose cells of other tiles, for instance at a
            // notch, so ownership is asked again for each cell.
            if (owns_none || counts[k] == 0 || !owned(c0 + col, r0 + r))
                continue;
            result.values[k] = static_cast<float>(static_cast<double>(counts[k]) / area);
            result.valid[k] = 1;
        }
    // A tile without a counted point keeps its cells, without values, so
    // that its density raster is still written and reads as no data.
    if (std::find(result.valid.begin(), result.valid.end(), std::uint8_t{1}) == result.valid.end()) {
        result.min_value = result.max_value = 0.0f;
        return result;
    }
    result.update_range();
    return result;
}

// Builds the lower chain from left to right and the upper chain back, both on one stack. The
// corners of a unit square plus its centre come out as (0,0), (1,0), (1,1), (0,1). Three distinct
// points on one line come out as their two ends.
std::vector<BoundaryPoint> convex_hull_xy(std::vector<BoundaryPoint> points)
{
    if (points.size() < 3)
        return {};
    std::sort(points.begin(), points.end(), [](const BoundaryPoint& a, const BoundaryPoint& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    const std::size_t n = points.size();
    if (n < 3)
        return std::vector<BoundaryPoint>(points.begin(), points.end());
    // Positive when p lies left of the line from a to b, so popping on <= 0 below removes right
    // turns and points on a straight edge.
    const auto cross = [](const BoundaryPoint& a, const BoundaryPoint& b, const BoundaryPoint& p) {
        return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    };
    // The lower chain pushes n times and the upper n - 1 times, so 2n slots cannot overflow even
    // when nothing is popped.
    std::vector<BoundaryPoint> hull(2 * n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0)
            --k;
        hull[k++] = points[i];
    }
    // The upper chain never drops into the finished lower chain.
    for (std::size_t i = n - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0)
            --k;
        hull[k++] = points[i];
    }
    // The closing point repeats the first. The hull is kept with the tile's
    // trees to the end of the run: it takes only the room of its corners,
    // not that of the 2n it was built in.
    return std::vector<BoundaryPoint>(hull.begin(), hull.begin() + static_cast<std::ptrdiff_t>(k - 1));
}

} // namespace tarvik
