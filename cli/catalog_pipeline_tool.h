#pragma once
// The catalog terrain pipeline tool: a folder of LAS/LAZ tiles processed as
// one seamless catalog (each tile with a buffer of its neighbours' points),
// writing classified or height-normalised copies of the sources, one merged
// DTM, a manifest and, when asked, the run's report. A rerun recomputes only
// the tiles whose inputs or settings changed.
//
//   TarvikCLI --tool catalog-pipeline --input-dir <folder> [--output-dir <folder>] [options]

#include <string>

#include "catalog/catalog_pipeline_options.h"
#include "cli/cli_args.h"

namespace tarvik {

extern const char* const kCatalogPipelineUsage;

// Starts from the tool's defaults, then reads every argument after the
// program name. False with the message; exactly "help" for --help or -h.
bool parse_catalog_pipeline_cli(int argc, CliArgv argv, CatalogTerrainPipelineOptions& options, std::string& error);

// The whole run; every line goes to standard error. 0 on success, 1 on any
// failure of the run (report problems are warnings only).
int run_catalog_terrain_pipeline_cli(const CatalogTerrainPipelineOptions& options);

} // namespace tarvik
