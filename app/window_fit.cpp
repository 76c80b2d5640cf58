/*
 * Works out a window rectangle from two given ones without touching a window or keeping state. A
 * usable request is shrunk and pushed inside a margin; otherwise a centred default is returned.
 */
#include "app/window_fit.h"

#include <algorithm>

namespace tarvik {

QRect tarvikFitWindowToScreen(const QRect& available, const QRect& requested)
{
    if (!available.isValid())
        return requested;

    // For 1920 by 1040 the margin is 1040 / 24 = 43, inside the limits of 16 and 48.
    const int margin = std::clamp(std::min(available.width(), available.height()) / 24, 16, 48);
    QRect inner = available.adjusted(margin, margin, -margin, -margin);
    if (!inner.isValid())
        inner = available;

    int width = static_cast<int>(available.width() * 0.88);
    width = std::min(std::max(width, 640), inner.width());
    int height = static_cast<int>(available.height() * 0.86);
    height = std::min(std::max(height, 480), inner.height());

    // A request that fills the screen is a maximised window's rectangle
    // remembered as a normal one; restoring it would hide the frame edges.
    const bool screenSized = requested.isValid() && (requested.width() >= available.width() - 8 ||
                                                     requested.height() >= available.height() - 8);
    if (requested.isValid() && !screenSized && requested.intersects(available)) {
        const QRect overlap = requested.intersected(available);
        // A smaller visible piece would be hard to find or grab, so it counts as off screen.
        if (overlap.width() >= 160 && overlap.height() >= 80) {
            QRect result = requested;
            result.setWidth(std::min(result.width(), inner.width()));
            result.setHeight(std::min(result.height(), inner.height()));
            // QRect::right() is left + width - 1, hence the + 1. The width was capped first, so
            // maxLeft is not left of the inner edge.
            const int maxLeft = inner.right() - result.width() + 1;
            const int maxTop = inner.bottom() - result.height() + 1;
            const int left = result.left() > maxLeft ? maxLeft : std::max(result.left(), inner.left());
            const int top = result.top() > maxTop ? maxTop : std::max(result.top(), inner.top());
            result.moveTo(left, top);
            return result;
        }
    }

    const int centreX = (available.left() + available.right()) / 2;
    const int centreY = (available.top() + available.bottom()) / 2;
    return QRect(centreX - (width - 1) / 2, centreY - (height - 1) / 2, width, height);
}

} // namespace tarvik
