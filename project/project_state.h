#pragma once
// The project's files on disk as values: the project file's text, the state
// file "project_state.ini" written from the scene and the window's values and
// read back, the tree-list CSV, and the signatures that let a save skip
// products that did not change. No window is needed for any of it.

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

#include "canopy/tree_attributes.h"

namespace tarvik {

class QtSceneModel;

// 64-bit FNV-1a over the bytes of a value; negative zero hashes as zero.
std::uint64_t tarvikFnv1a(double value);
std::uint64_t tarvikFnv1a(float value);
std::uint64_t tarvikFnv1a(std::uint64_t value);

// The signature of a grid: its size, origin and cell size and at most about
// 4096 sampled values.
std::uint64_t tarvikGridSignature(std::int32_t columns, std::int32_t rows, double originX, double originY,
                                  double cellSize, const std::vector<float>& values);

// The signature of a tree list over every field the CSV holds (ID, position,
// height, crown radius, crown base height), sampling at most about 2048 trees;
// an edit of any written field makes the CSV be written again.
std::uint64_t tarvikTreeListSignature(const std::vector<TarvikTreeAttribute>& trees);

// The five project file lines: magic, name, root, version, "modified=" time.
QString tarvikProjectFileText(const QString& name, const QString& root, const QDateTime& modified);

// The CSV of the tree list (header and one line per tree, local frame,
// numbers in the C locale with six significant digits).
QString tarvikTreeListCsv(const std::vector<TarvikTreeAttribute>& trees);

// Where the project keeps a vector layer that has no file: "<name>.geojson" in
// `folder`, the name made safe for a file name ("layer" when nothing is
// left), with "_2", "_3", ... before the suffix while the path is in `taken`
// (absolute paths of the files other layers already name).
QString tarvikSessionVectorPath(const QString& folder, const QString& layerName, const QStringList& taken);

// What the window contributes to the state file besides the scene. Defaults
// are the values written when a control does not exist.
struct ProjectStateWindowValues {
    QString projectName;
    QString projectFile;
    QString projectFolder;
    QString projectCrs;
    QByteArray geometry;
    QByteArray windowState;
    int workspaceMode = 0; // 0 Data, 3 Products, 4 Reports
    bool autoLoadFinal = true;
    bool autoLoadTiles = false;
    double profileWidth = 4.0;
    int tilesAtOnce = 1;
    bool retryFailedTiles = true;
    QString catalogRunRoot;
    QString catalogOutputDir;
    QString workflowAutosave;        // empty when there is no workflow editor
    // What a run started after reopening depends on: the Catalog run name
    // and own-tiles mode, the workflow's Catalog and report boxes, and the
    // view the window showed (0 2D map, 1 3D view, 2 split).
    QString catalogRunName = QStringLiteral("Run");
    bool ownTiles = false;
    bool runWithCatalog = false;
    bool reportAfterRun = false;
    int viewMode = 1;
    std::vector<bool> sourceIncluded; // per-source inclusion for runs; other sizes write no exclusions
    QList<QColor> customPaletteColors;
    QList<double> customPalettePositions;
    QStringList voxelPreviews;
};

struct ProjectStateWriteResult {
    bool ok = false;
    int quickClipSkipped = 0;
    QString error;
};

// Writes the whole state file from the scene and the window values: into a
// fresh temporary file beside `statePath` that replaces it only once the
// settings store reported no error, so a failed save leaves the previous file
// and no stale keys survive from it.
ProjectStateWriteResult tarvikWriteProjectState(const QString& statePath, const QtSceneModel& scene,
                                                const ProjectStateWindowValues& window);

// The values of the state file that the opening and the restore read, with
// their defaults and limits. A missing file reads as every default.
struct ProjectStateValues {
    bool readable = true; // false when the file exists but the store could not parse it
    QString projectCrs;
    bool hasWorkspaceMode = false;
    int workspaceMode = 0;
    bool autoLoadFinal = true;
    bool autoLoadTiles = false;
    bool hasTilesAtOnce = false;
    int tilesAtOnce = 1;
    bool retryFailedTiles = true;
    QString catalogRunRoot;
    QString catalogOutputDir;
    QStringList excludedSources;
    // Present only in state files that stored them; absent keys leave the
    // controls as they are.
    bool hasRunSettings = false;
    QString catalogRunName;
    bool ownTiles = false;
    bool runWithCatalog = false;
    bool reportAfterRun = false;
    bool hasViewMode = false;
    int viewMode = 1; // 0 2D map, 1 3D view, 2 split
    bool streamingEnabled = true;
    std::uint64_t streamingBudget = 2'000'000;
    double shiftX = 0.0;
    double shiftY = 0.0;
    double shiftZ = 0.0;
    double scale = 1.0;
    int colorMode = 1;
    int paletteMode = 14;
    bool reversePalette = false;
    bool pointCloudVisible = true;
    bool normalizedDisplay = false;
    bool heightsAboveGround = false; // "vertical/domain" is "HAG"
    QString groundFilter;            // "processing/groundFilter": the method of the session's ground classes
    QString backgroundImage;
    double profileWidth = 4.0;
    QStringList pointClouds;
    QStringList rasters;
    QStringList vectors;
    QStringList voxelPreviews;
    QStringList crsAssignments;
    QStringList cloudSourceOrder;
    QString workflowAutosave;
};
ProjectStateValues tarvikReadProjectState(const QString& statePath);

// The tiles-at-once value an opening shows: the stored one (or the current
// suggestion) held to 1 .. worker count.
int tarvikOpeningTilesAtOnce(const ProjectStateValues& values, int suggestion, int workerCount);

// The workspace tab an opening selects for a stored page: 3 Products (1),
// 4 Reports (2), anything else Data (0).
int tarvikWorkspaceTabForMode(int mode);

} // namespace tarvik
