/*
 * Generates a synthetic cloud from a tile description and writes it as a LAS file, storing each
 * coordinate as an integer relative to the header's scale and offsets. Failures are fatal gtest
 * assertions, which only return from the helper, so a caller has to check HasFatalFailure() before
 * it uses the file.
 */
#pragma once
// Small LAS tiles of the synthetic cloud for the catalog tests.

#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_writer.h"
#include "support/synthetic_cloud.h"

namespace tarvik::test {

struct TileSpec {
    double origin_x = 500000.0;
    double origin_y = 6000000.0;
    double width = 60.0;
    double depth = 40.0;
    double density = 2.0;
    std::uint64_t seed = 1;
    bool compress = false;
};

// A LAS 1.2 tile of point format 3 (GPS time and colour) whose colour and
// intensity vary per point, so that attribute round trips are visible.
inline void write_tile(const std::filesystem::path& path, const TileSpec& spec) {
    SyntheticCloudOptions options;
    options.origin_x = spec.origin_x;
    options.origin_y = spec.origin_y;
    options.width = spec.width;
    options.depth = spec.depth;
    options.density = spec.density;
    options.tree_count = 3;
    options.seed = spec.seed;
    const SyntheticCloud cloud = make_synthetic_cloud(options);
    las::LasHeader header;
    header.point_data_format = 3;
    header.point_data_record_length = las::point_format_size(3);
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    // Offsets at the tile's own corner keep the stored integers small, and give tiles of different
    // origins different offsets.
    header.offset_x = spec.origin_x;
    header.offset_y = spec.origin_y;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    ASSERT_TRUE(writer.open_writer(path, spec.compress)) << writer.get_error();
    std::uint16_t k = 0;
    for (const SyntheticPoint& s : cloud.points) {
        // The writer's own record, filled in place; the reset keeps fields of the previous point
        // from carrying over.
        las::LasPoint& p = writer.point();
        p = las::LasPoint{};
        // Rounds to the nearest step: 12.347 m from the origin becomes 1235 and reads back as
        // 12.35 m.
        p.x = static_cast<std::int32_t>(std::lround((s.x - header.offset_x) / header.scale_x));
        p.y = static_cast<std::int32_t>(std::lround((s.y - header.offset_y) / header.scale_y));
        p.z = static_cast<std::int32_t>(std::lround(s.z / header.scale_z));
        // Cycles through 100 to 999; k itself wraps to 0 after 65,535, which larger clouds reach.
        p.intensity = static_cast<std::uint16_t>(100 + k % 900);
        p.classification = s.classification;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        // Multiplying by 257 stretches 0..255 over the full 16 bits (255 gives 65535); the odd
        // factors take each channel through all 256 levels before it repeats.
        p.rgb[0] = static_cast<std::uint16_t>((k * 37 % 256) * 257);
        p.rgb[1] = static_cast<std::uint16_t>((k * 59 % 256) * 257);
        p.rgb[2] = static_cast<std::uint16_t>((k * 83 % 256) * 257);
        ++k;
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

} // namespace tarvik::test
