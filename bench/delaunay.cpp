// Throughput of the batch Delaunay triangulation, single call and tiled, on
// uniform random points. Prints numbers only; never asserts a time.
//
// Usage: bench_delaunay [points ...]   (default: 1000000 10000000)

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "geometry/sweep_hull.h"
#include "geometry/tiled_tin.h"
#include "runtime/number_text.h"
#include "runtime/worker_pool.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Triangles per second covers the whole call, while points per second is also divided by the
// threads: 1,000,000 points in 0.5 s on 4 threads print 500,000.
void report(const char* label, std::size_t points, std::size_t triangles, double seconds, int threads)
{
    std::printf("%-8s points=%zu threads=%d triangles=%zu time=%ss triangles/s=%s points/s/thread=%s\n", label, points,
                threads, triangles, tarvik::format_fixed(seconds, 3).c_str(),
                tarvik::format_fixed(static_cast<double>(triangles) / seconds, 0).c_str(),
                tarvik::format_fixed(static_cast<double>(points) / seconds / threads, 0).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    // All arguments are checked before any work starts, so one bad count ends the program with
    // code 2. Three points are the fewest that form a triangle.
    for (int i = 1; i < argc; ++i) {
        const auto v = tarvik::parse_int(argv[i]);
        if (!v || *v < 3) {
            std::fprintf(stderr, "Point counts must be integers of at least 3: %s\n", argv[i]);
            return 2;
        }
        sizes.push_back(static_cast<std::size_t>(*v));
    }
    if (sizes.empty()) sizes = {1000000, 10000000};

    const int workers = tarvik::worker_count();
    // The side grows with the square root of the count: 1,000,000 points fill a 500 m square.
    for (const std::size_t n : sizes) {
        // Constant density of 4 points per square metre, in projected coordinates.
        const double side = std::sqrt(static_cast<double>(n) / 4.0);
        // Seeding anew for each size keeps its points independent of the other sizes on the
        // command line.
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> u(0.0, side);
        std::vector<double> xs(n), ys(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The offsets give the magnitude of real map coordinates, which doubles still resolve
            // to about a nanometre.
            xs[i] = 400000.0 + u(rng);
            ys[i] = 6500000.0 + u(rng);
        }

        auto start = std::chrono::steady_clock::now();
        const auto single = tarvik::delaunay_triangulate(xs, ys);
        report("single", n, single.size(), seconds_since(start), 1);

        // The clock restarts so that the single call is not counted, and both calls get the same
        // arrays.
        start = std::chrono::steady_clock::now();
        const auto tiled = tarvik::build_delaunay_triangles(xs, ys, workers);
        // The plan for the same points supplies only the label, showing whether the input is split
        // into tiles.
        const auto plan = tarvik::plan_tin_tiles(xs, ys);
        report(plan.tiled ? "tiled" : "untiled", n, tiled.size(), seconds_since(start), workers);
    }
    return 0;
}
