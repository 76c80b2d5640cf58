#pragma once
// The predefined metric groups of a point set (heights, percentiles, shape,
// canopy density, L-moments, leaf-area density, height intervals, echo types,
// rumple, voxel structure, KDE height peaks and HOME). They read per-point
// attribute vectors, never points, so the same code serves a plot, a whole
// cloud and one grid cell.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvik {

using MetricAttributeMap = std::map<std::string, std::vector<double>>;
using MetricMap = std::map<std::string, double>;

struct MetricGroupSettings {
    bool basic = true;
    bool percentiles = true;
    bool percent_above = false;
    bool dispersion = true;
    bool canopy_density = false;
    bool l_moments = false;
    bool lad = false;
    bool height_intervals = true;
    bool echo = true;
    bool extended_echo = true;
    bool rumple = false;
    bool voxel_structure = false;
    bool kde = false;
    bool home = false;
    std::vector<double> percent_above_thresholds{2.0, 5.0};
    std::vector<double> height_breaks{0.0, 0.15, 2.0, 5.0, 10.0, 20.0, 30.0};
    std::int32_t canopy_density_layers = 10;
    double lad_bin = 1.0;
    double lad_k = 0.5;
    double rumple_resolution = 1.0;
    double voxel_size = 1.0;
    double kde_bandwidth = 0.0;
    std::int32_t kde_max_peaks = 5;
    // Units of the points' z and of their x and y in the unit the lengths
    // above are given in (3.28084 for a cloud in feet with metre settings):
    // thresholds, breaks, bins and the entropy's one-unit layers are applied
    // in the points' units while the metric names keep the given values.
    // Set where a record's lengths are turned into the cloud's units.
    double z_per_given = 1.0;
    double xy_per_given = 1.0;
};

// Rumple surfaces and voxel column arrays are sized from a point set's extent;
// above this many cells the group is left out instead of exhausting memory
// inside a parallel loop.
inline constexpr std::uint64_t kMaxStructureGridCells = 50'000'000;

void compute_standard_cloud_metrics(const MetricAttributeMap& attributes, const MetricGroupSettings& settings,
                                    const std::vector<std::int32_t>& percentiles, double area, MetricMap& metrics);

std::vector<double> attribute_values(const MetricAttributeMap& attributes, const std::string& name);
std::string metric_number_suffix(double value);
double height_entropy(const std::vector<double>& values, std::int32_t bins);

void compute_l_moments(std::vector<double> heights, MetricMap& metrics);
void compute_lad_metrics(const std::vector<double>& heights, const MetricGroupSettings& settings, MetricMap& metrics);
void compute_kde_peaks(const std::vector<double>& heights, const MetricGroupSettings& settings, MetricMap& metrics);
// Returns false (and writes nothing for the group concerned) when a grid
// would exceed kMaxStructureGridCells.
bool compute_canopy_structure_metrics(const MetricAttributeMap& attributes, const MetricGroupSettings& settings,
                                      bool rumple, bool voxel_structure, MetricMap& metrics);

} // namespace tarvik
