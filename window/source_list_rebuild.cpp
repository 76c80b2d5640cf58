// The streamed collection reopened on the registered sources whose files
// still exist, with the per-source display and processing flags kept in step.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"
#include "window/main_window.h"
#include "window/source_list_rebuild.h"
#include "window/project_cache_folders.h"

namespace tarvik {

namespace {

// Keeps the entries of `flags` at the kept positions when the flags follow
// the old source list; flags of another length are left for the resize.
void keepFlags(std::vector<bool>& flags, std::size_t oldCount, const std::vector<std::size_t>& kept)
{
    if (flags.size() != oldCount)
        return;
    std::vector<bool> out;
    out.reserve(kept.size());
    for (const std::size_t i : kept)
        out.push_back(flags[i]);
    flags = std::move(out);
}

} // namespace

bool tarvikRebuildSourceList(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    if (!scene.streaming || !scene.catalog)
        return false;

    // A file is dropped only when it is known to be gone; one whose existence
    // cannot be told stays, and the catalog's open says what is wrong with it.
    const std::vector<std::filesystem::path> old = scene.source_paths;
    std::vector<std::filesystem::path> paths;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < old.size(); ++i) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(old[i], ec);
        if (exists || ec) {
            paths.push_back(old[i]);
            kept.push_back(i);
        }
    }

    if (paths.empty()) {
        scene.catalog.reset();
        scene.streaming = false;
        scene.adopt_points({});
        window.sourceDisplayFlags.clear();
        window.workflowInputSources.clear();
        scene.streamingDisplayEnabled = false;
        return false;
    }

    const PointCloudLoadTransform transform = scene.transform;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    catalog->index_folder = tarvikTileIndexFolder(window);
    std::string error;
    if (!catalog->open(paths, transform, error)) {
        window.appendLog(QStringLiteral("Rebuilding the source list failed: ") + QString::fromStdString(error));
        return false;
    }

    ++scene.streamingSelectionRevision;
    const CatalogBounds& b = catalog->local_bounds;
    scene.describe_sources(paths, catalog->total_points, Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z},
                           transform);
    scene.catalog = std::move(catalog);
    // The remaining sources keep their own flags; sources the flags did not
    // know yet start displayed and selected for processing.
    keepFlags(window.sourceDisplayFlags, old.size(), kept);
    keepFlags(window.workflowInputSources, old.size(), kept);
    // The colour styles are grown on demand, so they may stop short.
    std::vector<QtSceneModel::SourceColorStyle> styles;
    for (const std::size_t i : kept)
        if (i < scene.sourceColorStyles.size())
            styles.push_back(scene.sourceColorStyles[i]);
    scene.sourceColorStyles = std::move(styles);
    window.sourceDisplayFlags.resize(paths.size(), true);
    window.workflowInputSources.resize(paths.size(), true);
    const std::vector<bool>& shown = window.sourceDisplayFlags;
    scene.streamingDisplayEnabled = std::find(shown.begin(), shown.end(), true) != shown.end();
    scene.allStreamedSourcesShown = std::find(shown.begin(), shown.end(), false) == shown.end();
    window.streamedView.fitCameraOnResult = false;
    window.refreshFor3D = window.viewMode != 0;
    window.requestStreamingRefresh();
    return true;
}

} // namespace tarvik
