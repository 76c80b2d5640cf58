/*
 * Stretches the visible greys of a preview over a palette, in one pass that measures their range
 * and one that looks up the ramp for each pixel and keeps its alpha.
 */
#include "scene/recolor_preview.h"

#include <algorithm>
#include <limits>

#include "scene/display_colors.h"

namespace tarvik {

QImage tarvikRecolorPreview(const QImage& image, int palette, bool reverse)
{
    if (image.isNull() || palette < 0)
        return image.copy();
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    // The weights add up to 32, so white stays 255; (100, 200, 50) gives 4550 / 32 = 142. Both
    // passes must use this same grey, or t would no longer fit the measured range.
    const auto grey = [](QRgb c) { return (11 * qRed(c) + 16 * qGreen(c) + 5 * qBlue(c)) / 32; };
    int lo = std::numeric_limits<int>::max();
    int hi = std::numeric_limits<int>::min();
    for (int y = 0; y < out.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(out.constScanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            if (qAlpha(row[x]) == 0)
                continue;
            const int g = grey(row[x]);
            lo = std::min(lo, g);
            hi = std::max(hi, g);
        }
    }
    if (lo > hi)
        return out;
    // Avoids dividing by zero when all greys are equal; greys from 20 to 220 put a 70 at 0.25.
    const double span = hi - lo < 2 ? 1.0 : static_cast<double>(hi - lo);
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const int alpha = qAlpha(row[x]);
            if (alpha == 0)
                continue;
            const double t = std::clamp((grey(row[x]) - lo) / span, 0.0, 1.0);
            const QColor c = tarvikRampColor(t, palette, reverse);
            row[x] = qRgba(c.red(), c.green(), c.blue(), alpha);
        }
    }
    return out;
}

} // namespace tarvik
