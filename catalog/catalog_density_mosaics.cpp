/*
 * Turns the density grids that the tiles left in their step results into two rasters. A small
 * table names the products, and the loop treats both alike: collect the usable grids, hand them to
 * write_catalog_final_mosaic, then word the log line from the outcome. An error stays in its
 * product's entry, so the second raster is still tried after the first one fails.
 */
#include "catalog/catalog_density_mosaics.h"

#include <exception>

#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_pipeline.h"

namespace tarvik {

std::vector<CatalogDensityMosaic> write_catalog_density_mosaics(const std::vector<CatalogPipelineTileResult>& results,
                                                                const std::filesystem::path& density_folder,
                                                                const std::filesystem::path& before_folder,
                                                                const PointCloudLoadTransform& transform,
                                                                const std::string& projection)
{
    // Densities are no elevations: no vertical shift is added back.
    PointCloudLoadTransform values = transform;
    // The raster writer subtracts shift_z from each value: at scale 1 and a shift of -100, a
    // density of 8 would be stored as 108.
    values.shift_z = 0.0;
    struct Product {
        const char* name;
        std::filesystem::path path;
        MosaicGrid CatalogTileStepResult::*grid;
    };
    const Product products[] = {
        {"Density", density_folder / kCatalogFinalDensityName, &CatalogTileStepResult::density_after},
        {"DensityBefore", before_folder / kCatalogFinalDensityBeforeName, &CatalogTileStepResult::density_before},
    };
    std::vector<CatalogDensityMosaic> out;
    for (const Product& product : products) {
        std::vector<MosaicGrid> cores;
        for (const CatalogPipelineTileResult& r : results)
            if (r.ok && (r.steps.*product.grid).columns > 0 && (r.steps.*product.grid).rows > 0)
                cores.push_back(r.steps.*product.grid);
        if (cores.empty())
            continue;
        CatalogDensityMosaic m;
        m.product = product.name;
        m.path = product.path;
        std::string error;
        // Mosaicking can throw, for example when memory runs out; written then stays false and the
        // text goes into the log line.
        try {
            m.written = write_catalog_final_mosaic(m.product, m.path, cores, values, projection, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (m.written)
            m.log_line = "Final Catalog product: " + m.path.string();
        else if (error.rfind("Final Catalog mosaic failed", 0) == 0)
            m.log_line = error;
        else
            m.log_line = "Final Catalog product failed: " + error;
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace tarvik
