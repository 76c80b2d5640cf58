// The step navigation's decisions: rail rows to pages, gates, the
// navigation bar's texts and states, the close delay and the folder path.

#include <gtest/gtest.h>

#include "modelling_ui/aba_wizard_steps.h"

namespace tarvik {
namespace {

// Checks the step navigation through free functions alone: each test passes plain values and
// compares the result with a literal, so no window is needed. Rail rows and pages are two separate
// numberings, and abaRailToPage is the bridge wherever a row has to name a page. One set of gate
// inputs feeds both the navigation bar's view and the plain can-leave question, so the two must
// agree. The tests share no state.
TEST(AbaWizardSteps, RailRowsShowTheirPages)
{
    // The index is the rail row, the value its page. Row 4 shows page 1, which pushes rows 1 to 3
    // one page up (row 3 gives page 4); from row 5 on the two numbers match.
    const int pages[] = {0, 2, 3, 4, 1, 5, 6, 7};
    // The bound comes from kAbaStepCount, not from the array, so a new step also needs a new entry
    // in pages.
    for (int row = 0; row < kAbaStepCount; ++row)
        EXPECT_EQ(abaRailToPage(row), pages[row]) << row;
    EXPECT_EQ(abaRailToPage(-1), -1);
    EXPECT_EQ(abaRailToPage(8), -1);
    EXPECT_EQ(abaRailText(0), QStringLiteral("01   Plot data"));
    EXPECT_EQ(abaRailText(4), QStringLiteral("05   Grid metrics"));
    EXPECT_EQ(abaRailText(7), QStringLiteral("08   Report"));
    // The argument is a page, not a row: page 1 is the one that rail row 4 reaches.
    EXPECT_EQ(abaPageTitle(1), QStringLiteral("Prediction grid"));
    EXPECT_EQ(abaPageTitle(abaRailToPage(3)), QStringLiteral("Evaluate model accuracy"));
    EXPECT_TRUE(abaStepMessage(1).isEmpty());
    EXPECT_TRUE(abaStepMessage(7).isEmpty());
}

TEST(AbaWizardSteps, NavigationBarByStepAndState)
{
    const AbaGateInputs none;
    AbaGateInputs plots;
    plots.workingColumns = 3;
    plots.responseText = QStringLiteral("BA");
    // Keeps the three columns and clears only the response, to show that columns alone do not open
    // step 1.
    AbaGateInputs noResponse = plots;
    noResponse.responseText.clear();
    AbaGateInputs predictors;
    predictors.predictorChecked = true;
    AbaGateInputs fitted;
    fitted.hasFit = true;

    struct Case {
        int row;
        AbaGateInputs inputs;
        int gridColumns;
        const char* label;
        bool back;
        const char* forward;
        bool forwardVisible;
        bool forwardEnabled;
        bool close;
    };
    // A closed gate appends its hint to the label and disables the forward button but leaves it
    // visible. Row 4 has no gate: with 0 grid columns the button reads "Skip for now", with 3 it
    // reads "Continue". On row 7 the close button takes the forward button's place.
    const Case cases[] = {
        {0, none, 0, "Step 1 of 8  |  Import plot data and choose a response to continue.", false, "Continue", true,
         false, false},
        {0, noResponse, 0, "Step 1 of 8  |  Import plot data and choose a response to continue.", false, "Continue",
         true, false, false},
        {0, plots, 0, "Step 1 of 8", false, "Continue", true, true, false},
        {1, none, 0, "Step 2 of 8  |  Check at least one predictor to continue.", true, "Continue", true, false, false},
        {1, predictors, 0, "Step 2 of 8", true, "Continue", true, true, false},
        {2, none, 0, "Step 3 of 8  |  Fit a model to continue.", true, "Continue", true, false, false},
        {3, none, 0, "Step 4 of 8  |  Fit a model to review validation.", true, "Continue", true, false, false},
        {3, fitted, 0, "Step 4 of 8", true, "Continue", true, true, false},
        {4, none, 0, "Step 5 of 8", true, "Skip for now", true, true, false},
        {4, none, 3, "Step 5 of 8", true, "Continue", true, true, false},
        {5, none, 0, "Step 6 of 8", true, "Continue", true, true, false},
        {6, none, 0, "Step 7 of 8", true, "Continue", true, true, false},
        {7, none, 0, "Step 8 of 8", true, "Continue", false, false, true},
    };
    for (const Case& c : cases) {
        const AbaStepView view = abaStepView(c.row, kAbaStepCount, c.inputs, c.gridColumns);
        EXPECT_EQ(view.label, QString::fromUtf8(c.label)) << c.row;
        EXPECT_EQ(view.backEnabled, c.back) << c.row;
        EXPECT_EQ(view.forwardText, QString::fromUtf8(c.forward)) << c.row;
        EXPECT_EQ(view.forwardVisible, c.forwardVisible) << c.row;
        EXPECT_EQ(view.forwardEnabled, c.forwardEnabled) << c.row;
        EXPECT_EQ(view.closeVisible, c.close) << c.row;
    }
    // A plot table whose filter kept no row still has its columns: the gate passes.
    EXPECT_TRUE(abaCanLeaveStep(0, plots));
    EXPECT_FALSE(abaCanLeaveStep(0, noResponse));
}

TEST(AbaWizardSteps, CloseWaitsSixHundredMillisecondsAfterARefresh)
{
    EXPECT_FALSE(abaCloseAccepted(1000, 1000));
    // 1599 - 1000 = 599 is still refused; exactly 600 is accepted.
    EXPECT_FALSE(abaCloseAccepted(1599, 1000));
    EXPECT_TRUE(abaCloseAccepted(1600, 1000));
}

TEST(AbaWizardSteps, ModelingFolderPath)
{
    EXPECT_EQ(abaModelingFolderPath(QStringLiteral("/p/proj"), QString()),
              QStringLiteral("/p/proj/Modeling/area-based-modeling"));
    EXPECT_EQ(abaModelingFolderPath(QStringLiteral("/p/proj/"), QStringLiteral("maps")),
              QStringLiteral("/p/proj/Modeling/area-based-modeling/maps"));
    // Dot parts are resolved in both arguments: "a/../b" becomes "b".
    EXPECT_EQ(abaModelingFolderPath(QStringLiteral("/p/./proj"), QStringLiteral("a/../b")),
              QStringLiteral("/p/proj/Modeling/area-based-modeling/b"));
}

} // namespace
} // namespace tarvik
