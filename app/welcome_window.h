#pragma once
// The Home window: the first window of the desktop program when no project was
// given on the command line. It makes a project, opens one or reopens a recent
// one, and closes accepted with that project's file, folder and name, or
// rejected through its close button or Escape.

#include <QDialog>
#include <QPoint>
#include <QString>

class QTableWidget;

namespace tarvik {

class TarvikWelcomeWindow : public QDialog {
public:
    // The parent is not used: the window is always a top-level window.
    explicit TarvikWelcomeWindow(QWidget* parent = nullptr);
    ~TarvikWelcomeWindow() override;

    QString projectFile() const { return projectFile_; }
    QString projectFolder() const { return projectFolder_; }
    QString projectName() const { return projectName_; }

    // The NEW PROJECT card: asks for a name and a parent folder, then makes the
    // project there (createProjectIn).
    void newProject();
    // The OPEN PROJECT card: asks for a .tarvk file, then opens it.
    void openProject();
    // Makes the project <parentFolder>/<sanitised name> (asking first whether an
    // existing folder may be used) and opens it. True when the window was
    // accepted with it.
    bool createProjectIn(const QString& name, const QString& parentFolder);
    // Resolves a project file or folder; on success remembers it as the newest
    // recent project and accepts the window. On failure shows the reason and
    // fills the recent list again.
    bool tryOpenProject(const QString& path);

    // The recent-project table: filled from the settings store (dropping
    // entries that no longer resolve), one row removed, one row opened, and the
    // row's context menu at a position in the table's viewport.
    void fillRecentProjects();
    void removeRecentProject(int row);
    void openRecentRow(int row);
    void showRecentMenu(const QPoint& position);

    QTableWidget* recentTable() const { return recentTable_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void setUpRecentTable(QWidget* parent);
    void tintHoveredRow(int row);

    QTableWidget* recentTable_ = nullptr;
    QString projectFile_;
    QString projectFolder_;
    QString projectName_;
    bool dragging_ = false;
    QPoint dragOffset_;
};

} // namespace tarvik
