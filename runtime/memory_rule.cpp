#include "runtime/memory_rule.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/sysinfo.h>

namespace fs = std::filesystem;

namespace tarvik {

namespace {

constexpr std::uint64_t kFallbackAvailable = 8ull * 1024 * 1024 * 1024;
constexpr std::uint64_t kReserve = 1'610'612'736ull; // 1.5 GiB the system keeps
constexpr std::uint64_t kBaseNeed = 268'435'456ull;  // 256 MiB beside the points

std::atomic<PhysicalMemoryQuery> g_query{nullptr};

std::optional<std::uint64_t> read_number_file(const fs::path& path)
{
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::uint64_t> cgroup_memory_headroom(const fs::path& cgroupRoot, std::string_view procSelfCgroup)
{
    // The unified hierarchy ("0::/path") keeps memory.max and memory.current;
    // the older memory controller ("N:memory:/path", mounted at
    // <root>/memory) keeps memory.limit_in_bytes and memory.usage_in_bytes.
    std::string unified, legacy;
    std::istringstream lines{std::string(procSelfCgroup)};
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            unified = path;
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "memory")
                legacy = path;
    }

    std::optional<std::uint64_t> headroom;
    // A limit of any ancestor applies as well. "max" (no limit) does not parse
    // as a number; the older controller writes a huge number instead.
    const auto walk = [&](const fs::path& root, const std::string& own, const char* maxFile, const char* usedFile) {
        const auto take = [&](const fs::path& folder) {
            const auto limit = read_number_file(folder / maxFile);
            if (!limit || *limit >= (1ull << 62))
                return;
            const std::uint64_t current = read_number_file(folder / usedFile).value_or(0);
            const std::uint64_t room = current < *limit ? *limit - current : 0;
            headroom = headroom ? std::min(*headroom, room) : room;
        };
        fs::path folder = root;
        take(folder);
        for (const fs::path& part : fs::path(own).relative_path()) {
            if (part.empty() || part == "..")
                break;
            folder /= part;
            take(folder);
        }
    };
    if (!unified.empty())
        walk(cgroupRoot, unified, "memory.max", "memory.current");
    if (!legacy.empty())
        walk(cgroupRoot / "memory", legacy, "memory.limit_in_bytes", "memory.usage_in_bytes");
    return headroom;
}

std::optional<std::uint64_t> system_available_physical_memory()
{
    std::optional<std::uint64_t> available;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f)) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = static_cast<std::uint64_t>(kb) * 1024ull;
                break;
            }
        }
        std::fclose(f);
    }
    if (!available) {
        struct sysinfo info {};
        if (::sysinfo(&info) == 0)
            available = (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * info.mem_unit;
    }
    if (!available)
        return std::nullopt;
    // Inside a container the kernel's figure is the host's; the cgroup limit is
    // what this process can really get before it is killed.
    std::ifstream self("/proc/self/cgroup");
    std::stringstream text;
    text << self.rdbuf();
    if (const auto room = cgroup_memory_headroom("/sys/fs/cgroup", text.str()))
        available = std::min(*available, *room);
    return available;
}

PhysicalMemoryQuery set_physical_memory_query(PhysicalMemoryQuery query)
{
    return g_query.exchange(query);
}

std::uint64_t tarvikAvailablePhysicalMemory()
{
    const PhysicalMemoryQuery query = g_query.load();
    const std::optional<std::uint64_t> available =
        query != nullptr ? query() : system_available_physical_memory();
    return available.value_or(kFallbackAvailable);
}

bool tarvikCanHoldFullCloud(std::uint64_t pointCount, std::uint64_t* neededBytes, std::uint64_t* availableBytes)
{
    const std::uint64_t needed =
        static_cast<std::uint64_t>(static_cast<double>(pointCount) * 48.0 * 2.75 + static_cast<double>(kBaseNeed));
    const std::uint64_t available = tarvikAvailablePhysicalMemory();
    if (neededBytes != nullptr)
        *neededBytes = needed;
    if (availableBytes != nullptr)
        *availableBytes = available;
    if (available <= kReserve)
        return false;
    const auto share = static_cast<std::uint64_t>(static_cast<double>(available) * 0.65);
    return needed <= share && needed + kReserve <= available;
}

} // namespace tarvik
