#include "pointcloud/source_index_place.h"

#include <mutex>
#include <string>
#include <utility>

#include "runtime/signature_hash.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

struct Redirect {
    std::mutex lock;
    std::vector<fs::path> kept; // comparable forms
    fs::path indexes;
};

Redirect& redirect()
{
    static Redirect r;
    return r;
}

// The folder's path as compared: absolute, links resolved as far as the path exists.
fs::path comparable(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        out = path;
    return out.lexically_normal();
}

} // namespace

fs::path source_index_file(const fs::path& source, const char* extension)
{
    Redirect& r = redirect();
    {
        const std::lock_guard<std::mutex> guard(r.lock);
        if (!r.indexes.empty()) {
            const fs::path folder = comparable(source).parent_path();
            for (const fs::path& kept : r.kept)
                if (folder == kept)
                    return r.indexes / (source_cache_prefix(source) + source.stem().string() + extension);
        }
    }
    fs::path out = source;
    out.replace_extension(extension);
    return out;
}

SourceIndexRedirect::SourceIndexRedirect(const std::vector<fs::path>& kept, const fs::path& indexes)
{
    std::vector<fs::path> folders;
    for (const fs::path& folder : kept)
        folders.push_back(comparable(folder));
    Redirect& r = redirect();
    const std::lock_guard<std::mutex> guard(r.lock);
    previousKept_ = std::exchange(r.kept, std::move(folders));
    previousIndexes_ = std::exchange(r.indexes, indexes);
}

SourceIndexRedirect::~SourceIndexRedirect()
{
    Redirect& r = redirect();
    const std::lock_guard<std::mutex> guard(r.lock);
    r.kept = std::move(previousKept_);
    r.indexes = std::move(previousIndexes_);
}

} // namespace tarvik
