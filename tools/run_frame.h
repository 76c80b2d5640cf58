#pragma once
// The one entry through which the desktop program runs a processing tool by
// its display name: checked inputs, the full-data guard, the common prelude,
// dispatch to the tool's body and the failure handling around it.

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/run_progress.h"

namespace tarvik {

class TarvikMainWindow;

// The dispatch rows in the order names are matched.
enum class ToolKind {
    GeometryVoxel,
    CanopyGap,
    MergePointClouds,
    ClipPointCloud,
    NoiseRemoval,
    HomogenizeDensity,
    GroundFiltering,
    Dtm,
    HeightNormalization,
    Chm,
    TreeDetection,
    TreeMetrics,
    GridMetrics,
    CloudMetrics,
    Boundary,
    VirtualForest,
    Unknown,
    DtmAnalysis,
    Contours,
};

bool tarvikIsDtmAnalysisTool(const QString& tool);
ToolKind tarvikToolKind(const QString& tool);

// A run of source points above this is refused for monolithic processing.
inline constexpr std::uint64_t kFullDataPointLimit = 30'000'000;

struct ToolStartFacts {
    QString tool;
    bool interactive = false;
    std::uint64_t residentPoints = 0;
    std::uint64_t sourcePoints = 0;
    std::uint64_t files = 0;
    bool streaming = false;
    bool normalized = false;
    int dtmCols = 0, dtmRows = 0, chmCols = 0, chmRows = 0;
    QString logPath;
};
QString tarvikToolStartLine(const ToolStartFacts& facts);

// Compact point memory in MB (48 bytes a point).
double tarvikPointMemoryMb(std::uint64_t points);

enum class FullDataDecision { Skip, Refuse, Load };
struct FullDataGuardInput {
    bool useCheckedInputs = false;
    bool workflowRunning = false;
    bool dtmAnalysisTool = false;
    std::uint64_t residentPoints = 0;
    std::uint64_t sourcePoints = 0;
    std::uint64_t sourceFiles = 0;
};
FullDataDecision tarvikFullDataDecision(const FullDataGuardInput& in);

// Checked paths compared with loaded sources: canonical (else absolute)
// path, cleaned; case-folded only where file names ignore case.
QString tarvikNormalisedSourcePath(const QString& path);

// The positions in the scene's source list of the checked paths, in the
// order checked. False, after a warning box saying why, when nothing is
// checked or a checked path is no longer a loaded source.
bool tarvikCheckedSourceIndices(TarvikMainWindow& window, const QStringList& checked,
                                std::vector<std::uint64_t>& indices);

// A tool's body; receives the run context and answers the run's result.
using ToolBody = std::function<bool(ToolRunContext& run, bool interactive, bool useCheckedInputs)>;
// Tool areas register their bodies here; a known tool without a body says so.
void tarvikRegisterToolBody(ToolKind kind, ToolBody body);
void tarvikClearToolBodies();

// Runs the tool. True when it finished and produced its result.
bool tarvikExecuteProcessingTool(TarvikMainWindow& window, const QString& tool, bool interactive,
                                 bool useCheckedInputs);
// Menus, toolbar and console: interactive, on the checked inputs.
bool tarvikRunProcessingTool(TarvikMainWindow& window, const QString& tool);
// What a running tool body uses to run a tool it needs first (not
// interactive, not on the checked inputs).
bool tarvikRunPrerequisiteTool(TarvikMainWindow& window, const QString& tool);

} // namespace tarvik
