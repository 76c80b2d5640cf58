#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

#include "gui/contours_settings_dialog.h"
#include "support/gui/modal_answerer.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

class ContoursDialog : public ::testing::Test {
protected:
    // Runs `inspect` on the modal dialog once it is open, then presses the
    // button `which`.
    static bool edit(WorkflowNode& node, QDialogButtonBox::StandardButton which,
                     const std::function<void(QDialog&)>& inspect)
    {
        test::ModalAnswerer answer;
        answer.then([&](QWidget& widget) {
            if (auto* dialog = qobject_cast<QDialog*>(&widget))
                inspect(*dialog);
            test::ModalAnswerer::press(widget, which);
        });
        const bool accepted = tarvikEditContoursNode(nullptr, node);
        EXPECT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.pending(), 0u);
        return accepted;
    }
};

TEST_F(ContoursDialog, ShowsTheNodeAndKeepsIterationsZeroOnUnchangedOk)
{
    WorkflowNode node;
    node.type = WorkflowTaskType::Contours;
    node.resolution = 5.0;
    node.threshold = 0.0;
    node.method = 0;
    const bool accepted = edit(node, QDialogButtonBox::Ok, [](QDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Contours");
        auto* enabled = dialog.findChild<QCheckBox*>("WorkflowNodeEnabled");
        ASSERT_NE(enabled, nullptr);
        EXPECT_TRUE(enabled->isChecked());
        EXPECT_EQ(enabled->text(), QString::fromUtf8("Enabled \u2014 include this tool when TarvikFlow runs"));
        const auto boxes = dialog.findChildren<QCheckBox*>();
        ASSERT_EQ(boxes.size(), 3);
        EXPECT_EQ(boxes[1]->text(), "Smooth contour lines");
        EXPECT_FALSE(boxes[1]->isChecked());
        EXPECT_EQ(boxes[2]->text(), "Display final merged product");
        auto* iterations = dialog.findChild<QSpinBox*>();
        ASSERT_NE(iterations, nullptr);
        EXPECT_EQ(iterations->value(), 1);
        EXPECT_EQ(iterations->minimum(), 1);
        EXPECT_EQ(iterations->maximum(), 8);
        const auto reals = dialog.findChildren<QDoubleSpinBox*>();
        ASSERT_EQ(reals.size(), 2);
        EXPECT_DOUBLE_EQ(reals[0]->value(), 5.0);
        EXPECT_DOUBLE_EQ(reals[0]->minimum(), 0.01);
        EXPECT_DOUBLE_EQ(reals[0]->maximum(), 10000.0);
        EXPECT_EQ(reals[0]->suffix(), " m");
        EXPECT_EQ(reals[1]->suffix(), " m");
        EXPECT_DOUBLE_EQ(reals[1]->minimum(), -100000.0);
        EXPECT_DOUBLE_EQ(reals[1]->maximum(), 100000.0);
    });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(node.method, 0);
    EXPECT_DOUBLE_EQ(node.resolution, 5.0);
    EXPECT_DOUBLE_EQ(node.threshold, 0.0);
    EXPECT_TRUE(node.enabled);
    EXPECT_TRUE(node.show_final_product);
}

TEST_F(ContoursDialog, OkWritesTheFormAndCancelLeavesTheNode)
{
    WorkflowNode node;
    node.resolution = 2.0;
    node.threshold = 1.0;
    node.method = 3;
    auto change = [](QDialog& dialog) {
        const auto boxes = dialog.findChildren<QCheckBox*>();
        ASSERT_EQ(boxes.size(), 3);
        EXPECT_TRUE(boxes[1]->isChecked()); // iterations 3 > 0
        EXPECT_EQ(dialog.findChild<QSpinBox*>()->value(), 3);
        boxes[0]->setChecked(false);
        boxes[2]->setChecked(false);
        dialog.findChild<QSpinBox*>()->setValue(6);
        const auto reals = dialog.findChildren<QDoubleSpinBox*>();
        reals[0]->setValue(2.5);
        reals[1]->setValue(-12.0);
    };
    WorkflowNode cancelled = node;
    EXPECT_FALSE(edit(cancelled, QDialogButtonBox::Cancel, change));
    EXPECT_TRUE(cancelled.enabled);
    EXPECT_EQ(cancelled.method, 3);
    EXPECT_DOUBLE_EQ(cancelled.resolution, 2.0);

    EXPECT_TRUE(edit(node, QDialogButtonBox::Ok, change));
    EXPECT_FALSE(node.enabled);
    EXPECT_FALSE(node.show_final_product);
    EXPECT_EQ(node.method, 6);
    EXPECT_DOUBLE_EQ(node.resolution, 2.5);
    EXPECT_DOUBLE_EQ(node.threshold, -12.0);

    // Unticking smoothing stores 0 whatever the box shows.
    EXPECT_TRUE(edit(node, QDialogButtonBox::Ok, [](QDialog& dialog) {
        dialog.findChildren<QCheckBox*>()[1]->setChecked(false);
    }));
    EXPECT_EQ(node.method, 0);
}

TEST_F(ContoursDialog, ParameterRowsAreSetUpInOrder)
{
    QWidget form_owner;
    auto* form = new QFormLayout(&form_owner);
    auto* interval = new QDoubleSpinBox(&form_owner);
    auto* base = new QDoubleSpinBox(&form_owner);
    auto* smooth = new QCheckBox(QStringLiteral("Smooth contour lines"), &form_owner);
    auto* iterations = new QSpinBox(&form_owner);
    tarvikAddContourParamRows(form, interval, base, smooth, iterations, QStringLiteral("ft"));
    EXPECT_DOUBLE_EQ(interval->value(), 5.0);
    EXPECT_DOUBLE_EQ(interval->minimum(), 0.01);
    EXPECT_DOUBLE_EQ(interval->maximum(), 10000.0);
    // Both are elevations of the DTM, named in its z unit.
    EXPECT_EQ(interval->suffix(), " ft");
    EXPECT_EQ(base->suffix(), " ft");
    EXPECT_DOUBLE_EQ(base->value(), 0.0);
    EXPECT_DOUBLE_EQ(base->minimum(), -100000.0);
    EXPECT_EQ(iterations->value(), 1);
    EXPECT_EQ(iterations->maximum(), 8);
    ASSERT_EQ(form->rowCount(), 4);
    auto label = [&](int row) {
        auto* item = form->itemAt(row, QFormLayout::LabelRole);
        auto* text = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        return text ? text->text() : QString();
    };
    EXPECT_EQ(label(0), "Interval");
    EXPECT_EQ(label(1), "Base elevation");
    EXPECT_EQ(form->itemAt(2, QFormLayout::SpanningRole)->widget(), smooth);
    EXPECT_EQ(label(3), "Smoothing iterations");
    EXPECT_EQ(form->itemAt(3, QFormLayout::FieldRole)->widget(), iterations);
}

} // namespace
} // namespace tarvik
