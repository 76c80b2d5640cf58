#include "runtime/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/platform.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

bool all_digits(std::string_view text) {
    if (text.empty() || text.size() > 19)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Our temporaries carry this mark, the host that writes them and the writing
// process: "<target>.tarvik-part@<host>.<pid>.<n>.part". A user's own file
// never ends that way by chance, and a folder shared between machines holds
// other hosts' temporaries, whose writers we cannot see from here.
constexpr std::string_view kTemporaryMark = ".tarvik-part@";
constexpr std::string_view kTemporarySuffix = ".part";

// The host name as it appears in temporary names: only characters that are
// safe in a file name, bounded so that long target names still fit.
const std::string& host_tag() {
    static const std::string tag = [] {
        std::string host = host_name();
        for (char& c : host) {
            const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_' || c == '.';
            if (!safe)
                c = '_';
        }
        if (host.size() > 64)
            host.resize(64);
        return host;
    }();
    return tag;
}

// The writing process of a temporary that temporary_output_path made on this
// host; 0 for every other name, a user's "thesis.2023.7.part" or another
// host's temporary included.
long long temporary_owner(std::string_view name) {
    if (name.size() <= kTemporarySuffix.size() || !name.ends_with(kTemporarySuffix))
        return 0;
    name.remove_suffix(kTemporarySuffix.size());
    const std::size_t counter_dot = name.rfind('.');
    if (counter_dot == std::string_view::npos || !all_digits(name.substr(counter_dot + 1)))
        return 0;
    name = name.substr(0, counter_dot);
    const std::size_t pid_dot = name.rfind('.');
    if (pid_dot == std::string_view::npos || !all_digits(name.substr(pid_dot + 1)))
        return 0;
    const std::string_view pid_text = name.substr(pid_dot + 1);
    name = name.substr(0, pid_dot);
    // The mark and this host's name must close the rest exactly, after a
    // non-empty target name.
    const std::string owner_tail = std::string(kTemporaryMark) + host_tag();
    if (name.size() <= owner_tail.size() || !name.ends_with(owner_tail))
        return 0;
    return std::stoll(std::string(pid_text));
}

// Each folder is swept once per process: later writes there find nothing new
// from dead runs, and a folder of thousands of tiles is listed only once.
void sweep_folder_once(const fs::path& target) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    const std::string key = fs::absolute(folder, ec).lexically_normal().string();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!swept.insert(key).second)
            return;
    }
    remove_stale_temporaries(folder);
}

} // namespace

std::size_t remove_stale_temporaries(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return 0;
    const long long self = static_cast<long long>(::getpid());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const long long pid = temporary_owner(it->path().filename().string());
        if (pid <= 0 || pid == self || pid > 0x7fffffffLL)
            continue;
        // A link of that name may point anywhere; only our own regular files go.
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec))
            continue;
        // Only a process that is gone for certain: one that merely belongs to
        // another user answers EPERM and keeps its file.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec))
            ++removed;
    }
    return removed;
}

bool check_output_target(const fs::path& target, std::string* error) {
    const std::string kind = special_file_kind(target);
    if (kind.empty())
        return true;
    if (error)
        *error = "The output " + target.string() + " is a " + kind +
                 ", not a regular file; it is not replaced. Choose a file name.";
    return false;
}

fs::path temporary_output_path(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    sweep_folder_once(target);
    fs::path tmp = target;
    tmp += std::string(kTemporaryMark) + host_tag() + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter++) + std::string(kTemporarySuffix);
    return tmp;
}

bool commit_output_file(const fs::path& temporary, const fs::path& target, std::string* error) {
    if (!check_output_target(target, error)) {
        std::error_code ec;
        fs::remove(temporary, ec);
        return false;
    }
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
    if (!check_output_target(target, error))
        return false;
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
