#pragma once
// Where a project keeps its files and how an opened project finds its folder:
// the folder tree made at opening, the project file's keys, the choice of the
// folder for a moved project, the textual repair of saved paths after a move,
// the proposed name of a new project and the Quick Clip cache test. Pure
// functions of their arguments (and of the file system where they say so).

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <filesystem>

#include "app/project_file.h"

namespace tarvik {

inline constexpr const char* kProjectStateFileName = "project_state.ini";
inline constexpr const char* kMovedProjectBackupName = "project_state.ini.before_move";
inline constexpr const char* kDefaultNewProjectName = "New_Tarvik_Project";

// A Qt path as a file-system path in the file system's encoding, and back.
std::filesystem::path tarvikFsPath(const QString& path);
QString tarvikQtPath(const std::filesystem::path& path);

// The folders an opening makes when missing, in order ("Modeling" is made only
// when the project is created).
QStringList tarvikOpeningSubfolders();

// Makes every opening folder under `root` with its parents. Folders that
// cannot be made are skipped; later writers report their own failures.
void tarvikMakeOpeningFolders(const QString& root);

// The "root=" and "name=" values of a project file's text: lines trimmed,
// keys case-sensitive, the last occurrence wins, values trimmed.
struct ProjectFileKeys {
    QString root;
    QString name;
};
ProjectFileKeys tarvikParseProjectFileKeys(const QString& text);

// The folder an Open Project command binds to (tarvikProjectFolderFor).
QString tarvikChooseProjectFolder(const QString& recordedRoot, const QString& fileFolder, const QString& name);

// The moved-project repair of the state file's text.
struct MovedPathRepair {
    QString oldRoot; // "/" separated, cleaned
    QString newRoot;
    QString text;    // the repaired text (the input when nothing changed)
    int replacements = 0;
};
// Takes the old root from the first "file=" line and replaces the old root in
// its "/" spelling, its "\" spelling and its doubled "\\" spelling by the new
// root wherever it is followed by a separator or ends the value; so a sibling
// folder whose name merely starts with the old root's name is left alone.
// Paths compare case-sensitively (Linux file names). `replacements` is 0 when
// there is no "file=" line, the roots are equal or the old root is empty.
MovedPathRepair tarvikRepairMovedPaths(const QString& stateText, const QString& projectFolder);

// "New_Tarvik_Project", else "New_Tarvik_Project1", "2", ... : the first name
// free in `location`.
QString tarvikProposedProjectName(const QString& location);

// The label under the create dialog's fields.
QString tarvikProductsLocationText(const QString& location, const QString& name);

// True when `path` lies inside `<projectFolder>/Cache/QuickClip` (compared on
// canonical paths where they exist); a folder of that name elsewhere is not
// the project's clip cache.
bool tarvikIsQuickClipCachePath(const QString& path, const QString& projectFolder);

// "Logs/Tarvik_<yyyyMMdd_HHmmss>.log" and "Logs/TarvikAI_<...>.jsonl" in the project.
QString tarvikProjectAppLogPath(const QString& projectFolder, const QDateTime& when);
QString tarvikProjectAssistantLogPath(const QString& projectFolder, const QDateTime& when);

// Where a project keeps the polygons drawn on the map:
// "State/Drawings/editable_polygons.geojson".
QString tarvikDrawnPolygonsPath(const QString& projectFolder);

// A free name beside `path` for keeping a damaged file: "<path>.damaged", else
// "<path>.damaged2", "3", ...
QString tarvikDamagedCopyPath(const QString& path);

} // namespace tarvik
