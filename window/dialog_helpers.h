#pragma once
// Small helpers the tool dialogs and floating tool windows share: a scrollable
// body with the buttons kept below it, sizes that fit the screen, and a normal
// resizable window frame.

#include <QRect>
#include <QSize>
#include <QStyledItemDelegate>

#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace tarvik {

// Moves the dialog's contents into a scroll area named "ToolDialogScroll",
// keeping its first button box below it, then sizes it to the screen. A
// dialog with scroll areas of its own is only sized while its whole content
// fits the screen; taller, it scrolls as a whole and its own scroll areas
// keep room for all their rows. Nothing is done for a dialog without a
// layout or one that has "ToolDialogScroll" already.
void tarvikMakeDialogScrollable(QDialog& dialog, int wantedWidth, int wantedHeight);

// Sizes and centres the widget on its screen's available area, and corrects
// the size once more after the layout settled.
void tarvikResizeDialogToScreen(QWidget& dialog, int wantedWidth, int wantedHeight);

// The size to give a dialog: the wanted width is a lower bound, the wanted
// height an upper bound, both kept inside the screen. Within those, the
// dialog is as wide as its widest content and as high as its content needs
// at that width, the whole content of its scroll areas included.
QSize tarvikDialogSizeForScreen(QWidget& dialog, int wantedWidth, int wantedHeight);
// The same rule for a known content hint and available area.
QSize tarvikDialogSizeForArea(const QSize& hint, const QRect& available, int wantedWidth, int wantedHeight);

// A normal top-level frame with title, minimise, maximise and close buttons,
// no size cap. Null is ignored.
void tarvikMakeNativeResizable(QWidget* widget);
// The native-frame part alone; on this platform the window flags set above
// already give the window manager's resizable frame, so nothing more is needed.
void tarvikApplyNativeResizableFrame(QWidget* widget);

// Edits the "3D Model" column of the tree list: a drop-down with "Auto" first,
// then the model names. The name list is owned by the table's owner and must
// outlive the delegate.
class ForestModelComboDelegate : public QStyledItemDelegate {
public:
    ForestModelComboDelegate(const std::vector<std::string>* modelNames, QObject* parent);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    const std::vector<std::string>* modelNames_;
};

} // namespace tarvik
