#pragma once
// Joining LAS/LAZ files, typically the tiles of one collection, into one file.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

// Writes every point record of every input, input by input and each in file
// order, unchanged, under the first input's header (all its VLRs) with the
// counts and bounds of the written points. Compression follows the output's
// extension. Since the records are copied as stored, every input must share
// the first one's point data format, record length, scale factors and
// offsets; inputs that differ are refused before anything is written. The
// output appears only when the merge completed. `input_copied`, when given,
// is told the number of inputs copied so far after each one.
bool merge_las_files(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                     std::string& error, const std::function<void(std::size_t copied)>& input_copied = {});

} // namespace tarvik
