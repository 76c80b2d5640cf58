#pragma once
// What value one DTM cell centre receives under each method, and the one table
// of DTM methods (code, display name, engine path, evaluator, support buffer)
// that the engine, the tools and the dialogs read.

#include <array>
#include <cstdint>
#include <string_view>
#include <span>
#include <vector>

#include "terrain/dtm_params.h"
#include "terrain/terrain_interpolator.h"

namespace tarvik {

// The local evaluators over the support list and a neighbour list sorted by
// ascending squared distance. Each answers +infinity for no value.
float idw_from_neighbors(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                         double power);
float natural_neighbor_height(const std::vector<TerrainWorkPoint>& support,
                              const std::vector<TerrainNeighbor>& neighbors, double x, double y);
float kriging_height(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                     double x, double y, const DTMParams& params);
float mls_height(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                 double x, double y, const DTMParams& params);
float rbf_height(const std::vector<TerrainWorkPoint>& support, const std::vector<TerrainNeighbor>& neighbors,
                 double x, double y, const DTMParams& params, bool thin_plate);
float adaptive_idw_height(const std::vector<TerrainWorkPoint>& support,
                          const std::vector<TerrainNeighbor>& neighbors, double x, double y,
                          const DTMParams& params);

// Gauss-Jordan elimination with partial pivoting on an n x n row-major matrix.
// False when a pivot falls below 1e-12 (singular); otherwise `rhs` holds the
// solution. The matrix is overwritten.
bool solve_dense_system(std::vector<double>& matrix, std::vector<double>& rhs, std::int32_t n);

// How the engine builds a method's surface.
enum class DtmPath : std::uint8_t {
    CellStatistics, // codes 0, 1: statistics of the support in each cell
    Interpolator,   // codes 2, 3, 4, 11: the reusable terrain interpolator
    PerCell,        // codes 5 to 10: a local solver over the k nearest support points
};

// Neighbour query of a per-cell method for the given parameters.
struct DtmCellQuery {
    std::int32_t k = 0;
    double radius = 0.0;
    std::int32_t required = 0; // fewer hits give no value
};

struct DtmMethodInfo {
    DtmMethod method;
    const char* name;        // the display name
    const char* description; // one line for dialogs and usage texts
    DtmPath path;
    bool builds_tin;         // interpolator path: triangulate the support
    // Buffer (m, before the [5, 250] clamp) tile planning adds around a tile.
    double (*support_buffer)(const DTMParams&);
    // Interpolator path: the value at a cell centre (+infinity = none).
    float (*evaluate_interpolator)(const TerrainInterpolator&, double x, double y, const DTMParams&);
    // Per-cell path: the neighbour query and the evaluator over its hits.
    DtmCellQuery (*cell_query)(const DTMParams&);
    float (*evaluate_cell)(const std::vector<TerrainWorkPoint>&, const std::vector<TerrainNeighbor>&, double x,
                           double y, const DTMParams&);
};

// Every method in code order.
std::span<const DtmMethodInfo> dtm_methods();

// The word that names each method on a command line, in code order (the
// tools accept "_" for "-"); usage texts list them from here, so a method
// added to the table is named by its tools.
inline constexpr std::array<std::string_view, 12> kDtmMethodWords = {
    "mean", "minimum", "idw", "nearest", "tin", "adaptive-idw", "natural-neighbor", "kriging", "mls", "rbf", "tps",
    "hybrid-tin-idw",
};
// The entry of a code, or null for a code outside 0 to 11.
const DtmMethodInfo* find_dtm_method(std::int32_t code);
// Display name of a code ("" for an unknown code).
const char* dtm_method_name(std::int32_t code);

// The reusable-interpolator evaluation of codes 2, 3, 4 and 11 (+infinity for
// other codes).
float evaluate_interpolator_cell(const TerrainInterpolator& interpolator, double x, double y,
                                 const DTMParams& params);

} // namespace tarvik
