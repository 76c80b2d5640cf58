// The workflow and Catalog self-check rows run as the program runs them: the
// command line scanned, the row's entry called on a freshly built main window,
// and the exit code and verdict file that come out.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/start_options.h"
#include "desktop/start_option_dispatch.h"
#include "project/project_paths.h"
#include "selfcheck/batch9_check.h"
#include "selfcheck/catalog_all_tools_check.h"
#include "selfcheck/dialog_sweep_check.h"
#include "selfcheck/flow_products_check.h"
#include "selfcheck/flow_window_check.h"
#include "self_check_rows_support.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::mainWindowsAlive;
using test::qpath;
using test::runRowInProcess;
using test::splitLines;

// Every expected text starts a line of `lines`, in order; an expected text
// beginning "PASS " or "FAIL " also matches the other outcome (the window
// system decides some).
void expectLinesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                        const std::string& text)
{
    // The position is shared by the whole expected list, not reset for each text, and that is what
    // enforces the order: a line that appears before an earlier match is already behind the cursor
    // and cannot be found again.
    std::size_t at = 0;
    for (const std::string& want : expected) {
        // Both prefixes are five characters long, so the rest starts at index 5 in the expected
        // text and in the line. "PASS minimising" thus also accepts "FAIL minimising", while a
        // text beginning "INFO " or "SKIP " has to match as written.
        const bool verdict = want.rfind("PASS ", 0) == 0 || want.rfind("FAIL ", 0) == 0;
        const std::string body = verdict ? want.substr(5) : want;
        bool found = false;
        // The increment still runs after a match, before the condition ends the loop, so the
        // matched line is used up. Two equal expected texts therefore need two separate lines.
        // Lines between matches are passed over without complaint.
        for (; at < lines.size() && !found; ++at) {
            const std::string& line = lines[at];
            if (verdict)
                found = (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) && line.compare(5, body.size(), body) == 0;
            else
                found = line.rfind(body, 0) == 0;
        }
        // After a miss the cursor stands at the end of the lines, so the texts that follow are
        // reported missing too. When several failures appear, the first one names the line that is
        // really absent or out of order.
        EXPECT_TRUE(found) << "missing line: " << want << "\n" << text;
    }
}

// The whole text of a result file is `expected`, one line each, every line
// ending in a line feed.
void expectExactLines(const fs::path& file, const std::vector<std::string>& expected)
{
    // The file is rebuilt as one string and compared whole, so an extra line, a missing final line
    // feed or two swapped lines fail here, unlike in expectLinesInOrder, which tolerates
    // additional lines.
    std::string want;
    for (const std::string& line : expected)
        want += line + "\n";
    EXPECT_EQ(test::read_text_file(file), want);
}

// The shipped workflow cut down to its input and ground nodes, or to its
// input alone.
std::string shippedWorkflow(bool withGround)
{
    std::istringstream shipped(test::read_text_file(TARVIK_DEFAULT_WORKFLOW));
    std::string kept;
    for (std::string line; std::getline(shipped, line);) {
        // The comma after the number is part of the match: "NODE,1," keeps node 1 but not a line
        // starting "NODE,10,". The header line is kept in both variants so that the result still
        // begins like a workflow file.
        const bool head = line.rfind("TARVIKFLOW,", 0) == 0 || line.rfind("NODE,1,", 0) == 0;
        // The ground node and the link from node 1 to node 2 are kept or dropped together; a link
        // left without its node would point at nothing.
        const bool ground = line.rfind("NODE,2,", 0) == 0 || line.rfind("LINK,1,2,", 0) == 0;
        if (head || (withGround && ground))
            kept += line + "\n";
    }
    // Kept lines stay in their shipped order. With withGround false the result holds the header
    // and node 1, which the New project check uses to make its product step fail.
    return kept;
}

// Feeds pairs of sizes to the full-size rule and compares the answer, with both sides just at,
// just under and well over the limit. No window is opened, so the result does not depend on the
// window system.
TEST(SelfCheckRowsWorkflowPanels, FlowWindowFullSizeNeedsNineTenthsOfEachSide)
{
    struct Case {
        QSize opened, now;
        bool full;
    };
    // The limit itself counts as full: 0.9 of 1100 x 720 is 990 x 648, and 0.9 of 1000 x 700 is
    // 900 x 630. One side falling short is enough to fail, as 899 x 700 shows with its height
    // untouched. An opened size of zero gives true.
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

// Paints a capture with a known white half and a known dark half, then asks for the white share of
// areas whose sample grid can be worked out by hand.
TEST(SelfCheckRowsWorkflowPanels, WhiteShareSamplesInsideTheAreaOnly)
{
    QImage capture(400, 300, QImage::Format_RGB32);
    // The left half is 250 rather than pure 255, so the test also shows that slightly grey white
    // still counts, while the 235 red channel of the right half does not.
    capture.fill(QColor(250, 250, 250));
    // The right half is painted dark; a near-white pixel of 235 is no white.
    for (int y = 0; y < 300; ++y)
        for (int x = 200; x < 400; ++x)
            capture.setPixel(x, y, qRgb(235, 240, 240));
    // The area is given in window units and the ratio turns it into capture pixels; the expected
    // share is white samples divided by the samples that fell inside the capture.
    struct Case {
        const char* what;
        QRect area;
        double ratio;
        double share;
    };
    // QRect::right() and bottom() are one less than left plus width and top plus height, which
    // decides the edge cases: width 21 gives 10 < 20 - 10, false, so no column, and height 52
    // gives 40 < 51 - 10, true, so one row. For the ratio case x runs 10, 16, ... 184, which is 30
    // columns, and 15 of them are below 100.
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
    // The tolerance only absorbs rounding in the division. Areas without one counted sample must
    // come out as 0; a zero divided by zero would give NaN, which EXPECT_NEAR rejects.
    for (const Case& c : cases)
        EXPECT_NEAR(tarvikWhiteShareOfCapture(capture, c.area, c.ratio), c.share, 1e-12) << c.what;
}

// The editor's minimise paths on a real window. Whether the title-bar
// minimise reaches the shelf depends on the window system (without a window
// manager nothing iconifies a window), so those steps may pass or fail; the
// lines, their order, the captures and the agreement of code and verdict may
// not.
TEST(SelfCheckRowsWorkflowPanels, FlowWindowCheckWalksEveryMinimisePathAndWritesItsVerdict)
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
        // The missing sample skips this round with continue instead of GTEST_SKIP, which would
        // leave the whole test and mark it skipped although the round without a cloud has been
        // checked.
        if (c.withCloud && !fs::exists(cloud)) {
            std::cout << "[  SKIPPED ] sample data file 'MixedConifer.laz' not found (../shared/data is absent)\n";
            continue;
        }
        // Each round writes to its own folder, so captures left by the first cannot satisfy the
        // checks of the second.
        const fs::path out = dir / (c.withCloud ? "with_cloud" : "alone");
        // The "sub" folder is not created here in either round. Reading the verdict from it below
        // therefore also proves that the check makes the parent folder of its result file.
        QStringList arguments{QStringLiteral("--tarvikflow-window-check"), qpath(out / "sub" / "window_check.txt")};
        if (c.withCloud) {
            // The check is given a copy in the temporary folder, so whatever it does beside the
            // cloud leaves the shared sample untouched.
            fs::create_directories(out);
            fs::copy_file(cloud, out / "MixedConifer.laz");
            arguments << qpath(out / "MixedConifer.laz");
        }
        const int code = runRowInProcess(arguments);
        const std::string text = test::read_text_file(out / "sub" / "window_check.txt");
        const std::vector<std::string> lines = splitLines(text);
        // ASSERT leaves the test here because back() is called on the lines and on the text
        // further down, and back() on an empty container is undefined.
        ASSERT_FALSE(lines.empty());
        // Two searches are needed: the first finds a FAIL line after a line feed, the second one
        // at the very start of the text. The closing "... RESULT: FAIL" does not begin with FAIL,
        // so it cannot influence the value it is compared with.
        const bool passed = text.find("\nFAIL ") == std::string::npos && text.rfind("FAIL ", 0) != 0;
        // The expected code is derived from the lines of the verdict file, not fixed, because the
        // outcome of some steps is left to the window system: 0 without a FAIL line, 5 with one.
        EXPECT_EQ(code, passed ? 0 : 5) << text;
        EXPECT_EQ(lines.back(), passed ? "TARVIKFLOW WINDOW CHECK RESULT: PASS" : "TARVIKFLOW WINDOW CHECK RESULT: FAIL");
        EXPECT_EQ(text.back(), '\n');
        // Several texts stop just before a measured value, such as "(opened " or "(white share ",
        // so the sizes and shares of the current machine do not matter.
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
        // Only the four leading bytes of the PNG signature are compared. The hex escape ends after
        // 89 because P is no hexadecimal digit, so the literal is the byte 0x89 followed by the
        // letters PNG.
        for (const char* name : {"window_before_native_minimise.png", "window_after_native_minimise.png",
                                 "window_after_restore.png", "maximised_after_minimise_100ms.png",
                                 "maximised_after_minimise_1000ms.png"})
            EXPECT_EQ(test::read_text_file(out / "sub" / name).substr(0, 4), "\x89PNG") << name;
        // The line about the opening cloud shows up as a FAIL line when the cloud cannot be
        // opened, as the next test provokes. Its absence is what tells that the copy was loaded.
        if (c.withCloud)
            EXPECT_EQ(text.find("point cloud opens"), std::string::npos) << text;
    }
}

// Drives the same row into its two error exits: a verdict that has nowhere to go, and a cloud path
// with no file behind it. Both must end in exit code 5.
TEST(SelfCheckRowsWorkflowPanels, FlowWindowCheckFailsWhenItsVerdictCannotBeWrittenOrItsCloudDoesNotOpen)
{
    const test::ScopedHome home;
    test::TempDir dir;
    // A folder where the result file should be: nothing can replace it.
    fs::create_directories(dir / "taken.txt");
    // With no file to read, the exit code is the only sign of the failure, so it must not be 0
    // even if the window steps themselves went well.
    EXPECT_EQ(runRowInProcess({QStringLiteral("--tarvikflow-window-check"), qpath(dir / "taken.txt")}), 5);
    // The obstacle has to survive: the check may not delete a folder to make room for its result
    // file.
    EXPECT_TRUE(fs::is_directory(dir / "taken.txt"));

    EXPECT_EQ(runRowInProcess({QStringLiteral("--tarvikflow-window-check"), qpath(dir / "check.txt"), qpath(dir / "missing.laz")}), 5);
    const std::string text = test::read_text_file(dir / "check.txt");
    // The line feed directly after the name pins the whole line: it shows the bare file name and
    // not the temporary folder's path.
    EXPECT_NE(text.find("FAIL the point cloud opens: missing.laz\n"), std::string::npos) << text;
    // The line feed in front means that the result line is not the first one, and the one behind
    // it that it was finished. A cloud that fails to open must still leave a complete verdict.
    EXPECT_NE(text.find("\nTARVIKFLOW WINDOW CHECK RESULT: FAIL\n"), std::string::npos) << text;
}

// Passes small census texts straight to the parser and compares the whole map it returns, so a
// wrong count and an unwanted extra class both fail.
TEST(SelfCheckRowsWorkflowPanels, ProductsCheckReadsTheCensusByItsFirstTwoFields)
{
    struct Case {
        const char* what;
        const char* text;
        std::map<int, unsigned long long> counts;
    };
    // The row "2,200" is dropped for having two fields, so the third must be present although its
    // value is not kept. "2x" and "-1" show that a count has to be a whole unsigned number to its
    // last character, and a rejected row does not stop the ones after it. The repeated class gives
    // 1 + 2 = 3.
    const Case cases[] = {
        {"the census writer's form", "class,count,pct\n2,200,20\n5,800,80\n", {{2, 200}, {5, 800}}},
        {"the header line is never a row", "2,7,100\n", {}},
        {"empty and short lines are ignored", "class,count,pct\n\n2,200\n5,800,80\n", {{5, 800}}},
        {"no final line feed", "class,count,pct\n5,800,80", {{5, 800}}},
        {"a field that is no number is ignored", "class,count,pct\nx,1,1\n2,2x,1\n3,-1,1\n5,800,80\n", {{5, 800}}},
        {"a class listed twice adds up", "class,count,pct\n2,1,1\n2,2,1\n", {{2, 3}}},
        {"nothing at all", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikFlowProductsCensusCounts(c.text), c.counts) << c.what;
}

// The products check on its hand-made fixtures, once without and once with
// the sample project whose header the samples copy (a real cloud in the
// user's Documents). Without it the check writes its own four-point source
// into the output folder, and every step runs and passes either way.
TEST(SelfCheckRowsWorkflowPanels, ProductsCheckWritesEveryProductTheReportReads)
{
    const fs::path cloud = test::shared_data_file("MixedConifer.laz");
    // The expected file is put together from pieces in the order the check writes them: these 3
    // lines, 7 about classification, the 12 of tail, 1 about the exact counts and the 6 of end, 29
    // in total. Moving a line from one piece to another changes the order that is demanded.
    const std::vector<std::string> head = {
        "PASS the tree node wrote its tree list",
        "PASS the hillshade node wrote its raster",
        "PASS the contours node wrote its vector file",
    };
    const std::vector<std::string> tail = {
        "PASS the homogenize node wrote its density raster",
        "PASS the homogenize node wrote its pre-homogenization raster",
        "PASS the tree list uses the columns the report reads (\"tree_id,x,y,height,crown_area,crown_radius\")",
        "PASS the report sees the individual-tree section (trees=3)",
        "PASS the report sees the hillshade section",
        "PASS the report sees the contours section",
        "PASS the report sees the point-density section",
        "PASS the report sees the pre-homogenization density",
        "PASS the report sees the canopy-gap section",
        "PASS the tree section carries the trees themselves",
        "PASS the rendered report contains the Canopy Gaps section",
        "PASS no gap placeholder is left unfilled in the report",
    };
    // These steps follow the first report: the check draws it up again without the gap products
    // and then renders the figures. They stand apart from tail because the line on the exact class
    // counts comes between them.
    const std::vector<std::string> end = {
        "PASS the report does not print the map sample's own percentages",
        "PASS a run without Canopy Gap reports no gap section",
        "PASS the report omits the gap section when the tool did not run",
        "PASS no gap placeholder survives when the section is omitted",
        "PASS both report figure surfaces render",
        "PASS the report figure surface follows the chosen colour",
    };
    for (const bool sample : {false, true}) {
        SCOPED_TRACE(sample ? "with the sample project" : "without the sample project");
        if (sample && !fs::exists(cloud)) {
            std::cout << "[  SKIPPED ] sample data file 'MixedConifer.laz' not found (../shared/data is absent)\n";
            continue;
        }
        // The home and the output folder are made anew in each round, so the round with the sample
        // cannot pick up the source file that the round without it wrote.
        const test::ScopedHome home;
        test::TempDir dir;
        if (sample) {
            // The sample root is asked for after the temporary home exists, and the cloud is
            // stored under the name clip_22.laz in the subfolder used here. Changing the path or
            // the name would turn this round into a repeat of the first.
            const fs::path folder = tarvikFsPath(tarvikFlowProductsSampleRoot()) / "03_Data/01_ALS/CapitolForest";
            fs::create_directories(folder);
            fs::copy_file(cloud, folder / "clip_22.laz");
        }
        const int code = runRowInProcess({QStringLiteral("--flow-products-check"), qpath(dir / "out")});
        std::vector<std::string> expected = head;
        {
            // The numbers belong together: 200 points of class 2 and 800 of class 5 make the 1,000
            // points of the fixture, while the map sample holds 360 of them. Counts near the full
            // total can therefore only come from the census.
            for (const char* line :
                 {"PASS the classification node wrote its class sample", "PASS the noise node wrote its noise sample",
                  "PASS the report sample was written and can be read back",
                  "PASS a 200,000-point cloud yields a capped sample of 32000 points",
                  "PASS the classification stage wrote both the census and the map sample",
                  "PASS the census counts every point (class 2 = 200, class 5 = 800)",
                  "PASS the map sample holds 360 of the 1,000 points, so it is not the source of those counts"})
                expected.push_back(line);
        }
        expected.insert(expected.end(), tail.begin(), tail.end());
        expected.push_back("PASS the report prints the exact whole-cloud class counts");
        expected.insert(expected.end(), end.begin(), end.end());
        // The exact comparison also covers the verdicts: a step that turned to FAIL changes its
        // line, so no separate search for FAIL is needed before the exit code is checked.
        expectExactLines(dir / "out" / "flow_products_results.txt", expected);
        EXPECT_EQ(code, 0);
        // The check's own source is written only when there is no sample.
        EXPECT_EQ(fs::exists(dir / "out" / "flow_products_check.las"), !sample);

        const fs::path products = dir / "out" / "TarvikFlow" / "Products";
        const std::string trees = test::read_text_file(products / "Trees" / "final_individual_trees.csv");
        // The expected prefix runs past the header into the first row, so it fixes both the column
        // names the report reads and a first tree with the id 1.
        EXPECT_EQ(trees.rfind("tree_id,x,y,height,crown_area,crown_radius\n1,", 0), 0u) << trees;
        // A row with the id 3 agrees with the "trees=3" that the report line above claims.
        EXPECT_NE(trees.find("\n3,"), std::string::npos) << trees;
        EXPECT_FALSE(fs::exists(products / "CanopyGap")) << "the gap folder goes before the second report";
        EXPECT_TRUE(fs::exists(products / "Classification" / "cap_probe.laz"));
        for (const char* name : {"report_figure_dark.png", "report_figure_light.png"}) {
            const QImage figure(qpath(dir / "out" / name));
            ASSERT_FALSE(figure.isNull()) << name;
        }
        // The pixel at 2,2 lies close to the corner and is used as a sample of the figure's
        // surface. QColor::name() returns lower-case "#rrggbb", so the expected colour has to be
        // written in lower case too.
        EXPECT_EQ(QImage(qpath(dir / "out" / "report_figure_light.png")).pixelColor(2, 2).name(), QStringLiteral("#fffbe8"));
    }
}

// Puts an ordinary file where the output folder should be, so the folder cannot be created. This
// ends in code 4, apart from the 5 that the other rows here give for a failed verdict.
TEST(SelfCheckRowsWorkflowPanels, ProductsCheckFailsWhenItsOutputFolderIsAFile)
{
    const test::ScopedHome home;
    test::TempDir dir;
    test::write_text_file(dir / "out", "a file where the folder should be");
    EXPECT_EQ(runRowInProcess({QStringLiteral("--flow-products-check"), qpath(dir / "out")}), 4);
    // The file must keep its content: the check gives up instead of replacing what it found.
    EXPECT_EQ(test::read_text_file(dir / "out"), "a file where the folder should be");
}

// File > New through all its branches on a real cloud. With a workflow that
// has no ground node the product step fails and the New steps after it
// still run.
TEST(SelfCheckRowsWorkflowPanels, NewProjectChoiceCheckWalksEveryBranchOfNew)
{
    // The macro brings the variable cloud into scope, which the copy in each round below uses.
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    struct Case {
        const char* what;
        bool ground;
        int code;
    };
    // Both rounds run the same steps. Only the workflow differs, and with it the product step, the
    // result line and the exit code.
    for (const Case& c : {Case{"input and ground", true, 0}, Case{"input only", false, 5}}) {
        SCOPED_TRACE(c.what);
        const test::ScopedHome home;
        test::TempDir dir;
        fs::copy_file(cloud, dir / "MixedConifer.laz");
        test::write_text_file(dir / "flow.tfw", shippedWorkflow(c.ground));
        const fs::path out = dir / "out";
        const int code = runRowInProcess({QStringLiteral("--new-project-choice-check"), qpath(dir / "MixedConifer.laz"),
                                    qpath(dir / "flow.tfw"), qpath(out)});
        // Just two lines depend on the workflow: the one about the products after Clear and the
        // final result. The others must read PASS in both rounds, which shows that a failed
        // product step does not stop the branches after it.
        const std::string verdict = c.ground ? "PASS" : "FAIL";
        // The paths are spelled out from the output folder, so a project created anywhere else
        // fails the comparison. The doubled backslash in the literal is a single one in the file.
        expectExactLines(out / "new_project_choice_check.txt",
                         {"PASS a project is created for the check ",
                          "PASS New > Clear this project keeps the project folder (" + (out / "Choice_Project_A").string() + ")",
                          "PASS New > Clear this project removes the layers",
                          verdict + " after Clear, TarvikFlow products are saved in the project's TarvikFlow\\Products folder",
                          "PASS New > Create a new project switches to the named project (" +
                              (out / "Choice_Project_B").string() + ")",
                          "PASS the new project has its .tarvk file and its Standalone, TarvikFlow, Catalog, Modeling and "
                          "Logs folders",
                          "PASS choosing an existing name asks first; Open the existing project opens it with its files "
                          "intact",
                          "PASS Overwrite on the open project replaces it: the old files are gone and an empty project "
                          "with the same name is open",
                          "NEW PROJECT CHOICE CHECK RESULT: " + verdict});
        EXPECT_EQ(code, c.code);
        // The step before Overwrite demands that the files are intact, so this file may disappear
        // only through Overwrite, the last branch. The project file has to be there again
        // afterwards, since Overwrite leaves an empty project of the same name open.
        EXPECT_FALSE(fs::exists(out / "Choice_Project_B" / "Standalone" / "Products" / "keep_me.txt"));
        EXPECT_TRUE(fs::exists(out / "Choice_Project_B" / "Choice_Project_B.tarvk"));
        // The steps file stamps every step and repeats the verdict lines.
        const std::string steps = test::read_text_file(out / "new_project_choice_steps.txt");
        // The space in front and the line feed behind make the text the last part of a stamped
        // line, so a longer step that merely contains the same words does not count.
        for (const char* step : {" start\n", " showing\n", " new 1 done\n", " run done\n", " new 2 done\n",
                                 " PASS New > Clear this project removes the layers\n"})
            EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
        // The stamp has the form 08:56:49.123: colons at 2 and 5, a point at 8, twelve characters
        // in all before the space. The size is tested first so that the indexes are valid, and the
        // stamp of the first line stands for the rest.
        EXPECT_EQ(steps.size() > 13 && steps[2] == ':' && steps[5] == ':' && steps[8] == '.', true) << steps;
    }
}

// The modelling window's report controls, and a verdict that cannot be
// written failing the check.
TEST(SelfCheckRowsWorkflowPanels, ModellingReportUiCheckInspectsTheReportStep)
{
    const test::ScopedHome home;
    test::TempDir dir;
    const fs::path out = dir / "out";
    const int code = runRowInProcess({QStringLiteral("--aba-report-ui-check"), qpath(out)});
    // This is the folder the reports are expected to default to. It is used twice, as the path
    // printed in the verdict and as a folder that must exist on disk after the run.
    const fs::path folder = out / "Modeling" / "area-based-modeling";
    expectExactLines(out / "aba_report_ui_check.txt",
                     {"PASS the modeling window opens", "PASS the modeling window has its step list",
                      "PASS earlier steps keep their Continue button",
                      "PASS the Report step has an Export report (HTML/PDF) button",
                      "PASS the old Generate report HTML/PDF label is gone",
                      "PASS the last step shows no disabled advance button",
                      "PASS the last step keeps Close modeling window",
                      "PASS the figure background list and its colour button exist",
                      "PASS with a Light surface the colour button is hidden",
                      "PASS with Custom colour the Change colour... button is shown",
                      "PASS reports and maps default to Modeling/area-based-modeling (" + folder.string() + ")",
                      "PASS the saved-report message has OK and Open report folder",
                      "PASS the message shows the Windows path of the report and the button opens its folder",
                      "RESULT PASS"});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::is_directory(folder));
    // A null QImage means that the file is absent or cannot be decoded, so this proves a readable
    // picture, not merely a file of that name.
    for (const char* name : {"aba_report_step_light.png", "aba_report_step_custom.png"})
        EXPECT_FALSE(QImage(qpath(out / name)).isNull()) << name;

    // A folder where the result file should be.
    fs::create_directories(dir / "taken" / "aba_report_ui_check.txt");
    // Only the result file is blocked; the output folder around it is usable. Code 5 therefore
    // comes from the verdict that could not be stored and not from a missing folder.
    EXPECT_EQ(runRowInProcess({QStringLiteral("--aba-report-ui-check"), qpath(dir / "taken")}), 5);
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "aba_report_ui_check.txt"));
}

// The window check in the program on a real X server. This machine's virtual
// X server runs no window manager, so whether a minimised window is restored
// by a plain show, or iconified on request, is up to the X server alone: the
// check runs to its end either way, and its exit code agrees with its lines.
TEST(SelfCheckRowsWorkflowPanels, FlowWindowCheckRunsToItsVerdictOnAnXServer)
{
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    // Without xvfb-run there is no X server to count on, so the test is skipped rather than
    // failed. GTEST_SKIP returns from the test, and nothing below runs.
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty())
        GTEST_SKIP() << "xvfb-run not found: the window check on X11 needs a virtual X server";
    test::TempDir dir;
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    const fs::path result = dir / "out" / "window_check.txt";
    QProcess program;
    // The child starts from the full system environment, so PATH and library settings survive. The
    // home and XDG folders are then pointed into the temporary folder, which keeps the program
    // away from the real user's settings and caches.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), qpath(dir.path()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), qpath(dir / "config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), qpath(dir / "data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), qpath(dir / "cache"));
    // Names the X11 platform plugin outright; a different platform inherited from the test run
    // would bypass the X server this test is about.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Mesa then renders OpenGL on the processor, since a virtual X server offers no graphics
    // hardware to rely on.
    env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    program.setProcessEnvironment(env);
    // Standard input is the null device, so a read from it ends at once instead of waiting. The
    // merged channels below put error messages into the output that the failure texts print.
    program.setStandardInputFile(QProcess::nullDevice());
    program.setProcessChannelMode(QProcess::MergedChannels);
    // The option -a lets xvfb-run choose a free display number, so parallel runs do not collide,
    // and -s hands the server its screen size as one argument. The 1600x1000 given here is what
    // the capture is compared with at the end.
    program.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1600x1000x24 +extension GLX"),
                            QStringLiteral(TARVIK_GUI_PATH), QStringLiteral("--tarvikflow-window-check"), qpath(result),
                            qpath(dir / "MixedConifer.laz")});
    ASSERT_TRUE(program.waitForStarted(30000));
    // The limits are 30 seconds to start and 300 seconds to finish. If the second is exceeded, the
    // test returns and the QProcess destructor kills the child.
    ASSERT_TRUE(program.waitForFinished(300000)) << "the check did not end";
    const std::string output = program.readAll().toStdString();
    const std::string text = test::read_text_file(result);
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_FALSE(lines.empty()) << output;
    // The same lines are expected as in the in-process test, but no step is required to pass:
    // without a window manager even the plain show is up to the X server.
    expectLinesInOrder(lines,
                       {"PASS the TarvikFlow editor and the tool-window shelf exist",
                        "PASS minimising moves TarvikFlow to the bottom shelf",
                        "PASS the TarvikFlow icon restores the full window and clears the shelf tab (opened ",
                        "PASS a plain show() of the minimised editor also restores it full size (now ",
                        "INFO native minimise: editor visible=",
                        "PASS the title-bar minimise button moves TarvikFlow to the shelf and leaves no blank white "
                        "window behind",
                        "PASS after the title-bar minimise, the TarvikFlow icon brings the editor back painted (white "
                        "share ",
                        "INFO maximised editor minimised: main-window white share at 0.1 s ",
                        "PASS minimising a maximised TarvikFlow leaves the main window painted, not white",
                        "PASS a maximised editor comes back from the icon (maximised=",
                        "PASS TarvikFlow can be minimised while the post-run report dialog is open"},
                       text);
    const bool passed = text.find("\nFAIL ") == std::string::npos && text.rfind("FAIL ", 0) != 0;
    EXPECT_EQ(lines.back(), passed ? "TARVIKFLOW WINDOW CHECK RESULT: PASS" : "TARVIKFLOW WINDOW CHECK RESULT: FAIL");
    // The exit code has a meaning only after a normal exit, so a crash is reported here on its own
    // before the codes are compared.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), passed ? 0 : 5) << output;
    // The screen captures come from the X server itself.
    const QImage capture(qpath(dir / "out" / "window_before_native_minimise.png"));
    // The size equals the whole virtual screen, which shows that the picture was taken from the
    // screen and not rendered from the window, whose size would differ.
    EXPECT_EQ(capture.size(), QSize(1600, 1000));
}

// Gives the log reader one text that mixes valid lines with near misses, then checks the phase
// lines, the sums per stage and the number of tiles behind each sum.
TEST(SelfCheckRowsWorkflowPanels, AllToolsCheckReadsTheRunsTimesFromItsLogLines)
{
    AllToolsTimes times;
    // The timestamp, the "x " and the spaces around a tile line are tolerated. "broken" carries no
    // time, "Tile x" has no number and "2 s and more" does not end in seconds, so these add
    // nothing, and the closing 1.8 s and 0.5 s of the parallel lines are not taken for a stage.
    tarvikAllToolsReadLogLines(
        QStringLiteral("[2026-12-18 08:56:49] [INFO] Catalog time | step 2, collecting the products of each tile | 0.53 s\n"
                       "Tile 1 | parallel stages | Ground filtering 1.5 s, DTM 0.25 s (cached), broken | 1.8 s\n"
                       "Tile 2 | parallel stages | Ground filtering 0.5 s | 0.5 s\n"
                       "  Tile 1 | Tree detection and extraction | 0.4 s  \n"
                       "Tile 2 | Tree detection and extraction | 0.6 s\n"
                       "Tile 3 | parallel clip | 9 s\n"
                       "Tile x | CHM | 1 s\n"
                       "Tile 4 | CHM | 2 s and more\n"
                       "x Catalog time | step 3, metadata, display and report | 0.08 s\n"),
        times);
    // Phase lines are kept as text starting at "Catalog time", whatever stood before it, and in
    // the order of the log.
    EXPECT_EQ(times.phaseLines,
              (QStringList{QStringLiteral("Catalog time | step 2, collecting the products of each tile | 0.53 s"),
                           QStringLiteral("Catalog time | step 3, metadata, display and report | 0.08 s")}));
    // Ground filtering is 1.5 + 0.5 = 2.0 over two tiles, and DTM counts its 0.25 s despite the
    // "(cached)" note. These values are exact in binary, so the maps can be compared with plain
    // equality.
    EXPECT_EQ(times.parallelSeconds, (std::map<QString, double>{{QStringLiteral("Ground filtering"), 2.0},
                                                                {QStringLiteral("DTM"), 0.25}}));
    EXPECT_EQ(times.parallelTiles,
              (std::map<QString, int>{{QStringLiteral("Ground filtering"), 2}, {QStringLiteral("DTM"), 1}}));
    // A line of the parallel stages never counts in the tile loop.
    EXPECT_EQ(times.tileLoopSeconds.size(), 1u);
    // The sum is 0.4 + 0.6, and neither part is exact in binary, hence the comparison that allows
    // for rounding. The map's size was checked first because operator[] would insert a missing
    // name.
    EXPECT_DOUBLE_EQ(times.tileLoopSeconds[QStringLiteral("Tree detection and extraction")], 1.0);
    EXPECT_EQ(times.tileLoopTiles[QStringLiteral("Tree detection and extraction")], 2);
}

// Writes small GeoJSON files that differ from the first in order, number or position of their
// features, and checks both the verdict and the note that explains it.
TEST(SelfCheckRowsWorkflowPanels, AllToolsCheckComparesVectorProductsByTheirSortedFeatures)
{
    test::TempDir dir;
    // Builds one point feature as text; the y value is fixed at 5, so x alone moves the point. The
    // leading std::string makes the plus signs join text, which two plain literals would not do.
    const auto feature = [](const char* id, int x) {
        return std::string(R"({"type":"Feature","properties":{"id":")") + id +
               R"("},"geometry":{"type":"Point","coordinates":[)" + std::to_string(x) + ",5]}}";
    };
    const auto collection = [](const std::vector<std::string>& features) {
        std::string text = R"({"type":"FeatureCollection","features":[)";
        for (std::size_t i = 0; i < features.size(); ++i)
            text += (i ? "," : "") + features[i];
        return text + "]}";
    };
    // File b holds the features of a in reverse order, c has one more, and d keeps the count but
    // moves feature b from x = 2 to x = 3.
    test::write_text_file(dir / "a.geojson", collection({feature("a", 1), feature("b", 2)}));
    test::write_text_file(dir / "b.geojson", collection({feature("b", 2), feature("a", 1)}));
    test::write_text_file(dir / "c.geojson", collection({feature("a", 1), feature("b", 2), feature("c", 3)}));
    test::write_text_file(dir / "d.geojson", collection({feature("a", 1), feature("b", 3)}));
    // A row joins the attribute value and the geometry as text, so a change in either one makes
    // the rows differ. Sorting them is what makes file order irrelevant.
    EXPECT_EQ(tarvikAllToolsVectorFeatureRows(qpath(dir / "a.geojson")),
              (QStringList{QStringLiteral("a|POINT (1 5)"), QStringLiteral("b|POINT (2 5)")}));
    EXPECT_TRUE(tarvikAllToolsVectorFeatureRows(qpath(dir / "missing.geojson")).isEmpty());
    struct Case {
        const char* second;
        bool same;
        const char* note;
    };
    // The note stays empty for equal products and otherwise gives the two counts. File d yields "2
    // vs 2 feature(s)", so equal counts must not be taken for equal content.
    for (const Case& c : {Case{"b.geojson", true, ""}, Case{"c.geojson", false, "2 vs 3 feature(s)"},
                          Case{"d.geojson", false, "2 vs 2 feature(s)"}}) {
        QString note;
        EXPECT_EQ(tarvikAllToolsSameProduct(qpath(dir / "a.geojson"), qpath(dir / c.second), note), c.same) << c.second;
        EXPECT_EQ(note, QString::fromLatin1(c.note)) << c.second;
    }
    // Tables compare byte for byte.
    test::write_text_file(dir / "a.csv", "id,z\n1,2.5\n");
    // 2.5 and 2.50 are the same number, yet the tables must count as different, because no value
    // in them is parsed.
    test::write_text_file(dir / "b.csv", "id,z\n1,2.50\n");
    QString note;
    EXPECT_TRUE(tarvikAllToolsSameProduct(qpath(dir / "a.csv"), qpath(dir / "a.csv"), note));
    EXPECT_FALSE(tarvikAllToolsSameProduct(qpath(dir / "a.csv"), qpath(dir / "b.csv"), note));
}

// The all-tools workflow through the Catalog on a real cloud, 1 and 4 tiles
// at a time. The Catalog carries out every node a tool serves and skips the
// terrain analyses no tool serves (Curvature, TPI, ...), as a run without
// Catalog does, so both runs reach the end and their products agree.
TEST(SelfCheckRowsWorkflowPanels, AllToolsCheckRunsTheWholeWorkflowTwiceThroughTheCatalog)
{
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    // Two 20 m plots inside the cloud's 90 m square (UTM 12N).
    const auto square = [](const char* id, int x, int y) {
        // Lists the corners of a 20 m square from its lower left one and repeats the first at the
        // end, since a polygon ring has to close. P1 thus runs from 481270 to 481290 and from
        // 3812930 to 3812950.
        return std::string(R"({"type":"Feature","properties":{"plot":")") + id +
               R"("},"geometry":{"type":"Polygon","coordinates":[[[)" + std::to_string(x) + "," + std::to_string(y) +
               "],[" + std::to_string(x + 20) + "," + std::to_string(y) + "],[" + std::to_string(x + 20) + "," +
               std::to_string(y + 20) + "],[" + std::to_string(x) + "," + std::to_string(y + 20) + "],[" +
               std::to_string(x) + "," + std::to_string(y) + "]]]}}";
    };
    // The coordinates are metres, so the file states its reference system; GeoJSON without one is
    // taken as longitude and latitude. Both squares carry the property "plot" that the command
    // line names.
    test::write_text_file(dir / "plots.geojson",
                          R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:26912"}},)"
                          R"("features":[)" + square("P1", 481270, 3812930) + "," + square("P2", 481310, 3812970) + "]}");
    const fs::path out = dir / "out";
    // The argument "plot" is the property of the features above, and "4" is the number of tiles at
    // a time in the second run, which returns in the expected lines below.
    const int code = runRowInProcess({QStringLiteral("--catalog-all-tools-check"), qpath(dir / "MixedConifer.laz"),
                                qpath(dir / "plots.geojson"), QStringLiteral("plot"), QStringLiteral("50"),
                                QStringLiteral("4"), qpath(out)});
    const std::string text = test::read_text_file(out / "catalog_all_tools_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_EQ(lines.front(), "PASS the workflow with 26 tools validates") << text;
    EXPECT_EQ(text.find("link failed"), std::string::npos) << text;
    // The space belongs to the search: it finds step lines with FAIL, while a closing "RESULT
    // FAIL" is left to the comparison of the last line that follows.
    EXPECT_EQ(text.find("FAIL "), std::string::npos) << text;
    EXPECT_EQ(lines.back(), "RESULT PASS") << text;
    EXPECT_EQ(code, 0) << text;
    // The test program runs with an empty switch; the check leaves it so.
    EXPECT_TRUE(qEnvironmentVariableIsSet("TARVIK_CATALOG_TRACE")) << "the trace switch is as it was before";
    // qgetenv() returns an empty value both for an unset and for an empty variable, so the check
    // that it is set and this one are needed together.
    EXPECT_EQ(qgetenv("TARVIK_CATALOG_TRACE"), QByteArray()) << "the trace switch is as it was before";
    // The line about the 26 tools was matched as the very first line above and is expected here
    // again after the first run. As the search moves forward, this demands a second such line,
    // written for the second run.
    expectLinesInOrder(lines,
                       {"PASS 1 tile(s) at a time: the point cloud keeps its colours through the run (colour mode ",
                        "PASS the workflow with 26 tools validates",
                        "PASS 4 tile(s) at a time: the point cloud keeps its colours through the run (colour mode ",
                        "INFO time with 1 tile at a time: ",
                        "INFO where each tool ran with 4 tiles at a time (total seconds over all tiles):",
                        "INFO tools still computing in the tile loop: ", "PASS both runs write the same ",
                        "PASS every product is identical with 1 and 4 tile(s) at a time: ",
                        "PASS the Catalog writes the crown metrics of Tree Metrics: tree_metrics.csv with "},
                       text);
    EXPECT_TRUE(fs::exists(out / "tree_metrics.csv"));
}

// Tests the two text helpers of the sweep without opening a window: which menu texts are left
// alone, and how the picture of a panel is named.
TEST(SelfCheckRowsWorkflowPanels, DialogSweepSkipsActionsThatWouldSaveRunOrLeave)
{
    struct Case {
        const char* text;
        bool skipped;
    };
    // The ampersand that marks a shortcut letter must not hide a word, and both spellings of
    // e-mail count. "Runtime settings" begins with the letters of "Run" and is still opened, so
    // words are matched whole and not by their first letters.
    const Case cases[] = {
        {"Save Project", true},         {"&Run TarvikFlow", true},   {"Delete layer", true},
        {"&Remove Source", true},       {"Download 3DEP...", true},  {"Zoom to Data", true},
        {"Flight-through...", true},    {"E-mail support", true},    {"Email the log", true},
        {"Open Log Folder", true},      {"Report a bug...", true},   {"Basemaps", true},
        {"Runtime settings", false},    {"Nuclear option", false},   {"Open Project...", false},
        {"Export Data...", false},      {"Project CRS...", false},   {"Version information", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikDialogSweepSkips(QString::fromUtf8(c.text)), c.skipped) << c.text;
    // The number is padded to three digits, letters become lower case, and the " > " with its
    // spaces shrinks to one underscore. The second case shows the limits: 1234 keeps its four
    // digits, and 80 letters are cut to 70.
    EXPECT_EQ(tarvikDialogSweepPictureName(1, QStringLiteral("Import point cloud > Open LAS File")),
              QStringLiteral("001_import_point_cloud_open_las_file.png"));
    EXPECT_EQ(tarvikDialogSweepPictureName(1234, QString(80, QLatin1Char('A'))),
              QStringLiteral("1234_") + QString(70, QLatin1Char('a')) + QStringLiteral(".png"));
}

// Builds one panel that holds both kinds of problem together with widgets that resemble them but
// must not be reported, then compares the complete list of findings.
TEST(SelfCheckRowsWorkflowPanels, DialogSweepFindsWidgetsOutsideTheLayoutAndSqueezedInputs)
{
    // The panel lives on the stack and is the parent of the widgets made with new below, so Qt
    // deletes them with it.
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    auto* row = new QHBoxLayout;
    // The row is a layout inside the layout, so a search of the outer layout's own items alone
    // would wrongly call the narrow field a stray.
    layout->addLayout(row);
    auto* narrow = new QLineEdit(&panel);
    narrow->setFixedWidth(15);
    row->addWidget(narrow); // held by a nested layout: only squeezed
    auto* wide = new QLineEdit(&panel);
    // At 20 pixels this field is not reported while the one of 15 is, which places the limit for a
    // squeezed input between the two.
    wide->setFixedWidth(20);
    layout->addWidget(wide);
    auto* blank = new QPushButton(&panel);
    blank->setFixedWidth(10); // a button without text is no input
    layout->addWidget(blank);
    auto* stray = new QPushButton(QStringLiteral("Stray"), &panel);
    // The button is a child of the panel but was not added to a layout. It keeps this position,
    // which the finding repeats as "7,9".
    stray->move(7, 9);
    auto* hidden = new QLabel(QStringLiteral("hidden"), &panel);
    // This label is in no layout either, but it was hidden on its own account and is not reported.
    // That differs from the stray button, which is still reported when just the panel around it is
    // hidden.
    hidden->hide();
    // A scroll area brings a viewport and scroll bars of its own that no layout of the panel
    // holds. They are its inner parts and must not appear among the findings.
    auto* scroll = new QScrollArea(&panel);
    layout->addWidget(scroll);
    panel.resize(300, 200);
    panel.show();
    // Lets the pending show and layout events run, so the widths and positions are settled before
    // they are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(tarvikCheckPanelProblems(&panel),
              (QStringList{QStringLiteral("squeezed: QLineEdit '' is 15 px wide"),
                           QStringLiteral("outside layout: QPushButton 'Stray' at 7,9")}));
    // Squeezed inputs count only in a panel on screen; a widget outside the
    // layout is one wherever the panel is.
    panel.hide();
    EXPECT_EQ(tarvikCheckPanelProblems(&panel), QStringList{QStringLiteral("outside layout: QPushButton 'Stray' at 7,9")});
    // A null panel is a permitted argument and yields no findings.
    EXPECT_TRUE(tarvikCheckPanelProblems(nullptr).isEmpty());
}

// The whole sweep on a real cloud and a vector layer: every menu action is
// triggered or skipped, every dialog it opens is inspected and closed, and
// nothing waits for a user. Long by nature: each action gets its 0.7 s.
TEST(SelfCheckRowsWorkflowPanels, DialogSweepOpensAndClosesEveryPanelUnattended)
{
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    test::write_text_file(dir / "plots.geojson",
                          R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:26912"}},)"
                          R"("features":[{"type":"Feature","properties":{"plot":"P1"},"geometry":{"type":"Polygon",)"
                          R"("coordinates":[[[481270,3812930],[481290,3812930],[481290,3812950],[481270,3812930]]]}}]})");
    const fs::path out = dir / "out";
    const int code = runRowInProcess({QStringLiteral("--dialog-sweep-check"), qpath(dir / "MixedConifer.laz"),
                                qpath(dir / "plots.geojson"), QString(), qpath(out)});
    const std::string text = test::read_text_file(out / "dialog_sweep_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 2u) << text;
    int inspected = 0, problems = 0;
    // The loop stops one short of the end because the last line is the result and not a panel. The
    // size check above makes sure that at least one line comes before it.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // The comparisons add 0 or 1. A FAIL line raises both counters, since a panel with
        // problems was inspected as well, and SKIP lines raise neither: two PASS, one FAIL and
        // five SKIP lines give 3 inspected and 1 with problems.
        inspected += lines[i].rfind("PASS ", 0) == 0 || lines[i].rfind("FAIL ", 0) == 0;
        problems += lines[i].rfind("FAIL ", 0) == 0;
    }
    // The result line is rebuilt from the counted lines, so its totals cannot drift from what was
    // recorded above it.
    EXPECT_EQ(lines.back(), "DIALOG SWEEP CHECK RESULT: " + std::string(problems ? "FAIL" : "PASS") +
                                " | panels inspected " + std::to_string(inspected) + " | panels with problems " +
                                std::to_string(problems));
    EXPECT_EQ(code, problems ? 5 : 0) << text;
    // Texts with PASS accept a panel with problems too, but a SKIP text must match as it is. An
    // action that should be left alone, such as Save Project, fails here if it was opened.
    expectLinesInOrder(lines,
                       {"PASS Import point cloud > Open LAS File", "SKIP File > New Project",
                        "PASS File > Open Project... > ", "SKIP File > Save Project", "SKIP View > Zoom to Data",
                        "PASS TarvikFlow Noise removal settings", "PASS TarvikFlow Clip > ",
                        "PASS TarvikFlow Contours > ", "PASS TarvikFlow Canopy Gap settings",
                        "PASS TarvikFlow editor window", "PASS Properties of vector layer 'plots.geojson'"},
                       text);
    // A lower bound and not an exact count, so new panels need no change here, while a sweep that
    // ends early or misses whole menus is noticed.
    EXPECT_GE(inspected, 40) << text;
    // Every recorded line but the result went to the progress file as it came.
    std::string progress;
    // The progress file must equal the recorded lines up to the result, in the same order, so it
    // tells how far a sweep got that did not reach its end.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        progress += lines[i] + "\n";
    EXPECT_EQ(test::read_text_file(out / "dialog_sweep_progress.txt"), progress);
    EXPECT_FALSE(QImage(qpath(out / "001_import_point_cloud_open_las_file.png")).isNull());
    // A modal dialog left behind would still be active here and would block input to the windows
    // of the tests that follow in this process.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The batch-9 panels with a real cloud loaded. Offline, the local models
// dialog finds no Ollama and must show its install button.
TEST(SelfCheckRowsWorkflowPanels, Batch9CheckWalksItsPanelsAndRestoresWhatItChanged)
{
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    const fs::path out = dir / "out";
    const int code = runRowInProcess({QStringLiteral("--batch9-check"), qpath(dir / "MixedConifer.laz"), qpath(out)});
    const std::string text = test::read_text_file(out / "batch9_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    // "RESULT " carries no verdict prefix, so this entry takes the closing line with either
    // outcome. The exact wording is compared below, once it is known whether a step failed.
    expectLinesInOrder(lines,
                       {"PASS the local models table has a Website column with a Model page button for each of the ",
                        "PASS Install Ollama is shown only when Ollama is missing (Ollama ",
                        "PASS Catalog has a Set up... button next to Use suggested",
                        "PASS Set up... sets ",
                        "PASS TarvikAI has a Voice conversation box next to the speaker (spoken replies, sent on silence, "
                        "microphone opened again)",
                        "PASS the flight path has one point per click (3) and no Height points / Set points",
                        "PASS sliding the middle point left moves it along the drawn line (to the middle of the first "
                        "leg: ",
                        "PASS the original tiles show done, downloading (45%) and failed on the 3DEP map, with the "
                        "legend, and nothing is added to the project's 2D map",
                        "PASS a figure drawn for the workspace is transparent (alpha ", "RESULT "},
                       text);
    // Ten texts are expected above, so ten lines in total mean that nothing was written between,
    // before or after them.
    EXPECT_EQ(lines.size(), 10u) << text;
    // A closing "RESULT FAIL" does not match, because FAIL is not at the start of that line. The
    // value rests on the step lines alone and can be used to judge the last line and the exit
    // code.
    const bool passed = text.find("\nFAIL ") == std::string::npos && text.rfind("FAIL ", 0) != 0;
    EXPECT_EQ(lines.back(), passed ? "RESULT PASS" : "RESULT FAIL");
    EXPECT_EQ(code, passed ? 0 : 5) << text;
    for (const char* name : {"batch9_1_local_models.png", "batch9_2_cores_dialog.png", "batch9_4_flight_points.png",
                             "batch9_5_3dep_tile_states.png", "batch9_6_report_heatmap.png"})
        EXPECT_FALSE(QImage(qpath(out / name)).isNull()) << name;

    // A cloud that does not open stops the check at once.
    EXPECT_EQ(runRowInProcess({QStringLiteral("--batch9-check"), qpath(dir / "missing.laz"), qpath(dir / "second")}), 5);
    const std::string stopped = test::read_text_file(dir / "second" / "batch9_check.txt");
    // The two lines are searched as one piece: the result must follow directly on the failed
    // opening, with no panel step between them. The second output folder keeps this verdict apart
    // from that of the full run.
    EXPECT_NE(stopped.find("FAIL the point cloud opens\nRESULT FAIL\n"), std::string::npos) << stopped;
}

} // namespace
} // namespace tarvik
