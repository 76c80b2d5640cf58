/*
 * Speaks text on this computer by running a command-line synthesiser and playing the WAV file it
 * writes. Spoken text is cleaned, rendered into a temporary folder, read into memory and handed to
 * the player; rendering to a lasting file takes the same path without the player. Rendering blocks
 * the calling thread until the program ends or times out. The last text given to speak() is
 * remembered so that a continuation can add only what is new. Piper is a separate route that
 * shares none of this state.
 */
#include "assistant/device_voice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>

#include "assistant/speech_text.h"
#include "assistant/voice_audio.h"
#include "assistant/voice_tools.h"
#include "runtime/process.h"

namespace tarvik {

namespace {

// Starts a new process for each text and keeps only the program path between calls.
class EspeakSynthesizer final : public SpeechSynthesizer {
public:
    explicit EspeakSynthesizer(QString program) : program_(std::move(program)) {}

    bool renderToWav(const QString& text, const QString& wavPath, int volume) override
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The text goes through standard input, so nothing in it can be read
        // as an option.
        process.start(program_, {QStringLiteral("-a"), QString::number(std::clamp(volume, 0, 100)),
                                 QStringLiteral("-w"), QDir::toNativeSeparators(wavPath), QStringLiteral("--stdin")});
        if (!process.waitForStarted(10000))
            return false;
        process.write(text.toUtf8());
        // The program reads until end of input; with the channel left open it would wait until the
        // time-out.
        process.closeWriteChannel();
        if (!process.waitForFinished(60000)) {
            // The second wait lets the killed process end before its QProcess object is destroyed.
            process.kill();
            process.waitForFinished(5000);
            return false;
        }
        // A clean exit is not enough: a file of 44 bytes or less has no room for samples after a
        // standard WAV header.
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
               QFileInfo(wavPath).size() > 44;
    }

private:
    QString program_;
};

QString stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmsszzz"));
}

} // namespace

std::unique_ptr<SpeechSynthesizer> tarvikEspeakSynthesizer()
{
    for (const char* name : {"espeak-ng", "espeak"}) {
        const std::filesystem::path found = find_executable_on_path(name);
        if (!found.empty())
            return std::make_unique<EspeakSynthesizer>(QString::fromStdString(found.string()));
    }
    return nullptr;
}

std::function<std::unique_ptr<SpeechSynthesizer>()>& tarvikSpeechSynthesizerFactory()
{
    // Returned by reference so it can be replaced. A new factory takes effect at the next
    // creation; a voice that already has its synthesiser keeps it until reset().
    static std::function<std::unique_ptr<SpeechSynthesizer>()> factory = tarvikEspeakSynthesizer;
    return factory;
}

bool TarvikOnDeviceVoice::chooseVoice()
{
    if (synthesizer_)
        return true;
    const auto& factory = tarvikSpeechSynthesizerFactory();
    // An empty factory or a null result leaves the voice without a synthesiser, so the next call
    // tries again.
    synthesizer_ = factory ? factory() : nullptr;
    return synthesizer_ != nullptr;
}

void TarvikOnDeviceVoice::speak(const QString& text)
{
    const QString cleaned = tarvikCleanTextForSpeech(text);
    if (cleaned.isEmpty())
        return;
    lastSpokenText = cleaned;
    speakSsml(cleaned, true);
}

void TarvikOnDeviceVoice::speakContinuation(const QString& text)
{
    const QString cleaned = tarvikCleanTextForSpeech(text);
    if (cleaned.isEmpty() || cleaned == lastSpokenText)
        return;
    // Only text that extends the last spoken one is queued behind it. If nothing was spoken
    // before, this is false and current speech is cut off.
    const bool continues = !lastSpokenText.isEmpty() && cleaned.startsWith(lastSpokenText);
    const QString part = tarvikSpokenPart(cleaned, lastSpokenText);
    if (part.isEmpty())
        return;
    speakSsml(part, !continues);
}

void TarvikOnDeviceVoice::speakSsml(const QString& text, bool purgeFirst)
{
    if (text.isEmpty() || !chooseVoice())
        return;
    // Stopping before the render silences the old speech at once, not after the new file is ready.
    if (purgeFirst)
        player_.stop();
    // The voice renders into a private folder: a fixed name in the shared
    // temporary folder could be a link planted by another user.
    QTemporaryDir work(QDir(QDir::tempPath()).filePath(QStringLiteral("tarvik_voice_XXXXXX")));
    if (!work.isValid())
        return;
    const QString path = QDir(work.path()).filePath(QStringLiteral("speech.wav"));
    // The samples are held in memory because the folder and its file are deleted when this
    // function returns, possibly while they are still playing.
    QByteArray pcm;
    int rate = 0;
    if (synthesizer_->renderToWav(text, path, volume) && tarvikReadWav(path, pcm, rate))
        player_.play(pcm, rate);
}

QString TarvikOnDeviceVoice::speakToWav(const QString& text, const QString& folder)
{
    const QString cleaned = tarvikCleanTextForSpeech(text);
    if (cleaned.isEmpty() || !chooseVoice())
        return {};
    const QString path = QDir(folder.isEmpty() ? QDir::tempPath() : folder)
                             .filePath(QStringLiteral("tarvik_reply_") + stamp() + QStringLiteral(".wav"));
    // Clears a file already at this path before rendering. On success the new file belongs to the
    // caller, as nothing here deletes it later.
    QFile::remove(path);
    if (!synthesizer_->renderToWav(cleaned, path, volume)) {
        // A failed render can leave a partial file, and the empty result gives the caller no path
        // to remove it by.
        QFile::remove(path);
        return {};
    }
    return path;
}

void TarvikOnDeviceVoice::purge()
{
    player_.stop();
}

bool TarvikOnDeviceVoice::speaking()
{
    return synthesizer_ && !player_.idle();
}

void TarvikOnDeviceVoice::reset()
{
    player_.stop();
    synthesizer_.reset();
    // With the text forgotten, the next continuation is spoken as a new text.
    lastSpokenText.clear();
}

void TarvikOnDeviceVoice::setVolume(int value)
{
    volume = std::clamp(value, 0, 100);
}

TarvikOnDeviceVoice& tarvikOnDeviceVoice()
{
    // Created on first use and never deleted, so its player is not torn down during static
    // destruction, after the application object is gone. Speech is stopped on quit instead,
    // provided the application exists at that first call.
    static TarvikOnDeviceVoice* voice = [] {
        auto* made = new TarvikOnDeviceVoice;
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [made] { made->purge(); });
        return made;
    }();
    return *voice;
}

bool tarvikOnDeviceVoiceAvailable()
{
    if (tarvikOnDeviceVoice().exists())
        return true;
    // Asking creates the synthesiser as a side effect, which later speech then reuses.
    return tarvikOnDeviceVoice().chooseVoice();
}

bool tarvikRunPiper(const QString& text, const QString& wavPath)
{
    const VoiceToolPair piper = tarvikFindPiper();
    if (!tarvikVoiceToolFound(piper) || text.trimmed().isEmpty())
        return false;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(piper.program, {QStringLiteral("--model"), QDir::toNativeSeparators(piper.model),
                                  QStringLiteral("--output_file"), QDir::toNativeSeparators(wavPath)});
    if (!process.waitForStarted(10000))
        return false;
    process.write(text.toUtf8());
    // Marks the end of the text, so Piper can finish and exit.
    process.closeWriteChannel();
    if (!process.waitForFinished(180000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    const QFileInfo written(wavPath);
    // The written file decides the result; the exit code is not consulted.
    return written.exists() && written.size() > 2000;
}

} // namespace tarvik
