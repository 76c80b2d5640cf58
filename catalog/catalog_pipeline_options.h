#pragma once
// The settings of the catalog terrain pipeline (a folder of LAS/LAZ files
// processed tile by tile, each source one core tile read with a buffer of its
// neighbours), the words that name its ground and DTM methods, and the
// listing of its input folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "canopy/chm_engine.h"
#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "catalog/tile_step_options.h"
#include "metrics/grid_metrics.h"
#include "pointcloud/length_units.h"
#include "pointcloud/noise_filter_params.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "terrain/height_normalization.h"

namespace tarvik {

struct CatalogTerrainPipelineOptions {
    std::filesystem::path input_dir;
    std::filesystem::path output_dir; // derived from input_dir by the parser when empty
    GroundParams ground;
    DTMParams dtm;
    HeightNormalizationParams normalization;
    double buffer = 25.0;      // metres read around each source tile
    double index_cell = 50.0;  // metres, cells of the spatial indexes built before the run
    // The unit of every length here as the caller gave them; the command line
    // converts them into the sources' units (catalog_lengths_to_file) before
    // the run, which reads them in the sources' units.
    LengthUnits length_units = LengthUnits::Metres;
    // The conversion catalog_lengths_to_file applied (none until then). The
    // Classification and Voxel Metrics steps hold their settings as node
    // text and take it when they read them.
    LengthConversion lengths;
    std::int32_t workers = 0;  // tiles at once; 0 = automatic
    std::int32_t threads = 0;  // total processor threads; 0 = automatic
    double memory_budget_mb = 1024.0; // MiB of estimated tile memory in flight; 0 or less = no limit
    bool build_index = true;
    bool keep_dtm_tiles = false;
    bool terrain_cache = true;
    bool rebuild_terrain_cache = false;
    std::filesystem::path cache_dir; // derived from output_dir by the parser when empty
    // The per-tile stage files (the ground mask with the filter's mesh, the
    // core DTM) go to "<stage_dir>/tile_<id>", id the tile's id (see
    // tile_ids); "<cache_dir>/stages" when empty. They are kept
    // whenever the terrain cache is on and read back unless the cache is
    // being rebuilt, so that a change of one setting recomputes only the
    // stages it feeds.
    std::filesystem::path stage_dir;
    // The id of each tile, by its position in the inputs: it names the
    // tile's stage folder and Voxel Metrics tables and the run's lines about
    // it. The desktop run gives its plan's tile ids, which skip the grid
    // cells left empty; a tile past the end of the list (the command line
    // gives none) is its position + 1.
    std::vector<std::uint64_t> tile_ids;
    std::string terrain_backend = "auto";
    std::string products = "terrain"; // "ground", "dtm", "normalize" or "terrain"
    // The sources' z are heights above ground already (a workflow's Input
    // node says so): products "terrain" only, with no ground, DTM or
    // normalised copy; the tiles' heights are their z as read, valid where
    // finite, and the CHM, trees, Grid Metrics, plot points and voxels are
    // made of them. Steps that need a terrain are refused.
    bool input_heights_above_ground = false;
    bool use_existing_ground = false;
    // Noise removal before the ground: the points the noise test flags (over
    // the buffered tile, z as elevation) take no part in the ground, the
    // surfaces or the metrics, and their copies carry the noise class.
    bool noise = false;
    NoiseFilterParams noise_params;
    std::filesystem::path dtm_input;  // reference DTM of products "normalize"
    // Products "terrain": the normalised copies of further Height
    // Normalization nodes of the workflow, each of its own settings, over the
    // same ground and DTM as the copy of `normalization`, written per tile as
    // "<stem>_normalized.laz" in its own folder (relative to output_dir
    // unless absolute). The later steps read the heights of `normalization`.
    // Tiles of such a run are always computed by the tile loop.
    struct NormalizationStep {
        std::uint32_t node_id = 0;
        HeightNormalizationParams params;
        std::filesystem::path folder;
        // The DTM whose raster the Existing DTM kinds sample: -1 `dtm`, else
        // the index of one of more_dtms.
        std::int32_t dtm = -1;
    };
    std::vector<NormalizationStep> more_normalizations;
    // Sub-folders of output_dir for the per-source products; the desktop
    // Catalog run files them under its product kind folders instead.
    std::filesystem::path normalized_folder = "normalized";
    std::filesystem::path classified_folder = "classified";
    std::filesystem::path dtm_tiles_folder = "dtm_tiles";
    std::filesystem::path chm_tiles_folder = "chm_tiles";
    // Products "dtm" and "terrain": the terrain models of further DTM nodes
    // of the workflow, each of its own settings, made of the same ground as
    // the first and written per tile as "<stem>_DTM.tif" in its own tiles
    // folder (relative to output_dir unless absolute). The clouds are still
    // normalised on the first one's terrain. Tiles of such a run are always
    // computed by the tile loop (their ground stage reused).
    struct DtmStep {
        std::uint32_t node_id = 0;
        DTMParams params;
        std::filesystem::path tiles_folder;
        // The ground it is made of: -1 `ground`, else the index of one of
        // more_grounds.
        std::int32_t ground = -1;
    };
    std::vector<DtmStep> more_dtms;
    // The ground `dtm` is made of (-1 `ground`, else an index of
    // more_grounds), and the DTM whose raster the Existing DTM kinds of
    // `normalization` sample (-1 `dtm`, else an index of more_dtms).
    std::int32_t dtm_ground = -1;
    std::int32_t normalization_dtm = -1;
    // Products "dtm" and "terrain": further ground classifications of the
    // workflow (a Ground filtering node with another step between it and an
    // earlier one replaces the ground for the steps after it, so the DTMs
    // before it stand on the earlier ground). Each classifies the buffered
    // tile anew with its own settings and keeps its own ground stage, whose
    // key is that of a run of that ground alone. `ground` stays the one the
    // normalised copies stand on: their classes, the Direct TIN and KNN-IDW
    // heights. Tiles of such a run are always computed by the tile loop.
    struct GroundStep {
        std::uint32_t node_id = 0;
        GroundParams params;
    };
    std::vector<GroundStep> more_grounds;
    // Products "terrain": also a canopy height model of each tile, from the
    // heights of its buffered points over the terrain its cloud was
    // normalised on, cut to the tile and written as "<stem>_CHM.tif".
    bool chm = false;
    ChmParams chm_params;
    // With a CHM: the canopy models of further CHM nodes of the workflow,
    // each of its own settings, made of the same heights as the first and
    // written per tile as "<stem>_CHM.tif" in its own tiles folder (relative
    // to output_dir unless absolute). Tiles of such a run are always
    // computed by the tile loop (their stages reused).
    struct ChmStep {
        std::uint32_t node_id = 0;
        ChmParams params;
        std::filesystem::path tiles_folder;
    };
    std::vector<ChmStep> more_chms;
    // Products "terrain": also the Grid Metrics of each tile's heights (the
    // heights its normalised copy stores) on the lattice of whole cells of the
    // source coordinates, written per tile as "<stem>_grid_metrics.csv" in
    // grid_tiles_folder and merged by the caller into one table. The grid's
    // alignment settings are the run's own.
    bool grid_metrics = false;
    GridMetricsParams grid_params;
    std::vector<MetricDefinition> grid_definitions;
    std::filesystem::path grid_tiles_folder = "grid_metrics_tiles";
    // With Grid Metrics: the grids of further Grid Metrics nodes of the
    // workflow, each of its own settings and metrics, of the same heights as
    // the first and written per tile as "<stem>_grid_metrics.csv" in its own
    // tiles folder (relative to output_dir unless absolute). Tiles of such a
    // run are always computed by the tile loop (their stages reused).
    struct GridStep {
        std::uint32_t node_id = 0;
        GridMetricsParams params;
        std::vector<MetricDefinition> definitions;
        std::filesystem::path tiles_folder;
    };
    std::vector<GridStep> more_grids;
    // Products "terrain": also the trees of each tile, found by the tree
    // method on its heights and a CHM of its buffered window (the run's CHM
    // settings, or the defaults without a CHM), measured, written per tile
    // as "<stem>_trees.csv" in trees_folder and registered by the caller
    // into one list in which a tree two tiles found is listed once.
    bool trees = false;
    std::int32_t tree_method = 0;
    TreeDetectionParams tree_params;
    TreeAnalysisParams tree_analysis;
    std::filesystem::path trees_folder = "trees";
    // With trees: also each tile's table of the measured trees standing in
    // it, every column of the tree metrics, as "<stem>_tree_metrics.csv" in
    // tree_metrics_folder.
    bool tree_metrics = false;
    std::filesystem::path tree_metrics_folder = "tree_metrics";
    // Products "terrain": the point and terrain steps of the workflow that
    // run per tile after its heights (density thinning, classification,
    // voxels, DTM analysis, contours).
    CatalogTileStepOptions steps;
    // Products "dtm" and "terrain": each tile also hands over its DTM and
    // CHM beyond its core, kept as stage files beside the core ones, so that
    // the caller can blend the tiles across their buffers: the CHM over the
    // inner half of the buffer, the DTM over the part of the buffer where it
    // is the whole cloud's terrain (beyond what the ground filter and the
    // terrain's edge need; near the window's edge it is not). The desktop
    // Catalog run asks for them; the command line does not.
    bool keep_buffered_grids = false;
    std::string report = "none";

    // The settings the command line starts from before reading any option:
    // PTD, TIN at 1 m with extrapolation, normalisation from the direct TIN
    // with the inverse-distance edge fallback and no clamping.
    void apply_command_line_defaults();
};

// The buffer a tile needs to classify its core as the whole cloud would: the
// reach of its ground filter (ground_filter_reach), and for the products made
// on the terrain that reach beyond the core's ground points the terrain's
// outline edge (kTerrainOuterEdge) more, at least 25 m. The
// command line takes it when no buffer is given; a run keeps a buffer it is
// given and warns when it is less.
double catalog_ground_buffer(const CatalogTerrainPipelineOptions& options);

// The furthest reach (ground_filter_reach) of the run's ground filters, the
// first and the further ones; 0 when the run filters no ground (it keeps the
// ground it is given, normalises with a given terrain, or takes heights).
double catalog_ground_reach(const CatalogTerrainPipelineOptions& options);

// Whether a normalisation's terrain is made of the points whose LAS class
// is listed (its terrain classes, 2 and 9 when it lists none) rather than of
// the ground: a direct method (TIN, KNN-IDW, or an unknown code, which runs
// as TIN) with the ground mask off. The classes are those the points carry
// after the run's ground filter: ground 2, a former class 2 outside the
// ground 1, noise the noise class, every other class as stored.
bool catalog_normalization_on_classes(const HeightNormalizationParams& params);
// Whether the tiles of a run read the class each record stores: a run of
// terrain products from elevations with a normalisation on the listed classes.
bool catalog_run_reads_stored_classes(const CatalogTerrainPipelineOptions& options);

// The words of the command line and of the run's log and manifest. They live
// in their own namespace because the DTM method table already answers
// `dtm_method_name` with the display names of the dialogs.
namespace catalog_pipeline {

// "ptd", "mcc", "csf", "pmf", "smrf", "wls", "mvhcs", "amt"; "ptd" for any other code.
const char* ground_method_name(std::int32_t code);
// "cell-mean" ... "hybrid-tin-idw"; "tin" for any other code.
const char* dtm_method_name(std::int32_t code);
// ASCII letters are lower-cased first; `code` is written only on success.
bool parse_ground_method_name(std::string word, std::int32_t& code);
bool parse_dtm_method_name(std::string word, std::int32_t& code);

} // namespace catalog_pipeline

// The id of the tile at `tile` (its position in the inputs): its entry of
// options.tile_ids, else tile + 1.
std::uint64_t catalog_tile_id(const CatalogTerrainPipelineOptions& options, std::uint64_t tile);

// Extension ".las" or ".laz" in any letter case.
bool is_las_or_laz_path(const std::filesystem::path& path);

// The regular LAS/LAZ files directly in input_dir (no subfolders), sorted by
// path. A missing folder gives an empty list; other file-system failures
// (the path names a file, a folder that cannot be read) are thrown as
// std::filesystem::filesystem_error.
std::vector<std::filesystem::path> list_catalog_inputs(const CatalogTerrainPipelineOptions& options);
inline std::vector<std::filesystem::path> list_catalog_input_files(const CatalogTerrainPipelineOptions& options)
{
    return list_catalog_inputs(options);
}

} // namespace tarvik
