/*
 * Brings every point of a LAS/LAZ file into memory in a frame centred on its header extent, and
 * settles the CRS text its products carry. The header is inspected first, because its extent gives
 * the shift and its point count sizes the load. COPC input then goes through a record-by-record
 * reader and other input through the cloud's own loader, both with the same transform. The CRS
 * helpers work on paths alone and report what they find as warnings, not as errors.
 */
#include "cli/cli_point_cloud.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "cli/console_output.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/point_cloud.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

// COPC readers hand points out by octree node, but the classified rewrite pairs
// the i-th mask byte with the i-th record of the file: read such files record by
// record so both agree.
bool load_in_file_order(const std::filesystem::path& input, std::uint64_t count, PointCloud& cloud,
                        const PointCloudLoadTransform& transform, std::string& error) {
    las::LasReader reader;
    if (!reader.open_reader(input)) {
        error = "Could not open the LAS/LAZ file: " + reader.get_error();
        return false;
    }
    // The count comes from an earlier opening of the file, so a file replaced in between is caught
    // here before the loop relies on it.
    if (reader.point_count() != count) {
        error = "The LAS/LAZ header changed while it was read: " + input.string();
        return false;
    }
    if (count == 0) {
        error = "The point cloud contains no points.";
        return false;
    }
    // Asked before reserve, so that a point count too large for memory can end in an error text.
    if (!check_allocation(count * sizeof(Point), "the points of the input", &error))
        return false;
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(count));
    const las::LasHeader& header = reader.header();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read_point()) {
            error = "Read error at point " + std::to_string(i) + " of " + std::to_string(count) + ": " +
                    reader.get_error();
            return false;
        }
        Point point;
        las_record_to_point(point, reader.point(), header, transform);
        points.push_back(point);
    }
    // The cloud is touched only here, after the last record was read, so a read error leaves it as
    // it was.
    cloud.assign_points(std::move(points), {input}, transform);
    return true;
}

} // namespace

PointCloudLoadTransform cli_centred_transform(const LasFileInfo& info) {
    PointCloudLoadTransform transform;
    transform.enabled = true;
    // Minus the middle of the extent: x from 500000 to 500200 gives -500100, so a point at 500150
    // is held at 50.
    transform.shift_x = -(info.min_x + info.max_x) * 0.5;
    transform.shift_y = -(info.min_y + info.max_y) * 0.5;
    transform.shift_z = -(info.min_z + info.max_z) * 0.5;
    transform.scale = 1.0;
    transform.import_rgb = false;
    transform.import_classification = true;
    transform.import_intensity = false;
    return transform;
}

bool load_cli_point_cloud(const std::filesystem::path& input, PointCloud& cloud, PointCloudLoadTransform& transform,
                          std::string& error) {
    LasFileInfo info;
    if (!inspect_las_file(input, info, error))
        return false;
    transform = cli_centred_transform(info);
    if (is_copc_file(input))
        return load_in_file_order(input, info.point_count, cloud, transform, error);
    return cloud.load(input, info.point_count, transform, error);
}

void cli_warn_no_crs(const std::filesystem::path& source) {
    cli_write_stderr("WARNING: " + source.string() + " declares no coordinate system; its products carry none.\n");
}

std::string cli_source_crs(const std::vector<std::filesystem::path>& sources) {
    if (sources.empty())
        return {};
    const std::string crs = las_path_crs_text(sources.front());
    if (crs.empty()) {
        cli_warn_no_crs(sources.front());
        return {};
    }
    // The same CRS may be declared as GeoTIFF keys in one file and as WKT in
    // the next: what GDAL identifies them as is compared, not their texts.
    const std::string label = crs_identify(crs);
    // The first source is the reference, so the loop starts at the second and a lone source is
    // compared with nothing.
    for (std::size_t i = 1; i < sources.size(); ++i) {
        const std::string other = crs_identify(las_path_crs_text(sources[i]));
        if (other != label)
            cli_write_stderr("WARNING: " + sources[i].string() + " declares " +
                             (other.empty() ? std::string("no coordinate system") : other) + "; the products carry " +
                             label + " of " + sources.front().string() + ".\n");
    }
    return crs;
}

} // namespace tarvik
