// The chart appearance dialog: the colour buttons' text colour, OK, Cancel
// and Restore Defaults on the process-wide chart style and the explore
// page's palette lists, and the redraw of the figures already shown.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

#include "modelling/fit_model.h"
#include "modelling_ui/aba_chart_appearance.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_modeling_window.h"
#include "open_window.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The style is shared by the whole program run: every test leaves the defaults.
struct DefaultStyle {
    DefaultStyle() { abaChartStyle() = AbaChartStyle(); }
    ~DefaultStyle() { abaChartStyle() = AbaChartStyle(); }
};

bool sameStyle(const AbaChartStyle& a, const AbaChartStyle& b)
{
    return a.observedColor == b.observedColor && a.predictedColor == b.predictedColor &&
           a.correlationNegativeColor == b.correlationNegativeColor && a.screePalette == b.screePalette &&
           a.correlationPalette == b.correlationPalette && a.groupPalette == b.groupPalette &&
           a.defaultGroupSet == b.defaultGroupSet && a.figurePalette == b.figurePalette &&
           a.customColors == b.customColors && a.lightFigures == b.lightFigures &&
           a.figureBackground == b.figureBackground;
}

int pixelsNear(const QImage& image, const QColor& color)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) {
            const QColor c = rgb.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < 8 && std::abs(c.green() - color.green()) < 8 &&
                std::abs(c.blue() - color.blue()) < 8)
                ++count;
        }
    return count;
}

TEST(AbaChartAppearance, ButtonTextFollowsTheLightness)
{
    EXPECT_EQ(abaChartButtonTextColor(QColor(140, 140, 140)), QStringLiteral("#ffffff"));
    EXPECT_EQ(abaChartButtonTextColor(QColor(141, 141, 141)), QStringLiteral("#111111"));
    EXPECT_EQ(abaChartButtonStyle(QColor(178, 24, 43)), QStringLiteral("background:#b2182b;color:#ffffff"));
}

TEST(AbaChartAppearance, OkCancelAndRestoreDefaults)
{
    const DefaultStyle guard;
    QTemporaryDir project;
    TarvikMainWindow main;
    main.projectFolderPath = project.path();
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        ASSERT_TRUE(w.chartAppearanceButton->isEnabled());
        // A fit whose histograms the dialog redraws.
        tarvik_aba::Table plots;
        plots.columns = {"h", "v"};
        for (int i = 1; i <= 6; ++i)
            plots.rows.push_back({std::to_string(i), std::to_string(2 * i + (i % 2))});
        auto report = std::make_shared<tarvik_aba::FitReport>();
        std::string error;
        ASSERT_TRUE(tarvik_aba::fit_model(plots, "v", {"h"}, tarvik_aba::ModelSpec(), 0, 42, *report, error)) << error;
        w.state->currentFit = report;

        // OK without changes: the correlation colours are used from now on,
        // the numerical palette also drives the scree plot, and the figures
        // are drawn again in the record's colours.
        abaChartStyle().observedColor = QColor(250, 10, 10);
        {
            test::ModalAnswerer answer;
            answer.then([](QWidget& dialog) {
                EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Chart appearance"));
                QPushButton* first = nullptr;
                for (QPushButton* b : dialog.findChildren<QPushButton*>())
                    if (b->text() == QStringLiteral("#fa0a0a"))
                        first = b;
                ASSERT_NE(first, nullptr);
                EXPECT_EQ(first->styleSheet(), QStringLiteral("background:#fa0a0a;color:#ffffff"));
                test::ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
            });
            EXPECT_EQ(abaChartAppearanceDialog(w), QDialog::Accepted);
            EXPECT_EQ(answer.seen().size(), 1u);
        }
        const AbaChartStyle& style = abaChartStyle();
        EXPECT_EQ(style.correlationPalette, -1);
        EXPECT_TRUE(style.customColors);
        EXPECT_EQ(style.screePalette, style.figurePalette);
        EXPECT_EQ(style.groupPalette, 15); // the muted set, now chosen explicitly
        EXPECT_EQ(w.explorePage.correlationPalette->currentIndex(), -1);
        EXPECT_EQ(w.explorePage.groupPalette->currentIndex(), 15);
        EXPECT_EQ(w.explorePage.distributionPalette->currentIndex(), 15);
        const QImage observed = w.validationPage.observedHistogram->figure().toImage();
        ASSERT_FALSE(observed.isNull());
        EXPECT_GT(pixelsNear(observed, QColor(250, 10, 10)), 100);
        EXPECT_EQ(pixelsNear(w.validationPage.predictedHistogram->figure().toImage(), QColor(250, 10, 10)), 0);
        // The renderer the report uses follows the colour too.
        EXPECT_GT(pixelsNear(w.validationPage.observedHistogram->renderer(), QColor(250, 10, 10)), 100);

        // Cancel keeps everything.
        const AbaChartStyle before = abaChartStyle();
        {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Cancel);
            EXPECT_EQ(abaChartAppearanceDialog(w), QDialog::Rejected);
        }
        EXPECT_TRUE(sameStyle(abaChartStyle(), before));

        // Restore Defaults closes at once and resets the record and the lists.
        {
            test::ModalAnswerer answer;
            answer.then([](QWidget& dialog) { test::ModalAnswerer::press(dialog, QDialogButtonBox::RestoreDefaults); });
            EXPECT_EQ(abaChartAppearanceDialog(w), kAbaChartDefaultsRestored);
        }
        EXPECT_TRUE(sameStyle(abaChartStyle(), AbaChartStyle()));
        EXPECT_EQ(w.explorePage.correlationPalette->currentText(), QStringLiteral("Red / white / blue"));
        EXPECT_EQ(w.explorePage.groupPalette->currentText(), QStringLiteral("Muted categorical"));
        EXPECT_EQ(w.explorePage.distributionPalette->currentText(), QStringLiteral("Muted categorical"));
        EXPECT_EQ(w.explorePage.screePalette->currentText(), QStringLiteral("Viridis"));
        EXPECT_EQ(pixelsNear(w.validationPage.observedHistogram->figure().toImage(), QColor(250, 10, 10)), 0);
    });
}

} // namespace
} // namespace tarvik
