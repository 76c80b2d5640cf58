/*
 * Collects the raster grids of the terrain analysis steps from the finished tiles, one entry per
 * step, and orders the entries by node id. A step's position is what ties it to its grids in each
 * tile's result, so sorting has to wait until the gathering is done.
 */
#include "catalog/catalog_terrain_mosaics.h"

#include <algorithm>

#include "catalog/catalog_pipeline.h"
#include "catalog/tile_point_steps.h"

namespace tarvik {

std::vector<CatalogTerrainMosaicEntry> catalog_terrain_mosaic_entries(const CatalogPipelineRun& run)
{
    const std::vector<CatalogDtmAnalysisStep>& steps = run.options.steps.analysis;
    std::vector<CatalogTerrainMosaicEntry> entries;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        CatalogTerrainMosaicEntry entry;
        entry.node_id = steps[k].node_id;
        entry.product = steps[k].product;
        entry.file_name = catalog_dtm_analysis_file_name(steps[k].product);
        // The two lists are filled independently and skip grids without columns, so they can
        // differ in length and must not be paired by position. A step without grids still gets an
        // entry.
        for (const CatalogPipelineTileResult& r : run.results) {
            if (!r.ok)
                continue;
            // A tile that made its analysis rasters made every one of them,
            // in the order of the steps.
            if (k < r.steps.analysis.size() && r.steps.analysis[k].columns > 0)
                entry.cores.push_back(r.steps.analysis[k]);
            if (k < r.steps.analysis_buffered.size() && r.steps.analysis_buffered[k].columns > 0)
                entry.buffered.push_back(r.steps.analysis_buffered[k]);
        }
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CatalogTerrainMosaicEntry& a, const CatalogTerrainMosaicEntry& b) {
                         return a.node_id < b.node_id;
                     });
    return entries;
}

std::string catalog_final_terrain_file_name(const CatalogTerrainMosaicEntry& entry)
{
    return "final_" + entry.file_name + ".tif";
}

} // namespace tarvik
