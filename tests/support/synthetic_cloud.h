#pragma once
// Small synthetic airborne clouds whose truth is known: a sloping terrain, cone
// shaped trees with known apex and crown radius, a flat-roofed building and a
// few high and low noise points. Deterministic for a given seed.

#include <cstdint>
#include <vector>

namespace tarvik::test {

// ASPRS classes used for the truth.
enum SyntheticClass : std::uint8_t {
    kClassGround = 2,
    kClassHighVegetation = 5,
    kClassBuilding = 6,
    kClassLowNoise = 7,
    kClassHighNoise = 18,
};

struct SyntheticPoint {
    double x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t classification = 0;   // truth class
    std::uint8_t return_number = 1;
    std::uint8_t number_of_returns = 1;
    double gps_time = 0;
    std::int32_t tree_id = 0;          // 1-based tree of the point, 0 when none
};

struct SyntheticTree {
    double x = 0, y = 0;       // stem position
    double ground_z = 0;       // terrain height under the stem
    double height = 0;         // apex height above ground
    double crown_radius = 0;   // crown radius at its base
    double crown_base = 0;     // height above ground where the crown starts
};

struct SyntheticBuilding {
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    double roof_height = 0;    // above ground
};

struct SyntheticCloudOptions {
    double origin_x = 500000.0;    // world coordinates of the south-west corner
    double origin_y = 6000000.0;
    double width = 100.0;          // metres in x
    double depth = 100.0;          // metres in y
    double base_z = 200.0;         // terrain height at the origin
    double slope_x = 0.10;         // terrain rise per metre in x
    double slope_y = 0.05;         // terrain rise per metre in y
    double density = 8.0;          // pulses per square metre
    int tree_count = 12;
    double min_tree_height = 12.0;
    double max_tree_height = 28.0;
    bool building = true;
    int noise_points = 6;          // half high, half low
    // Off: a pulse that meets a crown returns from its surface and the ground
    // only. On: like a real scan, up to two more echoes come from branches
    // inside the crown between the two, so crowns have depth and not only a
    // lid (the tools that tell vegetation from roofs look for that depth).
    bool crown_echoes = false;
    std::uint64_t seed = 42;
};

struct SyntheticCloud {
    std::vector<SyntheticPoint> points;
    std::vector<SyntheticTree> trees;
    std::vector<SyntheticBuilding> buildings;
    SyntheticCloudOptions options;

    // Terrain height at a world position (the truth a DTM should match).
    double terrain_z(double x, double y) const;
};

SyntheticCloud make_synthetic_cloud(const SyntheticCloudOptions& options = {});

// Uniform double in [0, 1) from raw 64-bit generator outputs, identical on every
// standard library.
class SyntheticRandom {
public:
    explicit SyntheticRandom(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    std::uint64_t next();
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

private:
    std::uint64_t state_;
};

} // namespace tarvik::test
