#pragma once
// The diagnostic figures of a fitted model: observed against predicted with
// point density, a histogram, residuals against fitted values, ranked
// predictor importance, observed and cross-validated prediction densities,
// and OLS residuals with flagged observations. Each painter draws a new
// canvas from its arguments and the current chart style. GUI thread only.

#include <QColor>
#include <QImage>
#include <QString>

#include <string>
#include <vector>

#include "modelling/exploration.h"

namespace tarvik {

QImage abaPaintObservedVsPredicted(const std::vector<double>& observed, const std::vector<double>& predicted, double r2,
                                   double rmse, double bias, const QString& title, int width, int height,
                                   const QString& response);
QImage abaPaintHistogram(const std::vector<double>& series, const QString& xLabel, const QString& title,
                         const QColor& barColor);
QImage abaPaintResiduals(const std::vector<double>& observed, const std::vector<double>& fitted, const QString& title);
QImage abaPaintImportance(const std::vector<std::string>& names, const std::vector<double>& values,
                          const QString& title, const QString& note);
QImage abaPaintPredictionDensities(const std::vector<double>& observed, const std::vector<double>& predicted,
                                   const QString& response);
QImage abaPaintResidualsVsFitted(const tarvik_aba::OlsDiagnostics& diagnostics);

// The y maximum of a histogram whose largest bin holds `largestCount`: a
// multiple of 4, at least 4, so the five ticks are whole numbers.
int abaHistogramTop(int largestCount);

} // namespace tarvik
