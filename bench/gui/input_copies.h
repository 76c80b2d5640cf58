#pragma once
// The desktop memory benchmarks work on copies of their input clouds, so that
// nothing the program writes beside a cloud lands in the shared data.

#include <cstdio>
#include <filesystem>
#include <vector>

#include "pointcloud/las/las_reader.h"

namespace tarvik::bench {

// Copies each input into `folder` and reads the copy's header. False, naming
// the file on stderr, when a header cannot be read.
inline bool copy_inputs_with_headers(const std::vector<std::filesystem::path>& inputs,
                                     const std::filesystem::path& folder, std::vector<std::filesystem::path>& copies,
                                     std::vector<las::LasHeader>& headers)
{
    for (const std::filesystem::path& input : inputs) {
        const std::filesystem::path copy = folder / input.filename();
        std::filesystem::copy_file(input, copy, std::filesystem::copy_options::overwrite_existing);
        las::LasHeader header;
        if (!las::read_las_header_block(copy, header, nullptr, nullptr)) {
            std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
            return false;
        }
        copies.push_back(copy);
        headers.push_back(header);
    }
    return true;
}

} // namespace tarvik::bench
