#pragma once
// The "--forester-check" self-check: the walking forester of the 2D map
// driven by synthetic drags, clicks and keys on the real window (the drop
// into walk mode and its heading, also on a rotated map, the marker on the
// map, click-to-place, the eye-height keys, Alt+click ahead, a refused drop
// outside the data and Esc), read back from the walker's state, the ground
// and the map's pixels.

#include <QImage>
#include <QRect>
#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Opens `cloud` unattended with `folder` (created) as the project folder and
// writes "forester_check.txt" (PASS and FAIL lines, then the RESULT line) and
// seven pictures there. True when every line passed and the file was written.
bool tarvikRunForesterCheck(TarvikMainWindow& window, const QString& cloud, const QString& folder);

// The amber pixels of the walker's marker and view cone in `image` of the
// map, leaving out `excluded` (the forester button grown by 4 px).
int tarvikForesterAmberPixels(const QImage& image, const QRect& excluded);

} // namespace tarvik
