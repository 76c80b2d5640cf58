/*
 * Builds the suggested save path for a ground classification from the cloud's primary path, or
 * else its first listed source, and falls back to a fixed name in the home folder when both are
 * empty.
 */
#include "scene/ground_classified_path.h"

#include <QDir>
#include <QFileInfo>

namespace tarvik {

QString tarvikGroundClassifiedPath(const PointCloud& cloud)
{
    std::filesystem::path first = cloud.primary_path;
    if (first.empty() && !cloud.source_paths.empty())
        first = cloud.source_paths.front();
    if (first.empty())
        return QDir::homePath() + QStringLiteral("/Tarvik_ground_classified.laz");
    const QFileInfo info(QString::fromStdString(first.string()));
    // The stem drops only the last extension: "a.b.laz" becomes "a.b".
    return QDir(info.path()).filePath(info.completeBaseName() + QStringLiteral("_ground_classified.laz"));
}

} // namespace tarvik
