#pragma once
// The Spin Animation window: turns the 3D view's orbit camera around its
// pivot, interactively (Start, Stop) or as an MP4 of whole turns.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Shows the window, creating it when none is open.
void tarvikOpenSpinDialog(TarvikMainWindow& window);
// Start: (re)starts the interactive spin from the current camera.
void tarvikToggleSpin(TarvikMainWindow& window);
// Stop: the camera stays where it is.
void tarvikStopSpin(TarvikMainWindow& window);
// Export MP4 to `path` with the window's settings (the button asks for the
// file first); the camera is restored afterwards. True when the MP4 was written.
bool tarvikExportSpinVideoTo(TarvikMainWindow& window, const QString& path, bool interactive = true);

} // namespace tarvik
