/*
 * Loads a plug-in's shared library through the system loader and looks up symbols in it. open()
 * asks the location check first and calls dlopen only when the refusal is empty, because mapping a
 * library already runs its initialisers. The handle is the shared state: symbol() reads it, and
 * unload() clears it, so later lookups give null.
 */
#include "plugins/plugin_library.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <sys/stat.h>

namespace tarvik {

namespace {

bool worldWritable(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return (info.st_mode & S_IWOTH) != 0;
}

} // namespace

QString tarvikPluginLocationRefusal(const QString& path)
{
    const QFileInfo file(path);
    if (path.isEmpty() || !file.isAbsolute())
        return QStringLiteral("Plugin libraries are loaded by absolute path only: ") + path;
    if (!file.isFile())
        return QStringLiteral("Plugin library is not a regular file: ") + path;
    if (worldWritable(file.absoluteFilePath()))
        return QStringLiteral("Refusing to load %1: the file is writable by every user.").arg(path);
    if (worldWritable(file.absolutePath()))
        return QStringLiteral("Refusing to load %1: its folder is writable by every user.").arg(path);
    return {};
}

std::shared_ptr<PluginLibrary> PluginLibrary::open(const QString& path, QString& error, bool& loaderFailed)
{
    loaderFailed = false;
    const QString refusal = tarvikPluginLocationRefusal(path);
    if (!refusal.isEmpty()) {
        error = refusal;
        return nullptr;
    }
    // Clears text left by an earlier loader call, so that what is read after a failure belongs to
    // this dlopen.
    dlerror();
    // RTLD_NOW reports a missing dependency here rather than at the first
    // call; RTLD_LOCAL keeps one plug-in's symbols from binding another's.
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? QString::fromLocal8Bit(text) : QStringLiteral("unknown loader error");
        loaderFailed = true;
        return nullptr;
    }
    return std::shared_ptr<PluginLibrary>(new PluginLibrary(handle, path));
}

void* PluginLibrary::symbol(const char* name) const
{
    if (handle_ == nullptr)
        return nullptr;
    dlerror();
    return ::dlsym(handle_, name);
}

void PluginLibrary::unload()
{
    if (handle_ != nullptr)
        ::dlclose(handle_);
    // With the handle cleared, a second unload, such as the destructor's after an explicit one,
    // does not close it twice.
    handle_ = nullptr;
}

} // namespace tarvik
