#pragma once
// The "--tarvikflow-window-check" self-check: the TarvikFlow editor window,
// minimised in every way a user can (its window state, the title bar, while
// maximised, while the report progress dialog is open), goes to the tool-window
// shelf, comes back full size from its icon and from a plain show, and leaves
// no blank white area on screen. Screen captures beside the result file show
// each measured moment.

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// True when `now` is at least nine tenths of `opened` in width and in height
// (whole-number arithmetic).
bool tarvikFlowWindowFullSize(const QSize& opened, const QSize& now);

// The share of near-white samples (red, green and blue all above 235) in
// `capture` over `area`, given relative to the captured screen's top-left
// corner: every sixth pixel from 40 below the top and 10 inside the left,
// stopping 10 short of the right and bottom edges; `ratio` is the capture's
// device-pixel ratio. 0 when there are no samples.
double tarvikWhiteShareOfCapture(const QImage& capture, const QRect& area, double ratio);

// Captures the screen that holds `area`'s centre (else the primary screen),
// saves it as PNG under `captureName` beside `resultFile` when the name is
// not empty, and returns the white share of `area` (screen coordinates).
double tarvikCheckWhiteShare(const QRect& area, const QString& resultFile, const QString& captureName);

// The title-bar minimise: the window system's request to iconify `window`,
// as the title bar's button sends it, rather than a change of the widget's
// own state.
void tarvikCheckTitleBarMinimise(QWidget* window);

// Runs the check on `window`, opening `cloud` first when it is not empty, and
// writes its lines, closed by "TARVIKFLOW WINDOW CHECK RESULT: PASS" or
// "... FAIL", to `resultFile`. True when every step passed and the file was
// written.
bool tarvikRunFlowWindowCheck(TarvikMainWindow& window, const QString& resultFile, const QString& cloud);

} // namespace tarvik
