#pragma once
// The height normalisation tool: rewrites a classified LAS/LAZ file with each
// point's Z replaced by its height above the terrain of its support classes,
// streaming the file twice and never holding the whole cloud.
//
//   Tarvik --tool normalize --input classified.laz [--output normalized.laz] [options]

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "pointcloud/length_units.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "terrain/height_normalization.h"
#include "terrain/terrain_session.h"

namespace tarvik {

struct NormalizeCliOptions {
    std::filesystem::path input;
    std::filesystem::path output; // filled by the parser when not given
    HeightNormalizationParams params = normalize_cli_default_params();
    LengthUnits length_units = LengthUnits::Metres; // the unit of the lengths in `params`

    static HeightNormalizationParams normalize_cli_default_params();
};

extern const char* const kNormalizeUsage;

bool parse_normalize_cli(int argc, CliArgv argv, NormalizeCliOptions& options, std::string& error);
int run_normalize_cli(const NormalizeCliOptions& options);

// The edge-fallback words of the normalize and terrain-pipeline tools: "none",
// "nearest" or "idw" → 0, 1 or 2; otherwise false with "Unknown edge fallback: <word>".
bool parse_edge_fallback_word(const std::string& word, std::uint8_t& fallback, std::string& error);

// The support pass: the points of the wanted classes, in the local frame of a
// load transform centred on the header extent (filled into `transform`), and
// the file's point count. True when at least three support points were found.
bool extract_terrain_support(const std::filesystem::path& input, const std::vector<std::uint8_t>& classes,
                             std::vector<Point>& support, PointCloudLoadTransform& transform,
                             std::uint64_t& total_points, std::string& error);

// The interpolator settings the terrain tools build their session with.
TerrainInterpolatorSettings normalize_interpolator_settings(const HeightNormalizationParams& params);

// The rewrite: every record of the input with Z replaced by its height above
// the session's terrain (z offset 0, the input's z scale); records without
// terrain are left out and counted. The output appears only when complete.
bool normalize_las_streaming(const std::filesystem::path& input, const std::filesystem::path& output,
                             const TerrainSession& session, const PointCloudLoadTransform& transform,
                             const HeightNormalizationParams& params, std::uint64_t& written,
                             std::uint64_t& skipped, std::string& error);

} // namespace tarvik
