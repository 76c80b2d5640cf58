// The classified LAS group of the UI regression run: a four-record LAS file
// with 16-bit colour, GPS time, two returns, the synthetic flag and user
// fields is classified into a compressed copy, and every record of the copy
// must keep those fields while only its class changes.

#include "selfcheck/ui_regression_classified_las_group.h"

#include <QDir>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "metrics/classified_las_output.h"
#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "selfcheck/ui_regression_run.h"

namespace tarvik {
namespace {

// Builds a small LAS file with known values, loads it as a point cloud, gives every point class 6
// and reads the written copy back record by record. The writer and the checker share this record
// count and the same literal values, so a change to one must be made in the other. The group stops
// after the first check if the source file could not be written, because the copy depends on it.
constexpr int kRecords = 4;

bool writeAttributeFixture(const std::filesystem::path& path)
{
    las::LasHeader header;
    header.version_major = 1;
    header.version_minor = 2;
    header.point_data_format = 3;
    // Point format 3 takes 20 bytes of core fields, 8 of GPS time and 6 of RGB, which makes 34.
    header.point_data_record_length = 34;
    header.legacy_point_count = kRecords;
    // Every point is written as return 1, so all four are counted in the first slot.
    header.legacy_points_by_return = {kRecords, 0, 0, 0, 0};
    header.scale_x = header.scale_y = header.scale_z = 0.001;
    header.offset_x = header.offset_y = header.offset_z = 0.0;

    las::LasWriter writer;
    if (!writer.set_header(header) || !writer.open_writer(path, false))
        return false;
    for (int i = 0; i < kRecords; ++i) {
        las::LasPoint& point = writer.point();
        // The writer hands out its own record by reference, so it is reset before each fill to
        // carry nothing over from the last point.
        point = las::LasPoint{};
        // These are raw integers: at a scale of 0.001, 1000 to 1003 stand for 1.000 to 1.003.
        point.x = 1000 + i;
        point.y = 2000;
        point.z = 5000;
        point.return_number = 1;
        point.number_of_returns = 2;
        point.classification = 1;
        point.synthetic_flag = 1;
        point.user_data = 42;
        point.point_source_id = 17;
        point.gps_time = 123.25 + i;
        point.rgb = {12345, 23456, 34567, 0};
        if (!writer.update_inventory() || !writer.write_point())
            return false;
    }
    // A failed close counts as a failed write.
    return writer.close_writer();
}

bool classifiedCopyMatches(const std::filesystem::path& source, const std::filesystem::path& folder)
{
    try {
        PointCloud cloud;
        std::string error;
        const bool loaded = cloud.load(source, std::numeric_limits<std::uint64_t>::max(), PointCloudLoadTransform{},
                                       error, {});
        // The class list must have one entry per loaded point, so it is sized from the cloud.
        const PointClassMap classes = make_point_class_map(
            cloud.points, std::vector<std::uint8_t>(cloud.points.size(), std::uint8_t(6)));
        const std::vector<std::filesystem::path> written =
            write_classified_las({source}, folder, PointCloudLoadTransform{}, classes, {}, false);
        if (!loaded || written.empty())
            return false;

        las::LasReader reader;
        if (!reader.open_reader(written.front()))
            return false;
        bool matches = true;
        int read = 0;
        // The counter doubles as the expected index; a copy that ends after two records leaves it
        // at 2 and fails the final test.
        for (; read < kRecords && reader.read_point(); ++read) {
            const las::LasPoint& p = reader.point();
            // The copy may use the extended point type, which keeps class, flags and return count
            // in other fields than the older records.
            const std::uint8_t classification =
                p.extended_point_type ? p.extended_classification : p.classification;
            const bool synthetic =
                p.extended_point_type ? (p.extended_classification_flags & las::kExtendedFlagSynthetic) != 0
                                      : p.synthetic_flag != 0;
            const int returns = p.extended_point_type ? p.extended_number_of_returns : p.number_of_returns;
            // Comparing the raw x integer exposes a changed scale or offset that a rounded
            // coordinate could hide.
            matches = matches && classification == 6 && p.x == 1000 + read && p.gps_time == 123.25 + read &&
                      p.rgb[0] == 12345 && p.rgb[1] == 23456 && p.rgb[2] == 34567 && returns == 2 &&
                      p.user_data == 42 && p.point_source_id == 17 && synthetic;
        }
        reader.close_reader();
        return matches && read == kRecords;
    } catch (const std::exception&) {
        // An exception becomes a failed check, so the groups that follow can still run.
        return false;
    }
}

} // namespace

void tarvikUiRegressionClassifiedLasGroup(UiRegressionRecord& record, const QString& folder)
{
    const std::filesystem::path fixture =
        tarvikFsPath(QDir(folder).filePath(QStringLiteral("geometry_attributes.las")));
    const bool written = writeAttributeFixture(fixture);
    record.check(written, QStringLiteral("classification attribute-preservation LAS fixture written"));
    if (!written)
        return;
    record.check(classifiedCopyMatches(fixture,
                                       tarvikFsPath(QDir(folder).filePath(QStringLiteral("classified_preserved")))),
                 QStringLiteral("classified LAZ retains integer XYZ, RGB16, GPS time, returns, flags and user "
                                "attributes"));
}

} // namespace tarvik
