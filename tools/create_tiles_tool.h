#pragma once
// Create Tiles (Tools > Point Cloud > Create tiles LAS/LAZ...): cuts each
// chosen LAS/LAZ source into square LAZ tiles of a fixed core size, widened by
// an optional buffer, with the tiles engine the console `tiles` tool uses, so
// the tiles equal the console's. The dialog gathers the values; the run below
// takes them as arguments (tests start it without the dialog), shows the
// progress window, draws the tiles as the catalog overlay and can register
// them as the streamed collection.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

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
