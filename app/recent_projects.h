#pragma once
// The list of projects last opened through the Home window, kept in the
// application's settings store: "recentProjects" (project file paths, newest
// first) and "recentLastOpened/<hash of the path>" (when each was opened).

#include <QDateTime>
#include <QList>
#include <QString>

namespace tarvik {

inline constexpr int kTarvikMaxRecentProjects = 8;

// "recentLastOpened/" followed by the decimal of qHash(path, 0): the key of a
// project file's last-opened time. The same path always gives the same key.
QString tarvikRecentProjectTimeKey(const QString& projectFile);

// Puts the path first in the list (no duplicate, at most eight entries) and
// stamps it with the current local time.
void tarvikRememberRecentProject(const QString& projectFile);

// Drops every entry equal to the path and its time stamp. The project itself is
// not touched.
void tarvikForgetRecentProject(const QString& projectFile);

// One listed project as the Home window shows it.
struct TarvikRecentProject {
    QString file;   // resolved project file
    QString folder; // resolved project root
    QString name;
    QDateTime lastOpened; // the stamp, or the file's last-modified time
};

// Reads the list, resolves every entry and writes back only the entries that
// still resolve, in their resolved form and in the old order. Entries that no
// longer resolve are left out silently.
QList<TarvikRecentProject> tarvikValidateRecentProjects();

} // namespace tarvik
