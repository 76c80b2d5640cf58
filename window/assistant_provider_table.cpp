/*
 * Holds the provider rows in one static list, built on the first call and returned by reference,
 * so all callers read the same rows in the same order.
 */
#include "window/assistant_provider_table.h"

namespace tarvik {

const QList<AssistantProvider>& tarvikAIProviders()
{
    static const QList<AssistantProvider> providers = {
        {"Local models", "ollama", "Ollama", "", false},
        {"OpenAI", "openai", "OpenAI", "gpt-5-mini", true},
        {"Anthropic Claude", "anthropic", "Anthropic Claude", "claude-sonnet-4-20250514", true},
        {"Google Gemini", "gemini", "Google Gemini", "gemini-flash-latest", true},
        {"Custom / OpenAI-compatible", "custom", "custom endpoint", "", false},
    };
    return providers;
}

} // namespace tarvik
