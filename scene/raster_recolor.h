#pragma once
// Colouring a grey raster preview through one of the shared colour ramps.

#include <QImage>

namespace tarvik {

// Every non-transparent pixel's grey level, stretched between the darkest and
// the brightest grey of those pixels (a range of at least 1), mapped through
// the palette; alpha is kept. A negative palette returns the image unchanged.
QImage tarvikRecolorPreview(const QImage& image, int palette, bool reverse);

} // namespace tarvik
