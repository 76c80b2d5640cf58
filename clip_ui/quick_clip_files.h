#pragma once
// The files of a Quick Clip: where the clipped point files go (the project's
// clip cache, else the application data folder), their names, the test that
// recognises them, the point-in-ring test both drawing paths share, and the
// parallel writer of the points already in memory. Free of widgets; the
// window-side operations are in quick_clip.h.

#include <QDateTime>
#include <QPointF>
#include <QSet>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pointcloud/point.h"
#include "pointcloud/point_cloud.h"

namespace tarvik {

// "<project>/Cache/QuickClip", or "QuickClip" in the application data folder
// when no project is open.
QString tarvikQuickClipCacheRoot(const QString& projectFolder);

// "<project>/Standalone/Products/QuickClip", or the application data folder's
// "QuickClip": where clipped rasters and vectors stay as products.
QString tarvikQuickClipProductFolder(const QString& projectFolder);

// True for a file of the project's clip cache or of the application data
// folder's "QuickClip" folder. An empty path is not one.
bool tarvikIsQuickClipCacheFile(const QString& path, const QString& projectFolder);

// The output name of one source: its complete base name (else
// "point_cloud_<index + 1>"), runs of characters outside [A-Za-z0-9_.-] as one
// "_", then "_clip.laz" (IN) or "_clip_out.laz" (OUT).
QString tarvikQuickClipOutputName(const QString& sourcePath, std::size_t sourceIndex, bool keepInside);

// `name` itself when it is not in `used`, else "<stem>_2.<suffix>", "_3", ...
// The name returned is added to `used`; two sources of the same base name so
// never write the same file of one clip.
QString tarvikUniqueFileName(const QString& name, QSet<QString>& used);

// Makes a new clip folder in `root` (with its parents): "clip_<time>", else
// "clip_<time>_2", "_3", ... for a folder that already exists. The time is
// "yyyy-MM-dd_HHmmss_zzz" with milliseconds, else "yyyy-MM-dd_HHmmss". The
// path made, or empty when it could not be made.
QString tarvikMakeQuickClipFolder(const QString& root, const QDateTime& when, bool milliseconds);

// The ring as the clip vertices the point-cloud library's polygon test takes.
std::vector<ClipVertex> tarvikClipVertices(const std::vector<QPointF>& ring);

// Even-odd test of (x, y) against a ring (closed implicitly): a point on a
// left or bottom edge of an axis-aligned box is inside, on a right or top
// edge outside. An empty ring holds nothing. The library's test; to test many
// points, convert the ring once with tarvikClipVertices.
bool pointInPolygon(const std::vector<QPointF>& ring, double x, double y);

// One output file of a clip of resident points.
struct QuickClipWriteJob {
    PointCloud cloud;                          // header description only: the source, count, extent, transform
    std::vector<Point> points;                 // in selection order
    std::vector<std::uint64_t> residentIndices; // index of each point in the resident cloud
    std::filesystem::path outputPath;
};

// Writes every job on up to worker_count() threads; the first
// failure in job order as "<output>: <error>", else empty.
QString tarvikWriteQuickClipJobs(const std::vector<QuickClipWriteJob>& jobs);

} // namespace tarvik
