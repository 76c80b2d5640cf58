#pragma once
// The in-memory types of tree detection: what the forestseg cores read (one
// record per point, a north-up canopy raster) and return (tree tops, a crown
// raster, per-point labels, crown outlines), and the output every
// tree-detection front hands to its callers.

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "canopy/tree_attributes.h"
#include "pointcloud/point.h"

namespace forestseg {

// One point of the cloud, in the cloud's order: index i is cloud point i.
struct PointInput {
    double x = 0.0; // cloud's local frame
    double y = 0.0;
    double z = 0.0; // height above ground; -1000000.0 where the DTM gave none
    std::uint8_t return_number = 1;
    std::uint8_t classification = 0;
    std::uint16_t intensity = 0;
};

// The points a core reads, in the cloud's order: a list of records of their
// own, or the cloud's points themselves where their z already is the height
// above ground, read as records without a copy of the cloud being made.
class PointInputs {
public:
    PointInputs() = default;
    PointInputs(const std::vector<PointInput>& list) : list_(list.data()), size_(list.size()) {}
    // `count` points from `heights`, whose z is the height above ground.
    PointInputs(const tarvik::Point* heights, std::size_t count) : cloud_(heights), size_(count) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    PointInput operator[](std::size_t i) const { return list_ ? list_[i] : record(cloud_[i]); }

    // The record of one point whose z is its height above ground.
    static PointInput record(const tarvik::Point& p)
    {
        PointInput in;
        in.x = p.x;
        in.y = p.y;
        in.z = p.z;
        in.return_number = p.return_number > 1 ? p.return_number : std::uint8_t{1};
        in.classification = p.classification;
        in.intensity = p.intensity;
        return in;
    }

    class iterator {
    public:
        iterator(const PointInputs* owner, std::size_t i) : owner_(owner), i_(i) {}
        PointInput operator*() const { return (*owner_)[i_]; }
        iterator& operator++()
        {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return i_ != other.i_; }
        bool operator==(const iterator& other) const { return i_ == other.i_; }

    private:
        const PointInputs* owner_;
        std::size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

private:
    const PointInput* list_ = nullptr;
    const tarvik::Point* cloud_ = nullptr;
    std::size_t size_ = 0;
};

// The canopy raster of the CHM-based cores. Row 0 is the northern row; the
// centre of cell (r, c) is (x_min + (c + 0.5) cs, y_max - (r + 0.5) cs).
// A cell is valid when its value is finite and differs from nodata.
struct Raster {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    double x_min = 0.0;
    double y_max = 0.0;
    double cell_size = 0.5;
    float nodata = -9999.0f;
    std::vector<float> values; // row-major, cols x rows

    bool valid(std::size_t index) const;
};

// Tree id per cell of a Raster, in its row order; 0 = no tree.
struct LabelRaster {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::vector<std::int32_t> labels;
};

struct TreeTop {
    std::uint32_t id = 0; // 1..n
    double x = 0.0;
    double y = 0.0;
    double height = 0.0;
    double crown_area = 0.0;     // m2
    double crown_diameter = 0.0; // m
};

using Polygon = std::vector<std::pair<double, double>>;

// What a core returns.
struct Result {
    std::vector<TreeTop> trees;
    LabelRaster crown_raster;
    std::vector<std::int32_t> point_labels; // tree id per PointInput, 0 = none
    // Crown outlines. The CHM-based cores index them by tree id (entry 0
    // empty); the AMS3D core lists them in tree order.
    std::vector<Polygon> crowns;
    std::string method;

    // Releases every member.
    void reset();
};

inline bool Raster::valid(std::size_t index) const
{
    if (index >= values.size()) return false;
    const float v = values[index];
    return std::isfinite(v) && v != nodata;
}

inline void Result::reset()
{
    std::vector<TreeTop>().swap(trees);
    crown_raster = LabelRaster{};
    std::vector<std::int32_t>().swap(point_labels);
    std::vector<Polygon>().swap(crowns);
    std::string().swap(method);
}

} // namespace forestseg

namespace tarvik {

// Progress of the tree-detection engines: (percent, message).
using SegmentationProgress = std::function<void(int, const std::string&)>;

using CrownPolygon = std::vector<std::pair<float, float>>;

// What every tree-detection front returns.
struct TreeDetectionOutput {
    std::vector<std::int32_t> labels;       // tree id per cloud point, 0 = no tree
    std::vector<std::int32_t> crown_raster; // tree id per CHM cell, CHM row order (rows from the south)
    std::vector<TarvikTreeAttribute> trees;
    std::vector<CrownPolygon> crowns;       // local frame, in the core's order; empty for watershed and region growing
};

} // namespace tarvik
