#pragma once
// The language-model providers in the order the assistant window lists them.
// The window fills its provider list from this table and the assistant's
// requests, keys and status texts look providers up in it, so the two cannot
// drift apart. Plain data: no Qt Widgets.

#include <QList>

namespace tarvik {

struct AssistantProvider {
    const char* label;        // entry of the provider list
    const char* id;           // item data, settings suffix, request header value
    const char* statusName;   // name in status texts
    const char* defaultModel; // empty: none
    bool keyRequired;
};

// The five providers in list order: ollama, openai, anthropic, gemini, custom.
const QList<AssistantProvider>& tarvikAIProviders();

} // namespace tarvik
