#pragma once
// The LAS/LAZ files of one input folder, as the folder-driven tools read them.

#include <filesystem>
#include <vector>

namespace tarvik {

// The regular files (links followed) directly inside `folder` whose extension,
// lower-cased, is ".las" or ".laz", sorted by path (component by component,
// case-sensitive). Sub-folders are not entered. A folder that cannot be opened
// raises std::filesystem::filesystem_error naming
// "directory_iterator::directory_iterator"; an entry whose status cannot be
// read for any reason but its absence (a dangling link is skipped) raises one
// naming "directory_entry::status". An empty folder gives an empty list.
std::vector<std::filesystem::path> list_las_folder(const std::filesystem::path& folder);

} // namespace tarvik
