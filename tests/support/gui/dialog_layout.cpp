/*
 * Measures a dialog's widgets and returns one sentence for each place where text is cut, a control
 * is squeezed, form rows overlap or a scroll area hides content; an empty list means nothing was
 * found. The checks search the dialog's descendants at any depth and pass over widgets not shown
 * in it. They compare sizes as they stand, so the dialog must be laid out before the call. Without
 * `opened`, the checks of control height and of hidden scroll rows report nothing.
 */
#include "support/gui/dialog_layout.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>

namespace tarvik::test {

bool shownInDialog(const QWidget* w, const QWidget& dialog)
{
    // isVisibleTo tells whether the widget would show once the dialog does, so it also answers for
    // a dialog not yet on screen; the hidden pages of a stack drop out.
    return w->isVisibleTo(&dialog) && !w->size().isEmpty();
}

namespace {

// The widget's rectangle in the dialog's coordinates.
QRect inDialog(const QWidget* w, const QWidget& dialog)
{
    // mapTo needs the dialog to be an ancestor of the widget.
    return QRect(w->mapTo(&dialog, QPoint(0, 0)), w->size());
}

} // namespace

std::vector<std::string> layoutFaults(QDialog& dialog, bool opened)
{
    std::vector<std::string> faults;
    const auto fault = [&faults](const QString& text) { faults.push_back(text.toStdString()); };

    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!shownInDialog(label, dialog) || label->text().isEmpty())
            continue;
        const QString name = QStringLiteral("label \"%1\"").arg(label->text().left(40));
        if (label->wordWrap()) {
            // A wrapped label trades width for height, so its need is the height at its present
            // width; an unwrapped label is judged by width alone.
            const int needed = label->heightForWidth(label->width());
            if (label->height() < needed)
                fault(QStringLiteral("%1 is %2 high, its wrapped text needs %3")
                          .arg(name)
                          .arg(label->height())
                          .arg(needed));
        } else if (label->width() < label->sizeHint().width()) {
            fault(QStringLiteral("%1 is %2 wide, its text needs %3")
                      .arg(name)
                      .arg(label->width())
                      .arg(label->sizeHint().width()));
        }
    }

    // Controls squeezed below their minimum height overlap their neighbours.
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                             qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w);
        // The line edit inside a spin box or combo box is the box's own part.
        QWidget* parent = w->parentWidget();
        if (!opened || !control || !shownInDialog(w, dialog) || qobject_cast<QAbstractSpinBox*>(parent) ||
            qobject_cast<QComboBox*>(parent))
            continue;
        if (w->height() < w->minimumSizeHint().height())
            fault(QStringLiteral("%1 \"%2\" is %3 high, at least %4 needed")
                      .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                      .arg(w->height())
                      .arg(w->minimumSizeHint().height()));
    }

    // A choice box narrower than its entries cuts the chosen text.
    for (QComboBox* combo : dialog.findChildren<QComboBox*>()) {
        if (!shownInDialog(combo, dialog) || combo->isEditable())
            continue;
        const int needed = combo->sizeHint().width();
        if (combo->width() < needed)
            fault(QStringLiteral("choice \"%1\" is %2 wide, its entries need %3")
                      .arg(combo->objectName())
                      .arg(combo->width())
                      .arg(needed));
    }

    // The rows of every form follow each other without overlapping.
    for (QFormLayout* form : dialog.findChildren<QFormLayout*>()) {
        // Starts empty, so the first shown row is compared with nothing.
        QRect previous;
        for (int row = 0; row < form->rowCount(); ++row) {
            QRect rect;
            for (const QFormLayout::ItemRole role :
                 {QFormLayout::LabelRole, QFormLayout::FieldRole, QFormLayout::SpanningRole}) {
                QLayoutItem* item = form->itemAt(row, role);
                if (!item)
                    continue;
                // An item holds a widget or a nested layout. A nested layout's geometry is in the
                // coordinates of the form's parent widget, so it is mapped from there.
                QWidget* w = item->widget();
                if (w && shownInDialog(w, dialog))
                    rect |= inDialog(w, dialog);
                else if (!w && item->layout() && !item->geometry().isEmpty() && form->parentWidget())
                    rect |= QRect(form->parentWidget()->mapTo(&dialog, item->geometry().topLeft()),
                                  item->geometry().size());
            }
            // A row with nothing shown leaves `previous` alone, so the next row is compared with
            // the last one shown.
            if (rect.isEmpty())
                continue;
            // QRect::bottom() is the last pixel row inside: a row with top 10 and height 20 ends
            // at 29. A next row at 30 or 29 passes, one at 28 is a fault.
            if (!previous.isEmpty() && rect.top() < previous.bottom())
                fault(QStringLiteral("form row %1 (top %2) overlaps the row above (bottom %3)")
                          .arg(row)
                          .arg(rect.top())
                          .arg(previous.bottom()));
            previous = rect;
        }
    }

    // A scroll area hides rows only when the dialog could not be taller, and
    // never needs scrolling sideways.
    const int tallest = dialog.screen()->availableGeometry().height() - 60;
    for (QScrollArea* area : dialog.findChildren<QScrollArea*>()) {
        if (!shownInDialog(area, dialog) || !area->widget())
            continue;
        const QSize content = area->widget()->size();
        const QSize view = area->viewport()->size();
        // Of a stack of method pages the user reads the page shown.
        int rows = content.height();
        if (auto* stack = qobject_cast<QStackedWidget*>(area->widget()); stack && stack->currentWidget()) {
            const QWidget* page = stack->currentWidget();
            // A page with wrapping text needs more height in a narrower view, so it is measured at
            // the viewport's width.
            rows = page->hasHeightForWidth() ? page->heightForWidth(view.width()) : page->sizeHint().height();
        }
        // With 1080 pixels available, `tallest` is 1020: a dialog 700 high showing 400 of 500 rows
        // is a fault, the same at 1020 is not. One hidden pixel is tolerated.
        if (opened && rows > view.height() + 1 && dialog.height() < tallest)
            fault(QStringLiteral("scroll area \"%1\" shows %2 of %3 pixels while the dialog is %4 high of %5 "
                                 "possible")
                      .arg(area->objectName())
                      .arg(view.height())
                      .arg(rows)
                      .arg(dialog.height())
                      .arg(tallest));
        if (content.width() > view.width() + 1)
            fault(QStringLiteral("scroll area \"%1\" is %2 wide, its content %3")
                      .arg(area->objectName())
                      .arg(view.width())
                      .arg(content.width()));
    }
    return faults;
}

} // namespace tarvik::test
