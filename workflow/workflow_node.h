#pragma once
// One tool instance of a workflow. The node carries the settings of every tool
// it could be (generic numbers, CHM and surface-product settings, file inputs,
// one parameter block per engine, modelling and plug-in settings), so its type
// can change and every tool shares one record in the workflow file, the
// editor, the runs and the Catalog. Only the fields of the node's type are
// read; the others keep their defaults. The parameter blocks are the engines'
// own records, held whole.

#include <cstdint>
#include <string>

#include "canopy/tree_attributes.h"
#include "canopy/tree_detection_params.h"
#include "metrics/cloud_metrics_params.h"
#include "metrics/grid_metrics.h"
#include "pointcloud/noise_filter_params.h"
#include "report/workflow_stage_snapshot.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "terrain/height_normalization.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

// The node's record of its last run, filled by the workflow run and read by
// the processing report; the workflow file does not keep it.
using WorkflowNodeHead = WorkflowStageSnapshot;

struct WorkflowNode {
    WorkflowNodeHead snapshot;

    // Identity, canvas and run state.
    std::uint32_t id = 0; // unique in its graph, given by WorkflowGraph::add_node
    WorkflowTaskType type = WorkflowTaskType::InputLas;
    std::string name;
    float x = 0.0f; // canvas position
    float y = 0.0f;
    // 2 running, 3 complete, 4 failed, 5 skipped, anything else not processed.
    std::int32_t run_state = 0;
    float progress = 0.0f;         // percent
    std::int32_t current_tile = 0; // Catalog tile in progress, from 1; 0 = none
    std::int32_t tile_count = 0;   // 0 = not yet known
    std::string progress_text;
    // State of a tool dialog that has no field of its own (the Clip settings,
    // among them "geometry": 1 = clip by polygons).
    std::string tool_state_json;
    bool catalog_capable = true; // may run tile by tile in a Catalog run
    bool enabled = true;         // disabled nodes are skipped and pass their input through
    bool config_error = false;
    std::string config_error_text;
    // Editor marks, not saved: the node's settings were edited since its last
    // run, or a node upstream of it was.
    bool modified = false;
    bool needs_update = false;
    std::int32_t order_number = 0; // position among the enabled nodes, from 1; 0 = not numbered

    // Generic fields; some tools give them their own meaning.
    // Output cell size in metres (DTM, Grid metrics, CHM); the contour interval
    // of a Contours node; the cell size of Homogenize point density; the
    // minimum gap area of Canopy Gap.
    double resolution = 1.0;
    // Processing buffer in metres; the maximum gap area of Canopy Gap.
    double buffer = 15.0;
    // A tool's threshold; the base elevation of a Contours node, the target
    // density of Homogenize point density, the height threshold of Canopy Gap.
    double threshold = 0.5;
    // Method choice: the ground algorithm of a ground node, the DTM method
    // choice of a DTM node (see dtm_method_from_choice), the terrain source of
    // a normalisation node, the tree-detection method index, the smoothing
    // iterations of a Contours node (0 = none), the pixel connectivity of
    // Canopy Gap.
    std::int32_t method = 0;

    // CHM settings, handed to the CHM engine.
    std::string chm_method = "pitfree";
    std::string pitfree_thresholds = "0,2,5,10,15"; // ascending, comma-separated
    double subcircle_radius = 0.15;
    double tin_max_edge = 0.0; // 0 = unlimited
    double pitfree_base_max_edge = 0.0;
    double pitfree_upper_max_edge = 1.5;
    std::int32_t idw_k = 10;
    double idw_power = 2.0;
    double idw_max_radius = 50.0; // 0 = unlimited
    double spikefree_freeze_distance = 1.5;
    double spikefree_height_buffer = 0.5;
    bool retain_highest_first_return = true;
    bool clip_to_lidar_support = true;
    double lidar_support_buffer = 2.0;
    bool lidar_support_flag = true; // the CHM engine's edge-artifact removal

    // Surface-product settings of the terrain-analysis tools.
    bool smooth_input_dtm = false;
    std::int32_t smoothing_algorithm = 1; // 0 mean, 1 Gaussian, 2 median, 3 bilateral
    std::int32_t smoothing_window = 3;    // cells, odd
    std::int32_t smoothing_passes = 1;
    double bilateral_elevation_sigma = 0.5;
    std::int32_t neighborhood_radius = 1; // cells
    double sun_azimuth = 315.0;
    double sun_elevation = 45.0;
    double z_factor = 1.0;
    double ambient_light = 0.15;
    double contrast_gamma = 0.9;
    bool multidirectional_hillshade = false;
    // The workflow run refreshes the views after this node has finished.
    bool refresh_views = true;

    // File inputs and display.
    std::string input_file;
    std::int32_t vertical_domain = 0; // 0 elevation, 1 height above ground already
    std::string polygon_file;
    std::string polygon_name_attribute;
    std::string output_directory;
    bool show_tile_products = false;
    bool show_final_product = true;
    bool replace_tile_display = true;
    // Custom metric equations, one per line; a JSON object for Classification
    // and Voxel Metrics nodes.
    std::string node_settings;

    // Parameter blocks.
    GroundParams ground;
    DTMParams dtm;
    HeightNormalizationParams normalization;
    TreeDetectionParams tree_detection;
    GridMetricsParams grid_metrics;
    CloudMetricsParams cloud_metrics;
    NoiseFilterParams noise;
    TreeAnalysisParams tree_analysis;

    // Modelling settings (Pixel-based and Area-based modeling).
    std::int32_t calibration_source = 0; // 0 plot polygons, 1 spreadsheet
    std::string calibration_spreadsheet;
    std::string spreadsheet_join_field;
    std::string plot_polygon_file;
    std::string plot_polygon_layer;
    std::string plot_id_field;
    std::string plot_crs;
    std::string response_columns; // comma-joined
    std::string predictors;       // comma-joined
    std::int32_t variable_selection = 0; // 0 manual, 1 VIF, 2 forward, 3 backward stepwise
    double vif_threshold = 5.0;
    double entry_significance = 0.05;
    double removal_significance = 0.1;
    std::int32_t max_predictors = 10;
    std::int32_t modeling_approach = 0; // 0 OLS, 1 RF, 2 kNN, 3 NN, 4 compare all
    std::int32_t cross_validation = 0;  // 0 leave-one-out, 1 k-fold
    std::int32_t cv_folds = 10;
    std::string stand_polygon_file;
    std::string stand_polygon_layer;
    std::string stand_id_field;
    std::string stand_crs;
    bool stand_summaries = false;
    bool density_per_hectare = false;

    // Plug-in settings.
    std::string plugin_id;
    std::string plugin_parameters = "{}"; // JSON object text
};

// Caption of a running node: "Running 45%", with " - tile 3" or
// " - tile 3/12" while a Catalog tile is in progress.
std::string workflow_node_caption(const WorkflowNode& node);

} // namespace tarvik
