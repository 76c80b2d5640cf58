#pragma once
// Builders for parallel tile-stage runs: workflow nodes, a regular grid of
// buffered tiles over a collection, and small file helpers.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/parallel_stages.h"
#include "catalog/stage_files.h"

namespace tarvik::test {

// A terrain run over the files of `input` with the CHM, buffered grids and
// the terrain cache, writing below `root`. The shared data folder is
// read-only: its .lax files serve, none is built.
inline void set_terrain_run_options(CatalogPipelineRun& run, const std::filesystem::path& input,
                                    const std::filesystem::path& root, int workers = 1)
{
    run.options.apply_command_line_defaults();
    run.options.input_dir = input;
    run.options.output_dir = root / "out";
    run.options.cache_dir = root / "cache";
    run.options.stage_dir = root / "stages";
    run.options.products = "terrain";
    run.options.chm = true;
    run.options.terrain_cache = true;
    run.options.build_index = false;
    run.options.keep_buffered_grids = true;
    run.options.workers = workers;
}

inline WorkflowNode stage_node(std::uint32_t id, WorkflowTaskType type, const std::string& name)
{
    WorkflowNode node;
    node.id = id;
    node.type = type;
    node.name = name;
    return node;
}

// Ground, DTM, normalisation and CHM, ids 1 to 4.
inline std::vector<WorkflowNode> terrain_chain()
{
    return {stage_node(1, WorkflowTaskType::GroundFiltering, "Ground"), stage_node(2, WorkflowTaskType::Dtm, "DTM"),
            stage_node(3, WorkflowTaskType::HeightNormalization, "Normalize"),
            stage_node(4, WorkflowTaskType::Chm, "CHM")};
}

struct TileGrid {
    double world_x0 = 0.0, world_y0 = 0.0; // world position of local (0, 0)
    double core_x0 = 0.0, core_y0 = 0.0;   // local south-west corner of the plan
    double size = 40.0;
    double buffer = 5.0;
    std::int32_t cols = 2, rows = 2;
};

// The tiles of the grid, row-major from the south-west, ids from 1; reads are
// moved into the local frame, local = world - world origin.
inline std::vector<CatalogParallelTile> grid_tiles(const TileGrid& g, const std::filesystem::path& cache_root)
{
    std::vector<CatalogParallelTile> tiles;
    for (std::int32_t r = 0; r < g.rows; ++r) {
        for (std::int32_t c = 0; c < g.cols; ++c) {
            CatalogParallelTile t;
            t.id = static_cast<std::uint64_t>(r * g.cols + c + 1);
            t.col = c;
            t.row = r;
            t.lastCol = c == g.cols - 1;
            t.lastRow = r == g.rows - 1;
            t.coreMinX = g.core_x0 + c * g.size;
            t.coreMinY = g.core_y0 + r * g.size;
            t.coreMaxX = t.coreMinX + g.size;
            t.coreMaxY = t.coreMinY + g.size;
            t.request.min_x = t.coreMinX - g.buffer + g.world_x0;
            t.request.min_y = t.coreMinY - g.buffer + g.world_y0;
            t.request.max_x = t.coreMaxX + g.buffer + g.world_x0;
            t.request.max_y = t.coreMaxY + g.buffer + g.world_y0;
            t.request.attribute_bits = 31;
            t.request.transform = true;
            t.request.shift_x = -g.world_x0;
            t.request.shift_y = -g.world_y0;
            t.cacheFolder = cache_root / ("tile_" + std::to_string(t.id));
            t.signature = "tile " + std::to_string(t.id);
            tiles.push_back(t);
        }
    }
    return tiles;
}

inline CatalogParallelStages::Config grid_config(const TileGrid& g, const std::vector<std::filesystem::path>& sources,
                                                 const std::filesystem::path& cache_root)
{
    CatalogParallelStages::Config c;
    c.sourcePaths = sources;
    c.nodes = terrain_chain();
    c.tiles = grid_tiles(g, cache_root);
    c.planCols = g.cols;
    c.planRows = g.rows;
    c.loadTransform.shift_x = -g.world_x0;
    c.loadTransform.shift_y = -g.world_y0;
    c.worldOffsetX = g.world_x0;
    c.worldOffsetY = g.world_y0;
    // Every tile's DTM on one lattice.
    c.dtmParams.align_origin_x = -g.world_x0;
    c.dtmParams.align_origin_y = -g.world_y0;
    return c;
}

// Starts, waits for every worker and joins.
inline void run_to_end(CatalogParallelStages& stages, CatalogParallelStages::Config config)
{
    stages.start(std::move(config));
    while (!stages.allWorkersFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stages.join();
}

inline std::string stage_key(const CatalogParallelTile& tile, std::int32_t node_id)
{
    return catalog_stage_key(tile.nodeKeys, tile.signature, node_id);
}

inline std::filesystem::path stage_path(const CatalogParallelTile& tile, std::int32_t node_id, const char* stage)
{
    return catalog_stage_file(tile.cacheFolder, stage_key(tile, node_id), stage);
}

// The first four bytes and the count of a stage file.
inline std::pair<std::string, std::uint64_t> stage_head(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    std::uint64_t count = 0;
    in.read(magic, 4);
    in.read(reinterpret_cast<char*>(&count), 8);
    return {std::string(magic, 4), count};
}

inline std::map<std::filesystem::path, std::filesystem::file_time_type> file_times(const std::filesystem::path& root)
{
    std::map<std::filesystem::path, std::filesystem::file_time_type> times;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            times[e.path()] = e.last_write_time();
    return times;
}

} // namespace tarvik::test
