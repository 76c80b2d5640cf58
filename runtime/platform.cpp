#include "runtime/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik {

std::uint64_t total_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

void release_memory_pages(void* begin, std::size_t bytes) {
    const long page_size = sysconf(_SC_PAGESIZE);
    if (begin == nullptr || page_size <= 0)
        return;
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t last = (start + bytes) / page * page;
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void release_free_heap_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool return_large_blocks_to_system() {
#if defined(__GLIBC__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr)
        return false;
    // Setting the bound also ends its growth and that of the trim bound.
    return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
#else
    return false;
#endif
}

void advise_huge_pages(const void* begin, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (begin == nullptr || bytes < kHuge)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (start + kHuge - 1) / kHuge * kHuge;
    const std::uintptr_t last = (start + bytes) / kHuge * kHuge;
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

std::uint64_t available_memory_bytes() {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    std::uint64_t free_pages =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
    // MemAvailable also counts reclaimable page cache, which is what an allocation
    // can really get.
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f)) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                free_pages = kb * 1024ull;
                break;
            }
        }
        std::fclose(f);
    }
    return free_pages;
}

std::uint64_t free_disk_bytes(const fs::path& path) {
    struct statvfs s{};
    if (::statvfs(path.c_str(), &s) != 0)
        return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

std::int64_t file_time_to_ticks(fs::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
    // 100-ns ticks since 1601-01-01, the epoch of the stored file times.
    constexpr std::int64_t kEpochDifferenceTicks = 116444736000000000LL;
    return ns / 100 + kEpochDifferenceTicks;
}

std::optional<std::int64_t> file_time_ticks(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return file_time_to_ticks(t);
}

bool check_allocation(std::uint64_t bytes, const char* what, std::string* error) {
    const std::uint64_t available = available_memory_bytes();
    // Unknown memory: let the allocation try.
    if (available == 0 || bytes <= available - available / 10)
        return true;
    if (error)
        *error = std::string("Not enough memory for ") + what + ": " + std::to_string(bytes / (1024 * 1024)) +
                 " MiB needed, " + std::to_string(available / (1024 * 1024)) + " MiB available.";
    return false;
}

std::string host_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0 || buffer[0] == '\0')
        return "localhost";
    return buffer;
}

std::string special_file_kind(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return {};
    if (S_ISDIR(st.st_mode))
        return "folder";
    if (S_ISFIFO(st.st_mode))
        return "FIFO";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    if (S_ISCHR(st.st_mode))
        return "character device";
    if (S_ISBLK(st.st_mode))
        return "block device";
    return "special file";
}

bool check_regular_input(const fs::path& path, std::string* error) {
    const std::string kind = special_file_kind(path);
    if (kind.empty())
        return true;
    if (error)
        *error = "The input " + path.string() + " is a " + kind + ", not a regular file.";
    return false;
}

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

bool check_regular_dataset(const fs::path& path, std::string* error) {
    // Some vector formats are folders (a file geodatabase); opening one never
    // blocks, and its parts are the driver's business.
    const std::string own_kind = special_file_kind(path);
    if (own_kind == "folder")
        return true;
    if (!check_regular_input(path, error))
        return false;
    // Drivers look for companions by the name without its last extension, in
    // either case ("plots.SHX", "dtm.tif.aux.xml" shares "dtm." too).
    const std::string prefix = lower_ascii(path.stem().string()) + ".";
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || lower_ascii(name.substr(0, prefix.size())) != prefix)
            continue;
        const std::string kind = special_file_kind(it->path());
        if (kind.empty() || kind == "folder")
            continue;
        if (error)
            *error = "The file " + it->path().string() + " beside the input " + path.string() + " is a " + kind +
                     ", not a regular file.";
        return false;
    }
    return true;
}

} // namespace tarvik
