/*
 * Holds the rules behind the tool properties page as functions of their arguments: which rows a
 * task type shows, how stored values map to list entries and texts, where products go, and whether
 * an edit touches values that matter to a run. The row groups of a type are a bit mask, which also
 * tells the output folder rule whether a node writes products. Stored values that are unknown or
 * out of range fall back to a default entry instead of failing. The CHM method codes, their labels
 * and the row rules share one numbering and must be changed together.
 */
#include "editor/flow_properties_logic.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <QStringList>

#include "pointcloud/length_units.h"
#include "workflow/node_product_level.h"

namespace tarvik {

namespace {

using T = WorkflowTaskType;

constexpr std::uint32_t bit(FlowRowGroup group)
{
    return static_cast<std::uint32_t>(group);
}

bool sameNumber(double a, double b)
{
    // NaN never equals itself: a value that became or stayed NaN is a change.
    return a == b;
}

} // namespace

// Gives the rows of the page as a mask with one bit per group. The file and cloud inputs have no
// output group, since they read data and write no product.
std::uint32_t tarvikFlowRowGroups(WorkflowTaskType type)
{
    const std::uint32_t output = bit(FlowRowGroup::Output) | bit(FlowRowGroup::ReplaceDisplay);
    switch (type) {
    case T::InputLas:
        return bit(FlowRowGroup::InputSources) | bit(FlowRowGroup::VerticalDomain);
    case T::InputVector:
        return bit(FlowRowGroup::FilePath) | bit(FlowRowGroup::IdField);
    case T::InputRaster:
    case T::InputFieldTable:
    case T::InputProduct:
        return bit(FlowRowGroup::FilePath);
    case T::GroundFiltering:
        return bit(FlowRowGroup::Ground) | output;
    case T::Dtm:
    case T::DtmAlias:
        return bit(FlowRowGroup::Resolution) | bit(FlowRowGroup::Dtm) | output;
    case T::HeightNormalization:
    case T::HeightNormalizationAlias:
        return bit(FlowRowGroup::Normalization) | output;
    case T::Clip:
        return bit(FlowRowGroup::FilePath) | bit(FlowRowGroup::IdField) | output;
    case T::Chm:
    case T::ChmTerrain:
        return bit(FlowRowGroup::Resolution) | bit(FlowRowGroup::Chm) | output;
    case T::TreeDetection:
        return bit(FlowRowGroup::Tree) | output;
    case T::Slope:
    case T::Aspect:
        return bit(FlowRowGroup::Smoothing) | output;
    case T::Hillshade:
        return bit(FlowRowGroup::Smoothing) | bit(FlowRowGroup::Hillshade) | output;
    case T::TerrainRuggedness:
        return bit(FlowRowGroup::TriRadius) | output;
    case T::Contours:
        return bit(FlowRowGroup::Resolution) | bit(FlowRowGroup::Threshold) | bit(FlowRowGroup::MethodNumber) | output;
    case T::CanopyGap:
        // Takes the output group alone, without the row for replacing the display that the shared
        // output mask would add.
        return bit(FlowRowGroup::Resolution) | bit(FlowRowGroup::Buffer) | bit(FlowRowGroup::Threshold) |
               bit(FlowRowGroup::CanopyGap) | bit(FlowRowGroup::Output);
    case T::CloudMetrics:
        return bit(FlowRowGroup::CloudMetrics) | bit(FlowRowGroup::CustomMetrics) | output;
    case T::GridMetrics:
        return bit(FlowRowGroup::GridMetrics) | bit(FlowRowGroup::CustomMetrics) | output;
    case T::NoiseRemoval:
        return bit(FlowRowGroup::Noise) | output;
    case T::HomogenizeDensity:
        return bit(FlowRowGroup::Homogenize) | output;
    case T::TreeMetrics:
        return bit(FlowRowGroup::TreeMetrics) | output;
    // The legacy view has no settings.
    case T::LegacyVisualization:
        return output;
    // Types not listed above, such as Classification and VoxelMetrics, get the general rows:
    // resolution, method number and output.
    default:
        return bit(FlowRowGroup::Resolution) | bit(FlowRowGroup::MethodNumber) | output;
    }
}

// A code's position here is its index in the method list, so "tin" is 4. The labels below and the
// enum in tarvikFlowChmRowShown follow the same order; a method inserted in one must be inserted
// at the same place in the other two.
const std::vector<std::string>& tarvikFlowChmMethodCodes()
{
    static const std::vector<std::string> codes = {"p2r", "p2r-subcircle",    "pitfree", "spikefree",     "tin",
                                                   "p2r-tin-fill", "p2r-knn-idw-fill", "idw", "streaming-p2r", "gpu-p2r"};
    return codes;
}

QList<QString> tarvikFlowChmMethodItems()
{
    return {QStringLiteral("P2R maximum (recommended, fast)"),
            QStringLiteral("P2R + Subcircle"),
            QStringLiteral("Pit-free (Khosravipour et al. 2014)"),
            QStringLiteral("Spike-free (Khosravipour et al. 2016)"),
            QStringLiteral("TIN"),
            QStringLiteral("P2R + TIN NA fill"),
            QStringLiteral("P2R + kNN-IDW NA fill"),
            QStringLiteral("IDW"),
            QStringLiteral("Streaming P2R"),
            QStringLiteral("GPU P2R")};
}

// An unknown or empty code selects the first method, "p2r".
int tarvikFlowChmMethodIndex(const std::string& code)
{
    const auto& codes = tarvikFlowChmMethodCodes();
    const auto found = std::find(codes.begin(), codes.end(), code);
    return found == codes.end() ? 0 : static_cast<int>(found - codes.begin());
}

// Tells whether a CHM parameter row applies to the method at this index. The two plain P2R
// methods, 0 and 8, show none of these rows, and an index outside the list shows none either.
// Index 9, the GPU method, shares the three IDW rows with the IDW methods.
bool tarvikFlowChmRowShown(FlowChmRow row, int methodIndex)
{
    enum { P2r, Subcircle, Pitfree, Spikefree, Tin, TinFill, IdwFill, Idw, Streaming, Gpu };
    const int m = methodIndex;
    switch (row) {
    case FlowChmRow::SubcircleRadius:
        return m == Subcircle || m == Pitfree;
    case FlowChmRow::PitfreeThresholds:
    case FlowChmRow::PitfreeBaseEdge:
    case FlowChmRow::PitfreeUpperEdge:
        return m == Pitfree;
    case FlowChmRow::SpikefreeFreeze:
    case FlowChmRow::SpikefreeBuffer:
        return m == Spikefree;
    case FlowChmRow::TinMaxEdge:
        return m == Tin || m == TinFill;
    case FlowChmRow::IdwK:
    case FlowChmRow::IdwPower:
    case FlowChmRow::IdwMaxRadius:
        return m == IdwFill || m == Idw || m == Gpu;
    case FlowChmRow::RetainHighest:
        return m == Pitfree || m == Tin || m == TinFill;
    }
    // Reached only by a row value that has no case above; such a row stays hidden.
    return false;
}

// Names the folder by task type, so a type and its alias share one and renaming a node does not
// move its products. Types without a case, TreeMetrics among them, use the node's own name, and
// for those a rename does change the folder.
QString tarvikFlowProductFolder(const WorkflowNode& node)
{
    switch (node.type) {
    case T::NoiseRemoval: return QStringLiteral("NoiseRemoval");
    case T::GroundFiltering: return QStringLiteral("GroundFiltering");
    case T::Dtm:
    case T::DtmAlias: return QStringLiteral("DTM");
    case T::HeightNormalization:
    case T::HeightNormalizationAlias: return QStringLiteral("HeightNormalization");
    case T::Clip: return QStringLiteral("Clip");
    case T::CloudMetrics: return QStringLiteral("CloudMetrics");
    case T::GridMetrics: return QStringLiteral("GridMetrics");
    case T::Chm:
    case T::ChmTerrain: return QStringLiteral("CHM");
    case T::TreeDetection: return QStringLiteral("Trees");
    case T::Slope: return QStringLiteral("Slope");
    case T::Aspect: return QStringLiteral("Aspect");
    case T::Hillshade: return QStringLiteral("Hillshade");
    case T::TerrainRuggedness: return QStringLiteral("TRI");
    case T::HomogenizeDensity: return QStringLiteral("HomogenizedDensity");
    case T::Contours: return QStringLiteral("Contours");
    case T::Classification: return QStringLiteral("Classification");
    case T::VoxelMetrics: return QStringLiteral("VoxelMetrics");
    case T::CanopyGap: return QStringLiteral("CanopyGap");
    default: return QString::fromStdString(node.name);
    }
}

// Builds the folder from a root, the product folder and, where there is one, the level of a
// repeated node. A CloudMetrics node with no extra level gives "Catalog/Run/Products/CloudMetrics"
// in a catalog run and "TarvikFlow/Products/CloudMetrics" otherwise.
QString tarvikFlowAutomaticOutputFolder(const WorkflowNode& node, bool catalogRun, const WorkflowGraph* graph)
{
    // A node without the output group gets the TarvikFlow root even in a catalog run.
    const bool writes = tarvikFlowShowsRows(tarvikFlowRowGroups(node.type), FlowRowGroup::Output);
    const QString root = catalogRun && writes ? QStringLiteral("Catalog/Run/Products/%1")
                                              : QStringLiteral("TarvikFlow/Products/%1");
    const QString folder = root.arg(tarvikFlowProductFolder(node));
    // A later node of a kind writes below the first one's folder.
    const std::filesystem::path level = workflow_node_product_level(graph, node);
    return level.empty() ? folder : folder + QLatin1Char('/') + QString::fromStdString(level.string());
}

QString tarvikFlowSourcesText(const QList<bool>& ticked)
{
    // An empty list means that no source exists at all. Sources that exist but are unticked still
    // get the count, for example "0 of 3".
    if (ticked.isEmpty())
        return QStringLiteral("No LAS/LAZ source is registered in Layers. Import data from the main application.");
    const auto count = std::count(ticked.begin(), ticked.end(), true);
    return QStringLiteral("%1 of %2 current source file(s) selected for TarvikFlow")
        .arg(static_cast<qlonglong>(count))
        .arg(ticked.size());
}

// Fits a stored selection to the current number of sources: a source beyond its end is ticked, so
// newly added files take part by default, and surplus entries are ignored. With a count of 3 and a
// selection of false, true the result is false, true, true.
QList<bool> tarvikFlowSourceTicks(int count, const QList<bool>& selection)
{
    QList<bool> ticks;
    for (int i = 0; i < count; ++i)
        ticks.append(i >= selection.size() || selection[i]);
    return ticks;
}

// The label comes from the first ticked source alone; later ones are not looked at, even if their
// units differ.
QString tarvikFlowElevationUnit(const QList<QString>& sources, const QList<bool>& selection)
{
    const QList<bool> ticks = tarvikFlowSourceTicks(static_cast<int>(sources.size()), selection);
    std::vector<std::filesystem::path> first;
    // The loop ends as soon as one path is held. With nothing ticked the list stays empty, and the
    // conversion is asked without a file.
    for (int i = 0; i < sources.size() && first.empty(); ++i)
        if (ticks[i])
            first.emplace_back(sources[i].toStdString());
    const CoordinateUnits units = cloud_length_conversion(first, 1.0).file;
    return QString::fromStdString(length_unit_label(units.vertical_m, units.vertical_name));
}

// Reads a comma list of class codes and skips whatever is not a whole number from 0 to 255: "2, x,
// 300, 8" gives 2 and 8. Order and duplicates are kept.
std::vector<std::uint8_t> tarvikFlowParseTerrainClasses(const QString& text)
{
    std::vector<std::uint8_t> classes;
    for (const QString& part : text.split(QLatin1Char(','))) {
        bool whole = false;
        const int code = part.trimmed().toInt(&whole);
        // The range test must come before the cast, which would otherwise wrap 300 to 44.
        if (whole && code >= 0 && code <= 255)
            classes.push_back(static_cast<std::uint8_t>(code));
    }
    // Text with no usable code gives the default pair, so the result is never empty.
    if (classes.empty())
        classes = {2, 9};
    return classes;
}

// The counterpart of the parser: an empty list is shown as the same default that the parser falls
// back to, so writing and reading back gives 2 and 9 both ways.
QString tarvikFlowTerrainClassesText(const std::vector<std::uint8_t>& classes)
{
    if (classes.empty())
        return QStringLiteral("2,9");
    QStringList parts;
    for (std::uint8_t code : classes)
        parts << QString::number(code);
    return parts.join(QLatin1Char(','));
}

// Makes a stored number usable as a list index. With 3 entries, 7 becomes 2 and -1 becomes 0; an
// empty list also gives 0, so the caller must not index it with the result.
int tarvikFlowClampIndex(std::int64_t value, int count)
{
    if (count <= 0 || value < 0)
        return 0;
    // The limit is applied in 64 bits before narrowing, so a huge stored value lands on the last
    // entry and does not wrap around.
    return static_cast<int>(std::min<std::int64_t>(value, count - 1));
}

// Maps a stored ground model method to its place in a list of three. The stored number is first
// translated by dtm_method_from_choice; codes 2 and 5 then share entry 1, so the entry alone
// cannot tell which of them was stored.
int tarvikFlowDtmMethodItem(std::int32_t stored)
{
    const std::int32_t code = dtm_method_from_choice(stored);
    if (code == 2 || code == 5)
        return 1;
    if (code == 7)
        return 2;
    return 0;
}

// Answers from the type alone, without looking at any setting. Both height normalization types are
// listed, as an alias is a value of its own. A type added later falls to the default and gives
// false until it is listed here.
bool tarvikFlowCommitAlwaysStale(WorkflowTaskType type)
{
    switch (type) {
    case T::HeightNormalization:
    case T::HeightNormalizationAlias:
    case T::CloudMetrics:
    case T::GridMetrics:
    case T::NoiseRemoval:
    case T::TreeDetection:
    case T::CanopyGap:
    case T::TreeMetrics:
    case T::Slope:
    case T::Aspect:
    case T::Hillshade:
    case T::TerrainRuggedness:
        return true;
    default:
        return false;
    }
}

// Compares two states of a node field by field and is true at the first difference. Position, name
// and the display switches are left out, so moving a box or changing only what is shown gives
// false. A new setting that affects a run must be added here, or its edits go unnoticed. Numbers
// are compared exactly, with no tolerance, and a NaN in any compared number makes even a node and
// its own copy differ.
bool tarvikFlowRunValuesDiffer(const WorkflowNode& a, const WorkflowNode& b)
{
    return a.vertical_domain != b.vertical_domain ||
           !sameNumber(a.spikefree_freeze_distance, b.spikefree_freeze_distance) ||
           !sameNumber(a.spikefree_height_buffer, b.spikefree_height_buffer) ||
           a.clip_to_lidar_support != b.clip_to_lidar_support ||
           !sameNumber(a.lidar_support_buffer, b.lidar_support_buffer) || a.enabled != b.enabled ||
           !sameNumber(a.resolution, b.resolution) || !sameNumber(a.buffer, b.buffer) ||
           !sameNumber(a.threshold, b.threshold) || a.method != b.method || a.chm_method != b.chm_method ||
           a.pitfree_thresholds != b.pitfree_thresholds || !sameNumber(a.subcircle_radius, b.subcircle_radius) ||
           !sameNumber(a.tin_max_edge, b.tin_max_edge) ||
           !sameNumber(a.pitfree_base_max_edge, b.pitfree_base_max_edge) ||
           !sameNumber(a.pitfree_upper_max_edge, b.pitfree_upper_max_edge) || a.idw_k != b.idw_k ||
           !sameNumber(a.idw_power, b.idw_power) || !sameNumber(a.idw_max_radius, b.idw_max_radius) ||
           a.retain_highest_first_return != b.retain_highest_first_return || a.input_file != b.input_file ||
           a.polygon_file != b.polygon_file || a.polygon_name_attribute != b.polygon_name_attribute ||
           a.output_directory != b.output_directory || a.node_settings != b.node_settings;
}

} // namespace tarvik
