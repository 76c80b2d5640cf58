#pragma once
// Create Tiles (Tools > Point Cloud > Create tiles LAS/LAZ...): cuts each
// chosen LAS/LAZ source into square LAZ tiles of a fixed core size, widened by
// an optional buffer, with the tiles engine the console `tiles` tool uses, so
// the tiles equal the console's. The dialog gathers the values; the run below
// takes them as arguments (tests start it without the dialog), shows the
// progress window, draws the tiles as the catalog overlay and can register
// them as the streamed collection.

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QDialogButtonBox;
class QLabel;
class QProgressBar;

namespace tarvik {

class TarvikMainWindow;

// The window-modal progress window of a run ("CreateTilesProgressDialog"):
// stage, detail, a bar of 0..1000, the elapsed time and Cancel. Cancel only
// raises the flag the loops and the engines' callbacks read, names the stage
// "Canceling safely..." and disables itself; closing the window raises the
// flag too.
class CreateTilesProgressWindow {
public:
    explicit CreateTilesProgressWindow(QWidget* parent);

    // Shows the window and lets it paint once.
    void open();
    // The stage, the detail and the bar (permille, clamped), then one pass of events.
    void show(const QString& stage, const QString& detail, long permille);
    // Hides the window; hiding it is not a cancel.
    void close();

    QDialog dialog;
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* elapsed = nullptr;
    QDialogButtonBox* buttons = nullptr;
    QElapsedTimer timer;
    bool cancelled = false;
};

// A progress callback of the engines: (fraction, message) -> go on.
using TileProgressCallback = std::function<bool(double, const std::string&)>;

// While the spatial index of a source is built: stage "Building spatial
// index", the index file, why it is built, the message and its percentage;
// the bar stays at 0 because preparation is not part of the tile count.
// False once the run is cancelled.
TileProgressCallback tarvikTileIndexPreparationProgress(CreateTilesProgressWindow& progress,
                                                        const QString& indexPath, const QString& reason);

// While a tile is written: stage "Writing LAS/LAZ tiles", the tile's
// description, the message with its percentage and the overall bar value
// `permille(fraction)`. False once the run is cancelled.
TileProgressCallback tarvikTileWritingProgress(CreateTilesProgressWindow& progress, const QString& description,
                                               const std::function<long(double)>& permille);

// "No input files selected." or "<n> input file(s) selected. Output names ...".
QString tarvikTileSelectionSummaryText(int count);

// The OK check of the settings dialog: empty when the values may run, else
// the warning to show.
QString tarvikCreateTilesCheck(int inputCount, const QString& outputFolder, double core, double buffer,
                               bool bufferOn);

struct CreateTilesRequest {
    QStringList sources;
    double core = 200.0;
    double buffer = 15.0; // 0 when the buffer is off
    QString outputFolder;
    bool registerTiles = true;
};

// The run after the settings dialog: output folder, plan, the existing-tiles
// question, the progress window, index reuse or build and the tile loop.
// True after a run that finished without registration, the registration's
// result when the tiles were registered, false on a cancel or failure.
bool tarvikRunCreateTiles(TarvikMainWindow& window, CreateTilesRequest request);

// The settings dialog followed by the run; `paths` fill the computer list.
bool tarvikShowCreateTilesTool(TarvikMainWindow& window, const QStringList& paths);

// Registers the command "showTilePointCloudTool" and the window's Create Tiles
// hook used by the large-input choice when opening point clouds.
void tarvikInstallCreateTilesTool(TarvikMainWindow& window);

} // namespace tarvik
