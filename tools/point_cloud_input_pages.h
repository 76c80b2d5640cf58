#pragma once
// The "Input source" choice of the point-cloud tools (Create Tiles, Colorize):
// a combo over two pages, the project's LAS/LAZ sources as a checkable list
// with "Select all" and "Select none", and files from the computer with "Add
// files...", "Remove selected" and "Clear". The tools fill the lists and wire
// the buttons; the texts of their own pages stay theirs.

#include <QString>
#include <QStringList>

#include <functional>

class QComboBox;
class QDialog;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace tarvik {

// Adds an existing regular .las/.laz file (suffix in any letter case) unless
// an item already holds its absolute path. The item shows the file name,
// keeps the absolute path as data and the native path as tool tip.
void tarvikAddPointCloudPathToList(QListWidget* list, const QString& path);

// A checkable item for one source of the project: file name, absolute path
// as data, native path as tool tip.
void tarvikAddPointCloudSourceItem(QListWidget* list, const QString& path, bool checked);

struct PointCloudInputPages {
    QComboBox* source = nullptr; // index 0 the layers page, 1 the computer page
    QStackedWidget* pages = nullptr;
    QListWidget* layerList = nullptr; // no selection; the caller adds checkable items
    QListWidget* fileList = nullptr;  // extended selection
    QPushButton* selectAll = nullptr;
    QPushButton* selectNone = nullptr;
    QPushButton* addFiles = nullptr;
    QPushButton* removeSelected = nullptr;
    QPushButton* clear = nullptr;
};

// Adds the "Input source" row and the two pages to `layout`. `items` are the
// combo's two texts, `names` the object names of the combo, the pages, the
// layer list and the file list; a non-empty note heads its page.
PointCloudInputPages tarvikBuildPointCloudInputPages(QVBoxLayout* layout, QWidget* parent, const QStringList& items,
                                                     const QStringList& names, const QString& layerNote,
                                                     const QString& fileNote, int pageTopMargin);

// Connects the controls of the pages in `dialog`: the "Input source" combo
// shows its page, "Select all" and "Select none" tick or untick the entries
// of the layer list that have item flags (a note entry stays as it is), "Add
// files..." asks for several files with `addCaption` and `addFilter` and
// adds each once, "Remove selected" and "Clear" empty the file list; after
// each of these, and after a tick in the layer list, `refresh` runs.
void tarvikWirePointCloudInputPages(const PointCloudInputPages& pages, QDialog* dialog, const QString& addCaption,
                                    const QString& addFilter, const std::function<void()>& refresh);

} // namespace tarvik
