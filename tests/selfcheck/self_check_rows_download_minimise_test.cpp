// The 3DEP window layout check run as the program runs it: the command line
// scanned, the check's entry called on a freshly built main window, and the
// verdict file and exit code that come out. Nothing leaves this computer: the
// coverage list, the basemap and the place search go to a closed local port.

#include <gtest/gtest.h>

#include <QSettings>
#include <QStringList>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "download/usgs3dep_datasets.h"
#include "selfcheck/flow_run_minimise_check.h"
#include "selfcheck/usgs3dep_check.h"
#include "self_check_rows_support.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qpath;
using test::runRowInProcess;
using test::splitLines;

// The port is on this machine, so a request sent there cannot reach an outside server. The slash
// at the end matters: "none.json" and "test.laz" are joined straight onto this text further down.
const QString kClosedPort = QStringLiteral("http://127.0.0.1:9/");

// Points every address the 3DEP window reads from the settings at the closed port. Call it after a
// ScopedHome exists, so that the values go into the test's own settings, and before the row is
// run, because the row builds its window in this same process.
void keepRequestsLocal()
{
    // A default QSettings shares its values at once with the other instances of the same
    // application in this process, so no sync is needed before the row reads them.
    QSettings settings;
    settings.setValue(QStringLiteral("usgs3dep/basemapUrl"), kClosedPort);
    settings.setValue(QStringLiteral("usgs3dep/placeSearchUrl"), kClosedPort);
    settings.setValue(QStringLiteral("usgs3dep/productsUrl"), kClosedPort);
    settings.setValue(QStringLiteral("usgs3dep/fileServerHost"), QStringLiteral("127.0.0.1:9"));
    // The mirror keys count from 1, so this writes coverageMirror1 to coverageMirror3. One left
    // out would keep whatever address it has without a setting.
    for (int i = 1; i <= 3; ++i)
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror%1").arg(i), kClosedPort + QStringLiteral("none.json"));
    // The dataset state outlives a single test because the rows run in one process. The reset
    // comes after the new addresses are stored, and the offline tests then count on finding 0
    // datasets.
    usgs3depResetDatasets();
}

// Every expected text starts a line of `lines`, in order; "PASS " and "FAIL "
// heads match either verdict (the window system decides some steps).
void expectLinesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                        const std::string& text)
{
    // The position is kept from one expected text to the next, which is what enforces the order.
    // The loop steps past a matching line before it stops, so one line cannot serve two texts. A
    // text that is missing uses up all the remaining lines, so the texts after it are reported
    // missing too: the first message is the one to read.
    std::size_t at = 0;
    for (const std::string& want : expected) {
        // Only an expected text that starts with "PASS " is loosened to either verdict. One that
        // starts with "FAIL " or "INFO " must match as written, so "FAIL AWS lists a dataset" does
        // not accept a PASS line.
        const bool verdict = want.rfind("PASS ", 0) == 0;
        const std::string body = verdict ? want.substr(5) : want;
        bool found = false;
        for (; at < lines.size() && !found; ++at) {
            const std::string& line = lines[at];
            // The head is tested before compare, which throws when its start lies past the end of
            // the line. A line that has the five-character head is long enough for position 5.
            found = verdict ? (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) &&
                                  line.compare(5, body.size(), body) == 0
                            : line.rfind(body, 0) == 0;
        }
        EXPECT_TRUE(found) << "missing line: " << want << "\n" << text;
    }
}

// Without network the coverage does not load: its steps inform instead of
// deciding, and every step that needs no data still runs, in order.
TEST(SelfCheckRowsDownloadMinimise, ThreeDepUiCheckRunsOfflineToItsVerdict)
{
    const test::ScopedHome home;
    keepRequestsLocal();
    test::TempDir dir;
    // Neither "ui" nor "nested" exists yet, so the check has to make both levels before it can
    // write its result file.
    const fs::path out = dir / "ui" / "nested";
    const int code = runRowInProcess({QStringLiteral("--3dep-ui-check"), qpath(out)});
    const std::string text = test::read_text_file(out / "3dep_ui_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    // An assertion rather than an expectation, because back() on an empty vector below would be
    // undefined.
    ASSERT_FALSE(lines.empty());
    // The space after FAIL keeps the closing "RESULT FAIL" out of this search, so only failed
    // steps count. One failed step must give both exit code 5 and the failing last line; without
    // any, the code must be 0.
    const bool passed = text.find("FAIL ") == std::string::npos;
    EXPECT_EQ(code, passed ? 0 : 5) << text;
    EXPECT_EQ(lines.back(), passed ? "RESULT PASS" : "RESULT FAIL");
    // Texts that end in an open bracket or a colon stop just before a measured value, which may
    // differ between computers. The INFO lines are matched as written, so the 0 datasets and the
    // steps not tried are fixed results of running offline.
    expectLinesInOrder(
        lines,
        {"PASS the toolbar groups Import, Import Folder and Export under Import/Export (",
         "PASS the toolbar has the 3DEP LiDAR button, with its icon",
         "PASS the File menu ends with Close app (Ctrl+Q), and 3DEP is on the toolbar instead: ",
         "PASS the button opens the 3DEP window", "INFO the coverage map holds 0 datasets",
         "PASS the map has Rectangle, Polygon and Expand map buttons at its top right",
         "PASS the map offers a basemap menu with the topographic map and the Earth imagery",
         "PASS Earth imagery shows the orthoimagery of the area",
         "PASS a polygon drawn on the map (4 corners after a Backspace) becomes the area: W ",
         "PASS a rectangle drawn with the Rectangle button replaces the polygon: W ",
         "INFO the coverage did not load (no network?); the dataset click was not tried",
         "PASS the original tiles found are drawn on the 3DEP map (", "PASS a click on a tile on the map unticks it",
         "PASS Expand map opens the map on its own (", "PASS Back to the form puts the map back in the 3DEP window",
         "PASS Expand tables opens both lists in a larger window",
         "INFO the coverage did not load (no network?); the large-area steps were not tried",
         "PASS minimised, the 3DEP window is a tab next to Log and Console",
         "PASS the 3DEP LiDAR button brings the window back from the tab",
         "PASS Clear takes the area, the tile grid and the highlighted datasets off the map",
         "PASS the tile size keeps what the user types, below 250 m too (asked 100 m",
         "PASS the buffer typed by the user is used by the plan and drawn dashed on the map (",
         "PASS the tile fill can be turned down",
         "INFO after the downloads the window asked whether to show the files 0 time(s)"},
        text);
    // The steps that need neither network nor window manager hold everywhere.
    for (const char* held : {"PASS the toolbar has the 3DEP LiDAR button, with its icon",
                             "PASS the button opens the 3DEP window",
                             "PASS the original tiles found are drawn on the 3DEP map (3 of 3)",
                             "PASS a click on a tile on the map unticks it in the list"})
        EXPECT_NE(text.find(held), std::string::npos) << held << "\n" << text;
    EXPECT_TRUE(fs::exists(out / "3depui_0_toolbar.png"));
}

// A result file that cannot be written is a failure, never a pass.
TEST(SelfCheckRowsDownloadMinimise, ThreeDepUiCheckFailsWhenItsFolderCannotBeMade)
{
    const test::ScopedHome home;
    keepRequestsLocal();
    test::TempDir dir;
    // A plain file stands where a parent folder is needed, so no folder can be made below it. The
    // unnamed stream closes at the end of this statement, before the row runs.
    std::ofstream(dir / "plain_file") << "x";
    const int code = runRowInProcess({QStringLiteral("--3dep-ui-check"), qpath(dir / "plain_file" / "out")});
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(fs::exists(dir / "plain_file" / "out" / "3dep_ui_check.txt"));
}

// Offline, the download check still runs every phase to its end: the
// listings fail, the local download to a closed port fails without a part,
// and the file-server probe informs instead of downloading.
TEST(SelfCheckRowsDownloadMinimise, ThreeDepCheckRunsOfflineToItsVerdict)
{
    const fs::path cloud = test::shared_data_file("MixedConifer.laz");
    if (!fs::exists(cloud)) {
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    }
    const test::ScopedHome home;
    keepRequestsLocal();
    test::TempDir dir;
    // The run works on a copy, so that nothing it may write beside its input ends up in the shared
    // data folder.
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    const fs::path out = dir / "out";
    const int code = runRowInProcess({QStringLiteral("--3dep-check"), qpath(dir / "MixedConifer.laz"), qpath(out),
                                      kClosedPort + QStringLiteral("test.laz"), qpath(dir / "MixedConifer.laz")});
    const std::string text = test::read_text_file(out / "3dep_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_FALSE(lines.empty());
    // The code is fixed here, unlike in the window layout test: with no server to answer, the
    // listing steps are certain to fail.
    EXPECT_EQ(code, 5) << text;
    EXPECT_EQ(lines.back(), "RESULT FAIL");
    // The FAIL texts below pin their verdict, while the PASS texts accept either one. A listing
    // that found tiles from somewhere would therefore break this test.
    expectLinesInOrder(
        lines,
        {"PASS the 3DEP LiDAR button is on the toolbar", "PASS the 3DEP window opens",
         "FAIL the window opens on the 3DEP coverage map (0 datasets, coloured by year)",
         "PASS the window starts on the cloud-optimized 3DEP on AWS",
         "FAIL the USGS service lists 0 tile(s) for the Colorado box, all in the table: ",
         "FAIL the tiles carry their project (0 project(s)), their LAZ link and their size (smallest -0.0 MB)",
         "PASS Data extent fills the box with the data's longitude/latitude: W ",
         "FAIL the USGS lists 0 tile(s) over Capitol Forest",
         "PASS the 0 tile(s) found are drawn on the 3DEP map (0 outlines)",
         "FAIL AWS lists the most recent 3DEP dataset over the square: none, about 0 points in the area",
         "PASS a shapefile gives the area and its polygon: Area: the 1 polygon(s) of area_triangle.shp",
         "FAIL AWS lists a dataset for the shapefile area",
         "FAIL the 3DEP window has the tile controls, and AWS lists a dataset for the L",
         "PASS Shift+drag on the coverage map draws the area (W ",
         "FAIL Show coverage draws 0 dataset outline(s) around the area, coloured by year (0 year(s))",
         "FAIL Cancel stops the download and keeps the part: 0.0 of ",
         "FAIL the window says it was cancelled and how to continue: ",
         "FAIL Download selected continues the part and finishes the tile",
         "FAIL the downloaded tile is identical to the served file (SHA-256)",
         "FAIL the downloaded tile is added to the project as a layer",
         "FAIL a tile already downloaded is not fetched again (",
         "INFO the USGS file server 127.0.0.1:9 could not be reached from this computer ("},
        text);
    // A download that never got a byte must not leave a file under the tile's final name, where it
    // could be taken for a finished tile.
    EXPECT_FALSE(fs::exists(out / "3dep_downloads" / "LocalTest" / "test.laz"));
    // The triangle of the shapefile step is written in the data's CRS.
    EXPECT_TRUE(fs::exists(out / "area_triangle.shp"));
    EXPECT_TRUE(fs::exists(out / "area_triangle.prj"));
    EXPECT_TRUE(fs::exists(out / "3dep_9_map_area_drawn.png"));
}

// The whole-file download of a real cloud from a local server that honours
// range requests: the tile arrives identical to the served file, is added to
// the project through the question after the download, and is not fetched a
// second time. The local transfer is too quick to be caught half-way, so the
// cancel lines may go either way.
TEST(SelfCheckRowsDownloadMinimise, ThreeDepCheckDownloadsFromALocalServer)
{
    const fs::path cloud = test::shared_data_file("MixedConifer.laz");
    if (!fs::exists(cloud)) {
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    }
    const test::ScopedHome home;
    keepRequestsLocal();
    test::TempDir dir;
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    QByteArray served;
    {
        std::ifstream in(dir / "MixedConifer.laz", std::ios::binary);
        // The extra brackets around the first iterator stop the compiler from reading this line as
        // a function declaration. The stream is opened in binary mode so that the bytes stay as
        // they are on disk.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        served = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    test::FakeHttpServer server;
    server.contentType = "application/octet-stream";
    // The handler refers to both the server and the bytes. The bytes are declared before the
    // server, so they are destroyed after it and outlive any request it answers.
    server.respond = [&server, &served](const QByteArray& path, int) {
        if (path != "/tiles/MixedConifer.laz")
            return test::FakeResponse{404};
        // The handler is given only the path, so the range is taken from the last entry of the
        // server's own list. The empty case is handled first because last() must not be called on
        // an empty list.
        const QByteArray range = server.ranges.isEmpty() ? QByteArray() : server.ranges.last();
        if (range.startsWith("bytes=")) {
            // Six characters are skipped for "bytes=", and only the start of the range is used.
            // For "bytes=1000-" the rest splits into "1000" and an empty part, so 1000 bytes are
            // left out and everything to the end is sent.
            const qsizetype from = range.mid(6).split('-').value(0).toLongLong();
            test::FakeResponse partial{206, served.mid(from)};
            // Content-Range counts its last byte inclusively, hence the size minus one. With 5000
            // bytes and a start of 1000 the header reads bytes 1000-4999/5000.
            partial.headers << "Content-Range: bytes " + QByteArray::number(from) + "-" +
                                   QByteArray::number(served.size() - 1) + "/" + QByteArray::number(served.size());
            return partial;
        }
        test::FakeResponse whole{200, served};
        // A request without a range gets the whole file and is told that ranges are accepted, so
        // that a client can ask for the rest later.
        whole.headers << "Accept-Ranges: bytes";
        return whole;
    };
    const fs::path out = dir / "out";
    const int code =
        runRowInProcess({QStringLiteral("--3dep-check"), qpath(dir / "MixedConifer.laz"), qpath(out),
                         server.base() + QStringLiteral("/tiles/MixedConifer.laz"), qpath(dir / "MixedConifer.laz")});
    const std::string text = test::read_text_file(out / "3dep_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_FALSE(lines.empty());
    // The run as a whole still fails although the tile arrives: only the tile's address points to
    // the local server, and the listings still go to the closed port.
    EXPECT_EQ(code, 5) << text;
    expectLinesInOrder(lines,
                       {"PASS Cancel stops the download and keeps the part: ",
                        "PASS the window says it was cancelled and how to continue: "},
                       text);
    // These lines are searched with their verdict included, so a FAIL does not satisfy them, and
    // their order is not checked.
    for (const char* held : {"PASS Download selected continues the part and finishes the tile",
                             "PASS the downloaded tile is identical to the served file (SHA-256)",
                             "PASS the downloaded tile is added to the project as a layer",
                             "INFO asked after the download: "})
        EXPECT_NE(text.find(held), std::string::npos) << held << "\n" << text;
    const fs::path tile = out / "3dep_downloads" / "LocalTest" / "MixedConifer.laz";
    // Asserted first because file_size throws when the file is missing.
    ASSERT_TRUE(fs::exists(tile));
    EXPECT_EQ(fs::file_size(tile), fs::file_size(cloud));
    // The suffix is added to the full name, giving MixedConifer.laz.part. Once the download is
    // complete, no such file may remain beside the tile.
    EXPECT_FALSE(fs::exists(tile.string() + ".part"));
}

TEST(SelfCheckRowsDownloadMinimise, FifthPercentileAndDigestHelpers)
{
    // NaN is unequal even to itself, so the result for an empty list needs isnan rather than a
    // comparison.
    EXPECT_TRUE(std::isnan(tarvikCheckFifthPercentile({})));
    struct Case {
        std::vector<double> values;
        double expected;
    };
    // The values are given unsorted on purpose. The results agree with sorting them and taking the
    // zero-based place n / 20, rounded down: 3 values give place 0, the smallest, and 20 values
    // give place 1, which holds 2. The result is one of the inputs, so exact equality is fine.
    for (const Case& c : {Case{{5.0}, 5.0}, Case{{3.0, 1.0, 2.0}, 1.0},
                          Case{{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 2.0}})
        EXPECT_EQ(tarvikCheckFifthPercentile(c.values), c.expected);
    test::TempDir dir;
    // Exactly three bytes without a line end, because the digest below is the well-known SHA-256
    // of "abc" and one more byte would change it entirely.
    std::ofstream(dir / "abc.txt", std::ios::binary) << "abc";
    EXPECT_EQ(tarvikCheckFileSha256(qpath(dir / "abc.txt")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A file that cannot be read gives an empty text, which a caller must tell apart from a digest
    // before comparing two files.
    EXPECT_TRUE(tarvikCheckFileSha256(qpath(dir / "missing.txt")).isEmpty());
}

// The workflow run with the editor minimised: offscreen there is no screen to
// read, so the whiteness line fails by what it cannot measure; every line the
// run gives comes in order and the exit code agrees with the verdict.
TEST(SelfCheckRowsDownloadMinimise, RunMinimiseCheckWritesItsLinesAndVerdict)
{
    const fs::path cloud = test::shared_data_file("MixedConifer.laz");
    if (!fs::exists(cloud)) {
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    }
    const fs::path workflow = TARVIK_DEFAULT_WORKFLOW;
    // Missing sample data only skips this test, but a missing default workflow fails it.
    ASSERT_TRUE(fs::exists(workflow));
    const test::ScopedHome home;
    test::TempDir dir;
    // The cloud gets a folder of its own, so that the folder input holds nothing else: the broken
    // workflow and the output folders lie beside it.
    fs::create_directories(dir / "clouds");
    fs::copy_file(cloud, dir / "clouds" / "MixedConifer.laz");
    std::ofstream(dir / "broken.tfw") << "not a workflow";
    fs::create_directories(dir / "empty");
    struct Case {
        const char* what;
        fs::path input, workflow;
        std::vector<std::string> expected;
    };
    // The first case goes through the whole run; the other two stop at an input that does not
    // load. The last one passes a single cloud file instead of a folder, so both kinds of input
    // are tried.
    const Case cases[] = {
        {"a folder of clouds and the default workflow", dir / "clouds", workflow,
         {"INFO minimise sent at ", "INFO run took ",
          "PASS the running editor minimises within 1 s of the click (",
          "FAIL the editor never turns into a blank white window while the workflow runs (worst not measured",
          "PASS the window never stops responding long enough for Windows to mark it Not Responding"}},
        {"a folder without clouds", dir / "empty", workflow, {"FAIL the point cloud opens"}},
        {"a workflow that does not load", dir / "clouds" / "MixedConifer.laz", dir / "broken.tfw",
         {"FAIL the workflow loads"}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes to its own folder, out0 to out2, so a case that wrote nothing cannot
        // pass on the files of the one before.
        const fs::path out = dir / ("out" + std::to_string(run++));
        const int code = runRowInProcess({QStringLiteral("--tarvikflow-run-minimise-check"), qpath(c.input),
                                          qpath(c.workflow), qpath(out)});
        const std::string text = test::read_text_file(out / "run_minimise_check.txt");
        const std::vector<std::string> lines = splitLines(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(code, 5) << text;
        EXPECT_EQ(lines.back(), "TARVIKFLOW RUN MINIMISE CHECK RESULT: FAIL");
        expectLinesInOrder(lines, c.expected, text);
        // The steps file must hold its start line in all three cases, even where the cloud or the
        // workflow never loads.
        const std::string steps = test::read_text_file(out / "run_minimise_steps.txt");
        EXPECT_NE(steps.find(" start\n"), std::string::npos) << steps;
    }
}

TEST(SelfCheckRowsDownloadMinimise, WhiteShareSamplesTheFrameGrid)
{
    // All four bytes are equal in the white value, and the three colour bytes are equal in the
    // grey one, so swapping red and blue would not change these cases.
    const std::uint32_t white = 0xffffffffu, grey = 0xff808080u;
    struct Case {
        const char* what;
        int width, height;
        std::uint32_t fill;
        double expected;
    };
    // A frame too small for the grid has no samples at all, and its share must then be 0 rather
    // than a division by zero. Both small frames are filled with white, so a single sample taken
    // from them would show up as 1.
    for (const Case& c : {Case{"an all-white frame", 100, 100, white, 1.0}, Case{"a grey frame", 100, 100, grey, 0.0},
                          Case{"a frame too narrow to sample", 20, 100, white, 0.0},
                          Case{"a frame too low to sample", 100, 50, white, 0.0}}) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint32_t> frame(static_cast<std::size_t>(c.width * c.height), c.fill);
        EXPECT_DOUBLE_EQ(tarvikWhiteShareOfFrame(frame, c.width, c.height), c.expected);
    }
    // Only the sampled grid counts: white outside it changes nothing, and a
    // white sampled column raises the share by its part of the grid.
    std::vector<std::uint32_t> frame(100 * 100, grey);
    // The top 40 rows turn white and the share must stay exactly 0, which shows that sampling
    // starts no higher than row 40.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 100; ++x)
            frame[static_cast<std::size_t>(y * 100 + x)] = white;
    EXPECT_DOUBLE_EQ(tarvikWhiteShareOfFrame(frame, 100, 100), 0.0);
    // The white column crosses every sampled row, so each row has one white sample among its 14.
    // The number of rows cancels out and the share is 1 / 14, about 0.071.
    for (int y = 0; y < 100; ++y)
        frame[static_cast<std::size_t>(y * 100 + 10)] = white;
    // Columns 10, 16, ..., 88: 14 of them; the column at 10 is one.
    EXPECT_NEAR(tarvikWhiteShareOfFrame(frame, 100, 100), 1.0 / 14.0, 1e-12);
}

} // namespace
} // namespace tarvik
