#pragma once
// The cloth simulation engine of ground method 2 (Zhang et al. 2016): the
// cloud is turned upside down, a grid of particles joined by constraints falls
// onto it, particles stop where they meet the inverted surface, and points
// close to the settled cloth are ground.
//
// Engine frame: a cloud point (x, y, z) enters as (x, -z, y); X and Z are
// horizontal, Y is vertical and the cloth falls towards smaller Y. The caller
// converts.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarvik {

using ClothPoint = std::array<double, 3>;

struct ClothSettings {
    bool slope_smooth = true;
    double time_step = 0.65;
    double class_threshold = 0.5;
    double cloth_resolution = 1.0;
    std::int32_t rigidness = 3; // 1 rugged terrain, 2 intermediate, 3 relatively flat
    std::int32_t iterations = 500;
    // In the engine's frame: the particles stand on whole multiples of the
    // resolution counted from (anchor_x, anchor_z), and the cloth starts its
    // fall just above `top` (the highest inverted point of the whole
    // collection) when that is above the points' own highest; so a tile's
    // cloth lies and falls as the whole cloud's does.
    double anchor_x = 0.0;
    double anchor_z = 0.0;
    double top = std::numeric_limits<double>::quiet_NaN();
    // The part of the whole collection's plan box inside the window the
    // points were read from, in the engine's frame (x and z; NaN: none). The
    // cloth spans it as well as the points: along the collection's outline
    // the whole cloud's cloth reaches out to the collection's side, and its
    // particles over an empty strip there take part in the sheet, so a
    // tile's cloth must hold them too.
    double box_min_x = std::numeric_limits<double>::quiet_NaN();
    double box_min_z = std::numeric_limits<double>::quiet_NaN();
    double box_max_x = std::numeric_limits<double>::quiet_NaN();
    double box_max_z = std::numeric_limits<double>::quiet_NaN();
    // How far (engine units) a particle without a point looks along its row
    // and column for the height it stops at; 0: the whole row and column.
    // With a reach, a particle that finds no point within it takes the height
    // of the particle with a point nearest to it through the cloth, so that
    // its height, and the sheet around it, depend only on the data near it:
    // a tile's cloth then holds the whole cloud's heights, where a scan
    // across an empty strip met points far beyond the tile's window.
    double scan_reach = 0.0;
};

// The cloth's fall ends after this many steps in a row whose largest move
// stayed below the settling move (or after the iterations given).
inline constexpr double kClothSettlingMove = 0.005;
inline constexpr std::int32_t kClothSettlingSteps = 40;

// The points' box `lo`..`hi` (engine frame) widened to the settings' box
// (see ClothSettings::box_min_x).
void cloth_widen_to_collection(const ClothSettings& settings, ClothPoint& lo, ClothPoint& hi);

// Constraint factors by rigidness n: A when both particles are movable, B when
// only one is. They stand for n successive corrections by 0.3 of the remaining
// difference and are used exactly as stored.
double cloth_factor_both_movable(std::int32_t rigidness);
double cloth_factor_one_movable(std::int32_t rigidness);

// One particle of the cloth. Its horizontal place is fixed by its grid cell
// (origin plus column or row times the step), its mass is 1 and only gravity
// accelerates it, so a particle holds just its vertical state; the grid
// derives the rest.
struct ClothParticle {
    static constexpr int kMaxNeighbors = 16;
    static constexpr double kNoHeight = -9999999999.0;

    double y = 0.0;     // vertical position
    double old_y = 0.0; // vertical position before the last step
    double nearest_height = kNoHeight;
    double nearest_distance2 = 9999999999.0;
    bool movable = true;
    bool visited = false;

    bool has_point() const { return nearest_height > kNoHeight; }
};

class ClothGrid {
public:
    ClothGrid() = default;
    // Builds the particles; their constraints (direct and two-apart
    // neighbours) follow from the grid.
    ClothGrid(const std::array<double, 3>& origin, std::int32_t width, std::int32_t height, double step_x,
              double step_y, double smooth_threshold, double height_threshold, std::int32_t rigidness,
              double time_step);

    // Projects the points onto the grid and derives every particle's collision
    // height. Throws std::length_error when the cloth is mostly empty and the
    // search for its particles' heights would take hours.
    void rasterize_points(const std::vector<ClothPoint>& points);
    void add_gravity();
    // One time step: move, then satisfy the constraints. Returns the largest
    // vertical move among the particles movable after it.
    double step();
    void collide();
    void smooth_slopes();

    // Bilinear cloth height under a horizontal position (engine frame).
    double height_at(double x, double z) const;

    // Horizontal position of a particle's column and row (engine X and Z).
    double particle_x(std::int32_t i) const { return origin[0] + i * step_x; }
    double particle_z(std::int32_t j) const { return origin[2] + j * step_y; }
    // The particles a particle is constrained to, as indices into the grid, in
    // the order the grid's two construction sweeps make the constraints (the
    // direct neighbours, then those two apart), which is the order the steps
    // apply them in. Returns how many.
    int neighbours_of(std::int32_t index, std::int32_t (&out)[ClothParticle::kMaxNeighbors]) const;

    ClothParticle& particle(std::int32_t i, std::int32_t j) { return particles[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * width]; }
    const ClothParticle& particle(std::int32_t i, std::int32_t j) const { return particles[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * width]; }

    std::int32_t rigidness = 3;
    double time_step = 0.65;
    std::vector<ClothParticle> particles;
    // Four colours of 32 x 32 blocks; blocks of one colour never share a
    // constrained pair, so each colour runs in parallel.
    std::array<std::vector<std::vector<std::int32_t>>, 4> constraint_groups;
    // The lattice index of particle column 0 and row 0 (whole resolutions
    // from the settings' anchor): the blocks and their colours lie on that
    // lattice, so a cloth over part of an area meets its constraints in the
    // order the whole area's cloth does.
    std::int64_t lattice_column = 0;
    std::int64_t lattice_row = 0;
    double smooth_threshold = 0.3;
    double height_threshold = 9999.0;
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    double step_x = 1.0;
    double step_y = 1.0;
    std::vector<double> collision_heights;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Smaller cloths run their steps on the calling thread; the result is the
    // same either way.
    std::size_t parallel_min_particles = 65536;
    // Particles a scan for a collision height walks along a row or column
    // (ClothSettings::scan_reach); 0: all of it.
    std::int32_t scan_reach = 0;

private:
    void build_blocks();
    double find_height_by_scanning(std::int32_t i, std::int32_t j, std::int32_t reach) const;
    void fill_heights_from_nearest(const std::vector<std::int32_t>& pending);
    double find_height_by_search(std::int32_t index);

    std::uint64_t search_budget_ = 0;
    double time_step2_ = 0.0;     // time_step squared, as the grid was built with
    double acceleration_y_ = 0.0; // what gravity gives every particle
};

class ClothFilter {
public:
    std::vector<ClothPoint> points;
    ClothSettings settings;
    std::int32_t log_index = 0;
    // Receives the engine's step lines ("[0] Configuring terrain..." ...).
    // Standard output carries only result lines, so by default they go to
    // standard error.
    std::function<void(const std::string&)> log;

    // Builds, rasterises, simulates and optionally smooths the cloth into
    // `grid` (whose `parallel_min_particles` is kept). Needs at least one point. Throws std::invalid_argument for a
    // resolution that is not a positive finite number or non-finite points,
    // and std::length_error when the cloth would not fit in memory.
    void run_simulation(ClothGrid& grid) const;

private:
    void write_line(const std::string& text) const;
};

// Whether a point lies strictly closer than the threshold to the settled cloth.
inline bool cloth_point_is_ground(double class_threshold, const ClothGrid& grid, const ClothPoint& p)
{
    return std::fabs(grid.height_at(p[0], p[2]) - p[1]) < class_threshold;
}

// Appends every point id to exactly one of the lists, in point order: ground
// when the point lies strictly closer than the threshold to the cloth.
void classify_by_cloth_distance(double class_threshold, const ClothGrid& grid, const ClothFilter& filter,
                                std::vector<std::int32_t>& ground, std::vector<std::int32_t>& non_ground);

} // namespace tarvik
