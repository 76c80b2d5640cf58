/*
 * Recolours a preview in two passes: the first finds the darkest and brightest visible grey, the
 * second replaces each visible pixel through a 256-entry colour table built in between.
 */
#include "scene/raster_recolor.h"

#include <QColor>

#include <algorithm>

#include "scene/display_colors.h"

namespace tarvik {

QImage tarvikRecolorPreview(const QImage& image, int palette, bool reverse)
{
    if (palette < 0 || image.isNull())
        return image;
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    // Started the wrong way round, so low > high survives only when no pixel is visible.
    int low = 255;
    int high = 0;
    for (int y = 0; y < out.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(out.constScanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            // A transparent pixel's hidden colour, often black, would otherwise drag low down to
            // 0.
            if (qAlpha(line[x]) == 0)
                continue;
            const int grey = qGray(line[x]);
            low = std::min(low, grey);
            high = std::max(high, grey);
        }
    }
    if (low > high)
        return out; // nothing visible
    const double range = std::max(high - low, 1);
    // One colour per grey level rather than one ramp lookup per pixel.
    QRgb table[256];
    for (int g = 0; g < 256; ++g) {
        // With greys from 50 to 150, grey 100 gives 0.5; an image of one grey gives 0.
        const double t = std::clamp((g - low) / range, 0.0, 1.0);
        table[g] = tarvikRampColor(t, palette, reverse).rgb();
    }
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const int alpha = qAlpha(line[x]);
            if (alpha == 0)
                continue;
            const QRgb c = table[qGray(line[x])];
            line[x] = qRgba(qRed(c), qGreen(c), qBlue(c), alpha);
        }
    }
    return out;
}

} // namespace tarvik
