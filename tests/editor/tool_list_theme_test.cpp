// The workflow editor's tool list under the application themes: a light
// theme makes the whole list light with dark text, a dark theme gives the
// entries back their dark task colours, both for a list that was open while
// the theme changed and for one made afterwards.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QListWidgetItem>

#include "app/theme.h"
#include "editor/flow_editor.h"
#include "editor/flow_look.h"
#include "editor/tool_list_widget.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

// Share of pixels whose grey level (11 r + 16 g + 5 b) / 32 is above 200.
double lightShare(const QImage& source)
{
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    qint64 light = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            light += (11 * qRed(c) + 16 * qGreen(c) + 5 * qBlue(c)) / 32 > 200;
        }
    return image.isNull() ? 0.0 : static_cast<double>(light) / (static_cast<qint64>(image.width()) * image.height());
}

int greyLevel(const QColor& c)
{
    return (11 * c.red() + 16 * c.green() + 5 * c.blue()) / 32;
}

// Puts the application's look back as the other tests found it.
struct ThemeRestore {
    const QString sheet = qApp->styleSheet();
    ~ThemeRestore()
    {
        tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
        qApp->setStyleSheet(sheet);
    }
};

TEST(FlowLook, PaletteColoursFollowTheThemeKind)
{
    const auto plugin = static_cast<std::int32_t>(WorkflowTaskType::PluginTool);
    for (const std::int32_t kind : {0, 1, 3, 6, 8, 9, 63, 93, 102, plugin}) {
        const TarvikFlowPaletteColours dark = tarvikFlowPaletteColours(kind, false);
        QColor expected = kind == plugin ? QColor(52, 43, 72) : tarvikFlowTaskColor(kind).darker(215);
        expected.setAlpha(255);
        EXPECT_EQ(dark.background, expected) << kind;
        EXPECT_EQ(dark.text, QColor(235, 240, 245)) << kind;

        const TarvikFlowPaletteColours light = tarvikFlowPaletteColours(kind, true);
        EXPECT_GT(greyLevel(light.background), 200) << kind;
        EXPECT_LT(greyLevel(light.text), 60) << kind;
        // Still a tint of the task's hue, not plain white.
        EXPECT_NE(light.background, QColor(Qt::white)) << kind;
    }
    // The groups stay apart on a light theme too.
    EXPECT_NE(tarvikFlowPaletteColours(1, true).background, tarvikFlowPaletteColours(3, true).background);
}

TEST(FlowEditorWindow, ToolListFollowsEveryThemeChange)
{
    const ThemeRestore restore;
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    TarvikFlowEditor before;
    before.resize(900, 700);
    before.show();
    QCoreApplication::processEvents();

    struct Case {
        const char* theme;
        bool light;
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : {Case{"Studio Light", true}, Case{"Tarvik Dark", false}, Case{"Light", true},
                              Case{"Studio Dark", false}, Case{"Dark Gray", false}, Case{"Forest Dark", false}}) {
            tarvikApplyTheme(QString::fromLatin1(c.theme));
            TarvikFlowEditor after;
            after.resize(900, 700);
            after.show();
            QCoreApplication::processEvents();
            for (TarvikFlowEditor* editor : {&before, &after}) {
                const ToolListWidget& list = *editor->palette();
                ASSERT_GT(list.count(), 0);
                for (int row = 0; row < list.count(); ++row) {
                    const QListWidgetItem* entry = list.item(row);
                    const TarvikFlowPaletteColours expected =
                        tarvikFlowPaletteColours(entry->data(kFlowTaskRole).toInt(), c.light);
                    EXPECT_EQ(entry->background().color(), expected.background) << c.theme << " row " << row;
                    EXPECT_EQ(entry->foreground().color(), expected.text) << c.theme << " row " << row;
                }
                const double share = lightShare(editor->palette()->grab().toImage());
                if (c.light)
                    EXPECT_GT(share, 0.5) << c.theme << ": " << share;
                else
                    EXPECT_LT(share, 0.5) << c.theme << ": " << share;
            }
        }
}

} // namespace
} // namespace tarvik
