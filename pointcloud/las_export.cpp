#include "pointcloud/las_export.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/las_output_rules.h"

namespace tarvik {

namespace {

// Maps the cloud's float frame back to the integer coordinates of a header.
struct FrameToLas {
    double s = 1.0;
    double shift_x = 0.0, shift_y = 0.0, shift_z = 0.0;
    const las::LasHeader* header = nullptr;

    FrameToLas(const PointCloud& cloud, const las::LasHeader& h, bool z_is_height)
        : s(std::max(cloud.transform.scale, 1e-15)),
          shift_x(cloud.transform.shift_x),
          shift_y(cloud.transform.shift_y),
          shift_z(z_is_height ? 0.0 : cloud.transform.shift_z),
          header(&h) {}

    // Nearest integer, halves away from zero; false when it does not fit 32 bits.
    static bool to_integer(double value, std::int32_t& out) {
        if (!std::isfinite(value) || value < -2147483648.5 || value > 2147483647.5)
            return false;
        const long long rounded = std::llround(value);
        if (rounded < std::numeric_limits<std::int32_t>::min() || rounded > std::numeric_limits<std::int32_t>::max())
            return false;
        out = static_cast<std::int32_t>(rounded);
        return true;
    }

    bool convert(const Point& p, las::LasPoint& out) const {
        const double x = (static_cast<double>(p.x) / s - shift_x - header->offset_x) / header->scale_x;
        const double y = (static_cast<double>(p.y) / s - shift_y - header->offset_y) / header->scale_y;
        const double z = (static_cast<double>(p.z) / s - shift_z - header->offset_z) / header->scale_z;
        return to_integer(x, out.x) && to_integer(y, out.y) && to_integer(z, out.z);
    }
};

std::string point_range_message(std::size_t index) {
    return "Point " + std::to_string(index) +
           " lies outside the coordinate range that the source header's scale and offset can store.";
}

// Every attribute of a resident point, in the members the format stores.
void fill_attributes(const Point& p, std::uint8_t format, bool force8bit, las::LasPoint& out) {
    out.intensity = p.intensity;
    out.classification = p.classification < 32 ? p.classification : 0;
    out.return_number = p.return_number & 7;
    out.number_of_returns = p.number_of_returns & 7;
    const double rank = std::round(static_cast<double>(p.scan_angle));
    out.scan_angle_rank = static_cast<std::int8_t>(std::isfinite(rank) ? std::clamp(rank, -90.0, 90.0) : 0.0);
    out.gps_time = p.gps_time;
    out.point_source_id = p.point_source_id;
    out.user_data = p.user_data;
    out.synthetic_flag = (p.flags & kPointFlagSynthetic) ? 1 : 0;
    out.keypoint_flag = (p.flags & kPointFlagKeypoint) ? 1 : 0;
    out.withheld_flag = (p.flags & kPointFlagWithheld) ? 1 : 0;
    out.scan_direction_flag = (p.flags & kPointFlagScanDirection) ? 1 : 0;
    out.edge_of_flight_line = (p.flags & kPointFlagEdgeOfFlightLine) ? 1 : 0;
    if (las::is_extended_point_format(format)) {
        out.extended_point_type = 1;
        out.extended_classification = p.classification;
        out.extended_return_number = p.return_number & 15;
        out.extended_number_of_returns = p.number_of_returns & 15;
        // Steps of 0.006 degree; the 16-bit field holds far more than the
        // +-180 degrees a scanner can report.
        const double steps = std::round(static_cast<double>(p.scan_angle) / 0.006);
        out.extended_scan_angle = static_cast<std::int16_t>(std::isfinite(steps) ? std::clamp(steps, -32768.0, 32767.0) : 0.0);
        out.extended_classification_flags = p.flags & 15;
        out.extended_scanner_channel = p.scanner_channel & 3;
    }
    if (p.has_rgb) {
        const std::uint16_t factor = force8bit ? 1 : 257;
        out.rgb[0] = static_cast<std::uint16_t>(p.red * factor);
        out.rgb[1] = static_cast<std::uint16_t>(p.green * factor);
        out.rgb[2] = static_cast<std::uint16_t>(p.blue * factor);
    }
}

// One Extra Bytes attribute of the source's records and the resident column
// that holds its values.
struct ExtraColumn {
    ExtraBytesDescriptor descriptor;
    const std::vector<double>* values = nullptr;
};

// The resident columns that match the source's Extra Bytes description, so
// the attributes loaded from those bytes are written back into them.
std::vector<ExtraColumn> extra_columns(const PointCloud& cloud, const las::LasHeader& header) {
    std::vector<ExtraColumn> columns;
    const std::uint16_t extra = header.extra_bytes_per_point();
    for (ExtraBytesDescriptor& d : parse_extra_bytes_vlr(header)) {
        const auto found = cloud.extra_dimensions.find(d.name);
        if (found == cloud.extra_dimensions.end() || found->second.size() != cloud.points.size())
            continue;
        if (static_cast<std::uint64_t>(d.byte_offset) + d.size > extra || d.scale == 0.0 || !std::isfinite(d.scale))
            continue;
        columns.push_back({std::move(d), &found->second});
    }
    return columns;
}

template <typename T>
void store_integer(double raw, std::uint8_t* at) {
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    const double r = std::round(raw);
    // The top of a 64-bit range is not a double; stay below it.
    const T value = r <= lo ? std::numeric_limits<T>::min()
                  : r >= hi ? std::numeric_limits<T>::max()
                            : static_cast<T>(r);
    std::memcpy(at, &value, sizeof value);
}

// Inverse of reading the value: raw = (value - offset) / scale in the field's type.
void store_extra_value(const ExtraBytesDescriptor& d, double value, std::vector<std::uint8_t>& bytes) {
    if (std::isnan(value))
        return; // no value resident: the bytes stay zero
    std::uint8_t* at = bytes.data() + d.byte_offset;
    const double raw = (value - d.value_offset) / d.scale;
    switch (d.data_type) {
    case 1: store_integer<std::uint8_t>(raw, at); break;
    case 2: store_integer<std::int8_t>(raw, at); break;
    case 3: store_integer<std::uint16_t>(raw, at); break;
    case 4: store_integer<std::int16_t>(raw, at); break;
    case 5: store_integer<std::uint32_t>(raw, at); break;
    case 6: store_integer<std::int32_t>(raw, at); break;
    case 7: store_integer<std::uint64_t>(raw, at); break;
    case 8: store_integer<std::int64_t>(raw, at); break;
    case 9: {
        const float f = static_cast<float>(raw);
        std::memcpy(at, &f, sizeof f);
        break;
    }
    case 10:
        std::memcpy(at, &raw, sizeof raw);
        break;
    default:
        break;
    }
}

bool is_projection_user_id(std::string_view user_id) {
    // The user ID field is 16 bytes; "LASF_Projection" is its first 15.
    return user_id.substr(0, 15) == las::kProjectionUserId;
}

} // namespace

bool points_need_extended_format(const std::vector<Point>& points) {
    for (const Point& p : points)
        if (p.classification > 31 || p.return_number > 7 || p.number_of_returns > 7 || p.scanner_channel != 0 ||
            (p.flags & kPointFlagOverlap) != 0)
            return true;
    return false;
}

std::uint8_t extended_point_format_for(std::uint8_t format) {
    switch (format) {
    case 0:
    case 1:
        return 6;
    case 2:
    case 3:
        return 7;
    case 4:
        return 9;
    case 5:
        return 10;
    default:
        return format;
    }
}

bool export_classification_las(const PointCloud& cloud, const std::filesystem::path& output, std::string& error,
                               bool z_is_height, bool allow_subset, const LasExportProgress& progress,
                               const std::vector<std::uint32_t>* tree_ids) {
    error.clear();
    try {
        if (tree_ids != nullptr && tree_ids->size() != cloud.points.size()) {
            error = "The tree labels do not match the loaded points.";
            return false;
        }
        if (cloud.primary_path.empty()) {
            error = "No source LAS/LAZ is associated with the loaded point cloud.";
            return false;
        }
        if (cloud.points.empty()) {
            error = "The current point cloud is empty.";
            return false;
        }
        if (!allow_subset && cloud.point_total != 0 && cloud.point_total != cloud.points.size()) {
            error = "Only a display subset is resident in memory. Export classifications after processing a fully "
                    "resident cloud, or use catalog export for large datasets.";
            return false;
        }
        las::LasHeader header;
        if (!las::read_las_header_block(cloud.primary_path, header, nullptr, nullptr)) {
            error = "Could not open source LAS/LAZ header.";
            return false;
        }
        header.legacy_point_count = 0;
        header.legacy_points_by_return.fill(0);
        header.extended_point_count = 0;
        header.extended_points_by_return.fill(0);
        // A legacy format would have to cut classes, returns, channels or the
        // overlap flag; LAS 1.4 with the matching extended format keeps them.
        const std::uint8_t source_format = header.point_data_format;
        if (!las::is_extended_point_format(source_format) && points_need_extended_format(cloud.points)) {
            // LAS 1.4 allows formats 6 to 10 only with a WKT CRS. Converted
            // while the header still reads as the source declares it.
            if ((header.global_encoding & las::kGlobalEncodingWkt) == 0)
                declare_las_crs_as_wkt(header);
            const std::uint8_t format = extended_point_format_for(source_format);
            const std::uint16_t extra = header.extra_bytes_per_point();
            header.point_data_format = format;
            header.point_data_record_length = static_cast<std::uint16_t>(las::point_format_size(format) + extra);
            header.version_minor = 4;
            header.header_size = las::kHeaderSize14;
        }

        las::LasWriter writer;
        if (!writer.set_header(header) || !writer.open_writer(output, exact_laz_extension(output))) {
            error = "Could not open classified LAS/LAZ output.";
            return false;
        }
        const FrameToLas frame(cloud, header, z_is_height);
        const std::uint8_t format = header.point_data_format;
        const std::uint16_t extra_bytes = header.extra_bytes_per_point();
        const std::vector<ExtraColumn> columns = extra_columns(cloud, header);
        const std::uint64_t total = cloud.points.size();
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            las::LasPoint& out = writer.point();
            out = las::LasPoint{};
            if (!frame.convert(cloud.points[i], out)) {
                writer.discard();
                error = point_range_message(i);
                return false;
            }
            fill_attributes(cloud.points[i], format, cloud.transform.force8bit, out);
            if (tree_ids != nullptr)
                out.point_source_id = static_cast<std::uint16_t>((*tree_ids)[i]);
            if (extra_bytes > 0) {
                out.extra_bytes.assign(extra_bytes, 0);
                for (const ExtraColumn& column : columns)
                    store_extra_value(column.descriptor, (*column.values)[i], out.extra_bytes);
            }
            if (!writer.update_inventory() || !writer.write_point()) {
                writer.discard();
                error = "Failed while writing classified LAS/LAZ.";
                return false;
            }
            if (progress && (i + 1) % kLasExportProgressInterval == 0)
                progress(i + 1, total);
        }
        if (!writer.close_writer()) {
            error = "Could not finalize classified LAS/LAZ.";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string("Failed while writing classified LAS/LAZ: ") + e.what();
        return false;
    }
}

bool write_points_las(const PointCloud& cloud, const std::vector<Point>& points, const std::filesystem::path& output,
                      std::string& error) {
    error.clear();
    try {
        if (points.empty()) {
            error = "The profile contains no points.";
            return false;
        }
        if (cloud.primary_path.empty()) {
            error = "No source LAS/LAZ header is available for profile export.";
            return false;
        }
        las::LasHeader source;
        if (!las::read_las_header_block(cloud.primary_path, source, nullptr, nullptr)) {
            error = "Could not open source LAS/LAZ header.";
            return false;
        }
        const bool extended =
            las::is_extended_point_format(source.point_data_format) || points_need_extended_format(points);

        las::LasHeader header = source;
        header.version_major = 1;
        header.version_minor = extended ? 4 : 2;
        header.point_data_format = extended ? 7 : 3;
        header.point_data_record_length = extended ? 36 : 34;
        header.header_size = extended ? las::kHeaderSize14 : las::kHeaderSize10;
        header.user_data_in_header.clear();
        header.user_data_after_vlrs.clear();
        header.vlrs.clear();
        header.evlrs.clear();
        for (const las::LasVlr& vlr : source.vlrs)
            if (is_projection_user_id(vlr.user_id))
                header.vlrs.push_back(vlr);
        // A LAS 1.4 source may keep its CRS in an extended record; an output
        // without it would lose the CRS. LAS 1.2 has no extended records, so
        // there it moves into the VLRs when it fits one.
        for (const las::LasEvlr& evlr : source.evlrs) {
            if (!is_projection_user_id(evlr.user_id))
                continue;
            if (extended) {
                header.evlrs.push_back(evlr);
            } else if (evlr.data.size() <= std::numeric_limits<std::uint16_t>::max()) {
                las::LasVlr vlr;
                vlr.user_id = evlr.user_id;
                vlr.record_id = evlr.record_id;
                vlr.description = evlr.description;
                vlr.data = evlr.data;
                header.vlrs.push_back(std::move(vlr));
            }
        }
        // A legacy source that names its CRS by GeoTIFF keys: LAS 1.4 allows
        // format 7 only with a WKT CRS.
        if (extended && (source.global_encoding & las::kGlobalEncodingWkt) == 0) {
            las::LasHeader declared = source;
            declared.vlrs = header.vlrs;
            declared.evlrs = header.evlrs;
            if (declare_las_crs_as_wkt(declared)) {
                header.vlrs = std::move(declared.vlrs);
                header.evlrs = std::move(declared.evlrs);
                header.global_encoding |= las::kGlobalEncodingWkt;
            }
        }
        header.offset_to_point_data = static_cast<std::uint32_t>(las::point_data_offset_for(header));
        header.legacy_point_count = 0;
        header.legacy_points_by_return.fill(0);
        header.extended_point_count = 0;
        header.extended_points_by_return.fill(0);
        header.start_of_waveform_data = 0;
        header.start_of_first_evlr = 0;
        header.number_of_evlrs = 0;
        // Waveform packets are not written, so the header must not claim any.
        header.global_encoding &= static_cast<std::uint16_t>(
            ~(las::kGlobalEncodingWaveformInternal | las::kGlobalEncodingWaveformExternal));

        las::LasWriter writer;
        if (!writer.set_header(header) || !writer.open_writer(output, exact_laz_extension(output))) {
            error = "Could not open profile LAS/LAZ output.";
            return false;
        }
        const FrameToLas frame(cloud, header, cloud.vertical_domain_hag);
        for (std::size_t i = 0; i < points.size(); ++i) {
            las::LasPoint& out = writer.point();
            out = las::LasPoint{};
            if (!frame.convert(points[i], out)) {
                writer.discard();
                error = point_range_message(i);
                return false;
            }
            fill_attributes(points[i], header.point_data_format, cloud.transform.force8bit, out);
            if (!writer.update_inventory() || !writer.write_point()) {
                writer.discard();
                error = "Failed while writing profile LAS/LAZ.";
                return false;
            }
        }
        if (!writer.close_writer()) {
            error = "Could not finalize profile LAS/LAZ.";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string("Failed while writing profile LAS/LAZ: ") + e.what();
        return false;
    }
}

} // namespace tarvik
