/*
 * Finds a check's input clouds and makes working copies of inputs, signalling failure by an empty
 * result.
 */
#include "selfcheck/support/check_inputs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarvik {

QString tarvikCheckInputCopy(const QString& input, const QString& outputFolder)
{
    const QFileInfo source(input);
    const QDir folder(QDir(outputFolder).filePath(QStringLiteral("inputs")));
    if (!source.isFile() || !QDir().mkpath(folder.path()))
        return QString();
    const QString copy = folder.filePath(source.fileName());
    // An input already lying in the folder is its own copy; going on would delete it as an earlier
    // copy.
    if (QFileInfo(copy).absoluteFilePath() == source.absoluteFilePath())
        return copy;
    // QFile::copy() does not overwrite, so an earlier copy has to go first.
    QFile::remove(copy);
    return QFile::copy(source.absoluteFilePath(), copy) ? QFileInfo(copy).absoluteFilePath() : QString();
}

QStringList tarvikCheckCloudFiles(const QString& folder)
{
    QStringList files;
    for (const QFileInfo& entry :
         QDir(folder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")}, QDir::Files, QDir::Name))
        files << entry.absoluteFilePath();
    return files;
}

} // namespace tarvik
