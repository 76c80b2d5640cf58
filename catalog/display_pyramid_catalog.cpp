// The catalog's side of the display pyramids: which sources get one, attaching
// the existing pairs at open, building the missing ones while the views keep
// working, and the preview points that stand in for a source meanwhile.

#include <algorithm>
#include <cmath>

#include "catalog/display_pyramid_builder.h"
#include "catalog/display_pyramid_reader.h"
#include "catalog/streaming_project_catalog.h"
#include "pointcloud/las_conversion.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// These three are limits in points, points and sources; display_pyramid_eligible treats all of
// them as inclusive.
constexpr std::uint64_t kLargeSource = 8'000'000;
constexpr std::uint64_t kCollectionSource = 250'000;
constexpr std::size_t kCollectionMaxSources = 200;

// Opens the first current pair of a source (beside it, then the cache); null
// with the last reason when there is none.
std::shared_ptr<DisplayPyramid> open_pyramid(const fs::path& source, std::string& error) {
    const std::vector<fs::path> candidates = display_pyramid_index_candidates(source);
    if (candidates.empty()) {
        error = "Pyramid index not found.";
        return nullptr;
    }
    for (const fs::path& index : candidates) {
        // A fresh object per candidate drops whatever a failed read left behind before the next
        // one is tried.
        auto pyramid = std::make_shared<DisplayPyramid>();
        if (read_display_pyramid_index(*pyramid, index, source, error))
            return pyramid;
    }
    return nullptr;
}

// Clears the running flag on every way out of a build.
struct RunningGuard {
    // Refers to the catalog's own flag, so a guard may exist only in the thread that switched the
    // flag on; otherwise it would end another build's claim.
    std::atomic<bool>& flag;
    ~RunningGuard() { flag = false; }
};

} // namespace

// A source of 8,000,000 points qualifies alone. Smaller ones qualify as part of a collection:
// 300,000 points among 50 sources with 9,000,000 in total passes, but the same source among 201
// sources, or with a total of 7,999,999, does not.
bool display_pyramid_eligible(bool cloud_optimized, bool clip_product, std::uint64_t points,
                              std::size_t source_count, std::uint64_t total_points) {
    if (cloud_optimized || clip_product)
        return false;
    if (points >= kLargeSource)
        return true;
    return points >= kCollectionSource && source_count <= kCollectionMaxSources && total_points >= kLargeSource;
}

// Takes no lock and looks at no pyramid state, so it can be called with or without display_lock
// held. An index past the end is simply not eligible.
bool StreamingProjectCatalog::display_pyramid_eligible(std::uint64_t source) const {
    if (source >= sources.size())
        return false;
    const CatalogSource& s = sources[source];
    // The qualification is needed because the member of the same name hides the free function.
    return tarvik::display_pyramid_eligible(s.cloud_optimized, s.clip_product, s.header.point_count, sources.size(),
                                            total_points);
}

void StreamingProjectCatalog::attach_display_pyramids() {
    // Held while the index files are opened, so threads asking for a pyramid wait until the whole
    // set is in place.
    std::unique_lock lock(display_lock);
    pyramids.assign(sources.size(), nullptr);
    // Forgetting earlier failures makes those sources candidates for a build again.
    pyramid_failed.assign(sources.size(), 0);
    preview_points.clear();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!display_pyramid_eligible(i))
            continue;
        // A missing or stale pair leaves the source without a pyramid; it stays
        // eligible for a build.
        std::string ignored;
        pyramids[i] = open_pyramid(sources[i].path, ignored);
    }
}

// Builds one source after another and carries on after a failure; the result is false if any of
// them failed. It must be entered without display_lock, which it takes itself in short stretches.
bool StreamingProjectCatalog::build_pyramids(std::string& error, const CatalogProgress& progress,
                                             const std::function<void()>& preview_changed) {
    bool expected = false;
    // Exactly one caller can turn false into true. The others return true without doing anything,
    // so true does not prove that the pyramids are ready.
    if (!pyramid_build_running.compare_exchange_strong(expected, true))
        return true; // another build of this catalog is under way
    RunningGuard guard{pyramid_build_running};

    std::vector<std::size_t> todo;
    {
        // The work list is fixed here and the lock released, because holding it through the builds
        // would block the views.
        std::shared_lock lock(display_lock);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (!display_pyramid_eligible(i))
                continue;
            const bool open = i < pyramids.size() && pyramids[i];
            const bool failed = i < pyramid_failed.size() && pyramid_failed[i] != 0;
            if (!open && !failed)
                todo.push_back(i);
        }
    }

    bool result = true;
    const double m = static_cast<double>(todo.size());
    for (std::size_t k = 0; k < todo.size(); ++k) {
        const std::size_t source = todo[k];
        const CatalogSource& s = sources[source];
        const std::string name = s.path.filename().string();
        const PyramidProgress forward = [&](double f, const std::string& text) {
            if (!progress)
                return true;
            // Maps one source's fraction onto the whole list: with 4 sources, the second one half
            // done gives (1 + 0.5) / 4 = 0.375.
            return progress((static_cast<double>(k) + f) / m, name + " | " + text);
        };
        const PyramidOverview preview = [&](std::vector<PyramidRecord>&& records) {
            {
                // Locks by itself, so the build below has to run unlocked. The inner scope ends
                // before preview_changed, which lets that callback read the preview points without
                // deadlocking.
                std::unique_lock lock(display_lock);
                // Replaces this source's earlier preview instead of doubling it; points of other
                // sources stay.
                std::erase_if(preview_points, [&](const Point& p) { return p.source_index == source; });
                preview_points.reserve(preview_points.size() + records.size());
                const LasHeaderInfo& h = s.header;
                for (const PyramidRecord& r : records) {
                    Point p;
                    preview_points.push_back(point_from_pyramid_record(p, r, h.scale_x, h.scale_y, h.scale_z,
                                                                       h.offset_x, h.offset_y, h.offset_z, source));
                }
            }
            if (preview_changed)
                preview_changed();
        };

        std::string source_error;
        bool ok = build_display_pyramid(s.path, source_error, forward, preview);
        // Opening, publishing and marking a failure happen under one lock that lasts to the end of
        // the iteration, so readers never see a state in between.
        std::unique_lock lock(display_lock);
        if (ok) {
            // Goes through the candidates again, so a stale pair beside the source is passed over
            // for the new one in the cache. A finished build that cannot be opened counts as
            // failed.
            std::shared_ptr<DisplayPyramid> pyramid = open_pyramid(s.path, source_error);
            if (pyramid && source < pyramids.size())
                pyramids[source] = std::move(pyramid);
            else
                ok = false;
        }
        if (!ok) {
            if (source < pyramid_failed.size())
                pyramid_failed[source] = 1;
            result = false;
            // The first failure's text survives; later ones are dropped.
            if (error.empty())
                error = source_error;
        }
    }

    {
        std::unique_lock lock(display_lock);
        // Swapping with an empty vector releases the memory, which clear() would keep. Previews of
        // failed sources go too.
        std::vector<Point>().swap(preview_points);
    }
    return result;
}

// Applies the same test as the work list in build_pyramids, so the two must change together.
bool StreamingProjectCatalog::needs_display_pyramid(std::uint64_t source) const {
    if (!display_pyramid_eligible(source))
        return false;
    std::shared_lock lock(display_lock);
    const bool open = source < pyramids.size() && pyramids[source];
    const bool failed = source < pyramid_failed.size() && pyramid_failed[source] != 0;
    return !open && !failed;
}

// The returned shared pointer keeps the pyramid alive after the lock is gone, even if the slot is
// then replaced.
std::shared_ptr<DisplayPyramid> StreamingProjectCatalog::display_pyramid(std::uint64_t source) const {
    std::shared_lock lock(display_lock);
    return source < pyramids.size() ? pyramids[source] : nullptr;
}

// No list means any source will do, while an empty list gives false. Indices past the end are
// ignored.
bool StreamingProjectCatalog::has_display_pyramid(const std::optional<std::vector<std::uint64_t>>& list) const {
    std::shared_lock lock(display_lock);
    if (!list)
        return std::any_of(pyramids.begin(), pyramids.end(), [](const auto& p) { return p != nullptr; });
    return std::any_of(list->begin(), list->end(),
                       [&](std::uint64_t i) { return i < pyramids.size() && pyramids[i] != nullptr; });
}

Point& StreamingProjectCatalog::point_from_pyramid_record(Point& out, const PyramidRecord& r, double scale_x,
                                                          double scale_y, double scale_z, double offset_x,
                                                          double offset_y, double offset_z,
                                                          std::uint64_t source) const {
    out = Point{};
    const double s = transform.scale;
    // Scale, offset and shift are applied in double and narrowed last. Raw 50,000,012 at scale
    // 0.01 with shift -500,000 gives 0.12; a float near 500,000 moves in steps of 1/32 and would
    // lose that detail.
    out.x = static_cast<float>((r.x * scale_x + offset_x + transform.shift_x) * s);
    out.y = static_cast<float>((r.y * scale_y + offset_y + transform.shift_y) * s);
    out.z = static_cast<float>((r.z * scale_z + offset_z + transform.shift_z) * s);
    out.intensity = r.intensity;
    out.classification = r.classification;
    out.flags = r.flags;
    out.return_number = static_cast<std::uint8_t>(r.returns & 0x0F);
    // Undoes the nibble packing: 0x21 is return 1 of 2.
    out.number_of_returns = static_cast<std::uint8_t>(r.returns >> 4);
    if (r.has_colour != 0 && transform.import_rgb) {
        out.has_rgb = 1;
        const auto channel = [&](std::uint16_t v) {
            // Since 65535 = 255 * 257, division maps the full 16-bit range onto 0 to 255. With
            // force8bit the values are taken as 8-bit already and just capped, so 300 becomes 255.
            return static_cast<std::uint8_t>(transform.force8bit ? std::min<std::uint16_t>(v, 255) : v / 257);
        };
        out.red = channel(r.red);
        out.green = channel(r.green);
        out.blue = channel(r.blue);
    }
    apply_load_field_mask(out, transform);
    // Set after the mask, so the mask cannot alter the index by which previews are filtered and
    // replaced.
    out.source_index = static_cast<std::uint32_t>(source);
    return out;
}

bool StreamingProjectCatalog::preview_points_in_rect(double min_x, double min_y, double max_x, double max_y,
                                                     std::uint64_t max_points,
                                                     const std::optional<std::vector<std::uint64_t>>& filter,
                                                     std::vector<Point>& out) const {
    std::shared_lock lock(display_lock);
    // The margin is 1e-4 of the longer side, at least 1e-4: a 2000 by 500 rectangle gets 0.2. It
    // keeps points that float rounding pushed just over the edge.
    const double t = 1e-4 * std::max({max_x - min_x, max_y - min_y, 1.0});
    for (const Point& p : preview_points) {
        const double x = p.x;
        const double y = p.y;
        if (min_x - t <= x && x <= max_x + t && min_y - t <= y && y <= max_y + t &&
            source_in_filter(filter, p.source_index))
            out.push_back(p);
    }
    // Counts what the caller already had in out as well, so the limit covers the whole vector; a
    // limit of 0 means none.
    const std::size_t n = out.size();
    if (max_points > 0 && n > max_points) {
        // Picks evenly spaced entries: 10 points cut to 4 give a stride of 2.5 and indices 0, 2, 5
        // and 7. The clamp to n - 1 guards against rounding past the end.
        const double stride = static_cast<double>(n) / static_cast<double>(max_points);
        std::vector<Point> thinned;
        thinned.reserve(max_points);
        for (std::uint64_t j = 0; j < max_points; ++j)
            thinned.push_back(out[std::min<std::size_t>(static_cast<std::size_t>(static_cast<double>(j) * stride), n - 1)]);
        out = std::move(thinned);
    }
    return true;
}

} // namespace tarvik
