/*
 * Turns the stored grid of a raster layer into its display image and describes the layer for a
 * panel. The image is made in two stages, a grey stretch of the values and then its recolouring,
 * and both are kept in the record together with the legend limits. The histogram later counts the
 * grey stage when there is one. The information text and the pyramids work on the raster file
 * through GDAL instead, opening it for each call and closing it on every return path.
 */
#include "properties/raster_display.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPixmap>

#include <gdal.h>
#include <gdal_priv.h>

#include "runtime/gdal_registration.h"
#include "scene/display_colors.h"
#include "scene/layer_records.h"
#include "scene/layer_sources.h"
#include "scene/raster_product_layers.h"
#include "scene/raster_recolor.h"
#include "window/window_rules.h"

namespace tarvik {
namespace {

struct GdalClose {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, GdalClose>;

DatasetPtr openRaster(const QString& path)
{
    // Drivers have to be registered before GDAL can open anything. The result is null when the
    // file cannot be opened, so callers test it; the quieting object here lasts only until this
    // function returns.
    ensure_gdal_registered();
    const QuietGdalErrors quiet;
    return DatasetPtr(static_cast<GDALDataset*>(
        GDALOpenEx(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
}

QString general(double value, int digits)
{
    // The C locale keeps a decimal point whatever the user's regional settings are.
    return QLocale::c().toString(value, 'g', digits);
}

// The record's own units to the display frame its values are stored in.
double toFrame(const RasterLayerRecord& record, double value)
{
    return record.displayFrame ? (value + record.displayShiftZ) * record.displayScale : value;
}

// Undoes toFrame: with shift -100 and scale 2, the value 150 is stored as 100, and 100 / 2 + 100
// gives 150 again. A scale of practically zero is replaced by 1 so that the division stays finite.
double fromFrame(const RasterLayerRecord& record, double value)
{
    if (!record.displayFrame)
        return value;
    const double scale = std::fabs(record.displayScale) <= 1e-15 ? 1.0 : record.displayScale;
    return value / scale - record.displayShiftZ;
}

} // namespace

// Returns false before changing the record when the grid is empty or has no usable cell, so an
// earlier image and legend stay as they were.
bool tarvikRasterDisplayImage(RasterLayerRecord& record)
{
    const int columns = record.gridSize[0];
    const int rows = record.gridSize[1];
    if (columns <= 0 || rows <= 0 || record.gridValues.empty())
        return false;
    // The index is checked against the value count because the grid size may promise more cells
    // than are stored. Cells beyond the end of the validity mask count as valid, so an empty mask
    // accepts every finite value.
    const auto usable = [&record](std::size_t i) {
        return i < record.gridValues.size() && std::isfinite(record.gridValues[i]) &&
               (i >= record.gridValid.size() || record.gridValid[i] != 0);
    };
    std::vector<float> values;
    values.reserve(record.gridValues.size());
    for (std::size_t i = 0; i < record.gridValues.size(); ++i)
        if (usable(i))
            values.push_back(record.gridValues[i]);
    if (values.empty())
        return false;
    const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
    const double min = *minIt;
    const double max = *maxIt;
    double lo = min;
    double hi = max;
    // Each mode only chooses the limits lo and hi; a mode outside 1 to 3 keeps the full value
    // range. User limits are in the record's own units and must be converted, as the grid holds
    // display-frame values.
    if (record.stretchMode == 1) {
        lo = tarvikPercentile(values, record.lowPercent);
        hi = tarvikPercentile(values, record.highPercent);
    } else if (record.stretchMode == 2) {
        const auto [mean, sd] = tarvikMeanAndStdDev(values);
        lo = mean - record.stdDevs * sd;
        hi = mean + record.stdDevs * sd;
    } else if (record.stretchMode == 3) {
        lo = toFrame(record, record.userMin);
        hi = toFrame(record, record.userMax);
    }
    // Written as a negation so that NaN limits are caught too. User limits of 10 and 5, or equal
    // percentiles, fall back to the full range.
    if (!(lo < hi)) {
        lo = min;
        hi = max;
    }

    QImage grey(columns, rows, QImage::Format_ARGB32);
    grey.fill(Qt::transparent);
    // In a raster of one constant value lo equals hi even after the fallback; the tiny minimum
    // avoids dividing zero by zero.
    const double range = std::max(hi - lo, 1e-12);
    for (int r = 0; r < rows; ++r) {
        auto* line = reinterpret_cast<QRgb*>(grey.scanLine(rows - 1 - r));
        for (int c = 0; c < columns; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                                  static_cast<std::size_t>(c);
            // Skipped cells keep the transparent fill, and the histogram leaves them out by their
            // zero alpha.
            if (!usable(i))
                continue;
            // Without a histogram table, equalisation draws linearly.
            const double u = tarvikContrastTransfer((record.gridValues[i] - lo) / range, record.contrast, nullptr);
            const int g = static_cast<int>(std::lround(u * 255.0));
            line[c] = qRgba(g, g, g, 255);
        }
    }
    record.sourceImage = grey;
    record.image = tarvikRecolorPreview(grey, record.palette, record.reverse);
    // The legend shows the limits actually used, after any fallback, converted back to the
    // record's own units.
    record.valueMin = fromFrame(record, lo);
    record.valueMax = fromFrame(record, hi);
    record.legendValid = true;
    return true;
}

void tarvikDrawRasterHistogram(const RasterLayerRecord& record, QLabel* label)
{
    constexpr int kWidth = 300;
    constexpr int kHeight = 76;
    // The grey image is preferred because its brightness follows the stretched values; a palette
    // would distort the distribution.
    const QImage& source = record.sourceImage.isNull() ? record.image : record.sourceImage;
    std::array<int, 64> counts{};
    int counted = 0;
    if (!source.isNull()) {
        const QImage image = source.convertToFormat(QImage::Format_ARGB32);
        // Large images are sampled, not read in full: a width of 2048 gives step 4 and 512 samples
        // per line. Integer division keeps step 1 up to a width of 1023.
        const int stepX = std::max(1, image.width() / 512);
        const int stepY = std::max(1, image.height() / 512);
        for (int y = 0; y < image.height(); y += stepY) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); x += stepX) {
                const QRgb p = line[x];
                if (qAlpha(p) == 0)
                    continue;
                // The weights add up to 32, so shifting by 5 would give a brightness of 0 to 255
                // and two more bits reduce it to 64 bins. Grey 200 gives 6400 >> 7 = 50, and white
                // gives 63.
                ++counts[static_cast<std::size_t>(((11 * qRed(p) + 16 * qGreen(p) + 5 * qBlue(p)) >> 7) & 63)];
                ++counted;
            }
        }
    }
    if (counted == 0) {
        label->setPixmap(QPixmap());
        label->setText(QStringLiteral("No numeric preview available"));
        return;
    }
    QPixmap picture(kWidth, kHeight);
    picture.fill(QColor(28, 31, 35));
    QPainter painter(&picture);
    painter.setPen(QColor(95, 105, 115));
    painter.drawRect(0, 0, kWidth - 1, kHeight - 1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(90, 170, 215));
    const int largest = std::max(1, *std::max_element(counts.begin(), counts.end()));
    // With a width of 300 the bars are 3 pixels wide and start at j * 300 / 64, so the last covers
    // 295 to 297, inside the frame. The tallest bar is 68 pixels, leaving 4 free above and below.
    const int barWidth = kWidth < 192 ? 1 : kWidth / 64 - 1;
    for (int j = 0; j < 64; ++j) {
        const int height = (kHeight - 8) * counts[static_cast<std::size_t>(j)] / largest;
        painter.drawRect(j * kWidth / 64, kHeight - 4 - height, barWidth, height);
    }
    painter.end();
    label->setPixmap(picture);
}

QString tarvikRasterInformationText(const RasterLayerRecord& record, double scale, double shiftX, double shiftY)
{
    const auto sourceX = [&](double local) { return tarvikSourceCoordinate(local, scale, shiftX); };
    const auto sourceY = [&](double local) { return tarvikSourceCoordinate(local, scale, shiftY); };
    QString size = QStringLiteral("In-memory preview");
    QString bands = QStringLiteral("Unknown");
    QString type = QStringLiteral("Unknown");
    QString pixel = QStringLiteral("Unknown");
    QString noData = QStringLiteral("Not set");
    const QString extent = QStringLiteral("%1, %2  to  %3, %4")
                               .arg(QLocale::c().toString(sourceX(record.minX), 'f', 3),
                                    QLocale::c().toString(sourceY(record.minY), 'f', 3),
                                    QLocale::c().toString(sourceX(record.maxX), 'f', 3),
                                    QLocale::c().toString(sourceY(record.maxY), 'f', 3));
    QString crs = record.hasExtent ? QStringLiteral("Georeferenced") : QStringLiteral("Undefined");
    if (!record.path.isEmpty()) {
        // When the file does not open, the texts set above remain, so the panel still shows the
        // extent and the georeferencing state from the record.
        if (const DatasetPtr dataset = openRaster(record.path)) {
            size = QStringLiteral("%1 x %2").arg(dataset->GetRasterXSize()).arg(dataset->GetRasterYSize());
            bands = QString::number(dataset->GetRasterCount());
            if (dataset->GetRasterCount() > 0) {
                GDALRasterBand* band = dataset->GetRasterBand(1);
                type = QString::fromLatin1(GDALGetDataTypeName(band->GetRasterDataType()));
                int hasNoData = 0;
                const double value = band->GetNoDataValue(&hasNoData);
                if (hasNoData)
                    noData = general(value, 12);
            }
            std::array<double, 6> transform{};
            // The absolute value is needed because the row step, transform[5], is negative in a
            // north-up raster.
            if (dataset->GetGeoTransform(transform.data()) == CE_None)
                pixel = QStringLiteral("%1 x %2").arg(general(std::fabs(transform[1]), 10),
                                                      general(std::fabs(transform[5]), 10));
            const QString projection = QString::fromUtf8(dataset->GetProjectionRef());
            // The projection text can be very long, so it is cut to 180 characters. Escaping
            // happens afterwards, so the cut cannot split an escaped character.
            if (!projection.isEmpty())
                crs = projection.left(180);
        }
    }
    return QStringLiteral("<b>Raster information</b><br>Size: %1 &nbsp; Bands: %2 &nbsp; Type: %3<br>Pixel size: %4 "
                          "&nbsp; NoData: %5<br>Extent: %6<br>CRS: %7")
        .arg(size, bands, type, pixel, noData, extent, crs.toHtmlEscaped());
}

bool tarvikBuildRasterPyramids(const QString& path, QString& error)
{
    const DatasetPtr dataset = openRaster(path);
    // Quiets GDAL again for the overview build, since the object inside openRaster is already
    // gone.
    const QuietGdalErrors quiet;
    if (!dataset) {
        error = QStringLiteral("Could not open the raster.");
        return false;
    }
    // Each level is a reduction factor: a raster 1024 pixels wide gets overviews of 512, 256, 128,
    // 64 and 32. The count passed below must match this array, and the 0 after it selects all
    // bands.
    const int levels[] = {2, 4, 8, 16, 32};
    if (dataset->BuildOverviews("AVERAGE", 5, levels, 0, nullptr, nullptr, nullptr) != CE_None) {
        error = QStringLiteral("GDAL could not build the pyramids.");
        return false;
    }
    return true;
}

} // namespace tarvik
