#pragma once
// Where the indexes of a source go: the ".lax" sidecar its format defines
// and the ".tkx" tile index are kept beside it, under its name. A run that
// must leave the folders it reads as it found them (a built-in check handed
// a user's files) names those folders and a folder of its own; for as long
// as the run lasts, the indexes of every file directly in one of those
// folders go to its own folder instead, under a name made of the file's path,
// and are read back from there.

#include <filesystem>
#include <vector>

namespace tarvik {

// `source` with its extension replaced by `extension` (".lax", ".tkx"), or
// the file of that index in the run's own folder (see above).
std::filesystem::path source_index_file(const std::filesystem::path& source, const char* extension);

// While it lives, the indexes of files directly in `kept` go to `indexes`
// (which must exist). One at a time; the previous rule comes back at its end.
class SourceIndexRedirect {
public:
    SourceIndexRedirect(const std::vector<std::filesystem::path>& kept, const std::filesystem::path& indexes);
    ~SourceIndexRedirect();
    SourceIndexRedirect(const SourceIndexRedirect&) = delete;
    SourceIndexRedirect& operator=(const SourceIndexRedirect&) = delete;

private:
    std::vector<std::filesystem::path> previousKept_;
    std::filesystem::path previousIndexes_;
};

} // namespace tarvik
