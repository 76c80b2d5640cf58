// The main window's side of the USGS 3DEP download: its state lives in the
// window (it outlives the dialog), the work in the download engine.

#include <QFileInfo>
#include <QNetworkAccessManager>

#include <algorithm>
#include <cmath>
#include <memory>

#include <ogr_spatialref.h>

#include "download/ept_area_download.h"
#include "download/ept_index.h"
#include "download/ept_search.h"
#include "download/usgs3dep_area.h"
#include "download/usgs3dep_datasets.h"
#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_tile_download.h"
#include "download/usgs3dep_tile_index.h"
#include "download/usgs3dep_web.h"
#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/usgs3dep_layers.h"
#include "window/window_rules.h"

namespace tarvik {

// Connects the window's stored 3DEP state to free functions that do the searching, planning,
// downloading and layer building. An area taken from a file or layer leaves its polygons and name
// in the window; dataset search, plan preparation and single-dataset download then pass them on.
// The plan must be prepared before its tiles are laid out, downloaded, pruned or indexed, because
// these steps all work on the same stored plan. Map layers are found again by their fixed names
// and live in the scene's vector list. The project CRS, looked up in three places and possibly
// still empty, links scene coordinates to longitude/latitude.
QString TarvikMainWindow::usgs3depProjectCrs() const
{
    QString crs = projectCrsText().trimmed();
    if (crs.isEmpty())
        crs = projectCrs.trimmed();
    if (crs.isEmpty())
        crs = firstDataCrs().trimmed();
    return crs;
}

bool TarvikMainWindow::queryUsgsTnmProducts(const std::array<double, 4>& area, QString* message)
{
    QNetworkAccessManager manager;
    // The namespace prefix is required: without it the name would resolve to this member function,
    // which hides the free function of the same name. The other forwarding methods here need it
    // for the same reason.
    return tarvik::queryUsgsTnmProducts(manager, area, usgs3depEntries, message);
}

bool TarvikMainWindow::searchUsgsEptDatasets(const std::array<double, 4>& area, double spacing, bool mostRecentOnly,
                                             QString* error)
{
    // The search uses the stored area polygons as well as the box passed in, so a caller that
    // changes the box must make sure the polygons still belong to it.
    return tarvik::searchUsgsEptDatasets(area, spacing, mostRecentOnly, usgs3depAreaPolygons, usgs3depStatusHook,
                                         usgs3depEntries, error);
}

bool TarvikMainWindow::downloadUsgsEpt(const Usgs3depTile& entry, const std::array<double, 4>& area, double spacing,
                                       const QString& folder, QString& outFile, QString* error,
                                       const std::function<bool()>& cancelled,
                                       const std::function<void(double, const QString&)>& progress)
{
    QNetworkAccessManager manager;
    Usgs3depAreaSettings settings;
    // The settings are filled from the window at the moment of the call, so the engine needs no
    // access to the window itself. Only the log callback reaches back, through the captured this,
    // and so the window must outlive the download.
    settings.areaPolygons = usgs3depAreaPolygons;
    settings.areaName = usgs3depAreaName;
    settings.projectCrs = usgs3depProjectCrs();
    settings.appendLog = [this](const QString& line) { appendLog(line); };
    return tarvik::downloadUsgsEpt(manager, entry, area, spacing, folder, settings, outFile, error, cancelled,
                                   progress);
}

bool TarvikMainWindow::prepareUsgs3depPlan(const std::vector<Usgs3depTile>& ticked, const std::array<double, 4>& area,
                                           double spacing, bool mostRecentOnly, QString* error,
                                           const std::function<void(const QString&)>& progress)
{
    QNetworkAccessManager manager;
    // The result goes into the stored plan, which the tile methods below read and change. Anything
    // kept from an earlier plan, such as a tile index, has to be taken anew after this call.
    return tarvik::prepareUsgs3depPlan(manager, ticked, area, spacing, mostRecentOnly, usgs3depAreaPolygons,
                                       usgs3depAreaName, usgs3depProjectCrs(), usgs3depPlan, error, progress);
}

int TarvikMainWindow::usgs3depLayoutPlanTiles(double tileSize, double buffer, const QString& folder)
{
    return tarvik::usgs3depLayoutPlanTiles(usgs3depPlan, tileSize, buffer, folder);
}

bool TarvikMainWindow::downloadUsgsEptTile(std::size_t index, QString* error, const std::function<bool()>& cancelled,
                                           const std::function<void(double, const QString&)>& progress)
{
    QNetworkAccessManager manager;
    return tarvik::downloadUsgsEptTile(
        manager, usgs3depPlan, index, [this](const QString& line) { appendLog(line); }, error, cancelled, progress);
}

void TarvikMainWindow::pruneUsgs3depCellCache()
{
    usgs3depPruneCellCache(usgs3depPlan);
}

bool TarvikMainWindow::writeUsgs3depTileIndex(QString* firstPath, QString* error)
{
    return tarvik::writeUsgs3depTileIndex(usgs3depPlan, firstPath, error);
}

void TarvikMainWindow::removeUsgs3depTileLayer()
{
    std::vector<VectorLayerRecord>& vectors = sceneModel->vectors;
    // The size before erasing tells whether a layer was really removed. With no match the tree and
    // the views are left alone, so calling this repeatedly costs only the scan.
    const auto before = vectors.size();
    vectors.erase(std::remove_if(vectors.begin(), vectors.end(),
                                 [](const VectorLayerRecord& layer) { return layer.name == usgs3depTileLayerName; }),
                  vectors.end());
    if (vectors.size() != before) {
        refreshLayerTree();
        refreshViews(0);
    }
}

void TarvikMainWindow::showUsgs3depTileLayer(quint64 index)
{
    // The index is a position in the plan's tiles and may be stale if the plan has since changed.
    // With 12 tiles, index 11 is the last one mirrored; 12 skips the layer update and only
    // repaints the canvas.
    if (index < usgs3depPlan.tiles.size()) {
        for (VectorLayerRecord& layer : sceneModel->vectors) {
            if (layer.name != usgs3depTileLayerName)
                continue;
            usgs3depMirrorTileState(usgs3depPlan.tiles[static_cast<std::size_t>(index)],
                                    static_cast<std::size_t>(index), layer);
            // Only the first layer with this name is updated.
            break;
        }
    }
    if (mapCanvas)
        mapCanvas->update();
}

// Returns -1 with a message on failure, 0 when no outline was found, and otherwise the dataset
// count. A caller must therefore tell a negative result from zero.
int TarvikMainWindow::showUsgs3depCoverageLayer(const std::array<double, 4>& area, QString* message)
{
    const auto say = [message](const QString& text) {
        if (message)
            *message = text;
    };
    const QString crs = usgs3depProjectCrs();
    if (crs.isEmpty()) {
        say(QStringLiteral("The project has no CRS, so the coverage cannot be placed on the map. Set File > Project "
                           "CRS... first."));
        return -1;
    }
    QString listError;
    const std::shared_ptr<std::vector<UsgsEptDataset>> list = usgs3depDatasets(&listError);
    if (!list) {
        say(listError);
        return -1;
    }
    // The outlines are built with the scene's own shift and scale, so that they line up with the
    // data already on the map.
    const Usgs3depSceneFrame frame{sceneModel->shiftX, sceneModel->shiftY, sceneModel->scale};
    VectorLayerRecord layer;
    int datasets = 0;
    QString error;
    // The new layer is built in a local variable before the scene is touched. If building fails,
    // the coverage layer from an earlier call stays on the map.
    if (!usgs3depCoverageLayer(*list, area, crs, frame, layer, datasets, &error)) {
        say(error);
        return -1;
    }
    std::vector<VectorLayerRecord>& vectors = sceneModel->vectors;
    // At most one coverage layer: each call replaces the previous one.
    vectors.erase(std::remove_if(vectors.begin(), vectors.end(),
                                 [](const VectorLayerRecord& l) { return l.name == usgs3depCoverageLayerName; }),
                  vectors.end());
    // This test comes after the old layer has been erased, so an empty result also clears outdated
    // outlines. The tree and views need a refresh here for that reason, even though nothing is
    // added.
    if (layer.features.empty()) {
        say(QStringLiteral("No 3DEP dataset on AWS covers this region."));
        refreshLayerTree();
        refreshViews(0);
        return 0;
    }
    vectors.push_back(std::move(layer));
    refreshLayerTree();
    refreshViews(0);
    say(QStringLiteral("%1 3DEP dataset(s) around the area are shown on the 2D map, coloured by year; their names, "
                       "years and sizes are in the layer's attribute table.")
            .arg(datasets));
    appendLog(QStringLiteral("USGS 3DEP coverage: %1 dataset outline(s) shown as the layer \"%2\".")
                  .arg(datasets)
                  .arg(usgs3depCoverageLayerName));
    return datasets;
}

// A negative layer index means the area is read from the file at path; otherwise path is ignored
// and the index selects a loaded vector layer. Adding or removing layers can shift these
// positions, so the index must be current when this is called.
bool TarvikMainWindow::usgs3depAreaFromLayer(const QString& path, int layerIndex, QString* message)
{
    Usgs3depArea area;
    QString error;
    bool ok = false;
    if (layerIndex < 0) {
        ok = usgs3depAreaFromFile(path, usgs3depProjectCrs(), area, &error);
    } else if (layerIndex >= static_cast<int>(sceneModel->vectors.size())) {
        error = QStringLiteral("The layer is no longer loaded.");
    } else {
        const VectorLayerRecord& layer = sceneModel->vectors[static_cast<std::size_t>(layerIndex)];
        const QString crs = usgs3depProjectCrs();
        if (crs.isEmpty()) {
            error = QStringLiteral("The project has no CRS, so the layer cannot be placed in longitude/latitude. Set "
                                   "File > Project CRS... first.");
        } else {
            const double scale = sceneModel->scale;
            std::vector<Usgs3depAreaPart> parts;
            parts.reserve(layer.features.size());
            for (const QtVectorFeature& feature : layer.features) {
                Usgs3depAreaPart part;
                // Layer vertices are in scene coordinates. They are turned back into source
                // coordinates with the scene's scale and shift, because the project CRS describes
                // the source values.
                for (const QPointF& v : feature.vertices)
                    part.points.emplace_back(tarvikSourceCoordinate(v.x(), scale, sceneModel->shiftX),
                                             tarvikSourceCoordinate(v.y(), scale, sceneModel->shiftY));
                part.ring = usgs3depLayerPartIsRing(part.points);
                parts.push_back(std::move(part));
            }
            ok = usgs3depAreaFromParts(layer.name, crs, parts, area, &error);
        }
    }
    // All failing branches meet here, before any window state changes, so the previously stored
    // polygons and name survive a bad file or layer.
    if (!ok) {
        if (message)
            *message = error;
        return false;
    }
    // The hook runs before the polygons and name are stored. If it changes those two members, the
    // assignments below still have the last word; swapping the order would lose that.
    if (usgs3depAreaHook)
        usgs3depAreaHook(area.box[0], area.box[1], area.box[2], area.box[3], area.description);
    usgs3depAreaPolygons = area.polygons;
    usgs3depAreaName = area.name;
    if (message)
        *message = QStringLiteral("Area: ") + area.description + QStringLiteral(".");
    return true;
}

// Converts a scene rectangle by sampling a 5 by 5 grid, since its straight edges can become curves
// in longitude/latitude and the corners alone could miss the extremes. For minX 0 and maxX 100 the
// sampled x values are 0, 25, 50, 75 and 100.
bool TarvikMainWindow::usgs3depAreaToLonLat(double minX, double minY, double maxX, double maxY,
                                            std::array<double, 4>& out, QString* error) const
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    const QString crs = usgs3depProjectCrs();
    if (crs.isEmpty())
        return fail(QStringLiteral("The project has no coordinate reference system, so the area cannot be converted "
                                   "to longitude/latitude. Set File > Project CRS..., or type the longitude/latitude "
                                   "box."));
    OGRSpatialReference source;
    OGRSpatialReference target;
    // The limitations option keeps GDAL from treating the CRS text as a file name or a web address
    // to open.
    if (source.SetFromUserInput(crs.toUtf8().constData(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
            OGRERR_NONE || target.importFromEPSG(4326) != OGRERR_NONE)
        return fail(QStringLiteral("The project CRS ") + crs + QStringLiteral(" is not understood."));
    // Both systems are set to x before y. By default EPSG:4326 puts latitude first, which would
    // swap the values in the box and break the range test below.
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const CrsTransformPtr transform(OGRCreateCoordinateTransformation(&source, &target));
    if (!transform)
        return fail(QStringLiteral("No transformation from ") + crs + QStringLiteral(" to longitude/latitude."));
    // The box starts inside out, so the first converted point replaces all four sides.
    std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
    bool any = false;
    for (int i = 0; i <= 4; ++i) {
        for (int j = 0; j <= 4; ++j) {
            double x = minX + i * (maxX - minX) / 4.0;
            double y = minY + j * (maxY - minY) / 4.0;
            x = tarvikSourceCoordinate(x, sceneModel->scale, sceneModel->shiftX);
            y = tarvikSourceCoordinate(y, sceneModel->scale, sceneModel->shiftY);
            // Transform overwrites x and y in place. A point that fails or is not finite is left
            // out, and the conversion goes on with the rest.
            if (!transform->Transform(1, &x, &y) || !std::isfinite(x) || !std::isfinite(y))
                continue;
            box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
            any = true;
        }
    }
    // Fails when none of the 25 points converted or when the box leaves the longitude/latitude
    // range, as can happen if the CRS does not fit the data. The output is written only after this
    // test, so a failed call leaves it unchanged.
    if (!any || box[0] < -180.0 || box[2] > 180.0 || box[1] < -90.0 || box[3] > 90.0)
        return fail(QStringLiteral("The area could not be converted to longitude/latitude with ") + crs +
                    QStringLiteral("."));
    out = box;
    return true;
}

QList<QString> TarvikMainWindow::usgs3depTileNames() const
{
    QList<QString> names;
    // One title per plan source, in plan order, not one per output tile; equal titles are kept.
    for (const Usgs3depPlanSource& source : usgs3depPlan.sources)
        names.append(source.tile.title);
    return names;
}

} // namespace tarvik
