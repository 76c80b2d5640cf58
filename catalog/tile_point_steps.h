#pragma once
// The per-tile steps of a Catalog run that work on a tile's points and
// terrain after its heights are known: point density thinning with the
// density rasters before and after it, geometry classification, voxel
// accumulation into a disk-backed cache, DTM analysis rasters and contour
// lines. Each tile keeps only what lies in its core (points, cells, lines),
// so that the tiles' products join without seams or double counts, and hands
// back what the final products of the run are built from.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_tile_support.h"
#include "catalog/tile_step_options.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/contour_lines.h"
#include "terrain/dtm_grid.h"
#include "terrain/raster_mosaic.h"
#include "terrain/terrain_derivatives.h"

namespace tarvik {

struct WorkflowGraph;

// The steps of a workflow's enabled Homogenize point density,
// Classification, Voxel Metrics, DTM analysis (Slope, Aspect, Hillshade,
// Terrain Ruggedness Index; the first node of each) and Contours nodes. A
// point step placed after the Homogenize node in the execution order works
// on the thinned points.
CatalogTileStepOptions catalog_tile_step_options(const WorkflowGraph& graph);

// The product's file name: the display name with " / " as "_", spaces as
// "_" and parentheses removed ("Terrain_Ruggedness_Index_TRI").
std::string catalog_dtm_analysis_file_name(const std::string& product);

// Every setting of the steps that changes a product, as text for the signatures;
// empty when no step is asked for.
std::string catalog_tile_steps_text(const CatalogTerrainPipelineOptions& options);

// The files the steps write for one tile (`tile`: its index, `source`: its
// source), in the order they are written.
void append_catalog_tile_step_outputs(const CatalogTerrainPipelineOptions& options,
                                      const std::filesystem::path& source, std::uint64_t tile,
                                      std::vector<std::filesystem::path>& outputs);
std::filesystem::path catalog_density_tile_path(const CatalogTerrainPipelineOptions& options,
                                                const std::filesystem::path& source, bool before);
// Whether the node writes a table per tile ("export_catalog_tile_csv", on
// unless false).
bool catalog_voxel_tile_csv_wanted(const CatalogVoxelStep& step);
// The node's folder: relative folders lie in the output folder.
std::filesystem::path catalog_voxel_folder(const CatalogTerrainPipelineOptions& options, const CatalogVoxelStep& step);
// "<node folder>/tile_<id>_voxel_metrics.csv", id the tile's index + 1.
std::filesystem::path catalog_voxel_tile_path(const CatalogTerrainPipelineOptions& options,
                                              const CatalogVoxelStep& step, std::uint64_t tile);
std::filesystem::path catalog_dtm_analysis_tile_path(const CatalogTerrainPipelineOptions& options,
                                                     const CatalogDtmAnalysisStep& step,
                                                     const std::filesystem::path& source);
std::filesystem::path catalog_contour_tile_path(const CatalogTerrainPipelineOptions& options,
                                                const CatalogContourStep& step, const std::filesystem::path& source);

// A core point's class, for the run's class products.
struct CatalogClassRecord {
    double x = 0.0, y = 0.0, z = 0.0; // source coordinates
    std::uint32_t source_index = 0;
    std::uint8_t classification = 0;
};

// The copies of the sources find a record's class by its position and
// source, so points of one source at one position all get one class: the
// class of the first of them in `records`. Gives every such record that
// class and counts the records again into `histogram`, so that the census
// holds what the copies hold.
void settle_catalog_class_records(std::vector<CatalogClassRecord>& records,
                                  std::array<std::uint64_t, 256>& histogram);

// The classes one Classification node gave a tile's core points.
struct CatalogTileClasses {
    std::uint32_t node_id = 0;
    std::vector<CatalogClassRecord> records;
    std::array<std::uint64_t, 256> histogram{};
};

// What the steps leave for the final products of the run.
struct CatalogTileStepResult {
    std::uint64_t points_before_thinning = 0;
    std::uint64_t points_after_thinning = 0;
    MosaicGrid density_before; // core cells, points per square metre
    MosaicGrid density_after;
    // One entry per Classification step, in the order of the options.
    std::vector<CatalogTileClasses> classes;
    // With noise removal, of a tile whose points were read: the classes of
    // its own points as the noise removal leaves them.
    std::array<std::uint64_t, 256> noise_histogram{};
    bool noise_counted = false;
    // The tile's voxel accumulators, one cache per Voxel Metrics step in the
    // order of the options.
    std::vector<std::filesystem::path> voxel_caches;
    // One core grid per analysis step, in the order of the options.
    std::vector<MosaicGrid> analysis;
    // With the options keeping buffered grids: each step's product over the
    // whole buffered DTM, uncropped, for the feather blend of the final
    // mosaic; same order. Empty otherwise.
    std::vector<MosaicGrid> analysis_buffered;
    // The core lines of each Contours node, in the order of the options.
    std::vector<std::vector<ContourSegment>> contours;
    // The files the processing plug-ins reported inside their tile folders.
    std::vector<std::filesystem::path> plugin_outputs;
    std::uint32_t stages_reused = 0;
    double ms = 0.0;
    // The seconds each node's step took in this tile (classification, voxels,
    // DTM analysis, contours, plug-ins), by node id, in the order they ran; a
    // step that failed is listed with the time it took to fail.
    std::vector<std::pair<std::uint32_t, double>> node_seconds;
};

// Notes the seconds of one node's step in `result` when it goes out of scope,
// however the step ends.
class CatalogNodeStepTimer {
public:
    CatalogNodeStepTimer(CatalogTileStepResult& result, std::uint32_t node_id)
        : result_(result), node_(node_id), start_(std::chrono::steady_clock::now())
    {
    }
    ~CatalogNodeStepTimer()
    {
        result_.node_seconds.emplace_back(
            node_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    CatalogNodeStepTimer(const CatalogNodeStepTimer&) = delete;
    CatalogNodeStepTimer& operator=(const CatalogNodeStepTimer&) = delete;

private:
    CatalogTileStepResult& result_;
    std::uint32_t node_;
    std::chrono::steady_clock::time_point start_;
};

// The points of one tile as the steps see them: local frame, z the height
// above ground; `keep` 1 for points with a height; `elevations` z as read.
struct CatalogTilePointSet {
    std::vector<Point> points;
    std::vector<std::uint8_t> keep;
    std::vector<float> elevations;
    // In a thinned set: each point's index in the set it was thinned from.
    std::vector<std::uint64_t> origin;
};

// The thinned set (seed 1): at most round(cell^2 x density) points with a
// height per cell of the lattice origin + k x cell; points without a height
// are left out. `before`/`after` count the points with a height.
CatalogTilePointSet catalog_thin_tile_points(const CatalogTilePointSet& points, double cell, double density,
                                             double origin_x, double origin_y, std::uint64_t& before,
                                             std::uint64_t& after);

// Writes a tile raster (kind names it in messages): false with result.error
// set when it failed; rasters the run's writers take are checked by them.
using CatalogTileRasterWriter = std::function<bool(const std::filesystem::path& path, const DTMGrid& grid,
                                                   const PointCloudLoadTransform& frame, const char* kind)>;

struct CatalogTileStepContext {
    const CatalogTerrainPipelineOptions* options = nullptr;
    std::uint64_t tile = 0;
    std::filesystem::path source;
    const std::vector<std::filesystem::path>* inputs = nullptr; // every source of the run
    CatalogRect core;                // local frame
    std::vector<CatalogRect> extents; // every source's extent, local frame
    PointCloudLoadTransform transform;
    const DTMGrid* core_dtm = nullptr;
    // The terrain height at a local (x, y); not finite where none serves.
    std::function<double(double, double)> terrain;
    // The tile's DTM rasterised over its core and buffer on the core DTM's
    // lattice, when the tile made it: it gives the cells beyond the core.
    const DTMGrid* ring_dtm = nullptr;
    std::filesystem::path stage_folder;
    std::string stage_key;   // the tile's heights: sources, ground, DTM, normalisation
    bool keep_stages = false;
    bool reuse_stages = false;
    CatalogTileRasterWriter write_raster;
    std::function<void(const std::string&)> report;
};

// The id of the context's tile (catalog_tile_id), position + 1 without options.
std::uint64_t catalog_step_tile_id(const CatalogTileStepContext& c);

// The tile's DTM over the core grown by `cells` cells on every side, on the
// core DTM's lattice: the core DTM's cells where it has them, elsewhere the
// ring DTM's (no value beyond it) or, without one, the terrain beyond the
// core. Empty without a core DTM.
DTMGrid catalog_buffered_dtm(const CatalogTileStepContext& context, std::int32_t cells);

// Homogenize: the density rasters before and after, and the thinned set.
// False with `error`.
bool run_catalog_homogenize_step(const CatalogTileStepContext& context, const CatalogTilePointSet& points,
                                 CatalogTilePointSet& thinned, CatalogTileStepResult& result, std::string& error);
// Classification of the set (elevations as read, class 2 for ground) against
// the buffered DTM with the step's settings; the core points' classes become
// the step's class records in `result.classes`. Running out of memory is not
// an error of the step: std::bad_alloc goes on to the caller, here and in the
// voxel step.
bool run_catalog_classification_step(const CatalogTileStepContext& context, const CatalogClassificationStep& step,
                                     const CatalogTilePointSet& points, const DTMGrid& buffered_dtm,
                                     CatalogTileStepResult& result, std::string& error);
// Voxel accumulators of the set's core points kept as the tile's cache, and
// the tile table when asked for.
bool run_catalog_voxel_step(const CatalogTileStepContext& context, const CatalogVoxelStep& step,
                            const CatalogTilePointSet& points, const DTMGrid& buffered_dtm,
                            CatalogTileStepResult& result, std::string& error);
// "<output>/Plugins/<node id>_<plug-in id>/tile_<n>", n the tile's index + 1;
// characters of the id other than letters, digits, ".", "-" and "_" become "_".
std::filesystem::path catalog_plugin_tile_folder(const CatalogTerrainPipelineOptions& options,
                                                 const CatalogPluginStep& step, std::uint64_t tile);
// The request of a processing plug-in for one tile (compact JSON).
std::string catalog_plugin_request(const CatalogTileStepContext& context, const CatalogPluginStep& step,
                                   const std::filesystem::path& folder);
// The existing files a response lists under "outputs" that lie inside the
// tile's plug-in folder; the others are named in `skipped`.
std::vector<std::filesystem::path> catalog_plugin_outputs(const std::string& response,
                                                          const std::filesystem::path& folder,
                                                          std::vector<std::string>& skipped);
// Every processing plug-in node of the tile.
bool run_catalog_plugin_steps(const CatalogTileStepContext& context, CatalogTileStepResult& result,
                              std::string& error);

// Every DTM analysis raster and every Contours node's lines of the tile.
bool run_catalog_terrain_steps(const CatalogTileStepContext& context, const DTMGrid& buffered_dtm,
                               CatalogTileStepResult& result, std::string& error);

} // namespace tarvik
