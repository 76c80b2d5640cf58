#pragma once
// The "--flight-corridor-check" self-check: a flight through a streamed tile
// collection, the 3D view grabbed at a quarter, half and three quarters of the
// path with the overview display and with the points along the path read
// before the flight.

#include <QString>

class QImage;

namespace tarvik {

class TarvikMainWindow;

// The share (percent) of the samples of every third row and column of the
// lower two thirds of the image whose colour differs from the pixel near the
// top-right corner by more than 30 (sum over the three channels).
double tarvikLowerViewCoverage(const QImage& image);

bool tarvikRunFlightCorridorCheck(TarvikMainWindow& window, const QString& tileFolder, const QString& outputFolder);

} // namespace tarvik
