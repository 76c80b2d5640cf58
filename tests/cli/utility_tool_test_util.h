#pragma once
// Helpers of the point-cloud utility tool tests (homogenize, merge, tiles,
// colorize): a run through the utility table and the raw records of a file.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tool_table.h"
#include "cli_test_util.h"
#include "pointcloud/las/las_reader.h"

namespace tarvik::test {

using Record = std::vector<std::uint8_t>;

// Runs the utility the command line names; the table must know it.
inline Captured run_tool(const CommandLine& line) {
    return capture_console([&] {
        int code = -1;
        EXPECT_TRUE(run_point_cloud_utility_cli(cli_tool_name(line.argc(), line.argv()), line.argc(), line.argv(), code));
        return code;
    });
}

// Every record of a file as stored, in file order.
inline std::vector<Record> raw_records(const std::filesystem::path& path, las::LasHeader* header = nullptr,
                                       bool* compressed = nullptr) {
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path, compressed)) << path << ": " << reader.get_error();
    if (header != nullptr)
        *header = reader.header();
    std::vector<Record> records;
    while (reader.current_index() < reader.point_count() && reader.read_record())
        records.push_back(reader.record());
    return records;
}

} // namespace tarvik::test
