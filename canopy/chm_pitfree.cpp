#include "canopy/chm_pitfree.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "canopy/chm_p2r.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"
#include "terrain/ground_stop.h"

namespace tarvik::chm {

void KeptPointAlgorithm::begin(const Context& context)
{
    context_ = context;
    points_.clear();
    points_.reserve(1000000);
}

std::vector<HeightRecord> hull_corners(const std::vector<HeightRecord>& records)
{
    std::vector<HeightRecord> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](const HeightRecord& a, const HeightRecord& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const HeightRecord& a, const HeightRecord& b) { return a.x == b.x && a.y == b.y; }),
                 sorted.end());
    if (sorted.size() < 3) return sorted;
    // Monotone chain; points on a hull side are left out.
    const auto cross = [](const HeightRecord& o, const HeightRecord& a, const HeightRecord& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<HeightRecord> hull(2 * sorted.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], sorted[i]) <= 0.0) --k;
        hull[k++] = sorted[i];
    }
    for (std::size_t i = sorted.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], sorted[i]) <= 0.0) --k;
        hull[k++] = sorted[i];
    }
    hull.resize(k - 1);
    return hull;
}

namespace {

double squared_distance_to_ring(const std::vector<HeightRecord>& ring, double x, double y)
{
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const HeightRecord& p = ring[i];
        const HeightRecord& q = ring[(i + 1) % ring.size()];
        const double dx = q.x - p.x;
        const double dy = q.y - p.y;
        const double length = dx * dx + dy * dy;
        const double t = length > 0.0 ? std::clamp(((x - p.x) * dx + (y - p.y) * dy) / length, 0.0, 1.0) : 0.0;
        const double ex = p.x + t * dx - x;
        const double ey = p.y + t * dy - y;
        best = std::min(best, ex * ex + ey * ey);
    }
    return best;
}

} // namespace

std::vector<LayerSample> outline_samples(const std::vector<HeightRecord>& records, double width)
{
    const std::vector<HeightRecord> ring = hull_corners(records);
    std::vector<LayerSample> out;
    if (ring.empty()) return out;
    const double reach = std::max(0.0, width) * std::max(0.0, width);
    for (const HeightRecord& r : records)
        if (squared_distance_to_ring(ring, r.x, r.y) <= reach) out.push_back({r.x, r.y, r.z});
    return out;
}

std::vector<HeightRecord> select_cell_points(const OutputPixelGrid& pixels, double threshold)
{
    std::vector<HeightRecord> out;
    const std::vector<float>& cells = pixels.grid.cells;
    // Sized once: growing by doubling would touch twice the memory, all of it fresh.
    out.reserve(static_cast<std::size_t>(std::count_if(cells.begin(), cells.end(), [threshold](float v) {
        return v != kNoData && static_cast<double>(v) >= threshold;
    })));
    advise_huge_pages(out.data(), out.capacity() * sizeof(HeightRecord));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const float v = cells[i];
        if (v == kNoData || !(static_cast<double>(v) >= threshold)) continue;
        out.push_back({pixels.xs[i], pixels.ys[i], v});
    }
    return out;
}

namespace {

void keep_highest(OutputPixelGrid& pixels, double x, double y, float z)
{
    const std::int64_t i = chm_cell_index(pixels.grid, x, y);
    if (i < 0) return;
    const auto k = static_cast<std::size_t>(i);
    float& cell = pixels.grid.cells[k];
    // Among equally high points the one furthest south-west stands for the
    // pixel, whichever came first, so the surface does not depend on the
    // order of the points (a Catalog tile or a LAZ chunk order differs).
    const bool wins = cell == kNoData || z > cell
        || (z == cell && (y < pixels.ys[k] || (y == pixels.ys[k] && x < pixels.xs[k])));
    if (wins) {
        cell = z;
        pixels.xs[k] = x;
        pixels.ys[k] = y;
    }
}

OutputPixelGrid make_pixel_grid(const Context& context)
{
    OutputPixelGrid pixels;
    pixels.grid = make_chm_grid(context);
    const std::size_t cells = pixels.grid.cells.size();
    pixels.xs.reserve(cells);
    pixels.ys.reserve(cells);
    advise_huge_pages(pixels.xs.data(), cells * sizeof(double));
    advise_huge_pages(pixels.ys.data(), cells * sizeof(double));
    pixels.xs.assign(cells, 0.0);
    pixels.ys.assign(cells, 0.0);
    return pixels;
}

} // namespace

void PitFree::begin(const Context& context)
{
    context_ = context;
    base_outline_.clear();
    lowest_layer_ = nullptr;
    pixels_ = OutputPixelGrid{};
    records_.clear();
    if (context_.subcircle_radius > 0.0 || context_.highest_per_pixel)
        pixels_ = make_pixel_grid(context_);
    else
        records_.reserve(1000000);
}

void PitFree::add(const Point& point)
{
    if (point.return_number != 1 || !chm_usable_height(point.z)) return;
    if (context_.subcircle_radius > 0.0) {
        double xs[8];
        double ys[8];
        subcircle_samples(point, context_.subcircle_radius, xs, ys);
        for (int s = 0; s < 8; ++s) keep_highest(pixels_, xs[s], ys[s], point.z);
    } else if (context_.highest_per_pixel) {
        keep_highest(pixels_, point.x, point.y, point.z);
    } else {
        records_.push_back({point.x, point.y, point.z});
    }
}

namespace {

// Keeps, in order, the records at or above the threshold.
void keep_at_or_above(std::vector<HeightRecord>& records, double threshold)
{
    std::erase_if(records, [threshold](const HeightRecord& r) { return !(static_cast<double>(r.z) >= threshold); });
}

std::size_t count_at_or_above(const std::vector<HeightRecord>& records, double threshold)
{
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [threshold](const HeightRecord& r) {
        return static_cast<double>(r.z) >= threshold;
    }));
}

void merge_maximum(const Grid& layer, Grid& output)
{
    const std::size_t m = std::min(layer.cells.size(), output.cells.size());
    for (std::size_t i = 0; i < m; ++i) {
        const float v = layer.cells[i];
        if (v == kNoData) continue;
        float& o = output.cells[i];
        if (o == kNoData || o < v) o = v;
    }
}

} // namespace

ChmResult PitFree::finish()
{
    Grid output = make_chm_grid(context_);
    std::vector<double> thresholds;
    // Sorting needs a strict order, which NaN would break.
    for (const double t : context_.pitfree_thresholds)
        if (std::isfinite(t)) thresholds.push_back(t);
    if (thresholds.empty()) thresholds = {0.0, 2.0, 5.0, 10.0, 15.0};
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    const int workers = std::max(1, worker_count());
    const GroundStopQuery& stop = current_ground_stop();

    // The lowest layer's own samples, for a part of a larger set to hand on.
    const auto keep_lowest_copy = [this](const std::vector<HeightRecord>& records) {
        if (!lowest_layer_) return;
        lowest_layer_->clear();
        lowest_layer_->reserve(records.size());
        for (const HeightRecord& r : records) lowest_layer_->push_back({r.x, r.y, r.z});
    };
    const auto beyond_grid = [this](const LayerSample& c) {
        return c.x < context_.min_x || c.x > context_.max_x || c.y < context_.min_y || c.y > context_.max_y;
    };
    // The lowest layer's records; each later layer keeps a part of them.
    std::vector<HeightRecord> records;
    if (!pixels_.grid.cells.empty()) {
        records = select_cell_points(pixels_, thresholds.front());
        keep_lowest_copy(records);
        // Within the grid the larger set's outline samples stand for the
        // grid's own samples of their cells: the points near the grid's edges
        // are part of the larger set, but their heights may stand on another
        // terrain than the larger set's (that of a window's edge), and the
        // long triangles along the hull take their corners from far along it.
        bool replaced = false;
        for (const LayerSample& c : base_outline_) {
            if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z) || beyond_grid(c)) continue;
            const std::int64_t i = chm_cell_index(pixels_.grid, c.x, c.y);
            if (i < 0) continue;
            const auto k = static_cast<std::size_t>(i);
            pixels_.grid.cells[k] = c.z;
            pixels_.xs[k] = c.x;
            pixels_.ys[k] = c.y;
            replaced = true;
        }
        if (replaced) records = select_cell_points(pixels_, thresholds.front());
        pixels_ = OutputPixelGrid{};
    } else {
        records = std::move(records_);
        records_ = {};
        keep_at_or_above(records, thresholds.front());
        sort_records(records);
        keep_lowest_copy(records);
    }

    // The larger set's outline samples beyond the grid join the lowest layer.
    std::vector<HeightRecord> outline;
    for (const LayerSample& c : base_outline_) {
        if (beyond_grid(c) && std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z) &&
            static_cast<double>(c.z) >= thresholds.front())
            outline.push_back({c.x, c.y, c.z});
    }

    const std::size_t n = thresholds.size();
    TinTriangles triangles;
    std::size_t previous_count = 0;
    double previous_edge = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // A stopped build answers no raster at all.
        if (ground_stop_requested(stop)) return ChmResult{};
        if (k > 0) keep_at_or_above(records, thresholds[k]);
        const double max_edge = k == 0 ? context_.pitfree_base_max_edge : context_.pitfree_upper_max_edge;
        // A layer's records are a part of the previous layer's, so an equal count means equal records.
        const bool same_records = k > 0 && records.size() == previous_count;
        const bool adds_nothing = records.size() < 3 || (same_records && max_edge == previous_edge);
        if (!adds_nothing) {
            if (!same_records) triangles = TinTriangles{};
            // The triangles are worth keeping only when the next layer has the same records.
            const bool next_same = k + 1 < n && count_at_or_above(records, thresholds[k + 1]) == records.size();
            TinTriangles* cache = next_same || same_records ? &triangles : nullptr;
            Grid layer;
            if (k == 0 && !outline.empty()) {
                // The outline samples take part in the lowest layer only, so
                // its triangles are of other records than the next layer's.
                std::vector<HeightRecord> base = records;
                base.insert(base.end(), outline.begin(), outline.end());
                layer = rasterize_tin(context_, base, max_edge, workers, nullptr);
            } else {
                layer = rasterize_tin(context_, records, max_edge, workers, cache);
            }
            if (ground_stop_requested(stop)) return ChmResult{};
            merge_maximum(layer, output);
            if (!next_same) triangles = TinTriangles{};
        }
        previous_count = k == 0 && !outline.empty() ? 0 : records.size();
        previous_edge = max_edge;
        report_chm_progress(context_.progress, 20 + static_cast<int>(70 * (k + 1) / n), "Pit-free threshold layer");
    }
    return make_chm_result(output, id(), "Delaunay-face-raster",
                           "all first returns; optional 8-point subcircle then highest/output-pixel; threshold "
                           "Delaunay layers; pixelwise maximum");
}

} // namespace tarvik::chm
