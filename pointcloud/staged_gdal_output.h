#pragma once
// A GDAL output is written into a private folder beside the target, under the
// target's own file name (drivers derive sidecar names and layer names from
// it), and its files are moved into place only once the dataset was closed
// without error. Dropping the object before commit() removes the folder and
// leaves the target as it was.

#include <filesystem>
#include <string>

#include <gdal.h>

namespace tarvik {

class StagedGdalOutput {
public:
    StagedGdalOutput() = default;
    ~StagedGdalOutput();
    StagedGdalOutput(const StagedGdalOutput&) = delete;
    StagedGdalOutput& operator=(const StagedGdalOutput&) = delete;

    bool prepare(const std::filesystem::path& target, std::string& error);

    // Where the driver writes: the staging folder joined with the target's name.
    const std::filesystem::path& file() const { return file_; }

    // `remove_old` deletes an earlier dataset at the target first, so that
    // sidecars the new one does not have (an old Shapefile's index files) do
    // not survive beside it.
    bool commit(GDALDriverH remove_old, std::string& error);

private:
    std::filesystem::path final_name(const std::filesystem::path& file) const;

    std::filesystem::path target_;
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

} // namespace tarvik
