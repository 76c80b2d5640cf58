#pragma once
// The classified LAS attribute group of the UI regression run.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;

// Writes "geometry_attributes.las" and the folder "classified_preserved" with
// its classified copy into `folder`.
void tarvikUiRegressionClassifiedLasGroup(UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
