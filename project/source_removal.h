#pragma once
// Removing loaded point-cloud sources from the project: which sources a
// layer-tree item stands for, the confirmation text, and the removal itself
// with what it makes stale. Files on disk stay, except the cached files of
// temporary Quick Clip products of this project.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

class QTreeWidgetItem;

namespace tarvik {

class TarvikMainWindow;

// The question of "Remove Source from Project": one name, or up to 12 names
// and "... and N more", then what happens to the files.
QString tarvikRemoveSourcesQuestion(const QStringList& fileNames, bool quickClipProduct);

// The selected "cloudsource" items when `item` is null or selected, else the
// item itself; sorted, without duplicates.
std::vector<std::uint64_t> tarvikSourceIndicesOfItem(const TarvikMainWindow& window, const QTreeWidgetItem* item);

// Asks (when interactive), removes the sources from the last to the first
// and resets what depended on them. True when at least one was removed.
bool tarvikRemoveSources(TarvikMainWindow& window, std::vector<std::uint64_t> indices, bool interactive);

} // namespace tarvik
