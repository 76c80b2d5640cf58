// Whole-file downloads from the USGS file server, resumed from the bytes on
// disk, against a fake server on 127.0.0.1 that serves a real LAZ file with
// ranges, error pages, drops and stalls.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include <filesystem>
#include <memory>

#include "download/usgs3dep_file_download.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

// A file that cannot be opened reads as empty. Comparing the result with `source` still fails
// then, because SetUp demands more than 100000 bytes of source.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, since the download folder does not exist before a run. The
// bytes are flushed when `file` goes out of scope. A failed ASSERT leaves only this helper, not
// the calling test.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A range answer of `source` from `start`, as a file server gives it.
FakeResponse rangeAnswer(const QByteArray& source, qint64 start, const QByteArray& extra = {})
{
    // `extra` lengthens the body without changing the header, so a test can send more than it
    // announces. The last position in Content-Range is inclusive: a 10-byte source from 4 gives
    // "bytes 4-9/10" and 6 bytes.
    FakeResponse r(206, source.mid(start) + extra);
    r.headers << "Content-Range: bytes " + QByteArray::number(start) + "-" + QByteArray::number(source.size() - 1) +
                     "/" + QByteArray::number(source.size());
    return r;
}

// Skips the six characters of "bytes=" and reads up to the dash: in "bytes=100000-" the dash is at
// index 12, so 12 - 6 = 6 digits are taken. A request without a range starts at 0.
qint64 rangeStart(const QByteArray& range)
{
    return range.isEmpty() ? 0 : range.mid(6, range.indexOf('-') - 6).toLongLong();
}

// Drives one run to its end and records what its hooks report. The hooks capture `this` and the
// run gets a pointer to `entries`, so the runner must stay in place while a run is active. Calling
// start again reuses the same run: statuses, logs and reports pile up, while `files` is replaced.
struct FileRunner {
    std::vector<Usgs3depTile> entries;
    std::shared_ptr<Usgs3depFileRun> run = Usgs3depFileRun::create();
    QStringList statuses, logs;
    QStringList files;
    bool ended = false;
    std::vector<std::tuple<quint64, int, double>> reports;

    void start(const QString& folder)
    {
        Usgs3depFileRunHooks hooks;
        hooks.status = [this](const QString& t) { statuses << t; };
        hooks.log = [this](const QString& t) { logs << t; };
        hooks.entryProgress = [this](quint64 i, int s, double f) { reports.emplace_back(i, s, f); };
        hooks.finished = [this](const QStringList& f, bool) {
            files = f;
            ended = true;
        };
        std::vector<quint64> queue;
        for (quint64 i = 0; i < entries.size(); ++i)
            queue.push_back(i);
        ended = false;
        // Shortens the pause between attempts so that the stall test does not wait for real
        // delays.
        run->retryDelayMs = 10;
        run->start(&entries, queue, folder, hooks);
        QElapsedTimer clock;
        clock.start();
        // The run works through the event loop, so events are pumped until the finished hook sets
        // `ended`. The 30 second limit turns a run that never finishes into a failure instead of a
        // hang.
        while (!ended && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(ended) << "the run did not end";
    }
};

// The project appears both in the URL and in the entry, so a test can tell requests apart by path.
// A size of 0 stands for a listing that gives none.
Usgs3depTile fileEntry(const QString& base, const QString& project, qint64 size)
{
    Usgs3depTile entry;
    entry.title = QStringLiteral("USGS Lidar Point Cloud MixedConifer");
    entry.project = project;
    entry.url = base + QStringLiteral("/Projects/") + project + QStringLiteral("/LAZ/MixedConifer.laz");
    entry.sizeBytes = size;
    entry.selected = true;
    return entry;
}

class Usgs3depFileDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::filesystem::path data = test::shared_data_file("MixedConifer.laz");
        if (data.empty())
            GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
        source = readAll(QString::fromStdString(data.string()));
        // The tests cut parts of up to 100000 bytes from the source, and a part must be shorter
        // than the whole for a resume to have anything left to fetch.
        ASSERT_GT(source.size(), 100000);
        folder = QString::fromStdString(dir.path().string()) + QStringLiteral("/3DEP");
        // Follows the project and file name that fileEntry produces for Proj_A; the unfinished
        // download sits beside it with ".part" added.
        finalPath = folder + QStringLiteral("/Proj_A/MixedConifer.laz");
    }
    test::TempDir dir;
    QByteArray source;
    QString folder;
    QString finalPath;
    FakeHttpServer server;
};

TEST_F(Usgs3depFileDownload, ResumesFromThePartAndKeepsEveryByte)
{
    writeAll(finalPath + QStringLiteral(".part"), source.left(100000));
    // The answer depends on the range of the request being served, so this relies on the server
    // recording the range before it calls respond.
    server.respond = [&](const QByteArray&, int) { return rangeAnswer(source, rangeStart(server.ranges.last())); };
    FileRunner r;
    r.entries = {fileEntry(server.base(), QStringLiteral("Proj_A"), source.size())};
    r.start(folder);
    ASSERT_EQ(server.ranges.size(), 1);
    // The range starts at the part's length: bytes 0 to 99999 are on disk, so 100000 is the first
    // one missing.
    EXPECT_EQ(server.ranges.first(), "bytes=100000-");
    EXPECT_EQ(server.lastUserAgent, "Tarvik");
    EXPECT_EQ(readAll(finalPath), source);
    EXPECT_FALSE(QFileInfo::exists(finalPath + QStringLiteral(".part")));
    EXPECT_EQ(r.files, QStringList{finalPath});
    // Sizes in the status are decimal: 100000 bytes are 0.1 MB.
    EXPECT_TRUE(r.statuses.contains(QStringLiteral("Downloading MixedConifer.laz (1 of 1), continuing from 0.1 MB")));
    EXPECT_EQ(r.statuses.last(), QStringLiteral("1 tile(s) downloaded."));
    ASSERT_GE(r.logs.size(), 2);
    // The line for the file comes just before the closing summary, hence the second to last entry.
    EXPECT_TRUE(r.logs.at(r.logs.size() - 2).startsWith(QStringLiteral("USGS 3DEP: MixedConifer.laz | ")))
        << r.logs.join('\n').toStdString();
    // Element 1 of a report is the status code, and 2 is the one usgs3depStatusText shows as done.
    EXPECT_EQ(std::get<1>(r.reports.back()), 2);

    // A rerun finds the complete file and asks nothing.
    server.reset();
    // The path list was cleared by the reset, so it stays empty only if the size on disk was
    // enough to accept the file.
    r.start(folder);
    EXPECT_TRUE(server.paths.isEmpty());
    EXPECT_EQ(r.files, QStringList{finalPath});
}

TEST_F(Usgs3depFileDownload, ErrorPagesNeverReachThePart)
{
    // An error page first, then the range: the file must come out identical.
    writeAll(finalPath + QStringLiteral(".part"), source.left(50000));
    server.respond = [&](const QByteArray&, int hit) {
        // Only the first request gets the error page. A retry within the same run would have
        // succeeded, so the empty file list below also shows that a 404 is not retried.
        if (hit == 1)
            return FakeResponse(404, "<html>Not Found</html>");
        return rangeAnswer(source, rangeStart(server.ranges.last()));
    };
    FileRunner r;
    r.entries = {fileEntry(server.base(), QStringLiteral("Proj_A"), source.size())};
    r.start(folder);
    EXPECT_TRUE(r.files.isEmpty());
    // The length is still exactly 50000, so the body of the 404 was not appended. That is what
    // lets the second run continue from the same offset.
    EXPECT_EQ(QFileInfo(finalPath + QStringLiteral(".part")).size(), 50000);
    EXPECT_EQ(r.statuses.last(), QStringLiteral("0 tile(s) downloaded, 1 failed."));
    r.start(folder);
    EXPECT_EQ(server.ranges.last(), "bytes=50000-");
    EXPECT_EQ(readAll(finalPath), source);
}

TEST_F(Usgs3depFileDownload, RangeAnswersThatDoNotFitAreHandledSafely)
{
    // Each case pairs what is on disk with a server answer. `failure` is null where `identical` is
    // set, and is read only in the other branch.
    const struct {
        const char* name;
        qint64 part;          // bytes already on disk (-1: none)
        QByteArray partExtra; // garbage after the part's bytes
        std::function<FakeResponse(const QByteArray& range)> answer;
        bool identical; // the final file equals the source
        const char* failure;
    } cases[] = {
        {"416 with the whole file on disk completes", static_cast<qint64>(source.size()), {},
         [&](const QByteArray&) { return FakeResponse(416, "range not satisfiable"); }, true, nullptr},
        {"416 with a part of the wrong size starts again", 1000, "junk after the part",
         [&](const QByteArray& range) {
             // The part is 1000 good bytes plus 19 of junk, so its 1019 bytes do not match the
             // listed size and a 416 cannot mean the file is complete. The retry must come without
             // a range, and only then is the whole file served.
             return range.isEmpty() ? FakeResponse(200, source) : FakeResponse(416, "range not satisfiable");
         },
         true, nullptr},
        {"a server ignoring the range restarts the file", 70000, {},
         [&](const QByteArray&) { return FakeResponse(200, source); }, true, nullptr},
        {"a range from elsewhere is not written", 70000, {},
         [&](const QByteArray& range) {
             // The part ends at 70000 but the answer starts at 60000. Appending it would repeat
             // 10000 bytes, so the run must compare the start in Content-Range with the part's
             // length before writing.
             return range.isEmpty() ? FakeResponse(200, source) : rangeAnswer(source, 60000);
         },
         false, "incomplete"},
        {"one byte too many drops the part", 70000, {},
         [&](const QByteArray& range) { return rangeAnswer(source, rangeStart(range), "X"); }, false,
         "incomplete: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the final file and the part of the case before; otherwise a completed file would
        // be accepted and the server never asked.
        QDir(folder).removeRecursively();
        if (c.part >= 0)
            writeAll(finalPath + QStringLiteral(".part"), source.left(c.part) + c.partExtra);
        server.reset();
        // Capturing `c` by reference is sound because start does not return before the run has
        // ended, within the same iteration.
        server.respond = [&](const QByteArray&, int) { return c.answer(server.ranges.last()); };
        FileRunner r;
        r.entries = {fileEntry(server.base(), QStringLiteral("Proj_A"), source.size())};
        r.start(folder);
        if (c.identical) {
            EXPECT_EQ(readAll(finalPath), source);
            EXPECT_EQ(r.files.size(), 1);
        } else {
            EXPECT_FALSE(QFileInfo::exists(finalPath));
            ASSERT_EQ(r.run->failures.size(), 1);
            EXPECT_TRUE(r.run->failures.first().contains(QString::fromLatin1(c.failure)))
                << r.run->failures.first().toStdString();
        }
    }
    // The last case: the over-long part is gone, so a rerun starts afresh.
    EXPECT_FALSE(QFileInfo::exists(finalPath + QStringLiteral(".part")));
}

TEST_F(Usgs3depFileDownload, AFileOnDiskIsTakenAsCompleteOnlyWhenItReadsWithoutAListedSize)
{
    server.respond = [&](const QByteArray&, int) { return FakeResponse(200, source); };
    // The first half of the file, left by a download cut short; the listing
    // gives no size.
    QDir().mkpath(QFileInfo(finalPath).absolutePath());
    // Without a listed size the length cannot expose the cut, so the run has to find out by
    // reading the file.
    writeAll(finalPath, source.left(source.size() / 2));
    FileRunner cut;
    cut.entries = {fileEntry(server.base(), QStringLiteral("Proj_A"), 0)};
    cut.start(folder);
    // One request replaced the truncated file. The count stays at one for the second runner,
    // because the whole file passes the reading check.
    EXPECT_EQ(server.paths.size(), 1);
    EXPECT_EQ(readAll(finalPath), source);
    EXPECT_EQ(cut.files.size(), 1);
    // A whole file is kept without asking the server again.
    FileRunner whole;
    whole.entries = {fileEntry(server.base(), QStringLiteral("Proj_A"), 0)};
    whole.start(folder);
    EXPECT_EQ(server.paths.size(), 1);
    EXPECT_EQ(whole.files.size(), 1);
}

TEST_F(Usgs3depFileDownload, UnreachableServersFailAtOnceAndStallsAreResumedThreeTimes)
{
    quint16 closed = 0;
    {
        // Port 0 lets the system pick a free port. The probe closes at the end of the block,
        // leaving a port with no listener, so a connection is refused at once.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closed = probe.serverPort();
    }
    FileRunner refused;
    refused.entries = {fileEntry(QStringLiteral("http://127.0.0.1:%1").arg(closed), QStringLiteral("Proj_A"), 10)};
    refused.start(folder);
    ASSERT_EQ(refused.run->failures.size(), 1);
    EXPECT_TRUE(refused.run->failures.first().startsWith(
        QStringLiteral("MixedConifer.laz (the USGS file server could not be reached (")))
        << refused.run->failures.first().toStdString();
    EXPECT_TRUE(refused.run->failures.first().endsWith(QStringLiteral("); try again later, the downloaded part is kept)")));
    // A refused connection is not resumed: no log line announces another attempt, unlike the
    // stalled server below.
    EXPECT_FALSE(refused.logs.join('\n').contains(QStringLiteral("continuing")));

    // The answer is held back far beyond the 300 ms transfer timeout, so each attempt ends before
    // a byte arrives.
    server.respond = [](const QByteArray&, int) { return FakeResponse(200, "late", {}, 3000); };
    FileRunner stalled;
    stalled.run->transferTimeoutMs = 300;
    stalled.entries = {fileEntry(server.base(), QStringLiteral("Proj_A"), 10)};
    stalled.start(folder);
    // One first request plus three resumed attempts. When the last one stalls as well, the entry
    // is reported once as a failure.
    EXPECT_EQ(server.paths.size(), 4);
    EXPECT_TRUE(stalled.logs.first().startsWith(QStringLiteral("USGS 3DEP: MixedConifer.laz dropped at 0 of 10 bytes (")));
    EXPECT_TRUE(stalled.logs.first().endsWith(QStringLiteral("); continuing, attempt 1 of 3.")));
    ASSERT_EQ(stalled.run->failures.size(), 1);
    EXPECT_TRUE(stalled.run->failures.first().contains(QStringLiteral("could not be reached")));
}

TEST_F(Usgs3depFileDownload, AnUnreadableFileBecomesBadAndTheRunSummarises)
{
    const QByteArray garbage(5000, 'x');
    server.respond = [&](const QByteArray& path, int) {
        if (path.contains("Proj_B"))
            return FakeResponse(200, garbage);
        return FakeResponse(200, source);
    };
    FileRunner r;
    // The second entry lists the garbage's true length of 5000 bytes, so the size check passes and
    // only the attempt to read it as LAS/LAZ can reject it.
    r.entries = {fileEntry(server.base(), QStringLiteral("Proj_A"), source.size()),
                 fileEntry(server.base(), QStringLiteral("Proj_B"), garbage.size())};
    r.start(folder);
    const QString bad = folder + QStringLiteral("/Proj_B/MixedConifer.laz.bad");
    // The rejected download is kept under a ".bad" name, so the final name is never taken by a
    // file that does not read.
    EXPECT_TRUE(QFileInfo::exists(bad));
    EXPECT_EQ(r.run->failures, QStringList{QStringLiteral("MixedConifer.laz (the file is not a readable LAS/LAZ)")});
    EXPECT_EQ(r.statuses.last(), QStringLiteral("1 tile(s) downloaded, 1 failed."));
    EXPECT_EQ(r.logs.last(), QStringLiteral("USGS 3DEP: 1 tile(s) downloaded, 1 failed. | MixedConifer.laz (the file is "
                                            "not a readable LAS/LAZ)"));
    // A failed entry does not stop the queue or enter the result: the good file is the only one
    // handed to the finished hook.
    EXPECT_EQ(r.files, QStringList{finalPath});
}

TEST_F(Usgs3depFileDownload, RemoteNamesStayInsideTheFolder)
{
    server.respond = [&](const QByteArray&, int) { return FakeResponse(200, source); };
    FileRunner r;
    r.entries = {fileEntry(server.base(), QStringLiteral(".."), source.size())};
    // Set after fileEntry so that only the project name changes; the URL keeps its own ".."
    // segment.
    r.entries[0].project = QStringLiteral("../evil");
    r.start(folder);
    ASSERT_EQ(r.files.size(), 1);
    // The slash becomes an underscore, which turns "../evil" into one folder name, ".._evil",
    // below the download folder.
    EXPECT_EQ(r.files.first(), folder + QStringLiteral("/.._evil/MixedConifer.laz"));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.path().string()) + QStringLiteral("/evil")));
    Usgs3depTile dots;
    dots.project = QStringLiteral("..");
    // "%2E%2E" decodes to "..", so the check on names must follow the decoding. Both parts then
    // fall back to fixed names, "dataset" and "tile.laz".
    dots.url = QStringLiteral("https://example.test/a/%2E%2E");
    EXPECT_EQ(Usgs3depFileRun::finalPathOf(dots, folder), folder + QStringLiteral("/dataset/tile.laz"));
}

TEST(Usgs3depSizeText, DecimalUnitsWithOneDecimal)
{
    // Gigabytes are the smallest unit: 123.4e6 bytes are 0.1234 GB, shown as "0.1 GB", and zero
    // reads "0.0 GB" too. Terabytes are in use by 1e12.
    const struct {
        double bytes;
        const char* text;
    } cases[] = {{1e12, "1.0 TB"}, {999.9e9, "999.9 GB"}, {2.0e9, "2.0 GB"}, {123.4e6, "0.1 GB"}, {0.0, "0.0 GB"}};
    for (const auto& c : cases)
        EXPECT_EQ(usgs3depSizeText(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

} // namespace
} // namespace tarvik
