#pragma once
// The "Additional CHM files" row of the Canopy Gap dialog: the ordered list of
// canopy height model files that the tool reads as dates 2, 3, ... of a
// multitemporal series (date 1 is the dialog's CHM source). The order of the
// entries is the chronological order, so the row offers moving entries up and
// down besides adding and removing them.
//
// Every entry shows a text and carries the file's absolute path as its data
// (what the tool reads) and as its tool tip. No two entries refer to the same
// file, judged by the file system and not by the spelling of the path. The
// list belongs to the dialog and is not stored anywhere.

#include <QString>

#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

namespace tarvik {

class QtSceneModel;
struct RasterLayerRecord;

// Appends one file at the bottom of `list`. The path is made absolute; an
// empty path, a missing file and a file an entry already refers to are
// ignored. The entry's text is `label`, or the file name (with extension,
// without folder) when `label` is empty. True when an entry was added.
bool addChmFilesToList(QListWidget* list, const QString& path, const QString& label);

// Moves the current entry by `step` places (-1 up, +1 down) and keeps it
// current. Nothing happens without a current entry or when the target place
// lies outside the list.
void tarvikMoveListRow(QListWidget* list, int step);

// True when both paths name the same existing file (symbolic links, "./" and
// "../" spellings and hard links included); paths that do not exist compare
// by their cleaned absolute text.
bool sameChmFile(const QString& a, const QString& b);

// One raster layer the picker offers: its text and absolute file path.
struct ChmLayerChoice {
    QString text; // "<layer name> — <file name>" and "  [CHM]" for CHM layers
    QString path;
};
// The file-backed raster layers whose file still exists, in the scene's
// layer order. Layers generated in memory and layers whose file has been
// deleted since they were loaded are left out.
std::vector<ChmLayerChoice> chmLayerChoices(const std::vector<RasterLayerRecord>& rasters);

// The picker "Add CHMs from project Layers": a modal dialog over `parent`
// listing chmLayerChoices of the scene's raster layers with extended
// selection. OK adds every selected layer, in list order, with its path and
// displayed text; Cancel adds nothing. Returns the number of entries added.
int chooseChmLayers(QWidget* parent, const QtSceneModel& scene, QListWidget* list);

// The row's widget: the list, the button row ("Add from Layers...",
// "Add files...", "Remove", a stretch, "Move up", "Move down") and the note.
struct ChmSeriesRow {
    QWidget* widget = nullptr;
    QListWidget* list = nullptr;
    QPushButton* addFromLayers = nullptr;
    QPushButton* addFiles = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* moveUp = nullptr;
    QPushButton* moveDown = nullptr;
    QLabel* note = nullptr;
};
ChmSeriesRow buildChmSeriesRow(QWidget* parent = nullptr);

// Connects the row's buttons (any of them may be missing). "Add files..."
// goes through toolFileDialogs().openFiles; "Add from Layers..." opens the
// picker over `dialog` on the scene's layers as they are at the click, and
// does nothing without a scene.
void wireChmSeriesRow(QWidget* dialog, const QtSceneModel* scene, const ChmSeriesRow& row);

} // namespace tarvik
