#pragma once
// The terrain library's side of the streaming height rewrite: the terrain
// interpolator and the DTM grid seen through the small interfaces the rewrite
// queries, and the rewrite's settings taken from the height-normalisation
// parameters. The rewrite reads "no value" as any non-finite answer, while the
// interpolator answers +infinity and DTMGrid::sample_bilinear 0 with a flag;
// the adapters translate.

#include <memory>

#include "pointcloud/streaming_rewrite.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_normalization.h"
#include "terrain/terrain_interpolator.h"

namespace tarvik {

class InterpolatorHeightSource : public TerrainHeightSource {
public:
    explicit InterpolatorHeightSource(std::shared_ptr<const TerrainInterpolator> terrain);

    // Only a TIN this interpolator triangulated itself gets the edge-tolerant
    // lookup (as in the in-memory normalisation); a TIN taken from the ground
    // filter's triangles answers the strict lookup alone.
    bool has_tin() const override;
    float max_triangle_edge() const override;
    double tin_height(double x, double y, float max_edge) const override;
    double tin_height_extrapolated(double x, double y, float max_edge) const override;
    double nearest_height(double x, double y, double radius) const override;
    double idw_height(double x, double y, std::int32_t k, double power, double radius,
                      std::int32_t min_neighbors) const override;

private:
    std::shared_ptr<const TerrainInterpolator> terrain_;
};

// Wraps a DTM grid the caller keeps alive for the adapter's lifetime.
class DtmReferenceGrid : public ReferenceHeightGrid {
public:
    explicit DtmReferenceGrid(const DTMGrid& grid) : grid_(grid) {}
    bool empty() const override;
    double sample_bilinear(double x, double y, bool& valid) const override;

private:
    const DTMGrid& grid_;
};

std::shared_ptr<const TerrainHeightSource> make_terrain_height_source(
    std::shared_ptr<const TerrainInterpolator> terrain);

// The edge treatment, fallback and clamp settings of a normalisation run.
// (The rewrite has no maximum-height limit: it writes every height it finds;
// the limit is handed on for the readers of the heights.)
StreamNormalizationSettings stream_normalization_settings(const HeightNormalizationParams& params);

// The terrain of a normalisation of the given method over what a tile holds,
// as the rewrite queries it, and how the rewrite then reads it:
// - Direct TIN (and any unknown code): `terrain` as it is, with the
//   parameters' edge treatment;
// - Direct KNN-IDW: the inverse-distance height of `terrain`'s support
//   points with the parameters' neighbours, power and radius, no fallback;
// - Existing DTM: `dtm` sampled bilinear or at the nearest cell, no fallback;
// - DTM + continuous TIN: a TIN over the centres of `dtm`'s valid cells,
//   the raster itself where the TIN has no triangle, no fallback.
// The two DTM methods fall back to Direct TIN without a usable `dtm`, as a
// workflow without a DTM does. Over a null `terrain` the two direct methods
// answer no height anywhere.
struct NormalizationTerrain {
    std::shared_ptr<const TerrainHeightSource> heights;
    StreamNormalizationSettings settings;
};
NormalizationTerrain normalization_terrain(const HeightNormalizationParams& params,
                                           std::shared_ptr<const TerrainInterpolator> terrain,
                                           std::shared_ptr<const DTMGrid> dtm);

} // namespace tarvik
