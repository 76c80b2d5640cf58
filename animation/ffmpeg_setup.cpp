/*
 * Finds out whether FFmpeg is at hand and, if not, lets the user read how to install it, choose a
 * program or go on without a video. A chosen program is run once and its path is then written to a
 * file in the application's data directory, while the wish not to be asked again goes to the
 * settings. The functions block in message boxes and so belong on the GUI thread.
 */
#include "animation/ffmpeg_setup.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <filesystem>
#include <string>

#include "runtime/atomic_file.h"
#include "runtime/ffmpeg_locator.h"
#include "runtime/log.h"
#include "runtime/process.h"

namespace tarvik {

namespace {

constexpr int kProbeTimeoutMs = 5000;

QSettings appSettings()
{
    // QSettings cannot be copied; returning the temporary directly works because C++17 builds it
    // in the caller's variable.
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

const QString kTitle = QStringLiteral("Flight Through");

} // namespace

QString tarvikFfmpegStatusText(bool found)
{
    return found ? QStringLiteral("FFmpeg: ready")
                 : QStringLiteral("FFmpeg: not installed - required for the MP4 video; the PNG frames are always "
                                  "written");
}

bool tarvikUseFfmpegProgram(const QString& path, QString& error)
{
    const QFileInfo info(path);
    // Made absolute because the path is saved and used again by later runs, whose working
    // directory may differ.
    const std::filesystem::path program(info.absoluteFilePath().toStdString());
    std::string message;
    // The trial run comes before the save, so a program that fails it leaves the earlier choice
    // untouched. The file test comes first, so a folder or a missing path is not started at all.
    if (!info.isFile() || !run_external_process(program, {"-version"}, kProbeTimeoutMs, &message)) {
        error = QStringLiteral("%1 does not run as FFmpeg. Install the ffmpeg package of your distribution, or add "
                               "FFmpeg to the system PATH.")
                    .arg(QDir::toNativeSeparators(path));
        return false;
    }
    std::error_code ec;
    // The error code is not looked at: if the directory could not be made, the write below fails
    // and reports it.
    std::filesystem::create_directories(app_data_directory(), ec);
    if (!write_file_atomically(app_data_directory() / "ffmpeg_path.txt", program.string() + "\n", &message)) {
        error = QStringLiteral("The choice of FFmpeg could not be saved: ") + QString::fromStdString(message);
        return false;
    }
    return true;
}

bool tarvikDownloadFfmpeg(QWidget* parent)
{
    QMessageBox::information(parent, kTitle,
                             QStringLiteral("On Linux, FFmpeg comes from your distribution. Install its package, "
                                            "for example with:\n\nsudo apt install ffmpeg\n\nThe video export then "
                                            "finds it on the system PATH."));
    // Searched again after the box is closed, so a package installed while it was open counts.
    return !find_ffmpeg().empty();
}

void tarvikEnsureFfmpeg(QWidget* parent, const std::function<std::filesystem::path()>& locate)
{
    // An empty path means not found. The search comes before the settings, so the skip key matters
    // only while FFmpeg is missing.
    if (!(locate ? locate() : find_ffmpeg()).empty())
        return;
    QSettings settings = appSettings();
    if (settings.value(QString::fromLatin1(kFfmpegSkipPromptKey), false).toBool())
        return;
    QMessageBox box(QMessageBox::Information, kTitle, QStringLiteral("Flight Through needs FFmpeg to create the video."),
                    QMessageBox::NoButton, parent);
    box.setInformativeText(QStringLiteral(
        "FFmpeg is a free, open-source tool that encodes the rendered frames into an MP4. It is not included with "
        "Tarvik. You can install your distribution's ffmpeg package, point me at an ffmpeg program you already "
        "have, or the export can keep the frames and skip the video."));
    QPushButton* install = box.addButton(QStringLiteral("Download and install FFmpeg"), QMessageBox::ActionRole);
    QPushButton* choose = box.addButton(QStringLiteral("Choose ffmpeg..."), QMessageBox::ActionRole);
    // As the one button with the reject role, it is also what Escape or closing the box chooses;
    // neither branch below then runs.
    box.addButton(QStringLiteral("Continue without video"), QMessageBox::RejectRole);
    auto* skip = new QCheckBox(QStringLiteral("Do not ask again for this project"), &box);
    box.setCheckBox(skip);
    box.exec();
    // The tick is stored whichever button closed the box, and before the follow-up dialogs, so
    // cancelling the file choice does not lose it.
    if (skip->isChecked())
        settings.setValue(QString::fromLatin1(kFfmpegSkipPromptKey), true);
    // Buttons with their own captions have no standard code for exec() to return, so the clicked
    // button itself is compared.
    if (box.clickedButton() == install) {
        tarvikDownloadFfmpeg(parent);
    } else if (box.clickedButton() == choose) {
        const QString file = QFileDialog::getOpenFileName(parent, QStringLiteral("Select ffmpeg"), QString(),
                                                          QStringLiteral("ffmpeg (ffmpeg);;All files (*)"));
        if (file.isEmpty())
            return;
        QString error;
        if (tarvikUseFfmpegProgram(file, error))
            QMessageBox::information(parent, kTitle,
                                     QStringLiteral("FFmpeg installed for this application:\n") +
                                         QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath()) +
                                         QStringLiteral("\n\nThe video export will use it."));
        else
            QMessageBox::warning(parent, kTitle, error);
    }
}

} // namespace tarvik
