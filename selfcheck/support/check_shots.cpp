/*
 * Saves a check's picture through the atomic file writer, which hands the callback a temporary
 * path to write to.
 */
#include "selfcheck/support/check_shots.h"

#include <filesystem>
#include <string>

#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"

namespace tarvik {

bool tarvikCheckSaveImage(const QImage& image, const QString& path)
{
    std::string error;
    // A null image and a failed save are reported alike, by false and a text that ends up in the
    // warning; the check's verdict is left to the caller.
    const bool saved = write_output_atomically(
        tarvikFsPath(path),
        [&image](const std::filesystem::path& temporary, std::string* failure) {
            // The format is named: the temporary name has no ".png" to go by.
            if (!image.isNull() && image.save(QString::fromStdString(temporary.string()), "PNG"))
                return true;
            *failure = "the picture could not be written";
            return false;
        },
        &error);
    if (!saved)
        write_log_line("WARNING", "A check could not save " + path.toStdString() + ": " + error);
    return saved;
}

} // namespace tarvik
