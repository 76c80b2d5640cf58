#pragma once
// The pictures a built-in check keeps beside its result file.

#include <QImage>
#include <QString>

namespace tarvik {

// Saves `image` as PNG at `path`, replacing an earlier file only once the new
// one is complete; false (and a log line) when it could not.
bool tarvikCheckSaveImage(const QImage& image, const QString& path);

} // namespace tarvik
