#pragma once
// Turning the saved state of a project back into the working state when it is
// opened: the point clouds (resident or streamed), voxel previews, raster and
// vector layers with their display state, CRS assignments, the merged DTM and
// CHM, the tree list and the colours, then the Catalog plan, the layer tree
// and the views. Every phase is timed in the application log. The pieces that
// need no window are free functions, tested alone.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <vector>

#include "canopy/tree_attributes.h"
#include "scene/display_colors.h"

class QSettings;

namespace tarvik {

class TarvikMainWindow;
struct RasterLayerRecord;
struct VectorLayerRecord;
struct CatalogOverlayStyle;
struct ProjectStateValues;

// Non-empty listed paths whose file does not exist, in native separators, in
// the order point clouds, rasters, vectors.
QStringList tarvikMissingLayerFiles(const QStringList& pointClouds, const QStringList& rasters,
                                    const QStringList& vectors);
// "Project restore: %1 saved layer file(s) were not found and were left out: ..."
// with at most five paths; empty when nothing is missing.
QString tarvikMissingLayerFilesLine(const QStringList& missing);

// Saved point clouds open streamed when there are several, or when the
// streaming preference is on and the one file's count is unknown (0) or too
// large to hold.
bool tarvikRestoreStreamed(qsizetype paths, bool streamingPreference, std::uint64_t count, bool fits);
// The resident load's point limit: the count and a margin when it is known
// and fits, else the larger of the display budget and 5,000,000.
std::uint64_t tarvikRestoreResidentLimit(std::uint64_t count, qsizetype paths, bool fits, std::uint64_t budget);

// The custom palette stops of the two saved lists; empty when they do not
// describe at least two valid stops (the palette is then left as it is).
std::vector<TarvikPaletteStop> tarvikRestoredPaletteStops(const QStringList& colours, const QVariantList& positions);

// Reads (write = false, each missing sub-key keeps the current value) or
// writes one Catalog overlay style under `prefix`.
void tarvikVectorStyleKeys(QSettings& settings, const QString& prefix, CatalogOverlayStyle& style, bool write);

// The entries of a saved array ("raster_state", "vector_state") keyed by the
// absolute path of each; a later entry for the same file wins.
QHash<QString, QVariantMap> tarvikReadLayerStates(QSettings& settings, const QString& array);
// Sets the saved display fields of a layer; keys the entry lacks take their
// read defaults (some keep the layer's current value).
void tarvikApplyRasterState(RasterLayerRecord& layer, const QVariantMap& entry);
void tarvikApplyVectorState(VectorLayerRecord& layer, const QVariantMap& entry);

// One "layers/crsAssignments" entry: kind, absolute path and CRS text (fields
// after the second joined again with tabs); false with fewer than three fields.
bool tarvikParseCrsAssignment(const QString& entry, QString& kind, QString& path, QString& crs);

// The first "final_individual_trees.csv" or "project_individual_trees.csv"
// below `folder` (recursively); empty when there is none. Several candidates
// are taken in path order, so the choice does not depend on the directory
// listing.
QString tarvikFindTreeListFile(const QString& folder);
// The tree list the restore reads: the first found in the Catalog output
// folder when it is set and exists, else (or when that folder holds none) in
// the project's "State" folder, where the project saves its own list.
QString tarvikRestoreTreeListFile(const QString& projectFolder, const QString& catalogOutputFolder);
// The tree list CSV: columns by header name ("tree_id" 0, "x" 1, "y" 2,
// "height" 3, "crown_radius" 4 when absent, "crown_base_height" optional);
// short lines are skipped. `sourceCoordinates` converts x and y into the
// local frame with (value + shift) x scale. False when the file cannot be read.
bool tarvikReadTreeListCsv(const QString& path, bool sourceCoordinates, double shiftX, double shiftY, double scale,
                           std::vector<TarvikTreeAttribute>& trees);

// What the reloaded point clouds no longer hold of the saved session: its
// ground classification (by `groundFilter`, the method) and its heights
// above ground. The restore's log line naming both and the tools that make
// them again; empty when the session did neither.
QString tarvikCloudStateNotRestoredLine(const QString& groundFilter, bool heightsAboveGround);

// Restores the open project's saved state into the window; does nothing
// without a project folder. `values` are those read from its state file.
void tarvikRestoreProjectData(TarvikMainWindow& window, const ProjectStateValues& values);

} // namespace tarvik
