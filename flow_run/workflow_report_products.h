#pragma once
// The files a workflow node leaves for the processing report when its result
// lives only in the scene: a point sample and a class census for point-class
// nodes, the tree list and the tree metrics table for tree nodes, GeoTIFFs of
// the slope, aspect and hillshade layers, and a GeoJSON copy of the contour
// lines when no contour GeoPackage was written. Each file goes into a fixed
// subfolder of the node's output folder, else of the run's products root.

#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class PointCloud;
class TarvikMainWindow;
class WorkflowGraph;
struct QtVectorFeature;
struct TarvikTreeAttribute;
struct WorkflowNode;

// "class,count,pct" and one line per class present, ascending, with its
// share of all points in six significant digits ("2,2,66.6667"). Empty for
// no points.
std::string tarvikClassCensusText(const std::vector<Point>& points);

// The points of a transect through the middle of the data: those within
// max(8 % of the y range, 1) of the centre y (all points when fewer than 20
// are), thinned by an even step to at most 60000. Indices in point order.
std::vector<std::size_t> tarvikReportSampleIndices(const std::vector<Point>& points);

// How local coordinates become source coordinates in the texts below:
// source = local / max(scale, 1e-15) - shift, written with every digit of the
// source's scale factor (`sourceScale`, 0 when unknown).
struct ReportCoordinates {
    double shiftX = 0.0;
    double shiftY = 0.0;
    double scale = 1.0;
    double sourceScale = 0.0;
};

// "tree_id,x,y,height,crown_area,crown_radius" and one line per tree.
std::string tarvikTreeListCsv(const std::vector<TarvikTreeAttribute>& trees, const ReportCoordinates& frame);

// One-line GeoJSON FeatureCollection of the lines with at least two vertices.
std::string tarvikContoursGeoJson(const std::vector<QtVectorFeature>& lines, const ReportCoordinates& frame);

bool tarvikWriteReportClassCensus(TarvikMainWindow& window, const std::filesystem::path& path,
                                  const std::vector<Point>& points);
// The sample of `cloud`, written with the header and CRS records of the
// window's scene source.
bool tarvikWriteReportSample(TarvikMainWindow& window, const std::filesystem::path& path, const PointCloud& cloud,
                             bool heightsAboveGround);

// Where the raster of a Slope, Aspect or Hillshade node goes:
// "<root>/<product>/final_<product>.tif", the root being the node's output
// folder, else "<project>/TarvikFlow/Products".
std::filesystem::path tarvikWorkflowAnalysisRasterPath(const std::filesystem::path& projectFolder,
                                                       const WorkflowNode& node, const std::string& product);

// The report products of one completed node; nothing for other kinds or an
// empty scene. Failures are logged and the next product is written.
void tarvikWriteTerrainAnalysisProducts(TarvikMainWindow& window, const WorkflowNode& node);

// Starts the processing report of a finished in-memory run in the
// background (flow_run/processing_report_job.h): the page goes to
// "<project>/TarvikFlow/Reports", built from the run folder's products, the
// nodes' own folders, the graph's node records and the source headers, with
// the per-tool pages and a PDF beside it. The workflow is saved there as
// "workflow.tfw" before the job starts.
void tarvikStartWorkflowReport(TarvikMainWindow& window, const WorkflowGraph& graph, double runSeconds);

} // namespace tarvik
