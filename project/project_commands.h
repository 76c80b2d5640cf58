#pragma once
// The project commands of the main window: opening a project folder, the Open
// Project command, the moved-project repair, saving and autosave, resetting to
// a new empty project and the New Project command with its create dialog.
// They gather what they need from the window and the scene, call the free
// functions of project_paths.h and project_state.h, and report through the
// window's log and status. tarvikInstallProjectCommands puts them behind the
// window's project hooks.

#include <QString>

#include <cstdint>
#include <memory>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// What a save remembers between saves: the signatures of the products last
// written, so unchanged products are not written again. Never on disk.
struct ProjectSaveMemory {
    std::uint64_t dtmSignature = 0;
    std::uint64_t chmSignature = 0;
    std::uint64_t treeSignature = 0;
};

// Fills the window's project hooks (save, open, Open Project, reset, New
// Project) and registers "newProject", "openProjectDialog" and "saveProject"
// in its window commands. The save memory lives as long as the hooks.
void tarvikInstallProjectCommands(TarvikMainWindow& window);

void tarvikOpenProject(TarvikMainWindow& window, const QString& folder, const QString& file, const QString& name);
// The Open Project command after its file dialog: reads the picked project
// file, chooses the folder and opens it (warning boxes on failure).
void tarvikOpenProjectFile(TarvikMainWindow& window, const QString& projectFile);
void tarvikOpenProjectDialog(TarvikMainWindow& window);
void tarvikFixMovedProjectPaths(TarvikMainWindow& window);
void tarvikSaveProject(TarvikMainWindow& window, ProjectSaveMemory& memory);
void tarvikResetToNewProject(TarvikMainWindow& window);
void tarvikNewProject(TarvikMainWindow& window);
bool tarvikShowCreateProjectDialog(TarvikMainWindow& window);

// The create dialog's OK handler: validates the name, creates the project,
// or asks what to do with an existing one (open or overwrite, the old folder
// going to the trash). True when the dialog may close; `projectFile` and
// `projectFolder` then name the project to open.
bool tarvikConfirmNewProject(TarvikMainWindow& window, QWidget* dialog, const QString& nameText,
                             const QString& locationText, QString& projectFile, QString& projectFolder);

// The user's documents folder (made when missing; the home folder when it
// cannot be made).
QString tarvikDocumentsFolder();

} // namespace tarvik
