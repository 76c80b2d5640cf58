#pragma once
// "GUI Properties": the application theme (applied at once and remembered),
// optionally the 3D look that goes with it, the colour of the TarvikFlow node
// boxes (remembered) and an application panel colour for this run only.

#include <QColor>
#include <QString>

class QLabel;

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

// Sets the 3D background and eye-dome lighting that go with a theme: "Studio
// Dark", "Studio Light" and "Tarvik Dark" have a look; other themes leave the
// scene alone. True when the scene was changed.
bool tarvikApplyTheme3DLook(QtSceneModel& scene, const QString& themeName);

// The application style sheet of a picked panel colour: the "Tarvik Dark" or
// "Light" sheet (by the colour's lightness) followed by the colour rules.
QString tarvikPanelColorStyleSheet(const QColor& panel);

// Stores the TarvikFlow box colour (invalid = automatic) in the process-wide
// value and in "tarvikflow/boxColor" (its name, or an empty text), then
// repaints every widget.
void tarvikSetFlowBoxColor(const QColor& colour);

// Shows the box colour on the swatch: filled when valid, "auto" with a dashed
// border when automatic.
void tarvikStyleFlowBoxSwatch(QLabel* swatch, const QColor& colour);

// Applies and remembers a theme; with `matching3DLook` also sets its 3D look.
// Repaints the views.
void tarvikChooseTheme(TarvikMainWindow& window, const QString& themeName, bool matching3DLook);

// Shows the dialog modally.
void tarvikShowGuiProperties(TarvikMainWindow& window);

} // namespace tarvik
