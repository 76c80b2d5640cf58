#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/parallel_block_reader.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud_test_files.h"
#include "runtime/worker_pool.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::numbered_points;
using test::TempDir;
using test::TestLasSpec;
using test::write_test_las;

// The reservoir of the loader, written out plainly: which file indices a
// load of n points with the limit k keeps, slot by slot.
std::vector<std::size_t> reference_reservoir(std::size_t n, std::size_t k) {
    std::mt19937_64 g(0x4D4F525448414E45ull); // "MORTHANE"
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
        if (slots.size() < k) {
            slots.push_back(i);
            continue;
        }
        const unsigned __int128 range = i + 1;
        unsigned __int128 m = static_cast<unsigned __int128>(g()) * range;
        while (static_cast<std::uint64_t>(m) < (static_cast<unsigned __int128>(1) << 64) % range)
            m = static_cast<unsigned __int128>(g()) * range;
        const std::size_t j = static_cast<std::size_t>(m >> 64);
        if (j < k)
            slots[j] = i;
    }
    return slots;
}

TEST(LasLoading, ThinningKeepsTheSameReproducibleSample) {
    TempDir dir;
    const auto path = dir / "ten.las";
    write_test_las(path, {}, numbered_points(10));

    PointCloud first, second;
    std::string error;
    ASSERT_TRUE(first.load(path, 4, {}, error)) << error;
    ASSERT_TRUE(second.load(path, 4, {}, error)) << error;
    ASSERT_EQ(first.points.size(), 4u);
    EXPECT_EQ(first.point_total, 10u);
    const std::vector<std::size_t> expected = reference_reservoir(10, 4);
    for (std::size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(first.points[s].intensity, expected[s]) << s;
        EXPECT_EQ(second.points[s].intensity, first.points[s].intensity);
        EXPECT_FLOAT_EQ(first.points[s].x, 0.01f * static_cast<float>(expected[s]));
    }

    PointCloud one;
    ASSERT_TRUE(one.load(path, 0, {}, error)) << error;
    EXPECT_EQ(one.points.size(), 1u);

    PointCloud all;
    ASSERT_TRUE(all.load(path, 10, {}, error)) << error;
    ASSERT_EQ(all.points.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(all.points[i].intensity, i);
        EXPECT_EQ(all.points[i].source_index, 0u);
    }
    EXPECT_EQ(all.source_paths, std::vector<std::filesystem::path>{path});
    EXPECT_EQ(all.primary_path, path);
}

TEST(LasLoading, TransformMovesPointsIntoTheLocalFrame) {
    TempDir dir;
    const auto path = dir / "frame.las";
    TestLasSpec spec;
    spec.offset_x = 1000.0;
    write_test_las(path, spec, numbered_points(3));

    const double bad_scales[] = {0.0, std::nan(""), INFINITY, 1e-16};
    for (double scale : bad_scales) {
        PointCloudLoadTransform t;
        t.scale = scale;
        PointCloud cloud;
        std::string error;
        ASSERT_TRUE(cloud.load(path, 100, t, error)) << error;
        EXPECT_EQ(cloud.transform.scale, 1.0) << scale;
        EXPECT_FLOAT_EQ(cloud.points[2].x, 1000.02f);
    }

    PointCloudLoadTransform t;
    t.scale = 2.0;
    t.shift_x = -1000.0;
    t.shift_z = 5.0;
    PointCloud cloud;
    std::string error;
    ASSERT_TRUE(cloud.load(path, 100, t, error)) << error;
    EXPECT_FLOAT_EQ(cloud.points[2].x, 0.04f);
    EXPECT_FLOAT_EQ(cloud.points[2].y, 0.08f);
    EXPECT_FLOAT_EQ(cloud.points[2].z, 10.12f);
    EXPECT_NEAR(cloud.to_world_x(cloud.points[2].x), 1000.02, 1e-6);
    EXPECT_NEAR(cloud.extent[3], 0.04, 1e-6);
}

TEST(LasLoading, ExtraBytesDescriptorsFollowTheRecordLayout) {
    // Three floats named "normal" (type 29), alone and after 3 undocumented bytes.
    struct Case { bool undocumented_first; std::uint32_t first_offset; };
    for (const Case c : {Case{false, 0}, Case{true, 3}}) {
        TempDir dir;
        const auto path = dir / "normals.las";
        std::vector<std::uint8_t> vlr;
        if (c.undocumented_first) {
            const auto pad = test::extra_bytes_entry(0, 3, "");
            vlr.insert(vlr.end(), pad.begin(), pad.end());
        }
        const auto normal = test::extra_bytes_entry(29, 0, "normal");
        vlr.insert(vlr.end(), normal.begin(), normal.end());
        TestLasSpec spec;
        spec.extra_bytes = static_cast<std::uint16_t>(c.first_offset + 12);
        spec.extra_bytes_vlrs = {vlr};
        auto points = numbered_points(2);
        for (auto& p : points) {
            p.extra_bytes.assign(spec.extra_bytes, 0);
            const float values[3] = {0.5f, -1.25f, static_cast<float>(p.x)};
            std::memcpy(p.extra_bytes.data() + c.first_offset, values, sizeof(values));
        }
        write_test_las(path, spec, points);

        LasFileInfo info;
        std::string error;
        ASSERT_TRUE(inspect_las_file(path, info, error)) << error;
        ASSERT_EQ(info.extra_bytes.size(), 3u);
        for (std::uint32_t k = 0; k < 3; ++k) {
            const ExtraBytesDescriptor& d = info.extra_bytes[k];
            EXPECT_EQ(d.name, "normal[" + std::to_string(k) + "]");
            EXPECT_EQ(d.data_type, 9);
            EXPECT_EQ(d.size, 4u);
            EXPECT_EQ(d.byte_offset, c.first_offset + 4 * k);
            EXPECT_EQ(d.description, "test attribute");
        }

        PointCloud cloud;
        ASSERT_TRUE(cloud.load(path, 100, {}, error)) << error;
        ASSERT_EQ(cloud.extra_dimensions.size(), 3u);
        EXPECT_EQ(cloud.extra_dimensions["normal[0]"], (std::vector<double>{0.5, 0.5}));
        EXPECT_EQ(cloud.extra_dimensions["normal[1]"], (std::vector<double>{-1.25, -1.25}));
        EXPECT_EQ(cloud.extra_dimensions["normal[2]"], (std::vector<double>{0.0, 1.0}));

        PointCloudLoadTransform only;
        only.import_all_extra_bytes = false;
        only.extra_byte_names = {"normal[1]", "absent"};
        ASSERT_TRUE(cloud.load(path, 100, only, error)) << error;
        ASSERT_EQ(cloud.extra_dimensions.size(), 1u);
        EXPECT_EQ(cloud.extra_dimensions.begin()->first, "normal[1]");
    }
}

TEST(LasLoading, ExtraByteValuesApplyScaleOffsetAndBounds) {
    las::LasHeader header;
    las::LasVlr vlr;
    vlr.user_id = "LASF_Spec";
    vlr.record_id = 4;
    for (const auto& e : {test::extra_bytes_entry(4, 0x18, "signed", {0.5}, {100.0}),
                          test::extra_bytes_entry(7, 0, "big")}) // unsigned 64-bit
        vlr.data.insert(vlr.data.end(), e.begin(), e.end());
    header.vlrs.push_back(vlr);
    las::LasVlr other = vlr;
    other.user_id = "Other";
    header.vlrs.push_back(other); // not an Extra Bytes record
    const std::vector<ExtraBytesDescriptor> d = parse_extra_bytes_vlr(header);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].byte_offset, 2u);

    las::LasPoint point;
    point.extra_bytes = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_DOUBLE_EQ(read_extra_byte_value(point, d[0]), 100.0 + 0.5 * -2.0);
    EXPECT_DOUBLE_EQ(read_extra_byte_value(point, d[1]), 18446744073709551615.0);
    point.extra_bytes.resize(9); // one byte short of the second value
    EXPECT_TRUE(std::isnan(read_extra_byte_value(point, d[1])));
    point.extra_bytes.clear();
    EXPECT_TRUE(std::isnan(read_extra_byte_value(point, d[0])));
}

TEST(LasLoading, RefusesBadInputWithClearMessages) {
    TempDir dir;
    std::string error;
    PointCloud cloud;

    test::write_text_file(dir / "x.copc", "LASF");
    EXPECT_FALSE(cloud.load(dir / "x.copc", 10, {}, error));
    EXPECT_EQ(error, "Unsupported file type. Open a .las or .laz file.");

    test::write_text_file(dir / "a.las", "abc");
    EXPECT_FALSE(cloud.load(dir / "a.las", 10, {}, error));
    EXPECT_EQ(error, "The file does not contain a valid LAS/LAZ header signature (LASF).");

    EXPECT_FALSE(cloud.load(dir / "missing.las", 10, {}, error));
    EXPECT_EQ(error, "The input file could not be opened.");

    write_test_las(dir / "empty.las", {}, {});
    EXPECT_FALSE(cloud.load(dir / "empty.las", 10, {}, error));
    EXPECT_EQ(error, "The point cloud contains no points.");
    EXPECT_TRUE(cloud.source_paths.empty());
    EXPECT_EQ(cloud.point_total, 0u);

    // A header that promises more points than the file holds.
    write_test_las(dir / "short.las", {}, numbered_points(5));
    std::filesystem::resize_file(dir / "short.las", std::filesystem::file_size(dir / "short.las") - 10);
    EXPECT_FALSE(cloud.load(dir / "short.las", 10, {}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(cloud.points.empty());
}

TEST(LasLoading, CancelledProgressClearsTheCloud) {
    TempDir dir;
    const auto path = dir / "ten.las";
    write_test_las(path, {}, numbered_points(10));
    PointCloud cloud;
    std::string error;
    std::vector<std::uint64_t> seen;
    LoadProgress record = [&](std::uint64_t done, std::uint64_t total, const std::string& text) {
        seen.push_back(done);
        EXPECT_EQ(total, 10u);
        EXPECT_FALSE(text.empty());
        return true;
    };
    ASSERT_TRUE(cloud.load(path, 10, {}, error, record)) << error;
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 10}));

    LoadProgress stop = [](std::uint64_t, std::uint64_t, const std::string&) { return false; };
    EXPECT_FALSE(cloud.load(path, 10, {}, error, stop));
    EXPECT_EQ(error, "Point-cloud loading cancelled.");
    EXPECT_TRUE(cloud.points.empty());
    EXPECT_TRUE(cloud.source_paths.empty());
}

TEST(ParallelBlockReader, BlockSizesFollowTheWorkerShare) {
    struct Case { std::uint64_t n; int workers; std::uint64_t chunk; std::uint64_t size; std::uint64_t blocks; };
    const Case cases[] = {{2000000, 8, 0, 100000, 20},      {100000000, 8, 0, 3150000, 32},
                          {2834350, 8, 50000, 100000, 29},  {2834350, 8, 0, 100000, 29},
                          {531662, 8, 50000, 50000, 11},     {10, 0, 0, 50000, 1},
                          {10, 4, 50000, 50000, 1},          {3000000, 2, 49999, 399992, 8}};
    for (const Case& c : cases) {
        const std::uint64_t size = las_block_size(c.n, c.workers, c.chunk);
        EXPECT_EQ(size, c.size) << c.n << " " << c.chunk;
        EXPECT_EQ((c.n + size - 1) / size, c.blocks) << c.n << " " << c.chunk;
    }
}

// One large file for the parallel path: 3,000,000 points with one Extra Bytes
// column, compressed so that each worker decodes its own LAZ chunks.
TEST(ParallelBlockReader, ParallelLoadEqualsSequentialLoad) {
    TempDir dir;
    const auto path = dir / "large.laz";
    constexpr std::size_t kCount = 3000000;
    {
        las::LasHeader header;
        header.version_minor = 2;
        header.point_data_format = 3;
        header.point_data_record_length = 36;
        header.scale_x = header.scale_y = header.scale_z = 0.01;
        las::LasWriter writer;
        ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
        ASSERT_TRUE(writer.add_vlr("LASF_Spec", 4, "", test::extra_bytes_entry(3, 0x08, "Amplitude", {0.5})));
        ASSERT_TRUE(writer.open_writer(path, true)) << writer.get_error();
        las::LasPoint& p = writer.point();
        p.extra_bytes.assign(2, 0);
        std::uint64_t state = 12345;
        for (std::size_t i = 0; i < kCount; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            p.x = static_cast<std::int32_t>(state >> 40);
            p.y = static_cast<std::int32_t>((state >> 20) & 0xFFFFF);
            p.z = static_cast<std::int32_t>(i);
            p.intensity = static_cast<std::uint16_t>(state >> 7);
            p.return_number = static_cast<std::uint8_t>(1 + (i % 5));
            p.number_of_returns = 5;
            p.classification = static_cast<std::uint8_t>(i % 32);
            p.gps_time = static_cast<double>(i) * 1e-3;
            p.rgb = {static_cast<std::uint16_t>(state), static_cast<std::uint16_t>(i), 7, 0};
            p.extra_bytes[0] = static_cast<std::uint8_t>(i);
            p.extra_bytes[1] = static_cast<std::uint8_t>(i >> 8);
            ASSERT_TRUE(writer.write_point());
        }
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    }

    const int saved = thread_worker_override;
    PointCloud parallel, sequential;
    std::string error;
    thread_worker_override = std::max(2, worker_count());
    ASSERT_TRUE(parallel.load(path, kCount, {}, error)) << error;
    thread_worker_override = 1;
    ASSERT_TRUE(sequential.load(path, kCount, {}, error)) << error;
    thread_worker_override = saved;

    ASSERT_EQ(parallel.points.size(), kCount);
    ASSERT_EQ(sequential.points.size(), kCount);
    EXPECT_EQ(test::first_difference(parallel.points, sequential.points), kCount);
    EXPECT_EQ(parallel.extra_dimensions, sequential.extra_dimensions);
    EXPECT_EQ(parallel.extra_dimensions["Amplitude"][70000], 0.5 * (70000 % 65536));
    EXPECT_EQ(parallel.extent, sequential.extent);
    EXPECT_EQ(parallel.has_rgb, sequential.has_rgb);
    EXPECT_TRUE(parallel.has_rgb);
    EXPECT_EQ(parallel.point_total, kCount);

    // The reader itself: a wrong expected count fails, a refusing callable cancels.
    PointCloud target;
    target.points.resize(kCount);
    target.point_total = kCount;
    std::vector<ExtraBytesDescriptor> none;
    BlockReadTarget into{&target, &none, {}};
    std::uint64_t done = 0;
    EXPECT_EQ(read_las_blocks_parallel(path, kCount + 1, kCount + 1, 2, into, {nullptr, &done, &target}),
              kBlockReadFailed);
    int calls = 0;
    LoadProgress refuse = [&](std::uint64_t, std::uint64_t, const std::string&) {
        ++calls;
        return false;
    };
    EXPECT_EQ(read_las_blocks_parallel(path, kCount, kCount, 2, into, {&refuse, &done, &target}),
              kBlockReadCancelled);
    EXPECT_EQ(calls, 1);

    thread_worker_override = 2;
    EXPECT_FALSE(target.load(path, kCount, {}, error, refuse));
    thread_worker_override = saved;
    EXPECT_EQ(error, "Point-cloud loading cancelled.");
    EXPECT_TRUE(target.points.empty());
}

} // namespace
} // namespace tarvik
