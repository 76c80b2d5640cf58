#pragma once
// Batch 2D Delaunay triangulation by sweep-hull: points are added in order of
// their distance from a seed circumcentre, each one joined to the part of the
// convex hull it sees, and the Delaunay property restored by half-edge flips.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvik {

// Three input indices, counter-clockwise.
using TriangleIndices = std::array<std::uint32_t, 3>;

// Delaunay triangles of the points (xs[i], ys[i]) for i below min(|xs|, |ys|).
// Points with a non-finite coordinate and exact duplicates (all but the lowest
// index) belong to no triangle; fewer than three usable or only collinear points
// give an empty list. Safe to call from many threads at once. With
// `canonical_ties`, co-circular points take one diagonal by their own
// positions (see delaunay_triangulate_with).
std::vector<TriangleIndices> delaunay_triangulate(std::span<const double> xs, std::span<const double> ys,
                                                  bool canonical_ties = false);

struct SweepPoint {
    double x;
    double y;
};

namespace detail {
// Uninitialised storage for large work arrays; on Linux aligned to and advised for
// huge pages, since first-touch page faults otherwise cost as much as the sweep.
void* allocate_work_array(std::size_t bytes);
void free_work_array(void* p) noexcept;

template <class T>
struct WorkAllocator {
    using value_type = T;
    WorkAllocator() = default;
    template <class U>
    WorkAllocator(const WorkAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_work_array(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { free_work_array(p); }
    // Elements made without a value start uninitialised: every work array is
    // written in full before it is read, and zeroing it first would cost a pass
    // over fresh memory of its own.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const WorkAllocator<U>&) const noexcept { return true; }
};

template <class T>
using WorkVector = std::vector<T, WorkAllocator<T>>;
} // namespace detail

namespace detail {
// The triangles of points already recentred, labelled through kept. The
// points are released as soon as the sweep holds its own copy of them.
std::vector<TriangleIndices> triangulate_recentred(WorkVector<SweepPoint>&& local,
                                                   std::span<const std::uint32_t> kept, bool canonical_ties = false);
} // namespace detail

// The most points one triangulation takes: its triangles name them by 32-bit ids.
inline constexpr std::uint64_t kMaxSweepPoints = std::numeric_limits<std::uint32_t>::max();

// The most points whose sweep indexes its half-edges (six per point at most)
// and hull links by 32-bit signed integers; larger sweeps use 64-bit ones.
inline constexpr std::uint64_t kMaxCompactSweepPoints =
    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) / 6;

// True when a sweep over n points fits the 32-bit half-edge index.
constexpr bool sweep_fits_compact_index(std::uint64_t n) { return n <= kMaxCompactSweepPoints; }

// delaunay_triangulate of m points whose coordinates x(i) and y(i) give, read
// in place: a caller holding records needs no copy of them as two arrays.
// More than kMaxSweepPoints points throw std::length_error.
// With `canonical_ties`, four points on one circle (both diagonals of their
// quadrilateral Delaunay) take the diagonal through the one of them with the
// least x (then y), so the triangles depend on the points alone, not on the
// other points of the set or the sweep's order: a part of a set then has the
// set's triangles wherever it holds all their neighbours.
template <class X, class Y>
std::vector<TriangleIndices> delaunay_triangulate_with(std::size_t m, X&& x_of, Y&& y_of,
                                                       bool canonical_ties = false)
{
    if (m < 3) return {};
    if (m > kMaxSweepPoints) {
        throw std::length_error("A Delaunay triangulation takes at most " + std::to_string(kMaxSweepPoints) +
                                " points; " + std::to_string(m) + " were given");
    }
    detail::WorkVector<std::uint32_t> kept;
    kept.reserve(m);
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (std::size_t i = 0; i < m; ++i) {
        const double x = x_of(i), y = y_of(i);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        kept.push_back(static_cast<std::uint32_t>(i));
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    if (kept.size() < 3) return {};

    // Recentring on a whole-number middle keeps coordinates small (the filters then
    // decide nearly every predicate) and is exact for projected coordinates.
    const double centre_x = std::round((min_x + max_x) / 2.0);
    const double centre_y = std::round((min_y + max_y) / 2.0);
    detail::WorkVector<SweepPoint> local(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        local[k] = {x_of(kept[k]) - centre_x, y_of(kept[k]) - centre_y};
    }
    return detail::triangulate_recentred(std::move(local), kept, canonical_ties);
}

// The working state of one sweep over local (recentred) points. Index is the
// signed type of half-edge and hull entries: std::int32_t holds sweeps of up
// to kMaxCompactSweepPoints points at half the memory of std::int64_t.
template <class Index>
class BasicSweepHullTriangulator {
    static_assert(std::is_same_v<Index, std::int32_t> || std::is_same_v<Index, std::int64_t>);

public:
    // Throws std::length_error when Index cannot number the sweep's half-edges.
    explicit BasicSweepHullTriangulator(std::span<const SweepPoint> points);

    // prepare() and then sweep().
    void triangulate();
    // Finds the seed triangle and copies the points in sweep order; from then
    // on the points given are no longer read. False when there is no triangle.
    bool prepare();
    // Adds the prepared points one by one.
    void sweep();
    // Frees everything but the triangles.
    void release_work();
    // Co-circular points take the diagonal through the least of them (see
    // delaunay_triangulate_with); set before sweep().
    void set_canonical_ties(bool on) { canonical_ties_ = on; }

    std::uint64_t hash_key(std::uint32_t id) const;
    std::uint64_t add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c);

    // Three vertex ids per triangle; entry h starts half-edge h.
    std::span<const std::uint32_t> triangles() const { return {triangles_.get(), size_}; }
    // Opposite half-edge of each entry, or -1 on the hull; empty after release_work().
    std::span<const Index> half_edges() const { return {half_edges_.get(), half_edges_ ? size_ : 0}; }

private:
    void link(Index a, Index b);
    void legalize(Index a);
    std::uint64_t hash_key(double x, double y) const;

    // Sized once for the most a sweep can create (fewer than 2n triangles) and
    // left uninitialised: filling them costs as much as the sweep's own writes.
    struct FreeDeleter {
        void operator()(void* p) const noexcept { detail::free_work_array(p); }
    };
    std::unique_ptr<std::uint32_t[], FreeDeleter> triangles_;
    std::unique_ptr<Index[], FreeDeleter> half_edges_;
    std::size_t size_ = 0;
    std::span<const SweepPoint> input_;        // the points as given
    std::span<const SweepPoint> points_;       // the points the sweep reads
    detail::WorkVector<SweepPoint> sorted_points_;    // the points in sweep order
    detail::WorkVector<std::uint32_t> original_ids_;  // sweep position -> id in points_
    detail::WorkVector<double> distance_;             // sweep position -> squared distance from the seed circle
    std::uint32_t seeds_[3] = {0, 0, 0};              // the seed triangle's sweep positions
    std::uint64_t n_ = 0;
    double centre_x_ = 0.0;
    double centre_y_ = 0.0;
    std::uint64_t hash_size_ = 0;
    detail::WorkVector<Index> hull_hash_;
    detail::WorkVector<Index> hull_next_;
    detail::WorkVector<Index> hull_prev_;
    detail::WorkVector<Index> hull_tri_;
    std::vector<Index> stack_;
    std::vector<std::uint32_t> duplicate_group_;
    double duplicate_distance_;
    bool canonical_ties_ = false;
};

extern template class BasicSweepHullTriangulator<std::int32_t>;
extern template class BasicSweepHullTriangulator<std::int64_t>;

// The sweep that numbers any point count up to kMaxSweepPoints.
using SweepHullTriangulator = BasicSweepHullTriangulator<std::int64_t>;
// The sweep of up to kMaxCompactSweepPoints points, at half the memory for
// its half-edges and hull links.
using CompactSweepHullTriangulator = BasicSweepHullTriangulator<std::int32_t>;

} // namespace tarvik
