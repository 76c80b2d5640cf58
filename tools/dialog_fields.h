#pragma once
// The small widgets the tool parameter dialogs are built from. Each factory
// applies the range before the value: QDoubleSpinBox and QSpinBox clamp (and
// round) the value to the range and decimals in force when it is set.

#include <QString>
#include <QStringList>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDialog;
class QDialogButtonBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace tarvik {

// A decimal box; an empty suffix or object name leaves the widget's default.
// Two decimals is Qt's own default.
QDoubleSpinBox* toolDecimalBox(double low, double high, double value, int decimals = 2,
                               const QString& suffix = {}, const QString& objectName = {},
                               QWidget* parent = nullptr);

QSpinBox* toolIntegerBox(int low, int high, int value, const QString& objectName = {}, QWidget* parent = nullptr);

QCheckBox* toolCheckBox(const QString& text, bool checked, const QString& objectName = {},
                        QWidget* parent = nullptr);

// `current` is clamped into the entries.
QComboBox* toolComboBox(const QStringList& entries, int current, const QString& objectName = {},
                        QWidget* parent = nullptr);

QLabel* toolWrappedLabel(const QString& text, QWidget* parent = nullptr);

template <class W>
W* toolNamed(W* widget, const QString& objectName)
{
    widget->setObjectName(objectName);
    return widget;
}

// The frame most tool dialogs share: a frameless, resizable scroll area around
// a form fills the dialog; the caller adds rows to `form` (children of
// `content`) and puts its buttons under the scroll area in `layout`.
struct ToolFormFrame {
    QVBoxLayout* layout = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* content = nullptr;
    QFormLayout* form = nullptr;
};

ToolFormFrame toolFormFrame(QDialog& dialog, const QString& objectName, const QString& title);

// OK and Cancel wired to accept and reject; added to `layout` when one is given.
QDialogButtonBox* toolOkCancelButtons(QDialog& dialog, QBoxLayout* layout = nullptr);

} // namespace tarvik
