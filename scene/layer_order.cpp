/*
 * Turns a drag in the layer tree into a new order of the model's data. Raster and vector layers
 * share one template that rearranges the records themselves, since their index is the drawing
 * order. Point cloud sources stay where they are: a separate list of path texts holds their order,
 * which one function edits and another resolves into source indices. The moves work on copies and
 * write back only at the end, so a refused move leaves the caller's data as it was.
 */
#include "scene/layer_order.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace tarvik {

namespace {

template <typename Record>
bool reorderLayers(const LayerReorderRequest& request, std::vector<Record>& layers)
{
    // Layers A, B, C are shown as 2, 1, 0. Dragging 0 before 2 gives 0, 2, 1, which read backwards
    // stores B, C, A, so A is now drawn on top.
    const auto size = static_cast<std::int64_t>(layers.size());
    if (request.fromIndex < 0 || request.toIndex < 0 || request.fromIndex >= size || request.toIndex >= size)
        return false;
    // The tree's order: top-drawn layer first.
    std::vector<std::int32_t> shown;
    shown.reserve(layers.size());
    for (std::int64_t i = size - 1; i >= 0; --i)
        shown.push_back(static_cast<std::int32_t>(i));
    shown.erase(std::find(shown.begin(), shown.end(), request.fromIndex));
    auto target = std::find(shown.begin(), shown.end(), request.toIndex);
    // The dragged index has already been taken out, so a layer dropped on itself is not found and
    // the move is refused.
    if (target == shown.end())
        return false;
    if (request.after)
        ++target;
    shown.insert(target, request.fromIndex);

    std::vector<Record> reordered;
    reordered.reserve(layers.size());
    // Each index occurs once in the list, so no record is moved from twice.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it)
        reordered.push_back(std::move(layers[static_cast<std::size_t>(*it)]));
    layers = std::move(reordered);
    return true;
}

} // namespace

bool tarvikReorderRasterLayers(const LayerReorderRequest& request, std::vector<RasterLayerRecord>& layers)
{
    return reorderLayers(request, layers);
}

bool tarvikReorderVectorLayers(const LayerReorderRequest& request, std::vector<VectorLayerRecord>& layers)
{
    return reorderLayers(request, layers);
}

QString tarvikSourcePathText(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// The result holds each source index exactly once, whatever the stored order contains.
std::vector<std::size_t> tarvikCloudSourceDisplayOrder(const QList<QString>& order,
                                                       const std::vector<std::filesystem::path>& sources)
{
    std::vector<std::size_t> result;
    result.reserve(sources.size());
    std::vector<bool> listed(sources.size(), false);
    for (const QString& path : order) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            // The flag keeps a path repeated in the order from listing its source again.
            if (!listed[i] && tarvikSourcePathText(sources[i]) == path) {
                listed[i] = true;
                result.push_back(i);
            }
        }
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (!listed[i])
            result.push_back(i);
    return result;
}

bool tarvikMoveCloudSource(QList<QString>& order, const std::vector<std::filesystem::path>& sources,
                           std::int64_t from, std::int64_t to, bool after)
{
    const auto count = static_cast<std::int64_t>(sources.size());
    if (from < 0 || to < 0 || from >= count || to >= count)
        return false;
    QList<QString> paths;
    for (const auto& source : sources)
        paths.append(tarvikSourcePathText(source));

    QList<QString> working = order;
    bool valid = working.size() == paths.size();
    if (valid) {
        // Every source exactly once: same size, no duplicate, none missing.
        const QSet<QString> unique(working.begin(), working.end());
        valid = unique.size() == working.size();
        for (const QString& path : paths)
            valid = valid && unique.contains(path);
    }
    if (!valid)
        working = paths;

    // The indices count in the source list, not in displayed rows, so they are turned into paths
    // before the order is touched.
    const QString dragged = paths[static_cast<int>(from)];
    const QString target = paths[static_cast<int>(to)];
    working.removeAll(dragged);
    // Looked up after the removal, because taking out an earlier entry shifts the target. With c,
    // a, b, moving a after b leaves c, b, finds b at 1 and inserts at 2: c, b, a.
    int position = static_cast<int>(working.indexOf(target));
    if (position < 0)
        return false;
    if (after)
        ++position;
    working.insert(position, dragged);
    order = working;
    return true;
}

// Stored entries keep their places and missing kinds go to the end: "catalogbuffer" alone becomes
// buffer, footprints, core.
QList<QString> tarvikCatalogOverlayOrder(const QList<QString>& stored)
{
    QList<QString> order = stored;
    for (const char* kind : {"catalogsourcefootprints", "catalogcore", "catalogbuffer"}) {
        const QString name = QString::fromLatin1(kind);
        if (!order.contains(name))
            order.append(name);
    }
    return order;
}

} // namespace tarvik
