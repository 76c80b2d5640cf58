/*
 * Builds, stores, checks and queries a quadtree index that tells which runs of point numbers in a
 * LAS/LAZ file hold the points of an area. Points go in file order through LaxIndexBuilder, which
 * files them under leaf cells and then thins the result into a LaxIndex; that index writes itself
 * to a sidecar, reads one back, or answers a rectangle with joined intervals. The tree's geometry
 * is shared by both directions: a point descends to a leaf number, and a cell number unfolds to
 * the same bounds. The free functions at the end decide whether a sidecar matches its source and
 * replace it through a temporary file and a rename.
 */
#include "pointcloud/lax_index.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>

#include "pointcloud/las/las_messages.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/source_index_place.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Cell indices are signed 32-bit numbers in the file: level 15 is the deepest
// whose cells all fit.
constexpr std::uint32_t kMaxLevels = 15;
constexpr std::uint32_t kPrepareThreshold = 1000;
// Sibling cells that together hold at least this many points are left apart by complete(), however
// few intervals a join would save.
constexpr std::uint32_t kCompleteMinimumPoints = 100000;
// Negative, so complete() takes it as an average per cell: an index of 3 cells may keep 60
// intervals in total, spread unevenly among them.
constexpr std::int32_t kCompleteMaximumIntervals = -20;
// Equals the fixed part that write() puts out before the first cell: 8 bytes for LASX, 8 for LASS,
// 36 for LASQ and 12 for LASV.
constexpr std::uint64_t kMinimumSidecarBytes = 64;

constexpr const char* kBuildingText = "Building .lax";
constexpr const char* kCancelledText = "LAX build cancelled.";

// Copies the value's bytes in the machine's own order, so the little-endian layout relies on a
// little-endian machine.
void put_u32(std::string& bytes, std::uint32_t v) {
    char raw[4];
    std::memcpy(raw, &v, 4);
    bytes.append(raw, 4);
}
void put_f32(std::string& bytes, float v) {
    char raw[4];
    std::memcpy(raw, &v, 4);
    bytes.append(raw, 4);
}

// Bounds-checked reader over a byte buffer it only refers to, so the buffer must outlive it. A
// failed tag() or get() leaves the position where it was, and the position never passes the end,
// which keeps the subtraction in left() from wrapping.
class ByteCursor {
public:
    explicit ByteCursor(const std::vector<char>& bytes) : bytes_(bytes) {}
    bool tag(const char* four) {
        if (left() < 4 || std::memcmp(bytes_.data() + at_, four, 4) != 0)
            return false;
        at_ += 4;
        return true;
    }
    template <typename T>
    bool get(T& v) {
        if (left() < sizeof(T))
            return false;
        // Fields follow one another without padding and may sit at unaligned addresses, so the
        // value is copied out instead of read through a cast pointer. T must be trivially
        // copyable.
        std::memcpy(&v, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    const std::vector<char>& bytes_;
    std::size_t at_ = 0;
};

// Sorts intervals and joins those that overlap or lie at most `gap` points apart.
std::vector<LaxInterval> join_intervals(std::vector<LaxInterval> intervals, std::uint64_t gap) {
    // Once sorted by start, an interval can only join the last one put out, so a single pass is
    // enough.
    std::sort(intervals.begin(), intervals.end(),
              [](const LaxInterval& a, const LaxInterval& b) { return a.first < b.first; });
    std::vector<LaxInterval> out;
    out.reserve(intervals.size());
    for (const LaxInterval& iv : intervals) {
        // The sum is taken in 64 bits because last + gap could wrap in 32. With gap 1, 0-4 and 5-9
        // become 0-9, while 0-4 and 6-9 stay apart since 5 < 6. The maximum matters when the next
        // interval lies inside the previous one, as 2-3 does in 0-9.
        if (!out.empty() && static_cast<std::uint64_t>(out.back().last) + gap >= iv.first)
            out.back().last = std::max(out.back().last, iv.last);
        else
            out.push_back(iv);
    }
    return out;
}

// Deletes the file at `path` when the scope ends, whichever return is taken; an empty path disarms
// it. The error_code form of remove keeps a failed deletion from throwing out of the destructor.
struct TemporaryFileGuard {
    fs::path path;
    ~TemporaryFileGuard() {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

} // namespace

// Gives 0, 1, 5, 21 for levels 0 to 3. Level 15 ends just below lax_level_offset(16) = 1431655765,
// which fits a signed 32-bit index; level 16 would run up to 5726623060 and not fit. The offset of
// level + 1 also serves as the exclusive end of a level.
std::uint64_t lax_level_offset(std::uint32_t level) {
    // 1 + 4 + ... + 4^(level-1)
    return ((std::uint64_t{1} << (2 * level)) - 1) / 3;
}

// ---------------------------------------------------------------------------
// Quadtree

bool LaxQuadtree::setup(double bb_min_x, double bb_max_x, double bb_min_y, double bb_max_y, float cell_size) {
    // The test on cell_size is written as a negated comparison so that NaN fails it too. A box of
    // zero width or height is accepted and still gets one whole cell from the snapping below.
    if (!std::isfinite(bb_min_x) || !std::isfinite(bb_max_x) || !std::isfinite(bb_min_y) ||
        !std::isfinite(bb_max_y) || bb_max_x < bb_min_x || bb_max_y < bb_min_y || !(cell_size > 0.0f) ||
        !std::isfinite(cell_size))
        return false;
    double cs = cell_size;
    for (;;) {
        // The upper edge is floor + 1 cells, not a ceiling, so a maximum lying exactly on a cell
        // border still falls inside a cell. With cells of 10, x from 3 to 47 snaps to 0..50 and y
        // from 0 to 22 snaps to 0..30.
        const double x0 = std::floor(bb_min_x / cs) * cs;
        const double x1 = (std::floor(bb_max_x / cs) + 1.0) * cs;
        const double y0 = std::floor(bb_min_y / cs) * cs;
        const double y1 = (std::floor(bb_max_y / cs) + 1.0) * cs;
        // The longer side decides the depth, as the tree is square. In the example 5 by 3 cells
        // need a side of 8, so l becomes 3.
        const double cells = std::max(std::round((x1 - x0) / cs), std::round((y1 - y0) / cs));
        std::uint32_t l = 0;
        while (l <= kMaxLevels && static_cast<double>(std::uint64_t{1} << l) < cells)
            ++l;
        if (l > kMaxLevels) {
            // Too fine a leaf for the extent: coarser leaves keep the indices in range.
            cs *= 2.0;
            continue;
        }
        const double side = static_cast<double>(std::uint64_t{1} << l);
        const double cx = std::round((x1 - x0) / cs);
        const double cy = std::round((y1 - y0) / cs);
        // Spare cells are split between both sides, the odd one going to the upper side. For 5 by
        // 3 cells in a side of 8 the padding is 1 and 2, which gives x -10..70 and y -20..60, both
        // 80 wide.
        const double pad_x = std::floor((side - cx) / 2.0);
        const double pad_y = std::floor((side - cy) / 2.0);
        levels = l;
        min_x = static_cast<float>(x0 - pad_x * cs);
        max_x = static_cast<float>(x0 + (side - pad_x) * cs);
        min_y = static_cast<float>(y0 - pad_y * cs);
        max_y = static_cast<float>(y0 + (side - pad_y) * cs);
        // Narrowing to float can overflow, or can round both edges to the same number: 500000000
        // and 500000001 are one float. The members are already written at this point, so a caller
        // must not use the tree after false.
        return std::isfinite(min_x) && std::isfinite(max_x) && std::isfinite(min_y) && std::isfinite(max_y) &&
               min_x < max_x && min_y < max_y;
    }
}

// Halves the box once per level and appends two bits for the half taken. Nothing is compared with
// the outer edges, which is why a point outside ends in a border leaf. Example with 2 levels over
// 0..8: the point (5, 1) takes quadrant 1, then 0, giving 4 within the level and 5 + 4 = 9
// overall.
std::int32_t LaxQuadtree::leaf_index(double x, double y) const {
    double x0 = min_x, x1 = max_x, y0 = min_y, y1 = max_y;
    std::uint64_t index = 0;
    for (std::uint32_t l = 0; l < levels; ++l) {
        index <<= 2;
        const double mx = (x0 + x1) / 2.0;
        const double my = (y0 + y1) / 2.0;
        // A point exactly on a dividing line goes to the east, and likewise to the north below, so
        // it belongs to one leaf only.
        if (x < mx) {
            x1 = mx;
        } else {
            x0 = mx;
            index |= 1;
        }
        if (y < my) {
            y1 = my;
        } else {
            y0 = my;
            index |= 2;
        }
    }
    return static_cast<std::int32_t>(lax_level_offset(levels) + index);
}

bool LaxQuadtree::cell_bounds(std::int32_t cell, double& cmin_x, double& cmin_y, double& cmax_x,
                              double& cmax_y) const {
    // Undoes leaf_index: first finds the level whose number range holds the cell, then replays the
    // quadrant bits from the coarsest down. Cell 9 in a 2-level tree over 0..8 lies in level 2 at
    // position 4, so its quadrants are 1 and 0 and its bounds x 4..6, y 0..2.
    if (cell < 0)
        return false;
    const std::uint64_t index = static_cast<std::uint64_t>(cell);
    std::uint32_t level = 0;
    // Stops at levels + 1 at the latest, which marks an index past the deepest level.
    while (level <= levels && index >= lax_level_offset(level + 1))
        ++level;
    if (level > levels)
        return false;
    const std::uint64_t in_level = index - lax_level_offset(level);
    cmin_x = min_x;
    cmax_x = max_x;
    cmin_y = min_y;
    cmax_y = max_y;
    for (std::uint32_t l = level; l-- > 0;) {
        const std::uint64_t quadrant = (in_level >> (2 * l)) & 3;
        // The midpoints are computed in double from the same float bounds as in leaf_index, so
        // both methods split at identical coordinates.
        const double mx = (cmin_x + cmax_x) / 2.0;
        const double my = (cmin_y + cmax_y) / 2.0;
        if (quadrant & 1)
            cmin_x = mx;
        else
            cmax_x = mx;
        if (quadrant & 2)
            cmin_y = my;
        else
            cmax_y = my;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Index file

bool LaxIndex::read(const fs::path& path, std::string& error) {
    // Everything is parsed into locals and assigned to the members at the very end, so a failed
    // read leaves the index as it was.
    if (!check_regular_input(path, &error))
        return false;
    // Opened at the end so that tellg gives the size, which is checked before a buffer of that
    // size is allocated.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "Could not open the .lax sidecar.";
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || !check_allocation(static_cast<std::uint64_t>(size), "the .lax sidecar", &error))
        return false;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        error = "Could not read the .lax sidecar.";
        return false;
    }
    ByteCursor c(bytes);
    std::uint32_t version = 0, type = 0, level_index = 0, implicit_levels = 0;
    LaxQuadtree tree;
    if (!c.tag("LASX") || !c.get(version) || !c.tag("LASS") || !c.get(type) || !c.tag("LASQ") || !c.get(version) ||
        !c.get(tree.levels) || !c.get(level_index) || !c.get(implicit_levels) || !c.get(tree.min_x) ||
        !c.get(tree.max_x) || !c.get(tree.min_y) || !c.get(tree.max_y)) {
        error = "The .lax sidecar does not start with a quadtree index header.";
        return false;
    }
    // The depth limit must hold before cell_limit is computed, since lax_level_offset shifts by
    // twice the level. The negated comparisons turn away a box without any width or height.
    if (type != 0 || tree.levels > kMaxLevels || level_index != 0 || !std::isfinite(tree.min_x) ||
        !std::isfinite(tree.max_x) || !std::isfinite(tree.min_y) || !std::isfinite(tree.max_y) ||
        !(tree.min_x < tree.max_x) || !(tree.min_y < tree.max_y)) {
        error = "The .lax sidecar describes an unsupported or empty quadtree.";
        return false;
    }
    std::int32_t cell_count = 0;
    if (!c.tag("LASV") || !c.get(version) || !c.get(cell_count) || cell_count < 0) {
        error = "The .lax sidecar has no interval table.";
        return false;
    }
    // One past the last cell of the deepest level, so cells of any level are accepted: a tree of 2
    // levels allows the indices 0 to 20.
    const std::uint64_t cell_limit = lax_level_offset(tree.levels + 1);
    std::vector<LaxCell> read_cells;
    // Each cell takes at least 12 bytes, so the count cannot ask for more than the file holds.
    if (static_cast<std::uint64_t>(cell_count) > c.left() / 12) {
        error = "The .lax sidecar is truncated.";
        return false;
    }
    read_cells.reserve(static_cast<std::size_t>(cell_count));
    for (std::int32_t k = 0; k < cell_count; ++k) {
        LaxCell cell;
        std::uint32_t intervals = 0;
        // The interval count is checked against the bytes left, 8 per interval, before the resize
        // below. A damaged count thus can't trigger a huge allocation, and the unchecked get()
        // calls in the loop can't run out of data.
        if (!c.get(cell.index) || !c.get(intervals) || !c.get(cell.point_count) ||
            static_cast<std::uint64_t>(intervals) > c.left() / 8) {
            error = "The .lax sidecar is truncated.";
            return false;
        }
        if (cell.index < 0 || static_cast<std::uint64_t>(cell.index) >= cell_limit) {
            error = "The .lax sidecar names a cell outside its quadtree.";
            return false;
        }
        cell.intervals.resize(intervals);
        for (LaxInterval& iv : cell.intervals) {
            c.get(iv.first);
            c.get(iv.last);
            // Later arithmetic such as last - first + 1 relies on this order.
            if (iv.last < iv.first) {
                error = "The .lax sidecar holds an inverted interval.";
                return false;
            }
        }
        read_cells.push_back(std::move(cell));
    }
    quadtree = tree;
    cells = std::move(read_cells);
    return true;
}

// Assembles the whole sidecar in memory and writes it in one go, in the field order that read()
// expects. An existing file at the path is truncated first, so build_lax_sidecar points this at a
// temporary name.
bool LaxIndex::write(const fs::path& path, std::string& error) const {
    std::string bytes;
    bytes.append("LASX", 4);
    put_u32(bytes, 0);
    bytes.append("LASS", 4);
    put_u32(bytes, 0);
    bytes.append("LASQ", 4);
    put_u32(bytes, 0);
    put_u32(bytes, quadtree.levels);
    put_u32(bytes, 0);
    put_u32(bytes, 0);
    put_f32(bytes, quadtree.min_x);
    put_f32(bytes, quadtree.max_x);
    put_f32(bytes, quadtree.min_y);
    put_f32(bytes, quadtree.max_y);
    bytes.append("LASV", 4);
    put_u32(bytes, 0);
    put_u32(bytes, static_cast<std::uint32_t>(cells.size()));
    for (const LaxCell& cell : cells) {
        put_u32(bytes, static_cast<std::uint32_t>(cell.index));
        put_u32(bytes, static_cast<std::uint32_t>(cell.intervals.size()));
        put_u32(bytes, cell.point_count);
        for (const LaxInterval& iv : cell.intervals) {
            put_u32(bytes, iv.first);
            put_u32(bytes, iv.last);
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "Could not create " + path.string();
        return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the disk only on close, so the stream is tested after it; a full
    // disk could otherwise go unnoticed.
    out.close();
    if (!out) {
        error = "Could not write " + path.string();
        return false;
    }
    return true;
}

// Scans the cells one by one and gathers the intervals of those that meet the rectangle. The
// result may include points outside the rectangle, and a NaN or inverted rectangle gives an empty
// list. Infinite edges are allowed and leave that side open.
std::vector<LaxInterval> LaxIndex::query_rect(double min_x, double min_y, double max_x, double max_y) const {
    std::vector<LaxInterval> work;
    if (std::isnan(min_x) || std::isnan(min_y) || std::isnan(max_x) || std::isnan(max_y) || max_x < min_x ||
        max_y < min_y)
        return work;
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const LaxCell& cell : cells) {
        double x0, y0, x1, y1;
        if (!quadtree.cell_bounds(cell.index, x0, y0, x1, y1))
            continue;
        // Points outside the stored (single precision) bounds sit in the border cells.
        if (x0 <= quadtree.min_x)
            x0 = -inf;
        if (y0 <= quadtree.min_y)
            y0 = -inf;
        if (x1 >= quadtree.max_x)
            x1 = inf;
        if (y1 >= quadtree.max_y)
            y1 = inf;
        // Edges count as meeting, so a rectangle that only touches a cell's border still takes in
        // its points.
        if (x0 <= max_x && x1 >= min_x && y0 <= max_y && y1 >= min_y)
            work.insert(work.end(), cell.intervals.begin(), cell.intervals.end());
    }
    // Neighbouring cells often hold interleaved or adjoining runs. Joining them here means a point
    // number named by several cells is returned once.
    return join_intervals(std::move(work), 1);
}

// ---------------------------------------------------------------------------
// Builder

bool LaxIndexBuilder::setup(double bb_min_x, double bb_max_x, double bb_min_y, double bb_max_y, float cell_size) {
    // Starts afresh, so a builder can be used again. The cached slot points into leaves_ and would
    // dangle after the clear.
    leaves_.clear();
    slot_by_index_.clear();
    last_slot_ = nullptr;
    last_leaf_ = -1;
    return tree_.setup(bb_min_x, bb_max_x, bb_min_y, bb_max_y, cell_size);
}

void LaxIndexBuilder::prepare(std::uint32_t threshold) { threshold_ = threshold; }

// Files one point under its leaf. Indices must arrive in ascending order, because an interval is
// extended by simply setting its end to the new index.
void LaxIndexBuilder::add(double x, double y, std::uint32_t index) {
    const std::int32_t leaf = tree_.leaf_index(x, y);
    // Leaves are found through a small map from the cell index to a slot;
    // the run of points in one cell usually hits the same slot again.
    if (last_leaf_ != leaf || last_slot_ == nullptr) {
        // The position is taken before the new cell is appended, so it is exactly where that cell
        // will land.
        auto [it, inserted] = slot_by_index_.try_emplace(leaf, leaves_.size());
        if (inserted) {
            LaxCell cell;
            cell.index = leaf;
            // Growth may move the cells; the cached pointer is taken after it.
            leaves_.push_back(std::move(cell));
        }
        last_leaf_ = leaf;
        last_slot_ = &leaves_[it->second];
    }
    LaxCell& cell = *last_slot_;
    ++cell.point_count;
    // Adding 7, 8, 9 and then 12 to one leaf leaves the intervals 7-9 and 12-12. The sum is taken
    // in 64 bits so that it can't wrap.
    if (!cell.intervals.empty() && static_cast<std::uint64_t>(cell.intervals.back().last) + 1 >= index)
        cell.intervals.back().last = index;
    else
        cell.intervals.push_back(LaxInterval{index, index});
}

// Works in two passes: sparse siblings are merged upwards level by level, then the smallest gaps
// inside cells are bridged if too many intervals remain. The cells are moved out of the builder,
// which is left without points afterwards.
LaxIndex LaxIndexBuilder::complete(std::uint32_t minimum_points, std::int32_t maximum_intervals) {
    std::map<std::int32_t, LaxCell> by_index;
    for (LaxCell& cell : leaves_)
        by_index.emplace(cell.index, std::move(cell));
    leaves_.clear();
    slot_by_index_.clear();
    // Null forces the next add() to look its leaf up again, even when last_leaf_ still matches.
    last_slot_ = nullptr;

    if (minimum_points > 0) {
        // Runs from the deepest level upwards, so a parent made in one round can be merged with
        // its own siblings in the next. A tree of level 0 has nothing to merge and skips the loop.
        for (std::uint32_t level = tree_.levels; level >= 1; --level) {
            const std::uint64_t first = lax_level_offset(level);
            const std::uint64_t end = lax_level_offset(level + 1);
            // The groups are collected before by_index changes, so the merges below don't disturb
            // the scan.
            std::map<std::uint64_t, std::vector<std::int32_t>> groups; // parent in-level index -> children
            for (const auto& [index, cell] : by_index) {
                (void)cell;
                const std::uint64_t u = static_cast<std::uint64_t>(index);
                // Dropping the two lowest bits gives the parent's place in its level: cell 9 of
                // level 2 is 4 within the level, and 4 >> 2 = 1 names cell 1 + 1 = 2 of level 1.
                if (u >= first && u < end)
                    groups[(u - first) >> 2].push_back(index);
            }
            for (const auto& [parent, children] : groups) {
                std::uint64_t points = 0;
                std::size_t most_intervals = 0;
                std::vector<LaxInterval> all;
                for (std::int32_t child : children) {
                    const LaxCell& c = by_index[child];
                    points += c.point_count;
                    most_intervals = std::max(most_intervals, c.intervals.size());
                    all.insert(all.end(), c.intervals.begin(), c.intervals.end());
                }
                if (points >= minimum_points)
                    continue;
                // Children with 0-9, 20-29 and with 10-19, 30-39 join to the single run 0-39,
                // fewer than the 2 of either child, so they merge. Children with 0-9 and 50-59
                // would need 2 runs where each has 1, so they stay apart.
                std::vector<LaxInterval> joined = join_intervals(std::move(all), 1);
                // Join only siblings whose points already lie in the same
                // stretches of the file: the parent then costs no more seeks
                // than the most scattered child alone. Otherwise a query of
                // one child would read all four. A lone child gains nothing
                // from a larger cell either.
                if (children.size() < 2 || joined.size() > most_intervals)
                    continue;
                LaxCell merged;
                merged.index = static_cast<std::int32_t>(lax_level_offset(level - 1) + parent);
                // The cast can't lose anything: the total was found to be below minimum_points,
                // itself a 32-bit number.
                merged.point_count = static_cast<std::uint32_t>(points);
                merged.intervals = std::move(joined);
                // The children must go once the parent stands for them, or their points would be
                // counted twice. The parent's number can't be taken yet, as points enter only at
                // the deepest level and a higher cell arises only here.
                for (std::int32_t child : children)
                    by_index.erase(child);
                by_index.emplace(merged.index, std::move(merged));
            }
        }
    }

    LaxIndex index;
    index.quadtree = tree_;
    // The map hands the cells over in ascending index order, which is also the order they are
    // written in.
    for (auto& [key, cell] : by_index) {
        (void)key;
        index.cells.push_back(std::move(cell));
    }

    std::uint64_t total = 0;
    for (const LaxCell& cell : index.cells)
        total += cell.intervals.size();
    // The negative form is widened to 64 bits before the sign is changed, so even the smallest
    // 32-bit value can be negated.
    const std::uint64_t limit = maximum_intervals < 0
                                    ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(maximum_intervals)) *
                                          index.cells.size()
                                    : static_cast<std::uint64_t>(maximum_intervals);
    // A maximum of 0 turns the bound off instead of asking for no intervals.
    if (maximum_intervals != 0 && total > limit) {
        // Bridge the smallest gaps first: each costs the fewest extra points read.
        struct Gap {
            std::uint32_t size;
            std::uint32_t cell;
            std::uint32_t position;
        };
        std::vector<Gap> gaps;
        for (std::uint32_t c = 0; c < index.cells.size(); ++c) {
            const auto& iv = index.cells[c].intervals;
            // Position k names the gap between intervals k - 1 and k, so position 0 is never
            // marked.
            for (std::uint32_t k = 1; k < iv.size(); ++k)
                gaps.push_back(Gap{iv[k].first - iv[k - 1].last, c, k});
        }
        // Each bridge removes one interval, so the surplus is the number needed: 75 intervals
        // against a limit of 60 take 15. It is capped by the gaps there are, since a cell can't go
        // below one interval.
        const std::uint64_t bridges = std::min<std::uint64_t>(total - limit, gaps.size());
        // Only the set of smallest gaps matters, not their order, so a partition does instead of a
        // full sort.
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(bridges), gaps.end(),
                         [](const Gap& a, const Gap& b) { return a.size < b.size; });
        std::vector<std::vector<bool>> bridged(index.cells.size());
        for (std::uint32_t c = 0; c < index.cells.size(); ++c)
            bridged[c].assign(index.cells[c].intervals.size(), false);
        for (std::uint64_t g = 0; g < bridges; ++g)
            bridged[gaps[g].cell][gaps[g].position] = true;
        for (std::uint32_t c = 0; c < index.cells.size(); ++c) {
            auto& iv = index.cells[c].intervals;
            std::vector<LaxInterval> out;
            out.reserve(iv.size());
            // With the gap before 10-14 marked, 0-4, 10-14, 100-104 becomes 0-14, 100-104. The
            // bridged interval now names points of other cells too, while point_count keeps the
            // cell's own number.
            for (std::uint32_t k = 0; k < iv.size(); ++k) {
                if (k > 0 && bridged[c][k])
                    out.back().last = iv[k].last;
                else
                    out.push_back(iv[k]);
            }
            iv = std::move(out);
        }
    }
    return index;
}

// ---------------------------------------------------------------------------
// Sidecar rules

bool lax_tree_fits_header(const LaxQuadtree& tree, const las::LasHeader& header, std::string* reason) {
    // The stored bounds are floats: allow their rounding and one coordinate step.
    const double magnitude = std::max({std::fabs(header.min_x), std::fabs(header.max_x), std::fabs(header.min_y),
                                       std::fabs(header.max_y)});
    // For coordinates around 500000 the float part is about 0.24; a scale of 0.01 raises the
    // tolerance to about 0.25.
    const double tolerance = 4.0 * magnitude * std::numeric_limits<float>::epsilon() +
                             std::max(std::fabs(header.scale_x), std::fabs(header.scale_y));
    const double side = std::max(static_cast<double>(tree.max_x) - tree.min_x,
                                 static_cast<double>(tree.max_y) - tree.min_y);
    // Recovers the leaf size from the side and the depth, as the sidecar doesn't store it: a side
    // of 80 with 3 levels gives 10. The depth is capped in case the tree didn't come through
    // read().
    const double leaf = side / std::ldexp(1.0, static_cast<int>(std::min(tree.levels, kMaxLevels)));
    const double extent = std::max(header.max_x - header.min_x, header.max_y - header.min_y);
    const bool holds = tree.min_x <= header.min_x + tolerance && tree.max_x >= header.max_x - tolerance &&
                       tree.min_y <= header.min_y + tolerance && tree.max_y >= header.max_y - tolerance;
    // A tree is laid square over the header's box, snapped to whole leaves and
    // grown to a power of two leaves per side: never more than twice the
    // box's longer side plus two leaves on each side.
    const bool snug = side <= 2.0 * extent + 4.0 * leaf + 2.0 * tolerance;
    if (holds && snug)
        return true;
    if (reason)
        *reason = "The .lax quadtree covers x " + format_number(tree.min_x) + " to " + format_number(tree.max_x) +
                  ", y " + format_number(tree.min_y) + " to " + format_number(tree.max_y) +
                  ", which does not fit the file's bounds (x " + format_number(header.min_x) + " to " +
                  format_number(header.max_x) + ", y " + format_number(header.min_y) + " to " +
                  format_number(header.max_y) + "): the index belongs to other data or is damaged.";
    return false;
}

bool lax_cells_fit_point_count(const LaxIndex& index, std::uint64_t point_count, std::string* reason) {
    // Every point lies in exactly one cell, and a cell's intervals name points
    // of this file only: an index of other data, or one whose table lost
    // cells, would make rectangle reads miss points or read past the end.
    std::uint64_t counted = 0;
    for (const LaxCell& cell : index.cells) {
        counted += cell.point_count;
        std::uint64_t covered = 0;
        for (const LaxInterval& iv : cell.intervals) {
            if (static_cast<std::uint64_t>(iv.last) >= point_count) {
                if (reason)
                    *reason = "The .lax sidecar names point " + std::to_string(iv.last) + " but the file holds " +
                              std::to_string(point_count) + " points: the index belongs to other data or is damaged.";
                return false;
            }
            // Both ends are included, hence the + 1; last must not lie before first, which read()
            // has made sure of for a loaded index.
            covered += static_cast<std::uint64_t>(iv.last) - iv.first + 1;
        }
        // Only too few covered points is an error. More is normal, because bridged gaps take in
        // points of other cells.
        if (covered < cell.point_count) {
            if (reason)
                *reason = "A cell of the .lax sidecar counts " + std::to_string(cell.point_count) +
                          " points but its intervals hold " + std::to_string(covered) + ": the index is damaged.";
            return false;
        }
    }
    if (counted == point_count)
        return true;
    if (reason)
        *reason = "The cells of the .lax sidecar hold " + std::to_string(counted) + " points but the file holds " +
                  std::to_string(point_count) + ": the index belongs to other data or is damaged.";
    return false;
}

fs::path lax_path(const fs::path& source) {
    return source_index_file(source, ".lax");
}

bool check_lax_sidecar_target(const fs::path& sidecar, std::string* error) {
    std::error_code ec;
    // symlink_status looks at the link itself, not at its target, so a link to a regular file is
    // still refused. A path whose status can't be read passes, as only a known other type is
    // turned down here.
    const fs::file_status own = fs::symlink_status(sidecar, ec);
    if (ec || own.type() == fs::file_type::not_found || own.type() == fs::file_type::regular)
        return true;
    const std::string kind = own.type() == fs::file_type::symlink ? "symbolic link" : special_file_kind(sidecar);
    if (error)
        *error = "The .lax sidecar " + sidecar.string() + " is a " + (kind.empty() ? "special file" : kind) +
                 ", not a regular file; it is not replaced.";
    return false;
}

bool check_lax_sidecar(const fs::path& source, std::string* reason, LaxIndex* index) {
    auto fail = [&](const std::string& message) {
        if (reason)
            *reason = message;
        return false;
    };
    // The checks run from cheap to costly: existence, file type, size and times come first, and
    // only then is the whole sidecar loaded and compared with the source's header.
    if (!fs::exists(source))
        return fail("Source LAS/LAZ does not exist.");
    // An index is worth nothing for a source that cannot be read.
    std::string unreadable;
    if (!check_regular_input(source, &unreadable))
        return fail(unreadable);
    // Opening a throwaway stream tests for read access, and errno is used at once, before another
    // call can change it.
    if (!std::ifstream(source, std::ios::binary))
        return fail("Source LAS/LAZ " + source.string() + " cannot be read: " + std::strerror(errno));
    const fs::path sidecar = lax_path(source);
    if (!fs::exists(sidecar))
        return fail("LAX sidecar is missing.");
    if (std::string not_regular; !check_regular_input(sidecar, &not_regular))
        return fail(not_regular);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(sidecar, ec);
    if (ec)
        return fail(ec.message());
    if (size < kMinimumSidecarBytes)
        return fail("LAX sidecar is too small.");
    const auto sidecar_time = fs::last_write_time(sidecar, ec);
    if (ec)
        return fail(ec.message());
    const auto source_time = fs::last_write_time(source, ec);
    if (ec)
        return fail(ec.message());
    // Files copied together (an archive unpacked, a folder copied) get times a
    // hair apart in whatever order they were written; only a sidecar a whole
    // second older than its source was made before the source last changed.
    if (source_time - sidecar_time >= std::chrono::seconds(1))
        return fail("LAX sidecar is older than the source LAS/LAZ.");
    LaxIndex loaded;
    std::string message;
    if (!loaded.read(sidecar, message))
        return fail(las::kMsgLaxUnreadable);
    // A source whose header cannot be read reports its own fault when it is
    // opened; the sidecar is judged against the header only where there is one.
    las::LasHeader header;
    // Two separate comparisons: the bounds catch an index laid over another area, and the counts
    // catch one over the same area but with different points.
    if (las::read_las_header_block(source, header, nullptr, nullptr)) {
        if (!lax_tree_fits_header(loaded.quadtree, header, &message))
            return fail(message);
        if (!lax_cells_fit_point_count(loaded, header.point_count(), &message))
            return fail(message);
    }
    // Handed over only after the last check, so on failure the caller's index stays untouched.
    if (index)
        *index = std::move(loaded);
    if (reason)
        reason->clear();
    return true;
}

bool build_lax_sidecar(const fs::path& source, double cell_size, std::string& error,
                       const IndexBuildProgress& progress) {
    error.clear();
    if (!fs::exists(source)) {
        error = "Source LAS/LAZ does not exist: " + source.string();
        return false;
    }
    const fs::path final_sidecar = lax_path(source);
    // Comes before anything is removed or built, so a path that must not be replaced costs no pass
    // over the points.
    if (!check_lax_sidecar_target(final_sidecar, &error))
        return false;
    // An invalid sidecar goes first, as nothing can use it. A valid one stays
    // until the new one replaces it by a rename: a build that fails or is
    // killed half-way must not leave a source that had a good index without one.
    if (fs::exists(final_sidecar) && !check_lax_sidecar(source, nullptr)) {
        std::error_code ec;
        fs::remove(final_sidecar, ec);
        if (ec) {
            error = "Could not remove invalid LAX sidecar before rebuilding: " + ec.message();
            return false;
        }
    }

    las::LasReader reader;
    if (!reader.open_reader(source)) {
        const std::string& cause = reader.get_error();
        error = std::string(las::kMsgLaxOpenSourceFailed) + (cause.empty() ? "" : " " + cause);
        return false;
    }
    const las::LasHeader& h = reader.header();
    const std::uint64_t n = h.point_count();
    if (n == 0) {
        error = "Cannot build .lax for an empty point cloud.";
        return false;
    }
    // The sidecar stores point indices as 32-bit numbers.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        error = "Cannot build .lax for more than 4294967295 points.";
        return false;
    }
    LaxIndexBuilder builder;
    // Cells are at least 1 unit wide: 0.25 becomes 1, and so do NaN and infinity. setup() may
    // still widen them for a large extent.
    const double leaf = std::isfinite(cell_size) ? std::max(cell_size, 1.0) : 1.0;
    if (!builder.setup(h.min_x, h.max_x, h.min_y, h.max_y, static_cast<float>(leaf))) {
        error = "Could not initialize LAX quadtree.";
        return false;
    }
    builder.prepare(kPrepareThreshold);
    // Reports about a hundred times for large files: a million points give a step of 10000. Below
    // 200 points the step is 1, which also keeps the modulo below from dividing by zero.
    const std::uint64_t step = std::max<std::uint64_t>(n / 100, 1);
    if (progress && !progress(0.0, kBuildingText)) {
        error = kCancelledText;
        return false;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!reader.read_point()) {
            error = std::string(las::kMsgLaxReadFailurePrefix) + std::to_string(i) + ".";
            return false;
        }
        const las::LasPoint& p = reader.point();
        // Stored coordinates are scaled integers. The cells must be chosen by real coordinates,
        // the same units as the header's bounds that laid the tree.
        const double x = static_cast<double>(p.x) * h.scale_x + h.offset_x;
        const double y = static_cast<double>(p.y) * h.scale_y + h.offset_y;
        if (!std::isfinite(x) || !std::isfinite(y)) {
            error = "Non-finite XY coordinate while building .lax at point " + std::to_string(i) + ".";
            return false;
        }
        // The loop counter is the point's number in the file, and the limit checked above makes it
        // fit in 32 bits.
        builder.add(x, y, static_cast<std::uint32_t>(i));
        if (progress && i % step == 0 &&
            !progress(static_cast<double>(i) / static_cast<double>(n), kBuildingText)) {
            error = kCancelledText;
            return false;
        }
    }
    reader.close_reader();
    const LaxIndex index = builder.complete(kCompleteMinimumPoints, kCompleteMaximumIntervals);

    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    // The source's extension is put back on purpose. lax_path replaces the extension, and without
    // one the ".tarvik-indexing-" part would be taken for it and cut off, leaving the final
    // sidecar's own name. The clock ticks keep the names of separate builds apart.
    fs::path temporary_source = source.parent_path() /
                                (source.stem().string() + ".tarvik-indexing-" + std::to_string(ticks) +
                                 source.extension().string());
    // Set up before the write, so a partly written file is removed too when a later step fails.
    TemporaryFileGuard guard{lax_path(temporary_source)};
    std::string message;
    if (!index.write(guard.path, message)) {
        error = las::kMsgLaxWriteTemporaryFailed;
        return false;
    }
    // Reads the file back from disk, so a sidecar that can't be parsed never replaces the old one.
    LaxIndex check;
    if (!check.read(guard.path, message)) {
        error = las::kMsgLaxValidateTemporaryFailed;
        return false;
    }
    {
        // The rename replaces a valid old sidecar in one step; there is no
        // moment without one.
        std::error_code ec;
        fs::rename(guard.path, final_sidecar, ec);
        if (ec) {
            error = "Could not commit .lax sidecar: " + ec.message();
            return false;
        }
        // The file now lives under its final name, so the guard has nothing left to delete.
        guard.path.clear();
    }
    // Judges the new sidecar in place by the same rules a later reader applies, including the
    // match with the header. If it fails, the error names the reason and the file stays where it
    // is.
    if (!check_lax_sidecar(source, &error))
        return false;
    // The answer is ignored here, because the sidecar is already in place and there is nothing
    // left to cancel.
    if (progress)
        progress(1.0, "LAX index ready");
    return true;
}

bool ensure_lax_sidecar(const fs::path& source, double cell_size, std::string& error,
                        const IndexBuildProgress& progress, bool* built) {
    if (built)
        *built = false;
    error.clear();
    std::string reason;
    // Also fills `reason`, which the progress text and the removal error below both use.
    if (check_lax_sidecar(source, &reason)) {
        if (progress)
            progress(1.0, "Reusing existing .lax");
        return true;
    }
    const fs::path sidecar = lax_path(source);
    // Must come before the removal below, which would otherwise delete a link or another special
    // file at that path.
    if (!check_lax_sidecar_target(sidecar, &error))
        return false;
    const bool present = fs::exists(sidecar);
    if (present) {
        std::error_code ec;
        fs::remove(sidecar, ec);
        if (ec) {
            error = "Invalid .lax detected (" + reason + ") but it could not be removed: " + ec.message();
            return false;
        }
    }
    // A sidecar that is not there is built, not "rebuilt as invalid".
    const std::string text = reason.empty() ? std::string(kBuildingText)
                             : present      ? "Rebuilding invalid .lax: " + reason
                                            : "Building missing .lax";
    // Cancelling here comes after the removal, so the source is then left without a sidecar; the
    // one removed had already failed its check.
    if (progress && !progress(0.0, text)) {
        error = kCancelledText;
        return false;
    }
    if (!build_lax_sidecar(source, cell_size, error, progress))
        return false;
    // Set only after the build has passed its final check, so a failed or cancelled build reports
    // false.
    if (built)
        *built = true;
    return true;
}

} // namespace tarvik
