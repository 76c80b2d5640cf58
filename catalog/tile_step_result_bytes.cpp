/*
 * Adds up what a step result's containers hold from their element counts, and bounds the class
 * records of a tile from its point count alone, before any record exists.
 */
#include "catalog/tile_step_result_bytes.h"

namespace tarvik {

namespace {

std::uint64_t grid_bytes(const MosaicGrid& grid)
{
    // Counts the cells in use, not spare vector capacity; an empty grid still adds the size of its
    // struct.
    return sizeof(MosaicGrid) + grid.values.size() * sizeof(float);
}

} // namespace

std::uint64_t catalog_tile_step_result_bytes(const CatalogTileStepResult& s)
{
    std::uint64_t bytes = grid_bytes(s.density_before) + grid_bytes(s.density_after);
    for (const CatalogTileClasses& classes : s.classes)
        bytes += sizeof(CatalogTileClasses) + classes.records.size() * sizeof(CatalogClassRecord);
    for (const std::filesystem::path& cache : s.voxel_caches)
        bytes += sizeof(cache) + cache.native().size();
    for (const MosaicGrid& grid : s.analysis)
        bytes += grid_bytes(grid);
    for (const MosaicGrid& grid : s.analysis_buffered)
        bytes += grid_bytes(grid);
    for (const std::vector<ContourSegment>& lines : s.contours)
        bytes += sizeof(lines) + lines.size() * sizeof(ContourSegment);
    return bytes;
}

std::uint64_t catalog_tile_class_record_bound(const CatalogTileStepOptions& steps, std::uint64_t points)
{
    const std::uint64_t nodes = steps.classifications.size();
    // With 2 nodes and 1000 points this is 2 class structs plus 2000 records; without
    // Classification nodes it is 0.
    return nodes * (sizeof(CatalogTileClasses) + points * sizeof(CatalogClassRecord));
}

} // namespace tarvik
