// Throughput of the progressive TIN densification ground filter on the four
// bcts tiles (2.8 million points) as one cloud: the tiled run on one core and
// on every core, then one engine over the whole cloud (the run a Catalog tile
// or a smaller cloud gets) on one core and on every core. Beside each run's
// wall and process CPU time stands the calling thread's CPU time: what one
// engine leaves on its calling thread bounds what idle cores can gain (the
// one-core CPU over it).
// Usage: bench_ptd [folder holding bcts_1.laz .. bcts_4.laz]

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <time.h>

#include <omp.h>

#include "pointcloud/las/las_reader.h"
#include "runtime/worker_pool.h"
#include "terrain/ptd_fronts.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path default_folder()
{
    if (const char* shared = std::getenv("TARVIK_SHARED_DATA"))
        return std::filesystem::path(shared) / "bcts";
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "data" / "bcts";
}

bool load(const std::filesystem::path& folder, std::vector<tarvik::Point>& points)
{
    for (int k = 1; k <= 4; ++k) {
        const std::filesystem::path path = folder / ("bcts_" + std::to_string(k) + ".laz");
        tarvik::las::LasReader reader;
        if (!reader.open_reader(path)) {
            std::fprintf(stderr, "%s: %s\n", path.string().c_str(), reader.get_error().c_str());
            return false;
        }
        const tarvik::las::LasHeader& h = reader.header();
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            if (!reader.read_point()) {
                std::fprintf(stderr, "%s: %s\n", path.string().c_str(), reader.get_error().c_str());
                return false;
            }
            const tarvik::las::LasPoint& lp = reader.point();
            tarvik::Point p;
            // A common local frame for the catalog, as a multi-file load gives.
            p.x = static_cast<float>(lp.x * h.scale_x + h.offset_x - 885000.0);
            p.y = static_cast<float>(lp.y * h.scale_y + h.offset_y - 629000.0);
            p.z = static_cast<float>(lp.z * h.scale_z + h.offset_z);
            points.push_back(p);
        }
    }
    return true;
}

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Returns the process CPU seconds of the run.
double measure(const char* label, const std::vector<tarvik::Point>& points, double one_core_cpu = 0.0)
{
    std::string closing;
    const auto start = Clock::now();
    const double caller_start = thread_cpu_seconds();
    const std::clock_t cpu_start = std::clock();
    const tarvik::GroundResult r = tarvik::run_ptd(points, tarvik::GroundParams{},
                                                   [&](int, const std::string& message) { closing = message; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Process CPU time tells a busy machine apart from a slow run.
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double caller = thread_cpu_seconds() - caller_start;
    std::printf("%-28s %9.0f points/s  (%.2f s, %.2f s CPU, calling thread %.2f s CPU, %llu ground, %zu triangles; %s)\n",
                label, static_cast<double>(points.size()) / seconds, seconds, cpu, caller,
                static_cast<unsigned long long>(r.ground_count), r.terrain_mesh.size(), closing.c_str());
    if (one_core_cpu > 0.0 && caller > 0.0)
        std::printf("%-28s bound on idle cores: %.2fx (one-core CPU / calling thread's CPU)\n", "", one_core_cpu / caller);
    return cpu;
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) : default_folder();
    std::vector<tarvik::Point> points;
    if (!load(folder, points))
        return 1;
    std::printf("%zu points from %s\n", points.size(), folder.string().c_str());

    // One core: engines whose parallel stages also keep to one thread.
    const int omp_all = omp_get_max_threads();
    const auto on_cores = [omp_all](bool all) {
        omp_set_num_threads(all ? omp_all : 1);
        tarvik::thread_worker_override = all ? 0 : 1;
    };
    on_cores(false);
    measure("1 core, tiled", points);
    on_cores(true);
    const std::string cores = "all cores (" + std::to_string(tarvik::worker_count()) + ")";
    measure((cores + ", tiled").c_str(), points);
    setenv("TARVIK_PTD_SINGLE", "1", 1);
    on_cores(false);
    const double one_core = measure("1 core, one engine", points);
    on_cores(true);
    measure((cores + ", one engine").c_str(), points, one_core);
    unsetenv("TARVIK_PTD_SINGLE");
    return 0;
}
