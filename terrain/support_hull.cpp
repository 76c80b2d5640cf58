#include "terrain/support_hull.h"

#include <algorithm>

namespace tarvik {

namespace {

using Vertex = std::pair<double, double>;

double cross(const Vertex& o, const Vertex& a, const Vertex& b)
{
    return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
}

} // namespace

SupportHull::SupportHull(const std::vector<TerrainWorkPoint>& support)
{
    std::vector<Vertex> points;
    points.reserve(support.size());
    for (const TerrainWorkPoint& p : support)
        points.emplace_back(p.x, p.y);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3)
        return;
    // Andrew's monotone chain.
    std::vector<Vertex> hull(2 * points.size());
    std::size_t k = 0;
    for (const Vertex& p : points) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0.0)
            --k;
        hull[k++] = p;
    }
    for (std::size_t i = points.size() - 1, lower = k + 1; i > 0; --i) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i - 1]) <= 0.0)
            --k;
        hull[k++] = points[i - 1];
    }
    hull.resize(k - 1);
    if (hull.size() >= 3)
        ring_ = std::move(hull);
}

bool SupportHull::contains(double x, double y) const
{
    const std::size_t n = ring_.size();
    if (n < 3)
        return false;
    const Vertex p{x, y};
    const Vertex& o = ring_[0];
    // The fan from the first vertex: find the wedge holding the point.
    if (cross(o, ring_[1], p) < 0.0 || cross(o, ring_[n - 1], p) > 0.0)
        return false;
    std::size_t lo = 1, hi = n - 1;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (cross(o, ring_[mid], p) >= 0.0)
            lo = mid;
        else
            hi = mid;
    }
    return cross(ring_[lo], ring_[hi], p) >= 0.0;
}

} // namespace tarvik
