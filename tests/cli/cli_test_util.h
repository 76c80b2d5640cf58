#pragma once
// Helpers of the command-line tool tests: argument vectors, captured console
// output and small LAS files with known records.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_args.h"
#include "cli/tool_entry.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_point.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"

namespace tarvik::test {

// An argument vector as main receives it; "Tarvik" stands first.
class CommandLine {
public:
    CommandLine(std::initializer_list<std::string> args) : texts_{"Tarvik"} {
        texts_.insert(texts_.end(), args.begin(), args.end());
        point_at_texts();
    }
    CommandLine(const CommandLine& other) : texts_(other.texts_) { point_at_texts(); }
    CommandLine& operator=(const CommandLine&) = delete;
    int argc() const { return static_cast<int>(texts_.size()); }
    CliArgv argv() const { return pointers_.data(); }
    Args args() const { return Args(argc(), argv()); }

private:
    void point_at_texts() {
        pointers_.clear();
        for (const std::string& text : texts_)
            pointers_.push_back(text.c_str());
        pointers_.push_back(nullptr);
    }

    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

// Runs a command line through the console program's tool dispatch, as its
// main does; the line must name a tool the dispatch takes.
inline int run_cli_tool(const CommandLine& line) {
    bool handled = false;
    const int code = run_cli_if_requested(line.argc(), line.argv(), handled);
    EXPECT_TRUE(handled);
    return code;
}

// What a call wrote to standard output and standard error, and its result.
struct Captured {
    int code = 0;
    std::string out;
    std::string err;
};

template <class Fn>
Captured capture_console(Fn&& fn) {
    Captured result;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.code = fn();
    result.err = ::testing::internal::GetCapturedStderr();
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
}

inline void write_las_file(const std::filesystem::path& path, const las::LasHeader& header,
                           const std::vector<las::LasPoint>& points, bool compress) {
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    ASSERT_TRUE(writer.open_writer(path, compress)) << writer.get_error();
    for (const las::LasPoint& p : points) {
        writer.set_point(p);
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// Gives a header its coordinate system as an OGC WKT record.
inline void set_wkt_crs(las::LasHeader& header, const std::string& wkt) {
    header.global_encoding |= 16u; // the coordinate system is given as WKT
    las::LasVlr vlr;
    vlr.user_id = "LASF_Projection";
    vlr.record_id = 2112;
    vlr.data.assign(wkt.begin(), wkt.end());
    vlr.data.push_back(0);
    header.vlrs.push_back(vlr);
}

inline void read_las_file(const std::filesystem::path& path, las::LasHeader& header,
                          std::vector<las::LasPoint>& points, bool* compressed = nullptr) {
    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(path, compressed)) << reader.get_error();
    header = reader.header();
    points.clear();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        ASSERT_TRUE(reader.read_point()) << reader.get_error();
        points.push_back(reader.point());
    }
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A 6 x 4 m patch of single returns at 3 m, one point a square metre.
inline void write_patch(const std::filesystem::path& path) {
    las::LasHeader header;
    header.point_data_format = 0;
    header.point_data_record_length = 20;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 1000.0;
    header.offset_y = 2000.0;
    std::vector<las::LasPoint> points;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 6; ++col) {
            las::LasPoint p;
            p.x = 50 + col * 100;
            p.y = 50 + row * 100;
            p.z = 300;
            p.return_number = 1;
            p.number_of_returns = 1;
            points.push_back(p);
        }
    }
    header.legacy_point_count = static_cast<std::uint32_t>(points.size());
    header.min_x = 1000.5;
    header.max_x = 1005.5;
    header.min_y = 2000.5;
    header.max_y = 2003.5;
    header.min_z = header.max_z = 3.0;
    write_las_file(path, header, points, false);
}

// Every member of two records, the classification members excepted.
inline bool same_except_class(const las::LasPoint& a, const las::LasPoint& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.intensity == b.intensity &&
           a.return_number == b.return_number && a.number_of_returns == b.number_of_returns &&
           a.scan_direction_flag == b.scan_direction_flag && a.edge_of_flight_line == b.edge_of_flight_line &&
           a.synthetic_flag == b.synthetic_flag && a.keypoint_flag == b.keypoint_flag &&
           a.withheld_flag == b.withheld_flag && a.scan_angle_rank == b.scan_angle_rank &&
           a.user_data == b.user_data && a.point_source_id == b.point_source_id &&
           a.extended_scanner_channel == b.extended_scanner_channel &&
           a.extended_classification_flags == b.extended_classification_flags &&
           a.extended_return_number == b.extended_return_number &&
           a.extended_number_of_returns == b.extended_number_of_returns &&
           a.extended_scan_angle == b.extended_scan_angle && a.gps_time == b.gps_time && a.rgb == b.rgb &&
           a.wave_packet == b.wave_packet && a.extra_bytes == b.extra_bytes;
}

} // namespace tarvik::test
