#pragma once
// The "--stream-tick-check" self-check: a folder of tiles opened as a
// streamed collection; unticking every file empties the 2D map, ticking the
// first again brings back its points alone, drawn inside its outline and
// visible when the map is zoomed to it.

#include <QRect>
#include <QString>

class QImage;

namespace tarvik {

class TarvikMainWindow;

// Saturated pixels unlike the map's dark background inside the rectangle,
// grown by 2 pixels and clipped to the image.
int tarvikCountColouredPixelsInOutline(const QImage& image, const QRectF& outline);

// Writes "stream_tick_check.txt" and two map pictures into `outputFolder`
// (created; also the collection's project folder). True when every line
// passed.
bool tarvikRunStreamTickCheck(TarvikMainWindow& window, const QString& tileFolder, const QString& outputFolder);

} // namespace tarvik
