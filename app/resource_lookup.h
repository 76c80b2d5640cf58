#pragma once
// Finds the program's built-in files. A file under "EditableAssets/" beside the
// executable replaces the compiled-in resource of the same relative path, so
// users can swap icons, images and the report template without a rebuild.

#include <QString>

namespace tarvik {

// The path to open for a relative resource path ("icons/checkmark.png", "/" or
// "\" separators): "<executable folder>/EditableAssets/<path>" when something
// exists there, else ":/tarvik/<path>" (not checked for existence).
QString tarvikResourcePath(const QString& relativePath);

} // namespace tarvik
