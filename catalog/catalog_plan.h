#pragma once
// The tile plan of a Catalog run: the extent of a streamed collection cut into
// a regular grid of square tiles, with an estimate of the points of each tile
// and of its buffered neighbourhood, made from the indexes and headers alone so
// that planning stays instant on collections of any size. The map, the Catalog
// panel, the tiles-at-a-time rule and the run all read the same value.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

class StreamingProjectCatalog;

struct CatalogPlanOptions {
    double tile_size = 250.0; // requested side, catalog units
    double buffer = 25.0;     // analysis buffer around each core
    double reserved_real = 2048.0;
    std::uint64_t target_points = 2'000'000; // points a tile should hold with the automatic side
    bool auto_tile_size = true;
    bool reserved_flag1 = true;
    std::uint64_t reserved_count = 0;
    bool reserved_flag2 = true;
    bool reserved_flag3 = true;
    bool drop_sparse_tiles = true;     // a tile below min_tile_points counts as empty
    std::uint64_t min_tile_points = 1; // fewest points of a populated tile
    std::filesystem::path reserved_path;
};

// Processing states of a tile; any other value shows as pending.
inline constexpr std::int32_t kTilePending = 0;
inline constexpr std::int32_t kTileRunning = 2;
inline constexpr std::int32_t kTileDone = 3;
inline constexpr std::int32_t kTileFailed = 4;

struct CatalogPlanTile {
    std::uint32_t id = 0;  // row * cols + col + 1
    std::uint32_t row = 0; // 0 at the minimum y
    std::uint32_t col = 0; // 0 at the minimum x
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0; // core, local frame
    std::uint64_t points = 0;                                  // estimated points of the core
    std::int32_t state = kTilePending;
    float progress = 0.0f; // 0..1 of the tile's current work
    std::uint64_t buffered_points = 0;
    double memory_mb = 0.0; // working memory of the buffered tile, MiB
    double work = 0.0;      // buffered_points * log2(buffered_points)
    std::uint64_t morton = 0;
    std::string state_text = "Waiting";
    std::string message; // detail of the last skip or failure
    std::uint64_t counter_a = 0;
    std::uint64_t counter_b = 0;
    std::uint32_t counter_c = 0;
    double occupancy_fraction = 0.0;
    // 8 x 8 sub-squares of the core holding data: bit ix + 8 * iy.
    std::uint64_t occupancy = 0;
    bool populated = true;
    bool finished_in_run = false;
    bool highlighted = false; // picked in a view; the map outlines it
};

struct CatalogPlan {
    double tile_size = 250.0;
    double buffer = 25.0;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::vector<CatalogPlanTile> tiles; // row-major, rows * cols
    std::uint64_t source_points = 0;
    std::uint64_t active_tiles = 0;
    std::uint64_t max_tile_points = 0;
    double mean_tile_points = 0.0;
    double max_tile_memory_mb = 0.0;
    double imbalance = 0.0;
    double planned_tile_size = 250.0;

    // Rebuilds the whole plan over the catalog's extent. True when at least one
    // tile holds points. The only failures with a message are an empty catalog
    // ("Streaming catalog is empty.") and sizes that cannot make a grid; a plan
    // that finds no point anywhere returns false and leaves `error` untouched.
    bool build(const StreamingProjectCatalog& catalog, const CatalogPlanOptions& options, std::string& error);

    // Tiles whose point estimate is not 0, counted afresh: the run empties
    // tiles after the build, so the stored statistic may be stale.
    std::uint64_t active_tile_count() const;
};

// Z-order key of a tile: the bits of col at the even positions, row at the odd.
std::uint64_t catalog_tile_morton(std::uint32_t col, std::uint32_t row);

} // namespace tarvik
