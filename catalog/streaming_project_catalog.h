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
struct PyramidRecord;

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

    // Where ensure_indexes puts a source's .tkx when the source's own folder
    // does not take one (a read-only folder); empty: nowhere else.
    std::filesystem::path index_fallback_folder;

    // Where new .tkx indexes are written instead of beside their sources (a
    // project's cache): set before open. An index already in this folder wins
    // over one beside the source; one beside the source is still read where
    // the folder has none. Empty: beside the source.
    std::filesystem::path index_folder;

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
    // A .tkx that cannot be written beside its source goes to the fallback
    // folder, and the source's index_path then names it.
    // Sources handled before a failure keep what was built for them.
    bool ensure_indexes(double cell_size, std::string& error, const CatalogProgress& progress = {});

    // Gives every source that is neither COPC nor a clip product a current
    // .tkx tile index, also where a .lax serves the rectangle reads: the
    // overview cache samples the sources through their .tkx. Sources that
    // already have one are skipped.
    bool ensure_tile_indexes(double cell_size, std::string& error, const CatalogProgress& progress = {});

    // True when a collection of two or more files still lacks the top surface
    // of a source that may have one (neither COPC nor a clip product).
    bool needs_display_index() const;
    // The top-surface points of a source; null when none or out of range.
    PointsPtr top_surface_entry(std::uint64_t source) const;

    // Replaces the overview points by the records of a .tkc file.
    bool read_overview_cache(const std::filesystem::path& path, std::string& error);

    // Display pyramids and the preview points shown while they are built
    // (display_pyramid_catalog.cpp).
    // Resets the per-source display state to the source list and reopens the
    // current pyramid files of the eligible sources; the last step of open.
    void attach_display_pyramids();
    // Builds the missing pyramids one source after another, without holding
    // the display lock while a builder runs. True when every needed pyramid
    // is open now (or another build was already running).
    bool build_pyramids(std::string& error, const CatalogProgress& progress = {},
                        const std::function<void()>& preview_changed = {});
    bool display_pyramid_eligible(std::uint64_t source) const;
    // Eligible, no pyramid open and no failed build since the catalog opened.
    bool needs_display_pyramid(std::uint64_t source) const;
    std::shared_ptr<DisplayPyramid> display_pyramid(std::uint64_t source) const;
    // Any listed source (any source without a list) has an open pyramid.
    bool has_display_pyramid(const std::optional<std::vector<std::uint64_t>>& sources = std::nullopt) const;
    // A pyramid record in the catalog's float frame, with its load options.
    Point& point_from_pyramid_record(Point& out, const PyramidRecord& record, double scale_x, double scale_y,
                                     double scale_z, double offset_x, double offset_y, double offset_z,
                                     std::uint64_t source) const;
    // Appends the preview points inside the rectangle (float frame, with a
    // small tolerance), thinned evenly to max_points when that is non-zero.
    bool preview_points_in_rect(double min_x, double min_y, double max_x, double max_y, std::uint64_t max_points,
                                const std::optional<std::vector<std::uint64_t>>& filter,
                                std::vector<Point>& out) const;
};

// Sources that get a display pyramid: neither COPC nor a clip product, and
// either large on their own or part of a large collection of few files.
bool display_pyramid_eligible(bool cloud_optimized, bool clip_product, std::uint64_t points,
                              std::size_t source_count, std::uint64_t total_points);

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
