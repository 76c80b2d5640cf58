#pragma once
// The figures of the explore step: the Pearson correlation matrix, the
// predictors ranked by |r| with the response, the scree plot and biplot of
// the principal components, and one group-density panel per variable. Each
// painter draws a new canvas from its arguments and the current chart style
// and keeps nothing. GUI thread only.

#include <QImage>
#include <QString>
#include <QStringList>

#include <vector>

#include "modelling/exploration.h"
#include "modelling/table.h"

namespace tarvik {

// A null image when the matrix has no names.
QImage abaPaintCorrelationMatrix(const tarvik_aba::CorrelationMatrix& matrix);
QImage abaPaintRankedCorrelation(const tarvik_aba::CorrelationMatrix& matrix, const QString& response,
                                 int paletteIndex);
QImage abaPaintScree(const tarvik_aba::PcaResult& pca);
QImage abaPaintPcaBiplot(const tarvik_aba::PcaResult& pca);
// The densities of `variable` per value of `groupColumn` (empty: one group
// "All"); `groups` fixes the group order and colours, empty means the order
// of first appearance.
QImage abaPaintGroupDensities(const tarvik_aba::Table& table, const QString& variable, const QString& groupColumn,
                              const QString& title, const QStringList& groups);
// Gaussian kernel density of the samples at x, unit area; 0 without samples
// or with h <= 0.
double abaGaussianKde(const std::vector<double>& samples, double h, double x);

// The group lists the figures share: more than eight groups keep the first
// seven and pool the rest into "Other groups".
inline constexpr int kAbaMaxGroups = 8;

} // namespace tarvik
