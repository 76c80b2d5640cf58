#pragma once
// What one workflow run or one Catalog tile carries from node to node of the
// terrain family: the caller creates it empty and hands it to every
// run_shared_terrain_node call. It owns everything in it; destroying it
// releases the terrain session. One state per run or tile, never shared
// between threads.

#include <cstdint>
#include <memory>
#include <vector>

#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "terrain/terrain_session.h"

namespace tarvik {

struct SharedEngineState {
    std::vector<std::uint8_t> ground_mask; // one byte per point, 1 = ground; empty = no ground result
    DTMGrid dtm;
    HeightGrid chm;
    bool normalized = false;               // the points' z hold heights above ground
    std::vector<std::uint8_t> hag_valid;   // one byte per point, 1 = valid height; empty = not computed
    // The reusable terrain interpolator and coverage of the current points;
    // dropped whenever the points it was built on no longer hold.
    std::unique_ptr<TerrainSession> terrain;
    // The points' elevations, kept by the first normalisation that wrote
    // heights into z: later ground, DTM and normalisation nodes work from
    // these, never from heights. Empty while z still holds elevations.
    std::vector<float> elevations;
};

} // namespace tarvik
