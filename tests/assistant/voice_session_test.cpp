// TarvikAI's voice with the sound devices replaced: a fake microphone fed
// with generated samples, an output that records what it is given and a
// speech synthesiser that records what it is asked to say. The provider's
// transcription and speech services are a fake on 127.0.0.1. No sound card
// is needed.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtEndian>

#include <cmath>
#include <memory>

#include "assistant/assistant_chat.h"
#include "assistant/assistant_providers.h"
#include "assistant/assistant_voice.h"
#include "assistant/device_voice.h"
#include "assistant/voice_audio.h"
#include "assistant/voice_bar.h"
#include "assistant/voice_io.h"
#include "assistant/voice_note.h"
#include "assistant/voice_tools.h"
#include "support/fake_provider.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

using namespace tarvik;
using tarvik::test::FakeProvider;
using tarvik::test::FakeReply;
using tarvik::test::FakeRequest;
using tarvik::test::fakeJson;
using tarvik::test::processEventsUntil;

namespace {

// useOpenAi types this key into the panel, and the tests look for it again in the Authorization
// headers that reach the fake.
const QString kKey = QStringLiteral("tk-VoiceKey-0123456789abcdef");

// The store outlives a test, so whoever writes to it removes the tarvikAI group afterwards.
// QSettings cannot be copied; returning it by value works because C++17 builds the result in
// place.
QSettings settings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

// `seconds` of a 440 Hz tone at `amplitude` (0..1) of full scale, 16 kHz.
QByteArray tone(double seconds, double amplitude)
{
    // Two bytes a sample make 32,000 bytes a second, the number behind the sizes used below:
    // tone(0.3125, ...) has 5,000 samples, 10,000 bytes.
    const int n = static_cast<int>(seconds * 16000);
    QByteArray pcm(n * 2, '\0');
    for (int i = 0; i < n; ++i) {
        // Scaling by 32,767 rather than 32,768 keeps a full-scale peak within qint16.
        const auto s = static_cast<qint16>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 440.0 * i / 16000)));
        qToLittleEndian(s, pcm.data() + 2 * i);
    }
    return pcm;
}

// Held by the test and by each FakeMic through a shared pointer, since the factory hands the
// device itself over to its caller. The test can refill the reads or count openings before, during
// and after a recording.
struct MicScript {
    QList<QByteArray> reads;
    bool unavailable = false;
    int opened = 0;
};

class FakeMic final : public VoiceInputDevice {
public:
    explicit FakeMic(std::shared_ptr<MicScript> s) : s_(std::move(s)) {}
    // A refused opening is not counted, and the error text set here is the one that has to show up
    // in lastError and in the chat.
    bool open(QString& error) override
    {
        if (s_->unavailable) {
            error = QStringLiteral("No audio input device is available for recording.");
            return false;
        }
        ++s_->opened;
        return true;
    }
    // One scripted piece per call, whatever its size. When the script runs out the microphone
    // stays open and delivers nothing.
    QByteArray read() override { return s_->reads.isEmpty() ? QByteArray() : s_->reads.takeFirst(); }
    // Hands back no remaining samples, so a recording consists of the scripted reads alone.
    QByteArray close() override { return {}; }

private:
    std::shared_ptr<MicScript> s_;
};

// Shared with FakeSpeaker in the same way as the microphone script. Its lists and counters span
// the openings of the device, except written, which starts again at each opening.
struct SpeakerLog {
    QList<int> opens;
    QList<QByteArray> writes;
    int closes = 0;
    bool unavailable = false;
    // Off: nothing has been played until `played` says so.
    bool playsAtOnce = true;
    qint64 played = 0;
    qint64 written = 0;
};

class FakeSpeaker final : public VoiceOutputDevice {
public:
    explicit FakeSpeaker(std::shared_ptr<SpeakerLog> s) : s_(std::move(s)) {}
    // A failed opening leaves no entry in opens, so its length counts the successful ones.
    bool open(int rate) override
    {
        if (s_->unavailable)
            return false;
        s_->opens << rate;
        s_->written = 0;
        return true;
    }
    void write(const QByteArray& pcm) override
    {
        s_->writes << pcm;
        s_->written += pcm.size();
    }
    // With playsAtOnce everything written counts as played at once, so a player that compares the
    // two sees its queue as finished.
    qint64 playedBytes() override { return s_->playsAtOnce ? s_->written : s_->played; }
    void close() override { ++s_->closes; }

private:
    std::shared_ptr<SpeakerLog> s_;
};

struct SynthLog {
    QStringList said;
};

// Logs the text and writes a quarter of a second of tone as a valid WAV file, so code that reads
// the file and plays it runs through to the speaker. The third argument of renderToWav has no
// effect here.
class FakeSynth final : public SpeechSynthesizer {
public:
    explicit FakeSynth(std::shared_ptr<SynthLog> s) : s_(std::move(s)) {}
    bool renderToWav(const QString& text, const QString& path, int) override
    {
        s_->said << text;
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(tarvikWavBytes(tone(0.25, 0.3))) > 0;
    }

private:
    std::shared_ptr<SynthLog> s_;
};

// The fakes stay installed for the life of one case.
struct FakeDevices {
    std::shared_ptr<MicScript> mic = std::make_shared<MicScript>();
    std::shared_ptr<SpeakerLog> speaker = std::make_shared<SpeakerLog>();
    std::shared_ptr<SynthLog> synth = std::make_shared<SynthLog>();

    FakeDevices()
    {
        // Each lambda keeps a shared pointer of its own, so a device made late still finds its
        // log.
        tarvikVoiceInputFactory() = [m = mic] { return std::make_unique<FakeMic>(m); };
        tarvikVoiceOutputFactory() = [s = speaker] { return std::make_unique<FakeSpeaker>(s); };
        tarvikSpeechSynthesizerFactory() = [s = synth] { return std::make_unique<FakeSynth>(s); };
        tarvikOnDeviceVoice().reset();
    }
    ~FakeDevices()
    {
        // Recorder and player are shared between cases. They let go of the fake devices and the
        // volume returns to 100 before the factories are set back to the real ones, so the next
        // case does not inherit any of it.
        tarvikVoiceRecorder().discard();
        tarvikReplyAudio().stop();
        tarvikReplyAudio().volume = 100;
        tarvikOnDeviceVoice().reset();
        tarvikVoiceInputFactory() = tarvikQtVoiceInput;
        tarvikVoiceOutputFactory() = tarvikQtVoiceOutput;
        tarvikSpeechSynthesizerFactory() = tarvikEspeakSynthesizer;
    }
};

// Builds a streamed answer in the OpenAI format: one event for each piece, ended by the blank line
// that the event-stream format needs, and the [DONE] mark last. An empty piece still makes an
// event, which a test can use to hold the stream open. The pieces are spaced by delayMs.
FakeReply sse(const QStringList& pieces, int delayMs = 15)
{
    FakeReply r;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/event-stream")));
    for (const QString& piece : pieces) {
        QJsonObject delta{{QStringLiteral("content"), piece}};
        QJsonObject choice{{QStringLiteral("delta"), delta}};
        r.chunks << "data: " +
                        QJsonDocument(QJsonObject{{QStringLiteral("choices"), QJsonArray{choice}}})
                            .toJson(QJsonDocument::Compact) +
                        "\n\n";
    }
    r.chunks << "data: [DONE]\n\n";
    r.chunkDelayMs = delayMs;
    return r;
}

FakeReply pcmReply(const QByteArray& pcm)
{
    FakeReply r;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("audio/pcm")));
    r.chunks = {pcm};
    return r;
}

// Returns copies in order of arrival, so the result does not change when further requests come in.
QList<FakeRequest> requestsTo(const FakeProvider& fake, const QByteArray& path)
{
    QList<FakeRequest> out;
    for (const FakeRequest& r : fake.requests)
        if (r.path == path)
            out << r;
    return out;
}

// A whole assistant window on fake devices and a fake provider. The order of the members matters:
// they are destroyed from last to first, so the devices stay installed until the server and the
// folder are gone, and the destructor takes the window down before all of them.
struct Session {
    FakeDevices devices;
    FakeProvider fake;
    test::TempDir dir;
    std::unique_ptr<TarvikMainWindow> window;
    AssistantChat* chat = nullptr;
    AssistantVoice* voice = nullptr;
    AssistantWindow* panel = nullptr;
    QString recordings;

    Session()
    {
        // The group is cleared and the service address stored before the window is built, so what
        // the window reads at start comes from here.
        QSettings s = settings();
        s.remove(QStringLiteral("tarvikAI"));
        s.setValue(tarvikAIServiceSettingKey(QStringLiteral("openai")), QStringLiteral("https://openai.test"));
        s.sync();
        qputenv("TARVIK_OLLAMA_URL", fake.baseUrl().toUtf8());
        window = std::make_unique<TarvikMainWindow>();
        window->assistantLogPath = QString::fromStdString((dir / "Logs/TarvikAI_test.jsonl").string());
        tarvikInstallAssistant(*window);
        chat = tarvikAssistantChat(*window);
        voice = tarvikAssistantVoice(*window);
        panel = window->assistantPanel;
        // From here on a request to the stored OpenAI address ends at the fake server, where the
        // tests find it by its path.
        chat->network = new test::FakeProviderNetwork(fake.port(), chat);
        recordings = QString::fromStdString((dir / "recordings").string());
        QDir().mkpath(recordings);
        // A folder of its own lets leftRecordings() show whether a recording was deleted.
        voice->recordingFolder = recordings;
        // Without this the engine would depend on whether Whisper is installed on the computer
        // running the test.
        voice->whisperFound = [] { return false; };
        // Every message goes to the fake provider.
        chat->compiledAnswer = nullptr;
        chat->runConfirmation = nullptr;
    }
    ~Session()
    {
        // The window goes first, so that anything it stores while closing is removed by the next
        // line.
        window.reset();
        settings().remove(QStringLiteral("tarvikAI"));
        qunsetenv("TARVIK_OLLAMA_URL");
    }
    void useOpenAi()
    {
        panel->providerCombo->setCurrentIndex(panel->providerCombo->findData(QStringLiteral("openai")));
        panel->apiKeyEdit->setText(kKey);
        panel->modelCombo->setEditText(QStringLiteral("gpt-5-mini"));
    }
    QString status() const { return window->statusLabel->text(); }
    // Matches the visible text, so a changed label gives a null pointer here.
    QPushButton* stripButton(const QString& text) const
    {
        for (QPushButton* b : panel->findChild<QWidget*>(QStringLiteral("TarvikVoiceBar"))->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    QStringList bubbleTexts() const
    {
        QStringList out;
        for (QLabel* label : panel->bubbles())
            out << label->text();
        return out;
    }
    QList<QWidget*> voiceNotes() const { return panel->findChildren<QWidget*>(QStringLiteral("TarvikAIVoiceNote")); }
    QStringList leftRecordings() const { return QDir(recordings).entryList(QDir::Files); }
};

} // namespace

// --- Recorder and player without a window ------------------------------------------------

TEST(VoiceRecorder, KeepsWholeHalfSecondBuffersInOrderAndTheUnfinishedOneAtSend)
{
    FakeDevices devices;
    test::TempDir dir;
    const QByteArray loud = tone(0.3125, 0.5);   // 10,000 bytes
    const QByteArray quiet(10000, '\0');
    const QByteArray more = tone(0.9375, 0.02); // 30,000 bytes
    // A buffer is 0.5 s, 16,000 bytes, while the pieces have 10,000, 10,000 and 30,000. The uneven
    // sizes make buffers begin and end inside a piece.
    devices.mic->reads = {loud, quiet, more};
    TarvikVoiceRecorder recorder;
    ASSERT_TRUE(recorder.start());
    EXPECT_TRUE(recorder.start()); // already recording
    EXPECT_EQ(recorder.collect(), 0.0);   // no buffer full yet
    // Now 20,000 bytes are in: one buffer of 16,000 is complete and 4,000 bytes wait for the next.
    const double level = recorder.collect(); // the first buffer holds the tone
    EXPECT_NEAR(level, std::min(1.0, 1.8 * 0.5), 0.01);
    EXPECT_EQ(recorder.pcm.size(), 16000);
    // 4,000 + 30,000 bytes fill two more buffers, which makes 48,000 in pcm and leaves 2,000
    // unfinished.
    recorder.collect();
    EXPECT_EQ(recorder.pcm.size(), 48000);
    // 48,000 / 32,000 is 1.5 s, counted as one whole second.
    EXPECT_EQ(recorder.recordedSeconds(), 1);
    const QString path = recorder.save(QString::fromStdString(dir.path().string()));
    ASSERT_FALSE(path.isEmpty()) << recorder.lastError.toStdString();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("tarvik_voice_")));
    QByteArray pcm;
    int rate = 0;
    ASSERT_TRUE(tarvikReadWav(path, pcm, rate));
    EXPECT_EQ(rate, 16000);
    // All 50,000 bytes come back, including the 2,000 that never filled a buffer.
    EXPECT_EQ(pcm, loud + quiet + more);
    EXPECT_FALSE(recorder.recording());
}

TEST(VoiceRecorder, RefusesShortRecordingsAndAMissingMicrophone)
{
    FakeDevices devices;
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    struct Case {
        int bytes;
        bool written;
    };
    // 6,400 bytes are 0.2 s. 6,398 is the largest size below it that still consists of whole
    // samples.
    for (const Case c : {Case{3200, false}, Case{6398, false}, Case{6400, true}}) {
        devices.mic->reads = {QByteArray(c.bytes, '\1')};
        TarvikVoiceRecorder recorder;
        ASSERT_TRUE(recorder.start());
        // collect() has not been called, so the samples still have to find their way from the
        // device into the file.
        const QString path = recorder.save(folder);
        EXPECT_EQ(!path.isEmpty(), c.written) << c.bytes;
        if (!c.written) {
            EXPECT_EQ(recorder.lastError,
                      QStringLiteral("That was too short to transcribe; hold the microphone button while you speak."));
            // A refused recording also drops its samples, so nothing of it is left for a later
            // one.
            EXPECT_TRUE(recorder.pcm.isEmpty());
        } else {
            EXPECT_EQ(QFileInfo(path).size(), 44 + 6400);
            // Deleted so that the check after the loop sees files of refused recordings only.
            QFile::remove(path);
        }
    }
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    devices.mic->unavailable = true;
    TarvikVoiceRecorder recorder;
    EXPECT_FALSE(recorder.start());
    EXPECT_EQ(recorder.lastError, QStringLiteral("No audio input device is available for recording."));
    EXPECT_FALSE(recorder.recording());
}

TEST(ReplyPlayer, QueuesScaledCopiesReopensOnANewRateAndKnowsWhenItIsDone)
{
    FakeDevices devices;
    TarvikPcmPlayer player;
    QByteArray pcm(5, '\0');
    qToLittleEndian<qint16>(10000, pcm.data());
    qToLittleEndian<qint16>(-10000, pcm.data() + 2);
    pcm[4] = '\x7f';
    player.volume = 80;
    // From here played decides how far the device has got, so the test can stop between the
    // buffers.
    devices.speaker->playsAtOnce = false;
    player.play(pcm, 24000);
    player.play(pcm, 24000);
    ASSERT_EQ(devices.speaker->opens, QList<int>{24000});
    ASSERT_EQ(devices.speaker->writes.size(), 2);
    const QByteArray& out = devices.speaker->writes.at(0);
    EXPECT_EQ(qFromLittleEndian<qint16>(out.constData()), 6400);
    EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + 2), -6400);
    EXPECT_EQ(out.at(4), '\x7f');                                // an odd last byte is left alone
    EXPECT_EQ(qFromLittleEndian<qint16>(pcm.constData()), 10000); // the caller's samples untouched
    EXPECT_FALSE(player.idle());
    devices.speaker->played = 5; // the first buffer has played
    EXPECT_FALSE(player.idle());
    // Two buffers of five bytes are queued, so the player is done at 10 bytes and not before.
    devices.speaker->played = 10;
    EXPECT_TRUE(player.idle());
    // Another rate cuts what was queued and opens the device again.
    player.play(pcm, 22050);
    EXPECT_EQ(devices.speaker->opens, (QList<int>{24000, 22050}));
    EXPECT_EQ(devices.speaker->closes, 1);
    player.stop();
    EXPECT_TRUE(player.idle());
    // No device: the buffer is dropped and the next one tries again.
    devices.speaker->unavailable = true;
    player.play(pcm, 24000);
    devices.speaker->unavailable = false;
    player.play(pcm, 24000);
    // The failed opening is not logged: the three are 24,000, 22,050 and 24,000. Of the five
    // buffers handed to the player, four reached the device.
    EXPECT_EQ(devices.speaker->opens.size(), 3);
    EXPECT_EQ(devices.speaker->writes.size(), 4);
}

TEST(OnDeviceVoice, SpeaksEachNewPartOnceAndRendersWholeRepliesToAFile)
{
    FakeDevices devices;
    test::TempDir dir;
    TarvikOnDeviceVoice voice;
    // Each call gets the whole reply so far, and the voice works out the part it has not said yet.
    // The repeated third call therefore adds nothing to the log.
    voice.speakContinuation(QStringLiteral("The DTM is ready."));
    voice.speakContinuation(QStringLiteral("The DTM is ready. Next I will run CHM."));
    voice.speakContinuation(QStringLiteral("The DTM is ready. Next I will run CHM."));
    voice.speakContinuation(QStringLiteral("Something else entirely."));
    EXPECT_EQ(devices.synth->said, (QStringList{QStringLiteral("The DTM is ready."), QStringLiteral("Next I will run CHM."),
                                                QStringLiteral("Something else entirely.")}));
    // The third part cut off the queue before it: the output was reset once.
    EXPECT_EQ(devices.speaker->closes, 1);
    // The text is cleaned before it is rendered, so the marks and the action do not reach the
    // synthesiser.
    const QString path = voice.speakToWav(QStringLiteral("**Done** [[ACTION:run_tool {}]]"),
                                          QString::fromStdString(dir.path().string()));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("tarvik_reply_")));
    EXPECT_EQ(devices.synth->said.last(), QStringLiteral("Done"));
    // Nothing speakable is left after cleaning, so no path comes back.
    EXPECT_TRUE(voice.speakToWav(QStringLiteral("[[ACTION:run_tool {}]]")).isEmpty());
}

// The real synthesiser, when espeak-ng is installed: its file is one the WAV
// reader accepts.
TEST(OnDeviceVoice, EspeakRendersAReadableWav)
{
    // The factory gives null when the program is missing, which makes this a skipped test rather
    // than a failed one.
    std::unique_ptr<SpeechSynthesizer> espeak = tarvikEspeakSynthesizer();
    if (!espeak)
        GTEST_SKIP() << "espeak-ng is not installed";
    test::TempDir dir;
    const QString path = QString::fromStdString((dir / "espeak.wav").string());
    ASSERT_TRUE(espeak->renderToWav(QStringLiteral("The DTM is ready."), path, 80));
    QByteArray pcm;
    int rate = 0;
    ASSERT_TRUE(tarvikReadWav(path, pcm, rate));
    EXPECT_GT(rate, 0);
    EXPECT_GT(pcm.size(), 1000);
}

// --- Recording and speech to text in the window --------------------------------------------

TEST(VoiceSession, ARecordingIsTranscribedByTheProviderAndSentAsTheUsersMessage)
{
    Session s;
    s.fake.respond = [](const FakeRequest& r, int) {
        // The spaces around the recognised text must be gone by the time the note shows it.
        if (r.path == "/v1/audio/transcriptions")
            return fakeJson(200, "{\"text\":\" what is a canopy gap \"}");
        if (r.path == "/v1/chat/completions")
            return sse({QStringLiteral("A canopy gap is an opening in the canopy.")});
        return fakeJson(200, "{\"data\":[]}");
    };
    s.useOpenAi();
    EXPECT_TRUE(s.panel->micButton->isEnabled());
    EXPECT_NE(s.panel->voiceInputCombo->findData(QStringLiteral("provider")), -1);
    s.devices.mic->reads = {tone(1.0, 0.5), tone(0.5, 0.5)};
    s.window->runWindowCommand(QStringLiteral("startVoiceRecording"), QStringLiteral("Voice input"));
    ASSERT_TRUE(s.voice->recording);
    EXPECT_EQ(s.status(), QStringLiteral("Recording... press Send when you finish, or Cancel to discard"));
    EXPECT_TRUE(s.panel->messageEdit->isHidden());
    EXPECT_FALSE(s.panel->voiceBar->isHidden());
    // The samples are collected while events are processed, so the event loop must run until all
    // three buffers of 16,000 bytes are in.
    ASSERT_TRUE(processEventsUntil([&] { return tarvikVoiceRecorder().pcm.size() >= 48000; }, 10000));
    // The strip counts whole seconds of audio and draws one bar per tick.
    ASSERT_TRUE(processEventsUntil([&] { return s.voice->voiceBarTime->text() == QStringLiteral("0:01"); }, 10000));
    // The strip has room for 48 bars; this short recording has to give at least two.
    EXPECT_GE(s.voice->voiceBarWave->levels.size(), 2);
    EXPECT_LE(s.voice->voiceBarWave->levels.size(), 48);
    s.stripButton(QStringLiteral("Send"))->click();
    // Recording ends within the click itself, while the transcription and the chat request follow
    // through the event loop.
    EXPECT_FALSE(s.voice->recording);
    EXPECT_FALSE(s.panel->messageEdit->isHidden());
    ASSERT_TRUE(processEventsUntil([&] { return !requestsTo(s.fake, "/v1/chat/completions").isEmpty(); }, 10000));
    ASSERT_TRUE(processEventsUntil([&] { return !s.chat->busy; }, 10000));

    const QList<FakeRequest> sent = requestsTo(s.fake, "/v1/audio/transcriptions");
    ASSERT_EQ(sent.size(), 1);
    const FakeRequest& t = sent.first();
    EXPECT_EQ(t.method, QByteArray("POST"));
    EXPECT_EQ(t.headers.value("authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_TRUE(t.headers.value("content-type").startsWith("multipart/form-data"));
    // The parts in order: the recording, the model, the prompt.
    const qsizetype file = t.body.indexOf("name=\"file\"; filename=\"tarvik_voice.wav\"");
    const qsizetype type = t.body.indexOf("Content-Type: audio/wav");
    const qsizetype riff = t.body.indexOf("RIFF");
    const qsizetype model = t.body.indexOf("name=\"model\"");
    const qsizetype whisper = t.body.indexOf("whisper-1");
    const qsizetype prompt = t.body.indexOf("name=\"prompt\"");
    EXPECT_TRUE(file >= 0 && file < type && type < riff && riff < model && model < whisper && whisper < prompt);
    EXPECT_TRUE(t.body.contains("Tarvik LiDAR processing commands: ground filtering, DTM"));
    // The data length stands 40 bytes into the WAV header. 48,000 is 0xBB80, stored with the low
    // byte first.
    EXPECT_EQ(t.body.mid(riff + 40, 4), QByteArray::fromHex("80bb0000")); // 48,000 bytes of samples

    // The text went to the chat as the user's message, the note shows it.
    const FakeRequest chatRequest = requestsTo(s.fake, "/v1/chat/completions").first();
    EXPECT_TRUE(chatRequest.body.contains("what is a canopy gap"));
    ASSERT_EQ(s.voiceNotes().size(), 1);
    QStringList noteTexts;
    for (QLabel* label : s.voiceNotes().first()->findChildren<QLabel*>())
        noteTexts << label->text();
    EXPECT_TRUE(noteTexts.contains(QStringLiteral("what is a canopy gap")));
    EXPECT_TRUE(s.leftRecordings().isEmpty());
    for (const QString& text : s.bubbleTexts())
        EXPECT_FALSE(text.contains(QStringLiteral("You</b>"))) << "a voice message shows no text bubble";
}

TEST(VoiceSession, TranscriptionFailuresAreToldAndTheRecordingIsDeleted)
{
    struct Case {
        FakeReply reply;
        QString bubble;
        QString note;
        QString status;
    };
    // The second bubble is only the start of the text, since the cause follows it; this is why the
    // bubble is compared with contains().
    const QList<Case> cases = {
        {fakeJson(200, "{\"text\":\"\"}"),
         QStringLiteral("The transcription came back empty. Try again a little closer to the microphone."),
         QStringLiteral("Nothing was recognised in this recording."), QStringLiteral("Voice transcription empty")},
        {fakeJson(500, "{\"error\":{\"message\":\"server fault\"}}"), QStringLiteral("Voice transcription failed: "),
         QStringLiteral("Could not transcribe this recording."), QStringLiteral("Voice transcription failed")},
    };
    for (const Case& c : cases) {
        Session s;
        // c is captured by reference, which holds because s, and the server in it, is destroyed at
        // the end of each pass, before c.
        s.fake.respond = [&](const FakeRequest& r, int) {
            return r.path == "/v1/audio/transcriptions" ? c.reply : fakeJson(200, "{\"data\":[]}");
        };
        s.useOpenAi();
        s.devices.mic->reads = {tone(0.5, 0.5)};
        s.voice->startVoiceRecording();
        ASSERT_TRUE(processEventsUntil([&] { return tarvikVoiceRecorder().pcm.size() >= 16000; }, 10000));
        s.voice->finishVoiceRecording(true);
        ASSERT_TRUE(processEventsUntil([&] { return s.status() == c.status; }, 10000)) << s.status().toStdString();
        EXPECT_TRUE(s.bubbleTexts().last().contains(c.bubble)) << s.bubbleTexts().last().toStdString();
        QStringList noteTexts;
        for (QLabel* label : s.voiceNotes().first()->findChildren<QLabel*>())
            noteTexts << label->text();
        EXPECT_TRUE(noteTexts.contains(c.note));
        EXPECT_TRUE(s.leftRecordings().isEmpty());
        EXPECT_TRUE(requestsTo(s.fake, "/v1/chat/completions").isEmpty());
    }
}

TEST(VoiceSession, TheMicrophoneFollowsTheEngineAndTheProvider)
{
    Session s;
    s.fake.respond = [](const FakeRequest&, int) { return fakeJson(200, "{\"data\":[]}"); };
    const auto select = [&](const char* id) {
        s.panel->providerCombo->setCurrentIndex(s.panel->providerCombo->findData(QString::fromLatin1(id)));
    };
    EXPECT_EQ(s.panel->voiceToolsButton->toolTip(),
              QStringLiteral("Whisper: not installed\nPiper: not installed\nOpen to install or update Whisper (speech "
                             "to text) and Piper (speech), or to point at a copy you downloaded yourself."));
    // Anthropic brings no speech to text of its own here, and whisperFound says no, so nothing is
    // left to turn speech into text.
    select("anthropic");
    EXPECT_FALSE(s.panel->micButton->isEnabled());
    EXPECT_EQ(s.panel->micButton->toolTip(),
              QStringLiteral("Speech to text needs an engine: install Whisper from Local voice tools..., or connect "
                             "OpenAI or a custom provider"));
    EXPECT_EQ(s.panel->voiceInputCombo->findData(QStringLiteral("provider")), -1);
    select("openai");
    EXPECT_TRUE(s.panel->micButton->isEnabled());
    EXPECT_EQ(s.panel->voiceInputCombo->currentData().toString(), QStringLiteral("provider"));
    // Neither Whisper nor an on-device recogniser: leaving OpenAI offers
    // Whisper, never the recogniser this system lacks.
    select("anthropic");
    EXPECT_EQ(s.panel->voiceInputCombo->currentData().toString(), QStringLiteral("whisper"));
    select("openai");
    // Whisper installed: leaving OpenAI goes back to Whisper.
    s.voice->whisperFound = [] { return true; };
    select("gemini");
    EXPECT_EQ(s.panel->voiceInputCombo->currentData().toString(), QStringLiteral("whisper"));
    EXPECT_TRUE(s.panel->micButton->isEnabled());
    EXPECT_TRUE(s.panel->micButton->toolTip().startsWith(QStringLiteral("Click to record: Whisper local")));
    // A microphone that cannot be opened is said in the chat.
    s.devices.mic->unavailable = true;
    s.voice->startVoiceRecording();
    EXPECT_FALSE(s.voice->recording);
    EXPECT_EQ(s.bubbleTexts().last().contains(
                  QStringLiteral("Voice input is unavailable: No audio input device is available for recording.")),
              true);
}

TEST(VoiceSession, WhisperTranscribesLocallyAndItsTextIsNormalisedAndSent)
{
    Session s;
    s.fake.respond = [](const FakeRequest& r, int) {
        if (r.path == "/v1/chat/completions")
            return sse({QStringLiteral("Here it is.")});
        return fakeJson(200, "{\"data\":[]}");
    };
    s.useOpenAi();
    s.voice->whisperFound = [] { return true; };
    QString heard;
    // Runs in place of the Whisper program and notes the path, so the test can check later that
    // the recording is gone.
    s.voice->runWhisper = [&](const QString& path, QString&) {
        heard = path;
        // The misspelt hight has to arrive in the chat as height, which shows that recognised text
        // is corrected before it is sent.
        return QStringLiteral("show the canopy hight model");
    };
    // The user's choice of Whisper holds while the provider could transcribe.
    s.panel->voiceInputCombo->setCurrentIndex(s.panel->voiceInputCombo->findData(QStringLiteral("whisper")));
    EXPECT_EQ(s.voice->voiceInputEngine(), QStringLiteral("whisper"));
    s.devices.mic->reads = {tone(0.5, 0.5)};
    s.voice->startVoiceRecording();
    ASSERT_TRUE(processEventsUntil([&] { return tarvikVoiceRecorder().pcm.size() >= 16000; }, 10000));
    s.voice->finishVoiceRecording(true);
    // No events are processed in between, so Whisper has run to its end inside
    // finishVoiceRecording().
    EXPECT_TRUE(heard.endsWith(QStringLiteral(".wav")));
    EXPECT_FALSE(QFile::exists(heard));
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Voice message sent to TarvikAI (Whisper local, ")));
    ASSERT_TRUE(processEventsUntil([&] { return !requestsTo(s.fake, "/v1/chat/completions").isEmpty(); }, 10000));
    EXPECT_TRUE(requestsTo(s.fake, "/v1/chat/completions").first().body.contains("show the canopy height model"));
    // With Whisper chosen the sound is not sent to the provider, although a key is set.
    EXPECT_TRUE(requestsTo(s.fake, "/v1/audio/transcriptions").isEmpty());
    ASSERT_TRUE(processEventsUntil([&] { return !s.chat->busy; }, 10000));
}

// --- Speech output --------------------------------------------------------------------------

TEST(VoiceSession, ProviderSpeechSpeaksEachNewPartInOrderWithAnExactRequest)
{
    Session s;
    const QByteArray audio = QByteArray(4800, '\x10');
    s.fake.respond = [&](const FakeRequest& r, int) {
        return r.path == "/v1/audio/speech" ? pcmReply(audio) : fakeJson(200, "{\"data\":[]}");
    };
    s.useOpenAi();
    s.voice->speakReplies = true;
    // Each call passes the whole reply so far. The second adds one sentence and the third adds
    // nothing, so two requests are expected.
    s.voice->speakTarvikAIReply(QStringLiteral("The DTM is ready."));
    s.voice->speakTarvikAIReply(QStringLiteral("The DTM is ready. Next I will run CHM."));
    s.voice->speakTarvikAIReply(QStringLiteral("The DTM is ready. Next I will run CHM."));
    ASSERT_TRUE(processEventsUntil([&] { return s.devices.speaker->writes.size() == 2 && !s.voice->speechInFlight; },
                                   10000));
    const QList<FakeRequest> sent = requestsTo(s.fake, "/v1/audio/speech");
    ASSERT_EQ(sent.size(), 2);
    // The body can be compared byte for byte because QJsonObject writes its keys in sorted order.
    EXPECT_EQ(sent.at(0).body,
              QByteArray("{\"input\":\"The DTM is ready.\",\"model\":\"gpt-4o-mini-tts\",\"response_format\":\"pcm\","
                         "\"voice\":\"alloy\"}"));
    EXPECT_TRUE(sent.at(1).body.startsWith("{\"input\":\"Next I will run CHM.\","));
    EXPECT_EQ(sent.at(0).headers.value("authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(sent.at(0).headers.value("content-type"), QByteArray("application/json"));
    // Both parts have the same rate, so the device is opened once and the second part joins the
    // first.
    EXPECT_EQ(s.devices.speaker->opens, QList<int>{24000});
    // The sound of both parts, 2 x 4,800 bytes, is gathered for the voice note of the reply.
    EXPECT_EQ(s.voice->replyPcm.size(), 2 * audio.size());
    EXPECT_EQ(s.voice->replyPcmRate, 24000);
    EXPECT_TRUE(s.devices.synth->said.isEmpty());
}

TEST(VoiceSession, HidingTheWindowAbandonsSpeechThatIsStillComing)
{
    Session s;
    s.fake.respond = [](const FakeRequest& r, int) {
        if (r.path != "/v1/audio/speech")
            return fakeJson(200, "{\"data\":[]}");
        // One silent sample arrives and then the connection stays open without an end, so the
        // first request remains in flight.
        FakeReply stall = pcmReply(QByteArray(2, '\0'));
        stall.chunked = true;
        stall.end = FakeReply::End::Stall;
        return stall;
    };
    s.useOpenAi();
    s.voice->speakReplies = true;
    // The window has to be visible first; Qt sends no hide event for a window that is already
    // hidden.
    s.panel->show();
    s.voice->speakTarvikAIReply(QStringLiteral("The DTM is ready."));
    s.voice->speakTarvikAIReply(QStringLiteral("The DTM is ready. Next I will run CHM."));
    ASSERT_TRUE(processEventsUntil([&] { return !requestsTo(s.fake, "/v1/audio/speech").isEmpty(); }, 10000));
    // One request runs at a time, so the second part waits in the queue until the first is
    // finished.
    EXPECT_EQ(s.voice->speechQueue, QStringList{QStringLiteral("Next I will run CHM.")});
    s.panel->hide();
    EXPECT_FALSE(s.voice->speechInFlight);
    EXPECT_TRUE(s.voice->speechQueue.isEmpty());
    // The condition is never met, so events run for the full 300 ms. A queued request or a late
    // piece of sound would show up in that time.
    processEventsUntil([] { return false; }, 300);
    EXPECT_EQ(requestsTo(s.fake, "/v1/audio/speech").size(), 1);
    EXPECT_TRUE(s.devices.speaker->writes.isEmpty());
    EXPECT_TRUE(s.devices.synth->said.isEmpty());
}

TEST(VoiceSession, AFailedSpeechRequestIsSpokenByTheOnDeviceVoice)
{
    Session s;
    s.fake.respond = [](const FakeRequest& r, int) {
        return r.path == "/v1/audio/speech" ? fakeJson(500, "{}") : fakeJson(200, "{\"data\":[]}");
    };
    s.useOpenAi();
    s.voice->speakReplies = true;
    s.voice->speakTarvikAIReply(QStringLiteral("The **DTM** is ready."));
    ASSERT_TRUE(processEventsUntil([&] { return !s.devices.synth->said.isEmpty(); }, 10000));
    EXPECT_EQ(s.devices.synth->said, QStringList{QStringLiteral("The DTM is ready.")});
    // What the on-device voice says is not gathered in replyPcm.
    EXPECT_TRUE(s.voice->replyPcm.isEmpty());
    // Without a key the part is spoken on this computer at once.
    s.panel->apiKeyEdit->clear();
    s.voice->speakTarvikAIReply(QStringLiteral("Something new."));
    EXPECT_EQ(s.devices.synth->said.last(), QStringLiteral("Something new."));
}

TEST(VoiceSession, AStreamedReplyIsSpokenAndThenShownAsAVoiceNote)
{
    Session s;
    const QByteArray audio(48000, '\x08'); // 1 s at 24 kHz
    s.fake.respond = [&](const FakeRequest& r, int) {
        if (r.path == "/v1/audio/speech")
            return pcmReply(audio);
        if (r.path == "/v1/chat/completions") {
            // Empty pieces keep the stream open while the speech arrives.
            return sse({QStringLiteral("The DTM is ready and saved in the products folder.\n"), QString(), QString(),
                        QString(), QString(), QString(), QString()},
                       120);
        }
        return fakeJson(200, "{\"data\":[]}");
    };
    s.useOpenAi();
    s.voice->speakReplies = true;
    s.panel->messageEdit->setPlainText(QStringLiteral("Is the DTM done?"));
    s.window->runWindowCommand(QStringLiteral("sendTarvikAIMessage"), QStringLiteral("Send"));
    ASSERT_TRUE(processEventsUntil([&] { return !s.chat->busy; }, 15000));
    // The empty pieces add nothing to speak, so they must not cause further requests.
    ASSERT_EQ(requestsTo(s.fake, "/v1/audio/speech").size(), 1);
    const QList<QWidget*> notes = s.voiceNotes();
    ASSERT_EQ(notes.size(), 1);
    // The object name is the only evidence of the type: static_cast does not check it, so no other
    // kind of widget in the note may use this name.
    auto* clip = static_cast<TarvikVoiceClip*>(notes.first()->findChild<QWidget*>(QStringLiteral("TarvikVoiceClip")));
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->sampleRate, 24000);
    EXPECT_EQ(clip->pcm, audio);
    for (const QString& text : s.bubbleTexts())
        EXPECT_FALSE(text.contains(QStringLiteral("saved in the products folder"))) << "the text bubble gave way";
    // The sound has moved into the note, so the next reply starts with nothing gathered.
    EXPECT_TRUE(s.voice->replyPcm.isEmpty());

    // Play and stop the note: the player gets its audio, the clock its timer.
    auto* play = notes.first()->findChild<QToolButton*>();
    ASSERT_NE(play, nullptr);
    const qsizetype writes = s.devices.speaker->writes.size();
    play->click();
    ASSERT_EQ(s.devices.speaker->writes.size(), writes + 1);
    EXPECT_EQ(s.devices.speaker->opens.last(), 24000);
    auto* timer = play->findChild<QTimer*>(QStringLiteral("TarvikVoicePlayback"));
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return clip->playPosition > 0.0; }, 10000));
    const int closes = s.devices.speaker->closes;
    play->click();
    // The pointer is used after the click, so stopping may end the timer but must not delete it
    // before events run again.
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(clip->playPosition, 0.0);
    EXPECT_EQ(s.devices.speaker->closes, closes + 1);
    // Played to its end, the note returns to its start by itself.
    play->click();
    EXPECT_EQ(s.devices.speaker->writes.size(), writes + 2);
    EXPECT_NE(play->findChild<QTimer*>(QStringLiteral("TarvikVoicePlayback")), nullptr);
    // Looked up anew each time, because the timer is deleted when the note ends and a kept pointer
    // would dangle.
    ASSERT_TRUE(processEventsUntil([&] { return !play->findChild<QTimer*>(QStringLiteral("TarvikVoicePlayback")); },
                                   15000));
    EXPECT_EQ(clip->playPosition, 0.0);
}

TEST(VoiceSession, PiperReadsTheTextFromStandardInputAndOnlyAUsableFileCounts)
{
    Session s;
    const QString tools = tarvikVoiceToolsFolder();
    QDir().mkpath(tools + QStringLiteral("/piper"));
    // A failed ASSERT leaves the test at once. The destructor still removes the folder, which
    // would otherwise make later cases find a Piper.
    struct RemovePiper {
        QString folder;
        ~RemovePiper() { QDir(folder).removeRecursively(); }
    } removePiper{tools + QStringLiteral("/piper")};
    const QString voiceFile = tools + QStringLiteral("/piper/en_US-test.onnx");
    // An empty file is enough: the voice only has to be found, since the stub below does not read
    // it.
    QFile(voiceFile).open(QIODevice::WriteOnly);
    const QString work = QString::fromStdString(s.dir.path().string());
    const QString fixture = work + QStringLiteral("/fixture.wav");
    {
        // The block closes the file, so that the stub copies all of it.
        QFile f(fixture);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(tarvikWavBytes(tone(0.5, 0.3)));
    }
    // Writes a shell script in Piper's place. It saves its arguments one to a line and its
    // standard input to a file, then runs the given command. The output path is $4, after --model,
    // the voice file and --output_file. Both texts go into one arg() call, so a % sign inside them
    // is not taken for a placeholder.
    const auto writeStub = [&](const QString& output) {
        QFile script(tools + QStringLiteral("/piper/piper"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1/args.txt'\ncat > '%1/text.txt'\n%2\n")
                         .arg(work, output)
                         .toUtf8());
        // Linux refuses to run a file that is still open for writing, so the script is closed
        // first.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    writeStub(QStringLiteral("cp '%1' \"$4\"").arg(fixture));
    s.panel->voiceReplyCombo->setCurrentIndex(s.panel->voiceReplyCombo->findData(QStringLiteral("piper")));
    s.voice->speakReplies = true;
    s.voice->speakTarvikAIReply(QStringLiteral("Hello there."));
    // The argument file is read without waiting, so the call above has to return after the program
    // has finished.
    QFile args(work + QStringLiteral("/args.txt"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines.at(0), QStringLiteral("--model"));
    EXPECT_EQ(lines.at(1), voiceFile);
    EXPECT_EQ(lines.at(2), QStringLiteral("--output_file"));
    EXPECT_TRUE(QFileInfo(lines.at(3)).fileName().startsWith(QStringLiteral("tarvik_piper_")));
    EXPECT_FALSE(QFile::exists(lines.at(3)));
    QFile text(work + QStringLiteral("/text.txt"));
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_EQ(text.readAll(), QByteArray("Hello there."));
    EXPECT_EQ(s.devices.speaker->writes.size(), 1);
    // The rate comes from the WAV file itself, 16,000 here, not the 24,000 of the provider's
    // speech.
    EXPECT_EQ(s.voice->replyPcmRate, 16000);
    EXPECT_TRUE(s.devices.synth->said.isEmpty());

    // A file of 100 bytes is no speech: the on-device voice says the part.
    writeStub(QStringLiteral("head -c 100 /dev/zero > \"$4\""));
    s.voice->speakTarvikAIReply(QStringLiteral("Hello there. And more."));
    EXPECT_EQ(s.devices.synth->said, QStringList{QStringLiteral("Hello there. And more.")});
    EXPECT_EQ(s.voice->replyPcm.size(), tone(0.5, 0.3).size()); // nothing gathered from the fallback
}

// --- Dock controls and voice conversation ------------------------------------------------

TEST(VoiceSession, SpeakButtonSliderAndConversationBoxSayWhatTheyDo)
{
    Session s;
    s.fake.respond = [](const FakeRequest&, int) { return fakeJson(200, "{\"data\":[]}"); };
    // Zero volume also switches the spoken replies off, and the button then raises it to 80 so
    // that they can be heard.
    s.panel->volumeSlider->setValue(0);
    EXPECT_EQ(s.status(), QStringLiteral("Voice replies off: the volume is at zero"));
    EXPECT_FALSE(s.voice->speakReplies);
    s.panel->speakButton->click();
    EXPECT_TRUE(s.voice->speakReplies);
    EXPECT_EQ(s.panel->volumeSlider->value(), 80);
    EXPECT_FALSE(s.panel->volumeSlider->isHidden());
    EXPECT_EQ(s.status(), QStringLiteral("Voice replies on: TarvikAI now reads its answers aloud"));
    EXPECT_EQ(s.devices.synth->said, QStringList{QStringLiteral("Voice replies on.")});
    EXPECT_EQ(s.panel->speakButton->property("tarvikIconName").toString(), QStringLiteral("speak"));
    EXPECT_EQ(settings().value(QStringLiteral("tarvikAI/volume")).toInt(), 80);
    s.panel->speakButton->click();
    EXPECT_EQ(s.status(), QStringLiteral("Voice replies off"));
    EXPECT_EQ(s.panel->speakButton->property("tarvikIconName").toString(), QStringLiteral("mute"));

    // Conversation: with a microphone the recording starts at once.
    s.useOpenAi();
    s.devices.mic->reads = {};
    s.panel->conversationCheck->setChecked(true);
    EXPECT_TRUE(s.voice->recording);
    EXPECT_TRUE(s.voice->speakReplies);
    EXPECT_EQ(s.status(), QStringLiteral("Voice conversation on: speak, and pause when you have finished"));
    s.stripButton(QStringLiteral("Cancel"))->click();
    EXPECT_FALSE(s.voice->recording);
    EXPECT_EQ(s.status(), QStringLiteral("Recording discarded"));
    EXPECT_TRUE(s.leftRecordings().isEmpty());

    // After a spoken reply, three quiet ticks open the microphone again.
    s.voice->conversation.awaitingSpokenReply = true;
    s.voice->conversation.replySeen = true;
    s.voice->conversationStep();
    s.voice->conversationStep();
    EXPECT_FALSE(s.voice->recording);
    s.voice->conversationStep();
    EXPECT_TRUE(s.voice->recording);
    EXPECT_EQ(s.status(), QStringLiteral("Voice conversation: listening..."));
    EXPECT_EQ(s.devices.mic->opened, 2);
    s.voice->finishVoiceRecording(false);
    s.panel->conversationCheck->setChecked(false);
    EXPECT_EQ(s.status(), QStringLiteral("Voice conversation off"));

    // Without a microphone the box says so and still waits.
    s.panel->providerCombo->setCurrentIndex(s.panel->providerCombo->findData(QStringLiteral("anthropic")));
    s.panel->conversationCheck->setChecked(true);
    EXPECT_FALSE(s.voice->recording);
    EXPECT_EQ(s.status(), QStringLiteral("Voice conversation: this provider has no voice input; choose one with a "
                                         "microphone in the settings"));
    EXPECT_TRUE(s.voice->conversationTimer->isActive());
}

TEST(VoiceSession, ConversationSendsAfterAPauseAndGivesUpWhenNothingIsHeard)
{
    Session s;
    s.fake.respond = [](const FakeRequest& r, int) {
        if (r.path == "/v1/audio/transcriptions")
            return fakeJson(200, "{\"text\":\"show the map\"}");
        if (r.path == "/v1/chat/completions")
            return sse({QStringLiteral("Here it is.")});
        return fakeJson(200, "{\"data\":[]}");
    };
    s.useOpenAi();
    // Speech, then silence for as long as it takes.
    s.devices.mic->reads = {tone(1.0, 0.5)};
    // 400 buffers of 0.5 s are 200 s of silence, more than the test needs, so the pause and not
    // the end of the script makes it send.
    for (int i = 0; i < 400; ++i)
        s.devices.mic->reads << QByteArray(16000, '\0');
    s.panel->conversationCheck->setChecked(true);
    ASSERT_TRUE(s.voice->recording);
    ASSERT_TRUE(processEventsUntil([&] { return !requestsTo(s.fake, "/v1/audio/transcriptions").isEmpty(); }, 20000));
    EXPECT_FALSE(s.voice->recording);
    // Sending sets the flag that lets conversationStep() open the microphone after the answer.
    EXPECT_TRUE(s.voice->conversation.awaitingSpokenReply);
    // Switched off before the answer has been dealt with, so that the microphone does not open
    // again and use up the script.
    s.panel->conversationCheck->setChecked(false);
    ASSERT_TRUE(processEventsUntil([&] { return !s.chat->busy && !requestsTo(s.fake, "/v1/chat/completions").isEmpty(); },
                                   15000));

    // Never louder than 0.08: closed after 20 s of recorded audio.
    s.devices.mic->reads.clear();
    // 30 s of sound at a level of about 1.8 x 0.03 = 0.054. The limit of 20 s is reached after 40
    // of the 60 tones.
    for (int i = 0; i < 60; ++i)
        s.devices.mic->reads << tone(0.5, 0.03);
    s.panel->conversationCheck->setChecked(true);
    ASSERT_TRUE(s.voice->recording);
    ASSERT_TRUE(processEventsUntil([&] { return !s.voice->recording; }, 20000));
    EXPECT_EQ(s.status(), tarvikVoiceNothingHeardStatus());
    EXPECT_EQ(requestsTo(s.fake, "/v1/audio/transcriptions").size(), 1);
    EXPECT_TRUE(s.leftRecordings().isEmpty());
    s.panel->conversationCheck->setChecked(false);
}

TEST(VoiceSession, AudioAddressesOfTheProviders)
{
    // This case has no Session, so it stores the service address itself and removes the group at
    // the end.
    QSettings st = settings();
    st.setValue(tarvikAIServiceSettingKey(QStringLiteral("openai")), QStringLiteral("https://openai.test"));
    st.sync();
    struct Case {
        const char* provider;
        const char* endpoint;
        const char* path;
        const char* expected;
    };
    // The openai address is the stored base with /v1 added. For custom endpoints a closing
    // /chat/completions is cut off, but with a slash after it the path stays and the audio path is
    // appended, as the row ending in completions/ shows.
    for (const Case c : {Case{"openai", "", "audio/speech", "https://openai.test/v1/audio/speech"},
                         Case{"custom", "https://x.test/v1/chat/completions", "audio/transcriptions",
                              "https://x.test/v1/audio/transcriptions"},
                         Case{"custom", "https://x.test/v1/", "audio/speech", "https://x.test/v1/audio/speech"},
                         Case{"custom", "https://x.test/v1", "audio/speech", "https://x.test/v1/audio/speech"},
                         Case{"custom", "https://x.test/chat/completions/", "audio/speech",
                              "https://x.test/chat/completions/audio/speech"},
                         Case{"custom", "", "audio/speech", "audio/speech"}, Case{"anthropic", "", "audio/speech", ""}})
        EXPECT_EQ(tarvikAIAudioUrl(QString::fromLatin1(c.provider), QString::fromLatin1(c.endpoint),
                                   QString::fromLatin1(c.path)),
                  QString::fromLatin1(c.expected))
            << c.provider << " " << c.endpoint;
    st.remove(QStringLiteral("tarvikAI"));
}
