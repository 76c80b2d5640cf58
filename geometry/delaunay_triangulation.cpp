/*
 * Grows a Delaunay triangulation point by point and finds the triangle that holds a given point.
 * The usual path is locate, then insert with the triangle found: insert splits that triangle or
 * the edge the point lies on, and legalize flips edges around the new vertex until the circle test
 * accepts them. Triangles and vertices refer to one another by index and are not deleted; splits
 * and flips rewrite records in place and append new ones. Buckets of triangle ids speed up locate
 * and settle ties on shared edges, so a triangle leaves its buckets before its corners change and
 * is filed again afterwards, at once or through notes replayed later in the same order.
 */
#include "geometry/delaunay_triangulation.h"

#include <algorithm>
#include <cmath>

#include "geometry/predicates.h"

namespace tarvik {

namespace {

constexpr std::int32_t kInitialVertexCapacity = 10006;
constexpr std::int32_t kInitialTriangleCapacity = 20007;
// Absolute tolerance of the duplicate and on-edge tests, in the caller's units.
constexpr double kSnap = 1e-13;

// Corner and edge slots run 0, 1, 2 counter-clockwise. The edge opposite corner k goes from
// next3(k) to prev3(k), which is how the code below turns a neighbour slot into its two end
// points.
inline int next3(int i) { return i == 2 ? 0 : i + 1; }
inline int prev3(int i) { return i == 0 ? 2 : i - 1; }

// Doubles as the adjacency test: -1 means that t has no edge facing u, and callers use that to
// drop pairs that are no longer neighbours.
inline int slot_of_neighbour(const TinTriangle& t, std::int32_t u)
{
    for (int k = 0; k < 3; ++k)
        if (t.neighbour[k] == u) return k;
    return -1;
}

inline bool has_vertex(const TinTriangle& t, std::int32_t v)
{
    return t.vertex[0] == v || t.vertex[1] == v || t.vertex[2] == v;
}

} // namespace

DelaunayTriangulation::DelaunayTriangulation(const TriangleCellGrid& grid) : grid_(&grid)
{
    // Runs before anything here calls the orientation and circle predicates, which work with these
    // constants.
    init_predicate_constants();
    vertices_.assign(kInitialVertexCapacity, TinPoint{});
    triangles_.assign(kInitialTriangleCapacity, TinTriangle{});
    const double f = kFrameHalfSize;
    vertices_[0] = TinPoint{-f, -f, 0.0, 0};
    vertices_[1] = TinPoint{f, -f, 0.0, 0};
    vertices_[2] = TinPoint{f, f, 0.0, 0};
    vertices_[3] = TinPoint{-f, f, 0.0, 0};
    vertex_count_ = 4;
    // The square is cut along the diagonal 0-2. That edge lies opposite corner 1 in triangle 0 and
    // opposite corner 3, slot 2, in triangle 1, so those two slots hold the mutual links and the
    // other four are -1 for the outer border. Neither triangle is filed in a bucket here, so
    // locate has to cope with empty buckets.
    triangles_[0] = TinTriangle{{0, 1, 2}, {-1, 1, -1}, 0};
    triangles_[1] = TinTriangle{{0, 2, 3}, {-1, -1, 0}, 0};
    triangle_count_ = 2;
    const auto cells = static_cast<std::size_t>(std::max(grid.cell_count, 0));
    buckets_.assign(cells, CellBucket{});
    // The flags start set, so a reader of changed_cells() sees every bucket as changed the first
    // time.
    changed_cells_.assign(cells, 1);
}

// Delegates with a default grid rather than the real one, so that no bucket is allocated per cell
// of a grid that may be huge.
DelaunayTriangulation::DelaunayTriangulation(const TriangleCellGrid& grid, std::vector<std::int32_t> bucket_cells)
    : DelaunayTriangulation(TriangleCellGrid{})
{
    // The delegated constructor stored the address of a temporary grid that no longer exists, so
    // grid_ has to be pointed at the caller's grid before any method uses it.
    grid_ = &grid;
    subset_ = true;
    bucket_cells_ = std::move(bucket_cells);
    buckets_.assign(bucket_cells_.size(), CellBucket{});
    changed_cells_.assign(bucket_cells_.size(), 1);
}

std::int32_t DelaunayTriangulation::bucket_of(std::int32_t cell) const
{
    if (!subset_)
        return cell >= 0 && static_cast<std::size_t>(cell) < buckets_.size() ? cell : -1;
    // The binary search relies on bucket_cells_ being ascending, and the position found is the
    // slot. With listed cells 7, 20, 41, cell 20 gives slot 1 and cell 21 gives -1.
    const auto it = std::lower_bound(bucket_cells_.begin(), bucket_cells_.end(), cell);
    return it != bucket_cells_.end() && *it == cell ? static_cast<std::int32_t>(it - bucket_cells_.begin()) : -1;
}

// Leaves bucket slots in scratch_cells_, overwriting the previous result. The bounding box stands
// in for the triangle, so a bucket may name triangles that do not reach its cell; locate therefore
// tests each candidate with holds.
void DelaunayTriangulation::buckets_overlapping(const TinTriangle& tri)
{
    const TinPoint& a = vertices_[static_cast<std::size_t>(tri.vertex[0])];
    const TinPoint& b = vertices_[static_cast<std::size_t>(tri.vertex[1])];
    const TinPoint& c = vertices_[static_cast<std::size_t>(tri.vertex[2])];
    const double x0 = std::min({a.x, b.x, c.x});
    const double y0 = std::min({a.y, b.y, c.y});
    const double x1 = std::max({a.x, b.x, c.x});
    const double y1 = std::max({a.y, b.y, c.y});
    if (!subset_) {
        // With one bucket per cell, the cell index is the slot, so the grid's answer needs no
        // translation.
        grid_->cells_overlapping(x0, y0, x1, y1, scratch_cells_);
        return;
    }
    scratch_cells_.clear();
    std::int64_t first_col = 0, last_col = 0, first_row = 0, last_row = 0;
    grid_->overlapping_range(x0, y0, x1, y1, first_col, last_col, first_row, last_row);
    if (first_col > last_col || first_row > last_row)
        return;
    const std::int64_t cols = grid_->cols;
    const auto rows_in_box = static_cast<std::uint64_t>(last_row - first_row + 1);
    // A long triangle may cross millions of cells that hold no bucket: visit
    // whichever is fewer, its rows or the kept cells.
    if (rows_in_box <= bucket_cells_.size()) {
        // Cells are numbered row by row, so the box covers one unbroken run of indices in a row.
        // With 100 columns, row 2 and columns 5 to 8, the run is 205 to 208; the search jumps to
        // the first listed cell from 205 on and the loop stops past 208.
        for (std::int64_t r = first_row; r <= last_row; ++r) {
            const std::int64_t last = r * cols + last_col;
            auto it = std::lower_bound(bucket_cells_.begin(), bucket_cells_.end(), r * cols + first_col);
            for (; it != bucket_cells_.end() && *it <= last; ++it)
                scratch_cells_.push_back(static_cast<std::int32_t>(it - bucket_cells_.begin()));
        }
        return;
    }
    // Here the kept cells are fewer than the rows, so each is turned back into its column and row
    // and tested against the box. Both branches yield the slots in ascending order.
    for (std::size_t k = 0; k < bucket_cells_.size(); ++k) {
        const std::int64_t col = bucket_cells_[k] % cols;
        const std::int64_t row = bucket_cells_[k] / cols;
        if (col >= first_col && col <= last_col && row >= first_row && row <= last_row)
            scratch_cells_.push_back(static_cast<std::int32_t>(k));
    }
}

void DelaunayTriangulation::clear_buckets()
{
    // The spill lists and their free indices are emptied along with the buckets, because a spill
    // index left in either place would point into a list that is gone. Pending notes go too, since
    // they describe changes to the old contents. The changed flags stay as they are, and locate
    // falls back on walking until triangles are filed again.
    for (CellBucket& b : buckets_) b = CellBucket{};
    for (SpillStore& store : spills_) {
        store.lists.clear();
        store.free.clear();
    }
    notes_.clear();
}

// Finds the share through the cell's row. Rows 0 to 3 belong to share 0, rows 4 to 7 to share 1,
// and after sixteen bands row 64 starts again at share 0. A spill index means something only
// within the store of this share.
std::int32_t DelaunayTriangulation::share_of_slot(std::int32_t slot) const
{
    const std::int64_t cell = subset_ ? bucket_cells_[static_cast<std::size_t>(slot)] : slot;
    return share_of_row(grid_->cols > 0 ? cell / grid_->cols : 0);
}

// Returns a copy, so the list stays valid after later changes to the bucket. A slot out of range
// gives an empty list.
std::vector<std::int32_t> DelaunayTriangulation::bucket_triangles(std::int32_t slot) const
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= buckets_.size()) return {};
    const CellBucket& b = buckets_[static_cast<std::size_t>(slot)];
    const std::int32_t* ids = bucket_data(slot);
    return std::vector<std::int32_t>(ids, ids + b.size);
}

// Appends t at the end, which keeps the filing order that locate depends on for points shared by
// several triangles.
void DelaunayTriangulation::bucket_push(std::int32_t slot, std::int32_t t, std::int32_t share)
{
    CellBucket& b = buckets_[static_cast<std::size_t>(slot)];
    if (b.spill < 0 && b.size < CellBucket::kInline) {
        b.ids[b.size++] = t;
        return;
    }
    SpillStore& store = spills_[static_cast<std::size_t>(share >= 0 ? share : share_of_slot(slot))];
    // The bucket is in place but full: the fifteenth id moves all of them to a spill vector, so a
    // list is never divided between the two places. An index given back earlier is reused first,
    // along with the memory its vector still holds.
    if (b.spill < 0) {
        if (store.free.empty()) {
            b.spill = static_cast<std::int32_t>(store.lists.size());
            store.lists.emplace_back();
        } else {
            b.spill = store.free.back();
            store.free.pop_back();
        }
        store.lists[static_cast<std::size_t>(b.spill)].assign(b.ids, b.ids + b.size);
    }
    store.lists[static_cast<std::size_t>(b.spill)].push_back(t);
    ++b.size;
}

void DelaunayTriangulation::bucket_remove(std::int32_t slot, std::int32_t t, std::int32_t share)
{
    CellBucket& b = buckets_[static_cast<std::size_t>(slot)];
    // A triangle is filed at most once per bucket (it is always taken out
    // before it changes), so any match is the only one. The search runs from
    // the back: the triangles that change next are mostly the ones just made,
    // filed last.
    if (b.spill < 0) {
        for (std::int32_t k = b.size - 1; k >= 0; --k) {
            if (b.ids[k] != t) continue;
            // Closes the gap by shifting instead of swapping in the last id, because the order of
            // the remaining ids decides which triangle locate returns for a point on an edge.
            std::copy(b.ids + k + 1, b.ids + b.size, b.ids + k);
            --b.size;
            return;
        }
        // A triangle that was not filed is no error; the two frame triangles get here when they
        // are first split.
        return;
    }
    SpillStore& store = spills_[static_cast<std::size_t>(share >= 0 ? share : share_of_slot(slot))];
    auto& list = store.lists[static_cast<std::size_t>(b.spill)];
    const auto it = std::find(list.rbegin(), list.rend(), t);
    if (it == list.rend()) return;
    // A reverse iterator's base() lies one element past the one it refers to, so it is advanced
    // once to make base() point at the match itself.
    list.erase(std::next(it).base());
    b.size = static_cast<std::int32_t>(list.size());
    if (b.size <= CellBucket::kInline) {
        // Back in place; the vector keeps its room for the next long list.
        std::copy(list.begin(), list.end(), b.ids);
        list.clear();
        store.free.push_back(b.spill);
        b.spill = -1;
    }
}

// Keeps room for one more insertion, which adds one vertex and at most two triangles. With 20007
// records the array doubles once 20003 are in use. Doubling may move the storage, so the split
// methods call this before they take references into the arrays.
void DelaunayTriangulation::ensure_capacity()
{
    if (triangle_count_ >= static_cast<std::int32_t>(triangles_.size()) - 4) {
        // New records come default-constructed, which clears their frozen flag.
        triangles_.resize(triangles_.size() * 2);
    }
    if (vertex_count_ >= static_cast<std::int32_t>(vertices_.size()) - 3) {
        vertices_.resize(vertices_.size() * 2);
    }
}

// Writes into a slot that already exists and does not grow the array; insert calls ensure_capacity
// first for that reason. The returned id is the old count.
std::int32_t DelaunayTriangulation::add_vertex(const TinPoint& p)
{
    vertices_[static_cast<std::size_t>(vertex_count_)] = p;
    return vertex_count_++;
}

// Repairs the back link of an outside triangle after the edge it faces has passed from one record
// to another. A negative owner means the edge is on the border and there is nothing to repair.
void DelaunayTriangulation::replace_neighbour(std::int32_t owner, std::int32_t from, std::int32_t to)
{
    if (owner < 0) return;
    TinTriangle& t = triangles_[static_cast<std::size_t>(owner)];
    for (int k = 0; k < 3; ++k)
        if (t.neighbour[k] == from) t.neighbour[k] = to;
}

// Call this once the corners are final and triangle_count_ already includes t; an id at or beyond
// the count is silently ignored.
void DelaunayTriangulation::index_triangle(std::int32_t t)
{
    if (!bucket_maintenance_ || t < 0 || t >= triangle_count_) return;
    if (deferred_) {
        note_buckets(t, true);
        return;
    }
    buckets_overlapping(triangles_[static_cast<std::size_t>(t)]);
    for (const std::int32_t cell : scratch_cells_) {
        changed_cells_[static_cast<std::size_t>(cell)] = 1;
        bucket_push(cell, t);
    }
}

// Has to run while t still has the corners it was filed with. The buckets are found again from its
// bounding box, so after a change of corners the search would visit other cells and leave stale
// entries behind.
void DelaunayTriangulation::unindex_triangle(std::int32_t t)
{
    if (!bucket_maintenance_ || t < 0 || t >= triangle_count_) return;
    if (deferred_) {
        note_buckets(t, false);
        return;
    }
    buckets_overlapping(triangles_[static_cast<std::size_t>(t)]);
    for (const std::int32_t cell : scratch_cells_) {
        changed_cells_[static_cast<std::size_t>(cell)] = 1;
        bucket_remove(cell, t);
    }
}

// Records the covered range now, because the corners may have changed by the time the note is
// carried out. A box that misses the grid leaves no note.
void DelaunayTriangulation::note_buckets(std::int32_t t, bool file)
{
    const TinTriangle& tri = triangles_[static_cast<std::size_t>(t)];
    const TinPoint& a = vertices_[static_cast<std::size_t>(tri.vertex[0])];
    const TinPoint& b = vertices_[static_cast<std::size_t>(tri.vertex[1])];
    const TinPoint& c = vertices_[static_cast<std::size_t>(tri.vertex[2])];
    std::int64_t first_col = 0, last_col = 0, first_row = 0, last_row = 0;
    grid_->overlapping_range(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                             std::max({a.y, b.y, c.y}), first_col, last_col, first_row, last_row);
    if (first_col > last_col || first_row > last_row) return;
    notes_.push_back(BucketNote{t, file ? 1 : 0, static_cast<std::int32_t>(first_col),
                                static_cast<std::int32_t>(last_col), static_cast<std::int32_t>(first_row),
                                static_cast<std::int32_t>(last_row)});
}

void DelaunayTriangulation::apply_note_rows(const BucketNote& note, std::int64_t first_row, std::int64_t last_row)
{
    // Both modes go through the same apply step. With one bucket per cell the slot is computed
    // from row and column; with a subset it is looked up among the listed cells, as in
    // buckets_overlapping. The share is passed on so that it need not be worked out again for each
    // slot.
    const std::int64_t cols = grid_->cols;
    const std::int32_t share = share_of_row(first_row); // the rows lie in one band
    const auto apply = [this, &note, share](std::int32_t slot) {
        changed_cells_[static_cast<std::size_t>(slot)] = 1;
        if (note.file)
            bucket_push(slot, note.triangle, share);
        else
            bucket_remove(slot, note.triangle, share);
    };
    for (std::int64_t r = first_row; r <= last_row; ++r) {
        if (!subset_) {
            for (std::int64_t c = note.first_col; c <= note.last_col; ++c)
                apply(static_cast<std::int32_t>(c + r * cols));
            continue;
        }
        const std::int64_t last = r * cols + note.last_col;
        auto it = std::lower_bound(bucket_cells_.begin(), bucket_cells_.end(), r * cols + note.first_col);
        for (; it != bucket_cells_.end() && *it <= last; ++it)
            apply(static_cast<std::int32_t>(it - bucket_cells_.begin()));
    }
}

void DelaunayTriangulation::apply_bucket_changes(int part, int parts)
{
    // Every bucket of a row belongs to the row's share; a part takes the
    // shares that leave its number when divided by the parts, band by band.
    if (parts < 1 || part < 0 || part >= parts) return;
    for (const BucketNote& note : notes_) {
        for (std::int64_t r = note.first_row; r <= note.last_row;) {
            // Cuts the note's rows at band limits. Rows 6 to 13 become 6 to 7, 8 to 11 and 12 to
            // 13: for r = 6 the band ends at (6 / 4 + 1) * 4 - 1 = 7.
            const std::int64_t band_last = std::min<std::int64_t>(note.last_row, (r / kBandRows + 1) * kBandRows - 1);
            if (share_of_row(r) % parts == part)
                apply_note_rows(note, r, band_last);
            r = band_last + 1;
        }
    }
}

void DelaunayTriangulation::settle_buckets()
{
    apply_bucket_changes(0, 1);
    drop_bucket_changes();
}

void DelaunayTriangulation::set_deferred_buckets(bool on)
{
    // Notes must be carried out before immediate upkeep resumes, or a later removal would look for
    // a triangle whose filing is still only noted.
    if (!on) settle_buckets();
    deferred_ = on;
}

bool DelaunayTriangulation::bounding_box_excludes(const TinTriangle& tri, const TinPoint& p) const
{
    const TinPoint& a = vertices_[static_cast<std::size_t>(tri.vertex[0])];
    const TinPoint& b = vertices_[static_cast<std::size_t>(tri.vertex[1])];
    const TinPoint& c = vertices_[static_cast<std::size_t>(tri.vertex[2])];
    // The comparisons are strict, so a point on the rim of the box goes on to the orientation
    // tests. A NaN coordinate is not excluded here either.
    return p.x < std::min({a.x, b.x, c.x}) || p.x > std::max({a.x, b.x, c.x}) || p.y < std::min({a.y, b.y, c.y})
        || p.y > std::max({a.y, b.y, c.y});
}

// Corners run counter-clockwise, so p is inside when it lies left of all three edges. A negative
// sign ends the test early, and a zero with no negative means p is on an edge or a corner. The box
// test comes first because it is far cheaper than the predicates.
DelaunayTriangulation::Holds DelaunayTriangulation::holds(std::int32_t t, const TinPoint& p) const
{
    if (t < 0 || t >= triangle_count_) return Holds::Outside;
    const TinTriangle& tri = triangles_[static_cast<std::size_t>(t)];
    if (tri.vertex[0] < 0 || tri.vertex[1] < 0 || tri.vertex[2] < 0) return Holds::Outside;
    if (bounding_box_excludes(tri, p)) return Holds::Outside;
    const TinPoint& a = vertices_[static_cast<std::size_t>(tri.vertex[0])];
    const TinPoint& b = vertices_[static_cast<std::size_t>(tri.vertex[1])];
    const TinPoint& c = vertices_[static_cast<std::size_t>(tri.vertex[2])];
    // A NaN sign (a non-finite p) fails every test and leaves p outside.
    const double o0 = orientation_2d(a, b, p);
    if (!(o0 >= 0.0)) return Holds::Outside;
    const double o1 = orientation_2d(b, c, p);
    if (!(o1 >= 0.0)) return Holds::Outside;
    const double o2 = orientation_2d(c, a, p);
    if (!(o2 >= 0.0)) return Holds::Outside;
    return o0 > 0.0 && o1 > 0.0 && o2 > 0.0 ? Holds::Inside : Holds::OnBoundary;
}

bool DelaunayTriangulation::contains_strictly(std::int32_t t, const TinPoint& p) const
{
    return holds(t, p) == Holds::Inside;
}

bool DelaunayTriangulation::contains_on_boundary(std::int32_t t, const TinPoint& p) const
{
    return holds(t, p) == Holds::OnBoundary;
}

std::int32_t DelaunayTriangulation::walk_locate(const TinPoint& p, std::int32_t start) const
{
    bool inside = false;
    return walk(p, start, inside);
}

// Crosses from triangle to triangle through the first edge that has p on its far side, and stops
// where no such edge is left. The result is -1 if that edge is on the border or the step limit
// runs out.
std::int32_t DelaunayTriangulation::walk(const TinPoint& p, std::int32_t start, bool& inside) const
{
    inside = false;
    // A non-finite point has no containing triangle; the walk would otherwise stop
    // anywhere because every comparison with NaN fails.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return -1;
    std::int32_t current = start;
    // A missing or invalid start falls back on the newest triangle.
    if (current < 0 || current >= triangle_count_) current = triangle_count_ - 1;
    if (current < 0) return -1;
    // Bounds the loop, so a walk that circles ends with -1 instead of hanging.
    const std::int64_t limit = static_cast<std::int64_t>(triangle_count_) + 100;
    int entry = -1;
    for (std::int64_t step = 0; step < limit; ++step) {
        const TinTriangle& tri = triangles_[static_cast<std::size_t>(current)];
        bool moved = false;
        // The edge the walk came in by has p strictly on this side: the exact
        // predicate gave the opposite sign from the other side.
        bool strictly = true;
        for (int n = 0; n < 3; ++n) {
            int k;
            if (entry < 0) {
                k = n;
            } else {
                if (n == 2) break; // the entry edge itself is skipped
                // Visits the two edges after the entry edge: entry 2 gives k = 0 and then 1. Going
                // back over the entry edge would only repeat a test whose answer is known.
                k = (entry + 1 + n) % 3;
            }
            const std::int32_t v1 = tri.vertex[next3(k)];
            const std::int32_t v2 = tri.vertex[prev3(k)];
            if (v1 < 0 || v2 < 0) {
                strictly = false;
                continue;
            }
            const double side =
                orientation_2d(vertices_[static_cast<std::size_t>(v1)], vertices_[static_cast<std::size_t>(v2)], p);
            if (side < 0.0) {
                const std::int32_t nb = tri.neighbour[k];
                if (nb < 0) return -1;
                // The slot through which the next triangle faces this one. If it were -1, the next
                // step would simply test all three edges.
                entry = slot_of_neighbour(triangles_[static_cast<std::size_t>(nb)], current);
                current = nb;
                moved = true;
                break;
            }
            // A zero means p is on this edge's line. The walk may still stop here, but the
            // triangle is then not the only one that can hold p.
            strictly = strictly && side > 0.0;
        }
        if (!moved) {
            inside = strictly;
            return current;
        }
    }
    return -1;
}

std::int32_t DelaunayTriangulation::locate(const TinPoint& p)
{
    bool inside = false;
    return locate(p, -1, inside);
}

// Tries a walk first and scans the bucket only for points that are not strictly inside a triangle.
// Among several triangles sharing such a point, the one filed first wins.
std::int32_t DelaunayTriangulation::locate(const TinPoint& p, std::int32_t hint, bool& inside) const
{
    inside = false;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return -1;
    // With upkeep off the buckets may not match the mesh, so neither they nor the hint are used.
    if (!bucket_maintenance_) return walk(p, -1, inside);
    const std::int32_t cell = grid_->cell_index(p.x, p.y);
    const std::int32_t slot = cell < 0 ? -1 : bucket_of(cell);
    if (slot < 0 || buckets_.empty()) return walk(p, -1, inside);
    const CellBucket& bucket = buckets_[static_cast<std::size_t>(slot)];
    if (bucket.size == 0) return walk(p, -1, inside);
    const std::int32_t* ids = bucket_data(slot);
    // A short walk usually ends in a triangle that holds p strictly inside.
    // That triangle is then the only one holding p at all, so the scan of the
    // bucket below would return it too, wherever the walk started; only a
    // point on an edge or a corner needs the scan, whose order decides
    // between the triangles sharing it.
    const std::int32_t start = hint >= 0 && hint < triangle_count_ ? hint : ids[0];
    const std::int32_t near = walk(p, start, inside);
    if (near >= 0 && inside) return near;
    inside = false;
    for (std::int32_t k = 0; k < bucket.size; ++k) {
        const std::int32_t t = ids[k];
        if (t >= triangle_count_) continue;
        const Holds h = holds(t, p);
        if (h == Holds::Outside) continue;
        inside = h == Holds::Inside;
        return t;
    }
    // Reached when no filed triangle holds p, which can happen because the frame triangles start
    // out unfiled. The walk begins at ids[0] and not at the hint, so the answer stays independent
    // of the hint.
    return walk(p, ids[0], inside);
}

std::int32_t DelaunayTriangulation::locate_settling(const TinPoint& p, std::int32_t hint, bool& inside)
{
    if (notes_.empty()) return locate(p, hint, inside);
    inside = false;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return -1;
    std::int32_t start = hint >= 0 && hint < triangle_count_ ? hint : -1;
    if (start < 0) {
        // A stale bucket still names triangles near p: every id below the
        // count is a triangle, and where the walk starts never changes a
        // strict answer.
        const std::int32_t cell = grid_->cell_index(p.x, p.y);
        const std::int32_t slot = cell < 0 ? -1 : bucket_of(cell);
        if (slot >= 0 && buckets_[static_cast<std::size_t>(slot)].size > 0) start = bucket_data(slot)[0];
    }
    const std::int32_t near = walk(p, start, inside);
    if (near >= 0 && inside) return near;
    // The walk failed or ended on an edge or corner, where the order within the bucket decides.
    // That order is right only after the notes are carried out.
    settle_buckets();
    return locate(p, hint, inside);
}

bool DelaunayTriangulation::insert(const TinPoint& p, std::int32_t t)
{
    ensure_capacity();
    if (t < 0 || t >= triangle_count_) return false;
    // A copy, so the corner and neighbour ids read below stay those from before the split.
    const TinTriangle tri = triangles_[static_cast<std::size_t>(t)];
    if (tri.frozen) return false;
    // A non-finite vertex would poison every predicate that touches it.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    for (int k = 0; k < 3; ++k) {
        const TinPoint& v = vertices_[static_cast<std::size_t>(tri.vertex[k])];
        // Both coordinates must agree within kSnap. From 512 upwards neighbouring doubles are at
        // least about 1.14e-13 apart, so there only identical coordinates count as a duplicate.
        // Only the corners of t are compared.
        if (std::fabs(p.x - v.x) < kSnap && std::fabs(p.y - v.y) < kSnap) return false;
    }

    std::int32_t affected[4];
    int affected_count = 0;
    for (int k = 0; k < 3; ++k) {
        const TinPoint& s = vertices_[static_cast<std::size_t>(tri.vertex[next3(k)])];
        const TinPoint& r = vertices_[static_cast<std::size_t>(tri.vertex[prev3(k)])];
        if (s.x == r.x && s.y == r.y) continue;
        // The edge's box, widened by kSnap, confines the match to the segment; the cross product
        // alone would accept points anywhere on its line.
        const bool in_x = std::min(s.x, r.x) - kSnap <= p.x && p.x <= std::max(s.x, r.x) + kSnap;
        const bool in_y = std::min(s.y, r.y) - kSnap <= p.y && p.y <= std::max(s.y, r.y) + kSnap;
        if (!in_x || !in_y) continue;
        // This is the distance of p from the line times the length of the edge, so the tolerance
        // tightens as edges get longer: on an edge 10 units long, kSnap allows about 1e-14 of
        // distance.
        const double cross = (s.x - r.x) * (p.y - s.y) - (p.x - s.x) * (s.y - r.y);
        if (!(std::fabs(cross) < kSnap)) continue;
        const std::int32_t u = tri.neighbour[k];
        const std::int32_t pid = add_vertex(p);
        // No neighbour means the edge is on the border and only t is divided, giving two
        // triangles; otherwise both sides are divided, giving four. The new records are the last
        // ones, which is how affected finds them.
        if (u < 0) {
            split_hull_edge(t, k, pid);
            affected[0] = t;
            affected[1] = triangle_count_ - 1;
            affected_count = 2;
        } else {
            split_shared_edge(t, u, pid);
            affected[0] = t;
            affected[1] = u;
            affected[2] = triangle_count_ - 1;
            affected[3] = triangle_count_ - 2;
            affected_count = 4;
        }
        legalize(affected, affected_count);
        return true;
    }
    const std::int32_t pid = add_vertex(p);
    split_triangle(t, pid);
    affected[0] = t;
    affected[1] = triangle_count_ - 1;
    affected[2] = triangle_count_ - 2;
    legalize(affected, 3);
    return true;
}

// Turns (a, b, c) into (p, b, c), kept in record t, and the new (p, c, a) and (p, a, b). With p in
// slot 0 of all three, slot 0 of the neighbours is the old outer edge and slots 1 and 2 are the
// siblings.
void DelaunayTriangulation::split_triangle(std::int32_t t, std::int32_t p)
{
    ensure_capacity();
    unindex_triangle(t);
    const TinTriangle old = triangles_[static_cast<std::size_t>(t)];
    const std::int32_t a = old.vertex[0], b = old.vertex[1], c = old.vertex[2];
    const std::int32_t na = old.neighbour[0], nb = old.neighbour[1], nc = old.neighbour[2];
    const std::int32_t t1 = triangle_count_;
    const std::int32_t t2 = triangle_count_ + 1;
    triangle_count_ += 2;

    TinTriangle& tt = triangles_[static_cast<std::size_t>(t)];
    ++tt.version;
    tt.vertex[0] = p; tt.vertex[1] = b; tt.vertex[2] = c;
    tt.neighbour[0] = na; tt.neighbour[1] = t1; tt.neighbour[2] = t2;
    triangles_[static_cast<std::size_t>(t1)] = TinTriangle{{p, c, a}, {nb, t2, t}, 0};
    triangles_[static_cast<std::size_t>(t2)] = TinTriangle{{p, a, b}, {nc, t, t1}, 0};
    // The triangles beyond edges ca and ab now face t1 and t2. The one beyond bc still faces t, so
    // na needs no update.
    replace_neighbour(nb, t, t1);
    replace_neighbour(nc, t, t2);

    index_triangle(t);
    index_triangle(t1);
    index_triangle(t2);
}

void DelaunayTriangulation::split_shared_edge(std::int32_t t, std::int32_t u, std::int32_t p)
{
    ensure_capacity();
    const int i = slot_of_neighbour(triangles_[static_cast<std::size_t>(t)], u);
    const int j = slot_of_neighbour(triangles_[static_cast<std::size_t>(u)], t);
    // Checked before anything is taken out or written, so a pair that is not linked both ways
    // leaves the mesh untouched.
    if (i < 0 || j < 0) return;
    unindex_triangle(t);
    unindex_triangle(u);
    TinTriangle& tt = triangles_[static_cast<std::size_t>(t)];
    TinTriangle& uu = triangles_[static_cast<std::size_t>(u)];
    // Slots i and j hold the corners away from the shared edge. The two triangles run along that
    // edge in opposite directions, so b1 is the same vertex as a2. Record t keeps the half with
    // its corner next3(i), u keeps the other side of that same half, and n1 and n2 take the half
    // that ends in a2.
    const std::int32_t a0 = tt.vertex[i], a2 = tt.vertex[prev3(i)];
    const std::int32_t b0 = uu.vertex[j], b1 = uu.vertex[next3(j)];
    const std::int32_t t_out = tt.neighbour[next3(i)];
    const std::int32_t u_out = uu.neighbour[prev3(j)];
    const std::int32_t n1 = triangle_count_;
    const std::int32_t n2 = triangle_count_ + 1;
    triangle_count_ += 2;

    triangles_[static_cast<std::size_t>(n1)] = TinTriangle{{p, a2, a0}, {t_out, t, n2}, 0};
    triangles_[static_cast<std::size_t>(n2)] = TinTriangle{{p, b0, b1}, {u_out, n1, u}, 0};
    TinTriangle& t2 = triangles_[static_cast<std::size_t>(t)];
    TinTriangle& u2 = triangles_[static_cast<std::size_t>(u)];
    ++t2.version;
    ++u2.version;
    // Replacing one corner by p is enough for t and u. They still face each other across the
    // remaining half of the edge, so that link stays, and only the side now bordering a new
    // triangle changes.
    t2.vertex[prev3(i)] = p;
    t2.neighbour[next3(i)] = n1;
    u2.vertex[next3(j)] = p;
    u2.neighbour[prev3(j)] = n2;
    replace_neighbour(t_out, t, n1);
    replace_neighbour(u_out, u, n2);

    index_triangle(t);
    index_triangle(u);
    index_triangle(n1);
    index_triangle(n2);
    ensure_capacity();
}

// The one-sided case of split_shared_edge: t keeps the half of the edge at corner next3(i), and n
// gets the half at v2. Slot 1 of n is -1 because its edge from p to v2 lies on the border.
void DelaunayTriangulation::split_hull_edge(std::int32_t t, int i, std::int32_t p)
{
    ensure_capacity();
    unindex_triangle(t);
    TinTriangle& tt = triangles_[static_cast<std::size_t>(t)];
    const std::int32_t v0 = tt.vertex[i], v2 = tt.vertex[prev3(i)];
    const std::int32_t outer = tt.neighbour[next3(i)];
    const std::int32_t n = triangle_count_;
    triangle_count_ += 1;
    triangles_[static_cast<std::size_t>(n)] = TinTriangle{{v2, v0, p}, {t, -1, outer}, 0};
    TinTriangle& t2 = triangles_[static_cast<std::size_t>(t)];
    ++t2.version;
    t2.vertex[prev3(i)] = p;
    t2.neighbour[next3(i)] = n;
    replace_neighbour(outer, t, n);

    index_triangle(t);
    index_triangle(n);
    ensure_capacity();
}

// Walks around the four-sided outline of both triangles and asks for a strict left turn at each
// corner. A straight corner is refused as well, since flipping there would produce a triangle
// without area.
bool DelaunayTriangulation::is_convex_quad(std::int32_t t, std::int32_t u) const
{
    const TinTriangle& tt = triangles_[static_cast<std::size_t>(t)];
    const TinTriangle& uu = triangles_[static_cast<std::size_t>(u)];
    int i = -1, j = -1;
    for (int k = 0; k < 3; ++k) {
        if (i < 0 && !has_vertex(uu, tt.vertex[k])) i = k;
        if (j < 0 && !has_vertex(tt, uu.vertex[k])) j = k;
    }
    if (i < 0 || j < 0) return false;
    const TinPoint* q[4] = {&vertices_[static_cast<std::size_t>(tt.vertex[next3(i)])],
                            &vertices_[static_cast<std::size_t>(uu.vertex[j])],
                            &vertices_[static_cast<std::size_t>(uu.vertex[next3(j)])],
                            &vertices_[static_cast<std::size_t>(tt.vertex[i])]};
    for (int k = 0; k < 4; ++k) {
        if (!(orientation_2d(*q[(k + 3) % 4], *q[k], *q[(k + 1) % 4]) > 0.0)) return false;
    }
    return true;
}

void DelaunayTriangulation::flip_edge(std::int32_t t, std::int32_t u)
{
    const int i = slot_of_neighbour(triangles_[static_cast<std::size_t>(t)], u);
    const int j = slot_of_neighbour(triangles_[static_cast<std::size_t>(u)], t);
    if (i < 0 || j < 0) return; // not neighbours: nothing to flip
    unindex_triangle(t);
    unindex_triangle(u);
    TinTriangle& tt = triangles_[static_cast<std::size_t>(t)];
    TinTriangle& uu = triangles_[static_cast<std::size_t>(u)];
    // Before the flip, t is (c, f, d) and u holds e beyond the shared edge f-d. Afterwards the
    // shared edge is c-e, with t = (f, e, c) and u = (d, c, e), both still counter-clockwise. All
    // outer neighbours are read before the records are overwritten.
    const std::int32_t c = tt.vertex[i], f = tt.vertex[next3(i)], d = tt.vertex[prev3(i)];
    const std::int32_t tn1 = tt.neighbour[next3(i)], tn2 = tt.neighbour[prev3(i)];
    const std::int32_t e = uu.vertex[j];
    const std::int32_t un1 = uu.neighbour[next3(j)], un2 = uu.neighbour[prev3(j)];
    ++tt.version;
    ++uu.version;
    tt.vertex[0] = f; tt.vertex[1] = e; tt.vertex[2] = c;
    tt.neighbour[0] = u; tt.neighbour[1] = tn2; tt.neighbour[2] = un1;
    uu.vertex[0] = d; uu.vertex[1] = c; uu.vertex[2] = e;
    uu.neighbour[0] = t; uu.neighbour[1] = un2; uu.neighbour[2] = tn1;
    // Edge d-c moves from t to u and edge f-e from u to t, so the triangles beyond them get new
    // back links. Those beyond c-f and e-d keep facing the same record.
    replace_neighbour(tn1, t, u);
    replace_neighbour(un1, u, t);
    index_triangle(t);
    index_triangle(u);
}

// Works through pairs of neighbouring triangles, starting with the edges of those just made. A
// flip can spoil the edges around it, so these are queued again and the loop ends when no queued
// edge needs a flip.
void DelaunayTriangulation::legalize(const std::int32_t* affected, int count)
{
    legalize_stack_.clear();
    for (int a = 0; a < count; ++a) {
        const TinTriangle& tri = triangles_[static_cast<std::size_t>(affected[a])];
        for (int k = 0; k < 3; ++k)
            if (tri.neighbour[k] != -1) legalize_stack_.emplace_back(affected[a], tri.neighbour[k]);
    }
    while (!legalize_stack_.empty()) {
        const auto [t, u] = legalize_stack_.back();
        legalize_stack_.pop_back();
        const TinTriangle& tt = triangles_[static_cast<std::size_t>(t)];
        // The pair may be out of date, since an earlier flip can have separated the two triangles
        // after it was queued.
        if (slot_of_neighbour(tt, u) < 0) continue;
        const TinTriangle& uu = triangles_[static_cast<std::size_t>(u)];
        if (tt.frozen || uu.frozen) continue;
        // q is the corner of u that t lacks. If either triangle has no corner of its own, the pair
        // forms no four-sided outline and is left alone.
        std::int32_t q = -1;
        for (int k = 0; k < 3; ++k)
            if (!has_vertex(tt, uu.vertex[k])) { q = uu.vertex[k]; break; }
        bool t_has_outside = false;
        for (int k = 0; k < 3; ++k)
            if (!has_vertex(uu, tt.vertex[k])) t_has_outside = true;
        if (q < 0 || !t_has_outside) continue;
        // Both tests are pure; the circle test comes first because most edges
        // fail it, and then the four orientations of the convexity test are
        // never needed.
        if (!(in_circle(vertices_[static_cast<std::size_t>(tt.vertex[0])],
                        vertices_[static_cast<std::size_t>(tt.vertex[1])],
                        vertices_[static_cast<std::size_t>(tt.vertex[2])],
                        vertices_[static_cast<std::size_t>(q)]) > 0.0)) {
            continue;
        }
        if (!is_convex_quad(t, u)) continue;
        flip_edge(t, u);
        const TinTriangle& t2 = triangles_[static_cast<std::size_t>(t)];
        const TinTriangle& u2 = triangles_[static_cast<std::size_t>(u)];
        // Queues the four outer edges of the flipped pair. The new shared edge is left out, as it
        // has just been made to satisfy the circle test.
        for (int k = 0; k < 3; ++k) {
            if (t2.neighbour[k] != -1 && t2.neighbour[k] != u) legalize_stack_.emplace_back(t, t2.neighbour[k]);
            if (u2.neighbour[k] != -1 && u2.neighbour[k] != t) legalize_stack_.emplace_back(u, u2.neighbour[k]);
        }
    }
}

} // namespace tarvik
