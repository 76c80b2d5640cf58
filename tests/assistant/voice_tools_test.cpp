// TarvikAI's local voice tools: finding Whisper and Piper and their models,
// running Whisper through a stub program, and installing from verified
// download sources served by a fake server on 127.0.0.1.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include "assistant/voice_tools.h"
#include "assistant/voice_tools_dialog.h"
#include "support/archive_writer.h"
#include "support/fake_http_server.h"
#include "support/loopback_network.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// Bytes that do not compress, so an archive holding them stays above the
// size a download must exceed.
std::string noise(int size)
{
    // The seed is fixed, so the same size gives the same bytes in every run and the digests taken
    // from them repeat. The size must not be negative, because the cast would turn it into a huge
    // count.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    unsigned state = 12345u;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat in very short
        // cycles, which an archive could compress. The unsigned product wraps on overflow, which
        // is defined.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Makes the missing parent folders and replaces a file that is already there. A failed open ends
// only this function, not the test that called it, so the test then fails at its own checks.
void touch(const QString& path, const QByteArray& bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Each call makes a new object on the same stored settings, so a value written through one is
// visible through the next. QSettings cannot be copied; returning it by value works because the
// object is built directly in the caller.
QSettings appSettings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

// The folder tree grows step by step and the finders are asked again after each step. The checks
// therefore depend on the files made and removed before them and cannot be reordered.
TEST(VoiceTools, FindsProgramsAndModelsInTheirOrder)
{
    QTemporaryDir root;
    const VoiceToolFolders f{root.filePath(QStringLiteral("app")), root.filePath(QStringLiteral("tools"))};
    // An empty name clears the choice. It is kept in the application settings, not under the
    // temporary folder, so one left from elsewhere would otherwise steer the model search here.
    tarvikStoreVoiceModelChoice(QStringLiteral("whisper"), QString());
    EXPECT_FALSE(tarvikVoiceToolFound(tarvikFindWhisper(f)));
    // With nothing installed a known engine still has a general label; only the file name after
    // the dash is missing.
    EXPECT_EQ(tarvikVoiceEngineLabel(QStringLiteral("whisper"), f), QStringLiteral("Whisper local (this PC)"));

    touch(f.tools + QStringLiteral("/whisper/Release/whisper-cli"));
    touch(f.tools + QStringLiteral("/whisper/ggml-base.en.bin"));
    EXPECT_EQ(tarvikFindWhisper(f).program, f.tools + QStringLiteral("/whisper/Release/whisper-cli"));
    EXPECT_EQ(tarvikVoiceEngineLabel(QStringLiteral("whisper"), f), QStringLiteral("Whisper local - ggml-base.en.bin"));
    // A program beside the application wins over the unpacked archive.
    touch(f.app + QStringLiteral("/whisper-cli"));
    EXPECT_EQ(tarvikFindWhisper(f).program, f.app + QStringLiteral("/whisper-cli"));

    // A model in a subfolder is found; the saved choice picks it until it is deleted.
    touch(f.tools + QStringLiteral("/whisper/extra/ggml-small.bin"));
    // The two are ggml-base.en.bin directly in the whisper folder and ggml-small.bin one level
    // down.
    EXPECT_EQ(tarvikListVoiceModels(QStringLiteral("whisper"), QStringLiteral("ggml-*.bin"), f).size(), 2);
    // The choice is a bare file name without its folder, so the search has to match it against the
    // models it lists.
    tarvikStoreVoiceModelChoice(QStringLiteral("whisper"), QStringLiteral("ggml-small.bin"));
    EXPECT_EQ(appSettings().value(QStringLiteral("tarvikAI/whisperModel")).toString(), QStringLiteral("ggml-small.bin"));
    EXPECT_EQ(tarvikFindWhisper(f).model, f.tools + QStringLiteral("/whisper/extra/ggml-small.bin"));
    QFile::remove(f.tools + QStringLiteral("/whisper/extra/ggml-small.bin"));
    // The stored choice still names the deleted file here. The finder falls back to the default
    // model instead of returning a path that no longer exists.
    EXPECT_EQ(tarvikFindWhisper(f).model, f.tools + QStringLiteral("/whisper/ggml-base.en.bin"));
    tarvikStoreVoiceModelChoice(QStringLiteral("whisper"), QString());
    // Within a folder the models come by name whatever order they were made
    // in, so the default is the same on every file system.
    touch(f.app + QStringLiteral("/whisper/ggml-zz.bin"));
    touch(f.app + QStringLiteral("/whisper/ggml-aa.bin"));
    touch(f.app + QStringLiteral("/whisper/ggml-mm.bin"));
    // Folders rank before names: the model under tools comes first although ggml-aa.bin sorts
    // ahead of ggml-base.en.bin. This is the reverse of the program search above, where the
    // application folder wins.
    EXPECT_EQ(tarvikListVoiceModels(QStringLiteral("whisper"), QStringLiteral("ggml-*.bin"), f),
              (QStringList{f.tools + QStringLiteral("/whisper/ggml-base.en.bin"),
                           f.app + QStringLiteral("/whisper/ggml-aa.bin"), f.app + QStringLiteral("/whisper/ggml-mm.bin"),
                           f.app + QStringLiteral("/whisper/ggml-zz.bin")}));

    // Piper: the unpacked archive's program, and voice data never counts as a voice.
    touch(f.tools + QStringLiteral("/piper/piper/piper"));
    // The name contains ".onnx" but ends in ".json", so it tells a match on the ending from a
    // match anywhere in the name.
    touch(f.tools + QStringLiteral("/piper/en_US-lessac-medium.onnx.json"));
    EXPECT_EQ(tarvikFindPiper(f).program, f.tools + QStringLiteral("/piper/piper/piper"));
    EXPECT_TRUE(tarvikFindPiper(f).model.isEmpty());
    touch(f.tools + QStringLiteral("/piper/en_US-lessac-medium.onnx"));
    EXPECT_EQ(tarvikVoiceEngineLabel(QStringLiteral("piper"), f),
              QStringLiteral("Piper (local) - en_US-lessac-medium.onnx"));
    // An engine name that is not known gives an empty label, unlike a known engine that is merely
    // not installed.
    EXPECT_EQ(tarvikVoiceEngineLabel(QStringLiteral("other"), f), QString());
}

// A shell script takes the place of whisper-cli, so the test sees the exact command line and
// decides what the transcript file holds. The recording itself is never created, since the script
// only writes its path down.
TEST(VoiceTools, RunsWhisperWithItsArgumentsAndReadsTheTranscript)
{
    QTemporaryDir root;
    const VoiceToolFolders f{root.filePath(QStringLiteral("app")), root.filePath(QStringLiteral("tools"))};
    QString error;
    // Neither tool nor model exists yet. The call returns an empty text and puts the reason in
    // error, which is how a caller tells failure from success.
    EXPECT_TRUE(tarvikRunWhisper(root.filePath(QStringLiteral("a.wav")), error, f).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Whisper is not installed."));

    const QString program = f.tools + QStringLiteral("/whisper/Release/whisper-cli");
    const QString argsFile = root.filePath(QStringLiteral("args.txt"));
    QDir().mkpath(QFileInfo(program).absolutePath());
    // The stub records its arguments one a line and writes the transcript
    // given by TRANSCRIPT to "<-of>.txt".
    test::write_script(program.toStdString(),
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile.toStdString() +
                           "'\nprintf '%s' \"$TRANSCRIPT\" > \"${7}.txt\"\n");
    touch(f.tools + QStringLiteral("/whisper/ggml-base.en.bin"));
    const QString wav = root.filePath(QStringLiteral("note.wav"));

    // One run of the stub: what it writes as the transcript, then the text and the error that must
    // come back.
    struct Case {
        QByteArray transcript;
        QString text;
        QString error;
    };
    // In the first case the outer spaces and the line break are trimmed away. In the second
    // nothing remains after trimming, and that is reported as an error rather than as an empty
    // success.
    for (const Case& c : {Case{"  Make a DTM of this area.\n", QStringLiteral("Make a DTM of this area."), QString()},
                          Case{" \n", QString(), QStringLiteral("Whisper recognised nothing in that recording.")}}) {
        // The stub is a child process and reads this variable from the environment it inherits, so
        // it has to be set before the run.
        qputenv("TRANSCRIPT", c.transcript);
        // The call before the loop left its message here. Clearing it makes sure that the check
        // below sees only what this run reports.
        error.clear();
        EXPECT_EQ(tarvikRunWhisper(wav, error, f), c.text);
        EXPECT_EQ(error, c.error);
        QFile file(argsFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The output ends in a line break, which would add an empty last entry. As the stub writes
        // one argument a line, the count of 11 also requires that the prompt holds no line break.
        const QStringList args = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(args.size(), 11);
        EXPECT_EQ(args.mid(0, 4), QStringList({QStringLiteral("-m"), f.tools + QStringLiteral("/whisper/ggml-base.en.bin"),
                                                QStringLiteral("-f"), wav}));
        EXPECT_EQ(args.at(4), QStringLiteral("-otxt"));
        EXPECT_EQ(args.at(5), QStringLiteral("-of"));
        // The list counts from 0 and the shell from 1, so this entry is the ${7} to which the stub
        // adds ".txt". Only the end is compared because the folder before it differs from run to
        // run.
        EXPECT_TRUE(args.at(6).endsWith(QStringLiteral("/tarvik_whisper_out"))) << args.at(6).toStdString();
        EXPECT_EQ(args.mid(7), QStringList({QStringLiteral("-nt"), QStringLiteral("-np"), QStringLiteral("--prompt"),
                                            tarvikWhisperPrompt()}));
        // The transcript was read and deleted with its private folder.
        EXPECT_FALSE(QFileInfo::exists(args.at(6) + QStringLiteral(".txt")));
    }
    // The environment belongs to the whole test program, so the variable is taken out again for
    // the tests that follow.
    qunsetenv("TRANSCRIPT");
}

// A source is one text: an address, a space and a SHA-256 digest in hexadecimal. Only its form is
// judged here and nothing is fetched.
TEST(VoiceTools, SourcesNeedAnHttpsAddressAndADigest)
{
    // 32 digest bytes make 64 hexadecimal digits, and "a" is a valid digit. No file needs to match
    // it, as parsing compares no content.
    const QByteArray digest(64, 'a');
    struct Case {
        QString text;
        bool ok;
    };
    // Each refused entry departs from the accepted one in a single point: plain http, no digest, a
    // digest of three digits, or a user name in the address.
    for (const Case& c : {Case{QStringLiteral("https://x.test/w.zip ") + QString::fromLatin1(digest), true},
                          Case{QStringLiteral("http://x.test/w.zip ") + QString::fromLatin1(digest), false},
                          Case{QStringLiteral("https://x.test/w.zip"), false},
                          Case{QStringLiteral("https://x.test/w.zip abc"), false},
                          Case{QStringLiteral("https://user@x.test/w.zip ") + QString::fromLatin1(digest), false}}) {
        VoiceToolSource source;
        QString error;
        EXPECT_EQ(tarvikParseVoiceToolSource(c.text, source, error), c.ok) << c.text.toStdString();
    }
}

// Presses OK on every message box the code under test opens and records its
// text; progress dialogs are left alone.
class BoxAnswerer {
public:
    // Texts in the order the boxes appeared, each box once. Tests also use the size to show that
    // no box came up.
    QStringList texts;
    // Must be created before the call that may open a box. That call blocks in the box's own event
    // loop, and the timer still fires there, so the box gets its answer from within.
    BoxAnswerer()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The cast gives null both when no modal window is open and when the window is of
            // another kind, such as a progress dialog.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A property that was never set reads as false, so a new box passes this test the
            // first time.
            if (!box || !box->isVisible() || box->property("answered").toBool())
                return;
            // Marked before the click, since the timer can fire again while the box is still
            // closing and would then record it twice.
            box->setProperty("answered", true);
            texts.append(box->text());
            // The box must have an OK button, because button() returns null for one it does not
            // have.
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start(20);
    }

private:
    // Declared after texts and so destroyed before it: no tick can reach a list that is already
    // gone.
    QTimer timer_;
};

// Gives each install test its own tools folder, temp folder and server. The members are
// initialised in the order written, which matters: tools needs root, network needs the server's
// port, and the old TMPDIR value is read before SetUp changes it.
class VoiceToolInstall : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString tools = root.filePath(QStringLiteral("tools"));
    test::FakeHttpServer server;
    // The test accepts any host name ending in ".test", which includes the tools.test host that
    // source() writes.
    test::LoopbackNetwork network{server.port(), [](const QString& host) { return host.endsWith(".test"); }};
    // Maps a request path to the bytes served for it. The server looks here at each request, so a
    // test can swap an entry between two installs.
    QHash<QByteArray, QByteArray> files;

    // The installer stages in the system temp folder; other programs of the
    // suite run at the same time and stage there too, so this fixture gives it
    // a temp folder of its own and counts leftovers there only.
    QByteArray savedTmp = qgetenv("TMPDIR");
    QString stagingRoot = root.filePath(QStringLiteral("tmp"));

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(stagingRoot));
        qputenv("TMPDIR", QFile::encodeName(stagingRoot));
        // Shows that Qt really follows TMPDIR, on which leftovers() depends. Canonical paths are
        // compared because a temp folder may be reached through a symbolic link; a missing folder
        // would give an empty path on both sides, hence the check on mkpath first.
        ASSERT_EQ(QDir(QDir::tempPath()).canonicalPath(), QDir(stagingRoot).canonicalPath());
        server.contentType = "application/octet-stream";
        // The lambda reads files when a request comes in, not now, so tests can fill it after
        // SetUp. A path not in the map gets a 404.
        server.respond = [this](const QByteArray& path, int) {
            return files.contains(path) ? test::FakeResponse(200, files.value(path)) : test::FakeResponse(404, "no");
        };
    }
    // Also runs when SetUp stopped at a failed assertion, so the environment is put back in that
    // case too.
    void TearDown() override
    {
        // qgetenv returns a null array for a variable that is not set. Such a variable is removed
        // again instead of being left behind as an empty one.
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
        // Settings outlast the temporary folder, so the source lists are removed or a later test
        // would find them.
        QSettings settings = appSettings();
        for (const char* key : {"tarvikAI/whisperSources", "tarvikAI/whisperModelSource"})
            settings.remove(QLatin1String(key));
    }
    // The digest is taken from the bytes in files at this moment. The entry has to be filled
    // first, and the text made again whenever its bytes change, or the digest no longer matches.
    QString source(const QByteArray& path)
    {
        return QStringLiteral("https://tools.test") + QString::fromLatin1(path) + QLatin1Char(' ') +
               QString::fromLatin1(QCryptographicHash::hash(files.value(path), QCryptographicHash::Sha256).toHex());
    }
    // The members go through one scratch file that is removed before each use, and the finished
    // bytes are returned for files. EXPECT is used because ASSERT cannot return from a function
    // that has a result.
    QByteArray archive(const std::vector<test::ArchiveMember>& members)
    {
        const QString path = root.filePath(QStringLiteral("made.zip"));
        QFile::remove(path);
        EXPECT_TRUE(test::writeArchive(path.toStdString(), true, members));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
    // Lists staging entries in the temp folder in force, hidden ones included. Tests compare the
    // list before and after an install, so equality means that the install cleaned up.
    static QStringList leftovers()
    {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("tarvik_install_*")}, QDir::AllEntries | QDir::Hidden);
    }
};

TEST_F(VoiceToolInstall, TriesTheNextSourceRecordsTheOneUsedAndSkipsAModelItHas)
{
    // Stays near 4000 bytes inside the archive, well above the 500 of the error page that has to
    // be refused for its size.
    const std::string program = noise(4000);
    files["/error.html"] = QByteArray(500, '<');
    files["/whisper-linux.zip"] = archive({{"Release/whisper-cli", program, {}}, {"Release/README", "r", {}}});
    files["/ggml-base.en.bin"] = QByteArray(3000, 'm');
    // The first source serves an error page that happens to carry the digest
    // it was given: it is still refused as too small.
    QSettings settings = appSettings();
    settings.setValue(QStringLiteral("tarvikAI/whisperSources"),
                      QStringList{source("/error.html"), source("/whisper-linux.zip")});
    // The model is served as it is and not in an archive, so its repeated bytes still arrive as
    // 3000.
    settings.setValue(QStringLiteral("tarvikAI/whisperModelSource"), source("/ggml-base.en.bin"));
    settings.sync();
    const QStringList before = leftovers();

    // Lives through both installs below, so the box of the second one is answered as well.
    BoxAnswerer boxes;
    EXPECT_TRUE(tarvikInstallWhisper(nullptr, &network, tools));
    // "Whisper is installed" is exactly 20 characters long; what follows it is not checked. If no
    // box came up, value(0) gives an empty text and the check fails without a crash.
    EXPECT_EQ(boxes.texts.value(0).left(20), QStringLiteral("Whisper is installed"));
    const VoiceToolFolders f{root.filePath(QStringLiteral("app")), tools};
    const VoiceToolPair whisper = tarvikFindWhisper(f);
    EXPECT_EQ(whisper.program, tools + QStringLiteral("/whisper/Release/whisper-cli"));
    EXPECT_EQ(whisper.model, tools + QStringLiteral("/whisper/ggml-base.en.bin"));
    EXPECT_TRUE(QFileInfo(whisper.program).isExecutable());
    QFile record(tools + QStringLiteral("/whisper/SOURCE.txt"));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const QString line = QString::fromUtf8(record.readAll());
    // The pattern spans the whole file, so it also shows that the refused first source left no
    // line. The record holds the local form of the time without a zone, the address used and the
    // size of the archive, parted by two spaces.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                                       "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d  https://tools\\.test/whisper-linux\\.zip  %1 bytes\\n$")
                                       .arg(files["/whisper-linux.zip"].size()))
                    .match(line)
                    .hasMatch())
        << line.toStdString();
    EXPECT_EQ(leftovers(), before);

    // An update downloads the program again, not the model it has.
    EXPECT_TRUE(tarvikInstallWhisper(nullptr, &network, tools));
    // The counts cover both installs: the program was fetched once by each, the model by the first
    // alone.
    EXPECT_EQ(server.hits.value("/whisper-linux.zip"), 2);
    EXPECT_EQ(server.hits.value("/ggml-base.en.bin"), 1);
    // The update appends to the record instead of replacing it. Both lines are equally long, as
    // the time has a fixed width and the address and size are the same, so twice the first length
    // is exact.
    EXPECT_EQ(QFile(tools + QStringLiteral("/whisper/SOURCE.txt")).size(), 2 * line.toUtf8().size());
    EXPECT_TRUE(QFileInfo(tools + QStringLiteral("/whisper/Release/README")).isFile());
    // Nothing of the staging or the replaced files is left behind.
    QStringList entries =
        QDir(tools + QStringLiteral("/whisper")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // This sort goes by character code, with capitals before small letters, which is why
    // "ggml-base.en.bin" stands last in the expected list.
    entries.sort();
    EXPECT_EQ(entries, QStringList({QStringLiteral("Release"), QStringLiteral("SOURCE.txt"), QStringLiteral("ggml-base.en.bin")}));
}

// A wrong digest stops the install without a message box. The other packages match their digest,
// fail while unpacking and give one box. In each case the tools folder gains nothing and the
// staging is cleared.
TEST_F(VoiceToolInstall, RefusesWhatCannotBeVerifiedOrUnpackedSafely)
{
    const std::string program = noise(4000);
    struct Case {
        const char* what;
        std::vector<test::ArchiveMember> members;
        bool wrongDigest;
        bool warns;
    };
    // The second and third packages also hold a good program. It must not be installed either: one
    // bad member refuses the whole package.
    const std::vector<Case> cases = {
        {"digest differs", {{"Release/whisper-cli", program, {}}}, true, false},
        {"climbing name", {{"Release/whisper-cli", program, {}}, {"../evil", std::string(2000, 'e'), {}}}, false, true},
        {"symbolic link", {{"Release/whisper-cli", program, {}}, {"Release/link", {}, "/etc/passwd"}}, false, true},
        {"no program", {{"Release/other", program, {}}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files["/pkg.zip"] = archive(c.members);
        QString entry = source("/pkg.zip");
        // The digest ends the text, so changing the last character changes one digit: "0" becomes
        // "1" and anything else becomes "0". The entry stays well formed and is refused for its
        // content, not its form.
        if (c.wrongDigest)
            entry = entry.left(entry.size() - 1) + (entry.endsWith(QLatin1Char('0')) ? QLatin1Char('1') : QLatin1Char('0'));
        QSettings settings = appSettings();
        settings.setValue(QStringLiteral("tarvikAI/whisperSources"), QStringList{entry});
        settings.sync();
        const QStringList before = leftovers();
        BoxAnswerer boxes;
        EXPECT_FALSE(tarvikInstallVoiceTool(nullptr, QStringLiteral("whisper"), QStringLiteral("tarvik_whisper.zip"),
                                            &network, tools));
        EXPECT_EQ(boxes.texts.size(), c.warns ? 1 : 0);
        if (c.warns) {
            EXPECT_TRUE(boxes.texts.value(0).startsWith(
                QStringLiteral("The whisper package downloaded but could not be unpacked")));
        }
        EXPECT_EQ(leftovers(), before);
        // Seen from the tools folder "../evil" lands beside it, and seen from the whisper folder
        // it lands in the tools folder. Both places are checked.
        EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("evil"))));
        EXPECT_FALSE(QFileInfo::exists(tools + QStringLiteral("/evil")));
        // Also holds when the whisper folder was never created, because a missing folder counts as
        // empty.
        EXPECT_TRUE(QDir(tools + QStringLiteral("/whisper")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
    // With no sources set nothing is fetched at all.
    appSettings().remove(QStringLiteral("tarvikAI/whisperSources"));
    // Forgets the requests of the cases above, so that paths shows only what the last call asks
    // for.
    server.reset();
    BoxAnswerer boxes;
    EXPECT_FALSE(tarvikInstallVoiceTool(nullptr, QStringLiteral("whisper"), QStringLiteral("tarvik_whisper.zip"),
                                        &network, tools));
    EXPECT_TRUE(server.paths.isEmpty());
}

// The window takes no folder to look in, so this test works in the one tarvikVoiceToolsFolder()
// returns and empties it before and after.
TEST(VoiceToolsWindow, ShowsWhatIsInstalledAndStoresTheModelChoice)
{
    const QString tools = tarvikVoiceToolsFolder();
    QDir(tools).removeRecursively();
    tarvikStoreVoiceModelChoice(QStringLiteral("whisper"), QString());
    touch(tools + QStringLiteral("/whisper/Release/whisper-cli"));
    touch(tools + QStringLiteral("/whisper/ggml-base.en.bin"));
    touch(tools + QStringLiteral("/whisper/more/ggml-small.bin"));
    std::unique_ptr<QDialog> dialog(tarvikBuildLocalVoiceToolsDialog(nullptr));
    // isVisible() is false for any widget in a window that is not shown, so without this the check
    // on the hidden Piper list would prove nothing.
    dialog->show();
    const QList<QGroupBox*> groups = dialog->findChildren<QGroupBox*>();
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups.at(0)->title(), QStringLiteral("Whisper - installed (ggml-base.en.bin)"));
    EXPECT_EQ(groups.at(1)->title(), QStringLiteral("Piper - not installed"));
    auto* whisper = dialog->findChild<QComboBox*>(QStringLiteral("TarvikWhisperModel"));
    auto* piper = dialog->findChild<QComboBox*>(QStringLiteral("TarvikPiperModel"));
    EXPECT_EQ(whisper->count(), 2);
    EXPECT_TRUE(whisper->isEnabled());
    EXPECT_FALSE(piper->isVisible());
    // The installed Whisper offers an update and the missing Piper a download, so both texts must
    // be present at once.
    QStringList buttons;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        buttons << button->text();
    EXPECT_TRUE(buttons.contains(QStringLiteral("Update")));
    EXPECT_TRUE(buttons.contains(QStringLiteral("Download and install")));

    // The data of each entry is the bare file name. Changing the index is enough to store the
    // choice, and no button has to be pressed.
    whisper->setCurrentIndex(whisper->findData(QStringLiteral("ggml-small.bin")));
    EXPECT_EQ(appSettings().value(QStringLiteral("tarvikAI/whisperModel")).toString(), QStringLiteral("ggml-small.bin"));
    // The group box fetched before the change is asked again, which shows that the open window
    // updates itself instead of being rebuilt.
    EXPECT_EQ(groups.at(0)->title(), QStringLiteral("Whisper - installed (ggml-small.bin)"));
    EXPECT_EQ(tarvikFindWhisper().model, tools + QStringLiteral("/whisper/more/ggml-small.bin"));
    const QStringList status = dialog->findChildren<QLabel*>().at(1)->text().split(QLatin1Char('\n'));
    EXPECT_EQ(status, QStringList({QStringLiteral("Whisper (speech to text): ready - ggml-small.bin"),
                                   QStringLiteral("Piper (speech): not installed")}));
    // The choice and the folder are shared with other tests, so both are put back to nothing.
    tarvikStoreVoiceModelChoice(QStringLiteral("whisper"), QString());
    QDir(tools).removeRecursively();
}

TEST(VoiceToolsWindow, AChosenFileIsCopiedWholeOrNotAtAll)
{
    QTemporaryDir root;
    const QString tools = root.filePath(QStringLiteral("tools"));
    const QString program = root.filePath(QStringLiteral("piper"));
    test::write_script(program.toStdString(), "exit 0");
    QString error;
    ASSERT_TRUE(tarvikCopyVoiceToolFile(program, QStringLiteral("piper"), tools, error));
    EXPECT_TRUE(QFileInfo(tools + QStringLiteral("/piper/piper")).isExecutable());
    // Kept as the mark of the first copy, to be compared after the failed second one.
    const qint64 size = QFileInfo(tools + QStringLiteral("/piper/piper")).size();
    // A chosen file that vanished before the copy leaves the earlier one.
    QFile::remove(program);
    EXPECT_FALSE(tarvikCopyVoiceToolFile(program, QStringLiteral("piper"), tools, error));
    EXPECT_EQ(error, QStringLiteral("The file could not be copied to %1.").arg(tools + QStringLiteral("/piper")));
    EXPECT_EQ(QFileInfo(tools + QStringLiteral("/piper/piper")).size(), size);
    // One file means that the failed copy left no partial file beside the good one; the filter
    // includes hidden names.
    EXPECT_EQ(QDir(tools + QStringLiteral("/piper")).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

} // namespace
} // namespace tarvik
