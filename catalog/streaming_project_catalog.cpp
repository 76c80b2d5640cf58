/*
 * Turns a list of point files into one collection with summed counts, joint bounds and a
 * per-source note of which index serves it. open comes first: it rebuilds the sources list that
 * everything else walks, and resets the display state tied to the old list. ensure_indexes then
 * accepts whichever index kind a source can have, while ensure_tile_indexes insists on the tile
 * index. Both may redirect a source's index_path, and that field is how later checks find the
 * file. Filesystem exceptions inside these three are caught and become an error text with a false
 * result.
 */
#include "catalog/streaming_project_catalog.h"

#include <algorithm>
#include <cmath>

#include "pointcloud/copc_reader.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/spatial_index.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// A .tkx that loads and still describes the source (size and time unchanged).
bool matching_tile_index(const CatalogSource& source) {
    if (!fs::exists(source.index_path))
        return false;
    SpatialIndex index;
    std::string ignored;
    // The load message is dropped because a missing, unreadable or outdated index is an ordinary
    // "no" here, and the callers go on to another index.
    return load_spatial_index(index, source.index_path, ignored) &&
           spatial_index_matches_source(index, source.path);
}

// An index left under the older name "a.laz.tkx" moves to "a.tkx".
void adopt_legacy_index_name(const CatalogSource& source) {
    // An index_path that points into the cache folder fails the first comparison, so only the name
    // beside the source is adopted, and an existing file of that name is left alone.
    if (source.index_path != spatial_index_path(source.path) || fs::exists(source.index_path))
        return;
    fs::path legacy = source.path;
    // The += operator appends plain text, so the old extension stays in the name; replacing the
    // extension would give the new name instead.
    legacy += ".tkx";
    if (!fs::exists(legacy))
        return;
    // With an error code the rename does not throw. If it fails, the legacy file stays where it is
    // and the source is treated as having no index at index_path.
    std::error_code ignored;
    fs::rename(legacy, source.index_path, ignored);
}

// Needs a box that already holds a real extent; widening a default box of zeros would pull the
// origin into it.
void widen(CatalogBounds& b, const LasHeaderInfo& h) {
    b.min_x = std::min(b.min_x, h.min_x);
    b.min_y = std::min(b.min_y, h.min_y);
    b.min_z = std::min(b.min_z, h.min_z);
    b.max_x = std::max(b.max_x, h.max_x);
    b.max_y = std::max(b.max_y, h.max_y);
    b.max_z = std::max(b.max_z, h.max_z);
}

// Both ends are mapped and ordered, so a negative scale still gives min <= max.
void map_axis(double lo, double hi, double shift, double scale, double& out_lo, double& out_hi) {
    // The shift is added before scaling. With lo 10, hi 20, shift -10 and scale -2, a is 0 and b
    // is -20, so the result runs from -20 to 0.
    const double a = (lo + shift) * scale;
    const double b = (hi + shift) * scale;
    out_lo = std::min(a, b);
    out_hi = std::max(a, b);
}

std::string file_name_text(const fs::path& path) { return path.filename().string(); }

} // namespace

double sanitized_catalog_scale(double scale) {
    // Only the magnitude is tested, so a negative scale such as -0.5 is kept. A scale of zero
    // would collapse the local bounds to a single point.
    return (!std::isfinite(scale) || std::fabs(scale) < 1e-15) ? 1.0 : scale;
}

bool StreamingProjectCatalog::open(const std::vector<fs::path>& paths, const PointCloudLoadTransform& load_transform,
                                   std::string& error) {
    // Cleared before anything is read, so that a failed open does not leave the former sources in
    // the list.
    sources.clear();
    overview_points.clear();
    total_points = 0;
    source_bounds = {};
    local_bounds = {};
    transform = load_transform;
    transform.scale = sanitized_catalog_scale(load_transform.scale);

    try {
        for (const fs::path& path : paths) {
            CatalogSource source;
            source.path = path;
            source.index_path = spatial_index_path(path);
            if (!index_folder.empty()) {
                // The cache's own index first; one beside the source only
                // while the cache holds none.
                const fs::path cached = spatial_index_cache_path(index_folder, path);
                // When neither file exists the cache path is taken as well, so that a later build
                // writes there.
                if (fs::exists(cached) || !fs::exists(source.index_path))
                    source.index_path = cached;
            }
            source.cloud_optimized = is_copc_file(path);
            // Has to follow the choice of index_path and precede the index check below, which
            // would otherwise miss an index still under its old name.
            adopt_legacy_index_name(source);
            source.clip_product = is_clip_product_path(path);
            // One unreadable header fails the whole open. The sums gathered so far are undone,
            // while local_bounds is still at its reset value because it is computed after the
            // loop.
            if (!read_las_header_cached(path, source.header, error)) {
                sources.clear();
                total_points = 0;
                source_bounds = {};
                return false;
            }
            // The tile index has to be loaded to be judged, so it is consulted last, when neither
            // of the other two kinds answers.
            if (source.cloud_optimized)
                source.has_spatial_index = true;
            else if (check_lax_sidecar(path))
                source.has_spatial_index = true;
            else
                source.has_spatial_index = matching_tile_index(source);

            total_points += source.header.point_count;
            // The first header sets the box outright. Widening from zeros would give a file
            // starting at x = 500000 a minimum of 0.
            if (sources.empty()) {
                const LasHeaderInfo& h = source.header;
                source_bounds = {h.min_x, h.min_y, h.min_z, h.max_x, h.max_y, h.max_z};
            } else {
                widen(source_bounds, source.header);
            }
            sources.push_back(std::move(source));
        }
    } catch (const fs::filesystem_error& e) {
        sources.clear();
        total_points = 0;
        source_bounds = {};
        error = e.what();
        return false;
    }
    if (sources.empty()) {
        error = "No LAS/LAZ sources were supplied to the streaming catalog.";
        return false;
    }

    // The bounds use the sanitized scale stored in transform, not the caller's value.
    const double s = transform.scale;
    map_axis(source_bounds.min_x, source_bounds.max_x, transform.shift_x, s, local_bounds.min_x, local_bounds.max_x);
    map_axis(source_bounds.min_y, source_bounds.max_y, transform.shift_y, s, local_bounds.min_y, local_bounds.max_y);
    map_axis(source_bounds.min_z, source_bounds.max_z, transform.shift_z, s, local_bounds.min_z, local_bounds.max_z);

    // Per-source display state follows the new list; what was built for the
    // previous list would otherwise be drawn for other files.
    attach_display_pyramids();
    {
        // The list is left empty rather than filled with nulls; the readers below treat an index
        // past its end as a source without an entry.
        std::lock_guard lock(top_surface_lock);
        top_surface_entries.clear();
    }
    return true;
}

bool StreamingProjectCatalog::ensure_indexes(double cell_size, std::string& error, const CatalogProgress& progress) {
    if (sources.empty()) {
        error = "Streaming catalog is empty.";
        return false;
    }
    const double n = static_cast<double>(sources.size());
    try {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            CatalogSource& source = sources[i];
            const std::string name = file_name_text(source.path);
            // Asked once before each source, so a cancel is noticed even where the source needs no
            // work.
            if (progress && !progress(static_cast<double>(i) / n, "Preparing spatial index: " + name)) {
                error = "Index preparation cancelled.";
                return false;
            }
            if (source.cloud_optimized) {
                source.has_spatial_index = true;
                continue;
            }
            const IndexBuildProgress forward = [&](double f, const std::string& text) {
                if (!progress)
                    return true;
                // Maps the progress of one file into its share of the whole: halfway through the
                // second of four files gives (1 + 0.5) / 4 = 0.375.
                return progress((static_cast<double>(i) + f) / n, name + " | " + text);
            };
            // Kept apart from error, since failing to get a .lax is not a failure of the call but
            // leads on to the tile index.
            std::string lax_error;
            if (ensure_lax_sidecar(source.path, cell_size, lax_error, forward)) {
                source.has_spatial_index = true;
                continue;
            }
            // No usable .lax (a cancel included): the own tile index serves.
            if (matching_tile_index(source)) {
                source.has_spatial_index = true;
                continue;
            }
            // The index at the current path did not match, so the cache path is tried next, and it
            // is also where a new index will be saved.
            if (!index_folder.empty())
                source.index_path = spatial_index_cache_path(index_folder, source.path);
            if (!index_folder.empty() && matching_tile_index(source)) {
                source.has_spatial_index = true;
                continue;
            }
            if (!index_folder.empty())
                fs::create_directories(index_folder);
            // Copied after index_path is settled, so the fallback file takes the same file name,
            // and matching still compares it with the same source path.
            CatalogSource fallback = source;
            if (!index_fallback_folder.empty()) {
                fallback.index_path = index_fallback_folder / source.index_path.filename();
                // Checked before building, so an index that an earlier run had to put here is
                // reused instead of being computed again.
                if (matching_tile_index(fallback)) {
                    source.index_path = fallback.index_path;
                    source.has_spatial_index = true;
                    continue;
                }
            }
            SpatialIndex index;
            if (!index.build(source.path, cell_size, error, forward))
                return false;
            if (!index.save(source.index_path, error)) {
                // A source folder that takes no file (read-only, another
                // user's) still gets an index in the run's own folder.
                if (index_fallback_folder.empty())
                    return false;
                // The second save may overwrite error, so the first message is kept and both are
                // reported if neither folder takes the file.
                const std::string beside = error;
                fs::create_directories(index_fallback_folder);
                if (!index.save(fallback.index_path, error)) {
                    error = beside + "; " + error;
                    return false;
                }
                // Changed only once the save has succeeded; the index check in ensure_tile_indexes
                // then finds the file through this path.
                source.index_path = fallback.index_path;
            }
            source.has_spatial_index = true;
        }
    } catch (const fs::filesystem_error& e) {
        error = e.what();
        return false;
    }
    // The return value is ignored, because all indexes are ready by now and there is nothing left
    // to cancel.
    if (progress)
        progress(1.0, "Spatial indexes ready");
    return true;
}

bool StreamingProjectCatalog::ensure_tile_indexes(double cell_size, std::string& error,
                                                  const CatalogProgress& progress) {
    // An empty catalog is no error here, unlike in ensure_indexes; the loop is skipped and the
    // call succeeds.
    const double n = static_cast<double>(std::max<std::size_t>(sources.size(), 1));
    try {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            CatalogSource& source = sources[i];
            // Clip products get no display caches.
            if (source.cloud_optimized || source.clip_product || matching_tile_index(source))
                continue;
            const std::string name = file_name_text(source.path);
            const IndexBuildProgress forward = [&](double f, const std::string& text) {
                if (!progress)
                    return true;
                return progress((static_cast<double>(i) + f) / n, name + " | " + text);
            };
            if (!index_folder.empty()) {
                source.index_path = spatial_index_cache_path(index_folder, source.path);
                if (matching_tile_index(source)) {
                    source.has_spatial_index = true;
                    continue;
                }
                fs::create_directories(index_folder);
            }
            SpatialIndex index;
            // The save runs only after a successful build, and whichever step fails leaves its
            // message in error. Sources finished earlier keep their indexes.
            if (!index.build(source.path, cell_size, error, forward) || !index.save(source.index_path, error))
                return false;
            if (!source.has_spatial_index)
                source.has_spatial_index = true;
        }
    } catch (const fs::filesystem_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool StreamingProjectCatalog::needs_display_index() const {
    if (sources.size() < 2)
        return false;
    // Held over the whole loop so that the answer describes one state of the entries.
    std::lock_guard lock(top_surface_lock);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].cloud_optimized || sources[i].clip_product)
            continue;
        if (i >= top_surface_entries.size() || !top_surface_entries[i])
            return true;
    }
    return false;
}

StreamingProjectCatalog::PointsPtr StreamingProjectCatalog::top_surface_entry(std::uint64_t source) const {
    std::lock_guard lock(top_surface_lock);
    if (source >= top_surface_entries.size())
        return nullptr;
    return top_surface_entries[source];
}

bool is_clip_product_path(const fs::path& path) {
    if (path.empty())
        return false;
    std::string text = path.generic_string();
    // Paths written on Windows keep their backslashes when read here.
    for (char& c : text) {
        // Lowers ASCII letters only; "C:\Work\Products\Clip\a.laz" is searched as
        // "c:/work/products/clip/a.laz".
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '\\')
            c = '/';
    }
    if (text.find("/quickclip/") != std::string::npos)
        return true;
    constexpr std::string_view kProducts = "/products/";
    // An earlier "products" folder may lead elsewhere, as in "/products/old/products/clip/a.laz",
    // so the search goes on. Advancing by one character lets two matches share a slash.
    for (std::size_t at = text.find(kProducts); at != std::string::npos; at = text.find(kProducts, at + 1))
        if (text.compare(at + kProducts.size(), 5, "clip/") == 0)
            return true;
    return false;
}

bool header_intersects_rect(const LasHeaderInfo& h, double min_x, double min_y, double max_x, double max_y) {
    // Tests for separation and negates it. A NaN bound makes its comparisons false, so it does not
    // exclude the file.
    return !(min_x > h.max_x || h.min_x > max_x || min_y > h.max_y || h.min_y > max_y);
}

bool source_in_filter(const std::optional<std::vector<std::uint64_t>>& filter, std::uint64_t source) {
    // A list that is present but empty matches no source, which differs from having no list.
    return !filter || std::find(filter->begin(), filter->end(), source) != filter->end();
}

} // namespace tarvik
