// Frames per second of a full repaint of the 2D map, offscreen: the cached map
// picture is marked stale before every frame, so each frame runs the whole
// point pass (normal budgeted mode, then plan-view canopy) and the overlays.
// The cloud is synthetic: a 1 km square of canopy-like heights.
// Usage: bench_map_paint [points ...]; default 1000000 and 10000000.

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "scene/scene_model.h"
#include "views/map_canvas.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<tarvik::Point> syntheticCloud(std::uint64_t n)
{
    std::mt19937_64 random(42);
    std::uniform_real_distribution<float> coordinate(0.0f, 1000.0f);
    std::vector<tarvik::Point> points(n);
    for (tarvik::Point& p : points) {
        p.x = coordinate(random);
        p.y = coordinate(random);
        p.z = 15.0f + 12.0f * std::sin(p.x * 0.07f) * std::cos(p.y * 0.05f);
        p.classification = p.z < 5.0f ? 2 : 5;
        p.intensity = static_cast<std::uint16_t>(p.z * 100);
    }
    return points;
}

double framesPerSecond(tarvik::TarvikMapCanvas& canvas, int frames)
{
    QImage target(canvas.size(), QImage::Format_ARGB32_Premultiplied);
    canvas.render(&target); // warm-up: first fit and buffers
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        canvas.mapImageValid = false;
        canvas.render(&target);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return frames / std::max(s, 1e-9);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<std::uint64_t> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty())
        counts = {1'000'000, 10'000'000};

    for (std::uint64_t n : counts) {
        auto scene = std::make_shared<tarvik::QtSceneModel>();
        scene->adopt_points(syntheticCloud(n));
        scene->colorMode = 1;
        tarvik::TarvikMapCanvas canvas(scene, nullptr);
        canvas.resize(1600, 1000);
        canvas.zoomToData();
        scene->planViewCanopy = false;
        const double normal = framesPerSecond(canvas, 10);
        const std::uint64_t stride = canvas.lastPointPass.stride;
        scene->planViewCanopy = true;
        const double canopy = framesPerSecond(canvas, 5);
        std::printf("map repaint 1600x1000  %9llu points  normal %7.2f fps (stride %llu)  plan-view canopy %7.2f fps\n",
                    static_cast<unsigned long long>(n), normal, static_cast<unsigned long long>(stride), canopy);
    }
    return 0;
}
