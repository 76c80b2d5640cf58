#pragma once
// A project's collection of LAS, LAZ and COPC files read from disk rather than
// held in memory: each file's header, whether a spatial index makes its
// rectangle reads cheap, and the load transform that maps file coordinates into
// the float frame of the resident cloud. Streamed display, tile planning and
// tiled runs all start from one of these.
//
// Threads: open and ensure_indexes run while no other thread uses the catalog;
// afterwards the sources, bounds and transform are read-only. The display
// members and the top-surface entries change only under their own locks, and
// readers copy the shared pointers under the lock and use the data without it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pointcloud/las_header_cache.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"

namespace tarvik {

struct DisplayPyramid;

// Progress of a catalog operation: (fraction 0..1, text); false cancels.
using CatalogProgress = std::function<bool(double, const std::string&)>;

// One file of a catalog. Its position in the catalog is the source index of
// every Point taken from it.
struct CatalogSource {
    std::filesystem::path path;
    LasHeaderInfo header;
    // The file's own tile index: the path with its extension replaced by ".tkx".
    std::filesystem::path index_path;
    // Rectangle reads can use an index: COPC, a valid .lax, or a matching .tkx.
    bool has_spatial_index = false;
    bool cloud_optimized = false;
    // Written by the clipping tools; such files get no display caches.
    bool clip_product = false;
};

struct CatalogBounds {
    double min_x = 0.0, min_y = 0.0, min_z = 0.0;
    double max_x = 0.0, max_y = 0.0, max_z = 0.0;
    bool operator==(const CatalogBounds&) const = default;
};

class StreamingProjectCatalog {
public:
    using PointsPtr = std::shared_ptr<const std::vector<Point>>;

    StreamingProjectCatalog() = default;
    StreamingProjectCatalog(const StreamingProjectCatalog&) = delete;
    StreamingProjectCatalog& operator=(const StreamingProjectCatalog&) = delete;

    std::vector<CatalogSource> sources;

    // Guards pyramids, pyramid_failed and preview_points.
    mutable std::shared_mutex display_lock;
    std::vector<std::shared_ptr<DisplayPyramid>> pyramids; // null: no pyramid open
    std::vector<std::uint8_t> pyramid_failed;              // 1: a build of that source failed
    std::vector<Point> preview_points;
    std::atomic<bool> pyramid_build_running{false};

    CatalogBounds source_bounds; // union of the header extents, file coordinates
    CatalogBounds local_bounds;  // the same in the float frame
    PointCloudLoadTransform transform;
    std::uint64_t total_points = 0; // sum of the header counts

    // Representative sample of the whole collection, kept in the .tkc cache.
    std::vector<Point> overview_points;

    // Guards top_surface_entries. A published vector is never changed again.
    mutable std::mutex top_surface_lock;
    std::vector<PointsPtr> top_surface_entries; // one per source, null: none yet

    // (Re)builds the catalog from the list, in that order. Builds no index.
    bool open(const std::vector<std::filesystem::path>& paths, const PointCloudLoadTransform& load_transform,
              std::string& error);

    // Gives every source a spatial index: COPC needs none, else a valid .lax
    // is reused or built, else a matching .tkx is reused, else a .tkx is built.
    // Sources handled before a failure keep what was built for them.
    bool ensure_indexes(double cell_size, std::string& error, const CatalogProgress& progress = {});

    // True when a collection of two or more files still lacks the top surface
    // of a source that may have one (neither COPC nor a clip product).
    bool needs_display_index() const;
    // The top-surface points of a source; null when none or out of range.
    PointsPtr top_surface_entry(std::uint64_t source) const;

    // Replaces the overview points by the records of a .tkc file.
    bool read_overview_cache(const std::filesystem::path& path, std::string& error);
};

// Written by the clipping tools: below a folder "QuickClip", or in a folder
// "Clip" directly below a folder "Products" (any letter case, either slash).
bool is_clip_product_path(const std::filesystem::path& path);

// Rectangle (file coordinates) meets the header extent; touching edges count.
bool header_intersects_rect(const LasHeaderInfo& header, double min_x, double min_y, double max_x, double max_y);

// No list means every source.
bool source_in_filter(const std::optional<std::vector<std::uint64_t>>& filter, std::uint64_t source);

// The transform's scale as the catalog uses it: 1.0 when not finite or of
// magnitude below 1e-15.
double sanitized_catalog_scale(double scale);

} // namespace tarvik
