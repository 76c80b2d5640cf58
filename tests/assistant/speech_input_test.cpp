// The choice of the speech-to-text engine, the microphone tooltip that names
// it and the transcription address of a custom endpoint.

#include <gtest/gtest.h>

#include "assistant/speech_input.h"

namespace tarvik {
namespace {

// A chosen engine is used only while it can run; otherwise another one steps in. The whisper row
// without the Whisper flag gives provider for openai, and the windows row without a recogniser
// gives provider for custom. A choice of provider together with anthropic turns into whisper.
TEST(SpeechInput, EngineChoiceTable)
{
    struct Case {
        const char* choice;
        const char* provider;
        bool whisper;
        bool recognizer;
        const char* engine;
    };
    for (const Case& c : {Case{"", "openai", false, false, "provider"}, Case{"", "anthropic", true, false, "whisper"},
                          Case{"", "gemini", false, true, "windows"}, Case{"", "ollama", false, false, ""},
                          Case{"whisper", "openai", true, true, "whisper"},
                          Case{"whisper", "openai", false, true, "provider"},
                          Case{"windows", "custom", true, true, "windows"},
                          Case{"windows", "custom", true, false, "provider"},
                          Case{"provider", "anthropic", true, true, "whisper"},
                          Case{"provider", "custom", false, false, "provider"}}) {
        // Two rows share the printed text whisper/openai, so the flag that tells them apart shows
        // only in the expected engine.
        EXPECT_EQ(tarvikChooseVoiceInputEngine(QString::fromLatin1(c.choice), QString::fromLatin1(c.provider), c.whisper,
                                               c.recognizer),
                  QString::fromLatin1(c.engine))
            << c.choice << "/" << c.provider;
    }
}

TEST(SpeechInput, MicrophoneTooltipNamesTheEngine)
{
    EXPECT_EQ(tarvikMicTooltipFor(QString(), QString()),
              QStringLiteral("Speech to text needs an engine: install Whisper from Local voice tools..., or connect "
                             "OpenAI or a custom provider"));
    // The word with and the file name stand side by side, so the folder part of the model path
    // must have been cut off.
    EXPECT_TRUE(tarvikMicTooltipFor(QStringLiteral("whisper"), QStringLiteral("/t/whisper/ggml-base.en.bin"))
                    .contains(QStringLiteral("with ggml-base.en.bin (offline")));
    EXPECT_TRUE(tarvikMicTooltipFor(QStringLiteral("provider"), QString()).startsWith(QStringLiteral("Click to record")));
}

TEST(SpeechInput, CustomTranscriptionAddress)
{
    struct Case {
        const char* endpoint;
        const char* url;
    };
    // A trailing /chat/completions is replaced, while outer spaces and a closing slash are trimmed
    // before the audio path is added. The match is case-sensitive: the Chat/Completions row keeps
    // its path and gets audio/transcriptions appended to it.
    for (const Case& c : {Case{"https://llm.test/v1/chat/completions", "https://llm.test/v1/audio/transcriptions"},
                          Case{"https://llm.test/v1", "https://llm.test/v1/audio/transcriptions"},
                          Case{" https://llm.test/v1/ ", "https://llm.test/v1/audio/transcriptions"},
                          Case{"https://llm.test/v1/Chat/Completions",
                               "https://llm.test/v1/Chat/Completions/audio/transcriptions"}})
        EXPECT_EQ(tarvikCustomTranscriptionUrl(QString::fromLatin1(c.endpoint)), QString::fromLatin1(c.url));
}

} // namespace
} // namespace tarvik
