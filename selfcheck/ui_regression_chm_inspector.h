#pragma once
// The workflow editor's CHM inspector check: loads the default template,
// selects its first CHM node, steps the CHM method selector through every
// entry requiring each method's parameter rows and only those to be shown,
// enters spike-free values, saves the workflow beside the image (the image
// path with ".tfw" appended), reloads it and requires the values back, and
// saves the inspector's image. True only when all of this holds.

#include <QString>

namespace tarvik {

class TarvikFlowEditor;

bool tarvikCheckChmInspector(TarvikFlowEditor& editor, const QString& imagePath);

} // namespace tarvik
