#pragma once
// The resident point-cloud document: the points of one or more LAS/LAZ/COPC
// sources in a local float frame, their per-point scalar columns, the source
// list with its tick state and the clip-layer registry of the display.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"

namespace tarvik {

// Loader progress: (points done, points in total, stage text); returning false
// cancels the load.
using LoadProgress = std::function<bool(std::uint64_t done, std::uint64_t total, const std::string& text)>;

// min x, min y, min z, max x, max y, max z.
using Extent6 = std::array<double, 6>;

using ExtraDimensions = std::map<std::string, std::vector<double>>;

struct ClipVertex {
    double x = 0.0;
    double y = 0.0;
};

// A clip product registered as a source of its own whose polygon selects
// points of the source it was cut from.
struct ClipLayer {
    std::filesystem::path path;                 // the clip's product; identifies the layer
    std::vector<std::filesystem::path> files;   // kept with the layer by its owner; not read here
    std::filesystem::path parent_path;          // empty = the clip applies to every source
    std::vector<ClipVertex> polygon;            // local frame; fewer than 3 vertices = no outline
    bool keep_inside = true;
    std::vector<std::uint32_t> indices;         // indices into points of the selected points
};

// One active clip layer with an outline, as the per-point test needs it.
struct ClipIndexEntry {
    std::uint64_t layer = 0;         // position in clip_layers
    std::uint64_t parent_source = 0; // source whose path is parent_path, or the source count
    std::uint64_t own_source = 0;    // source whose path is the layer's path, or the source count
    bool all_sources = false;        // parent_path is empty
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

// Point count and bounds (local frame, order of PointCloud::extent) of a set
// of streamed sources, as a streaming catalog opened on them reports.
struct SourceCatalogSummary {
    std::uint64_t point_count = 0;
    Extent6 bounds{};
};

class PointCloud {
public:
    PointCloud() = default;
    virtual ~PointCloud() = default;
    PointCloud(const PointCloud&) = default;
    PointCloud& operator=(const PointCloud&) = default;
    PointCloud(PointCloud&&) noexcept = default;
    PointCloud& operator=(PointCloud&&) noexcept = default;

    std::vector<Point> points;
    // One value per point; NaN = no value.
    ExtraDimensions extra_dimensions;
    // One bit per source; bits beyond its length count as set.
    std::vector<bool> source_enabled;
    std::vector<ClipLayer> clip_layers;
    std::vector<ClipIndexEntry> clip_index;
    std::uint64_t clip_index_layer_count = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t clip_index_source_count = std::numeric_limits<std::uint64_t>::max();
    std::vector<bool> clip_index_enabled;
    // Point index lists the display fills and caches. The first survives while
    // every clip layer's own source is unticked; the second is dropped on
    // every clip-index rebuild.
    std::vector<std::uint32_t> display_clip_indices;
    std::vector<std::uint32_t> display_visible_indices;
    Extent6 extent{};
    // Points the registered sources hold by their headers.
    std::uint64_t point_total = 0;
    std::uint64_t duplicates_removed = 0;
    bool has_rgb = false;
    std::filesystem::path primary_path;
    std::vector<std::filesystem::path> source_paths;
    PointCloudLoadTransform transform;
    bool has_header_extent = false;
    Extent6 header_extent{};
    bool vertical_domain_hag = false;
    // Bit i of word i/64: the height above ground of point i is valid; empty = all valid.
    std::vector<std::uint64_t> visibility_mask;

    // --- plain operations -------------------------------------------------
    void clear();
    void assign_points(std::vector<Point>&& new_points, const std::vector<std::filesystem::path>& paths,
                       const PointCloudLoadTransform& new_transform);
    void adopt_points(std::vector<Point>&& new_points);
    void update_extent();
    void update_colour_flags();
    bool is_source_enabled(std::size_t source) const;
    void set_source_enabled(std::size_t source, bool on);
    bool is_point_displayed(std::size_t index) const;
    void set_extra_dimensions(ExtraDimensions columns);
    void set_vertical_domain_hag(bool on);
    void set_visibility_mask(const std::vector<std::uint8_t>& flags);

    double to_world_x(double v) const;
    double to_world_y(double v) const;
    double to_world_z(double v) const;
    double to_world_length(double v) const;

    // --- loading ------------------------------------------------------------
    // Replaces the contents with at most max_points points of one LAS/LAZ/COPC file.
    bool load(const std::filesystem::path& path, std::uint64_t max_points, const PointCloudLoadTransform& load_transform,
              std::string& error, const LoadProgress& progress = {});
    // Loads a collection into one cloud, removing overlap duplicates and
    // thinning to max_points.
    bool load_many(const std::vector<std::filesystem::path>& paths, std::uint64_t max_points,
                   const PointCloudLoadTransform& load_transform, std::string& error,
                   const LoadProgress& progress = {});

    // --- clip layers ----------------------------------------------------------
    bool register_clip_layer(ClipLayer layer, std::string& error);
    const ClipLayer* find_clip_layer(const std::filesystem::path& path) const;
    bool remove_clip_layer(const std::filesystem::path& path);
    void rebuild_clip_polygons();
    void rebuild_clip_index();
    std::vector<std::uint32_t> select_clip_points(const ClipLayer& layer) const;
    bool point_clipped(std::size_t index) const;

    // --- source list editing ----------------------------------------------------
    void append_cloud(const std::vector<std::filesystem::path>& paths, std::vector<Point>&& new_points,
                      const std::vector<std::uint32_t>& file_indices, const ExtraDimensions& columns);
    void describe_sources(const std::vector<std::filesystem::path>& paths, std::uint64_t total_points,
                          const Extent6& source_extent, const PointCloudLoadTransform& new_transform);
    void append_sources(const std::vector<std::filesystem::path>& paths, std::uint64_t added_points,
                        const Extent6& added_extent);
    bool remove_source(std::uint64_t source, std::string& error);

protected:
    // Hooks through which a display model derived from this class keeps its
    // own state in step with remove_source. The plain cloud has no catalog
    // and no per-point display arrays.

    // True when a streaming catalog is attached.
    virtual bool has_source_catalog() const { return false; }
    // Opens a catalog on the remaining sources and reports their point count
    // and bounds; the catalog is held back until finish_source_change. The
    // default reads the files' headers. On failure nothing may change.
    virtual bool open_source_catalog(const std::vector<std::filesystem::path>& paths,
                                     const PointCloudLoadTransform& load_transform, SourceCatalogSummary& summary,
                                     std::string& error);
    // Compacts every per-point display array to the kept points: an array of
    // old_point_count entries keeps entry kept[i] as entry i; any other is
    // emptied. Cached display state derived from the points is reset.
    virtual void compact_display_arrays(std::size_t old_point_count, const std::vector<std::size_t>& kept) {
        (void)old_point_count;
        (void)kept;
    }
    // The last source went: the display forgets what it knew of loaded data.
    virtual void clear_loaded_data_flags() {}
    // The source change is complete; take_catalog says whether the catalog
    // opened by open_source_catalog replaces the attached one (else none is kept).
    virtual void finish_source_change(bool take_catalog) { (void)take_catalog; }

private:
    bool fail_load(std::string& error, const std::string& message);
    bool clip_index_valid() const;
    bool clip_layer_active(const ClipLayer& layer) const;
    bool load_copc(const std::filesystem::path& path, std::uint64_t limit, std::string& error);
};

// True when the height above ground of point i is valid (always with an empty mask).
bool point_visible(const PointCloud& cloud, std::size_t index);

// Even-odd test of (x, y) against the layer's polygon; false without an outline.
bool point_in_polygon(const ClipLayer& layer, double x, double y);
// The same test against a bare ring (local frame, closed implicitly), for
// selections that are not clip layers yet, such as a ring drawn in 3D.
bool point_in_polygon(const std::vector<ClipVertex>& ring, double x, double y);

// Paths compared element by element; "\\" and "/" both separate elements and
// runs of separators count as one.
bool same_source_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Drops the points that overlapping sources hold twice (the earlier point of a
// key wins) and compacts the columns of the point count with them. Returns the
// number dropped. `columns` may be null.
std::uint64_t remove_overlap_duplicates(std::vector<Point>& points, std::uint64_t source_count, double scale,
                                        ExtraDimensions* columns);

} // namespace tarvik
