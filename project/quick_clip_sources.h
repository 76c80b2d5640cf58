#pragma once
// The two services of the Quick Clip cache that the project's opening and the
// adding of point clouds need: adding written LAS/LAZ files to a streamed
// collection as further sources, and deleting the cached clip files that no
// layer uses any more.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// Rebuilds the streamed collection over its sources and the files (files it
// already holds are skipped). The added sources are shown but not processing
// inputs. False, with a log line and a warning box titled `label`, when the
// collection cannot be opened; the scene then keeps its sources.
bool tarvikAddClippedFilesAsSources(TarvikMainWindow& window, const QStringList& paths, const QString& label,
                                    bool fromClip);

// Deletes, directly in the project's "Cache/QuickClip", the LAS/LAZ files no
// source uses, .lax files without their point file, and "clip_*" folders
// holding no used source, except the clip folders made in this session. The
// number of files and folders removed.
int tarvikPurgeQuickClipCacheFiles(TarvikMainWindow& window);

} // namespace tarvik
