#pragma once
// The state one open modelling window shares among its pages. The pages never
// call each other; they meet here. "Shared" members are held through
// shared_ptr so that every handler holding one sees a replacement made by
// another page at its next call. Only the GUI thread writes them: background
// fits and the uncertainty run hand back results that the GUI thread stores.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "modelling/exploration.h"
#include "modelling/fit_model.h"
#include "modelling/grid_prediction.h"
#include "modelling/table.h"
#include "modelling/uncertainty.h"

namespace tarvik {

// One retained fit of the window; its report is the object that was the
// current fit when it was made.
struct AbaFitHistoryEntry {
    int number = 0;
    QString label;
    std::shared_ptr<tarvik_aba::FitReport> fit;
    bool logResponse = false;
};

// A parameterless action whose body is given later: handlers built before
// the body exists hold the shared holder and call whatever body is current.
using AbaAction = std::shared_ptr<std::function<void()>>;

inline AbaAction abaDoNothingAction()
{
    return std::make_shared<std::function<void()>>([] {});
}

inline void abaRun(const AbaAction& action)
{
    if (action && *action)
        (*action)();
}

struct AbaWizardState {
    std::shared_ptr<tarvik_aba::Table> importedPlots = std::make_shared<tarvik_aba::Table>();
    // One manual tick per imported row; rows beyond the end count as ticked.
    std::shared_ptr<std::vector<bool>> rowTicks = std::make_shared<std::vector<bool>>();
    AbaAction applySelection = abaDoNothingAction();
    std::shared_ptr<tarvik_aba::Table> workingPlots = std::make_shared<tarvik_aba::Table>();
    std::shared_ptr<tarvik_aba::Table> gridMetrics = std::make_shared<tarvik_aba::Table>();
    QStringList gridMetricFiles;
    // A fit exists when this report holds a fitted model.
    std::shared_ptr<tarvik_aba::FitReport> currentFit = std::make_shared<tarvik_aba::FitReport>();
    std::shared_ptr<std::vector<AbaFitHistoryEntry>> fitHistory = std::make_shared<std::vector<AbaFitHistoryEntry>>();
    std::shared_ptr<tarvik_aba::PredictedGrid> prediction = std::make_shared<tarvik_aba::PredictedGrid>();
    // The prediction belongs to the model now chosen for mapping.
    std::shared_ptr<bool> predictionReady = std::make_shared<bool>(false);
    // The output raster path follows the chosen model until the user sets one.
    std::shared_ptr<bool> predictionPathAutomatic = std::make_shared<bool>(true);
    AbaAction refreshSteps = abaDoNothingAction();
    std::shared_ptr<std::vector<std::function<void()>>> figureRedrawers =
        std::make_shared<std::vector<std::function<void()>>>();
    std::shared_ptr<tarvik_aba::CorrelationMatrix> correlation = std::make_shared<tarvik_aba::CorrelationMatrix>();
    std::shared_ptr<QString> correlationResponse = std::make_shared<QString>();
    std::shared_ptr<bool> predictorTickGuard = std::make_shared<bool>(false);
    tarvik_aba::UncertaintyOptions uncertaintyRequest;
    // None after an input change.
    std::shared_ptr<std::optional<tarvik_aba::UncertaintyResult>> uncertaintyResult =
        std::make_shared<std::optional<tarvik_aba::UncertaintyResult>>();
    std::shared_ptr<std::optional<tarvik_aba::UncertaintyResult>> coveragePreview =
        std::make_shared<std::optional<tarvik_aba::UncertaintyResult>>();
    QString uncertaintyModelLabel;
    QString uncertaintyInputKey;
    int uncertaintyModelNumber = -1;
    QStringList uncertaintyMissing;
    bool uncertaintyRunning = false;

    bool hasFit() const { return currentFit && currentFit->model != nullptr; }
};

} // namespace tarvik
