// Whole runs of the built program: CHM plug-ins loaded by the shipped binary,
// and a processing report rendered from a run folder the tools made.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_util.h"
#include "program_run.h"
#include "report/report_collect.h"
#include "report/report_render.h"
#include "runtime/process.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::run_program;

// The plug-in binds to the registry inside the program, so this only works
// when the program exports its own symbols.
TEST(ConsoleProgram, ChmPluginLibrariesLoadIntoTheShippedProgram) {
    test::ScopedHome home;
    test::TempDir dir;
    fs::create_directories(dir / "plugins");
    // The folder holds this one library, so the backend named in the result line below can be
    // traced to it.
    fs::copy_file(TARVIK_TEST_CHM_PLUGIN_GOOD, dir / "plugins" / "libgood.so");
    test::write_patch(dir / "patch.las");

    // No --method is given, so the p2r in the result line is the tool's own choice.
    const ProgramRun run = run_program({"--tool", "chm", "--input", (dir / "patch.las").string(), "--output",
                                        (dir / "chm.tif").string(), "--resolution", "1", "--plugin-dir",
                                        (dir / "plugins").string()},
                                       dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("Could not load"), std::string::npos) << run.err;
    // The backend name is the proof that the plug-in did the work: an exit code of 0 and a written
    // raster would not tell it from another backend. At a resolution of 1 the patch gives 4 rows
    // by 6 columns.
    EXPECT_NE(run.err.find("CHM_OK method=p2r backend=test-plugin rows=4 cols=6 points=24\n"), std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::exists(dir / "chm.tif"));
}

// ground -> dtm -> normalize -> chm -> trees on a real forest plot, each step a
// separate run of the program, then the report collected from that folder.
TEST(ConsoleProgram, ReportFromARunFolderMadeByTheTools) {
    TARVIK_REQUIRE_SHARED_FILE(sample, "MixedConifer.laz");
    test::ScopedHome home;
    test::TempDir dir;
    // The run folder lies below the test folder, because run_program puts stdout.txt and
    // stderr.txt in the latter. The report is then collected from a folder that holds only the
    // products.
    const fs::path run_folder = dir / "MixedConiferRun";
    fs::create_directories(run_folder / "normalized");
    const std::string classified = (run_folder / "classified.laz").string();
    const std::string normalized = (run_folder / "normalized" / "MixedConifer_normalized.laz").string();

    // The order matters, since later steps read earlier files: dtm and normalize need
    // classified.laz, hillshade needs dtm.tif, and chm and trees need the normalized cloud.
    const std::vector<std::vector<std::string>> steps = {
        {"--tool", "ground", "--input", sample.string(), "--output", classified},
        {"--tool", "dtm", "--input", classified, "--output", (run_folder / "dtm.tif").string()},
        {"--tool", "normalize", "--input", classified, "--output", normalized},
        {"--tool", "hillshade", "--input", (run_folder / "dtm.tif").string(), "--output",
         (run_folder / "hillshade.tif").string()},
        {"--tool", "chm", "--input", normalized, "--output", (run_folder / "CHM_pitfree.tif").string(), "--method",
         "pitfree", "--resolution", "0.5"},
        {"--tool", "trees", "--input", normalized, "--output", (run_folder / "trees.laz").string(), "--metrics-csv",
         (run_folder / "tree_metrics.csv").string(), "--crowns-geojson", (run_folder / "crowns.geojson").string()},
    };
    // Both values are taken before the first step, so a change made by any step shows in the
    // comparison after the loop.
    const auto source_time = fs::last_write_time(sample);
    const auto source_size = fs::file_size(sample);
    for (const auto& step : steps) {
        // Each run truncates the two stream files, so the error text shown on failure belongs to
        // this step alone. step[1] is the tool's name.
        const ProgramRun run = run_program(step, dir.path());
        ASSERT_EQ(run.code, 0) << step[1] << ":\n" << run.err;
    }
    // The source is read, never written.
    EXPECT_EQ(fs::last_write_time(sample), source_time);
    EXPECT_EQ(fs::file_size(sample), source_size);

    ReportData data = collect_report_data(run_folder, false, "", "", "", "0.1.8.11");
    EXPECT_TRUE(data.has_dataset);
    EXPECT_TRUE(data.has_dtm);
    EXPECT_TRUE(data.has_hillshade);
    EXPECT_TRUE(data.has_chm);
    EXPECT_TRUE(data.has_trees);
    EXPECT_TRUE(data.has_normalization);
    // A lower bound leaves room for small shifts in tree detection, while the next check is exact:
    // one height for each counted tree.
    EXPECT_GT(data.tree_count, 150u);
    EXPECT_EQ(data.tree_heights.size(), data.tree_count);
    EXPECT_GT(data.tallest_tree, 20.0);

    std::string html;
    std::string error;
    ASSERT_TRUE(render_processing_report(data, html, &error)) << error;
    std::smatch match;
    // Looks for template placeholders that were not filled in, which have capitals, digits or
    // underscores between double underscores, such as __TITLE__. The first one left is printed by
    // the failure message.
    EXPECT_FALSE(std::regex_search(html, match, std::regex("__[A-Z0-9_]+__"))) << match.str();
    EXPECT_EQ(html.find("<!--BEGIN:"), std::string::npos);
    for (const char* id : {"sec-dataset", "sec-products", "sec-chm", "sec-trees"})
        EXPECT_NE(html.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
    // An image source with a file: address would tie the page to this machine's folders.
    EXPECT_EQ(html.find("src=\"file:"), std::string::npos);

    const fs::path page = dir / "report.html";
    test::write_text_file(page, html);
    const fs::path browser = "/usr/bin/chromium";
    // GTEST_SKIP returns from the test, so it must stay below the text checks. They have all run
    // by now, and a failure among them is still reported.
    if (!fs::exists(browser))
        GTEST_SKIP() << "No headless browser at /usr/bin/chromium; the page was checked as text only.";
    const fs::path png = dir / "report.png";
    // The profile folder is inside the test folder, which keeps the browser away from the user's
    // own profile. The page is addressed as a file, so it has to be written before this.
    const std::vector<std::string> arguments = {
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
        "--user-data-dir=" + (dir / "browser-profile").string(), "--hide-scrollbars",
        "--window-size=1100,4000", "--screenshot=" + png.string(), "file://" + page.string()};
    ASSERT_TRUE(run_external_process(browser, arguments, 120000, &error)) << error;
    // Existence is asserted first because this form of file_size throws for a missing file.
    ASSERT_TRUE(fs::exists(png));
    EXPECT_GT(fs::file_size(png), 10000u);
    // When the variable is set and not empty, the picture and its page are kept outside the test
    // folder. A value of shot.png gives shot.png and shot.png.html, and older copies are
    // overwritten.
    if (const char* keep = std::getenv("TARVIK_REPORT_SCREENSHOT"); keep && *keep) {
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
        fs::copy_file(page, std::string(keep) + ".html", fs::copy_options::overwrite_existing);
    }
}

} // namespace
} // namespace tarvik
