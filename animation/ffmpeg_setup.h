#pragma once
// Getting FFmpeg for the video export with the user's consent. FFmpeg is not
// shipped with the program: on Linux it comes from the distribution's
// package, or from a program the user points at, which is checked to run as
// FFmpeg and then remembered for this user. Nothing is downloaded and run.

#include <QString>

#include <filesystem>
#include <functional>

class QWidget;

namespace tarvik {

// Settings key: set, exports go on without asking when FFmpeg is missing.
inline constexpr const char* kFfmpegSkipPromptKey = "flight/ffmpegSkipPrompt";

// Asks the user when FFmpeg cannot be found (unless the skip setting is on);
// returns once the user chose. The export goes on either way. `locate`
// replaces find_ffmpeg when given.
void tarvikEnsureFfmpeg(QWidget* parent, const std::function<std::filesystem::path()>& locate = {});

// Says how to install FFmpeg from the distribution's package; true when an
// FFmpeg can be found afterwards.
bool tarvikDownloadFfmpeg(QWidget* parent);

// Takes a program the user chose as this user's FFmpeg: it must run as
// FFmpeg ("-version" exits 0); its path is then remembered where the FFmpeg
// search looks first. False with a message otherwise.
bool tarvikUseFfmpegProgram(const QString& path, QString& error);

// The texts of the FFmpeg row of the Flight Through dialog.
QString tarvikFfmpegStatusText(bool found);

} // namespace tarvik
