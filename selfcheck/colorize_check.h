#pragma once
// The "--colorize-check" self-check: points take their colours from a small
// synthetic three-band image through the same in-memory colouring call the
// "Colorize LAS/LAZ from Imagery" tool makes, a point outside the image stays
// uncoloured, and the colours, applied to the window's cloud, are reported
// by it.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Writes "colorize_results.txt" into `outputFolder` (created). True when every
// line passed and the result file was written. Replaces the window's cloud.
bool tarvikRunColorizeCheck(TarvikMainWindow& window, const QString& outputFolder);

} // namespace tarvik
