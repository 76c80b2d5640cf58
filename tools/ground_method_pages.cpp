/*
 * Builds the ground parameter pages from a table and reads them back through the same table. Each
 * row holds a pointer to a GroundParams member, so one switch on the field kind serves all
 * methods. The widget lists follow the table by position, page by page and row by row, and reading
 * depends on that match.
 */
#include "tools/ground_method_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QStackedWidget>

#include "tools/dialog_fields.h"
#include "tools/tool_dialog_behaviour.h"

namespace tarvik {

namespace {

// The kind decides which member pointer of the row is used: `real`, `whole` or `check`. Choice
// shares `whole` with Whole, since both store an integer.
QWidget* buildField(QFormLayout* form, const GroundPageField& f, const GroundParams& params)
{
    const QString label = QString::fromUtf8(f.label);
    const QString key = QString::fromLatin1(f.key);
    switch (f.kind) {
    case GroundFieldKind::Real: {
        auto* box = toolDecimalBox(f.min, f.max, static_cast<double>(params.*f.real), 3);
        box->setObjectName(key);
        form->addRow(label, box);
        return box;
    }
    case GroundFieldKind::Whole: {
        auto* box = toolIntegerBox(static_cast<int>(f.min), static_cast<int>(f.max), params.*f.whole);
        box->setObjectName(key);
        form->addRow(label, box);
        return box;
    }
    case GroundFieldKind::Check: {
        auto* box = toolCheckBox(label, params.*f.check);
        box->setObjectName(key);
        // A check box carries its own label, so it takes the full row without a label column.
        form->addRow(box);
        return box;
    }
    case GroundFieldKind::Choice: {
        auto* combo = new QComboBox;
        for (const char* entry : f.choices)
            combo->addItem(QString::fromUtf8(entry));
        // The record keeps the position in the list, not the text, so reordering a row's choices
        // changes what a stored number selects.
        combo->setCurrentIndex(params.*f.whole);
        combo->setObjectName(key);
        form->addRow(label, combo);
        return combo;
    }
    }
    // A kind outside the enum gives null. The caller still stores it, which keeps later positions
    // in step with the table, and reading skips it.
    return nullptr;
}

// The casts are unchecked: each kind must name the widget class that buildField creates for it, so
// change both switches together.
void readField(const QWidget* widget, const GroundPageField& f, GroundParams& params)
{
    switch (f.kind) {
    case GroundFieldKind::Real:
        params.*f.real = static_cast<float>(static_cast<const QDoubleSpinBox*>(widget)->value());
        break;
    case GroundFieldKind::Whole:
        params.*f.whole = static_cast<const QSpinBox*>(widget)->value();
        break;
    case GroundFieldKind::Check:
        params.*f.check = static_cast<const QCheckBox*>(widget)->isChecked();
        break;
    case GroundFieldKind::Choice:
        params.*f.whole = static_cast<const QComboBox*>(widget)->currentIndex();
        break;
    }
}

} // namespace

GroundMethodWidgets buildGroundMethodPages(QStackedWidget* stack, const GroundParams& params)
{
    GroundMethodWidgets widgets;
    for (const GroundMethodPage& page : groundMethodPages()) {
        QFormLayout* form = addMethodPage(stack);
        auto* help = new QLabel(QString::fromUtf8(page.help));
        // A page description wraps: on one line it would widen the page
        // beyond the dialog and be cut at its edge.
        help->setWordWrap(true);
        form->addRow(help);
        // This reference is good only within the current pass, because adding the next page may
        // move the lists.
        std::vector<QWidget*>& fields = widgets.fields.emplace_back();
        for (const GroundPageField& f : page.fields)
            fields.push_back(buildField(form, f, params));
    }
    return widgets;
}

void readGroundMethodPages(const GroundMethodWidgets& widgets, GroundParams& params)
{
    // The loops stop at the shorter of table and widget list, so parameters without a widget keep
    // the value they came with.
    const std::vector<GroundMethodPage>& pages = groundMethodPages();
    for (std::size_t p = 0; p < pages.size() && p < widgets.fields.size(); ++p)
        for (std::size_t i = 0; i < pages[p].fields.size() && i < widgets.fields[p].size(); ++i)
            if (widgets.fields[p][i])
                readField(widgets.fields[p][i], pages[p].fields[i], params);
}

} // namespace tarvik
