#pragma once
// The "Customize color palette" dialog: the process-wide custom palette edited
// as five colour stops with a live preview strip. Every preview writes the
// edited stops into the palette, so views drawn meanwhile show the edit;
// Cancel puts back exactly the palette the dialog found.

#include <QColor>
#include <QString>

#include <vector>

#include "scene/display_colors.h"

class QPushButton;
class QWidget;

namespace tarvik {

// The dialog's five working stops: the stored palette's first five, or the
// five default stops when it holds fewer than five.
std::vector<TarvikPaletteStop> tarvikPaletteEditorStops(const std::vector<TarvikPaletteStop>& stored);

// "white" for colours of HSL lightness below 135, else "black".
QString tarvikColorButtonTextColor(const QColor& colour);

// Shows `colour` on a button: its upper-case name as text on that colour.
void tarvikStyleColorButton(QPushButton* button, const QColor& colour);

// Runs the dialog over `parent`; true after OK (the palette holds the edited
// stops), false after Cancel (the palette is as it was).
bool tarvikCustomizePaletteDialog(QWidget* parent);

} // namespace tarvik
