#pragma once
// What the docks and tool windows of the main window decide, as free
// functions: widths and heights of the workspace and Log / Console docks, the
// Catalog overlay order after a drop, the workflow input selection the editor
// sees, and the start state of the assistant's voice controls. The window
// gathers the inputs and applies the results.

#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace tarvik {

// "Expand / Restore" of the workspace dock: 430 when it is narrower than 400,
// else 310.
int tarvikWorkspaceToggledWidth(int currentWidth);

// The Catalog overlay order after `moved` was dropped on `target` (before it,
// or after it when `after`). Nothing when the target kind is not in the list,
// so the caller keeps the old order and reports no change.
std::optional<QList<QString>> tarvikReorderCatalogOverlays(const QList<QString>& order, const QString& moved,
                                                           const QString& target, bool after);

// Log / Console panel heights: a restored panel is at least 120 high; an
// expanded one takes 0.72 of the window height (truncated), at least 320.
int tarvikLogPanelRestoredHeight(int previousHeight);
int tarvikLogPanelExpandedHeight(int windowHeight);

// The input selection the workflow editor receives: the stored flags when
// there is one per loaded source, otherwise every source.
std::vector<bool> tarvikWorkflowInputSelection(const std::vector<bool>& stored, std::size_t sourceCount);

// "Tiles at a time" before the Catalog knows its tiles: one core left for the
// window, at least 1, at most the hardware threads.
int tarvikDefaultTilesAtOnce(int hardwareThreads);

// Assistant voice controls: the stored volume held to 0..100; the speaker
// shows "speak" only when replies are on and the volume is above 0; its
// tooltip follows the replies setting alone.
int tarvikAssistantVolume(int stored);
QString tarvikSpeakerIconName(bool speakReplies, int volume);
QString tarvikSpeakerToolTip(bool speakReplies);

// The corridor width the 2D map receives from the profile dock's width box.
double tarvikMapCorridorWidth(double boxValue);

} // namespace tarvik
