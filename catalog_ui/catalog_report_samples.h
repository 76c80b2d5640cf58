#pragma once
// The small point clouds a Catalog run keeps for its processing report: for
// each noise, ground and height-normalisation node, a strip across the first
// tile that reaches it, written into the node kind's folder of the run's
// Products ("Noise/sample_noise.laz", "Ground/sample_ground.laz",
// "Normalized/sample_normalized.laz"). The report reads them back for its
// class bars and height statistics. Free of widgets; tested without a window.

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

class CatalogReportSamples {
public:
    using Log = std::function<void(const QString& line)>;

    // `source` is the LAS/LAZ file whose scales, offsets and CRS the samples
    // take; the tile points are in the frame of `transform`.
    CatalogReportSamples(const WorkflowGraph& graph, std::filesystem::path productsFolder, std::filesystem::path source,
                         PointCloudLoadTransform transform, Log log);

    // The samples of the enabled nodes one stage of a tile stands for.
    // Thread-safe.
    void capture(const CatalogTileSample& sample);

    // One report sample cloud of a node: nothing when the points are empty or
    // the node already has its sample in this run. A failed write is logged as
    // "Report sample write failed for <kind>: <error>". True when written.
    bool write(std::uint32_t nodeId, const std::string& kind, const std::string& fileName,
               const std::vector<Point>& points, bool heightsAboveGround);

private:
    std::mutex mutex_;
    std::set<std::uint32_t> written_;
    std::vector<std::pair<std::uint32_t, WorkflowTaskType>> nodes_;
    std::filesystem::path products_;
    std::filesystem::path source_;
    PointCloudLoadTransform transform_;
    Log log_;
};

} // namespace tarvik
