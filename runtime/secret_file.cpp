/*
 * Stores each secret as a small file in one private folder. Names are checked before any path is
 * built from them, and each operation asks secret_folder() for the place, so a ScopedSecretFolder
 * redirects reads, writes and removals alike. Writing prepares the folder, fills a temporary file
 * and renames it over the target; reading never creates anything. The override is plain shared
 * state without a lock.
 */
#include "runtime/secret_file.h"

#include "runtime/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik {

namespace {

// With no slash allowed and "." and ".." refused, a name joined to the folder cannot lead out of
// it.
bool validName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

bool ensureFolder(const fs::path& folder, std::string* error)
{
    std::error_code ec;
    // The error is not examined here: if the parent is missing, the mkdir below fails and reports
    // it.
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, std::string("cannot create the secrets folder: ") + std::strerror(errno));
        return false;
    }
    // lstat does not follow links, so a symbolic link in the folder's place is refused.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        setError(error, "the secrets folder is not a folder");
        return false;
    }
    // An existing folder made by hand may be open to others; close it.
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        setError(error, std::string("cannot restrict the secrets folder: ") + std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<fs::path>& folderOverride()
{
    static std::optional<fs::path> folder;
    return folder;
}

} // namespace

// The earlier override is remembered, so nested objects restore the right folder when destroyed in
// reverse order.
ScopedSecretFolder::ScopedSecretFolder(fs::path folder) : previous_(folderOverride())
{
    folderOverride() = std::move(folder);
}

ScopedSecretFolder::~ScopedSecretFolder()
{
    folderOverride() = previous_;
}

fs::path secret_folder()
{
    if (folderOverride())
        return *folderOverride();
    return app_data_directory() / "Secrets";
}

std::optional<std::string> read_secret(const std::string& name)
{
    if (!validName(name))
        return std::nullopt;
    const fs::path path = secret_folder() / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The checks use the open descriptor, so they concern the very file that is read. One above
    // 65536 bytes yields nothing, just like a missing one.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
        ::close(fd);
        return std::nullopt;
    }
    std::string value(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < value.size()) {
        const ssize_t n = ::read(fd, value.data() + done, value.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // If the file ended early or a read failed, only the bytes received are kept, without zero
    // padding.
    value.resize(done);
    return value;
}

bool write_secret(const std::string& name, const std::string& value, std::string* error)
{
    if (!validName(name)) {
        setError(error, "invalid secret name");
        return false;
    }
    const fs::path folder = secret_folder();
    if (!ensureFolder(folder, error))
        return false;
    const fs::path target = folder / name;
    // Being in the target's folder keeps the rename within one file system, where it replaces the
    // old file in one step.
    const fs::path temp = folder / (name + ".part");
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setError(error, std::string("cannot create the secret file: ") + std::strerror(errno));
        return false;
    }
    // The umask can only take bits away from the mode given to open; this sets it exactly.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < value.size()) {
        const ssize_t n = ::write(fd, value.data() + done, value.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename makes it the current value.
    ok = ok && ::fsync(fd) == 0;
    // Saved because close and unlink may overwrite errno before the message is built.
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int code = ok ? errno : saved;
        ::unlink(temp.c_str());
        setError(error, std::string("cannot write the secret file: ") + std::strerror(code));
        return false;
    }
    return true;
}

bool remove_secret(const std::string& name, std::string* error)
{
    if (!validName(name)) {
        setError(error, "invalid secret name");
        return false;
    }
    const fs::path path = secret_folder() / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        setError(error, std::string("cannot remove the secret file: ") + std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace tarvik
