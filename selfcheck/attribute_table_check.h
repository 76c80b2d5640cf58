#pragma once
// The "--attribute-table-check" self-check: a working copy of a shapefile is
// imported, its layer right-clicked in the layer tree, and the attribute table
// editor opened from the menu filters, deletes, duplicates, adds a column,
// edits cells and saves, as a user does; the saved file, the backup the
// editor keeps and the layer in the scene are then read back.
// Verdict: "attribute_table_check.txt".

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// The feature count of the first layer of a vector file (counted by reading
// when the driver does not know it), -1 when it does not open or has no
// layer. `fields` receives the field names; `values` the text of `field` of
// every feature that has it.
int tarvikCheckReadShapefile(const QString& path, QStringList* fields = nullptr, QStringList* values = nullptr,
                             const QString& field = QString());

bool tarvikRunAttributeTableCheck(TarvikMainWindow& window, const QString& shapefile, const QString& outputFolder);

} // namespace tarvik
