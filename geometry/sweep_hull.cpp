#include "geometry/sweep_hull.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "geometry/predicates.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

template <class Index>
inline Index next_half_edge(Index h) { return h % 3 == 2 ? h - 2 : h + 1; }
template <class Index>
inline Index prev_half_edge(Index h) { return h % 3 == 0 ? h + 2 : h - 1; }

// Circumcentre of (a, b, c) relative to a, and its squared radius; the radius is
// +infinity for a degenerate triangle.
struct Circumcircle {
    double x;
    double y;
    double r2;
};

inline Circumcircle circumcircle_relative(const SweepPoint& a, const SweepPoint& b, const SweepPoint& c)
{
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double ex = c.x - a.x;
    const double ey = c.y - a.y;
    const double bl = dx * dx + dy * dy;
    const double cl = ex * ex + ey * ey;
    const double f = 0.5 / (dx * ey - dy * ex);
    const double x = (ey * bl - dy * cl) * f;
    const double y = (dx * cl - ex * bl) * f;
    double r2 = x * x + y * y;
    if (!std::isfinite(r2)) r2 = std::numeric_limits<double>::infinity();
    return {x, y, r2};
}

inline bool same_xy(const SweepPoint& a, const SweepPoint& b) { return a.x == b.x && a.y == b.y; }

struct DistanceRecord {
    double distance;
    std::uint32_t id;
};

} // namespace

namespace detail {

void* allocate_work_array(std::size_t bytes)
{
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes >= kHugePage) {
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        if (void* p = std::aligned_alloc(kHugePage, rounded)) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            madvise(p, rounded, MADV_HUGEPAGE);
#endif
            return p;
        }
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}

void free_work_array(void* p) noexcept
{
    std::free(p);
}

} // namespace detail

template <class Index>
BasicSweepHullTriangulator<Index>::BasicSweepHullTriangulator(std::span<const SweepPoint> points)
    : input_(points), points_(points), n_(points.size()), duplicate_distance_(std::numeric_limits<double>::quiet_NaN())
{
    const std::uint64_t most = std::is_same_v<Index, std::int32_t> ? kMaxCompactSweepPoints : kMaxSweepPoints;
    if (n_ > most) {
        throw std::length_error("A sweep with " + std::to_string(sizeof(Index) * 8) + "-bit half-edges takes at most " +
                                std::to_string(most) + " points; " + std::to_string(n_) + " were given");
    }
}

template <class Index>
void BasicSweepHullTriangulator<Index>::link(Index a, Index b)
{
    half_edges_.get()[static_cast<std::size_t>(a)] = b;
    if (b >= 0) half_edges_.get()[static_cast<std::size_t>(b)] = a;
}

template <class Index>
std::uint64_t BasicSweepHullTriangulator<Index>::add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    const std::size_t t = size_;
    std::uint32_t* tri = triangles_.get() + t;
    Index* half = half_edges_.get() + t;
    tri[0] = a;
    tri[1] = b;
    tri[2] = c;
    half[0] = -1;
    half[1] = -1;
    half[2] = -1;
    size_ += 3;
    return t;
}

template <class Index>
std::uint64_t BasicSweepHullTriangulator<Index>::hash_key(double x, double y) const
{
    const double dx = x - centre_x_;
    const double dy = y - centre_y_;
    const double r = dx / (std::fabs(dx) + std::fabs(dy));
    const double angle = dy > 0.0 ? 3.0 - r : 1.0 + r;
    const double k = std::floor(angle * 0.25 * static_cast<double>(hash_size_));
    // A point exactly at the centre has no angle; any slot will do for it.
    if (!(k >= 0.0)) return 0;
    // The angle lies in [0, 4], so only its very end wraps around.
    const auto slot = static_cast<std::uint64_t>(k);
    return slot < hash_size_ ? slot : slot % hash_size_;
}

template <class Index>
std::uint64_t BasicSweepHullTriangulator<Index>::hash_key(std::uint32_t id) const
{
    return hash_key(points_[id].x, points_[id].y);
}

namespace {

bool lexicographically_less(const SweepPoint& a, const SweepPoint& b)
{
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

// Four co-circular points, the edge a-b between the triangles and c, d
// opposite it: whether the diagonal c-d is the one through the least of the
// four. As if the least point were lowered a little on the lifting
// paraboloid, which decides every such tie of a set one consistent way.
bool tie_wants_flip(const SweepPoint& a, const SweepPoint& b, const SweepPoint& c, const SweepPoint& d)
{
    const SweepPoint& across = lexicographically_less(c, d) ? c : d;
    const SweepPoint& along = lexicographically_less(a, b) ? a : b;
    return lexicographically_less(across, along);
}

} // namespace

template <class Index>
void BasicSweepHullTriangulator<Index>::legalize(Index a)
{
    stack_.clear();
    const SweepPoint* pts = points_.data();
    Index* half_edges = half_edges_.get();
    std::uint32_t* triangles = triangles_.get();
    for (;;) {
        const Index b = half_edges[static_cast<std::size_t>(a)];
        bool flipped = false;
        if (b >= 0) {
            const Index ar = prev_half_edge(a);
            const Index al = next_half_edge(a);
            const Index br = prev_half_edge(b);
            const std::uint32_t p0 = triangles[static_cast<std::size_t>(ar)];
            const std::uint32_t pr = triangles[static_cast<std::size_t>(a)];
            const std::uint32_t pl = triangles[static_cast<std::size_t>(al)];
            const std::uint32_t p1 = triangles[static_cast<std::size_t>(br)];
            const double circle = in_circle(pts[pr], pts[pl], pts[p0], pts[p1]);
            if (circle > 0.0 || (circle == 0.0 && canonical_ties_ && tie_wants_flip(pts[pr], pts[pl], pts[p0], pts[p1]))) {
                const Index har = half_edges[static_cast<std::size_t>(ar)];
                const Index hbr = half_edges[static_cast<std::size_t>(br)];
                triangles[static_cast<std::size_t>(a)] = p1;
                triangles[static_cast<std::size_t>(b)] = p0;
                link(a, hbr);
                link(b, har);
                link(ar, br);
                if (hbr < 0) hull_tri_[p1] = a;
                if (har < 0) hull_tri_[p0] = b;
                stack_.push_back(next_half_edge(b));
                flipped = true;
            }
        }
        if (!flipped) {
            if (stack_.empty()) return;
            a = stack_.back();
            stack_.pop_back();
        }
    }
}

template <class Index>
void BasicSweepHullTriangulator<Index>::triangulate()
{
    if (prepare()) sweep();
}

template <class Index>
bool BasicSweepHullTriangulator<Index>::prepare()
{
    size_ = 0;
    points_ = input_;
    duplicate_group_.clear();
    duplicate_distance_ = std::numeric_limits<double>::quiet_NaN();
    if (n_ < 3) return false;
    const SweepPoint* pts = input_.data();
    const std::uint32_t n = static_cast<std::uint32_t>(n_);

    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    for (std::uint32_t i = 0; i < n; ++i) {
        min_x = std::min(min_x, pts[i].x);
        min_y = std::min(min_y, pts[i].y);
        max_x = std::max(max_x, pts[i].x);
        max_y = std::max(max_y, pts[i].y);
    }
    const double cx = (min_x + max_x) / 2.0;
    const double cy = (min_y + max_y) / 2.0;

    std::uint32_t i0 = 0;
    double best = 1e300;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double dx = pts[i].x - cx, dy = pts[i].y - cy;
        const double d = dx * dx + dy * dy;
        if (d < best) { best = d; i0 = i; }
    }
    std::int64_t i1 = -1;
    best = 1e300;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (same_xy(pts[i], pts[i0])) continue;
        const double dx = pts[i].x - pts[i0].x, dy = pts[i].y - pts[i0].y;
        const double d = dx * dx + dy * dy;
        if (d < best) { best = d; i1 = i; }
    }
    if (i1 < 0) return false;
    std::int64_t i2 = -1;
    best = std::numeric_limits<double>::infinity();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (same_xy(pts[i], pts[i0]) || same_xy(pts[i], pts[i1])) continue;
        if (orientation_2d(pts[i0], pts[i1], pts[i]) == 0.0) continue;
        const double r2 = circumcircle_relative(pts[i0], pts[i1], pts[i]).r2;
        if (r2 < best) { best = r2; i2 = i; }
    }
    if (i2 < 0) return false;
    if (orientation_2d(pts[i0], pts[i1], pts[i2]) < 0.0) std::swap(i1, i2);
    const std::uint32_t seed0 = i0, seed1 = static_cast<std::uint32_t>(i1), seed2 = static_cast<std::uint32_t>(i2);

    const Circumcircle cc = circumcircle_relative(pts[seed0], pts[seed1], pts[seed2]);
    centre_x_ = cc.x + pts[seed0].x;
    centre_y_ = cc.y + pts[seed0].y;

    detail::WorkVector<DistanceRecord> order(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double dx = pts[i].x - centre_x_, dy = pts[i].y - centre_y_;
        order[i] = {dx * dx + dy * dy, i};
    }
    // The key (distance, id) is total, so the order - and the triangulation - does
    // not depend on how the sort is carried out.
    std::sort(order.begin(), order.end(), [](const DistanceRecord& a, const DistanceRecord& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });

    // Work on a copy of the points in sweep order. A new point's neighbours were
    // added shortly before it, so they now sit close by in memory; in input order
    // every in-circle test of a large cloud would miss the cache. Only the labels
    // change, never a decision, and they are mapped back at the end.
    detail::WorkVector<std::uint32_t> rank(n);
    sorted_points_.resize(n);
    original_ids_.resize(n);
    distance_.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t id = order[k].id;
        sorted_points_[k] = pts[id];
        original_ids_[k] = id;
        rank[id] = k;
        distance_[k] = order[k].distance;
    }
    seeds_[0] = rank[seed0];
    seeds_[1] = rank[seed1];
    seeds_[2] = rank[seed2];
    points_ = sorted_points_;
    return true;
}

template <class Index>
void BasicSweepHullTriangulator<Index>::sweep()
{
    const SweepPoint* pts = sorted_points_.data();
    const std::uint32_t n = static_cast<std::uint32_t>(sorted_points_.size());
    const std::uint32_t s0 = seeds_[0], s1 = seeds_[1], s2 = seeds_[2];

    hash_size_ = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    hull_hash_.assign(hash_size_, -1);
    hull_next_.assign(n, 0);
    hull_prev_.assign(n, 0);
    hull_tri_.assign(n, 0);
    // A triangulation of n points has at most 2n - 5 triangles.
    const std::size_t entries = 6 * static_cast<std::size_t>(n);
    triangles_.reset(static_cast<std::uint32_t*>(detail::allocate_work_array(entries * sizeof(std::uint32_t))));
    half_edges_.reset(static_cast<Index*>(detail::allocate_work_array(entries * sizeof(Index))));

    const Index t0 = static_cast<Index>(add_triangle(s0, s1, s2));
    hull_next_[s0] = static_cast<Index>(s1); hull_next_[s1] = static_cast<Index>(s2); hull_next_[s2] = static_cast<Index>(s0);
    hull_prev_[s0] = static_cast<Index>(s2); hull_prev_[s1] = static_cast<Index>(s0); hull_prev_[s2] = static_cast<Index>(s1);
    hull_tri_[s0] = t0; hull_tri_[s1] = t0 + 1; hull_tri_[s2] = t0 + 2;
    hull_hash_[hash_key(s0)] = static_cast<Index>(s0);
    hull_hash_[hash_key(s1)] = static_cast<Index>(s1);
    hull_hash_[hash_key(s2)] = static_cast<Index>(s2);

    for (std::uint32_t p = 0; p < n; ++p) {
        const SweepPoint& pp = pts[p];
        if (p == s0 || p == s1 || p == s2) continue;
        if (same_xy(pp, pts[s0]) || same_xy(pp, pts[s1]) || same_xy(pp, pts[s2])) continue;

        // Exact duplicates share their distance, so they meet in the same group.
        if (!(distance_[p] == duplicate_distance_)) {
            duplicate_group_.clear();
            duplicate_distance_ = distance_[p];
        }
        bool duplicate = false;
        for (const std::uint32_t g : duplicate_group_) {
            if (same_xy(pts[g], pp)) { duplicate = true; break; }
        }
        if (duplicate) continue;
        duplicate_group_.push_back(p);

        Index start = -1;
        std::uint64_t slot = hash_key(p);
        for (std::uint64_t j = 0; j < hash_size_; ++j) {
            const Index s = hull_hash_[slot];
            if (s >= 0 && hull_next_[static_cast<std::size_t>(s)] != s) { start = s; break; }
            if (++slot == hash_size_) slot = 0;
        }
        if (start < 0) continue;

        const Index pi = static_cast<Index>(p);
        start = hull_prev_[static_cast<std::size_t>(start)];
        Index e = start;
        bool visible = true;
        for (;;) {
            const Index q = hull_next_[static_cast<std::size_t>(e)];
            if (!(orientation_2d(pts[e], pts[q], pp) >= 0.0)) break;
            e = q;
            if (e == start) { visible = false; break; }
        }
        if (!visible) continue;

        const std::uint32_t eu = static_cast<std::uint32_t>(e);
        Index nxt = hull_next_[eu];
        Index t = static_cast<Index>(add_triangle(eu, p, static_cast<std::uint32_t>(nxt)));
        link(t + 2, hull_tri_[eu]);
        hull_next_[eu] = pi;
        hull_prev_[p] = e;
        hull_next_[p] = nxt;
        hull_prev_[static_cast<std::size_t>(nxt)] = pi;
        hull_tri_[eu] = t;
        hull_tri_[p] = t + 1;
        legalize(t + 2);

        for (;;) {
            const Index q = hull_next_[static_cast<std::size_t>(nxt)];
            if (orientation_2d(pts[nxt], pts[q], pp) >= 0.0) break;
            t = static_cast<Index>(
                add_triangle(static_cast<std::uint32_t>(nxt), p, static_cast<std::uint32_t>(q)));
            link(t, hull_tri_[p]);
            link(t + 2, hull_tri_[static_cast<std::size_t>(nxt)]);
            hull_next_[p] = q;
            hull_prev_[static_cast<std::size_t>(q)] = pi;
            hull_tri_[p] = t + 1;
            hull_next_[static_cast<std::size_t>(nxt)] = nxt;
            legalize(t + 2);
            nxt = q;
        }

        for (;;) {
            const Index q = hull_prev_[static_cast<std::size_t>(e)];
            if (orientation_2d(pts[q], pts[e], pp) >= 0.0) break;
            t = static_cast<Index>(
                add_triangle(static_cast<std::uint32_t>(q), p, static_cast<std::uint32_t>(e)));
            link(t + 1, hull_tri_[static_cast<std::size_t>(e)]);
            link(t + 2, hull_tri_[static_cast<std::size_t>(q)]);
            hull_next_[static_cast<std::size_t>(q)] = pi;
            hull_prev_[p] = q;
            hull_tri_[static_cast<std::size_t>(q)] = t;
            hull_next_[static_cast<std::size_t>(e)] = e;
            legalize(t + 2);
            e = q;
        }

        hull_hash_[hash_key(p)] = pi;
        hull_hash_[hash_key(static_cast<std::uint32_t>(e))] = e;
    }

    std::uint32_t* tri = triangles_.get();
    for (std::size_t h = 0; h < size_; ++h) tri[h] = original_ids_[tri[h]];
}

template <class Index>
void BasicSweepHullTriangulator<Index>::release_work()
{
    half_edges_.reset();
    detail::WorkVector<SweepPoint>().swap(sorted_points_);
    detail::WorkVector<std::uint32_t>().swap(original_ids_);
    detail::WorkVector<double>().swap(distance_);
    detail::WorkVector<Index>().swap(hull_hash_);
    detail::WorkVector<Index>().swap(hull_next_);
    detail::WorkVector<Index>().swap(hull_prev_);
    detail::WorkVector<Index>().swap(hull_tri_);
    std::vector<Index>().swap(stack_);
    std::vector<std::uint32_t>().swap(duplicate_group_);
    points_ = {};
}

template class BasicSweepHullTriangulator<std::int32_t>;
template class BasicSweepHullTriangulator<std::int64_t>;

std::vector<TriangleIndices> delaunay_triangulate(std::span<const double> xs, std::span<const double> ys,
                                                  bool canonical_ties)
{
    const std::size_t m = std::min(xs.size(), ys.size());
    return delaunay_triangulate_with(
        m, [&xs](std::size_t i) { return xs[i]; }, [&ys](std::size_t i) { return ys[i]; }, canonical_ties);
}

namespace detail {

namespace {

template <class Index>
std::vector<TriangleIndices> sweep_and_label(detail::WorkVector<SweepPoint>& local,
                                             std::span<const std::uint32_t> kept, bool canonical_ties)
{
    std::vector<TriangleIndices> out;
    BasicSweepHullTriangulator<Index> sweep(local);
    sweep.set_canonical_ties(canonical_ties);
    if (!sweep.prepare()) return out;
    // From here on the sweep reads its own copy in sweep order.
    detail::WorkVector<SweepPoint>().swap(local);
    sweep.sweep();
    sweep.release_work();

    const auto tri = sweep.triangles();
    out.reserve(tri.size() / 3);
    advise_huge_pages(out.data(), out.capacity() * sizeof(TriangleIndices));
    for (std::size_t t = 0; t + 2 < tri.size(); t += 3) {
        out.push_back({kept[tri[t]], kept[tri[t + 1]], kept[tri[t + 2]]});
    }
    return out;
}

} // namespace

std::vector<TriangleIndices> triangulate_recentred(WorkVector<SweepPoint>&& local,
                                                   std::span<const std::uint32_t> kept, bool canonical_ties)
{
    init_predicate_constants();
    // Both index widths make the same decisions in the same order; the
    // narrow one only needs half the memory for its links.
    if (sweep_fits_compact_index(local.size())) return sweep_and_label<std::int32_t>(local, kept, canonical_ties);
    return sweep_and_label<std::int64_t>(local, kept, canonical_ties);
}

} // namespace detail

} // namespace tarvik
