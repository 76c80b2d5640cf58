#pragma once
// The "--flight-corridor-check" self-check: a flight through a streamed tile
// collection, the 3D view grabbed at a quarter, half and three quarters of the
// path with the overview display and with the points along the path read
// before the flight.

#include <QPointF>
#include <QRectF>
#include <QString>

#include <vector>

class QImage;

namespace tarvik {

class TarvikMainWindow;

// The share (percent) of the samples of every third row and column of the
// lower two thirds of the image whose colour differs from the pixel near the
// top-right corner by more than 30 (sum over the three channels).
double tarvikLowerViewCoverage(const QImage& image);

// The check's flight path over tiles of these extents (scene frame): a
// straight line through the centre of the middle tile along the longer side
// of the collection, from its one edge to the other, so that a quarter, half
// and three quarters of the path lie over the tiles whatever their layout.
std::vector<QPointF> tarvikFlightCheckPath(const std::vector<QRectF>& extents);

bool tarvikRunFlightCorridorCheck(TarvikMainWindow& window, const QString& tileFolder, const QString& outputFolder);

} // namespace tarvik
