// Peak resident memory of the desktop window through a Catalog run of a
// streamed collection (by default copies of the four bcts tiles), as the
// program's Catalog check runs it: the whole main window on the 3D view, a
// fresh project of the tiles, the check's workflow (ground, DTM,
// normalisation, plot clips with cloud metrics, grid metrics) run one tile at
// a time and then N at a time in a second fresh project, while the display
// goes on.
//
// The baseline is the same window on the same view with a project of no
// points. Its peak is then lowered to its resident size and the check runs.
// Beside the peak stand the terms the run may cost: the most the display held
// at one time (the scene's points, their level of detail and the view's
// vertex copies, sampled every 100 ms) and what the Catalog's workers hold at
// once, taken from the engine's own run of the same tiles and counts
// (bench_catalog_stage_phase, a child process, less that program's peak on
// no tiles). Figures only; needs a display with OpenGL (run under Xvfb).
// --2d watches the runs on the 2D map, as the check does on request (the
// baseline is then taken on the 2D map too). --trace prints the resident size
// at every line the window logs and at each resident step of 16 MB, with the
// displayed points and whether a read runs.
// Usage: bench_catalog_run_memory [--2d] [--trace] [--at-once N] [file.laz ...]
// The plots are the check's four 20 m squares in the bcts tiles (MTM 7).

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench_data.h"
#include "../bench_process.h"
#include "app/project_file.h"
#include "desktop_window_memory.h"
#include "input_copies.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/catalog_parallel_check.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"
#include "window/streamed_display.h"

namespace fs = std::filesystem;

namespace {

using tarvik::bench::kMB;

// The check's plots: one 20 m square in each bcts tile.
bool writePlots(const fs::path& file)
{
    QString features;
    const int corners[4][2] = {{885100, 629250}, {885100, 629550}, {885100, 629850}, {885100, 630100}};
    for (int k = 0; k < 4; ++k) {
        const int x = corners[k][0], y = corners[k][1];
        features += QStringLiteral("%1{\"type\":\"Feature\",\"properties\":{\"plot\":\"T%2\"},\"geometry\":{\"type\":"
                                   "\"Polygon\",\"coordinates\":[[[%3,%4],[%5,%4],[%5,%6],[%3,%6],[%3,%4]]]}}")
                        .arg(k ? QStringLiteral(",") : QString())
                        .arg(k + 1)
                        .arg(x)
                        .arg(y)
                        .arg(x + 20)
                        .arg(y + 20);
    }
    QFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(QStringLiteral("{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":"
                             "\"EPSG:2949\"}},\"features\":[%1]}")
                  .arg(features)
                  .toUtf8());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool trace = false;
    bool map2d = false;
    int atOnce = 4;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0)
            trace = true;
        else if (std::strcmp(argv[i], "--2d") == 0)
            map2d = true;
        else if (std::strcmp(argv[i], "--at-once") == 0 && i + 1 < argc)
            atOnce = std::max(std::atoi(argv[++i]), 2);
        else
            rest.push_back(argv[i]);
    }
    std::vector<fs::path> inputs;
    if (!tarvik::bench::bench_inputs_or_bcts(static_cast<int>(rest.size()), rest.data(), inputs))
        return 1;

    const fs::path work = fs::temp_directory_path() / ("tarvik_bench_catalog_run_memory_" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    fs::create_directories(work / "engine");
    fs::create_directories(work / "none");
    fs::create_directories(work / "projects");
    // Indexes and caches the tiles get belong to this run, never beside the shared data.
    qputenv("XDG_CACHE_HOME", (work / "cache").string().c_str());
    qputenv("XDG_CONFIG_HOME", (work / "config").string().c_str());
    qputenv("XDG_DATA_HOME", (work / "share").string().c_str());
    std::vector<fs::path> copies, engineCopies;
    std::vector<tarvik::las::LasHeader> headers, engineHeaders;
    if (!tarvik::bench::copy_inputs_with_headers(inputs, work / "data", copies, headers) ||
        !tarvik::bench::copy_inputs_with_headers(inputs, work / "engine", engineCopies, engineHeaders) ||
        !writePlots(work / "plots.geojson"))
        return 1;
    std::uint64_t total = 0;
    for (const tarvik::las::LasHeader& h : headers)
        total += h.point_count();

    // What the Catalog's workers hold at once: the engine's run of the same
    // tiles and counts, less the same program's peak on no tiles.
    const std::string stagePhase = (fs::read_symlink("/proc/self/exe").parent_path() / "bench_catalog_stage_phase").string();
    const tarvik::bench::ProcessTimes engine =
        tarvik::bench::run_process({stagePhase, (work / "engine").string(), std::to_string(atOnce)});
    const tarvik::bench::ProcessTimes idle =
        tarvik::bench::run_process({stagePhase, (work / "none").string(), std::to_string(atOnce)});
    if (engine.code != 0 || engine.peak_bytes <= 0.0 || idle.peak_bytes <= 0.0) {
        std::printf("the engine's Catalog run failed (exit %d; %s)\n", engine.code, stagePhase.c_str());
        return 1;
    }
    const double inFlight = std::max(engine.peak_bytes - idle.peak_bytes, 0.0);

    // The check watches its runs on the 2D map when this is set.
    if (map2d)
        qputenv("TARVIK_CATALOG_CHECK_2D", "1");
    else
        qunsetenv("TARVIK_CATALOG_CHECK_2D");

    tarvik::bench::prepare_desktop_startup();
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    std::unique_ptr<tarvik::TarvikMainWindow> window = tarvik::bench::shown_main_window();
    if (!window)
        return 1;

    // The baseline: a project with no points on the view the runs are
    // watched on, settled.
    const QString parent = QString::fromStdString((work / "projects").string());
    QString file, folder, error;
    if (!tarvik::tarvikCreateProject(parent, QStringLiteral("Baseline"), file, folder, error)) {
        std::printf("cannot create the baseline project: %s\n", error.toStdString().c_str());
        return 1;
    }
    window->openProject(folder, file, QStringLiteral("Baseline"));
    if (map2d)
        window->showMapView(false);
    else
        window->show3DView(false);
    tarvik::tarvikCheckPumpFor(5000);
    const double basePeak = tarvik::bench::status_bytes("VmHWM");
    const double baseRss = tarvik::bench::status_bytes("VmRSS");

    tarvik::bench::reset_peak_resident();
    QElapsedTimer clock;
    clock.start();
    // The most the display held at one time, and the resident peak's time.
    tarvik::bench::DisplayTerms most;
    double peakSeen = 0.0, peakAt = 0.0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const tarvik::bench::DisplayTerms now = tarvik::bench::display_terms(*window);
        if (now.sum() > most.sum())
            most = now;
        const double rss = tarvik::bench::status_bytes("VmRSS");
        if (rss > peakSeen) {
            peakSeen = rss;
            peakAt = static_cast<double>(clock.elapsed()) / 1000.0;
        }
    });
    sampler.start(100);
    QTimer steps;
    if (trace)
        tarvik::bench::trace_resident_steps(*window, clock, steps, [&] {
            char text[96];
            std::snprintf(text, sizeof text, "points %zu, reading %d, Catalog run %d", window->sceneModel->points.size(),
                          window->streamingRefreshRunning ? 1 : 0, window->catalogRunInProgress ? 1 : 0);
            return std::string(text);
        });
    const double startCpu = tarvik::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const bool passed = tarvik::tarvikRunCatalogParallelCheck(
        *window, QString::fromStdString((work / "data").string()),
        QString::fromStdString((work / "plots.geojson").string()), QStringLiteral("plot"),
        QString::fromStdString((work / "out").string()), atOnce);
    const double cpu = tarvik::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu;
    const double peak = tarvik::bench::status_bytes("VmHWM");
    sampler.stop();
    steps.stop();

    const double n = most.points;
    std::printf("%zu tile(s), %llu points; 1 then %d tile(s) at a time; watched on the %s; load average %s\n",
                inputs.size(), static_cast<unsigned long long>(total), atOnce, map2d ? "2D map" : "3D view",
                tarvik::bench::load_average().c_str());
    std::printf("check %s; CPU of the two runs %.1f s; sampled RSS peak %.0f MB at %.1f s; most displayed points %.0f\n",
                passed ? "passed" : "FAILED", cpu, peakSeen / kMB, peakAt, n);
    tarvik::bench::print_memory_row("baseline (no points, same view): peak", basePeak, n, 62);
    tarvik::bench::print_memory_row("baseline (no points, same view): resident", baseRss, n, 62);
    tarvik::bench::print_memory_row("Catalog runs: peak (VmHWM)", peak, n, 62);
    tarvik::bench::print_memory_row("peak - baseline resident", peak - baseRss, n, 62);
    tarvik::bench::print_memory_row("term: displayed points (scene array, at the display's most)", most.displayed, n, 62);
    tarvik::bench::print_memory_row("term: level of detail (orders and chunks)", most.lod, n, 62);
    tarvik::bench::print_memory_row("term: view's vertex copies (GPU buffers)", most.vertices, n, 62);
    tarvik::bench::print_memory_row("term: Catalog workers (engine peak less its peak on no tiles)", inFlight, n, 62);
    const double allowed = most.sum() + inFlight;
    tarvik::bench::print_memory_row("sum of the terms", allowed, n, 62);
    std::printf("peak - baseline %s the sum of the terms (%+.0f MB)\n",
                peak - baseRss <= allowed ? "is within" : "EXCEEDS", (peak - baseRss - allowed) / kMB);
    std::printf("engine run (child): peak %.0f MB, on no tiles %.0f MB, CPU %.1f s\n", engine.peak_bytes / kMB,
                idle.peak_bytes / kMB, engine.cpu);

    if (const auto& tasks = window->streamedView.tasks) {
        tasks->shared->stopPyramidBuild = true;
        tarvik::tarvikCheckPumpUntil([&] { return !tasks->shared->pyramidBuildRunning.load(); }, 60000);
    }
    window.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return passed ? 0 : 2;
}
