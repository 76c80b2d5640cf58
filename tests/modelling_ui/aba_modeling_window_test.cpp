// The modelling window as the main window opens it: the frame, its gates and
// navigation, the folders it creates and its lifetime, offscreen. The call
// runs a local loop, so the checks run from a timer inside it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "app/tool_window_shelf.h"
#include "open_window.h"
#include "support/gui/artefacts.h"
#include "support/gui/dialog_layout.h"
#include "support/test_support.h"
#include "modelling_ui/aba_modeling_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

void openAndCheck(TarvikMainWindow& main, const std::function<void(AbaModelingWindow&)>& checks)
{
    test::openModelingWindowAndRun(main, checks);
}

QString pageTitleOf(QStackedWidget* stack)
{
    auto* scroll = qobject_cast<QScrollArea*>(stack->currentWidget());
    if (!scroll || !scroll->widget())
        return QString();
    auto* title = scroll->widget()->findChild<QLabel*>(QStringLiteral("AbaPageTitle"));
    return title ? title->text() : QString();
}

TEST(AbaModelingWindow, OpensWithItsFrameAndFirstStep)
{
    QTemporaryDir project;
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    main.projectFolderPath = project.path();
    main.modelingReportSectionProvider = nullptr;

    int nestedReturns = 0;
    openAndCheck(main, [&](AbaModelingWindow& w) {
        EXPECT_EQ(w.windowTitle(), QStringLiteral("ALS Area-Based Modeling & Mapping"));
        EXPECT_EQ(w.size(), QSize(1320, 860));
        EXPECT_FALSE(w.isModal());
        // Both style sheets hold: the appended one sizes the title.
        EXPECT_EQ(w.title->font().pixelSize(), 25);
        EXPECT_EQ(w.stepLabel->font().pixelSize(), 12);
        // Every text of the frame fits its label.
        for (QLabel* label : w.findChildren<QLabel*>())
            if (label->isVisible() && !label->wordWrap())
                EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
        test::saveArtefact(w.grab().toImage(), QStringLiteral("modelling_window_first_step"));
        EXPECT_TRUE(w.isVisible());
        auto* rail = w.findChild<QListWidget*>(QStringLiteral("AbaRail"));
        ASSERT_EQ(rail, w.rail);
        ASSERT_EQ(rail->count(), 8);
        EXPECT_EQ(rail->item(0)->text(), QStringLiteral("01   Plot data"));
        EXPECT_EQ(rail->item(7)->text(), QStringLiteral("08   Report"));
        EXPECT_EQ(rail->currentRow(), 0);
        EXPECT_EQ(w.stack->count(), 8);
        EXPECT_EQ(pageTitleOf(w.stack), QStringLiteral("Plot data"));
        EXPECT_EQ(w.stepLabel->text(), QStringLiteral("Step 1 of 8  |  Import plot data and choose a response to continue."));
        EXPECT_FALSE(w.backButton->isEnabled());
        EXPECT_EQ(w.forwardButton->text(), QStringLiteral("Continue"));
        EXPECT_FALSE(w.forwardButton->isEnabled());
        EXPECT_EQ(w.forwardButton->property("primary").toBool(), true);
        EXPECT_TRUE(w.closeButton->isHidden());
        EXPECT_EQ(w.closeButton->objectName(), QStringLiteral("CloseModelingWindow"));
        // A gated forward click does nothing.
        w.forwardButton->click();
        EXPECT_EQ(rail->currentRow(), 0);

        // A second request while it is open returns at once.
        tarvikShowAreaBasedInventoryTool(main);
        ++nestedReturns;
        EXPECT_EQ(main.modelingWindow.data(), &w);

        rail->setCurrentRow(4);
        EXPECT_EQ(w.stack->currentIndex(), 1);
        EXPECT_EQ(pageTitleOf(w.stack), QStringLiteral("Prediction grid"));
        EXPECT_EQ(w.forwardButton->text(), QStringLiteral("Skip for now"));
        EXPECT_TRUE(w.forwardButton->isEnabled());
        EXPECT_TRUE(w.backButton->isEnabled());
        w.forwardButton->click();
        EXPECT_EQ(rail->currentRow(), 5);
        w.backButton->click();
        EXPECT_EQ(rail->currentRow(), 4);

        rail->setCurrentRow(3);
        EXPECT_EQ(w.stack->currentIndex(), 4);
        EXPECT_EQ(w.stepLabel->text(), QStringLiteral("Step 4 of 8  |  Fit a model to review validation."));
        EXPECT_FALSE(w.forwardButton->isEnabled());

        rail->setCurrentRow(7);
        EXPECT_TRUE(w.forwardButton->isHidden());
        EXPECT_FALSE(w.closeButton->isHidden());
        // The click that arrives with the step is ignored ...
        w.closeButton->click();
        EXPECT_TRUE(w.isVisible());
        EXPECT_EQ(w.result(), 0);
        // ... a later one closes.
        w.lastRefreshMs -= 700;
        w.closeButton->click();
        EXPECT_EQ(w.result(), QDialog::Accepted);
    });
    EXPECT_EQ(nestedReturns, 1);
    EXPECT_TRUE(QDir(project.filePath(QStringLiteral("Modeling/area-based-modeling"))).exists());
    EXPECT_TRUE(QDir(project.filePath(QStringLiteral("Modeling/pixel-based-modeling"))).exists());
}

// At the window's opening size no step hides a control beyond its right
// edge: the map page's palette, CRS and Apply row once needed 1,066 px of
// 1,024.
TEST(AbaModelingWindow, EveryStepIsReadableWithoutScrollingSideways)
{
    QTemporaryDir project;
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    main.projectFolderPath = project.path();
    main.modelingReportSectionProvider = nullptr;

    openAndCheck(main, [&](AbaModelingWindow& w) {
        for (int row = 0; row < w.rail->count(); ++row) {
            w.rail->setCurrentRow(row);
            QCoreApplication::processEvents();
            for (const std::string& fault : test::layoutFaults(w, false))
                ADD_FAILURE() << w.rail->item(row)->text().toStdString() << ": " << fault;
        }
    });
}

TEST(AbaModelingWindow, LifetimeStateAndHooks)
{
    // A home of its own, so the default folder is the same whatever ran before.
    const test::ScopedHome home;
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    // No project: opening makes none of the project's modelling folders (a
    // page may still make its default output folder when it names a file).
    ASSERT_TRUE(main.projectFolderPath.isEmpty());
    const QString pixelFolder = main.projectFolder() + QStringLiteral("/Modeling/pixel-based-modeling");
    ASSERT_FALSE(QDir(pixelFolder).exists());

    openAndCheck(main, [&](AbaModelingWindow& w) {
        // The state starts empty; a refresh through the shared action is the frame's own.
        EXPECT_TRUE(w.state->workingPlots->columns.empty());
        EXPECT_FALSE(w.state->hasFit());
        EXPECT_FALSE(*w.state->predictionReady);
        EXPECT_EQ(w.state->uncertaintyModelNumber, -1);
        w.state->gridMetrics->columns = {"X", "Y", "zmean"};
        w.rail->setCurrentRow(4);
        EXPECT_EQ(w.forwardButton->text(), QStringLiteral("Continue"));
        w.state->gridMetrics->columns.clear();
        abaRun(w.state->refreshSteps);
        EXPECT_EQ(w.forwardButton->text(), QStringLiteral("Skip for now"));
        main.modelingReportSectionProvider = [] { return QStringLiteral("<h2>ABA</h2>"); };
        // Escape (reject) ends it too.
    });
    EXPECT_FALSE(QDir(pixelFolder).exists());
    // The provider's last result outlives the window; the provider is cleared.
    EXPECT_EQ(main.latestModelingReportSection.text(), QStringLiteral("<h2>ABA</h2>"));
    EXPECT_FALSE(main.modelingReportSectionProvider);

    // Reopening starts from empty tables again.
    openAndCheck(main, [](AbaModelingWindow& w) { EXPECT_TRUE(w.state->gridMetrics->columns.empty()); });
}

TEST(AbaModelingWindow, VisualCheckRunsAgainstAWindowNeverOnScreen)
{
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    int checks = 0;
    bool offScreen = false;
    main.modelingVisualCheckHook = [&](QDialog& window) {
        ++checks;
        offScreen = window.testAttribute(Qt::WA_DontShowOnScreen);
        window.reject();
    };
    qputenv("TARVIK_MODELING_VISUAL_TEST", "1");
    main.runWindowCommand(QStringLiteral("showAreaBasedInventoryTool"), QString());
    qunsetenv("TARVIK_MODELING_VISUAL_TEST");
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(offScreen);
    EXPECT_TRUE(main.modelingWindow.isNull());
}

TEST(AbaModelingWindow, ARequestWhileShelvedRestoresTheWindow)
{
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    ASSERT_NE(main.toolWindowShelf, nullptr);
    bool restored = false;
    openAndCheck(main, [&](AbaModelingWindow& w) {
        EXPECT_EQ(w.property("shelfTitle").toString(), QStringLiteral("Modeling"));
        w.hide();
        tarvikShowAreaBasedInventoryTool(main);
        restored = w.isVisible();
    });
    EXPECT_TRUE(restored);
}

} // namespace
} // namespace tarvik
