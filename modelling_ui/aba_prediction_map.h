#pragma once
// The map figure of a predicted grid (and of each uncertainty layer): the
// grid in its own coordinates with a colour bar, a north arrow and a scale
// bar, plus on request the distribution of its valid values. Colours come
// from the current chart style, so the wizard gets a dark figure and the
// report a light one from the same call. GUI thread only.

#include <QColor>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>

#include "modelling/grid_prediction.h"

namespace tarvik {

// Whether the grid can be drawn: at least one cell, positive cell sizes and
// as many values and mask bytes as cells.
bool abaPredictionGridDrawable(const tarvik_aba::PredictedGrid& grid);
// The map frame on the 900 × 630 canvas: from (90, 90), the grid's aspect
// kept within 590 × 450 figure units. Null for a grid that cannot be drawn.
QRectF abaPredictionMapFrame(const tarvik_aba::PredictedGrid& grid);
// The scale bar's length in CRS units for a map `width` units wide: a quarter
// of the width rounded down to 1, 2 or 5 times a power of ten.
double abaScaleBarLength(double width);

// Draws the map (900 × 630 logical units). With `distribution` given, it also
// receives the histogram of the valid values (x-axis named by the title); a
// grid that cannot be drawn leaves it untouched and draws only the title and
// "No prediction grid available.".
QImage abaPaintPredictionMap(const tarvik_aba::PredictedGrid& grid, const QList<QColor>& palette,
                             const QString& title, QImage* distribution, const QString& valueLabel);

} // namespace tarvik
