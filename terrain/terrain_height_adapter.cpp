#include "terrain/terrain_height_adapter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace tarvik {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double or_nan(float v) { return std::isfinite(v) ? static_cast<double>(v) : kNaN; }

// A height that is all one lookup: the rewrite asks its "TIN" and nothing
// else, as no fallback follows.
class SingleLookupHeightSource : public TerrainHeightSource {
public:
    bool has_tin() const override { return false; }
    float max_triangle_edge() const override { return 0.0f; }
    double tin_height_extrapolated(double, double, float) const override { return kNaN; }
    double nearest_height(double, double, double) const override { return kNaN; }
    double idw_height(double, double, std::int32_t, double, double, std::int32_t) const override { return kNaN; }
};

class IdwHeightSource : public SingleLookupHeightSource {
public:
    IdwHeightSource(std::shared_ptr<const TerrainInterpolator> terrain, const HeightNormalizationParams& params)
        : terrain_(std::move(terrain)), k_(params.idw_k), power_(params.idw_power), radius_(params.idw_radius),
          least_(params.minimum_neighbors)
    {
    }
    double tin_height(double x, double y, float) const override
    {
        return or_nan(terrain_idw_height(terrain_.get(), x, y, k_, power_, radius_, least_));
    }

private:
    std::shared_ptr<const TerrainInterpolator> terrain_;
    std::int32_t k_;
    float power_, radius_;
    std::int32_t least_;
};

class DtmHeightSource : public SingleLookupHeightSource {
public:
    DtmHeightSource(std::shared_ptr<const DTMGrid> dtm, bool nearest) : dtm_(std::move(dtm)), nearest_(nearest) {}
    double tin_height(double x, double y, float) const override
    {
        return or_nan(dtm_height_at(*dtm_, static_cast<float>(x), static_cast<float>(y), nearest_));
    }

private:
    std::shared_ptr<const DTMGrid> dtm_;
    bool nearest_;
};

class DtmTinHeightSource : public SingleLookupHeightSource {
public:
    DtmTinHeightSource(std::shared_ptr<const DTMGrid> dtm, std::unique_ptr<TerrainInterpolator> tin, float max_edge)
        : dtm_(std::move(dtm)), tin_(std::move(tin)), max_edge_(max_edge)
    {
    }
    double tin_height(double x, double y, float) const override
    {
        const float v = terrain_tin_height(tin_.get(), x, y, max_edge_);
        if (std::isfinite(v))
            return v;
        return or_nan(dtm_height_at(*dtm_, static_cast<float>(x), static_cast<float>(y), false));
    }

private:
    std::shared_ptr<const DTMGrid> dtm_;
    std::unique_ptr<TerrainInterpolator> tin_;
    float max_edge_;
};


} // namespace

InterpolatorHeightSource::InterpolatorHeightSource(std::shared_ptr<const TerrainInterpolator> terrain)
    : terrain_(std::move(terrain))
{
}

bool InterpolatorHeightSource::has_tin() const { return terrain_ && terrain_->delaunay_tin(); }

float InterpolatorHeightSource::max_triangle_edge() const
{
    return terrain_ ? std::max(terrain_->settings().tin_max_edge, 0.0f) : 0.0f;
}

double InterpolatorHeightSource::tin_height(double x, double y, float max_edge) const
{
    return terrain_ ? or_nan(terrain_->tin_height(x, y, max_edge)) : kNaN;
}

double InterpolatorHeightSource::tin_height_extrapolated(double x, double y, float max_edge) const
{
    return terrain_ ? or_nan(terrain_->tin_height_extrapolated(x, y, max_edge)) : kNaN;
}

double InterpolatorHeightSource::nearest_height(double x, double y, double radius) const
{
    return terrain_nearest_height(terrain_.get(), x, y, static_cast<float>(radius));
}

double InterpolatorHeightSource::idw_height(double x, double y, std::int32_t k, double power, double radius,
                                            std::int32_t min_neighbors) const
{
    return terrain_idw_height(terrain_.get(), x, y, k, static_cast<float>(power), static_cast<float>(radius),
                              std::max(min_neighbors, 1));
}

bool DtmReferenceGrid::empty() const { return !grid_.usable(); }

double DtmReferenceGrid::sample_bilinear(double x, double y, bool& valid) const
{
    bool ok = false;
    const float v = grid_.sample_bilinear(static_cast<float>(x), static_cast<float>(y), &ok);
    valid = ok && std::isfinite(v);
    return valid ? static_cast<double>(v) : kNaN;
}

std::shared_ptr<const TerrainHeightSource> make_terrain_height_source(
    std::shared_ptr<const TerrainInterpolator> terrain)
{
    return std::make_shared<InterpolatorHeightSource>(std::move(terrain));
}

StreamNormalizationSettings stream_normalization_settings(const HeightNormalizationParams& params)
{
    StreamNormalizationSettings s;
    s.max_triangle_edge = std::max(params.tin_max_edge, 0.0f);
    s.edge_fallback = params.edge_fallback;
    s.fallback_k = params.fallback_k;
    s.fallback_power = params.fallback_power;
    s.fallback_radius = params.fallback_radius;
    s.fallback_min_neighbors = params.minimum_neighbors;
    s.clamp_tiny_negative = params.clamp_tiny_negative;
    s.tiny_tolerance = params.tiny_negative_tolerance;
    s.clamp_all_negative = params.clamp_all_negative;
    s.limit_maximum_height = params.limit_maximum_height;
    s.maximum_height = params.maximum_height;
    return s;
}

NormalizationTerrain normalization_terrain(const HeightNormalizationParams& params,
                                           std::shared_ptr<const TerrainInterpolator> terrain,
                                           std::shared_ptr<const DTMGrid> dtm)
{
    NormalizationTerrain t;
    t.settings = stream_normalization_settings(params);
    const auto method = static_cast<HeightNormalizationMethod>(params.method);
    const bool raster = dtm && dtm->usable();
    if (raster && method == HeightNormalizationMethod::ExistingDtm) {
        t.heights = std::make_shared<DtmHeightSource>(std::move(dtm), params.raster_sampling == 1);
        t.settings.edge_fallback = 0;
        return t;
    }
    if (raster && method == HeightNormalizationMethod::DtmContinuousTin) {
        if (std::unique_ptr<TerrainInterpolator> tin = dtm_cell_centre_tin(*dtm, params)) {
            t.heights = std::make_shared<DtmTinHeightSource>(std::move(dtm), std::move(tin), params.tin_max_edge);
            t.settings.edge_fallback = 0;
            return t;
        }
        // Without a cell to triangulate the raster answers alone.
        t.heights = std::make_shared<DtmHeightSource>(std::move(dtm), false);
        t.settings.edge_fallback = 0;
        return t;
    }
    if (method == HeightNormalizationMethod::DirectIdw) {
        t.heights = std::make_shared<IdwHeightSource>(std::move(terrain), params);
        t.settings.edge_fallback = 0;
        return t;
    }
    t.heights = make_terrain_height_source(std::move(terrain));
    return t;
}

} // namespace tarvik
