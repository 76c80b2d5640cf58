#pragma once
// A 2D Delaunay triangulation grown one point at a time inside a fixed square
// frame, with triangles bucketed on a TriangleCellGrid for fast point location.
// The progressive TIN densification and the spike-free canopy model build on it.

#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/triangle_cell_grid.h"

namespace tarvik {

struct TinPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::int32_t tag = 0; // the caller's own value, stored untouched
};

struct TinTriangle {
    std::int32_t vertex[3] = {-1, -1, -1};    // counter-clockwise
    std::int32_t neighbour[3] = {-1, -1, -1}; // neighbour[i] lies across the edge opposite vertex[i]
    std::uint8_t frozen = 0;                  // set by callers; frozen triangles never change
    // Counts the changes of this record's corners made by the triangulation
    // (a split or a flip): a caller that saw the triangle at one count knows
    // it unchanged while the count stays.
    std::uint32_t version = 0;
};

class DelaunayTriangulation {
public:
    // Frame corners occupy vertex ids 0 to 3; inserted points follow in order.
    static constexpr double kFrameHalfSize = 1e8;
    static constexpr std::int32_t kFrameVertices = 4;

    // The grid is not owned and must outlive the triangulation unchanged.
    explicit DelaunayTriangulation(const TriangleCellGrid& grid);
    // Keeps buckets and changed flags for the listed grid cells only
    // (ascending, no repeats): for a grid far larger than the places points
    // are ever located in, such as a few points far apart. The buckets and
    // changed_cells() then hold one entry per listed cell, in list order, and
    // a listed cell's bucket holds exactly what the full grid's would.
    DelaunayTriangulation(const TriangleCellGrid& grid, std::vector<std::int32_t> bucket_cells);

    DelaunayTriangulation(const DelaunayTriangulation&) = delete;
    DelaunayTriangulation& operator=(const DelaunayTriangulation&) = delete;

    // A triangle containing the point (inside or on its boundary), or -1.
    std::int32_t locate(const TinPoint& p);
    // The same triangle, the walk starting from `hint` when it is a triangle
    // (the answer never depends on where the walk starts); `inside` tells
    // whether p lies strictly inside it.
    std::int32_t locate(const TinPoint& p, std::int32_t hint, bool& inside) const;
    // The same by walking from a start triangle; -1 when the walk leaves the mesh.
    std::int32_t walk_locate(const TinPoint& p, std::int32_t start) const;
    // Inserts p, which must lie in (or on the boundary of) triangle t. False when
    // t is -1 or frozen, or p duplicates one of t's vertices.
    bool insert(const TinPoint& p, std::int32_t t);

    void index_triangle(std::int32_t t);
    void unindex_triangle(std::int32_t t);

    std::int32_t vertex_count() const { return vertex_count_; }
    const TinPoint& vertex(std::int32_t id) const { return vertices_[static_cast<std::size_t>(id)]; }
    std::int32_t triangle_count() const { return triangle_count_; }
    const TinTriangle& triangle(std::int32_t id) const { return triangles_[static_cast<std::size_t>(id)]; }
    TinTriangle& triangle(std::int32_t id) { return triangles_[static_cast<std::size_t>(id)]; }
    std::int32_t triangle_capacity() const { return static_cast<std::int32_t>(triangles_.size()); }
    std::int32_t vertex_capacity() const { return static_cast<std::int32_t>(vertices_.size()); }

    const TriangleCellGrid& grid() const { return *grid_; }

    bool bucket_maintenance() const { return bucket_maintenance_; }
    void set_bucket_maintenance(bool on) { bucket_maintenance_ = on; }

    // One list of triangle ids per grid cell (per listed cell when the
    // triangulation keeps a subset), in the order they were filed: a triangle
    // that changes is taken out and filed again at the end.
    std::size_t bucket_count() const { return buckets_.size(); }
    std::vector<std::int32_t> bucket_triangles(std::int32_t slot) const;
    void clear_buckets();
    // Position of a grid cell's bucket among the buckets and changed_cells(), or -1
    // for a cell without one.
    std::int32_t bucket_of(std::int32_t cell) const;

    // Deferred bucket upkeep. While it is on, index_triangle and
    // unindex_triangle only note the rows and columns a triangle's box covers;
    // apply_bucket_changes(part, parts) carries the notes out, in their order,
    // for the buckets of one share of the rows (the shares are disjoint, so
    // the parts of one set of notes may run at once on different threads, and
    // nothing else may touch the triangulation meanwhile); once every part
    // ran, drop_bucket_changes() forgets the notes. settle_buckets() does all
    // of it on the calling thread. Either way every bucket and changed flag
    // ends as immediate upkeep would have left it, in the same order. Turning
    // the mode off settles first.
    void set_deferred_buckets(bool on);
    bool buckets_pending() const { return !notes_.empty(); }
    void apply_bucket_changes(int part, int parts);
    void drop_bucket_changes() { notes_.clear(); }
    void settle_buckets();
    // locate() for a caller that may hold pending notes: a walk from `hint`
    // (or any triangle a stale bucket names) that ends strictly inside a
    // triangle gives the only triangle holding p, which locate() names too;
    // any other answer settles the buckets first and asks locate().
    std::int32_t locate_settling(const TinPoint& p, std::int32_t hint, bool& inside);

    // One flag per bucket, set whenever the bucket changed.
    std::vector<std::uint8_t>& changed_cells() { return changed_cells_; }
    const std::vector<std::uint8_t>& changed_cells() const { return changed_cells_; }

    bool contains_strictly(std::int32_t t, const TinPoint& p) const;
    bool contains_on_boundary(std::int32_t t, const TinPoint& p) const;

    // Where p lies with respect to triangle t: the two tests above in one.
    enum class Holds { Outside, Inside, OnBoundary };
    Holds holds(std::int32_t t, const TinPoint& p) const;

private:
    // walk_locate, telling also whether p lies strictly inside the triangle
    // it ends in.
    std::int32_t walk(const TinPoint& p, std::int32_t start, bool& inside) const;
    void ensure_capacity();
    void split_triangle(std::int32_t t, std::int32_t p);
    void split_shared_edge(std::int32_t t, std::int32_t u, std::int32_t p);
    void split_hull_edge(std::int32_t t, int slot, std::int32_t p);
    void legalize(const std::int32_t* affected, int count);
    void flip_edge(std::int32_t t, std::int32_t u);
    bool is_convex_quad(std::int32_t t, std::int32_t u) const;
    std::int32_t add_vertex(const TinPoint& p);
    void replace_neighbour(std::int32_t owner, std::int32_t from, std::int32_t to);
    bool bounding_box_excludes(const TinTriangle& tri, const TinPoint& p) const;
    // The buckets a triangle's bounding box overlaps, into scratch_cells_.
    void buckets_overlapping(const TinTriangle& tri);

    std::vector<TinPoint> vertices_;
    std::vector<TinTriangle> triangles_;
    std::int32_t vertex_count_ = 0;
    std::int32_t triangle_count_ = 0;
    const TriangleCellGrid* grid_;
    bool bucket_maintenance_ = true;
    // A cell's list in one cache line: up to kInline ids in place, a longer
    // list wholly in a spill vector. Filing and taking out touch every cell a
    // triangle's box covers, so a cell costs one line rather than a vector
    // header and a block elsewhere.
    struct alignas(64) CellBucket {
        static constexpr std::int32_t kInline = 14;
        std::int32_t size = 0;
        std::int32_t spill = -1; // index into its share's spill lists, -1: in place
        std::int32_t ids[kInline] = {};
    };
    // The rows are dealt out in bands to a fixed number of shares; each share
    // keeps the spilled lists of its own buckets, so that shares can be
    // worked on at once.
    static constexpr std::int32_t kBandRows = 4;
    static constexpr std::int32_t kShares = 16;
    struct SpillStore {
        std::vector<std::vector<std::int32_t>> lists;
        std::vector<std::int32_t> free;
    };
    static std::int32_t share_of_row(std::int64_t row) { return static_cast<std::int32_t>((row / kBandRows) % kShares); }
    std::int32_t share_of_slot(std::int32_t slot) const;
    const std::int32_t* bucket_data(std::int32_t slot) const
    {
        const CellBucket& b = buckets_[static_cast<std::size_t>(slot)];
        if (b.spill < 0)
            return b.ids;
        return spills_[static_cast<std::size_t>(share_of_slot(slot))].lists[static_cast<std::size_t>(b.spill)].data();
    }
    // `share`: the slot's share of the rows when the caller knows it, else -1.
    void bucket_push(std::int32_t slot, std::int32_t t, std::int32_t share = -1);
    void bucket_remove(std::int32_t slot, std::int32_t t, std::int32_t share = -1);
    // One noted filing (or taking out) of a triangle: the grid columns and
    // rows its box covered then.
    struct BucketNote {
        std::int32_t triangle;
        std::int32_t file; // 1: file, 0: take out
        std::int32_t first_col, last_col, first_row, last_row;
    };
    void note_buckets(std::int32_t t, bool file);
    void apply_note_rows(const BucketNote& note, std::int64_t first_row, std::int64_t last_row);
    std::vector<CellBucket> buckets_;
    std::vector<SpillStore> spills_ = std::vector<SpillStore>(kShares);
    bool deferred_ = false;
    std::vector<BucketNote> notes_;
    std::vector<std::uint8_t> changed_cells_;
    std::vector<std::int32_t> bucket_cells_; // empty: one bucket per grid cell
    bool subset_ = false;
    std::vector<std::pair<std::int32_t, std::int32_t>> legalize_stack_;
    std::vector<std::int32_t> scratch_cells_;
};

} // namespace tarvik
