// The project catalog file (.tkp) and the overview cache that comes with it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/overview_cache.h"
#include "catalog/project_catalog_file.h"
#include "catalog_fixture.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Splits at line feeds only, so a carriage return would stay in the line. A final line feed adds
// no empty entry: "a\nb\n" gives two lines, as does "a\nb", while an empty line in the middle is
// kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

struct TwoTiles {
    // Must stay ahead of `a` and `b`: members are initialised in order of declaration, and both
    // paths are built from it.
    test::TempDir dir;
    fs::path a = dir / "a.las";
    fs::path b = dir / "b.las";
    TwoTiles() {
        test::write_tile(a, {.origin_x = 500000.0, .seed = 1});
        test::write_tile(b, {.origin_x = 500060.0, .seed = 2});
    }
    // The start of a source line up to and including the tab after the path; the point count comes
    // next.
    static std::string source_line(const fs::path& p) { return "source\t" + p.string() + "\t"; }
};

TEST(ProjectCatalogFile, WritesHeaderTransformCountsAndSources) {
    TwoTiles tiles;
    // Headers with round extents make the expected text exact.
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open({tiles.a, tiles.b}, {}, error)) << error;
    // A copy, because the header in the catalog is overwritten below and the real extents are
    // needed for the comparison after rereading.
    const LasHeaderInfo true_a = catalog.sources[0].header;
    // The values show how numbers are written: 17 significant digits without trailing zeros, so
    // 0.1 becomes 0.10000000000000001, 500000 stays short and 1e20 turns into 1e+20. That maxima
    // lie below minima here does not stop the writer.
    catalog.sources[0].header.min_x = 500000.0;
    catalog.sources[0].header.min_y = 0.1;
    catalog.sources[0].header.max_x = 1e20;
    catalog.sources[0].header.max_y = -2.5;
    // Set by hand to get a 1 in the last field of the second source line; the first one ends in 0.
    catalog.sources[1].has_spatial_index = true;
    catalog.source_bounds = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const fs::path path = tiles.dir / "project.tkp";
    ASSERT_TRUE(write_project_catalog(catalog, path, error)) << error;
    const std::vector<std::string> lines = lines_of(test::read_text_file(path));
    const LasHeaderInfo& hb = catalog.sources[1].header;
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "BRENNIC_PROJECT_CATALOG\t1");
    EXPECT_EQ(lines[1], "transform\t0\t0\t0\t1");
    EXPECT_EQ(lines[2], "points\t" + std::to_string(catalog.total_points));
    EXPECT_EQ(lines[3], "source_bounds\t1\t2\t3\t4\t5\t6");
    EXPECT_EQ(lines[4], TwoTiles::source_line(tiles.a) + std::to_string(catalog.sources[0].header.point_count) +
                            "\t500000\t0.10000000000000001\t1e+20\t-2.5\t0");
    // Only the start and the end are compared, since this tile keeps the extents of its real
    // header.
    EXPECT_TRUE(lines[5].starts_with(TwoTiles::source_line(tiles.b) + std::to_string(hb.point_count) + "\t"));
    EXPECT_TRUE(lines[5].ends_with("\t1"));

    StreamingProjectCatalog reread;
    ASSERT_TRUE(read_project_catalog(reread, path, error)) << error;
    ASSERT_EQ(reread.sources.size(), 2u);
    EXPECT_EQ(reread.sources[0].path, tiles.a);
    EXPECT_EQ(reread.sources[1].path, tiles.b);
    // Counts and extents come from the sources again, not from the file.
    EXPECT_EQ(reread.sources[0].header.min_y, true_a.min_y);
    EXPECT_EQ(reread.sources[0].header.max_x, true_a.max_x);
    // The 1 written for this source is not taken over either: the flag is determined anew on
    // reading.
    EXPECT_FALSE(reread.sources[1].has_spatial_index);
}

TEST(ProjectCatalogFile, KeepsTheTransformShiftAndScaleOnly) {
    TwoTiles tiles;
    StreamingProjectCatalog catalog;
    PointCloudLoadTransform t;
    // Needs many digits, so the exact comparisons below fail if the writer rounds.
    t.shift_x = -500000.123456789;
    t.shift_y = -6000000.0;
    t.shift_z = 0.1;
    t.scale = 0.3048;
    // These three are set to values that must not survive: the file has no place for them, and the
    // reread catalog has both imports on and 8191 as its fields.
    t.import_rgb = false;
    t.import_classification = false;
    t.fields = 1;
    std::string error;
    ASSERT_TRUE(catalog.open({tiles.a}, t, error)) << error;
    const fs::path path = tiles.dir / "p.tkp";
    ASSERT_TRUE(write_project_catalog(catalog, path, error)) << error;
    StreamingProjectCatalog reread;
    ASSERT_TRUE(read_project_catalog(reread, path, error)) << error;
    EXPECT_EQ(reread.transform.shift_x, t.shift_x);
    EXPECT_EQ(reread.transform.shift_y, t.shift_y);
    EXPECT_EQ(reread.transform.shift_z, t.shift_z);
    EXPECT_EQ(reread.transform.scale, t.scale);
    EXPECT_TRUE(reread.transform.import_rgb);
    EXPECT_TRUE(reread.transform.import_classification);
    EXPECT_EQ(reread.transform.fields, 8191u);
}

TEST(ProjectCatalogFile, ReaderAcceptsOlderHeadersAndRefusesDamagedFiles) {
    TwoTiles tiles;
    const std::string a = tiles.a.string();
    struct Case {
        const char* name;
        std::string text;
        const char* error; // empty: opens
        double shift_x;
    };
    // A number is read as far as it goes, so "-5e5x" gives -500000, but "x" holds no number and
    // 1e999 exceeds a double; both are refused. A transform with fewer than four numbers is
    // skipped without an error, leaving the shift at 0. The header may stand on any line, but it
    // and at least one source are required.
    const Case cases[] = {
        {"older header", "TARVIK_PROJECT_CATALOG\t1\nsource\t" + a + "\n", "", 0.0},
        {"header anywhere, CRLF lines", "source\t" + a + "\t9\r\nBRENNIC_PROJECT_CATALOG\t1\r\n", "", 0.0},
        {"path up to its first tab", "BRENNIC_PROJECT_CATALOG\nsource\t" + a + "\tignored\tfields\n", "", 0.0},
        {"later transform wins", "BRENNIC_PROJECT_CATALOG\ntransform\t1\t2\t3\t1\ntransform\t-5e5x\t0\t0\t2\nsource\t" +
                                     a + "\n",
         "", -5e5},
        {"three numbers are ignored", "BRENNIC_PROJECT_CATALOG\ntransform\t7\t7\t7\nsource\t" + a + "\n", "", 0.0},
        {"no header", "transform\t0\t0\t0\t1\nsource\t" + a + "\n", "Invalid or empty Tarvik project catalog.", 0.0},
        {"no source", "BRENNIC_PROJECT_CATALOG\t1\npoints\t5\n", "Invalid or empty Tarvik project catalog.", 0.0},
        {"empty", "", "Invalid or empty Tarvik project catalog.", 0.0},
        {"letter in the transform", "BRENNIC_PROJECT_CATALOG\t1\ntransform\tx\t0\t0\t1\nsource\t" + a + "\n",
         "Invalid transform in project catalog.", 0.0},
        {"scale out of range", "BRENNIC_PROJECT_CATALOG\t1\ntransform\t0\t0\t0\t1e999\nsource\t" + a + "\n",
         "Invalid transform in project catalog.", 0.0},
        {"missing source", "BRENNIC_PROJECT_CATALOG\t1\nsource\t" + (tiles.dir / "gone.las").string() + "\n",
         "Could not read LAS/LAZ header", 0.0},
    };
    for (const Case& c : cases) {
        const fs::path path = tiles.dir / "case.tkp";
        test::write_text_file(path, c.text);
        StreamingProjectCatalog catalog;
        std::string error;
        const bool ok = read_project_catalog(catalog, path, error);
        // Checked in both directions: an expected error must occur, and a case without one must
        // open.
        EXPECT_EQ(ok, std::string(c.error).empty()) << c.name << ": " << error;
        if (!ok) {
            EXPECT_EQ(error, c.error) << c.name;
            continue;
        }
        ASSERT_EQ(catalog.sources.size(), 1u) << c.name;
        EXPECT_EQ(catalog.sources[0].path, tiles.a) << c.name;
        EXPECT_EQ(catalog.transform.shift_x, c.shift_x) << c.name;
    }
    StreamingProjectCatalog catalog;
    std::string error;
    // A file that cannot be opened has its own message, distinct from that of an empty one.
    EXPECT_FALSE(read_project_catalog(catalog, tiles.dir / "missing.tkp", error));
    EXPECT_EQ(error, "Could not open Tarvik project catalog.");
}

TEST(ProjectCatalogFile, LoadsTheOverviewCacheBesideItAndIgnoresADamagedOne) {
    TwoTiles tiles;
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open({tiles.a}, {}, error)) << error;
    const fs::path path = tiles.dir / "project.tkp";
    ASSERT_TRUE(write_project_catalog(catalog, path, error)) << error;
    EXPECT_EQ(overview_cache_path_for(path), tiles.dir / "project.tkc");
    // Seven points are enough to tell that the cache was read, as only their number is checked.
    ASSERT_TRUE(write_overview_file(tiles.dir / "project.tkc", std::vector<Point>(7), error)) << error;
    StreamingProjectCatalog reread;
    ASSERT_TRUE(read_project_catalog(reread, path, error)) << error;
    EXPECT_EQ(reread.overview_points.size(), 7u);

    // The cache is optional: when it cannot be read, the project still opens, with no overview
    // points. A fresh catalog is used, so the seven points from before cannot linger.
    test::write_text_file(tiles.dir / "project.tkc", "TKC3garbage");
    StreamingProjectCatalog damaged;
    ASSERT_TRUE(read_project_catalog(damaged, path, error)) << error;
    EXPECT_TRUE(damaged.overview_points.empty());
}

TEST(ProjectCatalogFile, RefusesPathsThatWouldSplitTheirLine) {
    TwoTiles tiles;
    // The reader takes a path up to its first tab, so this one would come back cut off after
    // "tab". The file itself opens normally; it is the writer that has to refuse.
    const fs::path odd = tiles.dir / "tab\there.las";
    fs::copy_file(tiles.a, odd);
    StreamingProjectCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.open({odd}, {}, error)) << error;
    const fs::path path = tiles.dir / "p.tkp";
    EXPECT_FALSE(write_project_catalog(catalog, path, error));
    EXPECT_TRUE(error.starts_with("Could not create Tarvik project catalog")) << error;
    // The refusal must leave no partly written catalog behind.
    EXPECT_FALSE(fs::exists(path));

    StreamingProjectCatalog fine;
    ASSERT_TRUE(fine.open({tiles.a}, {}, error)) << error;
    // The folder "no" does not exist, and the writer reports that instead of creating it.
    EXPECT_FALSE(write_project_catalog(fine, tiles.dir / "no" / "p.tkp", error));
    EXPECT_EQ(error, "Could not create Tarvik project catalog.");
}

} // namespace
} // namespace tarvik
