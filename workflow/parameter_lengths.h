#pragma once
// The lengths of each parameter record turned into a file's units with one
// LengthConversion (pointcloud/length_units.h): horizontal lengths (cell
// sizes, radii, edges, distances) by its x factor, heights by its z factor,
// areas by the square of the x factor. Counts, ratios, angles, powers and
// windows counted in cells stay as they are. Every tool, dialog and workflow
// node applies these once, where its settings are resolved, before an engine
// sees them.

#include "pointcloud/length_units.h"

namespace tarvik {

struct DTMParams;
struct HeightNormalizationParams;
struct ChmParams;
struct CloudMetricsParams;
struct NoiseFilterParams;
struct VoxelMetricSettings;
struct GeometryClassificationParams;
struct CanopyGapParams;
struct GroundParams;
struct Li2012Params;
struct Silva2016Params;
struct DalponteParams;
struct WatershedParams;
struct RegionGrowParams;
struct FalkowskiParams;
struct FerrazParams;
struct ForestSegParams;
struct TreeDetectionParams;
struct TreeAnalysisParams;
struct VegetationClassificationParams;
struct GridMetricsParams;
struct WorkflowNode;

void dtm_lengths_to_file(DTMParams& p, const LengthConversion& c);
void normalization_lengths_to_file(HeightNormalizationParams& p, const LengthConversion& c);
// Heights, height window and strata bounds in z; the area unit for the
// square-metre area and density columns.
void cloud_metrics_lengths_to_file(CloudMetricsParams& p, const LengthConversion& c);
void chm_lengths_to_file(ChmParams& p, const LengthConversion& c);
// The search radius across; the elevation or height thresholds up.
void noise_lengths_to_file(NoiseFilterParams& p, const LengthConversion& c);
// Voxel edges and the height window (per-class edges too).
void voxel_lengths_to_file(VoxelMetricSettings& s, const LengthConversion& c);
// Cell across, heights and plane residuals up, the roof area by the square.
void geometry_classification_lengths_to_file(GeometryClassificationParams& p, const LengthConversion& c);
void canopy_gap_lengths_to_file(CanopyGapParams& p, const LengthConversion& c);
void tree_lengths_to_file(Li2012Params& p, const LengthConversion& c);
void tree_lengths_to_file(Silva2016Params& p, const LengthConversion& c);
void tree_lengths_to_file(DalponteParams& p, const LengthConversion& c);
void tree_lengths_to_file(WatershedParams& p, const LengthConversion& c);
void tree_lengths_to_file(RegionGrowParams& p, const LengthConversion& c);
void tree_lengths_to_file(FalkowskiParams& p, const LengthConversion& c);
void tree_lengths_to_file(FerrazParams& p, const LengthConversion& c);
void tree_lengths_to_file(ForestSegParams& p, const LengthConversion& c);
void tree_lengths_to_file(TreeDetectionParams& p, const LengthConversion& c);
void tree_analysis_lengths_to_file(TreeAnalysisParams& p, const LengthConversion& c);
void vegetation_lengths_to_file(VegetationClassificationParams& p, const LengthConversion& c);
void grid_metrics_lengths_to_file(GridMetricsParams& p, const LengthConversion& c);

// The ground filters convert their own lengths from the cloud's unit sizes;
// this sets those sizes: the file's units for lengths in metres, 1 (no
// conversion) for lengths already in the file's units.
void ground_units_from(GroundParams& p, const LengthConversion& c);

// Every length a workflow node holds: its resolution, its ground, DTM and
// normalisation records, its CHM fields, tree detection and the Contours
// step's interval and base (in the DTM's z unit).
void node_lengths_to_file(WorkflowNode& node, const LengthConversion& c);

} // namespace tarvik
