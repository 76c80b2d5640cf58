/*
 * Joins the cache paths onto the window's projectFolder() and creates nothing on disk, so a
 * returned folder may not exist yet.
 */
#include "window/project_cache_folders.h"

#include "window/main_window.h"

namespace tarvik {

std::filesystem::path tarvikProjectCacheFolder(const TarvikMainWindow& window) {
    return std::filesystem::path(window.projectFolder().toStdString()) / "Cache";
}

std::filesystem::path tarvikTileIndexFolder(const TarvikMainWindow& window) {
    return tarvikProjectCacheFolder(window) / "TileIndexes";
}

} // namespace tarvik
