/*
 * Copies LAS/LAZ sources record by record and swaps in new class codes, found through a key made
 * of coordinate bit patterns and a source index. The map is built from the resident points; for
 * each stored record the same floats are computed again and looked up, so transform and source
 * order must be those of the load. Each result is written under a partial name and renamed only
 * once its writer has closed. In replace mode the source first moves to its backup name, and moves
 * back if the new file cannot take its place.
 */
#include "metrics/classified_las_output.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Records between two progress reports; record 0 reports as well, so even a tiny source shows up
// once.
constexpr std::uint64_t kProgressStride = 65536;

// Keys compare as integers, so a coordinate matches only when it is equal to the last bit; there
// is no tolerance.
std::uint32_t float_bits(float v) {
    // -0.0 and +0.0 are the same coordinate.
    return v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v);
}

// A failed query throws instead of counting as absent, because the caller takes false as leave to
// write to that path.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec)
        throw fs::filesystem_error("exists", path, ec);
    return exists;
}

// A rename can silently replace an existing file on some platforms, so the caller checks the
// target and backup names beforehand.
void rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        throw fs::filesystem_error("rename", from, to, ec);
}

bool starts_with_copc(const std::string& user_id) { return user_id.compare(0, 4, "copc") == 0; }

// The source opens but its header does not read: the file is there, it is
// just not LAS.
bool file_is_readable(const fs::path& path) {
    // Runs only after the LAS reader has failed, to choose between the two error messages.
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

// Streams one source into `temporary`; the temporary is complete when this returns.
void write_one_source(const fs::path& source, const fs::path& temporary, bool compress, std::size_t source_number,
                      std::size_t source_total, const PointCloudLoadTransform& transform,
                      const PointClassMap& classes, const VoxelProgressCallback& progress,
                      bool keyed_by_position) {
    las::LasReader reader;
    if (!reader.open_reader(source))
        throw std::runtime_error(file_is_readable(source) ? "Cannot read LAS header"
                                                          : "Cannot open classification source");
    const las::LasHeader& header = reader.header();
    // Formats 4, 5, 9 and 10 carry waveform packet fields. What passes is 0 to 3 and 6 to 8, the
    // formats for which class_offset below is right; a new format needs both places changed.
    const unsigned format = header.point_data_format & las::kPointFormatMask;
    if (format == 4 || format == 5 || format >= 9 || !header.evlrs.empty() || header.number_of_evlrs != 0)
        throw std::runtime_error("Classification export currently requires non-waveform LAS/LAZ without EVLRs; "
                                 "original file remains unchanged");
    // COPC describes an octree of point chunks by their file positions, which a plain rewrite of
    // the records would not preserve.
    for (const las::LasVlr& vlr : header.vlrs)
        if (starts_with_copc(vlr.user_id))
            throw std::runtime_error("COPC classification export is not supported; use ordinary LAS/LAZ");

    // The writer takes over the source's header, so format, record length, scale and offset agree
    // with the raw records copied below.
    las::LasWriter writer;
    if (!writer.set_header(header) || !writer.open_writer(temporary, compress))
        throw std::runtime_error("Cannot create classification output");

    const bool extended = las::is_extended_point_format(format);
    // Byte 15 holds the 5-bit class under the synthetic, key-point and
    // withheld bits in formats 0 to 5; formats 6 to 8 keep the whole class in
    // byte 16.
    const std::size_t class_offset = extended ? 16 : 15;
    const std::uint64_t count = reader.point_count();
    const double count_div = static_cast<double>(std::max<std::uint64_t>(count, 1));
    // One buffer serves all records. Copying the raw bytes carries over every field that is not
    // decoded here, extra bytes included.
    std::vector<std::uint8_t> record(header.point_data_record_length);
    for (std::uint64_t k = 0; k < count; ++k) {
        if (!reader.read_point())
            throw std::runtime_error("Cannot read LAS point");
        // The sum is formed in double, the shift is added before the scale multiplies, and
        // narrowing to float comes last; another order could round differently and miss the key. A
        // stored 12345 with scale 0.01, offset 1000, shift -1000 and transform scale 1 gives
        // 123.45.
        const las::LasPoint& p = reader.point();
        // The loader's own conversion, so that the floats are bitwise the resident ones.
        const float x = static_cast<float>(
            (static_cast<double>(p.x) * header.scale_x + header.offset_x + transform.shift_x) * transform.scale);
        const float y = static_cast<float>(
            (static_cast<double>(p.y) * header.scale_y + header.offset_y + transform.shift_y) * transform.scale);
        const float z = static_cast<float>(
            (static_cast<double>(p.z) * header.scale_z + header.offset_z + transform.shift_z) * transform.scale);
        std::copy(reader.record().begin(), reader.record().end(), record.begin());
        // source_number counts from 0 here, like the index in the keys. A record without an entry
        // keeps its old class.
        const auto it = classes.find(
            point_identity_key(x, y, z, keyed_by_position ? 0u : static_cast<std::uint32_t>(source_number)));
        if (it != classes.end()) {
            // The older formats share the byte with three flags, so only the low five bits change:
            // 0x62 with new class 5 becomes 0x60 | 0x05 = 0x65.
            if (extended)
                record[class_offset] = it->second;
            else
                record[class_offset] = static_cast<std::uint8_t>((record[class_offset] & 0xE0u) | (it->second & 0x1Fu));
        }
        if (!writer.write_record(record.data()))
            throw std::runtime_error("Cannot write classified LAS record");
        // Each source counts as an equal share whatever its size: halfway through the second of
        // two, (0.5 + 1) * 100 / 2 gives 75.
        if (k % kProgressStride == 0) {
            const double fraction = static_cast<double>(k) / count_div + static_cast<double>(source_number);
            report_progress(progress, static_cast<int>(fraction * 100.0 / static_cast<double>(source_total)),
                            "Writing classified LAS/LAZ with original attributes");
        }
    }
    // Output may still be pending until the close, so a failed close counts as a failed file.
    if (!writer.close_writer())
        throw std::runtime_error("Cannot finalize classified LAS/LAZ");
    // The caller may rename the source next, which some platforms refuse while it is open.
    reader.close_reader();
}

} // namespace

// Multiplying and folding high bits down spreads nearby coordinates over the low bits too.
// Collisions cost only time, since the map still compares whole keys.
std::size_t PointIdentityKeyHasher::operator()(const PointIdentityKey& key) const {
    std::uint64_t h = (std::uint64_t{key.x} << 32) | key.y;
    h ^= (std::uint64_t{key.z} << 32 | key.source_index) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
}

PointIdentityKey point_identity_key(float x, float y, float z, std::uint32_t source_index) {
    return {float_bits(x), float_bits(y), float_bits(z), source_index};
}

PointIdentityKey pointIdentityKey(const Point& point) {
    return point_identity_key(point.x, point.y, point.z, point.source_index);
}

// With unequal lengths the surplus is ignored, so points without a class get no entry and their
// records stay as they are.
PointClassMap make_point_class_map(const std::vector<Point>& points, const std::vector<std::uint8_t>& classes) {
    PointClassMap map;
    const std::size_t n = std::min(points.size(), classes.size());
    map.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        map.emplace(pointIdentityKey(points[i]), classes[i]);
    return map;
}

// The number keeps sources with equal stems apart: source 3, "a/tile.las", becomes
// "3_tile_classified.laz".
fs::path classified_copy_path(const fs::path& output_directory, const fs::path& source, std::size_t source_number) {
    fs::path name(std::to_string(source_number) + "_");
    name += source.filename().stem();
    name += "_classified.laz";
    return output_directory / name;
}

// Appending to the full name keeps "tile.las" and "tile.laz" apart and leaves the partial in the
// target's directory, so the final rename stays within one directory.
fs::path classification_partial_path(const fs::path& target) {
    fs::path path = target;
    path += ".classification.partial";
    return path;
}

fs::path classification_backup_path(const fs::path& target) {
    fs::path path = target;
    path += ".classification.bak";
    return path;
}

std::vector<fs::path> write_classified_las(const std::vector<fs::path>& sources, const fs::path& output_directory,
                                           const PointCloudLoadTransform& transform, const PointClassMap& classes,
                                           const VoxelProgressCallback& progress, bool replace,
                                           bool keyed_by_position) {
    if (!replace) {
        std::error_code ec;
        fs::create_directories(output_directory, ec);
        if (ec)
            throw fs::filesystem_error("create_directories", output_directory, ec);
    }
    std::vector<fs::path> written;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const fs::path& source = sources[i];
        const fs::path target = replace ? source : classified_copy_path(output_directory, source, i + 1);
        const fs::path temporary = classification_partial_path(target);
        const fs::path backup = classification_backup_path(target);
        // These checks stand before the try block, so its cleanup cannot delete a partial file
        // that was already there.
        if (!replace && path_exists(target))
            throw std::runtime_error("Classification output already exists; choose a new output directory");
        if (replace && path_exists(backup))
            throw std::runtime_error(
                "A classification backup already exists. Move or rename that backup before overwriting again.");
        if (path_exists(temporary))
            throw std::runtime_error("A partial classification output already exists");

        const bool compress = !replace || lower_extension(source) != ".las";
        try {
            write_one_source(source, temporary, compress, i, sources.size(), transform, classes, progress,
                             keyed_by_position);
            if (!replace) {
                rename_path(temporary, target);
            } else {
                // Between the two renames no file bears the source's name. If the second fails,
                // the backup is moved back and the first error is passed on, even when moving back
                // fails too.
                rename_path(source, backup);
                try {
                    rename_path(temporary, source);
                } catch (...) {
                    std::error_code ignored;
                    fs::rename(backup, source, ignored);
                    throw;
                }
            }
        } catch (...) {
            // The removal error is dropped so that the exception that stopped the work reaches the
            // caller.
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
        written.push_back(target);
    }
    return written;
}

} // namespace tarvik
