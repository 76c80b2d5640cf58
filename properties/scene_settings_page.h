#pragma once
// The "3D Scene / Coordinate Frame" page: background, scale and colour bars,
// overlay text, coordinate frame with labels, dimensions and grids, the DTM
// drawing and its solid base, and the orientation axis. It lives in the
// Properties dock in place of a layer's properties; every control writes the
// scene model at once and repaints the 3D view.

#include <QStringList>

class QWidget;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

// The nine background themes and the three DTM display modes, by index.
QStringList tarvikBackgroundThemeNames();
QStringList tarvikDtmDisplayModeNames();

// When the page opens: a base of exactly 0 under a DTM whose minimum is not 0
// is moved to the proposed base. True when the base changed.
bool tarvikProposeSolidBaseOnOpen(QtSceneModel& scene);

// Builds the page (owned by `parent`) from the scene; no handler runs while
// the controls are filled.
QWidget* tarvikBuildSceneSettingsPage(TarvikMainWindow& window, QWidget* parent);

// Builds the page into the Properties dock and shows the dock.
void tarvikShow3dSceneSettings(TarvikMainWindow& window);

} // namespace tarvik
