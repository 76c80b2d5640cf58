#pragma once
// The one record a processing report is rendered from, and the small records it
// holds. A plain value type: copyable, owning every string, path and vector.
// One thread fills it (the collector, then the Catalog patch); renderers and the
// report bundle only read copies of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "report/workflow_stage_snapshot.h"

namespace tarvik {

// One row of the pipeline table.
struct ReportStage {
    std::string name;
    std::string sub;          // second line under the name; may be empty
    std::string parameters;   // program-made HTML, inserted unescaped
    std::string time_text;
    bool complete = false;
    std::string status;       // empty means "complete" (or "failed" when not complete)
};

// One node of the workflow diagram, in workflow order.
struct ReportWorkflowNode {
    std::uint32_t id = 0;
    std::string name;            // display name, else the tool name
    std::string family;          // tool family text, e.g. "Raster / Terrain"
    std::string description;
    std::string method_summary;  // program-made HTML ("&middot;" between parts)
    double canvas_x = 0.0;
    double canvas_y = 0.0;
    bool complete = true;
    std::string status;          // "Complete", "Complete (reused)", "Failed", ...
    WorkflowStageSnapshot snapshot;
};

struct ReportWorkflowLink {
    std::uint32_t from_id = 0;
    std::uint32_t to_id = 0;
};

struct ReportTerrainExtra {
    std::string title;
    std::filesystem::path path;
    std::string description;
};

struct ReportTreeSample {
    std::int32_t id = 0;
    double height = 0.0;
    double crown_base_height = 0.0;
    double crown_diameter = 0.0;
    std::string condition;   // "n/a" when the table gives none
};

struct ReportTreePoint {
    double x = 0.0;
    double y = 0.0;
    double crown_diameter = 0.0;
};

struct ReportInputFile {
    std::string name;
    std::uint64_t points = 0;
    std::uint64_t size_bytes = 0;
    std::string index_state;   // "Ready" when the spatial index is usable
};

struct ReportCatalogTile {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    double buffer = 0.0;
    double progress = 0.0;           // 0 to 1
    std::string state = "Pending";   // "Success", "Running", "Failed" or a waiting word
    std::string reason;              // failure text
};

// The units a run's products measure in, as the report's titles name them
// ("m", "ft", "US ft"): products keep their source's units.
struct ReportUnits {
    std::string length = "m"; // of x and y
    std::string height = "m"; // of z: elevations and heights
    double length_m = 1.0;    // metres per unit of x and y
    double height_m = 1.0;    // metres per unit of z
};

struct ReportData {
    // Run and document
    std::string modeling_section_html;
    std::string title = "TarvikFlow and catalog processing report";
    std::string generated_at;
    std::string app_version;
    std::string source_file;
    std::string coordinate_system = "Unknown";
    std::string processed_by = "Tarvik";
    // The units of the point products and of the tables made from them;
    // a raster figure takes its own raster's units where it declares a CRS.
    ReportUnits units;
    double total_seconds = 0.0;
    bool catalog_run = false;

    // Dataset
    bool has_dataset = false;
    std::uint64_t total_points = 0;
    double area_ha = 0.0;
    double point_density = 0.0;
    double elevation_min = 0.0;
    double elevation_max = 0.0;
    std::string las_version;
    std::string point_format;
    std::string xyz_scale;
    std::string returns_range;   // program-made HTML ("&ndash;"), inserted unescaped

    // Pipeline and workflow
    std::vector<ReportStage> stages;
    std::vector<ReportWorkflowNode> workflow_nodes;
    std::vector<ReportWorkflowLink> workflow_links;
    bool workflow_file_saved = false;
    std::string workflow_file_name;   // program-made; escaped by whoever sets it

    // Terrain and canopy rasters
    bool has_dtm = false;
    std::filesystem::path dtm_path;
    double dtm_resolution = 0.0;
    double dtm_elevation_min = 0.0;
    double dtm_elevation_max = 0.0;
    std::uint64_t ground_points_used = 0;
    double ground_points_pct = 0.0;
    bool has_chm = false;
    std::filesystem::path chm_path;
    double chm_resolution = 0.0;
    double chm_height_max = 0.0;
    double canopy_cover_pct = 0.0;
    bool has_grid = false;
    std::filesystem::path grid_path;
    double grid_size = 0.0;
    std::uint64_t grid_cells = 0;
    double grid_mean_height = 0.0;
    bool has_hillshade = false;
    bool has_canopy_gaps = false;
    std::filesystem::path gap_raster_path;
    std::filesystem::path gap_stats_path;
    std::filesystem::path class_counts_path;
    std::filesystem::path noise_counts_path;
    std::filesystem::path hillshade_path;
    bool has_slope = false;
    std::filesystem::path slope_path;
    bool has_density = false;
    std::filesystem::path density_path;
    bool has_density_before = false;
    std::filesystem::path density_before_path;
    bool has_contours = false;
    std::filesystem::path contours_path;
    std::vector<ReportTerrainExtra> terrain_extras;

    // Ground classification and height normalisation
    bool has_ground_classification = false;
    double ground_pct = 0.0;
    double non_ground_pct = 0.0;
    std::filesystem::path ground_sample_path;
    bool has_normalization = false;
    std::filesystem::path normalized_sample_path;
    double norm_mean_hag = 0.0;
    double norm_sd_hag = 0.0;
    double norm_min_hag = 0.0;

    // Plots, clips and metric tables
    bool has_cloud_metrics = false;
    std::uint64_t plot_count = 0;
    double median_mean_height = 0.0;
    double median_max_height = 0.0;
    double median_cover = 0.0;
    std::vector<double> plot_mean_heights;
    std::vector<double> plot_height_sds;
    std::vector<double> plot_covers;
    std::vector<double> plot_max_heights;
    std::vector<std::string> plot_metric_fields;
    std::vector<std::string> grid_metric_fields;
    std::vector<double> clip_areas_ha;
    std::vector<std::string> plot_names;
    std::vector<std::uint64_t> plot_point_counts;
    std::vector<std::uint64_t> plot_ground_counts;
    std::vector<std::uint64_t> plot_vegetation_counts;
    std::string clip_mode = "Polygon layer";
    std::string clip_shape = "Polygon";
    bool has_clips = false;
    std::filesystem::path clip_sample_path;
    std::string plot_label = "Plot";
    std::uint64_t plot_returns = 0;
    double plot_height_min = 0.0;
    double plot_height_max = 0.0;
    double plot_profile_bin = 1.2;

    // Trees
    bool has_trees = false;
    std::filesystem::path tree_table_path; // the table the tree figures come from
    std::uint64_t tree_count = 0;
    double tallest_tree = 0.0;
    double mean_crown_diameter = 0.0;
    double stems_per_ha = 0.0;
    std::vector<ReportTreeSample> tree_samples;
    std::vector<double> tree_heights;
    std::vector<double> tree_crown_base_heights;
    std::vector<double> tree_crown_diameters;
    std::vector<std::string> tree_metric_fields;
    std::vector<ReportTreePoint> tree_positions;

    // Catalog
    std::uint64_t tiles_processed = 0;
    std::uint64_t tiles_cached = 0;
    std::uint64_t tiles_queued = 0;
    std::uint64_t tiles_failed = 0;
    double mosaic_area_ha = 0.0;
    std::vector<ReportCatalogTile> catalog_tiles;

    // Other products
    std::filesystem::path logo_path;
    bool has_class_summary = false;
    bool has_noise = false;
    std::filesystem::path classified_sample_path;
    std::filesystem::path noise_sample_path;
    std::uint32_t noise_class = 7;
    bool has_voxels = false;
    std::filesystem::path voxel_csv_path;
    std::vector<std::string> voxel_metric_fields;
    std::vector<ReportInputFile> input_files;
};

} // namespace tarvik
