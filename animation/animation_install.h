#pragma once
// Registers the camera-animation windows as window commands of the main
// window ("openFlightThroughDialog", "openSpinDialog").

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
// The button's action: opens that folder; a refusal of the desktop is ignored.
void tarvikOpenAnimationOutputFolder(const QDialog* dialog);

} // namespace tarvik
