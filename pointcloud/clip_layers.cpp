/*
 * Keeps the clip layers of a point cloud and answers, point by point, whether an active layer
 * selects a point. A layer selects either by its outline, inside or outside, or by a sorted list
 * of point indices when it has fewer than three vertices. Registering, removing or recomputing
 * layers ends in rebuilding an index that holds the active layers, their resolved sources and
 * their bounding boxes. The per-point test uses that index while its snapshot of counts and source
 * ticks still matches, and otherwise walks the layers directly. Layers and sources are tied
 * together by path, compared element by element.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "pointcloud/point_cloud.h"

namespace tarvik {

namespace {

// A path as its elements; both separators split, runs count as one. A leading
// separator is kept as an element of its own so that "/a" and "a" differ.
std::vector<std::string> path_elements(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The split works on the text alone: "." and ".." are not resolved, case counts, and the disk
    // is not consulted. A trailing separator adds no element.
    std::vector<std::string> elements;
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) {
        elements.emplace_back("/");
        while (i < text.size() && (text[i] == '/' || text[i] == '\\'))
            ++i;
    }
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && text[j] != '/' && text[j] != '\\')
            ++j;
        elements.emplace_back(text.substr(i, j - i));
        while (j < text.size() && (text[j] == '/' || text[j] == '\\'))
            ++j;
        i = j;
    }
    return elements;
}

constexpr std::size_t kNoSource = std::numeric_limits<std::size_t>::max();

// The last source whose path equals `path`; kNoSource when none does.
std::size_t last_matching_source(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& path) {
    // An empty path yields no elements and would otherwise equal an empty source path.
    if (path.empty())
        return kNoSource;
    // The test comes before the decrement, so the unsigned counter stops at 0 without wrapping
    // inside the loop. With matches at 0 and 2 the result is 2.
    for (std::size_t s = sources.size(); s-- > 0;)
        if (same_source_path(sources[s], path))
            return s;
    return kNoSource;
}

// The borders belong to the box, so a point lying exactly on an edge is not rejected early.
struct Box {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    bool contains(double x, double y) const { return x >= min_x && x <= max_x && y >= min_y && y <= max_y; }
};

Box polygon_box(const std::vector<ClipVertex>& polygon) {
    // The bounds start inverted so that the first vertex sets all four. An empty polygon keeps
    // them inverted, and such a box contains no point.
    Box box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const ClipVertex& v : polygon) {
        box.min_x = std::min(box.min_x, v.x);
        box.min_y = std::min(box.min_y, v.y);
        box.max_x = std::max(box.max_x, v.x);
        box.max_y = std::max(box.max_y, v.y);
    }
    return box;
}

// Whether the (ascending) point list of a layer holds the point.
bool listed_by(const ClipLayer& layer, std::size_t index) {
    // The range check must precede the narrowing cast: index 4294967296 would become 0 and be
    // mistaken for the first point.
    return index <= std::numeric_limits<std::uint32_t>::max() &&
           std::binary_search(layer.indices.begin(), layer.indices.end(), static_cast<std::uint32_t>(index));
}

} // namespace

// Separator style and repeats do not matter: "/a//b/" and "\a\b" both give "/", "a", "b" and are
// equal, while "a/b" differs.
bool same_source_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_elements(a) == path_elements(b);
}

bool point_in_polygon(const ClipLayer& layer, double x, double y) { return point_in_polygon(layer.polygon, x, y); }

// Even-odd rule: each edge crossed by a ray running towards larger x flips the answer. For the
// square (0,0), (4,0), (4,4), (0,4), the point (1,2) meets only the edge at x = 4 and is inside;
// (5,2) meets none and is outside.
bool point_in_polygon(const std::vector<ClipVertex>& poly, double x, double y) {
    const std::size_t n = poly.size();
    if (n < 3)
        return false;
    bool inside = false;
    // j trails i and starts at the last vertex, so the closing edge is included and the outline
    // need not repeat its first vertex. The strict y tests are half-open, so a ray through a
    // vertex shared by a rising and a further rising edge counts one crossing.
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const double xi = poly[i].x, yi = poly[i].y;
        const double xj = poly[j].x, yj = poly[j].y;
        // The tiny term keeps a horizontal edge from dividing by zero; such an
        // edge never passes the first test anyway.
        if ((y < yi) != (y < yj) && x < (xj - xi) * (y - yi) / (yj - yi + 1e-30) + xi)
            inside = !inside;
    }
    return inside;
}

// A layer follows the tick of its own source; one whose path is not among the sources counts as
// active.
bool PointCloud::clip_layer_active(const ClipLayer& layer) const {
    const std::size_t own = last_matching_source(source_paths, layer.path);
    return own == kNoSource || is_source_enabled(own);
}

// Both rejections come before any change, so a failed call leaves the cloud as it was.
bool PointCloud::register_clip_layer(ClipLayer layer, std::string& error) {
    if (layer.path.empty()) {
        error = "The clip layer has no product to show.";
        return false;
    }
    if (find_clip_layer(layer.path) != nullptr) {
        error = "That clip layer is already registered.";
        return false;
    }
    if (last_matching_source(source_paths, layer.path) == kNoSource) {
        source_paths.push_back(layer.path);
        // Bits beyond the vector already count as set, so this never shifts a tick.
        source_enabled.push_back(true);
    }
    // A list supplied by the caller is kept, even beside an outline; the selection is computed
    // only when the list is empty.
    if (layer.indices.empty() && layer.polygon.size() >= 3)
        layer.indices = select_clip_points(layer);
    // A layer without an outline selects by its list, which the per-point
    // test searches; the list is a set, so its order carries nothing.
    if (!std::is_sorted(layer.indices.begin(), layer.indices.end()) ||
        std::adjacent_find(layer.indices.begin(), layer.indices.end()) != layer.indices.end()) {
        // Sorting goes first because unique drops only neighbouring duplicates: 7, 3, 7 becomes 3,
        // 7, 7 and then 3, 7. The binary search in listed_by depends on this order.
        std::sort(layer.indices.begin(), layer.indices.end());
        layer.indices.erase(std::unique(layer.indices.begin(), layer.indices.end()), layer.indices.end());
    }
    clip_layers.push_back(std::move(layer));
    rebuild_clip_index();
    return true;
}

// The result points into clip_layers, so do not hold it across a registration or removal.
const ClipLayer* PointCloud::find_clip_layer(const std::filesystem::path& path) const {
    for (const ClipLayer& layer : clip_layers)
        if (same_source_path(layer.path, path))
            return &layer;
    return nullptr;
}

// Only the layer goes; its entry in source_paths and that source's tick stay. The erase
// invalidates the iterator, so the loop must end here.
bool PointCloud::remove_clip_layer(const std::filesystem::path& path) {
    for (auto it = clip_layers.begin(); it != clip_layers.end(); ++it) {
        if (same_source_path(it->path, path)) {
            clip_layers.erase(it);
            rebuild_clip_index();
            return true;
        }
    }
    return false;
}

// The lists hold positions in points, so outline layers need this after the points change. Layers
// without an outline keep their lists, as there is nothing to recompute them from.
void PointCloud::rebuild_clip_polygons() {
    for (ClipLayer& layer : clip_layers)
        if (layer.polygon.size() >= 3)
            layer.indices = select_clip_points(layer);
    rebuild_clip_index();
}

// Only points of the parent source and the layer's own source are considered. Walking points in
// order gives an ascending list without duplicates, as listed_by needs.
std::vector<std::uint32_t> PointCloud::select_clip_points(const ClipLayer& layer) const {
    std::vector<std::uint32_t> selected;
    if (layer.polygon.size() < 3 || points.empty())
        return selected;
    const std::size_t parent = last_matching_source(source_paths, layer.parent_path);
    const std::size_t own = last_matching_source(source_paths, layer.path);
    const Box box = polygon_box(layer.polygon);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        const std::size_t s = p.source_index;
        if (s != parent && s != own)
            continue;
        const double x = p.x, y = p.y;
        // A point outside the box is certainly outside the outline, so the edge walk is skipped:
        // with a box from 0 to 4 and keep_inside false, (9,9) is taken at once.
        const bool take = box.contains(x, y) ? point_in_polygon(layer, x, y) == layer.keep_inside : !layer.keep_inside;
        if (take)
            selected.push_back(static_cast<std::uint32_t>(i));
    }
    return selected;
}

void PointCloud::rebuild_clip_index() {
    // The flag stays true only if each layer's own source is known and unticked, or if there are
    // no layers; in those cases display_clip_indices survives the rebuild. A source beyond the end
    // of source_enabled counts as ticked.
    bool every_own_source_unticked = true;
    for (const ClipLayer& layer : clip_layers) {
        const std::size_t own = last_matching_source(source_paths, layer.path);
        if (own == kNoSource || own >= source_enabled.size() || source_enabled[own])
            every_own_source_unticked = false;
    }
    if (!every_own_source_unticked)
        display_clip_indices.clear();
    display_visible_indices.clear();
    clip_index.clear();

    const std::size_t source_count = source_paths.size();
    for (std::size_t l = 0; l < clip_layers.size(); ++l) {
        const ClipLayer& layer = clip_layers[l];
        // A layer without an outline is indexed too: it selects its listed
        // points, which are points of any source.
        const bool listed = layer.polygon.size() < 3;
        if ((listed && layer.indices.empty()) || !clip_layer_active(layer))
            continue;
        const std::size_t parent = last_matching_source(source_paths, layer.parent_path);
        const std::size_t own = last_matching_source(source_paths, layer.path);
        const Box box = polygon_box(layer.polygon);
        ClipIndexEntry entry;
        // The position in clip_layers is stored because skipped layers make the index shorter: if
        // layer 0 is inactive, layer 1 becomes entry 0.
        entry.layer = l;
        // source_count is one past the last source, so an unresolved path matches no point that
        // has a valid source index.
        entry.parent_source = parent == kNoSource ? source_count : parent;
        entry.own_source = own == kNoSource ? source_count : own;
        entry.all_sources = listed || layer.parent_path.empty();
        entry.min_x = box.min_x;
        entry.min_y = box.min_y;
        entry.max_x = box.max_x;
        entry.max_y = box.max_y;
        clip_index.push_back(entry);
    }
    // These values are the snapshot that clip_index_valid compares with the current state.
    clip_index_layer_count = clip_layers.size();
    clip_index_source_count = source_count;
    clip_index_enabled.assign(source_count, true);
    for (std::size_t s = 0; s < source_count; ++s)
        clip_index_enabled[s] = is_source_enabled(s);
}

// Only counts and ticks are compared. Editing a layer's outline or path in place goes unnoticed,
// so such a change needs rebuild_clip_index afterwards.
bool PointCloud::clip_index_valid() const {
    const std::size_t source_count = source_paths.size();
    if (clip_index_layer_count != clip_layers.size() || clip_index_source_count != source_count ||
        clip_index_enabled.size() != source_count)
        return false;
    for (std::size_t s = 0; s < source_count; ++s)
        if (clip_index_enabled[s] != is_source_enabled(s))
            return false;
    return true;
}

bool PointCloud::point_clipped(std::size_t index) const {
    if (index >= points.size())
        return false;
    const Point& p = points[index];
    const double x = p.x, y = p.y;
    if (clip_index_valid()) {
        for (const ClipIndexEntry& e : clip_index) {
            // The source test is the cheapest and comes first, ahead of the box and the edge walk.
            if (!e.all_sources && p.source_index != e.parent_source && p.source_index != e.own_source)
                continue;
            const ClipLayer& layer = clip_layers[static_cast<std::size_t>(e.layer)];
            if (layer.polygon.size() < 3) {
                if (listed_by(layer, index))
                    return true;
                continue;
            }
            const bool inside = x >= e.min_x && x <= e.max_x && y >= e.min_y && y <= e.max_y &&
                                point_in_polygon(layer, x, y);
            // One selecting layer is enough. With keep_inside true the inside points are selected,
            // otherwise the outside ones, including points beyond the box.
            if (layer.keep_inside ? inside : !inside)
                return true;
        }
        return false;
    }
    // With a stale index the same question is answered from the layers themselves. The method is
    // const and does not refresh the index, so this slower path, with its path comparisons for
    // each point, is taken until something rebuilds it.
    for (const ClipLayer& layer : clip_layers) {
        if (!clip_layer_active(layer))
            continue;
        if (layer.polygon.size() < 3) {
            if (listed_by(layer, index))
                return true;
            continue;
        }
        if (!layer.parent_path.empty()) {
            // A point whose source index has no path cannot belong to a named parent, and the
            // check also protects the lookup below.
            if (p.source_index >= source_paths.size())
                continue;
            const std::filesystem::path& source = source_paths[p.source_index];
            if (!same_source_path(source, layer.parent_path) &&
                !(!layer.path.empty() && same_source_path(source, layer.path)))
                continue;
        }
        if (point_in_polygon(layer, x, y) == layer.keep_inside)
            return true;
    }
    return false;
}

} // namespace tarvik
