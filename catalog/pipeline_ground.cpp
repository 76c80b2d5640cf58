// The ground of a tile: its noise flags, its ground filter and further
// grounds, and their stage files.
#include "catalog/catalog_pipeline.h"
#include "catalog/detail/pipeline_tile.h"

namespace tarvik {

namespace pipeline_detail {

// Only the first `core` entries count, so ground in the rest of the buffered window stays out of
// the tile's figure. The end is clamped to the mask's size, so a short or empty mask is counted as
// far as it goes. With the mask 1, 0, 1, 1 and a core of 3 the result is 2.
std::uint64_t core_ground_points(const std::vector<std::uint8_t>& mask, std::uint64_t core)
{
    const auto end = mask.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(core, mask.size()));
    return static_cast<std::uint64_t>(std::count(mask.begin(), end, std::uint8_t{1}));
}

} // namespace pipeline_detail

namespace {

// The ground stage of an earlier run: the mask of exactly these buffered
// records with at least one ground return, and the filter's mesh.
// A ground stage of an earlier run under `key` into `into`.
bool read_ground_stage(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work, const std::string& key,
                       TileGround& into)
{
    if (!work.stages.reuse)
        return false;
    std::vector<std::uint8_t> mask;
    if (!read_stage_bytes(work.stages.ground_of(key), mask, work.records.size()))
        return false;
    // The whole mask is counted, not just the core: a tile whose only ground lies in its buffer
    // still passes.
    const auto ground = static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1));
    if (ground == 0) {
        run.report(tile_text(run, tile) +
                   ": the cached ground classification holds no ground return; recomputing that stage from the "
                   "source.\n");
        return false;
    }
    std::vector<TerrainTriangle> mesh;
    if (!read_stage_triangles(work.stages.mesh_of(key), mesh))
        return false;
    // `into` is filled only once both mask and mesh were read, so a miss leaves it as it was.
    into.mask = std::move(mask);
    into.support = std::move(mesh);
    return true;
}

} // namespace

namespace pipeline_detail {

// With kept stages the outline pass reads the ground back from disk, and with an existing
// classification filter_ground takes it from the records' own mask. In the remaining case the
// ground is held in memory here, as copies, since the tile's chain may go on using its own.
void hold_ground_for_outline(const CatalogPipelineRun& run, const TileWork& work, CatalogPipelineTileResult& result)
{
    if (work.stages.keep || run.options.use_existing_ground || !catalog_chm_follows_outline(run.options))
        return;
    result.outline_ground = work.mask;
    result.outline_ground_mesh = work.support;
}

// Moves the held ground out of the first result, so it serves one call only. The mask has one
// entry per buffered record and fits only if the records read again have the same count; otherwise
// the caller goes on to reuse_ground or filter_ground. `result.core_points` must be set before the
// call.
bool take_held_ground(CatalogPipelineTileResult& first, TileWork& work, CatalogPipelineTileResult& result)
{
    if (first.outline_ground.empty() || first.outline_ground.size() != work.records.size())
        return false;
    work.mask = std::move(first.outline_ground);
    work.support = std::move(first.outline_ground_mesh);
    release(first.outline_ground);
    release(first.outline_ground_mesh);
    result.ground_points = core_ground_points(work.mask, result.core_points);
    return true;
}

bool reuse_ground(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result)
{
    // The stage is read into a local, so a miss leaves `work.mask` untouched for filter_ground,
    // which may take an existing classification from it.
    TileGround ground;
    if (!read_ground_stage(run, tile, work, work.stages.ground_key, ground))
        return false;
    work.mask = std::move(ground.mask);
    work.support = std::move(ground.support);
    result.ground_points = core_ground_points(work.mask, result.core_points);
    ++result.stages_reused;
    return true;
}

} // namespace pipeline_detail

namespace {

// The mesh first: a mask on disk then always has its mesh beside it.
void keep_ground_stage(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work, const std::string& key,
                       const std::vector<std::uint8_t>& mask, const std::vector<TerrainTriangle>& support)
{
    if (!work.stages.keep)
        return;
    // The mask is written only when keep_stage succeeded for the mesh; read_ground_stage accepts
    // the pair or nothing.
    if (keep_stage(run, tile, work.stages.mesh_of(key),
                   [&support](const fs::path& p) { return write_stage_triangles(p, support); }))
        keep_stage(run, tile, work.stages.ground_of(key),
                   [&mask](const fs::path& p) { return write_stage_bytes(p, mask); });
}

} // namespace

namespace pipeline_detail {

void keep_ground(CatalogPipelineRun& run, std::uint64_t tile, const TileWork& work)
{
    keep_ground_stage(run, tile, work, work.stages.ground_key, work.mask, work.support);
}

std::uint8_t noise_class_of(const CatalogTerrainPipelineOptions& o)
{
    // Clamped before the cast, which would otherwise wrap: 300 becomes 255 rather than 44, and -1
    // becomes 0.
    return static_cast<std::uint8_t>(std::clamp(o.noise_params.noise_class, 0, 255));
}

// Noise wins over ground, and ground over the stored class. A point stored as 2 that the filter
// did not take as ground falls back to 1, so no stale ground class survives; a stored 6 that is
// neither noise nor ground stays 6.
std::uint8_t class_after_ground(std::uint8_t stored, bool ground, bool noise, std::uint8_t noise_class)
{
    if (noise)
        return noise_class;
    if (ground)
        return 2;
    return stored == 2 ? 1 : stored;
}

void flag_noise(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work, CatalogPipelineTileResult& result)
{
    if (!run.options.noise)
        return;
    enter_stage(run, tile, CatalogPipelineStage::Noise);
    const Clock::time_point start = Clock::now();
    // The key is made on first need, as for the outline pass, which sets the ground, DTM and CHM
    // keys but not this one.
    if (work.stages.noise_key.empty())
        work.stages.noise_key = catalog_noise_stage_key(run, tile, work.neighbors);
    if (work.stages.reuse && read_stage_bytes(work.stages.noise(), work.noise, work.records.size())) {
        ++result.stages_reused;
        result.noise_ms = ms_since(start);
        tell_reused(run, tile, CatalogPipelineStage::Noise, "Reused cached noise flags");
        return;
    }
    work.noise = elevation_noise_flags(run, work.records);
    if (work.stages.keep && work.noise.size() == work.records.size())
        keep_stage(run, tile, work.stages.noise(), [&work](const fs::path& p) { return write_stage_bytes(p, work.noise); });
    result.noise_ms = ms_since(start);
}

// Fills `work` with the tile's own ground, or `into` with a further one when `further` gives its
// parameters. A false return leaves the reason in `result.error`.
bool filter_ground(CatalogPipelineRun& run, TileWork& work, CatalogPipelineTileResult& result,
                   const GroundStopQuery& stop, const GroundProgressCallback& report,
                   const GroundParams* further, TileGround* into)
{
    // Flags count only when there is one per record; with the noise step off the vector stays
    // empty and the records go to the filter as they are.
    const bool noise = work.noise.size() == work.records.size();
    if (run.options.use_existing_ground && !further) {
        if (work.mask.size() < result.core_points) {
            result.error = "Existing classification mask size mismatch.";
            return false;
        }
        if (noise)
            for (std::size_t i = 0; i < work.mask.size(); ++i)
                if (work.noise[i])
                    work.mask[i] = 0;
        result.ground_points = core_ground_points(work.mask, result.core_points);
        return true;
    }
    const Clock::time_point start = Clock::now();
    // Noise takes no part in the filter: it sees the other records, and the
    // mask is laid back over all of them.
    std::vector<TerrainWorkPoint> clean;
    std::vector<std::uint8_t> clean_returns;
    const bool returns = work.returns.size() == work.records.size();
    if (noise) {
        clean.reserve(work.records.size());
        for (std::size_t i = 0; i < work.records.size(); ++i)
            if (!work.noise[i]) {
                clean.push_back(work.records[i]);
                if (returns)
                    clean_returns.push_back(work.returns[i]);
            }
    }
    const std::vector<TerrainWorkPoint>& input = noise ? clean : work.records;
    // Taken now because `clean` is released before the mask's length is checked against it.
    const std::size_t clean_size = clean.size();
    // The filter reports its own failure as a closing message only; it is
    // kept so the tile can name it.
    std::string failure;
    // The filter hears which window of the collection the tile was read from.
    GroundParams params = further ? *further : run.options.ground;
    place_ground_window(params, work.window.min_x, work.window.min_y, work.window.max_x, work.window.max_y,
                        run.transform.shift_x, run.transform.shift_y, run.transform.scale);
    GroundResult ground = GroundProcessor(stop).classify_xyz(
        input, noise ? clean_returns : work.returns, params,
        [&failure, &report](int percent, const std::string& message) {
            // The TIN method closes its own failures with a text of its own.
            if (message.rfind("Compact ground classification failed", 0) == 0 ||
                message.rfind("Compact PTD failed", 0) == 0)
                failure = message;
            // A stopped filter's closing message is no progress of the step.
            if (report && message != kGroundClassificationStopped)
                report(percent, message);
        });
    // Checked before the mask, so a stop is reported as a stop and not as an invalid mask.
    if (ground.stopped) {
        result.ground_ms += ms_since(start);
        result.error = "Stopped";
        return false;
    }
    release(clean);
    release(clean_returns);
    // Further grounds are filtered after the tile's own, from the same returns.
    if (!further && run.options.more_grounds.empty())
        release(work.returns);
    // The filter's mask has one entry per record that is not noise, and `k` moves on only at
    // those. With noise flags 0, 1, 0, 0, 1 and a filter mask 1, 0, 1 the full mask is 1, 0, 0, 1,
    // 0.
    if (noise && ground.mask.size() == clean_size) {
        std::vector<std::uint8_t> full(work.records.size(), 0);
        for (std::size_t i = 0, k = 0; i < full.size(); ++i)
            if (!work.noise[i])
                full[i] = ground.mask[k++];
        ground.mask = std::move(full);
    }
    result.ground_ms += ms_since(start);
    // The filter's own message comes before the general size check, which would hide the cause.
    if (!failure.empty()) {
        result.error = failure;
        return false;
    }
    if (ground.mask.size() != work.records.size()) {
        result.error = std::string("Ground filter returned invalid mask: ") +
                       catalog_pipeline::ground_method_name(params.algorithm);
        return false;
    }
    // A further ground leaves the tile's own mask, mesh and ground count alone.
    if (into) {
        into->mask = std::move(ground.mask);
        into->support = std::move(ground.terrain_mesh);
        return true;
    }
    work.mask = std::move(ground.mask);
    result.ground_points = core_ground_points(work.mask, result.core_points);
    work.support = std::move(ground.terrain_mesh);
    return true;
}

bool classify_more_grounds(CatalogPipelineRun& run, std::uint64_t tile, TileWork& work,
                           CatalogPipelineTileResult& result, const GroundStopQuery& stop,
                           const GroundProgressCallback& report)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    // Sized up front so that slot k belongs to option k and the references taken in the loop stay
    // valid. A ground without a stage key keeps an empty slot.
    work.more_grounds.assign(o.more_grounds.size(), TileGround{});
    for (std::size_t k = 0; k < o.more_grounds.size() && k < work.stages.more_ground_keys.size(); ++k) {
        const std::string& key = work.stages.more_ground_keys[k];
        TileGround& ground = work.more_grounds[k];
        if (read_ground_stage(run, tile, work, key, ground)) {
            ++result.stages_reused;
            continue;
        }
        if (!filter_ground(run, work, result, stop, report, &o.more_grounds[k].params, &ground))
            return false;
        keep_ground_stage(run, tile, work, key, ground.mask, ground.support);
    }
    // The returns were kept past the tile's own filter for this loop; no further ground needs them
    // now.
    release(work.returns);
    return true;
}

// Gives null for a negative index or one past the list, so callers must test it. The pointer holds
// until `more_grounds` is assigned again.
TileGround* more_ground(TileWork& work, std::int32_t index)
{
    return index >= 0 && static_cast<std::size_t>(index) < work.more_grounds.size()
               ? &work.more_grounds[static_cast<std::size_t>(index)]
               : nullptr;
}

bool take_core_mask(TileWork& work, const CatalogPipelineTileResult& result, std::string& error)
{
    if (work.mask.size() < result.core_points) {
        error = "Ground mask is shorter than the core tile.";
        return false;
    }
    // A copy of the leading core entries; `work.mask` stays whole for steps that need the buffer's
    // ground too.
    work.core_mask.assign(work.mask.begin(), work.mask.begin() + static_cast<std::ptrdiff_t>(result.core_points));
    // Noise points of the tile's own source are written with the noise class.
    if (work.noise.size() >= work.core_mask.size())
        for (std::size_t i = 0; i < work.core_mask.size(); ++i)
            if (work.noise[i])
                work.core_mask[i] = kRewriteNoiseByte;
    return true;
}

} // namespace pipeline_detail

} // namespace tarvik
