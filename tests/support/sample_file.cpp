/*
 * Turns a generated scene into a LAS or LAZ file. The header is derived from the scene's options
 * first, and the same header then serves both the writer and the conversion of coordinates to
 * integers, so that a reader gets the positions back.
 */
#include "support/sample_file.h"

#include <cmath>
#include <cstdint>

#include "pointcloud/las/las_writer.h"

namespace tarvik::test {

SyntheticCloudOptions sample_file_options() {
    SyntheticCloudOptions options;
    options.crown_echoes = true;
    return options;
}

las::LasHeader sample_file_header(const SyntheticCloudOptions& options) {
    las::LasHeader header;
    header.version_major = 1;
    header.version_minor = 2;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    // Offsets near the data keep the stored integers small: an origin of 512345 gives 512000, and
    // x = 512345.67 is then stored as 345.67 / 0.01 = 34567.
    header.offset_x = std::floor(options.origin_x / 1000.0) * 1000.0;
    header.offset_y = std::floor(options.origin_y / 1000.0) * 1000.0;
    header.offset_z = 0.0;
    header.system_identifier = "Tarvik synthetic sample";
    header.generating_software = "tarvik_make_sample";
    return header;
}

las::LasPoint sample_file_point(const SyntheticPoint& s, const las::LasHeader& header) {
    las::LasPoint p;
    // Rounded, not cut off: 0.01 has no exact binary form, so a quotient can fall just below the
    // whole number and truncation would lose a centimetre.
    p.x = static_cast<std::int32_t>(std::lround((s.x - header.offset_x) / header.scale_x));
    p.y = static_cast<std::int32_t>(std::lround((s.y - header.offset_y) / header.scale_y));
    p.z = static_cast<std::int32_t>(std::lround((s.z - header.offset_z) / header.scale_z));
    p.intensity = s.intensity;
    p.return_number = s.return_number;
    p.number_of_returns = s.number_of_returns;
    p.classification = s.classification;
    p.gps_time = s.gps_time;
    return p;
}

bool write_sample_file(const SyntheticCloud& cloud, const std::filesystem::path& path, std::string& error) {
    const std::string name = path.string();
    // The length test comes first because size() - 4 would wrap around for a shorter name.
    const bool compress =
        name.size() > 4 && (name.substr(name.size() - 4) == ".laz" || name.substr(name.size() - 4) == ".LAZ");
    const las::LasHeader header = sample_file_header(cloud.options);
    las::LasWriter writer;
    if (!writer.set_header(header) || !writer.open_writer(path, compress)) {
        error = writer.get_error();
        return false;
    }
    for (const SyntheticPoint& s : cloud.points) {
        writer.point() = sample_file_point(s, header);
        if (!writer.write_point()) {
            error = writer.get_error();
            return false;
        }
    }
    // Closing can fail as well, so success is reported only after it.
    if (!writer.close_writer()) {
        error = writer.get_error();
        return false;
    }
    return true;
}

} // namespace tarvik::test
