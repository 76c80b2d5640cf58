#pragma once
// The assistant groups of the UI regression run, on the window's assistant
// window and chat.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

void tarvikUiRegressionThinkingRowGroup(TarvikMainWindow& window, UiRegressionRecord& record);
// Writes "tarvik_ai.png" into `folder`.
void tarvikUiRegressionAssistantWindowGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                            const QString& folder);
// Writes "tarvik_ai_thinking.png" into `folder`.
void tarvikUiRegressionThinkingIndicatorGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                              const QString& folder);

} // namespace tarvik
