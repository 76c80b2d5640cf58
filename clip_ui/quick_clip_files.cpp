/*
 * Chooses where clipped points and products are stored, names the output files and writes points
 * already in memory in parallel. The functions chain: a root leads to a new time-stamped folder, a
 * source path to an output name, and a set of used names keeps those names apart before the paths
 * go into write jobs. Failure comes back as a value, an empty path from the folder step or a
 * non-empty message from the writer.
 */
#include "clip_ui/quick_clip_files.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "runtime/worker_pool.h"

#include "pointcloud/las_export.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "runtime/log.h"

namespace tarvik {

namespace {

QString appDataQuickClip()
{
    return QDir::cleanPath(tarvikQtPath(app_data_directory()) + QStringLiteral("/QuickClip"));
}

} // namespace

QString tarvikQuickClipCacheRoot(const QString& projectFolder)
{
    if (projectFolder.isEmpty())
        return appDataQuickClip();
    return QDir::cleanPath(projectFolder + QStringLiteral("/Cache/QuickClip"));
}

QString tarvikQuickClipProductFolder(const QString& projectFolder)
{
    if (projectFolder.isEmpty())
        return appDataQuickClip();
    return QDir::cleanPath(projectFolder + QStringLiteral("/Standalone/Products/QuickClip"));
}

bool tarvikIsQuickClipCacheFile(const QString& path, const QString& projectFolder)
{
    if (path.isEmpty())
        return false;
    if (!projectFolder.isEmpty() && tarvikIsQuickClipCachePath(path, projectFolder))
        return true;
    // Linux file names are case-sensitive, so the fallback folder is too.
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The appended slash limits the match to paths below the folder, so a sibling such as
    // "QuickClipOld" is refused. This test runs with a project open too.
    return clean.startsWith(appDataQuickClip() + QLatin1Char('/'));
}

QString tarvikQuickClipOutputName(const QString& sourcePath, std::size_t sourceIndex, bool keepInside)
{
    // Drops the last suffix only: "north (2).copc.laz" becomes "north (2).copc" and, for an IN
    // clip, ends as "north_2_.copc_clip.laz".
    QString base = QFileInfo(sourcePath).completeBaseName();
    if (base.isEmpty())
        base = QStringLiteral("point_cloud_%1").arg(static_cast<qulonglong>(sourceIndex) + 1);
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]+"));
    base.replace(unsafe, QStringLiteral("_"));
    return base + (keepInside ? QStringLiteral("_clip.laz") : QStringLiteral("_clip_out.laz"));
}

QString tarvikUniqueFileName(const QString& name, QSet<QString>& used)
{
    QString candidate = name;
    const QFileInfo info(name);
    const QString stem = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    // Different sources can clean to one name: "a b.las" and "a_b.las" both give "a_b_clip.laz",
    // and the second becomes "a_b_clip_2.laz". Share one set across a clip's sources, or the clash
    // goes unnoticed.
    for (int n = 2; used.contains(candidate); ++n)
        candidate = QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(suffix);
    used.insert(candidate);
    return candidate;
}

QString tarvikMakeQuickClipFolder(const QString& root, const QDateTime& when, bool milliseconds)
{
    const QString stamp =
        when.toString(milliseconds ? QStringLiteral("yyyy-MM-dd_HHmmss_zzz") : QStringLiteral("yyyy-MM-dd_HHmmss"));
    const QDir rootDir(root);
    if (!rootDir.mkpath(QStringLiteral(".")))
        return {};
    QString name = QStringLiteral("clip_") + stamp;
    for (int n = 2; rootDir.exists(name); ++n)
        name = QStringLiteral("clip_%1_%2").arg(stamp).arg(n);
    // mkdir (not mkpath) fails when another clip took the name meanwhile.
    if (!rootDir.mkdir(name))
        return {};
    return QDir::cleanPath(rootDir.filePath(name));
}

std::vector<ClipVertex> tarvikClipVertices(const std::vector<QPointF>& ring)
{
    std::vector<ClipVertex> vertices;
    vertices.reserve(ring.size());
    for (const QPointF& p : ring)
        vertices.push_back({p.x(), p.y()});
    return vertices;
}

bool pointInPolygon(const std::vector<QPointF>& ring, double x, double y)
{
    return point_in_polygon(tarvikClipVertices(ring), x, y);
}

QString tarvikWriteQuickClipJobs(const std::vector<QuickClipWriteJob>& jobs)
{
    // One slot per job, written only by the worker that claimed that index, so no lock is needed.
    // The vector must keep its size while the threads run.
    std::vector<std::string> errors(jobs.size());
    // One file per worker at a time, as many workers as the processing cap allows.
    const std::size_t cap = static_cast<std::size_t>(std::max(1, worker_count()));
    // With 8 allowed and 3 jobs, 3 threads start. With no jobs one thread starts, finds index 0
    // past the end and returns.
    const std::size_t workers = std::max<std::size_t>(1, std::min(cap, jobs.size()));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size())
                return;
            const QuickClipWriteJob& job = jobs[i];
            // An empty slot means success below, so a failure without text gets a message here.
            if (!write_points_las(job.cloud, job.points, job.outputPath, errors[i]) && errors[i].empty())
                errors[i] = "Clip write failed.";
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();
    // Failures after the first are not reported, and files written by other jobs stay on disk.
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!errors[i].empty())
            return tarvikQtPath(jobs[i].outputPath) + QStringLiteral(": ") + QString::fromStdString(errors[i]);
    return {};
}

} // namespace tarvik
