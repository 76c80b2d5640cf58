#pragma once
// Registers the camera-animation windows as window commands of the main
// window ("openFlightThroughDialog", "openSpinDialog").

class QObject;

namespace tarvik {

class TarvikMainWindow;

void tarvikInstallAnimationCommands(TarvikMainWindow& window);

// The context object of the animation windows' clean-up connections. It is a
// child of the main window made before any animation window, so when the
// main window closes it goes first and the clean-up, which reads members of
// the window that are gone by then, never runs.
QObject* tarvikAnimationContext(TarvikMainWindow& window);

} // namespace tarvik
