/*
 * Thins a tile's points to a report sample and writes it as a LAZ file, once per workflow node and
 * run. Pipeline stages call capture(), which matches the stage against the enabled nodes and
 * passes each match to write(). Callers may be on several threads: the node list is fixed at
 * construction, and a mutex guards the set of nodes already served. Failures go to the log
 * callback and do not stop the run.
 */
#include "catalog_ui/catalog_report_samples.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "pointcloud/las_export.h"
#include "pointcloud/point_cloud.h"
#include "flow_run/workflow_report_products.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// The strings are borrowed pointers and must be literals or otherwise outlive the struct.
struct SampleKind {
    const char* folder;
    const char* file;
    bool heightsAboveGround;
};

// The sample a node of this type keeps from a stage, if any.
bool sampleKind(CatalogSampleStage stage, WorkflowTaskType type, SampleKind& kind)
{
    using T = WorkflowTaskType;
    // One Ground stage serves two node types, so a single capture can write both a noise and a
    // ground sample. `kind` is filled only when the function returns true.
    if (stage == CatalogSampleStage::Ground && type == T::NoiseRemoval) {
        kind = {"Noise", "sample_noise.laz", false};
        return true;
    }
    if (stage == CatalogSampleStage::Ground && type == T::GroundFiltering) {
        kind = {"Ground", "sample_ground.laz", false};
        return true;
    }
    if (stage == CatalogSampleStage::Normalize && (type == T::HeightNormalization || type == T::HeightNormalizationAlias)) {
        kind = {"Normalized", "sample_normalized.laz", true};
        return true;
    }
    return false;
}

// Order is minimum x, y, z, then maximum x, y, z: points (1, 2, 3) and (4, 0, 5) give {1, 0, 3, 4,
// 2, 5}. An empty list would leave the inverted infinite box, so there must be at least one point.
Extent6 extentOf(const std::vector<Point>& points)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    Extent6 e{inf, inf, inf, -inf, -inf, -inf};
    for (const Point& p : points) {
        e[0] = std::min(e[0], static_cast<double>(p.x));
        e[1] = std::min(e[1], static_cast<double>(p.y));
        e[2] = std::min(e[2], static_cast<double>(p.z));
        e[3] = std::max(e[3], static_cast<double>(p.x));
        e[4] = std::max(e[4], static_cast<double>(p.y));
        e[5] = std::max(e[5], static_cast<double>(p.z));
    }
    return e;
}

} // namespace

CatalogReportSamples::CatalogReportSamples(const WorkflowGraph& graph, fs::path productsFolder, fs::path source,
                                           PointCloudLoadTransform transform, Log log)
    : products_(std::move(productsFolder)), source_(std::move(source)), transform_(transform), log_(std::move(log))
{
    // Ids and types are copied so that capture() never reads the graph from a worker thread. A
    // node enabled later in the run gets no sample.
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled)
            nodes_.emplace_back(node.id, node.type);
}

void CatalogReportSamples::capture(const CatalogTileSample& sample)
{
    if (!sample.points || sample.points->empty())
        return;
    for (const auto& [id, type] : nodes_) {
        SampleKind kind{};
        if (sampleKind(sample.stage, type, kind))
            write(id, kind.folder, kind.file, *sample.points, kind.heightsAboveGround);
    }
}

bool CatalogReportSamples::write(std::uint32_t nodeId, const std::string& kind, const std::string& fileName,
                                 const std::vector<Point>& points, bool heightsAboveGround)
{
    if (points.empty())
        return false;
    {
        // Checking and claiming the node is one step under the lock, so two tiles arriving
        // together cannot both write its sample. The lock ends before the slow file work. The
        // claim stays if the write then fails, so a later tile does not try again.
        std::lock_guard<std::mutex> guard(mutex_);
        if (!written_.insert(nodeId).second)
            return false;
    }
    std::vector<Point> kept;
    const std::vector<std::size_t> indices = tarvikReportSampleIndices(points);
    kept.reserve(indices.size());
    for (const std::size_t i : indices)
        kept.push_back(points[i]);

    PointCloud header;
    // The header describes the thinned points, not the whole tile, so its count and extent match
    // the file. The points themselves are passed to the writer separately.
    header.describe_sources({source_}, kept.size(), extentOf(kept), transform_);
    // Marks z as height above ground, so that a reader does not take it for elevation.
    if (heightsAboveGround)
        header.set_vertical_domain_hag(true);
    const fs::path folder = products_ / kind;
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string error = ec ? ec.message() : std::string();
    // If the folder cannot be made, the writer is not called and the log shows the file system's
    // message; otherwise `error` holds the writer's own. A folder that already exists is no error.
    if (ec || !write_points_las(header, kept, folder / fileName, error)) {
        // Calling an empty std::function throws, hence the check. The callback runs on the thread
        // that called write().
        if (log_)
            log_(QStringLiteral("Report sample write failed for %1: %2")
                     .arg(QString::fromStdString(kind), QString::fromStdString(error)));
        return false;
    }
    return true;
}

} // namespace tarvik
