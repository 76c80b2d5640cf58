#pragma once
// The voxel accumulator cache file ("1AXV"): a whole accumulator map stored
// without loss in 64 partitions chosen by the key hash, so that tile files can
// be merged one partition at a time. Little-endian, doubles as IEEE-754.

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "metrics/voxel_accumulator.h"

namespace tarvik {

inline constexpr std::uint32_t kVoxelCacheMagic = 0x56584131u; // the bytes "1AXV"
inline constexpr std::uint32_t kVoxelCacheVersion = 1;
inline constexpr std::uint32_t kVoxelCachePartitions = 64;
inline constexpr std::uint64_t kVoxelCacheHeaderBytes = 16 + 64 * 16;

struct VoxelCacheIndexEntry {
    std::uint64_t offset = 0; // absolute offset of the partition's first record
    std::uint64_t count = 0;  // records in the partition
};

using VoxelCacheIndex = std::array<VoxelCacheIndexEntry, kVoxelCachePartitions>;

void clear_voxel_cache_index(VoxelCacheIndex& index);

// The partition of a voxel: the lowest 6 bits of its key hash.
std::uint32_t voxel_cache_partition(const VoxelKey& key);

// Writes under a temporary name in the target folder and renames it into place.
bool write_voxel_accumulator_cache(const std::filesystem::path& path, const VoxelAccumulatorMap& map,
                                   std::string& error);
// True when the file opens and starts with the magic, version 1 and 64 partitions.
bool check_voxel_accumulator_cache(const std::filesystem::path& path);
// Merges the records of one partition into `map`. On failure the records read
// so far stay merged; the caller discards the map.
bool read_voxel_accumulator_partition(const std::filesystem::path& path, std::uint32_t partition,
                                      VoxelAccumulatorMap& map, std::string& error);

// One record. The reader refuses any declared length larger than the bytes
// left in the stream before it allocates.
bool read_voxel_accumulator_record(std::istream& in, VoxelKey& key, VoxelAccumulator& accumulator);
void write_voxel_accumulator_record(std::ostream& out, const VoxelKey& key, const VoxelAccumulator& accumulator);

} // namespace tarvik
