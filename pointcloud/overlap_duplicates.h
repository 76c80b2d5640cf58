#pragma once
// The rule by which points that two overlapping sources both deliver are kept
// once. Only points inside a rectangle where the extents of two sources
// overlap are looked at; there a point repeats one kept before when x, y and
// z agree to the thousandth of a local unit (with `scale` the local units per
// source unit) and GPS time, intensity, return number and number of returns
// are equal. The point met first stays, so callers meet the sources in input
// order. remove_overlap_duplicates (point_cloud.h) applies it to a resident
// vector; streaming callers meet the points one at a time.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

// One source's extent in the local frame; `present` false for a source that
// contributes nothing.
struct OverlapSourceExtent {
    float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
    bool present = false;
};

struct OverlapDuplicateKey {
    std::int64_t x = 0, y = 0, z = 0;
    double gps_time = 0.0;
    std::int32_t attributes = 0;
    bool operator==(const OverlapDuplicateKey& o) const;
};

struct OverlapDuplicateKeyHash {
    std::size_t operator()(const OverlapDuplicateKey& k) const;
};

// The keys of the points kept so far, of one set of points compared with
// each other (a tile, a loaded cloud).
using OverlapDuplicateKeys = std::unordered_set<OverlapDuplicateKey, OverlapDuplicateKeyHash>;

class OverlapDuplicateRule {
public:
    // `extents` indexed by the points' source_index.
    OverlapDuplicateRule(const std::vector<OverlapSourceExtent>& extents, double scale);

    // Whether two sources overlap at all; without, no point is ever a repeat.
    bool any() const { return any_; }
    // Whether a point of `source` at (x, y) lies where its source overlaps another.
    bool considered(std::uint64_t source, float x, float y) const;
    // True when the point is considered and its key is in `seen` already (a
    // repeat to drop); else remembers the key of a considered point in `seen`
    // and returns false.
    bool repeated(const Point& point, OverlapDuplicateKeys& seen) const;

private:
    std::vector<std::vector<OverlapSourceExtent>> overlaps_; // per source
    double factor_ = 1000.0;
    bool any_ = false;
};

} // namespace tarvik
