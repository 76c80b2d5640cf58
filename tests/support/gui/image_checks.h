#pragma once
// Pixel checks on pictures the views drew (QWidget::grab or a frame buffer).

#include <QColor>
#include <QImage>

namespace tarvik::test {

// The pixels whose colour is exactly `colour` (alpha ignored).
inline int countPixelsOfColour(const QImage& image, const QColor& colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xffffffu) == (colour.rgb() & 0xffffffu) ? 1 : 0;
    return n;
}

} // namespace tarvik::test
