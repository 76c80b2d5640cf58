#include "terrain/terrain_cache.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <type_traits>

#include <unistd.h>

#include "runtime/atomic_file.h"
#include "runtime/platform.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'T', 'K', 'T', 'C', '1', '4', '5', '\0'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kLengthLimit = 2000000000ull;
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

template <typename T>
T byte_swapped(T value)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
        std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

template <typename T>
T to_little_endian(T value)
{
    if constexpr (std::endian::native == std::endian::little)
        return value;
    else
        return byte_swapped(value);
}

void hash_bytes(std::uint64_t& hash, const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= kFnvPrime;
    }
}

void hash_u64(std::uint64_t& hash, std::uint64_t value)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    hash_bytes(hash, bytes, 8);
}

class FileCloser {
public:
    explicit FileCloser(std::FILE* f) : f_(f) {}
    ~FileCloser()
    {
        if (f_)
            std::fclose(f_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    std::FILE* get() const { return f_; }
    // Closes now and answers whether the close succeeded.
    bool close()
    {
        std::FILE* f = f_;
        f_ = nullptr;
        return f == nullptr || std::fclose(f) == 0;
    }

private:
    std::FILE* f_;
};

// Reads little-endian fields and arrays, keeping count of the bytes left so
// that no declared length is trusted beyond what the file holds.
class CacheReader {
public:
    CacheReader(std::FILE* f, std::uint64_t size) : f_(f), left_(size) {}

    std::uint64_t left() const { return left_; }

    bool raw(void* out, std::uint64_t bytes)
    {
        if (bytes > left_)
            return false;
        if (bytes > 0 && std::fread(out, 1, static_cast<std::size_t>(bytes), f_) != bytes)
            return false;
        left_ -= bytes;
        return true;
    }

    template <typename T>
    bool value(T& out)
    {
        if (!raw(&out, sizeof(T)))
            return false;
        out = to_little_endian(out);
        return true;
    }

    // `count` elements of `element_bytes` each, after checking they fit.
    template <typename T>
    bool array(std::vector<T>& out, std::uint64_t count)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (count > left_ / sizeof(T))
            return false;
        out.resize(static_cast<std::size_t>(count));
        if (!raw(out.data(), count * sizeof(T)))
            return false;
        if constexpr (std::endian::native != std::endian::little && std::is_arithmetic_v<T>)
            for (T& v : out)
                v = byte_swapped(v);
        return true;
    }

private:
    std::FILE* f_;
    std::uint64_t left_;
};

bool read_payload(CacheReader& in, TerrainCacheEntry& entry)
{
    std::uint64_t mask_length = 0;
    if (!in.value(entry.terrain_key) || !in.value(entry.dtm_key) || !in.value(entry.point_count) ||
        !in.value(entry.ground_count) || !in.value(mask_length))
        return false;
    if (mask_length > kLengthLimit || !in.array(entry.ground_mask, mask_length))
        return false;
    std::uint64_t triangle_count = 0;
    if (!in.value(triangle_count) || triangle_count > kLengthLimit)
        return false;
    std::vector<float> corners;
    if (triangle_count > in.left() / sizeof(TerrainTriangle) || !in.array(corners, triangle_count * 9))
        return false;
    entry.triangles.resize(static_cast<std::size_t>(triangle_count));
    // Without triangles both buffers may be null, which memcpy must not see.
    if (!corners.empty())
        std::memcpy(static_cast<void*>(entry.triangles.data()), corners.data(), corners.size() * sizeof(float));
    corners = {};

    DTMGrid& dtm = entry.dtm;
    std::uint64_t value_count = 0;
    if (!in.value(dtm.origin_x) || !in.value(dtm.origin_y) || !in.value(dtm.min_value) || !in.value(dtm.max_value) ||
        !in.value(dtm.cell_size) || !in.value(dtm.cols) || !in.value(dtm.rows) || !in.value(value_count))
        return false;
    if (dtm.cols < 0 || dtm.rows < 0)
        return false;
    const std::uint64_t cells = static_cast<std::uint64_t>(dtm.cols) * static_cast<std::uint64_t>(dtm.rows);
    if (cells > kLengthLimit || value_count > cells + 1 || !in.array(dtm.values, value_count))
        return false;
    std::uint64_t valid_length = 0;
    if (!in.value(valid_length) || valid_length > cells + 1 || !in.array(dtm.valid, valid_length))
        return false;
    return true;
}

class CacheWriter {
public:
    explicit CacheWriter(std::FILE* f) : f_(f) {}
    bool ok() const { return ok_; }

    void raw(const void* data, std::size_t bytes)
    {
        if (ok_ && bytes > 0 && std::fwrite(data, 1, bytes, f_) != bytes)
            ok_ = false;
    }

    template <typename T>
    void value(T v)
    {
        v = to_little_endian(v);
        raw(&v, sizeof(T));
    }

    template <typename T>
    void array(const T* data, std::size_t count)
    {
        if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
            raw(data, count * sizeof(T));
        } else {
            for (std::size_t i = 0; i < count && ok_; ++i)
                value(data[i]);
        }
    }

private:
    std::FILE* f_;
    bool ok_ = true;
};

} // namespace

fs::path terrain_cache_path(const fs::path& cache_folder, const fs::path& source)
{
    fs::path name = source.stem();
    name += ".tktc";
    return cache_folder / name;
}

std::uint64_t terrain_cache_source_fingerprint(const fs::path& source)
{
    const fs::path absolute = fs::absolute(source);
    const std::uintmax_t size = fs::file_size(source);
    const std::int64_t ticks = file_time_to_ticks(fs::last_write_time(source));
    std::uint64_t hash = kFnvOffsetBasis;
    const std::string& text = absolute.native();
    hash_bytes(hash, text.data(), text.size());
    const unsigned char zero = 0;
    hash_bytes(hash, &zero, 1);
    hash_u64(hash, static_cast<std::uint64_t>(size));
    hash_u64(hash, static_cast<std::uint64_t>(ticks));
    return hash;
}

bool read_terrain_cache(const fs::path& path, std::uint64_t expected_terrain_key, std::uint64_t expected_dtm_key,
                        TerrainCacheEntry& entry, bool& terrain_valid, bool& dtm_valid, std::string& error)
{
    terrain_valid = false;
    dtm_valid = false;
    entry = TerrainCacheEntry{};
    if (!fs::exists(path)) // throws when the query itself fails
        return true;
    if (!check_regular_input(path, &error))
        return false;
    FileCloser file(std::fopen(path.c_str(), "rb"));
    std::error_code ec;
    const std::uintmax_t size = file.get() ? fs::file_size(path, ec) : 0;
    if (!file.get() || ec) {
        error = "Could not open terrain cache: " + path.string();
        return false;
    }
    CacheReader in(file.get(), static_cast<std::uint64_t>(size));
    char magic[8] = {};
    std::uint32_t version = 0;
    if (!in.raw(magic, sizeof magic) || !in.value(version) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 ||
        version != kVersion) {
        error = "Terrain cache header is truncated: " + path.string();
        return false;
    }
    if (!read_payload(in, entry)) {
        entry = TerrainCacheEntry{};
        error = "Terrain cache payload is truncated/corrupt: " + path.string();
        return false;
    }
    terrain_valid = entry.terrain_key == expected_terrain_key && entry.ground_mask.size() == entry.point_count &&
                    !entry.triangles.empty();
    // Users index DTM values by row x columns + column, so a grid whose value
    // or flag count differs from its cell count is never handed out.
    const DTMGrid& dtm = entry.dtm;
    const std::uint64_t cells = static_cast<std::uint64_t>(dtm.cols) * static_cast<std::uint64_t>(dtm.rows);
    dtm_valid = terrain_valid && entry.dtm_key == expected_dtm_key && dtm.cols >= 1 && dtm.rows >= 1 &&
                !dtm.values.empty() && dtm.values.size() == cells && dtm.valid.size() == cells;
    if (!terrain_valid)
        entry = TerrainCacheEntry{};
    else if (!dtm_valid)
        entry.dtm = DTMGrid{};
    return true;
}

bool write_terrain_cache(const fs::path& path, const TerrainCacheEntry& entry, std::string& error)
{
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            error = ec.message();
            return false;
        }
    }
    fs::path temporary = path;
    temporary += ".tmp";
    FileCloser file(std::fopen(temporary.c_str(), "wb"));
    if (!file.get()) {
        error = "Could not create terrain cache: " + temporary.string();
        return false;
    }
    CacheWriter out(file.get());
    out.raw(kMagic, sizeof kMagic);
    out.value(kVersion);
    out.value(entry.terrain_key);
    out.value(entry.dtm_key);
    out.value(entry.point_count);
    out.value(entry.ground_count);
    out.value(static_cast<std::uint64_t>(entry.ground_mask.size()));
    out.array(entry.ground_mask.data(), entry.ground_mask.size());
    out.value(static_cast<std::uint64_t>(entry.triangles.size()));
    static_assert(sizeof(TerrainTriangle) == 9 * sizeof(float));
    out.array(reinterpret_cast<const float*>(entry.triangles.data()), entry.triangles.size() * 9);
    const DTMGrid& dtm = entry.dtm;
    out.value(dtm.origin_x);
    out.value(dtm.origin_y);
    out.value(dtm.min_value);
    out.value(dtm.max_value);
    out.value(dtm.cell_size);
    out.value(dtm.cols);
    out.value(dtm.rows);
    out.value(static_cast<std::uint64_t>(dtm.values.size()));
    out.array(dtm.values.data(), dtm.values.size());
    out.value(static_cast<std::uint64_t>(dtm.valid.size()));
    out.array(dtm.valid.data(), dtm.valid.size());
    if (!out.ok()) {
        error = "Could not write terrain cache: " + temporary.string();
        file.close();
        fs::remove(temporary);
        return false;
    }
    // On disk before the rename, so a crash cannot leave a renamed but empty file.
    const bool flushed = std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    if (!file.close() || !flushed) {
        error = "Could not finalize terrain cache: " + temporary.string();
        fs::remove(temporary);
        return false;
    }
    // rename(2) replaces the old file atomically, so there is never a moment
    // without a cache file at the path; anything but a regular file there is
    // not ours to replace.
    if (!check_output_target(path, &error)) {
        fs::remove(temporary, ec);
        return false;
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        error = "Could not install terrain cache: " + ec.message();
        fs::remove(temporary);
        return false;
    }
    return true;
}

} // namespace tarvik
