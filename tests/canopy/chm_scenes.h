#pragma once
// Height-normalised scenes for the canopy tests: cone crowns on flat ground,
// with known apex positions and heights.

#include <cmath>
#include <cstdint>
#include <vector>

#include "pointcloud/point.h"
#include "support/synthetic_cloud.h"
#include "terrain/height_grid.h"

namespace tarvik::test {

inline Point make_point(double x, double y, double z, int return_number = 1)
{
    Point p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(z);
    p.return_number = static_cast<std::uint8_t>(return_number);
    return p;
}

struct Cone {
    double x, y, height, radius;
};

struct ConeScene {
    std::vector<Point> points;
    std::vector<Cone> cones;
    double surface(double x, double y) const
    {
        double best = 0.0;
        for (const Cone& c : cones) {
            const double d = std::hypot(x - c.x, y - c.y);
            if (d < c.radius) best = std::max(best, c.height * (1.0 - d / c.radius));
        }
        return best;
    }
};

// Calls fn(x, y, z) for the nodes of a square lattice of `spacing` that lie on
// a cone crown: apex `top` above (cx, cy), falling linearly to `base` at
// `radius`.
template <class Fn>
void for_each_cone_lattice_point(float cx, float cy, float top, float base, float radius, float spacing, Fn&& fn)
{
    const int steps = static_cast<int>(std::ceil(radius / spacing));
    for (int i = -steps; i <= steps; ++i)
        for (int j = -steps; j <= steps; ++j) {
            const float dx = static_cast<float>(i) * spacing;
            const float dy = static_cast<float>(j) * spacing;
            const float d = std::hypot(dx, dy);
            if (d > radius) continue;
            fn(cx + dx, cy + dy, top - (top - base) * d / radius);
        }
}

// Cones on a 60 m x 60 m plot with apexes at centres of 0.5 m cells; each apex
// has a first return exactly on it. `penetrating` of the first returns land
// 2 to 5 m below the crown surface; every pulse inside a crown also has a
// second return at 0 m.
inline ConeScene make_cone_scene(double density, double penetrating, std::uint64_t seed = 7)
{
    ConeScene s;
    const double apex[][4] = {{12.25, 14.75, 22.0, 5.0}, {30.25, 12.25, 18.0, 4.5}, {47.75, 18.25, 25.0, 6.0},
                              {15.75, 40.25, 16.0, 4.0}, {33.25, 33.75, 20.0, 5.5}, {46.25, 46.75, 24.0, 5.0},
                              {22.75, 52.25, 19.0, 4.5}};
    for (const auto& a : apex) s.cones.push_back({a[0], a[1], a[2], a[3]});
    SyntheticRandom rng(seed);
    const auto n = static_cast<std::size_t>(60.0 * 60.0 * density);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = rng.uniform(0.0, 60.0);
        const double y = rng.uniform(0.0, 60.0);
        double z = s.surface(x, y);
        const bool in_crown = z > 0.0;
        if (in_crown && z > 6.0 && rng.uniform() < penetrating) z -= rng.uniform(2.0, 5.0);
        s.points.push_back(make_point(x, y, z, 1));
        if (in_crown) s.points.push_back(make_point(x, y, 0.0, 2));
    }
    for (const Cone& c : s.cones) s.points.push_back(make_point(c.x, c.y, c.height, 1));
    return s;
}

// A cell more than `depth` below all eight neighbours, which must hold values.
// With `empty_as_ground` the cell itself may be empty and counts as 0 m: the
// hole a raster product shows where the surface has no value.
inline bool is_pit(const HeightGrid& g, std::int32_t c, std::int32_t r, float depth = 1.0f,
                   bool empty_as_ground = false)
{
    if (c < 1 || r < 1 || c + 1 >= g.cols || r + 1 >= g.rows) return false;
    const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
    if (!g.valid[i] && !empty_as_ground) return false;
    const float h = g.valid[i] ? g.values[i] : 0.0f;
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
            if (dr == 0 && dc == 0) continue;
            const std::size_t j = static_cast<std::size_t>(r + dr) * g.cols + (c + dc);
            if (!g.valid[j] || !(g.values[j] - h > depth)) return false;
        }
    return true;
}

inline std::size_t count_pits(const HeightGrid& g, float depth = 1.0f, bool empty_as_ground = false)
{
    std::size_t pits = 0;
    for (std::int32_t r = 1; r + 1 < g.rows; ++r)
        for (std::int32_t c = 1; c + 1 < g.cols; ++c) pits += is_pit(g, c, r, depth, empty_as_ground) ? 1 : 0;
    return pits;
}

} // namespace tarvik::test
