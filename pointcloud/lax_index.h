#pragma once
// The ".lax" sidecar: the public quadtree spatial index that LiDAR tools keep
// beside a LAS/LAZ file. Its layout, little-endian and packed:
//   "LASX", u32 version 0
//   "LASS", u32 type 0 (quadtree)
//   "LASQ", u32 version 0, u32 levels, u32 level index 0, u32 implicit levels 0,
//           f32 min x, max x, min y, max y
//   "LASV", u32 version 0, i32 cell count, then per cell:
//           i32 cell index, u32 interval count, u32 point count,
//           intervals of (u32 first, u32 last) point indices, last inclusive.
// A cell index numbers the cells of all levels one after another (level l
// starts at (4^l - 1) / 3); inside a level the two bits of each subdivision,
// coarsest first, tell the quadrant: bit 0 set for the east half, bit 1 for
// the north half. A cell's intervals cover every point of the cell and may
// cover points of other cells too; readers filter.
//
// This file also holds the sidecar rules: when an existing sidecar may be
// trusted, and how a new one is built and put in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvik {

using IndexBuildProgress = std::function<bool(double, const std::string&)>;

struct LaxInterval {
    std::uint32_t first = 0;
    std::uint32_t last = 0; // inclusive
};

struct LaxCell {
    std::int32_t index = 0;
    std::uint32_t point_count = 0;
    std::vector<LaxInterval> intervals;
};

// Square quadtree over the sidecar's bounds.
struct LaxQuadtree {
    std::uint32_t levels = 0;
    float min_x = 0.0f, max_x = 0.0f, min_y = 0.0f, max_y = 0.0f;

    // Lays a tree of leaves of `cell_size` over the bounding box, its extent
    // snapped to whole cells and grown to a power of two cells per side.
    bool setup(double bb_min_x, double bb_max_x, double bb_min_y, double bb_max_y, float cell_size);
    // Leaf cell (global index) holding the point; points outside the bounds go
    // to the nearest border leaf.
    std::int32_t leaf_index(double x, double y) const;
    // Bounds of a cell of any level; false for an index beyond the tree.
    bool cell_bounds(std::int32_t index, double& cmin_x, double& cmin_y, double& cmax_x, double& cmax_y) const;
};

// First global cell index of a level.
std::uint64_t lax_level_offset(std::uint32_t level);

struct LaxIndex {
    LaxQuadtree quadtree;
    std::vector<LaxCell> cells;

    // Reads and checks a sidecar; false with a message for anything that is
    // not a well-formed index.
    bool read(const std::filesystem::path& path, std::string& error);
    bool write(const std::filesystem::path& path, std::string& error) const;
    // The intervals of every cell whose area meets the rectangle (edges
    // inclusive; border cells reach out to infinity, since points outside the
    // stored bounds live there), ascending, overlapping and touching ones joined.
    std::vector<LaxInterval> query_rect(double min_x, double min_y, double max_x, double max_y) const;
};

// Builds a LaxIndex point by point, in file order.
class LaxIndexBuilder {
public:
    bool setup(double bb_min_x, double bb_max_x, double bb_min_y, double bb_max_y, float cell_size);
    // Kept for the usual call order of quadtree index builders. Points are
    // joined into intervals only where they are consecutive: bridging gaps of
    // `threshold` points while adding made small files' cells span nearly the
    // whole file; the completion bounds the number of intervals instead.
    void prepare(std::uint32_t threshold);
    void add(double x, double y, std::uint32_t index);
    // Joins sparse sibling leaves into their parent while together they hold
    // fewer than `minimum_points` and joining saves intervals; then bridges the
    // smallest gaps until at most `maximum_intervals` intervals remain (a
    // negative value means that many per cell on average).
    LaxIndex complete(std::uint32_t minimum_points, std::int32_t maximum_intervals);

private:
    LaxQuadtree tree_;
    std::uint32_t threshold_ = 1000;
    std::vector<LaxCell> leaves_;
    std::unordered_map<std::int32_t, std::size_t> slot_by_index_; // cell index -> position in leaves_
    std::int32_t last_leaf_ = -1;
    LaxCell* last_slot_ = nullptr;
};

namespace las {
struct LasHeader;
}

// True when the quadtree may index a file with this header: it holds the
// header's bounding box and is no larger than a tree laid over that box.
// Otherwise `reason` (when given) names both boxes. A tree that does not fit
// files points in the wrong cells, so a rectangle read would silently miss them.
bool lax_tree_fits_header(const LaxQuadtree& tree, const las::LasHeader& header, std::string* reason = nullptr);

// True when the cells' intervals name only points below `point_count` and the
// cells together count exactly `point_count` points. Otherwise `reason` (when
// given) says what does not match.
bool lax_cells_fit_point_count(const LaxIndex& index, std::uint64_t point_count, std::string* reason = nullptr);

// The source path with its extension replaced by ".lax" (source_index_file).
std::filesystem::path lax_path(const std::filesystem::path& source);

// A sidecar path holding anything but a regular file (a FIFO, a folder, a
// symbolic link) is never removed or replaced by a build: false with a message
// naming it. A missing sidecar passes.
bool check_lax_sidecar_target(const std::filesystem::path& sidecar, std::string* error);

// True when the sidecar may be used; otherwise `reason` (when given) names
// why. `index` (when given) receives the loaded index on success.
bool check_lax_sidecar(const std::filesystem::path& source, std::string* reason = nullptr, LaxIndex* index = nullptr);
// Builds a new sidecar, validates it under a temporary name and moves it into
// place.
bool build_lax_sidecar(const std::filesystem::path& source, double cell_size, std::string& error,
                       const IndexBuildProgress& progress = {});
// Reuses a valid sidecar or (re)builds it; *built is true only when a new one
// was written.
bool ensure_lax_sidecar(const std::filesystem::path& source, double cell_size, std::string& error,
                        const IndexBuildProgress& progress = {}, bool* built = nullptr);

} // namespace tarvik
