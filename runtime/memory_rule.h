#pragma once
// How much memory the program may count on, and the rule that decides whether
// a point cloud may be loaded fully resident (otherwise it is streamed). Opening
// point clouds, adding files to a project and restoring a project all ask it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvik {

// Physical memory available now, in bytes: the kernel's MemAvailable, capped by
// the headroom of the process's cgroup when a memory limit is set. When it
// cannot be read, 8 GiB is assumed.
std::uint64_t tarvikAvailablePhysicalMemory();

// True when a cloud of `pointCount` points may be made resident:
// needed = points x 48 x 2.75 + 256 MiB must stay within 65 % of the available
// memory and leave 1.5 GiB free; with at most 1.5 GiB available nothing may.
// The two figures are written to the given out arguments before the decision.
bool tarvikCanHoldFullCloud(std::uint64_t pointCount, std::uint64_t* neededBytes = nullptr,
                            std::uint64_t* availableBytes = nullptr);

// The query behind tarvikAvailablePhysicalMemory; nullopt when it fails.
using PhysicalMemoryQuery = std::optional<std::uint64_t> (*)();
// Replaces the query (tests inject fixed figures); null restores the system
// query. Returns the query in force before.
PhysicalMemoryQuery set_physical_memory_query(PhysicalMemoryQuery query);

// The system query: MemAvailable from /proc/meminfo (else sysinfo's free and
// buffer memory), capped by the cgroup headroom.
std::optional<std::uint64_t> system_available_physical_memory();

// Smallest limit - usage over the process's memory cgroup and its ancestors
// below `cgroupRoot` (the unified hierarchy, or the older memory controller
// mounted at <cgroupRoot>/memory), as named by the /proc/self/cgroup text;
// nullopt when no level sets a limit.
std::optional<std::uint64_t> cgroup_memory_headroom(const std::filesystem::path& cgroupRoot,
                                                    std::string_view procSelfCgroup);

} // namespace tarvik
