#pragma once
// The "Chart appearance" dialog of the modelling window: the twelve colour
// roles and the two palettes of the figures, edited on a copy of the
// process-wide chart style that replaces it on OK or Restore Defaults, after
// which every figure already shown is drawn again. GUI thread only.

#include <QColor>
#include <QString>

class QComboBox;
class QDialog;
class QFormLayout;
class QPushButton;

namespace tarvik {

struct AbaChartStyle;
class AbaModelingWindow;

// The text colour of a colour button: white up to lightness 140, else near black.
QString abaChartButtonTextColor(const QColor& color);
// The button's style sheet: its colour as background and the text colour above.
QString abaChartButtonStyle(const QColor& color);

// One colour row of the dialog; the button edits `color` in place.
QPushButton* abaAddColorRow(QDialog* dialog, QFormLayout* form, const QString& label, QColor& color);
// The picker of a row: a valid choice replaces the colour and restyles the button.
void abaPickChartColor(QPushButton* button, QColor& color, QDialog* dialog);
// Restore Defaults: the working copy becomes the default style, the
// numerical list follows it and the dialog ends with result 2.
void abaRestoreChartDefaults(AbaChartStyle& working, QComboBox* numerical, QDialog* dialog);

// Dialog result of Restore Defaults.
constexpr int kAbaChartDefaultsRestored = 2;

// Runs the dialog over the window and applies its result; returns the
// dialog's result (QDialog::Rejected leaves everything as it was).
int abaChartAppearanceDialog(AbaModelingWindow& window);

} // namespace tarvik
