/*
 * Builds the window that shows whether the local Whisper and Piper are installed, and lets the
 * user install them, add files by hand and pick a model. Both sections' widgets hang off one
 * shared state object, which the button and list handlers keep alive. A handler first changes the
 * tools folder or the saved choice and then calls the state's refresh, which searches the disk
 * again and redraws everything, so no result is cached between actions. Refresh touches both
 * sections and the status label, so it may run only once all of them are built.
 */
#include "assistant/voice_tools_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <system_error>

#include "assistant/voice_tools.h"
#include "runtime/atomic_file.h"

namespace tarvik {

// Copies a hand-picked file into the tool's own folder under its existing name, creating the
// folder first. A folder that can't be made, a path that isn't a file and a failed copy all give
// the same message, which names the target folder.
bool tarvikCopyVoiceToolFile(const QString& chosen, const QString& tool, const QString& toolsFolder, QString& error)
{
    const QString folder = QDir(toolsFolder).filePath(tool);
    if (!QDir().mkpath(folder) || !QFileInfo(chosen).isFile()) {
        error = QStringLiteral("The file could not be copied to %1.").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    const std::filesystem::path source = QFile::encodeName(chosen).toStdString();
    const std::filesystem::path target =
        QFile::encodeName(QDir(folder).filePath(QFileInfo(chosen).fileName())).toStdString();
    std::string why;
    // The callback fills the temporary path it is handed and reports success through its return
    // value; the target itself is never written here.
    const bool ok = write_output_atomically(
        target,
        [&](const std::filesystem::path& temporary, std::string* message) {
            std::error_code code;
            std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing, code);
            // Gives the copy the source's permission bits, so a chosen program that is executable
            // stays executable.
            if (!code)
                std::filesystem::permissions(temporary, std::filesystem::status(source, code).permissions(), code);
            if (code && message)
                *message = code.message();
            return !code;
        },
        &why);
    if (!ok)
        error = QStringLiteral("The file could not be copied to %1.").arg(QDir::toNativeSeparators(folder));
    return ok;
}

namespace {

// One tool's part of the window. The widgets belong to their Qt parents, so these plain pointers
// are valid only while the dialog exists.
struct ToolSection {
    QString tool;
    QString title;
    QString pattern;
    QGroupBox* group = nullptr;
    QLabel* info = nullptr;
    QLabel* rowLabel = nullptr;
    QComboBox* models = nullptr;
    QPushButton* install = nullptr;
};

// Shared by the signal handlers through a shared_ptr. It points back at the dialog without owning
// it, so the dialog can be deleted normally, which drops the handlers and with them this state.
struct VoiceToolsState {
    QDialog* dialog = nullptr;
    QNetworkAccessManager* network = nullptr;
    QLabel* status = nullptr;
    // The order is fixed: index 0 is Whisper and index 1 is Piper, because refresh pairs the
    // sections with the finders by position.
    ToolSection sections[2];

    void refresh();
};

// Rebuilds the list from the files on disk and selects an entry: the saved choice if it is listed,
// else `preferred`, else the first entry, which the combo box selects by itself. With
// ggml-base.bin and ggml-small.bin found and ggml-small.bin saved, index 1 is selected.
void fillModelList(ToolSection& s, const QString& preferred)
{
    const QStringList found = tarvikListVoiceModels(s.tool, s.pattern);
    const QString saved = tarvikSavedVoiceModel(s.tool);
    // Adding the first item to an empty list changes the current index. Unblocked, that would run
    // the handler that stores the choice, overwriting the saved model with the first one found and
    // calling refresh again from inside itself.
    const bool blocked = s.models->blockSignals(true);
    s.models->clear();
    for (const QString& path : found)
        s.models->addItem(QFileInfo(path).fileName(), QFileInfo(path).fileName());
    int index = s.models->findData(saved, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0 && !preferred.isEmpty())
        index = s.models->findData(QFileInfo(preferred).fileName(), Qt::UserRole,
                                   Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        s.models->setCurrentIndex(index);
    // A single model is shown but greyed out, as there is nothing to choose; with none, the list
    // and its label disappear.
    s.models->setEnabled(s.models->count() > 1);
    s.models->setVisible(s.models->count() > 0);
    s.rowLabel->setVisible(s.models->count() > 0);
    s.models->blockSignals(blocked);
}

void VoiceToolsState::refresh()
{
    const VoiceToolPair pairs[2] = {tarvikFindWhisper(), tarvikFindPiper()};
    QStringList states;
    for (int i = 0; i < 2; ++i) {
        ToolSection& s = sections[i];
        const VoiceToolPair& pair = pairs[i];
        const bool found = tarvikVoiceToolFound(pair);
        const QString model = QFileInfo(pair.model).fileName();
        // Runs even when the tool isn't found, so a model whose program is still missing is listed
        // while the title says not installed.
        fillModelList(s, pair.model);
        states.append(found ? QStringLiteral("ready - ") + model : QStringLiteral("not installed"));
        s.group->setTitle(found ? QStringLiteral("%1 - installed (%2)").arg(s.title, model)
                                : s.title + QStringLiteral(" - not installed"));
        const bool whisper = s.tool == QLatin1String("whisper");
        // Path and model go in through one arg call, so a "%2" inside a path is not taken for a
        // placeholder.
        s.info->setText(
            found ? (whisper ? QStringLiteral("Installed: %1 with the model %2. Recordings are transcribed offline when "
                                              "Voice input is set to Whisper local.")
                             : QStringLiteral("Installed: %1 with the voice %2. Replies are read aloud offline when "
                                              "Voice replies is set to Piper (local)."))
                        .arg(QDir::toNativeSeparators(pair.program), model)
                  : QStringLiteral("Not installed. %1 is not bundled with Tarvik; installing it here adds it to this "
                                   "application's own tools folder.")
                        .arg(s.title));
        s.install->setText(found ? QStringLiteral("Update") : QStringLiteral("Download and install"));
    }
    status->setText(QStringLiteral("Whisper (speech to text): %1\nPiper (speech): %2").arg(states.at(0), states.at(1)));
}

// Creates the widgets of one section and connects them. The texts that depend on the disk are left
// to the first refresh.
void addSection(const std::shared_ptr<VoiceToolsState>& state, QVBoxLayout* layout, int index, const QString& title,
                const QString& tool)
{
    ToolSection& s = state->sections[index];
    s.tool = tool;
    s.title = title;
    const bool whisper = tool == QLatin1String("whisper");
    // The pattern has to match the whole file name: voice.onnx is listed, voice.onnx.json beside
    // it is not.
    s.pattern = whisper ? QStringLiteral("ggml-*.bin") : QStringLiteral("*.onnx");
    s.group = new QGroupBox(title, state->dialog);
    auto* box = new QVBoxLayout(s.group);
    s.info = new QLabel(s.group);
    s.info->setWordWrap(true);
    // The text contains file paths, which must not be interpreted as rich text.
    s.info->setTextFormat(Qt::PlainText);
    s.info->setStyleSheet(QStringLiteral("color:#9fa8b2;"));
    box->addWidget(s.info);
    auto* row = new QHBoxLayout;
    s.rowLabel = new QLabel(whisper ? QStringLiteral("Whisper model to use:") : QStringLiteral("Piper voice to use:"),
                            s.group);
    s.models = new QComboBox(s.group);
    s.models->setObjectName(whisper ? QStringLiteral("TarvikWhisperModel") : QStringLiteral("TarvikPiperModel"));
    s.models->setToolTip(
        whisper ? QStringLiteral("Which Whisper model transcribes your recordings. Every ggml-*.bin found beside the "
                                 "application, in the application's tools folder or in its models folder is listed; "
                                 "the choice is saved.")
                : QStringLiteral("Which Piper voice reads the replies. Every *.onnx voice found beside the application "
                                 "or in the application's tools folder is listed; the choice is saved."));
    s.rowLabel->hide();
    s.models->hide();
    row->addWidget(s.rowLabel);
    row->addWidget(s.models, 1);
    box->addLayout(row);
    auto* buttons = new QHBoxLayout;
    s.install = new QPushButton(QStringLiteral("Download and install"), s.group);
    auto* choose = new QPushButton(QStringLiteral("Choose a file..."), s.group);
    buttons->addWidget(s.install);
    buttons->addWidget(choose);
    buttons->addStretch(1);
    box->addLayout(buttons);
    layout->addWidget(s.group);

    // The handlers capture the state by value because the building function returns before any of
    // them runs. Using the dialog as context disconnects them when it is destroyed.
    QObject::connect(s.models, &QComboBox::currentIndexChanged, state->dialog, [state, index] {
        ToolSection& section = state->sections[index];
        const QString name = section.models->currentData().toString();
        if (section.models->count() == 0 || name.isEmpty())
            return;
        // The choice must be stored before refresh, which reads it back to select the entry and
        // name the model in use.
        tarvikStoreVoiceModelChoice(section.tool, name);
        state->refresh();
    });
    // The install result is not needed here: refresh looks at what is on disk, whether the install
    // succeeded, failed or was cancelled.
    QObject::connect(s.install, &QPushButton::clicked, state->dialog, [state, whisper] {
        if (whisper)
            tarvikInstallWhisper(state->dialog, state->network);
        else
            tarvikInstallPiper(state->dialog, state->network);
        state->refresh();
    });
    // The section whose button was pressed decides the destination folder, not the file's type. An
    // added model joins the list but doesn't replace a saved choice that is still present.
    QObject::connect(choose, &QPushButton::clicked, state->dialog, [state, title, tool] {
        const QString chosen = QFileDialog::getOpenFileName(
            state->dialog, QStringLiteral("Select the program or model for ") + title, QString(),
            QStringLiteral("Files (whisper-cli piper *.bin *.onnx *.json);;All files (*)"));
        if (chosen.isEmpty())
            return;
        QString error;
        if (!tarvikCopyVoiceToolFile(chosen, tool, tarvikVoiceToolsFolder(), error))
            QMessageBox::warning(state->dialog, QStringLiteral("Local voice tools"), error);
        state->refresh();
    });
}

} // namespace

// Returns the dialog filled in but not shown. The parent owns it; without a parent the caller must
// delete it. `network` is kept as a plain pointer for later installs, so a manager passed in must
// outlive the dialog.
QDialog* tarvikBuildLocalVoiceToolsDialog(QWidget* parent, QNetworkAccessManager* network)
{
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QStringLiteral("TarvikAI | Local voice tools"));
    dialog->setObjectName(QStringLiteral("TarvikLocalVoiceTools"));
    dialog->resize(680, 520);
    auto state = std::make_shared<VoiceToolsState>();
    state->dialog = dialog;
    state->network = network;
    auto* layout = new QVBoxLayout(dialog);
    auto* intro = new QLabel(
        QStringLiteral("Whisper transcribes your recordings on this computer, and Piper reads TarvikAI's replies aloud. "
                       "Both are free, run offline and are not bundled with Tarvik: installing them here places them "
                       "in the application's own tools folder. Whisper and Piper are MIT licensed; the models carry "
                       "their own terms. Each engine and its model are separate: the model or voice in use is named in "
                       "the TarvikAI panel, and once more than one is installed the list below chooses between them "
                       "(Choose a file... adds one you downloaded yourself)."),
        dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    state->status = new QLabel(dialog);
    state->status->setWordWrap(true);
    state->status->setStyleSheet(QStringLiteral("color:#9fa8b2;"));
    layout->addWidget(state->status);
    addSection(state, layout, 0, QStringLiteral("Whisper"), QStringLiteral("whisper"));
    addSection(state, layout, 1, QStringLiteral("Piper"), QStringLiteral("piper"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Must come after both addSection calls and the status label, since it dereferences the
    // widgets they create.
    state->refresh();
    return dialog;
}

// Runs the window modally and deletes it on return, so repeated openings don't pile up as children
// of the parent.
void tarvikLocalVoiceToolsDialog(QWidget* parent)
{
    std::unique_ptr<QDialog> dialog(tarvikBuildLocalVoiceToolsDialog(parent));
    dialog->exec();
}

} // namespace tarvik
