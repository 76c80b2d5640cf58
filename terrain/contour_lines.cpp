/*
 * Turns a grid of heights into contour lines in two stages. Extraction walks the grid cell by cell
 * and emits loose two-point segments, grouped by level from low to high. Building then chains
 * segments whose ends meet into polylines, drops short ones, simplifies and smooths the rest, and
 * cuts them back into segments, so both stages share one segment type. A closed line is carried
 * with its last point repeating the first, and the ring-aware steps depend on that. Nothing is
 * kept between calls; extraction and joining consult the current cancel context as they run.
 */
#include "terrain/contour_lines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "terrain/cancel_context.h"

namespace tarvik {
namespace {

constexpr double kMaxLevels = 20000.0;
constexpr std::size_t kMaxSegments = 2000000;
// Serves both as the height limit for joining two ends and as the height of a lookup cell in
// endpoint_key. A cell lower than the limit would let a match lie outside the neighbouring cells
// that joining searches.
constexpr double kZTolerance = 0.0001;
// Lower bound for the join distance. That distance is a divisor in endpoint_key, so it must not
// reach zero.
constexpr float kMinJoinTolerance = 1e-5f;

// A cell of the lookup lattice, not an exact position: equal keys still need the distance test,
// and two matching ends can fall in adjacent cells.
struct EndpointKey {
    std::int64_t x, y, z;
    bool operator==(const EndpointKey& other) const { return x == other.x && y == other.y && z == other.z; }
};

struct EndpointKeyHash {
    // Each coordinate is mixed with the shifted running value, so the order of the coordinates
    // counts. The arithmetic is unsigned because it is meant to wrap around.
    std::size_t operator()(const EndpointKey& key) const
    {
        std::uint64_t h = static_cast<std::uint64_t>(key.x) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<std::uint64_t>(key.y) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(key.z) + 0x94D049BB133111EBULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

EndpointKey endpoint_key(double x, double y, double z, double tolerance)
{
    // floor keeps the cells equally wide on both sides of zero: with a tolerance of 0.5, x = -0.4
    // gives cell -1 and x = 0.4 gives cell 0, where a plain cast would put both in cell 0.
    return {static_cast<std::int64_t>(std::floor(x / tolerance)), static_cast<std::int64_t>(std::floor(y / tolerance)),
            static_cast<std::int64_t>(std::floor(z / kZTolerance))};
}

double distance_2d(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

double distance_2d(const ContourPoint& a, const ContourPoint& b) { return distance_2d(a[0], a[1], b[0], b[1]); }

// Height has to agree as well as plan position, so lines of different levels that touch in plan
// are not joined. The distance limit is inclusive, the height limit exclusive.
bool matches_start(const ContourPoint& p, const ContourSegment& s, double tolerance)
{
    return std::fabs(static_cast<double>(p[2]) - s.z0) < kZTolerance && distance_2d(p[0], p[1], s.x0, s.y0) <= tolerance;
}

bool matches_end(const ContourPoint& p, const ContourSegment& s, double tolerance)
{
    return std::fabs(static_cast<double>(p[2]) - s.z1) < kZTolerance && distance_2d(p[0], p[1], s.x1, s.y1) <= tolerance;
}

// A ring whose closing point repeats the first loses it for processing; the
// operation puts a fresh closing point back afterwards.
std::vector<ContourPoint> prepare_ring(const std::vector<ContourPoint>& points, bool ring)
{
    std::vector<ContourPoint> prepared = points;
    // This limit is tighter than even the smallest join tolerance; it suits rings from
    // join_contour_segments, whose last point is an exact copy of the first. Left in, the repeat
    // would count twice in the averages.
    if (ring && prepared.size() >= 2 && distance_2d(prepared.front(), prepared.back()) < 1e-6)
        prepared.pop_back();
    return prepared;
}

// Marks points strictly between first and last; the caller must have marked those two. The point
// farthest from the chord is kept if it lies more than the tolerance away, and both halves are
// then treated the same way; otherwise the whole stretch between the ends is dropped.
void douglas_peucker_keep(const std::vector<ContourPoint>& points, std::size_t first, std::size_t last,
                          double tolerance, std::vector<std::uint8_t>& keep)
{
    if (last <= first + 1)
        return;
    const double ax = points[first][0], ay = points[first][1];
    const double bx = points[last][0], by = points[last][1];
    const double dx = bx - ax, dy = by - ay;
    const double length_sq = dx * dx + dy * dy;
    double best = -1.0;
    std::size_t best_index = first;
    for (std::size_t i = first + 1; i < last; ++i) {
        const double px = points[i][0], py = points[i][1];
        double d;
        // When both ends coincide there is no direction to project on, and the division below
        // would be by zero, so distance is taken from the end point.
        if (length_sq < 1e-12) {
            d = distance_2d(px, py, ax, ay);
        } else {
            // Clamping measures to the chord itself, not to the endless line through it: from the
            // chord (0,0)-(10,0) the point (13,4) is 5 away rather than 4, so a line that
            // overshoots its end and turns back keeps the turn.
            const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / length_sq, 0.0, 1.0);
            d = distance_2d(px, py, ax + t * dx, ay + t * dy);
        }
        if (d > best) {
            best = d;
            best_index = i;
        }
    }
    if (best > tolerance) {
        keep[best_index] = 1;
        douglas_peucker_keep(points, first, best_index, tolerance, keep);
        douglas_peucker_keep(points, best_index, last, tolerance, keep);
    }
}

} // namespace

// Marching squares over the nodes of the grid. Input that can give no contours returns an empty
// list, while too many levels or segments throw std::runtime_error. Within a level the segments
// follow the cells row by row from the south.
std::vector<ContourSegment> extract_contour_segments(const DTMGrid& grid, float interval, float base_elevation)
{
    std::vector<ContourSegment> result;
    if (grid.cols < 2 || grid.rows < 2)
        return result;
    const std::size_t cols = static_cast<std::size_t>(grid.cols);
    const std::size_t rows = static_cast<std::size_t>(grid.rows);
    const std::size_t cells = cols * rows;
    // Longer arrays are accepted, shorter ones are not, since the loops below index without bounds
    // checks.
    if (grid.values.size() < cells || grid.valid.size() < cells)
        return result;
    if (!std::isfinite(interval) || interval <= 0.0f || !std::isfinite(base_elevation))
        return result;
    if (!std::isfinite(grid.cell_size) || grid.cell_size <= 0.0f)
        return result;

    std::size_t valid_count = 0;
    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < cells; ++i) {
        const float v = grid.values[i];
        if (grid.valid[i] == 0 || !std::isfinite(v))
            continue;
        ++valid_count;
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
    }
    // A cell needs four usable corners, so fewer than four in the whole grid cannot give a
    // segment.
    if (valid_count < 4 || !std::isfinite(minimum) || !std::isfinite(maximum) || minimum > maximum)
        return result;

    // The first level at or above the minimum, counted in intervals from base_elevation. Heights
    // from 101.3 to 104.2 with interval 1 and base 0 start at 102, and the count is floor(2.2) + 1
    // = 3: levels 102, 103 and 104.
    const float first_level = std::ceil((minimum - base_elevation) / interval) * interval + base_elevation;
    const double level_count = std::floor((static_cast<double>(maximum) - first_level) / interval) + 1.0;
    // Has to come before the integer cast and the allocation of one list per level: a tiny
    // interval over high relief would ask for a huge vector, and a non-finite count has no integer
    // value.
    if (!std::isfinite(level_count) || level_count > kMaxLevels)
        throw std::runtime_error(kContourTooManyLevelsMessage);
    // Relief that crosses no level (a flat or gentle tile) simply has no
    // contours; that is not an error the user could fix with the interval.
    if (level_count <= 0.0)
        return result;
    const std::int64_t levels = static_cast<std::int64_t>(level_count);

    // Cells are visited by row but the result is ordered by level, so each level collects its own
    // list until the merge at the end.
    std::vector<std::vector<ContourSegment>> per_level(static_cast<std::size_t>(levels));
    const CancelContext& context = current_cancel_context();
    const float d = grid.cell_size;
    std::size_t total = 0;

    for (std::size_t r = 0; r + 1 < rows; ++r) {
        // The rows account for up to 90 of the progress, so row 64 of 128 reports 45; 100 follows
        // once the lists are merged.
        if (r % 32 == 0) {
            context.check();
            context.progress(static_cast<int>(static_cast<double>(r) * 90.0 / static_cast<double>(rows)),
                             "Extracting contours");
        }
        for (std::size_t c = 0; c + 1 < cols; ++c) {
            const std::size_t sw_i = r * cols + c, se_i = sw_i + 1;
            const std::size_t nw_i = sw_i + cols, ne_i = nw_i + 1;
            // One unusable corner drops the whole cell, so contours stop at gaps instead of being
            // interpolated across them.
            if (!grid.valid[sw_i] || !grid.valid[se_i] || !grid.valid[ne_i] || !grid.valid[nw_i])
                continue;
            const float sw = grid.values[sw_i], se = grid.values[se_i];
            const float ne = grid.values[ne_i], nw = grid.values[nw_i];
            if (!std::isfinite(sw) || !std::isfinite(se) || !std::isfinite(ne) || !std::isfinite(nw))
                continue;
            // A value stands for its cell's centre (as in sampling and in the
            // written rasters), so node (c, r) lies half a cell in from the
            // grid's south-west corner.
            const float x0 = grid.origin_x + (static_cast<float>(c) + 0.5f) * d;
            const float y0 = grid.origin_y + (static_cast<float>(r) + 0.5f) * d;
            const float cmin = std::min(std::min(sw, se), std::min(ne, nw));
            const float cmax = std::max(std::max(sw, se), std::max(ne, nw));
            // The range is one level wider on each side because the division may round across a
            // level; the exact test in the loop decides. With cmin 102.4, cmax 103.1 and levels
            // 102 to 104, k runs from 0 to 2 and only 103 passes.
            const double k_low = std::max(std::floor((static_cast<double>(cmin) - first_level) / interval) - 1.0, 0.0);
            const double k_high = std::min(std::ceil((static_cast<double>(cmax) - first_level) / interval) + 1.0,
                                           static_cast<double>(levels - 1));
            if (!(k_low <= k_high))
                continue;
            // Counter-clockwise with SW repeated, so edges 0 to 3 are south, east, north and west,
            // each from corners[edge] to corners[edge + 1].
            const float corners[5] = {sw, se, ne, nw, sw};
            for (std::int64_t k = static_cast<std::int64_t>(k_low); k <= static_cast<std::int64_t>(k_high); ++k) {
                // Computed from k instead of summed up, so neighbouring cells get exactly the same
                // level value.
                const float level = static_cast<float>(k) * interval + first_level;
                if (!(cmin < level && level <= cmax))
                    continue;
                ContourPoint p[4];
                int found = 0;
                for (int edge = 0; edge < 4; ++edge) {
                    const float a = corners[edge], b = corners[edge + 1];
                    // A corner exactly on the level counts as above it. Going round the cell the
                    // side then changes an even number of times, so found ends as 2 or 4 and a
                    // contour through a node is not counted on both edges as two crossings.
                    if (!((a < level && level <= b) || (b < level && level <= a)))
                        continue;
                    // Linear interpolation along the edge: from 10 to 14, level 11 gives t = 0.25.
                    const float t = std::fabs(b - a) < 1e-12f ? 0.5f : (level - a) / (b - a);
                    float px = x0, py = y0;
                    switch (edge) {
                    case 0: px = x0 + t * d; py = y0; break;
                    case 1: px = x0 + d; py = y0 + t * d; break;
                    // North and west are walked towards smaller coordinates, so t is subtracted
                    // from the far corner. The cell across a shared edge walks it the other way
                    // and may round differently, a gap the join tolerance has to bridge.
                    case 2: px = x0 + d - t * d; py = y0 + d; break;
                    default: px = x0; py = y0 + d - t * d; break;
                    }
                    p[found++] = {px, py, level};
                }
                auto& list = per_level[static_cast<std::size_t>(k)];
                auto add = [&](const ContourPoint& a, const ContourPoint& b) {
                    list.push_back({a[0], a[1], a[2], b[0], b[1], b[2], level});
                    ++total;
                };
                if (found == 2) {
                    add(p[0], p[1]);
                } else if (found == 4) {
                    // A saddle: every level of the cell pairs its crossings
                    // the same way, cutting off the SW and the NE corner
                    // (p0 with p3, p1 with p2), as gdal_contour does. Choosing
                    // by the cell mean per level paired the levels below and
                    // above the mean differently, and where SW and NE are the
                    // high corners their lines crossed.
                    add(p[0], p[3]);
                    add(p[1], p[2]);
                }
                // Tested after each level of each cell, so the lists stop growing within two
                // segments of the limit.
                if (total > kMaxSegments)
                    throw std::runtime_error(kContourSegmentLimitMessage);
            }
        }
    }

    result.reserve(total);
    for (const auto& list : per_level)
        result.insert(result.end(), list.begin(), list.end());
    context.check();
    context.progress(100, "Contours extracted");
    return result;
}

// Comparison is exact, without tolerance. The first of several equal segments stays, and the input
// order is preserved, which joining depends on for its choice of segments.
std::vector<ContourSegment> drop_degenerate_contour_segments(const std::vector<ContourSegment>& segments)
{
    // Both cells beside an edge whose two nodes lie exactly on a level trace
    // that edge; a node exactly on a level gives a segment of no length.
    // Neither is part of a line.
    struct Key {
        float ax, ay, bx, by, level;
        bool operator==(const Key& other) const
        {
            return ax == other.ax && ay == other.ay && bx == other.bx && by == other.by && level == other.level;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const
        {
            std::uint64_t h = 0x9E3779B97F4A7C15ULL;
            for (const float v : {key.ax, key.ay, key.bx, key.by, key.level}) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, &v, sizeof bits);
                h ^= bits + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
            }
            return static_cast<std::size_t>(h);
        }
    };
    std::vector<ContourSegment> kept;
    kept.reserve(segments.size());
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(segments.size());
    for (const ContourSegment& s : segments) {
        if (s.x0 == s.x1 && s.y0 == s.y1)
            continue;
        // The ends are put in a fixed order so that a segment and its reverse share a key:
        // (3,1)-(2,1) and (2,1)-(3,1) both become (2,1)-(3,1). The segment that is kept retains
        // its own direction.
        const bool forward = s.x0 < s.x1 || (s.x0 == s.x1 && s.y0 < s.y1);
        const Key key = forward ? Key{s.x0, s.y0, s.x1, s.y1, s.elevation} : Key{s.x1, s.y1, s.x0, s.y0, s.elevation};
        if (seen.insert(key).second)
            kept.push_back(s);
    }
    return kept;
}

// Greedy chaining: starts from the lowest unused segment and keeps adding the lowest-numbered
// unused one that meets either end, until none does. Choosing by index rather than by hash map
// order makes the result repeatable, and each remaining segment ends up in exactly one line.
std::vector<ContourPolyline> join_contour_segments(const std::vector<ContourSegment>& all_segments, float tolerance_in)
{
    std::vector<ContourPolyline> polylines;
    const std::vector<ContourSegment> segments = drop_degenerate_contour_segments(all_segments);
    const double tolerance = std::max(static_cast<double>(tolerance_in), static_cast<double>(kMinJoinTolerance));
    std::unordered_map<EndpointKey, std::vector<std::size_t>, EndpointKeyHash> index;
    index.reserve(segments.size() * 2);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ContourSegment& s = segments[i];
        // Both ends are indexed because neighbouring segments may run in opposite directions.
        index[endpoint_key(s.x0, s.y0, s.z0, tolerance)].push_back(i);
        index[endpoint_key(s.x1, s.y1, s.z1, tolerance)].push_back(i);
    }
    std::vector<std::uint8_t> used(segments.size(), 0);
    const CancelContext& context = current_cancel_context();
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    // The smallest unused index below `limit` with an end point matching `p`.
    auto search = [&](const ContourPoint& p, float level, std::size_t limit) {
        std::size_t best = limit;
        const EndpointKey centre = endpoint_key(p[0], p[1], p[2], tolerance);
        // A match is at most one tolerance away on each axis, hence at most one cell: with
        // tolerance 0.5, x = 0.99 lies in cell 1 and x = 1.01 in cell 2. The 27 cells around the
        // point therefore hold every candidate.
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const auto it = index.find({centre.x + dx, centre.y + dy, centre.z + dz});
                    if (it == index.end())
                        continue;
                    for (std::size_t j : it->second) {
                        if (used[j] || j >= best)
                            continue;
                        const ContourSegment& s = segments[j];
                        if (std::fabs(static_cast<double>(s.elevation) - level) > kZTolerance)
                            continue;
                        if (matches_start(p, s, tolerance) || matches_end(p, s, tolerance))
                            best = j;
                    }
                }
        return best;
    };

    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (used[i])
            continue;
        context.check();
        used[i] = 1;
        const ContourSegment& first = segments[i];
        std::deque<ContourPoint> chain{{first.x0, first.y0, first.z0}, {first.x1, first.y1, first.z1}};
        const float level = first.elevation;
        for (;;) {
            const std::size_t tail_best = search(chain.back(), level, kNone);
            // With tail_best as the limit, the head wins only with a smaller index. A segment
            // touching both ends, such as the last one of a ring, stays the tail's match and is
            // appended there, which brings the ends together for the closing test.
            const std::size_t head_best = search(chain.front(), level, tail_best);
            const std::size_t j = std::min(tail_best, head_best);
            if (j == kNone)
                break;
            context.check();
            used[j] = 1;
            const ContourSegment& s = segments[j];
            // Whichever end meets the chain, the opposite end becomes the new point, and the
            // shared point keeps the coordinates the chain already has. The last branch needs no
            // test because search accepted the segment for one of these four matches.
            const ContourPoint start{s.x0, s.y0, s.z0}, end{s.x1, s.y1, s.z1};
            if (matches_start(chain.back(), s, tolerance))
                chain.push_back(end);
            else if (matches_end(chain.back(), s, tolerance))
                chain.push_back(start);
            else if (matches_end(chain.front(), s, tolerance))
                chain.push_front(start);
            else
                chain.push_front(end);
        }
        ContourPolyline line;
        line.points.assign(chain.begin(), chain.end());
        line.elevation = level;
        const ContourPoint& a = line.points.front();
        const ContourPoint& b = line.points.back();
        // A lone segment shorter than the tolerance also has meeting ends, hence the demand for
        // more than two points. The last point is then overwritten with the first, giving the
        // exact repeat that prepare_ring looks for.
        if (line.points.size() > 2 && std::fabs(static_cast<double>(a[2]) - b[2]) < kZTolerance &&
            distance_2d(a, b) <= tolerance) {
            line.closed = true;
            line.points.back() = line.points.front();
        }
        polylines.push_back(std::move(line));
    }
    return polylines;
}

std::vector<ContourPoint> simplify_contour_douglas_peucker(const std::vector<ContourPoint>& points, bool ring,
                                                           float tolerance)
{
    // The negated comparison also catches a NaN tolerance.
    if (points.size() <= 3 || !(tolerance > 0.0f))
        return points;
    const std::vector<ContourPoint> prepared = prepare_ring(points, ring);
    if (prepared.size() <= 2)
        return points;
    std::vector<std::uint8_t> keep(prepared.size(), 0);
    // The two anchors survive at any tolerance. In a ring A B C D A they are A and D, because the
    // closing A has been taken off.
    keep.front() = 1;
    keep.back() = 1;
    douglas_peucker_keep(prepared, 0, prepared.size() - 1, tolerance, keep);
    std::vector<ContourPoint> out;
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (keep[i])
            out.push_back(prepared[i]);
    // A ring reduced to two points gets no closing point; the smoothing functions return such a
    // pair unchanged.
    if (ring && out.size() > 2)
        out.push_back(out.front());
    return out;
}

// Corner cutting: each side is replaced by its points at one and three quarters, so x from 0 to 4
// gives 1 and 3. An open line of n points becomes 2n, a ring of n distinct points 2n + 1 with its
// closing point. Height is copied from the side's first point.
std::vector<ContourPoint> smooth_contour_chaikin(const std::vector<ContourPoint>& points, bool ring)
{
    if (points.size() <= 2)
        return points;
    const std::vector<ContourPoint> p = prepare_ring(points, ring);
    const std::size_t n = p.size();
    std::vector<ContourPoint> out;
    out.reserve(2 * n + 2);
    if (!ring)
        out.push_back(p.front());
    // A ring has one side more, from the last point back to the first, which the modulo below
    // reaches.
    const std::size_t pairs = ring ? n : n - 1;
    for (std::size_t i = 0; i < pairs; ++i) {
        const ContourPoint& a = p[i];
        const ContourPoint& b = p[(i + 1) % n];
        out.push_back({0.75f * a[0] + 0.25f * b[0], 0.75f * a[1] + 0.25f * b[1], a[2]});
        out.push_back({0.25f * a[0] + 0.75f * b[0], 0.25f * a[1] + 0.75f * b[1], a[2]});
    }
    if (ring)
        out.push_back(out.front());
    else
        out.push_back(p.back());
    return out;
}

std::vector<ContourPoint> smooth_contour_moving_average(const std::vector<ContourPoint>& points, bool ring,
                                                        int half_width)
{
    if (points.size() < 3 || half_width <= 0)
        return points;
    const std::vector<ContourPoint> p = prepare_ring(points, ring);
    const std::int64_t n = static_cast<std::int64_t>(p.size());
    // Sums read p and results go to out, so points already smoothed do not affect later ones. The
    // copy also supplies the heights and the fixed ends of an open line.
    std::vector<ContourPoint> out = p;
    const std::int64_t w = half_width;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!ring && (i == 0 || i == n - 1))
            continue;
        double sx = 0.0, sy = 0.0;
        for (std::int64_t k = i - w; k <= i + w; ++k) {
            // A ring wraps, with the second modulo turning negatives positive: k = -1 with n = 5
            // gives 4. An open line repeats its end point instead: for i = 1 and w = 2 the indices
            // are 0, 0, 1, 2, 3, so the divisor stays 2w + 1.
            const std::int64_t j = ring ? ((k % n) + n) % n : std::clamp<std::int64_t>(k, 0, n - 1);
            sx += p[static_cast<std::size_t>(j)][0];
            sy += p[static_cast<std::size_t>(j)][1];
        }
        const double count = static_cast<double>(2 * w + 1);
        out[static_cast<std::size_t>(i)][0] = static_cast<float>(sx / count);
        out[static_cast<std::size_t>(i)][1] = static_cast<float>(sy / count);
    }
    if (ring && !out.empty())
        out.push_back(out.front());
    return out;
}

std::vector<ContourPoint> smooth_contour_weighted(const std::vector<ContourPoint>& points, bool ring)
{
    if (points.size() <= 3)
        return smooth_contour_moving_average(points, ring, 1);
    const std::vector<ContourPoint> p = prepare_ring(points, ring);
    const std::size_t n = p.size();
    std::vector<ContourPoint> out = p;
    for (std::size_t i = 0; i < n; ++i) {
        if (!ring && (i == 0 || i == n - 1))
            continue;
        // Adding n first keeps the unsigned index from wrapping below zero at i = 0.
        const ContourPoint& a = p[(i + n - 1) % n];
        const ContourPoint& b = p[i];
        const ContourPoint& c = p[(i + 1) % n];
        // Weights 1, 4, 1: x values 0, 3, 0 move the middle to 2, where a plain three-point
        // average would give 1.
        out[i][0] = (a[0] + 4.0f * b[0] + c[0]) / 6.0f;
        out[i][1] = (a[1] + 4.0f * b[1] + c[1]) / 6.0f;
    }
    if (ring)
        out.push_back(out.front());
    return out;
}

// The order matters: length is judged on the joined line before simplifying can shorten it, and
// smoothing comes last so that simplifying does not remove the points it adds.
std::vector<ContourSegment> build_contour_lines(const std::vector<ContourSegment>& segments,
                                                const ContourParams& params, float join_tolerance)
{
    std::vector<ContourSegment> out;
    if (segments.empty())
        return out;
    const std::vector<ContourPolyline> lines =
        join_contour_segments(segments, std::max(join_tolerance, kMinJoinTolerance));
    // A count of zero still gives one pass; params.smooth is the switch. The upper bound limits
    // growth: eight corner-cutting passes turn an open line of 10 points into 2560.
    const int iterations = std::clamp(params.smoothing_iterations, 1, 8);
    const int window = std::clamp(params.smoothing_window, 1, 8);
    for (const ContourPolyline& line : lines) {
        if (line.points.size() < 2)
            continue;
        std::vector<ContourPoint> points = line.points;
        if (params.filter_short_lines && params.min_line_length > 0.0f) {
            double length = 0.0;
            // Plan length, including a ring's closing side because its first point is repeated. A
            // line of exactly the minimum length stays.
            for (std::size_t i = 1; i < points.size(); ++i)
                length += distance_2d(points[i - 1], points[i]);
            if (static_cast<double>(params.min_line_length) > length)
                continue;
        }
        if (params.simplify && params.simplify_tolerance > 0.0f)
            points = simplify_contour_douglas_peucker(points, line.closed, params.simplify_tolerance);
        if (params.smooth) {
            // Without keep_rings_closed a closed line is smoothed as an open one: its coinciding
            // ends stay put, so it still meets itself but keeps its corner there.
            const bool ring = line.closed && params.keep_rings_closed;
            for (int pass = 0; pass < iterations; ++pass) {
                switch (params.smoothing_method) {
                case 0: points = smooth_contour_chaikin(points, ring); break;
                case 1: points = smooth_contour_moving_average(points, ring, window); break;
                case 2: points = smooth_contour_weighted(points, ring); break;
                default: break;
                }
            }
        }
        // All output takes the line's level as height, and n points give n - 1 segments.
        // Consecutive segments share identical end points, whatever smoothing did.
        const float z = line.elevation;
        for (std::size_t i = 1; i < points.size(); ++i)
            out.push_back({points[i - 1][0], points[i - 1][1], z, points[i][0], points[i][1], z, z});
    }
    return out;
}

} // namespace tarvik
