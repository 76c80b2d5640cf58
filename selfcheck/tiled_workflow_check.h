#pragma once
// The "--tiled-workflow-check" self-check: one workflow (ground, DTM, height
// normalisation, a clip of plot polygons, Cloud Metrics of the plots and Grid
// Metrics of the area) runs in memory on a whole LAS/LAZ file, then on 300 m
// tiles cut from it in memory and tile by tile with the Catalog; the plot
// metrics and the grid cells of the tiled runs are compared with the whole
// file's, and with a response name area-based models are fitted on the plot
// table and mapped over the grid. A folder of tiles or a project runs the
// Catalog workflow and the modelling step only.
// Verdict: "tiled_workflow_check.txt", rewritten after every line.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

namespace tarvik_aba {
struct Table;
}

namespace tarvik {

class CheckResultLog;
class TarvikMainWindow;

// --- What one workflow run gave ---------------------------------------------------------------

struct PlotMetrics {
    std::uint64_t points = 0;
    double zmean = 0.0;
};

struct WorkflowProbeResult {
    // The probe reached its last step.
    bool ok = false;
    QString cloudMetricsTable;
    // Empty when the run wrote no Grid Metrics table.
    QString gridMetricsTable;
    // By plot name, ordered by the names' character codes.
    std::map<QString, PlotMetrics> plots;
    double seconds = 0.0;
};

// --- Comparisons --------------------------------------------------------------------------------

// The line comparing the plots `other` shares with `reference`: a plot agrees
// when its point counts differ by at most max(pointTolerance × reference
// points, 2) and its zmean values by less than zmeanTolerance. `ok` is true
// when at least one plot was compared and all agree.
QString tarvikCheckPlotMetricsLine(const QString& title, const WorkflowProbeResult& reference,
                                   const WorkflowProbeResult& other, double pointTolerance, double zmeanTolerance,
                                   bool& ok);
// Records that line as a PASS or FAIL line.
void comparePlotMetrics(CheckResultLog& log, const QString& title, const WorkflowProbeResult& reference,
                        const WorkflowProbeResult& other, double pointTolerance, double zmeanTolerance);
// The lines after the header that are not blank; 0 when the file does not open.
int countTableRows(const QString& path);

// --- Listing and modes ----------------------------------------------------------------------------

// Every file below `root` (hidden entries skipped, linked folders not
// followed) whose name matches a filter, ignoring case; each the root text
// joined with its path below it, sorted by character codes.
QStringList tarvikCheckListFiles(const QString& root, const QStringList& filters);

enum class TiledCheckMode { File, TileFolder, Project };
// A ".las"/".laz" file (any case) is the file mode, a folder without a
// ".tarvk" file the tile-folder mode, anything else a project.
TiledCheckMode tarvikTiledCheckMode(const QString& input);

// --- Tiling ------------------------------------------------------------------------------------------

struct TiledCheckTile {
    double x0 = 0.0, y0 = 0.0;                         // the core's south-west corner
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0; // the buffered rectangle
    QString fileName;                                  // "<base>_<x0>_<y0>.laz", truncated toward zero
};
// Cores of `size` metres from the data's minimum (the last row and column end
// at the maximum), widened by `buffer`; rows south to north, columns west to
// east within a row.
std::vector<TiledCheckTile> tarvikTiledCheckTiles(double minX, double minY, double maxX, double maxY, double size,
                                                  double buffer, const QString& baseName);

// --- Reading the run's tables -------------------------------------------------------------------------

// The plot map of a Cloud Metrics table: by "polygon_name" (the row number
// when missing), "point_count" and "zmean"; a later row of a name wins.
std::map<QString, PlotMetrics> tarvikProbePlotsFromTable(const tarvik_aba::Table& table);
// Up to six attribute columns of a Cloud Metrics table: not an id, name,
// count or warnings column, not beginning with "z", without outer blanks.
QStringList tarvikProbeAttributeColumns(const tarvik_aba::Table& table);
// The clipped points account for the Cloud Metrics points: at least as many,
// at most 5 % more.
bool tarvikProbeClipTotalsAgree(std::uint64_t clippedTotal, std::uint64_t metricsTotal);
// Of the last 600 lines of a log, at most 12 that tell of buffer strips,
// Catalog polygon products, rejections or failures: each after its time
// stamp, cut to 260 characters.
QStringList tarvikProbeLogLines(const QString& logText);

// --- The pause meter ---------------------------------------------------------------------------------------

// A gap between two ticks of the window's event loop. Gaps above 300 ms are
// listed with the log messages before and after them.
struct WindowPauseTracker {
    qint64 lastTickMs = 0;
    QStringList pauses;
    QString previousLogMessage;
    qint64 longestPauseMs = 0;
    QString longestPauseStatus;
    QString statusMessage;
};
// One tick at `nowMs` with the window's current last log message and status text.
void tarvikTrackWindowPause(WindowPauseTracker& tracker, qint64 nowMs, const QString& logMessage,
                            const QString& status);

// --- The message-box watcher ---------------------------------------------------------------------------

// One tick: every visible message box not handled before becomes an INFO line
// ("message box: " + title + " | " + its text) and is answered Yes, else OK,
// else rejected. The answer is queued, so it runs after the tick.
void tarvikTiledCheckAnswerMessageBoxes(CheckResultLog& log);

// --- The runs -------------------------------------------------------------------------------------------------

// Builds the probe workflow in the window's workflow editor, runs it in memory
// (catalogMode false) or with the Catalog, and records what its products say.
WorkflowProbeResult runWorkflowProbe(TarvikMainWindow& window, CheckResultLog& log, const QString& plotPolygons,
                                     const QString& plotNameField, const QString& label, bool catalogMode);

bool tarvikRunTiledWorkflowCheck(TarvikMainWindow& window, const QString& input, const QString& plotPolygons,
                                 const QString& plotNameField, const QString& outputFolder, const QString& response);

} // namespace tarvik
