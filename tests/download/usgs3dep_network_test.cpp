// The network steps of the 3DEP download against the loopback fixture: the
// products query, the coverage list with its cache and mirrors, the walk of
// the hierarchy pages and the dataset search.

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <numeric>

#include "download/ept_fixture_test.h"
#include "download/ept_index.h"
#include "download/ept_search.h"
#include "support/fake_http_server.h"
#include "download/usgs3dep_datasets.h"
#include "download/usgs3dep_web.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

// Builds the JSON answer for one page of a made-up list of total items. A page holds at most 200:
// productsPage(7200, 7300) gives 100 items, and an offset at or past total gives an empty array,
// since the count is clamped to 0. The total field repeats the whole number on each page, so a
// client can tell that more remain.
QByteArray productsPage(int offset, int total)
{
    QByteArray items;
    const int count = std::max(0, std::min(200, total - offset));
    for (int i = 0; i < count; ++i) {
        if (i)
            items += ',';
        // The template holds %1 twice, and a single arg() fills both places. The day runs from 01
        // to 28, which stays a valid date for any index, and the index modulo 7 spreads
        // neighbouring items over the folders P0 to P6, so grouping by project has to move them.
        items += QStringLiteral(R"({"title":"USGS Lidar Point Cloud T%1","publicationDate":"2020-01-%2",
            "urls":{"LAZ":"https://files.example.test/Projects/P%3/laz/t%1.laz"}})")
                     .arg(offset + i)
                     .arg(1 + (offset + i) % 28, 2, 10, QLatin1Char('0'))
                     .arg((offset + i) % 7)
                     .toUtf8();
    }
    return "{\"total\":" + QByteArray::number(total) + ",\"items\":[" + items + "]}";
}

// Points the products query at the loopback server for as long as the object lives. The variable
// belongs to the whole process, so it is cleared at the end, or a later test would call a server
// that is gone. Declare it after the server, whose address it needs.
struct ProductsEnvironment {
    explicit ProductsEnvironment(const FakeHttpServer& server)
    {
        qputenv("TARVIK_3DEP_API", (server.base() + QStringLiteral("/api/v1/products")).toUtf8());
    }
    ~ProductsEnvironment() { qunsetenv("TARVIK_3DEP_API"); }
};

// 7300 items would fill 37 pages, but the query stops after 25 pages of 200, so 5000 tiles come
// back. The call still succeeds, and the message carries both numbers.
TEST(Usgs3depProducts, ReadsTwentyFivePagesAndSaysWhatWasLeftOut)
{
    FakeHttpServer server;
    ProductsEnvironment environment(server);
    server.respond = [](const QByteArray& path, int) {
        // The recorded path includes the query string, so it is parsed as a URL to get the offset.
        // Each answer therefore depends on the request alone and not on how many came before.
        const QUrlQuery query(QUrl(QString::fromUtf8(path)).query());
        return FakeResponse{200, productsPage(query.queryItemValue(QStringLiteral("offset")).toInt(), 7300)};
    };
    QNetworkAccessManager manager;
    std::vector<Usgs3depTile> entries;
    QString message;
    ASSERT_TRUE(queryUsgsTnmProducts(manager, {-104.5, 39.75, -104.25, 40.0}, entries, &message));
    ASSERT_EQ(server.paths.size(), 25);
    // Page i must ask for offset i * 200, from 0 up to 4800, and the pages must arrive in that
    // order. The parameters are checked by position as well as by value, and they are decoded
    // first so that the spaces and brackets of the dataset name compare as plain text.
    for (int i = 0; i < 25; ++i) {
        const QUrl url(QString::fromUtf8(server.paths[i]));
        EXPECT_EQ(url.path(), QStringLiteral("/api/v1/products"));
        const QUrlQuery query(url.query());
        const auto items = query.queryItems(QUrl::FullyDecoded);
        ASSERT_EQ(items.size(), 5);
        EXPECT_EQ(items[0], qMakePair(QStringLiteral("datasets"), QStringLiteral("Lidar Point Cloud (LPC)")));
        EXPECT_EQ(items[1], qMakePair(QStringLiteral("bbox"),
                                      QStringLiteral("-104.500000,39.750000,-104.250000,40.000000")));
        EXPECT_EQ(items[2], qMakePair(QStringLiteral("max"), QStringLiteral("200")));
        EXPECT_EQ(items[3], qMakePair(QStringLiteral("offset"), QString::number(i * 200)));
        EXPECT_EQ(items[4], qMakePair(QStringLiteral("outputFormat"), QStringLiteral("JSON")));
    }
    for (const QByteArray& agent : server.userAgents)
        EXPECT_EQ(agent, "Tarvik");
    EXPECT_EQ(entries.size(), 5000u);
    EXPECT_EQ(message, QStringLiteral("The USGS lists 7300 tiles for this area; the first 5000 are listed. Draw a "
                                      "smaller area, or use the cloud-optimized source, which downloads any area as "
                                      "tiles."));
    // Same project: by title; different projects: newest first.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Titles compare as text, not as numbers: items 7 and 14 both lie under P0, and T14 comes
        // before T7. Neighbours from different projects are passed over here.
        const Usgs3depTile& a = entries[i - 1];
        const Usgs3depTile& b = entries[i];
        if (a.project == b.project)
            EXPECT_LE(a.title, b.title);
    }
}

// A failure after the first page is a partial success: the 200 tiles already read are kept, the
// call returns true and the message gives the reason. Only a query that yields no page at all
// returns false.
TEST(Usgs3depProducts, FailedSecondPageKeepsTheFirst)
{
    FakeHttpServer server;
    ProductsEnvironment environment(server);
    server.respond = [](const QByteArray& path, int) {
        const QUrlQuery query(QUrl(QString::fromUtf8(path)).query());
        const int offset = query.queryItemValue(QStringLiteral("offset")).toInt();
        // A total of 300 with 200 items on the first page forces a second request at offset 200,
        // which then gets the 500.
        return offset == 0 ? FakeResponse{200, productsPage(0, 300)} : FakeResponse{500, "broken"};
    };
    QNetworkAccessManager manager;
    std::vector<Usgs3depTile> entries;
    QString message;
    EXPECT_TRUE(queryUsgsTnmProducts(manager, {-104.5, 39.75, -104.25, 40.0}, entries, &message));
    EXPECT_EQ(entries.size(), 200u);
    EXPECT_TRUE(message.startsWith(QStringLiteral("The USGS service could not be reached: "))) << message.toStdString();

    // An error can also come with status 200, as a JSON body without items. The vector still holds
    // the 200 tiles of the first call here, so the check for empty shows that a failed query
    // clears it.
    server.respond = [](const QByteArray&, int) { return FakeResponse{200, R"({"error":"x"})"}; };
    EXPECT_FALSE(queryUsgsTnmProducts(manager, {-104.5, 39.75, -104.25, 40.0}, entries, &message));
    EXPECT_TRUE(message.endsWith(QStringLiteral("x")));
    EXPECT_TRUE(entries.empty());
}

// Only laszip cells are accepted. Another encoding and a missing dataType each have their own
// message, and both end with the address of the dataset. A missing srs is no reason to refuse:
// EPSG:3857 is taken and srsAssumed records that it was not read from the file.
TEST_F(EptFixtureTest, MetadataRefusesCellsItCannotReadAndSaysWhenTheCrsIsAssumed)
{
    const struct {
        const char* json;
        const char* error; // empty: read, with the CRS assumed
    } cases[] = {
        {R"({"bounds":[0,0,0,1,1,1],"dataType":"binary","srs":{"wkt":"x"}})",
         "The EPT cells are stored as \"binary\"; only LAZ (\"laszip\") cells can be read: "},
        {R"({"bounds":[0,0,0,1,1,1],"dataType":"zstandard"})",
         "The EPT cells are stored as \"zstandard\"; only LAZ (\"laszip\") cells can be read: "},
        {R"({"bounds":[0,0,0,1,1,1]})", "ept.json names no cell encoding (dataType): "},
        {R"({"bounds":[0,0,0,1,1,1],"dataType":"laszip"})", ""},
    };
    QNetworkAccessManager manager;
    for (const auto& c : cases) {
        // The handler fills in the response and returns true to have it sent. Where a handler
        // returns false, as in the tests below, the request gets the fixture's normal answer.
        serveFixture([&](const QByteArray&, int, FakeResponse& r) {
            r = FakeResponse{200, c.json};
            return true;
        });
        // A new object for each case, so that no value from an earlier case can pass for one read
        // now.
        EptMeta m;
        QString error;
        const bool read = readEptMetadata(manager, eptBase(), m, &error);
        EXPECT_EQ(read, std::string(c.error).empty()) << c.json;
        if (read) {
            EXPECT_TRUE(m.srsAssumed);
            EXPECT_EQ(m.srs, QStringLiteral("EPSG:3857"));
        } else {
            EXPECT_EQ(error, QString::fromUtf8(c.error) + eptBase()) << c.json;
        }
    }
}

// Follows one dataset from its metadata through a cancelled request to two walks of the hierarchy.
// The order matters: the second walk depends on the pages that the first one left in the cache.
TEST_F(EptFixtureTest, MetadataAndWholeWalk)
{
    QNetworkAccessManager manager;
    EptMeta m;
    QString error;
    ASSERT_TRUE(readEptMetadata(manager, eptBase(), m, &error)) << error.toStdString();
    EXPECT_EQ(m.srs, fixture_->srsWkt);
    EXPECT_EQ(m.span, 128);
    EXPECT_EQ(m.bounds[3] - m.bounds[0], 200.0);
    // The same object is passed to a read that fails. The error ends with the full address in
    // brackets, and srsAssumed stays false because no CRS was assumed.
    EXPECT_FALSE(readEptMetadata(manager, server_.base() + QStringLiteral("/missing/"), m, &error));
    EXPECT_TRUE(error.endsWith(QStringLiteral("/missing/ept.json)"))) << error.toStdString();
    EXPECT_FALSE(m.srsAssumed);

    // A cancelled GET aborts at once and says so; the user agent is ours.
    serveFixture([](const QByteArray&, int, FakeResponse& r) {
        r = FakeResponse{200, "late", {}, 3000};
        return true;
    });
    QByteArray body;
    QElapsedTimer clock;
    clock.start();
    // The callback turns true after 100 ms, long before the delayed answer or the 20000 limit, so
    // only the cancellation can end the request. The clock has to be started before the call.
    EXPECT_FALSE(usgs3depHttpGet(manager, QUrl(eptBase() + QStringLiteral("ept.json")), body, &error, 20000,
                                 [&] { return clock.elapsed() > 100; }));
    EXPECT_TRUE(error.contains(QStringLiteral("cancel"), Qt::CaseInsensitive)) << error.toStdString();
    EXPECT_EQ(server_.userAgents.value(0), QByteArray("Tarvik"));
    // Puts the fixture's own answers back; otherwise the walk below would receive the delayed text
    // in place of hierarchy pages.
    serveFixture();

    EptCellList cells;
    double estimate = 0;
    int lastPages = 0;
    // The limit of 64 lies deeper than any cell of the fixture, so the walk returns every key. The
    // progress callback receives the number of pages read so far, and the last value it saw is
    // kept.
    ASSERT_TRUE(eptCells(manager, eptBase(), meta(), everything(), 64, cells, estimate, &error, {},
                         [&](int pages, quint64) { lastPages = pages; }))
        << error.toStdString();
    EXPECT_EQ(lastPages, 2); // the root page and the one sub-page
    EXPECT_EQ(static_cast<int>(cells.size()), fixture_->cellKeys.size());
    // The second half of each pair is the point count of the cell. The start value is a qint64
    // because accumulate adds in the type of that value.
    const qint64 total = std::accumulate(cells.begin(), cells.end(), qint64{0},
                                         [](qint64 s, const auto& c) { return s + c.second; });
    EXPECT_EQ(total, static_cast<qint64>(fixture_->points.size()));
    // With the whole dataset as the area no cell is cut, so the estimate must equal the exact
    // count.
    EXPECT_NEAR(estimate, static_cast<double>(fixture_->points.size()), 1e-6);

    // A second walk reads the pages kept from the first.
    server_.reset();
    // The level limit is now 1 and works on the cached pages too. A key begins with its level, so
    // 1-0-1-0 passes and a key starting with 2 must not appear.
    ASSERT_TRUE(eptCells(manager, eptBase(), meta(), everything(), 1, cells, estimate, &error, {}, {}));
    EXPECT_TRUE(server_.paths.isEmpty());
    for (const auto& cell : cells)
        EXPECT_LE(cell.first.section(QLatin1Char('-'), 0, 0).toInt(), 1);
}

// Each page gets one try and three repeats. The three parts cover a page that recovers in time, a
// sub-page that never does, and a walk cancelled while it waits.
TEST_F(EptFixtureTest, WalkRetriesAPageThreeTimesAndFailsOnTheFourth)
{
    QNetworkAccessManager manager;
    EptCellList cells;
    double estimate = 0;
    QString error;
    // Hits count from 1, so requests 1 to 3 for the root page get a 503 and the fourth gets the
    // real page. The walk succeeds with exactly four requests.
    serveFixture([](const QByteArray& path, int hit, FakeResponse& r) {
        if (!path.endsWith("/0-0-0-0.json") || hit > 3)
            return false;
        r = FakeResponse{503, "busy"};
        return true;
    });
    EXPECT_TRUE(eptCells(manager, eptBase(), meta(), everything(), 64, cells, estimate, &error, {}, {}))
        << error.toStdString();
    EXPECT_EQ(server_.hits.value("/DatasetA_2020/ept-hierarchy/0-0-0-0.json"), 4);

    // Without this the pages kept from the first walk would be served and the failing sub-page
    // never requested. The reset sets the counters back as well, or the earlier fetch would make
    // the count below 5 instead of 4.
    eptClearPageCache();
    server_.reset();
    // The root page still answers, so the walk fails midway. A partial cell list would look like a
    // smaller dataset, so the list must come back empty.
    serveFixture([](const QByteArray& path, int, FakeResponse& r) {
        if (!path.endsWith("/1-1-1-0.json"))
            return false;
        r = FakeResponse{503, "busy"};
        return true;
    });
    EXPECT_FALSE(eptCells(manager, eptBase(), meta(), everything(), 64, cells, estimate, &error, {}, {}));
    EXPECT_TRUE(error.startsWith(QStringLiteral("the index of the dataset could not be read: "))) << error.toStdString();
    // Some reason has to follow the fixed text; the prefix alone is not enough.
    EXPECT_GT(error.size(), QStringLiteral("the index of the dataset could not be read: ").size());
    EXPECT_TRUE(cells.empty());
    EXPECT_EQ(server_.hits.value("/DatasetA_2020/ept-hierarchy/1-1-1-0.json"), 4);

    eptClearPageCache();
    serveFixture([](const QByteArray&, int, FakeResponse& r) {
        r = FakeResponse{503, "slow", {}, 3000};
        return true;
    });
    QElapsedTimer clock;
    clock.start();
    // A cancelled walk reports just the one word, without the prefix of a read failure, so a
    // caller can tell the two apart. The cells are dropped here as well.
    EXPECT_FALSE(eptCells(manager, eptBase(), meta(), everything(), 64, cells, estimate, &error,
                          [&] { return clock.elapsed() > 200; }, {}));
    EXPECT_EQ(error, QStringLiteral("cancelled"));
    EXPECT_TRUE(cells.empty());
}

// Takes the list through its sources in turn: a fresh cache, a stale cache with failing mirrors,
// neither of them, a working mirror and a cache of minimum length. The steps share one cache file,
// and each depends on the state the previous one left.
TEST_F(EptFixtureTest, CoverageListCacheAndMirrors)
{
    useCoverage({featureA()});
    const QString cache = usgs3depDatasetCachePath();
    QDir().mkpath(QFileInfo(cache).absolutePath());
    {
        // The block closes the file before its time is set below. A write after that would renew
        // the modification time and make the cache look fresh.
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(coverage_);
    }
    // Moves the modification time back by whole days. ReadWrite keeps the content, whereas
    // WriteOnly alone would cut the file to nothing.
    const auto age = [&](int days) {
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
    };
    // Three days still counts as fresh, so no request is made; the ten days used below count as
    // stale.
    age(3);
    std::vector<UsgsEptDataset> list;
    QString error;
    ASSERT_TRUE(loadUsgsEptDatasetList(list, &error));
    EXPECT_TRUE(server_.paths.isEmpty());
    EXPECT_EQ(list.size(), 7u);

    // Stale: every mirror fails (an error, a valid list of only 1000 bytes,
    // a missing file), then the old copy serves.
    age(10);
    // Blanks after the closing brace keep the JSON valid, so the length alone can get this answer
    // refused as a download. It lists one dataset where the cached list has 7, which shows later
    // which of them was used.
    QByteArray small = "{\"features\":[" + featureA(QStringLiteral("Small_2021")) + "]}";
    ASSERT_LT(small.size(), 1000);
    small.append(QByteArray(1000 - small.size(), ' '));
    serveFixture([small](const QByteArray& path, int, FakeResponse& r) {
        if (path == "/coverage.geojson")
            r = FakeResponse{500, "down"};
        else if (path == "/m2.geojson")
            r = FakeResponse{200, small};
        else
            return false;
        return true;
    });
    // Each failed mirror writes one line to the error stream, so three lines are expected although
    // the load itself succeeds.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loadUsgsEptDatasetList(list, &error));
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_.paths.size(), 3);
    EXPECT_EQ(list.size(), 7u); // the old copy, not the short answer
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    EXPECT_NE(lines.find("3DEP coverage list: " + server_.base().toStdString() + "/coverage.geojson failed: "),
              std::string::npos)
        << lines;

    // No cache at all and no mirror: the message names the last reason.
    QFile::remove(cache);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadUsgsEptDatasetList(list, &error));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(error.startsWith(QStringLiteral("the list of 3DEP datasets on AWS could not be downloaded ("))) << error.toStdString();
    EXPECT_TRUE(error.endsWith(QStringLiteral("The rest of the tools work without it.")));

    // A mirror that answers replaces the cache.
    serveFixture();
    // The downloaded bytes are stored unchanged, which allows a plain comparison with what the
    // server sent.
    ASSERT_TRUE(loadUsgsEptDatasetList(list, &error));
    {
        QFile written(cache);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), coverage_);
    }

    // A fresh cache of exactly 1000 bytes holding a valid list is used.
    {
        // Writing the file also makes it new, so no call of age() is needed. The same 1000 bytes
        // were refused above when they came from a mirror.
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(small);
    }
    server_.reset();
    ASSERT_TRUE(loadUsgsEptDatasetList(list, &error));
    EXPECT_TRUE(server_.paths.isEmpty());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, QStringLiteral("Small_2021"));
}

// A few candidates are counted by walking their hierarchies, while a longer list only gets
// estimates. Results are ordered by year, newest first, and by title within a year.
TEST_F(EptFixtureTest, SearchCountsSmallAreasNewestFirst)
{
    const QString far = QStringLiteral("missing");
    // The list is given out of order, so the order of the result can only come from sorting. The
    // three entries marked as missing lead to no ept.json, and they must stay in the result with 0
    // points.
    useCoverage({featureA(QStringLiteral("DatasetC_2018"), far), featureA(), featureA(QStringLiteral("DatasetB_2018"), far),
                 featureA(QStringLiteral("DatasetZ_2020"), far)});
    const std::array<double, 4> box = outlineBox();
    std::vector<Usgs3depTile> entries;
    QString error;
    QStringList statuses;
    ASSERT_TRUE(searchUsgsEptDatasets(box, 0.0, false, {}, [&](const QString& s) { statuses << s; }, entries, &error));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].title, QStringLiteral("DatasetA_2020"));
    EXPECT_EQ(entries[1].title, QStringLiteral("DatasetZ_2020"));
    EXPECT_EQ(entries[2].title, QStringLiteral("DatasetB_2018"));
    EXPECT_EQ(entries[3].title, QStringLiteral("DatasetC_2018"));
    EXPECT_GT(server_.requestsStartingWith("/DatasetA_2020/ept-hierarchy/"), 0);
    // The metadata is fetched once for the whole search.
    EXPECT_EQ(server_.hits.value("/DatasetA_2020/ept.json"), 1);
    EXPECT_FALSE(entries[0].roughEstimate);
    EXPECT_GT(entries[0].pointsInArea, 0);
    EXPECT_LE(entries[0].pointsInArea, static_cast<qint64>(fixture_->points.size()));
    // The size is 7.5 bytes for each point, with the fraction cut off: 1001 points would give
    // 7507.
    EXPECT_EQ(entries[0].sizeBytes, static_cast<qint64>(entries[0].pointsInArea * 7.5));
    EXPECT_EQ(entries[0].publicationDate, QStringLiteral("2020"));
    EXPECT_TRUE(entries[0].cloud);
    EXPECT_EQ(entries[1].pointsInArea, 0); // its ept.json is missing: counted as 0, not estimated
    EXPECT_FALSE(entries[1].roughEstimate);
    EXPECT_TRUE(statuses.contains(QStringLiteral("Counting the points of DatasetA_2020 in the area (1 of 4 datasets)...")));

    // Most recent only: the 2018 datasets lie wholly under the 2020 ones.
    ASSERT_TRUE(searchUsgsEptDatasets(box, 0.0, true, {}, {}, entries, &error));
    // DatasetZ_2020 stays although it is as old as DatasetA_2020: only a later year hides a
    // dataset, not an equal one.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].title, QStringLiteral("DatasetZ_2020"));

    // Thirteen candidates: estimates, and no request after the list.
    QList<QByteArray> many;
    for (int i = 0; i < 13; ++i)
        many << featureA(QStringLiteral("Many_%1_2019").arg(i, 2, 10, QLatin1Char('0')));
    // The searches above have already loaded the old list. The reset and the removal of the cache
    // file make the next search ask the server for the new one.
    useCoverage(many);
    usgs3depResetDatasets();
    QFile::remove(usgs3depDatasetCachePath());
    ASSERT_TRUE(searchUsgsEptDatasets(box, 0.0, false, {}, {}, entries, &error));
    ASSERT_EQ(entries.size(), 13u);
    // The list is the last thing requested, so neither metadata nor hierarchy pages were read for
    // the thirteen.
    EXPECT_EQ(server_.paths.last(), QByteArray("/coverage.geojson"));
    for (const Usgs3depTile& entry : entries) {
        EXPECT_TRUE(entry.roughEstimate);
        EXPECT_GT(entry.pointsInArea, 0);
    }
}

} // namespace
} // namespace tarvik
