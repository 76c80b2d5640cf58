#pragma once
// Rebuilding a streamed collection after sources were removed from the
// project or their files went away.

namespace tarvik {

class TarvikMainWindow;

// Reopens the streamed collection on the registered sources whose files
// still exist, in order, with the scene's load transform; the display and
// processing flags of the remaining sources stay theirs, flags the list did
// not have yet start set. True when a streamed collection was rebuilt. False
// when there is none; when the reopening fails ("Rebuilding the source list
// failed: <error>" is logged and the previous collection stays); and when no
// file is left (the collection is then closed and nothing is shown).
bool tarvikRebuildSourceList(TarvikMainWindow& window);

} // namespace tarvik
