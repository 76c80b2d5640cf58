#pragma once
// The project catalog file (".tkp"): a small tab-separated text file listing a
// streamed collection's sources and its load transform, so that a project
// reopens boundary-first without reading point data. Lines, each ended by a
// line feed:
//   BRENNIC_PROJECT_CATALOG  1
//   transform      shift x, shift y, shift z, scale
//   points         total points
//   source_bounds  min x, min y, min z, max x, max y, max z
//   source         path, point count, min x, min y, max x, max y, 0|1 indexed
// Numbers are C-locale text, doubles with 17 significant digits. Only the
// paths and the transform's shift and scale are read back; the rest is taken
// again from the sources. An overview cache ".tkc" of the same stem beside the
// file is loaded when present.

#include <filesystem>
#include <string>

#include "catalog/streaming_project_catalog.h"

namespace tarvik {

bool write_project_catalog(const StreamingProjectCatalog& catalog, const std::filesystem::path& path,
                           std::string& error);

bool read_project_catalog(StreamingProjectCatalog& catalog, const std::filesystem::path& path, std::string& error);

// The ".tkc" beside a ".tkp": its folder, its stem and ".tkc".
std::filesystem::path overview_cache_path_for(const std::filesystem::path& project_catalog);

} // namespace tarvik
