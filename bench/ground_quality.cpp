// Quality of the eight ground methods with their defaults, judged the way a
// user judges ground: a 1 m TIN terrain model made from the method's ground
// points against the same model made from the data provider's class-2 points.
// For each cloud and method it prints one table row: ground point count, RMSE
// and 95th percentile of the cell differences, share of cells more than 1 m
// off, and the run time of the classification. Clouds in feet are classified
// with the ground tool's unit conversion and judged on a 1 m lattice in their
// own units, with every figure given in metres.
//
// Usage: bench_ground_quality [--data <folder>] [--clouds name,name,...] [--methods code,code,...]
// The default clouds are Topography, MixedConifer, autzen_trim and bcts_1..4;
// the default methods are all eight. Restrict the cores with taskset.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "cli/ground_tool.h"
#include "pointcloud/point_cloud.h"
#include "terrain/dtm_grid.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/ground_processor.h"

namespace {

using tarvik::bench::split;

using Clock = std::chrono::steady_clock;

struct Cloud {
    std::string name;
    std::vector<tarvik::Point> points;
    tarvik::CoordinateUnits units;
    tarvik::DTMParams dtm;
    tarvik::DTMGrid reference;
};

bool load(const std::filesystem::path& path, Cloud& cloud)
{
    tarvik::PointCloud pc;
    tarvik::PointCloudLoadTransform transform;
    std::string error;
    if (!tarvik::load_cli_point_cloud(path, pc, transform, error)) {
        std::fprintf(stderr, "%s: %s\n", path.string().c_str(), error.c_str());
        return false;
    }
    cloud.points = std::move(pc.points);
    tarvik::GroundParams probe;
    cloud.units = tarvik::apply_input_units(path, probe);
    cloud.dtm.method = static_cast<std::int32_t>(tarvik::DtmMethod::Tin);
    cloud.dtm.resolution = static_cast<float>(1.0 / cloud.units.horizontal_m);
    // One lattice anchored at the file's origin for both models.
    cloud.dtm.align_origin_x = transform.shift_x;
    cloud.dtm.align_origin_y = transform.shift_y;
    std::vector<std::uint8_t> provider(cloud.points.size(), 0);
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        provider[i] = cloud.points[i].classification == 2;
    cloud.reference = tarvik::build_dtm(cloud.points, provider, cloud.dtm, {});
    return cloud.reference.usable();
}

void run(const Cloud& cloud, const tarvik::GroundMethodInfo& method)
{
    tarvik::GroundParams params;
    params.algorithm = method.id;
    params.horizontal_unit_m = cloud.units.horizontal_m;
    params.vertical_unit_m = cloud.units.vertical_m;
    std::string failure;
    const Clock::time_point start = Clock::now();
    const tarvik::GroundResult result =
        tarvik::GroundProcessor().classify(cloud.points, params, [&failure](int, const std::string& message) {
            if (message.rfind("Ground classification failed", 0) == 0)
                failure = message;
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!failure.empty() || result.mask.size() != cloud.points.size()) {
        std::printf("| %s | %s | failed: %s |\n", cloud.name.c_str(), method.code, failure.c_str());
        return;
    }
    const tarvik::DTMGrid dtm = tarvik::build_dtm(cloud.points, result.mask, cloud.dtm, {});
    const double v = cloud.units.vertical_m;
    const tarvik::DtmDifference d = tarvik::compare_dtm_grids(dtm, cloud.reference, 1.0 / v);
    std::printf("| %s | %s | %llu | %.3f | %.3f | %.1f %% | %.2f |\n", cloud.name.c_str(), method.code,
                static_cast<unsigned long long>(result.ground_count), d.rmse * v, d.p95 * v, 100.0 * d.share_over,
                seconds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path data = tarvik::bench::shared_data_dir();
    std::vector<std::string> clouds = {"Topography.laz", "MixedConifer.laz", "autzen_trim.laz",
                                       "bcts/bcts_1.laz", "bcts/bcts_2.laz", "bcts/bcts_3.laz",
                                       "bcts/bcts_4.laz"};
    std::vector<std::string> methods;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--data")
            data = argv[i + 1];
        else if (option == "--clouds")
            clouds = split(argv[i + 1]);
        else if (option == "--methods")
            methods = split(argv[i + 1]);
    }
    std::printf("| cloud | method | ground points | DTM RMSE (m) | 95th pct (m) | cells > 1 m off | seconds |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const std::string& name : clouds) {
        Cloud cloud;
        cloud.name = std::filesystem::path(name).stem().string();
        if (!load(data / name, cloud)) {
            std::fprintf(stderr, "%s: no reference terrain model\n", name.c_str());
            continue;
        }
        for (const tarvik::GroundMethodInfo& method : tarvik::ground_methods()) {
            bool wanted = methods.empty();
            for (const std::string& m : methods)
                wanted = wanted || m == method.code;
            if (wanted)
                run(cloud, method);
        }
    }
    return 0;
}
