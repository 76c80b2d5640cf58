#pragma once
// What contour products share beyond the line engine: clipping a tile's
// segments to its core rectangle (so the pieces of one line meet end to end in
// a mosaic) and the GeoPackage product with its "Contours" layer.

#include <filesystem>
#include <vector>

#include "terrain/contour_lines.h"

namespace tarvik {

class PointCloud;

// Liang-Barsky clipping in double precision. Segments that stay outside or only
// touch the rectangle (at a corner, along an outside edge) are dropped; the
// rest keep their order and elevation.
std::vector<ContourSegment> clip_contour_segments(const std::vector<ContourSegment>& segments, double xmin,
                                                  double ymin, double xmax, double ymax);

// Writes one 3D line-string feature per joined polyline (join tolerance 1e-4)
// with its "elevation" to the layer "Contours", in world coordinates taken from
// the cloud's load shift and scale, in the CRS its primary file declares. The file
// is written under a temporary name beside `path` and replaces an earlier file
// only after GDAL closed it without error. False when the GPKG driver is
// missing or any GDAL step failed; a parent folder that cannot be created
// throws std::filesystem::filesystem_error.
bool write_contours_gpkg(const std::filesystem::path& path, const std::vector<ContourSegment>& segments,
                         const PointCloud& cloud);

} // namespace tarvik
