#include "window/dialog_helpers.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QDockWidget>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <vector>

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

// A scroll area inside the content of another one of the dialog.
bool nestedScrollArea(const QScrollArea* area, const QWidget& dialog)
{
    for (const QWidget* up = area->parentWidget(); up && up != &dialog; up = up->parentWidget())
        if (qobject_cast<const QScrollArea*>(up))
            return true;
    return false;
}

// A form keeps its rows: they move in row order, labels beside their fields,
// onto a form inside the scroll area. Taking the layout items one by one would
// follow the form's internal order, which puts an inserted first row last and
// tears labels from their fields.
void moveFormIntoScroll(QFormLayout& form, QScrollArea* scroll)
{
    auto* content = new QWidget;
    auto* contentForm = new QFormLayout(content);
    contentForm->setContentsMargins(0, 0, 0, 0);
    contentForm->setSpacing(6);
    QWidget* buttons = nullptr;
    const auto addSpanning = [contentForm](QLayoutItem* item) {
        if (QWidget* w = item->widget()) {
            contentForm->addRow(w);
            delete item;
        } else if (QLayout* l = item->layout()) {
            contentForm->addRow(l);
        } else {
            delete item;
        }
    };
    while (form.rowCount() > 0) {
        const QFormLayout::TakeRowResult row = form.takeRow(0);
        QLayoutItem* label = row.labelItem;
        QLayoutItem* field = row.fieldItem;
        if (!buttons && !label && field && qobject_cast<QDialogButtonBox*>(field->widget())) {
            buttons = field->widget();
            delete field;
            continue;
        }
        if (label && field && label->widget()) {
            QWidget* labelWidget = label->widget();
            delete label;
            if (QWidget* w = field->widget()) {
                contentForm->addRow(labelWidget, w);
                delete field;
            } else if (QLayout* l = field->layout()) {
                contentForm->addRow(labelWidget, l);
            } else {
                contentForm->addRow(labelWidget);
                delete field;
            }
        } else {
            if (label)
                addSpanning(label);
            if (field)
                addSpanning(field);
        }
    }
    scroll->setWidget(content);
    form.addRow(scroll);
    if (buttons)
        form.addRow(buttons);
}

// Content taller than its view is laid out at its minimum, which packs the
// rows tighter than their controls are drawn; it keeps the height its rows
// ask for at the width the dialog gives it.
void keepRowsAtTheirHeight(QScrollArea& scroll)
{
    QWidget* content = scroll.widget();
    QLayout* layout = content ? content->layout() : nullptr;
    if (!layout)
        return;
    const auto apply = [content, layout](int width) {
        layout->activate();
        content->setMinimumHeight(layout->hasHeightForWidth() ? layout->totalHeightForWidth(std::max(width, 1))
                                                              : layout->totalSizeHint().height());
    };
    const QWidget* dialog = scroll.window();
    apply(dialog->width() - 18 - scroll.verticalScrollBar()->sizeHint().width() - 2 * scroll.frameWidth());
    // Once shown, the style sheet has set the controls' sizes and the view
    // its width: once more with those.
    QPointer<QScrollArea> guard(&scroll);
    QTimer::singleShot(0, &scroll, [guard, apply] {
        if (guard)
            apply(guard->viewport()->width());
    });
}

} // namespace

QSize tarvikDialogSizeForArea(const QSize& hint, const QRect& available, int wantedWidth, int wantedHeight)
{
    const int width = std::min(std::max(wantedWidth, hint.width() + 18), available.width() - 40);
    const int height =
        std::min(std::max(hint.height() + 18, 220), std::min(wantedHeight, available.height() - 60));
    return {width, height};
}

namespace {

// What a dialog's content asks for: the width of its widest content and the
// height of all of it at that width, the whole content of its scroll areas
// included, with the height each scroll area's content needs.
struct DialogNeeds {
    int width = 0;
    int height = 0;
    // The height of everything but the scroll areas.
    int rest = 0;
    std::vector<std::pair<QScrollArea*, int>> areaHeights;
};

DialogNeeds measureDialog(QWidget& dialog, const QRect& available, int wantedWidth, int wantedHeight)
{
    QLayout* layout = dialog.layout();
    if (layout)
        layout->activate();
    const QSize hint = dialog.sizeHint();

    struct Scrolled {
        QScrollArea* area;
        QLayout* content;
        QSize contentHint;
    };
    std::vector<Scrolled> areas;
    DialogNeeds needs;
    needs.width = hint.width();
    for (QScrollArea* area : dialog.findChildren<QScrollArea*>()) {
        if (!area->widget() || !area->widget()->layout() || nestedScrollArea(area, dialog))
            continue;
        QLayout* content = area->widget()->layout();
        // A stack of method pages is as tall as its tallest page; the page
        // shown is what the user reads first.
        if (auto* stack = qobject_cast<QStackedWidget*>(area->widget()))
            if (stack->currentWidget() && stack->currentWidget()->layout())
                content = stack->currentWidget()->layout();
        content->activate();
        const QSize contentHint = content->totalSizeHint();
        if (!contentHint.isValid())
            continue;
        areas.push_back({area, content, contentHint});
        const int chrome = 2 * area->frameWidth() + area->verticalScrollBar()->sizeHint().width();
        needs.width = std::max(needs.width, hint.width() - area->sizeHint().width() + contentHint.width() + chrome);
    }

    // The width first: wrapped texts take the height they need at that width.
    const int width =
        tarvikDialogSizeForArea(QSize(needs.width, hint.height()), available, wantedWidth, wantedHeight).width();
    const int layoutWidth = width - 18;
    needs.height = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(layoutWidth) : hint.height();
    needs.rest = needs.height;
    for (const Scrolled& s : areas) {
        needs.rest -= s.area->sizeHint().height();
        const int chrome = 2 * s.area->frameWidth();
        const int contentWidth = layoutWidth - (hint.width() - s.area->sizeHint().width()) - chrome -
                                 s.area->verticalScrollBar()->sizeHint().width();
        const int contentHeight = s.content->hasHeightForWidth()
                                      ? s.content->totalHeightForWidth(std::max(contentWidth, 1))
                                      : s.contentHint.height();
        needs.height += std::max(0, contentHeight + chrome - s.area->sizeHint().height());
        needs.areaHeights.emplace_back(s.area, contentHeight + chrome);
    }
    return needs;
}

} // namespace

QSize tarvikDialogSizeForScreen(QWidget& dialog, int wantedWidth, int wantedHeight)
{
    const QRect available = availableArea(dialog, wantedWidth, wantedHeight);
    const DialogNeeds needs = measureDialog(dialog, available, wantedWidth, wantedHeight);
    return tarvikDialogSizeForArea(QSize(needs.width, needs.height), available, wantedWidth, wantedHeight);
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
    if (!layout)
        return;
    // A dialog with scroll areas of its own is only sized to what its content
    // asks while that fits the screen. Taller, its scroll areas would shrink
    // to a row or two under the texts around them: then the whole body
    // scrolls, and they show all their rows.
    if (dialog.findChild<QScrollArea*>(QStringLiteral("ToolDialogScroll")))
        return;
    if (dialog.findChild<QScrollArea*>()) {
        const QRect available = availableArea(dialog, wantedWidth, wantedHeight);
        const DialogNeeds needs = measureDialog(dialog, available, wantedWidth, wantedHeight);
        const int tallest = std::min(wantedHeight, available.height() - 60) - 18;
        int content = 0;
        for (const auto& [area, height] : needs.areaHeights)
            content += height;
        const int room = tallest - needs.rest;
        if (needs.height <= tallest || room >= std::min(content, available.height() * 2 / 5)) {
            tarvikResizeDialogToScreen(dialog, wantedWidth, wantedHeight);
            return;
        }
        for (const auto& [area, height] : needs.areaHeights)
            area->setMinimumHeight(std::max(area->minimumHeight(), height));
    }

    auto* scroll = new QScrollArea(&dialog);
    scroll->setObjectName(QStringLiteral("ToolDialogScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    if (auto* form = qobject_cast<QFormLayout*>(layout)) {
        moveFormIntoScroll(*form, scroll);
        tarvikResizeDialogToScreen(dialog, wantedWidth, wantedHeight);
        keepRowsAtTheirHeight(*scroll);
        return;
    }

    std::vector<QLayoutItem*> items;
    while (QLayoutItem* item = layout->takeAt(0))
        items.push_back(item);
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
        // A nested layout becomes the content layout's child: it takes its
        // spacing from there, and without a parent it would have none.
        if (QLayout* nested = item->layout()) {
            nested->setParent(nullptr);
            contentLayout->addLayout(nested);
        } else {
            contentLayout->addItem(item);
        }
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
    keepRowsAtTheirHeight(*scroll);
}

void tarvikMakeNativeResizable(QWidget* widget)
{
    if (!widget)
        return;
    // A dock widget's own layout bounds the dock by its content's largest
    // size, which is below the lifted maximum: it keeps only the minimum.
    if (qobject_cast<QDockWidget*>(widget) && widget->layout())
        widget->layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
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
