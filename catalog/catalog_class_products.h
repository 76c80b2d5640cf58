#pragma once
// The run-wide class and contour products of a Catalog run, built from what
// the tiles left behind: the exact class census over every tile core, the
// class lookup with which the sources are written again with their new
// classes, and the contour lines of all tiles joined into one seamless set
// (the pieces two tiles drew of one line meet end to end at their border,
// and no piece is kept twice).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_tile_support.h"
#include "catalog/tile_point_steps.h"
#include "metrics/classified_las_output.h"
#include "pointcloud/load_transform.h"
#include "terrain/contour_lines.h"

namespace tarvik {

using CatalogClassHistogram = std::array<std::uint64_t, 256>;

// The text of class_counts.csv: "class,count,pct", then one row per class
// code with a count above 0 in ascending code, the share in percent with six
// significant digits. Empty when every count is 0.
std::string catalog_class_census_csv(const CatalogClassHistogram& counts);

// Adds the histograms up; `total` is the sum of every count.
CatalogClassHistogram catalog_sum_class_histograms(const std::vector<CatalogClassHistogram>& histograms,
                                                   std::uint64_t& total);

// Writes "<folder>/class_counts.csv" (the folder is created) through a
// temporary file. False with `error` when it could not be written.
bool write_catalog_class_census(const std::filesystem::path& folder, const CatalogClassHistogram& counts,
                                std::string& error);

// The class of every record as the classified-source writer looks it up: the
// record's position in the run's frame as single-precision values (the same
// floats the points were read as) and its source index. Each list is
// released once entered; a key already present keeps its first class.
PointClassMap catalog_class_map(const std::vector<std::vector<CatalogClassRecord>*>& tiles,
                                const PointCloudLoadTransform& transform);

// One tile's contour pieces: its lines cut to its core (both in the run's
// frame).
struct CatalogContourTile {
    const std::vector<ContourSegment>* segments = nullptr;
    CatalogRect core;
};

struct CatalogContourMergeStats {
    std::uint64_t segments = 0;   // segments written
    std::uint64_t duplicates = 0; // segments two tiles both kept, left out once
    std::uint64_t joined = 0;     // pairs of line ends at a tile border joined
    std::uint64_t unmatched = 0;  // line ends at an inner tile border without a piece to meet
};

// Every tile's pieces as one set, in tile order. A line end lying on a tile
// border that another tile shares is moved, together with the nearest end of
// the same level the neighbour has there (within `tolerance`, along the
// border), to their common midpoint on the border, so that the line runs on
// without a break; each tile computed its side from its own terrain, which
// puts the two ends a little apart. Two such ends of one tile and one level
// within `tolerance` that the neighbour has nothing to meet (the line only
// touches the border on this tile's terrain) are joined along the border.
// Segments that two tiles both kept (a line along the shared border) are
// kept once.
std::vector<ContourSegment> merge_catalog_contour_tiles(const std::vector<CatalogContourTile>& tiles,
                                                        double tolerance, CatalogContourMergeStats* stats = nullptr);

// The joined segments of a run as "final_Contours.gpkg" (layer "Contours",
// field "elevation"): heights taken to source elevations in double precision
// (`transform` is the run's frame), coordinates and CRS those of `crs_source`,
// one of the run's sources. Written under a temporary name and moved into
// place; false with `error` otherwise.
bool write_catalog_final_contours(const std::filesystem::path& path, const std::vector<ContourSegment>& segments,
                                  const PointCloudLoadTransform& transform, const std::filesystem::path& crs_source,
                                  std::string& error);

} // namespace tarvik
