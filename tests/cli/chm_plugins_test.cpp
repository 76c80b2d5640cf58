// CHM plug-in libraries: which files of the folder are loaded, which are
// reported and never called, and plug-in algorithms running through the tool.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "canopy/chm_registry.h"
#include "cli/chm_plugins.h"
#include "cli/chm_tool.h"
#include "cli_test_util.h"
#include "runtime/gdal_registration.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;

// A folder with one good plug-in and every kind of file the loader must pass
// over or report.
struct PluginFolder {
    // Must stay declared before plugins, whose initializer uses it; members are initialized in the
    // order of their declaration.
    test::TempDir dir;
    fs::path plugins = dir / "plugins";

    PluginFolder() {
        // A folder whose name looks like a library. The loader has to pass over it without a
        // message.
        fs::create_directories(plugins / "x.so");
        fs::copy_file(TARVIK_TEST_CHM_PLUGIN_GOOD, plugins / "libgood.so");
        // This copy and the next are working libraries, yet the loader must not take them: the
        // extension is matched with its case, and a file named just ".so" has no extension for
        // std::filesystem. If either were loaded, the count of 1 expected from this folder would
        // be wrong.
        fs::copy_file(TARVIK_TEST_CHM_PLUGIN_GOOD, plugins / "UPPER.SO");
        fs::copy_file(TARVIK_TEST_CHM_PLUGIN_GOOD, plugins / ".so");
        fs::copy_file(TARVIK_TEST_CHM_PLUGIN_NO_EXPORT, plugins / "libnoexport.so");
        fs::copy_file(TARVIK_TEST_CHM_PLUGIN_WRONG_ABI, plugins / "libwrongabi.so");
        fs::copy_file(TARVIK_TEST_CHM_PLUGIN_NO_ABI, plugins / "libnoabi.so");
        // Has the right extension, so it gets past the name check and fails only when it is
        // loaded.
        test::write_text_file(plugins / "bad.so", "not a library\n");
        test::write_text_file(plugins / "notes.txt", "notes\n");
    }
    std::string path_of(const std::string& name) const { return (plugins / name).string(); }
};

TEST(ChmPlugins, EmptyOrMissingFolderLoadsNothingQuietly) {
    test::ScopedHome home;
    test::TempDir dir;
    // A path that runs through a file names nothing either.
    test::write_text_file(dir / "notes.txt", "x");
    // An empty name, a folder that doesn't exist, a path below a regular file, and a real folder
    // that holds no library. All four must give a count of 0 without a message.
    for (const std::string& folder : {std::string(), (dir / "absent").string(), (dir / "notes.txt" / "plugins").string(),
                                      dir.path().string()}) {
        chm::Registry registry = chm::make_builtin_registry();
        std::vector<std::string> messages;
        EXPECT_EQ(load_chm_plugins(&registry, folder, messages), 0u) << folder;
        EXPECT_TRUE(messages.empty()) << folder;
        // The 13 built-in entries are untouched; other tests count on from this number.
        EXPECT_EQ(registry.entries().size(), 13u);
    }
}

TEST(ChmPlugins, OnlyMatchingLibrariesAreCalled) {
    test::ScopedHome home;
    PluginFolder folder;
    chm::Registry registry = chm::make_builtin_registry();
    std::vector<std::string> messages{"earlier message"};
    // The result counts libraries, not algorithms: the good one registers two ids and still counts
    // as 1.
    EXPECT_EQ(load_chm_plugins(&registry, folder.plugins.string(), messages), 1u);

    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "earlier message"); // appended to, never cleared
    // Files are taken in name order.
    EXPECT_TRUE(messages[1].starts_with("Could not load " + folder.path_of("bad.so") + " (error "))
        << messages[1];
    // The error number between the prefix and the bracket is left open.
    EXPECT_TRUE(messages[1].ends_with(")"));
    EXPECT_EQ(messages[2], "Missing tarvik_chm_plugin_abi_version: " + folder.path_of("libnoabi.so"));
    EXPECT_EQ(messages[3], "Missing tarvik_register_chm_plugins: " + folder.path_of("libnoexport.so"));
    // The version is checked before registration is called, and the message gives both the number
    // found and the one expected.
    EXPECT_EQ(messages[4], "Incompatible CHM plug-in ABI version 99 (expected 1): " + folder.path_of("libwrongabi.so"));

    // The good library added one id and replaced p2r in place; the libraries
    // that failed a check never ran their registration.
    ASSERT_EQ(registry.entries().size(), 14u);
    EXPECT_EQ(registry.entries()[0].id, "p2r");
    EXPECT_EQ(registry.entries()[13].id, "test-const");
    EXPECT_EQ(registry.find("wrong-abi-ran"), nullptr);
    EXPECT_EQ(registry.find("no-abi-ran"), nullptr);
    // The id is the same before and after the replacement, so the factory has to be run to see
    // whose algorithm the entry now makes.
    std::unique_ptr<chm::Algorithm> p2r = registry.find("p2r")->factory();
    ASSERT_NE(p2r, nullptr);
    EXPECT_EQ(p2r->name(), "Test plug-in p2r");
}

// Pairs the loader with the check the tools make on the folder option. A single bad entry costs
// one message and the load goes on, while a folder name that is really a file is turned down with
// a text naming the option.
TEST(ChmPlugins, ALinkLoopIsSkippedAndNamedAndAFileInPlaceOfTheFolderIsRefusedByTheTools) {
    test::ScopedHome home;
    test::TempDir dir;
    fs::create_directories(dir / "plugins");
    // The link points to itself, so following it to learn what kind of file it is ends in an
    // error.
    fs::create_symlink(dir / "plugins" / "loop.so", dir / "plugins" / "loop.so");
    chm::Registry registry = chm::make_builtin_registry();
    const std::size_t builtin = registry.entries().size();
    std::vector<std::string> messages;
    EXPECT_EQ(load_chm_plugins(&registry, (dir / "plugins").string(), messages), 0u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Skipped " + (dir / "plugins" / "loop.so").string() + " (", 0), 0u) << messages[0];
    EXPECT_EQ(registry.entries().size(), builtin);

    test::write_text_file(dir / "file", "x");
    EXPECT_EQ(chm_plugin_folder_refusal("--plugin-dir", (dir / "file").string()),
              "--plugin-dir names " + (dir / "file").string() + ", which is not a folder");
    // An empty string means accepted. A folder that doesn't exist is accepted too, in line with
    // the loader, which finds nothing there and stays quiet.
    for (const std::string& accepted : {std::string(), (dir / "plugins").string(), (dir / "none").string()})
        EXPECT_EQ(chm_plugin_folder_refusal("--plugin-dir", accepted), "") << accepted;
}

// Differs from a path that runs through a file, which loads nothing quietly: here the path itself
// names a file, and the loader throws.
TEST(ChmPlugins, AFileInPlaceOfTheFolderIsAFileSystemError) {
    test::ScopedHome home;
    test::TempDir dir;
    test::write_text_file(dir / "plugins", "x");
    chm::Registry registry = chm::make_builtin_registry();
    std::vector<std::string> messages;
    EXPECT_THROW(load_chm_plugins(&registry, (dir / "plugins").string(), messages), fs::filesystem_error);
}

// Reads the first band as floats, row by row. A file that can't be opened or read gives an empty
// vector, so callers must check the size before they look at cells.
std::vector<float> read_band(const fs::path& path) {
    ensure_gdal_registered();
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (dataset == nullptr)
        return {};
    const int cols = GDALGetRasterXSize(dataset);
    const int rows = GDALGetRasterYSize(dataset);
    std::vector<float> cells(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    // A failed read empties the result but doesn't return, so the dataset is closed on this path
    // as well.
    if (GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, 0, 0, cols, rows, cells.data(), cols, rows, GDT_Float32,
                     0, 0) != CE_None)
        cells.clear();
    GDALClose(dataset);
    return cells;
}

TEST(ChmPlugins, PluginAlgorithmsRunThroughTheTool) {
    test::ScopedHome home;
    PluginFolder folder;
    fs::create_directories(folder.dir / "in");
    test::write_patch(folder.dir / "in" / "patch.las");

    // Single file: "p2r" is now the plug-in's algorithm.
    const fs::path single = folder.dir / "single" / "chm.tif";
    // No --method is given, so the default runs. That is p2r, which the plug-in has replaced under
    // the same id.
    const CommandLine line{"--tool", "chm", "--input", (folder.dir / "in" / "patch.las").string(), "--output",
                           single.string(), "--resolution", "1", "--plugin-dir", folder.plugins.string()};
    const test::Captured run = capture_console([&] { return run_chm_cli(line.argc(), line.argv()); });
    ASSERT_EQ(run.code, 0) << run.err;
    // The loader's messages reach the user on the error stream with a CHM_PLUGIN prefix, and the
    // broken libraries don't keep the run from ending with code 0.
    EXPECT_NE(run.err.find("CHM_PLUGIN: Missing tarvik_register_chm_plugins: " + folder.path_of("libnoexport.so") +
                           "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("CHM_PLUGIN: Could not load " + folder.path_of("bad.so") + " (error "), std::string::npos);
    EXPECT_NE(run.err.find("CHM_OK method=p2r backend=test-plugin rows=4 cols=6 points=24\n"), std::string::npos)
        << run.err;
    const std::vector<float> cells = read_band(single);
    // 4 rows of 6 cells. Without this check an empty vector would slip through the loop below,
    // which would then compare nothing.
    ASSERT_EQ(cells.size(), 24u);
    for (float v : cells)
        EXPECT_EQ(v, 777.0f);
    const std::string manifest = test::read_text_file(folder.dir / "single" / "chm_manifest.csv");
    // The note is quoted in the CSV, and the last column is 1, matching the one library the loader
    // counts for this folder.
    EXPECT_EQ(manifest, "method,backend,note,rows,cols,resolution,source_points,external_plugins\n"
                        "p2r,test-plugin,\"Cells with points read 777\",4,6,1,24,1\n");

    // Catalog, all methods: the plug-in's new id comes after the built-ins.
    const fs::path out = folder.dir / "catalog";
    // Catalog mode takes folders for input and output and writes one raster per method, named
    // after its id, next to a shared manifest.
    const CommandLine all{"--tool",       "chm", "--input-dir", (folder.dir / "in").string(), "--output-dir",
                          out.string(),   "--method", "all", "--resolution", "1", "--plugin-dir",
                          folder.plugins.string()};
    const test::Captured run_all = capture_console([&] { return run_chm_cli(all.argc(), all.argv()); });
    ASSERT_EQ(run_all.code, 0) << run_all.err;
    const std::vector<float> constant = read_band(out / "CHM_test-const.tif");
    ASSERT_EQ(constant.size(), 24u);
    EXPECT_EQ(constant.front(), 42.0f);
    const std::string rows = test::read_text_file(out / "chm_manifest.csv");
    EXPECT_TRUE(rows.ends_with("test-const,test-plugin,\"Cells with points read 42\",4,6,1,24,1\n")) << rows;
    // The replaced p2r keeps its one row among the 13, so the plug-in adds a single line: 1 + 13 +
    // 1 = 15.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 15); // header, 13 built-in ids, test-const
}

} // namespace
} // namespace tarvik
