#pragma once
// Small point sets shared by the level-of-detail tests.

#include "lod/point_lod_index.h"
#include "pointcloud/point.h"

#include <cstdint>
#include <random>
#include <vector>

namespace tarvik::lodtest {

inline std::vector<Point> random_points(std::size_t n, std::uint32_t seed, float extent = 100.0f)
{
    std::mt19937 rng(seed);
    std::vector<Point> pts(n);
    for (Point& p : pts) {
        // Raw generator outputs scaled by hand, so the fixture is the same with
        // every standard library.
        p.x = static_cast<float>(rng() % 1000000u) * extent / 1e6f;
        p.y = static_cast<float>(rng() % 1000000u) * extent / 1e6f;
        p.z = static_cast<float>(rng() % 1000000u) * extent / 1e7f;
    }
    return pts;
}

// A regular side x side x side lattice over the unit cube.
inline std::vector<Point> grid_points(int side)
{
    std::vector<Point> pts;
    pts.reserve(static_cast<std::size_t>(side) * side * side);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            for (int k = 0; k < side; ++k) {
                Point p;
                p.x = static_cast<float>(i) / static_cast<float>(side - 1);
                p.y = static_cast<float>(j) / static_cast<float>(side - 1);
                p.z = static_cast<float>(k) / static_cast<float>(side - 1);
                pts.push_back(p);
            }
    return pts;
}

inline bool is_permutation_of_n(const std::vector<LodPointIndex>& order, std::size_t n)
{
    if (order.size() != n)
        return false;
    std::vector<std::uint8_t> seen(n, 0);
    for (std::uint64_t i : order) {
        if (i >= n || seen[i])
            return false;
        seen[i] = 1;
    }
    return true;
}

inline Point make_point(float x, float y, float z)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

} // namespace tarvik::lodtest
