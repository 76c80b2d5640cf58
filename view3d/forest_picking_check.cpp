// TarvikPointCloudView::runForestPickingCheck: the built-in check of tree
// picking, the pick marker, the forest's box-in-view test and the reduced
// mesh of a heavy imported model, run inside the real view on a synthetic
// scene without drawing a frame.

#include <cmath>
#include <utility>

#include "canopy/tree_attributes.h"
#include "scene/forest_mesh_reduction.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "view3d/scene_set_aside.h"

namespace tarvik {

namespace {

// A 121 x 121 vertex sheet of 28,800 triangles in the unit cube: heavy
// enough that a reduction must cut it.
ForestModelAsset syntheticHeavyModel()
{
    // The sheet lies in the plane z = (x + y) / 2, so it is flat though tilted, and merging its
    // triangles costs no shape. Vertices are stored row by row, so row i, column j has index 121 *
    // i + j, which the index loop below relies on.
    ForestModelAsset asset;
    asset.sourcePath = QStringLiteral("synthetic_import.glb");
    constexpr int n = 121;
    asset.vertices.reserve(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            ForestVertex v;
            v.x = static_cast<float>(j / 120.0);
            v.y = static_cast<float>(i / 120.0);
            v.z = static_cast<float>((i / 120.0 + j / 120.0) / 2.0);
            v.u = v.x;
            v.v = v.y;
            v.r = 0.42f;
            v.g = 0.55f;
            v.b = 0.28f;
            v.a = 1.0f;
            asset.vertices.push_back(v);
        }
    // 120 x 120 cells of two triangles with three indices each give 86,400 entries. The single
    // batch below must span the same number, because reducedMeshProblem measures the reduction
    // against this count.
    asset.indices.reserve(86'400);
    for (std::uint32_t r = 0; r < 120; ++r)
        for (std::uint32_t c = 0; c < 120; ++c) {
            // m is the cell's corner in row r, column c + 1. For the first cell m is 1, giving
            // triangles 0, 121, 1 and 1, 121, 122, which share the diagonal 121 to 1 and have the
            // same winding. The largest index is 14,640, the last of the 14,641 vertices.
            const std::uint32_t m = 121 * r + c + 1;
            for (std::uint32_t index : {m - 1, m + 120, m, m, m + 120, m + 121})
                asset.indices.push_back(index);
        }
    asset.batches.push_back({0, 86'400, 0});
    // The bounds are written by hand and must match the 0 to 1 range the vertex loop produces on
    // each axis.
    asset.boundsMin = {0.0f, 0.0f, 0.0f};
    asset.boundsMax = {1.0f, 1.0f, 1.0f};
    asset.height = 1.0f;
    asset.valid = true;
    return asset;
}

// The pixel (column, row from the top) of a local point under the recorded
// camera; false behind the eye.
bool testProjectToPixel(const FrameCamera& camera, double x, double y, double z, QPoint& pixel)
{
    // The matrices work on normalised coordinates, so the local point goes through toNormalised
    // before the product is applied.
    const Mat4 m = multiply(widenMatrix(camera.projection.data()), widenMatrix(camera.modelView.data()));
    const Vec3 n = camera.toNormalised({x, y, z});
    const auto c = transformHomogeneous(m, n[0], n[1], n[2], 1.0);
    // An orthographic camera gives w = 1 and passes here. Under perspective, w near or below zero
    // means a point at or behind the eye, where the division below would blow up or mirror the
    // point.
    if (c[3] <= 1e-6)
        return false;
    // Clip coordinates from -1 to 1 map to 0 to the viewport size, with y flipped because pixel
    // rows count downwards. In a 320 x 240 viewport the centre of the view lands on (160, 120).
    pixel = QPoint(static_cast<int>(std::lround((c[0] / c[3] + 1.0) / 2.0 * camera.viewport[2])),
                   static_cast<int>(std::lround((1.0 - c[1] / c[3]) / 2.0 * camera.viewport[3])));
    return true;
}

} // namespace

// Returns the text of the first rule the reduced mesh breaks, or an empty string when it passes,
// which the caller tests with isEmpty(). The order matters: the later comparisons assume the lists
// are filled.
QString reducedMeshProblem(const ForestModelAsset& m, std::size_t fullTriangles)
{
    if (!m.reductionDone || m.reducedVertices.empty() || m.reducedIndices.empty())
        return QStringLiteral(
            "A heavy imported model has no reduced mesh, so every tree would draw its full triangle count.");
    const std::size_t reduced = m.reducedIndices.size() / 3;
    if (reduced == 0)
        return QStringLiteral("The reduced mesh is empty.");
    if (reduced >= fullTriangles)
        return QStringLiteral("The reduced mesh did not remove any triangles.");
    // At least half the triangles must go: of 28,800, a result of 14,400 still passes and 14,401
    // fails.
    if (reduced > fullTriangles / 2)
        return QStringLiteral("The reduced mesh removed only a token number of triangles.");
    if (m.reducedBatches.empty())
        return QStringLiteral("The reduced mesh lost its material batches.");
    // Only the total is compared, so a batch that is missing or cut short shows up as a sum below
    // the index count.
    std::size_t covered = 0;
    for (const ForestMeshBatch& b : m.reducedBatches)
        covered += b.indexCount;
    if (covered != m.reducedIndices.size())
        return QStringLiteral("The reduced mesh batches do not cover its index buffer.");
    // An index past the vertex list would make a draw call read outside the vertex buffer.
    for (std::uint32_t index : m.reducedIndices)
        if (index >= m.reducedVertices.size())
            return QStringLiteral("The reduced mesh references a vertex it does not contain.");
    return {};
}

// Runs its stages in sequence and stops at the first failure. The message is written only on
// failure and may be null. Later stages build on earlier ones: the reduced model stays in the
// scene as model 0, and the placements stand on it.
bool TarvikPointCloudView::runForestPickingCheck(QString* message)
{
    if (!model) {
        if (message)
            *message = QStringLiteral("The 3D view has no scene to check.");
        return false;
    }
    // Held as a local ahead of the first scene change, so its destructor runs on every return
    // below, early failures included.
    const ScopedSceneSetAside setAside(*model);
    model->forestScene.clear();

    const auto fail = [message](const QString& text) {
        if (message)
            *message = text;
        return false;
    };

    // Mesh reduction of a heavy model.
    ForestModelAsset heavy = syntheticHeavyModel();
    // Counted before the move, which hands the index list over to the scene.
    const std::size_t T = heavy.indices.size() / 3;
    model->forestScene.addModel(std::move(heavy));
    tarvikReduceMesh(model->forestScene);
    if (const QString problem = reducedMeshProblem(model->forestScene.models.front(), T); !problem.isEmpty())
        return fail(problem);

    // One LiDAR tree with a model placed on it.
    TarvikTreeAttribute tree;
    tree.tree_id = 7;
    tree.x = 4.0f;
    tree.y = 5.0f;
    tree.HMAX = 18.0f;
    tree.CRAD = 3.2f;
    tree.CBH = 7.0f;
    model->trees = {tree};
    ForestPlacement placement;
    placement.modelIndex = 0;
    // The list tree and the placement share id 7 and position, so the id alone cannot tell which
    // one answered a click; hasMetrics does.
    placement.treeId = 7;
    placement.x = 4.0f;
    placement.y = 5.0f;
    placement.scaleX = placement.scaleY = placement.scaleZ = 10.0f;
    model->forestScene.addPlacement(placement);

    // A top-down camera written straight into the frame members. The pick
    // rules see the test viewport as the widget, so a small widget is
    // checked at 320 x 240 as well.
    const int W = std::max(width(), 320);
    const int H = std::max(height(), 240);
    lastViewport = {0, 0, W, H};
    matricesValid = true;
    dataScale = 40.0;
    dataCentre = {4.0, 5.0, 0.0};
    lastProjection = narrowMatrix(orthographicMatrix(-20, 20, -15, 15, -100, 100));
    lastModelView = narrowMatrix(lookAtMatrix({4, 5, 60}, {4, 5, 0}, {0, 1, 0}));
    // Taken after the members above are set, since it has to carry the test camera. With the ratio
    // at 1, widget and viewport pixels coincide.
    FrameCamera camera = frameCamera();
    camera.widgetWidth = W;
    camera.widgetHeight = H;
    camera.devicePixelRatio = 1.0;

    QPoint pixel;
    // The click position is projected through the same camera that picks, so the check does not
    // depend on where the tree lands in the window.
    if (!testProjectToPixel(camera, 4, 5, 13.82, pixel))
        return fail(QStringLiteral("The test camera could not project the tree."));
    std::optional<TreePick> pick = pickTreeAt(camera, treePickTargets(0), pixel, model->scale);
    if (!pick)
        return fail(QStringLiteral("Clicking on a tree in the 3D scene did not select it."));
    if (pick->treeId != 7)
        return fail(QStringLiteral("The click selected tree %1 instead of the tree under the pointer.").arg(pick->treeId));
    if (!pick->hasMetrics)
        return fail(QStringLiteral("A detected tree click was not reported as carrying tree metrics."));

    // The pick only returns a result, and pickHighlightGeometry is passed no tree, so the
    // selection is set by hand first.
    selectedTreeId = 7;
    treeSelected = true;
    double x = 0.0, y = 0.0, groundZ = 0.0, radius = 0.0;
    if (!pickHighlightGeometry(x, y, groundZ, radius))
        return fail(QStringLiteral("The selected tree produced no highlight marker."));
    // Written as !(radius > 0.0) so that a NaN radius fails as well.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(groundZ) || !(radius > 0.0))
        return fail(QStringLiteral("The highlight marker geometry is not usable."));
    // A marker at (4.5, 5.5) is 0.71 away and passes; one at (5, 6) is 1.41 away and fails.
    if (std::hypot(x - 4.0, y - 5.0) > 1.0)
        return fail(QStringLiteral("The highlight marker is not on the selected tree."));

    // Without a tree list the placed model alone is the tree.
    model->trees.clear();
    if (!testProjectToPixel(camera, 4, 5, 5.5, pixel))
        return fail(QStringLiteral("The test camera could not project the placed model."));
    // The targets are gathered again because the tree list has been emptied since the first pick.
    pick = pickTreeAt(camera, treePickTargets(0), pixel, model->scale);
    if (!pick)
        return fail(QStringLiteral("A tree built from a placed model could not be selected."));
    if (pick->treeId != 7)
        return fail(
            QStringLiteral("The placed-model click selected %1 instead of the model under the pointer.").arg(pick->treeId));
    if (pick->hasMetrics)
        return fail(QStringLiteral("A placed model was reported as carrying LiDAR tree metrics."));
    selectedTreeId = 7;
    treeSelected = true;
    if (!pickHighlightGeometry(x, y, groundZ, radius))
        return fail(QStringLiteral("A placed model produced no highlight marker."));
    if (std::hypot(x - 4.0, y - 5.0) > 1.0)
        return fail(QStringLiteral("The placed-model highlight marker is not on the model."));

    // An overview camera over a lattice of 18 x 18 trees.
    model->forestScene.clearPlacements();
    // Spacing is 36 / 17, about 2.12 units, so both axes run from -18 to 18 and the ids from 1000
    // to 1323 without repeats.
    for (int row = 0; row < 18; ++row)
        for (int column = 0; column < 18; ++column) {
            ForestPlacement p;
            p.treeId = 1000 + 18 * row + column;
            p.x = static_cast<float>(column * 36.0 / 17.0 - 18.0);
            p.y = static_cast<float>(row * 36.0 / 17.0 - 18.0);
            p.scaleX = p.scaleY = p.scaleZ = 10.0f;
            model->forestScene.addPlacement(p);
        }
    dataScale = 48.0;
    dataCentre = {0.0, 0.0, 0.0};
    lastProjection = narrowMatrix(orthographicMatrix(-0.9, 0.9, -0.7, 0.7, -200, 200));
    lastModelView = narrowMatrix(lookAtMatrix({0, 0, 2.5}, {0, 0, 0}, {0, 1, 0}));
    // Reads the placements and camera members when called, so the same count serves this camera
    // and the walking one below. Each tree gets the same box arguments.
    const auto dropped = [this] {
        int count = 0;
        for (const ForestPlacement& p : model->forestScene.placements)
            if (!isTreeBoxInView(p.x, p.y, p.z, 5.0, 10.0))
                ++count;
        return count;
    };
    if (const int lost = dropped(); lost > 0)
        return fail(QStringLiteral("The overview camera dropped %1 of %2 trees that are inside the view.")
                        .arg(lost)
                        .arg(model->forestScene.placements.size()));

    // A forester's eye looking north through five trees.
    model->forestScene.clearPlacements();
    // Three trees stand in line straight ahead, and the two at x = 2.5 and -2.5 are about 15.5
    // degrees to either side of the viewing direction.
    const std::pair<float, float> standing[] = {{0.0f, 5.0f}, {0.0f, 12.0f}, {0.0f, 24.0f}, {2.5f, 9.0f}, {-2.5f, 9.0f}};
    int id = 2000;
    for (const auto& [px, py] : standing) {
        ForestPlacement p;
        p.treeId = id++;
        p.x = px;
        p.y = py;
        p.scaleX = p.scaleY = p.scaleZ = 10.0f;
        model->forestScene.addPlacement(p);
    }
    lastProjection = narrowMatrix(perspectiveMatrix(16.0 / 9.0, 0.002, 60.0));
    // The eye sits at the origin looking along +y with z up, so each of the five trees, having a
    // positive y, is in front. The data scale and centre of the overview stage still apply.
    lastModelView = narrowMatrix(lookAtMatrix({0, 0, 0}, {0, 0.2, 0}, {0, 0, 1}));
    if (const int lost = dropped(); lost > 0)
        return fail(QStringLiteral("The walk-mode camera lost %1 of %2 trees standing in front of the forester.")
                        .arg(lost)
                        .arg(model->forestScene.placements.size()));

    // An unusable camera must hide nothing.
    matricesValid = false;
    // Only the flag has changed; the walking camera's matrices are still in place. The expected
    // answer is true, because drawing a tree too many is harmless while a wrongly hidden one is
    // missing from the picture.
    if (!isTreeBoxInView(0.0, 0.0, 0.0, 5.0, 10.0))
        return fail(QStringLiteral("The view test hides trees when the camera state is unusable."));

    matricesValid = true;
    treeSelected = false;
    selectedTreeId = 0;
    return true;
}

} // namespace tarvik
