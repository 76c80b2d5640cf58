#include "catalog/catalog_class_products.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "pointcloud/point_cloud.h"
#include "runtime/atomic_file.h"
#include "terrain/contour_output.h"

namespace tarvik {

namespace fs = std::filesystem;

std::string catalog_class_census_csv(const CatalogClassHistogram& counts)
{
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts)
        total += c;
    if (total == 0)
        return {};
    std::string text = "class,count,pct\n";
    for (std::size_t code = 0; code < counts.size(); ++code) {
        if (counts[code] == 0)
            continue;
        const double pct = static_cast<double>(counts[code]) * 100.0 / static_cast<double>(total);
        char share[32];
        const auto written = std::to_chars(share, share + sizeof share, pct, std::chars_format::general, 6);
        text += std::to_string(code) + "," + std::to_string(counts[code]) + "," + std::string(share, written.ptr) +
                "\n";
    }
    return text;
}

CatalogClassHistogram catalog_sum_class_histograms(const std::vector<CatalogClassHistogram>& histograms,
                                                   std::uint64_t& total)
{
    CatalogClassHistogram sum{};
    total = 0;
    for (const CatalogClassHistogram& h : histograms)
        for (std::size_t code = 0; code < sum.size(); ++code) {
            sum[code] += h[code];
            total += h[code];
        }
    return sum;
}

bool write_catalog_class_census(const fs::path& folder, const CatalogClassHistogram& counts, std::string& error)
{
    const std::string text = catalog_class_census_csv(counts);
    if (text.empty()) {
        error = "no class counts";
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    // A census that says the same as the file on disk leaves the file as it is.
    const fs::path target = folder / "class_counts.csv";
    if (fs::file_size(target, ec) == text.size() && !ec) {
        std::ifstream in(target, std::ios::binary);
        std::string held(text.size(), '\0');
        if (in.read(held.data(), static_cast<std::streamsize>(held.size())) && held == text)
            return true;
    }
    return write_file_atomically(target, text, &error);
}

PointClassMap catalog_class_map(const std::vector<std::vector<CatalogClassRecord>*>& tiles,
                                const PointCloudLoadTransform& transform)
{
    std::size_t total = 0;
    for (const std::vector<CatalogClassRecord>* records : tiles)
        total += records ? records->size() : 0;
    PointClassMap map;
    map.reserve(total);
    const double s = std::max(transform.scale, 1e-15);
    for (std::vector<CatalogClassRecord>* records : tiles) {
        if (!records)
            continue;
        // The records hold source coordinates made from the points' floats
        // in double precision: taken back into the frame they round to the
        // very floats the writer computes from the stored integers.
        for (const CatalogClassRecord& r : *records) {
            const float x = static_cast<float>((r.x + transform.shift_x) * s);
            const float y = static_cast<float>((r.y + transform.shift_y) * s);
            const float z = static_cast<float>((r.z + transform.shift_z) * s);
            map.emplace(point_identity_key(x, y, z, r.source_index), r.classification);
        }
        std::vector<CatalogClassRecord>().swap(*records);
    }
    return map;
}

namespace {

// One edge of a tile core: x = value (axis 0) or y = value (axis 1), over
// [lo, hi] along the other axis; `upper` for the maximum edge.
struct CoreEdge {
    int axis = 0;
    bool upper = false;
    double value = 0.0, lo = 0.0, hi = 0.0;
};

std::array<CoreEdge, 4> edges_of(const CatalogRect& r)
{
    return {CoreEdge{0, false, r.min_x, r.min_y, r.max_y}, CoreEdge{0, true, r.max_x, r.min_y, r.max_y},
            CoreEdge{1, false, r.min_y, r.min_x, r.max_x}, CoreEdge{1, true, r.max_y, r.min_x, r.max_x}};
}

// A line end on a core edge: segment, which end, where along the edge.
struct BorderEnd {
    std::size_t segment = 0;
    int end = 0;
    double along = 0.0;
    float level = 0.0f;
};

float& end_x(ContourSegment& s, int end) { return end == 0 ? s.x0 : s.x1; }
float& end_y(ContourSegment& s, int end) { return end == 0 ? s.y0 : s.y1; }

std::uint32_t bits(float v) { return v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v); }

} // namespace

std::vector<ContourSegment> merge_catalog_contour_tiles(const std::vector<CatalogContourTile>& tiles, double tolerance,
                                                        CatalogContourMergeStats* stats)
{
    CatalogContourMergeStats local;
    CatalogContourMergeStats& st = stats ? *stats : local;
    st = {};
    std::vector<ContourSegment> all;
    std::vector<std::size_t> first(tiles.size() + 1, 0);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        first[t] = all.size();
        if (tiles[t].segments)
            all.insert(all.end(), tiles[t].segments->begin(), tiles[t].segments->end());
    }
    first[tiles.size()] = all.size();
    tolerance = std::max(tolerance, 0.0);

    // The ends each tile has on each edge of its core. A clipped end lies on
    // the edge up to the rounding of the edge to single precision.
    std::vector<std::array<std::vector<BorderEnd>, 4>> ends(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::array<CoreEdge, 4> e = edges_of(tiles[t].core);
        for (std::size_t k = first[t]; k < first[t + 1]; ++k)
            for (int end = 0; end < 2; ++end) {
                const double x = end == 0 ? all[k].x0 : all[k].x1;
                const double y = end == 0 ? all[k].y0 : all[k].y1;
                for (std::size_t i = 0; i < 4; ++i) {
                    const double across = e[i].axis == 0 ? x : y;
                    const double along = e[i].axis == 0 ? y : x;
                    const double eps = 4.0 * std::numeric_limits<float>::epsilon() * std::max(1.0, std::fabs(across));
                    if (std::fabs(across - e[i].value) <= eps && along >= e[i].lo - eps && along <= e[i].hi + eps) {
                        ends[t][i].push_back({k, end, along, all[k].elevation});
                        break;
                    }
                }
            }
    }

    // Seams: an upper edge of one core facing the lower edge of another
    // across at most `tolerance` (the sources' extents leave a small gap, or
    // none). The ends of one level that face each other are paired nearest
    // first and meet at their midpoint.
    std::vector<std::uint8_t> used(all.size() * 2, 0);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::array<CoreEdge, 4> et = edges_of(tiles[t].core);
        for (std::size_t u = 0; u < tiles.size(); ++u) {
            if (u == t)
                continue;
            const std::array<CoreEdge, 4> eu = edges_of(tiles[u].core);
            for (std::size_t i = 0; i < 4; ++i) {
                if (!et[i].upper)
                    continue;
                const std::size_t j = i - 1; // the lower edge of the same axis
                if (std::fabs(et[i].value - eu[j].value) > tolerance || et[i].hi < eu[j].lo ||
                    eu[j].hi < et[i].lo)
                    continue;
                const double across = 0.5 * (et[i].value + eu[j].value);
                // Candidate pairs by level, each within the tolerance along the seam.
                std::map<std::uint32_t, std::vector<const BorderEnd*>> theirs;
                for (const BorderEnd& b : ends[u][j])
                    theirs[bits(b.level)].push_back(&b);
                for (auto& [level, list] : theirs)
                    std::sort(list.begin(), list.end(),
                              [](const BorderEnd* a, const BorderEnd* b) { return a->along < b->along; });
                std::vector<std::tuple<double, const BorderEnd*, const BorderEnd*>> pairs;
                for (const BorderEnd& a : ends[t][i]) {
                    const auto found = theirs.find(bits(a.level));
                    if (found == theirs.end())
                        continue;
                    const std::vector<const BorderEnd*>& list = found->second;
                    auto it = std::lower_bound(list.begin(), list.end(), a.along - tolerance,
                                               [](const BorderEnd* b, double v) { return b->along < v; });
                    for (; it != list.end() && (*it)->along <= a.along + tolerance; ++it)
                        pairs.emplace_back(std::fabs((*it)->along - a.along), &a, *it);
                }
                std::sort(pairs.begin(), pairs.end(), [](const auto& p, const auto& q) {
                    return std::get<0>(p) < std::get<0>(q);
                });
                for (const auto& [distance, a, b] : pairs) {
                    std::uint8_t& ua = used[a->segment * 2 + static_cast<std::size_t>(a->end)];
                    std::uint8_t& ub = used[b->segment * 2 + static_cast<std::size_t>(b->end)];
                    if (ua || ub)
                        continue;
                    ua = ub = 1;
                    const float along = static_cast<float>(0.5 * (a->along + b->along));
                    const float at = static_cast<float>(across);
                    for (const BorderEnd* e : {a, b}) {
                        ContourSegment& s = all[e->segment];
                        end_x(s, e->end) = et[i].axis == 0 ? at : along;
                        end_y(s, e->end) = et[i].axis == 0 ? along : at;
                    }
                    ++st.joined;
                }
            }
        }
    }
    // Ends on an inner border (one another core faces) that found no partner.
    // Two of them of one tile and one level close together are a line that
    // only touches the border on this tile's terrain, where the neighbour's
    // runs just short of it: the line is closed along the border.
    std::vector<ContourSegment> bridges;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::array<CoreEdge, 4> et = edges_of(tiles[t].core);
        for (std::size_t i = 0; i < 4; ++i) {
            bool inner = false;
            for (std::size_t u = 0; u < tiles.size() && !inner; ++u) {
                if (u == t)
                    continue;
                const std::array<CoreEdge, 4> eu = edges_of(tiles[u].core);
                const std::size_t j = et[i].upper ? i - 1 : i + 1;
                inner = std::fabs(et[i].value - eu[j].value) <= tolerance && et[i].hi >= eu[j].lo &&
                        eu[j].hi >= et[i].lo;
            }
            if (!inner)
                continue;
            std::map<std::uint32_t, std::vector<const BorderEnd*>> open;
            for (const BorderEnd& b : ends[t][i])
                if (!used[b.segment * 2 + static_cast<std::size_t>(b.end)])
                    open[bits(b.level)].push_back(&b);
            for (auto& [level, list] : open) {
                std::vector<std::tuple<double, const BorderEnd*, const BorderEnd*>> pairs;
                for (std::size_t a = 0; a < list.size(); ++a)
                    for (std::size_t b = a + 1; b < list.size(); ++b)
                        if (list[a]->segment != list[b]->segment &&
                            std::fabs(list[a]->along - list[b]->along) <= tolerance)
                            pairs.emplace_back(std::fabs(list[a]->along - list[b]->along), list[a], list[b]);
                std::sort(pairs.begin(), pairs.end(), [](const auto& p, const auto& q) {
                    return std::get<0>(p) < std::get<0>(q);
                });
                for (const auto& [distance, a, b] : pairs) {
                    std::uint8_t& ua = used[a->segment * 2 + static_cast<std::size_t>(a->end)];
                    std::uint8_t& ub = used[b->segment * 2 + static_cast<std::size_t>(b->end)];
                    if (ua || ub)
                        continue;
                    ua = ub = 1;
                    ContourSegment bridge;
                    ContourSegment& from = all[a->segment];
                    ContourSegment& to = all[b->segment];
                    bridge.x0 = end_x(from, a->end);
                    bridge.y0 = end_y(from, a->end);
                    bridge.x1 = end_x(to, b->end);
                    bridge.y1 = end_y(to, b->end);
                    bridge.z0 = bridge.z1 = bridge.elevation = from.elevation;
                    bridges.push_back(bridge);
                    ++st.joined;
                }
                for (const BorderEnd* b : list)
                    st.unmatched += used[b->segment * 2 + static_cast<std::size_t>(b->end)] ? 0 : 1;
            }
        }
    }
    all.insert(all.end(), bridges.begin(), bridges.end());

    // A piece two tiles both kept is kept once; so is a piece of no length.
    std::set<std::array<std::uint32_t, 5>> seen;
    std::vector<ContourSegment> out;
    out.reserve(all.size());
    for (const ContourSegment& s : all) {
        std::array<std::uint32_t, 2> p{bits(s.x0), bits(s.y0)}, q{bits(s.x1), bits(s.y1)};
        if (s.x0 == s.x1 && s.y0 == s.y1)
            continue;
        if (std::tie(q[0], q[1]) < std::tie(p[0], p[1]))
            std::swap(p, q);
        if (!seen.insert({bits(s.elevation), p[0], p[1], q[0], q[1]}).second) {
            ++st.duplicates;
            continue;
        }
        out.push_back(s);
    }
    st.segments = out.size();
    return out;
}

bool write_catalog_final_contours(const fs::path& path, const std::vector<ContourSegment>& segments,
                                  const PointCloudLoadTransform& transform, const fs::path& crs_source,
                                  std::string& error)
{
    // Levels as the numbers they are in source elevations (330, not
    // 329.99999 of a single-precision local height).
    const double s = std::max(transform.scale, 1e-15);
    const double lift = transform.shift_z * s;
    std::vector<ContourSegment> world = segments;
    const auto to_world = [lift](float& z) { z = static_cast<float>(static_cast<double>(z) - lift); };
    for (ContourSegment& w : world) {
        to_world(w.z0);
        to_world(w.z1);
        to_world(w.elevation);
    }
    PointCloud frame;
    frame.transform = transform;
    frame.transform.shift_z = 0.0;
    frame.primary_path = crs_source;
    // Its scale: the vertices are written at the source's decimals.
    frame.source_paths = {crs_source};
    try {
        if (write_contours_gpkg(path, world, frame))
            return true;
        error = "the GeoPackage could not be written";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

} // namespace tarvik
