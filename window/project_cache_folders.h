#pragma once
// Where the desktop program keeps its own indexes and caches of a project's
// sources. Nothing is written beside a source but the indexes its format
// defines (.lax): a source folder may be read-only or shared, so the program's
// tile indexes (.tkx), the streamed collection's project file (.tkp) and its
// overview cache (.tkc) live in the project's "Cache" folder.

#include <filesystem>

namespace tarvik {

class TarvikMainWindow;

// The "Cache" folder of the open project, or of the default project folder
// while none is open.
std::filesystem::path tarvikProjectCacheFolder(const TarvikMainWindow& window);

// The folder of the sources' .tkx tile indexes inside the project cache.
std::filesystem::path tarvikTileIndexFolder(const TarvikMainWindow& window);

} // namespace tarvik
