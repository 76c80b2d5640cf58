// The end marks of streamed answers, one provider format at a time: only the
// mark of the provider the line came from ends an answer.

#include <gtest/gtest.h>

#include "assistant/chat_stream.h"

namespace tarvik {
namespace {

// The provider name picks the format, so the same data: [DONE] line ends an answer for openai and
// custom but not for anthropic, gemini or ollama.
TEST(AssistantStreamEnd, EachProviderFormatHasItsOwnEndMark)
{
    struct Case {
        const char* provider;
        QByteArray line;
        bool ends;
    };
    // The false rows guard against cutting an answer short: [DONE] may be part of the answer's own
    // text, a finish_reason of null means more is coming, and a stop_reason or a closed content
    // block comes before Anthropic's message_stop. Ollama sends bare JSON lines without the data:
    // prefix, and its done must be the boolean true, so the string "true" does not count.
    const Case cases[] = {
        {"openai", "data: [DONE]", true},
        {"custom", "data: [DONE]", true},
        {"openai", R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
        {"openai", R"(data: {"choices":[{"delta":{"content":"more"},"finish_reason":null}]})", false},
        {"openai", R"(data: {"choices":[{"delta":{"content":"[DONE]"}}]})", false},
        {"openai", "[DONE]", false}, // not an event line
        {"openai", "", false},
        {"anthropic", R"(data: {"type":"message_stop"})", true},
        {"anthropic", R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})", false},
        {"anthropic", R"(data: {"type":"content_block_stop","index":0})", false},
        {"anthropic", "data: [DONE]", false},
        {"gemini", R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}]})", true},
        {"gemini", R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", false},
        {"gemini", "data: [DONE]", false},
        {"ollama", R"({"message":{"content":""},"done":true})", true},
        {"ollama", R"({"message":{"content":"x"},"done":false})", false},
        {"ollama", R"({"done":"true"})", false},
        {"ollama", "data: [DONE]", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikAIStreamEndLine(QString::fromLatin1(c.provider), c.line), c.ends)
            << c.provider << ": " << c.line.toStdString();
}

} // namespace
} // namespace tarvik
