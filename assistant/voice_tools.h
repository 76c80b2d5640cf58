#pragma once
// TarvikAI's local voice tools: Whisper (whisper-cli with a ggml model) for
// speech to text and Piper (piper with an ONNX voice) for speech. Neither
// ships with the program. This finds them beside the program, in the user's
// tools folder and in the program's models folder, runs Whisper on a
// recording, and installs them from download sources the user configured.
//
// Nothing downloaded is unpacked or run unchecked: every download source is a
// setting holding an HTTPS address and the SHA-256 digest of the file it
// serves ("<address> <sha256>"); a source without a valid digest is never
// fetched, and a file whose digest differs is deleted. Archives are unpacked
// in-process, refusing names that leave the folder, links and special files.

#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;
class QWidget;

namespace tarvik {

// Where the finders look: the running program's folder and the tools folder.
struct VoiceToolFolders {
    QString app;
    QString tools;
};
// The tools folder: "tools" in the per-user application data folder.
QString tarvikVoiceToolsFolder();
VoiceToolFolders tarvikVoiceToolFolders();

// A program and its model (or voice); both empty when not found.
struct VoiceToolPair {
    QString program;
    QString model;
};
bool tarvikVoiceToolFound(const VoiceToolPair& pair);

// The absolute path of the first candidate that is not empty and is a file
// (a folder named like the program, such as the Piper archive's "piper", is not).
QString tarvikFirstExistingPath(const QStringList& candidates);
// app/<program>, app/<tool>/<program>, tools/<tool>/<program>, then
// tools/<tool>/<each relative candidate>.
QString tarvikFindVoiceProgram(const QString& tool, const QString& program, const QStringList& candidates,
                               const VoiceToolFolders& folders = tarvikVoiceToolFolders());

// The process-wide saved model choice of a tool ("whisper"; any other id is
// Piper): a file name without folder, empty for the first model found. Loaded
// once from the settings before the first model search.
QString& tarvikSavedVoiceModel(const QString& tool);
void tarvikLoadVoiceModelChoices();
// Makes `fileName` the tool's choice and stores it in the settings.
void tarvikStoreVoiceModelChoice(const QString& tool, const QString& fileName);

// Every model file matching `pattern` in tools/<tool>, app/<tool>, app and
// app/models (recursively), folder by folder in that order and by path within
// each, without duplicates.
QStringList tarvikListVoiceModels(const QString& tool, const QString& pattern,
                                  const VoiceToolFolders& folders = tarvikVoiceToolFolders());
// The saved choice when it is among the found models, else the first found.
QString tarvikChooseVoiceModel(const QString& tool, const QString& pattern,
                               const VoiceToolFolders& folders = tarvikVoiceToolFolders());

VoiceToolPair tarvikFindWhisper(const VoiceToolFolders& folders = tarvikVoiceToolFolders());
VoiceToolPair tarvikFindPiper(const VoiceToolFolders& folders = tarvikVoiceToolFolders());

// "Whisper local - <model>", "Piper (local) - <voice>", "On-device speech
// (this PC)"; empty for an unknown engine id.
QString tarvikVoiceEngineLabel(const QString& engine, const VoiceToolFolders& folders = tarvikVoiceToolFolders());

// The "Local voice tools..." tooltip: each tool "installed (<model>)" or
// "not installed", and what the window is for.
QString tarvikVoiceToolsStatus(const VoiceToolFolders& folders = tarvikVoiceToolFolders());

// The prompt that steers Whisper towards the program's vocabulary.
QString tarvikWhisperPrompt();

// Transcribes a WAV recording with the local Whisper. Empty on failure with
// the reason in `error`. Blocks until Whisper ends (at most ten minutes).
QString tarvikRunWhisper(const QString& wavPath, QString& error,
                         const VoiceToolFolders& folders = tarvikVoiceToolFolders());

// A download source: an HTTPS address and the SHA-256 digest (64 hex digits)
// the downloaded file must have.
struct VoiceToolSource {
    QUrl address;
    QByteArray sha256; // lower-case hex
};
// Reads "<address> <sha256>". False with the reason when the address is not
// HTTPS or the digest is missing or malformed.
bool tarvikParseVoiceToolSource(const QString& text, VoiceToolSource& source, QString& error);

// The package sources of a tool, in the order they are tried (setting
// "tarvikAI/<tool>Sources", a list of "<address> <sha256>"); entries that do
// not parse are left out. None are set by default.
QList<VoiceToolSource> tarvikVoiceToolSources(const QString& tool);
// A single-file source setting ("tarvikAI/whisperModelSource",
// "tarvikAI/piperVoiceSource", "tarvikAI/piperVoiceDataSource").
bool tarvikVoiceToolFileSource(const QString& key, VoiceToolSource& source);

// Downloads `source` to `destination` behind a progress dialog with Cancel,
// writing while the data arrives and hashing it on the way. True when the
// download completed, holds more than 1,024 bytes and has the source's digest;
// otherwise the file is deleted. `network` may be null (a manager of its own).
bool tarvikDownloadFile(QWidget* parent, const VoiceToolSource& source, const QString& destination,
                        const QString& label, QNetworkAccessManager* network, QString* error = nullptr);

// Unpacks `archive` into `destination` through a staging folder inside it.
// Members named outside the folder, links and special files are refused; the
// unpacked package must hold the tool's program (made executable), otherwise
// nothing is moved into place. Files of an earlier install with the same
// names are replaced. False with the reason.
bool tarvikUnpackVoiceTool(const QString& tool, const QString& archive, const QString& destination,
                           QString& error);

// Appends "<local time>  <address>  <bytes> bytes" to tools/<tool>/SOURCE.txt.
void tarvikRecordVoiceToolSource(const QString& tool, const QUrl& address, qint64 bytes,
                                 const QString& toolsFolder = tarvikVoiceToolsFolder());

// Downloads and unpacks the tool's package, trying each source in turn. The
// archive lives in a private temporary folder that is always removed.
bool tarvikInstallVoiceTool(QWidget* parent, const QString& tool, const QString& archiveName,
                            QNetworkAccessManager* network = nullptr,
                            const QString& toolsFolder = tarvikVoiceToolsFolder());
// Full installs ending with an information box.
bool tarvikInstallWhisper(QWidget* parent, QNetworkAccessManager* network = nullptr,
                          const QString& toolsFolder = tarvikVoiceToolsFolder());
bool tarvikInstallPiper(QWidget* parent, QNetworkAccessManager* network = nullptr,
                        const QString& toolsFolder = tarvikVoiceToolsFolder());

} // namespace tarvik
