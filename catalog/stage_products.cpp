/*
 * Tells whether a product file on disk is still the one written from a given stage, so that it
 * need not be written again. The caller notes a product once it is in place, which stores its
 * fingerprint in a record named by product and stage key; a later check takes the fingerprint
 * afresh and compares the two. A missing record or product answers false, which costs a rewrite at
 * most.
 */
#include "catalog/stage_products.h"

#include <exception>
#include <system_error>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_tile_support.h"
#include "catalog/stage_files.h"
#include "runtime/signature_hash.h"
#include "terrain/terrain_cache.h"

namespace fs = std::filesystem;

namespace tarvik {

fs::path catalog_product_record(const fs::path& tile_cache_folder, const std::string& key, const std::string& product)
{
    return catalog_stage_file(tile_cache_folder, key, product);
}

bool catalog_product_fingerprint(const fs::path& file, std::uint64_t& fingerprint)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || ec)
        return false;
    try {
        fingerprint = terrain_cache_source_fingerprint(file);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool catalog_product_is_current(const fs::path& record, const fs::path& file)
{
    std::vector<std::uint64_t> stored;
    std::uint64_t now = 0;
    return read_stage_u64(record, stored) && stored.size() == 1 && catalog_product_fingerprint(file, now) &&
           stored[0] == now;
}

bool catalog_note_product(const fs::path& record, const fs::path& file) noexcept
{
    // Creating the record's folder can throw, and an exception leaving a noexcept function would
    // end the process.
    try {
        std::uint64_t now = 0;
        return catalog_product_fingerprint(file, now) && write_stage_u64(record, {now});
    } catch (const std::exception&) {
        return false;
    }
}

std::string catalog_noise_stage_key(const CatalogPipelineRun& run, std::uint64_t tile,
                                    const std::vector<std::uint64_t>& neighbors)
{
    // The tile's signature with the ground settings held at their defaults:
    // it then names the sources, the buffer, the frame and the noise settings.
    CatalogTerrainPipelineOptions upstream = run.options;
    // Runs that differ only in these ground settings get the same key here and so can share one
    // set of noise flags.
    upstream.ground = GroundParams{};
    upstream.use_existing_ground = false;
    upstream.noise = true;
    const std::uint64_t signature = catalog_terrain_signature(tile, neighbors, run.stamps, upstream, run.transform);
    return signature_hash_hex("noise|" + std::to_string(signature));
}

bool catalog_tile_product_current(const CatalogPipelineRun& run, std::uint64_t tile, const fs::path& product)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    // The bounds are tested before the tile indexes run.inputs.
    if (!o.terrain_cache || o.rebuild_terrain_cache || o.use_existing_ground || tile >= run.inputs.size() ||
        tile >= run.extents.size())
        return false;
    const fs::path& source = run.inputs[tile];
    const CatalogTileStageKeys keys = catalog_tile_stage_keys(run, tile, catalog_tile_terrain_signature(run, tile));
    const fs::path folder = catalog_tile_stage_folder(o, tile);
    fs::path record;
    // Each product is checked under the key of its own stage, so a new CHM key alone does not make
    // the DTM tile stale. Paths are compared as text, so the product has to be spelled as these
    // path functions build it.
    if (o.products == "terrain" && product == catalog_normalized_output_path(o, source))
        record = catalog_product_record(folder, keys.heights, kProductNormalizedCloud);
    else if (o.products == "terrain" && o.keep_dtm_tiles && product == catalog_dtm_tile_path(o, source))
        record = catalog_product_record(folder, keys.dtm, kProductDtmTile);
    else if (o.products == "terrain" && o.chm && product == catalog_chm_tile_path(o, source))
        record = catalog_product_record(folder, keys.chm, kProductChmTile);
    else
        return false;
    return catalog_product_is_current(record, product);
}

} // namespace tarvik
