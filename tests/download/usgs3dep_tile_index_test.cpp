// What a tiled run leaves beside its tiles: the tile index shapefile and the
// trimmed cell cache.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_tile_index.h"
#include "runtime/gdal_registration.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// Lets a unique_ptr own a GDAL dataset, which has to be released through GDALClose. The deleter is
// not called for a null pointer, so a failed Open needs no special care.
struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};

// Three 1000 m tiles of one dataset whose octree root is the 4000 m cube
// from (500000, 4000000) in the plan's own CRS.
Usgs3depPlan threeTiles(const QString& folder)
{
    Usgs3depPlan plan;
    plan.crs = QStringLiteral("EPSG:32612");
    plan.areaBox = {500000, 4000000, 503000, 4001000};
    plan.areaSize = 3e6;
    Usgs3depPlanSource source;
    source.tile.title = QStringLiteral("Fixture 2020");
    source.tile.project = QStringLiteral("P");
    source.meta.srs = plan.crs;
    // The order is the minima of x, y and z and then the maxima. An edge of 4000 m gives cells of
    // 1000 m at depth 2, the same size as the tiles, which the cell cache test builds on.
    const double cube[6] = {500000, 4000000, 0, 504000, 4004000, 4000};
    std::copy(std::begin(cube), std::end(cube), source.meta.bounds);
    // Spread over an area of 3e6 square metres this is one point per square metre, so each 1000 m
    // tile is estimated at one million, the 1.0 expected in est_mpts.
    source.estimatedPoints = 3e6;
    plan.sources.push_back(source);
    // The layout works from the plan's sources, so the source has to be in the plan before this
    // call.
    usgs3depLayoutPlanTiles(plan, 1000, 0, folder);
    return plan;
}

void touch(const QString& path)
{
    // Opening a file for writing creates the file but not its folders. A failed assertion below
    // ends this helper only; the calling test goes on.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

TEST(Usgs3depTileIndex, FieldsAndFeaturesFollowThePlan)
{
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    Usgs3depPlan plan = threeTiles(folder);
    ASSERT_EQ(plan.tiles.size(), 3u);
    // The three tiles give three different status texts: done, "not selected" although the second
    // tile has status 2 and points, and pending for the third, which keeps its default status.
    plan.tiles[0].status = 2;
    plan.tiles[0].points = 1234567;
    plan.tiles[1].status = 2;
    plan.tiles[1].points = 5;
    plan.tiles[1].selected = false;
    plan.tiles[2].newerShare = 0.25;
    plan.buffer = 50;

    QString path, error;
    ASSERT_TRUE(writeUsgs3depTileIndex(plan, &path, &error)) << error.toStdString();
    EXPECT_EQ(path, plan.sources[0].tileFolder + QStringLiteral("/P_tile_index.shp"));
    // Nothing of the staging is left beside it.
    EXPECT_EQ(QDir(plan.sources[0].tileFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());

    // GDAL can open a file only after its drivers are registered; before that Open returns null.
    ensure_gdal_registered();
    std::unique_ptr<GDALDataset, DatasetCloser> dataset(
        GDALDataset::Open(path.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(dataset);
    OGRLayer* layer = dataset->GetLayer(0);
    ASSERT_NE(layer, nullptr);
    EXPECT_STREQ(layer->GetName(), "P_tile_index");
    EXPECT_EQ(layer->GetGeomType(), wkbPolygon);
    OGRSpatialReference utm;
    utm.importFromEPSG(32612);
    ASSERT_NE(layer->GetSpatialRef(), nullptr);
    EXPECT_TRUE(layer->GetSpatialRef()->IsSame(&utm));

    // A -1 marks a width or precision that is not compared, and the precision of text and integer
    // fields is skipped as well. The names keep within the 10 characters that a DBF column name
    // may have.
    const struct {
        const char* name;
        OGRFieldType type;
        int width, precision;
    } fields[] = {{"tile", OFTString, 100, 0},  {"file", OFTString, 254, 0},    {"status", OFTString, 24, 0},
                  {"est_mpts", OFTReal, -1, 3}, {"points", OFTInteger64, -1, 0}, {"buffer_m", OFTReal, -1, -1},
                  {"newer_pct", OFTReal, -1, -1}};
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    ASSERT_EQ(definition->GetFieldCount(), 7);
    for (int i = 0; i < 7; ++i) {
        const OGRFieldDefn* field = definition->GetFieldDefn(i);
        EXPECT_STREQ(field->GetNameRef(), fields[i].name);
        EXPECT_EQ(field->GetType(), fields[i].type) << fields[i].name;
        if (fields[i].width > 0)
            EXPECT_EQ(field->GetWidth(), fields[i].width) << fields[i].name;
        if (fields[i].precision >= 0 && fields[i].type == OFTReal)
            EXPECT_EQ(field->GetPrecision(), fields[i].precision) << fields[i].name;
    }

    // The rows are in the order of plan.tiles. The pending tile has no file name, and a share of
    // 0.25 is written as 25 percent.
    const struct {
        const char* tile;
        const char* file;
        const char* status;
        GIntBig points;
        double newer;
    } rows[] = {{"P_500000_4000000", "P_500000_4000000.laz", "done", 1234567, 0},
                {"P_501000_4000000", "P_501000_4000000.laz", "not selected", 5, 0},
                {"P_502000_4000000", "", "pending", 0, 25}};
    ASSERT_EQ(layer->GetFeatureCount(), 3);
    layer->ResetReading();
    for (const auto& row : rows) {
        std::unique_ptr<OGRFeature> feature(layer->GetNextFeature());
        ASSERT_TRUE(feature);
        EXPECT_STREQ(feature->GetFieldAsString(0), row.tile);
        EXPECT_STREQ(feature->GetFieldAsString(1), row.file);
        EXPECT_STREQ(feature->GetFieldAsString(2), row.status);
        EXPECT_NEAR(feature->GetFieldAsDouble(3), 1.0, 1e-9);
        EXPECT_EQ(feature->GetFieldAsInteger64(4), row.points);
        EXPECT_EQ(feature->GetFieldAsDouble(5), 50.0);
        EXPECT_EQ(feature->GetFieldAsDouble(6), row.newer);
        OGREnvelope envelope;
        feature->GetGeometryRef()->getEnvelope(&envelope);
        EXPECT_EQ(envelope.MaxX - envelope.MinX, 1000.0);
        EXPECT_EQ(envelope.MaxY - envelope.MinY, 1000.0);
    }
    // Closes the shapefile before it is written again, since Windows does not let an open file be
    // replaced. From here on the layer pointer is no longer valid.
    dataset.reset();

    // Rewritten from scratch at the end of the next run.
    plan.tiles[2].status = 4;
    ASSERT_TRUE(writeUsgs3depTileIndex(plan, &path, &error));
    dataset.reset(GDALDataset::Open(path.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->GetLayer(0)->GetFeatureCount(), 3);
    // Feature ids of a shapefile start at 0, so 2 is the third tile, whose status was changed to
    // 4.
    std::unique_ptr<OGRFeature> last(dataset->GetLayer(0)->GetFeature(2));
    ASSERT_TRUE(last);
    EXPECT_STREQ(last->GetFieldAsString(2), "no points");
}

TEST(Usgs3depTileIndex, NothingToWrite)
{
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    Usgs3depPlan plan = threeTiles(folder);
    // The tiles are still there, but their dataset has no folder to write to; this gives the same
    // text as a plan without tiles, and path keeps its old value.
    plan.sources[0].tileFolder.clear();
    QString path = QStringLiteral("untouched"), error;
    EXPECT_FALSE(writeUsgs3depTileIndex(plan, &path, &error));
    EXPECT_EQ(error, QStringLiteral("no tiles"));
    EXPECT_EQ(path, QStringLiteral("untouched"));
    plan.tiles.clear();
    EXPECT_FALSE(writeUsgs3depTileIndex(plan, &path, &error));
    EXPECT_EQ(error, QStringLiteral("no tiles"));
}

TEST(Usgs3depCellCache, PruneKeepsOnlyCellsOfTilesStillToDo)
{
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    Usgs3depPlan plan = threeTiles(folder);
    const QString cache = folder + QStringLiteral("/P/.ept_cells/");
    // Depth-2 cells are 1000 m squares from the root's corner: 2-0-0-0 lies
    // under the first tile, 2-2-0-0 under the third, 2-3-0-0 east of the
    // area and 2-0-2-0 north of it, beyond the 1 % + 1 m margin.
    for (const char* name : {"2-0-0-0.laz", "2-2-0-0.laz", "2-3-0-0.laz", "2-0-2-0.laz", "notes.laz", "keep.txt"})
        touch(cache + QString::fromLatin1(name));
    // Sorted here so that the comparisons do not depend on the order of the listing.
    const auto left = [&] {
        QStringList names = QDir(cache).entryList(QDir::Files);
        names.sort();
        return names;
    };

    plan.tiles[0].status = 2;         // done
    plan.tiles[1].status = 4;         // no points
    plan.tiles[2].selected = true;    // still to do
    // The third tile runs from x = 502000 to 503000. Cell 2-3-0-0 begins at 503000, so the margin
    // reaches it, while 2-0-0-0 ends at 501000, a full kilometre to the west.
    usgs3depPruneCellCache(plan);
    // The third tile's margin reaches 10 m into its neighbours, so the first
    // tile's cell goes and the eastern one stays.
    EXPECT_EQ(left(), (QStringList{QStringLiteral("2-2-0-0.laz"), QStringLiteral("2-3-0-0.laz"),
                                   QStringLiteral("keep.txt"), QStringLiteral("notes.laz")}));

    // An unticked tile keeps nothing alive.
    plan.tiles[2].selected = false;
    usgs3depPruneCellCache(plan);
    // notes.laz has the cells' extension but not a name of the form depth-x-y-z, so it outlives
    // them.
    EXPECT_EQ(left(), (QStringList{QStringLiteral("keep.txt"), QStringLiteral("notes.laz")}));
}

} // namespace
} // namespace tarvik
