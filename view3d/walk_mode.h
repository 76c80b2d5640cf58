#pragma once
// Walk mode of the 3D view as plain rules: the DTM sample that stands the
// forester on the terrain, the direction the held keys ask for, the stem
// collision test and the chase camera's dead zone. The view's members in
// walk_mode.cpp apply them on the walk timer's ticks.

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace tarvik {

struct DTMGrid;

// The longest time one walk tick may advance the forester: a stalled frame
// never throws it far. The walk therefore keeps pace with the clock only while
// frames come at least 1 / kWalkLongestStepSeconds times a second.
inline constexpr double kWalkLongestStepSeconds = 0.5;

// The DTM's height at (x, y), bilinear between the four cell centres around
// it over the cells that lie in the grid, are marked valid and hold a finite
// value (their weights renormalised); false when none of them counts.
bool tarvikSampleDtmBilinear(const DTMGrid& dtm, double x, double y, double& z);

// The walking direction (x, y, not normalised) of the held keys for a camera
// yaw of `yawDeg`: forward for W or Up, back for S or Down, right for D or
// Right, left for A or Left; each pair counts once.
std::array<double, 2> walkDirection(const std::set<int>& heldKeys, double yawDeg);

struct WalkStem {
    double x = 0.0;
    double y = 0.0;
    double radius = 0.0;
};

// Whether a step from (oldX, oldY) to (newX, newY) runs into a stem: some stem
// lies closer to the new position than its radius + `clearance` and closer
// to it than to the old one (so the walker can always step away from a stem
// it touches). `candidates` are the indices of the stems to test.
bool walkStepHitsStem(const std::vector<WalkStem>& stems, const std::vector<int>& candidates, double newX,
                      double newY, double oldX, double oldY, double clearance);

// The forester figure's limbs in degrees (index 0 left, 1 right), the body's
// bob in metres and which leg is the rear one (drawn darker). Standing: hips
// 0, knees -6, arms 0; walking swings them with sin(phase); in the air a
// fixed pose.
struct ForesterGait {
    std::array<double, 2> hip{0.0, 0.0};
    std::array<double, 2> knee{-6.0, -6.0};
    std::array<double, 2> arm{0.0, 0.0};
    double bob = 0.0;
    int rearLeg = 1;
};
ForesterGait tarvikForesterGait(bool moving, bool inAir, double phase);

// The stem grid's cell key of a position (cells of side `cell`).
std::int64_t walkStemCellKey(double x, double y, double cell);

} // namespace tarvik
