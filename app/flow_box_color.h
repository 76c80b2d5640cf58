#pragma once
// The colour of the TarvikFlow node boxes, chosen in "GUI Properties" and read
// by the workflow editor when it paints. One process-wide value, loaded once
// from the settings key "tarvikflow/boxColor"; an invalid colour means
// automatic (the editor then follows the theme's light or dark kind).

#include <QColor>

namespace tarvik {

inline constexpr const char* kTarvikFlowBoxColorKey = "tarvikflow/boxColor";

// The process-wide box colour; the first call reads the setting (an empty
// text or none gives an invalid colour).
QColor& tarvikFlowBoxColor();

// Stores `colour` (invalid = automatic) in the process-wide value and in the
// setting (the colour's name, or an empty text), then repaints every widget.
void tarvikSetFlowBoxColor(const QColor& colour);

} // namespace tarvik
