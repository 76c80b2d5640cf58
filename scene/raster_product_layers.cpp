/*
 * Turns DTM and CHM grids into raster layers ready for the scene. Each builder copies the grid and
 * its extent into a record, renders the cells to an image, recolours that image through the
 * layer's palette and sets the legend range. Both renderers share one cell loop and differ in the
 * colour function they hand it. The DTM is drawn over the grid's own minimum and maximum, the CHM
 * over a percentile range that a few outliers hardly move.
 */
#include "scene/raster_product_layers.h"

#include <algorithm>
#include <cmath>

#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"

namespace tarvik {

namespace {

constexpr int kHeightPalette = 14;

// Calls colour once for each drawable cell; the callback gets a finite value and returns a QRgb
// with its own alpha.
template <class Colour>
QImage renderCells(const std::vector<float>& values, const std::vector<std::uint8_t>& mask, int columns, int rows,
                   Colour colour)
{
    if (columns < 1 || rows < 1 || values.empty())
        return {};
    QImage image(columns, rows, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    const std::size_t cols = static_cast<std::size_t>(columns);
    for (int r = 0; r < rows; ++r) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(rows - 1 - r));
        for (int c = 0; c < columns; ++c) {
            // Widened before multiplying, so that a large grid cannot overflow int.
            const std::size_t i = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
            // A NaN cell inside the mask has no colour to give; it stays
            // transparent like a masked one.
            if (i >= mask.size() || mask[i] == 0 || i >= values.size() || !std::isfinite(values[i]))
                continue;
            line[c] = colour(values[i]);
        }
    }
    return image;
}

// Extent and grid copy shared by both builders (the extent in single
// precision, as the grids hold it).
template <class Grid>
void copyGrid(RasterLayerRecord& record, const Grid& grid)
{
    record.gridFlag = true;
    record.gridValues = grid.values;
    record.gridValid = grid.valid;
    record.gridSize = {grid.cols, grid.rows};
    record.minX = grid.origin_x;
    record.minY = grid.origin_y;
    // The extent spans whole cells: 200 columns of 0.5 from an origin of 1000 end at 1100.
    record.maxX = static_cast<float>(grid.cols) * grid.cell_size + grid.origin_x;
    record.maxY = static_cast<float>(grid.rows) * grid.cell_size + grid.origin_y;
    record.hasExtent = true;
}

} // namespace

QImage tarvikRenderTerrainImage(const std::vector<float>& values, const std::vector<std::uint8_t>& mask, int columns,
                                int rows, float low, float high)
{
    // The floor keeps a flat grid from dividing by zero; its cells then get t = 0.
    const float span = std::max(high - low, 1e-9f);
    return renderCells(values, mask, columns, rows, [low, span](float v) {
        const float t = std::clamp((v - low) / span, 0.0f, 1.0f);
        // Three tents centred on d = 1, 2 and 3 make the ramp. Halfway, d = 2 gives red 0.5, green
        // 1 and blue 0.5, so (127, 255, 127); the ends are half-bright blue and half-bright red.
        const float d = 4.0f * t;
        const float red = std::clamp(1.5f - std::fabs(d - 3.0f), 0.0f, 1.0f);
        const float green = std::clamp(1.5f - std::fabs(d - 2.0f), 0.0f, 1.0f);
        const float blue = std::clamp(1.5f - std::fabs(d - 1.0f), 0.0f, 1.0f);
        return qRgba(static_cast<int>(255.0f * red), static_cast<int>(255.0f * green),
                     static_cast<int>(255.0f * blue), 255);
    });
}

QImage tarvikRenderHeightImage(const std::vector<float>& values, const std::vector<std::uint8_t>& mask, int columns,
                               int rows, float low, float high)
{
    const double span = std::max(static_cast<double>(high) - static_cast<double>(low), 1e-9);
    return renderCells(values, mask, columns, rows, [low, span](float v) {
        // Truncated to a grey level: 15 in a range of 0 to 30 gives 127.5 and so 127.
        const double scaled = (static_cast<double>(v) - static_cast<double>(low)) * 255.0 / span;
        const int g = std::clamp(static_cast<int>(scaled), 0, 255);
        return qRgba(g, g, g, 255);
    });
}

float tarvikPercentile(const std::vector<float>& values, double p)
{
    const std::size_t n = values.size();
    if (n == 0)
        return 0.0f;
    p = std::clamp(p, 0.0, 100.0);
    // Rank counted over n - 1 steps: for 4 values and p = 50, 1.5 rounds to 2, the third smallest.
    std::size_t k = static_cast<std::size_t>(std::llround(p / 100.0 * static_cast<double>(n - 1)));
    k = std::min(k, n - 1);
    std::vector<float> copy = values;
    // Puts just the k-th value in its sorted place, which is cheaper than a full sort. NaN has no
    // place in that order, so callers must drop it first, as tarvikRasterValueRange does.
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
    return copy[k];
}

std::pair<double, double> tarvikRasterValueRange(const std::vector<float>& values,
                                                 const std::vector<std::uint8_t>& mask, double lowerPercent,
                                                 double upperPercent, double fallbackLow, double fallbackHigh)
{
    std::vector<float> kept;
    kept.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i < mask.size() && mask[i] == 0)
            continue;
        if (std::isfinite(values[i]))
            kept.push_back(values[i]);
    }
    if (kept.empty())
        return {fallbackLow, fallbackHigh};
    const double lo = tarvikPercentile(kept, lowerPercent);
    const double hi = tarvikPercentile(kept, upperPercent);
    // For the values 1 to 100 at 2 and 98 percent the ranks are 2 and 97, giving 3 and 98. When
    // nearly all cells hold one value the two meet, and the fallback is used.
    if (lo < hi)
        return {lo, hi};
    return {fallbackLow, fallbackHigh};
}

RasterLayerRecord tarvikMakeTerrainLayer(const QString& name, const DTMGrid& grid, const QtSceneModel* scene)
{
    RasterLayerRecord record;
    record.name = name;
    record.role = QStringLiteral("Terrain");
    record.palette = kHeightPalette;
    record.stretchMode = 0;
    copyGrid(record, grid);
    record.sourceImage =
        tarvikRenderTerrainImage(grid.values, grid.valid, grid.cols, grid.rows, grid.min_value, grid.max_value);
    record.image = tarvikRecolorPreview(record.sourceImage, record.palette, false);
    record.terrain = true;
    record.scalar = true;
    record.legendValid = true;
    if (scene) {
        record.displayFrame = scene->worldOffsetValid;
        record.displayShiftZ = scene->shiftZ;
        record.displayScale = scene->scale;
    }
    if (record.displayFrame) {
        const double s = std::fabs(record.displayScale) <= 1e-15 ? 1.0 : record.displayScale;
        // Undoes the load transform, resident = (world + shift) * scale: a grid value of 2 with
        // scale 0.1 and shift -500 reads 520. The image stays in grid values; only the legend is
        // converted.
        record.valueMin = grid.min_value / s - record.displayShiftZ;
        record.valueMax = grid.max_value / s - record.displayShiftZ;
    } else {
        record.valueMin = grid.min_value;
        record.valueMax = grid.max_value;
    }
    // The DTM keeps its source cloud's z unit: feet over a cloud in feet.
    record.bandDescription =
        QStringLiteral("Elevation (%1)").arg(scene ? tarvikSceneElevationUnit(*scene) : QStringLiteral("m"));
    return record;
}

RasterLayerRecord tarvikMakeChmLayer(const QString& name, const HeightGrid& grid)
{
    RasterLayerRecord record;
    record.name = name;
    record.role = QStringLiteral("CHM");
    record.palette = kHeightPalette;
    record.stretchMode = 1;
    record.lowPercent = 2.0;
    record.highPercent = 98.0;
    record.contrast = 0;
    record.isChm = true;
    record.drape = true;
    copyGrid(record, grid);
    // The percentages repeat lowPercent and highPercent above and have to agree with them; the
    // same range feeds the image and the legend.
    const auto [low, high] =
        tarvikRasterValueRange(grid.values, grid.valid, 2.0, 98.0, grid.min_value, grid.max_value);
    record.sourceImage = tarvikRenderHeightImage(grid.values, grid.valid, grid.cols, grid.rows,
                                                 static_cast<float>(low), static_cast<float>(high));
    record.image = tarvikRecolorPreview(record.sourceImage, record.palette, false);
    record.scalar = true;
    record.legendValid = true;
    record.valueMin = low;
    record.valueMax = high;
    record.bandDescription = QStringLiteral("Height");
    return record;
}

} // namespace tarvik
