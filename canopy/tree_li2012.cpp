#include "canopy/tree_li2012.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace tarvik {

namespace {

constexpr const char* kSegmentMessage = "Li et al. segmentation with lower-stem attachment";
constexpr const char* kTransferMessage = "Transferring complete tree IDs to full-resolution cloud";
constexpr std::uint64_t kDenseCellLimit = 50000000;
constexpr std::uint8_t kRoleTree = 1;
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

struct Candidate {
    std::uint32_t index; // input point
    std::uint8_t role;
};

// Points already processed, by grid cell: a dense array of list heads where
// the extent allows it, a map of the occupied cells beyond.
class NeighbourGrid {
public:
    NeighbourGrid(double min_x, double min_y, double cell, std::int64_t cols, std::int64_t rows,
                  std::size_t point_count, std::uint64_t dense_limit)
        : min_x_(min_x), min_y_(min_y), cell_(cell), cols_(cols), rows_(rows)
    {
        dense_ = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) <= dense_limit;
        if (dense_) {
            heads_.assign(static_cast<std::size_t>(cols * rows), -1);
            next_.assign(point_count, -1);
        } else {
            sparse_.reserve(point_count / 6 + 1);
        }
    }

    std::int64_t column_of(float x) const { return clamp_index(std::floor((x - min_x_) / cell_), cols_); }
    std::int64_t row_of(float y) const { return clamp_index(std::floor((y - min_y_) / cell_), rows_); }
    std::int64_t cols() const { return cols_; }
    std::int64_t rows() const { return rows_; }

    void insert(std::int32_t slot, std::int64_t col, std::int64_t row)
    {
        if (dense_) {
            const std::size_t cell = static_cast<std::size_t>(row * cols_ + col);
            next_[static_cast<std::size_t>(slot)] = heads_[cell];
            heads_[cell] = slot;
        } else {
            sparse_[key(col, row)].push_back(slot);
        }
    }

    template <typename Visit>
    void visit(std::int64_t col, std::int64_t row, Visit&& visit) const
    {
        if (dense_) {
            for (std::int32_t s = heads_[static_cast<std::size_t>(row * cols_ + col)]; s >= 0;
                 s = next_[static_cast<std::size_t>(s)])
                visit(s);
        } else {
            const auto it = sparse_.find(key(col, row));
            if (it == sparse_.end()) return;
            // Newest first, as the dense lists run, so ties resolve alike.
            for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) visit(*s);
        }
    }

private:
    static std::int64_t clamp_index(double v, std::int64_t count)
    {
        if (!(v >= 0.0)) return 0;
        if (v >= static_cast<double>(count - 1)) return count - 1;
        return static_cast<std::int64_t>(v);
    }
    std::uint64_t key(std::int64_t col, std::int64_t row) const
    {
        return static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(cols_) + static_cast<std::uint64_t>(col);
    }

    double min_x_;
    double min_y_;
    double cell_;
    std::int64_t cols_;
    std::int64_t rows_;
    bool dense_ = true;
    std::vector<std::int32_t> heads_;
    std::vector<std::int32_t> next_;
    std::unordered_map<std::uint64_t, std::vector<std::int32_t>> sparse_;
};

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
    return segment_trees_li2012_with_grid_limit(params, points, classes, progress, kDenseCellLimit);
}

std::vector<std::uint32_t> segment_trees_li2012_with_grid_limit(const TreeSegParams& params,
                                                                const std::vector<LiPoint>& points,
                                                                const std::vector<std::uint8_t>* classes,
                                                                const LiProgress& progress,
                                                                std::uint64_t dense_cell_limit)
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

    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const LiPoint& p = points[i];
        const std::uint8_t c = class_of(i);
        // A position that is not a number cannot be placed in the neighbour grid.
        if (never_a_tree(c) || !(p.height >= 0.5f) || !std::isfinite(p.height) || !std::isfinite(p.x) ||
            !std::isfinite(p.y))
            continue;
        if (vegetation_mode && !vegetation_class(c)) {
            if (params.include_lower_points && params.include_class6_stems && c == 6)
                candidates.push_back({static_cast<std::uint32_t>(i), kRoleStem});
            continue;
        }
        if (params.include_lower_points || p.height >= min_height)
            candidates.push_back({static_cast<std::uint32_t>(i), kRoleTree});
    }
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

    // Highest first; equal heights keep their working order so runs repeat.
    std::vector<std::int32_t> order(working.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return points[working[static_cast<std::size_t>(a)].index].height >
               points[working[static_cast<std::size_t>(b)].index].height;
    });

    double min_x = points[working[0].index].x, max_x = min_x;
    double min_y = points[working[0].index].y, max_y = min_y;
    for (const Candidate& w : working) {
        min_x = std::min<double>(min_x, points[w.index].x);
        max_x = std::max<double>(max_x, points[w.index].x);
        min_y = std::min<double>(min_y, points[w.index].y);
        max_y = std::max<double>(max_y, points[w.index].y);
    }
    const double cell = std::clamp(0.5 * static_cast<double>(reach), 0.2, 1.0);
    const std::int64_t cols = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor((max_x - min_x) / cell)) + 1, 1);
    const std::int64_t rows = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor((max_y - min_y) / cell)) + 1, 1);
    NeighbourGrid grid(min_x, min_y, cell, cols, rows, working.size(), dense_cell_limit);
    // Working coordinates side by side, so the neighbour scans read memory in one place.
    std::vector<float> wx(working.size()), wy(working.size()), wh(working.size());
    for (std::size_t s = 0; s < working.size(); ++s) {
        wx[s] = points[working[s].index].x;
        wy[s] = points[working[s].index].y;
        wh[s] = points[working[s].index].height;
    }

    // Tree id per working slot (0 = none) and the seed slot of every tree.
    std::vector<std::uint32_t> tree_of(working.size(), 0);
    std::vector<std::int32_t> seed_of(1, -1);
    const std::int32_t total = static_cast<std::int32_t>(std::min<std::size_t>(working.size(), INT32_MAX));

    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::int32_t slot = order[i];
        const Candidate& cand = working[static_cast<std::size_t>(slot)];
        const LiPoint& p = points[cand.index];
        const bool ordinary = cand.role == kRoleTree && p.height >= min_height;
        const float join_distance = !ordinary ? attach : (p.height > upper_height ? dt2 : dt1);
        const float query = std::max(join_distance, radius);
        const double query_sq = static_cast<double>(query) * query;
        const double join_sq = static_cast<double>(join_distance) * join_distance;
        const double radius_sq = static_cast<double>(radius) * radius;
        // An absurd distance must not turn into an absurd cell range.
        const double reach_cells = std::ceil(static_cast<double>(query) / cell);
        const std::int64_t span = reach_cells >= static_cast<double>(std::max(cols, rows))
                                      ? std::max(cols, rows)
                                      : static_cast<std::int64_t>(reach_cells);
        const std::int64_t col = grid.column_of(p.x);
        const std::int64_t row = grid.row_of(p.y);

        bool local_top = true;
        std::int32_t join = -1;
        double join_best = 0.0;
        // A hair of slack so a point on a cell edge at exactly the radius is never skipped.
        const double skip_sq = query_sq * (1.0 + 1e-9) + 1e-9;
        const double cell_x0 = min_x + static_cast<double>(col) * cell;
        const double cell_y0 = min_y + static_cast<double>(row) * cell;
        for (std::int64_t r = std::max<std::int64_t>(row - span, 0); r <= std::min(row + span, rows - 1); ++r) {
            // Rows and cells wholly farther than the query radius hold no
            // point within it, so skipping them changes nothing found.
            const double ry0 = cell_y0 + static_cast<double>(r - row) * cell;
            const double gap_y = p.y < ry0 ? ry0 - p.y : (p.y > ry0 + cell ? p.y - ry0 - cell : 0.0);
            if (gap_y * gap_y > skip_sq) continue;
            for (std::int64_t c = std::max<std::int64_t>(col - span, 0); c <= std::min(col + span, cols - 1); ++c) {
                const double cx0 = cell_x0 + static_cast<double>(c - col) * cell;
                const double gap_x = p.x < cx0 ? cx0 - p.x : (p.x > cx0 + cell ? p.x - cx0 - cell : 0.0);
                if (gap_x * gap_x + gap_y * gap_y > skip_sq) continue;
                grid.visit(c, r, [&](std::int32_t other) {
                    const std::size_t o = static_cast<std::size_t>(other);
                    const double dx = static_cast<double>(wx[o]) - p.x;
                    const double dy = static_cast<double>(wy[o]) - p.y;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 > query_sq) return;
                    if (ordinary && radius > 0.0f && d2 <= radius_sq) local_top = false;
                    if (tree_of[o] == 0 || d2 > join_sq) return;
                    if (!ordinary && !(wh[o] >= min_height)) return;
                    if (join < 0 || d2 < join_best) {
                        join = other;
                        join_best = d2;
                    }
                });
            }
        }

        std::uint32_t tree = 0;
        if (join >= 0) {
            const std::uint32_t candidate_tree = tree_of[static_cast<std::size_t>(join)];
            const LiPoint& seed = points[working[static_cast<std::size_t>(seed_of[candidate_tree])].index];
            const double dx = static_cast<double>(seed.x) - p.x;
            const double dy = static_cast<double>(seed.y) - p.y;
            if (dx * dx + dy * dy <= crown_limit_sq) tree = candidate_tree;
        }
        if (tree == 0 && ordinary && (radius == 0.0f || local_top || join < 0)) {
            tree = static_cast<std::uint32_t>(seed_of.size());
            seed_of.push_back(slot);
        }
        tree_of[static_cast<std::size_t>(slot)] = tree;
        grid.insert(slot, col, row);

        if (progress && (i % 5000 == 0 || i + 1 == order.size()))
            progress(static_cast<std::int32_t>(std::min<std::size_t>(i + 1, INT32_MAX)), total, kSegmentMessage);
    }

    if (voxel <= 0.0f) {
        for (std::size_t s = 0; s < working.size(); ++s) labels[working[s].index] = tree_of[s];
        return labels;
    }
    const std::size_t count = candidates.size();
    const std::int32_t count32 = static_cast<std::int32_t>(std::min<std::size_t>(count, INT32_MAX));
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t index = candidates[k].index;
        const auto it = voxel_slot.find(voxel_of(index));
        labels[index] = it == voxel_slot.end() ? 0 : tree_of[it->second];
        if (progress && (k % 100000 == 0 || k + 1 == count))
            progress(static_cast<std::int32_t>(std::min<std::size_t>(k + 1, INT32_MAX)), count32, kTransferMessage);
    }
    return labels;
}

} // namespace tarvik
