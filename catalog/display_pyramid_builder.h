#pragma once
// Builds the display pyramid pair of one LAS/LAZ source in two passes over
// bounded memory. The read pass streams the source once on several reader
// threads and sorts its points into square buckets of a temporary file; the
// level pass builds each bucket's node tree in memory on writer threads and
// appends the reordered points to the data file. The index comes last, under
// a temporary name that is renamed into place, so a build that stops anywhere
// leaves no index and the data file is never used on its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/display_pyramid_files.h"

namespace tarvik {

// (fraction 0..1, text) -> false asks to cancel.
using PyramidProgress = std::function<bool(double, const std::string&)>;
// Receives an even sample of the source (every point below 3,000,000) once the
// read pass is over, so that views can show something while levels are built.
using PyramidOverview = std::function<void(std::vector<PyramidRecord>&&)>;

// How a build of `points` points is laid out for `hardware_threads` threads.
struct PyramidBuildPlan {
    std::uint32_t bucket_level = 1;     // L: 4^L buckets, each a node square of level L
    std::uint32_t bucket_count = 4;
    std::uint32_t readers = 1;
    std::uint32_t writers = 1;
    std::uint64_t blocks = 1;
    std::uint64_t block_size = 0;
    std::uint64_t sample_stride = 1;
    std::uint32_t buffer_capacity = 4096; // records per bucket buffer of a reader
};

PyramidBuildPlan plan_display_pyramid_build(std::uint64_t points, unsigned hardware_threads);

// Disk space a build asks for (besides 256 MiB of headroom), and the message
// when no candidate folder has it.
std::uint64_t display_pyramid_space_needed(std::uint64_t points);
std::string display_pyramid_space_error(std::uint64_t points);

// Builds the "<hash>_<file name>.tkdp"/".tkdd" pair of the source in the
// per-user cache folder, never beside the source (a pair found there from an
// earlier build is still read while it is current). Blocks until the
// build ends; starts and joins its own threads. False with an English message
// on failure or cancellation.
bool build_display_pyramid(const std::filesystem::path& source, std::string& error,
                           const PyramidProgress& progress = {}, const PyramidOverview& overview = {});

} // namespace tarvik
