#pragma once
// The points along a flight path, read once from the streamed collection
// before a path flight is previewed or exported, shown by the 3D view with a
// level of detail built off the GUI thread, and held until the flight ends.

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/animation_math.h"
#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;
class StreamingProjectCatalog;
struct PrebuiltPointLod;

struct FlightCorridorRead {
    std::shared_ptr<const StreamingProjectCatalog> catalog;
    FlightCorridor corridor;
    std::vector<std::uint64_t> sources; // displayed sources, ascending
    // Outputs.
    bool ok = true;
    std::string error;
    std::vector<Point> points;
    std::shared_ptr<PrebuiltPointLod> lod;
    std::atomic<int> progress{0};
};

// The background read: each rectangle at its share of the budget, points of
// earlier rectangles skipped, then the context box around them (unless the
// collection needs a display index), then the level of detail.
void tarvikReadFlightCorridor(FlightCorridorRead& read);

// Reads the corridor and holds the display; true when it is held now or was
// already. False (no message) without a streamed collection on display, a
// path or a 3D view; false with a log line when the read failed.
bool tarvikLoadFlightCorridor(TarvikMainWindow& window);

// Ends the hold: the normal streamed display comes back.
void tarvikReleaseFlightDisplayHold(TarvikMainWindow& window);

} // namespace tarvik
