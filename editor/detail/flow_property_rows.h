#pragma once
// The row builders the files of the tool properties page share: boxes with
// their range and decimals set before any value, and the method-page rows
// bound to one field of a node's parameter record by a path of member
// pointers. Only the files of the page include this header.

#include <cstdint>
#include <type_traits>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QStackedWidget>
#include <QWidget>

#include "editor/flow_properties_page.h"

namespace tarvik::detail {

// The field a path of member pointers leads to, from the node down.
template <auto First, auto... Rest, class Object>
decltype(auto) fieldOf(Object& object)
{
    if constexpr (sizeof...(Rest) == 0)
        return (object.*First);
    else
        return fieldOf<Rest...>(object.*First);
}

inline QDoubleSpinBox* realBox(double low, double high, int decimals, const QString& suffix = {})
{
    auto* box = new QDoubleSpinBox;
    // Decimals and range before any value: the box rounds and limits to them.
    box->setDecimals(decimals);
    box->setRange(low, high);
    if (!suffix.isEmpty())
        box->setSuffix(suffix);
    return box;
}

inline QSpinBox* integerBox(int low, int high)
{
    auto* box = new QSpinBox;
    box->setRange(low, high);
    return box;
}

inline QComboBox* choiceBox(const QList<QString>& items)
{
    auto* combo = new QComboBox;
    for (const QString& item : items)
        combo->addItem(item);
    return combo;
}

// One method page: its form, and the loader and saver of every row.
struct PageRows {
    QFormLayout* form = nullptr;
    std::vector<FlowPropertiesPage::NodeLoader>& loaders;
    std::vector<FlowPropertiesPage::NodeSaver>& savers;
    int decimals = 3;

    // Rows added straight to `into`.
    PageRows(QFormLayout* into, std::vector<FlowPropertiesPage::NodeLoader>& load,
             std::vector<FlowPropertiesPage::NodeSaver>& save)
        : form(into), loaders(load), savers(save)
    {
    }

    PageRows(QStackedWidget* stack, std::vector<FlowPropertiesPage::NodeLoader>& load,
             std::vector<FlowPropertiesPage::NodeSaver>& save)
        : loaders(load), savers(save)
    {
        auto* page = new QWidget;
        form = new QFormLayout(page);
        stack->addWidget(page);
    }

    template <auto... Path>
    QDoubleSpinBox* real(const QString& label, double low, double high, int places = -1)
    {
        QDoubleSpinBox* box = realBox(low, high, places < 0 ? decimals : places);
        form->addRow(label, box);
        loaders.push_back([box](const WorkflowNode& n) { box->setValue(static_cast<double>(fieldOf<Path...>(n))); });
        savers.push_back([box](WorkflowNode& n) {
            auto& field = fieldOf<Path...>(n);
            field = static_cast<std::remove_reference_t<decltype(field)>>(box->value());
        });
        return box;
    }

    template <auto... Path>
    QSpinBox* integer(const QString& label, int low, int high)
    {
        QSpinBox* box = integerBox(low, high);
        form->addRow(label, box);
        loaders.push_back([box](const WorkflowNode& n) { box->setValue(static_cast<int>(fieldOf<Path...>(n))); });
        savers.push_back([box](WorkflowNode& n) {
            auto& field = fieldOf<Path...>(n);
            field = static_cast<std::remove_reference_t<decltype(field)>>(box->value());
        });
        return box;
    }

    template <auto... Path>
    QCheckBox* check(const QString& label)
    {
        auto* box = new QCheckBox(label);
        form->addRow(box);
        loaders.push_back([box](const WorkflowNode& n) { box->setChecked(fieldOf<Path...>(n)); });
        savers.push_back([box](WorkflowNode& n) { fieldOf<Path...>(n) = box->isChecked(); });
        return box;
    }

    // A list whose index is the stored value, limited to its entries.
    template <auto... Path>
    QComboBox* choice(const QString& label, const QList<QString>& items)
    {
        QComboBox* combo = choiceBox(items);
        form->addRow(label, combo);
        loaders.push_back([combo](const WorkflowNode& n) {
            combo->setCurrentIndex(tarvikFlowClampIndex(static_cast<std::int64_t>(fieldOf<Path...>(n)), combo->count()));
        });
        savers.push_back([combo](WorkflowNode& n) {
            auto& field = fieldOf<Path...>(n);
            field = static_cast<std::remove_reference_t<decltype(field)>>(combo->currentIndex());
        });
        return combo;
    }
};

constexpr int groupIndex(FlowRowGroup group)
{
    int index = 0;
    for (auto bits = static_cast<std::uint32_t>(group); bits > 1; bits >>= 1)
        ++index;
    return index;
}

} // namespace tarvik::detail
