#pragma once
// Speech made on this computer: the on-device voice that reads replies when
// no provider or Piper voice is used, and the local Piper program.
//
// The on-device voice renders text with a speech synthesiser program found
// on PATH (espeak-ng, else espeak) into a WAV file and plays it through a
// player of its own, so purging it never cuts the reply player. Without such
// a program the voice does not exist: it says nothing and renders no file.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include "assistant/voice_io.h"

namespace tarvik {

// Renders plain text into a 16-bit PCM WAV file, blocking until done.
class SpeechSynthesizer {
public:
    virtual ~SpeechSynthesizer() = default;
    // `volume` 0 to 100.
    virtual bool renderToWav(const QString& text, const QString& wavPath, int volume) = 0;
};
// The espeak-ng (or espeak) program on PATH; null when there is none.
std::unique_ptr<SpeechSynthesizer> tarvikEspeakSynthesizer();
// What the on-device voice creates on first use; espeak unless replaced
// (tests).
std::function<std::unique_ptr<SpeechSynthesizer>()>& tarvikSpeechSynthesizerFactory();

class TarvikOnDeviceVoice {
public:
    // Makes sure the synthesiser exists (created on first use); false when
    // there is none.
    bool chooseVoice();
    // Whether it has been created.
    bool exists() const { return synthesizer_ != nullptr; }
    // Cleans the text and speaks it, cutting off whatever was being said.
    void speak(const QString& text);
    // Cleans the text and speaks only what it adds to the last spoken text,
    // behind the current speech; a text that does not continue it is spoken
    // whole, cutting off the current speech.
    void speakContinuation(const QString& text);
    // Speaks already cleaned text; `purge` cuts off current speech first.
    void speakSsml(const QString& text, bool purge);
    // Cleans the text and renders it into a new temporary WAV file; empty
    // when there is nothing to say or no voice.
    QString speakToWav(const QString& text, const QString& folder = QString());
    // Stops at once and drops what was queued.
    void purge();
    // Something is still being said.
    bool speaking();
    void setVolume(int value);
    // Stops and lets go of the synthesiser; the next use creates it again.
    void reset();

    QString lastSpokenText;
    int volume = 100;

private:
    std::unique_ptr<SpeechSynthesizer> synthesizer_;
    TarvikPcmPlayer player_;
};
TarvikOnDeviceVoice& tarvikOnDeviceVoice();
// Whether an on-device voice can speak here (a synthesiser program exists).
bool tarvikOnDeviceVoiceAvailable();

// Renders text with the local Piper into `wavPath`: "--model <voice>
// --output_file <wav>", the text on standard input. True when a file larger
// than 2,000 bytes was written; false when Piper is not installed, does not
// start within 10 s or does not finish within 180 s (it is killed).
bool tarvikRunPiper(const QString& text, const QString& wavPath);

} // namespace tarvik
