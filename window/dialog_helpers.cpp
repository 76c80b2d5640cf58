#include "window/dialog_helpers.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>

namespace tarvik {

namespace {

constexpr int kMaxWidgetSize = 16'777'215;

void adoptWidgets(QLayout* layout, QWidget* content)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) {
            if (w->parentWidget() != content) {
                const bool explicitlyHidden = w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide);
                w->setParent(content);
                w->setVisible(!explicitlyHidden);
            }
        } else if (QLayout* nested = item->layout()) {
            adoptWidgets(nested, content);
        }
    }
}

QRect availableArea(QWidget& widget, int wantedWidth, int wantedHeight)
{
    QScreen* screen = widget.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        return screen->availableGeometry();
    return QRect(0, 0, std::max(wantedWidth, 800), std::max(wantedHeight, 600));
}

} // namespace

QSize tarvikDialogSizeForArea(const QSize& hint, const QRect& available, int wantedWidth, int wantedHeight)
{
    const int width = std::min(std::max(wantedWidth, hint.width() + 18), available.width() - 40);
    const int height =
        std::min(std::max(hint.height() + 18, 220), std::min(wantedHeight, available.height() - 60));
    return {width, height};
}

QSize tarvikDialogSizeForScreen(QWidget& dialog, int wantedWidth, int wantedHeight)
{
    QSize hint = dialog.sizeHint();
    for (QScrollArea* area : dialog.findChildren<QScrollArea*>()) {
        if (!area->widget() || !area->widget()->layout())
            continue;
        QLayout* content = area->widget()->layout();
        content->activate();
        const QSize contentHint = content->totalSizeHint();
        if (contentHint.isValid() && contentHint.height() > 0) {
            const int frame = area->frameWidth();
            const int height = 2 * frame + contentHint.height() +
                               std::max(0, hint.height() - area->sizeHint().height());
            const int width = std::max(hint.width(), contentHint.width() + 2 * frame + 28);
            hint = QSize(width, height);
        }
        break;
    }
    if (dialog.layout())
        dialog.layout()->activate();
    return tarvikDialogSizeForArea(hint, availableArea(dialog, wantedWidth, wantedHeight), wantedWidth,
                                   wantedHeight);
}

void tarvikResizeDialogToScreen(QWidget& dialog, int wantedWidth, int wantedHeight)
{
    const QSize first = tarvikDialogSizeForScreen(dialog, wantedWidth, wantedHeight);
    dialog.resize(first);
    const QRect area = availableArea(dialog, wantedWidth, wantedHeight);
    dialog.move(area.center() - QPoint(first.width() / 2, first.height() / 2));
    // Layouts often grow once the dialog is first shown: correct once.
    QPointer<QWidget> guard(&dialog);
    QTimer::singleShot(0, &dialog, [guard, first, wantedWidth, wantedHeight] {
        if (!guard)
            return;
        const QSize again = tarvikDialogSizeForScreen(*guard, wantedWidth, wantedHeight);
        if (again.height() > first.height() + 4 && again.width() >= first.width())
            guard->resize(again);
    });
}

void tarvikMakeDialogScrollable(QDialog& dialog, int wantedWidth, int wantedHeight)
{
    QLayout* layout = dialog.layout();
    if (!layout || dialog.findChild<QScrollArea*>())
        return;

    std::vector<QLayoutItem*> items;
    while (QLayoutItem* item = layout->takeAt(0))
        items.push_back(item);

    auto* scroll = new QScrollArea(&dialog);
    scroll->setObjectName(QStringLiteral("ToolDialogScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(6);

    QLayoutItem* buttons = nullptr;
    for (QLayoutItem* item : items) {
        if (!buttons && qobject_cast<QDialogButtonBox*>(item->widget())) {
            buttons = item;
            continue;
        }
        contentLayout->addItem(item);
    }
    contentLayout->addStretch(1);
    adoptWidgets(contentLayout, content);

    scroll->setWidget(content);
    if (auto* box = qobject_cast<QBoxLayout*>(layout))
        box->addWidget(scroll, 1);
    else
        layout->addWidget(scroll);
    if (buttons)
        layout->addItem(buttons);

    tarvikResizeDialogToScreen(dialog, wantedWidth, wantedHeight);
}

void tarvikMakeNativeResizable(QWidget* widget)
{
    if (!widget)
        return;
    widget->setMaximumSize(kMaxWidgetSize, kMaxWidgetSize);
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    widget->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                           Qt::WindowCloseButtonHint);
    tarvikApplyNativeResizableFrame(widget);
}

void tarvikApplyNativeResizableFrame(QWidget* widget)
{
    // X11 and Wayland window managers draw the resizable frame from the window
    // flags alone; there are no separate style bits to add.
    (void)widget;
}

ForestModelComboDelegate::ForestModelComboDelegate(const std::vector<std::string>* modelNames, QObject* parent)
    : QStyledItemDelegate(parent), modelNames_(modelNames)
{
}

QWidget* ForestModelComboDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                                const QModelIndex&) const
{
    auto* combo = new QComboBox(parent);
    combo->addItem(QStringLiteral("Auto"));
    if (modelNames_)
        for (const std::string& name : *modelNames_)
            combo->addItem(QString::fromStdString(name));
    QPointer<QComboBox> guard(combo);
    QTimer::singleShot(0, combo, [guard] {
        if (guard)
            guard->showPopup();
    });
    return combo;
}

void ForestModelComboDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo)
        return;
    const QString value = index.data(Qt::EditRole).toString();
    int found = 0;
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).compare(value, Qt::CaseInsensitive) == 0) {
            found = i;
            break;
        }
    }
    combo->setCurrentIndex(found);
}

void ForestModelComboDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                            const QModelIndex& index) const
{
    if (auto* combo = qobject_cast<QComboBox*>(editor))
        model->setData(index, combo->currentText(), Qt::EditRole);
}

} // namespace tarvik
