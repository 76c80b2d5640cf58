#pragma once
// One run at a time in an output folder. Two runs writing the same products
// interleave their tiles, and neither's record then describes the folder.

#include <filesystem>
#include <string>

namespace tarvik {

// Holds "<folder>/<name>" locked for the life of the object. The lock file
// names the holder (process id, host, start time) so that a refused run can
// say who holds it. The lock itself is the system's advisory lock on the open
// file: it ends with the process however that ends, so a lock file left by a
// killed run is taken over without a question.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // False with a message naming the folder and the holder while another
    // process holds the lock, or when the lock file cannot be made.
    bool acquire(const std::filesystem::path& folder, const std::string& name, std::string& error);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

} // namespace tarvik
