#pragma once
// A small synthetic catalog for the catalog-pipeline tests: square LAS tiles
// of a tilted ground plane (z = 0.01 x + 100 in tile coordinates) with box
// shaped "trees", ground classified 2 and everything else 1.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_writer.h"

namespace tarvik::test {

struct PlaneTileSpec {
    double origin_x = 0.0; // world south-west corner
    double origin_y = 0.0;
    double size = 100.0;
    double spacing = 1.0;   // ground point spacing
    bool ground_class = true; // false: every point class 1
    bool header_only = false;
};

inline double plane_height(double x_in_catalog) { return 0.01 * x_in_catalog + 100.0; }

// A writer of format 1 at a 0.01 step with the tile's origin as offset.
inline void open_plane_tile_writer(const std::filesystem::path& path, const PlaneTileSpec& spec,
                                   las::LasWriter& writer, las::LasHeader& header)
{
    header.point_data_format = 1;
    header.point_data_record_length = las::point_format_size(1);
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = spec.origin_x;
    header.offset_y = spec.origin_y;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    ASSERT_TRUE(writer.open_writer(path, path.extension() == ".laz")) << writer.get_error();
}

inline void write_plane_tile(const std::filesystem::path& path, const PlaneTileSpec& spec, double catalog_x0 = 0.0)
{
    las::LasHeader header;
    las::LasWriter writer;
    open_plane_tile_writer(path, spec, writer, header);
    if (::testing::Test::HasFatalFailure())
        return;
    auto put = [&](double x, double y, double z, std::uint8_t cls, std::uint8_t ret, std::uint8_t count) {
        las::LasPoint& p = writer.point();
        p = las::LasPoint{};
        p.x = static_cast<std::int32_t>(std::lround((x - header.offset_x) / header.scale_x));
        p.y = static_cast<std::int32_t>(std::lround((y - header.offset_y) / header.scale_y));
        p.z = static_cast<std::int32_t>(std::lround(z / header.scale_z));
        p.classification = cls;
        p.return_number = ret;
        p.number_of_returns = count;
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    };
    if (!spec.header_only) {
        const int n = static_cast<int>(std::lround(spec.size / spec.spacing));
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // A small deterministic jitter keeps the triangulation generic.
                const double x = spec.origin_x + (i + 0.5) * spec.spacing + 0.13 * std::sin(i * 1.7 + j * 0.3);
                const double y = spec.origin_y + (j + 0.5) * spec.spacing + 0.11 * std::cos(i * 0.4 + j * 1.3);
                const double ground = plane_height(x - catalog_x0);
                // Boxes of 6 x 6 m, 12 m tall, every 25 m: roofs over the ground.
                const double bx = std::fmod(x - spec.origin_x, 25.0);
                const double by = std::fmod(y - spec.origin_y, 25.0);
                const bool in_box = bx > 10.0 && bx < 16.0 && by > 10.0 && by < 16.0;
                if (in_box) {
                    put(x, y, ground + 12.0, 1, 1, 2);
                    if ((i + j) % 3 == 0)
                        put(x, y, ground, spec.ground_class ? 2 : 1, 2, 2);
                } else {
                    put(x, y, ground, spec.ground_class ? 2 : 1, 1, 1);
                }
            }
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// Four 100 m tiles in a 2 x 2 block starting at (x0, y0).
inline void write_plane_catalog(const std::filesystem::path& folder, double x0 = 500000.0, double y0 = 5400000.0,
                                bool ground_class = true)
{
    std::filesystem::create_directories(folder);
    int k = 0;
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) {
            PlaneTileSpec spec;
            spec.origin_x = x0 + col * 100.0;
            spec.origin_y = y0 + row * 100.0;
            spec.ground_class = ground_class;
            write_plane_tile(folder / ("tile_" + std::to_string(k++) + ".las"), spec, x0);
        }
}

// Three 100 m tiles in an L from (x0, y0), the south-west square left out:
// "part_0.las" south-east, "part_1.las" north-west, "part_2.las" north-east.
inline std::vector<std::filesystem::path> write_plane_tiles_in_an_l(const std::filesystem::path& folder,
                                                                    double x0 = 500000.0, double y0 = 5400000.0)
{
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> files;
    for (const auto& [col, row] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
        PlaneTileSpec spec;
        spec.origin_x = x0 + col * 100.0;
        spec.origin_y = y0 + row * 100.0;
        files.push_back(folder / ("part_" + std::to_string(files.size()) + ".las"));
        write_plane_tile(files.back(), spec, x0);
        if (::testing::Test::HasFatalFailure())
            break;
    }
    return files;
}

} // namespace tarvik::test
