/*
 * Walks one folder level with error codes and rethrows each failure under the name of the step
 * that met it. The final sort is needed because directory iteration has no specified order.
 */
#include "cli/las_folder.h"

#include <algorithm>
#include <system_error>

#include "pointcloud/las_output_rules.h"

namespace tarvik {

namespace fs = std::filesystem;

std::vector<fs::path> list_las_folder(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw fs::filesystem_error("directory_iterator::directory_iterator", folder, ec);
    for (const fs::directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        std::error_code status_error;
        const fs::file_status status = entry.status(status_error);
        // A link whose target has gone is simply not a file of the folder.
        if (status_error && status_error != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("directory_entry::status", entry.path(), status_error);
        if (!status_error && fs::is_regular_file(status) && las_extension_kind(entry.path()) != 0)
            files.push_back(entry.path());
        // On an error the iterator becomes the end iterator, so ec is tested at once; otherwise
        // the loop would stop as if finished and return a shortened list.
        it.increment(ec);
        if (ec)
            throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace tarvik
