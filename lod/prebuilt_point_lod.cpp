/*
 * Builds index and order from one array and records its identity.
 */
#include "lod/prebuilt_point_lod.h"

namespace tarvik {

void PrebuiltPointLod::build(std::span<const Point> pts)
{
    index.build(pts, {}, 8192, 10);
    order.build(pts);
    points = pts.data();
    pointCount = pts.size();
}

} // namespace tarvik
