/*
 * Builds a scene with known truth: a sloping plane, an optional building and cone-shaped trees,
 * sampled by vertical pulses at random positions, with noise points added at the end. Objects are
 * placed first because each pulse is tested against them to decide its class, tree id and returns.
 * One generator seeded from the options supplies the random numbers, in the order trees, pulses,
 * noise. An added, removed or moved draw therefore changes what follows it, even for the same
 * seed.
 */
#include "support/synthetic_cloud.h"

#include <algorithm>
#include <cmath>

namespace tarvik::test {

std::uint64_t SyntheticRandom::next() {
    // splitmix64: tiny, fast and the same everywhere.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The plane passes through base_z at the origin corner; with slope_x = 0.1 a point 50 m further
// along x lies 5 m higher.
double SyntheticCloud::terrain_z(double x, double y) const {
    return options.base_z + options.slope_x * (x - options.origin_x) + options.slope_y * (y - options.origin_y);
}

namespace {

// Height of a cone crown above ground at horizontal distance d from the stem, or
// a negative value when the point lies outside the crown.
double crown_surface(const SyntheticTree& t, double d) {
    if (d > t.crown_radius)
        return -1.0;
    const double crown_depth = t.height - t.crown_base;
    // Falls evenly from the tip to crown_base at the rim: height 20, base 8 and radius 4.4 give 20
    // - 12 * 0.5 = 14 at d = 2.2.
    return t.height - crown_depth * (d / t.crown_radius);
}

} // namespace

SyntheticCloud make_synthetic_cloud(const SyntheticCloudOptions& o) {
    SyntheticCloud cloud;
    cloud.options = o;
    SyntheticRandom rng(o.seed);

    // Placed by fixed shares of the scene without random draws: a 100 by 100 scene gets a building
    // from 70 to 85 in x and 10 to 20 in y.
    if (o.building) {
        SyntheticBuilding b;
        b.min_x = o.origin_x + o.width * 0.70;
        b.min_y = o.origin_y + o.depth * 0.10;
        b.max_x = b.min_x + std::min(15.0, o.width * 0.2);
        b.max_y = b.min_y + std::min(10.0, o.depth * 0.15);
        b.roof_height = 8.0;
        cloud.buildings.push_back(b);
    }

    // Trees on a jittered grid, kept clear of the building and of each other.
    const int per_row = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(o.tree_count)))));
    const double cell_x = o.width / per_row;
    const double cell_y = o.depth / per_row;
    for (int i = 0; i < o.tree_count; ++i) {
        SyntheticTree t;
        const int cx = i % per_row;
        const int cy = i / per_row;
        // The jitter keeps a stem between 0.35 and 0.65 of its cell, so stems in neighbouring
        // columns or rows stay at least 0.7 of a cell apart.
        t.x = o.origin_x + (cx + 0.5) * cell_x + rng.uniform(-0.15, 0.15) * cell_x;
        t.y = o.origin_y + (cy + 0.5) * cell_y + rng.uniform(-0.15, 0.15) * cell_y;
        bool clash = false;
        for (const SyntheticBuilding& b : cloud.buildings)
            if (t.x > b.min_x - 8 && t.x < b.max_x + 8 && t.y > b.min_y - 8 && t.y < b.max_y + 8)
                clash = true;
        // A clashing tree is dropped, not moved, so the scene can hold fewer than tree_count
        // trees.
        if (clash)
            continue;
        t.ground_z = cloud.terrain_z(t.x, t.y);
        t.height = rng.uniform(o.min_tree_height, o.max_tree_height);
        // A 20 m tree gets a radius of 4.4 m unless the shorter cell side is below 11 m, where the
        // cell sets the limit.
        t.crown_radius = std::min(0.22 * t.height, 0.4 * std::min(cell_x, cell_y));
        t.crown_base = 0.4 * t.height;
        cloud.trees.push_back(t);
    }

    const std::uint64_t pulses = static_cast<std::uint64_t>(o.density * o.width * o.depth);
    double gps = 1000.0;
    cloud.points.reserve(pulses * 2);
    for (std::uint64_t i = 0; i < pulses; ++i) {
        const double x = o.origin_x + rng.uniform() * o.width;
        const double y = o.origin_y + rng.uniform() * o.depth;
        const double ground = cloud.terrain_z(x, y);
        gps += 1e-5;

        // The highest object the pulse hits first.
        double top = -1.0;
        // Zero means no tree; ids are the index in cloud.trees plus one.
        int tree = 0;
        std::uint8_t cls = kClassGround;
        for (std::size_t k = 0; k < cloud.trees.size(); ++k) {
            const SyntheticTree& t = cloud.trees[k];
            const double h = crown_surface(t, std::hypot(x - t.x, y - t.y));
            // Where crowns overlap the higher surface wins. The -1 for a point outside a crown
            // never exceeds the starting value, so such a pulse stays ground.
            if (h > top) {
                top = h;
                tree = static_cast<int>(k) + 1;
                cls = kClassHighVegetation;
            }
        }
        for (const SyntheticBuilding& b : cloud.buildings) {
            // Inside the footprint the roof replaces whatever crown was found, and the tree id is
            // cleared with it.
            if (x >= b.min_x && x <= b.max_x && y >= b.min_y && y <= b.max_y) {
                top = b.roof_height;
                tree = 0;
                cls = kClassBuilding;
            }
        }

        // Made for every pulse because the roof and crown points start as copies of it and so
        // share its position and GPS time. A roof pulse does not add the ground point itself.
        SyntheticPoint ground_pt;
        ground_pt.x = x;
        ground_pt.y = y;
        ground_pt.z = ground + rng.uniform(-0.03, 0.03);
        ground_pt.classification = kClassGround;
        ground_pt.intensity = static_cast<std::uint16_t>(300 + rng.uniform() * 100);
        ground_pt.gps_time = gps;

        if (cls == kClassBuilding) {
            SyntheticPoint roof = ground_pt;
            roof.z = ground + top;
            roof.classification = kClassBuilding;
            roof.intensity = 900;
            cloud.points.push_back(roof);
        } else if (cls == kClassHighVegetation) {
            SyntheticPoint first = ground_pt;
            first.z = ground + top - rng.uniform(0.0, 0.3);
            first.classification = kClassHighVegetation;
            first.tree_id = tree;
            first.intensity = static_cast<std::uint16_t>(80 + rng.uniform() * 60);
            first.return_number = 1;
            cloud.points.push_back(first);
            // Echoes from inside the crown, highest first, between its base
            // and a little below the surface hit.
            int inner = 0;
            if (o.crown_echoes) {
                const SyntheticTree& t = cloud.trees[static_cast<std::size_t>(tree - 1)];
                const double draw = rng.uniform();
                // No inner echo for 35% of crown pulses, one for 40% and two for 25%.
                inner = draw < 0.35 ? 0 : (draw < 0.75 ? 1 : 2);
                double below = first.z - ground;
                for (int k = 0; k < inner; ++k) {
                    // An echo lies at least 0.5 below the previous return while the crown has
                    // room. With base 8 and a first return at 14 the range is 8 to 13.5; if that
                    // draws 8.3, the next range shrinks to 8 alone.
                    below = rng.uniform(t.crown_base, std::max(t.crown_base, below - 0.5));
                    SyntheticPoint echo = first;
                    echo.x = x + rng.uniform(-0.05, 0.05);
                    echo.y = y + rng.uniform(-0.05, 0.05);
                    echo.z = ground + below;
                    echo.return_number = static_cast<std::uint8_t>(2 + k);
                    echo.intensity = static_cast<std::uint16_t>(40 + rng.uniform() * 60);
                    cloud.points.push_back(echo);
                }
            }
            const std::uint8_t returns = static_cast<std::uint8_t>(2 + inner);
            // The total is known only now, so it is written back to the first return and its
            // echoes, the last inner + 1 points. With two echoes these get 4, and the ground point
            // becomes return 4 of 4.
            for (std::size_t k = cloud.points.size() - 1 - static_cast<std::size_t>(inner); k < cloud.points.size();
                 ++k)
                cloud.points[k].number_of_returns = returns;
            ground_pt.return_number = returns;
            ground_pt.number_of_returns = returns;
            cloud.points.push_back(ground_pt);
        } else {
            cloud.points.push_back(ground_pt);
        }
    }

    // Noise: isolated points far above and below the surface.
    for (int i = 0; i < o.noise_points; ++i) {
        SyntheticPoint p;
        p.x = o.origin_x + rng.uniform(0.1, 0.9) * o.width;
        p.y = o.origin_y + rng.uniform(0.1, 0.9) * o.depth;
        const bool high = (i % 2) == 0;
        // Even indexes go up and odd ones down, further out as i grows: +120, -28, +140, -34
        // relative to the terrain.
        p.z = cloud.terrain_z(p.x, p.y) + (high ? 120.0 + 10.0 * i : -25.0 - 3.0 * i);
        p.classification = high ? kClassHighNoise : kClassLowNoise;
        p.intensity = 10;
        gps += 1e-5;
        p.gps_time = gps;
        cloud.points.push_back(p);
    }
    return cloud;
}

} // namespace tarvik::test
