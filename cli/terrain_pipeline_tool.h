#pragma once
// The fused terrain pipeline tool: reads the terrain support of a classified
// LAS/LAZ file once, builds one terrain interpolator and uses it both for the
// DTM GeoTIFF and for the streaming height normalisation into a LAZ file, so
// both products come from the same triangulation.
//
//   Tarvik --tool terrain-pipeline --input classified.laz [--output-dir out] [options]

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/length_units.h"
#include "cli/cli_args.h"
#include "terrain/dtm_params.h"
#include "terrain/height_normalization.h"

namespace tarvik {

struct TerrainPipelineCliOptions {
    std::filesystem::path input;
    std::filesystem::path output_folder; // filled by the parser when not given
    std::vector<std::int32_t> classes{2, 9};
    DTMParams dtm;
    HeightNormalizationParams normalization;
    LengthUnits length_units = LengthUnits::Metres; // the unit of the lengths in both records
};

extern const char* const kTerrainPipelineUsage;

bool parse_terrain_pipeline_cli(int argc, CliArgv argv, TerrainPipelineCliOptions& options, std::string& error);
int run_terrain_pipeline_cli(const TerrainPipelineCliOptions& options);

} // namespace tarvik
