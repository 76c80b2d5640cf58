/*
 * Holds the ordered file list behind the Canopy Gap dialog's multi-date row, together with the
 * layer picker and the buttons that fill it. Entries made by newEntry keep the absolute path under
 * Qt::UserRole, and that path, not the visible text, is what gets compared and passed on. The
 * picker and the file dialog both add through addChmFilesToList, which uses sameChmFile to keep a
 * file from appearing twice. buildChmSeriesRow creates the widgets and wireChmSeriesRow then
 * connects them, so a row has to be built before it is wired.
 */
#include "tools/chm_series_list.h"

#include <QAbstractItemView>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "project/project_paths.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "tools/tool_dialog_behaviour.h"

namespace tarvik {

namespace {

const QString kGeoTiffFilter = QStringLiteral("GeoTIFF (*.tif *.tiff)");

// A relative path is resolved against the current working directory, then "." and ".." are folded
// as text, so "/data/a/../b.tif" becomes "/data/b.tif". Symbolic links are not followed here;
// sameChmFile asks the file system about those.
QString absoluteClean(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The item has no owner until a list takes it through addItem. The picker and the series list both
// use this layout, so the path is read back from either in the same way.
QListWidgetItem* newEntry(const QString& text, const QString& path)
{
    auto* item = new QListWidgetItem(text);
    item->setData(Qt::UserRole, path);
    item->setToolTip(path);
    return item;
}

} // namespace

bool sameChmFile(const QString& a, const QString& b)
{
    // An empty path matches nothing, not even another empty path.
    if (a.isEmpty() || b.isEmpty())
        return false;
    // The file system decides where it can: one file reached through a
    // symbolic link, a relative spelling or a hard link is still one date
    // of the series, and reading it twice would report a change of zero.
    std::error_code error;
    if (std::filesystem::equivalent(tarvikFsPath(a), tarvikFsPath(b), error) && !error)
        return true;
    // The comparison above reports an error when a file does not exist, and the cleaned text then
    // decides. Letter case counts in this fallback.
    return absoluteClean(a) == absoluteClean(b);
}

// Returns false for each kind of refusal, so a caller can count real additions without knowing why
// a file was turned away.
bool addChmFilesToList(QListWidget* list, const QString& path, const QString& label)
{
    if (!list || path.trimmed().isEmpty())
        return false;
    const QString absolute = absoluteClean(path);
    // A folder fails this test as well as a missing file. A link to a file passes, because
    // QFileInfo follows it.
    if (!QFileInfo(absolute).isFile())
        return false;
    for (int i = 0; i < list->count(); ++i)
        if (sameChmFile(list->item(i)->data(Qt::UserRole).toString(), absolute))
            return false;
    list->addItem(newEntry(label.isEmpty() ? QFileInfo(absolute).fileName() : label, absolute));
    return true;
}

void tarvikMoveListRow(QListWidget* list, int step)
{
    if (!list)
        return;
    const int row = list->currentRow();
    const int target = row + step;
    if (row < 0 || target < 0 || target >= list->count())
        return;
    // takeItem hands the item over without deleting it, and the target index then applies to the
    // shortened list. With A, B, C and row 0 moved by +1, taking A leaves B, C and inserting at 1
    // gives B, A, C.
    QListWidgetItem* item = list->takeItem(row);
    list->insertItem(target, item);
    // Taking the item out made another row current. Restoring it lets repeated clicks keep moving
    // the same entry.
    list->setCurrentItem(item);
    item->setSelected(true);
}

std::vector<ChmLayerChoice> chmLayerChoices(const std::vector<RasterLayerRecord>& rasters)
{
    std::vector<ChmLayerChoice> choices;
    for (const RasterLayerRecord& layer : rasters) {
        if (layer.path.isEmpty())
            continue;
        const QString absolute = absoluteClean(layer.path);
        // A layer keeps its preview after its file is deleted; offering it
        // would hand the tool a date it cannot read.
        if (!QFileInfo(absolute).isFile())
            continue;
        // Either the flag or the role is enough to mark a layer as a CHM. The mark only changes
        // the text; other rasters are offered too.
        const bool chm = layer.isChm || layer.role == QStringLiteral("CHM");
        // The three values go into a single arg call, so a layer name that itself contains "%2" is
        // not substituted again. A CHM layer "Plot 4" stored in p4.tif reads "Plot 4 — p4.tif
        // [CHM]".
        choices.push_back({QStringLiteral("%1 \u2014 %2%3")
                               .arg(layer.name, QFileInfo(absolute).fileName(),
                                    chm ? QStringLiteral("  [CHM]") : QString()),
                           absolute});
    }
    return choices;
}

int chooseChmLayers(QWidget* parent, const QtSceneModel& scene, QListWidget* list)
{
    if (!list)
        return 0;
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Add CHMs from project Layers"));
    dialog.resize(620, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* note = new QLabel(QStringLiteral("Select one or more file-backed raster layers. Their order can be "
                                           "adjusted after they are added."),
                            &dialog);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* layers = new QListWidget(&dialog);
    layers->setObjectName(QStringLiteral("chmLayerList"));
    layers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (const ChmLayerChoice& choice : chmLayerChoices(scene.rasters))
        layers->addItem(newEntry(choice.text, choice.path));
    layout->addWidget(layers, 1);
    toolOkCancelButtons(dialog, layout);
    // exec blocks until the dialog closes. The dialog lives on this stack frame, so its list and
    // selection can still be read afterwards.
    if (dialog.exec() != QDialog::Accepted)
        return 0;
    // Top to bottom, whatever order the rows were clicked in: the scene's
    // layer order is a steadier guess at the dates than the click order, and
    // the note tells the user to check the order afterwards.
    int added = 0;
    for (int i = 0; i < layers->count(); ++i) {
        const QListWidgetItem* item = layers->item(i);
        // Only accepted files are counted: three selected layers of which one is already in the
        // series give 2. The picker's text becomes the label, so the entry keeps showing the layer
        // name.
        if (item->isSelected() && addChmFilesToList(list, item->data(Qt::UserRole).toString(), item->text()))
            ++added;
    }
    return added;
}

// The returned struct only points at the widgets. They are children of row.widget, which belongs
// to the parent, or to the caller when the parent is null.
ChmSeriesRow buildChmSeriesRow(QWidget* parent)
{
    ChmSeriesRow row;
    row.widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(row.widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);

    row.list = new QListWidget(row.widget);
    row.list->setSelectionMode(QAbstractItemView::SingleSelection);
    row.list->setMinimumHeight(125);
    row.list->setToolTip(QStringLiteral(
        "CHM files are processed from top to bottom. Use the arrow buttons to set the chronological order."));
    layout->addWidget(row.list);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    row.addFromLayers = new QPushButton(QStringLiteral("Add from Layers..."), row.widget);
    row.addFiles = new QPushButton(QStringLiteral("Add files..."), row.widget);
    row.remove = new QPushButton(QStringLiteral("Remove"), row.widget);
    row.moveUp = new QPushButton(QStringLiteral("Move up"), row.widget);
    row.moveDown = new QPushButton(QStringLiteral("Move down"), row.widget);
    buttons->addWidget(row.addFromLayers);
    buttons->addWidget(row.addFiles);
    buttons->addWidget(row.remove);
    buttons->addStretch(1);
    buttons->addWidget(row.moveUp);
    buttons->addWidget(row.moveDown);
    layout->addLayout(buttons);

    row.note = new QLabel(QStringLiteral("Add one or more CHM files in chronological order. Files already loaded "
                                         "under Rasters can be selected directly. Every CHM must use the same CRS, "
                                         "extent, resolution, dimensions, and pixel-grid origin."),
                          row.widget);
    row.note->setWordWrap(true);
    layout->addWidget(row.note);
    return row;
}

// The list is the context object of every connection, so they end when it is destroyed. The
// handlers copy the raw dialog and scene pointers, which must stay valid as long as the buttons
// can be clicked; the row struct itself may go.
void wireChmSeriesRow(QWidget* dialog, const QtSceneModel* scene, const ChmSeriesRow& row)
{
    QListWidget* list = row.list;
    if (!list)
        return;
    if (row.addFromLayers)
        QObject::connect(row.addFromLayers, &QPushButton::clicked, list, [dialog, scene, list] {
            if (scene)
                chooseChmLayers(dialog, *scene, list);
        });
    if (row.addFiles)
        QObject::connect(row.addFiles, &QPushButton::clicked, list, [dialog, list] {
            const QStringList chosen = toolFileDialogs().openFiles(
                dialog, QStringLiteral("Add Canopy Height Model files in chronological order"), QString(),
                kGeoTiffFilter);
            for (const QString& path : chosen)
                addChmFilesToList(list, path, QString());
        });
    if (row.remove)
        QObject::connect(row.remove, &QPushButton::clicked, list, [list] {
            const int current = list->currentRow();
            // The current row is -1 when there is none. takeItem gives up ownership, so the item
            // has to be deleted here or it would leak.
            if (current >= 0)
                delete list->takeItem(current);
        });
    if (row.moveUp)
        QObject::connect(row.moveUp, &QPushButton::clicked, list, [list] { tarvikMoveListRow(list, -1); });
    if (row.moveDown)
        QObject::connect(row.moveDown, &QPushButton::clicked, list, [list] { tarvikMoveListRow(list, +1); });
}

} // namespace tarvik
