// Tiles of a plan downloaded from the loopback EPT fixture: together they
// hold each point of the area once, and under "Most recent only" a tile
// wholly under newer data is skipped while one without newer data asks for
// no cover.

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>

#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include "download/ept_download.h"
#include "download/ept_fixture_test.h"
#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_tile_download.h"
#include "download/usgs3dep_tile_index.h"
#include "pointcloud/las/las_reader.h"

namespace tarvik {
namespace {

// SetUp moves the fixture's points into the plan's CRS and keeps them in points_, so pointsIn can
// work out what a tile should hold without help from the downloader. The plan starts with one
// source and no tiles, so a test that calls download with success in mind first lays tiles out or
// adds one by hand.
class Usgs3depTileDownloadTest : public EptFixtureTest {
protected:
    void SetUp() override
    {
        EptFixtureTest::SetUp();
        // A skip in the base SetUp returns from that function alone; without this check the code
        // below would carry on as if the fixture had been built.
        if (IsSkipped())
            return;
        // The setting belongs to the process and not to this object, so TearDown has to put 1000
        // back for the tests that follow.
        usgs3depSetRetryDelayUnitMs(10);
        // The same cells also serve as a newer dataset.
        serveFixture([this](const QByteArray& path, int, FakeResponse& r) {
            if (!path.startsWith("/DatasetB_2022/"))
                return false;
            QByteArray own = path;
            // Both folder names with their slash are 14 characters long, so only the dataset
            // changes: /DatasetB_2022/ept.json is looked up as /DatasetA_2020/ept.json, and a path
            // without a file there gets a 404.
            own.replace(0, 14, "/DatasetA_2020");
            const auto it = fixture_->files.constFind(own);
            r = it == fixture_->files.constEnd() ? FakeResponse{404, "no such file"} : FakeResponse{200, it.value()};
            return true;
        });
        OGRSpatialReference from, to;
        from.importFromEPSG(26912);
        to.importFromEPSG(32612);
        // Fixes x as easting and y as northing in both systems, whatever axis order the EPSG
        // entries declare, because Transform is handed p.x and p.y in that order.
        from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        OGRCoordinateTransformation* t = OGRCreateCoordinateTransformation(&from, &to);
        ASSERT_NE(t, nullptr);
        // The box starts inverted, minima at 1e300 and maxima at -1e300, so the first point
        // replaces all four values and the loop needs no special first step.
        std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
        for (const test::FixturePoint& p : fixture_->points) {
            double x = p.x, y = p.y;
            t->Transform(1, &x, &y);
            points_.push_back({x, y});
            box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
        }
        OGRCoordinateTransformation::DestroyCT(t);
        // An area a little inside the data, so that every side cuts points.
        const double dx = (box[2] - box[0]) / 10, dy = (box[3] - box[1]) / 10;
        plan_.crs = QStringLiteral("EPSG:32612");
        // A tenth of the width and height goes from each side: data 200 m wide give dx = 20 and an
        // area 160 m wide. This is the box that pointsIn cuts by; plan_.area keeps the whole
        // outline box.
        plan_.areaBox = {box[0] + dx, box[1] + dy, box[2] - dx, box[3] - dy};
        const std::array<double, 4> b = outlineBox();
        plan_.area = b;
        plan_.areaSize = (plan_.areaBox[2] - plan_.areaBox[0]) * (plan_.areaBox[3] - plan_.areaBox[1]);
        plan_.sources.push_back(source(QStringLiteral("DatasetA_2020"), QStringLiteral("2020")));
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp was skipped or failed, so the retry unit is
        // restored in those cases too.
        usgs3depSetRetryDelayUnitMs(1000);
        EptFixtureTest::TearDown();
    }
    // The name serves as title, project and first part of the URL, so it alone decides which of
    // the two served datasets is read. Both get the same metadata, as both names lead to the same
    // files.
    Usgs3depPlanSource source(const QString& name, const QString& year) const
    {
        Usgs3depPlanSource s;
        s.tile.title = name;
        s.tile.project = name;
        s.tile.publicationDate = year;
        s.tile.cloud = true;
        s.tile.url = server_.base() + QLatin1Char('/') + name + QStringLiteral("/ept.json");
        s.meta = meta();
        return s;
    }
    QString folder() const { return QString::fromStdString(folder_.path().string()); }
    // Reports in three ways: the return value, error, and the point count that ends up in
    // plan_.tiles[index].points. With a null log the lines are dropped.
    bool download(std::size_t index, QString& error, QStringList* log = nullptr)
    {
        QNetworkAccessManager manager;
        return downloadUsgsEptTile(
            manager, plan_, index,
            [log](const QString& line) {
                if (log)
                    *log << line;
            },
            &error, {}, {});
    }
    // Points of the fixture in [minX, maxX) x [minY, maxY) of the box
    // cut to the area, worked out here on their own.
    qint64 pointsIn(const Usgs3depPlanTile& tile) const
    {
        const auto& a = plan_.areaBox;
        // The box is half open, so a point on an edge shared by two tiles counts once: at x =
        // 500040 it fails the maxX test of the western tile and passes the minX test of the
        // eastern one. A tile outside the area gets a minimum above its maximum and counts 0.
        const double minX = std::max(a[0], tile.minX), minY = std::max(a[1], tile.minY);
        const double maxX = std::min(a[2], tile.maxX), maxY = std::min(a[3], tile.maxY);
        qint64 n = 0;
        for (const QPointF& p : points_)
            if (p.x() >= minX && p.x() < maxX && p.y() >= minY && p.y() < maxY)
                ++n;
        return n;
    }

    test::TempDir folder_;
    Usgs3depPlan plan_;
    std::vector<QPointF> points_;
};

TEST_F(Usgs3depTileDownloadTest, TilesHoldEachPointOfTheAreaOnce)
{
    // The buffer is 0 because a buffer would put points near an inner edge into two tiles, and the
    // sum of the tiles would no longer equal the points of the area.
    const int laid = usgs3depLayoutPlanTiles(plan_, 40, 0, folder());
    ASSERT_EQ(laid, static_cast<int>(plan_.tiles.size()));
    ASSERT_GE(laid, 4);
    qint64 total = 0, expected = 0;
    for (std::size_t i = 0; i < plan_.tiles.size(); ++i) {
        QString error;
        QStringList log;
        const qint64 inside = pointsIn(plan_.tiles[i]);
        expected += inside;
        const bool written = download(i, error, &log);
        // An empty tile comes back as a failure, but with a text that is recognised as "no points"
        // rather than as an error; it adds nothing to either sum.
        if (inside == 0) {
            EXPECT_FALSE(written);
            EXPECT_TRUE(usgs3depIsNoPointsOutcome(error)) << error.toStdString();
            continue;
        }
        ASSERT_TRUE(written) << plan_.tiles[i].name.toStdString() << ": " << error.toStdString();
        // The count is checked both as stored in the plan and as read back from the written file,
        // since either could be wrong alone.
        EXPECT_EQ(plan_.tiles[i].points, inside) << plan_.tiles[i].name.toStdString();
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(plan_.tiles[i].file.toStdString())) << reader.get_error();
        EXPECT_EQ(static_cast<qint64>(reader.point_count()), inside);
        total += static_cast<qint64>(reader.point_count());
        ASSERT_EQ(log.size(), 1);
        EXPECT_TRUE(log[0].startsWith(QStringLiteral("USGS 3DEP (AWS) tile: %1 | %2 points | ")
                                          .arg(plan_.tiles[i].name)
                                          .arg(inside)))
            << log[0].toStdString();
        EXPECT_TRUE(log[0].endsWith(QStringLiteral(" | ") + QDir::toNativeSeparators(plan_.tiles[i].file)));
    }
    // Keeps the equality below from passing on two sums that are zero or very small.
    EXPECT_GT(expected, 1000);
    EXPECT_EQ(total, expected);
    // The cells stay for the neighbours and a rerun.
    EXPECT_FALSE(QDir(folder() + QStringLiteral("/DatasetA_2020/.ept_cells"))
                     .entryList({QStringLiteral("*.laz")}, QDir::Files)
                     .isEmpty());
    // Once every tile is done or empty, pruning leaves no cell behind.
    for (Usgs3depPlanTile& tile : plan_.tiles)
        tile.status = tile.points > 0 ? 2 : 4;
    // The loop above sets the statuses by hand, 2 for a tile with points and 4 for one without.
    // One tile left to do would keep its cells alive.
    usgs3depPruneCellCache(plan_);
    EXPECT_TRUE(QDir(folder() + QStringLiteral("/DatasetA_2020/.ept_cells"))
                    .entryList({QStringLiteral("*.laz")}, QDir::Files)
                    .isEmpty());

    QString error;
    // The tile count is one past the last index. It has its own text, so a bad tile index and a
    // bad source index, tried next, can be told apart.
    EXPECT_FALSE(download(plan_.tiles.size(), error));
    EXPECT_EQ(error, QStringLiteral("no such tile"));
    plan_.tiles[0].source = 5;
    EXPECT_FALSE(download(0, error));
    EXPECT_EQ(error, QStringLiteral("no such dataset"));
}

TEST_F(Usgs3depTileDownloadTest, MostRecentOnly)
{
    // The copy has to be taken before index 0 is overwritten. The newer dataset then stands at 0
    // and the older one at 1, the order that a prepared plan has as well.
    Usgs3depPlanSource older = plan_.sources[0];
    plan_.sources[0] = source(QStringLiteral("DatasetB_2022"), QStringLiteral("2022"));
    older.newerOutline = {{{plan_.areaBox[0] - 100, plan_.areaBox[1] - 100},
                           {plan_.areaBox[2] + 100, plan_.areaBox[1] - 100},
                           {plan_.areaBox[2] + 100, plan_.areaBox[3] + 100},
                           {plan_.areaBox[0] - 100, plan_.areaBox[3] + 100}}};
    // Holds indices into plan_.sources, so this 0 means DatasetB_2022.
    older.newer = {0};
    plan_.sources.push_back(older);
    // One tile over the middle of the data, wholly under the newer dataset.
    const double cx = (plan_.areaBox[0] + plan_.areaBox[2]) / 2, cy = (plan_.areaBox[1] + plan_.areaBox[3]) / 2;
    plan_.folder = folder();
    Usgs3depPlanTile tile;
    tile.name = QStringLiteral("DatasetA_2020_middle");
    tile.file = folder() + QStringLiteral("/DatasetA_2020/tiles_20m/DatasetA_2020_middle.laz");
    tile.minX = cx - 10;
    tile.minY = cy - 10;
    tile.maxX = cx + 10;
    tile.maxY = cy + 10;
    tile.source = 1;
    // 1.0 says that the newer outline covers the whole tile. This share is what makes the download
    // look at the newer dataset, as the second half of the test shows with 0.0.
    tile.newerShare = 1.0;
    plan_.tiles = {tile};

    QString error;
    QStringList log;
    server_.reset();
    EXPECT_FALSE(download(0, error, &log));
    EXPECT_EQ(error, usgs3depNewerCoverReason);
    EXPECT_TRUE(usgs3depIsNoPointsOutcome(error));
    EXPECT_EQ(log, QStringList{QStringLiteral(
                       "USGS 3DEP (AWS) tile: DatasetA_2020_middle | 100.0% of it has newer data, so it is not "
                       "downloaded")});
    // The outline alone does not settle it: the newer dataset's own point data are asked for
    // before the tile is given up.
    EXPECT_GT(server_.requestsStartingWith("/DatasetB_2022/ept-data/"), 0);
    EXPECT_FALSE(QFileInfo::exists(tile.file));
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/DatasetB_2022/.ept_cover")));

    // Without newer data in the tile there is no cover request.
    plan_.tiles[0].newerShare = 0.0;
    server_.reset();
    log.clear();
    ASSERT_TRUE(download(0, error, &log)) << error.toStdString();
    EXPECT_EQ(server_.requestsStartingWith("/DatasetB_2022/"), 0);
    EXPECT_EQ(plan_.tiles[0].points, pointsIn(plan_.tiles[0]));
}

TEST_F(Usgs3depTileDownloadTest, PreparedPlanOrdersByYearAndMasksOlderData)
{
    useCoverage({featureA(), featureA(QStringLiteral("DatasetB_2022"), QStringLiteral("DatasetB_2022"))});
    const auto entry = [&](const QString& name, const QString& year) {
        Usgs3depTile e = source(name, year).tile;
        e.selected = true;
        e.pointsInArea = 5000;
        return e;
    };
    const std::array<double, 4> area = outlineBox();
    QNetworkAccessManager manager;
    Usgs3depPlan plan;
    // A marker, so that the failed call below can be seen to leave the caller's plan as it was.
    plan.crs = QStringLiteral("kept on failure");
    QString error;
    QStringList texts;
    const auto progress = [&](const QString& text) { texts << text; };
    EXPECT_FALSE(prepareUsgs3depPlan(manager, {}, area, 0.0, true, {}, {}, {}, plan, &error, progress));
    EXPECT_EQ(error, QStringLiteral("No dataset is ticked."));
    EXPECT_EQ(plan.crs, QStringLiteral("kept on failure"));

    // The entries go in oldest first, so the newest-first order found below cannot be the order of
    // the input.
    ASSERT_TRUE(prepareUsgs3depPlan(manager,
                                    {entry(QStringLiteral("DatasetA_2020"), QStringLiteral("2020")),
                                     entry(QStringLiteral("DatasetB_2022"), QStringLiteral("2022"))},
                                    area, 0.0, true, {}, {}, {}, plan, &error, progress))
        << error.toStdString();
    EXPECT_EQ(plan.crs, QStringLiteral("EPSG:32612"));
    ASSERT_EQ(plan.sources.size(), 2u);
    EXPECT_EQ(plan.sources[0].tile.title, QStringLiteral("DatasetB_2022"));
    EXPECT_TRUE(plan.sources[0].newer.empty());
    EXPECT_EQ(plan.sources[1].newer, std::vector<int>{0});
    EXPECT_EQ(plan.sources[1].newerOutline.size(), plan.sources[0].outline.size());
    ASSERT_FALSE(plan.sources[0].outline.empty());
    EXPECT_FALSE(plan.sources[0].cells.empty());
    EXPECT_FALSE(plan.roughEstimate);
    EXPECT_TRUE(plan.tiles.empty());
    EXPECT_EQ(texts.first(), QStringLiteral("Reading DatasetB_2022 (1 of 2)..."));
    // The octree figure shares each cell's points by the overlap of its
    // square with the area, so it stays within the fixture's count.
    EXPECT_GT(plan.sources[0].estimatedPoints, 0.0);
    EXPECT_LE(plan.sources[0].estimatedPoints, static_cast<double>(fixture_->points.size()));
    EXPECT_DOUBLE_EQ(plan.estimatedPoints, plan.sources[0].estimatedPoints + plan.sources[1].estimatedPoints);

    // A dataset without points over the area is dropped; with none left the
    // plan fails and keeps what it had.
    const std::array<double, 4> away{area[0] + 0.5, area[1], area[2] + 0.5, area[3]};
    // The box is the outline box moved half a degree east, clear of the data. The two sources
    // checked afterwards are those of the earlier successful call.
    EXPECT_FALSE(prepareUsgs3depPlan(manager, {entry(QStringLiteral("DatasetA_2020"), QStringLiteral("2020"))}, away,
                                     0.0, true, {}, {}, {}, plan, &error, {}));
    EXPECT_EQ(error, QStringLiteral("The dataset has no points in this area."));
    ASSERT_EQ(plan.sources.size(), 2u);

    // Laid out, the older dataset's inner tiles give way to the newer one.
    ASSERT_GT(usgs3depLayoutPlanTiles(plan, 20, 0, folder()), 0);
    bool covered = false;
    // The newest dataset has nothing above it, so its share has to be 0.0. For the older one a
    // single tile at 1.0 is enough, because tiles on the edge may be covered in part.
    for (const Usgs3depPlanTile& tile : plan.tiles) {
        if (tile.source == 0)
            EXPECT_EQ(tile.newerShare, 0.0);
        else if (tile.newerShare == 1.0)
            covered = true;
    }
    EXPECT_TRUE(covered);
}

TEST(Usgs3depTileOutcomes, NoPointsTexts)
{
    // The texts count as whole sentences. Looking for "no points" anywhere would wrongly accept
    // the fourth and sixth rows, and a cancelled download must not pass for an empty tile either.
    const struct {
        const char* text;
        bool noPoints;
    } cases[] = {{"no point of the dataset falls inside the area", true},
                 {"newer data cover the whole tile, so this dataset's points are not needed there", true},
                 {"The dataset has no points in this area.", true},
                 {"The datasets have no points in this area.", false},
                 {"cancelled; the cells already downloaded are kept to continue later", false},
                 {"the dataset has no points", false}};
    for (const auto& c : cases)
        EXPECT_EQ(usgs3depIsNoPointsOutcome(QString::fromUtf8(c.text)), c.noPoints) << c.text;
}

} // namespace
} // namespace tarvik
