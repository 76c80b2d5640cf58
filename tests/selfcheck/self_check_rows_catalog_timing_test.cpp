// The Catalog timing self-check row: the map watcher's bookkeeping over a
// table of display states, and the whole check run from its option on a copy
// of a real cloud, as the program runs it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStringList>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/start_options.h"
#include "catalog_ui/catalog_display_state.h"
#include "desktop/start_option_dispatch.h"
#include "selfcheck/catalog_timing_check.h"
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

// Builds one display state by hand, so the watcher and the badge rule can be tested with no window
// or Catalog run. Each number in states becomes one tile with 0.5 as its second value, and
// stepFraction keeps its default unless a test sets it afterwards. In these tables 1 is a running
// tile, 4 a computed one, 5 a collected one and 2 a done, green one.
CatalogDisplayState display(const char* caption, int percent, std::vector<int> states, int step = 1,
                            bool collecting = true)
{
    CatalogDisplayState d;
    d.caption = QString::fromUtf8(caption);
    d.percent = percent;
    d.step = step;
    d.collecting = collecting;
    for (const int state : states)
        d.tiles.push_back({state, 0.5f});
    return d;
}

// The line feed is part of the value: the stage order test below expects the same words with a
// space in its place to be refused.
const char* const kComplete = "Workflow complete:\nfinal products are ready";

// Feeds each case's states in order to tarvikCheckWatchCatalogMap and compares what the watch has
// gathered, so a case is a short film of the map and its expected summary.
TEST(SelfCheckRowsCatalogTiming, MapWatchFollowsPercentCaptionsAndTileStates)
{
    struct Case {
        const char* what;
        std::vector<CatalogDisplayState> seen;
        // The highest percent leaves out the completed state while the last percent includes it:
        // states at 10, 40 and a final 100 give 40 and 100.
        int timesBack, highest, last;
        // True when 100 was visible before the completion caption, either as the legend's percent
        // or as a tile's badge. The done tile in the fourth case sets it although the percent
        // stands at 90.
        bool reached100;
        // A caption is listed when it differs from the one before it, so two states in a row under
        // one caption give one entry, and a caption that comes back later gives a second.
        QStringList captions;
    };
    // In the empty caption case the skipped state carries 10 % after 40 %. Were it looked at,
    // timesBack would be 1 and the list would gain an empty entry.
    const Case cases[] = {
        {"a steady run",
         {display("Processing tiles in parallel", 10, {1, 0}), display("Processing tiles in parallel", 40, {4, 1}),
          display(kComplete, 100, {2, 2})},
         0, 40, 100, false, {"Processing tiles in parallel", kComplete}},
        {"a percent that drops from 40 to 39 once",
         {display("Processing tiles in parallel", 40, {1}), display("Processing tiles in parallel", 39, {1}),
          display(kComplete, 100, {2})},
         1, 40, 100, false, {"Processing tiles in parallel", kComplete}},
        {"an empty caption is not looked at",
         {display("Processing tiles in parallel", 40, {1}), display("", 10, {3}), display(kComplete, 100, {2})},
         0, 40, 100, false, {"Processing tiles in parallel", kComplete}},
        {"a done tile's badge shows 100 before the end",
         {display("Collecting the products of each tile", 90, {2, 5}, 2), display(kComplete, 100, {2, 2})},
         0, 90, 100, true, {"Collecting the products of each tile", kComplete}},
        {"a caption that returns is listed again",
         {display("Processing tiles in parallel", 5, {1}), display("Building the final products", 96, {5}, 3),
          display("Processing tiles in parallel", 97, {1})},
         0, 97, 97, false,
         {"Processing tiles in parallel", "Building the final products", "Processing tiles in parallel"}},
        {"100 % shown before the end",
         {display("Building the final products", 100, {5}, 3), display(kComplete, 100, {2})},
         0, 100, 100, true, {"Building the final products", kComplete}},
    };
    for (const Case& c : cases) {
        // The watch accumulates over the states it is fed, so each case needs a fresh one or
        // counts and captions would carry over.
        CatalogMapWatch watch;
        for (const CatalogDisplayState& d : c.seen)
            tarvikCheckWatchCatalogMap(watch, d);
        EXPECT_EQ(watch.timesBack, c.timesBack) << c.what;
        EXPECT_EQ(watch.highestBeforeEnd, c.highest) << c.what;
        EXPECT_EQ(watch.lastPercent, c.last) << c.what;
        EXPECT_EQ(watch.reached100BeforeEnd, c.reached100) << c.what;
        EXPECT_EQ(watch.captions, c.captions) << c.what;
    }
    // The badges of the running, computed and collected tiles.
    CatalogDisplayState d = display("Collecting the products of each tile", 90, {1, 4, 5, 3, 2}, 2);
    d.stepFraction = 0.5f;
    std::vector<int> badges;
    for (const CatalogDisplayTile& tile : d.tiles)
        badges.push_back(catalogTileBadgePercent(d, tile));
    // At 90 % in step 2, with the step and the tiles half way, the running tile shows 90, the
    // computed one 85 and the collected one 97. State 3 gives -1 instead of a percent, and a done
    // tile gives 100 whatever the step.
    EXPECT_EQ(badges, (std::vector<int>{90, 85, 97, -1, 100}));
}

// Starts from one sequence that holds and spoils a single thing in each further case, so a wrong
// verdict points at the one condition that case breaks.
TEST(SelfCheckRowsCatalogTiming, StageOrderNeedsEveryStepOfTheParallelRun)
{
    // Returns a new vector at each call, so a case can change or erase a state without touching
    // the others. The cases address the states by position: 0 parallel, 1 collecting, 2 final
    // products, 3 complete.
    const auto sound = [] {
        return std::vector<CatalogDisplayState>{
            display("Processing tiles in parallel", 20, {1, 4}),
            display("Collecting the products of each tile", 86, {4, 5}, 2),
            display("Building the final products", 96, {5}, 3),
            display(kComplete, 100, {2, 2}, 3),
        };
    };
    struct Case {
        const char* what;
        std::vector<CatalogDisplayState> seen;
        // The state at the moment of the verdict, handed over separately from the history the
        // watch has seen.
        CatalogDisplayState now;
        bool holds;
    };
    std::vector<Case> cases;
    cases.push_back({"the whole run in order", sound(), display(kComplete, 100, {2, 2}), true});
    {
        auto seen = sound();
        seen[1] = display("Collecting the products of each tile", 86, {4, 5, 2}, 2);
        cases.push_back({"a tile done while products are collected", seen, display(kComplete, 100, {2, 2}), false});
    }
    {
        auto seen = sound();
        seen[0] = display("Processing tiles in parallel", 20, {1});
        cases.push_back({"no computed tile under the parallel step", seen, display(kComplete, 100, {2, 2}), false});
    }
    {
        auto seen = sound();
        // Leaves a jump from collecting at 86 % straight to complete at 100 %. The percent still
        // only rises, so the verdict has to come from the absent step.
        seen.erase(seen.begin() + 2);
        cases.push_back({"no final products step", seen, display(kComplete, 100, {2, 2}), false});
    }
    {
        auto seen = sound();
        seen[2] = display("Building the final products", 96, {5, 4}, 3);
        cases.push_back({"a computed tile while the final products are built", seen, display(kComplete, 100, {2, 2}),
                         false});
    }
    // The watched history is the sound one and ends with green tiles; only the present state has a
    // tile still at 5, so the verdict must read the present tiles too.
    cases.push_back({"a tile not green at the end", sound(), display(kComplete, 100, {2, 5}), false});
    cases.push_back({"a caption without its line feed", sound(),
                     display("Workflow complete: final products are ready", 100, {2, 2}), false});
    for (const Case& c : cases) {
        CatalogMapWatch watch;
        for (const CatalogDisplayState& d : c.seen)
            tarvikCheckWatchCatalogMap(watch, d);
        EXPECT_EQ(tarvikCatalogStageOrderHolds(watch, c.now), c.holds) << c.what;
    }
}

// A verdict that cannot be written fails the row.
TEST(SelfCheckRowsCatalogTiming, TimingCheckIntoAFolderThatCannotBeMadeFails)
{
    const test::ScopedHome home;
    test::TempDir dir;
    // A plain file takes the name of the parent folder, so out/x cannot be created and the check
    // has nowhere to put its text.
    test::write_text_file(dir / "out", "a file, not a folder\n");
    const int code = runRowInProcess({QStringLiteral("--catalog-timing-check"), qpath(dir / "missing.laz"),
                                qpath(dir / "plots.geojson"), QStringLiteral("plot"), QStringLiteral("50"),
                                QStringLiteral("2"), qpath(dir / "out" / "x")});
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(fs::exists(dir / "out" / "x" / "catalog_timing_check.txt"));
}

// One Catalog run over a copy of a real cloud in 30 m tiles (nine), two at a time.
TEST(SelfCheckRowsCatalogTiming, TimingCheckFollowsOneCatalogRunOnARealCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    // The copy lies in the temporary folder, whose listing at the end of the test shows whatever
    // the run leaves beside its input.
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    // Two 20 m plots inside the cloud's 90 m square (UTM 12N).
    const auto square = [](const char* id, int x, int y) {
        return std::string(R"({"type":"Feature","properties":{"plot":")") + id +
               R"("},"geometry":{"type":"Polygon","coordinates":[[[)" + std::to_string(x) + "," + std::to_string(y) +
               "],[" + std::to_string(x + 20) + "," + std::to_string(y) + "],[" + std::to_string(x + 20) + "," +
               std::to_string(y + 20) + "],[" + std::to_string(x) + "," + std::to_string(y + 20) + "],[" +
               std::to_string(x) + "," + std::to_string(y) + "]]]}}";
    };
    // The coordinates are metres, so the collection names its CRS; GeoJSON without one is read as
    // longitude and latitude.
    test::write_text_file(dir / "plots.geojson",
                          R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:26912"}},)"
                          R"("features":[)" + square("P1", 481270, 3812930) + "," + square("P2", 481310, 3812970) + "]}");
    const fs::path out = dir / "out";
    // After the cloud and the plots come the plot name field, the tile size in metres, the number
    // of tiles at a time and the output folder.
    const int code = runRowInProcess({QStringLiteral("--catalog-timing-check"), qpath(dir / "MixedConifer.laz"),
                                qpath(dir / "plots.geojson"), QStringLiteral("plot"), QStringLiteral("30"),
                                QStringLiteral("2"), qpath(out)});
    const std::string text = test::read_text_file(out / "catalog_timing_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 8u) << text;
    // The first search needs a line feed before the word, so a FAIL on the very first line takes
    // the second one. The closing "RESULT FAIL" matches neither, which keeps this verdict
    // independent of the line it is compared with. Either verdict is accepted, as long as the last
    // line and the exit code agree with it.
    const bool passed = text.find("\nFAIL ") == std::string::npos && text.rfind("FAIL ", 0) != 0;
    EXPECT_EQ(lines.back(), passed ? "RESULT PASS" : "RESULT FAIL");
    EXPECT_EQ(code, passed ? 0 : 5) << text;

    // The lines of the check, in its order (message-box lines may come between).
    const std::vector<std::string> expected = {
        "INFO tile size hint: ",
        "the Catalog panel ",
        "INFO longest pause of the window during the run: ",
        "INFO map during \"",
        "the legend and the tile badges show the progress of the whole run: it never goes back (",
        "when the completion message opens, the map already shows the run as finished (",
        "the tiles add their trees to the tree list, read again or not: ",
        "the Catalog run with 30 m tiles, 2 at a time, finishes: ",
    };
    // Kept outside the loop over the wanted lines, so each search resumes after the line matched
    // last. This enforces the order, and one missing line also makes the ones after it count as
    // missing.
    std::size_t at = 0;
    for (const std::string& want : expected) {
        bool found = false;
        for (; at < lines.size() && !found; ++at) {
            const std::string& line = lines[at];
            // INFO lines are wanted with their word, the others without it, since they may pass or
            // fail: the text is then compared from position 5, just after "PASS " or "FAIL ".
            found = line.rfind(want, 0) == 0 ||
                    ((line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) && line.compare(5, want.size(), want) == 0);
        }
        EXPECT_TRUE(found) << "missing line: " << want << "\n" << text;
    }
    EXPECT_EQ(text.find("processing report is written"), std::string::npos) << "no report was asked for";
    // The 90 m square in 30 m tiles gives 3 x 3 = 9. A run that did not finish them all is not
    // held to the final legend.
    if (text.find(" finishes: 9 tile(s)") != std::string::npos) {
        // A finished run leaves the legend at 100 %, its tiles all green.
        EXPECT_NE(text.find(") and ends at 100%\n"), std::string::npos) << text;
        EXPECT_NE(text.find("(9 of 9 tiles green, legend: Workflow complete: final products are ready)"), std::string::npos)
            << text;
    }
    const std::string suggested = test::read_text_file(out / "suggested_tile_size.txt");
    EXPECT_FALSE(suggested.empty());
    // The file holds the bare value, with no line feed even at its end.
    EXPECT_EQ(suggested.find('\n'), std::string::npos);
    for (const char* picture : {"catalog_panel.png", "catalog_map_end.png", "catalog_timing_done.png"})
        EXPECT_EQ(test::read_text_file(out / picture).substr(0, 4), "\x89PNG") << picture;
    // The run opened a copy of the cloud: nothing appeared beside the given files.
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"MixedConifer.laz", "out", "plots.geojson"}));
    // The project stays after a failing run and is removed, its logs copied, after a passing one.
    bool projectLeft = false;
    // Only a folder counts, and only by the start of its name, as the rest of the name is not
    // fixed here.
    for (const auto& entry : fs::directory_iterator(out))
        projectLeft = projectLeft || (entry.is_directory() && entry.path().filename().string().rfind("Timing_", 0) == 0);
    EXPECT_EQ(projectLeft, !passed);
}

} // namespace
} // namespace tarvik
