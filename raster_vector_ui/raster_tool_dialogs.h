#pragma once
// The raster tools of Tools > Raster: CSV to Grid, Merge Rasters, Clip
// Raster, Assign CRS and Reproject Raster. Each dialog gathers its values;
// the run functions below do the work with those values (so tests start them
// without the dialog or a file dialog), report a failure in a warning box,
// log the result, and add the output as a raster layer when asked. The
// engines write every output under a temporary name first, and an output
// that names its source is refused, so a source is never changed.

#include <QString>
#include <QStringList>

#include <array>

class QComboBox;
class QListWidget;

namespace tarvik {

class TarvikMainWindow;

// "<project folder>/Standalone/Products/Raster/<base of input><suffix>"; with
// an empty input, "<...>/Raster/" + `fallbackName`.
QString tarvikRasterToolOutput(const QString& projectFolder, const QString& input, const QString& suffix,
                               const QString& fallbackName);

// The checks every raster tool makes before it writes: an output that is the
// input (also through a link) gives the warning "The output must be different
// from the source raster." titled `title`; an existing output asks "Replace
// output" and anything but Yes stops silently. True to go on.
bool tarvikConfirmRasterOutput(TarvikMainWindow& window, const QString& title, const QStringList& inputs,
                               const QString& output);

// --- CSV to Grid -----------------------------------------------------------------------------

// Sets the combo to the first header name that matches the first matching
// alias as a whole, ignoring case; unchanged when none matches.
void tarvikSelectColumnByAliases(const QStringList& headers, QComboBox* combo, const QStringList& aliases);

// Reads the table's header into both combos and the column list (coordinate
// columns greyed) and guesses X and Y; everything stays empty when the table
// cannot be opened.
void tarvikCsvToGridGuessColumns(const QString& tablePath, QComboBox* xCombo, QComboBox* yCombo, QListWidget* columns);

// Converts and logs "CSV to Grid: ..."; false with the converter's message.
bool tarvikConvertCsvToGrid(TarvikMainWindow& window, const QString& table, const QString& xColumn,
                            const QString& yColumn, const QStringList& columns, double cellSize, const QString& crs,
                            const QString& outputFolder, QStringList& written, QString& error);

void tarvikShowCsvToGridTool(TarvikMainWindow& window);

// --- Merge -------------------------------------------------------------------------------------

// Adds one checked entry (file name; absolute path as data and tool tip)
// unless the path is empty or already listed.
void tarvikMergeRasterAddFile(QListWidget* list, const QString& path);

// Merges (0 last valid, 1 maximum, 2 average) into `output`; a warning titled
// "Merge Raster Files" names a refusal. True when the mosaic was written.
bool tarvikRunMergeRaster(TarvikMainWindow& window, const QStringList& inputs, int policy, const QString& output,
                          bool load);

void tarvikShowMergeRasterTool(TarvikMainWindow& window);

// --- Clip --------------------------------------------------------------------------------------

// The bounding box (min x, min y, max x, max y) of a raster's four corners;
// false when the file does not open (`opened` false) or has no geotransform.
bool tarvikRasterCornerExtent(const QString& path, std::array<double, 4>& extent, bool* opened = nullptr);

// A map-view extent (display frame) in data coordinates: v / scale - shift.
std::array<double, 4> tarvikMapViewDataExtent(const std::array<double, 4>& view, double shiftX, double shiftY,
                                              double scale);

bool tarvikRunClipRaster(TarvikMainWindow& window, const QString& input, const QString& output,
                         const std::array<double, 4>& extent, int compression, bool load);

void tarvikShowClipRasterTool(TarvikMainWindow& window);

// --- CRS ---------------------------------------------------------------------------------------

bool tarvikRunAssignRasterCrs(TarvikMainWindow& window, const QString& input, const QString& output,
                              const QString& crs, bool load);
bool tarvikRunReprojectRaster(TarvikMainWindow& window, const QString& input, const QString& output,
                              const QString& sourceCrs, const QString& targetCrs, int resampling, bool load);

void tarvikShowAssignRasterCrsTool(TarvikMainWindow& window);
void tarvikShowReprojectRasterTool(TarvikMainWindow& window);

// Registers the five dialogs as the window commands of the Raster menu.
void tarvikInstallRasterTools(TarvikMainWindow& window);

} // namespace tarvik
