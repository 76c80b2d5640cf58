/*
 * Extends the streamed collection by further files and clears the clip cache on disk. Adding opens
 * a new catalog over the old sources plus the new files and hands it to the scene once that open
 * has succeeded; the per-source flags, views and modified mark follow. Purging takes the scene's
 * source list as the record of what is in use, so it must run when that list already holds the
 * project's sources, or files the project needs count as unused.
 */
#include "project/quick_clip_sources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "catalog/streaming_project_catalog.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "window/main_window.h"
#include "window/project_cache_folders.h"

namespace tarvik {
namespace {

// Equal path text settles the question without touching the disk. Otherwise the file system
// decides, so two spellings of one file, or a link to it, also match.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    if (a == b)
        return true;
    // With the error code, a file that cannot be examined gives false instead of an exception, and
    // so counts as a different file.
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

} // namespace

bool tarvikAddClippedFilesAsSources(TarvikMainWindow& window, const QStringList& paths, const QString& label,
                                    bool fromClip)
{
    QtSceneModel& scene = *window.sceneModel;
    if (paths.isEmpty() || !scene.catalog)
        return false;
    // A working copy, so a failed open leaves the scene's list as it was. New files go behind the
    // old ones, which keeps the existing source indices and the flags stored under them valid.
    std::vector<std::filesystem::path> sources = scene.source_paths;
    const std::size_t before = sources.size();
    for (const QString& p : paths) {
        const std::filesystem::path file = tarvikFsPath(QFileInfo(p).absoluteFilePath());
        // The search covers the growing list, so a file named twice in the paths is added once.
        // With 3 sources and the paths A, A and an already held B, the list grows to 4 and the
        // count of added files is 1.
        const bool held = std::any_of(sources.begin(), sources.end(),
                                      [&](const std::filesystem::path& s) { return sameFile(s, file); });
        if (!held)
            sources.push_back(file);
    }
    const std::size_t added = sources.size() - before;
    if (added == 0)
        return false;

    // The scene's present transform is reused, so the sources already shown do not move against
    // the other layers.
    const PointCloudLoadTransform transform = scene.transform;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    catalog->index_folder = tarvikTileIndexFolder(window);
    std::string error;
    if (!catalog->open(sources, transform, error)) {
        const QString head = fromClip
                                 ? QStringLiteral("The clipped file(s) were written, but the project source list could "
                                                  "not be rebuilt:")
                                 : QStringLiteral("The file(s) could not be added to the project source list:");
        const QString message = QString::fromStdString(error);
        window.appendLog(label + QStringLiteral(": ") + head + QLatin1Char(' ') + message);
        QMessageBox::warning(&window, label, head + QLatin1Char('\n') + message);
        return false;
    }

    ++scene.displayRevision;
    const CatalogBounds& b = catalog->local_bounds;
    scene.describe_sources(sources, catalog->total_points, Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z},
                           transform);
    scene.catalog = catalog;
    scene.streaming = true;
    // Sources already there keep their choice; the added ones are shown and
    // wait to be included in processing runs.
    window.sourceDisplayFlags.resize(before, true);
    window.sourceDisplayFlags.resize(sources.size(), true);
    // Worked out again over the whole list, because an older source may still be hidden although
    // the added ones are shown.
    scene.allStreamedSourcesShown =
        std::all_of(window.sourceDisplayFlags.begin(), window.sourceDisplayFlags.end(), [](bool on) { return on; });
    scene.streamingDisplayEnabled = true;
    scene.pointCloudVisible = true;
    // The two steps need this order. Old sources without an entry are filled with true, then the
    // added ones with false: 3 old sources, an empty vector and 2 new files give true, true, true,
    // false, false. One resize to 5 with false would drop the old sources from runs.
    window.workflowInputSources.resize(before, true);
    window.workflowInputSources.resize(sources.size(), false);
    ++scene.streamingSelectionRevision;
    window.refreshFor3D = window.viewMode != 0;
    window.refreshLayerTree();
    window.refreshViews(4);
    window.requestStreamingRefresh();
    window.appendLog(QStringLiteral("%1: %2 added to the project source list | added=%3 | total_sources=%4 | shown=yes")
                         .arg(label, fromClip ? QStringLiteral("clipped file(s)") : QStringLiteral("file(s)"))
                         .arg(static_cast<qulonglong>(added))
                         .arg(static_cast<qulonglong>(sources.size())));
    window.markProjectModified(fromClip ? QStringLiteral("Quick Clip source added") : QStringLiteral("Point cloud added"));
    return true;
}

int tarvikPurgeQuickClipCacheFiles(TarvikMainWindow& window)
{
    if (window.projectFolderPath.isEmpty())
        return 0;
    const QString folder = QDir::cleanPath(QDir(window.projectFolderPath).filePath(QStringLiteral("Cache/QuickClip")));
    const QDir dir(folder);
    if (!dir.exists())
        return 0;
    // Use is decided by comparing path text, so both sides pass through cleanPath first.
    QStringList inUse;
    for (const std::filesystem::path& p : window.sceneModel->source_paths)
        inUse.append(QDir::cleanPath(tarvikQtPath(p)));
    int removed = 0;
    const QStringList pointFilters{QStringLiteral("*.laz"), QStringLiteral("*.las")};
    // The use test stands before the removal, so a used file does not reach it. A file that cannot
    // be deleted stays and is not counted.
    for (const QFileInfo& info : dir.entryInfoList(pointFilters, QDir::Files))
        if (!inUse.contains(QDir::cleanPath(info.absoluteFilePath())) && QFile::remove(info.absoluteFilePath()))
            ++removed;
    // Runs after the point files are gone, so an index orphaned just now goes in the same pass: an
    // unused a.laz with its a.lax counts as 2. The complete base name drops just the last suffix,
    // so "a.b.lax" looks for "a.b.laz".
    for (const QFileInfo& info : dir.entryInfoList({QStringLiteral("*.lax")}, QDir::Files)) {
        const QString base = dir.filePath(info.completeBaseName());
        if (!QFileInfo::exists(base + QStringLiteral(".laz")) && !QFileInfo::exists(base + QStringLiteral(".las")) &&
            QFile::remove(info.absoluteFilePath()))
            ++removed;
    }
    for (const QFileInfo& sub : dir.entryInfoList({QStringLiteral("clip_*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Folders of this session may still be written or shown.
        if (window.quickClip.temporaryFolders.contains(QDir::cleanPath(sub.absoluteFilePath())))
            continue;
        const QDir clip(sub.absoluteFilePath());
        bool used = false;
        // One used point file keeps the whole folder; a folder without point files counts as
        // unused.
        for (const QFileInfo& file : clip.entryInfoList(pointFilters, QDir::Files))
            used = used || inUse.contains(QDir::cleanPath(file.absoluteFilePath()));
        if (!used && QDir(sub.absoluteFilePath()).removeRecursively())
            ++removed;
    }
    return removed;
}

} // namespace tarvik
