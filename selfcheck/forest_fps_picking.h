#pragma once
// Tree picking as part of the forest frame-rate check: from wherever the 3D
// camera stands, clicks the stem and the crown (or only the crown) of the
// nearest trees with synthetic mouse clicks and verifies that each click
// selects a tree (the one aimed at, or one standing in front of it) and opens
// its attribute card. One verdict line per call, an INFO line for every click
// that selected another tree, and one composed picture of the first card.

#include <QString>

namespace tarvik {

class CheckResultLog;
class TarvikMainWindow;

// Shared by the calls of one check run: the window (its scene and 3D view),
// the result lines and output folder, and the scene units of one metre.
struct FpsPickingContext {
    TarvikMainWindow& window;
    CheckResultLog& log;
    QString folder;
    double scale = 1.0;
};

// The counters of one call and its verdict: at least one click, every click
// selecting a tree and opening its card, every selection the tree aimed at or
// one in front of it, and at least half of the clicks (integer half) hitting
// the tree aimed at.
struct FpsPickingCounts {
    int clicks = 0;
    int selections = 0;
    int hits = 0;
    int inFront = 0;
    int cards = 0;
};
bool tarvikFpsPickingPassed(const FpsPickingCounts& counts);

// Clicks the `nearest` nearest trees that lie well inside the view (40 px
// margin) and records the verdict line headed by `label`; saves the window
// with the 3D view's picture and the first card as `shotName`.
void tarvikFpsPickingCheck(FpsPickingContext& context, const QString& label, int nearest, const QString& shotName,
                           bool crownOnly);

} // namespace tarvik
