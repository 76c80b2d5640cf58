// Display pyramids on the four bcts tiles: build throughput (points per
// second, read pass and level pass together) and the time of a 1,000,000-point
// view over the whole collection (a quarter of the budget per tile), read
// from disk and then from the node cache.
// Usage: bench_display_pyramid [file.laz ...]. Without files, the bcts tiles
// of the shared sample data are used. The sources are linked into a private
// temporary folder that also serves as the pyramid cache folder, and it is
// removed at the end.

#include "bench_data.h"
#include "catalog/display_pyramid_builder.h"
#include "catalog/display_pyramid_reader.h"
#include "pointcloud/las_header_cache.h"
#include "runtime/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Tile {
    fs::path source;
    tarvik::LasHeaderInfo header;
    std::shared_ptr<tarvik::DisplayPyramid> pyramid;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    if (!tarvik::bench::bench_inputs_or_bcts(argc, argv, inputs))
        return 1;

    std::string pattern = (fs::temp_directory_path() / "tarvik-pyramid-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const fs::path work = pattern;
    // The pyramids go to the cache folder; keep them inside the work folder.
    ::setenv("LOCALAPPDATA", work.c_str(), 1);

    std::vector<Tile> tiles;
    std::uint64_t total = 0;
    double build_seconds = 0.0;
    std::printf("%d worker(s)\n", tarvik::worker_count());
    for (const auto& input : inputs) {
        Tile t;
        t.source = work / input.filename();
        fs::create_symlink(fs::absolute(input), t.source);
        std::string error;
        if (!tarvik::read_las_header_cached(t.source, t.header, error)) {
            std::fprintf(stderr, "%s: %s\n", input.string().c_str(), error.c_str());
            return 1;
        }
        const auto start = Clock::now();
        if (!tarvik::build_display_pyramid(t.source, error)) {
            std::fprintf(stderr, "%s: %s\n", input.string().c_str(), error.c_str());
            return 1;
        }
        const double s = seconds_since(start);
        build_seconds += s;
        total += t.header.point_count;
        std::printf("build %-16s %9llu points %8.3f s %8.2f M points/s\n", input.filename().string().c_str(),
                    static_cast<unsigned long long>(t.header.point_count), s, t.header.point_count / s / 1e6);
        fs::path index;
        t.pyramid = std::make_shared<tarvik::DisplayPyramid>();
        if (!tarvik::find_display_pyramid(t.source, index) ||
            !tarvik::read_display_pyramid_index(*t.pyramid, index, t.source, error)) {
            std::fprintf(stderr, "%s: %s\n", input.string().c_str(), error.c_str());
            return 1;
        }
        tiles.push_back(std::move(t));
    }
    std::printf("build all %25llu points %8.3f s %8.2f M points/s\n", static_cast<unsigned long long>(total),
                build_seconds, total / build_seconds / 1e6);

    // A view of 1,000,000 points over the whole collection.
    const std::uint64_t budget = 1'000'000 / tiles.size();
    for (const char* pass : {"from disk", "cached"}) {
        if (std::string(pass) == "from disk")
            tarvik::clear_display_pyramid_node_cache();
        std::vector<tarvik::PyramidRecord> out;
        std::uint64_t points = 0;
        const auto start = Clock::now();
        for (const Tile& t : tiles) {
            std::string error;
            if (!tarvik::query_display_pyramid(*t.pyramid, t.header.min_x, t.header.min_y, t.header.max_x,
                                               t.header.max_y, budget, out, error)) {
                std::fprintf(stderr, "query: %s\n", error.c_str());
                return 1;
            }
            points += out.size();
        }
        std::printf("view %-10s %9llu points %8.1f ms\n", pass, static_cast<unsigned long long>(points),
                    seconds_since(start) * 1e3);
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
