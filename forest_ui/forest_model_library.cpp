/*
 * Lists the scene's imported models, draws a line preview of the current one, and handles
 * importing and rotating them. List rows and library entries are paired by position, so the list
 * has to be rebuilt whenever the library changes. For the preview, triangles are sampled, turned
 * and flattened into lines without touching the model, and a handler then draws those lines and
 * fits the view. Angles in the rotation fields are a trial until they are applied to the model.
 * After an import or rotation the list is refreshed before the preview, which reads the list's
 * current row.
 */
#include "forest_ui/forest_model_library.h"

#include <QColor>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPen>
#include <QSignalBlocker>

#include <algorithm>
#include <array>
#include <limits>

#include "scene/forest_model_import.h"
#include "scene/scene_model.h"
#include "scene/virtual_forest_scene.h"
#include "tools/tool_dialog_behaviour.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Values other than 0 and 1 all read as Z.
QString upAxisLetter(std::uint32_t axis)
{
    if (axis == 0)
        return QStringLiteral("X");
    if (axis == 1)
        return QStringLiteral("Y");
    return QStringLiteral("Z");
}

// A missing field counts as 0 degrees, which means no turn about that axis.
double angle(const QDoubleSpinBox* field)
{
    return field ? field->value() : 0.0;
}

} // namespace

// --- Pieces without widgets ---------------------------------------------------------------------------

QString tarvikForestModelListText(const ForestModelAsset& model)
{
    const auto textured = std::count_if(model.materials.begin(), model.materials.end(),
                                        [](const ForestMaterial& m) { return m.textured(); });
    // The larger of the two horizontal sides, so a footprint of 4 by 6 gives W=6. The limits are
    // widened to double before the subtraction to avoid float rounding in the difference.
    const double width = std::max(double(model.boundsMax[0]) - double(model.boundsMin[0]),
                                  double(model.boundsMax[1]) - double(model.boundsMin[1]));
    // The place markers are filled in before the name is joined on, so a percent sign in a model
    // name cannot disturb them.
    QString text = model.name +
                   QStringLiteral("  [%1 vertices, %2/%3 textured, imported %4-up, H=%5 m, W=%6 m]")
                       .arg(static_cast<qulonglong>(model.vertices.size()))
                       .arg(static_cast<qlonglong>(textured))
                       .arg(static_cast<qulonglong>(model.materials.size()))
                       .arg(upAxisLetter(model.upAxis))
                       .arg(double(model.height), 0, 'f', 2)
                       .arg(width, 0, 'f', 2);
    // Just a warning sign, to keep the row short; the notice itself is in the tooltip.
    if (!model.notice.isEmpty())
        text += QStringLiteral("  \u26A0");
    return text;
}

QString tarvikForestModelToolTip(const ForestModelAsset& model)
{
    QString tip = QStringLiteral("Source file: ") + QDir::toNativeSeparators(model.sourcePath);
    if (!model.notice.isEmpty())
        tip += QStringLiteral("\n\n") + model.notice;
    return tip;
}

// Step between sampled triangles, counted in indices. The result is a multiple of 3, so each step
// lands on the first corner of a triangle, and at least 3, so the sampling loop moves on. Up to
// 35999 indices all triangles are used; 90000 gives 15, which is every fifth triangle or 6000 in
// total.
std::size_t tarvikForestPreviewStride(std::size_t indexCount)
{
    return std::max<std::size_t>(3, 3 * (indexCount / 18000));
}

// Works in two passes, because the scale and centre are known only after all sampled corners have
// been projected. The lines come out centred on the origin and fitted into 260 by 180 units.
std::vector<QLineF> tarvikForestPreviewLines(const ForestModelAsset& model, double degX, double degY, double degZ)
{
    const std::vector<std::uint32_t>& indices = model.indices;
    const std::vector<ForestVertex>& vertices = model.vertices;
    const std::size_t step = tarvikForestPreviewStride(indices.size());

    // Each sampled triangle's corners, turned and projected obliquely so that
    // depth shows as a slight shear; invalid corners stay marked.
    struct Triangle {
        std::array<QPointF, 3> corner;
        std::array<bool, 3> valid{};
    };
    std::vector<Triangle> sampled;
    sampled.reserve(indices.size() / step + 1);
    // The ranges start inverted, so the first valid corner sets both ends. If no corner is valid
    // they stay inverted, which the test after the loop relies on.
    double hMin = std::numeric_limits<double>::infinity(), hMax = -hMin, vMin = hMin, vMax = -hMin;
    // Written as first + 2 because the size is unsigned: size() - 2 would wrap round for an empty
    // list. One or two leftover indices at the end are ignored.
    for (std::size_t first = 0; first + 2 < indices.size(); first += step) {
        Triangle triangle;
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint32_t index = indices[first + c];
            if (index >= vertices.size())
                continue;
            // Copies, because the rotation changes its arguments in place and the model has to
            // keep its own coordinates.
            float x = vertices[index].x, y = vertices[index].y, z = vertices[index].z;
            ForestModelAsset::rotateVertex(x, y, z, static_cast<float>(degX), static_cast<float>(degY),
                                           static_cast<float>(degZ));
            // Depth moves a point to the left and down: a vertex 10 further along y is shifted by
            // 3.5 in h and 1.2 in v.
            const double h = double(x) - 0.35 * double(y);
            const double v = double(z) - 0.12 * double(y);
            triangle.corner[c] = QPointF(h, v);
            triangle.valid[c] = true;
            hMin = std::min(hMin, h);
            hMax = std::max(hMax, h);
            vMin = std::min(vMin, v);
            vMax = std::max(vMax, v);
        }
        sampled.push_back(triangle);
    }
    std::vector<QLineF> lines;
    if (!(hMin <= hMax))
        return lines;
    // The smaller of the two scales, so that both directions fit: 20 high and 10 wide gives min(9,
    // 26) = 9. The lower bound of 1e-6 prevents a division by zero when the projection has no
    // height or no width.
    const double k = std::min(180.0 / std::max(vMax - vMin, 1e-6), 260.0 / std::max(hMax - hMin, 1e-6));
    const double hCentre = (hMin + hMax) / 2.0;
    const double vCentre = (vMin + vMax) / 2.0;
    // Screen y grows downwards, so v is negated to stand the model upright.
    auto place = [&](const QPointF& p) { return QPointF((p.x() - hCentre) * k, -(p.y() - vCentre) * k); };
    lines.reserve(sampled.size() * 3);
    for (const Triangle& t : sampled) {
        // One invalid corner drops the whole triangle, as its place would otherwise be the default
        // point at 0, 0.
        if (!t.valid[0] || !t.valid[1] || !t.valid[2])
            continue;
        const QPointF a = place(t.corner[0]), b = place(t.corner[1]), c = place(t.corner[2]);
        lines.emplace_back(a, b);
        lines.emplace_back(b, c);
        lines.emplace_back(c, a);
    }
    return lines;
}

// --- Handlers -------------------------------------------------------------------------------------------

void tarvikForestRefreshModelList(QListWidget* list, TarvikMainWindow& window)
{
    if (!list)
        return;
    // Read before clear(), which resets the current row.
    const int remembered = list->currentRow();
    list->clear();
    for (const ForestModelAsset& model : window.sceneModel->forestScene.models) {
        // Passing the list to the constructor adds the item to it and makes the list its owner.
        auto* item = new QListWidgetItem(tarvikForestModelListText(model), list);
        item->setToolTip(tarvikForestModelToolTip(model));
    }
    // With no earlier row, -1 becomes 0, and a row beyond the new end becomes the last one. The
    // count test is needed because clamp requires that its upper limit is not below the lower one.
    if (list->count() > 0)
        list->setCurrentRow(std::clamp(remembered, 0, list->count() - 1));
}

void tarvikForestPreviewModel(QGraphicsScene* scene, QGraphicsView* view, QListWidget* list, TarvikMainWindow& window,
                              QLabel* note, QDoubleSpinBox* rotateX, QDoubleSpinBox* rotateY,
                              QDoubleSpinBox* rotateZ)
{
    if (!scene)
        return;
    // Cleared before the checks, so the old drawing is gone even when there is nothing to show
    // next.
    scene->clear();
    const std::vector<ForestModelAsset>& models = window.sceneModel->forestScene.models;
    const int row = list ? list->currentRow() : -1;
    // A null list gives row -1, so the first test ends the condition before list is used. The last
    // test covers a list that has not caught up with a shorter library.
    if (row < 0 || row >= list->count() || static_cast<std::size_t>(row) >= models.size()) {
        if (note)
            note->setText(QStringLiteral("Import and select a model to preview it."));
        return;
    }
    const ForestModelAsset& model = models[static_cast<std::size_t>(row)];
    if (note)
        note->setText(QStringLiteral("Auto-oriented to Z-up. Source height after orientation: %1 m. Adjust rotation "
                                     "if the tree is still not upright, then Apply rotation.")
                          .arg(double(model.height), 0, 'f', 2));
    if (model.indices.empty())
        return;
    const std::vector<QLineF> lines =
        tarvikForestPreviewLines(model, angle(rotateX), angle(rotateY), angle(rotateZ));
    if (lines.empty())
        return;
    QPen pen(QColor(120, 190, 105, 255));
    pen.setWidthF(0.7);
    // Starts from a real end point and not from 0, so the frame encloses just the drawn lines.
    double left = lines.front().x1(), right = left, top = lines.front().y1(), bottom = top;
    for (const QLineF& line : lines) {
        scene->addLine(line, pen);
        left = std::min({left, line.x1(), line.x2()});
        right = std::max({right, line.x1(), line.x2()});
        top = std::min({top, line.y1(), line.y2()});
        bottom = std::max({bottom, line.y1(), line.y2()});
    }
    // The margin of 8 units on each side also keeps the frame from having zero height or width
    // when all lines lie on one straight line.
    const QRectF frame = QRectF(QPointF(left, top), QPointF(right, bottom)).adjusted(-8.0, -8.0, 8.0, 8.0);
    // The scene rectangle would otherwise keep the extent of every earlier model.
    scene->setSceneRect(frame);
    if (view)
        view->fitInView(frame, Qt::KeepAspectRatio);
}

void tarvikForestApplyModelRotation(QListWidget* list, TarvikMainWindow& window, QDoubleSpinBox* rotateX,
                                    QDoubleSpinBox* rotateY, QDoubleSpinBox* rotateZ, QWidget* dialog,
                                    const std::function<void()>& refreshList,
                                    const std::function<void()>& refreshPreview)
{
    const int row = list ? list->currentRow() : -1;
    if (row < 0)
        return;
    QString error;
    // The list row is the model's index. On failure the fields keep their angles and nothing is
    // refreshed, so the user can correct the values and try again.
    if (!window.sceneModel->forestScene.rotateModel(static_cast<std::uint64_t>(row),
                                                     static_cast<float>(angle(rotateX)),
                                                     static_cast<float>(angle(rotateY)),
                                                     static_cast<float>(angle(rotateZ)), error)) {
        QMessageBox::warning(dialog, QStringLiteral("Model rotation"), error);
        return;
    }
    // The preview is redrawn once below; three redraws of a heavy model while
    // the fields return to 0 one by one would only show passing states.
    for (QDoubleSpinBox* field : {rotateX, rotateY, rotateZ}) {
        if (!field)
            continue;
        const QSignalBlocker quiet(field);
        // The angles are now part of the model; left in the fields, they would turn it a second
        // time in the preview.
        field->setValue(0.0);
    }
    // The row text includes height and width, which a rotation can change, so it has to be rebuilt
    // as well.
    if (refreshList)
        refreshList();
    if (refreshPreview)
        refreshPreview();
}

void tarvikForestImportModels(QWidget* dialog, TarvikMainWindow& window, QListWidget* list,
                              const std::function<void()>& refreshList, const std::function<void()>& refreshPreview)
{
    const QStringList paths = toolFileDialogs().openFiles(
        dialog, QStringLiteral("Import 3D Models and Fauna"), tarvikModelLibraryFolder(),
        QStringLiteral("3D models (*.obj *.glb *.gltf *.fbx *.ply *.stl *.dae *.3ds);;Textured GLB/glTF (*.glb "
                       "*.gltf);;OBJ + MTL (*.obj);;All Files (*.*)"));
    VirtualForestScene& forest = window.sceneModel->forestScene;
    // Files are handled one by one: a failure is reported and the loop goes on, so models already
    // added stay in the library.
    for (const QString& path : paths) {
        ForestModelAsset asset;
        QString error;
        if (!tarvikImportModelAsset(path, asset, error)) {
            // With several files chosen the reason alone would not say which one failed.
            QMessageBox::warning(dialog, QStringLiteral("3D Model Import"),
                                 error + QStringLiteral("\n\nFile: ") + QDir::toNativeSeparators(path));
            continue;
        }
        // Copied before the asset is moved into the library, after which its fields can no longer
        // be relied on.
        const QString notice = asset.notice;
        forest.addModel(std::move(asset));
        if (!notice.isEmpty())
            QMessageBox::information(dialog, QStringLiteral("3D Model Texture"), notice);
    }
    if (refreshList)
        refreshList();
    // Follows the list refresh, since a new model has no row before that, and comes before the
    // preview, which draws the current row.
    if (list && list->count() > 0)
        list->setCurrentRow(list->count() - 1);
    if (refreshPreview)
        refreshPreview();
}

} // namespace tarvik
