// The whole terrain chain of the console program over a collection: ground,
// DTM and height normalisation of the four bcts tiles through catalog-pipeline
// (products terrain), as whole runs of the program, next to its floor: decoding
// the same tiles and writing them again as one LAZ file (merge). It prints the
// median wall time and peak resident memory of both, the stage sums of the
// last run, each tile's stages and how much of the workers' time went idle
// (waiting, start-up, the serial merge of the DTM tiles).
//
// With --baseline <other TarvikCLI> the two programs run in turn (A B A B ...)
// and the ratio of their wall times is taken pair by pair; the products of the
// two (normalised LAZ files and the merged DTM) are compared byte for byte, and
// the bench exits with 3 when they differ.
//
// Usage: bench_catalog_chain [--cli path] [--baseline path] [--runs N]
//                            [--ground-method M] [--workers N] [--memory-budget-mb B]
// The tiles are copied (with their .lax sidecars) to a temporary folder, which
// is removed afterwards.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"

namespace fs = std::filesystem;
using tarvik::bench::median;
using tarvik::bench::ProcessTimes;
using tarvik::bench::run_process;

namespace {

// One tile's row of the run's manifest.
struct TileStages {
    std::string file;
    double core_points = 0, buffer_points = 0;
    double read = 0, ground = 0, terrain = 0, dtm = 0, write = 0, cache = 0;
    double busy() const { return read + ground + terrain + dtm + write + cache; }
};

std::vector<std::string> split(const std::string& line, char by)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string piece; std::getline(in, piece, by);)
        out.push_back(piece);
    return out;
}

std::vector<TileStages> read_manifest(const fs::path& path)
{
    std::vector<TileStages> tiles;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line, ',');
        if (f.size() < 17)
            continue;
        TileStages t;
        t.file = f[0];
        t.core_points = std::atof(f[4].c_str());
        t.buffer_points = std::atof(f[5].c_str());
        t.read = std::atof(f[10].c_str()) + std::atof(f[11].c_str());
        t.ground = std::atof(f[12].c_str());
        t.terrain = std::atof(f[13].c_str());
        t.dtm = std::atof(f[14].c_str());
        t.write = std::atof(f[15].c_str());
        t.cache = std::atof(f[16].c_str());
        tiles.push_back(t);
    }
    return tiles;
}

// The value after "key=" on the program's result line, or -1.
double result_value(const fs::path& log, const std::string& key)
{
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CATALOG_PIPELINE_OK", 0) != 0)
            continue;
        const std::size_t at = line.find(" " + key + "=");
        if (at != std::string::npos)
            return std::atof(line.c_str() + at + key.size() + 2);
    }
    return -1.0;
}

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The products of a run: the merged DTM and every normalised tile, by name.
std::vector<fs::path> products(const fs::path& out)
{
    std::vector<fs::path> files = {"Tarvik_FINAL_MERGED_DTM.tif"};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out / "normalized", ec))
        files.push_back(fs::path("normalized") / e.path().filename());
    std::sort(files.begin() + 1, files.end());
    return files;
}

// Byte-exact comparison of two runs' products; prints each difference.
bool same_products(const fs::path& a, const fs::path& b)
{
    const std::vector<fs::path> fa = products(a), fb = products(b);
    bool same = fa == fb;
    if (!same)
        std::printf("product lists differ (%zu and %zu files)\n", fa.size(), fb.size());
    for (const fs::path& f : fa) {
        if (!fs::exists(a / f) || !fs::exists(b / f) || file_bytes(a / f) != file_bytes(b / f)) {
            std::printf("DIFFERENT: %s\n", f.string().c_str());
            same = false;
        }
    }
    return same;
}

struct Side {
    std::string program;
    std::vector<double> wall, peak;
    fs::path out, log;
};

} // namespace

int main(int argc, char** argv)
{
    std::string program = TARVIK_CLI_PATH, baseline, method, workers, budget;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--cli")
            program = argv[i + 1];
        else if (option == "--baseline")
            baseline = argv[i + 1];
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--ground-method")
            method = argv[i + 1];
        else if (option == "--workers")
            workers = argv[i + 1];
        else if (option == "--memory-budget-mb")
            budget = argv[i + 1];
    }
    const fs::path data = tarvik::bench::shared_data_dir() / "bcts";
    const fs::path folder = fs::temp_directory_path() / ("tarvik_bench_chain_" + std::to_string(getpid()));
    const fs::path tiles = folder / "tiles";
    fs::create_directories(tiles);
    std::string list;
    for (int k = 1; k <= 4; ++k) {
        for (const char* ext : {".laz", ".lax"}) {
            const fs::path source = data / ("bcts_" + std::to_string(k) + ext);
            if (!fs::exists(source)) {
                std::printf("%s is missing\n", source.string().c_str());
                return 1;
            }
            fs::copy_file(source, tiles / source.filename());
            fs::permissions(tiles / source.filename(), fs::perms::owner_write, fs::perm_options::add);
        }
        list += (list.empty() ? "" : ",") + (tiles / ("bcts_" + std::to_string(k) + ".laz")).string();
    }

    std::vector<Side> sides = {{program, {}, {}, folder / "out_a", folder / "log_a.txt"}};
    if (!baseline.empty())
        sides.push_back({baseline, {}, {}, folder / "out_b", folder / "log_b.txt"});
    auto chain = [&](const Side& side) {
        std::vector<std::string> args = {side.program, "--tool", "catalog-pipeline", "--input-dir", tiles.string(),
                                         "--output-dir", side.out.string(), "--products", "terrain"};
        for (const auto& [name, value] : {std::pair<const char*, std::string>{"--ground-method", method},
                                          {"--workers", workers}, {"--memory-budget-mb", budget}})
            if (!value.empty()) {
                args.push_back(name);
                args.push_back(value);
            }
        return args;
    };
    const std::vector<std::string> floor_args = {program, "--tool", "merge", "--input", list, "--output",
                                                 (folder / "floor.laz").string()};
    std::vector<double> floor_wall, floor_peak;

    int status = 0;
    for (int r = -1; r < runs && status == 0; ++r) { // run -1 warms the file cache
        for (Side& side : sides) {
            fs::remove_all(side.out);
            const ProcessTimes t = run_process(chain(side), side.log.string());
            if (t.code != 0) {
                std::printf("%s failed with exit code %d (see %s)\n", side.program.c_str(), t.code,
                            side.log.c_str());
                status = 1;
                break;
            }
            if (r >= 0) {
                side.wall.push_back(t.wall);
                side.peak.push_back(t.peak_bytes);
            }
        }
        const ProcessTimes f = run_process(floor_args);
        if (f.code != 0) {
            std::printf("the floor (merge) failed with exit code %d\n", f.code);
            status = 1;
        } else if (r >= 0) {
            floor_wall.push_back(f.wall);
            floor_peak.push_back(f.peak_bytes);
        }
    }
    if (status != 0)
        return status;

    const std::vector<TileStages> stages = read_manifest(sides[0].out / "catalog_pipeline_manifest.csv");
    double points = 0;
    for (const TileStages& t : stages)
        points += t.core_points;
    const double floor_s = median(floor_wall);
    std::printf("%.0f points in %zu tiles; medians of %d runs\n", points, stages.size(), runs);
    std::printf("%-26s %8s %10s %10s %8s\n", "run", "wall s", "x floor", "peak MiB", "B/point");
    std::printf("%-26s %8.3f %10s %10.1f %8.1f\n", "floor: decode + write LAZ", floor_s, "floor",
                median(floor_peak) / 1048576.0, median(floor_peak) / points);
    for (const Side& side : sides)
        std::printf("%-26s %8.3f %10.2f %10.1f %8.1f\n", &side == &sides[0] ? "chain (this program)" : "chain (baseline)",
                    median(side.wall), median(side.wall) / floor_s, median(side.peak) / 1048576.0,
                    median(side.peak) / points);
    if (sides.size() == 2) {
        std::vector<double> ratios;
        for (std::size_t r = 0; r < sides[0].wall.size(); ++r)
            ratios.push_back(sides[0].wall[r] / sides[1].wall[r]);
        std::printf("wall time this / baseline, median of pairs: %.3f\n", median(ratios));
    }

    // Where the last run's time went.
    const double total_ms = 1000.0 * result_value(sides[0].log, "total");
    const double active = result_value(sides[0].log, "workers");
    std::printf("\nlast run: %.0f ms in the program, %.0f workers\n", total_ms, active);
    std::printf("%-12s %9s %9s %9s %9s %9s %9s %9s\n", "tile", "read", "ground", "terrain", "dtm", "write", "cache",
                "busy");
    TileStages sum;
    sum.file = "sum";
    for (const TileStages& t : stages) {
        std::printf("%-12s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f\n", t.file.c_str(), t.read, t.ground,
                    t.terrain, t.dtm, t.write, t.cache, t.busy());
        sum.read += t.read;
        sum.ground += t.ground;
        sum.terrain += t.terrain;
        sum.dtm += t.dtm;
        sum.write += t.write;
        sum.cache += t.cache;
    }
    std::printf("%-12s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f\n", "sum", sum.read, sum.ground, sum.terrain,
                sum.dtm, sum.write, sum.cache, sum.busy());
    if (total_ms > 0 && active > 0) {
        const double capacity = total_ms * active;
        std::printf("worker time %.0f ms (%.0f workers x the run): busy %.0f ms (%.0f %%), idle %.0f ms (%.0f %%)\n",
                    capacity, active, sum.busy(), 100.0 * sum.busy() / capacity, capacity - sum.busy(),
                    100.0 * (capacity - sum.busy()) / capacity);
    }
    if (sides.size() == 2) {
        const bool same = same_products(sides[0].out, sides[1].out);
        std::printf("products (merged DTM, normalised tiles) of this program and the baseline: %s\n",
                    same ? "identical" : "DIFFERENT");
        status = same ? 0 : 3;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
