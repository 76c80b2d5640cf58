/*
 * Turns a rail row and a few plain inputs into what the step bar shows and whether the user may
 * move on. A row is first mapped to a page index, and that index selects both the page texts and
 * the gate. Rows outside the rail map to -1, which gives empty texts and an open gate. Nothing
 * here keeps state, so a result depends on the arguments alone.
 */
#include "modelling_ui/aba_wizard_steps.h"

#include <QDir>

#include <array>

namespace tarvik {

namespace {

// An empty message goes with a page whose gate is always open, so a page given a new gate in
// abaCanLeaveStep needs a message here too.
struct PageText {
    const char* title;
    const char* description;
    const char* message;
};

// By page index (construction order), not by rail row.
const std::array<PageText, kAbaStepCount> kPages = {{
    {"Plot data", "Import field measurements and plot-level cloud metrics, then choose the response to predict.",
     "Import plot data and choose a response to continue."},
    {"Prediction grid",
     "Load metrics covering the study area. You can skip this step while exploring and fitting a model.", ""},
    {"Explore & select predictors",
     "Choose candidate metrics, inspect their relationships, and refine your selection.",
     "Check at least one predictor to continue."},
    {"Fit your model",
     "Configure the algorithm and cross-validation. Review fit diagnostics before moving to validation.",
     "Fit a model to continue."},
    {"Evaluate model accuracy",
     "Use held-out predictions to assess accuracy and compare the models fitted in this session.",
     "Fit a model to review validation."},
    {"Map & export predictions",
     "Choose an output raster and coordinate system, then apply the fitted model to your grid.", ""},
    {"Uncertainty & inference",
     "Quantify model-estimation uncertainty for the mapped area and optional stands. Review area summaries, maps, "
     "and assumptions together.",
     ""},
    {"Area-based modeling reports",
     "Read the area-based modeling report below - exploration, fitted methods, validation, mapping and uncertainty - "
     "and save it with Export report (HTML/PDF).",
     ""},
}};

// By rail row, unlike kPages: entry 4 is "Grid metrics", while page 4 holds the accuracy texts.
const std::array<const char*, kAbaStepCount> kRailNames = {
    "Plot data", "Explore & select", "Fit model", "Validation", "Grid metrics", "Map & export",
    "Uncertainty & inference", "Report"};

// Must stay in step with kRailNames: "Grid metrics" in row 4 opens page 1, "Prediction grid".
const std::array<int, kAbaStepCount> kRailToPage = {0, 2, 3, 4, 1, 5, 6, 7};

bool validPage(int page)
{
    return page >= 0 && page < kAbaStepCount;
}

} // namespace

int abaRailToPage(int row)
{
    return row >= 0 && row < kAbaStepCount ? kRailToPage[static_cast<std::size_t>(row)] : -1;
}

QString abaRailText(int row)
{
    if (row < 0 || row >= kAbaStepCount)
        return QString();
    // Pads the number to two digits: row 0 gives "01   Plot data".
    return QStringLiteral("%1   %2").arg(row + 1, 2, 10, QLatin1Char('0')).arg(QString::fromUtf8(kRailNames[row]));
}

QString abaPageTitle(int page)
{
    return validPage(page) ? QString::fromUtf8(kPages[static_cast<std::size_t>(page)].title) : QString();
}

QString abaPageDescription(int page)
{
    return validPage(page) ? QString::fromUtf8(kPages[static_cast<std::size_t>(page)].description) : QString();
}

QString abaStepMessage(int page)
{
    return validPage(page) ? QString::fromUtf8(kPages[static_cast<std::size_t>(page)].message) : QString();
}

bool abaCanLeaveStep(int row, const AbaGateInputs& inputs)
{
    // The cases are page indices, not rows: rows 2 and 3 arrive here as pages 3 and 4, and both
    // need a fit.
    switch (abaRailToPage(row)) {
    case 0:
        // Columns, not rows: a filter that keeps no plot still lets the user on.
        return inputs.workingColumns > 0 && !inputs.responseText.isEmpty();
    case 2:
        return inputs.predictorChecked;
    case 3:
    case 4:
        return inputs.hasFit;
    default:
        return true;
    }
}

AbaStepView abaStepView(int row, int count, const AbaGateInputs& inputs, int gridMetricColumns)
{
    AbaStepView view;
    view.label = QStringLiteral("Step %1 of %2").arg(row + 1).arg(count);
    view.backEnabled = row > 0;
    const bool passes = abaCanLeaveStep(row, inputs);
    const QString message = abaStepMessage(abaRailToPage(row));
    if (!passes && !message.isEmpty())
        view.label += QStringLiteral("  |  ") + message;
    // This 4 is a rail row, the one kRailToPage sends to the grid page, so reordering the rail
    // means changing it as well.
    view.forwardText = row == 4 && gridMetricColumns == 0 ? QStringLiteral("Skip for now") : QStringLiteral("Continue");
    const bool last = row == count - 1;
    view.forwardVisible = !last;
    view.closeVisible = last;
    // On the last row the forward button is both hidden and disabled, even when the gate passes.
    view.forwardEnabled = !last && passes;
    return view;
}

bool abaCloseAccepted(qint64 nowMs, qint64 lastRefreshMs)
{
    // The limit is inclusive: 600 ms is accepted, 599 ms is not.
    return nowMs - lastRefreshMs >= 600;
}

QString abaModelingFolderPath(const QString& projectFolder, const QString& subFolder)
{
    QString path = projectFolder + QStringLiteral("/Modeling/area-based-modeling");
    if (!subFolder.isEmpty())
        path += QLatin1Char('/') + subFolder;
    // Cleaning removes doubled separators, so "/p/" and "/p" both give
    // "/p/Modeling/area-based-modeling".
    return QDir::cleanPath(path);
}

} // namespace tarvik
