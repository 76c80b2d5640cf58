/*
 * Takes sources out of the scene and resets what was derived from them. Layer-tree items carry a
 * source index; these are turned into a sorted list without duplicates, which the removal checks,
 * names in its question and then works through from the highest down. The display flags, run
 * inputs and colour styles are parallel to the source list, so every removal erases the same
 * position in each. The catalog plan, clip polygons, frame and views are brought up to date once,
 * after the loop.
 */
#include "project/source_removal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTreeWidget>

#include <algorithm>

#include "project/open_point_clouds.h"
#include "project/project_frame.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

QString tarvikRemoveSourcesQuestion(const QStringList& fileNames, bool quickClipProduct) {
    QString text;
    if (fileNames.size() == 1) {
        text = QStringLiteral("Remove %1 from this project?").arg(fileNames.front());
    } else {
        // At most 12 names are listed, to keep the box a readable size: 15 files give 12 lines and
        // "... and 3 more".
        QString names = fileNames.mid(0, 12).join(QLatin1Char('\n'));
        if (fileNames.size() > 12)
            names += QStringLiteral("\n... and %1 more").arg(fileNames.size() - 12);
        // The count is filled in before the names, so a percent sign with a digit in a file name
        // is not taken for a place marker.
        text = QStringLiteral("Remove these %1 files from this project?\n\n%2").arg(fileNames.size()).arg(names);
    }
    text += quickClipProduct
                ? QStringLiteral("\n\nTemporary Quick Clip products are deleted from the cache as well. Use Save this "
                                 "layer as LAS/LAZ... first to keep one; other LAS/LAZ files on disk are not deleted.")
                : QStringLiteral("\n\nThe LAS/LAZ files on disk are not deleted.");
    return text;
}

// A clicked item outside the selection stands for itself alone, so acting on it does not touch the
// selected sources.
std::vector<std::uint64_t> tarvikSourceIndicesOfItem(const TarvikMainWindow& window, const QTreeWidgetItem* item) {
    std::vector<std::uint64_t> out;
    const std::uint64_t sources = window.sceneModel->source_paths.size();
    // Reads the kind from the first user role and the source index from the next. A null item,
    // another kind, a value that is no number or an index outside the source list gives false, so
    // an outdated tree item cannot lead past the end of the list.
    const auto sourceOf = [sources](const QTreeWidgetItem* it, std::uint64_t& index) {
        if (!it || it->data(0, Qt::UserRole).toString() != QStringLiteral("cloudsource"))
            return false;
        bool ok = false;
        const qlonglong i = it->data(0, Qt::UserRole + 1).toLongLong(&ok);
        if (!ok || i < 0 || static_cast<std::uint64_t>(i) >= sources)
            return false;
        index = static_cast<std::uint64_t>(i);
        return true;
    };
    if (window.layerTree) {
        const QList<QTreeWidgetItem*> selected = window.layerTree->selectedItems();
        // The cast only matches the pointer type of the list; the item is not changed.
        if (!item || selected.contains(const_cast<QTreeWidgetItem*>(item)))
            for (const QTreeWidgetItem* it : selected) {
                std::uint64_t index = 0;
                if (sourceOf(it, index))
                    out.push_back(index);
            }
    }
    // Reached with an empty result when the item lies outside the selection, when there is no
    // tree, or when the selection holds no source.
    std::uint64_t own = 0;
    if (out.empty() && sourceOf(item, own))
        out.push_back(own);
    // Sorting comes first because unique drops only neighbouring duplicates.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Works in stages: refuse while busy, collect the names, ask, remove, then reset the dependent
// state. A failure part way keeps the removals already made, and the resets still run for them.
bool tarvikRemoveSources(TarvikMainWindow& window, std::vector<std::uint64_t> indices, bool interactive) {
    if (indices.empty())
        return false;
    // A run or a display that may not be replaced could still depend on the present sources and
    // their indices. Without interaction the refusal is silent, so the caller has to look at the
    // result.
    if (window.subsetActive || window.runInProgress() || !window.displayMayReplaceScene()) {
        if (interactive)
            QMessageBox::information(&window, QStringLiteral("Remove Source"),
                                     QStringLiteral("Wait for processing to finish or stop it before removing input "
                                                    "sources."));
        return false;
    }
    QtSceneModel& scene = *window.sceneModel;
    // Removing from the last index keeps the others valid; duplicates go.
    std::sort(indices.begin(), indices.end());
    // The indices 5, 2, 5 become 2, 5 and are removed as 5, then 2. Taking 2 first would shift the
    // old source 5 to position 4.
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    QStringList names;
    bool quickClip = false;
    const QString projectFolder = window.projectFolderPath;
    // Indices past the end are skipped here as in the removal loop, so the question names just the
    // sources that will be tried. One cached clip among them is enough to select the Quick Clip
    // wording.
    for (std::uint64_t i : indices) {
        if (i >= scene.source_paths.size())
            continue;
        const QString path = QString::fromStdString(scene.source_paths[i].string());
        names.append(QFileInfo(path).fileName());
        if (!projectFolder.isEmpty() && tarvikIsQuickClipCachePath(path, projectFolder))
            quickClip = true;
    }
    if (names.isEmpty())
        return false;
    // No is the default button, and any answer but Yes leaves the project unchanged.
    if (interactive &&
        QMessageBox::question(&window, QStringLiteral("Remove Source from Project"),
                              tarvikRemoveSourcesQuestion(names, quickClip), QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return false;

    int removed = 0;
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        const std::uint64_t index = *it;
        if (index >= scene.source_paths.size())
            continue;
        // Copied, not referenced: the entry leaves the list with the removal, but the path is
        // still needed to find the clip layer and the cached file.
        const std::filesystem::path removedPath = scene.source_paths[index];
        const QString path = QString::fromStdString(removedPath.string());
        std::string error;
        // A failure ends the loop, so the lower indices are not tried.
        if (!scene.remove_source(index, error)) {
            QMessageBox::warning(&window, QStringLiteral("Remove Source"),
                                 QFileInfo(path).fileName() + QStringLiteral(": ") + QString::fromStdString(error));
            break;
        }
        ++removed;
        // The clip layer is matched by its path, since its position is unrelated to the source
        // index. Erasing it moves the later layers forward, hence the rebuilt clip index.
        const auto clip = std::find_if(scene.clip_layers.begin(), scene.clip_layers.end(),
                                       [&](const ClipLayer& layer) { return layer.path == removedPath; });
        if (clip != scene.clip_layers.end()) {
            scene.clip_layers.erase(clip);
            scene.rebuild_clip_index();
        }
        // The parallel vectors may be shorter than the source list, so each is checked against its
        // own size before erasing.
        if (index < window.sourceDisplayFlags.size())
            window.sourceDisplayFlags.erase(window.sourceDisplayFlags.begin() + static_cast<std::ptrdiff_t>(index));
        if (index < window.workflowInputSources.size())
            window.workflowInputSources.erase(window.workflowInputSources.begin() + static_cast<std::ptrdiff_t>(index));
        if (index < scene.sourceColorStyles.size())
            scene.sourceColorStyles.erase(scene.sourceColorStyles.begin() + static_cast<std::ptrdiff_t>(index));
        // The disk is touched only after the scene has let go of the source, and only for paths
        // inside this project's Quick Clip cache.
        if (!projectFolder.isEmpty() && tarvikIsQuickClipCachePath(path, projectFolder)) {
            QFile::remove(path);
            const QString folder = QFileInfo(path).absolutePath();
            QDir().rmdir(folder); // only when now empty
            window.appendLog(QStringLiteral("Removed temporary Quick Clip source and deleted its cached file: ") +
                             QDir::toNativeSeparators(path));
        } else {
            window.appendLog(QStringLiteral("Removed source from project (file retained on disk): ") +
                             QDir::toNativeSeparators(path));
        }
    }
    if (removed == 0)
        return false;
    ++scene.colorRevision;
    scene.rebuild_clip_polygons();
    // The plan, its tiles and the resume checkpoints belong to the old set of sources. They are
    // cleared before the draw command runs, so it finds the empty plan.
    window.catalogPlan = CatalogPlan{};
    scene.catalogTiles.clear();
    window.workflowResumeCheckpoints.clear();
    window.callCommandIfRegistered(QStringLiteral("drawCatalogPlan"));
    // The last cloud gone, its frame must not hold the next one far away.
    if (tarvikReleaseUnusedFrame(scene))
        window.appendLog(QStringLiteral("Global transform released: no point cloud or layer of the project uses it any "
                                        "more; the next point cloud opened sets its own."));
    // Follows the possible release of the frame, so the display is based on the final state.
    tarvikShowProjectCrs(window);
    window.refreshLayerTree();
    window.refreshViews(4);
    window.refreshPointCloudInfo();
    window.markProjectModified(removed == 1 ? QStringLiteral("Removed point-cloud source")
                                            : QStringLiteral("Removed point-cloud sources"));
    window.appendLog(QStringLiteral("Removed %1 point-cloud file(s) from the project.").arg(removed));
    return true;
}

} // namespace tarvik
