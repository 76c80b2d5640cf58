#pragma once
// The tiling of a Catalog run as its run folder records it: the Catalog
// panel's tile settings that made the plan, and the tiles the run cut. A run
// folder holds the products of one tiling. A run started with another tiling
// begins by clearing the earlier run's products; a project reopened on a run
// name takes that run's tile settings back, so that its next run resumes the
// run instead of starting a different one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

struct CatalogPlan;

// The Catalog panel's tile controls, as the panel holds them.
struct CatalogTileSettings {
    double tile_size = 500.0; // "Tile size"
    bool adaptive_tile_size = false;
    bool own_tiles = false; // "Use my own tiles"
    bool automatic_buffer = false;
    double manual_buffer = 25.0; // "Manual buffer"
    bool operator==(const CatalogTileSettings&) const = default;
};

// One tile of the run: its plan id and core in the local frame.
struct CatalogRunTile {
    std::uint32_t id = 0;
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

struct CatalogRunTiling {
    CatalogTileSettings settings;
    // The plan the run cut: its tile side, buffer and grid, and the tiles
    // that hold points, in plan order.
    double tile_size = 0.0;
    double buffer = 0.0;
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::vector<CatalogRunTile> tiles;
};

// The record's place in a run folder: "TarvikFlow/catalog_tiling.txt", beside
// the run's workflow.
std::filesystem::path catalog_run_tiling_path(const std::filesystem::path& run_folder);

// The tiling of a plan cut with the given settings.
CatalogRunTiling catalog_run_tiling(const CatalogTileSettings& settings, const CatalogPlan& plan);

// The record's text: a first line naming the format, then one "key=value"
// line per value and one "tile=id,min x,min y,max x,max y" line per tile,
// every number written so that it reads back as the same double.
std::string catalog_run_tiling_text(const CatalogRunTiling& tiling);

// Reads a record written by catalog_run_tiling_text. The file is checked
// before it is trusted: a regular file of bounded size with the format's
// first line, every value present, finite and within the panel's ranges.
// False with `error` naming the file and the fault otherwise.
bool read_catalog_run_tiling(const std::filesystem::path& file, CatalogRunTiling& tiling, std::string& error);

// Whether two runs cut the same tiles: the same own-tiles mode, buffer and
// grid, and the same tiles with the same cores. The panel settings that led
// there are not compared.
bool catalog_run_tilings_match(const CatalogRunTiling& a, const CatalogRunTiling& b);

// The tiling in words, for the log: "16 tile(s) of 150 m with a 25 m buffer",
// or "3 input file(s) as their own tiles with a 25 m buffer".
std::string catalog_run_tiling_words(const CatalogRunTiling& tiling);

} // namespace tarvik
