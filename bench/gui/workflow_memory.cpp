// Peak resident memory of the desktop's in-memory workflow run (TarvikFlow,
// Catalog off) on copies of the four bcts tiles: the default chain (Input,
// Ground, DTM, Height Normalization, CHM, Tree detection) run through the main
// window as the Run button does, the complete points loaded by the run itself.
// Prints the process's high-water mark (VmHWM) before the run, at the start
// of every node and after the run, in MB and in bytes per point of the cloud,
// next to what the resident points themselves take. Figures only.
// Usage: bench_workflow_memory [file.laz ...] (runs offscreen)

#include <QAction>
#include <QApplication>
#include <QLabel>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../bench_data.h"
#include "../bench_process.h"
#include "input_copies.h"
#include "editor/flow_validation.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/platform.h"
#include "scene/scene_model.h"
#include "flow_run/tool_runner_install.h"
#include "flow_run/workflow_run.h"
#include "window/main_window.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::vector<fs::path> inputs;
    if (!tarvik::bench::bench_inputs_or_bcts(argc, argv, inputs))
        return 1;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    const fs::path work = fs::temp_directory_path() / ("tarvik_bench_workflow_memory_" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    fs::create_directories(work / "project");
    // The run must not find sidecars of other runs, nor leave any beside the shared data.
    qputenv("XDG_CACHE_HOME", (work / "cache").string().c_str());

    std::vector<fs::path> sources;
    std::vector<tarvik::las::LasHeader> headers;
    if (!tarvik::bench::copy_inputs_with_headers(inputs, work / "data", sources, headers))
        return 1;
    std::uint64_t points = 0;
    double minX = INFINITY, minY = INFINITY;
    for (const tarvik::las::LasHeader& header : headers) {
        points += header.point_count();
        minX = std::min(minX, header.min_x);
        minY = std::min(minY, header.min_y);
    }

    tarvik::TarvikMainWindow window;
    QAction stop;
    window.stopAction = &stop;
    std::vector<std::pair<std::string, double>> phases;
    window.logListener = [&phases](const QString& line) {
        if (line.startsWith(QStringLiteral("TarvikFlow node start | name="))) {
            const QString name = line.section(QStringLiteral("name="), 1).section(QLatin1Char('|'), 0, 0).trimmed();
            phases.emplace_back("before " + name.toStdString(), tarvik::bench::status_bytes("VmHWM"));
        }
    };
    window.projectFolderPath = QString::fromStdString((work / "project").string());
    tarvik::tarvikInstallToolRunner(window);
    tarvik::WorkflowGraph graph;
    tarvik::tarvikFlowBuildDefaultChain(graph);
    tarvik::WorkflowRunSession& session = tarvik::tarvikWorkflowRunSession(window);
    session.editor = tarvik::WorkflowRunEditor{};
    session.editor.graph = &graph;

    tarvik::QtSceneModel& scene = *window.sceneModel;
    scene.points.clear();
    scene.source_paths = sources;
    scene.primary_path = sources.front();
    scene.point_total = points;
    scene.transform.shift_x = -std::floor(minX);
    scene.transform.shift_y = -std::floor(minY);
    scene.shiftX = scene.transform.shift_x;
    scene.shiftY = scene.transform.shift_y;

    const double base = tarvik::bench::status_bytes("VmHWM");
    tarvik::bench::reset_peak_resident();
    window.windowCommands.value(QStringLiteral("runTarvikFlow"))();
    const double peak = tarvik::bench::status_bytes("VmHWM");
    const QString status = window.statusLabel ? window.statusLabel->text() : QString();
    const double resident = static_cast<double>(scene.points.size()) * sizeof(tarvik::Point);

    const double mb = 1024.0 * 1024.0;
    const double n = static_cast<double>(points);
    std::printf("points %llu in %zu file(s); sizeof(Point) %zu bytes; resident points after the run %zu (%.0f MB)\n",
                static_cast<unsigned long long>(points), sources.size(), sizeof(tarvik::Point), scene.points.size(),
                resident / mb);
    std::printf("%-40s %9s %12s\n", "phase", "VmHWM MB", "bytes/point");
    std::printf("%-40s %9.0f %12s\n", "window, before the run", base / mb, "-");
    for (const auto& [name, bytes] : phases)
        std::printf("%-40s %9.0f %12.0f\n", name.c_str(), bytes / mb, (bytes - base) / n);
    std::printf("%-40s %9.0f %12.0f\n", "peak of the run", peak / mb, (peak - base) / n);
    std::printf("%-40s %9.0f\n", "resident after the run", tarvik::bench::status_bytes("VmRSS") / mb);
    // What the heap keeps only because it was not handed back to the system.
    tarvik::release_free_heap_pages();
    std::printf("%-40s %9.0f\n", "resident after returning freed heap", tarvik::bench::status_bytes("VmRSS") / mb);
    std::printf("status: %s\n", status.toStdString().c_str());
    window.stopAction = nullptr;
    std::error_code ec;
    fs::remove_all(work, ec);
    return status.startsWith(QStringLiteral("TarvikFlow complete")) ? 0 : 2;
}
