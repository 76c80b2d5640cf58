/*
 * Picks the speech engine for a recording, words the microphone tooltip for it and derives a
 * transcription address from a chat one. The engine name links the first two steps: the name
 * chosen here goes into the tooltip function, and an empty or unknown name gets the text about
 * having no engine. No state is kept, so the caller passes in what it found installed and
 * connected.
 */
#include "assistant/speech_input.h"

#include <QFileInfo>

namespace tarvik {

QString tarvikChooseVoiceInputEngine(const QString& choice, const QString& providerId, bool whisperFound,
                                     bool recognizerInstalled)
{
    const bool transcribes = providerId == QLatin1String("openai") || providerId == QLatin1String("custom");
    // A remembered choice counts only while its engine is usable. With choice "whisper",
    // whisperFound false and providerId "openai", the three choice tests fail and the fixed order
    // below gives "provider".
    if (choice == QLatin1String("provider") && transcribes)
        return choice;
    if (choice == QLatin1String("whisper") && whisperFound)
        return choice;
    if (choice == QLatin1String("windows") && recognizerInstalled)
        return choice;
    if (transcribes)
        return QStringLiteral("provider");
    if (whisperFound)
        return QStringLiteral("whisper");
    if (recognizerInstalled)
        return QStringLiteral("windows");
    return {};
}

QString tarvikMicTooltipFor(const QString& engine, const QString& whisperModel)
{
    if (engine == QLatin1String("provider"))
        return QStringLiteral(
            "Click to record: the connected provider transcribes the recording (about a second, and the most accurate)");
    if (engine == QLatin1String("whisper"))
        return whisperModel.isEmpty()
                   ? QStringLiteral("Click to record: Whisper local transcribes the recording on this PC (offline and "
                                    "free)")
                   : QStringLiteral("Click to record: Whisper local transcribes the recording on this PC with %1 "
                                    "(offline and free, and the best of the on-device engines)")
                         .arg(QFileInfo(whisperModel).fileName());
    if (engine == QLatin1String("windows"))
        return QStringLiteral(
            "Click to record: transcribed on this PC by the on-device recogniser (offline and free, best for short "
            "commands)");
    return tarvikNoSpeechEngineText();
}

QString tarvikNoSpeechEngineText()
{
#ifdef _WIN32
    return QStringLiteral("Speech to text needs an engine: install Whisper from Local voice tools..., connect OpenAI "
                          "or a custom provider, or install a Windows speech recogniser");
#else
    // No recogniser comes with this system: Whisper or a provider it is.
    return QStringLiteral("Speech to text needs an engine: install Whisper from Local voice tools..., or connect "
                          "OpenAI or a custom provider");
#endif
}

QString tarvikCustomTranscriptionUrl(const QString& endpoint)
{
    QString base = endpoint.trimmed();
    // The chop leaves no slash at the end, so the next step adds it: "host/v1/chat/completions"
    // becomes "host/v1", then "host/v1/audio/transcriptions".
    if (base.endsWith(QLatin1String("/chat/completions")))
        base.chop(static_cast<int>(QStringLiteral("/chat/completions").size()));
    // The slash is added only when missing, and an empty endpoint gets none, so its result is the
    // bare "audio/transcriptions".
    if (!base.isEmpty() && !base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + QStringLiteral("audio/transcriptions");
}

} // namespace tarvik
