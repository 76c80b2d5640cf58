#pragma once
// The final point-density rasters of a Catalog run whose tiles thinned their
// points: the density after the thinning ("final_Density.tif") and before it
// ("final_DensityBefore.tif"), each the mosaic of the tiles' core grids. The
// core grids of neighbouring tiles do not overlap and every cell counts the
// points of the whole cloud, so the mosaic needs no blend.

#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/load_transform.h"

namespace tarvik {

struct CatalogPipelineTileResult;

inline constexpr const char* kCatalogFinalDensityName = "final_Density.tif";
inline constexpr const char* kCatalogFinalDensityBeforeName = "final_DensityBefore.tif";

// One final density raster the run asked for.
struct CatalogDensityMosaic {
    std::string product; // "Density" or "DensityBefore"
    std::filesystem::path path;
    bool written = false;
    // "Final Catalog product: <path>" when written; the mosaic's or the
    // writer's message otherwise.
    std::string log_line;
};

// Writes the two rasters from the tiles that ended ok and made a density grid,
// "Density" into `density_folder` first, then "DensityBefore" into
// `before_folder`, in source coordinates (x and y through `transform`; the
// values are points per square metre and are written as they are). A product
// no tile made a grid for is left out of the result; one that could not be
// mosaicked or written is in it with written false.
std::vector<CatalogDensityMosaic> write_catalog_density_mosaics(const std::vector<CatalogPipelineTileResult>& results,
                                                                const std::filesystem::path& density_folder,
                                                                const std::filesystem::path& before_folder,
                                                                const PointCloudLoadTransform& transform,
                                                                const std::string& projection);

} // namespace tarvik
