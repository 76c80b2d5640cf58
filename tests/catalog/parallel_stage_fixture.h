#pragma once
// Builders for parallel tile-stage runs: the terrain run's options, workflow
// nodes, and a run of the stages to its end.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_pipeline.h"
#include "catalog/parallel_stages.h"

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

// Starts, waits for every worker and joins.
inline void run_to_end(CatalogParallelStages& stages, CatalogParallelStages::Config config)
{
    stages.start(std::move(config));
    while (!stages.allWorkersFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stages.join();
}

} // namespace tarvik::test
