#include "pointcloud/las_merge.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/parallel_block_reader.h"
#include "pointcloud/record_block_scan.h"
#include "runtime/number_text.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

constexpr const char* kOpenInputText = "Could not open input tile";
constexpr const char* kMergeFailedText = "Merge failed";

// The familiar text and the reader's or writer's own reason, when it gave one.
std::string with_cause(const char* text, const std::string& cause) {
    return cause.empty() ? std::string(text) : std::string(text) + ": " + cause;
}

// Empty when the input's records can be copied under the first input's
// header; otherwise what differs.
std::string layout_mismatch(const las::LasHeader& first, const las::LasHeader& other) {
    if (other.point_data_format != first.point_data_format)
        return "point data format " + std::to_string(other.point_data_format) + " instead of " +
               std::to_string(first.point_data_format);
    if (other.point_data_record_length != first.point_data_record_length)
        return "point record length " + std::to_string(other.point_data_record_length) + " instead of " +
               std::to_string(first.point_data_record_length);
    // Stored integers are copied as they are, so scale and offset must be the
    // very same numbers; a different one would move every point.
    const double mine[6] = {other.scale_x, other.scale_y, other.scale_z, other.offset_x, other.offset_y, other.offset_z};
    const double theirs[6] = {first.scale_x, first.scale_y, first.scale_z, first.offset_x, first.offset_y, first.offset_z};
    const char* names[6] = {"x scale factor", "y scale factor", "z scale factor", "x offset", "y offset", "z offset"};
    for (int k = 0; k < 6; ++k)
        if (mine[k] != theirs[k])
            return std::string(names[k]) + " " + format_number(mine[k]) + " instead of " + format_number(theirs[k]);
    return {};
}

} // namespace

bool merge_las_files(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                     std::string& error, const std::function<void(std::size_t copied)>& input_copied) {
    error.clear();
    try {
        if (inputs.empty()) {
            error = "No LAS/LAZ tiles";
            return false;
        }
        for (const std::filesystem::path& input : inputs) {
            std::error_code ec;
            if (std::filesystem::equivalent(input, output, ec)) {
                error = "The merged output must not replace one of its inputs: " + output.string();
                return false;
            }
        }
        // Every input is checked before the output is touched.
        las::LasHeader first;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            las::LasHeader header;
            std::string cause;
            if (!las::read_las_header_block(inputs[k], header, nullptr, &cause)) {
                error = with_cause(kOpenInputText, cause);
                return false;
            }
            if (k == 0) {
                first = std::move(header);
                continue;
            }
            const std::string mismatch = layout_mismatch(first, header);
            if (!mismatch.empty()) {
                error = "Cannot merge " + inputs[k].string() + ": it has " + mismatch +
                        " of the first input; merged tiles must share the point data format, record length, scale "
                        "factors and offsets.";
                return false;
            }
        }

        las::LasWriter writer;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            las::LasReader reader;
            if (!reader.open_reader(inputs[k])) {
                error = with_cause(kOpenInputText, reader.get_error());
                return false;
            }
            if (k == 0 && (!writer.set_header(reader.header()) || !writer.open_writer(output, is_laz_path(output)))) {
                error = with_cause("Could not open merged output", writer.get_error());
                return false;
            }
            // A file changed since the check above must not slip through.
            if (k > 0 && !layout_mismatch(first, reader.header()).empty()) {
                error = kMergeFailedText;
                return false;
            }
            // The records are decoded a window at a time by the workers (a
            // LAZ window spans whole chunks) and then written in file order.
            const std::uint64_t count = reader.point_count();
            const std::uint64_t length = reader.records_info().record_length;
            const int workers = std::max(worker_count(), 1);
            // Two blocks per worker, within 64 MiB of records unless one
            // block is larger.
            const std::uint64_t chunk = laz_fixed_chunk_size(reader.header());
            const std::uint64_t block = chunk > 0 ? chunk : 65536;
            const std::uint64_t blocks = std::clamp<std::uint64_t>((std::uint64_t{64} << 20) / (block * std::max<std::uint64_t>(length, 1)), 1,
                                                                   2 * static_cast<std::uint64_t>(workers));
            const std::uint64_t window = std::min<std::uint64_t>(std::max<std::uint64_t>(count, 1), block * blocks);
            std::vector<std::uint8_t> records(static_cast<std::size_t>(window * length));
            for (std::uint64_t first = 0; first < count; first += window) {
                const std::uint64_t n = std::min(window, count - first);
                std::string message;
                if (!scan_indexed_record_blocks(
                        reader, {PointRun{first, n}}, workers,
                        [&](int, std::uint64_t at, const std::uint8_t* block, std::uint64_t block_count) {
                            std::memcpy(records.data() + (at - first) * length, block, block_count * length);
                        },
                        message)) {
                    error = with_cause(kMergeFailedText, inputs[k].string() + ": " + message);
                    return false;
                }
                for (std::uint64_t i = 0; i < n; ++i) {
                    if (!writer.update_inventory() || !writer.write_record(records.data() + i * length)) {
                        error = with_cause(kMergeFailedText, writer.get_error());
                        return false;
                    }
                }
            }
            if (input_copied)
                input_copied(k + 1);
        }
        if (!writer.close_writer()) {
            error = with_cause(kMergeFailedText, writer.get_error());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string(kMergeFailedText) + ": " + e.what();
        return false;
    }
}

} // namespace tarvik
