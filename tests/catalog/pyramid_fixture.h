/*
 * Writes LAS grids whose contents follow from row and column alone, and reads positions back as
 * raw integers, so that a file and the records built from it can be compared exactly.
 * write_grid_las fills a file from a GridSpec; source_xyz and record_xyz bring the file and the
 * records into the same sorted tuple form, which drops the storage order but keeps duplicates. A
 * PyramidSandbox has to be alive before code that picks a cache folder from the environment runs.
 */
#pragma once
// Small LAS files of known points for the display pyramid tests, and a
// sandbox that keeps pyramid builds out of the user's real cache folder.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "support/test_support.h"

namespace tarvik::test {

// HOME and the XDG folders private to the test, LOCALAPPDATA unset.
class PyramidSandbox {
public:
    PyramidSandbox() {
        if (const char* v = std::getenv("LOCALAPPDATA"))
            saved_local_ = v;
        ::unsetenv("LOCALAPPDATA");
    }
    // The body runs before home_ is destroyed and puts the variable back as the constructor found
    // it. The optional tells a variable set to an empty text from one that was not set.
    ~PyramidSandbox() {
        if (saved_local_)
            ::setenv("LOCALAPPDATA", saved_local_->c_str(), 1);
        else
            ::unsetenv("LOCALAPPDATA");
    }
    const std::filesystem::path& home() const { return home_.home(); }

private:
    ScopedHome home_;
    std::optional<std::string> saved_local_;
};

struct GridSpec {
    std::uint32_t columns = 10;
    std::uint32_t rows = 10;
    double origin_x = 500000.0;
    double origin_y = 6000000.0;
    double spacing = 1.0;
    std::uint8_t format = 3;
    bool compress = false;
};

// A regular grid of points, one per node, with varying height, intensity,
// classification, returns and colour, written row by row.
inline void write_grid_las(const std::filesystem::path& path, const GridSpec& spec) {
    las::LasHeader header;
    header.point_data_format = spec.format;
    header.point_data_record_length = las::point_format_size(spec.format);
    // Point formats from 6 on belong to LAS 1.4, whose header is 375 bytes long, so version and
    // header size have to change together with the format.
    if (spec.format >= 6) {
        header.version_minor = 4;
        header.header_size = 375;
    }
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = spec.origin_x;
    header.offset_y = spec.origin_y;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    ASSERT_TRUE(writer.open_writer(path, spec.compress)) << writer.get_error();
    for (std::uint32_t r = 0; r < spec.rows; ++r) {
        for (std::uint32_t c = 0; c < spec.columns; ++c) {
            const std::uint32_t k = r * spec.columns + c;
            las::LasPoint& p = writer.point();
            p = las::LasPoint{};
            // Rounded, not truncated: 0.29 / 0.01 comes out just below 29 in doubles. Column 3 at
            // a spacing of 0.5 is stored as 150 and reads back as origin_x + 1.5.
            p.x = static_cast<std::int32_t>(std::lround(c * spec.spacing / 0.01));
            p.y = static_cast<std::int32_t>(std::lround(r * spec.spacing / 0.01));
            p.z = static_cast<std::int32_t>(20000 + (c * 7 + r * 13) % 500);
            p.intensity = static_cast<std::uint16_t>(k % 4000);
            p.classification = static_cast<std::uint8_t>(1 + k % 6);
            p.return_number = static_cast<std::uint8_t>(1 + k % 3);
            p.number_of_returns = 3;
            p.scan_direction_flag = k % 2;
            p.rgb[0] = static_cast<std::uint16_t>((k * 37) % 65536);
            p.rgb[1] = static_cast<std::uint16_t>((k * 59) % 65536);
            p.rgb[2] = static_cast<std::uint16_t>((k * 83) % 65536);
            ASSERT_TRUE(writer.write_point()) << writer.get_error();
        }
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

using RawXyz = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

// The raw X, Y, Z of every record of a LAS/LAZ file, sorted.
inline std::vector<RawXyz> source_xyz(const std::filesystem::path& path) {
    las::LasReader reader;
    // ASSERT macros need a function returning void, so a failed open is recorded here and the
    // function goes on.
    EXPECT_TRUE(reader.open_reader(path)) << reader.get_error();
    std::vector<RawXyz> out;
    out.reserve(reader.point_count());
    while (reader.current_index() < reader.point_count() && reader.read_point())
        out.emplace_back(reader.point().x, reader.point().y, reader.point().z);
    std::sort(out.begin(), out.end());
    return out;
}

template <class Records>
std::vector<RawXyz> record_xyz(const Records& records) {
    std::vector<RawXyz> out;
    out.reserve(records.size());
    for (const auto& r : records)
        out.emplace_back(r.x, r.y, r.z);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace tarvik::test
