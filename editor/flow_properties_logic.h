#pragma once
// What the tool-properties page of the workflow editor decides without its
// widgets: which rows a tool shows, the CHM method codes and the rows each
// method uses, the automatic output folder named in the placeholder, the
// source-selection line, the class list of a normalisation node, the method
// items a stored method opens on, and whether a commit changed what a run of
// the node reads.

#include <cstdint>
#include <string>
#include <vector>

#include <QList>
#include <QString>

#include "workflow/workflow_node.h"

namespace tarvik {

struct WorkflowGraph;

// Groups of rows of the page, shown or hidden together.
enum class FlowRowGroup : std::uint32_t {
    InputSources = 1u << 0,
    VerticalDomain = 1u << 1,
    Resolution = 1u << 2,   // the first generic real box
    Buffer = 1u << 3,       // the second generic real box
    Threshold = 1u << 4,    // the third generic real box
    MethodNumber = 1u << 5, // the generic integer box
    Chm = 1u << 6,          // the CHM method list and the rows it selects
    Ground = 1u << 7,
    Dtm = 1u << 8,
    Normalization = 1u << 9,
    Tree = 1u << 10,
    Smoothing = 1u << 11,   // the input-DTM smoothing rows of Slope, Aspect and Hillshade
    Hillshade = 1u << 12,
    TriRadius = 1u << 13,
    FilePath = 1u << 14,
    IdField = 1u << 15,
    Output = 1u << 16,      // output folder and the two display flags beside the replace flag
    ReplaceDisplay = 1u << 17,
    CloudMetrics = 1u << 18,
    GridMetrics = 1u << 19,
    CustomMetrics = 1u << 20, // the custom metric equations and the metric library
    Noise = 1u << 21,
    Homogenize = 1u << 22,
    CanopyGap = 1u << 23,     // connectivity and the gap output options
    TreeMetrics = 1u << 24,
};
inline constexpr int kFlowRowGroupCount = 25;

// The row groups a node of the type shows.
std::uint32_t tarvikFlowRowGroups(WorkflowTaskType type);
inline bool tarvikFlowShowsRows(std::uint32_t groups, FlowRowGroup group)
{
    return (groups & static_cast<std::uint32_t>(group)) != 0;
}

// The CHM method codes in the order of the page's method list.
const std::vector<std::string>& tarvikFlowChmMethodCodes();
// The list entries beside those codes.
QList<QString> tarvikFlowChmMethodItems();
// The list index of a stored code (exact match); an unknown code gives 0.
int tarvikFlowChmMethodIndex(const std::string& code);

// The method-dependent CHM rows.
enum class FlowChmRow {
    SubcircleRadius,
    PitfreeThresholds,
    PitfreeBaseEdge,
    PitfreeUpperEdge,
    SpikefreeFreeze,
    SpikefreeBuffer,
    TinMaxEdge,
    IdwK,
    IdwPower,
    IdwMaxRadius,
    RetainHighest,
};
inline constexpr int kFlowChmRowCount = 11;
// Whether the row belongs to the CHM method at the list index.
bool tarvikFlowChmRowShown(FlowChmRow row, int methodIndex);

// The folder name under "Products" that a node of the type writes to when
// its output folder is left empty (the node's name for tools without one).
QString tarvikFlowProductFolder(const WorkflowNode& node);
// "TarvikFlow/Products/<folder>", or "Catalog/Run/Products/<folder>" for a
// Catalog run of a node that writes products.
QString tarvikFlowAutomaticOutputFolder(const WorkflowNode& node, bool catalogRun,
                                         const WorkflowGraph* graph = nullptr);

// "2 of 3 current source file(s) selected for TarvikFlow", or the notice
// that no source is loaded.
QString tarvikFlowSourcesText(const QList<bool>& ticked);
// Which of `count` sources start ticked: those the selection names true and
// those beyond its end.
QList<bool> tarvikFlowSourceTicks(int count, const QList<bool>& selection);

// The short name of the z unit of the workflow's clouds ("m", "ft", "US ft"):
// the CRS of the first ticked source (ticks as tarvikFlowSourceTicks gives
// them), metres without sources. What the contour levels of its DTM are in.
QString tarvikFlowElevationUnit(const QList<QString>& sources, const QList<bool>& selection);

// The LAS classes of a class text: comma-separated whole numbers 0 to 255,
// others dropped; {2, 9} when none remains.
std::vector<std::uint8_t> tarvikFlowParseTerrainClasses(const QString& text);
// "2,9" for {2, 9}; "2,9" for an empty list as well.
QString tarvikFlowTerrainClassesText(const std::vector<std::uint8_t>& classes);

// `value` limited to 0 .. count - 1 (negative gives 0).
int tarvikFlowClampIndex(std::int64_t value, int count);
// The DTM method item (0 TIN, 1 KNN-IDW, 2 Kriging) a stored method opens
// on: either an item index or an engine method code of older workflows.
int tarvikFlowDtmMethodItem(std::int32_t stored);

// Tools whose every commit counts as a change of their settings.
bool tarvikFlowCommitAlwaysStale(WorkflowTaskType type);
// Whether a commit changed a value a run of the node reads (its tool record
// aside): the generic values, the CHM values, the files, the output folder,
// the custom metrics and the enabled flag. Display flags do not count;
// numbers compare as numbers (NaN counts as a change).
bool tarvikFlowRunValuesDiffer(const WorkflowNode& before, const WorkflowNode& after);

} // namespace tarvik
