#pragma once
// Tile products written from a stage: beside the stage files of a tile, a
// record of each product file as it was written from the stage under a key
// (its fingerprint: path, size and time). A later run whose stage has the
// same key and whose product file still carries that fingerprint leaves the
// product as it is instead of writing the same bytes again; a changed stage
// key, or a product removed or replaced since, writes it anew.
//
// The record is a vector stage file of one u64, "<product>_<key>.bin".

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

// Product record names.
inline constexpr char kProductNormalizedCloud[] = "normalized_output_v1";
inline constexpr char kProductDtmTile[] = "dtm_tile_v1";
inline constexpr char kProductChmTile[] = "chm_tile_v1";
// Under a tile's CHM key: the CHM tile written is the one rebuilt along the
// collection's outline (its own record is under the rebuilt CHM's key).
inline constexpr char kProductChmTileOutlined[] = "chm_tile_outlined_v1";

// The record of `product` (one of the names above) under the stage key.
std::filesystem::path catalog_product_record(const std::filesystem::path& tile_cache_folder, const std::string& key,
                                             const std::string& product);

// Fingerprint of an existing regular file; false when it is missing or
// cannot be read.
bool catalog_product_fingerprint(const std::filesystem::path& file, std::uint64_t& fingerprint);

// True when `record` names exactly the file now at `file`.
bool catalog_product_is_current(const std::filesystem::path& record, const std::filesystem::path& file);

// Records the file now at `file`; false when it is missing or the record
// could not be written (the product is then simply written again next time).
bool catalog_note_product(const std::filesystem::path& record, const std::filesystem::path& file) noexcept;

struct CatalogPipelineRun;

// True when `product` is a tile product the run writes from a stage of tile
// `tile` (the normalised cloud, the DTM or CHM tile raster) and the file
// there is exactly the one written from that stage under this run's key: the
// run would leave it as it is. Needs the run's sources, extents and stamps.
bool catalog_tile_product_current(const CatalogPipelineRun& run, std::uint64_t tile,
                                  const std::filesystem::path& product);

// The noise stage key of a tile: the tile, the sources of its buffered window
// (`neighbors`) with their stamps, the run's frame and the noise settings;
// nothing downstream of the noise flagging (the ground settings) enters it.
std::string catalog_noise_stage_key(const CatalogPipelineRun& run, std::uint64_t tile,
                                    const std::vector<std::uint64_t>& neighbors);

} // namespace tarvik
