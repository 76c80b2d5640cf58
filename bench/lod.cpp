// Throughput of the level-of-detail builds on the four bcts tiles: the chunked
// index and the progressive order on one worker and on all workers, the vertex
// fill with its block sort and gather, and one view selection under a
// 2,000,000-point budget.
// Usage: bench_lod [file.laz ...]. Without files, the bcts tiles of the shared
// sample data are read.

#include "bench_data.h"
#include "lod/point_lod_index.h"
#include "lod/point_vertex_fill.h"
#include "lod/progressive_point_order.h"
#include "pointcloud/point_cloud.h"
#include "runtime/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of a few runs, so one busy moment of a shared machine does not decide.
template <class F>
double best_of(int runs, F&& f)
{
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

void report(const char* what, int workers, std::uint64_t n, double s)
{
    std::printf("%-34s %2d worker(s)  %8.3f s  %8.2f M points/s\n", what, workers, s,
                static_cast<double>(n) / std::max(s, 1e-9) / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i)
        paths.emplace_back(argv[i]);
    if (paths.empty()) {
        const auto dir = tarvik::bench::shared_data_dir() / "bcts";
        for (int k = 1; k <= 4; ++k)
            paths.push_back(dir / ("bcts_" + std::to_string(k) + ".laz"));
    }
    for (const auto& p : paths)
        if (!std::filesystem::exists(p)) {
            std::fprintf(stderr, "missing %s (set TARVIK_SHARED_DATA or pass files)\n", p.string().c_str());
            return 1;
        }

    // Shift the BC Albers coordinates near the origin so the float points keep
    // centimetres, as the program's own load transform does.
    tarvik::PointCloudLoadTransform transform;
    transform.shift_x = -885000.0;
    transform.shift_y = -629000.0;
    transform.shift_z = -300.0;
    tarvik::PointCloud cloud;
    std::string error;
    if (!cloud.load_many(paths, UINT64_MAX, transform, error)) {
        std::fprintf(stderr, "loading failed: %s\n", error.c_str());
        return 1;
    }
    const std::vector<tarvik::Point>& pts = cloud.points;
    const std::uint64_t n = pts.size();
    const int all = std::max(1, tarvik::worker_count());
    std::printf("%llu points from %zu file(s); %d hardware workers\n", static_cast<unsigned long long>(n),
                paths.size(), all);

    tarvik::PointLodIndex index;
    tarvik::ProgressivePointOrder order;
    for (int workers : {1, all}) {
        tarvik::thread_worker_override = workers;
        report("PointLodIndex::build (8192, 10)", workers, n,
               best_of(3, [&] { index.build(pts, {}, 8192, 10); }));
        report("ProgressivePointOrder::build", workers, n, best_of(3, [&] { order.build(pts); }));
        std::vector<tarvik::PointVertex> vertices(n);
        tarvik::PointVertexFillInputs in;
        in.points = pts;
        in.opacity = 1.0;
        in.pointColor = [](const tarvik::Point& p, double lo, double hi) {
            const double t = std::clamp((p.z - lo) / std::max(hi - lo, 1e-9), 0.0, 1.0);
            const auto v = static_cast<std::uint8_t>(std::lround(255.0 * t));
            return tarvik::PointDisplayColor{v, v, v};
        };
        in.colorLow = 0.0;
        in.colorHigh = 120.0;
        report("vertex fill", workers, n, best_of(3, [&] { tarvik::fillPointVertices(in, vertices); }));
        std::vector<tarvik::LodPointIndex> sorted;
        std::vector<tarvik::PointVertex> ordered(n);
        report("block sort + gather", workers, n, best_of(3, [&] {
                   sorted = tarvik::blockSortVertexOrder(order.order);
                   tarvik::gatherPointVertices(vertices, sorted, ordered);
               }));
    }
    tarvik::thread_worker_override = 0;
    std::printf("chunks: %zu (mean %.0f points)\n", index.chunks.size(),
                static_cast<double>(n) / std::max<std::size_t>(index.chunks.size(), 1));

    // A camera 1,500 m above the middle of the catalog, looking straight down with
    // a 45 degree field of view: the whole column of tiles is in view.
    double cx = 0, cy = 0;
    for (const auto& c : index.chunks) {
        cx += c.centreX;
        cy += c.centreY;
    }
    cx /= static_cast<double>(std::max<std::size_t>(index.chunks.size(), 1));
    cy /= static_cast<double>(std::max<std::size_t>(index.chunks.size(), 1));
    const float mv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
                          static_cast<float>(-cx), static_cast<float>(-cy), -1500.0f, 1};
    const float fy = 1.0f / std::tan(22.5f * 3.14159265f / 180.0f);
    const float nearP = 1.0f, farP = 5000.0f;
    const float proj[16] = {fy, 0, 0, 0, 0, fy, 0, 0, 0, 0, (farP + nearP) / (nearP - farP), -1,
                            0, 0, 2 * farP * nearP / (nearP - farP), 0};
    const int viewport[4] = {0, 0, 1600, 1000};
    const int repeats = 200;
    std::uint64_t drawn = 0;
    std::size_t ranges = 0;
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r) {
        index.selectionKey = 0; // the memo would otherwise answer every call after the first
        const auto& sel = index.selectVisibleRanges(mv, proj, viewport, 0, 0, 0, 1.0, 2000000);
        ranges = sel.size();
        drawn = 0;
        for (const auto& s : sel)
            drawn += s.count;
    }
    const double per = seconds_since(start) / repeats;
    std::printf("selectVisibleRanges, budget 2,000,000: %zu ranges, %llu points, %.3f ms per selection\n", ranges,
                static_cast<unsigned long long>(drawn), per * 1e3);
    return 0;
}
