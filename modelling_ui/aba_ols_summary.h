#pragma once
// Coefficient inference of an ordinary least squares fit as the fit page and
// the report show it: the assumption-check panel text, the regression summary
// in HTML (residual quantiles, coefficient table with Student t p-values and
// stars, residual standard error, R², F test) and the standardised
// coefficients the importance figure uses. Plain functions.

#include <QString>
#include <QStringList>

#include <vector>

#include "modelling/exploration.h"
#include "modelling/fit_model.h"

namespace tarvik {

// "n/a" when not finite, "&lt; 2e-16" below 2e-16, else 5 significant digits.
QString abaPValueText(double p);
// Two-sided p-value of a t statistic with `df` degrees of freedom; NaN when
// t is not finite or df < 1.
double abaTwoSidedTPValue(double t, int df);
// Upper tail of the F distribution with (numerator, denominator) degrees of
// freedom at f; NaN when numerator < 1, denominator < 1 or f is not finite.
double abaFUpperTailPValue(double f, int numerator, int denominator);
// "***", "**", "*", "." or empty for p below 0.001, 0.01, 0.05 and 0.1.
QString abaSignificanceStars(double p);
// Linear interpolation between order statistics: h = (n − 1) p.
double abaSortedQuantile(const std::vector<double>& sorted, double probability);

QString abaOlsSummaryHtml(const tarvik_aba::OlsDiagnostics& diagnostics, const QString& response,
                          const QStringList& predictors, bool logResponse);
// The text of the assumption-check group.
QString abaOlsPanelText(const tarvik_aba::OlsDiagnostics& diagnostics, bool logResponse);

// Sample standard deviation (Welford) of the finite cells of a column of the
// fit's training table; 0 with fewer than two or no such column.
double abaColumnStandardDeviation(const tarvik_aba::FitReport& fit, const std::string& column);
// |b_i| · s_i / s_y per predictor, all 0 when s_y ≤ 1e-12.
std::vector<double> abaStandardizedCoefficients(const tarvik_aba::FitReport& fit);

} // namespace tarvik
