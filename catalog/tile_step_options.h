#pragma once
// The settings of the per-tile point and terrain steps of a Catalog run
// (Homogenize point density, Classification, Voxel Metrics, DTM analysis,
// Contours), taken from the workflow's nodes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"
#include "terrain/terrain_derivatives.h"

namespace tarvik {

// One DTM analysis raster a run makes per tile (Slope, Aspect, Hillshade or
// the Terrain Ruggedness Index), with the settings of its node.
struct CatalogDtmAnalysisStep {
    std::uint32_t node_id = 0;
    // "Slope", "Aspect", "Hillshade" or "Terrain Ruggedness Index (TRI)".
    std::string product;
    DtmSmoothingOptions smoothing; // Slope, Aspect and Hillshade only
    double azimuth = 315.0;
    double elevation = 45.0;
    bool multidirectional = false;
    double gamma = 0.9;
    double z_factor = 1.0;
    double ambient = 0.15;
    std::int32_t radius_cells = 1; // Terrain Ruggedness Index neighbourhood
};

// One Contours node: interval, base elevation and smoothing passes.
struct CatalogContourStep {
    std::uint32_t node_id = 0;
    double interval = 1.0;
    double base = 0.0;
    std::int32_t smoothing = 0;
};

// One Voxel Metrics node run per tile: its settings text and the folder of
// its tables ("tile_<id>_voxel_metrics.csv" per tile, the merged table after
// the tiles). A relative folder lies in the run's output folder.
struct CatalogVoxelStep {
    std::uint32_t node_id = 0;
    std::string settings;
    bool thinned = false; // placed after the Homogenize node
    std::filesystem::path folder;
};

// One Classification node run per tile: its settings text (the node's JSON).
struct CatalogClassificationStep {
    std::uint32_t node_id = 0;
    std::string settings;
    bool thinned = false; // placed after the Homogenize node
};

// One processing plug-in node run per tile.
struct CatalogPluginStep {
    std::uint32_t node_id = 0;
    std::string plugin_id;
    std::string parameters = "{}"; // the node's JSON text
    // The buffer the plug-in declares. Its request names the larger of this
    // and the run's buffer; the tile is read with the run's buffer alone.
    double buffer = 0.0;
    // Installed and declaring Catalog support.
    bool available = false;
};

// Runs a processing plug-in with a request; its response, or false with the
// plug-in's error text. Called from the tile workers.
using CatalogPluginRunner = std::function<bool(const std::string& plugin_id, const std::string& request,
                                               std::string& response, std::string& error)>;

// Runs the AMS3D_v2 tree plug-in on a tile's points (z the height when
// `normalized`): one label per point, or false with the plug-in's error
// text. Called from the tile workers.
using CatalogTreePluginRunner =
    std::function<bool(const std::vector<Point>& points, const DTMGrid& dtm, bool normalized,
                       const TreeDetectionParams& params, std::vector<std::uint32_t>& labels, std::string& error)>;

// What the window shows of a step's background job (the voxel accumulation
// and the voxel tile table of a tile), reported from the tile's worker.
// `begin` answers the job's number; `progress` may throw std::runtime_error
// to cancel the job; `end` answers true when the job was cancelled after its
// last report. All three are called from the tile workers.
struct CatalogStepJobMonitor {
    std::function<std::uint64_t(std::uint64_t tile, std::uint32_t node_id, const std::string& title)> begin;
    std::function<void(std::uint64_t job, int percent, const std::string& message)> progress;
    std::function<bool(std::uint64_t job)> end;
    explicit operator bool() const { return begin && progress && end; }
};

// The failure of a step job cancelled from the window.
inline constexpr char kStepJobCancelled[] = "Cancelled";

// Bits of CatalogTileStepOptions::thinned: the point steps that come after
// the Homogenize node and so work on the thinned points (for voxels: at
// least one Voxel Metrics node, each step saying whether it is one).
inline constexpr std::uint32_t kThinnedGridMetrics = 1u << 0;
inline constexpr std::uint32_t kThinnedTrees = 1u << 1;
inline constexpr std::uint32_t kThinnedClassification = 1u << 2;
inline constexpr std::uint32_t kThinnedVoxels = 1u << 3;

struct CatalogTileStepOptions {
    // Homogenize point density: a cell size or density not above 0 means
    // 20 m and 4 points per square metre.
    bool homogenize = false;
    double homogenize_cell = 20.0;
    double homogenize_density = 4.0;
    std::uint32_t thinned = 0;
    std::filesystem::path density_before_folder = std::filesystem::path("DensityBefore") / "tiles";
    std::filesystem::path density_folder = std::filesystem::path("Density") / "tiles";

    // Every enabled Classification node in graph order; each classifies the
    // tile's points with its own settings and keeps its own class records.
    std::vector<CatalogClassificationStep> classifications;

    // Every enabled Voxel Metrics node, in graph order; each tile table is
    // written unless its settings' "export_catalog_tile_csv" is false.
    std::vector<CatalogVoxelStep> voxels;

    // Where the voxel jobs report; empty: they run unobserved.
    CatalogStepJobMonitor job_monitor;

    // DTM analysis rasters, each in "<file name>/tiles".
    std::vector<CatalogDtmAnalysisStep> analysis;

    // Contours nodes, each tile's lines in "Contours/<node id>/tiles".
    std::vector<CatalogContourStep> contours;

    // Processing plug-in nodes, each tile's files in
    // "Plugins/<node id>_<plug-in id>/tile_<n>", and their runner.
    std::vector<CatalogPluginStep> plugins;
    CatalogPluginRunner run_plugin;

    // The runner of tree method 8 (the AMS3D_v2 tree plug-in); without it
    // the method fails as a plug-in that is not installed.
    CatalogTreePluginRunner run_tree_plugin;

    bool any() const
    {
        return homogenize || !classifications.empty() || !voxels.empty() || !analysis.empty() || !contours.empty() ||
               !plugins.empty();
    }
    bool needs_points() const { return homogenize || !classifications.empty() || !voxels.empty(); }
    bool needs_buffered_dtm() const { return !classifications.empty() || !analysis.empty() || !contours.empty(); }
};

} // namespace tarvik
