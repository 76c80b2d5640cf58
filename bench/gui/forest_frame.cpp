// Frame time of the virtual forest in the 3D view: 1,000 placed trees of one
// model (a 1,200-triangle cone with a reduced mesh) over flat ground, drawn
// by the instanced renderer from an overview and from a walk-height view,
// with birds on. Figures only. Needs an OpenGL display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX" env LIBGL_ALWAYS_SOFTWARE=1 bench_forest_frame
// Usage: bench_forest_frame [trees]

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "scene/forest_mesh_reduction.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "shown_view.h"

namespace {

// A cone of `sides` x `rings` quads, 2 m wide and 10 m tall.
tarvik::ForestModelAsset coneModel(int sides, int rings)
{
    tarvik::ForestModelAsset m;
    m.name = QStringLiteral("cone");
    m.sourcePath = QStringLiteral("bench_cone.obj");
    // Both loops include their end value, so the grid has (rings + 1) x (sides + 1) vertices: 16 x
    // 41 = 656 for the 40 x 15 cone. The last column repeats the first one's position to close the
    // seam, and the index step below counts on that extra column.
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s <= sides; ++s) {
            const double t = static_cast<double>(r) / rings;
            const double a = 2.0 * 3.14159265358979 * s / sides;
            tarvik::ForestVertex v;
            // The radius shrinks from 1 at the base to 0 at t = 1, so the whole top ring falls on
            // the apex.
            v.x = static_cast<float>((1.0 - t) * std::cos(a));
            v.y = static_cast<float>((1.0 - t) * std::sin(a));
            v.z = static_cast<float>(10.0 * t);
            v.nx = static_cast<float>(std::cos(a));
            v.ny = static_cast<float>(std::sin(a));
            v.nz = 0.2f;
            v.r = 0.25f;
            v.g = 0.55f;
            v.b = 0.25f;
            m.vertices.push_back(v);
        }
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < sides; ++s) {
            // `a` is the quad's lower corner and `b` the vertex straight above it, one row of
            // sides + 1 further on. With 40 sides, r = 1 and s = 2 give a = 43 and b = 84, hence
            // the triangles 43, 44, 85 and 43, 85, 84, counter-clockwise seen from outside.
            const std::uint32_t a = static_cast<std::uint32_t>(r * (sides + 1) + s);
            const std::uint32_t b = a + static_cast<std::uint32_t>(sides + 1);
            for (std::uint32_t i : {a, a + 1, b + 1, a, b + 1, b})
                m.indices.push_back(i);
        }
    m.batches.push_back({0, static_cast<std::uint32_t>(m.indices.size()), 0});
    // Written by hand to match the formulas above (radius 1, z from 0 to 10); change them
    // together.
    m.boundsMin = {-1.0f, -1.0f, 0.0f};
    m.boundsMax = {1.0f, 1.0f, 10.0f};
    m.height = 10.0f;
    m.valid = true;
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (!tarvik::tarvikOpenGLAvailable()) {
        std::printf("no OpenGL context on this display; run under xvfb-run with Mesa\n");
        return 1;
    }
    // A missing, non-numeric, zero or negative argument gives 1000 trees.
    const int trees = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1000;
    auto model = std::make_shared<tarvik::QtSceneModel>();
    model->virtualForestVisible = true;
    model->forestRenderingFamily = 2;
    tarvik::DTMGrid& dtm = model->dtm;
    dtm.cols = dtm.rows = 400;
    dtm.values.assign(400 * 400, 100.0f);
    dtm.valid.assign(400 * 400, 1);
    dtm.min_value = dtm.max_value = 100.0f;
    model->forestScene.addModel(coneModel(40, 15));
    // Rounding up makes the square grid hold every tree: 1000 trees give side = 32 and a spacing
    // of 380 / 32 = 11.875, so i = 33 lands in column 1, row 1, at (21.875, 21.875).
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(trees))));
    for (int i = 0; i < trees; ++i) {
        tarvik::TarvikTreeAttribute t;
        t.tree_id = static_cast<std::uint32_t>(i + 1);
        t.x = static_cast<float>(10 + (i % side) * 380.0 / side);
        t.y = static_cast<float>(10 + (i / side) * 380.0 / side);
        t.HMAX = 20.0f;
        t.CRAD = 3.0f;
        model->trees.push_back(t);
    }
    tarvik::ForestPlacementOptions options;
    // Placement takes both the tree list and the terrain, so they are filled before this call.
    model->forestScene.placeTrees(model->trees, model->dtm, false, options);
    tarvik::tarvikReduceMesh(model->forestScene);
    model->showBirds = true;

    tarvik::TarvikPointCloudView view(model, nullptr);
    if (!tarvik::bench::showForFrames(view))
        return 1;
    view.grabFramebuffer(); // programs, mesh levels and pictures
    const double overview = tarvik::bench::medianFrameMs(view, 7);
    // Read before the camera moves, so that the counts belong to the overview frames.
    const auto counts = view.forestDrawCounts;
    // Any nonzero fallback count labels the run as display-list fallback.
    const bool instanced = view.forestFallbackFrames == 0;
    std::printf("%d trees, overview: frame %.1f ms median of 7 (with read-back); %zu full, %zu reduced, %zu "
                "pictures; %s\n",
                trees, overview, counts[0], counts[1], counts[2],
                instanced ? "instanced" : "display-list fallback");
    // The point (200, 200) lies near the middle of the tree grid, with trees on all sides.
    view.placeForesterAt(200.0, 200.0, 30.0);
    // One untimed frame from the new position, kept out of the median.
    view.grabFramebuffer();
    const double walk = tarvik::bench::medianFrameMs(view, 7);
    const auto walkCounts = view.forestDrawCounts;
    std::printf("%d trees, walk view: frame %.1f ms median of 7; %zu full, %zu reduced, %zu pictures, %zu birds\n",
                trees, walk, walkCounts[0], walkCounts[1], walkCounts[2], view.birdsDrawn);
    return 0;
}
