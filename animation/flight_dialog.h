#pragma once
// The Flight Through window: captured views (keyframes) and a flight path,
// their previews in the 3D view and their export as MP4 videos.

#include <QString>

#include <vector>

#include "view3d/camera_math.h"

class QWidget;

namespace tarvik {

class TarvikMainWindow;

void tarvikOpenFlightThroughDialog(TarvikMainWindow& window);
void tarvikRefreshCapturedViewsTable(TarvikMainWindow& window);
void tarvikUpdateFfmpegStatus(TarvikMainWindow& window);
// The "Flight path" tab; its controls write straight into the window's path state.
QWidget* tarvikBuildFlightPathTab(TarvikMainWindow& window, QWidget* parent);
// Moves an inner waypoint to a distance along the path as it was when the drag began.
void tarvikMoveFlightWaypointAlongPath(TarvikMainWindow& window, int index, double distance);

// "Preview Flight": the flight of the current tab.
void tarvikPreviewCapturedViews(TarvikMainWindow& window);
// "Stop" of the dialog.
void tarvikStopFlightPreview(TarvikMainWindow& window);
// The path flight in real time; the corridor is read first.
void tarvikStartFlightPreview(TarvikMainWindow& window, bool loop);
// "Export MP4" after the file was chosen; true when the MP4 was written.
bool tarvikExportFlightVideoTo(TarvikMainWindow& window, const QString& path);
// "Export MP4": checks the flight, asks for the file, exports.
void tarvikExportFlightVideo(TarvikMainWindow& window);

// The dialog's flight: the "Flight path" tab is current.
bool tarvikFlightPathTabCurrent(const TarvikMainWindow& window);

} // namespace tarvik
