#pragma once
// Editors the Properties sections and the 3D scene page share: a colour
// button that picks a colour and shows it, and the palette combo with its
// ramp icons and the "Customize..." entry of the custom palette.

#include <QColor>
#include <QString>

#include <functional>

class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QPixmap;
class QPushButton;
class QSize;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

// A palette's ramp drawn column by column from its start (left) to its end.
QPixmap tarvikRampPixmap(int palette, const QSize& size);

// A plain repaint of the 3D view, when it exists; no buffers are rebuilt.
void tarvikRepaint3DView(TarvikMainWindow& window);

// The rows of a colour stretch: percentile clip (mode 1), standard deviations
// (mode 2) and user range (mode 3), each shown only for its own mode.
struct StretchRows {
    QDoubleSpinBox* lowPercent = nullptr;
    QDoubleSpinBox* highPercent = nullptr;
    QDoubleSpinBox* stdDevs = nullptr;
    QDoubleSpinBox* userMin = nullptr;
    QDoubleSpinBox* userMax = nullptr;
};
struct StretchRowsSpec {
    QString namePrefix;   // object names: prefix + "Low", "High", "Sd", "Min", "Max"
    QString stdDevsLabel; // the label of the standard-deviation row
    int stdDevsDecimals = 2;
    int rangeDecimals = 3;
    double lowPercent = 2.0;
    double highPercent = 98.0;
    double stdDevs = 2.0;
    double userMin = 0.0;
    double userMax = 1.0;
};
StretchRows tarvikAddStretchRows(QFormLayout* form, QWidget* parent, const StretchRowsSpec& spec);
void tarvikShowStretchRows(QFormLayout* form, const StretchRows& rows, int mode);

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
