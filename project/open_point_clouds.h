#pragma once
// Opening LAS/LAZ point clouds into the running project: the open flow from
// the selected paths through the header summary, the open dialogs, the load
// and the spatial indexes to the prepared views; the default colouring of
// new sources; the streamed collection's companion files (.tkp, .tkc), the
// boundary-first opening of a .tkp file and the folder import. The decisions
// that need no window are free functions of their own, tested alone.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pointcloud/load_transform.h"

namespace tarvik {

class PointCloud;
class QtSceneModel;
class TarvikMainWindow;
struct OpenOptionsState;

// --- The open flow --------------------------------------------------------------------

// Existing files ending in .las/.laz (any case) as absolute paths, without
// duplicates, sorted ignoring case.
QStringList tarvikSelectPointCloudPaths(const QStringList& paths);

// Points kept for display: 750,000 above 200 M points, 1,000,000 above 50 M,
// else the smaller of the "Display cache budget" box and 1,500,000.
std::uint64_t tarvikDisplayBudget(std::uint64_t totalPoints, std::uint64_t budgetBox);

// The "Extended fields" display filter on the resident points: removes the
// points that fail the class or source-elevation test, with their values in
// the extra dimensions, and recomputes the extent. Returns the removed count.
std::uint64_t tarvikApplyOpenDisplayFilter(PointCloud& cloud, const OpenOptionsState& state);

// The window title's name: the label, else the one file's name, else "%1 files".
QString tarvikOpenTitleName(const QStringList& paths, const QString& label);
// The name the window title ends with after opening: the open project's name
// while one is open (the clouds are part of it), else the opened name above.
QString tarvikWindowTitleName(const QString& projectName, const QStringList& paths, const QString& label);

// Replaces the project's point data with the files (resident or streamed).
// `quiet` takes the dialogs' initial states as the answers. True when the
// data was opened or tiles were created instead.
bool tarvikOpenPointCloudPaths(TarvikMainWindow& window, const QStringList& paths, const QString& label, bool quiet);
// One file, labelled with its file name, interactive.
bool tarvikOpenPointCloudPath(TarvikMainWindow& window, const QString& path);

// --- Spatial indexes after opening ------------------------------------------------------

// max(1, min(4, max(1, hardwareThreads) / 2, jobs)).
int tarvikIndexWorkerCount(int hardwareThreads, int jobs);
// Reuses valid .lax sidecars (COPC files need none) and builds the missing
// ones in parallel under a progress dialog; never undoes the open.
void tarvikEnsureIndexesAfterOpen(TarvikMainWindow& window, const QStringList& paths, double cellSize,
                                  const PointCloudLoadTransform& transform);

// --- Default point colours ---------------------------------------------------------------

// Every stride-th resident point is sampled: count / 400,000, at least 1.
std::uint64_t tarvikColourSampleStride(std::uint64_t pointCount);
// Per source: carries colour (by the catalog's point formats when nothing
// is resident, else at least 10 % of the sampled points coloured).
std::vector<bool> tarvikColouredSources(const QtSceneModel& scene);
// RGB for coloured sources from `firstSource` on, elevation for the others;
// from source 0 the scene's colour mode follows too.
void tarvikApplyDefaultPointColors(TarvikMainWindow& window, std::uint64_t firstSource);

// --- Streamed collection projects ---------------------------------------------------------

// "1023 B", "1.00 KB" ... up to "TB".
QString tarvikFormatByteSize(std::uint64_t bytes);
// The overview sample: 125,000 per source, within 300,000 .. 1,000,000.
std::uint64_t tarvikOverviewBudget(std::uint64_t sources);
// Shows the CRS of `first`'s header in the status bar ("Unknown" without one).
void tarvikSetCrsLabel(TarvikMainWindow& window, const std::filesystem::path& first);
// Shows the project's CRS in the status bar: the first source's assignment or
// header CRS, else the stored project CRS, else "Unknown".
void tarvikShowProjectCrs(TarvikMainWindow& window);
// Writes <name>.tkp and, for at most 8 sources and 25 M points, <name>.tkc
// beside the first source.
void tarvikSaveStreamingProjectFiles(TarvikMainWindow& window, const QString& name);
// Opens a .tkp file boundary-first: sources and footprints, no points.
bool tarvikOpenStreamingProject(TarvikMainWindow& window, const QString& path);

// The LAS/LAZ files directly inside `folder` (absolute, sorted ignoring
// case) and their total size.
QStringList tarvikPointCloudFilesInFolder(const QString& folder, std::uint64_t* totalBytes = nullptr);
// A file of a folder import whose points cannot be read, and why.
struct SkippedPointCloudFile {
    QString path;
    QString reason;
};
// Takes the files whose points cannot be read (check_point_records_readable)
// out of `paths` and their sizes out of `totalBytes`; answers them in order.
std::vector<SkippedPointCloudFile> tarvikTakeUnreadablePointClouds(QStringList& paths, std::uint64_t& totalBytes);
// The folder summary's paragraph on skipped files: their count, then one
// "name: reason" line each (the first `listed`, then how many more); empty
// when none was skipped.
QString tarvikSkippedFilesText(const std::vector<SkippedPointCloudFile>& skipped, int listed = 8);
// 12 files or more, or at least 3 GiB.
bool tarvikFolderCollectionIsLarge(std::uint64_t files, std::uint64_t bytes);
// The folder import after the folder was chosen: summary box, then the open.
void tarvikOpenPointCloudFolder(TarvikMainWindow& window, const QString& folder);

// Registers "openPointCloud" (file dialog), "openPointCloudFolder" (folder
// dialog), "openStreamingProject" (.tkp dialog) and "removeSelectedSources"
// (the layer tree's selected sources) in the window's commands.
void tarvikInstallPointCloudOpenCommands(TarvikMainWindow& window);

} // namespace tarvik
