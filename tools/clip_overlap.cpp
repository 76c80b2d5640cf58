/*
 * Decides whether polygon features or clip boxes meet a rectangle, and whether two coordinate
 * system texts mean the same system. The polygon test goes from cheap to costly: vertices in the
 * rectangle, bounding boxes, rectangle corners in the ring, then crossing edges. Rectangles
 * include their borders, so mere contact counts. The geometry functions compare plain numbers, so
 * a feature and a rectangle must already share one coordinate system.
 */
#include "tools/clip_overlap.h"

#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <utility>

#include "pointcloud/vector_import.h"

namespace tarvik {

namespace {

using Vertex = std::pair<double, double>;

bool inRect(const Vertex& v, const ClipRect& r)
{
    return v.first >= r.min_x && v.first <= r.max_x && v.second >= r.min_y && v.second <= r.max_y;
}

bool rectsTouch(const ClipRect& a, const ClipRect& b)
{
    return a.min_x <= b.max_x && a.max_x >= b.min_x && a.min_y <= b.max_y && a.max_y >= b.min_y;
}

// Counts the edges crossed by a ray running from the point towards larger x; an odd count means
// inside. In a square from 0 to 10, the point (5, 5) crosses only the right edge, while (15, 5)
// crosses none.
bool insideRing(const std::vector<Vertex>& ring, double px, double py)
{
    bool inside = false;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const auto [xi, yi] = ring[i];
        const auto [xj, yj] = ring[j];
        // The tiny term keeps a horizontal edge, which never flips, from
        // dividing by zero.
        if ((yi > py) != (yj > py) && px < (py - yi) * (xj - xi) / (yj - yi + 1e-30) + xi)
            inside = !inside;
    }
    return inside;
}

// Gives 1 when c lies left of the line from a to b, -1 when right and 0 when practically on it.
// For (0,0), (10,0), (5,5) the product is 50, so the result is 1.
int orientSign(const Vertex& a, const Vertex& b, const Vertex& c)
{
    const double v = (b.first - a.first) * (c.second - a.second) - (b.second - a.second) * (c.first - a.first);
    return v > 1e-12 ? 1 : (v < -1e-12 ? -1 : 0);
}

bool properlyCross(const Vertex& p1, const Vertex& p2, const Vertex& q1, const Vertex& q2)
{
    return orientSign(p1, p2, q1) != orientSign(p1, p2, q2) && orientSign(q1, q2, p1) != orientSign(q1, q2, p2);
}

bool readCrs(const std::string& text, OGRSpatialReference& srs)
{
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return !text.empty() && srs.SetFromUserInput(text.c_str()) == OGRERR_NONE;
}

} // namespace

bool tarvikPolygonTouchesRect(const MetricPolygon& feature, const ClipRect& rect)
{
    const std::array<Vertex, 4> corners{Vertex{rect.min_x, rect.min_y}, Vertex{rect.max_x, rect.min_y},
                                        Vertex{rect.max_x, rect.max_y}, Vertex{rect.min_x, rect.max_y}};
    for (const auto& ring : feature.rings) {
        if (ring.size() < 3)
            continue;
        // Starts from the first vertex rather than from zeros, which would stretch the box to the
        // origin.
        ClipRect box{ring[0].first, ring[0].second, ring[0].first, ring[0].second};
        for (const Vertex& v : ring) {
            if (inRect(v, rect))
                return true;
            box.min_x = std::min(box.min_x, v.first);
            box.max_x = std::max(box.max_x, v.first);
            box.min_y = std::min(box.min_y, v.second);
            box.max_y = std::max(box.max_y, v.second);
        }
        if (!rectsTouch(box, rect))
            continue;
        // Finds a rectangle lying wholly inside the ring, where no vertex is in the rectangle and
        // no edges cross.
        for (const Vertex& c : corners)
            if (insideRing(ring, c.first, c.second))
                return true;
        // Catches a ring that passes right through: a bar with x from -5 to 15 and y from 4 to 6
        // crosses the rectangle 0 to 10 without either holding a corner of the other.
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
            for (std::size_t k = 0; k < corners.size(); ++k)
                if (properlyCross(ring[j], ring[i], corners[k], corners[(k + 1) % corners.size()]))
                    return true;
    }
    return false;
}

bool tarvikAnyPolygonTouchesRect(const std::vector<MetricPolygon>& features, const ClipRect& rect)
{
    for (const MetricPolygon& f : features)
        if (tarvikPolygonTouchesRect(f, rect))
            return true;
    return false;
}

bool tarvikClipBoxToFeature(const ClipRect& box, const std::string& name, std::int64_t id, const ClipRect& reference,
                            std::vector<MetricPolygon>& features)
{
    // Written as negated comparisons so that NaN limits are refused along with empty or reversed
    // boxes. On false, features is left unchanged.
    if (!(box.max_x > box.min_x) || !(box.max_y > box.min_y) || !rectsTouch(box, reference))
        return false;
    MetricPolygon feature;
    feature.id = id;
    feature.name = name;
    feature.rings.push_back({{box.min_x, box.min_y}, {box.max_x, box.min_y}, {box.max_x, box.max_y},
                             {box.min_x, box.max_y}});
    features.push_back(std::move(feature));
    return true;
}

// Texts that cannot be read never count as the same, so two empty strings give false.
bool tarvikCrsTextsSame(const std::string& a, const std::string& b)
{
    register_ogr_drivers();
    OGRSpatialReference sa;
    OGRSpatialReference sb;
    if (!readCrs(a, sa) || !readCrs(b, sb))
        return false;
    return sa.IsSame(&sb) != 0;
}

} // namespace tarvik
