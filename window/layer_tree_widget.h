#pragma once
// The layer tree of the Data page. Items carry their kind (Qt::UserRole, a
// text such as "raster") and index (Qt::UserRole + 1); dragging a layer onto
// a sibling of the same kind hands the move to a callback, which changes the
// scene model and rebuilds the tree. The tree never moves items itself.

#include <QTreeWidget>

#include <cstdint>
#include <functional>

class QMimeData;

namespace tarvik {

inline constexpr char kLayerMimeType[] = "application/x-tarvik-layer";
inline constexpr char kCatalogOverlayMimeType[] = "application/x-tarvik-catalog-overlay";

class LayerTreeWidget : public QTreeWidget {
public:
    explicit LayerTreeWidget(QWidget* parent = nullptr);
    ~LayerTreeWidget() override;

    // A catalog overlay dropped on another overlay: (dragged kind, target kind, after).
    std::function<void(const QString&, const QString&, bool)> onOverlayDropped;
    // A source, raster or vector dropped on a sibling of its kind: (kind, from, to, after).
    std::function<void(const QString&, std::int32_t, std::int32_t, bool)> onLayerDropped;

    // The drag data of an item: the overlay type with its kind, or the layer
    // type with "kind|index". Null for an item without a kind.
    static QMimeData* dragDataFor(const QTreeWidgetItem* item);

    // What a drop of `data` at `pos` (viewport coordinates) does, with the
    // current item as the dragged one: calls the matching callback and
    // returns true, or refuses and returns false.
    bool dropData(const QMimeData* data, const QPoint& pos);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
};

} // namespace tarvik
