#include "runtime/folder_lock.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/platform.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The holder's record, for the refusal message: "process 1234 on host h since
// 2026-05-01T10:00:00Z". Read from the open descriptor; a holder that has not
// written it yet is described without.
std::string holder_text(int fd) {
    char buffer[512] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (got <= 0)
        return "another process";
    const std::string text(buffer, static_cast<std::size_t>(got));
    auto value = [&](const std::string& key) {
        const std::size_t at = text.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        const std::size_t begin = at + key.size() + 1;
        const std::size_t end = text.find('\n', begin);
        return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    };
    const std::string pid = value("pid");
    const std::string host = value("host");
    const std::string started = value("started");
    if (pid.empty())
        return "another process";
    return "process " + pid + (host.empty() ? "" : " on host " + host) + (started.empty() ? "" : " since " + started);
}

} // namespace

FolderLock::~FolderLock() { release(); }

bool FolderLock::acquire(const fs::path& folder, const std::string& name, std::string& error) {
    release();
    const fs::path path = folder / name;
    // A lock file replaced or unlinked by its previous holder between our open
    // and our lock is not the lock any more: open the current one again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            error = "Could not create the lock file " + path.string() + ": " + std::strerror(errno);
            return false;
        }
        struct stat own {};
        if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
            ::close(fd);
            error = "The lock file " + path.string() + " is not a regular file; remove it or choose another folder.";
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int cause = errno;
            const std::string holder = cause == EWOULDBLOCK ? holder_text(fd) : std::string();
            ::close(fd);
            if (cause == EWOULDBLOCK)
                error = "The folder " + folder.string() + " is in use by another run (" + holder +
                        "). Wait for that run to end or choose another folder.";
            else
                error = "Could not lock " + path.string() + ": " + std::strerror(cause);
            return false;
        }
        struct stat current {};
        if (::stat(path.c_str(), &current) != 0 || current.st_ino != own.st_ino || current.st_dev != own.st_dev) {
            ::close(fd);
            continue;
        }
        const std::string record =
            "pid=" + std::to_string(::getpid()) + "\nhost=" + host_name() + "\nstarted=" + utc_now_text() + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
            error = "Could not write the lock file " + path.string() + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        fd_ = fd;
        path_ = path;
        return true;
    }
    error = "Could not lock " + path.string() + ": it keeps being replaced.";
    return false;
}

void FolderLock::release() {
    if (fd_ < 0)
        return;
    // Removed while still held, so that no other run can be holding the name.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

} // namespace tarvik
