// The catalog pipeline tool end to end: its command line through the console
// program and the GUI program's --tool entry, a synthetic 2 x 2 catalog of a
// known plane (seams, manifest, reruns served from the cache, a failing tile,
// a report without a browser), and the four real bcts tiles with the report
// printed to PDF.

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <locale>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "../catalog/catalog_pipeline_fixture.h"
#include "cli/catalog_pipeline_tool.h"
#include "cli/console_output.h"
#include "cli/tool_entry.h"
#include "pointcloud/las/las_reader.h"
#include "program_run.h"
#include "report/report_pdf.h"
#include "runtime/gdal_registration.h"
#include "../report/report_test_util.h"
#include "support/report_figures.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Cuts at '\n', so a final newline adds no empty last line, and an empty text gives an empty
// vector, which read_manifest tests for before it touches the header.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Cuts at each comma with no notion of quotes, so a value must not hold a comma itself. "a,,b"
// gives three fields with an empty middle one, but "a,b," gives two, since getline reports nothing
// after the last comma.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ','))
        fields.push_back(field);
    return fields;
}

// The manifest's rows as maps from column to value.
std::vector<std::map<std::string, std::string>> read_manifest(const fs::path& path) {
    const std::vector<std::string> lines = split_lines(test::read_text_file(path));
    std::vector<std::map<std::string, std::string>> rows;
    // front() on an empty vector is undefined, so a manifest without lines returns here as no
    // rows; callers then fail on their row count.
    if (lines.empty())
        return rows;
    const std::vector<std::string> header = split_fields(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split_fields(lines[i]);
        std::map<std::string, std::string> row;
        // Stops at the shorter of header and row. A short row therefore lacks its last columns,
        // and the tests' at() throws on the missing name instead of comparing with an invented
        // empty value.
        for (std::size_t c = 0; c < header.size() && c < fields.size(); ++c)
            row[header[c]] = fields[c];
        rows.push_back(row);
    }
    return rows;
}

// What a run in this process leaves to compare: the exit code and the text on stderr. Stdout is
// not captured, so the tests check it on the console program's run alone.
struct InProcessRun {
    int code = 0;
    std::string err;
};

// The GUI program's --tool entry, run in this process.
InProcessRun run_gui_entry(const std::vector<std::string>& args) {
    // This vector owns the characters that argv points to, so it must be complete before the first
    // c_str() is taken: a later insertion could move the strings and leave the pointers dangling.
    std::vector<std::string> texts = {"Tarvik"};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& t : texts)
        argv.push_back(t.c_str());
    // The closing null follows the convention for main's argv and is not counted: the call passes
    // texts.size(), so two arguments give a count of 3 and an array of 4 pointers.
    argv.push_back(nullptr);
    InProcessRun run;
    ::testing::internal::CaptureStderr();
    bool handled = false;
    // Must stay between the capture calls: GoogleTest redirects stderr at the first and gives it
    // back, with the text collected so far, at the second.
    run.code = run_cli_if_requested(static_cast<int>(texts.size()), argv.data(), handled);
    run.err = ::testing::internal::GetCapturedStderr();
    return run;
}

// Puts the words that select the tool before the options. The result holds no program name;
// run_gui_entry and the parser test put one in front themselves.
std::vector<std::string> tool_args(std::initializer_list<std::string> rest) {
    std::vector<std::string> args = {"--tool", "catalog-pipeline"};
    args.insert(args.end(), rest);
    return args;
}

TEST(CatalogPipelineTool, RefusedCommandLinesPrintTheMessageAndUsageInBothPrograms)
{
    test::TempDir dir;
    const std::string in = (dir.path() / "tiles").string();
    const std::string usage = kCatalogPipelineUsage;
    // rfind from position 0 can match at the very start alone, so this is a "begins with" test. It
    // is an ASSERT because the comparisons below are all built on this text.
    ASSERT_EQ(usage.rfind("Tarvik unified catalog ground + terrain pipeline v0.1.8.11\n\n", 0), 0u);
    // One refused command line. The message is kept bare: the "ERROR: " prefix, the blank line and
    // the usage are added when it is compared.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The input folder does not exist yet while these run, so each refusal has to come from the
    // command line itself and not from a look at the files.
    const Case cases[] = {
        {tool_args({}), "--input-dir is required."},
        {tool_args({"--input-dir", in, "--buffer"}), "Missing value after --buffer"},
        {tool_args({"--input-dir", in, "--buffer", "abc"}),
         "Invalid value for --buffer: \"abc\" (expected a number from 0 to 10000)"},
        {tool_args({"--input-dir", in, "--resolution", "0"}),
         "Invalid value for --resolution: \"0\" (expected a number > 0)"},
        {tool_args({"--input-dir", in, "--buffer", "-1"}),
         "Invalid value for --buffer: \"-1\" (expected a number from 0 to 10000)"},
        // A buffer that reaches past any survey used to overflow the tile grid's cell numbers.
        {tool_args({"--input-dir", in, "--buffer", "1e308"}),
         "Invalid value for --buffer: \"1e308\" (expected a number from 0 to 10000)"},
        {tool_args({"--input-dir", in, "--csf-time-step", "nan"}),
         "Invalid value for --csf-time-step: \"nan\" (expected a number > 0)"},
        {tool_args({"--input-dir", in, "--no-such", "1"}), "Unknown option --no-such"},
        {tool_args({"--input-dir", in, "--products", "DTM"}), "--products must be ground, dtm, normalize, or terrain."},
        {tool_args({"--input-dir", in, "--products", "normalize"}), "--dtm-input is required for --products normalize."},
        {tool_args({"--input-dir", in, "--products", "ground", "--ground-method", "existing"}),
         "--ground-method existing is only valid for DTM/terrain products."},
        {tool_args({"--input-dir", in, "--ground-method", "Foo"}), "Unknown --ground-method: Foo"},
        {tool_args({"--input-dir", in, "--dtm-method", "spline"}), "Unknown --dtm-method: spline"},
        {tool_args({"--input-dir", in, "--terrain-backend", "cuda"}), "--terrain-backend must be auto, cpu, or gpu."},
        {tool_args({"--input-dir", in, "--terrain-backend", "gpu"}),
         "GPU backend is not compiled in this portable build; use auto or cpu."},
        {tool_args({"--input-dir", in, "--report", "xml"}), "--report must be none, html, or pdf."},
    };
    // Each case goes through the console program in a process of its own and then through the GUI
    // entry in this one; the second is measured against the first, so the two cannot drift apart.
    for (const Case& c : cases) {
        const test::ProgramRun console = test::run_program(c.args, dir.path());
        EXPECT_EQ(console.code, 2) << c.message;
        // Compared whole, not searched: one extra line on stderr, such as a warning or a progress
        // message, fails the case.
        EXPECT_EQ(console.err, "ERROR: " + c.message + "\n\n" + usage);
        EXPECT_TRUE(console.out.empty());
        const InProcessRun gui = run_gui_entry(c.args);
        EXPECT_EQ(gui.code, console.code) << c.message;
        // The same text, its call line naming the desktop program.
        const CliProgramNameScope desktop("Tarvik");
        // The name scope above has to be alive for this call, as it decides which program the
        // rewritten usage names. It ends with the loop body, so the next case's GUI run starts
        // without it.
        EXPECT_EQ(gui.err, cli_usage_for_program(console.err));
    }
    // The value "x" for --products would be refused on its own; here the help wins with code 0,
    // and its text goes to stdout instead of stderr.
    const test::ProgramRun help = test::run_program(tool_args({"--input-dir", in, "--help", "--products", "x"}),
                                                    dir.path());
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");
    // Only the top-level files of the folder count as sources.
    fs::create_directories(dir.path() / "tiles" / "sub");
    // A well-formed tile, placed one folder too deep, so the refusal below is about where the file
    // lies and not about what it holds.
    test::write_plane_tile(dir.path() / "tiles" / "sub" / "a.las", test::PlaneTileSpec{});
    const test::ProgramRun empty = test::run_program(tool_args({"--input-dir", in}), dir.path());
    // Code 1 is a run that started and failed; the refused command lines above gave 2.
    EXPECT_EQ(empty.code, 1);
    EXPECT_NE(empty.err.find("ERROR: No LAS/LAZ files in " + in + "\n"), std::string::npos) << empty.err;
}

TEST(CatalogPipelineTool, ParserKeepsNumberPrefixesCaseFreeMethodsAndSharedValues)
{
    test::TempDir dir;
    const std::string in = (dir.path() / "tiles").string();
    // Each odd value has its purpose: "10m" ends in a unit, "TIN" is in capitals, and
    // --ground-method comes twice so that the effect of the first can be seen after the second.
    const std::vector<std::string> args =
        tool_args({"--input-dir", in, "--buffer", "10m", "--dtm-method", "TIN", "--ground-method", "existing",
                   "--ground-method", "csf", "--k", "7", "--rmax", "12", "--fallback-radius", "40"});
    std::vector<const char*> argv = {"TarvikCLI"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    CatalogTerrainPipelineOptions o;
    std::string error;
    ASSERT_TRUE(parse_catalog_pipeline_cli(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
    // The number is read up to the first character that does not belong to it: "10m" gives 10.
    EXPECT_DOUBLE_EQ(o.buffer, 10.0);
    EXPECT_EQ(o.dtm.method, 4);
    EXPECT_TRUE(o.use_existing_ground); // stays on after a later method
    // The later --ground-method sets the algorithm while the flag from the earlier one stays, so
    // these are two separate settings and not one choice that the last option replaces.
    EXPECT_EQ(o.ground.algorithm, 2);
    // One --k is handed to every method with a neighbour count, whatever --dtm-method says, so a
    // field left out here would keep its default unnoticed.
    for (int k : {o.dtm.idw_k, o.dtm.natural_neighbor_k, o.dtm.kriging_k, o.dtm.mls_k, o.dtm.rbf_k, o.dtm.tps_k})
        EXPECT_EQ(k, 7);
    for (float r : {o.dtm.idw_rmax, o.dtm.search_radius, o.dtm.natural_neighbor_rmax, o.dtm.kriging_rmax,
                    o.dtm.mls_rmax, o.dtm.rbf_rmax, o.dtm.tps_rmax})
        EXPECT_FLOAT_EQ(r, 12.0f);
    // --fallback-radius reaches two places, the normalisation and the TIN extrapolation. The
    // latter is 40 and not 12, so --rmax does not touch it.
    EXPECT_FLOAT_EQ(o.normalization.fallback_radius, 40.0f);
    EXPECT_FLOAT_EQ(o.dtm.tin_extrapolate_rmax, 40.0f);
    EXPECT_FLOAT_EQ(o.dtm.resolution, 1.0f);
    // No --output-dir was given: the output folder is derived from the input folder and the cache
    // folder from the output folder. SyntheticCatalog relies on the same default for its own path.
    EXPECT_EQ(o.output_dir, fs::path(in) / "TarvikCatalogPipeline");
    EXPECT_EQ(o.cache_dir, fs::path(in) / "TarvikCatalogPipeline" / ".tarvik_terrain_cache");
}

// Band 1 of a GeoTIFF with its geotransform, no-data value and CRS.
struct Raster {
    int columns = 0;
    int rows = 0;
    // In GDAL's order: [0] and [3] are the x and y of the outer corner of the top left cell, [1]
    // the cell width and [5] the cell height, negative when the rows run southwards.
    double geo[6] = {};
    double no_data = 0.0;
    std::string type;
    std::string description;
    std::string compression;
    std::string projection;
    // Row after row from the top, so cell (r, c) is at r * columns + c. Empty means the file could
    // not be opened or read; callers must test for that before they trust the other fields.
    std::vector<float> values;
};

Raster read_raster(const fs::path& path) {
    // GDALOpen finds no format until the drivers are registered, so this has to come first.
    ensure_gdal_registered();
    Raster r;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds == nullptr)
        return r;
    r.columns = GDALGetRasterXSize(ds);
    r.rows = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, r.geo);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    r.no_data = GDALGetRasterNoDataValue(band, nullptr);
    r.type = GDALGetDataTypeName(GDALGetRasterDataType(band));
    r.description = GDALGetDescription(band);
    const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
    // GDAL returns null when the item is absent, as for an uncompressed file, and a std::string
    // must not be built from null. The text belongs to the dataset, so it is copied before
    // GDALClose.
    r.compression = compression ? compression : "";
    r.projection = GDALGetProjectionRef(ds);
    r.values.resize(static_cast<std::size_t>(r.columns) * static_cast<std::size_t>(r.rows));
    // Window and buffer have the same size, so nothing is resampled; GDAL converts to Float32
    // whatever the band's own type is, and the two zeros mean tightly packed cells. A failed read
    // clears the values, so half-filled data never reaches a test.
    if (GDALRasterIO(band, GF_Read, 0, 0, r.columns, r.rows, r.values.data(), r.columns, r.rows, GDT_Float32, 0, 0) !=
        CE_None)
        r.values.clear();
    GDALClose(ds);
    return r;
}

// Four 100 m tiles of z = 0.01 x + 100 (x from the catalog's west edge) with
// stored ground classes; the stored classes keep the runs short.
class SyntheticCatalog : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test and calls this first, so every test starts
    // from its own catalog with no cache, manifest or products from another.
    void SetUp() override {
        tiles = dir.path() / "tiles";
        test::write_plane_catalog(tiles);
        out = tiles / "TarvikCatalogPipeline";
    }
    // Runs the console program on the catalog with the test's own options at the end. No
    // --output-dir is passed: the products land in the default folder below the input, which is
    // what `out` names.
    test::ProgramRun run(std::initializer_list<std::string> extra) {
        std::vector<std::string> args = tool_args({"--input-dir", tiles.string(), "--ground-method", "existing",
                                                   "--threads", "2"});
        args.insert(args.end(), extra);
        return test::run_program(args, dir.path(), 600);
    }

    test::TempDir dir;
    fs::path tiles;
    fs::path out;
};

// Two identical runs over one folder. The first must compute everything and is checked against the
// plane; the second must find it all in the cache, which shows in the manifest and in the
// untouched file times.
TEST_F(SyntheticCatalog, TerrainRunHasNoSeamsAndRerunsFromTheCache)
{
    const test::ProgramRun first = run({});
    ASSERT_EQ(first.code, 0) << first.err;
    // Progress, profile and result line all go to stderr; stdout stays empty even on success.
    EXPECT_TRUE(first.out.empty());
    EXPECT_NE(first.err.find("Tarvik persistent incremental catalog pipeline v0.1.8.11\n"), std::string::npos);
    // The worker counts depend on the machine, so any number will do; the memory budget does not,
    // and is matched literally. The newlines at both ends make it a whole line.
    EXPECT_TRUE(std::regex_search(first.err, std::regex(R"(\nv17\.2 chunked-TIN scheduler \| requested_workers=\d+ \| active_workers=\d+ \| memory_budget_mb=1024\n)")))
        << first.err;
    EXPECT_TRUE(std::regex_search(first.err, std::regex(R"(\nSTAGE_PROFILE_MS \| core_read=\S+ \| neighbor_read=\S+ \| ground=\S+ \| terrain_build=\S+ \| dtm=\S+ \| write=\S+ \| cache=\S+\n)")))
        << first.err;
    EXPECT_TRUE(std::regex_search(first.err, std::regex(R"(\nCATALOG_PIPELINE_OK \| products=terrain \| ground=existing \| dtm=tin \| files=4 \| workers=\d+ \| threads=2 \| buffer=25 m \| total=[0-9.e+-]+ s\n$)")))
        << first.err;

    const Raster dtm = read_raster(out / "Tarvik_FINAL_MERGED_DTM.tif");
    ASSERT_FALSE(dtm.values.empty());
    // Two tiles of 100 m in each direction at the default resolution of 1 m give 200 cells; the 2
    // allow for how the grid is laid over the edges.
    EXPECT_NEAR(dtm.columns, 200, 2);
    EXPECT_NEAR(dtm.rows, 200, 2);
    EXPECT_EQ(dtm.type, "Float32");
    EXPECT_EQ(dtm.no_data, -9999.0);
    EXPECT_EQ(dtm.compression, "DEFLATE");
    EXPECT_EQ(dtm.description, "Tarvik buffered catalog DTM");
    std::size_t valid = 0;
    double worst = 0.0;
    for (int r = 0; r < dtm.rows; ++r)
        for (int c = 0; c < dtm.columns; ++c) {
            const float v = dtm.values[static_cast<std::size_t>(r) * dtm.columns + c];
            // An exact comparison holds here, as -9999 can be represented in a float without
            // rounding.
            if (v == -9999.0f)
                continue;
            ++valid;
            // The 0.5 moves from the cell's edge to its centre. With a west edge at 500000 and
            // cells of 1 m, column 0 lies at 500000.5, which is 0.5 m into the plane and so at
            // height 100.005.
            const double x = dtm.geo[0] + (c + 0.5) * dtm.geo[1];
            worst = std::max(worst, std::abs(v - test::plane_height(x - 500000.0)));
        }
    // Keeps the next check honest: with few valid cells the worst error would be small for lack of
    // anything to measure. Of 200 x 200 cells more than 38,000 must hold a height.
    EXPECT_GT(valid, static_cast<std::size_t>(0.95 * dtm.columns * dtm.rows));
    // The plane rises 0.01 per metre, so 0.05 is the error a horizontal shift of 5 m would cause.
    // The maximum is taken over the whole mosaic, so a step at one seam is enough to fail.
    EXPECT_LT(worst, 0.05) << "worst pixel off the plane";

    // Ground points of the normalised tiles sit at height 0, buffer edges
    // included.
    const auto rows = read_manifest(out / "catalog_pipeline_manifest.csv");
    // An ASSERT, as the loop indexes rows 0 to 3 directly. It also relies on the manifest listing
    // the tiles in the order of their names.
    ASSERT_EQ(rows.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const std::string stem = "tile_" + std::to_string(i);
        EXPECT_EQ(rows[i].at("file"), stem + ".las");
        EXPECT_EQ(rows[i].at("ground_method"), "existing");
        EXPECT_EQ(rows[i].at("output"), (out / "normalized" / (stem + "_normalized.laz")).string());
        EXPECT_EQ(rows[i].at("terrain_cache_hit"), "0");
        EXPECT_TRUE(fs::exists(out / ".tarvik_terrain_cache" / (stem + ".tktc")));
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(out / "normalized" / (stem + "_normalized.laz"), nullptr));
        std::size_t ground = 0;
        double off = 0.0;
        while (reader.read_point()) {
            const las::LasPoint& p = reader.point();
            // Class 2 is ground in the LAS standard; other points keep a height above ground and
            // say nothing here.
            if (p.classification != 2)
                continue;
            ++ground;
            // LAS stores coordinates as integers, so the height is the stored z times the header's
            // scale plus its offset.
            off = std::max(off, std::abs(p.z * reader.header().scale_z + reader.header().offset_z));
        }
        // Without ground points `off` would stay 0 and the check after it would pass on nothing.
        EXPECT_GT(ground, 5000u);
        EXPECT_LT(off, 0.05) << stem;
    }
    // Compares the header word for word. The checks by column name above would not notice a column
    // that moved or was added.
    EXPECT_EQ(split_lines(test::read_text_file(out / "catalog_pipeline_manifest.csv")).front(),
              "file,products,ground_method,dtm_method,core_points,buffer_points,ground_points,retained_record_MB,"
              "work_xyz_peak_MB,terrain_MB,core_read_ms,neighbor_read_ms,ground_ms,terrain_build_ms,dtm_ms,"
              "normalize_write_ms,cache_ms,terrain_cache_hit,product_cache_hit,terrain_signature,product_signature,"
              "output");

    // Taken before the second run, to show afterwards that the normalised tiles were left alone
    // and not written again with the same content.
    std::vector<fs::file_time_type> times;
    for (int i = 0; i < 4; ++i)
        times.push_back(fs::last_write_time(out / "normalized" / ("tile_" + std::to_string(i) + "_normalized.laz")));
    const test::ProgramRun again = run({});
    ASSERT_EQ(again.code, 0) << again.err;
    for (const auto& row : read_manifest(out / "catalog_pipeline_manifest.csv")) {
        EXPECT_EQ(row.at("terrain_cache_hit"), "1") << row.at("file");
        EXPECT_EQ(row.at("product_cache_hit"), "1") << row.at("file");
        // A stage served from the cache did not run, so its time is exactly "0". cache_ms is not
        // in the list, since looking into the cache takes time of its own.
        for (const char* ms : {"core_read_ms", "neighbor_read_ms", "ground_ms", "terrain_build_ms", "dtm_ms",
                               "normalize_write_ms"})
            EXPECT_EQ(row.at(ms), "0") << ms;
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(fs::last_write_time(out / "normalized" / ("tile_" + std::to_string(i) + "_normalized.laz")),
                  times[i]);
}

TEST_F(SyntheticCatalog, FailingTileKeepsThePreviousManifestAndAMissingPdfReportFailsTheRun)
{
    // A DTM-only run writes a manifest and, with no browser on PATH, the
    // HTML report but not the PDF that was asked for: the run fails and
    // says which file is missing.
    const char* old_path = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old_path ? old_path : "";
    setenv("PATH", (dir.path() / "no-browser-here").c_str(), 1);
    const test::ProgramRun dtm = run({"--products", "dtm", "--report", "pdf"});
    // Put back before any check, so that no failing expectation can leave the changed PATH to the
    // rest of this test or to later ones.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(dtm.code, 1) << dtm.err;
    EXPECT_NE(dtm.err.find("\nREPORT_OK " + (out / "tarvikflow_and_catalog_processing_report.html").string() + "\n"),
              std::string::npos)
        << dtm.err;
    EXPECT_NE(dtm.err.find("\nREPORT_PDF_WARNING: No Chromium-based browser found for PDF export."), std::string::npos)
        << dtm.err;
    EXPECT_NE(dtm.err.find("\nERROR: the requested report " +
                           (out / "tarvikflow_and_catalog_processing_report.pdf").string() + " was not written\n"),
              std::string::npos)
        << dtm.err;
    EXPECT_EQ(dtm.err.find("CATALOG_PIPELINE_OK"), std::string::npos) << dtm.err;
    // The failure concerns the report alone: the products were finished before it, and they stay.
    EXPECT_TRUE(fs::exists(out / "Tarvik_FINAL_MERGED_DTM.tif"));
    EXPECT_FALSE(fs::exists(out / "normalized"));
    // A DTM-only run leaves no terrain cache for the tile, unlike the terrain run of the test
    // before.
    EXPECT_FALSE(fs::exists(out / ".tarvik_terrain_cache" / "tile_0.tktc"));
    const auto rows = read_manifest(out / "catalog_pipeline_manifest.csv");
    ASSERT_EQ(rows.size(), 4u);
    // Without normalised tiles the row names the merged DTM as its output; in a terrain run the
    // same column holds the tile's own file.
    EXPECT_EQ(rows[0].at("output"), (out / "Tarvik_FINAL_MERGED_DTM.tif").string());
    EXPECT_EQ(rows[0].at("products"), "dtm");
    const std::string manifest = test::read_text_file(out / "catalog_pipeline_manifest.csv");
    // Removed so that its absence after the failing run proves that run wrote none; a leftover
    // from the first run would hide the answer.
    fs::remove(out / "Tarvik_FINAL_MERGED_DTM.tif");

    // A source with a header but no points, set against the catalog's east edge: 500000 plus two
    // tiles of 100 m is 500200. It can be opened, so the run fails at this tile's processing and
    // not at reading its header.
    test::PlaneTileSpec empty;
    empty.origin_x = 500200.0;
    empty.origin_y = 5400000.0;
    empty.header_only = true;
    test::write_plane_tile(tiles / "tile_9.las", empty, 500000.0);
    const test::ProgramRun failed = run({"--products", "dtm"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("ERROR: tile_9.las: Core tile contains no readable points.\n"), std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.err.find("CATALOG_PIPELINE_OK"), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "Tarvik_FINAL_MERGED_DTM.tif"));
    // The manifest still tells of the last run that succeeded, byte for byte, although the DTM it
    // names was removed above.
    EXPECT_EQ(test::read_text_file(out / "catalog_pipeline_manifest.csv"), manifest);
}

// A source of 49 points beside the catalog: a DTM run skips it and says so;
// a terrain run would owe its normalised copy, so it fails naming that file.
TEST_F(SyntheticCatalog, ASourceWithTooFewPointsIsSkippedOrFailsNamingWhatWasNotWritten)
{
    // A side of 7 m gives 7 x 7 = 49 points, one short of the minimum of 50, so this sits right at
    // the limit.
    test::PlaneTileSpec sliver;
    sliver.origin_x = 500200.0;
    sliver.origin_y = 5400000.0;
    sliver.size = 7.0;
    test::write_plane_tile(tiles / "tile_8.las", sliver, 500000.0);

    const test::ProgramRun dtm = run({"--products", "dtm"});
    EXPECT_EQ(dtm.code, 0) << dtm.err;
    // The message counts from 1: the four catalog tiles come first by name, and tile_8 is the
    // fifth.
    EXPECT_NE(dtm.err.find("Tile 5 skipped: only 49 point(s) inside the tile core (minimum 50); its neighbours' "
                           "buffers still cover the area.\n"),
              std::string::npos)
        << dtm.err;
    EXPECT_NE(dtm.err.find("CATALOG_PIPELINE_OK"), std::string::npos) << dtm.err;
    EXPECT_TRUE(fs::exists(out / "Tarvik_FINAL_MERGED_DTM.tif"));

    // The same sources, but now each owes a file of its own. A skip would leave a gap in the
    // normalised tiles, so what was a note in the DTM run becomes an error here.
    const test::ProgramRun terrain = run({"--products", "terrain"});
    EXPECT_EQ(terrain.code, 1) << terrain.err;
    EXPECT_NE(terrain.err.find("ERROR: tile_8.las: only 49 point(s) inside the tile core (minimum 50), too few to "
                               "process; not written: " +
                               (out / "normalized" / "tile_8_normalized.laz").string() + "\n"),
              std::string::npos)
        << terrain.err;
    EXPECT_EQ(terrain.err.find("CATALOG_PIPELINE_OK"), std::string::npos) << terrain.err;
    EXPECT_FALSE(fs::exists(out / "normalized" / "tile_8_normalized.laz"));
}

// A source whose header cannot be read: the other tiles are still made,
// and the run fails naming it, without merged products or a manifest.
TEST_F(SyntheticCatalog, AnUnreadableSourceIsNamedAndTheOtherTilesAreMade)
{
    // The text opens with the LAS signature but is far shorter than the 227 bytes of the smallest
    // LAS header, so it has to fail in the reading of the header and not by its name or its first
    // bytes.
    test::write_text_file(tiles / "tile_7.las", "LASF and then nothing a header needs");
    const test::ProgramRun terrain = run({"--products", "terrain"});
    EXPECT_EQ(terrain.code, 1) << terrain.err;
    // Checked up to the colon: the file must be named, while the wording of the cause is left
    // open.
    EXPECT_NE(terrain.err.find("\nERROR: tile_7.las: "), std::string::npos) << terrain.err;
    EXPECT_NE(terrain.err.find("\nERROR: 1 of 5 source(s) could not be read; the other tiles were made, the merged "
                               "products and the manifest were not\n"),
              std::string::npos)
        << terrain.err;
    EXPECT_EQ(terrain.err.find("CATALOG_PIPELINE_OK"), std::string::npos) << terrain.err;
    for (const char* tile : {"tile_0", "tile_1", "tile_2", "tile_3"})
        EXPECT_TRUE(fs::exists(out / "normalized" / (std::string(tile) + "_normalized.laz"))) << tile;
    EXPECT_FALSE(fs::exists(out / "normalized" / "tile_7_normalized.laz"));
    // A mosaic or a manifest of four sources out of five would look complete, so neither may
    // exist, although the four tiles themselves are kept.
    EXPECT_FALSE(fs::exists(out / "Tarvik_FINAL_MERGED_DTM.tif"));
    EXPECT_FALSE(fs::exists(out / "catalog_pipeline_manifest.csv"));
}

// Pages of a PDF file as its page tree counts them.
int pdf_page_count(const std::string& bytes) {
    int pages = 0;
    // [^>]*? keeps the match inside one dictionary, so a /Count is not taken from a later object.
    // Single pages have the type /Page without the s and do not match.
    const std::regex count(R"(/Type\s*/Pages\b[^>]*?/Count\s+(\d+))");
    // Each node of the page tree counts the pages below it, and the root counts them all, so the
    // largest is taken and not the sum: a root of 5 over nodes of 3 and 2 gives 5, not 10. No
    // match gives 0.
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), count); it != std::sregex_iterator(); ++it)
        pages = std::max(pages, std::stoi((*it)[1].str()));
    return pages;
}

TEST(CatalogPipelineToolRealData, BctsTilesGiveDtmNormalisedTilesAndPdfReport)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    // Looked for before the long run, so that a machine without a browser fails at once and with
    // the cause.
    if (find_report_browser().empty())
        GTEST_FAIL() << "No Chromium-family browser on PATH; scripts/install-deps.sh installs chromium.";
    test::TempDir dir;
    // Links to the shared tiles and their .lax files: the run's own index
    // files land in the test folder, never beside the shared data.
    const fs::path tiles = dir.path() / "bcts";
    fs::create_directories(tiles);
    for (int i = 1; i <= 4; ++i)
        for (const char* ext : {".laz", ".lax"}) {
            const std::string name = "bcts_" + std::to_string(i) + ext;
            fs::create_symlink(first.parent_path() / name, tiles / name);
        }
    // Beside the folder of links and not inside it, unlike the default, so products and sources
    // stay apart.
    const fs::path out = dir.path() / "run";
    const std::vector<std::string> args =
        tool_args({"--input-dir", tiles.string(), "--output-dir", out.string(), "--ground-method", "existing",
                   "--report", "pdf"});
    const test::ProgramRun run = test::run_program(args, dir.path(), 900);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("CATALOG_PIPELINE_OK | products=terrain | ground=existing | dtm=tin | files=4 |"),
              std::string::npos)
        << run.err;

    const Raster dtm = read_raster(out / "Tarvik_FINAL_MERGED_DTM.tif");
    ASSERT_FALSE(dtm.values.empty());
    EXPECT_NE(dtm.projection.find("Albers"), std::string::npos) << dtm.projection;
    float low = 1e9f, high = -1e9f;
    for (float v : dtm.values)
        if (v != -9999.0f) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    EXPECT_GT(low, 320.0f);
    EXPECT_LT(high, 420.0f);

    // The products as the LAS reader and GDAL read them: the points and the
    // ground of the four tiles (side by side, so their areas add up), and the
    // DTM's valid cells.
    std::uint64_t points = 0;
    double area = 0.0;
    for (int i = 1; i <= 4; ++i) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(out / "normalized" / ("bcts_" + std::to_string(i) + "_normalized.laz"),
                                       nullptr));
        points += reader.header().point_count();
        // Taken from the header's extents in square metres. This counts the whole rectangle of a
        // tile, gaps included, and so is not the same figure as the valid cells of the DTM below.
        area += (reader.header().max_x - reader.header().min_x) * (reader.header().max_y - reader.header().min_y);
    }
    // An exact total: a buffer point written into a neighbour's file, or a point lost on the way,
    // would change it.
    EXPECT_EQ(points, 2834350u);
    std::size_t valid = 0;
    for (float v : dtm.values)
        valid += v != static_cast<float>(dtm.no_data) ? 1 : 0;
    // Valid cells times the area of one cell, in hectares: 10,000 cells of 1 m make 1 ha. fabs is
    // needed because the cell height is negative in a raster whose rows run southwards.
    const double mosaic_ha = static_cast<double>(valid) * std::fabs(dtm.geo[1] * dtm.geo[5]) / 10000.0;
    const auto rows = read_manifest(out / "catalog_pipeline_manifest.csv");
    std::size_t cached = 0;
    // A tile counts once, even when both of its caches were hit.
    for (const auto& row : rows)
        cached += row.at("terrain_cache_hit") == "1" || row.at("product_cache_hit") == "1" ? 1 : 0;
    // Writes one decimal in the classic locale, so 12.34 becomes "12.3" with a point and no
    // thousands separator, whatever locale the test process has set.
    const auto fixed1 = [](double value) {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << std::fixed << std::setprecision(1) << value;
        return text.str();
    };

    // The report tells the same figures, for the whole collection.
    const std::string html = test::read_text_file(out / "tarvikflow_and_catalog_processing_report.html");
    EXPECT_EQ(test::report_stat(html, "Points"), "2,834,350");
    EXPECT_EQ(test::report_stat(html, "Area"), fixed1(area / 10000.0) + "ha");
    EXPECT_NE(test::report_identity(html, "Coordinate system").find("EPSG:3005"), std::string::npos)
        << test::report_identity(html, "Coordinate system");
    EXPECT_NE(html.find("Coordinate system</td><td>EPSG:3005"), std::string::npos);
    EXPECT_EQ(html.find("Unknown"), std::string::npos);
    EXPECT_EQ(test::report_stat(html, "Tiles processed"), std::to_string(rows.size()));
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(test::report_stat(html, "From cache"), std::to_string(cached));
    EXPECT_NE(html.find("Final DTM mosaic (its valid cells): " + fixed1(mosaic_ha) + " ha."), std::string::npos);
    EXPECT_NE(html.find("2,834,350 points in 4 files"), std::string::npos);
    // One box per tile on the status map.
    const std::size_t map = html.find("<img src=\"data:image/svg+xml;base64,", html.find("id=\"sec-catalog\""));
    // Also catches a missing catalog section: find then returns npos, and a search that starts at
    // npos finds nothing either.
    ASSERT_NE(map, std::string::npos);
    const std::size_t uri = html.find("data:", map);
    // The URI runs from "data:" to the quote that closes the src attribute; it is decoded first
    // because the fill colour cannot be searched for in base64.
    const std::string svg = test::decode_svg_uri(html.substr(uri, html.find('"', uri) - uri));
    EXPECT_EQ(test::count_of(svg, "fill=\"#2db45a\" fill-opacity=\".38\""), 4u);

    const fs::path pdf = out / "tarvikflow_and_catalog_processing_report.pdf";
    EXPECT_NE(run.err.find("\nREPORT_PDF_OK " + pdf.string() + "\n"), std::string::npos) << run.err;
    const std::string bytes = test::read_text_file(pdf);
    ASSERT_EQ(bytes.rfind("%PDF-", 0), 0u);
    EXPECT_GT(pdf_page_count(bytes), 0);
    // The browser's working entries, known by this prefix, must be gone from the output folder
    // once the PDF is written.
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string().rfind(".report-browser-", 0), std::string::npos);
    const std::string printed = test::report_pdf_text(pdf, dir.path());
    // An empty text means there is nothing to search, so the comparison with the printed page is
    // left out; the checks on the HTML and on the PDF's pages above still stand.
    if (!printed.empty()) {
        // The figures come from the same values the HTML was checked with, so HTML and PDF are
        // held to one source.
        for (const std::string& figure :
             {std::string("2,834,350"), std::string("EPSG:3005"), fixed1(mosaic_ha) + " ha", fixed1(area / 10000.0)})
            EXPECT_NE(printed.find(figure), std::string::npos) << figure;
        EXPECT_EQ(printed.find("Unknown"), std::string::npos);
    }
}

} // namespace
} // namespace tarvik
