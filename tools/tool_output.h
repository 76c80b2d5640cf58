#pragma once
// What a finished standalone tool leaves on disk: the product file the user
// asked for in the dialog's Output group (GeoTIFF, GeoJSON, CSV or a LAS/LAZ
// copy of the resident cloud), the recovery of DTM and CHM files that earlier
// runs left in the project, and the density rasters of a homogenisation.
// Everything here runs on the GUI thread after the engine call has returned.
//
// Every file is written under a temporary name and moved into place, and no
// product ever replaces one of the loaded source files.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <vector>

#include "pointcloud/point.h"

class QBoxLayout;
class QFormLayout;
class QWidget;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;
struct DTMGrid;
struct TarvikTreeAttribute;
struct ToolRunContext;

// The tools whose dialogs carry no Output group (they write their own files).
bool tarvikToolHasOutputGroup(const QString& tool);

// Places the Output group of a tool dialog: `build` makes the group (the
// dialog pieces' buildToolOutputGroup) and is called only for tools that get
// one. The group goes into a vertical box layout (stretch 0) or becomes a
// spanning last row of a form. Returns the group, or null when none was added.
QWidget* addToolOutputGroup(const QString& tool, QBoxLayout* layout, const std::function<QWidget*()>& build);
QWidget* addToolOutputRow(const QString& tool, QFormLayout* form, const std::function<QWidget*()>& build);

// Completes an output path with the extension of the tool's file-dialog
// filter: an empty path and a file name that already has a suffix stay as
// they are; otherwise ".tif" for a GeoTIFF filter, ".geojson" for GeoJSON,
// ".csv" for CSV and ".laz" for anything else.
QString toolOutputFormat(const QString& fileFilter, const QString& path);

// Where a run's product goes. Filled by the tool runner from the run context
// before the dialog is shown; the saver writes the completed path back.
struct ToolOutputBinding {
    TarvikMainWindow* window = nullptr;
    QString tool;
    bool* saveOutput = nullptr;
    QString* outputPath = nullptr;
    QString fileFilter;                   // the tool's file-dialog filter
    std::function<QString()> defaultPath; // the tool's default product path
    // The source files a product copied from disk is made of; empty means
    // every loaded source.
    std::vector<std::filesystem::path> sourceFiles;
};
// The binding of a run: its save flag and output path.
ToolOutputBinding toolOutputBinding(ToolRunContext& run, const QString& fileFilter,
                                    std::function<QString()> defaultPath);

// Writes the named vector layer of the scene (the last layer of that name) as
// a GeoJSON feature collection, one feature a line, coordinates taken back
// from the display frame. A path not ending in ".geojson" gets its suffix
// replaced. The layer's own CRS goes with the features; a layer without one
// (a tool's product, made in the cloud's frame) gets the project CRS.
// `writtenPath` receives the file written. False with `error` set.
bool writeVectorLayerGeoJson(TarvikMainWindow& window, const QString& layerName, const QString& path,
                             QString& error, QString* writtenPath = nullptr);

// The tree list as CSV: "tree_id,x,y,height,crown_radius,crown_base_height",
// x and y in source coordinates through the cloud's load transform.
QString tarvikToolTreeListCsv(const QtSceneModel& scene);

// Saves the product of the finished tool when the Output group asks for it.
// True when nothing was requested or the product was written; a failure is
// logged and shown in a warning box titled with the tool name.
bool saveToolOutput(const ToolOutputBinding& binding);

// The files named `names` under `folders` (recursively); the newest by last
// modification wins, an equally old later find does not replace it. Names
// compare case-sensitively, as Linux file names do. Empty when none exists.
QString tarvikNewestProductFile(const QStringList& folders, const QStringList& names);
// Where saved products are searched: the project folder (when a project is
// open) and the Catalog run root recorded in the project's state.
QStringList tarvikToolProductSearchFolders(const TarvikMainWindow& window);

// Loads a saved "DTM" or "CHM" into the scene unless it already holds one.
// True when the scene holds the product afterwards.
bool recoverToolProduct(TarvikMainWindow& window, const QString& kind, const QStringList& names);
// Fills the window's recovery seam with recoverToolProduct.
void tarvikInstallToolProductRecovery(TarvikMainWindow& window);

// Points per square source unit in cells of `cellSize` source units. The
// points lie in the local frame, where one source unit spans `scale` local
// units; the grid is laid out in that frame (cells of cellSize x scale) so it
// is written like every other local raster. An empty list, or a cell size or
// scale that is not a positive finite number, leaves the grid untouched.
void buildPointDensityGrid(double cellSize, const std::vector<Point>& points, DTMGrid& grid, double scale = 1.0,
                           double anchorX = 0.0, double anchorY = 0.0);

// Writes a density grid as GeoTIFF into the workflow product folder: the
// node's output folder when given, else "TarvikFlow/Products" of the project
// folder, then `subfolder`/`fileName`. Reports through the log only.
void saveFlowNodeOutput(TarvikMainWindow& window, const DTMGrid& grid, const QString& subfolder,
                        const QString& fileName, const QString& nodeOutputFolder = {});

// The before/after density rasters of "Homogenize Point Density", saved only
// when the processing report was asked for. `cellSize` is in source units;
// densities are points per square source unit whatever the scene's scale.
void saveHomogenizationDensityRasters(TarvikMainWindow& window, const std::vector<Point>& before,
                                      const std::vector<Point>& kept, double cellSize, bool reportRequested,
                                      const QString& nodeOutputFolder = {});

} // namespace tarvik
