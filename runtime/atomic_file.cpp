#include "runtime/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik {

fs::path temporary_output_path(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = target;
    tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".part";
    return tmp;
}

bool commit_output_file(const fs::path& temporary, const fs::path& target, std::string* error) {
    // A replaced file keeps its access rights: a file the user made private
    // must not become readable by others because we rewrote it.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::chmod(temporary.c_str(), existing.st_mode & 07777);
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        if (error)
            *error = "Could not move " + temporary.string() + " to " + target.string() + ": " + ec.message();
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

bool write_output_atomically(const fs::path& target,
                             const std::function<bool(const fs::path&, std::string*)>& write, std::string* error) {
    const fs::path tmp = temporary_output_path(target);
    std::string message;
    bool ok = false;
    try {
        ok = write(tmp, &message);
    } catch (const std::exception& e) {
        message = e.what();
        ok = false;
    }
    if (!ok) {
        std::error_code ec;
        fs::remove(tmp, ec);
        if (error)
            *error = message.empty() ? "Could not write " + target.string() : message;
        return false;
    }
    return commit_output_file(tmp, target, error);
}

bool write_file_atomically(const fs::path& target, std::string_view bytes, std::string* error) {
    return write_output_atomically(
        target,
        [&](const fs::path& tmp, std::string* err) {
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                *err = "Could not create " + tmp.string() + ": " + std::strerror(errno);
                return false;
            }
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    *err = "Could not write " + target.string() + ": " + std::strerror(errno);
                    ::close(fd);
                    return false;
                }
                done += static_cast<std::size_t>(w);
            }
            const bool synced = ::fsync(fd) == 0;
            const bool closed = ::close(fd) == 0;
            if (!synced || !closed) {
                *err = "Could not write " + target.string() + ": " + std::strerror(errno);
                return false;
            }
            return true;
        },
        error);
}

} // namespace tarvik
