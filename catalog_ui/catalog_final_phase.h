#pragma once
// The final products phase of a desktop Catalog run, after the tile loop:
// the merge progress dialog with its per-step lines, the stage timing lines,
// the plot and polygon Cloud Metrics over the run's sources, and the
// seamless mosaics of the DTM analysis products with their display layers.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_terrain_mosaics.h"

class QProgressDialog;

namespace tarvik {

class TarvikMainWindow;
struct CatalogPipelineRun;
struct WorkflowGraph;
struct WorkflowNode;

// The merge dialog opens only for a run that reached every tile: not
// stopped, at least one tile done, and done + failed = the plan's tiles.
bool tarvikCatalogMergeDialogWanted(bool stopped, std::uint64_t done, int failures, std::uint64_t total);
QString tarvikCatalogMergeDialogLabel(std::uint64_t done, std::uint64_t total);
// The plan view's first progress value for a step at `percent`: never
// backwards, between 95 and 99 during the phase.
int tarvikCatalogFinalPhasePlanValue(int current, int percent);
// The line that closes a tile loop whose tiles were computed in the parallel
// stages: the tiles collected, the raster writer threads and, when the wait
// for the last raster took 201 ms or more, how long after the loop it ended.
QString tarvikCatalogCollectedLine(std::uint64_t tiles, int writerThreads, double waitMs);
// "Catalog time | <label> | <seconds, two decimals> s".
QString tarvikCatalogTimeLine(const QString& label, double seconds);
// Lap timer of the grid merge: laps "<label> <seconds, two decimals> s".
class CatalogLapTimer {
public:
    CatalogLapTimer();
    void lap(const QString& label);
    const QStringList& laps() const { return laps_; }

private:
    std::chrono::steady_clock::time_point last_;
    QStringList laps_;
};

// One final products phase; the dialog (when opened) goes with it.
class CatalogFinalPhase {
public:
    // `stageStart`: when the stage the first timing line closes began.
    CatalogFinalPhase(TarvikMainWindow& window, std::chrono::steady_clock::time_point stageStart);
    ~CatalogFinalPhase();
    CatalogFinalPhase(const CatalogFinalPhase&) = delete;
    CatalogFinalPhase& operator=(const CatalogFinalPhase&) = delete;

    // Sets the plan's progress and status text and, when wanted, opens the
    // modal merge dialog (no cancel button, shown at once, never closed by
    // itself), with its label in the status label, the tool progress and the log.
    void open(bool stopped, std::uint64_t done, int failures, std::uint64_t total);
    // One progress step: acts only while the dialog exists.
    void step(int percent, const QString& text);
    // Closes the stage with its timing line and starts the next one.
    void timeLog(const QString& label);
    // Hides the dialog (the end of the phase); the destructor deletes it.
    void closeDialog();
    QProgressDialog* dialog() const { return dialog_; }

private:
    TarvikMainWindow& window_;
    QProgressDialog* dialog_ = nullptr;
    std::chrono::steady_clock::time_point stage_;
};

// Where the run's final products of a node go: the node's "Output
// directory" joined with the run folder's name, else Products/<kind>.
std::filesystem::path tarvikCatalogNodeFolder(const WorkflowNode* node, const std::filesystem::path& products,
                                              const QString& runFolderName, const std::string& kind);

// The polygon source of the plot Cloud Metrics: the last enabled Clip node,
// else the last enabled Cloud metrics node; null when there is none.
const WorkflowNode* tarvikCatalogPolygonSource(const WorkflowGraph& graph);

// The height-normalised clouds of the tiles that were done, when the run
// normalises its tiles (products "terrain"); empty otherwise.
std::vector<std::filesystem::path> tarvikCatalogNormalizedTileClouds(const CatalogPipelineRun& run);

// What the plot Cloud Metrics step left: products appended to the list, and
// one failure per product that could not be made.
struct CatalogPlotMetricsStep {
    bool ran = false;
    int failures = 0;
    QStringList products;
};
// Plot and polygon Cloud Metrics, when the graph has an enabled Cloud
// metrics node and the polygon source names a file: over the run's
// normalised tile clouds when it has them (the points, classes and heights
// its Clip nodes write), else over the sources read again, heights above the
// mosaic of the tiles' core DTMs;
// "plot_cloudmetrics.csv", the light profiles when asked for and
// "plot_cloudmetrics.geojson" in the node's folder (kind "CloudMetrics"),
// the GeoJSON shown as a layer when the node displays its final product.
CatalogPlotMetricsStep tarvikCatalogPlotCloudMetrics(TarvikMainWindow& window, const WorkflowGraph& graph,
                                                     const CatalogPipelineRun& run,
                                                     const std::filesystem::path& products,
                                                     const QString& runFolderName, const std::string& crs);

// One final terrain mosaic that was written: its node and file.
struct CatalogTerrainMosaicWritten {
    std::uint32_t nodeId = 0;
    QString path;
};
// The outcome of one final raster: when written it joins `productList` and
// the log names it; otherwise `failures` rises (a final raster that is not
// written fails the run: the next unchanged run would find nothing to do
// without it) and the log gives the error. Returns `written`.
bool tarvikRecordCatalogFinalRaster(TarvikMainWindow& window, const std::filesystem::path& path, bool written,
                                    const std::string& error, QStringList& productList, int& failures);
// Step of the final terrain mosaics: per DTM analysis node in ascending id,
// the feather blend of the tiles' buffered products (else their cores) as
// "final_<file name>.tif" in the node's folder (kind: the file name).
// Appends each file written to `products`; `failures` counts each mosaic
// that could not be written.
std::vector<CatalogTerrainMosaicWritten> tarvikCatalogTerrainMosaics(TarvikMainWindow& window,
                                                                     const WorkflowGraph* graph,
                                                                     const CatalogPipelineRun& run,
                                                                     const std::filesystem::path& products,
                                                                     const QString& runFolderName,
                                                                     const std::string& crs, QStringList& productList,
                                                                     int& failures);
// Each written mosaic whose node displays its final product becomes the
// project raster layer "<node name> Mosaic"; with "Replace progressive tile
// display" the node's "<node name> Tiles (Catalog)" layers go.
void tarvikShowCatalogTerrainMosaics(TarvikMainWindow& window, const WorkflowGraph* graph,
                                     const std::vector<CatalogTerrainMosaicWritten>& mosaics);

} // namespace tarvik
