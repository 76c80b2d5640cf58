/*
 * Pairs up the edges of neighbouring triangles, then peels triangles with overlong outer edges
 * from the boundary inwards. Edges go by slot number: a counting pass and short sorts fill
 * `partner`, which links the two slots of a shared edge. A stack of outer slots then drives the
 * removal, and clearing a partner link is what turns a neighbour's edge into an outer one. The
 * triangle list is rewritten only at the very end, so slots stay valid throughout and an early
 * return leaves it untouched.
 */
#include "geometry/tin_outline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace tarvik {

namespace {

// The partner of an edge slot: another slot of the same edge, none, or a mark
// for an edge shared by more than two triangles, which is never outer.
constexpr std::uint32_t kNoPartner = 0xFFFFFFFFu;
constexpr std::uint32_t kManyPartners = 0xFFFFFFFEu;

} // namespace

std::size_t remove_outer_triangles(std::vector<TriangleIndices>& triangles, std::span<const double> xs,
                                   std::span<const double> ys, double max_outer_edge, const OutlineCuts* cuts)
{
    const std::size_t n = triangles.size();
    // Written as a negation so that a NaN limit is refused too. The bound on 3 * n keeps slot
    // numbers within 32 bits and below the two partner marks.
    if (n == 0 || !(max_outer_edge >= 0.0) || 3 * n >= kManyPartners)
        return 0;
    // Slot 3t + k is the edge from corner k to corner k + 1 of triangle t.
    auto corner = [&](std::size_t slot, int shift) { return triangles[slot / 3][(slot % 3 + shift) % 3]; };
    auto too_long = [&](std::size_t slot) {
        const std::uint32_t a = corner(slot, 0);
        const std::uint32_t b = corner(slot, 1);
        const double dx = xs[a] - xs[b];
        const double dy = ys[a] - ys[b];
        if (!(dx * dx + dy * dy > max_outer_edge * max_outer_edge))
            return false;
        if (!cuts || !cuts->any())
            return true;
        const double band = cuts->band;
        const auto near = [band](double v, double side) { return std::fabs(v - side) <= band; };
        // Both ends must lie near the same side: with a band of 1 and west at 0, ends at x = 0.5
        // and 0.8 qualify, while one end near west only and the other near south only do not.
        const bool along = (cuts->west && near(xs[a], cuts->min_x) && near(xs[b], cuts->min_x)) ||
                           (cuts->east && near(xs[a], cuts->max_x) && near(xs[b], cuts->max_x)) ||
                           (cuts->south && near(ys[a], cuts->min_y) && near(ys[b], cuts->min_y)) ||
                           (cuts->north && near(ys[a], cuts->max_y) && near(ys[b], cuts->max_y));
        return !along;
    };

    // The edges grouped by their lower corner (a counting pass, in slot
    // order), then matched by their upper corner within each group: a
    // corner has a handful of edges, so the groups are short.
    const std::size_t vertices = std::min(xs.size(), ys.size());
    std::vector<std::uint32_t> group_start(vertices + 1, 0);
    for (std::size_t slot = 0; slot < 3 * n; ++slot) {
        const std::uint32_t low = std::min(corner(slot, 0), corner(slot, 1));
        if (low >= vertices)
            return 0;
        // Counting one place ahead lets the running sum below yield group starts: triangles
        // (0,1,2) and (0,2,3) give counts 4, 1, 1, 0 and starts 0, 4, 5, 6, 6.
        ++group_start[low + 1];
    }
    for (std::size_t v = 0; v < vertices; ++v)
        group_start[v + 1] += group_start[v];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> grouped(3 * n); // (upper corner, slot)
    {
        std::vector<std::uint32_t> fill(group_start.begin(), group_start.end() - 1);
        for (std::size_t slot = 0; slot < 3 * n; ++slot) {
            const std::uint32_t a = corner(slot, 0);
            const std::uint32_t b = corner(slot, 1);
            grouped[fill[std::min(a, b)]++] = {std::max(a, b), static_cast<std::uint32_t>(slot)};
        }
    }
    std::vector<std::uint32_t> partner(3 * n, kNoPartner);
    for (std::size_t v = 0; v < vertices; ++v) {
        const auto first = grouped.begin() + group_start[v];
        const auto last = grouped.begin() + group_start[v + 1];
        // Sorting puts equal edges side by side; in that example slots 2 and 3, both edge 0-2,
        // become partners.
        std::sort(first, last);
        for (auto i = first; i != last;) {
            auto j = i + 1;
            while (j != last && j->first == i->first)
                ++j;
            if (j - i == 2) {
                partner[i->second] = (i + 1)->second;
                partner[(i + 1)->second] = i->second;
            } else if (j - i > 2) {
                for (auto k = i; k != j; ++k)
                    partner[k->second] = kManyPartners;
            }
            i = j;
        }
    }
    // Swapping with an empty vector gives the memory back before the peeling starts, which clear()
    // would not.
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(grouped);

    std::vector<std::uint8_t> removed(n, 0);
    std::vector<std::uint32_t> pending;
    for (std::size_t slot = 0; slot < 3 * n; ++slot)
        if (partner[slot] == kNoPartner && too_long(slot))
            pending.push_back(static_cast<std::uint32_t>(slot));
    std::size_t count = 0;
    while (!pending.empty()) {
        const std::size_t t = pending.back() / 3;
        pending.pop_back();
        // A triangle can be queued through several long edges; this counts it once.
        if (removed[t])
            continue;
        removed[t] = 1;
        ++count;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint32_t other = partner[3 * t + k];
            if (other == kNoPartner || other == kManyPartners)
                continue;
            partner[other] = kNoPartner;
            if (!removed[other / 3] && too_long(other))
                pending.push_back(other);
        }
    }
    if (count > 0) {
        // w never passes t, so the in-place copy overwrites no triangle still to be read.
        std::size_t w = 0;
        for (std::size_t t = 0; t < n; ++t)
            if (!removed[t])
                triangles[w++] = triangles[t];
        triangles.resize(w);
    }
    return count;
}

} // namespace tarvik
