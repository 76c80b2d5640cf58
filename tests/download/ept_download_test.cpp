// The EPT download engine and the whole-area download against the loopback
// fixture: the cropped file and its header, resume after a cancel, retries
// of failed and dropped cells, the number of cell requests in flight,
// unreadable cells, names from the list, and the crop rules of the worker.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QThread>

#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include "download/ept_area_download.h"
#include "download/ept_download.h"
#include "download/ept_fixture_test.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/laz_perf_oracle.h"
#include "pointcloud/md5.h"
#include "pointcloud/las/las_writer.h"

namespace tarvik {
namespace {

struct Transform {
    Transform(int from, int to)
    {
        a.importFromEPSG(from);
        b.importFromEPSG(to);
        a.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        b.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        t = OGRCreateCoordinateTransformation(&a, &b);
    }
    ~Transform() { OGRCoordinateTransformation::DestroyCT(t); }
    void operator()(double& x, double& y) const { t->Transform(1, &x, &y); }
    OGRSpatialReference a, b;
    OGRCoordinateTransformation* t = nullptr;
};

// The box of the 9 x 9 points of a lon/lat area in another CRS, worked out
// here on its own.
std::array<double, 4> boxIn(const std::array<double, 4>& area, int epsg)
{
    const Transform t(4326, epsg);
    std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
    for (int i = 0; i <= 8; ++i)
        for (int j = 0; j <= 8; ++j) {
            double x = area[0] + (area[2] - area[0]) * i / 8.0, y = area[1] + (area[3] - area[1]) * j / 8.0;
            t(x, y);
            box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
        }
    return box;
}

class EptDownloadTest : public EptFixtureTest {
protected:
    void SetUp() override
    {
        EptFixtureTest::SetUp();
        usgs3depSetRetryDelayUnitMs(10);
    }
    void TearDown() override
    {
        usgs3depSetRetryDelayUnitMs(1000);
        EptFixtureTest::TearDown();
    }
    Usgs3depTile entry(const QString& project = QStringLiteral("DatasetA_2020")) const
    {
        Usgs3depTile e;
        e.title = project;
        e.project = project;
        e.cloud = true;
        e.url = eptBase() + QStringLiteral("ept.json");
        return e;
    }
    std::array<double, 4> area() const
    {
        const std::array<double, 4> b = outlineBox();
        const double dx = (b[2] - b[0]) / 20, dy = (b[3] - b[1]) / 20;
        return {b[0] + dx, b[1] + dy, b[2] - dx, b[3] - dy};
    }
    // The fixture's points that a download of `a` into UTM 12N (WGS 84) keeps.
    qint64 pointsInside(const std::array<double, 4>& a) const
    {
        const std::array<double, 4> source = boxIn(a, 26912);
        const std::array<double, 4> target = boxIn(a, 32612);
        const Transform t(26912, 32612);
        qint64 n = 0;
        for (const test::FixturePoint& p : fixture_->points) {
            if (p.x < source[0] || p.x > source[2] || p.y < source[1] || p.y > source[3])
                continue;
            double x = p.x, y = p.y;
            t(x, y);
            if (x >= target[0] && x <= target[2] && y >= target[1] && y <= target[3])
                ++n;
        }
        return n;
    }
    bool download(const Usgs3depTile& e, QString& out, QString& error, const std::function<bool()>& cancelled = {},
                  QStringList* texts = nullptr, QStringList* log = nullptr)
    {
        QNetworkAccessManager manager;
        Usgs3depAreaSettings settings = settings_;
        settings.appendLog = [log](const QString& line) {
            if (log)
                *log << line;
        };
        return downloadUsgsEpt(manager, e, area(), 0.0, QString::fromStdString(folder_.path().string()), settings,
                               out, &error, cancelled, [texts](double f, const QString& text) {
                                   if (texts)
                                       *texts << QString::number(f) + QLatin1Char('|') + text;
                               });
    }
    QString cellsFolder() const
    {
        return QString::fromStdString((folder_.path() / "DatasetA_2020" / ".ept_cells").string());
    }
    QStringList cellFiles() const { return QDir(cellsFolder()).entryList({QStringLiteral("*.laz")}, QDir::Files); }
    QStringList partFiles() const
    {
        return QDir(QString::fromStdString((folder_.path() / "DatasetA_2020").string()))
            .entryList({QStringLiteral("*_part.laz")}, QDir::Files);
    }

    test::TempDir folder_;
    Usgs3depAreaSettings settings_;
};

TEST_F(EptDownloadTest, WholeAreaFileHoldsExactlyThePointsInsideTheArea)
{
    QString out, error;
    QStringList texts, log;
    ASSERT_TRUE(download(entry(), out, error, {}, &texts, &log)) << error.toStdString();
    const int cells = server_.requestsStartingWith("/DatasetA_2020/ept-data/");
    ASSERT_GT(cells, 5);
    const std::array<double, 4> a = area();
    const QString name = usgs3depAreaFileName(QStringLiteral("DatasetA_2020"), a, false);
    EXPECT_EQ(out, QString::fromStdString((folder_.path() / "DatasetA_2020").string()) + QLatin1Char('/') + name);
    EXPECT_TRUE(name.startsWith(QStringLiteral("DatasetA_2020_-111.")));
    EXPECT_EQ(usgs3depAreaFileName(QStringLiteral("DatasetA_2020"), {-104.5, 39.75, -104.25, 40.0}, false),
              QStringLiteral("DatasetA_2020_-104.5000_39.7500_-104.2500_40.0000.laz"));
    EXPECT_TRUE(usgs3depAreaFileName(QStringLiteral("P"), a, true).endsWith(QStringLiteral("_polygons.laz")));

    las::LasReader reader;
    bool compressed = false;
    ASSERT_TRUE(reader.open_reader(out.toStdString(), &compressed)) << reader.get_error();
    const las::LasHeader& h = reader.header();
    EXPECT_TRUE(compressed);
    EXPECT_EQ(h.version_major, 1);
    EXPECT_EQ(h.version_minor, 4);
    EXPECT_EQ(h.header_size, 375);
    EXPECT_EQ(h.generating_software.substr(0, 11), "Tarvik 3DEP");
    EXPECT_EQ(h.global_encoding, 16 | 1);
    EXPECT_EQ(h.point_data_format, 7);
    EXPECT_EQ(h.point_data_record_length, 36);
    EXPECT_EQ(h.scale_x, 0.01);
    EXPECT_EQ(h.scale_z, 0.01);
    EXPECT_EQ(std::fmod(h.offset_x, 1000.0), 0.0);
    EXPECT_EQ(std::fmod(h.offset_y, 1000.0), 0.0);
    EXPECT_EQ(h.offset_z, 0.0);
    // One record of our own beside the one the LAZ compression keeps.
    std::vector<las::LasVlr> own;
    for (const las::LasVlr& vlr : h.vlrs)
        if (!las::user_id_equals(vlr.user_id, "laszip encoded"))
            own.push_back(vlr);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].user_id, "LASF_Projection");
    EXPECT_EQ(own[0].record_id, 2112);
    EXPECT_EQ(own[0].description, "OGC WKT");
    OGRSpatialReference written, utm;
    ASSERT_EQ(written.importFromWkt(las::wkt_text(h).c_str()), OGRERR_NONE);
    utm.importFromEPSG(32612);
    EXPECT_TRUE(written.IsSame(&utm));

    const qint64 expected = pointsInside(a);
    ASSERT_GT(expected, 1000);
    ASSERT_LT(expected, static_cast<qint64>(fixture_->points.size()));
    EXPECT_EQ(static_cast<qint64>(reader.point_count()), expected);
    const std::array<double, 4> target = boxIn(a, 32612);
    std::uint64_t read = 0;
    while (reader.read_point()) {
        const double x = reader.point().x * 0.01 + h.offset_x, y = reader.point().y * 0.01 + h.offset_y;
        EXPECT_GE(x, target[0] - 0.005);
        EXPECT_LE(y, target[3] + 0.005);
        ++read;
    }
    EXPECT_EQ(read, reader.point_count());
    reader.close_reader();

    // laz-perf decodes the very records our reader does.
    if (test::laz_perf().skip_reason.empty()) {
        las::LasReader raw;
        ASSERT_TRUE(raw.open_reader(out.toStdString()));
        std::vector<std::uint8_t> records;
        while (raw.read_record())
            records.insert(records.end(), raw.record().begin(), raw.record().end());
        std::string line, oracleError;
        ASSERT_TRUE(test::laz_perf_digest(out.toStdString(), line, &oracleError)) << oracleError;
        EXPECT_EQ(line, std::to_string(expected) + " " + test::md5_hex(records.data(), records.size()));
    } else if (test::laz_perf().required) {
        ADD_FAILURE() << test::laz_perf().skip_reason;
    } else {
        std::cerr << "laz-perf cross-check skipped: " << test::laz_perf().skip_reason << "\n";
    }

    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], QStringLiteral("USGS 3DEP (AWS): DatasetA_2020 | %1 points in EPSG:32612 | %2 octree cells | %3")
                          .arg(expected)
                          .arg(cells)
                          .arg(out));
    EXPECT_FALSE(QFileInfo::exists(cellsFolder()));
    EXPECT_TRUE(partFiles().isEmpty());
    const QString summary = QString::fromStdString(test::read_text_file(
        (QFileInfo(out).absolutePath() + QLatin1Char('/') + QFileInfo(out).completeBaseName() +
         QStringLiteral("_3DEP_summary.txt"))
            .toStdString()));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nDensity: all points\n")));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nOctree cells: %1 (0 from an earlier download)\n").arg(cells)));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nOutput CRS: EPSG:32612\n")));
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Dataset: DatasetA_2020\nSource: ")));
    EXPECT_EQ(texts.last(), QStringLiteral("1|DatasetA_2020: %1 points written").arg(expected));

    // A second call finds the file and asks nothing.
    server_.reset();
    texts.clear();
    ASSERT_TRUE(download(entry(), out, error, {}, &texts));
    EXPECT_TRUE(server_.paths.isEmpty());
    EXPECT_EQ(texts, QStringList{QStringLiteral("1|DatasetA_2020: already downloaded for this area")});
}

TEST_F(EptDownloadTest, CancelKeepsTheCellsAndTheRerunFetchesOnlyTheRest)
{
    // Cells answer one after another, so that a cancel lands half-way.
    server_.respond = [this, inner = server_.respond](const QByteArray& path, int hit) {
        FakeResponse r = inner(path, hit);
        if (path.contains("/ept-data/"))
            r.delayMs = 40 * server_.requestsStartingWith("/DatasetA_2020/ept-data/");
        return r;
    };
    QString out, error;
    ASSERT_TRUE(download(entry(), out, error)); // learn the number of cells of the area
    const int cells = server_.requestsStartingWith("/DatasetA_2020/ept-data/");
    ASSERT_GT(cells, 5);
    QFile::remove(out);
    server_.reset();

    EXPECT_FALSE(download(entry(), out, error, [this] { return cellFiles().size() >= 5; }));
    EXPECT_EQ(error, QStringLiteral("cancelled; the cells already downloaded are kept to continue later"));
    const int kept = static_cast<int>(cellFiles().size());
    EXPECT_GE(kept, 5);
    EXPECT_LT(kept, cells);
    EXPECT_TRUE(partFiles().isEmpty());

    // A cell file of zero bytes (a crash while it was written) is fetched again.
    const QString empty = QDir(cellsFolder()).filePath(cellFiles().first());
    QFile(empty).resize(0);
    // Requests the cancel aborted may still reach the server; let them land
    // before counting afresh.
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    server_.reset();
    QStringList texts, log;
    ASSERT_TRUE(download(entry(), out, error, {}, &texts, &log)) << error.toStdString();
    EXPECT_EQ(server_.requestsStartingWith("/DatasetA_2020/ept-data/"), cells - kept + 1);
    EXPECT_EQ(server_.hits.value(("/DatasetA_2020/ept-data/" + QFileInfo(empty).fileName()).toUtf8()), 1);
    const QString already = QStringLiteral(", %1 already downloaded").arg(kept - 1);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.endsWith(already); }));
    EXPECT_EQ(log.size(), 1);
}

TEST_F(EptDownloadTest, FailedAndDroppedCellsAreRetriedAndNeverLeaveAPartialFile)
{
    QString out, error;
    const QByteArray first = "/DatasetA_2020/ept-data/0-0-0-0.laz";
    QByteArray second;
    const auto inner = server_.respond;
    server_.respond = [&, inner](const QByteArray& path, int hit) {
        FakeResponse r = inner(path, hit);
        if (path == first && hit <= 3)
            r.body.clear(); // an empty answer counts as a failure
        if (second.isEmpty() && path.contains("/ept-data/") && path != first)
            second = path;
        if (path == second && hit == 1)
            r.dropHalfway = true; // the connection breaks half-way through the body
        return r;
    };
    ASSERT_TRUE(download(entry(), out, error)) << error.toStdString();
    EXPECT_EQ(server_.hits.value(first), 4);
    EXPECT_EQ(server_.hits.value(second), 2);
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(out.toStdString()));
    EXPECT_EQ(static_cast<qint64>(reader.point_count()), pointsInside(area()));
    reader.close_reader();

    // Four failures: the download fails, no LAZ under any name, cells kept.
    QFile::remove(out);
    server_.reset();
    server_.respond = [&, inner](const QByteArray& path, int hit) {
        FakeResponse r = inner(path, hit);
        if (path == second)
            r.dropHalfway = true;
        return r;
    };
    EXPECT_FALSE(download(entry(), out, error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("1 of ")));
    EXPECT_TRUE(error.contains(QStringLiteral(" octree cells could not be downloaded: "))) << error.toStdString();
    EXPECT_EQ(server_.hits.value(second), 4);
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_TRUE(partFiles().isEmpty());
    EXPECT_FALSE(cellFiles().isEmpty());
    EXPECT_TRUE(QDir(QFileInfo(out).absolutePath()).entryList({QStringLiteral("*.laz")}, QDir::Files).isEmpty());
}

// Sees every request as the network layer starts it: the proxy lookup runs
// on the calling thread inside QNetworkAccessManager::get, before anything is
// sent.
class RequestWatch : public QNetworkProxyFactory {
public:
    explicit RequestWatch(std::function<void(const QUrl&)> seen) : seen_(std::move(seen)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        seen_(query.url());
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }

private:
    std::function<void(const QUrl&)> seen_;
};

TEST_F(EptDownloadTest, AtMostEightCellRequestsAreInFlight)
{
    // The network layer opens at most 6 connections to one server, so the
    // server alone never sees more than 6 at once whatever the engine asks.
    // What the engine has started and the server has not yet received is a
    // lower bound of the engine's requests in flight (a retry waiting on its
    // timer counts as one too): it must never pass 8, and it is 8 as soon as
    // the first requests have gone out, before the server can answer any.
    EptDownloadJob job;
    // Qt skips the proxy lookup for loopback names and addresses; 0.0.0.0
    // reaches the same local server on Linux and is looked up.
    job.baseUrl = QStringLiteral("http://0.0.0.0:%1/DatasetA_2020/").arg(server_.port());
    job.name = QStringLiteral("DatasetA_2020");
    job.cellsFolder = QString::fromStdString((folder_.path() / "cells").string());
    job.outputFile = QString::fromStdString((folder_.path() / "all.laz").string());
    job.outputCrs = QStringLiteral("EPSG:26912");
    job.meta = meta();
    job.datasetBox = everything();
    job.outputBox = everything();
    for (const QString& key : fixture_->cellKeys)
        job.cells.emplace_back(key, 0);
    ASSERT_GT(job.cells.size(), 8u);

    // Every third cell fails once, so retries share the limit.
    const auto inner = server_.respond;
    server_.respond = [this, inner](const QByteArray& path, int hit) {
        FakeResponse r = inner(path, hit);
        if (path.contains("/ept-data/") && hit == 1 && server_.requestsStartingWith("/DatasetA_2020/ept-data/") % 3 == 0)
            r.body.clear();
        return r;
    };
    int started = 0;
    int peak = 0;
    bool otherThread = false;
    QNetworkProxyFactory::setApplicationProxyFactory(new RequestWatch([&](const QUrl& url) {
        if (!url.path().contains(QStringLiteral("/ept-data/")))
            return;
        otherThread = otherThread || QThread::currentThread() != qApp->thread();
        ++started;
        peak = std::max(peak, started - server_.requestsStartingWith("/DatasetA_2020/ept-data/"));
    }));
    quint64 points = 0, already = 0;
    QString error;
    const bool ok = downloadEptCellsToLaz(job, points, already, &error, {}, [](double, const QString&) {});
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr); // deletes the watch
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_FALSE(otherThread);
    const int requests = server_.requestsStartingWith("/DatasetA_2020/ept-data/");
    EXPECT_EQ(started, requests);
    EXPECT_GT(requests, static_cast<int>(job.cells.size())); // the retries happened
    EXPECT_EQ(peak, 8);
    EXPECT_EQ(points, fixture_->points.size());
}

TEST_F(EptDownloadTest, UnreadableCellFailsAndIsFetchedAgain)
{
    QDir().mkpath(cellsFolder());
    const QString broken = QDir(cellsFolder()).filePath(QStringLiteral("0-0-0-0.laz"));
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("this is not a LAZ file");
    }
    QString out, error;
    EXPECT_FALSE(download(entry(), out, error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("1 of "))) << error.toStdString();
    EXPECT_TRUE(error.endsWith(QStringLiteral(" octree cells could not be read"))) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(broken));
    EXPECT_TRUE(partFiles().isEmpty());
    ASSERT_TRUE(download(entry(), out, error)) << error.toStdString();
}

TEST_F(EptDownloadTest, DatasetNamesStayInsideTheDownloadFolder)
{
    QString out, error;
    ASSERT_TRUE(download(entry(QStringLiteral("../evil")), out, error)) << error.toStdString();
    EXPECT_TRUE(out.startsWith(QString::fromStdString(folder_.path().string()) + QStringLiteral("/.._evil/")))
        << out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString((folder_.path().parent_path() / "evil").string())));
}

TEST_F(EptDownloadTest, AreaPolygonsCropTheFileAndNameIt)
{
    // The west half of the area as a polygon.
    const std::array<double, 4> a = area();
    const double middle = (a[0] + a[2]) / 2;
    settings_.areaPolygons = {{QPointF(a[0], a[1]), QPointF(middle, a[1]), QPointF(middle, a[3]), QPointF(a[0], a[3])}};
    settings_.areaName = QStringLiteral("west.gpkg");
    QString out, error;
    ASSERT_TRUE(download(entry(), out, error)) << error.toStdString();
    EXPECT_TRUE(out.endsWith(QStringLiteral("_polygons.laz")));

    // Brute force: the points whose UTM position lies in the box and in the
    // polygon carried into UTM by OGR here.
    const Transform toUtm(4326, 32612), fromSource(26912, 32612);
    std::vector<QPointF> ring;
    for (const QPointF& p : settings_.areaPolygons[0]) {
        double x = p.x(), y = p.y();
        toUtm(x, y);
        ring.emplace_back(x, y);
    }
    const std::array<double, 4> source = boxIn(a, 26912), target = boxIn(a, 32612);
    qint64 expected = 0;
    for (const test::FixturePoint& p : fixture_->points) {
        if (p.x < source[0] || p.x > source[2] || p.y < source[1] || p.y > source[3])
            continue;
        double x = p.x, y = p.y;
        fromSource(x, y);
        if (x >= target[0] && x <= target[2] && y >= target[1] && y <= target[3] && ringContains(ring, x, y))
            ++expected;
    }
    ASSERT_GT(expected, 100);
    EXPECT_LT(expected, pointsInside(a));
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(out.toStdString()));
    EXPECT_EQ(static_cast<qint64>(reader.point_count()), expected);
    const QString summary = QString::fromStdString(test::read_text_file(
        (QFileInfo(out).absolutePath() + QLatin1Char('/') + QFileInfo(out).completeBaseName() +
         QStringLiteral("_3DEP_summary.txt"))
            .toStdString()));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nArea: the polygons of west.gpkg\n")));
}

TEST_F(EptDownloadTest, FailedRenameKeepsWhatIsAtTheOutputPath)
{
    // A folder stands where the file should go: the rename fails and the
    // folder keeps its content.
    const QString name = usgs3depAreaFileName(QStringLiteral("DatasetA_2020"), area(), false);
    const QString blocked = QString::fromStdString((folder_.path() / "DatasetA_2020").string()) + QLatin1Char('/') + name;
    ASSERT_TRUE(QDir().mkpath(blocked));
    test::write_text_file((blocked + QStringLiteral("/keep.txt")).toStdString(), "mine");
    QString out, error;
    EXPECT_FALSE(download(entry(), out, error));
    EXPECT_EQ(error, QStringLiteral("the file could not be renamed to ") + blocked);
    EXPECT_EQ(test::read_text_file((blocked + QStringLiteral("/keep.txt")).toStdString()), "mine");
}

TEST_F(EptDownloadTest, JobWithoutCellsSendsNothing)
{
    EptDownloadJob job;
    job.baseUrl = eptBase();
    job.outputFile = QString::fromStdString((folder_.path() / "x.laz").string());
    job.cellsFolder = QString::fromStdString((folder_.path() / "cells").string());
    quint64 points = 7, already = 7;
    QString error;
    EXPECT_FALSE(downloadEptCellsToLaz(job, points, already, &error, {}, {}));
    EXPECT_EQ(error, usgs3depNoPointsReason);
    EXPECT_EQ(points, 0u);
    EXPECT_TRUE(server_.paths.isEmpty());
}

// Cells made here: points on a line y = 3812950 at x = 481100 .. 481300.
class CropRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        las::LasHeader header;
        header.version_major = 1;
        header.version_minor = 4;
        header.point_data_format = 7;
        header.point_data_record_length = 36;
        header.offset_x = 481000;
        header.offset_y = 3812000;
        las::LasWriter writer;
        cell_ = (dir_.path() / "1-0-0-0.laz").string();
        ASSERT_TRUE(writer.set_header(header) && writer.open_writer(cell_, true)) << writer.get_error();
        for (double x : {481100.0, 481150.0, 481200.0, 481250.0, 481300.0}) {
            las::LasPoint p;
            p.x = static_cast<std::int32_t>(std::llround((x - 481000) / 0.01));
            p.y = 95000;
            p.z = 12345; // 123.45
            writer.set_point(p);
            ASSERT_TRUE(writer.write_point());
        }
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    }
    std::uint64_t run(Usgs3depCropJob& job, const std::string& output)
    {
        job.sourceCrs = "EPSG:26912";
        job.outputCrs = output;
        job.cellPaths = {cell_};
        job.datasetBox = {481000, 3812000, 482000, 3814000};
        job.partPath = (dir_.path() / "part.laz").string();
        std::filesystem::remove(job.partPath);
        writeUsgs3depLaz(job);
        return job.pointsWritten;
    }
    test::TempDir dir_;
    std::string cell_;
};

TEST_F(CropRules, HalfOpenTilesShareAnEdgePointOnce)
{
    Usgs3depCropJob west, east, whole;
    west.outputBox = {481100, 3812900, 481200, 3813000};
    west.halfOpen = true;
    EXPECT_EQ(run(west, "EPSG:26912"), 2u); // 481100, 481150
    east.outputBox = {481200, 3812900, 481300, 3813000};
    east.halfOpen = true;
    EXPECT_EQ(run(east, "EPSG:26912"), 2u); // 481200, 481250
    whole.outputBox = {481100, 3812900, 481200, 3813000};
    EXPECT_EQ(run(whole, "EPSG:26912"), 3u); // the east edge is part of a whole area
    EXPECT_TRUE(whole.success);
}

TEST_F(CropRules, HeightsStayWhileXAndYAreReprojected)
{
    Usgs3depCropJob job;
    job.outputBox = {-1e9, -1e9, 1e9, 1e9};
    ASSERT_EQ(run(job, "EPSG:32612"), 5u);
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(job.partPath));
    ASSERT_TRUE(reader.read_point());
    EXPECT_NEAR(reader.point().z * 0.01, 123.45, 1e-9);
    const double x = reader.point().x * 0.01 + reader.header().offset_x;
    EXPECT_NEAR(x, 481100.0, 5.0); // NAD83 and WGS 84 lie within metres here
}

TEST_F(CropRules, PointsOutsideThePolygonsGiveNoFile)
{
    Usgs3depCropJob job;
    job.outputBox = {481000, 3812000, 482000, 3814000};
    job.polygons = {{{0, 0}, {1, 0}, {1, 1}}};
    EXPECT_EQ(run(job, "EPSG:26912"), 0u);
    EXPECT_FALSE(job.success);
    EXPECT_TRUE(job.error.empty());
    EXPECT_FALSE(std::filesystem::exists(job.partPath));

    Usgs3depCropJob none;
    none.outputBox = job.outputBox;
    run(none, "not a CRS");
    EXPECT_EQ(none.error, "no transformation from the dataset CRS to not a CRS");
}

TEST(Usgs3depSummary, NamesTheAddressTheDataCameFrom)
{
    const QString head = QStringLiteral("Data: U.S. Geological Survey 3D Elevation Program (3DEP), public domain, ");
    const std::pair<const char*, QString> cases[] = {
        {"https://s3-us-west-2.amazonaws.com/usgs-lidar-public/FL_Alachua_2019/ept.json",
         QStringLiteral("from the usgs-lidar-public bucket on AWS.")},
        {"https://usgs-lidar-public.s3.amazonaws.com/FL_Alachua_2019/ept.json",
         QStringLiteral("from the usgs-lidar-public bucket on AWS.")},
        {"https://s3-us-west-2.amazonaws.com/another-bucket/x/ept.json",
         QStringLiteral("read from https://s3-us-west-2.amazonaws.com/another-bucket/x/ept.json.")},
        {"http://127.0.0.1:8080/mirror/usgs-lidar-public/x/ept.json",
         QStringLiteral("read from http://127.0.0.1:8080/mirror/usgs-lidar-public/x/ept.json.")},
        {"https://user:secret@ept.example.test/x/ept.json", QStringLiteral("read from https://ept.example.test/x/ept.json.")},
    };
    for (const auto& [url, tail] : cases)
        EXPECT_EQ(usgs3depDataOriginLine(QString::fromLatin1(url)), head + tail) << url;
}

} // namespace
} // namespace tarvik
