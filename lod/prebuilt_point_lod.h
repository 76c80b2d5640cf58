#pragma once
// A level-of-detail index and progressive order built ahead of time, on a
// worker thread, for a point array that a view will show later. The view takes
// both over (by move) when the array's address and count still match.

#include "lod/point_lod_index.h"
#include "lod/progressive_point_order.h"

#include <cstdint>
#include <span>

namespace tarvik {

struct PrebuiltPointLod {
    PointLodIndex index;
    ProgressivePointOrder order;
    const Point* points = nullptr; // the array the package describes
    std::uint64_t pointCount = 0;

    // Builds the index (own z, chunk size 8192, depth 10) and then the
    // progressive order, and records the array's address and count.
    void build(std::span<const Point> points);

    // True when the package was built for exactly this array.
    bool matches(const Point* data, std::uint64_t count) const { return data == points && count == pointCount; }
};

} // namespace tarvik
