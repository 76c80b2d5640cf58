// Bad input never ends in success: every tool of the shipped program, given a
// damaged LAS header, a damaged raster, an input or output that is not a
// regular file, or a source that breaks half-way, ends with a clear message,
// an exit code of its failure range and nothing under its output name.

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "pointcloud/las/las_writer.h"
#include "program_run.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::run_program;

// Long enough for the slowest valid step here; a run blocked on a FIFO fails.
constexpr int kTimeoutSeconds = 60;

// A small sloping plot with ground, trees and a building, classified with its
// truth: the tools have a real cloud to work on up to the point of failure.
void write_plot(const fs::path& path, bool compress) {
    test::SyntheticCloudOptions options;
    options.width = 40.0;
    options.depth = 40.0;
    options.density = 4.0;
    options.tree_count = 4;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    las::LasHeader header;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 500000.0;
    header.offset_y = 6000000.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    ASSERT_TRUE(writer.open_writer(path, compress)) << writer.get_error();
    for (const test::SyntheticPoint& s : cloud.points) {
        las::LasPoint& p = writer.point();
        p = las::LasPoint{};
        p.x = static_cast<std::int32_t>(std::llround((s.x - header.offset_x) / 0.01));
        p.y = static_cast<std::int32_t>(std::llround((s.y - header.offset_y) / 0.01));
        p.z = static_cast<std::int32_t>(std::llround(s.z / 0.01));
        p.intensity = s.intensity;
        p.classification = s.classification == test::kClassLowNoise || s.classification == test::kClassHighNoise
                               ? 1
                               : s.classification;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// A north-up float raster over the plot, in UTM 32N, tiled like the rasters
// the tools write.
void write_raster(const fs::path& path, int bands, float value) {
    GDALAllRegister();
    const char* options[] = {"TILED=YES", nullptr};
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 80, 80, bands,
                                 bands == 1 ? GDT_Float32 : GDT_Byte, const_cast<char**>(options));
    ASSERT_NE(ds, nullptr);
    double geo[6] = {500000.0, 0.5, 0.0, 6000040.0, 0.0, -0.5};
    GDALSetGeoTransform(ds, geo);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32632);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    std::vector<float> values(80 * 80);
    for (int b = 1; b <= bands; ++b) {
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = value + static_cast<float>((i % 80) % 7) * (bands == 1 ? 1.5f : 20.0f);
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 80, 80, values.data(), 80, 80,
                               GDT_Float32, 0, 0),
                  CE_None);
    }
    GDALClose(ds);
}

std::vector<char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void put(std::vector<char>& bytes, std::size_t at, T value) {
    ASSERT_LE(at + sizeof value, bytes.size());
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Calls `patch` with the position of the first IFD entry of `tag` in a
// little-endian classic TIFF (GDAL writes those for small rasters).
void patch_tiff_tag(const fs::path& path, std::uint16_t tag,
                    const std::function<void(std::vector<char>&, std::size_t entry)>& patch) {
    std::vector<char> bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 8u);
    ASSERT_EQ(std::string(bytes.data(), 2), "II");
    std::uint32_t ifd = 0;
    std::memcpy(&ifd, bytes.data() + 4, 4);
    std::uint16_t entries = 0;
    std::memcpy(&entries, bytes.data() + ifd, 2);
    for (std::uint16_t k = 0; k < entries; ++k) {
        const std::size_t entry = ifd + 2 + 12u * k;
        std::uint16_t id = 0;
        std::memcpy(&id, bytes.data() + entry, 2);
        if (id == tag) {
            patch(bytes, entry);
            write_bytes(path, bytes);
            return;
        }
    }
    FAIL() << "tag " << tag << " not in " << path;
}

// Every file left in a folder, the folder itself when it is one.
std::vector<fs::path> left_in(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
            files.push_back(entry.path());
    return files;
}

struct Fixture {
    test::TempDir dir;
    fs::path plot = dir / "plot.las";
    fs::path dtm = dir / "dtm.tif";
    fs::path ortho = dir / "ortho.tif";
    fs::path out = dir / "out"; // every output goes under here

    Fixture() {
        write_plot(plot, false);
        write_raster(dtm, 1, 200.0f);
        write_raster(ortho, 3, 20.0f);
        fs::create_directories(out);
    }
};

// One tool run against `input`: its command line, and the outputs it names
// (under the fixture's out folder).
struct ToolRun {
    const char* tool;
    std::function<std::vector<std::string>(const fs::path& input, const Fixture& f)> line;
};

const ToolRun kLasTools[] = {
    {"homogenize", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "h.las").string()};
     }},
    {"ground", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "g.las").string()};
     }},
    {"dtm", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "d.tif").string()};
     }},
    {"normalize", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "n.las").string()};
     }},
    {"terrain-pipeline", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output-dir", (f.out / "pipeline").string()};
     }},
    {"trees", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "t.las").string()};
     }},
    {"vegetation-classify", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "v.las").string()};
     }},
    {"chm", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "c.tif").string()};
     }},
    {"tiles", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output-dir", (f.out / "tiles").string()};
     }},
    {"merge", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--output", (f.out / "m.las").string()};
     }},
    {"colorize", [](const fs::path& in, const Fixture& f) {
         return std::vector<std::string>{"--input", in.string(), "--imagery", f.ortho.string(), "--output",
                                         (f.out / "rgb.las").string(), "--point-crs", "EPSG:32632"};
     }},
    {"build-lax", [](const fs::path& in, const Fixture&) {
         return std::vector<std::string>{"--input", in.string()};
     }},
    {"las-info", [](const fs::path& in, const Fixture&) { return std::vector<std::string>{"--input", in.string()}; }},
    {"las-rect-count", [](const fs::path& in, const Fixture&) {
         return std::vector<std::string>{"--input", in.string(), "--minx", "500000", "--miny", "6000000", "--maxx",
                                         "500010", "--maxy", "6000010"};
     }},
};

ProgramRun run_tool(const char* tool, std::vector<std::string> options, const Fixture& f) {
    std::vector<std::string> args = {"--tool", tool};
    args.insert(args.end(), options.begin(), options.end());
    return run_program(args, f.dir.path(), kTimeoutSeconds);
}

// A failure of the tool's own: no time-out, no crash, no escaped exception.
void expect_clear_failure(const ProgramRun& run, const std::string& message, const std::string& what) {
    EXPECT_FALSE(run.timed_out) << what;
    EXPECT_GT(run.code, 0) << what << "\n" << run.err;
    EXPECT_LT(run.code, 100) << what << "\n" << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << what << ": expected \"" << message << "\" in\n"
                                                         << run.err;
    EXPECT_EQ(run.err.find("FATAL"), std::string::npos) << what << "\n" << run.err;
}

TEST(BadInput, DamagedLasHeadersEndEveryToolWithTheField) {
    Fixture f;
    struct Patch {
        const char* what;
        std::size_t at;
        double value;
        const char* message;
    };
    const Patch patches[] = {
        {"x scale 0", 131, 0.0, "Damaged LAS header: the x scale factor is 0;"},
        {"y offset NaN", 163, std::numeric_limits<double>::quiet_NaN(), "Damaged LAS header: the y offset is nan;"},
        {"z scale absurd", 147, 1e300, "Damaged LAS header: the z scale factor is 1e+300;"},
        {"max x NaN", 179, std::numeric_limits<double>::quiet_NaN(),
         "Damaged LAS header: the bounding box max x is nan."},
    };
    const std::vector<char> good = file_bytes(f.plot);
    for (const Patch& p : patches) {
        std::vector<char> bytes = good;
        put(bytes, p.at, p.value);
        const fs::path bad = f.dir / "damaged.las";
        write_bytes(bad, bytes);
        for (const ToolRun& t : kLasTools) {
            const std::string what = std::string(t.tool) + ", " + p.what;
            // chm reads the header itself and names the file it could not read.
            expect_clear_failure(run_tool(t.tool, t.line(bad, f), f), p.message, what);
            EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << what;
            EXPECT_FALSE(fs::exists(f.dir / "damaged.lax")) << what;
        }
    }
}

TEST(BadInput, ARealSampleWithATooShortRecordLengthIsRefused) {
    TARVIK_REQUIRE_SHARED_FILE(sample, "MixedConifer.las");
    Fixture f;
    std::vector<char> bytes = file_bytes(sample);
    put<std::uint16_t>(bytes, 105, 34); // 28 + the 8 bytes of its Extra Bytes attribute make 36
    const fs::path bad = f.dir / "short_records.las";
    write_bytes(bad, bytes);
    for (const ToolRun& t : kLasTools) {
        expect_clear_failure(run_tool(t.tool, t.line(bad, f), f),
                             "Damaged LAS header: the point record length 34 is shorter than point data format 1 "
                             "(28 bytes) plus the 8 bytes its Extra Bytes descriptors declare.",
                             t.tool);
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << t.tool;
    }
}

TEST(BadInput, InputsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    Fixture f;
    const fs::path fifo_las = f.dir / "pipe.las";
    const fs::path fifo_tif = f.dir / "pipe.tif";
    ASSERT_EQ(::mkfifo(fifo_las.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(fifo_tif.c_str(), 0600), 0);
    for (const ToolRun& t : kLasTools) {
        // chm checks for an existing regular LAS/LAZ file with its own words.
        const std::string message = std::string(t.tool) == "chm" ? "--input must be an existing LAS/LAZ file"
                                                                 : "pipe.las is a FIFO, not a regular file.";
        expect_clear_failure(run_tool(t.tool, t.line(fifo_las, f), f), message, t.tool);
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << t.tool;
    }
    const std::vector<std::vector<std::string>> raster_runs = {
        {"hillshade", "--input", fifo_tif.string(), "--output", (f.out / "hs.tif").string()},
        {"slope", "--input", fifo_tif.string(), "--output", (f.out / "s.tif").string()},
        {"aspect", "--input", fifo_tif.string(), "--output", (f.out / "a.tif").string()},
        {"contours", "--input", fifo_tif.string(), "--output", (f.out / "c.geojson").string()},
        {"canopy-gap", "--input", fifo_tif.string(), "--output", (f.out / "gaps").string()},
        {"colorize", "--input", f.plot.string(), "--imagery", fifo_tif.string(), "--output",
         (f.out / "rgb.las").string(), "--point-crs", "EPSG:32632"},
    };
    for (const std::vector<std::string>& r : raster_runs) {
        expect_clear_failure(run_tool(r[0].c_str(), {r.begin() + 1, r.end()}, f),
                             "pipe.tif is a FIFO, not a regular file.", r[0]);
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << r[0];
    }
    EXPECT_EQ(fs::status(fifo_las).type(), fs::file_type::fifo);
}

// One square plot polygon over the fixture's plot, as a shapefile with its
// .shx, .dbf and .prj.
void write_plot_shapefile(const fs::path& path) {
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("ESRI Shapefile"), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32632);
    OGRLayerH layer = GDALDatasetCreateLayer(ds, "plots", srs, wkbPolygon, nullptr);
    OSRDestroySpatialReference(srs);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("id", OFTString);
    OGR_L_CreateField(layer, field, TRUE);
    OGR_Fld_Destroy(field);
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGR_F_SetFieldString(feature, 0, "p1");
    OGRGeometryH polygon = nullptr;
    char wkt[] = "POLYGON ((500005 6000005,500025 6000005,500025 6000025,500005 6000025,500005 6000005))";
    char* cursor = wkt;
    ASSERT_EQ(OGR_G_CreateFromWkt(&cursor, nullptr, &polygon), OGRERR_NONE);
    OGR_F_SetGeometryDirectly(feature, polygon);
    ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
    OGR_F_Destroy(feature);
    GDALClose(ds);
}

// Sidecars and companions are read like the inputs they belong to: one that
// is a FIFO never blocks a run, and no run replaces one.
TEST(BadInput, SidecarsAndCompanionsThatAreNotRegularFilesNeverBlock) {
    Fixture f;
    const fs::path tiles = f.dir / "tiles";
    fs::create_directories(tiles);
    fs::copy_file(f.plot, tiles / "a.las");
    const fs::path shapes = f.dir / "shapes";
    fs::create_directories(shapes);
    write_plot_shapefile(shapes / "plots.shp");
    for (const char* extension : {".shp", ".shx", ".dbf", ".prj"})
        ASSERT_TRUE(fs::exists(shapes / (std::string("plots") + extension))) << extension;

    struct Case {
        const char* what;
        fs::path fifo;                  // made a FIFO for the run (replacing a file there)
        const char* tool;
        std::vector<std::string> options;
        int code;                       // the exit code expected
        std::string message;            // expected on standard error
    };
    const std::string out = (f.out / "run").string();
    const Case cases[] = {
        {"the DTM of normalize", f.dir / "pipe_dtm.tif", "catalog-pipeline",
         {"--input-dir", tiles.string(), "--output-dir", out, "--products", "normalize", "--dtm-input",
          (f.dir / "pipe_dtm.tif").string()},
         1, "pipe_dtm.tif is a FIFO, not a regular file."},
        {"a sidecar of the DTM of normalize", f.dir / "dtm.tif.aux.xml", "catalog-pipeline",
         {"--input-dir", tiles.string(), "--output-dir", out, "--products", "normalize", "--dtm-input",
          f.dtm.string()},
         1, "dtm.tif.aux.xml beside the input " + f.dtm.string() + " is a FIFO, not a regular file."},
        {"the tile index of tiles", tiles / "a.tkx", "tiles",
         {"--input", (tiles / "a.las").string(), "--output-dir", out},
         0, "a.tkx is a FIFO, not a regular file; it is not replaced."},
        {"the tile index of catalog-pipeline", tiles / "a.tkx", "catalog-pipeline",
         {"--input-dir", tiles.string(), "--output-dir", out, "--products", "ground", "--build-index", "0"},
         0, "CATALOG_PIPELINE_OK"},
        {"the plot shapefile", shapes / "plots.shp", "plot-products",
         {"--input-dir", tiles.string(), "--output-dir", out, "--shape", (shapes / "plots.shp").string()},
         3, "plots.shp is a FIFO, not a regular file."},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char* companion : {"plots.shx", "plots.dbf", "plots.prj"})
        all.push_back({companion, shapes / companion, "plot-products",
                       {"--input-dir", tiles.string(), "--output-dir", out, "--shape", (shapes / "plots.shp").string()},
                       3, "is a FIFO, not a regular file."});
    for (const Case& c : all) {
        const fs::path saved = c.fifo.string() + ".saved";
        const bool had_file = fs::exists(c.fifo);
        if (had_file)
            fs::rename(c.fifo, saved);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0) << c.what;
        const ProgramRun run = run_tool(c.tool, c.options, f);
        EXPECT_FALSE(run.timed_out) << c.what;
        EXPECT_EQ(run.code, c.code) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": expected \"" << c.message << "\" in\n"
                                                             << run.err;
        EXPECT_EQ(fs::status(c.fifo).type(), fs::file_type::fifo) << c.what;
        fs::remove(c.fifo);
        if (had_file)
            fs::rename(saved, c.fifo);
        fs::remove_all(out);
    }
}

// A .lax name taken by something that is not a regular file is reported and
// left as it is, whatever build-lax is asked to do.
TEST(BadInput, BuildLaxNeverReplacesASidecarThatIsNotARegularFile) {
    Fixture f;
    const fs::path lax = f.dir / "plot.lax";
    struct Case {
        const char* kind;
        std::function<void()> make;
        fs::file_type type; // what stays under the name (the link itself for a link)
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(lax.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"folder", [&] { fs::create_directory(lax); }, fs::file_type::directory},
        {"symbolic link", [&] { fs::create_symlink(f.dir / "elsewhere.lax", lax); }, fs::file_type::symlink},
    };
    for (const Case& c : cases) {
        c.make();
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--input", f.plot.string()},
              std::vector<std::string>{"--input", f.plot.string(), "--force", "1"},
              std::vector<std::string>{"--input", f.plot.string(), "--validate-only", "1"}}) {
            const ProgramRun run = run_tool("build-lax", options, f);
            EXPECT_FALSE(run.timed_out) << c.kind;
            EXPECT_EQ(run.code, 1) << c.kind << "\n" << run.err;
            EXPECT_NE(run.out.find("failed=1"), std::string::npos) << c.kind << "\n" << run.out;
            EXPECT_EQ(fs::symlink_status(lax).type(), c.type) << c.kind;
        }
        fs::remove(lax);
    }
    EXPECT_FALSE(fs::exists(f.dir / "elsewhere.lax"));

    // A source that cannot be read fails validation even beside a valid index.
    const fs::path source = f.dir / "source.las";
    fs::copy_file(f.plot, source);
    ASSERT_EQ(run_tool("build-lax", {"--input", source.string()}, f).code, 0);
    ASSERT_TRUE(fs::exists(f.dir / "source.lax"));
    fs::remove(source);
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    const ProgramRun run = run_tool("build-lax", {"--input", source.string(), "--validate-only", "1"}, f);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.out.find("failed=1"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("source.las is a FIFO, not a regular file."), std::string::npos) << run.err;
}

TEST(BadInput, OutputsThatAreNotRegularFilesAreNeverReplaced) {
    Fixture f;
    // One named output per writer; the rule: such a target is refused, never
    // written into and never replaced by the finished file.
    const fs::path classified = f.dir / "classified.las";
    fs::copy_file(f.plot, classified);
    struct Writer {
        const char* tool;
        const char* name;
        std::vector<std::string> options;
    };
    const Writer writers[] = {
        {"ground", "g.las", {"--input", f.plot.string()}},
        {"normalize", "n.las", {"--input", classified.string()}},
        {"homogenize", "h.las", {"--input", f.plot.string()}},
        {"trees", "t.las", {"--input", f.plot.string()}},
        {"vegetation-classify", "v.las", {"--input", f.plot.string()}},
        {"colorize", "rgb.las",
         {"--input", f.plot.string(), "--imagery", f.ortho.string(), "--point-crs", "EPSG:32632"}},
        {"merge", "m.las", {"--input", f.plot.string()}},
        {"dtm", "d.tif", {"--input", classified.string()}},
        {"chm", "c.tif", {"--input", f.plot.string()}},
        {"hillshade", "hs.tif", {"--input", f.dtm.string()}},
        {"slope", "s.tif", {"--input", f.dtm.string()}},
        {"contours", "c.geojson", {"--input", f.dtm.string()}},
    };
    for (const Writer& w : writers) {
        const fs::path target = f.out / w.name;
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        std::vector<std::string> options = w.options;
        options.insert(options.end(), {"--output", target.string()});
        expect_clear_failure(run_tool(w.tool, options, f), "is a FIFO, not a regular file; it is not replaced.",
                             w.tool);
        EXPECT_EQ(fs::status(target).type(), fs::file_type::fifo) << w.tool;
        // Nothing beside the refused output either (chm's manifest of the
        // rasters it wrote included: it wrote none).
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{target}) << w.tool;
        fs::remove(target);
    }
}

// An output that cannot be written (its folder would have to be a regular
// file, or a folder stands where the file goes) fails the run with a message
// that names it, and no success line is printed, whatever the tool had
// already finished.
TEST(BadInput, OutputsThatCannotBeWrittenFailTheRunAndAreNamed) {
    Fixture f;
    const fs::path classified = f.dir / "classified.las";
    fs::copy_file(f.plot, classified);
    const fs::path blocker = f.dir / "blocker"; // a regular file where a folder is needed
    test::write_text_file(blocker, "not a folder\n");
    const fs::path catalog = f.dir / "catalog"; // one classified tile
    fs::create_directories(catalog);
    fs::copy_file(f.plot, catalog / "plot.las");
    const fs::path run_folder = f.dir / "catalog_run";

    struct Case {
        const char* what;
        const char* tool;
        std::vector<std::string> options;
        std::string named;        // what the message must name
        const char* success;      // the line a successful run prints
        fs::path folder_in_place; // made a folder before the run, when set
    };
    const auto under_blocker = [&](const char* name) { return (blocker / name).string(); };
    const std::vector<std::string> catalog_line = {"--input-dir", catalog.string(), "--output-dir",
                                                   run_folder.string(), "--ground-method", "existing",
                                                   "--products", "dtm"};
    auto catalog_case = [&](std::vector<std::string> extra) {
        std::vector<std::string> line = catalog_line;
        line.insert(line.end(), extra.begin(), extra.end());
        return line;
    };
    const Case cases[] = {
        {"dtm", "dtm", {"--input", classified.string(), "--output", under_blocker("d.tif")}, "d.tif", "DTM_TIMING"},
        {"hillshade", "hillshade", {"--input", f.dtm.string(), "--output", under_blocker("hs.tif")}, "hs.tif",
         "Hillshade:"},
        {"slope", "slope", {"--input", f.dtm.string(), "--output", under_blocker("s.tif")}, "s.tif", "slope:"},
        {"contours", "contours", {"--input", f.dtm.string(), "--output", under_blocker("c.geojson")}, "c.geojson",
         "Contour segments:"},
        {"canopy-gap", "canopy-gap", {"--input", f.dtm.string(), "--output", under_blocker("gaps")}, "gaps",
         "gaps="},
        {"merge", "merge", {"--input", f.plot.string(), "--output", under_blocker("m.las")}, "m.las", "MERGE_OK"},
        {"tiles", "tiles", {"--input", f.plot.string(), "--output-dir", under_blocker("tiles")}, "tiles",
         "TILES_OK"},
        {"homogenize", "homogenize", {"--input", f.plot.string(), "--output", under_blocker("h.las")}, "h.las",
         "HOMOGENIZE_OK"},
        {"colorize", "colorize",
         {"--input", f.plot.string(), "--imagery", f.ortho.string(), "--point-crs", "EPSG:32632", "--output",
          under_blocker("rgb.las")},
         "rgb.las", "COLORIZE_OK"},
        {"vegetation-classify", "vegetation-classify", {"--input", f.plot.string(), "--output", under_blocker("v.las")},
         "v.las", "Complete."},
        {"trees metrics", "trees",
         {"--input", f.plot.string(), "--output", (f.out / "t.las").string(), "--metrics-csv",
          under_blocker("trees.csv")},
         "trees.csv", "Complete."},
        {"trees crowns", "trees",
         {"--input", f.plot.string(), "--output", (f.out / "t.las").string(), "--crowns-geojson",
          under_blocker("crowns.geojson")},
         "crowns.geojson", "Complete."},
        {"terrain-pipeline", "terrain-pipeline", {"--input", classified.string(), "--output-dir", under_blocker("tp")},
         "tp", "Shared terrain nodes:"},
        {"catalog-pipeline manifest", "catalog-pipeline", catalog_line,
         (run_folder / "catalog_pipeline_manifest.csv").string(), "CATALOG_PIPELINE_OK",
         run_folder / "catalog_pipeline_manifest.csv"},
        {"catalog-pipeline report", "catalog-pipeline", catalog_case({"--report", "html"}),
         (run_folder / "tarvikflow_and_catalog_processing_report.html").string(), "CATALOG_PIPELINE_OK",
         run_folder / "tarvikflow_and_catalog_processing_report.html"},
        {"area-metrics manifest", "area-metrics",
         {"--input-dir", catalog.string(), "--output-dir", run_folder.string(), "--chm-resolution", "1",
          "--grid-resolution", "5"},
         (run_folder / "area_metrics_manifest.csv").string(), "AREA_METRICS_OK",
         run_folder / "area_metrics_manifest.csv"},
        {"area-metrics report", "area-metrics",
         {"--input-dir", catalog.string(), "--output-dir", run_folder.string(), "--chm-resolution", "1",
          "--grid-resolution", "5", "--report", "html"},
         (run_folder / "tarvikflow_and_catalog_processing_report.html").string(), "AREA_METRICS_OK",
         run_folder / "tarvikflow_and_catalog_processing_report.html"},
        {"catalog-pipeline kept DTM tile", "catalog-pipeline", catalog_case({"--keep-dtm-tiles", "1"}),
         (run_folder / "dtm_tiles" / "plot_DTM.tif").string(), "CATALOG_PIPELINE_OK",
         run_folder / "dtm_tiles" / "plot_DTM.tif"},
    };
    for (const Case& c : cases) {
        fs::remove_all(run_folder);
        if (!c.folder_in_place.empty())
            fs::create_directories(c.folder_in_place / "keep");
        const ProgramRun run = run_tool(c.tool, c.options, f);
        expect_clear_failure(run, c.named, c.what);
        EXPECT_EQ(run.out.find(c.success), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_EQ(run.err.find(c.success), std::string::npos) << c.what << "\n" << run.err;
        EXPECT_TRUE(fs::is_regular_file(blocker)) << c.what;
        if (!c.folder_in_place.empty())
            EXPECT_TRUE(fs::is_directory(c.folder_in_place / "keep")) << c.what;
        fs::remove_all(f.out);
        fs::create_directories(f.out);
    }
}

TEST(BadInput, DamagedRastersAreRefusedBeforeTheyAreRead) {
    Fixture f;
    // 65535 samples per pixel: one tile of one band would decode 16 GiB.
    const fs::path bands = f.dir / "bands.tif";
    fs::copy_file(f.dtm, bands);
    patch_tiff_tag(bands, 277, [](std::vector<char>& bytes, std::size_t entry) {
        put<std::uint16_t>(bytes, entry + 8, 65535);
    });
    // Pixel sizes of 0 (GDAL then reports no geotransform) and of NaN.
    const auto pixel_size = [&](const fs::path& source, const fs::path& target, double value) {
        fs::copy_file(source, target);
        patch_tiff_tag(target, 33550, [&](std::vector<char>& bytes, std::size_t entry) {
            std::uint32_t at = 0;
            std::memcpy(&at, bytes.data() + entry + 8, 4);
            put(bytes, at, value);
        });
    };
    pixel_size(f.dtm, f.dir / "zero.tif", 0.0);
    pixel_size(f.dtm, f.dir / "nan.tif", std::numeric_limits<double>::quiet_NaN());
    pixel_size(f.ortho, f.dir / "image_nan.tif", std::numeric_limits<double>::quiet_NaN());

    struct Case {
        std::vector<std::string> line;
        const char* message;
    };
    std::vector<Case> cases;
    const char* const kBandsMessage = "declares 65535 bands in blocks of";
    for (const char* tool : {"hillshade", "slope", "aspect", "contours"}) {
        const std::string output = (f.out / (std::string(tool) + (std::string(tool) == "contours" ? ".geojson" : ".tif")))
                                       .string();
        cases.push_back({{tool, "--input", bands.string(), "--output", output}, kBandsMessage});
        for (const char* raster : {"zero.tif", "nan.tif"})
            cases.push_back({{tool, "--input", (f.dir / raster).string(), "--output", output},
                             "Input DTM must be a north-up georeferenced raster."});
    }
    cases.push_back({{"canopy-gap", "--input", bands.string(), "--output", (f.out / "gaps").string()}, kBandsMessage});
    for (const char* raster : {"zero.tif", "nan.tif"})
        cases.push_back({{"canopy-gap", "--input", (f.dir / raster).string(), "--output", (f.out / "gaps").string()},
                         "CHM must be a north-up georeferenced raster"});
    // A one-band image serves as red, green and blue.
    cases.push_back({{"colorize", "--input", f.plot.string(), "--imagery", bands.string(), "--output",
                      (f.out / "rgb.las").string(), "--point-crs", "EPSG:32632", "--bands", "1,1,1"},
                     kBandsMessage});
    cases.push_back({{"colorize", "--input", f.plot.string(), "--imagery", (f.dir / "image_nan.tif").string(),
                      "--output", (f.out / "rgb.las").string(), "--point-crs", "EPSG:32632"},
                     "The imagery raster has invalid dimensions or no geotransform."});
    for (const Case& c : cases) {
        const std::string what = c.line[0] + " " + c.line[2];
        expect_clear_failure(run_tool(c.line[0].c_str(), {c.line.begin() + 1, c.line.end()}, f), c.message, what);
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << what;
    }
}

TEST(BadInput, RunsThatFailHalfWayLeaveNothingUnderTheOutputName) {
    Fixture f;
    // A LAZ whose compressed points break in the middle: the first points
    // decode, then the chunk fails.
    const fs::path laz = f.dir / "broken.laz";
    write_plot(laz, true);
    std::vector<char> bytes = file_bytes(laz);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000 && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(0xFF);
    write_bytes(laz, bytes);

    const struct {
        const char* tool;
        std::vector<std::string> options;
    } runs[] = {
        {"homogenize", {"--input", laz.string(), "--output", (f.out / "h.laz").string()}},
        {"colorize",
         {"--input", laz.string(), "--imagery", f.ortho.string(), "--output", (f.out / "rgb.laz").string(),
          "--point-crs", "EPSG:32632"}},
        {"merge", {"--input", f.plot.string() + "," + laz.string(), "--output", (f.out / "m.laz").string()}},
        {"vegetation-classify", {"--input", laz.string(), "--output", (f.out / "v.laz").string()}},
        {"ground", {"--input", laz.string(), "--output", (f.out / "g.laz").string()}},
        {"normalize", {"--input", laz.string(), "--output", (f.out / "n.laz").string()}},
    };
    for (const auto& r : runs) {
        expect_clear_failure(run_tool(r.tool, r.options, f), "ERROR", r.tool);
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << r.tool;
    }
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// chm plans its rasters from the headers: a count no chunk table backs, or a
// bounding box far wider than the points (one flipped byte), ends the run
// with the cause before any raster is made.
TEST(BadInput, ChmHoldsHeaderCountsAndBoundsAgainstThePoints) {
    Fixture f;
    const fs::path laz = f.dir / "plot.laz";
    write_plot(laz, true);
    struct Case {
        const char* what;
        fs::path source;
        std::size_t at;
        std::uint64_t bits; // written as the field's own type below
        bool is_double;
        const char* message;
        int code;
    };
    double far_south = 0.0;
    std::memcpy(&far_south, file_bytes(f.plot).data() + 203, 8);
    far_south -= 5.0e6;
    std::uint64_t far_south_bits = 0;
    std::memcpy(&far_south_bits, &far_south, 8);
    std::vector<Case> cases = {
        {"min y 5000 km south", f.plot, 203, far_south_bits, true, "the header is damaged", 3},
        {"legacy count beyond the chunk table", laz, 107, 0xFFFFFFF0u, false, "The LAZ chunk table holds", 3},
    };
    const fs::path copc = test::shared_data_file("1.2-with-color.copc.laz");
    if (!copc.empty()) {
        cases.push_back({"64-bit count 2^40", copc, 247, std::uint64_t{1} << 40, true, "The LAZ chunk table holds", 3});
        cases.push_back({"64-bit count 2^63-1", copc, 247, (std::uint64_t{1} << 63) - 1, true,
                         "The LAZ chunk table holds", 3});
    }
    for (const Case& c : cases) {
        std::vector<char> bytes = file_bytes(c.source);
        if (c.is_double)
            put(bytes, c.at, c.bits);
        else
            put(bytes, c.at, static_cast<std::uint32_t>(c.bits));
        const fs::path bad = f.dir / ("damaged" + c.source.extension().string());
        write_bytes(bad, bytes);
        const ProgramRun run = run_tool("chm", {"--input", bad.string(), "--output", (f.out / "c.tif").string()}, f);
        expect_clear_failure(run, c.message, c.what);
        EXPECT_EQ(run.code, c.code) << c.what;
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << c.what;
    }
}

// Rasters whose blocks GDAL would hand back blank without an error: a block
// table shorter than the declared width, a file cut short, and a pixel size
// that places the raster nowhere.
TEST(BadInput, RastersWithMissingBlocksOrNoPlaceAreRefused) {
    Fixture f;
    const fs::path wide = f.dir / "wide.tif";
    fs::copy_file(f.dtm, wide);
    patch_tiff_tag(wide, 256, [](std::vector<char>& bytes, std::size_t entry) {
        std::uint16_t type = 0;
        std::memcpy(&type, bytes.data() + entry + 2, 2);
        if (type == 3)
            put<std::uint16_t>(bytes, entry + 8, 65535);
        else
            put<std::uint32_t>(bytes, entry + 8, 65535);
    });
    const fs::path huge = f.dir / "huge.tif";
    fs::copy_file(f.dtm, huge);
    patch_tiff_tag(huge, 33550, [](std::vector<char>& bytes, std::size_t entry) {
        std::uint32_t at = 0;
        std::memcpy(&at, bytes.data() + entry + 8, 4);
        put(bytes, at, 1e308);
    });
    const auto cut_in_half = [&](const fs::path& source, const fs::path& target) {
        std::vector<char> bytes = file_bytes(source);
        bytes.resize(bytes.size() / 2);
        write_bytes(target, bytes);
    };
    cut_in_half(f.dtm, f.dir / "cut.tif");
    cut_in_half(f.ortho, f.dir / "cut_ortho.tif");

    struct Case {
        std::vector<std::string> line;
        const char* message;
        int code;
    };
    std::vector<Case> cases;
    const std::string gaps = (f.out / "gaps").string();
    for (const char* tool : {"hillshade", "slope"}) {
        const std::string output = (f.out / (std::string(tool) + ".tif")).string();
        cases.push_back({{tool, "--input", wide.string(), "--output", output}, "does not store block", 1});
        cases.push_back({{tool, "--input", (f.dir / "cut.tif").string(), "--output", output},
                         "past the end of the file: the file is truncated.", 1});
        cases.push_back({{tool, "--input", huge.string(), "--output", output}, "not coordinates of any map", 1});
    }
    cases.push_back({{"canopy-gap", "--input", wide.string(), "--output", gaps}, "does not store block", 3});
    cases.push_back({{"canopy-gap", "--input", (f.dir / "cut.tif").string(), "--output", gaps},
                     "past the end of the file", 3});
    cases.push_back({{"colorize", "--input", f.plot.string(), "--imagery", (f.dir / "cut_ortho.tif").string(),
                      "--output", (f.out / "rgb.las").string(), "--point-crs", "EPSG:32632", "--bands", "1,1,1"},
                     "past the end of the file", 3});
    for (const Case& c : cases) {
        const std::string what = c.line[0] + " " + c.line[2];
        const ProgramRun run = run_tool(c.line[0].c_str(), {c.line.begin() + 1, c.line.end()}, f);
        expect_clear_failure(run, c.message, what);
        EXPECT_EQ(run.code, c.code) << what;
        EXPECT_EQ(left_in(f.out), std::vector<fs::path>{}) << what;
    }
}

} // namespace
} // namespace tarvik
