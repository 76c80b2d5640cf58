// The stage chain of one buffered tile on a worker of CatalogParallelStages:
// read the tile from every source, run the nodes that have a per-tile stage in
// workflow order, keep each stage's result in the tile's stage cache files or
// in the object's in-memory results, and report one summary line.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "pointcloud/grid_lattice.h"
#include "runtime/cancelled.h"
#include "canopy/tree_analysis.h"
#include "catalog/parallel_stages.h"
#include "catalog/stage_files.h"
#include "catalog/tile_kernels.h"
#include "catalog/tile_trees.h"
#include "metrics/geometric_classification.h"
#include "metrics/grid_metrics_output.h"
#include "metrics/point_density_homogenization.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_cache.h"
#include "metrics/voxel_csv.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/point_cloud.h"
#include "runtime/number_text.h"
#include "workflow/shared_engine_state.h"
#include "workflow/shared_terrain_engine.h"
#include "pointcloud/source_scales.h"

namespace tarvik {

using Clock = std::chrono::steady_clock;

class TileStageRun {
public:
    TileStageRun(CatalogParallelStages& owner, const CatalogParallelTile& tile,
                 const std::vector<SpatialLasReader>& readers, std::uint64_t index)
        : o_(owner), cfg_(owner.config_), tile_(tile), readers_(readers), index_(index),
          self_(std::this_thread::get_id())
    {
    }

    bool run();

private:
    bool runEngineStages(Clock::time_point start);
    using Progress = std::function<void(int, const std::string&)>;

    std::string tileText() const { return "Tile " + std::to_string(tile_.id); }
    std::size_t n() const { return points_.size(); }
    template <typename V>
    bool perPoint(const V& v) const { return v.size() == points_.size(); }

    void stopCheck() const
    {
        // Only the tile's own thread may throw; an engine's helper threads
        // must never carry the stop out of their parallel region.
        if (std::this_thread::get_id() == self_)
            o_.stopCheck();
    }
    void setProgress(std::int32_t value) { o_.tileProgress_[index_].store(value); }
    void proposeProgress(int percent)
    {
        const double p = std::clamp(percent, 0, 100) / 100.0;
        const auto value =
            static_cast<std::int32_t>(50 + std::trunc(950.0 * (p + doneStages_) / std::max(1, stageCount_)));
        std::atomic<std::int32_t>& slot = o_.tileProgress_[index_];
        std::int32_t current = slot.load();
        while (value > current && !slot.compare_exchange_weak(current, value)) {
        }
    }
    Progress progress()
    {
        return [this](int percent, const std::string&) {
            stopCheck();
            proposeProgress(percent);
        };
    }
    std::filesystem::path stageFile(const std::string& key, const char* stage) const
    {
        return catalog_stage_file(tile_.cacheFolder, key, stage);
    }
    // A failed engine call while a stop is pending is the stop, not a failure.
    bool fail(const std::string& line)
    {
        stopCheck();
        o_.pushLog(line);
        return false;
    }
    SharedTerrainSettings terrainSettings() const
    {
        // Every raster of the tiles lies on whole cells of world coordinates.
        const GridAnchor anchor = world_grid_anchor(cfg_.loadTransform);
        SharedTerrainSettings s;
        s.dtm_params = cfg_.dtmParams;
        s.dtm_params.align_origin_x = anchor.x;
        s.dtm_params.align_origin_y = anchor.y;
        s.anchor_x = anchor.x;
        s.anchor_y = anchor.y;
        return s;
    }
    // The terrain nodes poll the stop inside their engines and never unwind
    // from them: a node the stop ended answers false, and the stop check of
    // fail() ends the tile here, on the tile's own thread.
    bool runTerrain(const WorkflowNode& node, const std::string& what)
    {
        std::string error;
        const auto percent = [this](int value, const std::string&) { proposeProgress(value); };
        const GroundStopQuery stop = [this] { return o_.stopRequested_.load(); };
        if (run_shared_terrain_node(node, points_, state_, terrainSettings(), error, percent, stop))
            return true;
        return fail(tileText() + " | parallel " + what + " failed (" + error + ")");
    }

    bool runStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool noiseStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool groundStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool dtmStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool normalizationStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool chmStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool gridMetricsStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool treeDetectionStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool homogenizeStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool classificationStage(const WorkflowNode& node, const std::string& key, bool& cached);
    bool voxelStage(const WorkflowNode& node, const std::string& key, bool& cached);
    void plotPoints(const std::string& key);
    void groundStatistics();
    void treeMetricsStep(const WorkflowNode* node);
    void treeProducts();

    CatalogParallelStages& o_;
    const CatalogParallelStages::Config& cfg_;
    const CatalogParallelTile& tile_;
    const std::vector<SpatialLasReader>& readers_;
    std::uint64_t index_;
    std::thread::id self_;

    std::vector<Point> points_;
    SharedEngineState state_;
    std::vector<float> zAsRead_;
    std::vector<std::uint32_t> treeLabels_;
    std::filesystem::path treePointsPath_;
    std::int32_t doneStages_ = 0;
    std::int32_t stageCount_ = 0;
    std::vector<std::string> nodeLog_;
};

namespace {

std::string node_label(const WorkflowNode& node)
{
    return node.name.empty() ? std::string(workflow_task_display_name(node.type)) : node.name;
}

std::string seconds_text(Clock::time_point since)
{
    return format_fixed(std::chrono::duration<double>(Clock::now() - since).count(), 1);
}

double seconds_since(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool chm_empty(const HeightGrid& chm) { return chm.cols < 1 || chm.rows < 1 || chm.values.empty(); }

// Keeps, in order, the entries at the kept indices; a vector that does not
// hold one entry per point of the unthinned tile is left alone.
template <typename V>
void apply_keep(V& v, std::size_t old_count, const std::vector<std::uint64_t>& keep)
{
    if (v.size() != old_count)
        return;
    V kept;
    kept.reserve(keep.size());
    for (std::uint64_t k : keep)
        if (k < v.size())
            kept.push_back(v[k]);
    v = std::move(kept);
}

float positive_zero(float v) { return v == 0.0f ? 0.0f : v; }

} // namespace

bool CatalogParallelStages::runTile(const CatalogParallelTile& tile, const std::vector<SpatialLasReader>& readers,
                                    std::uint64_t index)
{
    TileStageRun run(*this, tile, readers, index);
    return run.run();
}

bool TileStageRun::run()
{
    const auto start = Clock::now();
    if (cfg_.engineStages)
        return runEngineStages(start);
    const std::size_t sources = readers_.size();
    for (std::size_t s = 0; s < sources; ++s) {
        setProgress(static_cast<std::int32_t>(50 * s / std::max<std::size_t>(1, sources)));
        std::vector<Point> part;
        std::string error;
        if (!readers_[s].read_rect_replace(tile_.request, part, error)) {
            o_.pushLog(tileText() + " | parallel read failed (" + error + "); the tile loop reads it.");
            return false;
        }
        for (Point& p : part)
            p.source_index = static_cast<std::uint32_t>(s);
        points_.insert(points_.end(), part.begin(), part.end());
    }
    setProgress(50);
    remove_overlap_duplicates(points_, sources, 1.0, nullptr);

    std::uint64_t core = 0;
    for (const Point& p : points_)
        core += (tile_.coreMinX <= p.x && p.x < tile_.coreMaxX && tile_.coreMinY <= p.y && p.y < tile_.coreMaxY) ? 1
                                                                                                                : 0;
    if (core < 50)
        return true;

    std::error_code ec;
    std::filesystem::create_directories(tile_.cacheFolder, ec);
    if (cfg_.inputNormalized) {
        state_.normalized = true;
        state_.hag_valid.resize(n());
        for (std::size_t i = 0; i < n(); ++i)
            state_.hag_valid[i] = std::isfinite(points_[i].z) ? 1 : 0;
    }
    zAsRead_.resize(n());
    for (std::size_t i = 0; i < n(); ++i)
        zAsRead_[i] = points_[i].z;
    setProgress(50);

    for (const WorkflowNode& node : cfg_.nodes) {
        const bool grid = cfg_.gridNodes.count(static_cast<std::int32_t>(node.id)) != 0;
        const std::int32_t kind = catalog_node_parallel_kind(node.type, grid);
        if (kind == 2)
            break;
        if (kind == 0)
            ++stageCount_;
    }

    bool unsupported = false;
    for (const WorkflowNode& node : cfg_.nodes) {
        stopCheck();
        const auto id = static_cast<std::int32_t>(node.id);
        const std::int32_t kind = catalog_node_parallel_kind(node.type, cfg_.gridNodes.count(id) != 0);
        if (kind == 2) {
            unsupported = true;
            break;
        }
        if (node.type == WorkflowTaskType::TreeMetrics)
            treeMetricsStep(&node);
        if (kind == 1)
            continue;
        const auto stage_start = Clock::now();
        const std::string key = catalog_stage_key(tile_.nodeKeys, tile_.signature, id);
        bool cached = false;
        if (!runStage(node, key, cached))
            return false;
        if (node.type == WorkflowTaskType::GroundFiltering && perPoint(state_.ground_mask))
            groundStatistics();
        const double seconds = seconds_since(stage_start);
        {
            std::lock_guard<std::mutex> lock(o_.mutex_);
            o_.completedStages_.insert({tile_.id, id});
            o_.nodeSeconds_[id] += seconds;
        }
        ++doneStages_;
        setProgress(static_cast<std::int32_t>(50 + std::trunc(950.0 * doneStages_ / std::max(1, stageCount_))));
        nodeLog_.push_back(node_label(node) + " " + format_fixed(seconds, 1) + " s" + (cached ? " (cached)" : ""));
    }
    if (!unsupported)
        treeProducts();

    std::string joined;
    for (std::size_t i = 0; i < nodeLog_.size(); ++i)
        joined += (i ? ", " : "") + nodeLog_[i];
    o_.pushLog(tileText() + " | parallel stages | " + joined + " | " + seconds_text(start) + " s");
    return true;
}

// The run engine's chain: it reads the tile and computes its stages; each
// stage that ends is recorded as the node of its type would be.
bool TileStageRun::runEngineStages(Clock::time_point start)
{
    stageCount_ = std::max(1, cfg_.engineStageCount);
    setProgress(0);
    CatalogEngineStageHooks hooks;
    hooks.stopCheck = [this] { stopCheck(); };
    hooks.reserveBytes = [this](std::uint64_t bytes) { return o_.reserveBytes(bytes); };
    hooks.stopRequested = [this] { return o_.stopRequested_.load(); };
    hooks.stageProgress = [this](WorkflowTaskType, int percent) {
        // The stage count done is the tile thread's; an engine's helper
        // threads leave the share to its next report there.
        if (std::this_thread::get_id() == self_)
            proposeProgress(percent);
    };
    hooks.stageDone = [this](WorkflowTaskType type, double seconds, bool cached) {
        const WorkflowNode* node = nullptr;
        for (const WorkflowNode& candidate : cfg_.nodes) {
            const bool same = candidate.type == type || (is_dtm_task(type) && is_dtm_task(candidate.type)) ||
                              (is_chm_task(type) && is_chm_task(candidate.type));
            if (same) {
                node = &candidate;
                break;
            }
        }
        if (node) {
            const auto id = static_cast<std::int32_t>(node->id);
            std::lock_guard<std::mutex> lock(o_.mutex_);
            o_.completedStages_.insert({tile_.id, id});
            o_.nodeSeconds_[id] += seconds;
        }
        ++doneStages_;
        setProgress(static_cast<std::int32_t>(50 + std::trunc(950.0 * doneStages_ / stageCount_)));
        const std::string name = node ? node_label(*node) : std::string(workflow_task_display_name(type));
        nodeLog_.push_back(name + " " + format_fixed(seconds, 1) + " s" + (cached ? " (cached)" : ""));
    };
    std::string failure;
    if (!cfg_.engineStages(tile_, hooks, failure)) {
        stopCheck();
        o_.pushLog(failure);
        return false;
    }
    if (nodeLog_.empty())
        return true;
    std::string joined;
    for (std::size_t i = 0; i < nodeLog_.size(); ++i)
        joined += (i ? ", " : "") + nodeLog_[i];
    o_.pushLog(tileText() + " | parallel stages | " + joined + " | " + seconds_text(start) + " s");
    return true;
}

bool TileStageRun::runStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    switch (static_cast<std::int32_t>(node.type)) {
    case 1: return noiseStage(node, key, cached);
    case 2: return groundStage(node, key, cached);
    case 3:
    case 13: return dtmStage(node, key, cached);
    case 4:
    case 14: return normalizationStage(node, key, cached);
    case 7: return gridMetricsStage(node, key, cached);
    case 8:
    case 15: return chmStage(node, key, cached);
    case 9: return treeDetectionStage(node, key, cached);
    case 92: return homogenizeStage(node, key, cached);
    case 94: return classificationStage(node, key, cached);
    case 95: return voxelStage(node, key, cached);
    default: return true;
    }
}

bool TileStageRun::noiseStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const NoiseFilterParams& p = node.noise;
    if (!p.use_spatial && !p.use_min_z && !p.use_max_z)
        return true;
    const auto file = stageFile(key, kStageNoiseFlags);
    std::vector<std::uint8_t> flags;
    if (cfg_.reuseCachedStages && read_stage_bytes(file, flags, n())) {
        cached = true;
    } else {
        flags = compute_noise_flags(points_, p, [this] { stopCheck(); });
        write_stage_bytes(file, flags);
    }
    const auto noise_class = static_cast<std::uint8_t>(p.noise_class);
    ClassCounts counts{};
    for (std::size_t i = 0; i < n(); ++i) {
        if (i < flags.size() && flags[i] == 1)
            points_[i].classification = noise_class;
        if (tile_.inCore(points_[i].x, points_[i].y))
            ++counts[points_[i].classification];
    }
    std::lock_guard<std::mutex> lock(o_.mutex_);
    o_.tileResults_[tile_.id].noiseClassCounts[static_cast<std::int32_t>(node.id)] = counts;
    return true;
}

bool TileStageRun::groundStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const auto file = stageFile(key, kStageGround);
    std::vector<std::uint8_t> mask;
    if (cfg_.reuseCachedStages && read_stage_bytes(file, mask, n())) {
        cached = true;
        state_.ground_mask = std::move(mask);
        state_.normalized = false;
        state_.hag_valid.clear();
        state_.terrain.reset();
        return true;
    }
    if (!runTerrain(node, "ground filtering"))
        return false;
    write_stage_bytes(file, state_.ground_mask);
    return true;
}

bool TileStageRun::dtmStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const auto file = stageFile(key, kStageDtm);
    DTMGrid dtm;
    if (cfg_.reuseCachedStages && read_stage_grid(file, dtm)) {
        cached = true;
        state_.dtm = std::move(dtm);
        return true;
    }
    if (!runTerrain(node, "DTM"))
        return false;
    write_stage_grid(file, state_.dtm);
    return true;
}

bool TileStageRun::normalizationStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const auto z_file = stageFile(key, kStageNormalizedZ);
    const auto valid_file = stageFile(key, kStageNormalizationValid);
    std::vector<float> heights;
    std::vector<std::uint8_t> valid;
    if (cfg_.reuseCachedStages && read_stage_floats(z_file, heights, n()) &&
        read_stage_bytes(valid_file, valid, n())) {
        cached = true;
        // Later terrain stages work from the elevations, as after a computed
        // normalisation.
        if (!perPoint(state_.elevations)) {
            state_.elevations.resize(n());
            for (std::size_t i = 0; i < n(); ++i)
                state_.elevations[i] = points_[i].z;
        }
        for (std::size_t i = 0; i < n(); ++i)
            points_[i].z = heights[i];
        state_.hag_valid = std::move(valid);
        state_.normalized = true;
    } else {
        if (!runTerrain(node, "height normalization"))
            return false;
        heights.resize(n());
        for (std::size_t i = 0; i < n(); ++i)
            heights[i] = points_[i].z;
        write_stage_floats(z_file, heights);
        write_stage_bytes(valid_file, state_.hag_valid);
    }
    if (!cfg_.plotRects.empty() && state_.normalized)
        plotPoints(key);
    return true;
}

void TileStageRun::plotPoints(const std::string& key)
{
    const bool all_valid = !perPoint(state_.hag_valid);
    const bool has_mask = perPoint(state_.ground_mask);
    std::vector<Point> plot;
    for (std::size_t i = 0; i < n(); ++i) {
        if (!all_valid && state_.hag_valid[i] != 1)
            continue;
        const Point& p = points_[i];
        if (!tile_.inCore(p.x, p.y))
            continue;
        const bool inside = std::any_of(cfg_.plotRects.begin(), cfg_.plotRects.end(), [&](const auto& r) {
            return r[0] <= p.x && p.x <= r[2] && r[1] <= p.y && p.y <= r[3];
        });
        if (!inside)
            continue;
        Point copy = p;
        if (has_mask) {
            if (state_.ground_mask[i] == 1)
                copy.classification = 2;
            else if (copy.classification == 2)
                copy.classification = 1;
        }
        plot.push_back(copy);
    }
    const bool granted = o_.reserveBytes(static_cast<std::uint64_t>(plot.size()) * sizeof(Point));
    if (!granted)
        write_stage_points(stageFile(key, kStagePlotPoints), plot);
    std::lock_guard<std::mutex> lock(o_.mutex_);
    TileStageResults& r = o_.tileResults_[tile_.id];
    if (granted)
        r.plotPoints = std::move(plot);
    r.plotPointsInMemory = granted;
    r.plotPointsOnDisk = !granted;
}

bool TileStageRun::chmStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const auto file = stageFile(key, kStageChm);
    HeightGrid chm;
    if (cfg_.reuseCachedStages && read_stage_grid(file, chm)) {
        cached = true;
        state_.chm = std::move(chm);
        return true;
    }
    if (!runTerrain(node, "CHM"))
        return false;
    write_stage_grid(file, state_.chm);
    return true;
}

bool TileStageRun::gridMetricsStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const CatalogGridNodeSetup& setup = cfg_.gridNodes.at(static_cast<std::int32_t>(node.id));
    const auto csv = grid_metrics_tile_csv(setup.tileFolder, tile_.id);
    const auto marker = grid_metrics_done_marker(tile_.cacheFolder, key);
    if (cfg_.reuseCachedStages && grid_metrics_stage_cached(marker, csv)) {
        cached = true;
        return true;
    }
    GridMetricsParams params = setup.params;
    params.use_height_above_ground = state_.normalized;
    const GridAnchor anchor = world_grid_anchor(cfg_.loadTransform);
    params.align_origin_x = anchor.x;
    params.align_origin_y = anchor.y;
    std::vector<std::uint64_t> valid_bits;
    const std::vector<std::uint64_t>* valid_mask = nullptr;
    const std::vector<float>* original_z = nullptr;
    if (state_.normalized) {
        if (perPoint(state_.hag_valid)) {
            valid_bits.assign((n() + 63) / 64, 0);
            for (std::size_t i = 0; i < n(); ++i)
                if (state_.hag_valid[i] == 1)
                    valid_bits[i / 64] |= std::uint64_t{1} << (i % 64);
            valid_mask = &valid_bits;
        }
        if (perPoint(zAsRead_))
            original_z = &zAsRead_;
    }
    std::vector<std::string> messages;
    GridMetricsResult result =
        compute_grid_metrics(points_, params, state_.dtm.usable() ? &state_.dtm : nullptr, setup.metrics, messages,
                             progress(), valid_mask, original_z, state_.normalized, &cfg_.loadTransform);
    // Cells whose centre lies outside the core go to the neighbour, except
    // beyond the outer edge of the plan, which no neighbour covers.
    const bool west_open = tile_.col == 0;
    const bool east_open = tile_.col == cfg_.planCols - 1;
    const bool south_open = tile_.row == 0;
    const bool north_open = tile_.row == cfg_.planRows - 1;
    std::erase_if(result.cells, [&](const GridMetricsCell& c) {
        return (!west_open && c.center_x < tile_.coreMinX) || (!east_open && c.center_x >= tile_.coreMaxX) ||
               (!south_open && c.center_y < tile_.coreMinY) || (!north_open && c.center_y >= tile_.coreMaxY);
    });
    if (!result.cells.empty()) {
        std::string error;
        std::filesystem::create_directories(csv.parent_path());
        const GridMetricsResult world =
            to_world_grid_metrics(result, cfg_.worldOffsetX, cfg_.worldOffsetY, cfg_.worldScale);
        if (!write_grid_metrics_csv(world, csv, error))
            return fail(tileText() + " | parallel Grid Metrics could not be written (" + error + ")");
        write_grid_metrics_done_marker(marker, key);
        return true;
    }
    if (!messages.empty())
        return fail(tileText() + " | parallel Grid Metrics failed (" + messages.front() + ")");
    return true;
}

bool TileStageRun::treeDetectionStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const auto labels_file = stageFile(key, kStageTreeLabels);
    std::vector<std::uint32_t> labels;
    if (cfg_.reuseCachedStages && read_stage_floats(labels_file, labels, n())) {
        cached = true;
        treeLabels_ = std::move(labels);
        treePointsPath_ = stageFile(key, kStageTreePoints);
        return true;
    }
    const std::int32_t method = tile_tree_method(node.method);
    if (tile_tree_method_needs_chm(method) && chm_empty(state_.chm))
        return fail(tileText() + " | parallel tree detection needs a CHM; the tile loop runs it.");
    const bool normalized = state_.normalized;
    if (normalized && !perPoint(state_.hag_valid))
        return false;

    // Points without a valid height must never seed or join a tree.
    std::vector<Point> masked;
    const std::vector<Point>* input = &points_;
    const auto invalid = [](std::uint8_t v) { return v != 1; };
    if (normalized && std::any_of(state_.hag_valid.begin(), state_.hag_valid.end(), invalid)) {
        masked = points_;
        for (std::size_t i = 0; i < n(); ++i)
            if (state_.hag_valid[i] != 1)
                masked[i].z = -1'000'000.0f;
        input = &masked;
    }
    std::string error;
    labels = detect_tile_tree_labels(method, *input, state_.chm, state_.dtm, normalized, node.tree_detection,
                                     progress(), error);
    if (!error.empty())
        return fail(tileText() + " | parallel tree detection failed (" + error + ")");
    if (normalized)
        for (std::size_t i = 0; i < labels.size() && i < state_.hag_valid.size(); ++i)
            if (state_.hag_valid[i] != 1)
                labels[i] = 0;
    if (labels.size() != n())
        return fail(tileText() + " | parallel tree detection returned " + std::to_string(labels.size()) +
                    " labels for " + std::to_string(n()) + " points; the tile loop runs it.");
    treeLabels_ = std::move(labels);
    write_stage_floats(labels_file, treeLabels_);
    treePointsPath_ = stageFile(key, kStageTreePoints);
    return true;
}

bool TileStageRun::homogenizeStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const double c = node.resolution > 0.0 ? node.resolution : kDefaultHomogenizeCellSize;
    const double d = node.threshold > 0.0 ? node.threshold : kDefaultHomogenizeDensity;
    const auto keep_file = stageFile(key, kStageHomogenizeKeep);
    const auto before_file = stageFile(key, kStageDensityBefore);
    const auto after_file = stageFile(key, kStageDensityAfter);
    std::vector<std::uint64_t> keep;
    DTMGrid before, after;
    if (cfg_.reuseCachedStages && read_stage_u64(keep_file, keep) && read_stage_grid(before_file, before) &&
        read_stage_grid(after_file, after)) {
        cached = true;
    } else {
        keep.clear();
        before = point_density_grid(points_, c, tile_.coreMinX, tile_.coreMinY, tile_.coreMaxX, tile_.coreMaxY,
                                     world_grid_anchor(cfg_.loadTransform).x,
                                     world_grid_anchor(cfg_.loadTransform).y);
        keep = homogenize_point_density(points_, c, d, kDefaultHomogenizeSeed);
    }
    const std::size_t old_count = n();
    apply_keep(state_.ground_mask, old_count, keep);
    apply_keep(treeLabels_, old_count, keep);
    apply_keep(zAsRead_, old_count, keep);
    apply_keep(state_.hag_valid, old_count, keep);
    apply_keep(state_.elevations, old_count, keep);
    apply_keep(points_, old_count, keep);
    state_.terrain.reset();
    if (!cached) {
        after = point_density_grid(points_, c, tile_.coreMinX, tile_.coreMinY, tile_.coreMaxX, tile_.coreMaxY,
                                     world_grid_anchor(cfg_.loadTransform).x,
                                     world_grid_anchor(cfg_.loadTransform).y);
        write_stage_grid(before_file, before);
        write_stage_grid(after_file, after);
        write_stage_u64(keep_file, keep);
    }
    return true;
}

bool TileStageRun::classificationStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    std::vector<Point> copy = points_;
    if (perPoint(treeLabels_))
        for (std::size_t i = 0; i < n(); ++i)
            copy[i].tree_id = treeLabels_[i];
    if (state_.normalized && perPoint(zAsRead_))
        for (std::size_t i = 0; i < n(); ++i)
            copy[i].z = zAsRead_[i];
    if (perPoint(state_.ground_mask))
        for (std::size_t i = 0; i < n(); ++i)
            if (state_.ground_mask[i] == 1)
                copy[i].classification = 2;
    const auto file = stageFile(key, kStageGeometryClasses);
    std::vector<std::uint8_t> classes;
    if (cfg_.reuseCachedStages && read_stage_bytes(file, classes, n())) {
        cached = true;
    } else {
        classes = classify_geometry(copy, state_.dtm, cfg_.loadTransform,
                                    parse_geometry_classification_settings(node.node_settings), progress());
        write_stage_bytes(file, classes);
    }
    for (std::size_t i = 0; i < std::min(n(), classes.size()); ++i)
        points_[i].classification = classes[i];
    std::vector<ClassifiedCorePoint> records;
    ClassCounts counts{};
    for (std::size_t i = 0; i < std::min(copy.size(), classes.size()); ++i) {
        const Point& p = copy[i];
        if (!tile_.inCore(p.x, p.y))
            continue;
        records.push_back({positive_zero(p.x), positive_zero(p.y), positive_zero(p.z), p.source_index, classes[i]});
        ++counts[classes[i]];
    }
    const bool granted = o_.reserveBytes(static_cast<std::uint64_t>(records.size()) * sizeof(ClassifiedCorePoint));
    if (granted) {
        std::lock_guard<std::mutex> lock(o_.mutex_);
        TileStageResults& r = o_.tileResults_[tile_.id];
        r.classificationClassCounts[static_cast<std::int32_t>(node.id)] = counts;
        r.classifiedCorePoints[static_cast<std::int32_t>(node.id)] = std::move(records);
    }
    return true;
}

bool TileStageRun::voxelStage(const WorkflowNode& node, const std::string& key, bool& cached)
{
    const auto file = stageFile(key, kStageVoxelAccumulators);
    std::filesystem::path csv;
    const auto folder = cfg_.voxelCsvFolders.find(static_cast<std::int32_t>(node.id));
    if (folder != cfg_.voxelCsvFolders.end())
        csv = voxel_metrics_tile_csv(folder->second, tile_.id);
    if (cfg_.reuseCachedStages && check_voxel_accumulator_cache(file) &&
        (csv.empty() || std::filesystem::exists(csv))) {
        cached = true;
        return true;
    }
    const bool labels = perPoint(treeLabels_);
    const bool heights = state_.normalized && perPoint(zAsRead_);
    const bool mask = perPoint(state_.ground_mask);
    std::vector<Point> core;
    for (std::size_t i = 0; i < n(); ++i) {
        if (!tile_.inCore(points_[i].x, points_[i].y))
            continue;
        Point p = points_[i];
        if (labels)
            p.tree_id = treeLabels_[i];
        if (heights)
            p.z = zAsRead_[i];
        if (mask && state_.ground_mask[i] == 1)
            p.classification = 2;
        core.push_back(p);
    }
    VoxelMetricSettings settings = parse_voxel_metric_settings(node.node_settings);
    settings.source_scale_z = source_coordinate_scales(cfg_.sourcePaths).z;
    const VoxelAccumulatorMap map = compute_voxel_metrics(core, cfg_.loadTransform, settings, progress(),
                                                          state_.dtm.usable() ? &state_.dtm : nullptr);
    std::string error;
    if (!write_voxel_accumulator_cache(file, map, error))
        return fail(tileText() + " | parallel Voxel Metrics could not be cached (" + error + ")");
    if (!csv.empty()) {
        // A table that could not be written would be missing from the merged
        // product although the stage counts as done: the tile loop redoes it.
        try {
            std::filesystem::create_directories(csv.parent_path());
            write_voxel_metrics_csv(csv, map, settings);
        } catch (const CatalogParallelStages::Stopped&) {
            throw;
        } catch (const std::exception& e) {
            return fail(tileText() + " | parallel Voxel Metrics could not be written (" + e.what() + ")");
        }
    }
    return true;
}

void TileStageRun::groundStatistics()
{
    const bool elevations = perPoint(state_.elevations);
    std::uint64_t core = 0;
    std::vector<float> ground;
    for (std::size_t i = 0; i < n(); ++i) {
        if (!tile_.inCore(points_[i].x, points_[i].y))
            continue;
        ++core;
        if (state_.ground_mask[i] == 1)
            ground.push_back(elevations ? state_.elevations[i] : points_[i].z);
    }
    const std::uint64_t g = ground.size();
    o_.groundCorePoints_.fetch_add(g);
    o_.corePoints_.fetch_add(core);
    const std::uint64_t tiles = std::max<std::uint64_t>(1, cfg_.tiles.size());
    const std::uint64_t quota = std::max<std::uint64_t>(200, 100'000 / tiles);
    const std::uint64_t step = std::max<std::uint64_t>(1, g / quota);
    const double scale = std::max(cfg_.loadTransform.scale, 1e-15);
    std::vector<float> sample;
    for (std::uint64_t k = 0; k < g; k += step)
        sample.push_back(static_cast<float>(ground[k] / scale - cfg_.loadTransform.shift_z));
    std::lock_guard<std::mutex> lock(o_.mutex_);
    o_.groundHeightSample_.insert(o_.groundHeightSample_.end(), sample.begin(), sample.end());
}

void TileStageRun::treeMetricsStep(const WorkflowNode* node)
{
    if (treeLabels_.empty() || !perPoint(treeLabels_))
        return;
    const auto start = Clock::now();
    TreeAnalysisParams params = node ? node->tree_analysis : TreeAnalysisParams{};
    params.restrict_alpha_to_core = true;
    params.core_min_x = tile_.coreMinX;
    params.core_min_y = tile_.coreMinY;
    params.core_max_x = tile_.coreMaxX;
    params.core_max_y = tile_.coreMaxY;
    std::vector<TarvikTreeAttribute> trees;
    try {
        trees = analyze_segmented_trees(points_, treeLabels_, state_.dtm, state_.normalized, params, {},
                                        [this] { return o_.stopRequested_.load(); });
    } catch (const forestseg::Cancelled&) {
        throw CatalogParallelStages::Stopped();
    }
    // A tile measures only the trees standing in its core; a neighbour
    // measures those of its buffer, so no tree is listed twice.
    std::erase_if(trees, [&](const TarvikTreeAttribute& t) {
        return t.tree_id == 0 || !tree_was_measured(t) || !tile_.inCore(t.x, t.y);
    });
    std::uint64_t bytes = trees.size() * sizeof(TarvikTreeAttribute);
    for (const TarvikTreeAttribute& t : trees)
        bytes += t.crown_surface.size() * sizeof(t.crown_surface[0]);
    if (o_.reserveBytes(bytes)) {
        std::lock_guard<std::mutex> lock(o_.mutex_);
        o_.treeMetrics_[tile_.id] = std::move(trees);
        if (node)
            o_.completedStages_.insert({tile_.id, static_cast<std::int32_t>(node->id)});
    }
    nodeLog_.push_back(std::string(node ? "Individual-tree metrics" : "Tree list") + " " + seconds_text(start) + " s");
}

void TileStageRun::treeProducts()
{
    if (treeLabels_.empty() || !perPoint(treeLabels_))
        return;
    const bool metrics_node = std::any_of(cfg_.nodes.begin(), cfg_.nodes.end(), [](const WorkflowNode& node) {
        return node.type == WorkflowTaskType::TreeMetrics;
    });
    if (!metrics_node)
        treeMetricsStep(nullptr);

    std::unordered_map<std::uint32_t, std::vector<BoundaryPoint>> groups;
    for (std::size_t i = 0; i < n(); ++i)
        if (treeLabels_[i] != 0)
            groups[treeLabels_[i]].push_back({points_[i].x, points_[i].y});
    std::unordered_map<std::uint32_t, std::vector<BoundaryPoint>> hulls;
    std::uint64_t hull_bytes = 0;
    for (auto& [label, xy] : groups) {
        std::vector<BoundaryPoint> hull = convex_hull_xy(std::move(xy));
        hull_bytes += (hull.size() * sizeof(BoundaryPoint)) / 16 * 16 + 32;
        hulls.emplace(label, std::move(hull));
    }
    groups.clear();
    const bool hulls_kept = o_.reserveBytes(hull_bytes);
    bool metrics_held = false;
    {
        std::lock_guard<std::mutex> lock(o_.mutex_);
        TileStageResults& r = o_.tileResults_[tile_.id];
        r.crownHullsKept = hulls_kept;
        if (hulls_kept)
            r.crownHulls = std::move(hulls);
        metrics_held = o_.treeMetrics_.count(tile_.id) != 0;
    }

    if (treePointsPath_.empty() || (metrics_held && hulls_kept))
        return;
    std::vector<float> xyz;
    std::vector<std::uint32_t> labels;
    for (std::size_t i = 0; i < n(); ++i) {
        if (treeLabels_[i] == 0)
            continue;
        xyz.insert(xyz.end(), {points_[i].x, points_[i].y, points_[i].z});
        labels.push_back(treeLabels_[i]);
    }
    const bool granted = o_.reserveBytes(static_cast<std::uint64_t>(labels.size()) * 16);
    if (!granted) {
        write_stage_floats(treePointsPath_, xyz);
        write_stage_floats(tree_point_labels_file(treePointsPath_), labels);
    }
    std::lock_guard<std::mutex> lock(o_.mutex_);
    TileStageResults& r = o_.tileResults_[tile_.id];
    r.treePointsInMemory = granted;
    r.treePointsOnDisk = !granted;
    if (granted) {
        r.treePointsXyz = std::move(xyz);
        r.treePointLabels = std::move(labels);
    }
}

} // namespace tarvik
