// The tiled download run: queue, markers, summary, progress, the end line
// and a rerun, with the tile download replaced by a function of the test.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_tile_index.h"
#include "download/usgs3dep_tile_run.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// A file that cannot be opened reads as an empty string, so a missing marker or summary shows as a
// failed comparison in the test.
QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// One dataset, three 1000 m tiles in UTM 17N; the last lies under newer data.
Usgs3depPlan threeTilePlan(const QString& folder)
{
    Usgs3depPlan plan;
    plan.crs = QStringLiteral("EPSG:26917");
    plan.folder = folder;
    plan.area = {-82.5, 29.5, -82.45, 29.51};
    plan.tileSize = 1000.0;
    plan.areaBox = {370000.0, 3265000.0, 373000.0, 3266000.0};
    Usgs3depPlanSource source;
    source.tile.title = QStringLiteral("FL_Alachua_2019");
    source.tile.project = QStringLiteral("FL_Alachua_2019");
    source.tile.url = QStringLiteral("https://ept.example.test/FL_Alachua_2019/ept.json");
    source.tile.cloud = true;
    source.newer = {1};
    source.tileFolder = folder + QStringLiteral("/FL_Alachua_2019/tiles_1000m");
    plan.sources.push_back(source);
    for (int i = 0; i < 3; ++i) {
        Usgs3depPlanTile tile;
        // The tiles lie in one row from west to east: i = 1 gives x from 371000 to 372000 and the
        // name FL_Alachua_2019_371000_3265000.
        tile.minX = 370000.0 + 1000.0 * i;
        tile.minY = 3265000.0;
        tile.maxX = tile.minX + 1000.0;
        tile.maxY = tile.minY + 1000.0;
        tile.name = QStringLiteral("FL_Alachua_2019_%1_3265000").arg(370000 + 1000 * i);
        tile.file = source.tileFolder + QLatin1Char('/') + tile.name + QStringLiteral(".laz");
        // Three tiles of this size make the 6.0 million points named in the first log line.
        tile.estimatedPoints = 2.0e6;
        plan.tiles.push_back(tile);
    }
    return plan;
}

// Filled by the hooks through a reference, so it has to live until the run has ended. The finished
// hook sets ended last, and waitForEnd polls it.
struct Recorder {
    QStringList statuses, logs;
    QList<int> bars;
    QStringList files;
    QString name;
    bool ended = false;
    int downloads = 0;
};

Usgs3depTileRunHooks hooksFor(Usgs3depPlan& plan, Recorder& r)
{
    Usgs3depTileRunHooks hooks;
    hooks.downloadTile = [&plan, &r](std::size_t index, QString* error, const std::function<bool()>&,
                                     const std::function<void(double, const QString&)>& progress) {
        ++r.downloads;
        // A failure with this reason is not an error for the run: the tile gets status 4 and a
        // .empty marker beside its file name.
        if (index == 2) {
            *error = usgs3depNewerCoverReason;
            return false;
        }
        // A negative share means that progress cannot be measured yet, and it reaches the bar as
        // -1. The next call gives the share of this tile alone, which the run turns into a share
        // of the whole queue.
        progress(-1.0, QStringLiteral("listing cells"));
        progress(0.5, QStringLiteral("halfway"));
        QDir().mkpath(QFileInfo(plan.tiles[index].file).absolutePath());
        QFile out(plan.tiles[index].file);
        out.open(QIODevice::WriteOnly);
        out.write("laz");
        // Two tiles with this count give the 3.00 million points of the end line, against an
        // estimate of 6.0 million for all three.
        plan.tiles[index].points = 1500000;
        return true;
    };
    hooks.writeTileIndex = [&plan](QString* path, QString* error) { return writeUsgs3depTileIndex(plan, path, error); };
    hooks.status = [&r](const QString& t) { r.statuses << t; };
    hooks.log = [&r](const QString& t) { r.logs << t; };
    hooks.progressBar = [&r](int v) { r.bars << v; };
    hooks.finished = [&r](const QStringList& f, const QString& n) {
        r.files = f;
        r.name = n;
        r.ended = true;
    };
    return hooks;
}

// The run goes forward while events are processed, so waiting has to turn the event loop. The
// limit of 20 seconds makes a stuck run fail instead of hanging.
void waitForEnd(const Recorder& r)
{
    QElapsedTimer clock;
    clock.start();
    while (!r.ended && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(r.ended);
}

TEST(Usgs3depTileRun, DownloadsTheTilesMarksTheEmptyOneAndSummarises)
{
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    Usgs3depPlan plan = threeTilePlan(folder);
    // A cell cache that the finished dataset no longer needs.
    const QString cells = folder + QStringLiteral("/FL_Alachua_2019/.ept_cells");
    // The folder must exist beforehand; otherwise its absence at the end would not show that the
    // run removed it.
    QDir().mkpath(cells);
    Recorder r;
    auto runner = Usgs3depTileRunner::create();
    ASSERT_TRUE(runner->start(&plan, true, hooksFor(plan, r)));
    waitForEnd(r);

    const Usgs3depPlanTile& covered = plan.tiles[2];
    EXPECT_EQ(covered.status, 4);
    EXPECT_EQ(readText(covered.file + QStringLiteral(".empty")),
              QStringLiteral("Newer data cover this tile, so this dataset's points are not needed here.\n"));
    const QString tileFolder = plan.sources[0].tileFolder;
    // The signature is worked out again after the run, so it also has to be unaffected by the
    // statuses and counts that the run wrote into the plan.
    EXPECT_EQ(readText(tileFolder + QStringLiteral("/.tarvik_3dep_area")),
              usgs3depAreaSignature(plan, plan.sources[0]));
    const QString summary = readText(tileFolder + QStringLiteral("/FL_Alachua_2019_tiles_3DEP_summary.txt"));
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Dataset: FL_Alachua_2019\nSource: https://ept.example.test/")));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nTiles: 3 squares of 1000 m, aligned to multiples of the size; "
                                                "buffer 0 m\n")));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nWhere a newer dataset covers part of a tile")));
    // The data came from the test's own server, which the summary names.
    EXPECT_TRUE(summary.endsWith(QStringLiteral("public domain, read from ") + plan.sources[0].tile.url +
                                 QStringLiteral(".\n")))
        << summary.toStdString();
    // 0.5 on the second of three tiles puts the bar at 500.
    EXPECT_TRUE(r.bars.contains(500));
    // The unknown share is passed on as it is, while known ones are scaled to 1000: (1 + 0.5) / 3
    // gives the 500 above.
    EXPECT_TRUE(r.bars.contains(-1));
    EXPECT_EQ(r.bars.last(), 1000);
    EXPECT_EQ(r.statuses.last(),
              QStringLiteral("2 tile(s) downloaded, 1 without points; the folder(s) hold 2 tile file(s), 3.00 million "
                             "points, and the tile index FL_Alachua_2019_tile_index.shp. Open them in Catalog with "
                             "\"Use the source files as tiles\"."));
    EXPECT_EQ(r.logs.last(), QStringLiteral("USGS 3DEP tiles: ") + r.statuses.last());
    EXPECT_TRUE(r.logs.first().startsWith(
        QStringLiteral("USGS 3DEP tiles: 3 tile(s) of 1000 m to download from FL_Alachua_2019, about 6.0 million points")));
    // Only the two written tiles are handed over; the one under newer data has no file to show.
    EXPECT_EQ(r.files, (QStringList{plan.tiles[0].file, plan.tiles[1].file}));
    EXPECT_EQ(r.name, QStringLiteral("USGS 3DEP FL_Alachua_2019 tiles"));
    EXPECT_TRUE(QFileInfo::exists(tileFolder + QStringLiteral("/FL_Alachua_2019_tile_index.shp")));
    EXPECT_FALSE(QFileInfo::exists(cells));

    // A rerun queues nothing: every tile is done or empty.
    Recorder again;
    // The same plan goes in again, and the statuses left by the first run are what keeps the queue
    // empty. The end line still counts the two files in the folder.
    ASSERT_TRUE(runner->start(&plan, true, hooksFor(plan, again)));
    waitForEnd(again);
    EXPECT_EQ(runner->run.queue.size(), 0u);
    EXPECT_EQ(again.downloads, 0);
    EXPECT_TRUE(again.statuses.last().startsWith(QStringLiteral("0 tile(s) downloaded; the folder(s) hold 2 tile file(s)")));
}

TEST(Usgs3depTileRun, CancelKeepsTheTileBeingFetchedPending)
{
    test::TempDir dir;
    Usgs3depPlan plan = threeTilePlan(QString::fromStdString(dir.path().string()));
    // Leaves two tiles in the queue, the two that the end line reports as missing.
    plan.tiles[2].selected = false;
    Recorder r;
    auto runner = Usgs3depTileRunner::create();
    Usgs3depTileRunHooks hooks = hooksFor(plan, r);
    // Cancels from inside the first tile's download, as a click would while it runs. If the cancel
    // did not show at once, the lambda would return true and the tile would pass for downloaded.
    hooks.downloadTile = [&runner](std::size_t, QString* error, const std::function<bool()>& cancelled,
                                   const std::function<void(double, const QString&)>&) {
        runner->cancel();
        *error = QStringLiteral("cancelled");
        return !cancelled();
    };
    ASSERT_TRUE(runner->start(&plan, true, hooks));
    waitForEnd(r);
    // Status 0 keeps a tile pending, so neither the interrupted tile nor the one never begun is
    // marked as failed.
    EXPECT_EQ(plan.tiles[0].status, 0);
    EXPECT_EQ(plan.tiles[1].status, 0);
    EXPECT_TRUE(r.statuses.last().startsWith(
        QStringLiteral("0 tile(s) downloaded - cancelled; the finished tiles are kept, and Download selected fetches "
                       "only the 2 missing tile(s); the folder(s) hold 0 tile file(s)")))
        << r.statuses.last().toStdString();
    EXPECT_FALSE(r.statuses.last().contains(QStringLiteral("Catalog")));
}

TEST(Usgs3depTileRun, NothingToStartSaysSo)
{
    Usgs3depPlan empty;
    Recorder r;
    auto runner = Usgs3depTileRunner::create();
    // A refused start returns false and has already set its message, so the test does not wait for
    // an end.
    EXPECT_FALSE(runner->start(&empty, true, hooksFor(empty, r)));
    EXPECT_EQ(r.statuses.last(), QStringLiteral("No tiles to download: tick the dataset(s), and check the tile size."));
}

TEST(Usgs3depTileRun, LoadedDataFarAwayIsTold)
{
    const std::array<double, 4> loaded{1000.0, 1000.0, 2000.0, 2000.0};
    // The loaded box is 1000 m wide. A gap of 250 m counts as far and one of 150 m does not; the
    // last two cases do the same on the other sides, with gaps of 500 and 250 m against 100 and
    // 100 m.
    EXPECT_TRUE(usgs3depBoxesFarApart(loaded, {2250.0, 1000.0, 3000.0, 2000.0}));
    EXPECT_FALSE(usgs3depBoxesFarApart(loaded, {2150.0, 1000.0, 3000.0, 2000.0}));
    EXPECT_TRUE(usgs3depBoxesFarApart(loaded, {0.0, 0.0, 500.0, 750.0}));
    EXPECT_FALSE(usgs3depBoxesFarApart(loaded, {0.0, 0.0, 900.0, 900.0}));
}

} // namespace
} // namespace tarvik
