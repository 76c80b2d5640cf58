#pragma once
// Incremental predictor sets: fits of the chosen algorithm on the first 1, 2,
// … ticked metrics in order of |r| with the response, all on the same
// complete plots so that the comparison ranks them together.

#include <QStringList>

#include <string>

#include "modelling/table.h"

namespace tarvik {

class AbaModelingWindow;

// The table's rows whose response and every listed predictor are finite
// numbers (and the response above zero for a log fit), in table order.
tarvik_aba::Table abaCompletePlots(const tarvik_aba::Table& table, const std::string& response,
                                   const QStringList& predictors, bool logResponse);
// |Pearson r| of a predictor with the response (its log for a log fit) over
// every row of a complete table; 0 without spread.
double abaAbsoluteCorrelationWithResponse(const tarvik_aba::Table& complete, const std::string& predictor,
                                          const std::string& response, bool logResponse);
// min(m, maximum, n − 3, n − ⌈n / k⌉ − 1) with k = min(n, folds) for k-fold
// and n for leave-one-out.
int abaIncrementalStepCount(int completeRows, int ticked, int maximum, bool kFold, int folds);

// The "Fit increasing predictor sets…" handler.
void abaFitPredictorSubsets(AbaModelingWindow& window);

} // namespace tarvik
