#pragma once
// Registers the camera-animation windows as window commands of the main
// window ("openFlightThroughDialog", "openSpinDialog").

#include <functional>

#include "view3d/camera_math.h"

class QDialog;
class QObject;
class QString;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

void tarvikInstallAnimationCommands(TarvikMainWindow& window);

// The context object of the animation windows' clean-up connections. It is a
// child of the main window made before any animation window, so when the
// main window closes it goes first and the clean-up, which reads members of
// the window that are gone by then, never runs.
QObject* tarvikAnimationContext(TarvikMainWindow& window);

// Shows, raises and activates an open animation window; false when there is none.
bool tarvikRaiseAnimationWindow(QWidget* window);

// The folder of the last export of an animation window, shared by its
// "Open Output Folder" button, which is enabled once a folder is known.
void tarvikSetAnimationOutputFolder(QDialog* dialog, const QString& folder);
// Exports through the window's 3D view with `dialog` (or the window when it
// is gone) as the parent, then gives the view back the camera `before` and
// the dialog the folder of the export. True when the MP4 was written.
bool tarvikExportFromAnimationWindow(TarvikMainWindow& window, QDialog* dialog, const QString& title,
                                     const QString& path, int frames, int fps,
                                     const std::function<void(int, int)>& placeCamera, const CameraView& before,
                                     bool interactive);
// The button's action: opens that folder; a refusal of the desktop is ignored.
void tarvikOpenAnimationOutputFolder(const QDialog* dialog);

} // namespace tarvik
