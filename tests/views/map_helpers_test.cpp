// The 2D map's small helpers: grid steps, coordinate texts, EPSG texts, point
// transformation, pen styles, alpha scaling and the forester figure.

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

#include "views/map_helpers.h"

namespace tarvik {
namespace {

TEST(MapHelpers, NiceStep)
{
    // A step is rounded up to the next 1, 2 or 5 times a power of ten: 0.37 gives 0.5, 2.1 gives 5
    // and 1234 gives 2000. A value already on such a step stays. Zero, negative and non-finite
    // values give 1, so a caller always gets a usable step.
    const struct {
        double raw, step;
    } cases[] = {{0.37, 0.5}, {7, 10}, {0, 1}, {-4, 1}, {NAN, 1}, {INFINITY, 1}, {1, 1}, {2, 2}, {2.1, 5},
                 {0.001, 0.001}, {1234, 2000}};
    for (const auto& c : cases)
        EXPECT_NEAR(tarvikNiceStep(c.raw), c.step, c.step * 1e-12) << c.raw;
}

TEST(MapHelpers, CoordinateTexts)
{
    // The sign becomes the letter, and the last argument chooses N/S when true and E/W when false.
    // For 45.5125 the fraction is 30.75 minutes, which is 30 minutes and 45.0 seconds.
    EXPECT_EQ(tarvikDmsText(-45.5125, 1, true), QStringLiteral("45°30′45.0″S"));
    EXPECT_EQ(tarvikDmsText(8.05, 0, false), QStringLiteral("8°03′0″E"));
    EXPECT_EQ(tarvikDmsText(-0.5, 2, false), QStringLiteral("0°30′0.00″W"));
    EXPECT_EQ(tarvikCoordinateText(12.3456, 2, false), QStringLiteral("12.35E"));
    EXPECT_EQ(tarvikCoordinateText(-12.3456, 1, false), QStringLiteral("12.3W"));
    EXPECT_EQ(tarvikCoordinateText(60.0, 0, true), QStringLiteral("60N"));
    EXPECT_EQ(tarvikCoordinateText(-1.25, 3, true), QStringLiteral("1.250S"));
}

TEST(MapHelpers, EpsgText)
{
    // Only the EPSG form is normalised, in letter case and in the spaces around the colon. Other
    // text is just trimmed.
    EXPECT_EQ(tarvikParseEpsgText(QStringLiteral("  epsg : 32633")), QStringLiteral("EPSG:32633"));
    EXPECT_EQ(tarvikParseEpsgText(QStringLiteral("EPSG:3067 ")), QStringLiteral("EPSG:3067"));
    EXPECT_EQ(tarvikParseEpsgText(QStringLiteral("WGS84")), QStringLiteral("WGS84"));
    EXPECT_EQ(tarvikParseEpsgText(QStringLiteral("  WGS84  ")), QStringLiteral("WGS84"));
}

TEST(MapHelpers, TransformPoint)
{
    // Longitude 15 is the central meridian of UTM zone 33, where the easting is 500000 by
    // definition, and the equator has northing 0. The expected values are therefore exact.
    double x = 15, y = 0;
    ASSERT_TRUE(tarvikTransformPoint(QStringLiteral("EPSG:4326"), QStringLiteral("EPSG:32633"), x, y));
    EXPECT_NEAR(x, 500000, 1e-6);
    EXPECT_NEAR(y, 0, 1e-6);

    // Longitude first, and back again.
    x = 24.95;
    y = 60.17;
    ASSERT_TRUE(tarvikTransformPoint(QStringLiteral("EPSG:4326"), QStringLiteral("EPSG:3067"), x, y));
    EXPECT_GT(x, 300000);
    EXPECT_GT(y, 6600000);
    // x and y are changed in place, so this call starts from the result of the one before and must
    // return to the first point.
    ASSERT_TRUE(tarvikTransformPoint(QStringLiteral("EPSG:3067"), QStringLiteral("EPSG:4326"), x, y));
    EXPECT_NEAR(x, 24.95, 1e-8);
    EXPECT_NEAR(y, 60.17, 1e-8);

    // Failures leave the point alone; a file name or URL is not followed.
    const struct {
        const char *from, *to;
    } failures[] = {{"not a crs", "EPSG:4326"},
                    {"EPSG:4326", ""},
                    {"/etc/hostname", "EPSG:4326"},
                    {"https://127.0.0.1:9/crs.wkt", "EPSG:4326"}};
    for (const auto& f : failures) {
        // The point is set again for each case, so one failure that changed it could not affect
        // the next.
        x = 1.5;
        y = 2.5;
        EXPECT_FALSE(tarvikTransformPoint(QString::fromLatin1(f.from), QString::fromLatin1(f.to), x, y)) << f.from;
        EXPECT_EQ(x, 1.5);
        EXPECT_EQ(y, 2.5);
    }
}

TEST(MapHelpers, PenStyleAlphaAndFigure)
{
    EXPECT_EQ(tarvikPenStyleForIndex(0), Qt::SolidLine);
    EXPECT_EQ(tarvikPenStyleForIndex(1), Qt::DashLine);
    EXPECT_EQ(tarvikPenStyleForIndex(2), Qt::DotLine);
    EXPECT_EQ(tarvikPenStyleForIndex(3), Qt::DashDotLine);
    // An index outside the list falls back to a solid line. It does not wrap around: 7 modulo 4
    // would give the dash-dot style.
    EXPECT_EQ(tarvikPenStyleForIndex(7), Qt::SolidLine);
    EXPECT_EQ(tarvikPenStyleForIndex(-1), Qt::SolidLine);

    // The factor is held between 0 and 1: 200 * 0.5 gives 100, 3.0 leaves 200 as it is and -1.0
    // gives 0. The colour itself is untouched.
    EXPECT_EQ(tarvikScaledAlpha(QColor(10, 20, 30, 200), 0.5).alpha(), 100);
    EXPECT_EQ(tarvikScaledAlpha(QColor(10, 20, 30, 200), 3.0).alpha(), 200);
    EXPECT_EQ(tarvikScaledAlpha(QColor(10, 20, 30, 200), -1.0).alpha(), 0);
    EXPECT_EQ(tarvikScaledAlpha(QColor(10, 20, 30, 200), 0.5).red(), 10);

    const QPixmap figure = tarvikForesterPixmap(44);
    EXPECT_EQ(figure.deviceIndependentSize(), QSizeF(27, 44));
    // A height of 4 is raised to 16, so the figure has a smallest size.
    EXPECT_EQ(tarvikForesterPixmap(4).deviceIndependentSize(), QSizeF(9, 16));
    // Drawn on a clear background: the corner stays empty, the hard hat is orange.
    const QImage image = figure.toImage();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // The row is a fraction of the image height, not a fixed pixel, so it still meets the hat when
    // the pixmap has more device pixels than its nominal 44.
    const QColor hat = image.pixelColor(image.width() / 2, static_cast<int>(image.height() * 4.0 / 42.0));
    EXPECT_EQ(hat.alpha(), 255);
    EXPECT_GT(hat.red(), 200);
    EXPECT_LT(hat.blue(), 80);
}

} // namespace
} // namespace tarvik
