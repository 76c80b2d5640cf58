#pragma once
// Where the trees of the scene's tree list were detected: the points of other
// sources and of tiles no run processed get no tree id from that list.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarvik {

struct TreeIdArea {
    std::vector<std::filesystem::path> sources; // empty: every source
    // The processed tiles on a grid of square tiles (local frame); no
    // columns: every place.
    double origin_x = 0.0, origin_y = 0.0, tile_size = 0.0;
    std::int32_t cols = 0, rows = 0;
    std::vector<std::uint8_t> processed; // rows * cols, row-major from the minimum y
};

} // namespace tarvik
