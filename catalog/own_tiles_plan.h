#pragma once
// Planning a Catalog from collections that a data provider already cut into
// buffered tiles: every file becomes one tile as it is, and the buffer is the
// overlap the provider left between neighbouring files, when it can be told
// apart from the coordinate slop of tiles that merely touch.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_plan.h"

namespace tarvik {

struct PointCloudLoadTransform;

// One source file taken as a tile: its header rectangle in the local frame.
struct OwnTileFile {
    std::filesystem::path path;
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    std::uint64_t points = 0;
};

// The buffer of an own-tiles plan and the reason the log gives for it.
struct OwnTilesBuffer {
    double buffer = 0.0;
    std::string reason;
};

// Reads every file's header (through the header cache) into the local frame
// of `transform`. Stops at the first unreadable header with
// "Could not read header for <path>: <reason>"; `files` is then empty.
bool read_own_tile_files(const std::vector<std::filesystem::path>& paths, const PointCloudLoadTransform& transform,
                         std::vector<OwnTileFile>& files, std::string& error);

// The overlap widths measured between neighbouring files: a pair that sits
// side by side gives the width of its shared strip; corner contacts and files
// that cover each other give nothing.
std::vector<double> own_tile_overlaps(const std::vector<OwnTileFile>& files);

// The analysis buffer: the manual value (at least 0) when `manual`; else the
// median overlap when it reaches the reliability threshold (0.2 % of the
// median file side, at least 1 m); else `recommended`.
OwnTilesBuffer own_tiles_buffer(const std::vector<OwnTileFile>& files, bool manual, double manual_value,
                                double recommended);

// Replaces the plan's grid and tiles with one tile per file, in order, one row
// of `files.size()` columns; the tile side is the mean of the files' longer
// sides. The plan-wide counts follow the tiles.
void plan_from_own_tiles(const std::vector<OwnTileFile>& files, double buffer, CatalogPlan& plan);

} // namespace tarvik
