#pragma once
// The classification backup and source removal group of the UI regression run.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Replaces "geometry_attributes.las" of `folder` by its classified version
// (keeping the backup and writing "backup_read.las"), copies it to
// "remaining_source.las" and writes "source_context_menu.png"; the window's
// scene is replaced for the removal steps and restored.
void tarvikUiRegressionSourceRemovalGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                          const QString& folder);

} // namespace tarvik
