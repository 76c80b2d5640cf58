#pragma once
// The top surface of every tile of a collection: the highest point of each
// cell of a grid laid over the tile, a few thousand points per tile, so that
// wide views of many tiles draw without reading the tiles. Built once in the
// background and kept in the project's "Cache/display_top_surface.bin".
//
// Cache file, little-endian and packed: "TKTOP001", u64 entry count, then per
// source: u32 path length, UTF-8 path, i64 source size in bytes (-1 unknown),
// u64 record count, and records of 20 bytes (f32 x, y, z relative to the
// header minimum in file coordinates, u16 intensity, u8 class, u8 red, green,
// blue, u8 has colour, u8 reserved 0).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/point.h"

namespace tarvik {

inline constexpr char kTopSurfaceMagic[8] = {'T', 'K', 'T', 'O', 'P', '0', '0', '1'};

// Cells per tile: 4,000,000 shared by the tiles, between 2,000 and 20,000.
std::uint64_t top_surface_cell_target(std::uint64_t source_count);

// The highest point of each cell of a grid of about `cell_target` cells over
// the points' horizontal extent, in cell order (rows from min y, columns from
// min x). On equal heights the point met first stays.
std::vector<Point> highest_point_per_cell(const std::vector<Point>& points, std::uint64_t cell_target);

// Builds the entries still missing, on up to max_threads threads (the calling
// thread included). Unreadable or empty tiles stay without an entry; the
// process-wide cancel flag stops the workers between tiles.
void build_top_surface_overview(const std::shared_ptr<StreamingProjectCatalog>& catalog, int max_threads);

// True when the file is in place; a failure leaves an earlier file as it was.
bool write_top_surface_cache(const StreamingProjectCatalog& catalog, const std::filesystem::path& path);

// Restores the entries whose source is in the catalog with an unchanged size;
// returns how many. A damaged entry ends the reading with what came before.
std::uint64_t read_top_surface_cache(StreamingProjectCatalog& catalog, const std::filesystem::path& path);

} // namespace tarvik
