/*
 * Builds and queries a raster of the cells on which points lie or near which they lie. The build
 * takes the bounding box of the finite points, lays a lattice over it, marks the cells that hold a
 * point, widens the marks by a disc and then fills enclosed gaps. The queries read the finished
 * cell array, telling whether a position is covered or how far the coverage reaches. The flood
 * fill also works on a plain flag array, without a grid object. Large loops are shared among
 * workers, and the result does not depend on how the work is divided.
 */
#include "terrain/coverage_grid.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

// Swapping with an empty vector releases the memory, which cells.clear() would keep as capacity.
// The extent returns to minimum above maximum, the state covered_extent() reads as unset.
void CoverageGrid::clear()
{
    cols = 0;
    rows = 0;
    origin_x = 0.0;
    origin_y = 0.0;
    cell_size = 1.0;
    extent_min_x = extent_min_y = 0.0;
    extent_max_x = extent_max_y = -1.0;
    std::vector<std::uint8_t>().swap(cells);
}

// The extent is left as it was, so a grid that is laid out anew needs clear() first or its extent
// set afterwards; build_coverage does both.
void CoverageGrid::reset(std::int32_t c, std::int32_t r, double ox, double oy, double cs)
{
    cols = std::max(c, 0);
    rows = std::max(r, 0);
    origin_x = ox;
    origin_y = oy;
    // The lower bound keeps the divisions by cell_size in covers() and dilate() away from zero.
    cell_size = std::max(cs, 1e-9);
    cells.assign(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 0);
}

namespace {

// How far below a cell edge a resident coordinate near this grid may lie and
// still stand for a point on it: the rounding of a float of the grid's
// largest magnitude (a raster's origin held in single precision, a point's
// coordinate), doubled for the next binade.
double edge_slack(double v, double origin, std::int32_t count, double cell_size)
{
    const double far_edge = origin + static_cast<double>(count) * cell_size;
    return float_coordinate_slack(2.0 * std::max({std::fabs(v), std::fabs(origin), std::fabs(far_edge)}));
}

} // namespace

bool CoverageGrid::covers(double x, double y) const
{
    if (cells.empty() || cols <= 0 || rows <= 0)
        return false;
    // The floor comes before any conversion to an integer because a cast truncates towards zero:
    // with origin 0 and cell size 1, x = -0.3 must give column -1 and be rejected, not column 0.
    const double fc = std::floor((x - origin_x + edge_slack(x, origin_x, cols, cell_size)) / cell_size);
    const double fr = std::floor((y - origin_y + edge_slack(y, origin_y, rows, cell_size)) / cell_size);
    // Written as a negated range test so that a NaN coordinate, for which each comparison is
    // false, counts as outside and never reaches the cast below.
    if (!(fc >= 0.0 && fc < static_cast<double>(cols) && fr >= 0.0 && fr < static_cast<double>(rows)))
        return false;
    const std::size_t i = static_cast<std::size_t>(fr) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(fc);
    return i < cells.size() && cells[i] != 0;
}

bool CoverageGrid::covered_bounds(double& min_x, double& min_y, double& max_x, double& max_y) const
{
    // The bounds start inverted. A last column still at -1 after the scan means that no covered
    // cell was found, and the four outputs are then left untouched.
    std::int32_t c0 = cols, r0 = rows, c1 = -1, r1 = -1;
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = cells.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
        for (std::int32_t c = 0; c < cols; ++c)
            if (row[c]) {
                c0 = std::min(c0, c);
                c1 = std::max(c1, c);
                r0 = std::min(r0, r);
                // Rows are visited in rising order, so the latest row with a covered cell is the
                // highest and needs no comparison.
                r1 = r;
            }
    }
    if (c1 < 0)
        return false;
    min_x = origin_x + static_cast<double>(c0) * cell_size;
    min_y = origin_y + static_cast<double>(r0) * cell_size;
    // The added 1 turns the index of the last covered cell into its outer edge: with origin 100,
    // cell size 0.5 and last covered column 3, max_x is 100 + 4 x 0.5 = 102.
    max_x = origin_x + static_cast<double>(c1 + 1) * cell_size;
    max_y = origin_y + static_cast<double>(r1 + 1) * cell_size;
    return true;
}

bool CoverageGrid::covered_extent(double& min_x, double& min_y, double& max_x, double& max_y) const
{
    if (!covered_bounds(min_x, min_y, max_x, max_y))
        return false;
    // Besides detecting an unset extent, this test meets the precondition of std::clamp, whose
    // behaviour is undefined when the lower limit exceeds the upper.
    if (extent_min_x <= extent_max_x && extent_min_y <= extent_max_y) {
        min_x = std::clamp(min_x, extent_min_x, extent_max_x);
        max_x = std::clamp(max_x, extent_min_x, extent_max_x);
        min_y = std::clamp(min_y, extent_min_y, extent_max_y);
        max_y = std::clamp(max_y, extent_min_y, extent_max_y);
    }
    return true;
}

void CoverageGrid::dilate(double radius)
{
    if (cells.empty() || !(radius > 0.0))
        return;
    // The radius in cells. A radius of 2 with cells of 0.5 gives q = 4 and reach 4: offset (3, 2)
    // is in the disc since 13 <= 16, offset (3, 3) is not since 18 > 16. Below one cell the disc
    // holds just (0, 0) and nothing grows.
    const double q = radius / cell_size;
    const int reach = std::max(1, static_cast<int>(std::ceil(q)));
    struct Offset { int dx, dy; };
    std::vector<Offset> disc;
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx)
            if (static_cast<double>(dx * dx + dy * dy) <= q * q)
                disc.push_back({dx, dy});
    // The disc is symmetric, so a cell is reached from an occupied cell
    // exactly when some offset of the disc leads from it to one: each cell
    // looks for itself, nearest offsets first, and the rows are shared among
    // the workers.
    std::stable_sort(disc.begin(), disc.end(),
                     [](const Offset& a, const Offset& b) { return a.dx * a.dx + a.dy * a.dy < b.dx * b.dx + b.dy * b.dy; });
    // Lookups read this copy, so a cell covered during this pass does not spread further and the
    // growth stays at one radius. It also lets workers write their own rows while others look
    // across row borders.
    const std::vector<std::uint8_t> before = cells;
    parallel_for(
        static_cast<std::uint64_t>(rows), worker_count(),
        [&](std::uint64_t first, std::uint64_t last) {
            for (int r = static_cast<int>(first); r < static_cast<int>(last); ++r) {
                for (int c = 0; c < cols; ++c) {
                    std::uint8_t& cell = cells[static_cast<std::size_t>(r) * cols + c];
                    if (cell)
                        continue;
                    // The first hit settles the cell. With the nearest offsets first, cells close
                    // to the data finish after few lookups; the order affects the time taken, not
                    // the result.
                    for (const Offset& o : disc) {
                        const int cc = c - o.dx;
                        const int rr = r - o.dy;
                        if (cc >= 0 && cc < cols && rr >= 0 && rr < rows &&
                            before[static_cast<std::size_t>(rr) * cols + cc]) {
                            cell = 1;
                            break;
                        }
                    }
                }
            }
        },
        16);
}

void fill_enclosed_cells(std::vector<std::uint8_t>& flags, std::int32_t cols, std::int32_t rows)
{
    fill_enclosed_cells(flags, cols, rows, CoverageOpenSides{});
}

void fill_enclosed_cells(std::vector<std::uint8_t>& flags, std::int32_t cols, std::int32_t rows,
                         const CoverageOpenSides& open)
{
    // A flag array shorter than the grid is left unchanged; a longer one is accepted and its
    // surplus entries are not touched.
    if (cols <= 0 || rows <= 0 || flags.size() < static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows))
        return;
    const std::size_t n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    std::vector<std::uint8_t> reached(n, 0);
    std::vector<std::size_t> stack;
    const std::int32_t band = std::max<std::int32_t>(0, open.closed_band);
    // Tells whether a cell lies in the band along a closed side. With 100 columns, a band of 9 and
    // the east side closed, these are columns 91 to 99. Open sides have no band, so with all four
    // open the band width has no effect.
    const auto in_band = [&](std::size_t i) {
        if (band == 0)
            return false;
        const std::int64_t r = static_cast<std::int64_t>(i / static_cast<std::size_t>(cols));
        const std::int64_t c = static_cast<std::int64_t>(i % static_cast<std::size_t>(cols));
        return (!open.south && r < band) || (!open.north && r >= rows - band) || (!open.west && c < band) ||
               (!open.east && c >= cols - band);
    };
    // Cells are marked when pushed, not when popped, so a cell enters the stack at most once
    // however many neighbours lead to it, and the stack cannot outgrow the grid.
    const auto seed = [&](std::size_t i) {
        if (!flags[i] && !reached[i] && !in_band(i)) {
            reached[i] = 1;
            stack.push_back(i);
        }
    };
    // A corner cell belongs to two sides and is tried if either is open. With all sides closed
    // nothing is seeded, and the last loop then covers the whole grid.
    for (int c = 0; c < cols; ++c) {
        if (open.south)
            seed(static_cast<std::size_t>(c));
        if (open.north)
            seed(static_cast<std::size_t>(rows - 1) * cols + c);
    }
    for (int r = 0; r < rows; ++r) {
        if (open.west)
            seed(static_cast<std::size_t>(r) * cols);
        if (open.east)
            seed(static_cast<std::size_t>(r) * cols + (cols - 1));
    }
    // An explicit stack replaces recursion, whose depth could reach the number of cells. The
    // neighbour tests use row and column because i - 1 at column 0 would wrap to the end of the
    // row below.
    while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        const int r = static_cast<int>(i / cols);
        const int c = static_cast<int>(i % cols);
        if (c > 0)
            seed(i - 1);
        if (c + 1 < cols)
            seed(i + 1);
        if (r > 0)
            seed(i - cols);
        if (r + 1 < rows)
            seed(i + cols);
    }
    // Uncovered cells in the band of a closed side were never reached, so they become covered here
    // along with the true holes.
    for (std::size_t i = 0; i < n; ++i)
        if (!flags[i] && !reached[i])
            flags[i] = 1;
}

void CoverageGrid::fill_enclosed()
{
    if (cells.empty() || cols <= 0 || rows <= 0)
        return;
    fill_enclosed_cells(cells, cols, rows);
}

void CoverageGrid::fill_enclosed(const CoverageOpenSides& open)
{
    if (cells.empty() || cols <= 0 || rows <= 0)
        return;
    fill_enclosed_cells(cells, cols, rows, open);
}

double coverage_dilation_radius(double cell_size, double metre)
{
    if (!std::isfinite(metre) || !(metre > 0.0))
        metre = 1.0;
    // In metres, cells of 0.5 give 2 and cells of 1.5 give 3. For coordinates in feet, metre is
    // about 3.28 and the minimum becomes about 6.56 units.
    return std::max(2.0 * cell_size, 2.0 * metre);
}

std::int32_t coverage_closed_band(double cell_size, double metre)
{
    if (!(cell_size > 0.0) || !std::isfinite(cell_size))
        return 0;
    // Twice the dilation radius in cells, rounded up, plus one: cells of 0.5 m give 2 x 2 / 0.5 +
    // 1 = 9, cells of 1.5 m give 2 x 3 / 1.5 + 1 = 5.
    return static_cast<std::int32_t>(std::ceil(2.0 * coverage_dilation_radius(cell_size, metre) / cell_size)) + 1;
}

namespace {

template <class Record>
bool build_coverage(const std::vector<Record>& points, double cell_size, CoverageGrid& grid, std::string* error,
                    const CoverageExtent* reach, double metre, GridAnchor anchor)
{
    if (!std::isfinite(metre) || !(metre > 0.0))
        metre = 1.0;
    grid.clear();
    // Both passes over the points run on the workers in fixed stretches; the
    // extent is the same whatever the stretches, and every cell a point
    // falls in is set to the same value by whoever gets there.
    const int workers = worker_count();
    const std::size_t stretches = fixed_stretch_count(points.size(), 65536, workers);
    const auto per_stretch = [&](auto&& body) { for_each_stretch(points.size(), stretches, workers, body); };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Each stretch has its own box, so the first pass needs no locking. The inverted infinities
    // are neutral in the merge, and a stretch without finite points changes nothing.
    std::vector<std::array<double, 4>> boxes(stretches, {kInf, kInf, -kInf, -kInf});
    per_stretch([&](std::size_t k, std::size_t from, std::size_t to) {
        std::array<double, 4> box = boxes[k];
        for (std::size_t i = from; i < to; ++i) {
            const Record& p = points[i];
            if (!std::isfinite(p.x) || !std::isfinite(p.y))
                continue;
            box[0] = std::min(box[0], static_cast<double>(p.x));
            box[1] = std::min(box[1], static_cast<double>(p.y));
            box[2] = std::max(box[2], static_cast<double>(p.x));
            box[3] = std::max(box[3], static_cast<double>(p.y));
        }
        boxes[k] = box;
    });
    double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
    for (const std::array<double, 4>& box : boxes) {
        min_x = std::min(min_x, box[0]);
        min_y = std::min(min_y, box[1]);
        max_x = std::max(max_x, box[2]);
        max_y = std::max(max_y, box[3]);
    }
    // No finite point was found. This counts as success with an empty grid, so callers have to
    // test empty() as well as the return value.
    if (!std::isfinite(min_x))
        return true; // nothing to cover
    // The comparison also sends a NaN cell size to the minimum. The radius below may use the
    // requested size: wherever s was raised, the two-metre minimum decides the radius anyway.
    const double s = cell_size >= 0.25 * metre ? cell_size : 0.25 * metre;
    const double radius = coverage_dilation_radius(cell_size, metre);
    if (reach) {
        // Grows the box by the radius, but not past the reach, and never shrinks it. With points
        // from 10 and radius 2, a reach from 0 gives 8, one from 9 gives 9, and one from 12 leaves
        // 10.
        min_x = std::max(min_x - radius, std::min(reach->min_x, min_x));
        min_y = std::max(min_y - radius, std::min(reach->min_y, min_y));
        max_x = std::min(max_x + radius, std::max(reach->max_x, max_x));
        max_y = std::min(max_y + radius, std::max(reach->max_y, max_y));
    }
    const double ax = std::isfinite(anchor.x) ? anchor.x : 0.0;
    const double ay = std::isfinite(anchor.y) ? anchor.y : 0.0;
    const double ox = resident_lattice_floor(min_x, s, ax);
    const double oy = resident_lattice_floor(min_y, s, ay);
    const auto cell_of = [&](double v, double origin) {
        return std::floor((v - origin + float_coordinate_slack(v)) / s);
    };
    // Both ends lie on the lattice, so rounding removes the floating-point residue of the
    // division. The minimum of 1 gives a box without width, such as that of a single point, a cell
    // to fall in.
    const double fc = std::max(1.0, std::round((resident_lattice_ceil(max_x, s, ax) - ox) / s));
    const double fr = std::max(1.0, std::round((resident_lattice_ceil(max_y, s, ay) - oy) / s));
    // The cells, the copy the dilation reads from and the flags of the hole
    // filling are held at once.
    const double bytes = 3.0 * fc * fr;
    std::string message;
    // The order matters: the counts must fit the 32-bit fields and the byte total must lie below
    // 2^64 before it is cast for check_allocation. When a numeric limit refuses the grid, message
    // is still empty and the text is composed here.
    if (fc > 2147483647.0 || fr > 2147483647.0 || !(bytes < 1.8e19) ||
        !check_allocation(static_cast<std::uint64_t>(bytes), "the coverage grid", &message)) {
        if (error) {
            *error = message.empty() ? "The points span " + format_fixed(max_x - min_x, 0) + " by " +
                                           format_fixed(max_y - min_y, 0) + " units: a coverage grid of " +
                                           format_number(s) + " m cells cannot be held."
                                     : message + " The points span " + format_fixed(max_x - min_x, 0) + " by " +
                                           format_fixed(max_y - min_y, 0) + " units.";
        }
        return false;
    }
    grid.reset(static_cast<std::int32_t>(fc), static_cast<std::int32_t>(fr), ox, oy, s);
    grid.extent_min_x = min_x;
    grid.extent_min_y = min_y;
    grid.extent_max_x = max_x;
    grid.extent_max_y = max_y;
    per_stretch([&](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const Record& p = points[i];
            // Non-finite points need no test of their own in this pass: their cell position fails
            // the range check below.
            const double c = cell_of(static_cast<double>(p.x), ox);
            const double r = cell_of(static_cast<double>(p.y), oy);
            // Points from different stretches may fall in the same cell, and plain concurrent
            // writes would be a data race. Relaxed order is enough since the stored value is the
            // same and no worker reads it in this pass.
            if (c >= 0.0 && c < fc && r >= 0.0 && r < fr)
                std::atomic_ref<std::uint8_t>(
                    grid.cells[static_cast<std::size_t>(r) * grid.cols + static_cast<std::size_t>(c)])
                    .store(1, std::memory_order_relaxed);
        }
    });
    // Dilation must precede the filling: it closes narrow breaks in a ring of points, through
    // which the flood would otherwise enter and leave the inside uncovered.
    grid.dilate(radius);
    grid.fill_enclosed();
    return true;
}

} // namespace

bool build_coverage_grid(const std::vector<Point>& points, double cell_size, CoverageGrid& grid, std::string* error,
                         double metre, GridAnchor anchor)
{
    return build_coverage(points, cell_size, grid, error, nullptr, metre, anchor);
}

bool build_coverage_grid(const std::vector<TerrainWorkPoint>& points, double cell_size, CoverageGrid& grid,
                         std::string* error, const CoverageExtent* reach, double metre, GridAnchor anchor)
{
    return build_coverage(points, cell_size, grid, error, reach, metre, anchor);
}

// The result of the build is dropped, so an empty grid can mean either no finite points or a grid
// too large to hold.
CoverageGrid coverage_from_points(const std::vector<Point>& points, double cell_size, double metre, GridAnchor anchor)
{
    CoverageGrid grid;
    build_coverage_grid(points, cell_size, grid, nullptr, metre, anchor);
    return grid;
}

} // namespace tarvik
