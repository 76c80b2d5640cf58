#pragma once
// Checks that every single-line text of a laid-out widget tree fits the
// widget that shows it, so no label, button or check box text is clipped.

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace tarvik::test {

// Texts that do not fit, as "text (needed > had)"; empty when all fit.
inline QStringList clippedTexts(QWidget& root)
{
    QStringList clipped;
    const auto check = [&clipped](const QWidget* widget, const QString& text, int extra) {
        if (text.isEmpty() || !widget->isVisibleTo(widget->window()))
            return;
        const int needed = widget->fontMetrics().horizontalAdvance(text) + extra;
        if (needed > widget->width())
            clipped << QStringLiteral("%1 (%2 > %3)").arg(text).arg(needed).arg(widget->width());
    };
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        if (label->wordWrap() || label->textFormat() == Qt::RichText || label->text().contains(QLatin1Char('<')))
            continue;
        check(label, label->text(), 0);
    }
    for (const QCheckBox* box : root.findChildren<QCheckBox*>())
        check(box, box->text(), 20); // the indicator and its spacing
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
        if (qobject_cast<const QCheckBox*>(button))
            continue;
        check(button, button->text(), 0);
        // A button held lower than its padded text needs is cut at the bottom.
        if (!button->text().isEmpty() && button->isVisibleTo(button->window()) &&
            button->height() < button->sizeHint().height())
            clipped << QStringLiteral("%1 (height %2 < %3)")
                           .arg(button->text())
                           .arg(button->height())
                           .arg(button->sizeHint().height());
    }
    return clipped;
}

} // namespace tarvik::test
