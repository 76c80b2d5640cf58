#pragma once
// A cap on the size of the files a test writes, to make writers fail part way
// as a full disk or a spent quota would.

#include <csignal>
#include <cstdint>

namespace tarvik::test {

// Caps the size of every file this process writes (RLIMIT_FSIZE) with
// SIGXFSZ ignored for the life of the object, so a write past the cap fails
// with EFBIG. `ready` is false when the limit could not be set.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ready = false;

private:
    std::uint64_t saved_current_ = 0;
    void (*saved_handler_)(int) = SIG_ERR;
};

} // namespace tarvik::test
