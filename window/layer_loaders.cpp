// The three loaders that bring raster, vector and GeoTIFF surface files into
// the scene: Import Data, the project restore, the tools and their product
// recovery all add layers through them and refresh what they leave alone.

#include "window/main_window.h"

#include <QFileInfo>
#include <QMessageBox>

#include "scene/layer_file_io.h"
#include "scene/layer_sources.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "views/map_canvas.h"

namespace tarvik {

namespace {

// A DTM and a CHM hold a read surface in the same fields.
template <typename Grid>
void moveSurfaceInto(Grid& out, SurfaceGrid& grid)
{
    out.cols = grid.cols;
    out.rows = grid.rows;
    out.origin_x = grid.originX;
    out.origin_y = grid.originY;
    out.cell_size = grid.cellSize;
    out.min_value = grid.minValue;
    out.max_value = grid.maxValue;
    out.values = std::move(grid.values);
    out.valid = std::move(grid.valid);
}

} // namespace

bool TarvikMainWindow::addRasterLayer(const QString& path, bool zoom)
{
    RasterLayerRecord record;
    QString error;
    if (!tarvikLoadRasterLayer(path, record, error)) {
        QMessageBox::warning(this, QStringLiteral("Raster"), error);
        return false;
    }
    QtSceneModel& scene = *sceneModel;
    tarvikMoveRasterExtentToLocal(record, scene);
    if (!record.gapIds && !record.imagery && !record.sourceImage.isNull())
        record.image = tarvikRecolorPreview(record.sourceImage, record.palette, false);
    scene.rasters.push_back(std::move(record));
    refreshLayerTree();
    if (zoom && mapCanvas)
        mapCanvas->zoomToData();
    refreshViews(0);
    appendLog(QStringLiteral("Raster imported: ") + QFileInfo(path).fileName());
    markProjectModified(QStringLiteral("raster imported"));
    return true;
}

bool TarvikMainWindow::addVectorLayer(const QString& path, bool zoom)
{
    VectorLayerRecord record;
    QString error;
    if (!tarvikLoadVectorLayer(path, record, error)) {
        QMessageBox::warning(this, QStringLiteral("Vector"), error);
        return false;
    }
    // A file in another CRS (GeoJSON is always WGS 84 longitude/latitude) is
    // drawn in the CRS of the map, or it would land far from the data.
    const QString fileCrs = record.crs;
    record.mapCrs = projectCrsText().trimmed();
    bool reprojected = false;
    if (!tarvikReprojectVectorLayer(record, record.mapCrs, reprojected, error)) {
        QMessageBox::warning(this, QStringLiteral("Vector"), error);
        appendLog(QStringLiteral("Vector layer not added: ") + QFileInfo(path).fileName() + QStringLiteral(": ") + error);
        return false;
    }
    if (reprojected) {
        record.fileCrs = fileCrs;
        appendLog(QStringLiteral("Vector layer %1 reprojected from %2 to %3 for the map")
                      .arg(QFileInfo(path).fileName(), fileCrs, record.crs));
    }
    QtSceneModel& scene = *sceneModel;
    tarvikMoveVectorToLocal(record, scene);
    record.drape = true; // imported vectors lie on the terrain in 3D
    scene.vectors.push_back(std::move(record));
    refreshLayerTree();
    if (zoom && mapCanvas)
        mapCanvas->zoomToData();
    refreshViews(0);
    markProjectModified(QStringLiteral("vector imported"));
    return true;
}

bool TarvikMainWindow::addGeoTiffLayer(const QString& path, const QString& kind)
{
    QtSceneModel& scene = *sceneModel;
    const bool dtm = kind == QLatin1String("DTM");
    SurfaceGrid grid;
    if (!tarvikReadGeoTiffSurface(path, dtm, scene, grid))
        return false;
    if (scene.source_paths.empty() && scene.primary_path.empty())
        scene.surfaceCrs = grid.crs;
    if (dtm) {
        moveSurfaceInto(scene.dtm, grid);
    } else {
        HeightGrid out;
        moveSurfaceInto(out, grid);
        out.method = "Imported GeoTIFF";
        scene.chm = std::move(out);
    }
    return true;
}

void TarvikMainWindow::refreshLayerTreeIfLoaded()
{
    if (layerTree && !sceneModel->catalogTiles.empty())
        refreshLayerTree();
}

} // namespace tarvik
