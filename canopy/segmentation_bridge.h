#pragma once
// The bridge between the resident data and the forestseg cores: it builds one
// input record per point and the north-up canopy raster, runs one core,
// removes tree labels from points that can never belong to a tree (ground,
// noise, water, anything lower than 0.5 m) and turns the core's result into
// per-point labels, a crown raster on the CHM grid, tree records and crown
// outlines.

#include <cstdint>
#include <string>
#include <vector>

#include "canopy/segmentation_types.h"
#include "canopy/tree_detection_params.h"
#include "pointcloud/point.h"
#include "pointcloud/point_cloud.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"

namespace tarvik {

// Forestseg method codes.
enum ForestSegMethod : std::int32_t {
    kForestSegSilva2016 = 0,
    kForestSegDalponte2016 = 1,
    kForestSegYang2020 = 2,
    kForestSegFalkowski2006 = 3,
    kForestSegAms3d = 4,
};

// A forestseg core: the canopy raster (empty for the point-based core), the
// point inputs, the whole parameter record (each core reads its own group)
// and a progress callback (only the Silva 2016 core reports).
using ForestSegCore = forestseg::Result (*)(const forestseg::Raster& raster,
                                            const forestseg::PointInputs& points,
                                            const ForestSegParams& params, const SegmentationProgress& progress);

struct ForestSegMethodInfo {
    std::int32_t code;
    const char* name; // display name, e.g. "Silva et al. 2016"
    ForestSegCore run;  // null while the method has no core in this build
};

// The forestseg methods by code.
const std::vector<ForestSegMethodInfo>& forestseg_methods();

// Tree-detection method code -> forestseg code: 2 -> 1, 5 -> 3, 6 -> 4,
// 7 -> 2, everything else -> 0.
std::int32_t forestseg_method_for(std::int32_t tree_method);

// "Silva et al. 2016", "Dalponte & Coomes 2016", "Yang et al. 2020",
// "Falkowski et al. 2006", "Ferraz et al. 2016", or "Unknown".
const char* forestseg_method_name(std::int32_t forestseg_method);

// Runs one forestseg core. `error` is cleared on entry and, on failure, holds
// the message (every exception is caught; the output is then empty). A code
// without a core gives one 0 label per point, an all-zero crown raster and no
// trees. The DTM is sampled only when heights are not normalised.
TreeDetectionOutput run_forestseg(std::int32_t method, const PointCloud& cloud, const HeightGrid& chm,
                                  const DTMGrid& dtm, bool heights_normalized, const ForestSegParams& params,
                                  std::string& error, SegmentationProgress progress);

// The same on a bare point array (point i is label i).
TreeDetectionOutput run_forestseg(std::int32_t method, const std::vector<Point>& points, const HeightGrid& chm,
                                  const DTMGrid& dtm, bool heights_normalized, const ForestSegParams& params,
                                  std::string& error, SegmentationProgress progress);

// --- steps of the bridge -------------------------------------------------------

// One input per point; z is the height above ground (the point's z when
// heights are normalised, else z minus the DTM; -1000000 where the DTM has no
// value).
std::vector<forestseg::PointInput> forestseg_point_inputs(const std::vector<Point>& points, const DTMGrid& dtm,
                                                          bool heights_normalized,
                                                          const SegmentationProgress& progress);

// The CHM as a north-up raster; cells without a mask entry, with a zero mask
// entry or without a finite value become nodata. Throws when the CHM's cell
// size is not positive or the raster would not fit in memory.
forestseg::Raster forestseg_canopy_raster(const HeightGrid& chm);

// The output of a core's result on the CHM grid.
TreeDetectionOutput forestseg_convert_result(forestseg::Result&& result,
                                             const forestseg::PointInputs& inputs, const HeightGrid& chm);

// A window made odd and at least 1: below 2 gives 1, even values gain 1.
inline std::int32_t odd_window_at_least_one(std::int32_t window)
{
    if (window < 2) return 1;
    return (window % 2 == 0) ? window + 1 : window;
}

// True for the LAS classes that never carry a tree: ground, low noise, water
// and high noise.
inline bool excluded_tree_class(std::uint8_t classification)
{
    return classification == 2 || classification == 7 || classification == 9 || classification == 18;
}

} // namespace tarvik
