#include <gtest/gtest.h>

#include <QRect>

#include "app/window_fit.h"

namespace tarvik {
namespace {

TEST(WindowFit, KeepsUsableRequestsAndCentresTheRest)
{
    const QRect fullHd(0, 0, 1920, 1040);
    const struct {
        QRect available;
        QRect requested;
        QRect expected;
    } cases[] = {
        {fullHd, QRect(), QRect(115, 73, 1689, 894)},
        {QRect(0, 0, 1280, 720), QRect(), QRect(77, 50, 1126, 619)},
        {fullHd, QRect(0, 0, 800, 600), QRect(43, 43, 800, 600)},
        {fullHd, QRect(100, 100, 800, 600), QRect(100, 100, 800, 600)},
        // Screen-sized requests (within 8 px of the full width or height).
        {fullHd, QRect(0, 0, 1920, 1040), QRect(115, 73, 1689, 894)},
        {fullHd, QRect(200, 0, 1000, 1032), QRect(115, 73, 1689, 894)},
        // Too little of the window on the screen.
        {fullHd, QRect(1770, 100, 800, 600), QRect(115, 73, 1689, 894)},
        {fullHd, QRect(100, 980, 800, 600), QRect(115, 73, 1689, 894)},
        {fullHd, QRect(5000, 5000, 800, 600), QRect(115, 73, 1689, 894)},
        // Pushed back inside the inner area from the right and bottom.
        {fullHd, QRect(1500, 800, 800, 600), QRect(1077, 397, 800, 600)},
        // A second screen to the right, offset origin.
        {QRect(1920, 0, 1280, 720), QRect(), QRect(1997, 50, 1126, 619)},
        // Invalid screen: the request stands.
        {QRect(), QRect(5, 6, 7, 8), QRect(5, 6, 7, 8)},
        // A small screen: the minimum size still fits inside the margins.
        {QRect(0, 0, 600, 400), QRect(), QRect(16, 16, 568, 368)},
    };
    for (const auto& c : cases) {
        const QRect got = tarvikFitWindowToScreen(c.available, c.requested);
        EXPECT_EQ(got, c.expected) << "available " << c.available.x() << "," << c.available.y() << " "
                                   << c.available.width() << "x" << c.available.height() << " requested "
                                   << c.requested.x() << "," << c.requested.y() << " " << c.requested.width()
                                   << "x" << c.requested.height() << " got " << got.x() << "," << got.y() << " "
                                   << got.width() << "x" << got.height();
    }
}

TEST(WindowFit, OversizedRequestIsCutToTheInnerArea)
{
    const QRect got = tarvikFitWindowToScreen(QRect(0, 0, 1280, 720), QRect(10, 10, 1260, 700));
    EXPECT_EQ(got, QRect(30, 30, 1220, 660));
}

} // namespace
} // namespace tarvik
