#pragma once
// The user's colour of the workflow editor's node boxes ("tarvikflow/boxColor"
// in the settings store). An invalid colour means automatic: the editor then
// colours its boxes by the application theme.

#include <QColor>
#include <QString>

namespace tarvik {

// The colour a stored "tarvikflow/boxColor" text stands for: invalid for an
// empty text, else the colour parsed from it ("#rrggbb").
QColor tarvikFlowBoxColorFromText(const QString& text);

// The process-wide box colour, read from the settings store on the first call
// and kept for the rest of the process.
QColor& tarvikFlowBoxColor();

} // namespace tarvik
