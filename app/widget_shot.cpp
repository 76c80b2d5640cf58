/*
 * Renders a widget to an image in memory, then lets the atomic writer run the PNG encoding against
 * a temporary path.
 */
#include "app/widget_shot.h"

#include <QDir>
#include <QImage>
#include <QWidget>

#include <filesystem>
#include <string>

#include "runtime/atomic_file.h"

namespace tarvik {

bool tarvikSaveWidgetShot(const QString& folder, QWidget* widget, const QString& fileName, QString* error)
{
    if (!widget) {
        if (error)
            *error = QStringLiteral("there is no widget to picture");
        return false;
    }
    const QImage picture = widget->grab().toImage();
    const std::filesystem::path target = std::filesystem::path(QDir(folder).filePath(fileName).toStdString());
    std::string message;
    // The callback borrows picture by reference, so it must run before this call returns. It
    // reports failure through its string, which ends up in message.
    const bool saved = write_output_atomically(
        target,
        [&picture](const std::filesystem::path& temporary, std::string* failure) {
            // The format is named: the temporary name has no ".png" to go by.
            if (picture.save(QString::fromStdString(temporary.string()), "PNG"))
                return true;
            *failure = "the picture could not be written";
            return false;
        },
        &message);
    // On success error is left as it was; callers should go by the return value.
    if (!saved && error)
        *error = QString::fromStdString(message);
    return saved;
}

} // namespace tarvik
