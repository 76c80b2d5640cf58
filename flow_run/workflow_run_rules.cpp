/*
 * Holds the decisions and message texts of a workflow run as free functions that work only from
 * their arguments and keep no state between calls. The decisions cover node naming, the search for
 * a height normalization upstream, reuse of finished nodes, raster size limits and input
 * selection; a caller gets back a value or a small result struct and acts on it. The two naming
 * functions share one table, and the two texts about incomplete point data share one memory
 * estimate, so their figures agree. Only the input selection writes to something of the caller's,
 * the vector passed in.
 */
#include "flow_run/workflow_run_rules.h"

#include <cmath>
#include <limits>
#include <set>

namespace tarvik {
namespace {

// Tools of the kinds both tables share.
QString commonToolName(WorkflowTaskType type)
{
    // Alias kinds return the same name as their main kind. A kind missing here gives a null
    // QString, which both public naming functions pass on when they have no case of their own.
    switch (type) {
    case WorkflowTaskType::NoiseRemoval: return QStringLiteral("Noise Removal");
    case WorkflowTaskType::GroundFiltering: return QStringLiteral("Ground Filtering");
    case WorkflowTaskType::Dtm:
    case WorkflowTaskType::DtmAlias: return QStringLiteral("DTM");
    case WorkflowTaskType::HeightNormalization:
    case WorkflowTaskType::HeightNormalizationAlias: return QStringLiteral("Height Normalization");
    case WorkflowTaskType::CloudMetrics: return QStringLiteral("Cloud Metrics");
    case WorkflowTaskType::GridMetrics: return QStringLiteral("Grid Metrics");
    case WorkflowTaskType::Chm:
    case WorkflowTaskType::ChmTerrain: return QStringLiteral("CHM");
    case WorkflowTaskType::TreeDetection: return QStringLiteral("Individual Tree Detection & Extraction");
    case WorkflowTaskType::TreeMetrics: return QStringLiteral("Individual Tree Metrics");
    case WorkflowTaskType::LegacyVisualization: return QStringLiteral("Virtual Forest");
    case WorkflowTaskType::Slope: return QStringLiteral("Slope");
    case WorkflowTaskType::Aspect: return QStringLiteral("Aspect");
    case WorkflowTaskType::Hillshade: return QStringLiteral("Hillshade");
    case WorkflowTaskType::TerrainRuggedness: return QStringLiteral("Terrain Ruggedness Index (TRI)");
    case WorkflowTaskType::HomogenizeDensity: return QStringLiteral("Homogenize Point Density");
    case WorkflowTaskType::CanopyGap: return QStringLiteral("Canopy Gap");
    default: return {};
    }
}

bool isNormalization(WorkflowTaskType type) { return is_height_normalization_task(type); }

} // namespace

QString tarvikWorkflowToolName(WorkflowTaskType type)
{
    // The kinds listed here have no entry in the shared table, so a lookup through the shared
    // table alone comes back empty for them.
    switch (type) {
    case WorkflowTaskType::Clip: return QStringLiteral("Clip");
    case WorkflowTaskType::PluginTool: return QStringLiteral("Plugin");
    case WorkflowTaskType::Contours: return QStringLiteral("Contours");
    case WorkflowTaskType::Classification: return QStringLiteral("Classification");
    case WorkflowTaskType::VoxelMetrics: return QStringLiteral("Voxel Metrics");
    default: return commonToolName(type);
    }
}

QString tarvikNodeToolDialogName(WorkflowTaskType type)
{
    // Clip is the one kind whose name differs between the two lookups. Contours, Classification,
    // Voxel Metrics and Plugin yield an empty string here, so a caller must be ready for a kind
    // without a name.
    if (type == WorkflowTaskType::Clip)
        return QStringLiteral("Clip Point Cloud");
    return commonToolName(type);
}

// Walks the links backwards, depth first, and stops at the first enabled normalization node. The
// starting node's own type is not tested, only its sources.
bool tarvikHeightNormalizedUpstream(const WorkflowGraph& graph, std::uint32_t id)
{
    // Shared by the whole recursion: it ends the walk on a cyclic graph and keeps a node reached
    // by two branches from being searched twice.
    std::set<std::uint32_t> visited;
    // The lambda receives itself as a parameter because it cannot call itself by name.
    auto visit = [&](auto&& self, std::uint32_t x) -> bool {
        if (!visited.insert(x).second)
            return false;
        for (const WorkflowLink& link : graph.links) {
            if (link.to_node != x)
                continue;
            const WorkflowNode* source = graph.find_node(link.from_node);
            // A disabled source closes its branch, including everything above it. With
            // normalization 1 linked to 2 and 2 linked to 3, asking for 3 gives true; with 2
            // disabled it gives false, even though 1 is enabled.
            if (!source || !source->enabled)
                continue;
            if (isNormalization(source->type))
                return true;
            if (self(self, source->id))
                return true;
        }
        return false;
    };
    return visit(visit, id);
}

bool tarvikNodeResultHeld(WorkflowTaskType type, const NodeResultHolding& holding)
{
    if (is_height_normalization_task(type))
        return holding.normalized;
    // The mask is matched by size alone, so a mask made for a different number of points does not
    // count as held.
    if (type == WorkflowTaskType::GroundFiltering)
        return holding.groundMaskSize == holding.residentPoints;
    if (is_dtm_task(type))
        return holding.dtmAvailable;
    // For the remaining kinds nothing in the holding is consulted, so their reuse depends on the
    // signature and run state alone.
    return true;
}

NodeReuse tarvikDecideNodeReuse(const std::string* current, const std::string* completed, std::int32_t runState,
                                bool resultHeld)
{
    NodeReuse out;
    // A null pointer on either side means there is no signature to compare, and the node counts as
    // changed.
    const bool unchanged = current && completed && *current == *completed && runState == 3;
    out.reuse = unchanged && resultHeld;
    // At most one flag is set. Both stay false for a changed node, while resultLost marks one that
    // would have been reused had its result still been there.
    out.resultLost = unchanged && !resultHeld;
    return out;
}

QString tarvikFullDataMegabytes(std::uint64_t points)
{
    // Counts 48 bytes per point in units of 1048576 bytes, without decimals: 10,000,000 points
    // give 457.76, shown as 458. Converting to double before multiplying keeps a huge count from
    // wrapping.
    return QString::number(static_cast<double>(points) * 48.0 / 1048576.0, 'f', 0);
}

QString tarvikFlowRefusalLine(const QString& title, const QString& text)
{
    QString flat = text;
    // Keeps the refusal on one log line; simplified() then trims the ends and reduces each run of
    // whitespace to a single space.
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("TarvikFlow refused | %1 | %2").arg(title, flat.simplified());
}

QString tarvikStreamedSelectionText(std::size_t checked, std::size_t sources, std::uint64_t allPoints, bool loadable)
{
    QString text = QStringLiteral("%1 of %2 loaded files are checked, and they are shown streamed: only part of their "
                                  "points is in memory. A run without Catalog processes every point of the checked "
                                  "files, so it cannot start on what is shown.\n\n")
                       .arg(checked)
                       .arg(sources);
    text += QStringLiteral("Choose \"Run with Catalog\" to tick that box and process the checked files tile by tile "
                           "from disk.");
    // Both the point count and the memory figure cover all loaded files, not just the checked
    // ones, because this choice loads them all.
    if (loadable)
        text += QStringLiteral(" Or choose \"Load all points and run\" to load the complete points of the loaded "
                               "files (%1 points, about %2 MB) into memory and run on the checked ones.")
                    .arg(allPoints)
                    .arg(tarvikFullDataMegabytes(allPoints));
    else
        text += QStringLiteral(" The loaded files hold too many points (%1) to load them all into memory.")
                    .arg(allPoints);
    text += QStringLiteral("\n\nNo processing was performed on a reduced dataset.");
    return text;
}

QString tarvikFullDataRefusalText(std::uint64_t expected, std::uint64_t resident)
{
    return QStringLiteral("TarvikFlow must process all %1 source points.\n\nPoint visualization currently has %2 "
                          "resident points. Visualization is not required for processing, but this dataset is too "
                          "large for the safe in-memory TarvikFlow path.\n\nPlease enable Run with Catalog. Catalog "
                          "reads all registered source LAS/LAZ files directly tile-by-tile, whether or not the point "
                          "cloud is displayed.\n\nCatalog processes all source points tile-by-tile with the required "
                          "buffers.\n\nEstimated compact point-array memory: %3 MB.")
        .arg(expected)
        .arg(resident)
        .arg(tarvikFullDataMegabytes(expected));
}

GridPreflight tarvikGridMetricsPreflight(double resolution, double width, double height)
{
    GridPreflight out;
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(resolution > 0.0) || !std::isfinite(resolution))
        return out;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    auto count = [&](double extent) -> std::uint64_t {
        // An empty or negative extent still counts as one cell, so neither factor of the product
        // can be zero.
        const double n = std::max(1.0, std::ceil(extent / resolution));
        // Converting a double beyond the 64-bit range is undefined, so the count saturates just
        // below 2^64.
        return n >= 1.8e19 ? kMax : static_cast<std::uint64_t>(n);
    };
    const std::uint64_t columns = count(width);
    const std::uint64_t rows = count(height);
    // Tests by division before multiplying; a wrapped product could come out small and pass the
    // limit below.
    out.cells = (rows != 0 && columns > kMax / rows) ? kMax : columns * rows;
    if (out.cells <= 2'000'000)
        return out;
    // The cell size at which the area divides into 2,000,000 cells. For 10000 x 8000 m at 5 m
    // there are 2000 x 1600 = 3,200,000 cells, and the suggestion is sqrt(40), about 6.32 m. The
    // inner clamp keeps a negative area out of the square root, and the floor of 0.01 keeps the
    // two-decimal text from reading 0.00.
    out.suggested = std::max(0.01, std::sqrt(std::max(0.0, width * height) / 2'000'000.0));
    out.text = QStringLiteral("Grid Metrics is configured at %1 m for an extent of approximately %2 x %3 m.\n\nThat "
                              "requests about %4 raster cells and may require substantial memory.\n\nSuggested "
                              "resolution for this extent: %5 m or coarser. The default is 20 m.")
                   .arg(QString::number(resolution, 'g', 6), QString::number(width, 'f', 1),
                        QString::number(height, 'f', 1), QString::number(out.cells),
                        QString::number(out.suggested, 'f', 2));
    // Exactly 8,000,000 cells still asks; one more refuses.
    out.verdict = out.cells > 8'000'000 ? GridPreflight::Verdict::Refuse : GridPreflight::Verdict::Ask;
    return out;
}

QString tarvikGridElevationMismatchText(double minimumHeight, double maximumHeight, double sourceMinZ,
                                        double sourceMaxZ)
{
    // Only words the message: the ranges are not compared here, so the caller must already have
    // found that they do not overlap.
    return QStringLiteral("Grid Metrics is configured to use absolute elevation from %1 to %2 m, but the source "
                          "LAS/LAZ elevation range is approximately %3 to %4 m.\n\nNo points can pass this filter. "
                          "This node is connected to a non-normalized point cloud, so the range must use absolute "
                          "elevations.\n\nOpen the Grid Metrics properties and enter an elevation range that overlaps "
                          "the source data, or connect a normalized point cloud to use height above ground.")
        .arg(QString::number(minimumHeight, 'f', 2), QString::number(maximumHeight, 'f', 2),
             QString::number(sourceMinZ, 'f', 2), QString::number(sourceMaxZ, 'f', 2));
}

bool tarvikTakeInputSelection(std::vector<bool>& current, const std::vector<bool>& proposed,
                              std::size_t sourceCount)
{
    // A selection of the wrong length is dropped and the current one stays, for example two flags
    // for three sources. False also covers an identical selection, so true means that something
    // really changed.
    if (proposed.size() != sourceCount || proposed == current)
        return false;
    current = proposed;
    return true;
}

QString tarvikRunErrorBoxText(const QString& title, const QString& message)
{
    // Both strings go into one arg call, so a "%1" or "%2" inside the title or the error message
    // is left as text and not taken for a placeholder.
    return QStringLiteral("%1 stopped because of an error, and the application stays open:\n\n%2\n\nNothing already "
                          "written was removed. See the Log for the step that failed.")
        .arg(title, message);
}

} // namespace tarvik
