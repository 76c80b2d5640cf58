#pragma once
// The whole cloud a Catalog run's tiles are compared with: every record of
// its sources read in the run's frame, and the CHM such a cloud gives by the
// rule a Catalog tile follows. The test programs that include this link the
// Catalog and canopy libraries.

#include <vector>

#include "canopy/chm_engine.h"
#include "catalog/catalog_pipeline.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/spatial_las_reader.h"

namespace tarvik::test {

// Every record of a source, in file order, moved into `frame`.
inline LaxRectangleReadOptions every_record(const PointCloudLoadTransform& frame)
{
    LaxRectangleReadOptions all;
    all.min_x = all.min_y = -1e300;
    all.max_x = all.max_y = 1e300;
    all.clip = false;
    all.use_index = false;
    all.transform = true;
    all.shift_x = frame.shift_x;
    all.shift_y = frame.shift_y;
    all.shift_z = frame.shift_z;
    all.scale = frame.scale;
    return all;
}

// The whole cloud's CHM of its normalised points (in the run's frame, z the
// height) by the rule a Catalog tile follows, that of the workflow's CHM
// node: every point takes part, one below the terrain as standing on it, and
// the subcircle samples snap to the sources' stored steps. The pit-free
// surface spans the hull of the points.
inline HeightGrid whole_cloud_chm(const CatalogPipelineRun& run, const std::vector<Point>& heights, ChmParams params)
{
    const GridAnchor anchor = world_grid_anchor(run.transform);
    params.anchor_x = anchor.x;
    params.anchor_y = anchor.y;
    for (const CatalogSource& source : run.catalog.sources)
        params.sample_grids.push_back(chm_sample_grid_in_frame(source.header.scale_x, source.header.scale_y,
                                                               source.header.offset_x, source.header.offset_y,
                                                               run.transform));
    return run_chm(heights, true, params, nullptr, nullptr);
}

} // namespace tarvik::test
