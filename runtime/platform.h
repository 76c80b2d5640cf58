#pragma once
// The few operating-system services the engines need, behind one small layer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvik {

// Physical memory available now, in bytes (0 when unknown).
std::uint64_t available_memory_bytes();
std::uint64_t total_memory_bytes();
// Gives the whole pages inside [begin, begin + bytes) back to the system while
// the allocation stays valid: they read as zero when next touched. For the
// unused tail of a buffer that shrank.
void release_memory_pages(void* begin, std::size_t bytes);
// Gives the free pages of the heap back to the system. Memory a finished
// piece of work freed on one thread is otherwise kept for that thread's later
// allocations and is not reused by the next piece on another thread.
void release_free_heap_pages();
// Blocks of kLargeBlockBytes and more come from the system on their own and go
// back to it when freed. The C library otherwise raises this bound to the
// largest block freed so far (up to 32 MiB) and keeps every freed block below
// it in its per-thread pools, where a desktop Catalog run kept a quarter of its
// resident memory unused. Called once at start by both programs; a bound the
// environment sets (GLIBC_TUNABLES) is left as it is. True when the bound is set.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;
bool return_large_blocks_to_system();
// Asks for huge pages behind the whole 2 MiB stretches of [begin, begin + bytes),
// before they are first touched: a large buffer then costs one page fault per
// 2 MiB instead of one per 4 KiB. Only a hint; nothing changes in what it holds.
void advise_huge_pages(const void* begin, std::size_t bytes);
// Free bytes on the file system holding the path (0 when unknown).
std::uint64_t free_disk_bytes(const std::filesystem::path& path);

// File time as 100-ns ticks since 1601-01-01 UTC, the unit stored in the
// cache and index files so that they stay portable between systems.
std::optional<std::int64_t> file_time_ticks(const std::filesystem::path& path);
std::int64_t file_time_to_ticks(std::filesystem::file_time_type time);

// True when an allocation of the given bytes leaves the machine some headroom;
// otherwise fills a message naming what was asked for.
bool check_allocation(std::uint64_t bytes, const char* what, std::string* error);

// This machine's host name; "localhost" when the system gives none.
std::string host_name();

// What a path names when that is not a regular file: "folder", "FIFO",
// "socket", "character device", "block device" or "special file". Empty for a
// regular file and for a path that names nothing (symbolic links followed).
std::string special_file_kind(const std::filesystem::path& path);

// Inputs are read from regular files only: opening a FIFO blocks until some
// other process writes into it, and a device never ends. False with a message
// naming the path and what it is; a missing path passes (its reader reports it).
bool check_regular_input(const std::filesystem::path& path, std::string* error);

// The same for a dataset that GDAL or OGR opens together with the files beside
// it that share its name ("plots.shp" with plots.shx, plots.dbf, plots.prj;
// "dtm.tif" with dtm.tif.aux.xml, dtm.tfw, dtm.ovr): a FIFO, socket or device
// among them would block the open just the same. Folders beside it are left
// alone, and so is a dataset that is itself a folder (a file geodatabase):
// no driver blocks on one.
bool check_regular_dataset(const std::filesystem::path& path, std::string* error);

} // namespace tarvik
