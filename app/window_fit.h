#pragma once
// Places a top-level window on a screen: a remembered or requested rectangle is
// kept when it is usefully on the screen, otherwise the window gets a default
// size centred in the screen's available area.

#include <QRect>

namespace tarvik {

// `available` is the screen's available area; `requested` the rectangle the
// window would get (may be invalid). Returns the rectangle to give the window.
QRect tarvikFitWindowToScreen(const QRect& available, const QRect& requested);

} // namespace tarvik
