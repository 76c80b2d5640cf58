#include "catalog/catalog_tile_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "catalog/streaming_project_catalog.h"
#include "catalog/tile_point_steps.h"
#include "runtime/number_text.h"
#include "workflow/parameter_text_metrics.h"
#include "workflow/parameter_text_terrain.h"
#include "workflow/parameter_text_trees.h"

namespace tarvik {
namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr std::uint64_t kTerrainSignatureBasis = 0x91598798306c5459ull;
// Names the layout of what the signatures cover, and the terrain rules behind
// the cached heights; a change of either changes this text, so caches written
// before it no longer match (3: long outer triangles no longer bridge gaps
// along the edges of the data).
constexpr char kSignatureVersion[] = "catalog-pipeline-signature-4";

std::int64_t cell_index(double coordinate, double cell)
{
    const double v = std::floor(coordinate / cell);
    constexpr double limit = 9.0e18;
    if (!std::isfinite(v))
        return v > 0 ? static_cast<std::int64_t>(limit) : -static_cast<std::int64_t>(limit);
    return static_cast<std::int64_t>(std::clamp(v, -limit, limit));
}

template <class T>
std::uint64_t feed(std::uint64_t state, const T& value)
{
    return fnv1a_bytes(state, &value, sizeof(T));
}

std::uint64_t feed_text(std::uint64_t state, const std::string& text)
{
    state = fnv1a_bytes(state, text.data(), text.size());
    const std::uint8_t end = 0;
    return feed(state, end);
}

} // namespace

std::uint64_t CatalogTileGrid::cell_key(std::int64_t column, std::int64_t row)
{
    return (static_cast<std::uint64_t>(column) << 32) | static_cast<std::uint32_t>(row);
}

void CatalogTileGrid::build(const std::vector<CatalogRect>& extents, double requested_cell_size)
{
    cell_size = std::isfinite(requested_cell_size) ? std::max(requested_cell_size, 32.0) : 32.0;
    tile_count = extents.size();
    cells.clear();
    for (std::uint64_t t = 0; t < extents.size(); ++t) {
        const CatalogRect& e = extents[t];
        const std::int64_t c0 = cell_index(e.min_x, cell_size), c1 = cell_index(e.max_x, cell_size);
        const std::int64_t r0 = cell_index(e.min_y, cell_size), r1 = cell_index(e.max_y, cell_size);
        const auto list_in = [&](std::int64_t c, std::int64_t r) {
            std::vector<std::uint64_t>& list = cells[cell_key(c, r)];
            if (list.empty() || list.back() != t)
                list.push_back(t);
        };
        // A damaged header can claim an absurd extent; such a tile is listed
        // in its corner cells only, visited directly: a loop over the cells
        // between them would never end.
        // The spans are taken in doubles: c1 - c0 of clamped indices overflows.
        const bool huge = (static_cast<double>(c1) - static_cast<double>(c0) + 1.0) *
                              (static_cast<double>(r1) - static_cast<double>(r0) + 1.0) >
                          4.0e6;
        if (huge) {
            for (const std::int64_t r : {r0, r1})
                for (const std::int64_t c : {c0, c1})
                    list_in(c, r);
            continue;
        }
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t c = c0; c <= c1; ++c)
                list_in(c, r);
    }
}

void CatalogTileGrid::build(const std::vector<CatalogSource>& sources, double requested_cell_size)
{
    std::vector<CatalogRect> extents;
    extents.reserve(sources.size());
    for (const CatalogSource& s : sources)
        extents.push_back({s.header.min_x, s.header.min_y, s.header.max_x, s.header.max_y});
    build(extents, requested_cell_size);
}

std::vector<std::uint64_t> CatalogTileGrid::query(double min_x, double min_y, double max_x, double max_y) const
{
    std::vector<std::uint64_t> result;
    if (!(min_x <= max_x) || !(min_y <= max_y))
        return result;
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(tile_count), 0);
    auto take = [&](const std::vector<std::uint64_t>& list) {
        for (const std::uint64_t t : list)
            if (t < seen.size() && seen[t] == 0) {
                seen[t] = 1;
                result.push_back(t);
            }
    };
    const std::int64_t c0 = cell_index(min_x, cell_size), c1 = cell_index(max_x, cell_size);
    const std::int64_t r0 = cell_index(min_y, cell_size), r1 = cell_index(max_y, cell_size);
    const double span = (static_cast<double>(c1) - static_cast<double>(c0) + 1.0) *
                       (static_cast<double>(r1) - static_cast<double>(r0) + 1.0);
    if (span <= static_cast<double>(cells.size()) * 4.0 + 64.0) {
        for (std::int64_t r = r0; r <= r1; ++r)
            for (std::int64_t c = c0; c <= c1; ++c) {
                const auto it = cells.find(cell_key(c, r));
                if (it != cells.end())
                    take(it->second);
            }
        return result;
    }
    // A huge rectangle: visit the occupied cells inside it in the same order.
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, const std::vector<std::uint64_t>*>> inside;
    for (const auto& [key, list] : cells) {
        const std::int64_t c = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
        const std::int64_t r = static_cast<std::int32_t>(static_cast<std::uint32_t>(key & 0xffffffffu));
        if (c >= c0 && c <= c1 && r >= r0 && r <= r1)
            inside.push_back({{r, c}, &list});
    }
    std::sort(inside.begin(), inside.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : inside)
        take(*entry.second);
    return result;
}

bool dtm_method_uses_shared_terrain(std::int32_t method)
{
    return method == 2 || method == 3 || method == 4 || method == 11;
}

std::vector<Point> ground_support_points(const std::vector<TerrainWorkPoint>& records,
                                         const std::vector<std::uint8_t>& mask)
{
    std::vector<Point> out;
    const std::size_t n = std::min(records.size(), mask.size());
    out.reserve(static_cast<std::size_t>(std::count_if(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n),
                                                       [](std::uint8_t b) { return b != 0; })));
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == 0)
            continue;
        Point p{};
        p.x = records[i].x;
        p.y = records[i].y;
        p.z = records[i].z;
        p.classification = 2;
        p.red = p.green = p.blue = 255;
        p.has_rgb = 0;
        p.return_number = 1;
        p.number_of_returns = 1;
        out.push_back(p);
    }
    return out;
}

std::vector<TerrainWorkPoint> ground_support_xyz(const std::vector<TerrainWorkPoint>& records,
                                                 const std::vector<std::uint8_t>& mask)
{
    const std::size_t n = std::min(records.size(), mask.size());
    std::vector<TerrainWorkPoint> out;
    out.reserve(static_cast<std::size_t>(std::count_if(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n),
                                                       [](std::uint8_t b) { return b != 0; })) +
                16);
    for (std::size_t i = 0; i < n; ++i)
        if (mask[i] != 0)
            out.push_back(records[i]);
    return out;
}

std::uint64_t fnv1a_bytes(std::uint64_t state, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        state ^= bytes[i];
        state *= kFnvPrime;
    }
    return state;
}

std::uint64_t catalog_terrain_signature(std::uint64_t tile, const std::vector<std::uint64_t>& neighbors,
                                        const std::vector<std::uint64_t>& stamps,
                                        const CatalogTerrainPipelineOptions& options,
                                        const PointCloudLoadTransform& transform)
{
    std::uint64_t h = kTerrainSignatureBasis;
    h = feed_text(h, kSignatureVersion);
    h = feed(h, options.buffer);
    h = feed(h, options.ground.algorithm);
    const std::uint8_t existing = options.use_existing_ground ? 1 : 0;
    h = feed(h, existing);
    if (!options.use_existing_ground) {
        // Every value of the ground record, not only the few a method is best
        // known by: any of them can move the ground the filter finds.
        GroundParams ground = options.ground;
        ground.amt_threads = 0;
        h = feed_text(h, ground_params_to_text(ground));
        const std::uint8_t last_only = ground.last_and_single_returns_only ? 1 : 0;
        h = feed(h, last_only);
    }
    // Only a run that removes noise names it, so the keys of every other run
    // stay as they were.
    if (options.noise)
        h = feed_text(h, "noise|" + noise_params_to_text(options.noise_params));
    // Sources of heights above ground are taken as they are: their tiles'
    // stages are never those of sources of elevations. Only such a run names
    // it, so the keys of every other run stay as they were.
    if (options.input_heights_above_ground)
        h = feed_text(h, "input=heights-above-ground");
    h = feed(h, transform.shift_x);
    h = feed(h, transform.shift_y);
    h = feed(h, transform.shift_z);
    h = feed(h, transform.scale);
    h = feed(h, tile);
    for (const std::uint64_t e : neighbors) {
        h = feed(h, e);
        const std::uint64_t stamp = e < stamps.size() ? stamps[e] : 0;
        h = feed(h, stamp);
    }
    return h;
}

std::uint64_t catalog_product_signature(std::uint64_t terrain_signature, const CatalogTerrainPipelineOptions& options)
{
    std::uint64_t h = terrain_signature;
    h = feed_text(h, options.products);
    DTMParams dtm = options.dtm;
    dtm.threads = 0;
    h = feed_text(h, dtm_params_to_text(dtm));
    // The DTM covers holes that reach the tile's window only inside the
    // collection; DTMs made before were cut open there. A tile also
    // rasterises the cells beyond every core it owns.
    h = feed_text(h, "coverage=sealed-window");
    h = feed_text(h, "cells=owned-notches");
    HeightNormalizationParams normalization = options.normalization;
    normalization.threads = 0;
    h = feed_text(h, normalization_params_to_text(normalization));
    // Heights on the listed classes stand on the classes the records store;
    // only such a run names it, so the keys of every other run stay as they
    // were.
    if (catalog_normalization_on_classes(normalization))
        h = feed_text(h, "on=stored-classes");
    // Only a run that makes a CHM names it, so the keys of every other run
    // stay as they were.
    for (const CatalogTerrainPipelineOptions::NormalizationStep& step : options.more_normalizations) {
        HeightNormalizationParams further = step.params;
        further.threads = 0;
        h = feed_text(h, "normalized+|" + std::to_string(step.node_id) + "|" + normalization_params_to_text(further));
        if (catalog_normalization_on_classes(further))
            h = feed_text(h, "on=stored-classes");
        if (step.dtm >= 0)
            h = feed_text(h, "on-dtm+|" + std::to_string(step.dtm));
    }
    for (const CatalogTerrainPipelineOptions::DtmStep& step : options.more_dtms) {
        DTMParams further = step.params;
        further.threads = 0;
        h = feed_text(h, "dtm+|" + std::to_string(step.node_id) + "|" + dtm_params_to_text(further));
        if (step.ground >= 0)
            h = feed_text(h, "on-ground+|" + std::to_string(step.ground));
    }
    // Only a run whose ground or terrain comes from more than one node names
    // them, so the keys of every other run stay as they were.
    for (const CatalogTerrainPipelineOptions::GroundStep& step : options.more_grounds) {
        GroundParams further = step.params;
        further.amt_threads = 0;
        h = feed_text(h, "ground+|" + std::to_string(step.node_id) + "|" + ground_params_to_text(further));
    }
    if (options.dtm_ground >= 0 || options.normalization_dtm >= 0)
        h = feed_text(h, "dtm-on|" + std::to_string(options.dtm_ground) + "|heights-on|" +
                             std::to_string(options.normalization_dtm));
    if (options.chm) {
        h = feed_text(h, "chm|lattice|" + catalog_chm_params_text(options.chm_params));
        for (const CatalogTerrainPipelineOptions::ChmStep& step : options.more_chms)
            h = feed_text(h, "chm+|" + std::to_string(step.node_id) + "|" + catalog_chm_params_text(step.params));
    }
    if (options.grid_metrics) {
        std::string text = "grid|" + grid_metrics_params_to_text(options.grid_params);
        for (const MetricDefinition& d : options.grid_definitions)
            text += "|" + d.name + "=" + d.expression;
        for (const CatalogTerrainPipelineOptions::GridStep& step : options.more_grids) {
            text += "|grid+|" + std::to_string(step.node_id) + "|" + grid_metrics_params_to_text(step.params);
            for (const MetricDefinition& d : step.definitions)
                text += "|" + d.name + "=" + d.expression;
        }
        h = feed_text(h, text);
    }
    if (options.trees)
        h = feed_text(h, "trees|" + std::to_string(options.tree_method) + "|" +
                             tree_params_to_text(options.tree_params) + "|" +
                             tree_metrics_params_to_text(options.tree_analysis));
    const std::string steps = catalog_tile_steps_text(options);
    if (!steps.empty())
        h = feed_text(h, steps);
    return h;
}

std::string catalog_chm_params_text(const ChmParams& p)
{
    std::string text = std::to_string(p.method) + "|" + p.method_id;
    for (const double v : {double(p.resolution), double(p.subcircle_radius), double(p.tin_max_edge),
                           double(p.pitfree_base_max_edge), double(p.pitfree_upper_max_edge), double(p.idw_k),
                           double(p.idw_power), double(p.idw_radius), double(p.spike_freeze_distance),
                           double(p.spike_height_buffer), double(p.support_radius)})
        text += "|" + format_number(v);
    text += std::string("|") + (p.highest_per_pixel ? "1" : "0") + (p.clip_to_footprint ? "1" : "0") +
            (p.remove_edge_artifacts ? "1" : "0") + "|";
    for (const float t : p.pitfree_thresholds)
        text += format_number(t) + ",";
    return text;
}

void CatalogMemoryGate::acquire(std::uint64_t estimate)
{
    if (budget_ == 0)
        return;
    const std::uint64_t n = std::min(budget_, estimate);
    std::unique_lock<std::mutex> guard(lock_);
    released_.wait(guard, [&] { return in_use_ == 0 || in_use_ + n <= budget_; });
    in_use_ += n;
}

bool CatalogMemoryGate::try_acquire(std::uint64_t estimate, std::uint64_t headroom)
{
    if (budget_ == 0)
        return true;
    const std::uint64_t n = std::min(budget_, estimate);
    std::lock_guard<std::mutex> guard(lock_);
    if (in_use_ + n > budget_ || budget_ - in_use_ - n < headroom)
        return false;
    in_use_ += n;
    return true;
}

void CatalogMemoryGate::release(std::uint64_t estimate)
{
    if (budget_ == 0)
        return;
    const std::uint64_t n = std::min(budget_, estimate);
    {
        std::lock_guard<std::mutex> guard(lock_);
        in_use_ = in_use_ > n ? in_use_ - n : 0;
    }
    released_.notify_all();
}

std::uint64_t CatalogMemoryGate::reserved() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return in_use_;
}

std::uint64_t CatalogMemoryGate::budget_from_mib(double mib)
{
    if (!(mib > 0.0))
        return 0;
    const double bytes = mib * 1048576.0;
    if (!(bytes < 1.8e19))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

} // namespace tarvik
