#include "canopy/segmentation_bridge.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <limits>
#include <utility>

#include "canopy/tree_ams3d.h"
#include "canopy/tree_dalponte2016.h"
#include "canopy/tree_falkowski2006.h"
#include "canopy/tree_silva2016.h"
#include "canopy/tree_yang2020.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

forestseg::Result run_silva_core(const forestseg::Raster& raster, const forestseg::PointInputs& points,
                                 const ForestSegParams& params, const SegmentationProgress& progress)
{
    return forestseg::segment_silva2016(raster, points, params, progress);
}

forestseg::Result run_dalponte_core(const forestseg::Raster& raster,
                                    const forestseg::PointInputs& points, const ForestSegParams& params,
                                    const SegmentationProgress&)
{
    return forestseg::segment_dalponte2016(raster, points, params);
}

forestseg::Result run_yang_core(const forestseg::Raster& raster, const forestseg::PointInputs& points,
                                const ForestSegParams& params, const SegmentationProgress&)
{
    return forestseg::segment_yang2020(raster, points, params);
}

forestseg::Result run_falkowski_core(const forestseg::Raster& raster,
                                     const forestseg::PointInputs& points, const ForestSegParams& params,
                                     const SegmentationProgress&)
{
    return forestseg::segment_falkowski2006(raster, points, params);
}

constexpr double kNoGroundHeight = -1000000.0;

} // namespace

const std::vector<ForestSegMethodInfo>& forestseg_methods()
{
    static const std::vector<ForestSegMethodInfo> methods = {
        {kForestSegSilva2016, "Silva et al. 2016", run_silva_core},
        {kForestSegDalponte2016, "Dalponte & Coomes 2016", run_dalponte_core},
        {kForestSegYang2020, "Yang et al. 2020", run_yang_core},
        {kForestSegFalkowski2006, "Falkowski et al. 2006", run_falkowski_core},
        {kForestSegAms3d, "Ferraz et al. 2016", ams3d_core},
    };
    return methods;
}

std::int32_t forestseg_method_for(std::int32_t tree_method)
{
    switch (tree_method) {
    case 2: return kForestSegDalponte2016;
    case 5: return kForestSegFalkowski2006;
    case 6: return kForestSegAms3d;
    case 7: return kForestSegYang2020;
    default: return kForestSegSilva2016;
    }
}

const char* forestseg_method_name(std::int32_t forestseg_method)
{
    for (const ForestSegMethodInfo& info : forestseg_methods())
        if (info.code == forestseg_method) return info.name;
    return "Unknown";
}

std::vector<forestseg::PointInput> forestseg_point_inputs(const std::vector<Point>& points, const DTMGrid& dtm,
                                                          bool heights_normalized,
                                                          const SegmentationProgress& progress)
{
    const std::uint64_t n = points.size();
    std::string memory_error;
    if (!check_allocation(n * sizeof(forestseg::PointInput), "the tree-detection point inputs", &memory_error))
        throw std::runtime_error(memory_error);
    std::vector<forestseg::PointInput> inputs(points.size());
    const int workers = worker_count();
    for_each_stretch(points.size(), fixed_stretch_count(points.size(), 65536, workers), workers,
                     [&](std::size_t, std::size_t from, std::size_t to) {
                         for (std::size_t i = from; i < to; ++i) {
                             const Point& p = points[i];
                             forestseg::PointInput& in = inputs[i];
                             in = forestseg::PointInputs::record(p);
                             if (!heights_normalized) {
                                 bool ok = false;
                                 const float ground = dtm.sample_bilinear(p.x, p.y, &ok);
                                 in.z = (ok && std::isfinite(ground))
                                            ? static_cast<double>(p.z) - static_cast<double>(ground)
                                            : kNoGroundHeight;
                             }
                         }
                     });
    if (progress && n > 0)
        progress(15, "Silva 2016: preparing point attributes (" + std::to_string(n) + "/" + std::to_string(n) + ")");
    return inputs;
}

forestseg::Raster forestseg_canopy_raster(const HeightGrid& chm)
{
    forestseg::Raster raster;
    if (chm.cols < 1 || chm.rows < 1 || chm.values.empty()) return raster;
    if (!(chm.cell_size > 0.0f) || !std::isfinite(chm.cell_size))
        throw std::invalid_argument("The CHM cell size must be a positive number.");
    const std::size_t cols = static_cast<std::size_t>(chm.cols);
    const std::size_t rows = static_cast<std::size_t>(chm.rows);
    std::string memory_error;
    if (!check_allocation(static_cast<std::uint64_t>(cols) * rows * sizeof(float), "the canopy raster",
                          &memory_error))
        throw std::runtime_error(memory_error);
    raster.cols = chm.cols;
    raster.rows = chm.rows;
    raster.x_min = chm.origin_x;
    raster.cell_size = chm.cell_size;
    raster.y_max = static_cast<double>(chm.rows) * static_cast<double>(chm.cell_size) + static_cast<double>(chm.origin_y);
    raster.values.assign(cols * rows, raster.nodata);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t source_row = rows - 1 - r;
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t source = source_row * cols + c;
            if (source >= chm.valid.size() || chm.valid[source] == 0 || source >= chm.values.size()) continue;
            const float v = chm.values[source];
            if (std::isfinite(v)) raster.values[r * cols + c] = v;
        }
    }
    return raster;
}

TreeDetectionOutput forestseg_convert_result(forestseg::Result&& result,
                                             const forestseg::PointInputs& inputs, const HeightGrid& chm)
{
    TreeDetectionOutput out;
    out.labels = std::move(result.point_labels);

    const std::size_t cols = static_cast<std::size_t>(std::max(0, chm.cols));
    const std::size_t rows = static_cast<std::size_t>(std::max(0, chm.rows));
    out.crown_raster.assign(cols * rows, 0);
    const forestseg::LabelRaster& crowns = result.crown_raster;
    if (crowns.cols == chm.cols && crowns.rows == chm.rows && crowns.labels.size() == cols * rows) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t north_row = rows - 1 - r;
            std::copy_n(crowns.labels.begin() + static_cast<std::ptrdiff_t>(north_row * cols), cols,
                        out.crown_raster.begin() + static_cast<std::ptrdiff_t>(r * cols));
        }
    }

    // Lowest labelled return of each tree: its crown base as far as the
    // segmentation alone can tell. Labels are tree ids; the lowest of each
    // is gathered per stretch of points and the stretches' minima taken in
    // turn (a minimum of finite values is the same in any order).
    std::uint32_t largest = 0;
    for (const forestseg::TreeTop& top : result.trees) largest = std::max(largest, top.id);
    const std::size_t slots = static_cast<std::size_t>(largest) + 1;
    constexpr double kNone = std::numeric_limits<double>::infinity();
    const std::size_t labelled = std::min(out.labels.size(), inputs.size());
    const int workers = worker_count();
    const std::size_t stretches = std::min<std::size_t>(
        fixed_stretch_count(labelled, 65536, workers),
        std::max<std::size_t>(1, labelled / std::max<std::size_t>(slots, 1)));
    std::vector<std::vector<double>> lowest_of(stretches);
    for_each_stretch(labelled, stretches, workers, [&](std::size_t k, std::size_t from, std::size_t to) {
        std::vector<double>& lowest = lowest_of[k];
        lowest.assign(slots, kNone);
        for (std::size_t j = from; j < to; ++j) {
            const std::int32_t label = out.labels[j];
            const double z = inputs[j].z;
            if (label <= 0 || static_cast<std::uint32_t>(label) > largest || !std::isfinite(z)) continue;
            double& low = lowest[static_cast<std::size_t>(label)];
            if (z < low) low = z;
        }
    });
    std::vector<double> lowest = std::move(lowest_of.front());
    for (std::size_t k = 1; k < lowest_of.size(); ++k)
        for (std::size_t t = 0; t < slots; ++t) lowest[t] = std::min(lowest[t], lowest_of[k][t]);

    out.trees.reserve(result.trees.size());
    for (const forestseg::TreeTop& top : result.trees) {
        TarvikTreeAttribute tree;
        tree.tree_id = top.id;
        tree.x = static_cast<float>(top.x);
        tree.y = static_cast<float>(top.y);
        tree.HMAX = top.height > 0.0 ? static_cast<float>(top.height) : 0.0f;
        tree.CPA = top.crown_area > 0.0 ? static_cast<float>(top.crown_area) : 0.0f;
        tree.crown_diameter = top.crown_diameter > 0.0 ? static_cast<float>(top.crown_diameter) : 0.0f;
        tree.CRAD = tree.crown_diameter * 0.5f;
        if (!(tree.CRAD > 0.0f) && tree.CPA > 0.0f) {
            tree.CRAD = std::sqrt(tree.CPA / 3.1415927f);
            tree.crown_diameter = 2.0f * tree.CRAD;
        }
        const double low = lowest[top.id];
        if (low != kNone && low > 0.0) tree.CBH = static_cast<float>(low);
        tree.crown_top_x = tree.x;
        tree.crown_top_y = tree.y;
        tree.top_height = tree.HMAX;
        out.trees.push_back(std::move(tree));
    }

    out.crowns.reserve(result.crowns.size());
    for (const forestseg::Polygon& polygon : result.crowns) {
        CrownPolygon converted;
        converted.reserve(polygon.size());
        for (const auto& [x, y] : polygon) converted.emplace_back(static_cast<float>(x), static_cast<float>(y));
        out.crowns.push_back(std::move(converted));
    }
    result.reset();
    return out;
}

TreeDetectionOutput run_forestseg(std::int32_t method, const std::vector<Point>& points, const HeightGrid& chm,
                                  const DTMGrid& dtm, bool heights_normalized, const ForestSegParams& params,
                                  std::string& error, SegmentationProgress progress)
{
    error.clear();
    TreeDetectionOutput out;
    try {
        // Heights above ground are read from the points as they are; other
        // points get records of their own, with the terrain taken off.
        std::vector<forestseg::PointInput> records;
        if (!heights_normalized)
            records = forestseg_point_inputs(points, dtm, false, progress);
        else if (progress && !points.empty())
            progress(15, "Silva 2016: preparing point attributes (" + std::to_string(points.size()) + "/" +
                             std::to_string(points.size()) + ")");
        const forestseg::PointInputs inputs =
            heights_normalized ? forestseg::PointInputs(points.data(), points.size()) : forestseg::PointInputs(records);
        if (progress) progress(16, "Silva 2016: preparing canopy raster");
        forestseg::Raster raster = forestseg_canopy_raster(chm);

        forestseg::Result result;
        for (const ForestSegMethodInfo& info : forestseg_methods()) {
            if (info.code != method || info.run == nullptr) continue;
            // Only the Silva 2016 core reports progress of its own.
            const SegmentationProgress core_progress = method == kForestSegSilva2016 ? progress : SegmentationProgress{};
            const forestseg::Raster no_raster{};
            result = info.run(method == kForestSegAms3d ? no_raster : raster, inputs, params, core_progress);
            break;
        }
        raster = forestseg::Raster{};

        const std::size_t checked = std::min(result.point_labels.size(), inputs.size());
        const int workers = worker_count();
        for_each_stretch(checked, fixed_stretch_count(checked, 65536, workers), workers,
                         [&](std::size_t, std::size_t from, std::size_t to) {
                             for (std::size_t i = from; i < to; ++i)
                                 if (inputs[i].z < 0.5 || excluded_tree_class(points[i].classification))
                                     result.point_labels[i] = 0;
                         });

        if (progress) progress(96, "Silva 2016: converting segmentation results");
        out = forestseg_convert_result(std::move(result), inputs, chm);
        if (out.labels.size() != points.size()) out.labels.resize(points.size(), 0);
    } catch (const std::exception& e) {
        error = e.what();
        out = TreeDetectionOutput{};
    } catch (...) {
        error = "Unknown ForestSeg reference-method exception.";
        out = TreeDetectionOutput{};
    }
    progress = nullptr;
    return out;
}

TreeDetectionOutput run_forestseg(std::int32_t method, const PointCloud& cloud, const HeightGrid& chm,
                                  const DTMGrid& dtm, bool heights_normalized, const ForestSegParams& params,
                                  std::string& error, SegmentationProgress progress)
{
    return run_forestseg(method, cloud.points, chm, dtm, heights_normalized, params, error, std::move(progress));
}

} // namespace tarvik
