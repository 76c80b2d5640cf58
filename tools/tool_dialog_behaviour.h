#pragma once
// What the controls of the standalone tool dialogs do once the dialogs are
// built: which rows show or are enabled for which choice, what the auxiliary
// buttons open, what OK checks before a dialog may close, the capture of the
// Height Normalization dialog, the CHM method help, the DTM smoothing form,
// and the small routines of tool runs (crown hull, noise-search key, CHM clip
// to the Quick Clip area, DTM usability before Contours).
//
// The dialogs themselves are laid out by the tool runner; each dialog hands
// its widgets here in a small controls record. The decisions are plain
// functions of the choices, so they are tested without widgets; the wiring
// functions only read the widgets, call them and apply the result. Nothing
// reaches a parameter record before its dialog is accepted.

#include <QPointF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QDialogButtonBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QWidget;

namespace tarvik {

class ProcessingFiles;
class QtSceneModel;
class TarvikMainWindow;
struct DTMGrid;
struct HeightGrid;
struct HeightNormalizationParams;
struct MetricGroupSettings;

// --- Shared pieces ------------------------------------------------------------------------------------

// Shows or hides a control's whole form row (label and field). The control
// may be the row's field or lie inside it; without a form row the control
// alone is shown or hidden.
void tarvikSetRowVisible(QWidget* control, bool visible);

// The file and folder dialogs the handlers open; tests replace them.
// (parent, title, start path, filter) -> chosen path, empty when cancelled.
using ToolPathChooser = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
using ToolFilesChooser = std::function<QStringList(QWidget*, const QString&, const QString&, const QString&)>;
struct ToolFileDialogs {
    ToolPathChooser saveFile;
    ToolPathChooser openFile;
    ToolFilesChooser openFiles;
    ToolPathChooser folder; // the filter is unused
};
// The dialogs in use (QFileDialog unless replaced).
ToolFileDialogs& toolFileDialogs();

// A page of a method stack: an empty widget with a form layout, appended to
// the stack; returns the form.
QFormLayout* addMethodPage(QStackedWidget* stack);

// "Save classified LAS/LAZ after processing" of the Ground Filtering dialog:
// the path and its "Browse..." work only while checked; "Browse..." asks for
// a LAS/LAZ file name ("Save classified point cloud").
void wireGroundFilteringSaveRow(QWidget* dialog, QCheckBox* save, QLineEdit* path, QPushButton* browse);

// Input group of the Virtual Forest and Clip dialogs: the DTM source combo
// (entry 1 is "GeoTIFF DTM file...") enables the path field; "Browse..."
// chooses a GeoTIFF ("Select DTM input"). `sourceIndex` and `dtmPath` are
// written by the handlers, so they must outlive the dialog.
struct DtmInputControls {
    QComboBox* source = nullptr;
    QLineEdit* path = nullptr;
    QPushButton* browse = nullptr;
};
void wireDtmInputGroup(QWidget* dialog, const DtmInputControls& controls, int& sourceIndex, QString& dtmPath);
// The group's input checklist: `selected` follows its checked files.
void wireInputChecklist(ProcessingFiles* files, QStringList& selected);

// Raster tools: "Remove" deletes every selected item of the list; an output
// folder's "Browse..." opens a directory dialog titled "Output folder".
void removeSelectedListItems(QListWidget* list);
void wireOutputFolderBrowse(QWidget* dialog, QPushButton* browse, QLineEdit* folder, const QString& title);

// The entries of the choice combos, in the order their handlers read the
// index; one table, so the dialogs, their handlers and the tests agree.
enum class ToolChoiceList {
    DtmMethod,           // "TIN / Delaunay (recommended)", "KNN-IDW", "Kriging"
    NormalizationMethod, // "Direct TIN", "Direct KNN-IDW", "Existing DTM", "DTM + continuous TIN"
    TerrainSource,       // "Current ground-filter result", "LAS classification classes"
    OutsideTin,          // "No extrapolation", "Nearest ground", "IDW edge fallback"
    DtmSampling,         // "Bilinear", "Nearest"
    DetectionWindowMode, // "Fixed TWS", ...
    TreeMetricsMode,     // "Fast", "Balanced", "Detailed"
    CrownVolumeMethod,   // "AlphaShape3D", "3D convex hull"
    MetricsClassFilter,  // "All classes" ... "Custom classes"
    RasterCrs,           // "Auto from input LAS/LAZ", "EPSG code", "Custom CRS / WKT", "No CRS"
    BoundaryMethod,
    BoundaryPurpose,
    CanopyGapAnalysis,
    CanopyGapChmSource,
    DtmSmoothing,        // "Mean", "Gaussian", "Median", "Bilateral (edge preserving)"
};
const QStringList& toolChoiceEntries(ToolChoiceList list);
void fillToolChoiceCombo(QComboBox* combo, ToolChoiceList list);

// --- Noise Removal ----------------------------------------------------------------------------------

// The warning OK shows, or an empty text when the choice is accepted.
QString noiseRemovalInputError(bool spatial, bool minimum, bool maximum, double minValue, double maxValue);
struct NoiseRemovalControls {
    QCheckBox* spatial = nullptr;
    std::vector<QWidget*> spatialFields; // search radius, minimum neighbours
    QCheckBox* minimum = nullptr;
    QDoubleSpinBox* minValue = nullptr;
    QCheckBox* maximum = nullptr;
    QDoubleSpinBox* maxValue = nullptr;
};
void updateNoiseCriteria(const NoiseRemovalControls& controls);
// Criterion toggles enable their fields; OK checks the choice (a warning
// titled "Noise Removal" keeps the dialog open) and accepts it.
void wireNoiseRemovalDialog(QDialog* dialog, QDialogButtonBox* buttons, const NoiseRemovalControls& controls);

// Cell key of the isolated-noise search: floor(v x k) per axis with
// k = 1 / max(0.05, search radius).
std::array<std::int64_t, 3> noiseSearchKey(double x, double y, double z, double searchRadius);

// --- DTM ------------------------------------------------------------------------------------------------

// Method combo entry for a DTM method code (2 KNN-IDW, 7 Kriging, else the
// first entry) and the method page an entry shows (0, 1, 4).
int dtmMethodComboIndex(int methodCode);
int dtmMethodPage(int comboEntry);
void wireDtmMethodCombo(QComboBox* method, QStackedWidget* pages, int methodCode);

// Adds the smoothing rows of a terrain product dialog; see the .cpp for the
// ranges. The controls follow the check box and the algorithm at once.
void buildDtmSmoothingForm(QFormLayout* form, QWidget* dialog, QCheckBox* smooth, QComboBox* algorithm,
                           QSpinBox* window, QSpinBox* passes, QDoubleSpinBox* sigma);

// DTM usable for contouring: more than one column and row, all values and
// mask entries, a finite positive cell size.
bool isUsableDtm(const DTMGrid& dtm);

// --- Height Normalization --------------------------------------------------------------------------

struct NormalizationRows {
    bool terrainSource = false;
    bool terrainClasses = false;
    bool tinMaxEdge = false;
    bool outsideTin = false;
    bool fallbackNeighbors = false;
    bool fallbackPower = false;
    bool fallbackRadius = false;
    bool idw = false; // the three IDW rows
    bool dtmSampling = false;
};
NormalizationRows normalizationRowVisibility(int method, int terrainSource, int outsideTin);

struct HeightNormalizationControls {
    QComboBox* method = nullptr;        // "Direct TIN", "Direct KNN-IDW", "Existing DTM", "DTM + continuous TIN"
    QComboBox* terrainSource = nullptr; // "Current ground-filter result", "LAS classification classes"
    QLineEdit* classes = nullptr;       // the class text; its row also holds "Select Classes..."
    QPushButton* selectClasses = nullptr;
    QDoubleSpinBox* tinMaxEdge = nullptr;
    QComboBox* outsideTin = nullptr; // "No extrapolation", "Nearest ground", "IDW edge fallback"
    QSpinBox* fallbackNeighbors = nullptr;
    QDoubleSpinBox* fallbackPower = nullptr;
    QDoubleSpinBox* fallbackRadius = nullptr;
    QSpinBox* idwNeighbors = nullptr;
    QDoubleSpinBox* idwPower = nullptr;
    QDoubleSpinBox* idwRadius = nullptr;
    QComboBox* dtmSampling = nullptr; // "Bilinear", "Nearest"
    QCheckBox* clampTinyNegative = nullptr;
    QDoubleSpinBox* negativeTolerance = nullptr;
    QCheckBox* clampAllNegative = nullptr;
    QCheckBox* limitMaximumHeight = nullptr;
    QDoubleSpinBox* maximumHeight = nullptr;
};
void updateNormalizationRows(const HeightNormalizationControls& controls);
// Reads the accepted dialog into `params`, remembers the classes and the
// method in the scene for the next opening, logs both steps and accepts.
void captureNormalizationParameters(TarvikMainWindow& window, QDialog* dialog,
                                    const HeightNormalizationControls& controls, HeightNormalizationParams& params);
// Rows follow the choices (also once now); "Select Classes..." opens the full
// class list; OK captures into `params` (which must outlive the dialog).
void wireHeightNormalizationDialog(TarvikMainWindow& window, QDialog* dialog, QDialogButtonBox* buttons,
                                   const HeightNormalizationControls& controls, HeightNormalizationParams& params);

// --- CHM ---------------------------------------------------------------------------------------------------

// Method keys in combo order, their combo texts, and the help text under
// the rows. The combo carries the key as item data.
const QStringList& chmMethodKeys();
QString chmMethodLabel(const QString& key);
void fillChmMethodCombo(QComboBox* combo);
QString chmMethodHelpText(const QString& key);
struct ChmRows {
    bool subcircle = false;
    bool tinMaxEdge = false;
    bool pitFree = false;    // base edge, upper edge, thresholds
    bool idw = false;        // neighbours, power, maximum radius
    bool spikeFree = false;  // freeze distance, height buffer
    bool retainHighest = false;
};
ChmRows chmMethodRows(const QString& key);
struct ChmMethodControls {
    QComboBox* method = nullptr; // item data: the method key
    QLabel* help = nullptr;
    QWidget* subcircle = nullptr;
    QWidget* tinMaxEdge = nullptr;
    std::vector<QWidget*> pitFree;
    std::vector<QWidget*> idw;
    std::vector<QWidget*> spikeFree;
    QWidget* retainHighest = nullptr;
};
// Applies the rows and help text of the combo's current key.
void chmMethodHelp(const ChmMethodControls& controls);
// OK of the CHM dialog: accepted when "Input Z already represents height
// above ground (normalized)" is checked; otherwise the "CHM input height"
// question (No the default); Yes ticks the box. True when the dialog may close.
bool confirmChmInputHeight(QWidget* dialog, QCheckBox* normalized);

// --- Individual Tree Detection ---------------------------------------------------------------------------

// The method combo of the Tree Detection dialog; the installed AMS3D plug-in
// adds a last entry.
QStringList treeDetectionMethodNames(bool ams3dPluginInstalled);
// Dialog size after a method page change: width at least 760, height the
// preferred height + 20 clamped to [520, 800].
QSize treeDetectionDialogSize(QSize current, int preferredHeight);
// The height the page area may take for a page shown `width` pixels wide
// (0 before the dialog is laid out): the page's preferred height, or the
// height its wrapped texts need at that width when larger, + 28.
int treeDetectionPageAreaHeight(const QWidget& page, int width);
// Shows the page of the method entry (the plug-in entry shows the Ferraz
// page), limits the page area to treeDetectionPageAreaHeight and resizes
// the dialog.
void treeDetectionMethodChanged(QDialog* dialog, QStackedWidget* pages, QWidget* pageArea, int entry,
                                int pluginEntry, int ferrazPage);
struct DetectionWindowControls {
    QComboBox* mode = nullptr; // "Fixed TWS", "Canopy-cover adaptive (Silva 2016)", "Height-variable TWS (Popescu-style)"
    QWidget* fixedWindow = nullptr;
    std::vector<QWidget*> coverRows;  // the five canopy-cover rows
    std::vector<QWidget*> heightRows; // the five height-variable rows
    QComboBox* heightModel = nullptr; // entry 3: "Custom height-crown model"
    std::vector<QWidget*> customRows; // intercept a, linear b, quadratic c
    QWidget* page = nullptr;
    QWidget* pageArea = nullptr;
    QDialog* dialog = nullptr;
};
void updateDetectionWindowRows(const DetectionWindowControls& controls);

// Convex hull of crown points: counter-clockwise, first point not repeated,
// collinear points dropped. Fewer than three points come back unchanged;
// when duplicates leave fewer than three, the sorted distinct points.
std::vector<QPointF> crownHullFromPoints(std::vector<QPointF> points);

// --- Individual Tree Metrics --------------------------------------------------------------------------------

struct TreeMetricsVolumeControls {
    QComboBox* mode = nullptr;     // "Fast", "Balanced", "Detailed"
    QCheckBox* volume = nullptr;   // "3D volume and surface (full-resolution AlphaShape3D)"
    QCheckBox* surface = nullptr;  // "Generate AlphaShape3D surface"
    QComboBox* method = nullptr;   // "AlphaShape3D", "3D convex hull"
    QWidget* alphaRadius = nullptr;
    QWidget* furtherSetting = nullptr;
    QCheckBox* display = nullptr; // crowns shown in the 3D scene
    QWidget* opacity = nullptr;
};
void updateTreeMetricsVolumeControls(const TreeMetricsVolumeControls& controls);

// --- Cloud and Grid Metrics ---------------------------------------------------------------------------------

// The custom class field works only for "Custom classes" (the last entry).
void wireClassFilterCombo(QComboBox* filter, QWidget* customClasses);
// "Create raster output (GeoTIFF) at the grid size above" enables the
// folder row; its "Browse..." picks a folder ("Grid Metrics Raster Output
// Folder") written with native separators.
void wireGridRasterOutput(QWidget* dialog, QCheckBox* createRaster, QLineEdit* folder, QPushButton* browse);
// "Raster coordinate system": "CRS value" works for an EPSG code (1) and a
// custom CRS (2), with the matching placeholder.
void updateRasterCrsValue(QComboBox* crs, QLineEdit* value);
QString gridMetricsInputError(bool createRaster, const QString& folder);
// OK of Grid Metrics: the folder check (a warning titled "Grid Metrics"
// keeps the dialog open), then accept.
void wireGridMetricsOk(QDialog* dialog, QDialogButtonBox* buttons, QCheckBox* createRaster, QLineEdit* folder);
// "Custom Metric Designer / Library...": opens the designer for `context`
// ("CloudMetrics" or "GridMetrics") on the metric text; every metric it
// checks goes through `validator` (the user-metric check when empty), and
// the text it returns replaces the metric text.
using ToolMetricValidator =
    std::function<bool(const std::string& name, const std::string& expression, std::string& error)>;
void wireCustomMetricDesignerButton(QWidget* dialog, QPushButton* button, const QString& context,
                                    QPlainTextEdit* metricText, ToolMetricValidator validator = {});
// The metric groups button: the Metric Groups dialog on `groups`, which must
// outlive the dialog (each tool passes its own record).
void wireMetricGroupsButton(QWidget* dialog, QPushButton* button, MetricGroupSettings& groups);

// --- Boundary ------------------------------------------------------------------------------------------------

struct BoundaryControls {
    QComboBox* method = nullptr;  // "Grid Concave - fast sparse occupancy", "Convex Hull"
    QComboBox* purpose = nullptr; // "Outer survey footprint (recommended)", "Detailed footprint with holes / disjoint areas"
    QCheckBox* automaticCell = nullptr;
    QDoubleSpinBox* cellSize = nullptr;
    QSpinBox* closeGaps = nullptr;
    QSpinBox* minimumComponent = nullptr;
    QCheckBox* preserveHoles = nullptr;
    QCheckBox* preserveDisjoint = nullptr;
};
void updateBoundaryControls(const BoundaryControls& controls);
// Runs updateBoundaryControls on every change of the controls and once now.
void wireBoundaryDialog(const BoundaryControls& controls);

// --- Canopy Gap ----------------------------------------------------------------------------------------------

struct CanopyGapControls {
    QComboBox* analysisMode = nullptr; // "Single-date gap detection", "Multitemporal CHM series"
    QComboBox* chmSource = nullptr;    // "Current project CHM", "Raster layer in project", "CHM GeoTIFF file..."
    QWidget* additionalFiles = nullptr; // the "Additional CHM files" group
    QWidget* rasterLayer = nullptr;
    QWidget* chmFile = nullptr;
    // The "Additional CHM files" row (built by buildChmSeriesRow); the
    // picker of "Add from Layers..." reads the scene's raster layers.
    QListWidget* list = nullptr;
    QPushButton* addFromLayers = nullptr;
    QPushButton* addFiles = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* moveUp = nullptr;
    QPushButton* moveDown = nullptr;
    const QtSceneModel* scene = nullptr;
    QLineEdit* chmPath = nullptr;
    QPushButton* chmBrowse = nullptr;
    QLineEdit* outputFolder = nullptr;
    QPushButton* outputBrowse = nullptr;
};
void updateCanopyGapRows(const CanopyGapControls& controls);
void wireCanopyGapDialog(QWidget* dialog, const CanopyGapControls& controls);

// --- CHM clip to the Quick Clip area ------------------------------------------------------------------------

// Keeps the CHM cells whose centre lies inside `ring` (or outside it when
// `keepInside` is false); a ring of fewer than three vertices changes nothing.
void clipChmToQuickClipArea(HeightGrid& chm, const std::vector<QPointF>& ring, bool keepInside);
// The scene's CHM against its Quick Clip polygon; `keepInside` is the
// window's Quick Clip mode.
void clipChmToQuickClipArea(QtSceneModel& scene, bool keepInside);

} // namespace tarvik
