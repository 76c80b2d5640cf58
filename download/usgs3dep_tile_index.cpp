/*
 * Does the housekeeping around a tiled plan: it clears cached octree cells that no open tile
 * needs, and writes a shapefile index of the tiles for each dataset. Both walk the plan's sources
 * and match tiles to them by the source number, and neither changes the plan. The pruning computes
 * the same boxes as the tile download, so that a rerun finds its cells. Each index is written
 * aside, closed and then moved into place, in that order.
 */
#include "download/usgs3dep_tile_index.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "download/ept_index.h"
#include "download/usgs3dep_plan.h"
#include "pointcloud/staged_gdal_output.h"
#include "runtime/gdal_registration.h"

namespace tarvik {
namespace {

using Box = std::array<double, 4>;

// Lets unique_ptr close a dataset through GDALClose, which also writes out what is still buffered,
// on early returns as well.
struct DatasetCloser {
    void operator()(GDALDataset* dataset) const
    {
        if (dataset != nullptr)
            GDALClose(GDALDataset::ToHandle(dataset));
    }
};

QString indexStatusText(const Usgs3depPlanTile& tile)
{
    if (!tile.selected)
        return QStringLiteral("not selected");
    static const char* const texts[] = {"pending", "running", "done", "failed", "no points"};
    // The order of the texts follows the status numbers. Clamping keeps an unknown number inside
    // the array: 7 reads as "no points", -1 as "pending".
    return QString::fromLatin1(texts[std::clamp(tile.status, 0, 4)]);
}

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

// Collects for each dataset the boxes of the tiles still to be downloaded, then deletes the cached
// cells that overlap none of them. With no such tile left, the dataset's cached cells all go.
void usgs3depPruneCellCache(const Usgs3depPlan& plan)
{
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        const Usgs3depPlanSource& source = plan.sources[i];
        const QString project = usgs3depSafeName(source.tile.project, QStringLiteral("dataset"));
        const QString cache = QDir(QDir(plan.folder).filePath(project)).filePath(QStringLiteral(".ept_cells"));
        if (!usgs3depPathInside(plan.folder, cache) || !QFileInfo(cache).isDir())
            continue;
        std::vector<Box> needed;
        bool transformed = true;
        for (const Usgs3depPlanTile& tile : plan.tiles) {
            // Tiles that are done, without points or unticked need no cells any more. Pending,
            // running and failed ones still do, so that a retry can reuse them.
            if (tile.source != static_cast<int>(i) || !tile.selected || tile.status == 2 || tile.status == 4)
                continue;
            const double b = plan.buffer;
            // The same buffer, limits and margin as in downloadUsgsEptTile. A smaller box here
            // would delete cells the next run has to fetch again.
            const Box grown{std::max(plan.areaBox[0], tile.minX - b), std::max(plan.areaBox[1], tile.minY - b),
                            std::min(plan.areaBox[2], tile.maxX + b), std::min(plan.areaBox[3], tile.maxY + b)};
            Box box;
            if (!transformBoundsSampled(grown, plan.crs, source.meta.srs, box)) {
                transformed = false;
                break;
            }
            const double dx = (box[2] - box[0]) * 0.01 + 1.0, dy = (box[3] - box[1]) * 0.01 + 1.0;
            needed.push_back({box[0] - dx, box[1] - dy, box[2] + dx, box[3] + dy});
        }
        // If one tile's box is unknown, so is what it needs, and the dataset's cache is left
        // untouched.
        if (!transformed)
            continue;
        const QDir dir(cache);
        for (const QString& name : dir.entryList({QStringLiteral("*.laz")}, QDir::Files | QDir::Hidden)) {
            // Only files named by an octree key are cells of ours.
            const QString key = QFileInfo(name).completeBaseName();
            if (!eptIsOctreeKey(key))
                continue;
            const Box cell = eptKeyBounds(source.meta, key);
            const bool keep = std::any_of(needed.begin(), needed.end(),
                                          [&](const Box& box) { return boundsOverlapArea(cell, box) > 0.0; });
            if (!keep)
                QFile::remove(dir.filePath(name));
        }
    }
}

// Writes one shapefile per dataset that has a folder and tiles. The first error ends the call,
// with the indexes of earlier datasets already in place and firstPath not set.
bool writeUsgs3depTileIndex(const Usgs3depPlan& plan, QString* firstPath, QString* error)
{
    if (plan.tiles.empty())
        return fail(error, QStringLiteral("no tiles"));
    ensure_gdal_registered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    if (driver == nullptr)
        return fail(error, QStringLiteral("the shapefile driver is missing"));

    QString first;
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        const Usgs3depPlanSource& source = plan.sources[i];
        const bool hasTiles = std::any_of(plan.tiles.begin(), plan.tiles.end(), [&](const Usgs3depPlanTile& tile) {
            return tile.source == static_cast<int>(i);
        });
        if (source.tileFolder.isEmpty() || !hasTiles)
            continue;
        QDir().mkpath(source.tileFolder);
        const QString project = usgs3depSafeName(source.tile.project, QStringLiteral("dataset"));
        const QString path = QDir(source.tileFolder).filePath(project + QStringLiteral("_tile_index.shp"));
        const QString cannotCreate = QStringLiteral("cannot create ") + QDir::toNativeSeparators(path);

        // Written aside and moved into place once closed, so a failure keeps
        // the index of the previous run.
        StagedGdalOutput staged;
        std::string stageError;
        if (!staged.prepare(std::filesystem::path(path.toStdString()), stageError))
            return fail(error, cannotCreate);
        // Zero sizes and no pixel type ask GDAL for a vector dataset. Declared after the staged
        // output, it is closed before that object goes on an early return.
        std::unique_ptr<GDALDataset, DatasetCloser> dataset(
            driver->Create(staged.file().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (!dataset)
            return fail(error, cannotCreate);
        OGRSpatialReference srs;
        // Fixes the order as x before y. Otherwise a CRS defined with northing first would have
        // the tile corners read swapped.
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        // The limitations keep the CRS text from being taken as a file or web address to open. A
        // text that is not understood leads to a layer without a CRS.
        const bool haveSrs = srs.SetFromUserInput(plan.crs.toUtf8().constData(),
                                                  OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
                             OGRERR_NONE;
        OGRLayer* layer = dataset->CreateLayer(QFileInfo(path).completeBaseName().toUtf8().constData(),
                                               haveSrs ? &srs : nullptr, wkbPolygon, nullptr);
        if (layer == nullptr)
            return fail(error, QStringLiteral("cannot create the layer"));

        // The position in this table is the field number used by SetField below, so both must
        // change together. Shapefile field names hold at most 10 characters and texts at most 254.
        const struct {
            const char* name;
            OGRFieldType type;
            int width, precision;
        } fields[] = {{"tile", OFTString, 100, 0},    {"file", OFTString, 254, 0},   {"status", OFTString, 24, 0},
                      {"est_mpts", OFTReal, 20, 3},   {"points", OFTInteger64, 0, 0}, {"buffer_m", OFTReal, 0, 0},
                      {"newer_pct", OFTReal, 0, 0}};
        for (const auto& field : fields) {
            OGRFieldDefn definition(field.name, field.type);
            if (field.width > 0)
                definition.SetWidth(field.width);
            if (field.precision > 0)
                definition.SetPrecision(field.precision);
            if (layer->CreateField(&definition, TRUE) != OGRERR_NONE)
                return fail(error, QStringLiteral("cannot create the field ") + QString::fromLatin1(field.name));
        }
        for (const Usgs3depPlanTile& tile : plan.tiles) {
            if (tile.source != static_cast<int>(i))
                continue;
            std::unique_ptr<OGRFeature> feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
            feature->SetField(0, tile.name.toUtf8().constData());
            // The file name is filled in for finished tiles alone, so the index does not point to
            // a file that was not completed.
            feature->SetField(1, tile.status == 2 ? QFileInfo(tile.file).fileName().toUtf8().constData() : "");
            feature->SetField(2, indexStatusText(tile).toUtf8().constData());
            feature->SetField(3, tile.estimatedPoints / 1e6);
            // An unknown count of -1 is written as 0.
            feature->SetField(4, static_cast<GIntBig>(std::max<qint64>(tile.points, 0)));
            feature->SetField(5, plan.buffer);
            feature->SetField(6, 100.0 * tile.newerShare);
            auto ring = std::make_unique<OGRLinearRing>();
            // The ring is the bare tile without its buffer, and it ends on its first corner
            // because a polygon ring must be closed.
            ring->addPoint(tile.minX, tile.minY);
            ring->addPoint(tile.maxX, tile.minY);
            ring->addPoint(tile.maxX, tile.maxY);
            ring->addPoint(tile.minX, tile.maxY);
            ring->addPoint(tile.minX, tile.minY);
            auto polygon = std::make_unique<OGRPolygon>();
            // This call and SetGeometryDirectly take over ownership, hence the release; keeping
            // the pointers would free the geometry twice.
            polygon->addRingDirectly(ring.release());
            feature->SetGeometryDirectly(polygon.release());
            if (layer->CreateFeature(feature.get()) != OGRERR_NONE)
                return fail(error, QStringLiteral("cannot write the tile ") + tile.name);
        }
        // Closing writes the last data but returns no result here. The error state is therefore
        // cleared before and read after it, and the files are moved into place once they are
        // closed without an error.
        CPLErrorReset();
        dataset.reset();
        if (CPLGetLastErrorType() == CE_Failure || !staged.commit(GDALDriver::ToHandle(driver), stageError))
            return fail(error, cannotCreate);
        if (first.isEmpty())
            first = path;
    }
    // Reached with an empty path when each dataset was skipped for want of a folder or tiles.
    if (first.isEmpty())
        return fail(error, QStringLiteral("no tiles"));
    if (firstPath)
        *firstPath = first;
    return true;
}

} // namespace tarvik
