#pragma once
// The merge tool: joins LAS/LAZ files into one file under the first file's header.
//
//   TarvikCLI --tool merge --input a.laz,b.laz | --input-dir <folder> --output merged.laz

#include "cli/cli_args.h"

namespace tarvik {

extern const char* const kMergeUsage;

// Returns 0 on success or help, 2 on a usage error, 3 on a failure.
int run_merge(const Args& args);

} // namespace tarvik
