#pragma once
// The rows of the "Point Cloud Information" table: what the scene holds, in
// label and value pairs.

#include <QList>
#include <QString>

#include <vector>

namespace tarvik {

class QtSceneModel;

struct PointCloudInfoRow {
    QString label;
    QString value;
};

// `projectCrsText` is the project's CRS (empty = not assigned);
// `displayedSources` the window's per-source display flags.
QList<PointCloudInfoRow> tarvikPointCloudInfoRows(const QtSceneModel& scene, const QString& projectCrsText,
                                                  const std::vector<bool>& displayedSources);

} // namespace tarvik
