#pragma once
// The tiles of a Catalog run as files of their own: the points of the selected
// sources cut along the regular grid of the run's tile plan, one LAZ file per
// tile core. The terrain pipeline then reads each tile as its core and takes
// its buffer from the neighbouring tile files, so a tile holds the points of
// every source that reaches into it, and a source larger than a tile or a tile
// cutting across several sources gives the same products as any other cut.
//
// A point belongs to exactly one core: cores are half-open ([min, max) on both
// axes), the last column and row are closed, and points beyond the plan's
// outer edges (a header extent that missed a point by a rounding) belong to
// the border tiles.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_tile_support.h"
#include "pointcloud/load_transform.h"

namespace tarvik {

struct CatalogPlan;

// One written tile.
struct CatalogGridTileFile {
    std::uint32_t id = 0; // the plan tile's id
    std::filesystem::path path;
    std::uint64_t points = 0;
    // The tile's core in file coordinates, each inner edge on the grid line
    // the neighbour shares, so that neighbouring cores meet exactly.
    CatalogRect core;
    // Points of the tile's core that overlapping sources both delivered and
    // the tile holds once (remove_overlap_duplicates' rule, the earlier
    // source's copy kept).
    std::uint64_t repeated = 0;
};

// "tile_<id>.laz".
std::string catalog_grid_tile_name(std::uint32_t id);

// The tile id a file named by catalog_grid_tile_name carries; 0 for any other name.
std::uint32_t catalog_grid_tile_id(const std::filesystem::path& path);

// The index in plan.tiles of the core holding the position (the plan's local
// frame). The plan must be a regular grid: rows * cols tiles in row-major
// order, every row cut at the same x lines and every column at the same y
// lines. Returns plan.tiles.size() for a plan that is not.
std::size_t catalog_grid_tile_of(const CatalogPlan& plan, double x, double y);

// Tile files a cut keeps open at once unless told otherwise.
inline constexpr std::size_t kCatalogGridCutOpenFiles = 64;

struct CatalogGridCutLimits {
    // Tile files open at once; 0 takes kCatalogGridCutOpenFiles. A plan with
    // more tiles is cut in several passes over the sources.
    std::size_t max_open_files = 0;
    // Called with the pass number (from 1) before each source is read and
    // after every 65,536 records, just before the stop flag is looked at.
    std::function<void(std::size_t pass)> tick;
    // Called with the share of the sources' records the first pass has read
    // (0..1, by their headers' counts), as often as `tick`; the further passes
    // of a plan with more tiles than open files leave it at 1.
    std::function<void(double fraction)> progress;
};

struct CatalogGridCutStats {
    std::size_t passes = 0;          // passes over the sources
    std::size_t peak_open_files = 0; // tile files open at once, at most
};

// Writes, into `folder`, "tile_<id>.laz" for every tile of the plan that
// receives a point: the records of every source whose position lies in the
// tile's core, byte for byte, sources in the given order and each in file
// order; where the extents of two sources overlap, a point both deliver is
// written once, from the earlier source. Positions are taken in the local
// frame of `transform`, local = (file coordinate + shift) * scale, as the
// plan's cores are. Every tile is headed
// by the first source's header (its point format, scales, offsets and
// records, so its CRS too) with the counts and bounds of its own points.
// Sources with another point format, record length or scale than the first,
// or with an offset that is not a whole number of scale steps away from the
// first's, cannot share a file without changing their coordinates: they are
// refused with a message naming the file. The tile files of an earlier cut in
// the folder are removed first; each file appears under its name only when
// complete. `tiles` lists the written tiles in plan order. `stop` (may be
// null) ends the cut with "cancelled"; a cut that is stopped or fails leaves
// no tile file and no record of a cut, so the next run cuts afresh.
bool write_catalog_grid_tiles(const std::vector<std::filesystem::path>& sources, const CatalogPlan& plan,
                              const PointCloudLoadTransform& transform, const std::filesystem::path& folder,
                              std::vector<CatalogGridTileFile>& tiles, std::string& error,
                              const std::atomic<bool>* stop = nullptr, const CatalogGridCutLimits& limits = {},
                              CatalogGridCutStats* stats = nullptr);

} // namespace tarvik
