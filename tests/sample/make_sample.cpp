// Writes a synthetic airborne scan (sloping terrain, trees, a building, noise)
// as LAS or LAZ, so that the demo and manual checks need no downloaded data.
//
//   tarvik_make_sample <output.las|.laz> [pulses-per-m2] [width-m] [seed]

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/number_text.h"
#include "support/sample_file.h"

using namespace tarvik;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: tarvik_make_sample <output.las|.laz> [pulses-per-m2] [width-m] [seed]\n");
        return 2;
    }
    test::SyntheticCloudOptions options = test::sample_file_options();
    if (argc > 2)
        options.density = parse_double(argv[2]).value_or(options.density);
    if (argc > 3) {
        options.width = parse_double(argv[3]).value_or(options.width);
        options.depth = options.width;
        options.tree_count = std::max(1, static_cast<int>(options.width * options.depth / 800.0));
    }
    if (argc > 4)
        options.seed = static_cast<std::uint64_t>(parse_int(argv[4]).value_or(42));
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);

    const std::string out = argv[1];
    std::string error;
    if (!test::write_sample_file(cloud, out, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    std::printf("SAMPLE_OK points=%zu trees=%zu path=%s\n", cloud.points.size(), cloud.trees.size(), out.c_str());
    return 0;
}
