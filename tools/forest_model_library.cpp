/*
 * Fills a list widget with the forest models of the window's scene, giving each row a one-line
 * summary and a tool tip. The refresh clears the list, appends rows in the order of
 * forestScene.models and then restores the selected row by number. A separate helper derives an
 * index step from the size of an index buffer.
 */
#include "tools/forest_model_library.h"

#include <QDir>
#include <QListWidget>

#include <algorithm>

#include "scene/scene_model.h"
#include "scene/virtual_forest_scene.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString upAxisLetter(std::uint32_t axis)
{
    if (axis == 0)
        return QStringLiteral("X");
    if (axis == 1)
        return QStringLiteral("Y");
    return QStringLiteral("Z");
}

} // namespace

// --- Pieces without widgets ---------------------------------------------------------------------------

QString tarvikForestModelListText(const ForestModelAsset& model)
{
    const auto textured = std::count_if(model.materials.begin(), model.materials.end(),
                                        [](const ForestMaterial& m) { return m.textured(); });
    // The wider of the X and Y extents: 3.2 by 4.5 shows W=4.50.
    const double width = std::max(double(model.boundsMax[0]) - double(model.boundsMin[0]),
                                  double(model.boundsMax[1]) - double(model.boundsMin[1]));
    QString text = model.name +
                   QStringLiteral("  [%1 vertices, %2/%3 textured, imported %4-up, H=%5 m, W=%6 m]")
                       .arg(static_cast<qulonglong>(model.vertices.size()))
                       .arg(static_cast<qlonglong>(textured))
                       .arg(static_cast<qulonglong>(model.materials.size()))
                       .arg(upAxisLetter(model.upAxis))
                       .arg(double(model.height), 0, 'f', 2)
                       .arg(width, 0, 'f', 2);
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

// Integer division makes the step grow per full 18000 indices: 17999 gives 0 and is raised to 3,
// 36000 gives 6, 90000 gives 15. The result stays a multiple of 3, so steps from 0 keep to the
// start of an index triple.
std::size_t tarvikForestPreviewStride(std::size_t indexCount)
{
    return std::max<std::size_t>(3, 3 * (indexCount / 18000));
}

// --- Handlers -------------------------------------------------------------------------------------------

void tarvikForestRefreshModelList(QListWidget* list, TarvikMainWindow& window)
{
    if (!list)
        return;
    // Read before clear(), which loses the current row; -1 means none.
    const int remembered = list->currentRow();
    list->clear();
    for (const ForestModelAsset& model : window.sceneModel->forestScene.models) {
        auto* item = new QListWidgetItem(tarvikForestModelListText(model), list);
        item->setToolTip(tarvikForestModelToolTip(model));
    }
    // A remembered -1 becomes row 0; row 5 with three models becomes row 2.
    if (list->count() > 0)
        list->setCurrentRow(std::clamp(remembered, 0, list->count() - 1));
}

} // namespace tarvik
