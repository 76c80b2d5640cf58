#pragma once
// Editors the Properties sections and the 3D scene page share: a colour
// button that picks a colour and shows it, and the palette combo with its
// ramp icons and the "Customize..." entry of the custom palette.

#include <QColor>
#include <QString>

#include <functional>

class QComboBox;
class QPushButton;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

// "white" below lightness 128, else "black": the text colour on a swatch.
QString tarvikSwatchTextColor(const QColor& colour);

// A button showing `colour`; a click opens the colour dialog ("Select color",
// alpha shown), and a picked colour is handed to `apply`, shown on the button
// and followed by a repaint of the views.
QPushButton* tarvikMakeColorButton(TarvikMainWindow& window, QWidget* parent, const QString& text, const QColor& colour,
                                   std::function<void(const QColor&)> apply);

// The 30 named palettes with their ramps, then "Customize..." (the custom
// palette, index 30); the current index is `palette` clamped to 0..30.
QComboBox* tarvikMakePaletteCombo(int palette, QWidget* parent);

} // namespace tarvik
