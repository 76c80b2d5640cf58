// The .lax sidecar manager: the decision per source (reuse, build, rebuild,
// validate, refuse), its LAX_INFO and summary lines and exit codes, option
// refusals, the real sample sidecars, and rectangle counts that do not change
// when a sidecar appears.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/build_lax_tool.h"
#include "cli/las_header_tools.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/lax_index.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::capture_console;
using test::CommandLine;

test::Captured build_lax(const CommandLine& line) {
    return capture_console([&] { return run_lax_index_cli(line.argc(), line.argv()); });
}

using Fields = std::map<std::string, std::string>;

// The LAX_INFO lines of a run by source file name, each as its fields.
std::map<std::string, Fields> lax_info_lines(const std::string& out) {
    std::map<std::string, Fields> by_source;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("LAX_INFO|", 0) != 0)
            continue;
        Fields fields;
        std::istringstream parts(line.substr(9));
        for (std::string part; std::getline(parts, part, '|');) {
            const std::size_t eq = part.find('=');
            fields[part.substr(0, eq)] = eq == std::string::npos ? "" : part.substr(eq + 1);
        }
        by_source[fs::path(fields["source"]).filename().string()] = fields;
    }
    return by_source;
}

std::string summary_line(const std::string& out) {
    const std::size_t at = out.find("LAX_SUMMARY|");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// A LAS 1.2 file of the synthetic cloud (a few thousand points when small).
void write_cloud(const fs::path& path, std::uint64_t seed, double density) {
    test::SyntheticCloudOptions options;
    options.width = 60.0;
    options.depth = 40.0;
    options.density = density;
    options.tree_count = 4;
    options.seed = seed;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    las::LasHeader header;
    header.point_data_format = 1;
    header.point_data_record_length = las::point_format_size(1);
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = options.origin_x;
    header.offset_y = options.origin_y;
    std::vector<las::LasPoint> records;
    for (const test::SyntheticPoint& s : cloud.points) {
        las::LasPoint p;
        p.x = static_cast<std::int32_t>(std::lround((s.x - header.offset_x) / header.scale_x));
        p.y = static_cast<std::int32_t>(std::lround((s.y - header.offset_y) / header.scale_y));
        p.z = static_cast<std::int32_t>(std::lround(s.z / header.scale_z));
        p.classification = s.classification;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        records.push_back(p);
    }
    test::write_las_file(path, header, records, false);
}

void make_older_than_source(const fs::path& source) {
    fs::last_write_time(lax_path(source), fs::last_write_time(source) - std::chrono::seconds(10));
}

TEST(BuildLax, DecidesPerSourceAndCountsTheOutcomes) {
    test::TempDir dir;
    write_cloud(dir / "a.las", 1, 2.0);
    write_cloud(dir / "b.las", 2, 2.0);
    write_cloud(dir / "c.las", 3, 2.0);
    std::string error;
    ASSERT_TRUE(build_lax_sidecar(dir / "b.las", 10.0, error)) << error;
    ASSERT_TRUE(build_lax_sidecar(dir / "c.las", 10.0, error)) << error;
    make_older_than_source(dir / "c.las");
    test::write_text_file(dir / "notes.txt", "not a cloud");
    const std::uintmax_t b_bytes = fs::file_size(dir / "b.lax");

    const test::Captured r = build_lax(CommandLine{"--tool", "build-lax", "--input-dir", dir.path().string(),
                                                   "--print-lax-info", "1", "--workers", "4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(summary_line(r.out), "LAX_SUMMARY|files=3|ready=3|reused=1|built=1|rebuilt=1|failed=0");
    const auto info = lax_info_lines(r.out);
    ASSERT_EQ(info.size(), 3u) << r.out;
    struct Expect {
        const char* file;
        const char* existed;
        const char* valid_before;
        const char* state;
        const char* action;
    };
    for (const Expect& e : {Expect{"a.las", "0", "0", "valid", "build"}, Expect{"b.las", "1", "1", "valid", "reuse"},
                            Expect{"c.las", "1", "0", "valid", "rebuild"}}) {
        const Fields& f = info.at(e.file);
        EXPECT_EQ(f.at("sidecar"), lax_path(dir / e.file).string());
        EXPECT_EQ(f.at("existed"), e.existed) << e.file;
        EXPECT_EQ(f.at("valid_before"), e.valid_before) << e.file;
        EXPECT_EQ(f.at("state"), e.state) << e.file;
        EXPECT_EQ(f.at("action"), e.action) << e.file;
        EXPECT_EQ(f.at("message"), "OK") << e.file;
        EXPECT_EQ(f.at("bytes"), std::to_string(fs::file_size(lax_path(dir / e.file)))) << e.file;
        EXPECT_TRUE(check_lax_sidecar(dir / e.file)) << e.file;
    }
    EXPECT_EQ(fs::file_size(dir / "b.lax"), b_bytes);
    // Each build shows one progress line when it starts and one when done.
    for (const char* file : {"a.las", "c.las"}) {
        EXPECT_EQ(r.err.find(std::string("/3 | ") + file + " | 0%\n") != std::string::npos, true) << r.err;
        EXPECT_EQ(r.err.find(std::string("/3 | ") + file + " | 100%\n") != std::string::npos, true) << r.err;
    }
    EXPECT_EQ(r.err.find("b.las"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "notes.lax"));
}

TEST(BuildLax, RefusingRowsLeaveTheFilesAlone) {
    test::TempDir dir;
    write_cloud(dir / "a.las", 4, 1.0);
    std::string error;
    struct Case {
        std::vector<std::string> options;
        bool older_sidecar; // else no sidecar
        const char* state;
        const char* action;
        const char* message;
        const char* summary;
    };
    const Case cases[] = {
        {{"--validate-only", "1"}, false, "invalid", "validate", "LAX sidecar is missing.",
         "LAX_SUMMARY|files=1|ready=0|reused=0|built=0|rebuilt=0|failed=1"},
        {{"--rebuild-missing", "0"}, false, "missing", "none", "Missing LAX and --rebuild-missing=0",
         "LAX_SUMMARY|files=1|ready=0|reused=0|built=0|rebuilt=0|failed=1"},
        {{"--validate-lax", "1"}, true, "invalid", "validate", "LAX sidecar is older than the source LAS/LAZ.",
         "LAX_SUMMARY|files=1|ready=0|reused=0|built=0|rebuilt=0|failed=1"},
        {{"--rebuild-invalid", "0"}, true, "invalid", "none", "LAX sidecar is older than the source LAS/LAZ.",
         "LAX_SUMMARY|files=1|ready=0|reused=0|built=0|rebuilt=0|failed=1"},
    };
    for (const Case& c : cases) {
        fs::remove(dir / "a.lax");
        std::uintmax_t bytes = 0;
        fs::file_time_type stamp{};
        if (c.older_sidecar) {
            ASSERT_TRUE(build_lax_sidecar(dir / "a.las", 10.0, error)) << error;
            make_older_than_source(dir / "a.las");
            bytes = fs::file_size(dir / "a.lax");
            stamp = fs::last_write_time(dir / "a.lax");
        }
        std::vector<std::string> args = {"--tool", "build-lax", "--input", (dir / "a.las").string(), "--print-lax-info",
                                         "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test::Captured r = capture_console([&] {
            std::vector<const char*> argv = {"TarvikCLI"};
            for (const std::string& a : args)
                argv.push_back(a.c_str());
            argv.push_back(nullptr);
            return run_lax_index_cli(static_cast<int>(argv.size()) - 1, argv.data());
        });
        EXPECT_EQ(r.code, 1) << c.options[0];
        EXPECT_EQ(summary_line(r.out), c.summary) << c.options[0];
        const Fields f = lax_info_lines(r.out)["a.las"];
        EXPECT_EQ(f.at("state"), c.state) << c.options[0];
        EXPECT_EQ(f.at("action"), c.action) << c.options[0];
        EXPECT_EQ(f.at("message"), c.message) << c.options[0];
        EXPECT_EQ(f.at("existed"), c.older_sidecar ? "1" : "0");
        EXPECT_EQ(f.at("valid_before"), "0");
        if (c.older_sidecar) {
            EXPECT_EQ(fs::file_size(dir / "a.lax"), bytes);
            EXPECT_EQ(fs::last_write_time(dir / "a.lax"), stamp);
            EXPECT_EQ(f.at("bytes"), std::to_string(bytes));
        } else {
            EXPECT_FALSE(fs::exists(dir / "a.lax")) << c.options[0];
            EXPECT_EQ(f.at("bytes"), "0");
        }
        EXPECT_EQ(r.err, "") << c.options[0];
    }
    // Without print-lax-info only the summary is written.
    const test::Captured quiet =
        build_lax(CommandLine{"--tool", "build-lax", "--input", (dir / "a.las").string(), "--validate-only", "1"});
    EXPECT_EQ(quiet.code, 1);
    EXPECT_EQ(quiet.out, "LAX_SUMMARY|files=1|ready=0|reused=0|built=0|rebuilt=0|failed=1\n");
}

TEST(BuildLax, ForceRebuildsAValidSidecarAndKeepsItWhenTheBuildFails) {
    test::TempDir dir;
    write_cloud(dir / "a.las", 5, 1.0);
    const test::Captured first = build_lax(CommandLine{"--tool", "build-lax", "--input", (dir / "a.las").string()});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "LAX_SUMMARY|files=1|ready=1|reused=0|built=1|rebuilt=0|failed=0\n");

    const test::Captured forced = build_lax(CommandLine{"--tool", "build-lax", "--input", (dir / "a.las").string(),
                                                        "--force", "2", "--print-lax-info", "1"});
    ASSERT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(lax_info_lines(forced.out)["a.las"].at("action"), "rebuild");
    EXPECT_EQ(summary_line(forced.out), "LAX_SUMMARY|files=1|ready=1|reused=0|built=0|rebuilt=1|failed=0");

    // Cut the source's records short while its sidecar stays newer: the
    // sidecar still tests valid, but a new one cannot be built.
    const std::string sidecar_bytes = test::read_text_file(dir / "a.lax");
    const auto sidecar_time = fs::last_write_time(dir / "a.lax");
    fs::resize_file(dir / "a.las", fs::file_size(dir / "a.las") / 2);
    fs::last_write_time(dir / "a.las", sidecar_time - std::chrono::seconds(5));
    ASSERT_TRUE(check_lax_sidecar(dir / "a.las"));

    const test::Captured failed = build_lax(CommandLine{"--tool", "build-lax", "--input", (dir / "a.las").string(),
                                                        "--force", "1", "--print-lax-info", "1"});
    EXPECT_EQ(failed.code, 1);
    const Fields f = lax_info_lines(failed.out)["a.las"];
    EXPECT_EQ(f.at("state"), "invalid");
    EXPECT_EQ(f.at("action"), "rebuild");
    EXPECT_NE(f.at("message"), "OK");
    EXPECT_FALSE(f.at("message").empty());
    EXPECT_EQ(summary_line(failed.out), "LAX_SUMMARY|files=1|ready=0|reused=0|built=0|rebuilt=0|failed=1");
    // The valid sidecar is still there, unchanged, and nothing else was left.
    EXPECT_EQ(test::read_text_file(dir / "a.lax"), sidecar_bytes);
    EXPECT_TRUE(check_lax_sidecar(dir / "a.las"));
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.las", "a.lax"}));
}

TEST(BuildLax, OptionRefusalsAndUsage) {
    test::TempDir dir;
    write_cloud(dir / "a.las", 6, 0.5);
    const std::string in = (dir / "a.las").string();
    struct Case {
        CommandLine line;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {CommandLine{"--tool", "build-lax", "--input", in, "--force", "yes"}, 2,
         "ERROR: Invalid value for --force: \"yes\" (expected a whole number)\n"},
        {CommandLine{"--tool", "build-lax", "--input", in, "--force"}, 2, "ERROR: Missing --force value\n"},
        {CommandLine{"--tool", "build-lax", "--input", in, "--validate-lax"}, 2, "ERROR: Missing validation value\n"},
        {CommandLine{"--tool", "build-lax", "--input-dir"}, 2, "ERROR: Missing --input-dir value\n"},
        {CommandLine{"--tool", "build-lax", "--input", in, "--workers", "99999999999"}, 2,
         "ERROR: Invalid value for --workers: \"99999999999\" (expected a whole number >= 1)\n"},
        {CommandLine{"--tool", "build-lax", "--input", in, "--workers", "0"}, 2,
         "ERROR: Invalid value for --workers: \"0\" (expected a whole number >= 1)\n"},
        {CommandLine{"--tool", "build-lax", "--input", in, "--cell-size", "wide"}, 2,
         "ERROR: Invalid value for --cell-size: \"wide\" (expected a number >= 1)\n"},
        {CommandLine{"--tool", "build-lax", "--input", in, "--cell-size", "nan"}, 2,
         "ERROR: Invalid value for --cell-size: \"nan\" (expected a number >= 1)\n"},
        {CommandLine{"--tool", "build-lax", "--input", (dir / "notes.txt").string(), "--input-dir",
                     dir.path().string()},
         2, "ERROR: No LAS/LAZ inputs found.\n"},
        {CommandLine{"--tool", "build-lax", "--input-dir", (dir / "no such folder").string()}, 2,
         "ERROR: No LAS/LAZ inputs found.\n"},
    };
    for (const Case& c : cases) {
        const test::Captured r = build_lax(c.line);
        EXPECT_EQ(r.code, c.code) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir / "a.lax"));

    const test::Captured bare = build_lax(CommandLine{"--tool", "build-lax"});
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.out, ""); // a usage error: the usage goes to standard error
    EXPECT_EQ(bare.err, kLaxIndexUsage);
    EXPECT_EQ(std::string(kLaxIndexUsage).rfind("Tarvik standard LAX manager v0.1.8.11\n\n", 0), 0u);
    const test::Captured help = build_lax(CommandLine{"--tool", "build-lax", "--input", in, "-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kLaxIndexUsage);
    EXPECT_FALSE(fs::exists(dir / "a.lax"));

    // A folder given as a file cannot be listed.
    const CommandLine file_as_folder{"--tool", "build-lax", "--input-dir", in};
    EXPECT_THROW(run_lax_index_cli(file_as_folder.argc(), file_as_folder.argv()), fs::filesystem_error);
}

TEST(BuildLax, OptionValuesAndSources) {
    LaxIndexCliOptions options;
    std::string error;
    // Two inputs: the second would silently replace the first.
    const CommandLine twice{"--tool", "build-lax", "--input", "A.LAZ", "--input", "--weird.las"};
    EXPECT_FALSE(parse_lax_index_cli(twice.argc(), twice.argv(), options, error));
    EXPECT_EQ(error, "--input is given twice (\"A.LAZ\" and \"--weird.las\"); give it once");
    options = LaxIndexCliOptions{};
    const CommandLine line{"--tool", "build-lax", "--workers", "3", "--cell-size", "1",
                           "--force", "2", "--rebuild-missing", "0", "--input", "--weird.las"};
    ASSERT_TRUE(parse_lax_index_cli(line.argc(), line.argv(), options, error)) << error;
    EXPECT_EQ(options.workers, 3);
    EXPECT_EQ(options.cell_size, 1.0);
    EXPECT_TRUE(options.force);
    EXPECT_FALSE(options.rebuild_missing);
    EXPECT_TRUE(options.rebuild_invalid);
    // A value is taken whatever it looks like.
    EXPECT_EQ(options.input, fs::path("--weird.las"));
    options.input = "A.LAZ";
    EXPECT_EQ(gather_lax_sources(options), std::vector<fs::path>{fs::path("A.LAZ")});

    test::TempDir dir;
    for (const char* name : {"b.LAS", "a.laz", "c.txt", "d.lax"})
        test::write_text_file(dir / name, "x");
    fs::create_directory(dir / "sub.las");
    LaxIndexCliOptions folder;
    folder.input_dir = dir.path();
    EXPECT_EQ(gather_lax_sources(folder), (std::vector<fs::path>{dir / "a.laz", dir / "b.LAS"}));
}

TEST(BuildLax, ReusesTheValidSidecarsOfTheRealTiles) {
    test::TempDir dir;
    std::map<std::string, std::string> originals;
    for (const char* name : {"bcts_1", "bcts_2", "bcts_3", "bcts_4"}) {
        TARVIK_REQUIRE_SHARED_FILE(tile, std::string("bcts/") + name + ".laz");
        TARVIK_REQUIRE_SHARED_FILE(sidecar, std::string("bcts/") + name + ".lax");
        // The tile is linked and its sidecar copied, so the copy is newer than
        // the tile as on a machine where the sidecar was made after the tile.
        fs::create_symlink(tile, dir / (std::string(name) + ".laz"));
        fs::copy_file(sidecar, dir / (std::string(name) + ".lax"));
        originals[name] = test::read_text_file(sidecar);
    }
    const test::Captured r = build_lax(CommandLine{"--tool", "build-lax", "--input-dir", dir.path().string(),
                                                   "--print-lax-info", "1", "--workers", "2"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(summary_line(r.out), "LAX_SUMMARY|files=4|ready=4|reused=4|built=0|rebuilt=0|failed=0");
    const auto info = lax_info_lines(r.out);
    for (const auto& [name, bytes] : originals) {
        const Fields& f = info.at(name + ".laz");
        EXPECT_EQ(f.at("state"), "valid");
        EXPECT_EQ(f.at("action"), "reuse");
        EXPECT_EQ(f.at("bytes"), std::to_string(bytes.size()));
        EXPECT_EQ(test::read_text_file(dir / (name + ".lax")), bytes);
    }
}

// Counts of random rectangles, first by scanning and then through the new
// sidecar, on a synthetic cloud and on a real plot.
void expect_counts_unchanged_by_sidecar(const fs::path& source, std::uint32_t seed, int rectangles) {
    LasHeaderInfo info;
    std::string error;
    ASSERT_TRUE(read_las_header(source, info, error)) << error;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(info.min_x - 5, info.max_x), uy(info.min_y - 5, info.max_y);
    std::uniform_real_distribution<double> size(0.5, 40.0);
    struct Rect {
        double x0, y0, x1, y1;
    };
    std::vector<Rect> rects;
    for (int k = 0; k < rectangles; ++k) {
        const double x = ux(rng), y = uy(rng);
        rects.push_back({x, y, x + size(rng), y + size(rng)});
    }
    auto count = [&](const Rect& q) {
        std::vector<Point> points;
        EXPECT_TRUE(count_points_in_rect(source, q.x0, q.y0, q.x1, q.y1, points, {}, {}, error)) << error;
        return points.size();
    };
    ASSERT_FALSE(check_lax_sidecar(source));
    std::vector<std::size_t> before;
    std::size_t total = 0;
    for (const Rect& q : rects) {
        before.push_back(count(q));
        total += before.back();
    }
    EXPECT_GT(total, 0u);
    const test::Captured r =
        build_lax(CommandLine{"--tool", "build-lax", "--input", source.string(), "--cell-size", "5"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(check_lax_sidecar(source));
    for (std::size_t k = 0; k < rects.size(); ++k)
        EXPECT_EQ(count(rects[k]), before[k]) << source << " rectangle " << k;
}

TEST(BuildLax, RectangleCountsAreTheSameBeforeAndAfterTheSidecar) {
    test::TempDir dir;
    write_cloud(dir / "synthetic.las", 7, 4.0);
    expect_counts_unchanged_by_sidecar(dir / "synthetic.las", 5, 24);

    TARVIK_REQUIRE_SHARED_FILE(plot, "MixedConifer.laz");
    fs::create_symlink(plot, dir / "plot.laz");
    expect_counts_unchanged_by_sidecar(dir / "plot.laz", 9, 12);
}

} // namespace
} // namespace tarvik
