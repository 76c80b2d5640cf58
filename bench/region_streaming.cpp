// Region streaming over the four bcts tiles: points per second delivered for
// a view of the whole collection with a 2,000,000-point budget, as the 2D map
// (top view) and the 3D view (even stride) ask for it with the display caches
// on, and as the profile and full-resolution clips read it with the caches
// off. Also a quarter-collection window at full resolution.
// Usage: bench_region_streaming [file.laz ...]. Without files, the bcts tiles
// of the shared sample data are used (their .lax sidecars included).

#include "bench_data.h"
#include "catalog/region_streaming.h"
#include "runtime/worker_pool.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

} // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    if (!tarvik::bench::bench_inputs_or_bcts(argc, argv, inputs))
        return 1;

    auto catalog = std::make_shared<tarvik::StreamingProjectCatalog>();
    std::string error;
    if (!catalog->open(inputs, tarvik::PointCloudLoadTransform{}, error)) {
        std::fprintf(stderr, "open: %s\n", error.c_str());
        return 1;
    }
    const tarvik::CatalogBounds& b = catalog->local_bounds;
    std::printf("%zu source(s), %llu points, %d worker(s)\n", catalog->sources.size(),
                static_cast<unsigned long long>(catalog->total_points), tarvik::worker_count());

    struct Run {
        const char* name;
        double x1, y1; // share of the collection's extent
        std::uint64_t budget;
        bool caches, top_view;
    };
    const Run runs[] = {
        {"2D map, whole collection", 1.0, 1.0, 2'000'000, true, true},
        {"3D view, whole collection", 1.0, 1.0, 2'000'000, true, false},
        {"caches off, whole collection", 1.0, 1.0, 2'000'000, false, false},
        {"caches off, south-west quarter", 0.5, 0.5, 100'000'000, false, false},
    };
    std::vector<tarvik::Point> points;
    for (const Run& r : runs) {
        const double x1 = b.min_x + (b.max_x - b.min_x) * r.x1;
        const double y1 = b.min_y + (b.max_y - b.min_y) * r.y1;
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = Clock::now();
            if (!tarvik::stream_catalog_region(catalog, b.min_x, b.min_y, x1, y1, r.budget, 15, points, error,
                                               std::nullopt, r.caches, r.top_view)) {
                std::fprintf(stderr, "%s: %s\n", r.name, error.c_str());
                return 1;
            }
            const double s = seconds_since(start);
            std::printf("%-32s pass %d %9zu points %8.3f s %8.2f M points/s\n", r.name, pass + 1, points.size(), s,
                        static_cast<double>(points.size()) / s / 1e6);
        }
    }
    return 0;
}
