#include "canopy/tree_li2012.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

constexpr const char* kSegmentMessage = "Li et al. segmentation with lower-stem attachment";
constexpr const char* kTransferMessage = "Transferring complete tree IDs to full-resolution cloud";
// Points whose neighbour scans run side by side: at least kBatchPoints, to
// keep the workers busy between the decisions, and a fixed share of the
// cloud beyond. A batch is a thin layer of heights spread over the whole
// extent, so its scans read the cell runs of the whole cloud once; a fixed
// number of batches keeps that reading in proportion to the points, and the
// share of candidates that fall inside their own batch stays the same
// whatever the size of the cloud.
constexpr std::size_t kBatchPoints = 8192;
constexpr std::size_t kBatchesPerCloud = 64;
constexpr std::uint8_t kRoleTree = 1;

// An allocator whose new elements are left uninitialised: the large working
// arrays are then first written, page by page, by the workers that fill them
// rather than cleared beforehand on the calling thread.
template <class T>
struct LeftUninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = LeftUninitialised<U>;
    };
    LeftUninitialised() = default;
    template <class U>
    LeftUninitialised(const LeftUninitialised<U>&) noexcept
    {
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args)
    {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// A working array every element of which is written before it is read.
template <class T>
using WorkArray = std::vector<T, LeftUninitialised<T>>;
constexpr std::uint8_t kRoleStem = 2;

// max(value, floor) that also takes the floor for a value that is not a number,
// so a NaN setting behaves like the smallest allowed one instead of spreading.
float at_least(float value, float floor)
{
    return value >= floor ? value : floor;
}

bool vegetation_class(std::uint8_t c)
{
    return c == 3 || c == 4 || c == 5;
}

bool never_a_tree(std::uint8_t c)
{
    return c == 2 || c == 7 || c == 9 || c == 18;
}

std::int32_t voxel_index(float value, float voxel)
{
    const double cell = std::floor(static_cast<double>(value) / static_cast<double>(voxel));
    return static_cast<std::int32_t>(std::clamp(cell, -2147483648.0, 2147483647.0));
}

struct VoxelKey {
    std::int32_t x;
    std::int32_t y;
    std::int32_t z;
    bool operator==(const VoxelKey&) const = default;
};

struct VoxelHash {
    std::size_t operator()(const VoxelKey& k) const
    {
        std::uint64_t h = static_cast<std::uint32_t>(k.x);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.y);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.z);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The grid column or row of an offset in cells, clamped into the grid.
std::int64_t grid_index(double v, std::int64_t count)
{
    if (!(v >= 0.0)) return 0;
    if (v >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::int64_t>(v);
}

struct Candidate {
    std::uint32_t index; // input point
    std::uint8_t role;
};

// A working point in processing order, with its grid cell.
struct RankPoint {
    float x;
    float y;
    float height;
    std::int32_t col;
    std::int32_t row;
    std::uint8_t role;
};

// The neighbour grid as fixed runs: the working points of each cell lie side
// by side in processing order, so the points of a cell processed before a
// given one are a prefix of its run. The cells are laid out in square blocks,
// so a neighbour scan reads a few stretches of memory, and scans of one block
// reuse what the previous one read. Cells are a dense array of run starts
// where the extent allows it, a map of the occupied cells beyond.
class CellRuns {
public:
    static constexpr int kBlockShift = 4; // blocks of 16 x 16 cells

    CellRuns(std::int64_t cols, std::int64_t rows, std::uint64_t dense_limit)
        : cols_(cols),
          rows_(rows),
          block_cols_((cols + kBlockMask) >> kBlockShift),
          dense_(static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) <= dense_limit)
    {
    }

    // Lays the runs out for the points given in processing order by their
    // cells: each point's place in the runs and the number, counted from 0,
    // of its occupied block. Returns the count of occupied blocks.
    std::uint32_t build(const WorkArray<RankPoint>& ranked, std::vector<std::uint32_t>& slot_of,
                        std::vector<std::uint32_t>& block_of)
    {
        const std::size_t n = ranked.size();
        std::vector<std::uint32_t> cell_index(n);
        std::vector<std::uint64_t> cell_block; // block of every cell index
        if (dense_) {
            const std::uint64_t block_rows = static_cast<std::uint64_t>((rows_ + kBlockMask) >> kBlockShift);
            const std::uint64_t cells = block_rows * static_cast<std::uint64_t>(block_cols_) << (2 * kBlockShift);
            for (std::size_t i = 0; i < n; ++i) cell_index[i] = static_cast<std::uint32_t>(tiled(ranked[i].col, ranked[i].row));
            start_.assign(cells + 1, 0);
        } else {
            // Occupied cells numbered in the tiled order.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> cells; // (tiled, row-major key)
            cells.reserve(n);
            for (std::size_t i = 0; i < n; ++i) cells.emplace_back(tiled(ranked[i].col, ranked[i].row), key(ranked[i].col, ranked[i].row));
            std::sort(cells.begin(), cells.end());
            cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
            occupied_.reserve(cells.size());
            for (std::size_t c = 0; c < cells.size(); ++c) {
                occupied_.emplace(cells[c].second, static_cast<std::uint32_t>(c));
                cell_block.push_back(cells[c].first >> (2 * kBlockShift));
            }
            for (std::size_t i = 0; i < n; ++i) cell_index[i] = occupied_.find(key(ranked[i].col, ranked[i].row))->second;
            start_.assign(cells.size() + 1, 0);
        }
        for (std::size_t i = 0; i < n; ++i) ++start_[cell_index[i] + 1];
        for (std::size_t c = 0; c + 1 < start_.size(); ++c) start_[c + 1] += start_[c];
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        slot_of.resize(n);
        for (std::size_t i = 0; i < n; ++i) slot_of[i] = fill[cell_index[i]]++;

        // Occupied blocks numbered in layout order.
        std::vector<std::uint32_t> block_number;
        std::uint32_t blocks = 0;
        block_of.resize(n);
        if (dense_) {
            block_number.assign(start_.size() >> (2 * kBlockShift), UINT32_MAX);
            for (std::size_t b = 0; b < block_number.size(); ++b)
                if (start_[(b + 1) << (2 * kBlockShift)] > start_[b << (2 * kBlockShift)]) block_number[b] = blocks++;
            for (std::size_t i = 0; i < n; ++i) block_of[i] = block_number[cell_index[i] >> (2 * kBlockShift)];
        } else {
            block_number.resize(cell_block.size());
            for (std::size_t c = 0; c < cell_block.size(); ++c) {
                if (c > 0 && cell_block[c] != cell_block[c - 1]) ++blocks;
                block_number[c] = blocks;
            }
            ++blocks;
            for (std::size_t i = 0; i < n; ++i) block_of[i] = block_number[cell_index[i]];
        }
        return blocks;
    }

    // The run [begin, end) of a cell; empty when the cell holds no point.
    std::pair<std::uint32_t, std::uint32_t> run(std::int64_t col, std::int64_t row) const
    {
        if (dense_) {
            const std::uint64_t t = tiled(col, row);
            return {start_[t], start_[t + 1]};
        }
        const auto it = occupied_.find(key(col, row));
        if (it == occupied_.end()) return {0, 0};
        return {start_[it->second], start_[it->second + 1]};
    }

private:
    static constexpr std::int64_t kBlockMask = (1 << kBlockShift) - 1;

    std::uint64_t key(std::int64_t col, std::int64_t row) const
    {
        return static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(cols_) + static_cast<std::uint64_t>(col);
    }
    std::uint64_t tiled(std::int64_t col, std::int64_t row) const
    {
        const std::uint64_t block = static_cast<std::uint64_t>(row >> kBlockShift) * static_cast<std::uint64_t>(block_cols_) +
                                    static_cast<std::uint64_t>(col >> kBlockShift);
        return block << (2 * kBlockShift) | static_cast<std::uint64_t>((row & kBlockMask) << kBlockShift | (col & kBlockMask));
    }

    std::int64_t cols_;
    std::int64_t rows_;
    std::int64_t block_cols_;
    bool dense_;
    std::vector<std::uint32_t> start_;
    std::unordered_map<std::uint64_t, std::uint32_t> occupied_;
};

// A working point as the neighbour scans read it.
struct RunPoint {
    float x;
    float y;
    std::uint32_t rank;      // processing position
    std::uint32_t tree : 31; // 0 until decided, or when in no tree
    std::uint32_t tall : 1;  // at least the minimum tree height
};

// A join candidate in the order the rules choose it: the smallest squared
// distance, and among equal ones the first met when the cells are walked row
// by row, column by column, each cell from its most recently processed point.
struct JoinKey {
    double d2 = 0.0;
    std::int64_t row = 0;
    std::int64_t col = 0;
    std::int64_t rank = -1; // -1: no candidate
    bool operator<(const JoinKey& o) const
    {
        if (d2 != o.d2) return d2 < o.d2;
        if (row != o.row) return row < o.row;
        if (col != o.col) return col < o.col;
        return rank > o.rank;
    }
};

// A join candidate processed in the same batch as the point that found it:
// whether it carries a tree is known only once the batch is decided in order.
struct Pending {
    std::uint32_t rank; // the candidate's processing position
    JoinKey key;
};

// Heights of the candidates as keys that sort like the heights, highest
// first: every candidate height is a positive finite number, whose bits
// order as the value does.
std::uint32_t descending_height_key(float h)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &h, sizeof bits);
    return ~bits;
}

// Slots 0..n-1 by descending height, equal heights in slot order: a stable
// radix sort on the height keys, each pass counted and scattered by the
// workers in fixed stretches, the stretches in order.
WorkArray<std::int32_t> order_by_height(const WorkArray<float>& heights, int workers)
{
    const std::size_t n = heights.size();
    const std::size_t stretches = fixed_stretch_count(n, 16384, workers);
    const auto per_stretch = [&](auto&& body) { for_each_stretch(n, stretches, workers, body); };
    // Key and slot side by side, so each pass reads and writes in sequence.
    WorkArray<std::uint64_t> items(n), scratch(n);
    per_stretch([&](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            items[i] = static_cast<std::uint64_t>(descending_height_key(heights[i])) << 32 | static_cast<std::uint64_t>(i);
    });
    std::vector<std::array<std::size_t, 256>> counts(stretches);
    for (int shift = 32; shift < 64; shift += 8) {
        per_stretch([&](std::size_t k, std::size_t from, std::size_t to) {
            counts[k].fill(0);
            for (std::size_t i = from; i < to; ++i) ++counts[k][(items[i] >> shift) & 0xFFu];
        });
        std::size_t at = 0;
        bool one_digit = false;
        for (std::size_t digit = 0; digit < 256; ++digit) {
            std::size_t total = 0;
            for (std::size_t k = 0; k < stretches; ++k) total += counts[k][digit];
            one_digit = one_digit || total == n;
            for (std::size_t k = 0; k < stretches; ++k) {
                const std::size_t c = counts[k][digit];
                counts[k][digit] = at;
                at += c;
            }
        }
        if (one_digit) continue;
        per_stretch([&](std::size_t k, std::size_t from, std::size_t to) {
            std::array<std::size_t, 256>& next = counts[k];
            for (std::size_t i = from; i < to; ++i) scratch[next[(items[i] >> shift) & 0xFFu]++] = items[i];
        });
        items.swap(scratch);
    }
    WorkArray<std::int32_t> order(n);
    per_stretch([&](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) order[i] = static_cast<std::int32_t>(items[i] & 0xFFFFFFFFu);
    });
    return order;
}

} // namespace

TreeSegParams tree_seg_params_from(const Li2012Params& li)
{
    TreeSegParams p;
    p.dt1 = li.li_dt1;
    p.dt2 = li.li_dt2;
    p.search_radius = li.li_search_radius;
    p.upper_height = li.li_upper_height;
    p.min_height = li.li_min_height;
    p.speed_up = li.li_speed_up;
    p.vegetation_only = li.li_vegetation_only;
    p.optimization_voxel = li.li_optimization_voxel;
    p.include_lower_points = li.li_include_lower_points;
    p.lower_attach_radius = li.li_lower_attach_radius;
    p.include_class6_stems = li.li_include_class6_stems;
    return p;
}

std::vector<LiPoint> li2012_points(const std::vector<Point>& points, const DTMGrid& dtm, bool heights_normalized)
{
    std::vector<LiPoint> out;
    out.reserve(points.size());
    for (const Point& p : points) {
        float h = p.z;
        if (!heights_normalized) {
            bool ok = false;
            const float ground = dtm.usable() ? dtm.sample_bilinear(p.x, p.y, &ok) : 0.0f;
            h = (ok && std::isfinite(ground)) ? p.z - ground : -1000000.0f;
        }
        out.push_back({p.x, p.y, h});
    }
    return out;
}

std::vector<std::uint32_t> segment_trees_li2012(const TreeSegParams& params, const std::vector<LiPoint>& points,
                                                const std::vector<std::uint8_t>* classes,
                                                const LiProgress& progress)
{
    return segment_trees_li2012_with_layout(params, points, classes, progress, Li2012Layout{});
}

std::vector<std::uint32_t> segment_trees_li2012_with_layout(const TreeSegParams& params,
                                                            const std::vector<LiPoint>& points,
                                                            const std::vector<std::uint8_t>* classes,
                                                            const LiProgress& progress, const Li2012Layout& layout)
{
    std::vector<std::uint32_t> labels(points.size(), 0);
    if (points.empty()) return labels;

    const float dt1 = at_least(params.dt1, 0.01f);
    const float dt2 = at_least(params.dt2, 0.01f);
    const float radius = at_least(params.search_radius, 0.0f);
    const float voxel = at_least(params.optimization_voxel, 0.0f);
    const float attach = at_least(params.lower_attach_radius, 0.05f);
    const float reach = std::max({dt1, dt2, radius, attach, 0.1f});
    const float crown_limit = at_least(params.speed_up, reach);
    const double crown_limit_sq = static_cast<double>(crown_limit) * crown_limit;
    const float min_height = params.min_height;
    const float upper_height = params.upper_height;

    const std::size_t class_count = classes ? std::min(classes->size(), points.size()) : 0;
    auto class_of = [&](std::size_t i) -> std::uint8_t { return i < class_count ? (*classes)[i] : 0; };
    bool vegetation_mode = false;
    if (params.vegetation_only)
        for (std::size_t i = 0; i < class_count && !vegetation_mode; ++i) vegetation_mode = vegetation_class(class_of(i));

    // The role of a point, 0 when it is no candidate.
    const auto role_of = [&](std::size_t i) -> std::uint8_t {
        const LiPoint& p = points[i];
        const std::uint8_t c = class_of(i);
        // A position that is not a number cannot be placed in the neighbour grid.
        if (never_a_tree(c) || !(p.height >= 0.5f) || !std::isfinite(p.height) || !std::isfinite(p.x) ||
            !std::isfinite(p.y))
            return 0;
        if (vegetation_mode && !vegetation_class(c))
            return params.include_lower_points && params.include_class6_stems && c == 6 ? kRoleStem : 0;
        return params.include_lower_points || p.height >= min_height ? kRoleTree : 0;
    };
    // Counted and then listed by the workers in fixed stretches of the
    // points, so the candidates keep the points' order.
    const int workers = layout.workers > 0 ? layout.workers : worker_count();
    const std::size_t stretches = fixed_stretch_count(points.size(), 16384, workers);
    const auto per_stretch = [&](auto&& body) { for_each_stretch(points.size(), stretches, workers, body); };
    std::vector<std::size_t> listed_from(stretches + 1, 0);
    per_stretch([&](std::size_t k, std::size_t from, std::size_t to) {
        std::size_t found = 0;
        for (std::size_t i = from; i < to; ++i) found += role_of(i) != 0 ? 1 : 0;
        listed_from[k + 1] = found;
    });
    for (std::size_t k = 0; k < stretches; ++k) listed_from[k + 1] += listed_from[k];
    std::vector<Candidate> candidates(listed_from[stretches]);
    per_stretch([&](std::size_t k, std::size_t from, std::size_t to) {
        std::size_t at = listed_from[k];
        for (std::size_t i = from; i < to; ++i)
            if (const std::uint8_t role = role_of(i); role != 0)
                candidates[at++] = {static_cast<std::uint32_t>(i), role};
    });
    if (candidates.empty()) return labels;

    // Working set: every candidate, or one representative per voxel.
    std::vector<Candidate> working;
    std::unordered_map<VoxelKey, std::uint32_t, VoxelHash> voxel_slot; // voxel -> slot in `working`
    auto voxel_of = [&](std::uint32_t i) {
        const LiPoint& p = points[i];
        return VoxelKey{voxel_index(p.x, voxel), voxel_index(p.y, voxel), voxel_index(p.height, voxel)};
    };
    if (voxel > 0.0f) {
        voxel_slot.reserve(candidates.size() / 4 + 1);
        for (const Candidate& cand : candidates) {
            const auto [it, inserted] = voxel_slot.emplace(voxel_of(cand.index), static_cast<std::uint32_t>(working.size()));
            if (inserted) {
                working.push_back(cand);
                continue;
            }
            Candidate& rep = working[it->second];
            if (cand.role < rep.role || (cand.role == rep.role && points[cand.index].height > points[rep.index].height))
                rep = cand;
        }
    } else {
        working = candidates;
    }

    const std::size_t n = working.size();
    // Long loops over every working point, shared among the workers.
    const auto over_points = [&](auto&& body) {
        parallel_for(
            n, workers,
            [&](std::uint64_t first, std::uint64_t last) {
                for (std::size_t i = first; i < last; ++i) body(i);
            },
            16384);
    };

    // The working points in working order, read from the input in its own
    // order, and the extent they span, from fixed stretches of them.
    WorkArray<RankPoint> ranked(n);
    WorkArray<float> heights(n);
    const std::size_t extent_parts = fixed_stretch_count(n, 16384, workers);
    std::vector<std::array<double, 4>> extent_of(extent_parts);
    for_each_stretch(n, extent_parts, workers, [&](std::size_t k, std::size_t from, std::size_t to) {
        std::array<double, 4> box = {points[working[from].index].x, points[working[from].index].x,
                                     points[working[from].index].y, points[working[from].index].y};
        for (std::size_t s = from; s < to; ++s) {
            const LiPoint& p = points[working[s].index];
            ranked[s] = RankPoint{p.x, p.y, p.height, 0, 0, working[s].role};
            heights[s] = p.height;
            box[0] = std::min<double>(box[0], p.x);
            box[1] = std::max<double>(box[1], p.x);
            box[2] = std::min<double>(box[2], p.y);
            box[3] = std::max<double>(box[3], p.y);
        }
        extent_of[k] = box;
    });
    double min_x = extent_of[0][0], max_x = extent_of[0][1];
    double min_y = extent_of[0][2], max_y = extent_of[0][3];
    for (const std::array<double, 4>& box : extent_of) {
        min_x = std::min(min_x, box[0]);
        max_x = std::max(max_x, box[1]);
        min_y = std::min(min_y, box[2]);
        max_y = std::max(max_y, box[3]);
    }
    const double cell = std::clamp(0.5 * static_cast<double>(reach), 0.2, 1.0);
    const std::int64_t cols = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor((max_x - min_x) / cell)) + 1, 1);
    const std::int64_t rows = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor((max_y - min_y) / cell)) + 1, 1);

    // Highest first; equal heights keep their working order so runs repeat.
    const WorkArray<std::int32_t> order = order_by_height(heights, workers);
    WorkArray<float>().swap(heights);

    // The working points by rank (processing position), and their cells.
    {
        WorkArray<RankPoint> by_slot;
        by_slot.swap(ranked);
        ranked.resize(n);
        over_points([&](std::size_t i) {
            RankPoint p = by_slot[static_cast<std::size_t>(order[i])];
            p.col = static_cast<std::int32_t>(grid_index(std::floor((p.x - min_x) / cell), cols));
            p.row = static_cast<std::int32_t>(grid_index(std::floor((p.y - min_y) / cell), rows));
            ranked[i] = p;
        });
    }
    CellRuns runs(cols, rows, layout.dense_cell_limit);
    std::vector<std::uint32_t> slot_of;  // rank -> place in the cell runs
    std::vector<std::uint32_t> block_of; // rank -> occupied block
    const std::uint32_t blocks = runs.build(ranked, slot_of, block_of);
    // What a neighbour scan reads, in run order.
    WorkArray<RunPoint> q(n);
    over_points([&](std::size_t i) {
        q[slot_of[i]] = RunPoint{ranked[i].x, ranked[i].y, static_cast<std::uint32_t>(i), 0,
                                 ranked[i].height >= min_height};
    });

    const auto is_ordinary = [&](const RankPoint& p) { return p.role == kRoleTree && p.height >= min_height; };
    const auto join_distance_of = [&](const RankPoint& p) {
        return !is_ordinary(p) ? attach : (p.height > upper_height ? dt2 : dt1);
    };

    // Points are decided in batches of consecutive ranks. The neighbour scans
    // of a batch run in parallel against the trees of the earlier batches;
    // a candidate inside the batch is kept aside and weighed when the batch's
    // points are then decided in rank order, so the labels are those of one
    // point after the other whatever the batch size or worker count.
    const std::size_t batch = layout.batch_points > 0
                                  ? layout.batch_points
                                  : std::max(kBatchPoints, n / kBatchesPerCloud);
    const std::size_t part_count = workers > 1 ? static_cast<std::size_t>(workers) * 4 : 1;
    struct Found {
        JoinKey best; // among the earlier batches' points with a tree
        std::uint32_t best_tree = 0;
        bool local_top = false; // no higher point within the radius, where that decides
        std::uint32_t part = 0;        // whose list holds the candidates of the batch
        std::uint32_t aside_begin = 0; // and where they start
        std::uint32_t aside_count = 0;
    };
    std::vector<Found> found(std::min(batch, n));
    std::vector<std::vector<Pending>> pending(part_count);

    const auto scan = [&](std::size_t i, std::size_t batch_begin, Found& out, std::vector<Pending>& aside) {
        const RankPoint& point = ranked[i];
        const float px = point.x;
        const float py = point.y;
        const bool ordinary = is_ordinary(point);
        const float join_distance = join_distance_of(point);
        // Only a point that found a join candidate can be kept from starting
        // a tree by a higher neighbour within the local-top radius. When that
        // radius reaches at least as far as the join distance, the candidate
        // itself is such a neighbour, so the scan needs to go no farther than
        // the join distance, and the local-top test is needed only for a
        // radius below it.
        const bool test_top = ordinary && radius > 0.0f && radius < join_distance;
        const float query = join_distance;
        const double query_sq = static_cast<double>(query) * query;
        const double join_sq = query_sq;
        const double radius_sq = static_cast<double>(radius) * radius;
        // An absurd distance must not turn into an absurd cell range.
        const double reach_cells = std::ceil(static_cast<double>(query) / cell);
        const std::int64_t span = reach_cells >= static_cast<double>(std::max(cols, rows))
                                      ? std::max(cols, rows)
                                      : static_cast<std::int64_t>(reach_cells);
        const std::int64_t col = point.col;
        const std::int64_t row = point.row;
        const std::uint32_t rank = static_cast<std::uint32_t>(i);
        const std::size_t aside_begin = aside.size();
        out = Found{};
        out.local_top = test_top;
        // Bounds get a hair of slack so a point on a cell edge at exactly the
        // radius is never skipped.
        const double cell_x0 = min_x + static_cast<double>(col) * cell;
        const double cell_y0 = min_y + static_cast<double>(row) * cell;
        // The cells are visited ring by ring outwards from the point's own,
        // so a near settled candidate is usually met early. A cell wholly
        // farther than what it could still change holds nothing to find:
        // beyond the query radius, and beyond the best settled candidate
        // once one is known (a point there is neither nearer nor, being
        // farther, ahead of it in the rule's order), unless the local-top
        // test still waits for a point within its radius. Which cells are
        // skipped therefore changes nothing found.
        const auto skip_beyond = [&] {
            double bound = query_sq;
            if (out.best.rank >= 0) {
                bound = out.best.d2;
                if (test_top && out.local_top) bound = std::max(bound, radius_sq);
            }
            return bound * (1.0 + 1e-9) + 1e-9;
        };
        const auto visit = [&](std::int64_t r, std::int64_t c) {
            const double ry0 = cell_y0 + static_cast<double>(r - row) * cell;
            const double gap_y = py < ry0 ? ry0 - py : (py > ry0 + cell ? py - ry0 - cell : 0.0);
            const double cx0 = cell_x0 + static_cast<double>(c - col) * cell;
            const double gap_x = px < cx0 ? cx0 - px : (px > cx0 + cell ? px - cx0 - cell : 0.0);
            if (gap_x * gap_x + gap_y * gap_y > skip_beyond()) return;
            const auto [begin, end] = runs.run(c, r);
            // Only the points processed before this one: a prefix of the run.
            for (std::uint32_t k = begin; k < end && q[k].rank < rank; ++k) {
                const double dx = static_cast<double>(q[k].x) - px;
                const double dy = static_cast<double>(q[k].y) - py;
                const double d2 = dx * dx + dy * dy;
                if (d2 > join_sq) continue;
                if (test_top && d2 <= radius_sq) out.local_top = false;
                if (!ordinary && !q[k].tall) continue;
                const JoinKey key{d2, r, c, static_cast<std::int64_t>(q[k].rank)};
                if (q[k].rank < batch_begin) {
                    if (q[k].tree != 0 && (out.best.rank < 0 || key < out.best)) {
                        out.best = key;
                        out.best_tree = q[k].tree;
                    }
                } else {
                    aside.push_back({q[k].rank, key});
                }
            }
        };
        const std::int64_t row_lo = std::max<std::int64_t>(row - span, 0);
        const std::int64_t row_hi = std::min(row + span, rows - 1);
        const std::int64_t col_lo = std::max<std::int64_t>(col - span, 0);
        const std::int64_t col_hi = std::min(col + span, cols - 1);
        visit(row, col);
        for (std::int64_t d = 1; d <= span; ++d) {
            // Ring d: its top and bottom rows whole, its side columns between.
            for (const std::int64_t r : {row - d, row + d}) {
                if (r < row_lo || r > row_hi) continue;
                for (std::int64_t c = std::max(col - d, col_lo); c <= std::min(col + d, col_hi); ++c) visit(r, c);
            }
            for (std::int64_t r = std::max(row - d + 1, row_lo); r <= std::min(row + d - 1, row_hi); ++r)
                for (const std::int64_t c : {col - d, col + d})
                    if (c >= col_lo && c <= col_hi) visit(r, c);
        }
        // Only candidates of the batch that would beat the best settled one
        // matter; they are weighed best first.
        const auto kept = std::remove_if(aside.begin() + static_cast<std::ptrdiff_t>(aside_begin), aside.end(),
                                         [&](const Pending& e) { return out.best.rank >= 0 && !(e.key < out.best); });
        aside.erase(kept, aside.end());
        std::sort(aside.begin() + static_cast<std::ptrdiff_t>(aside_begin), aside.end(),
                  [](const Pending& a, const Pending& b) { return a.key < b.key; });
        out.aside_begin = static_cast<std::uint32_t>(aside_begin);
        out.aside_count = static_cast<std::uint32_t>(aside.size() - aside_begin);
    };

    // Tree id per rank (0 = none) and the position of every tree's seed,
    // kept apart so that the decisions read a small array in order.
    WorkArray<std::uint32_t> tree_of(n);
    struct SeedAt {
        float x;
        float y;
    };
    std::vector<SeedAt> seed_at(1, SeedAt{0.0f, 0.0f});
    const std::int32_t total = static_cast<std::int32_t>(std::min<std::size_t>(n, INT32_MAX));

    // The scans of a batch run block by block, so that neighbouring scans
    // read the same memory.
    std::vector<std::uint32_t> spatial(std::min(batch, n));
    std::vector<std::uint32_t> block_start;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_block;
    for (std::size_t batch_begin = 0; batch_begin < n; batch_begin += batch) {
        const std::size_t batch_end = std::min(n, batch_begin + batch);
        const std::size_t length = batch_end - batch_begin;
        if (blocks <= 4 * length) {
            block_start.assign(static_cast<std::size_t>(blocks) + 1, 0);
            for (std::size_t i = batch_begin; i < batch_end; ++i) ++block_start[block_of[i] + 1];
            for (std::size_t b = 0; b < blocks; ++b) block_start[b + 1] += block_start[b];
            for (std::size_t i = batch_begin; i < batch_end; ++i)
                spatial[block_start[block_of[i]]++] = static_cast<std::uint32_t>(i);
        } else {
            by_block.clear();
            for (std::size_t i = batch_begin; i < batch_end; ++i)
                by_block.emplace_back(block_of[i], static_cast<std::uint32_t>(i));
            std::sort(by_block.begin(), by_block.end());
            for (std::size_t k = 0; k < length; ++k) spatial[k] = by_block[k].second;
        }
        const std::size_t parts = std::min(part_count, length);
        parallel_for(
            parts, workers,
            [&](std::uint64_t first, std::uint64_t last) {
                for (std::uint64_t part = first; part < last; ++part) {
                    std::vector<Pending>& aside = pending[part];
                    aside.clear();
                    for (std::size_t k = length * part / parts; k < length * (part + 1) / parts; ++k) {
                        const std::size_t i = spatial[k];
                        Found& f = found[i - batch_begin];
                        scan(i, batch_begin, f, aside);
                        f.part = static_cast<std::uint32_t>(part);
                    }
                }
            },
            1);

        // Decide the batch's points in rank order.
        for (std::size_t i = batch_begin; i < batch_end; ++i) {
            const Found& f = found[i - batch_begin];
            bool joined = f.best.rank >= 0;
            std::uint32_t candidate_tree = f.best_tree;
            // Candidates of the batch are nearer than the settled one, nearest
            // first: the first that now carries a tree is the one to join.
            const Pending* aside = pending[f.part].data() + f.aside_begin;
            for (std::uint32_t k = 0; k < f.aside_count; ++k) {
                const std::uint32_t t = tree_of[aside[k].rank];
                if (t == 0) continue;
                candidate_tree = t;
                joined = true;
                break;
            }
            std::uint32_t tree = 0;
            if (joined) {
                const SeedAt& seed = seed_at[candidate_tree];
                const double dx = static_cast<double>(seed.x) - ranked[i].x;
                const double dy = static_cast<double>(seed.y) - ranked[i].y;
                if (dx * dx + dy * dy <= crown_limit_sq) tree = candidate_tree;
            }
            if (tree == 0 && is_ordinary(ranked[i]) && (radius == 0.0f || f.local_top || !joined)) {
                tree = static_cast<std::uint32_t>(seed_at.size());
                seed_at.push_back(SeedAt{ranked[i].x, ranked[i].y});
            }
            tree_of[i] = tree;

            if (progress && (i % 5000 == 0 || i + 1 == n))
                progress(static_cast<std::int32_t>(std::min<std::size_t>(i + 1, INT32_MAX)), total, kSegmentMessage);
        }
        // The batch's trees where the next batches' scans read them.
        parallel_for(
            length, workers,
            [&](std::uint64_t first, std::uint64_t last) {
                for (std::size_t i = batch_begin + first; i < batch_begin + last; ++i) q[slot_of[i]].tree = tree_of[i];
            },
            4096);
    }

    // Trees by working slot, then written to the points in their own order.
    WorkArray<std::uint32_t> tree_of_slot(n);
    over_points([&](std::size_t i) { tree_of_slot[static_cast<std::size_t>(order[i])] = tree_of[i]; });
    if (voxel <= 0.0f) {
        over_points([&](std::size_t s) { labels[working[s].index] = tree_of_slot[s]; });
        return labels;
    }
    const std::size_t count = candidates.size();
    const std::int32_t count32 = static_cast<std::int32_t>(std::min<std::size_t>(count, INT32_MAX));
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t index = candidates[k].index;
        const auto it = voxel_slot.find(voxel_of(index));
        labels[index] = it == voxel_slot.end() ? 0 : tree_of_slot[it->second];
        if (progress && (k % 100000 == 0 || k + 1 == count))
            progress(static_cast<std::int32_t>(std::min<std::size_t>(k + 1, INT32_MAX)), count32, kTransferMessage);
    }
    return labels;
}

} // namespace tarvik
