#pragma once
// Colorize LAS/LAZ from Imagery (Tools > Point Cloud > Colorize LAS/LAZ):
// gives the resident points the colours of three bands of a georeferenced
// raster, and on request writes colorized copies of chosen LAS/LAZ files,
// registers them as header-only sources and indexes them in the background.
// The colour arithmetic is the colorize engine the console program uses; the
// dialog gathers the values and the run below takes them as arguments, so
// tests start it without the dialog.

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <string>

class QProgressDialog;

namespace tarvik {

class TarvikMainWindow;

struct ColorizeRequest {
    QStringList paths;         // the selected LAS/LAZ files, in order
    int rasterLayer = -1;      // index into the scene's rasters, -1 for the imagery file
    QString imageryFile;       // used without a layer
    std::array<int, 3> bands{1, 2, 3};
    QString pointCrs;          // empty: each file's own CRS as the project resolves it
    QString imageryCrs;
    int sampling = 1;          // 0 nearest, 1 bilinear
    int scaling = 0;           // 0 automatic, 1 stretch, 2 direct
    bool keepExisting = true;  // points outside keep their colour (else black)
    bool writeCopies = false;
    QString outputFolder;
    bool laz = true;
    QString suffix = QStringLiteral("_colorized");
    bool registerCopies = false;
};

// The OK check: empty when the run may start, else the warning to show.
// `imageryUsable` is true for a layer with a display image or an existing file.
QString tarvikColorizeCheck(int pathCount, bool imageryUsable, const QString& imageryCrs,
                            const QString& outputFolder, const QString& suffix);

// "<file name of input>" + suffix + ".laz" / ".las" in the output folder.
QString tarvikColorizedCopyPath(const QString& outputFolder, const QString& input, const QString& suffix, bool laz);

// The background index build of the copies: a .lax for every file that is
// not COPC and has no valid one. One "path: error" line per failure.
QString tarvikBuildColorizedCopyIndexes(const QStringList& paths, double cellSize);

// The progress of the copy of `input`, the `index`-th (0-based) file of a run,
// on the run's progress dialog of 100 steps per file: label "<file
// name>\n<message>", value index x 100 + the percentage truncated, then one
// pass of events. False once the dialog was cancelled.
std::function<bool(double, const std::string&)> tarvikColorizeCopyProgress(QProgressDialog& progress,
                                                                           const QString& input, int index);

// Builds the copies' .lax files on the global thread pool; when done, logs
// "Colorized LAS/LAZ spatial index ready in background | files=<n>" and
// refreshes the collection's catalog metadata, or logs the warnings.
void tarvikIndexColorizedCopiesInBackground(TarvikMainWindow& window, const QStringList& copies);

// Imagery, in-place colouring, copies and their registration. True when the
// run went through (also when it only coloured the resident cloud).
bool tarvikRunColorize(TarvikMainWindow& window, const ColorizeRequest& request);

void tarvikShowPointCloudColorizeTool(TarvikMainWindow& window);

// Registers the command "showPointCloudColorizeTool".
void tarvikInstallColorizeTool(TarvikMainWindow& window);

} // namespace tarvik
