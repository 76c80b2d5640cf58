// Point drawing of the 3D view: the upload (orders, vertex fill, buffers) and
// the frame time and points drawn per second of the standard point path, for
// synthetic clouds of 2 M and 10 M points. Figures only. Needs an OpenGL
// display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX" env LIBGL_ALWAYS_SOFTWARE=1 bench_point_drawing
// Usage: bench_point_drawing [millions ...]

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "shown_view.h"

namespace {

void fillCloud(tarvik::QtSceneModel& model, std::uint64_t n)
{
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> xy(0.0f, 1000.0f);
    std::uniform_real_distribution<float> z(0.0f, 35.0f);
    std::vector<tarvik::Point> points(n);
    for (tarvik::Point& p : points) {
        p.x = xy(rng);
        p.y = xy(rng);
        p.z = z(rng);
    }
    model.points = std::move(points);
    model.update_extent();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (!tarvik::tarvikOpenGLAvailable()) {
        std::printf("no OpenGL context on this display; run under xvfb-run with Mesa\n");
        return 1;
    }
    std::vector<std::uint64_t> sizes;
    for (int i = 1; i < argc; ++i)
        if (const long m = std::atol(argv[i]); m > 0)
            sizes.push_back(static_cast<std::uint64_t>(m) * 1'000'000);
    if (sizes.empty())
        sizes = {2'000'000, 10'000'000};

    for (const std::uint64_t n : sizes) {
        auto model = std::make_shared<tarvik::QtSceneModel>();
        model->pointShape = 1;
        fillCloud(*model, n);
        tarvik::TarvikPointCloudView view(model, nullptr);
        view.budgetSettings.adaptive = false;
        if (!tarvik::bench::showForFrames(view))
            return 1;
        view.grabFramebuffer(); // upload
        const int frames = n > 5'000'000 ? 3 : 6;
        const double median = tarvik::bench::medianFrameMs(view, frames);
        std::printf("%5.1f M points: orders %.0f ms, fill and upload %.0f ms; frame %.0f ms median of %d "
                    "(with read-back), %lld drawn, %.1f M points/s\n",
                    static_cast<double>(n) / 1e6, view.lastOrderBuildMs, view.lastUploadMs, median, frames,
                    static_cast<long long>(view.lastDrawnPointCount),
                    static_cast<double>(view.lastDrawnPointCount) / (median / 1000.0) / 1e6);
    }
    return 0;
}
