#include <gtest/gtest.h>

#include <QSettings>

#include "gui/flow_box_colour.h"

namespace tarvik {
namespace {

TEST(FlowBoxColour, EmptySettingMeansAutomatic)
{
    EXPECT_FALSE(tarvikFlowBoxColorFromText(QString()).isValid());
    EXPECT_FALSE(tarvikFlowBoxColorFromText(QStringLiteral("  ")).isValid());
    EXPECT_EQ(tarvikFlowBoxColorFromText(QStringLiteral("#3a6f9c")), QColor(58, 111, 156));
}

TEST(FlowBoxColour, ReadOnceAndKeptForTheProcess)
{
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    settings.setValue(QStringLiteral("tarvikflow/boxColor"), QStringLiteral("#d8e0c0"));
    settings.sync();
    EXPECT_EQ(tarvikFlowBoxColor(), QColor(216, 224, 192));
    settings.setValue(QStringLiteral("tarvikflow/boxColor"), QString());
    EXPECT_EQ(tarvikFlowBoxColor(), QColor(216, 224, 192));
    settings.remove(QStringLiteral("tarvikflow/boxColor"));
}

} // namespace
} // namespace tarvik
