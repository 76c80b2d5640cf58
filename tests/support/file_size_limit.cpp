/*
 * Lowers the process's soft file-size limit in the constructor and puts the saved limit and signal
 * handler back in the destructor.
 */
#include "support/file_size_limit.h"

#include <sys/resource.h>

namespace tarvik::test {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    saved_current_ = limit.rlim_cur;
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit moves; the hard limit stays as read, so the destructor can raise it
    // again.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ready = saved_handler_ != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    if (ready && ::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(saved_current_);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (saved_handler_ != SIG_ERR)
        std::signal(SIGXFSZ, saved_handler_);
}

} // namespace tarvik::test
