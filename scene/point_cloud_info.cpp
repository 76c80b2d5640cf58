/*
 * Builds the label and value rows that describe a scene, in the fixed order in which they are
 * added. The CRS, mode and layer-count rows appear for any scene; the rows between them need a
 * primary path, and streamed scenes get some more. Values are formatted as text here, so the
 * receiver has nothing left to convert.
 */
#include "scene/point_cloud_info.h"

#include <QLocale>

#include <algorithm>

#include "scene/scene_model.h"

namespace tarvik {

namespace {

QString count(std::uint64_t n)
{
    return QString::number(n);
}

// The C locale keeps the decimal point whatever the user's system language: 1234.5 becomes
// "1234.50 m".
QString metres(double z)
{
    return QLocale::c().toString(z, 'f', 2) + QStringLiteral(" m");
}

} // namespace

QList<PointCloudInfoRow> tarvikPointCloudInfoRows(const QtSceneModel& scene, const QString& projectCrsText,
                                                  const std::vector<bool>& displayedSources)
{
    QList<PointCloudInfoRow> rows;
    auto add = [&rows](const QString& label, const QString& value) { rows.append({label, value}); };

    add(QStringLiteral("CRS"), projectCrsText.isEmpty() ? QStringLiteral("Not assigned (File > Project CRS...)")
                                                        : projectCrsText);
    if (!scene.primary_path.empty()) {
        const std::size_t sources = scene.source_paths.size();
        add(QStringLiteral("Input Files"), count(sources));
        // Streaming is tested first, so a streamed scene is named as such even with a single file.
        add(QStringLiteral("Input Mode"), scene.streaming ? QStringLiteral("Spatially streamed collection")
                                          : sources > 1   ? QStringLiteral("Multi-file resident collection")
                                                          : QStringLiteral("Single file"));
        add(QStringLiteral("Point Count"), count(scene.point_total));
        // Counts the points held in memory, which can differ from the total in the row above.
        add(scene.streaming ? QStringLiteral("Resident View Cache") : QStringLiteral("Displayed"),
            count(scene.points.size()));
        if (scene.streaming) {
            add(QStringLiteral("Source Storage"), QStringLiteral("Original LAS/LAZ files remain separate"));
            add(QStringLiteral("Initial Display"), scene.pointCloudVisible ? QStringLiteral("Point streaming enabled")
                                                                           : QStringLiteral("Boundaries only"));
            add(QStringLiteral("Viewer Access"),
                QStringLiteral("Select individual source files; on-demand camera/ROI streaming"));
            add(QStringLiteral("Selected for Display"),
                count(static_cast<std::uint64_t>(
                    std::count(displayedSources.begin(), displayedSources.end(), true))));
            add(QStringLiteral("TarvikFlow/Catalog"),
                QStringLiteral("Use all registered source files; display selection does not limit processing"));
        }
        // Elevations as the files give them: the local frame may be shifted.
        const Extent6& e = scene.has_header_extent ? scene.header_extent : scene.extent;
        // Extent6 holds the three minima before the three maxima, so 2 and 5 are the lowest and
        // highest z.
        add(QStringLiteral("Min Elevation"), metres(scene.to_world_z(e[2])));
        add(QStringLiteral("Max Elevation"), metres(scene.to_world_z(e[5])));
    }
    add(QStringLiteral("LiDAR Mode"), QStringLiteral("ALS / Airborne"));
    add(QStringLiteral("Raster Layers"), count(scene.rasters.size()));
    add(QStringLiteral("Vector Layers"), count(scene.vectors.size()));
    return rows;
}

} // namespace tarvik
