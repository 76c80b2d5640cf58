#include "app/resource_lookup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "runtime/log.h"

namespace tarvik {

QString tarvikResourcePath(const QString& relativePath)
{
    QString clean = relativePath;
    clean.replace(QLatin1Char('\\'), QLatin1Char('/'));
    clean = QDir::cleanPath(clean);
    while (clean.startsWith(QLatin1Char('/')))
        clean.remove(0, 1);

    // The executable's folder comes from the operating system rather than the
    // application object, so the lookup also works before one exists.
    const std::string exeFolder = executable_directory().string();
    const QString overridePath = QDir(QFile::decodeName(QByteArray::fromStdString(exeFolder)))
                                     .filePath(QStringLiteral("EditableAssets/") + clean);
    if (QFileInfo::exists(overridePath))
        return overridePath;
    return QStringLiteral(":/tarvik/") + clean;
}

} // namespace tarvik
