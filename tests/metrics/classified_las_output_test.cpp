#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <array>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/classified_las_output.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/point_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint16_t kExtraBytes = 4;

las::LasHeader make_header(std::uint8_t format) {
    las::LasHeader h;
    h.version_minor = las::minimum_minor_version(format) > 2 ? las::minimum_minor_version(format) : 2;
    h.point_data_format = format;
    h.point_data_record_length = static_cast<std::uint16_t>(las::point_format_size(format) + kExtraBytes);
    h.offset_x = 500000.0;
    h.offset_y = 6000000.0;
    h.offset_z = 0.0;
    return h;
}

// Three points with every attribute set; classes 1, 1 and 3.
std::vector<las::LasPoint> make_points(std::uint8_t format) {
    std::vector<las::LasPoint> points;
    for (int i = 0; i < 3; ++i) {
        las::LasPoint p;
        p.x = 1000 + 150 * i;
        p.y = 2000 + 70 * i;
        p.z = 30000 + 11 * i;
        p.intensity = static_cast<std::uint16_t>(300 + i);
        p.return_number = 1;
        p.number_of_returns = 2;
        p.classification = i == 2 ? 3 : 1;
        p.synthetic_flag = 1;
        p.scan_direction_flag = 1;
        p.user_data = 42;
        p.point_source_id = 17;
        p.scan_angle_rank = -5;
        p.gps_time = 12345.5 + i;
        p.rgb = {1000, 2000, 3000, 4000};
        p.extra_bytes = {1, 2, 3, static_cast<std::uint8_t>(i)};
        if (format >= 6) {
            p.extended_point_type = 1;
            p.extended_return_number = 1;
            p.extended_number_of_returns = 2;
            p.extended_classification = p.classification;
            p.extended_classification_flags = las::kExtendedFlagSynthetic | las::kExtendedFlagOverlap;
            p.extended_scanner_channel = 2;
            p.extended_scan_angle = -800;
        }
        points.push_back(p);
    }
    return points;
}

void write_las(const fs::path& path, std::uint8_t format, bool compress, const las::LasHeader* custom = nullptr) {
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(custom != nullptr ? *custom : make_header(format))) << writer.get_error();
    ASSERT_TRUE(writer.open_writer(path, compress)) << writer.get_error();
    for (const las::LasPoint& p : make_points(format)) {
        writer.set_point(p);
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

struct FileRecords {
    las::LasHeader header;
    bool compressed = false;
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<las::LasPoint> points;
};

FileRecords read_las(const fs::path& path) {
    FileRecords out;
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path, &out.compressed)) << reader.get_error();
    out.header = reader.header();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        EXPECT_TRUE(reader.read_point()) << reader.get_error();
        out.records.push_back(reader.record());
        out.points.push_back(reader.point());
    }
    return out;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every record byte but the class bits must be the source's.
void expect_same_but_class(const FileRecords& a, const FileRecords& b) {
    ASSERT_EQ(a.records.size(), b.records.size());
    const bool extended = las::is_extended_point_format(a.header.point_data_format);
    for (std::size_t i = 0; i < a.records.size(); ++i) {
        std::vector<std::uint8_t> x = a.records[i], y = b.records[i];
        ASSERT_EQ(x.size(), y.size());
        if (extended) {
            x[16] = y[16] = 0;
        } else {
            x[15] &= 0xE0;
            y[15] &= 0xE0;
        }
        EXPECT_EQ(x, y) << "record " << i;
    }
}

// The class map of a cloud loaded from `sources` with `transform`, every point
// getting `cls`.
PointClassMap classes_of(const std::vector<fs::path>& sources, const PointCloudLoadTransform& transform,
                         std::uint8_t cls, std::size_t skip_last = 0) {
    PointClassMap map;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        PointCloud cloud;
        std::string error;
        EXPECT_TRUE(cloud.load(sources[s], std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
        const std::size_t n = cloud.points.size() - std::min(skip_last, cloud.points.size());
        for (std::size_t i = 0; i < n; ++i) {
            Point p = cloud.points[i];
            p.source_index = static_cast<std::uint32_t>(s);
            map.emplace(pointIdentityKey(p), cls);
        }
    }
    return map;
}

PointCloudLoadTransform shifted() {
    PointCloudLoadTransform t;
    t.shift_x = -500010.0;
    t.shift_y = -6000020.0;
    t.shift_z = -300.0;
    t.scale = 1.0;
    return t;
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ClassifiedLasOutput, CopiesAreNumberedCompressedAndClassified) {
    TempDir dir;
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    const std::vector<fs::path> sources = {dir / "one" / "tile_a.las", dir / "two" / "tile_b.las"};
    write_las(sources[0], 3, false);
    write_las(sources[1], 3, false);
    const fs::path out = dir / "out" / "nested";
    // The last point of each source is outside the loaded subset.
    const std::vector<fs::path> written =
        write_classified_las(sources, out, shifted(), classes_of(sources, shifted(), 6, 1), {}, false);
    ASSERT_EQ(written, (std::vector<fs::path>{out / "1_tile_a_classified.laz", out / "2_tile_b_classified.laz"}));
    for (std::size_t s = 0; s < sources.size(); ++s) {
        EXPECT_EQ(file_bytes(written[s]).substr(0, 4), "LASF");
        const FileRecords copy = read_las(written[s]);
        EXPECT_TRUE(copy.compressed);
        EXPECT_NE(las::find_vlr(copy.header, "laszip encoded", 22204), nullptr);
        const FileRecords source = read_las(sources[s]);
        expect_same_but_class(source, copy);
        ASSERT_EQ(copy.points.size(), 3u);
        EXPECT_EQ(copy.points[0].classification, 6);
        EXPECT_EQ(copy.points[1].classification, 6);
        EXPECT_EQ(copy.points[2].classification, 3); // not in the map
        // The untouched members of the format-3 point.
        EXPECT_EQ(copy.points[0].synthetic_flag, 1);
        EXPECT_EQ(copy.points[0].gps_time, 12345.5);
        EXPECT_EQ(copy.points[0].rgb, (std::array<std::uint16_t, 4>{1000, 2000, 3000, 0}));
        EXPECT_EQ(copy.points[0].number_of_returns, 2);
        EXPECT_EQ(copy.points[0].user_data, 42);
        EXPECT_EQ(copy.points[0].point_source_id, 17);
        EXPECT_EQ(copy.points[0].extra_bytes, (std::vector<std::uint8_t>{1, 2, 3, 0}));
    }
}

TEST(ClassifiedLasOutput, SourcesOfOneNameAndTheirOwnIndex) {
    TempDir dir;
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "y");
    const std::vector<fs::path> sources = {dir / "x" / "a.laz", dir / "y" / "a.laz"};
    write_las(sources[0], 1, true);
    write_las(sources[1], 1, true);
    // Both files hold the same coordinates; only the second source's points are in the map.
    PointClassMap map = classes_of({sources[1]}, shifted(), 5);
    PointClassMap second;
    for (const auto& [key, cls] : map) {
        PointIdentityKey k = key;
        k.source_index = 1;
        second.emplace(k, cls);
    }
    const std::vector<fs::path> written = write_classified_las(sources, dir / "out", shifted(), second, {}, false);
    ASSERT_EQ(written, (std::vector<fs::path>{dir / "out" / "1_a_classified.laz", dir / "out" / "2_a_classified.laz"}));
    EXPECT_EQ(read_las(written[0]).points[0].classification, 1);
    EXPECT_EQ(read_las(written[1]).points[0].classification, 5);
}

TEST(ClassifiedLasOutput, ExtendedFormatsCarryTheClassInBothFields) {
    for (const std::uint8_t format : {std::uint8_t{6}, std::uint8_t{7}, std::uint8_t{8}}) {
        for (const bool compress : {false, true}) {
            TempDir dir;
            const fs::path source = dir / (compress ? "f.laz" : "f.las");
            write_las(source, format, compress);
            for (const std::uint8_t cls : {std::uint8_t{6}, std::uint8_t{40}}) {
                const fs::path out = dir / ("out" + std::to_string(cls));
                const std::vector<fs::path> written =
                    write_classified_las({source}, out, shifted(), classes_of({source}, shifted(), cls), {}, false);
                const FileRecords copy = read_las(written[0]);
                expect_same_but_class(read_las(source), copy);
                for (const las::LasPoint& p : copy.points) {
                    EXPECT_EQ(p.extended_classification, cls) << int(format);
                    if (cls < 32)
                        EXPECT_EQ(p.classification, cls) << int(format);
                    EXPECT_EQ(p.extended_classification_flags,
                              las::kExtendedFlagSynthetic | las::kExtendedFlagOverlap);
                }
            }
        }
    }
}

TEST(ClassifiedLasOutput, LegacyFormatsKeepOnlyTheLowFiveBits) {
    TempDir dir;
    const fs::path source = dir / "f.las";
    write_las(source, 1, false);
    const std::vector<fs::path> written =
        write_classified_las({source}, dir / "out", shifted(), classes_of({source}, shifted(), 40), {}, false);
    for (const las::LasPoint& p : read_las(written[0]).points) {
        EXPECT_EQ(p.classification, 40 & 31);
        EXPECT_EQ(p.synthetic_flag, 1);
    }
}

TEST(ClassifiedLasOutput, ExistingOutputsBlockTheExport) {
    TempDir dir;
    const fs::path source = dir / "s.laz";
    write_las(source, 1, true);
    const PointClassMap map = classes_of({source}, shifted(), 5);
    const fs::path out = dir / "out";
    const std::vector<fs::path> first = write_classified_las({source}, out, shifted(), map, {}, false);
    const std::string before = file_bytes(first[0]);
    EXPECT_EQ(error_of([&] { write_classified_las({source}, out, shifted(), map, {}, false); }),
              "Classification output already exists; choose a new output directory");
    EXPECT_EQ(file_bytes(first[0]), before);

    // A leftover temporary blocks its source in both modes.
    const fs::path out2 = dir / "out2";
    fs::create_directories(out2);
    const fs::path copy_partial = classification_partial_path(out2 / "1_s_classified.laz");
    test::write_text_file(copy_partial, "partial");
    EXPECT_EQ(error_of([&] { write_classified_las({source}, out2, shifted(), map, {}, false); }),
              "A partial classification output already exists");
    const fs::path replace_partial = classification_partial_path(source);
    test::write_text_file(replace_partial, "partial");
    const std::string source_bytes = file_bytes(source);
    EXPECT_EQ(error_of([&] { write_classified_las({source}, {}, shifted(), map, {}, true); }),
              "A partial classification output already exists");
    EXPECT_EQ(file_bytes(source), source_bytes);
    EXPECT_FALSE(fs::exists(classification_backup_path(source)));
}

TEST(ClassifiedLasOutput, ReplaceKeepsTheFormatAndOneBackup) {
    struct Case {
        const char* name;
        bool compressed;
    };
    for (const Case c : {Case{"tile.las", false}, Case{"tile.LAS", false}, Case{"tile.laz", true}}) {
        TempDir dir;
        const fs::path source = dir / c.name;
        write_las(source, 3, c.compressed);
        const std::string original = file_bytes(source);
        const FileRecords before = read_las(source);
        const PointClassMap map = classes_of({source}, shifted(), 6);
        const std::vector<fs::path> written = write_classified_las({source}, dir / "unused", shifted(), map, {}, true);
        ASSERT_EQ(written, std::vector<fs::path>{source}) << c.name;
        EXPECT_FALSE(fs::exists(dir / "unused"));
        EXPECT_EQ(file_bytes(classification_backup_path(source)), original) << c.name;
        const FileRecords after = read_las(source);
        EXPECT_EQ(after.compressed, c.compressed) << c.name;
        expect_same_but_class(before, after);
        EXPECT_EQ(after.points[2].classification, 6);

        const std::string replaced = file_bytes(source);
        EXPECT_EQ(error_of([&] { write_classified_las({source}, {}, shifted(), map, {}, true); }),
                  "A classification backup already exists. Move or rename that backup before overwriting again.");
        EXPECT_EQ(file_bytes(source), replaced);
        EXPECT_EQ(file_bytes(classification_backup_path(source)), original);
    }
}

TEST(ClassifiedLasOutput, UnsupportedSourcesAreRefusedUnchanged) {
    TempDir dir;
    const fs::path waveform = dir / "wave.las";
    write_las(waveform, 4, false);
    const fs::path with_evlr = dir / "evlr.las";
    {
        las::LasHeader h = make_header(6);
        h.evlrs.push_back(las::LasEvlr{0, "someone", 7, "extended", {1, 2, 3}});
        write_las(with_evlr, 6, false, &h);
    }
    const fs::path copc = dir / "copc_like.laz";
    {
        las::LasHeader h = make_header(6);
        h.vlrs.push_back(las::LasVlr{0, "copc", 7, "an octree", {0}});
        write_las(copc, 6, true, &h);
    }
    const fs::path missing = dir / "missing.laz";
    const fs::path not_las = dir / "text.las";
    test::write_text_file(not_las, "this is not a point cloud, just some text that is long enough");
    const std::string waveform_message =
        "Classification export currently requires non-waveform LAS/LAZ without EVLRs; original file remains unchanged";
    struct Case {
        fs::path source;
        std::string message;
    };
    const Case cases[] = {
        {waveform, waveform_message},
        {with_evlr, waveform_message},
        {copc, "COPC classification export is not supported; use ordinary LAS/LAZ"},
        {missing, "Cannot open classification source"},
        {not_las, "Cannot read LAS header"},
    };
    for (const Case& c : cases) {
        const std::string before = fs::exists(c.source) ? file_bytes(c.source) : "";
        for (const bool replace : {false, true}) {
            const fs::path out = dir / ("out_" + c.source.stem().string());
            EXPECT_EQ(error_of([&] { write_classified_las({c.source}, out, {}, {}, {}, replace); }), c.message)
                << c.source;
            EXPECT_FALSE(fs::exists(classification_partial_path(replace ? c.source : out / "1_x")));
            EXPECT_FALSE(fs::exists(classification_backup_path(c.source)));
            if (!before.empty())
                EXPECT_EQ(file_bytes(c.source), before);
            if (!replace)
                EXPECT_TRUE(fs::is_empty(out)) << c.source;
        }
    }
}

TEST(ClassifiedLasOutput, ProgressRunsAcrossTheSourcesInOrder) {
    TempDir dir;
    std::vector<fs::path> sources;
    for (const char* name : {"a.laz", "b.laz", "c.laz"}) {
        sources.push_back(dir / name);
        write_las(sources.back(), 1, true);
    }
    std::vector<int> percents;
    write_classified_las(sources, dir / "out", shifted(), {}, [&](int p, const std::string& message) {
        EXPECT_EQ(message, "Writing classified LAS/LAZ with original attributes");
        percents.push_back(p);
    }, false);
    EXPECT_EQ(percents, (std::vector<int>{0, 33, 66}));
}

TEST(ClassifiedLasOutput, IdentityKeysTreatSignedZeroAsOne) {
    EXPECT_EQ(point_identity_key(-0.0f, 1.0f, 2.0f, 3), point_identity_key(0.0f, 1.0f, 2.0f, 3));
    EXPECT_FALSE(point_identity_key(1.0f, 1.0f, 2.0f, 3) == point_identity_key(1.0f, 1.0f, 2.0f, 4));
    std::vector<Point> points(2);
    points[0].x = points[1].x = 4.0f;
    const PointClassMap map = make_point_class_map(points, {5, 6});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second, 5); // the first inserted class stays
}

} // namespace
} // namespace tarvik
