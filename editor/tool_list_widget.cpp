#include "editor/tool_list_widget.h"

#include <algorithm>

#include <QDrag>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QPainter>
#include <QStyledItemDelegate>

#include "app/theme.h"
#include "editor/flow_look.h"

namespace tarvik {

std::unique_ptr<QMimeData> tarvikFlowDragPayload(std::vector<TarvikFlowPaletteEntry> entries)
{
    if (entries.empty())
        return nullptr;
    // The list order, not the order the user picked the items in.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TarvikFlowPaletteEntry& a, const TarvikFlowPaletteEntry& b) { return a.row < b.row; });
    QJsonArray tasks;
    for (const TarvikFlowPaletteEntry& entry : entries) {
        QJsonObject object;
        object.insert(QStringLiteral("task"), entry.task);
        object.insert(QStringLiteral("name"), entry.name);
        if (!entry.pluginId.isEmpty())
            object.insert(QStringLiteral("plugin_id"), entry.pluginId);
        tasks.append(object);
    }
    auto data = std::make_unique<QMimeData>();
    data->setData(QLatin1String(kFlowTasksMime), QJsonDocument(tasks).toJson(QJsonDocument::Compact));
    const TarvikFlowPaletteEntry& first = entries.front();
    data->setData(QLatin1String(kFlowTaskMime), QByteArray::number(first.task));
    if (!first.pluginId.isEmpty()) {
        data->setData(QLatin1String(kFlowPluginIdMime), first.pluginId.toUtf8());
        data->setData(QLatin1String(kFlowPluginNameMime), first.name.toUtf8());
    }
    return data;
}

namespace {

// A style sheet that styles the items (padding, rounded corners) makes the
// style skip each entry's own background colour: it is painted here first,
// and the sheet's selection look still draws over it.
class PaletteEntryDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QVariant background = index.data(Qt::BackgroundRole);
        if (background.canConvert<QBrush>() && !(option.state & QStyle::State_Selected))
            painter->fillRect(option.rect.adjusted(0, 1, 0, -1), background.value<QBrush>());
        QStyledItemDelegate::paint(painter, option, index);
    }
};

} // namespace

ToolListWidget::ToolListWidget(QWidget* parent) : QListWidget(parent)
{
    setItemDelegate(new PaletteEntryDelegate(this));
}

std::unique_ptr<QMimeData> ToolListWidget::dragPayload() const
{
    QList<QListWidgetItem*> items = selectedItems();
    if (items.isEmpty() && currentItem())
        items.append(currentItem());
    std::vector<TarvikFlowPaletteEntry> entries;
    for (QListWidgetItem* item : items) {
        entries.push_back({row(item), item->data(kFlowTaskRole).toInt(), item->text(),
                           item->data(kFlowPluginIdRole).toString()});
    }
    return tarvikFlowDragPayload(std::move(entries));
}

void ToolListWidget::applyThemeColours()
{
    const bool light = tarvikLightThemeActive();
    for (int at = 0; at < count(); ++at) {
        QListWidgetItem* entry = item(at);
        const TarvikFlowPaletteColours colours = tarvikFlowPaletteColours(entry->data(kFlowTaskRole).toInt(), light);
        entry->setBackground(colours.background);
        entry->setForeground(colours.text);
    }
}

void ToolListWidget::changeEvent(QEvent* event)
{
    // A theme is applied by setting the application's style sheet, which
    // sends every widget a style change after the light flag was set.
    if (event->type() == QEvent::StyleChange)
        applyThemeColours();
    QListWidget::changeEvent(event);
}

void ToolListWidget::startDrag(Qt::DropActions)
{
    std::unique_ptr<QMimeData> payload = dragPayload();
    if (!payload)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(payload.release());
    // Copy only, whatever the view offered: the palette never loses an entry.
    drag->exec(Qt::CopyAction);
}

} // namespace tarvik
