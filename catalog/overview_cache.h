#pragma once
// The overview cache (".tkc", beside the project catalog file): a sample of a
// whole streamed collection spread over the sources by their size, so that a
// reopened project shows points before any source is read.
//
// File, little-endian and packed: "TKC3", u64 record count N, then N records
// of 42 bytes: f32 x, y, z (catalog float frame), u16 intensity, u8 class,
// u8 red, green, blue, u8 has colour, u8 return number, u8 number of returns,
// u8 flags, u8 user data, u8 scanner channel, u16 point source ID,
// f32 scan angle, f64 GPS time, u32 source index. The file carries neither the
// transform nor the sources; the project catalog file beside it does.
// StreamingProjectCatalog::read_overview_cache reads it back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/streaming_project_catalog.h"

namespace tarvik {

inline constexpr char kOverviewCacheMagic[4] = {'T', 'K', 'C', '3'};
inline constexpr std::uint64_t kOverviewRecordBytes = 42;
inline constexpr std::uint64_t kOverviewCacheHeaderBytes = 12;
inline constexpr std::uint64_t kOverviewCacheMaxRecords = 10'000'000;
inline constexpr std::uint64_t kOverviewMinimumTarget = 1000;

// The points a source contributes to an overview of `target` points:
// max(floor(count x target / total), 64).
std::uint64_t overview_source_share(std::uint64_t source_points, std::uint64_t target, std::uint64_t total_points);

// One record of the file; the tree id is not stored and reads back as 0.
void encode_overview_record(const Point& point, std::uint8_t* record);
Point decode_overview_record(const std::uint8_t* record);

// Writes the points as a .tkc file (under a temporary name, then moved into
// place, so a failed write leaves an earlier cache as it was).
bool write_overview_file(const std::filesystem::path& path, const std::vector<Point>& points, std::string& error);

// Rebuilds the catalog's overview points (at least 1,000 are aimed for) from
// the sources and writes them to the file. A source without a matching .tkx
// index contributes nothing.
bool write_overview_cache(StreamingProjectCatalog& catalog, const std::filesystem::path& path,
                          std::uint64_t target_points, std::string& error, const CatalogProgress& progress = {});

} // namespace tarvik
