// Peak and steady resident memory of the desktop window reopening a project
// whose point clouds are a streamed collection of tiles (by default copies of
// the four bcts tiles), as the program opens it from the welcome list: the
// whole main window, shown on the 3D view as it starts, opening a project
// saved on the 2D map (--3d: saved on the 3D view).
//
// The baseline is the same window on the same view with a project of no
// points: what the code, Qt, the OpenGL stack and the window surfaces cost
// whatever the points. Its peak is then lowered to its resident size and the
// tile project is opened; the figures are taken once the display is ready and
// has settled. Beside them stand the terms the points may cost: the displayed
// points (the scene's array), their level of detail (the view's two orders and
// its chunks), the view's vertex copies (the GPU buffers, which a software
// renderer keeps in the process) and the points of the tiles a read decodes at
// once. Figures only; needs a display with OpenGL (run under Xvfb).
// --trace prints the resident size and peak at every line the window logs.
// Usage: bench_reopen_memory [--3d] [--trace] [--settle SECONDS] [file.laz ...]

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../bench_data.h"
#include "../bench_process.h"
#include "app/project_file.h"
#include "desktop_window_memory.h"
#include "input_copies.h"
#include "project/project_paths.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"
#include "window/streamed_display.h"

namespace fs = std::filesystem;

namespace {

using tarvik::bench::kMB;

// A project under `parent` whose saved state lists `clouds` as a streamed
// collection, saved on the given view (0 = 2D map, 1 = 3D view).
bool makeProject(const QString& parent, const QString& name, const QStringList& clouds, int viewMode,
                 QString& file, QString& folder)
{
    QString error;
    if (!tarvik::tarvikCreateProject(parent, name, file, folder, error)) {
        std::fprintf(stderr, "cannot create the project %s: %s\n", name.toStdString().c_str(),
                     error.toStdString().c_str());
        return false;
    }
    QSettings state(QDir(folder).filePath(QLatin1String(tarvik::kProjectStateFileName)), QSettings::IniFormat);
    if (!clouds.isEmpty())
        state.setValue(QStringLiteral("layers/pointcloud"), clouds);
    state.setValue(QStringLiteral("streaming/enabled"), true);
    state.setValue(QStringLiteral("display/pointCloudVisible"), true);
    state.setValue(QStringLiteral("view/mode"), viewMode);
    state.sync();
    return state.status() == QSettings::NoError;
}

// The greatest resident size seen by a sampler every 100 ms, and when.
struct ResidentSampler {
    QElapsedTimer clock;
    double most = 0.0;
    double at = 0.0;
    QTimer timer;
    void start()
    {
        clock.start();
        most = 0.0;
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const double rss = tarvik::bench::status_bytes("VmRSS");
            if (rss > most) {
                most = rss;
                at = static_cast<double>(clock.elapsed()) / 1000.0;
            }
        });
        timer.start(100);
    }
};

} // namespace

int main(int argc, char** argv)
{
    int viewMode = 0;
    int settleSeconds = 20;
    bool trace = false;
    QString warmFile, warmFolder;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--3d") == 0)
            viewMode = 1;
        else if (std::strcmp(argv[i], "--trace") == 0)
            trace = true;
        else if (std::strcmp(argv[i], "--warm") == 0 && i + 2 < argc) {
            warmFile = QString::fromLocal8Bit(argv[++i]);
            warmFolder = QString::fromLocal8Bit(argv[++i]);
        }
        else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc)
            settleSeconds = std::max(std::atoi(argv[++i]), 1);
        else
            rest.push_back(argv[i]);
    }
    std::vector<fs::path> inputs;
    if (warmFile.isEmpty() && !tarvik::bench::bench_inputs_or_bcts(static_cast<int>(rest.size()), rest.data(), inputs))
        return 1;

    // The first opening runs in a child of this program, on the same files.
    const char* shared = std::getenv("TARVIK_BENCH_REOPEN_WORK");
    const fs::path work = shared ? fs::path(shared)
                                 : fs::temp_directory_path() /
                                       ("tarvik_bench_reopen_memory_" + std::to_string(::getpid()));
    qputenv("TARVIK_BENCH_REOPEN_WORK", work.string().c_str());
    fs::create_directories(work / "data");
    fs::create_directories(work / "projects");
    // Indexes and caches the tiles get belong to this run, never beside the shared data.
    qputenv("XDG_CACHE_HOME", (work / "cache").string().c_str());
    qputenv("XDG_CONFIG_HOME", (work / "config").string().c_str());
    qputenv("XDG_DATA_HOME", (work / "share").string().c_str());

    std::vector<fs::path> copies;
    std::vector<tarvik::las::LasHeader> headers;
    if (!tarvik::bench::copy_inputs_with_headers(inputs, work / "data", copies, headers))
        return 1;
    QStringList clouds;
    std::vector<std::uint64_t> tilePoints;
    for (std::size_t k = 0; k < copies.size(); ++k) {
        tilePoints.push_back(headers[k].point_count());
        clouds << QString::fromStdString(copies[k].string());
    }

    tarvik::bench::prepare_desktop_startup();
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    std::unique_ptr<tarvik::TarvikMainWindow> window = tarvik::bench::shown_main_window();
    if (!window)
        return 1;

    if (!warmFile.isEmpty()) {
        // The first opening of the tile project, in a process of its own: it
        // builds the caches a reopening finds (the display overview).
        window->openProject(warmFolder, warmFile, QStringLiteral("Tiles"));
        const bool ok = tarvik::tarvikCheckPumpUntil(
            [&] { return !window->sceneModel->points.empty() && !window->streamingRefreshRunning; }, 180000);
        tarvik::tarvikCheckPumpFor(settleSeconds * 1000);
        tarvik::tarvikCheckPumpUntil([&] { return !window->streamingRefreshRunning; }, 60000);
        if (const auto& tasks = window->streamedView.tasks) {
            tasks->shared->stopPyramidBuild = true;
            tarvik::tarvikCheckPumpUntil([&] { return !tasks->shared->pyramidBuildRunning.load(); }, 60000);
        }
        window.reset();
        return ok ? 0 : 2;
    }

    const QString parent = QString::fromStdString((work / "projects").string());
    QString file, folder;
    if (!makeProject(parent, QStringLiteral("Tiles"), clouds, viewMode, file, folder))
        return 1;
    const QString tilesFile = file, tilesFolder = folder;
    // The figures are of a reopening: the first opening ran elsewhere.
    const tarvik::bench::ProcessTimes warm = tarvik::bench::run_process(
        {fs::read_symlink("/proc/self/exe").string(), "--settle", std::to_string(settleSeconds), "--warm",
         tilesFile.toStdString(), tilesFolder.toStdString()});
    if (warm.code != 0) {
        std::printf("the first opening of the tile project failed (exit %d)\n", warm.code);
        return 1;
    }
    if (!makeProject(parent, QStringLiteral("Baseline"), {}, viewMode, file, folder))
        return 1;
    window->openProject(folder, file, QStringLiteral("Baseline"));
    tarvik::tarvikCheckPumpFor(settleSeconds * 1000);
    const double basePeak = tarvik::bench::status_bytes("VmHWM");
    const double baseRss = tarvik::bench::status_bytes("VmRSS");

    // A window that starts shows the 3D view until a project's saved view is restored.
    window->show3DView(false);
    tarvik::tarvikCheckPumpFor(1000);
    tarvik::bench::reset_peak_resident();
    ResidentSampler sampler;
    sampler.start();
    const double startCpu = tarvik::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Resident steps of 16 MB or more, with what the window holds then.
    QTimer steps;
    if (trace)
        tarvik::bench::trace_resident_steps(*window, sampler.clock, steps, [&] {
            char text[96];
            std::snprintf(text, sizeof text, "points %zu, reading %d, view buffer %d", window->sceneModel->points.size(),
                          window->streamingRefreshRunning ? 1 : 0,
                          window->cloudView && window->cloudView->pointBufferReady ? 1 : 0);
            return std::string(text);
        });
    window->openProject(tilesFolder, tilesFile, QStringLiteral("Tiles"));
    tarvik::QtSceneModel& scene = *window->sceneModel;
    const bool shown =
        tarvik::tarvikCheckPumpUntil([&] { return !scene.points.empty() && !window->streamingRefreshRunning; }, 180000);
    const double shownSeconds = sampler.clock.elapsed() / 1000.0;
    // Later refreshes (the overview, a deferred one) and the first frames.
    tarvik::tarvikCheckPumpFor(settleSeconds * 1000);
    tarvik::tarvikCheckPumpUntil([&] { return !window->streamingRefreshRunning; }, 60000);
    const double peak = tarvik::bench::status_bytes("VmHWM");
    const double rss = tarvik::bench::status_bytes("VmRSS");
    const double cpu = tarvik::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu;

    const tarvik::bench::DisplayTerms terms = tarvik::bench::display_terms(*window);
    const double n = terms.points;
    const double displayed = terms.displayed, lod = terms.lod, vertices = terms.vertices;
    // A read decodes as many tiles at once as there are workers, the largest first at worst.
    std::sort(tilePoints.begin(), tilePoints.end(), std::greater<>());
    const std::size_t atOnce = std::min<std::size_t>(tilePoints.size(), std::max(tarvik::worker_count(), 1));
    double inFlight = 0.0;
    for (std::size_t k = 0; k < atOnce; ++k)
        inFlight += static_cast<double>(tilePoints[k]) * sizeof(tarvik::Point);

    std::uint64_t total = 0;
    for (std::uint64_t p : tilePoints)
        total += p;
    std::printf("%zu tile(s), %llu points; view %s; workers %d; load average %s\n", inputs.size(),
                static_cast<unsigned long long>(total), viewMode ? "3D" : "2D map", tarvik::worker_count(),
                tarvik::bench::load_average().c_str());
    std::printf("displayed points %.0f (%s after %.1f s); CPU of the opening %.1f s; sampled RSS peak %.0f MB at %.1f s\n",
                n, shown ? "shown" : "NOT shown", shownSeconds, cpu, sampler.most / kMB, sampler.at);
    tarvik::bench::print_memory_row("baseline (no points): peak", basePeak, n);
    tarvik::bench::print_memory_row("baseline (no points): resident", baseRss, n);
    tarvik::bench::print_memory_row("tiles: peak (VmHWM)", peak, n);
    tarvik::bench::print_memory_row("tiles: resident after settling", rss, n);
    tarvik::bench::print_memory_row("peak - baseline resident", peak - baseRss, n);
    tarvik::bench::print_memory_row("resident - baseline resident", rss - baseRss, n);
    tarvik::bench::print_memory_row("term: displayed points (scene array)", displayed, n);
    tarvik::bench::print_memory_row("term: level of detail (orders and chunks)", lod, n);
    tarvik::bench::print_memory_row("term: view's vertex copies (GPU buffers)", vertices, n);
    const std::string flight = "term: tiles in flight (" + std::to_string(atOnce) + " tile(s) decoded at once)";
    tarvik::bench::print_memory_row(flight.c_str(), inFlight, n);
    const double allowed = displayed + lod + vertices + inFlight;
    tarvik::bench::print_memory_row("sum of the terms", allowed, n);
    std::printf("peak - baseline %s the sum of the terms (%+.0f MB)\n",
                peak - baseRss <= allowed ? "is within" : "EXCEEDS", (peak - baseRss - allowed) / kMB);

    // The window must not be destroyed under a running background build.
    if (const auto& tasks = window->streamedView.tasks) {
        tasks->shared->stopPyramidBuild = true;
        tarvik::tarvikCheckPumpUntil([&] { return !tasks->shared->pyramidBuildRunning.load(); }, 60000);
    }
    window.reset();
    std::printf("first opening (in a child process): peak %.0f MB, CPU %.1f s\n", warm.peak_bytes / kMB, warm.cpu);
    std::error_code ec;
    fs::remove_all(work, ec);
    return shown ? 0 : 2;
}
