/*
 * Turns drags inside the layer tree into move requests for the owner of the callbacks. startDrag
 * packs the current item's kind, and for a layer its index, into one of two MIME types. dropData
 * unpacks it, compares it with the item under the pointer and calls onOverlayDropped or
 * onLayerDropped. It reads the dragged item again from currentItem(), so the current item has to
 * stay the same from the start of the drag to the drop.
 */
#include "window/layer_tree_widget.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

namespace tarvik {

namespace {

// These kinds travel under the overlay MIME type by name alone; an item of another non-empty kind
// travels as a layer with its index.
bool isOverlayKind(const QString& kind)
{
    return kind == QLatin1String("catalogsourcefootprints") || kind == QLatin1String("catalogcore") ||
           kind == QLatin1String("catalogbuffer");
}

bool carriesTreeData(const QMimeData* data)
{
    return data && (data->hasFormat(QLatin1String(kCatalogOverlayMimeType)) ||
                    data->hasFormat(QLatin1String(kLayerMimeType)));
}

// Below the vertical centre of the target row.
bool dropsAfter(const QTreeWidget& tree, const QTreeWidgetItem* target, const QPoint& pos)
{
    // With a row centre at y = 30, a drop at y = 31 counts as after and one at y = 30 as before.
    return pos.y() > tree.visualItemRect(target).center().y();
}

} // namespace

LayerTreeWidget::LayerTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

LayerTreeWidget::~LayerTreeWidget() = default;

QMimeData* LayerTreeWidget::dragDataFor(const QTreeWidgetItem* item)
{
    if (!item)
        return nullptr;
    const QString kind = item->data(0, Qt::UserRole).toString();
    if (kind.isEmpty())
        return nullptr;
    // The caller owns the returned object; startDrag hands it on to the QDrag.
    auto* data = new QMimeData;
    if (isOverlayKind(kind)) {
        data->setData(QLatin1String(kCatalogOverlayMimeType), kind.toUtf8());
    } else {
        const int index = item->data(0, Qt::UserRole + 1).toInt();
        // A raster with index 2 travels as "raster|2".
        data->setData(QLatin1String(kLayerMimeType), QStringLiteral("%1|%2").arg(kind).arg(index).toUtf8());
    }
    return data;
}

void LayerTreeWidget::startDrag(Qt::DropActions supportedActions)
{
    (void)supportedActions;
    QTreeWidgetItem* item = currentItem();
    QMimeData* data = dragDataFor(item);
    if (!data)
        return;
    const bool overlay = data->hasFormat(QLatin1String(kCatalogOverlayMimeType));
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(item->icon(0).pixmap(24, 24));
    // exec returns when the drag has ended, so the drop on this tree is handled inside this call.
    drag->exec(overlay ? Qt::MoveAction : Qt::CopyAction);
}

void LayerTreeWidget::dragEnterEvent(QDragEnterEvent* event)
{
    if (carriesTreeData(event->mimeData()))
        event->acceptProposedAction();
    else
        QTreeWidget::dragEnterEvent(event);
}

void LayerTreeWidget::dragMoveEvent(QDragMoveEvent* event)
{
    if (carriesTreeData(event->mimeData()))
        event->acceptProposedAction();
    else
        QTreeWidget::dragMoveEvent(event);
}

void LayerTreeWidget::dropEvent(QDropEvent* event)
{
    if (dropData(event->mimeData(), event->position().toPoint()))
        event->acceptProposedAction();
    else
        event->ignore();
}

bool LayerTreeWidget::dropData(const QMimeData* data, const QPoint& pos)
{
    QTreeWidgetItem* target = itemAt(pos);
    QTreeWidgetItem* dragged = currentItem();
    if (!data)
        return false;

    if (data->hasFormat(QLatin1String(kCatalogOverlayMimeType))) {
        const QString kind = QString::fromUtf8(data->data(QLatin1String(kCatalogOverlayMimeType)));
        const QString targetKind = target ? target->data(0, Qt::UserRole).toString() : QString();
        // An overlay needs a parent and may move only among that parent's children. A drop on
        // itself is refused, because equal kinds mean the same overlay here.
        if (!onOverlayDropped || targetKind.isEmpty() || targetKind == kind || !dragged || !target->parent() ||
            target->parent() != dragged->parent())
            return false;
        onOverlayDropped(kind, targetKind, dropsAfter(*this, target, pos));
        return true;
    }

    if (!data->hasFormat(QLatin1String(kLayerMimeType)) || !target)
        return false;
    const QString payload = QString::fromUtf8(data->data(QLatin1String(kLayerMimeType)));
    const QString kind = payload.section(QLatin1Char('|'), 0, 0);
    // "raster|2" gives kind "raster" and index 2; a payload without a bar counts as index 0.
    const int from = payload.contains(QLatin1Char('|')) ? payload.section(QLatin1Char('|'), 1).toInt() : 0;
    const QString targetKind = target->data(0, Qt::UserRole).toString();
    const int to = target->data(0, Qt::UserRole + 1).toInt();
    const bool movable =
        kind == QLatin1String("cloudsource") || kind == QLatin1String("raster") || kind == QLatin1String("vector");
    // Unlike overlays, layers need no parent: two top-level items both have a null parent and pass
    // as siblings.
    if (!onLayerDropped || !movable || kind != targetKind || from == to || !dragged ||
        target->parent() != dragged->parent())
        return false;
    onLayerDropped(kind, from, to, dropsAfter(*this, target, pos));
    return true;
}

} // namespace tarvik
