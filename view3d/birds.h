#pragma once
// Birds over the virtual forest: each bird crosses the data's area on a
// straight course at its own speed, weaves sideways, wraps around at the
// edges and rises and sinks between the stems and the air above the crowns.
// A pose is a pure function of the bird's index and the time, so any moment
// can be drawn or evaluated without stored per-bird state.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarvik {

class TarvikPointCloudView;

// The rectangle the birds fly over, the canopy height they climb above, and
// the key of the scene content it was computed from.
struct BirdFlightArea {
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
    double canopy = 0.0;
    bool valid = false;
    const void* treeData = nullptr;
    std::size_t treeCount = 0;
    std::size_t placementCount = 0;
    std::size_t pointCount = 0;
};

struct BirdPose {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double heading = 0.0; // radians, counter-clockwise from +X, the direction of travel
};

// The number of birds drawn for a setting: within 1..100.
int tarvikBirdCount(int setting);

// Bird `index` at `seconds` over `area`, with `metre` frame units a metre;
// `ground` answers the ground elevation under a position.
BirdPose tarvikBirdPose(const BirdFlightArea& area, int index, double seconds, double metre,
                        const std::function<double(double, double)>& ground);

// Two minutes of flight of the view's birds (241 instants): true when no bird
// leaves the data's extent or flies lower than 2 m, at least a tenth of the
// poses lie among the stems and a tenth over the canopy, and a pose costs
// less than 50 microseconds. `text` (may be null) receives the figures.
bool tarvikBirdPoseStatistics(TarvikPointCloudView& view, QString* text);

} // namespace tarvik
