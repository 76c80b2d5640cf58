#pragma once
// The figures and facts a workflow step leaves in its node's stage snapshot
// for the processing report: class counts, value distributions, plan views of
// the cloud, raster figures of grids and product layers, tree figures and
// transects. They are drawn while the run's data are still resident, on the
// GUI thread between two nodes, and held as base64 PNG text so the report can
// embed them without temporary files.
//
// Points, grids and trees are in the cloud's local frame; a capture turns
// local heights into world values with z x scale + offset.

#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

class QtSceneModel;
struct DTMGrid;
struct HeightGrid;
struct Point;
struct TarvikTreeAttribute;
struct WorkflowNode;
struct WorkflowStageSnapshot;
struct WorkflowGraph;

// A grid as the figures read it: columns x rows values from the south row,
// one mask byte per cell.
struct StageGridView {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    double cell_size = 1.0;
    const std::vector<float>* values = nullptr;
    const std::vector<std::uint8_t>* valid = nullptr;
};
StageGridView stageGridView(const DTMGrid& grid);
StageGridView stageGridView(const HeightGrid& grid);

// The snapshot of a point-cloud stage. Does nothing when the snapshot was
// already captured in this run. dtm and chm may be null. `zUnit` names the
// unit of the source's heights ("m", "ft"), which the titles give;
// `metresPerUnit` is the length of one unit of the points' x and y, for the
// figures' scale bars in metres.
void captureStageCloud(WorkflowNode& node, const std::vector<Point>& points, const DTMGrid* dtm,
                       const HeightGrid* chm, const std::vector<std::uint32_t>& treeIds,
                       const std::vector<TarvikTreeAttribute>& trees, const QString& note, double zScale,
                       double zOffset, const QString& zUnit = QStringLiteral("m"), double metresPerUnit = 1.0);
// The product figure of the node's raster layer, its voxel layers from
// firstVoxelLayer on, and the tree figures of a tree-detection node.
// `productsFolder`, when given, is the folder of the run's own products: a
// layer of the node's name read from a file in it is taken before another of
// the same name (a project's earlier state).
void captureStageProduct(WorkflowNode& node, const QtSceneModel& scene, std::size_t firstVoxelLayer,
                         const std::filesystem::path& productsFolder = {});
// The snapshot of a raster stage (a terrain-analysis product of a tile).
void captureStageInputCloud(WorkflowNode& node, const DTMGrid& grid, const QString& note);

void addStageDistribution(WorkflowStageSnapshot& snapshot, const std::vector<double>& values,
                          const std::string& caption, const std::string& axis);
void addStageNamedDistribution(WorkflowStageSnapshot& snapshot, const std::vector<double>& values,
                               const std::string& caption);
// kind is "DTM" or "CHM"; `zUnit` names the unit of its values.
void addStageGridSnapshot(WorkflowStageSnapshot& snapshot, const StageGridView& grid, double scale, double offset,
                          const std::string& kind, const QString& zUnit = QStringLiteral("m"),
                          double metresPerUnit = 1.0);
// Replaces the value of an existing label, else appends the fact.
void setStageFact(WorkflowStageSnapshot& snapshot, const std::string& label, const std::string& value);

QImage tarvikRenderGridFigure(const StageGridView& grid, double low, double high, double scale, double offset,
                              const QString& title, const QString& zUnit = QStringLiteral("m"),
                              double metresPerUnit = 1.0);
// The Z range it prints is in world values, z x zScale + zOffset, in the unit
// `zUnit` names. The scale bar is in metres, `metresPerUnit` being the length
// of one unit of x and y.
QImage tarvikRenderCloudPlanView(const std::vector<Point>& points, double zScale = 1.0, double zOffset = 0.0,
                                 double metresPerUnit = 1.0, const QString& zUnit = QStringLiteral("m"));
QImage tarvikRenderStageTransects(const std::vector<Point>& points);
QImage tarvikRenderTreeOverview(const std::vector<Point>& points);
QImage tarvikRenderTreeCrowns(const std::vector<TarvikTreeAttribute>& trees);
// PNG in memory, then base64; "" for a null image.
std::string tarvikImagePngBase64(const QImage& image);

// Before a report: every enabled node without a run-time capture gets one of
// the scene as it is now, and every enabled node its product figure.
void ensure_node_report_snapshots(WorkflowGraph& graph, const QtSceneModel& scene,
                                  const std::filesystem::path& productsFolder = {});

} // namespace tarvik
