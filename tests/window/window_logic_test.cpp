// The main window's logic without a window: log display texts, settings
// values, view layout, forester and snapshot texts, dialog sizes and icons,
// and texts made when first read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include "runtime/log.h"
#include "runtime/process.h"
#include "support/test_support.h"
#include "window/app_log.h"
#include "window/deferred_text.h"
#include "window/dialog_helpers.h"
#include "window/named_icons.h"
#include "window/window_rules.h"

namespace tarvik {
namespace {

// Checks the window's helper functions by handing them plain values and comparing the exact text,
// number or size they return, without building a main window. Some tests go further: log lines are
// appended to a temporary folder, icons are rendered to pixels, and deferred texts are followed
// through copies and lifetimes. The icon override is tested across two processes. The parent test
// runs a copy of this program, filtered to one child test, and passes it an output path in an
// environment variable; the child writes the colour it sees there and the parent compares it.
TEST(AppLog, DisplayTextRewritesUpperCaseHeads)
{
    // The rows also mark the limits of the rewriting. A known head is changed at the start of the
    // line, so DTM READY after "Opened: " stays as it is, and so does the spelling DTM.READY.
    // ERROR is changed elsewhere too, but only as a whole word, which leaves ERRORS alone. Short
    // names such as LAS, LAZ and DTM keep their capitals.
    const struct {
        const char* input;
        const char* shown;
    } cases[] = {
        {"TARVIKFLOW FULL-DATA LOAD FAILED x", "TarvikFlow full-data load failed x"},
        {"TARVIKFLOW FULL-DATA LOAD x", "TarvikFlow full-data load x"},
        {"TOOL START | a=1", "Tool start | a=1"},
        {"TOOL END | name=X", "Tool end | name=X"},
        {"ERROR: bad", "Error: bad"},
        {"LAS HEADER | x", "LAS header | x"},
        {"DTM READY", "DTM ready"},
        {"TARVIKFLOW PLAN LAZ | n", "TarvikFlow plan LAZ | n"},
        {"PROJECT RESTORE TIMING | rasters | 3 ms", "Project restore timing | rasters | 3 ms"},
        {"A/B: ok", "A/B: ok"},
        {"DTM.READY | x", "DTM.READY | x"},
        {"Opened: DTM READY | x", "Opened: DTM READY | x"},
        {"saw ERRORS and ERROR", "saw ERRORS and Error"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikLogDisplayText(QString::fromUtf8(c.input)), QString::fromUtf8(c.shown)) << c.input;
}

TEST(AppLog, LinesFilesAndToolEnd)
{
    // Single digits and 45 ms are chosen to show the zero padding: 07, 08, 09 and .045. The file
    // names use the same moment without separators and without milliseconds.
    const QDateTime when(QDate(2024, 3, 5), QTime(7, 8, 9, 45));
    EXPECT_EQ(tarvikLogLine(when, QStringLiteral("m")), QStringLiteral("2024-03-05T07:08:09.045 | m"));
    EXPECT_EQ(tarvikApplicationLogPath(QStringLiteral("/l"), when), QStringLiteral("/l/Tarvik_20240305_070809.log"));
    EXPECT_EQ(tarvikAssistantLogPath(QStringLiteral("/l"), when),
              QStringLiteral("/l/TarvikAI_20240305_070809.jsonl"));
    // The tool name contains %2 on purpose. Filling the line with chained QString::arg calls would
    // take it for a place marker and put a later value there, so the name must come through
    // untouched.
    EXPECT_EQ(tarvikToolEndLine(QStringLiteral("X %2"), true, 0, QStringLiteral("m")),
              QStringLiteral("TOOL END | name=X %2 | success=1 | duration_ms=0 | status=m"));
    // A start of 0 stands for no recorded start and gives 0, not the 5000 that plain subtraction
    // would return.
    EXPECT_EQ(tarvikToolDurationMs(0, 5000), 0);
    EXPECT_EQ(tarvikToolDurationMs(1000, 5000), 4000);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.log"));
    EXPECT_TRUE(tarvikAppendLogLine(path, QStringLiteral("one")));
    // The second call must add to the file, not truncate it, and each line brings its own newline.
    EXPECT_TRUE(tarvikAppendLogLine(path, QStringLiteral("two")));
    QFile file(path);
    // Opened without the text flag, so the comparison sees the bytes as they were written.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("one\ntwo\n"));
    // The folder is not created on the way; the failure comes back as false and the caller has to
    // deal with it.
    EXPECT_FALSE(tarvikAppendLogLine(dir.filePath(QStringLiteral("missing/a.log")), QStringLiteral("x")));
}

TEST(WindowRules, SettingsValues)
{
    // Negative numbers and text that is not a number both fall back to 0, the same value as an
    // explicit 0.
    EXPECT_EQ(tarvikCoresLimitFromSetting(-3), 0);
    EXPECT_EQ(tarvikCoresLimitFromSetting(0), 0);
    EXPECT_EQ(tarvikCoresLimitFromSetting(6), 6);
    EXPECT_EQ(tarvikCoresLimitFromSetting(QStringLiteral("abc")), 0);
    // A readable value below 1'000'000 is raised to that floor.
    EXPECT_EQ(tarvikFull3DThresholdFromSetting(500000), 1'000'000u);
    // A missing value gives the default of 15'000'000 instead of the floor; the same goes for
    // unreadable text further down.
    EXPECT_EQ(tarvikFull3DThresholdFromSetting(QVariant()), 15'000'000u);
    // Numbers stored as text must work, because QSettings can hand values back as strings, for
    // example from an INI file.
    EXPECT_EQ(tarvikFull3DThresholdFromSetting(QStringLiteral("20000000")), 20'000'000u);
    EXPECT_EQ(tarvikFull3DThresholdFromSetting(QStringLiteral("many")), 15'000'000u);
}

TEST(WindowRules, ViewModeLayoutAndTexts)
{
    // In split mode each pane gets half: 700 gives 350 and 350. Half of 400 would be 200, which is
    // lifted to the minimum of 260, so the two panes together may ask for more than the given
    // width.
    EXPECT_EQ(tarvikViewModeSizes(2, 700), std::make_pair(350, 350));
    EXPECT_EQ(tarvikViewModeSizes(2, 400), std::make_pair(260, 260));
    // A single view takes the whole width and the other pane gets 0. The width of 300 is raised to
    // 400 here, while 1040 in the next line passes unchanged.
    EXPECT_EQ(tarvikViewModeSizes(1, 300), std::make_pair(0, 400));
    EXPECT_EQ(tarvikViewModeSizes(0, 1040), std::make_pair(1040, 0));
    EXPECT_EQ(tarvikViewModeLogText(0), QStringLiteral("Switched to 2D map."));
    EXPECT_EQ(tarvikViewModeLogText(1), QStringLiteral("Switched to 3D view."));
    EXPECT_EQ(tarvikViewModeLogText(2), QStringLiteral("Switched to split 2D/3D view."));
    // The words are looked for anywhere in the message and without regard to case, so both FAILED
    // and Cannot Transform count.
    EXPECT_TRUE(tarvikMapMessageIsStatusWorthy(QStringLiteral("Tile load FAILED")));
    EXPECT_TRUE(tarvikMapMessageIsStatusWorthy(QStringLiteral("x: Cannot Transform y")));
    EXPECT_FALSE(tarvikMapMessageIsStatusWorthy(QStringLiteral("Basemap ready")));
    // The shift is subtracted to return to source coordinates: 12.3456 - (-500) = 512.3456, shown
    // as 512.35.
    EXPECT_EQ(tarvikCoordinatesText(tarvikSourceCoordinate(12.3456, 1.0, -500.0), 7.0),
              QStringLiteral("X: 512.35   Y: 7.00"));
    // The sign becomes the word below and the number is shown without it, rounded to one decimal.
    // The first 30 characters are enough to check both.
    EXPECT_EQ(tarvikForesterHeightStatus(-1.24).left(30), QStringLiteral("The forester is 1.2 m below th"));
    EXPECT_TRUE(tarvikForesterHeightStatus(0.0).startsWith(QStringLiteral("The forester stands on the ground")));
}

TEST(WindowRules, SettledCameraReloadsOnlyWhenItLeavesTheStreamedRegion)
{
    const std::array<double, 4> request{0, 0, 100, 100};
    struct Case {
        std::array<double, 4> seen;
        bool served;
    };
    // The last two rows sit on either side of the area limit, 0.6 / 1.69 or about 35.5 %. A square
    // of 59 covers 3481 of 10000 and needs a reload, one of 60 covers 3600 and does not. A side
    // that leaves the request fails whatever the area.
    const Case cases[] = {
        {{10, 10, 90, 90}, true},   // inside and 64 % of the area
        {{0, 0, 100, 100}, true},   // the whole request
        {{-1, 10, 90, 90}, false},  // leaves it on the west
        {{10, 10, 90, 101}, false}, // and on the north
        {{20, 20, 79, 79}, false},  // zoomed in too far: 34.8 % of the area
        {{20, 20, 80, 80}, true},   // 36 %, just above 0.6 / 1.69
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikFootprintServedByRequest(c.seen, request), c.served) << c.seen[0] << " " << c.seen[2];
    // The footprint equals the request here, so a plain containment test would pass; a request
    // without area must still serve nothing.
    EXPECT_FALSE(tarvikFootprintServedByRequest({0, 0, 0, 0}, {0, 0, 0, 0})); // no request yet
}

TEST(WindowRules, MovedCameraWaitsToReloadStreamedDisplayData)
{
    // A shown streamed collection in the 3D view, one source, display data loaded.
    CameraSettleInputs base;
    // Every condition starts out fulfilled, so a row that switches one off shows that this one
    // alone stops the reload.
    base.viewMode = 1;
    base.streaming = true;
    base.hasCatalog = true;
    base.pointCloudVisible = true;
    base.streamingDisplayEnabled = true;
    base.anySourceDisplayLoaded = true;
    base.sourceCount = 1;
    struct Case {
        const char* what;
        std::function<void(CameraSettleInputs&)> change;
        bool wanted;
    };
    // With one source, loaded display data and the streamed display setting are both required.
    // With two sources the reload is wanted even when nothing is loaded, but the view mode still
    // decides first.
    const std::vector<Case> cases = {
        {"one source with display data", [](CameraSettleInputs&) {}, true},
        {"split view", [](CameraSettleInputs& in) { in.viewMode = 2; }, true},
        {"2D map", [](CameraSettleInputs& in) { in.viewMode = 0; }, false},
        {"not streamed", [](CameraSettleInputs& in) { in.streaming = false; }, false},
        {"no catalog", [](CameraSettleInputs& in) { in.hasCatalog = false; }, false},
        {"cloud hidden", [](CameraSettleInputs& in) { in.pointCloudVisible = false; }, false},
        {"one source, nothing loaded", [](CameraSettleInputs& in) { in.anySourceDisplayLoaded = false; }, false},
        {"one source, streamed display off", [](CameraSettleInputs& in) { in.streamingDisplayEnabled = false; },
         false},
        {"two sources, nothing loaded",
         [](CameraSettleInputs& in) {
             // The same flag turned the single-source row false, so the second source is what
             // makes the difference.
             in.anySourceDisplayLoaded = false;
             in.sourceCount = 2;
         },
         true},
        {"two sources in the 2D map",
         [](CameraSettleInputs& in) {
             in.viewMode = 0;
             in.sourceCount = 2;
         },
         false},
    };
    for (const Case& c : cases) {
        // Each row works on its own copy, so a change made for one row does not reach the next.
        CameraSettleInputs in = base;
        c.change(in);
        EXPECT_EQ(tarvikCameraSettleWanted(in), c.wanted) << c.what;
    }
}

TEST(WindowRules, ForesterAndSnapshotTexts)
{
    // The result lies in 0 to 359. Negative input needs a full turn added, because the C++
    // remainder keeps the sign: -90 becomes 270. 725 loses two turns and leaves 5, and 360 becomes
    // 0.
    EXPECT_EQ(tarvikNormalizedHeading(-90), 270);
    EXPECT_EQ(tarvikNormalizedHeading(725), 5);
    EXPECT_EQ(tarvikNormalizedHeading(360), 0);
    // The order is the three minima followed by the three maxima, so x runs from 0 to 100 and y
    // from 0 to 50. Height plays no part in the checks below.
    const std::array<double, 6> extent{0, 0, 0, 100, 50, 10};
    // Corners count as inside on both ends; a thousandth beyond the maximum x does not.
    EXPECT_TRUE(tarvikSpotInsideExtent(extent, 100, 50));
    EXPECT_TRUE(tarvikSpotInsideExtent(extent, 0, 0));
    EXPECT_FALSE(tarvikSpotInsideExtent(extent, 100.001, 10));
    // The log line keeps two decimals while the walking status shows one, so 512.3456 appears as
    // 512.35 here and as 512.3 there. Both normalize the heading first.
    EXPECT_EQ(tarvikForesterPlacedLog(512.3456, 407.891, -90),
              QStringLiteral("Forester placed at X 512.35, Y 407.89, facing 270 deg."));
    EXPECT_TRUE(tarvikForesterWalkingStatus(512.3456, 407.891, 725)
                    .startsWith(QStringLiteral("Walking at X 512.3, Y 407.9, facing 5 deg - W/A/S/D")));
    // The first argument is the frame time in milliseconds: 1000 / 20 gives 50 FPS.
    EXPECT_EQ(tarvikViewStatsText(20.0, 2'500'000, 12'340'000),
              QStringLiteral("3D | 50 FPS | 2.5 M points resident | 12.3 M source"));
    // 0.1 ms would be 10000 FPS, and the display stops at 999. The section between the first two
    // bars keeps its surrounding spaces, so they are part of the expected text.
    EXPECT_EQ(tarvikViewStatsText(0.1, 0, 0).section(QLatin1Char('|'), 1, 1), QStringLiteral(" 999 FPS "));
    // A small cloud never reads as "0.0 M": below 0.05 M the figure keeps two significant digits.
    const struct {
        std::uint64_t points;
        const char* text;
    } small[] = {{37'657, "0.038"}, {49'999, "0.050"}, {50'000, "0.1"}, {1'234, "0.0012"}, {1, "0.000001"}, {0, "0.0"}};
    // 37'657 points are 0.037657 M and show as 0.038, and 49'999 rounds to 0.050. From 50'000 on,
    // one decimal is enough and gives 0.1. Zero keeps the plain 0.0. The one argument fills both
    // %1 markers, so the resident and the source figure are checked together.
    for (const auto& c : small)
        EXPECT_EQ(tarvikViewStatsText(20.0, c.points, c.points),
                  QStringLiteral("3D | 50 FPS | %1 M points resident | %1 M source").arg(QLatin1String(c.text)))
            << c.points;

    EXPECT_EQ(tarvikSnapshotSuggestedName(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5))),
              QStringLiteral("Tarvik_snapshot_20240102_030405.png"));
    // The suffix is added where there is none; an existing one stays exactly as typed, capitals
    // included.
    EXPECT_EQ(tarvikSnapshotPathWithSuffix(QStringLiteral("/a/b")), QStringLiteral("/a/b.png"));
    EXPECT_EQ(tarvikSnapshotPathWithSuffix(QStringLiteral("/a/b.JPEG")), QStringLiteral("/a/b.JPEG"));
    // The format is chosen from the suffix regardless of case, and JPEG and jpg both lead to the
    // JPG writer.
    EXPECT_STREQ(tarvikSnapshotFormat(QStringLiteral("x.PNG")).format, "PNG");
    EXPECT_EQ(tarvikSnapshotFormat(QStringLiteral("x.JPEG")).quality, 95);
    EXPECT_STREQ(tarvikSnapshotFormat(QStringLiteral("x.jpg")).format, "JPG");
}

TEST(DeferredText, MadeOnceOnTheFirstReadAndSharedByItsCopies)
{
    EXPECT_EQ(DeferredText().text(), QString());
    EXPECT_EQ(DeferredText(QStringLiteral("as is")).text(), QStringLiteral("as is"));
    // An empty function must give an empty text instead of being called.
    EXPECT_EQ(DeferredText::madeOnRead(nullptr).text(), QString());

    int made = 0;
    // The function below becomes the only strong owner of this value, so the weak pointer tells
    // when the function itself has been destroyed.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    DeferredText text = DeferredText::madeOnRead([&made, held = std::move(held)] {
        ++made;
        return QStringLiteral("made %1").arg(*held);
    });
    // Copied before the first read, so the test covers copies that share a text not yet made.
    const DeferredText copy = text;
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(watch.expired());
    // Read through the copy first: this makes the text, and the read through the original finds it
    // ready, which leaves the counter at 1.
    EXPECT_EQ(copy.text(), QStringLiteral("made 7"));
    EXPECT_EQ(text.text(), QStringLiteral("made 7"));
    EXPECT_EQ(made, 1);
    // What the function held is let go once the text exists.
    EXPECT_TRUE(watch.expired());
    // Assigning gives this object a text of its own. The copy keeps the shared one, so a
    // replacement does not reach other holders.
    text = QStringLiteral("replaced");
    EXPECT_EQ(text.text(), QStringLiteral("replaced"));
    EXPECT_EQ(copy.text(), QStringLiteral("made 7"));
}

TEST(DialogHelpers, SizeForScreen)
{
    const QRect screen(0, 0, 1920, 1040);
    // The width grows from the hint's 600 to the wanted 900. The height is limited by the screen:
    // 1040 less a margin of 60 leaves 980, although both the hint and the wanted height are
    // larger.
    EXPECT_EQ(tarvikDialogSizeForArea(QSize(600, 1500), screen, 900, 2000), QSize(900, 980));
    // Here the hint is wider than the wanted 400, so it wins and gains 18 pixels: 700 + 18 = 718.
    EXPECT_EQ(tarvikDialogSizeForArea(QSize(700, 300), screen, 400, 600).width(), 718);
    // A tiny hint still gives 220 pixels of height unless less is wanted.
    EXPECT_EQ(tarvikDialogSizeForArea(QSize(10, 10), screen, 300, 600).height(), 220);
    // The wanted height of 150 lies under the usual minimum of 220 and takes precedence over it.
    EXPECT_EQ(tarvikDialogSizeForArea(QSize(10, 10), screen, 300, 150).height(), 150);
}

// Renders the icon at the size of 64 by 64 that these tests use and reads one pixel, so x and y
// must lie in 0 to 63 and the icon must not be null.
QRgb pixelAt(const QIcon& icon, int x, int y)
{
    return icon.pixmap(64, 64).toImage().pixel(x, y);
}

TEST(NamedIcons, PaintedFilesAndOverrides)
{
    const QIcon mic = tarvikIcon(QStringLiteral("mic"));
    const QImage micImage = mic.pixmap(64, 64).toImage();
    EXPECT_EQ(micImage.size(), QSize(64, 64));
    // A spot known to lie on the painted shape. Comparing its exact colour shows that this icon
    // was drawn, not merely that some pixmap came back.
    EXPECT_EQ(QColor(micImage.pixel(32, 8)), QColor(76, 195, 138));
    for (const char* name : {"reload", "usgs3dep", "pixel_modeling", "voxel_modeling", "assign_crs",
                             "reproject_vector", "play", "pause"}) {
        const QImage image = tarvikIcon(QString::fromLatin1(name)).pixmap(64, 64).toImage();
        ASSERT_EQ(image.size(), QSize(64, 64)) << name;
        // Counts fully opaque pixels. An empty pixmap also has the right size, so more than 200 of
        // the 4096 pixels must be solid before an icon counts as painted.
        int opaque = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                opaque += qAlpha(image.pixel(x, y)) == 255 ? 1 : 0;
        EXPECT_GT(opaque, 200) << name;
    }
    // Names are matched with their case: reload is painted above, while Reload gives a null
    // pixmap, as does a name that has no icon.
    EXPECT_TRUE(tarvikIcon(QStringLiteral("Reload")).pixmap(64, 64).isNull());
    EXPECT_TRUE(tarvikIcon(QStringLiteral("plugin")).pixmap(64, 64).isNull());

    const QImage builtIn = tarvikIcon(QStringLiteral("new")).pixmap(64, 64).toImage();
    // Checked first, because reading a pixel of a null image gives no usable colour.
    ASSERT_FALSE(builtIn.isNull());

    // This is the fill colour of the override in the test further down. Seeing another colour here
    // shows that no such override lies beside this program.
    EXPECT_NE(QColor(builtIn.pixel(32, 32)), QColor(250, 10, 20));
}

// Run only as the child of OverrideBesideTheProgramWins: writes the colour the
// "new" icon shows at its centre.
TEST(NamedIconsChild, WritesNewIconCentre)
{
    // The variable doubles as the switch: without it, in an ordinary run of the whole program, the
    // test skips itself.
    const char* out = std::getenv("TARVIK_WINDOW_TEST_ICON_OUT");
    if (out == nullptr)
        GTEST_SKIP() << "runs only as a child of NamedIcons.OverrideBesideTheProgramWins";
    QFile file(QString::fromLocal8Bit(out));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // QColor::name gives the form #rrggbb, a plain text the parent can compare directly.
    file.write(QColor(pixelAt(tarvikIcon(QStringLiteral("new")), 32, 32)).name().toUtf8());
}

TEST(NamedIcons, OverrideBesideTheProgramWins)
{
    // A copy of this program in a private folder, so the override never shows
    // to tests running beside it.
    test::TempDir dir;
    // The override is looked up beside the running program, so the copy and the EditableAssets
    // folder have to share this directory.
    const std::filesystem::path exe = dir.path() / "tests_window_copy";
    std::filesystem::copy_file(executable_directory() / "tests_window", exe);
    // Makes sure the copy can be started, whatever permissions the copying left on it.
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir.path() / "EditableAssets" / "icons");
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(QColor(250, 10, 20));
    ASSERT_TRUE(red.save(QString::fromStdString((dir.path() / "EditableAssets/icons/new.png").string())));
    // The child reports through this file, since the parent otherwise learns only whether the run
    // succeeded.
    const std::filesystem::path out = dir.path() / "icon.txt";

    ::setenv("TARVIK_WINDOW_TEST_ICON_OUT", out.c_str(), 1);
    std::string error;
    // The filter limits the child to the one writing test. Without it the copy would run the whole
    // suite, including this test, which would start another copy.
    const bool ran =
        run_external_process(exe, {"--gtest_filter=NamedIconsChild.WritesNewIconCentre"}, 60000, &error);
    ::unsetenv("TARVIK_WINDOW_TEST_ICON_OUT");
    // Asserted after the variable is removed, so a failed run does not leave it set for later
    // tests in this process.
    ASSERT_TRUE(ran) << error;
    // 250, 10 and 20 are fa, 0a and 14 in hexadecimal. A skipped child would also end
    // successfully, so this content is the proof that the override was seen.
    EXPECT_EQ(test::read_text_file(out), "#fa0a14");
}

} // namespace
} // namespace tarvik
