#pragma once
// The one raster writer of the modelling wizard: a predicted grid as a
// north-up, single-band Float32 GeoTIFF with NaN as no-data, labelled with the
// grid's own CRS. It reprojects nothing: the CRS text only names the
// coordinates the grid already has. (The terrain writer cannot serve here: it
// writes -9999 as no-data and square cells only.)

#include <filesystem>
#include <string>

#include "modelling/grid_prediction.h"

namespace tarvik_aba {

// Writes `grid` to `path` (row 0 of the grid becomes the file's last line;
// cells whose mask byte is 0 read NaN). `crs` is any CRS text GDAL reads
// without files or network; an empty or blank text writes no CRS. The file
// is written under a temporary name in the target folder and moved into
// place only when complete, so a failure leaves an earlier file of that name
// as it was. The caller creates the folder. False with an English message.
bool write_prediction_geotiff(const PredictedGrid& grid, const std::filesystem::path& path, const std::string& crs,
                              std::string& error);

} // namespace tarvik_aba
