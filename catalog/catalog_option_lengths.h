#pragma once
// The lengths of a catalog terrain pipeline's settings in the units of its
// sources (see workflow/parameter_lengths.h): every record it hands its
// engines, its buffer and index cells, and the per-tile steps' cell sizes and
// densities. The contour interval and base stay in the DTM's z unit.

#include "catalog/catalog_pipeline_options.h"
#include "pointcloud/length_units.h"

namespace tarvik {

void catalog_lengths_to_file(CatalogTerrainPipelineOptions& options, const LengthConversion& c);

} // namespace tarvik
