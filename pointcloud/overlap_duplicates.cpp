#include "pointcloud/overlap_duplicates.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pointcloud/point_cloud.h"

namespace tarvik {

namespace {

bool inside(const OverlapSourceExtent& r, float x, float y)
{
    return x >= r.min_x && x <= r.max_x && y >= r.min_y && y <= r.max_y;
}

// Whole millimetres, halves away from zero; false when the value has none
// (non-finite or beyond 64 bits), and such a point is never taken for a copy.
bool millimetres(float local, double factor, std::int64_t& out)
{
    const double v = static_cast<double>(local) * factor;
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
        return false;
    out = static_cast<std::int64_t>(std::llround(v));
    return true;
}

} // namespace

bool OverlapDuplicateKey::operator==(const OverlapDuplicateKey& o) const
{
    // GPS times compare as numbers: NaN never matches, -0 equals 0.
    return x == o.x && y == o.y && z == o.z && gps_time == o.gps_time && attributes == o.attributes;
}

std::size_t OverlapDuplicateKeyHash::operator()(const OverlapDuplicateKey& k) const
{
    const double t = k.gps_time == 0.0 ? 0.0 : k.gps_time; // -0 and 0 hash alike
    std::uint64_t tb = 0;
    std::memcpy(&tb, &t, sizeof(tb));
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint64_t v : {static_cast<std::uint64_t>(k.x), static_cast<std::uint64_t>(k.y),
                            static_cast<std::uint64_t>(k.z), tb, static_cast<std::uint64_t>(k.attributes)}) {
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
}

OverlapDuplicateRule::OverlapDuplicateRule(const std::vector<OverlapSourceExtent>& extents, double scale)
    : overlaps_(extents.size()), factor_(1000.0 / std::max(scale, 1e-15))
{
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (!extents[i].present)
            continue;
        for (std::size_t j = i + 1; j < extents.size(); ++j) {
            if (!extents[j].present)
                continue;
            OverlapSourceExtent o;
            o.min_x = std::max(extents[i].min_x, extents[j].min_x);
            o.min_y = std::max(extents[i].min_y, extents[j].min_y);
            o.max_x = std::min(extents[i].max_x, extents[j].max_x);
            o.max_y = std::min(extents[i].max_y, extents[j].max_y);
            if (o.min_x > o.max_x || o.min_y > o.max_y)
                continue;
            o.present = true;
            overlaps_[i].push_back(o);
            overlaps_[j].push_back(o);
            any_ = true;
        }
    }
}

bool OverlapDuplicateRule::considered(std::uint64_t source, float x, float y) const
{
    if (source >= overlaps_.size())
        return false;
    const std::vector<OverlapSourceExtent>& list = overlaps_[source];
    return std::any_of(list.begin(), list.end(), [x, y](const OverlapSourceExtent& r) { return inside(r, x, y); });
}

bool OverlapDuplicateRule::repeated(const Point& p, OverlapDuplicateKeys& seen) const
{
    if (!considered(p.source_index, p.x, p.y))
        return false;
    OverlapDuplicateKey key;
    if (!millimetres(p.x, factor_, key.x) || !millimetres(p.y, factor_, key.y) || !millimetres(p.z, factor_, key.z))
        return false;
    key.gps_time = p.gps_time;
    key.attributes = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.intensity) * 65536u +
                                               static_cast<std::uint32_t>(p.return_number) * 256u +
                                               p.number_of_returns);
    return !seen.insert(key).second;
}

std::uint64_t remove_overlap_duplicates(std::vector<Point>& points, std::uint64_t source_count, double scale,
                                        ExtraDimensions* columns)
{
    if (source_count < 2 || points.empty())
        return 0;
    // Rectangles only for the sources that points refer to, whatever count the caller gives.
    std::uint64_t highest = 0;
    for (const Point& p : points)
        if (p.source_index < source_count)
            highest = std::max<std::uint64_t>(highest, p.source_index);
    const std::size_t sources = static_cast<std::size_t>(highest + 1);
    std::vector<OverlapSourceExtent> extents(sources);
    for (OverlapSourceExtent& r : extents) {
        r.min_x = r.min_y = std::numeric_limits<float>::max();
        r.max_x = r.max_y = -std::numeric_limits<float>::max();
    }
    for (const Point& p : points) {
        if (p.source_index >= sources)
            continue;
        OverlapSourceExtent& r = extents[p.source_index];
        r.min_x = std::min(r.min_x, p.x);
        r.min_y = std::min(r.min_y, p.y);
        r.max_x = std::max(r.max_x, p.x);
        r.max_y = std::max(r.max_y, p.y);
        r.present = true;
    }
    const OverlapDuplicateRule rule(extents, scale);
    if (!rule.any())
        return 0;

    OverlapDuplicateKeys seen;
    std::vector<std::uint8_t> keep(points.size(), 1);
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (rule.repeated(points[i], seen)) {
            keep[i] = 0;
            ++dropped;
        }
    }
    if (dropped == 0)
        return 0;

    const std::size_t n = points.size();
    std::vector<std::vector<double>*> moved;
    if (columns != nullptr)
        for (auto& [name, column] : *columns)
            if (column.size() == n)
                moved.push_back(&column);
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!keep[i])
            continue;
        if (w != i) {
            points[w] = points[i];
            for (std::vector<double>* column : moved)
                (*column)[w] = (*column)[i];
        }
        ++w;
    }
    points.resize(w);
    for (std::vector<double>* column : moved)
        column->resize(w);
    return dropped;
}

} // namespace tarvik
