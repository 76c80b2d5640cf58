#pragma once
// The "--quickclip-show-check" self-check: the middle quarter of one file's
// resident points clipped as a user does it, then whether the product shown
// alone keeps the 3D scene frame and draws on its own, with the times of the
// steps a user sees; "clip_show_check.txt".

#include <QImage>
#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Pixels whose channel differences add up to more than 30; 0 when either
// image is null or the sizes differ.
long long tarvikClipShowChangedPixels(const QImage& a, const QImage& b);

bool tarvikRunQuickClipShowCheck(TarvikMainWindow& window, const QString& sourceFile, const QString& outputFolder);

} // namespace tarvik
