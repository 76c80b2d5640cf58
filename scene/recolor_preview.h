#pragma once
// Puts a palette on a grey preview image: what every raster layer does to
// show its values in the chosen colours.

#include <QImage>

namespace tarvik {

// Every visible pixel's grey level, stretched between the image's darkest and
// brightest grey, is mapped through the palette; alpha is kept and fully
// transparent pixels are left alone. A null image or a negative palette comes
// back unchanged.
QImage tarvikRecolorPreview(const QImage& image, int palette, bool reverse);

} // namespace tarvik
