/*
 * Collects the points of a catalog that fall in a rectangle of the float frame and trims them
 * towards a point budget. The main function turns the rectangle into file coordinates, picks the
 * sources whose headers meet it, and cuts their overlaps into core rectangles so that shared
 * ground is divided between them. Each source is then served by one stage: preview points, a
 * parallel read, a cached top surface, its pyramid, or a sequential read. The stages append to one
 * output vector, and the done flags keep a later stage from serving a source again. The budget is
 * applied once more at the end, because single sources may deliver more than their share.
 */
#include "catalog/region_streaming.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include "catalog/display_pyramid_reader.h"
#include "catalog/process_cancel.h"
#include "lod/point_lod_index.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

// Wide views of a whole collection draw from its overview when they cover
// more than this part of the collection's area.
constexpr double kOverviewAreaShare = 0.12;
// Above this many estimated points the sources without a pyramid are not read
// in parallel; their top surfaces or limited sequential reads serve instead.
constexpr double kMaxParallelDirectPoints = 60'000'000.0;
// Per-source point floor of pyramid queries and limited reads.
constexpr std::uint64_t kSourceFloor = 4096;
// Point cap of each direct read when several sources share a view.
constexpr std::uint64_t kSharedReadCap = 2'500'000;

const char* const kCancelled = "Cancelled";

// Returns true when the call has to stop; the caller then returns false at once. The points
// gathered so far are dropped, so a cancelled call does not pass off part of a region as a result.
bool cancelled(std::vector<Point>& points, std::string& error) {
    if (!process_cancel_requested())
        return false;
    points.clear();
    error = kCancelled;
    return true;
}

// Output position i of n taken points thinned to `keep` (n > keep).
void keep_even_stride(std::vector<Point>& points, std::uint64_t keep) {
    const std::uint64_t n = points.size();
    if (n <= keep)
        return;
    // With 10 points and keep 4 the step is 2.5, so positions 0, 2, 5 and 7 stay. The step is
    // above 1 here, so the position read is never behind the one written and no point is
    // overwritten before it is used.
    const double step = static_cast<double>(n) / static_cast<double>(keep);
    for (std::uint64_t i = 0; i < keep; ++i)
        points[i] = points[std::min(static_cast<std::uint64_t>(static_cast<double>(i) * step), n - 1)];
    points.resize(keep);
}

// A prefix of the level-of-detail order is an evenly spread subset, so the
// points a view keeps do not cluster where a source happened to be read first.
void keep_lod_prefix(std::vector<Point>& points, std::uint64_t keep) {
    if (points.size() <= keep)
        return;
    const std::vector<LodPointIndex> order = PointLodIndex::sortOrder(std::span<const Point>(points));
    // order[k] is the present position of the point that belongs at place k.
    if (order.size() < keep) {
        // With fewer entries than wanted, the order cannot supply a prefix of that length, so the
        // even stride takes over.
        keep_even_stride(points, keep);
        return;
    }
    // An order that leaves out some points is not a permutation of the array, and the cycle walk
    // below would not close on it. The prefix is copied out instead, at the price of a second
    // array of keep points.
    if (order.size() != points.size()) {
        std::vector<Point> kept;
        kept.reserve(keep);
        for (std::uint64_t k = 0; k < keep; ++k)
            kept.push_back(points[order[k]]);
        points = std::move(kept);
        return;
    }
    // Moved into place along the permutation's cycles, so that no second
    // array of the kept points stands beside the read ones; the pages past
    // the kept points go back to the system.
    std::vector<bool> placed(points.size(), false);
    // Order {2, 0, 1} on A B C: A is saved, place 0 takes C, place 2 takes B, and place 1, whose
    // entry leads back to the start, takes the saved A. The result is C A B. The placed flags make
    // sure that each cycle is walked once; a second walk would move its points again.
    for (std::size_t start = 0; start < points.size(); ++start) {
        if (placed[start])
            continue;
        const Point first = points[start];
        std::size_t at = start;
        for (;;) {
            placed[at] = true;
            const std::size_t from = order[at];
            if (from == start) {
                points[at] = first;
                break;
            }
            points[at] = points[from];
            at = from;
        }
    }
    points.resize(static_cast<std::size_t>(keep));
    // resize keeps the capacity, so the tail behind the kept points would go on occupying memory.
    // Only that tail is handed over; the vector still owns the address range.
    release_memory_pages(points.data() + points.size(), (points.capacity() - points.size()) * sizeof(Point));
}

// (bound + shift) x scale per axis, each axis in ascending order.
RegionRect to_float_frame(const RegionRect& r, const PointCloudLoadTransform& t, double scale) {
    // The reverse of the conversion to file coordinates in stream_catalog_region, which divides by
    // the scale and then subtracts the shift. A negative scale turns the bounds round, hence the
    // swaps.
    double x0 = (r[0] + t.shift_x) * scale, x1 = (r[2] + t.shift_x) * scale;
    double y0 = (r[1] + t.shift_y) * scale, y1 = (r[3] + t.shift_y) * scale;
    if (x1 < x0)
        std::swap(x0, x1);
    if (y1 < y0)
        std::swap(y0, y1);
    return {x0, y0, x1, y1};
}

// Rectangles that do not meet give an inverted result, not an error: x ranges 0 to 10 and 20 to 30
// become 20 to 10. The weights clamp such sides to zero, and the pyramid and file reads test for
// them.
RegionRect intersect(const RegionRect& a, const RegionRect& b) {
    return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3])};
}

// Reads that are not limited by a budget are sized by the estimate first, so
// that a rectangle over more points than the machine can hold fails with a
// message instead of ending in the kernel's out-of-memory killer.
bool estimate_fits(double estimated_points, std::string& error) {
    const double bytes = std::max(estimated_points, 0.0) * static_cast<double>(sizeof(Point));
    // Converting a double beyond the 64-bit range to an integer is undefined, so estimates near
    // 2^64 bytes (about 1.84e19) become the largest request instead.
    const auto request = bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(bytes);
    return check_allocation(request, "the points of the region", &error);
}

// Room for the points still to come, so that millions of points are not
// appended by repeated doubling; only a hint, skipped when memory is short.
void reserve_estimate(std::vector<Point>& points, double more) {
    const double total = static_cast<double>(points.size()) + std::max(more, 0.0);
    // The bound keeps both the conversion to an integer and the multiplication by the point size
    // within 64 bits.
    if (total >= 1e12)
        return;
    const auto count = static_cast<std::uint64_t>(total);
    if (count > points.capacity() && check_allocation(count * sizeof(Point), "the points of the region", nullptr))
        points.reserve(count);
}

} // namespace

// Gives one rectangle per candidate, in the same order, starting from its header extent and shrunk
// at each overlap with another. Clip products neither shrink nor make others shrink. With several
// overlaps a core can end up inverted, which means that nothing is left for that source.
std::vector<RegionRect> region_core_rectangles(const std::vector<const CatalogSource*>& candidates) {
    std::vector<RegionRect> cores;
    cores.reserve(candidates.size());
    for (const CatalogSource* c : candidates)
        cores.push_back({c->header.min_x, c->header.min_y, c->header.max_x, c->header.max_y});
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            if (candidates[i]->clip_product || candidates[j]->clip_product)
                continue;
            // The overlap is measured on the headers, not on the cores already cut, so the result
            // does not depend on the order in which the pairs are visited.
            const LasHeaderInfo& a = candidates[i]->header;
            const LasHeaderInfo& b = candidates[j]->header;
            const double x0 = std::max(a.min_x, b.min_x), x1 = std::min(a.max_x, b.max_x);
            const double y0 = std::max(a.min_y, b.min_y), y1 = std::min(a.max_y, b.max_y);
            if (!(x0 < x1) || !(y0 < y1))
                continue;
            // The cut runs along the longer side of the overlap. Tiles with x from 0 to 10 and 8
            // to 18, both with y from 0 to 10, overlap in a strip 2 wide and 10 high; the western
            // core ends at x = 9 and the eastern one starts there.
            if (y1 - y0 >= x1 - x0) {
                const double m = 0.5 * (x0 + x1);
                // Comparing the sums of the bounds compares the centres without halving them. On
                // equal centres the earlier candidate takes the western part, so even identical
                // extents are divided.
                const bool j_west = b.min_x + b.max_x < a.min_x + a.max_x;
                RegionRect& west = cores[j_west ? j : i];
                RegionRect& east = cores[j_west ? i : j];
                west[2] = std::min(west[2], m);
                east[0] = std::max(east[0], m);
            } else {
                const double m = 0.5 * (y0 + y1);
                const bool j_south = b.min_y + b.max_y < a.min_y + a.max_y;
                RegionRect& south = cores[j_south ? j : i];
                RegionRect& north = cores[j_south ? i : j];
                south[3] = std::min(south[3], m);
                north[1] = std::max(north[1], m);
            }
        }
    }
    return cores;
}

// Adds up the full header counts of the whole catalog, without regard to a view or filter, for the
// sources that have neither a clip product's role nor a pyramid. stream_catalog_region applies the
// same limit to the estimate inside its rectangle, so the two answers can differ.
bool region_reads_use_top_surfaces(const StreamingProjectCatalog& catalog) {
    double direct = 0.0;
    for (std::uint64_t i = 0; i < catalog.sources.size(); ++i)
        if (!catalog.sources[i].clip_product && !catalog.display_pyramid(i))
            direct += static_cast<double>(catalog.sources[i].header.point_count);
    return direct > kMaxParallelDirectPoints;
}

// Sizes square cells so that about one falls to each budgeted point: 100 by 100 units with a
// budget of 10,000 give cells of side 1. The lower bounds keep the cell above zero for an empty
// rectangle, since grid positions are found by dividing by it.
RegionTopGrid region_top_grid(double min_x, double min_y, double max_x, double max_y, std::uint64_t budget) {
    const double width = max_x - min_x;
    const double height = max_y - min_y;
    const double points = static_cast<double>(std::max<std::uint64_t>(budget, 1));
    RegionTopGrid grid;
    grid.cell = std::max(std::sqrt(std::max(width * height, 1e-12) / points), 1e-6);
    const auto cells = [&](double extent) {
        const double n = std::ceil(extent / grid.cell);
        // The extra cell takes points lying exactly on the upper edge: an extent of 100 with cells
        // of 1 gives 101 columns, and x = 100 falls in the last.
        return static_cast<std::uint64_t>(n > 1.0 ? n : 1.0) + 1;
    };
    grid.columns = cells(width);
    grid.rows = cells(height);
    grid.origin_x = min_x;
    grid.origin_y = min_y;
    return grid;
}

// The rectangle is in the float frame. An empty catalog, an empty filter or a rectangle that meets
// no source is a success without points, while a missing filter means all sources. Files are read
// in full when use_display_caches is false, but the final trim to the budget applies there too.
bool stream_catalog_region(const std::shared_ptr<const StreamingProjectCatalog>& catalog_ptr, double min_x,
                           double min_y, double max_x, double max_y, std::uint64_t max_points,
                           std::int32_t attribute_bits, std::vector<Point>& points, std::string& error,
                           const std::optional<std::vector<std::uint64_t>>& source_filter, bool use_display_caches,
                           bool top_view) {
    points.clear();
    if (!catalog_ptr) {
        error = "No streaming catalog is open.";
        return false;
    }
    if (cancelled(points, error))
        return false;
    const StreamingProjectCatalog& catalog = *catalog_ptr;
    const std::vector<CatalogSource>& sources = catalog.sources;
    if (sources.empty() || (source_filter && source_filter->empty()))
        return true;
    // A request for 0 points counts as 1, so zero does not mean unlimited here.
    const std::uint64_t budget = std::max<std::uint64_t>(max_points, 1);
    const bool subset = source_filter && source_filter->size() < sources.size();

    // Sources whose pyramid is being built (or waits for its turn) show their
    // preview points and take no further part.
    const bool pending_mode = use_display_caches && catalog.pyramid_build_running.load();
    // Indexed by catalog source, unlike the done flags and weights below, which are indexed by
    // candidate.
    std::vector<char> pending(sources.size(), 0);
    if (pending_mode) {
        std::vector<std::uint64_t> pending_list;
        for (std::uint64_t i = 0; i < sources.size(); ++i) {
            if (source_in_filter(source_filter, i) && catalog.needs_display_pyramid(i)) {
                pending[i] = 1;
                pending_list.push_back(i);
            }
        }
        if (!pending_list.empty())
            catalog.preview_points_in_rect(min_x, min_y, max_x, max_y, budget, pending_list, points);
    }
    const bool pyramid_present = catalog.has_display_pyramid(source_filter);

    const PointCloudLoadTransform& t = catalog.transform;
    const double scale = sanitized_catalog_scale(t.scale);
    // From here on headers, cores and reads are compared in file coordinates; min_x to max_y stay
    // in the float frame for the previews, the overview and the top-view grid.
    RegionRect file_rect = {min_x / scale - t.shift_x, min_y / scale - t.shift_y, max_x / scale - t.shift_x,
                            max_y / scale - t.shift_y};
    if (file_rect[2] < file_rect[0])
        std::swap(file_rect[0], file_rect[2]);
    if (file_rect[3] < file_rect[1])
        std::swap(file_rect[1], file_rect[3]);
    const CatalogBounds& sb = catalog.source_bounds;
    const double catalog_area = std::max((sb.max_x - sb.min_x) * (sb.max_y - sb.min_y), 1.0);
    const double rect_area = std::max((file_rect[2] - file_rect[0]) * (file_rect[3] - file_rect[1]), 0.0);

    // A clip product in view rules out the overview, because the overview path returns early and
    // is thinned to the budget, whereas clip products have to come out whole.
    bool clip_in_rect = false;
    for (std::uint64_t i = 0; i < sources.size() && !clip_in_rect; ++i)
        clip_in_rect = sources[i].clip_product && source_in_filter(source_filter, i) &&
                       header_intersects_rect(sources[i].header, file_rect[0], file_rect[1], file_rect[2],
                                              file_rect[3]);

    // A view of 500 by 500 in a collection of 1000 by 1000 covers 0.25 of it and qualifies; one of
    // 300 by 300 covers 0.09 and goes on to the sources. A filter that leaves sources out also
    // rules the overview out.
    if (use_display_caches && !pending_mode && !pyramid_present && !subset && !clip_in_rect &&
        !catalog.overview_points.empty() && rect_area / catalog_area > kOverviewAreaShare) {
        const std::vector<Point>& overview = catalog.overview_points;
        points.reserve(std::min<std::uint64_t>(overview.size(), budget));
        // Widens the test by a ten-thousandth of the longer side, such as 0.2 for a side of 2000,
        // so that points on the border are not lost to float rounding.
        const double tolerance = std::max({max_x - min_x, max_y - min_y, 1.0}) * 1e-4;
        for (const Point& p : overview) {
            const double x = p.x, y = p.y;
            if (x >= min_x - tolerance && x <= max_x + tolerance && y >= min_y - tolerance && y <= max_y + tolerance)
                points.push_back(p);
        }
        keep_even_stride(points, budget);
        return true;
    }

    std::vector<const CatalogSource*> candidates;
    std::vector<std::uint64_t> candidate_source;
    for (std::uint64_t i = 0; i < sources.size(); ++i) {
        if (!source_in_filter(source_filter, i) || pending[i])
            continue;
        if (!header_intersects_rect(sources[i].header, file_rect[0], file_rect[1], file_rect[2], file_rect[3]))
            continue;
        // The two lists run in step: position c in one belongs to position c in the other. The
        // pointers lead into catalog.sources, which the workers rely on when they compute a
        // source's index from its address.
        candidates.push_back(&sources[i]);
        candidate_source.push_back(i);
    }
    if (candidates.empty())
        return true;
    const std::size_t count = candidates.size();
    const std::vector<RegionRect> cores = region_core_rectangles(candidates);

    std::vector<double> weights(count);
    double total_weight = 0.0;
    for (std::size_t c = 0; c < count; ++c) {
        const LasHeaderInfo& h = candidates[c]->header;
        const RegionRect part = intersect(intersect(file_rect, {h.min_x, h.min_y, h.max_x, h.max_y}), cores[c]);
        const double area = std::max(part[2] - part[0], 0.0) * std::max(part[3] - part[1], 0.0);
        const double header_area = (h.max_x - h.min_x) * (h.max_y - h.min_y);
        // Estimates the points inside by assuming an even density: a million points over 100 by
        // 100, with 50 by 50 in view, count as 250,000. The minimum of 1 keeps the total positive
        // even when nothing of a core is left.
        weights[c] = std::max(area / std::max(header_area, 1e-12) * static_cast<double>(h.point_count), 1.0);
        total_weight += weights[c];
    }
    // Shares are over-fetched because the density estimate can be off and some sources deliver
    // less than expected; the trim at the end removes the surplus.
    const double factor = count == 1 ? 1.25 : 1.6;
    std::vector<char> done(count, 0);
    // One snapshot of the pyramids: a build that opens one meanwhile does not
    // change which path a source takes halfway through the call.
    std::vector<std::shared_ptr<DisplayPyramid>> pyramids(count);
    if (use_display_caches)
        for (std::size_t c = 0; c < count; ++c)
            pyramids[c] = catalog.display_pyramid(candidate_source[c]);

    // Work entries are positions in candidates, not in the catalog, so the complete candidate and
    // core lists are handed over even when a pass covers only some of them.
    auto prepare = [&](RegionReadContext& ctx, const std::vector<std::uint64_t>& work) {
        ctx.work_list = work;
        ctx.candidates = candidates;
        ctx.query_min_x = file_rect[0];
        ctx.query_min_y = file_rect[1];
        ctx.query_max_x = file_rect[2];
        ctx.query_max_y = file_rect[3];
        ctx.candidate_rects = cores;
        ctx.attribute_bits = attribute_bits;
    };
    auto finish_pass = [&](RegionReadContext& ctx, const std::vector<std::uint64_t>& work) {
        if (ctx.failed.load()) {
            error = ctx.error;
            return false;
        }
        // Workers leave their loop on cancellation without setting the failed flag, so the output
        // may be incomplete although no error was reported. This test has to come before the
        // sources are marked as done.
        if (cancelled(points, error))
            return false;
        for (std::uint64_t c : work)
            done[c] = 1;
        return true;
    };

    // Clip products are read in full whatever the budget: they are what the
    // user cut out and expects to see whole.
    std::vector<std::uint64_t> clip_work;
    double clip_estimate = 0.0;
    for (std::size_t c = 0; c < count; ++c) {
        if (candidates[c]->clip_product) {
            clip_work.push_back(c);
            clip_estimate += weights[c];
        }
    }
    if (!clip_work.empty()) {
        if (!estimate_fits(clip_estimate, error))
            return false;
        reserve_estimate(points, clip_estimate);
        RegionReadContext ctx(catalog, points);
        prepare(ctx, clip_work);
        // The context is captured by reference and lives on this stack frame; that holds because
        // the call joins its helper threads before it returns.
        run_region_read_threads(clip_work.size(), [&ctx] { read_region_sources_full(ctx); });
        if (!finish_pass(ctx, clip_work))
            return false;
    }

    if (use_display_caches) {
        std::vector<std::uint64_t> direct;
        double direct_weight = 0.0;
        for (std::size_t c = 0; c < count; ++c) {
            if (!candidates[c]->clip_product && !pyramids[c]) {
                direct.push_back(c);
                direct_weight += weights[c];
            }
        }
        // All or nothing: above the limit none of these sources is read in parallel, and they go
        // on to the cached top surfaces and then to the sequential reads.
        if (!direct.empty() && direct_weight <= kMaxParallelDirectPoints) {
            // The floor can lift every share to 4096 points, so the room is the over-fetched
            // budget plus one floor for each candidate.
            const double kept = static_cast<double>(budget) * factor + static_cast<double>(kSourceFloor * count);
            reserve_estimate(points, std::min(direct_weight, kept));
            BudgetedRegionReadContext ctx(catalog, points);
            prepare(ctx, direct);
            ctx.weights = weights;
            ctx.total_weight = total_weight;
            ctx.budget = budget;
            ctx.factor = factor;
            ctx.top_surface = top_view;
            // Built from the float-frame rectangle, because the workers thin points that have
            // already been brought into that frame.
            ctx.grid = region_top_grid(min_x, min_y, max_x, max_y, budget);
            run_region_read_threads(direct.size(), [&ctx] { read_region_sources_budgeted(ctx); });
            if (!finish_pass(ctx, direct))
                return false;
        }

        for (std::size_t c = 0; c < count; ++c) {
            if (done[c] || pyramids[c])
                continue;
            const StreamingProjectCatalog::PointsPtr entry = catalog.top_surface_entry(candidate_source[c]);
            // Without a cached surface the source stays not done, and the sequential loop below
            // reads its file.
            if (!entry)
                continue;
            const RegionRect area = to_float_frame(intersect(cores[c], file_rect), t, scale);
            for (const Point& p : *entry) {
                const double x = p.x, y = p.y;
                if (x >= area[0] && x <= area[2] && y >= area[1] && y <= area[3])
                    points.push_back(p);
            }
            done[c] = 1;
        }
    }

    if (!use_display_caches) {
        double unlimited = 0.0;
        for (std::size_t c = 0; c < count; ++c)
            if (!done[c])
                unlimited += weights[c];
        // Without the caches no limit is passed to the reads, so the sum over the remaining
        // sources is checked before any of them is opened.
        if (!estimate_fits(unlimited, error))
            return false;
        reserve_estimate(points, unlimited);
    }
    std::vector<Point> local;
    std::vector<PyramidRecord> records;
    for (std::size_t c = 0; c < count; ++c) {
        if (done[c])
            continue;
        if (cancelled(points, error))
            return false;
        const double share = total_weight > 0.0 ? weights[c] / total_weight : 1.0 / static_cast<double>(count);
        const RegionRect read_rect = intersect(cores[c], file_rect);
        const std::uint64_t source = candidate_source[c];
        if (use_display_caches && pyramids[c]) {
            if (!(read_rect[0] <= read_rect[2]) || !(read_rect[1] <= read_rect[3]))
                continue;
            const std::uint64_t limit = std::max<std::uint64_t>(
                static_cast<std::uint64_t>(std::floor(static_cast<double>(budget) * share)), kSourceFloor);
            const DisplayPyramid& pyramid = *pyramids[c];
            if (!query_display_pyramid(pyramid, read_rect[0], read_rect[1], read_rect[2], read_rect[3], limit, records,
                                       error))
                return false;
            points.reserve(points.size() + records.size());
            for (const PyramidRecord& r : records) {
                Point p;
                points.push_back(catalog.point_from_pyramid_record(p, r, pyramid.scale_x, pyramid.scale_y,
                                                                   pyramid.scale_z, pyramid.offset_x,
                                                                   pyramid.offset_y, pyramid.offset_z, source));
            }
            continue;
        }
        // A limit of 0 reads every point of the rectangle, and it stays 0 when the estimate does
        // not exceed the quota.
        std::uint64_t limit = 0;
        if (use_display_caches) {
            // With a budget of 10 million and two equal sources, the cap of 2.5 million times 1.6
            // times 0.5 allows 2 million points for each.
            const std::uint64_t b = count > 1 ? std::min(budget, kSharedReadCap) : budget;
            const std::uint64_t quota = std::max<std::uint64_t>(
                static_cast<std::uint64_t>(std::floor(static_cast<double>(b) * factor * share)), kSourceFloor);
            if (static_cast<double>(quota) < weights[c])
                limit = quota;
        }
        if (!read_catalog_source_rect(catalog, source, read_rect, attribute_bits, limit, local, error))
            return false;
        points.insert(points.end(), local.begin(), local.end());
    }

    if (points.size() > budget) {
        const auto from_clip = [&](const Point& p) {
            return p.source_index < sources.size() && sources[p.source_index].clip_product;
        };
        if (std::none_of(points.begin(), points.end(), from_clip)) {
            keep_lod_prefix(points, budget);
        } else {
            // The clip products' points (a few) are set aside and the rest is
            // thinned where it lies, so that no second and third array of the
            // read points stand beside it; the clipped points then go first.
            std::vector<Point> clipped;
            std::copy_if(points.begin(), points.end(), std::back_inserter(clipped), from_clip);
            points.erase(std::remove_if(points.begin(), points.end(), from_clip), points.end());
            // The budget applies to the remaining points alone, so the result can exceed it: a
            // budget of 1 million with 200,000 clipped points and 3 million others returns 1.2
            // million.
            keep_lod_prefix(points, budget);
            points.reserve(points.size() + clipped.size());
            points.insert(points.begin(), clipped.begin(), clipped.end());
        }
    }
    return true;
}

} // namespace tarvik
