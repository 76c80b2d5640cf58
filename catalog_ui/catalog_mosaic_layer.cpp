/*
 * Turns the raster tiles of a Catalog run into one mosaic in the scene and, on request, into a
 * raster layer. Tile files are first read into MosaicGrid form and then take the same path as
 * tiles already in memory: merge, value range, the scene's terrain or canopy grid, then the layer
 * record with its coloured preview. The kind, read from the layer name, decides which scene grid
 * is replaced and how the layer is scaled, coloured and labelled. Cells without data are a marker
 * value in a tile read from file, and NaN with a zero flag in the scene's grids and the record.
 */
#include "catalog_ui/catalog_mosaic_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "scene/layer_file_io.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

constexpr int kHeightRamp = 14;   // blue, cyan, yellow, red
constexpr int kGreyRamp = 2;      // black to white
// Marker that readTile writes into cells without data; it is also stored as the tile's no_data, so
// that is_valid can recognise them.
constexpr float kNoData = -9999.0f;

// Starts inverted, so that the first valid cell sets both ends. A grid with no valid cell keeps
// low at +infinity and high at -infinity, which callers receive as it is.
struct ValueRange {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
};

ValueRange validRange(const MosaicGrid& grid)
{
    ValueRange r;
    for (float v : grid.values)
        if (grid.is_valid(v)) {
            r.low = std::min(r.low, static_cast<double>(v));
            r.high = std::max(r.high, static_cast<double>(v));
        }
    return r;
}

// The file's separate validity mask is folded into the values, since MosaicGrid has no mask of its
// own. Returns false, with the tile untouched, when the file cannot be read.
bool readTile(const QString& path, bool terrain, const QtSceneModel& scene, MosaicGrid& tile)
{
    SurfaceGrid surface;
    if (!tarvikReadGeoTiffSurface(path, terrain, scene, surface))
        return false;
    tile.origin_x = surface.originX;
    tile.origin_y = surface.originY;
    tile.cell_size = surface.cellSize;
    tile.columns = static_cast<std::uint64_t>(surface.cols);
    tile.rows = static_cast<std::uint64_t>(surface.rows);
    tile.no_data = kNoData;
    // Every cell starts as no data and just the flagged ones are copied over, so a masked cell
    // never brings its stored number into the merge. A cell beyond the end of the mask counts as
    // masked.
    tile.values.assign(surface.values.size(), kNoData);
    for (std::size_t i = 0; i < surface.values.size(); ++i)
        if (i < surface.valid.size() && surface.valid[i] != 0)
            tile.values[i] = surface.values[i];
    return true;
}

// A template because the scene's terrain grid and HeightGrid share these member names but not a
// type. Members not set here keep what `out` held before. NaN in masked cells keeps the marker
// value from being taken for a height.
template <typename Grid>
void fillGrid(Grid& out, const MosaicGrid& grid, const ValueRange& range)
{
    out.cols = static_cast<std::int32_t>(grid.columns);
    out.rows = static_cast<std::int32_t>(grid.rows);
    out.origin_x = static_cast<float>(grid.origin_x);
    out.origin_y = static_cast<float>(grid.origin_y);
    out.cell_size = static_cast<float>(grid.cell_size);
    out.min_value = static_cast<float>(range.low);
    out.max_value = static_cast<float>(range.high);
    out.values.resize(grid.values.size());
    out.valid.resize(grid.values.size());
    for (std::size_t i = 0; i < grid.values.size(); ++i) {
        const bool ok = grid.is_valid(grid.values[i]);
        out.values[i] = ok ? grid.values[i] : std::numeric_limits<float>::quiet_NaN();
        out.valid[i] = ok ? 1 : 0;
    }
}

} // namespace

// DTM is tested first, so a name holding both words counts as Terrain. Case does not matter, and a
// name with neither word falls to Analysis.
CatalogMosaicKind tarvikCatalogMosaicKind(const QString& layerName)
{
    if (layerName.contains(QLatin1String("DTM"), Qt::CaseInsensitive))
        return CatalogMosaicKind::Terrain;
    if (layerName.contains(QLatin1String("CHM"), Qt::CaseInsensitive))
        return CatalogMosaicKind::CanopyHeight;
    return CatalogMosaicKind::Analysis;
}

// Makes the uncoloured picture that palettes are later applied to: the grey level carries the
// value and alpha tells data from no data.
QImage tarvikCatalogMosaicGreyImage(const MosaicGrid& grid, CatalogMosaicKind kind)
{
    const int cols = static_cast<int>(grid.columns);
    const int rows = static_cast<int>(grid.rows);
    QImage image(cols, rows, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // For canopy heights a lowest value of -0.4 puts the dark end of the ramp at 0, while a lowest
    // value of 2 leaves it at 2. The other kinds start at their lowest value.
    const ValueRange range = validRange(grid);
    // Canopy heights below the ground are noise; the ramp starts at the ground.
    const double low = kind == CatalogMosaicKind::CanopyHeight && !(range.low > 0.0) ? 0.0 : range.low;
    // Keeps the divisor above zero on a flat grid: with every cell at 200 the ramp runs from 200
    // to 200 + 1e-9 and all cells come out black.
    const double high = std::max(range.high, low + 1e-9);
    for (int row = 0; row < rows; ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(rows - 1 - row));
        for (int col = 0; col < cols; ++col) {
            const float v = grid.values[static_cast<std::size_t>(row) * grid.columns + static_cast<std::size_t>(col)];
            // Skipped cells keep the transparent fill, so layers below show through the holes.
            if (!grid.is_valid(v))
                continue;
            // With a range of 200 to 300, a value of 250 gives 127.5 and rounds to 128. The clamp
            // turns canopy values below 0 black instead of giving a negative grey.
            const int grey = static_cast<int>(std::llround(255.0 * std::clamp((v - low) / (high - low), 0.0, 1.0)));
            line[col] = qRgba(grey, grey, grey, 255);
        }
    }
    return image;
}

// Builds the record without touching the scene, which may be null; terrain then keeps its values
// in the frame of the grid. The preview is still grey here, and the caller colours it.
RasterLayerRecord tarvikCatalogMosaicLayer(const QString& name, const MosaicGrid& grid, const QtSceneModel* scene)
{
    const CatalogMosaicKind kind = tarvikCatalogMosaicKind(name);
    const ValueRange range = validRange(grid);
    RasterLayerRecord record;
    record.name = name;
    record.minX = grid.origin_x;
    record.minY = grid.origin_y;
    // The origin is the outer corner of the first cell, so the extent spans whole cells: 500
    // columns of 2 m from x = 1000 end at 2000.
    record.maxX = grid.origin_x + static_cast<double>(grid.columns) * grid.cell_size;
    record.maxY = grid.origin_y + static_cast<double>(grid.rows) * grid.cell_size;
    record.hasExtent = true;
    record.sourceImage = tarvikCatalogMosaicGreyImage(grid, kind);
    record.image = record.sourceImage;
    record.visible = true;
    record.valueMin = range.low;
    record.valueMax = range.high;
    record.gridFlag = true;
    record.gridSize = {static_cast<std::int32_t>(grid.columns), static_cast<std::int32_t>(grid.rows)};
    record.gridValues.resize(grid.values.size());
    record.gridValid.resize(grid.values.size());
    for (std::size_t i = 0; i < grid.values.size(); ++i) {
        const bool ok = grid.is_valid(grid.values[i]);
        record.gridValues[i] = ok ? grid.values[i] : std::numeric_limits<float>::quiet_NaN();
        record.gridValid[i] = ok ? 1 : 0;
    }
    record.lowPercent = 2.0;
    record.highPercent = 98.0;
    record.scalar = true;
    record.legendValid = true;
    switch (kind) {
    case CatalogMosaicKind::Terrain:
        record.role = QStringLiteral("Terrain");
        record.palette = kHeightRamp;
        record.bandDescription = QStringLiteral("Elevation (m)");
        if (scene && scene->worldOffsetValid) {
            // The legend speaks in elevations, not in the local display frame.
            const double s = std::fabs(scene->scale) < 1e-15 ? 1.0 : scene->scale;
            // Undoes the display transform, display = (elevation + shiftZ) * scale. With shiftZ
            // -200 and scale 2, a lowest cell of 30 gives 30 / 2 + 200 = 215 m. A scale of
            // practically zero counts as 1, which avoids dividing by it.
            record.valueMin = range.low / s - scene->shiftZ;
            record.valueMax = range.high / s - scene->shiftZ;
            // The cells stay in the display frame; say so, as every terrain
            // layer does, so that readers of the values convert them back.
            record.displayFrame = true;
            record.displayShiftZ = scene->shiftZ;
            record.displayScale = scene->scale;
        }
        break;
    case CatalogMosaicKind::CanopyHeight:
        record.role = QStringLiteral("CHM");
        record.palette = kHeightRamp;
        record.bandDescription = QStringLiteral("Canopy height (m)");
        // Holds the legend to the same floor as the grey ramp, so that its low end matches the
        // darkest colour.
        record.valueMin = std::max(range.low, 0.0);
        break;
    case CatalogMosaicKind::Analysis:
        record.role = QStringLiteral("Analysis");
        // Terrain-analysis products lie on the terrain in 3D, as the tools' own layers do.
        record.drape = true;
        record.bandDescription = name;
        record.palette = name.contains(QLatin1String("Hillshade"), Qt::CaseInsensitive) ? kGreyRamp : kHeightRamp;
        break;
    }
    return record;
}

void tarvikShowCatalogMosaicLayer(TarvikMainWindow& window, const QString& layerName, const QStringList& tilePaths,
                                  bool addAsLayer)
{
    if (tilePaths.isEmpty())
        return;
    QtSceneModel& scene = *window.sceneModel;
    const CatalogMosaicKind kind = tarvikCatalogMosaicKind(layerName);
    std::vector<MosaicGrid> tiles(static_cast<std::size_t>(tilePaths.size()));
    // One unreadable tile ends the call before anything is shown, so the scene keeps its former
    // grid and layer rather than getting a mosaic with a hole.
    for (int i = 0; i < tilePaths.size(); ++i)
        if (!readTile(tilePaths[i], kind == CatalogMosaicKind::Terrain, scene, tiles[static_cast<std::size_t>(i)]))
            return;
    // Calls the overload for tiles in memory. The record it adds has no path yet, which is how the
    // loop below recognises it.
    tarvikShowCatalogMosaicLayer(window, layerName, tiles, addAsLayer);
    // A layer drawn from one merged file is that file: a project saved now
    // lists it and brings it back on reopening.
    if (addAsLayer && tilePaths.size() == 1)
        for (RasterLayerRecord& layer : scene.rasters)
            if (layer.name == layerName && layer.path.isEmpty())
                layer.path = tilePaths.front();
}

// The scene's DTM or CHM is replaced even when no layer is wanted; for an Analysis product without
// a layer nothing changes. If the tiles cannot be merged, the scene stays as it was.
void tarvikShowCatalogMosaicLayer(TarvikMainWindow& window, const QString& layerName,
                                  const std::vector<MosaicGrid>& tiles, bool addAsLayer)
{
    if (tiles.empty())
        return;
    QtSceneModel& scene = *window.sceneModel;
    const CatalogMosaicKind kind = tarvikCatalogMosaicKind(layerName);
    MosaicGrid merged;
    std::string error;
    if (!mosaic_raster_tiles(tiles, merged, error))
        return;

    const ValueRange range = validRange(merged);
    if (kind == CatalogMosaicKind::Terrain) {
        fillGrid(scene.dtm, merged, range);
    } else if (kind == CatalogMosaicKind::CanopyHeight) {
        // Filled as a fresh object and then moved in, so nothing of the earlier CHM survives,
        // whereas the DTM above is overwritten in place.
        HeightGrid chm;
        fillGrid(chm, merged, range);
        chm.method = "Catalog mosaic";
        scene.chm = std::move(chm);
    }
    if (!addAsLayer)
        return;
    RasterLayerRecord record = tarvikCatalogMosaicLayer(layerName, merged, &scene);
    // Colours a copy: sourceImage stays grey, so another palette can be applied later without
    // reading the cells again.
    record.image = tarvikRecolorPreview(record.sourceImage, record.palette, false);
    // Drops each layer of this name before adding the new one, so a repeated run replaces its
    // layer instead of stacking a second. The new layer goes to the end of the list, and the tree
    // and views are refreshed once the list is complete.
    std::erase_if(scene.rasters, [&](const RasterLayerRecord& r) { return r.name == layerName; });
    scene.rasters.push_back(std::move(record));
    window.refreshLayerTree();
    window.refreshViews(4);
}

} // namespace tarvik
