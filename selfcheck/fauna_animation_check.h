#pragma once
// The "--fauna-animation-check" self-check: a synthetic stand (an undulating
// ground of points and a grid of simple trees) in the 3D view, captured with
// the birds off, on, one second later and off again;
// "fauna_animation_check.txt".

#include <QString>

#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;

// The stand side in metres from "TARVIK_FAUNA_SIDE_M" (400 when unset); text
// that is no number reads as 0, and anything not above 50 becomes 50.
double tarvikFaunaStandSide(const QString& text, bool set);
// The ground grid of a stand: step side / 180 by repeated addition while the
// value is not above the side, z a gentle undulation.
std::vector<Point> tarvikFaunaGroundPoints(double side);

bool tarvikRunFaunaAnimationCheck(TarvikMainWindow& window, const QString& outputFolder);

} // namespace tarvik
