#pragma once
// Which engine turns a recording into text, the microphone's tooltip for it,
// and where a provider's transcription request goes. Pure functions of their
// inputs, so the panel and its tests share one rule.

#include <QString>
#include <QUrl>

namespace tarvik {

// The engine ("provider", "whisper", "windows", or empty for none): the
// remembered choice when it is usable, else the provider's transcription
// (OpenAI or a custom endpoint), then Whisper, then the on-device recogniser.
QString tarvikChooseVoiceInputEngine(const QString& choice, const QString& providerId, bool whisperFound,
                                     bool recognizerInstalled);

// The microphone button's tooltip for an engine; `whisperModel` is the path
// of the Whisper model in use (empty when Whisper is not found).
QString tarvikMicTooltipFor(const QString& engine, const QString& whisperModel);
// What to do when no engine is usable; it names only engines this system can
// have.
QString tarvikNoSpeechEngineText();

// The transcription address of a custom chat-completions endpoint: a final
// "/chat/completions" is replaced by "/audio/transcriptions".
QString tarvikCustomTranscriptionUrl(const QString& endpoint);

} // namespace tarvik
