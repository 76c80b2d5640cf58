#pragma once
// Checks made on an open GDAL raster before any of its pixels are read, so
// that a damaged or hostile file ends in a message instead of an allocation
// the machine cannot serve or a product placed nowhere.

#include <initializer_list>
#include <string>

#include <gdal.h>

namespace tarvik {

// The bands exist, their sample type is a real number type, and the block
// GDAL must decode to deliver them fits in memory. A pixel-interleaved file
// stores every band of a pixel together, so one block of one band costs the
// block of all bands: a file declaring 65535 samples per pixel asks for
// gigabytes before the first value arrives. `what` names the raster in the
// message ("the input DTM").
bool check_raster_band_read(GDALDatasetH dataset, std::initializer_list<int> bands, const char* what,
                            std::string* error);

// A geotransform that places cells: six finite numbers and a pixel width and
// height other than 0.
bool geotransform_places_cells(const double geotransform[6]);

// The geotransform of a raster whose rows run north to south along the grid:
// it places cells, has no rotation terms, a positive pixel width and a
// negative pixel height. Height rasters (DTM, CHM) are read into grids that
// know only an origin and one cell size, so nothing else can be read right.
bool geotransform_is_north_up(const double geotransform[6]);

} // namespace tarvik
