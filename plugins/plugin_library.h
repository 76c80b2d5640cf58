#pragma once
// A native plug-in library mapped into the process. Plug-ins are code the user
// chose to install, so loading them is the job; what is checked is where they
// are loaded from: only by absolute path (never through the loader's search,
// which could pick a file of the current folder), and never from a file or a
// folder that every user may write to, where someone else could swap it.
//
// The load is released when the last reference goes (or by unload()): a
// rescan that drops its records lets the libraries go. Keeping them mapped
// would be wrong here, because the loader finds an already loaded library by
// its path: a package removed and installed again at the same path would go
// on running the old code. Metadata texts are copied while loading, and a run
// holds a reference for its duration.

#include <QString>

#include <memory>

namespace tarvik {

class PluginLibrary {
public:
    // Maps the library (every symbol resolved now, kept local to it). Returns
    // null with `error` set: the refusal of an unsafe location, or the
    // system loader's own text (dlerror), in which case `loaderFailed` is true.
    static std::shared_ptr<PluginLibrary> open(const QString& path, QString& error, bool& loaderFailed);

    ~PluginLibrary() { unload(); }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;
    // Releases this load; the library leaves the process when no other load of
    // it remains. Symbols taken from it must not be used afterwards.
    void unload();
    bool loaded() const { return handle_ != nullptr; }
    const QString& path() const { return path_; }

private:
    PluginLibrary(void* handle, QString path) : handle_(handle), path_(std::move(path)) {}
    void* handle_ = nullptr;
    QString path_;
};

// The refusal of a location a plug-in must not be loaded from, or an empty
// text: a relative path, a file that is not a regular file, a file or folder
// writable by every user.
QString tarvikPluginLocationRefusal(const QString& path);

} // namespace tarvik
