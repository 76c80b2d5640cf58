/*
 * Builds a GDAL dataset in a temporary folder, then renames its files to their final places. The
 * calls run in order: prepare() sets the three paths that the other methods share, the caller
 * writes to file() and closes the dataset, and commit() checks every destination, deletes the old
 * dataset and moves the files. The destructor removes the folder with whatever is still in it.
 */
#include "pointcloud/staged_gdal_output.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "pointcloud/las_output_rules.h"
#include "runtime/atomic_file.h"

namespace tarvik {

StagedGdalOutput::~StagedGdalOutput() {
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

bool StagedGdalOutput::prepare(const std::filesystem::path& target, std::string& error) {
    target_ = target;
    // A device or FIFO under the target's name is neither deleted nor replaced.
    if (!check_output_target(target, &error))
        return false;
    folder_ = temporary_output_path(target);
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so both
    // tests together accept only a folder made by this call.
    if (!std::filesystem::create_directory(folder_, ec) || ec) {
        error = "Could not create a temporary folder beside " + target.string();
        // An empty path keeps the destructor from deleting a folder that this object did not
        // create.
        folder_.clear();
        return false;
    }
    file_ = folder_ / target.filename();
    return true;
}

bool StagedGdalOutput::commit(GDALDriverH remove_old, std::string& error) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // The paths are gathered first because the renames below change the folder that the iterator
    // walks.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
        files.push_back(entry.path());
    if (ec || files.empty()) {
        error = "The output was not written: " + target_.string();
        return false;
    }
    const std::filesystem::path parent = target_.parent_path();
    // Every destination is checked before anything is deleted or moved, so one refused sidecar
    // leaves the old dataset whole.
    for (const std::filesystem::path& file : files)
        if (!check_output_target(parent / final_name(file), &error))
            return false;
    if (remove_old != nullptr && std::filesystem::exists(target_, ec))
        GDALDeleteDataset(remove_old, target_.c_str());
    for (const std::filesystem::path& file : files) {
        const std::filesystem::path destination = parent / final_name(file);
        std::filesystem::rename(file, destination, ec);
        if (ec) {
            error = "Could not move the output into place: " + destination.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// The Shapefile driver names its files after the layer with lower-case
// extensions; the main file takes the target's exact name, and its sidecars
// follow an all upper-case target extension.
std::filesystem::path StagedGdalOutput::final_name(const std::filesystem::path& file) const {
    const std::string target_ext = target_.extension().string();
    const std::string ext = file.extension().string();
    if (file.stem() != target_.stem() || ext == target_ext || lower_extension(file) != ext)
        return file.filename();
    if (lower_extension(target_) == ext)
        return target_.filename();
    const bool upper = std::none_of(target_ext.begin(), target_ext.end(),
                                    [](unsigned char c) { return std::islower(c) != 0; });
    if (!upper)
        return file.filename();
    // With the target ROADS.SHP, ROADS.shp has already become ROADS.SHP above, and ROADS.dbf
    // becomes ROADS.DBF here.
    std::string raised = ext;
    std::transform(raised.begin(), raised.end(), raised.begin(), [](unsigned char c) { return std::toupper(c); });
    return file.stem().string() + raised;
}

} // namespace tarvik
