#pragma once
// Height normalisation: every point's elevation becomes its height above
// ground. The terrain under a point comes from an existing DTM raster, from a
// continuous TIN over that raster's cell centres, or from a terrain
// interpolator over the cloud's own ground points (TIN with an edge treatment,
// or inverse-distance weighting). The points are never changed here: the
// result carries per point the terrain, the height and a validity flag, and
// the caller decides what to write.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pointcloud/point.h"
#include "terrain/dtm_grid.h"
#include "terrain/terrain_interpolator.h"

namespace tarvik {

// The TIN a point cloud is normalised over stops where the DTM's does (see
// kTerrainOuterEdge); points beyond take the outside-the-hull fallback.
inline constexpr float kNormalizationOuterEdge = kTerrainOuterEdge;

struct HeightNormalizationParams;
// The terrain a Direct TIN normalisation of stored points is made on: the
// record's triangle edge and IDW settings, the neighbour grid sized from the
// IDW radius, and the outer triangles peeled at kNormalizationOuterEdge.
TerrainInterpolatorSettings normalization_terrain_settings(const HeightNormalizationParams& params);

// Terrain sources of HeightNormalizationParams::method (any other code acts as 0).
enum class HeightNormalizationMethod : std::uint8_t {
    DirectTin = 0,      // dialog "Direct TIN"
    DirectIdw = 1,      // dialog "Direct KNN-IDW"
    ExistingDtm = 2,    // dialog "Existing DTM"
    DtmContinuousTin = 3, // dialog "DTM + continuous TIN"
};

struct HeightNormalizationParams {
    std::uint8_t method = 0;
    // Ground support from the caller's mask when it has one byte per point;
    // otherwise from the classes below.
    bool use_ground_mask = true;
    std::vector<std::uint8_t> terrain_classes = {2, 9};
    float tin_max_edge = 0.0f;       // metres; 0 or less = no limit
    std::uint8_t edge_fallback = 2;  // 0 none, 1 nearest ground point, 2 inverse-distance weighting
    std::int32_t fallback_k = 3;
    float fallback_power = 1.0f;
    float fallback_radius = 50.0f;
    std::int32_t idw_k = 10;
    float idw_power = 2.0f;
    float idw_radius = 50.0f;
    std::int32_t minimum_neighbors = 1;
    std::uint8_t raster_sampling = 0; // 0 bilinear, 1 nearest cell
    bool clamp_tiny_negative = true;
    float tiny_negative_tolerance = 0.05f; // its absolute value is used
    bool clamp_all_negative = false;
    bool limit_maximum_height = false;
    float maximum_height = 100.0f;
    std::int32_t threads = 0; // Direct KNN-IDW and Existing DTM loops; 0 or less = all hardware threads
    // Metres per unit of the points' coordinates (0.3048 in feet); not in the
    // text form. The lengths above come in the points' units; this places the
    // engine's own metre constants (the terrain's outer edge, the continuous
    // TIN's search radius) in those units too.
    double horizontal_unit_m = 1.0;
};

// Units of the points in one metre, from the record's unit (1 when unset).
double normalization_metre(const HeightNormalizationParams& params);

// The continuous TIN over the centres of a raster's valid cells, as the
// "DTM continuous TIN" method builds it; null when it cannot be built or no
// cell is valid. `centres`, when given, receives how many cells it holds.
std::unique_ptr<TerrainInterpolator> dtm_cell_centre_tin(const DTMGrid& dtm, const HeightNormalizationParams& params,
                                                         std::uint64_t* centres = nullptr);

// One scalar field of the key=value parameter text: its key and where it
// lives. Exactly one member pointer is set. The class list follows the
// scalars under the key "terrain_classes_csv", its codes joined by ",".
struct HeightNormalizationParamField {
    std::string_view key;
    std::uint8_t HeightNormalizationParams::*byte_member = nullptr;
    bool HeightNormalizationParams::*bool_member = nullptr;
    std::int32_t HeightNormalizationParams::*int_member = nullptr;
    float HeightNormalizationParams::*float_member = nullptr;
};
inline constexpr std::string_view kTerrainClassesKey = "terrain_classes_csv";
// The scalar fields in their text order (from "method" to "threads").
std::span<const HeightNormalizationParamField> height_normalization_param_fields();

// Dialog label of a terrain source code ("Direct TIN" for unknown codes).
std::string_view height_normalization_method_label(std::uint8_t method);

struct HeightNormalizationResult {
    std::vector<float> terrain_z;      // NaN where no terrain was found
    std::vector<float> normalized_z;   // elevation - terrain after the clamps; NaN where no terrain
    std::vector<std::uint8_t> valid;   // 1 = has a height and passes the maximum-height limit
    std::uint64_t valid_count = 0;
    std::uint64_t negative_count = 0;      // valid points below their terrain (before clamping)
    std::uint64_t clamped_count = 0;       // of those, the ones stored as exactly 0
    std::uint64_t above_maximum_count = 0; // invalid only because of the maximum-height limit
    std::uint64_t terrain_node_count = 0;
    double mean_abs_ground_height = 0.0;   // mean |height| of the valid ground points
    std::string method_name;               // empty when no method ran
};

using HeightNormalizationProgress = std::function<void(int, const std::string&)>;

class HeightNormalizer {
public:
    // `original_z`, when given with one value per point, holds the elevations
    // (for a cloud whose z already holds heights). `ground_mask` (one byte per
    // point, non-zero = ground) and `dtm` may be null.
    HeightNormalizationResult normalize(const std::vector<Point>& points, const std::vector<float>* original_z,
                                        const std::vector<std::uint8_t>* ground_mask, const DTMGrid* dtm,
                                        const HeightNormalizationParams& params,
                                        HeightNormalizationProgress progress) const;

    // Against a terrain that already exists (shared read-only by the workers):
    // method 1 is Direct IDW, every other code the Direct Delaunay TIN path.
    HeightNormalizationResult normalize_with_terrain(const std::vector<Point>& points,
                                                     const std::vector<float>* original_z,
                                                     const TerrainInterpolator* terrain,
                                                     const std::vector<std::uint8_t>* ground_mask,
                                                     const HeightNormalizationParams& params,
                                                     HeightNormalizationProgress progress) const;
};

// The terrain of a DTM raster at (x, y) as the normaliser samples it:
// bilinear over the valid corners (renormalised) or the nearest cell; answers
// +infinity where the raster has nothing. A point within a ten-thousandth of a
// cell outside the raster is still answered.
float dtm_height_at(const DTMGrid& dtm, float x, float y, bool nearest);

} // namespace tarvik
