/*
 * Maintains a short list of project paths and one time stamp per path in the settings store. Each
 * function reads the stored list anew and writes it back, so no copy is held in memory between
 * calls. Remembering and forgetting compare paths as plain text; only validation looks at the
 * disk.
 */
#include "app/recent_projects.h"

#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QStringList>

#include "app/project_file.h"

namespace tarvik {
namespace {

const QString kListKey = QStringLiteral("recentProjects");

} // namespace

QString tarvikRecentProjectTimeKey(const QString& projectFile)
{
    const quint64 hash = static_cast<quint64>(qHash(projectFile, 0));
    return QStringLiteral("recentLastOpened/") + QString::number(hash);
}

void tarvikRememberRecentProject(const QString& projectFile)
{
    // A QSettings without arguments uses the application's organisation and program names, so
    // these must be set before any function here runs.
    QSettings settings;
    QStringList list = settings.value(kListKey).toStringList();
    list.removeAll(projectFile);
    list.prepend(projectFile);
    // A ninth path pushes out the oldest; reopening a listed one only moves it to the front.
    while (list.size() > kTarvikMaxRecentProjects)
        list.removeLast();
    settings.setValue(kListKey, list);
    settings.setValue(tarvikRecentProjectTimeKey(projectFile), QDateTime::currentDateTime());
}

void tarvikForgetRecentProject(const QString& projectFile)
{
    QSettings settings;
    QStringList list = settings.value(kListKey).toStringList();
    list.removeAll(projectFile);
    settings.setValue(kListKey, list);
    settings.remove(tarvikRecentProjectTimeKey(projectFile));
}

QList<TarvikRecentProject> tarvikValidateRecentProjects()
{
    QSettings settings;
    const QStringList stored = settings.value(kListKey).toStringList();
    QList<TarvikRecentProject> projects;
    QStringList kept;
    for (const QString& entry : stored) {
        TarvikRecentProject project;
        QString error;
        // An entry that fails is skipped and its error text dropped, so one missing project does
        // not hide the others.
        if (!tarvikResolveProjectFile(entry, project.file, project.folder, project.name, error))
            continue;
        kept.append(project.file);
        project.lastOpened = settings.value(tarvikRecentProjectTimeKey(project.file)).toDateTime();
        if (!project.lastOpened.isValid())
            project.lastOpened = QFileInfo(project.file).lastModified();
        projects.append(project);
    }
    settings.setValue(kListKey, kept);
    return projects;
}

} // namespace tarvik
