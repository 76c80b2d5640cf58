/*
 * Sorts an array of records into quadtree nodes by swapping them in place, and lists each node as
 * a run of positions. Each step keeps one record per voxel at the front of its range, splits the
 * rest by one column bit and one row bit, and recurses into the parts. A finished run is not moved
 * again, so its position stays valid. The hash table is shared by the whole recursion, which works
 * because a node is done with it before its children start.
 */
#include "catalog/display_pyramid_tree.h"

#include <algorithm>
#include <utility>

namespace tarvik {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;

// Moves records whose bit is 0 before those whose bit is 1 (not stable);
// returns the first record with bit 1.
template <class Bit>
PyramidRecord* partition_by_bit(PyramidRecord* first, PyramidRecord* last, Bit bit) {
    // Throughout the loop, records before the moving first have bit 0 and those from last onwards
    // have bit 1; the unseen ones lie between.
    while (true) {
        while (first != last && bit(*first) == 0)
            ++first;
        if (first == last)
            return first;
        --last;
        while (first != last && bit(*last) != 0)
            --last;
        if (first == last)
            return first;
        std::swap(*first, *last);
        ++first;
    }
}

struct TreeBuilder {
    PyramidRecord* records;
    const PyramidGrid& grid;
    std::uint32_t leaf_level;
    std::vector<PyramidNodeRun>& runs;
    std::vector<std::uint64_t>& slots;

    void step(std::uint64_t first, std::uint64_t end, std::uint32_t k, std::uint64_t x, std::uint64_t y) {
        const std::uint64_t n = end - first;
        const PyramidNodeKey key = pyramid_node_key(k, x, y);
        // From the leaf level on, up to 40,000 records form a leaf. At the maximum level the node
        // takes whatever is left, which ends the recursion.
        if ((k >= leaf_level && n <= kPyramidLeafPoints) || k >= static_cast<std::uint32_t>(kPyramidMaxLevel)) {
            runs.push_back({key, first, static_cast<std::uint32_t>(n)});
            return;
        }

        // Keep the first record met in each voxel, at the front of the range.
        const std::uint64_t limit = std::min<std::uint64_t>(n, kPyramidNodeKeepLimit);
        // A power of two at least twice the number of keepable records, so at least half the slots
        // stay empty and probing ends. For 50,000 records it is 131,072.
        std::uint64_t table = 32;
        while (table < 2 * limit)
            table <<= 1;
        if (slots.size() < table)
            slots.resize(table);
        // The vector may be larger from an earlier node; only the part the mask can reach is
        // cleared.
        std::fill(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(table), 0);
        const std::uint64_t mask = table - 1;
        // One bit less at each deeper level, which halves the voxel's edge.
        const unsigned s = static_cast<unsigned>(kPyramidMaxLevel) - k;
        std::uint64_t kept = 0;
        for (std::uint64_t i = first; i < end && kept < limit; ++i) {
            const PyramidRecord& r = records[i];
            const std::uint64_t h = pyramid_voxel_hash(grid.quantize_x(r.x) >> s, grid.quantize_y(r.y) >> s,
                                                       grid.quantize_z(r.z) >> s);
            // Slots store hashes, with 0 for empty. Voxels whose hashes are equal count as one,
            // and the loser's record moves down a level.
            std::uint64_t slot = (h >> 17) & mask;
            while (slots[slot] != 0 && slots[slot] != h)
                slot = (slot + 1) & mask;
            if (slots[slot] == h)
                continue; // the voxel already has its point
            slots[slot] = h;
            // The record swapped back to i is either itself or one already passed over, so none
            // goes unexamined. Once the limit is reached, the remainder moves down untested.
            std::swap(records[i], records[first + kept]);
            ++kept;
        }
        runs.push_back({key, first, static_cast<std::uint32_t>(kept)});

        // The rest goes to the four children: column bit first, then row bit.
        const unsigned shift = 23 - k;
        const auto column_bit = [&](const PyramidRecord& r) { return (grid.quantize_x(r.x) >> shift) & 1u; };
        const auto row_bit = [&](const PyramidRecord& r) { return (grid.quantize_y(r.y) >> shift) & 1u; };
        PyramidRecord* const base = records;
        PyramidRecord* const rest = base + first + kept;
        PyramidRecord* const stop = base + end;
        PyramidRecord* const mid = partition_by_bit(rest, stop, column_bit);
        PyramidRecord* const low_mid = partition_by_bit(rest, mid, row_bit);
        PyramidRecord* const high_mid = partition_by_bit(mid, stop, row_bit);
        const std::pair<PyramidRecord*, PyramidRecord*> parts[4] = {
            {rest, low_mid}, {low_mid, mid}, {mid, high_mid}, {high_mid, stop}};
        // The high bit of c is the column and the low bit the row, so part 2 becomes child (2x +
        // 1, 2y). Empty parts make no node.
        for (unsigned c = 0; c < 4; ++c) {
            const auto [from, to] = parts[c];
            if (from == to)
                continue;
            step(static_cast<std::uint64_t>(from - base), static_cast<std::uint64_t>(to - base), k + 1,
                 2 * x + (c >> 1), 2 * y + (c & 1));
        }
    }
};

} // namespace

std::uint64_t pyramid_voxel_hash(std::uint64_t cx, std::uint64_t cy, std::uint64_t cz) {
    std::uint64_t h = (cz * kPrime3 + 0x216F99DDEB6A96FBull) ^ (cy * kPrime2 + 0x5D5927D39C3C1AB7ull) ^ (cx * kPrime1);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    // Frees 0 to mark an empty slot; hashes that differ only in this bit become equal.
    return h | 1;
}

void build_pyramid_node_tree(PyramidRecord* records, std::uint64_t count, const PyramidGrid& grid,
                             std::uint32_t leaf_level, std::vector<PyramidNodeRun>& runs,
                             PyramidTreeScratch& scratch) {
    // An empty bucket gets no run at all, not even for the root.
    if (count == 0)
        return;
    TreeBuilder builder{records, grid, leaf_level, runs, scratch.slots};
    builder.step(0, count, 0, 0, 0);
}

void build_pyramid_node_tree(std::vector<PyramidRecord>& records, const PyramidGrid& grid, std::uint32_t leaf_level,
                             std::vector<PyramidNodeRun>& runs) {
    PyramidTreeScratch scratch;
    build_pyramid_node_tree(records.data(), records.size(), grid, leaf_level, runs, scratch);
}

} // namespace tarvik
