// The pipeline's test switches: faults that only tests inject, each named
// by a tile's id in an environment variable.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace {

// Whether the test switch `variable` (a tile id; nothing but tests sets
// it) names this tile.
bool test_switch_names_tile(const char* variable, const CatalogTerrainPipelineOptions& o, std::uint64_t tile)
{
    const char* value = std::getenv(variable);
    return value && *value && std::strtoull(value, nullptr, 10) == catalog_tile_id(o, tile);
}

} // namespace

namespace pipeline_detail {

bool injected_step_memory_failure(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return test_switch_names_tile("TARVIK_CATALOG_FAIL_STEP_MEMORY", run.options, tile);
}

bool injected_chm_failure(const CatalogTerrainPipelineOptions& o, std::uint64_t tile)
{
    return test_switch_names_tile("TARVIK_CATALOG_FAIL_CHM_TILE", o, tile);
}

bool injected_tile_failure(const CatalogPipelineRun& run, std::uint64_t tile)
{
    return run.options.workers != 1 && test_switch_names_tile("TARVIK_CATALOG_FAIL_TILE", run.options, tile);
}

} // namespace pipeline_detail

} // namespace tarvik
