#pragma once
// The four bcts tiles of the shared data cut to a strip across the column,
// min_x <= x < max_x: four files again (bcts_1.las … bcts_4.las, uncompressed,
// every record byte for byte with its source's header and CRS), meeting at the
// same three borders in y. A Catalog run over the strip goes through what a
// run over the tiles does (real forest, repeated positions, buffers read from
// the neighbours) on a fraction of the points. The test programs that include
// this link the point-cloud library.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "support/test_support.h"

namespace tarvik::test {

// Empty when the shared data are absent; a failed read or write fails the
// calling test. Cut from the compressed tiles, or from the four files of a
// wider strip in `from` (the same records: the cut keeps each record whole).
// `edit` (when given) may change each record kept, in the file's point
// format, before it is written.
using BctsRecordEdit = std::function<void(std::uint8_t* record, const las::LasHeader& header)>;
inline std::vector<std::filesystem::path> write_bcts_strip(const std::filesystem::path& folder, double min_x,
                                                           double max_x, const std::filesystem::path& from = {},
                                                           const BctsRecordEdit& edit = {})
{
    namespace fs = std::filesystem;
    std::vector<fs::path> out;
    fs::create_directories(folder);
    for (int i = 1; i <= 4; ++i) {
        const fs::path source = from.empty() ? shared_data_file("bcts/bcts_" + std::to_string(i) + ".laz")
                                             : from / ("bcts_" + std::to_string(i) + ".las");
        if (source.empty())
            return {};
        las::LasReader reader;
        EXPECT_TRUE(reader.open_reader(source)) << reader.get_error();
        if (!reader.is_open())
            return {};
        const las::LasHeader& h = reader.header();
        // The records' own integers: the strip's edges in the file's steps.
        const double low = (min_x - h.offset_x) / h.scale_x, high = (max_x - h.offset_x) / h.scale_x;
        las::LasWriter writer;
        const fs::path path = folder / ("bcts_" + std::to_string(i) + ".las");
        std::vector<std::uint8_t> record;
        EXPECT_TRUE(writer.set_header(h)) << writer.get_error();
        EXPECT_TRUE(writer.open_writer(path, false)) << writer.get_error();
        for (std::uint64_t k = 0; k < reader.point_count(); ++k) {
            if (!reader.read_record()) {
                ADD_FAILURE() << reader.get_error();
                return {};
            }
            std::int32_t x = 0;
            std::memcpy(&x, reader.record().data(), sizeof x);
            if (!(x >= low && x < high))
                continue;
            record.assign(reader.record().begin(), reader.record().end());
            if (edit)
                edit(record.data(), h);
            if (!writer.write_record(record.data())) {
                ADD_FAILURE() << writer.get_error();
                return {};
            }
        }
        EXPECT_TRUE(writer.close_writer()) << writer.get_error();
        out.push_back(path);
    }
    return out;
}

// A strip written once per test program at its first use into `dir`,
// read-only, and removed at exit; empty when the shared data are absent. For
// runs that write nothing beside their sources (no spatial index built).
inline std::filesystem::path write_shared_bcts_strip(const TempDir& dir, double min_x, double max_x,
                                                     const std::filesystem::path& from = {})
{
    namespace fs = std::filesystem;
    const std::vector<fs::path> files = write_bcts_strip(dir.path() / "bcts", min_x, max_x, from);
    for (const fs::path& file : files)
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // A strip that could not be written fails the runs over it.
    return files.empty() && shared_data_file("bcts/bcts_1.laz").empty() ? fs::path() : dir.path() / "bcts";
}

// The strip from 885100 to 885160 (60 m of the column's 207, 37 % of its
// points), shared as above.
inline const std::filesystem::path& shared_bcts_strip()
{
    static TempDir dir;
    static const std::filesystem::path folder = write_shared_bcts_strip(dir, 885100.0, 885160.0);
    return folder;
}

// The narrow strip from 885100 to 885120 (20 m, a third of the strip's
// width), shared as above: four files meeting at the same borders, for runs
// that are compared with other runs of the same points rather than with
// figures of the data. Cut from the strip, which holds its records, instead
// of decompressing the tiles again.
inline const std::filesystem::path& shared_bcts_narrow_strip()
{
    static TempDir dir;
    static const std::filesystem::path folder =
        shared_bcts_strip().empty() ? std::filesystem::path()
                                    : write_shared_bcts_strip(dir, 885100.0, 885120.0, shared_bcts_strip());
    return folder;
}

// A shared strip (the strip unless told) copied into `folder` (created), each
// file writable, for a run that writes beside its sources; empty when the
// shared data are absent. A copy costs a fraction of cutting the strip again
// from the compressed tiles.
inline std::vector<std::filesystem::path> copy_bcts_strip(const std::filesystem::path& folder,
                                                          const std::filesystem::path& strip = shared_bcts_strip())
{
    namespace fs = std::filesystem;
    if (strip.empty())
        return {};
    std::vector<fs::path> out;
    fs::create_directories(folder);
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + ".las";
        std::error_code ec;
        fs::copy_file(strip / name, folder / name, ec);
        if (!ec)
            fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write, ec);
        if (ec) {
            ADD_FAILURE() << "cannot copy " << (strip / name) << " to " << folder << ": " << ec.message();
            return {};
        }
        out.push_back(folder / name);
    }
    return out;
}

// The points of a LAS file by its header.
inline std::uint64_t las_point_count(const std::filesystem::path& path)
{
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << path;
    return reader.point_count();
}

} // namespace tarvik::test
