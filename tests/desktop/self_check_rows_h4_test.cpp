// The workflow and Catalog self-check rows run as the program runs them: the
// command line scanned, the row's entry called on a freshly built main window,
// and the exit code and verdict file that come out.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/start_options.h"
#include "desktop/flow_window_check.h"
#include "desktop/start_option_dispatch.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString p(const fs::path& path) { return QString::fromStdString(path.string()); }

int mainWindowsAlive()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += dynamic_cast<TarvikMainWindow*>(widget) != nullptr;
    return count;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// Runs the command line as the program would; the code it ends with.
int runOption(const QStringList& arguments)
{
    const auto match = tarvikScanStartOptions(arguments, false);
    EXPECT_TRUE(match);
    if (!match)
        return -1;
    EXPECT_TRUE(tarvikStartOptionEntry(*match->row).available) << match->row->option;
    const int code = tarvikRunStartOption(*match);
    EXPECT_EQ(mainWindowsAlive(), 0) << "the check's window outlived it";
    return code;
}

// Every expected text starts a line of `lines`, in order; an expected text
// beginning "PASS " or "FAIL " also matches the other outcome (the window
// system decides some).
void expectLinesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                        const std::string& text)
{
    std::size_t at = 0;
    for (const std::string& want : expected) {
        const bool verdict = want.rfind("PASS ", 0) == 0 || want.rfind("FAIL ", 0) == 0;
        const std::string body = verdict ? want.substr(5) : want;
        bool found = false;
        for (; at < lines.size() && !found; ++at) {
            const std::string& line = lines[at];
            if (verdict)
                found = (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) && line.compare(5, body.size(), body) == 0;
            else
                found = line.rfind(body, 0) == 0;
        }
        EXPECT_TRUE(found) << "missing line: " << want << "\n" << text;
    }
}

TEST(SelfCheckRowsH4, FlowWindowFullSizeNeedsNineTenthsOfEachSide)
{
    struct Case {
        QSize opened, now;
        bool full;
    };
    const Case cases[] = {
        {{1100, 720}, {1100, 720}, true},  {{1100, 720}, {990, 648}, true}, // exactly 90 %
        {{1100, 720}, {979, 720}, false},                                    // 89 % of the width
        {{1100, 720}, {1100, 640}, false},                                   // 88.9 % of the height
        {{1000, 700}, {900, 630}, true},   {{1000, 700}, {899, 700}, false},
        {{1100, 720}, {1920, 1080}, true}, // larger, as when maximised
        {{0, 0}, {0, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikFlowWindowFullSize(c.opened, c.now), c.full)
            << c.now.width() << "x" << c.now.height() << " of " << c.opened.width() << "x" << c.opened.height();
}

TEST(SelfCheckRowsH4, WhiteShareSamplesInsideTheAreaOnly)
{
    QImage capture(400, 300, QImage::Format_RGB32);
    capture.fill(QColor(250, 250, 250));
    // The right half is painted dark; a near-white pixel of 235 is no white.
    for (int y = 0; y < 300; ++y)
        for (int x = 200; x < 400; ++x)
            capture.setPixel(x, y, qRgb(235, 240, 240));
    struct Case {
        const char* what;
        QRect area;
        double ratio;
        double share;
    };
    const Case cases[] = {
        {"all white", QRect(0, 0, 200, 300), 1.0, 1.0},
        {"all dark", QRect(200, 0, 200, 300), 1.0, 0.0},
        // x from 10 while below 399 - 10: 10, 16, ... 388 → 64 columns, 32
        // of them below 200.
        {"half and half", QRect(0, 0, 400, 300), 1.0, 0.5},
        // 51 rows high leaves no row: top + 40 is not below 50 - 10.
        {"too low for a row", QRect(0, 0, 200, 51), 1.0, 0.0},
        {"too narrow for a column", QRect(0, 0, 21, 300), 1.0, 0.0},
        {"just high enough", QRect(0, 0, 200, 52), 1.0, 1.0},
        // Samples that fall outside the capture are not counted.
        {"beyond the capture", QRect(1000, 1000, 200, 200), 1.0, 0.0},
        // With a ratio of 2 the samples of x ≥ 100 land on the dark half.
        {"device-pixel ratio", QRect(0, 0, 200, 150), 2.0, 15.0 / 30.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(tarvikWhiteShareOfCapture(capture, c.area, c.ratio), c.share, 1e-12) << c.what;
}

// The editor's minimise paths on a real window. Whether the title-bar
// minimise reaches the shelf depends on the window system (without a window
// manager nothing iconifies a window), so those steps may pass or fail; the
// lines, their order, the captures and the agreement of code and verdict may
// not.
TEST(SelfCheckRowsH4, FlowWindowCheckWalksEveryMinimisePathAndWritesItsVerdict)
{
    const test::ScopedHome home;
    test::TempDir dir;
    const fs::path cloud = test::shared_data_file("MixedConifer.laz");
    struct Case {
        const char* what;
        bool withCloud;
    };
    for (const Case& c : {Case{"the editor's own frame", false}, Case{"over the main window with a cloud", true}}) {
        SCOPED_TRACE(c.what);
        if (c.withCloud && !fs::exists(cloud)) {
            std::cout << "[  SKIPPED ] sample data file 'MixedConifer.laz' not found (../shared/data is absent)\n";
            continue;
        }
        const fs::path out = dir / (c.withCloud ? "with_cloud" : "alone");
        QStringList arguments{QStringLiteral("--tarvikflow-window-check"), p(out / "sub" / "window_check.txt")};
        if (c.withCloud) {
            fs::create_directories(out);
            fs::copy_file(cloud, out / "MixedConifer.laz");
            arguments << p(out / "MixedConifer.laz");
        }
        const int code = runOption(arguments);
        const std::string text = test::read_text_file(out / "sub" / "window_check.txt");
        const std::vector<std::string> lines = linesOf(text);
        ASSERT_FALSE(lines.empty());
        const bool passed = text.find("\nFAIL ") == std::string::npos && text.rfind("FAIL ", 0) != 0;
        EXPECT_EQ(code, passed ? 0 : 5) << text;
        EXPECT_EQ(lines.back(), passed ? "TARVIKFLOW WINDOW CHECK RESULT: PASS" : "TARVIKFLOW WINDOW CHECK RESULT: FAIL");
        EXPECT_EQ(text.back(), '\n');
        expectLinesInOrder(lines,
                           {"PASS the TarvikFlow editor and the tool-window shelf exist",
                            "PASS minimising moves TarvikFlow to the bottom shelf",
                            "PASS the TarvikFlow icon restores the full window and clears the shelf tab (opened ",
                            "PASS a plain show() of the minimised editor also restores it full size (now ",
                            "INFO native minimise: editor visible=",
                            "PASS the title-bar minimise button moves TarvikFlow to the shelf and leaves no blank "
                            "white window behind",
                            "PASS after the title-bar minimise, the TarvikFlow icon brings the editor back painted "
                            "(white share ",
                            "INFO maximised editor minimised: main-window white share at 0.1 s ",
                            "PASS minimising a maximised TarvikFlow leaves the main window painted, not white",
                            "PASS a maximised editor comes back from the icon (maximised=",
                            "PASS TarvikFlow can be minimised while the post-run report dialog is open"},
                           text);
        // The shelf steps that need no window manager hold everywhere.
        for (const char* held : {"PASS the TarvikFlow editor and the tool-window shelf exist",
                                 "PASS minimising moves TarvikFlow to the bottom shelf",
                                 "PASS the TarvikFlow icon restores the full window and clears the shelf tab",
                                 "PASS a plain show() of the minimised editor also restores it full size"})
            EXPECT_NE(text.find(held), std::string::npos) << held << "\n" << text;
        for (const char* name : {"window_before_native_minimise.png", "window_after_native_minimise.png",
                                 "window_after_restore.png", "maximised_after_minimise_100ms.png",
                                 "maximised_after_minimise_1000ms.png"})
            EXPECT_EQ(test::read_text_file(out / "sub" / name).substr(0, 4), "\x89PNG") << name;
        if (c.withCloud)
            EXPECT_EQ(text.find("point cloud opens"), std::string::npos) << text;
    }
}

TEST(SelfCheckRowsH4, FlowWindowCheckFailsWhenItsVerdictCannotBeWrittenOrItsCloudDoesNotOpen)
{
    const test::ScopedHome home;
    test::TempDir dir;
    // A folder where the result file should be: nothing can replace it.
    fs::create_directories(dir / "taken.txt");
    EXPECT_EQ(runOption({QStringLiteral("--tarvikflow-window-check"), p(dir / "taken.txt")}), 5);
    EXPECT_TRUE(fs::is_directory(dir / "taken.txt"));

    EXPECT_EQ(runOption({QStringLiteral("--tarvikflow-window-check"), p(dir / "check.txt"), p(dir / "missing.laz")}), 5);
    const std::string text = test::read_text_file(dir / "check.txt");
    EXPECT_NE(text.find("FAIL the point cloud opens: missing.laz\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTARVIKFLOW WINDOW CHECK RESULT: FAIL\n"), std::string::npos) << text;
}

} // namespace
} // namespace tarvik
