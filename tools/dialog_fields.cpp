/*
 * Builds the widgets of the parameter dialogs and sets their starting state. Because each value is
 * in place before the widget is returned, a slot the caller connects afterwards sees only later
 * changes. A widget given a parent belongs to it, so its pointer must not be used once that parent
 * is gone.
 */
#include "tools/dialog_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvik {

QDoubleSpinBox* toolDecimalBox(double low, double high, double value, int decimals, const QString& suffix,
                               const QString& objectName, QWidget* parent)
{
    auto* box = new QDoubleSpinBox(parent);
    if (!objectName.isEmpty())
        box->setObjectName(objectName);
    // Precision comes first because setRange and setValue round to the decimals in force: 0.0005
    // would become 0.00 at two decimals but survives at six.
    box->setDecimals(decimals);
    box->setRange(low, high);
    if (!suffix.isEmpty())
        box->setSuffix(suffix);
    box->setValue(value);
    return box;
}

QSpinBox* toolIntegerBox(int low, int high, int value, const QString& objectName, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    if (!objectName.isEmpty())
        box->setObjectName(objectName);
    box->setRange(low, high);
    box->setValue(value);
    return box;
}

QCheckBox* toolCheckBox(const QString& text, bool checked, const QString& objectName, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    if (!objectName.isEmpty())
        box->setObjectName(objectName);
    box->setChecked(checked);
    return box;
}

QComboBox* toolComboBox(const QStringList& entries, int current, const QString& objectName, QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    if (!objectName.isEmpty())
        combo->setObjectName(objectName);
    combo->addItems(entries);
    // Entries must be present before an index can be selected. An index of 7 among three entries
    // becomes 2, and -1 becomes 0.
    combo->setCurrentIndex(std::clamp(current, 0, static_cast<int>(entries.size()) - 1));
    return combo;
}

QLabel* toolWrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

ToolFormFrame toolFormFrame(QDialog& dialog, const QString& objectName, const QString& title)
{
    dialog.setObjectName(objectName);
    dialog.setWindowTitle(title);
    ToolFormFrame frame;
    frame.layout = new QVBoxLayout(&dialog);
    frame.scroll = new QScrollArea(&dialog);
    frame.scroll->setWidgetResizable(true);
    frame.scroll->setFrameShape(QFrame::NoFrame);
    frame.content = new QWidget(frame.scroll);
    frame.form = new QFormLayout(frame.content);
    // The form layout is installed on the content before this call, as QScrollArea requires for
    // the content to show.
    frame.scroll->setWidget(frame.content);
    // Stretch 1 gives spare height to the scroll area, so buttons added below keep their own
    // height.
    frame.layout->addWidget(frame.scroll, 1);
    return frame;
}

QDialogButtonBox* toolOkCancelButtons(QDialog& dialog, QBoxLayout* layout)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (layout)
        layout->addWidget(buttons);
    return buttons;
}

} // namespace tarvik
