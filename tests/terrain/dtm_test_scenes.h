#pragma once
// Ground scenes with known truth for the DTM and terrain tests.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "pointcloud/point.h"
#include "support/synthetic_cloud.h"
#include "terrain/ground_params.h"

namespace tarvik::test {

struct DtmScene {
    std::vector<Point> points;
    std::vector<std::uint8_t> mask; // 1 = ground
};

// Jittered ground points on a lattice of `spacing` over [x0, x1] x [y0, y1]
// with heights from `surface`, optionally with vegetation returns above them
// (mask 0). `keep` may drop ground points (holes) while leaving the returns.
inline DtmScene make_dtm_scene(double x0, double y0, double x1, double y1, double spacing,
                                     const std::function<double(double, double)>& surface, bool vegetation = true,
                                     const std::function<bool(double, double)>& keep_ground = {},
                                     std::uint64_t seed = 7)
{
    DtmScene s;
    SyntheticRandom rng(seed);
    for (double y = y0 + spacing / 2; y < y1; y += spacing) {
        for (double x = x0 + spacing / 2; x < x1; x += spacing) {
            const double px = x + rng.uniform(-0.35, 0.35) * spacing;
            const double py = y + rng.uniform(-0.35, 0.35) * spacing;
            Point p;
            p.x = static_cast<float>(px);
            p.y = static_cast<float>(py);
            const bool ground = !keep_ground || keep_ground(px, py);
            p.z = static_cast<float>(surface(p.x, p.y) + (ground ? 0.0 : 8.0));
            p.classification = ground ? 2 : 6;
            s.points.push_back(p);
            s.mask.push_back(ground ? 1 : 0);
            if (vegetation && rng.uniform() < 0.3) {
                Point v = p;
                v.z = static_cast<float>(surface(p.x, p.y) + rng.uniform(2.0, 20.0));
                v.classification = 5;
                s.points.push_back(v);
                s.mask.push_back(0);
            }
        }
    }
    return s;
}

inline std::vector<TerrainWorkPoint> ground_xyz(const DtmScene& s)
{
    std::vector<TerrainWorkPoint> out;
    for (std::size_t i = 0; i < s.points.size(); ++i)
        if (s.mask[i])
            out.push_back({s.points[i].x, s.points[i].y, s.points[i].z});
    return out;
}

} // namespace tarvik::test
