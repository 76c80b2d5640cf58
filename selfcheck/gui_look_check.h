#pragma once
// The "--gui-look-check" self-check: the 3D view's navigation cube (faces,
// edges, corners, ISO, the orientation name, the compass, orbiting by a drag
// on it and the option that hides it) and the themes chosen in the GUI
// Properties dialog, with screenshots for a person to look at;
// "gui_look_check.txt".

#include <QImage>
#include <QString>

namespace tarvik {

class TarvikMainWindow;

// The share of light pixels of an image scaled (fast, ignoring the aspect)
// to 120 x 80: grey (11 r + 16 g + 5 b) / 32 above 200. 0 for a null image.
double tarvikLightPixelShare(const QImage& image);
// An angle within 1 degree (strictly) of the expected one, across the seam.
bool tarvikLookAngleMatches(double angle, double expected);

bool tarvikRunGuiLookCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder);

} // namespace tarvik
