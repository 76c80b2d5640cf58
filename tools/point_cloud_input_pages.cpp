/*
 * Builds and connects a two-page chooser for point clouds, where a combo box switches between a
 * list of checkable layers and a list of picked files. Items in both lists show the file name and
 * keep the absolute path under Qt::UserRole, which is the value to read back. Build the pages
 * first and pass the returned record to the wiring function, which uses its pointers without
 * testing them. The widgets belong to their Qt parents, so the record is valid only while those
 * live.
 */
#include "tools/point_cloud_input_pages.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tarvik {

// Paths that are empty, missing, not a regular file or of another type are dropped silently, so
// callers can pass a picker's result unfiltered.
void tarvikAddPointCloudPathToList(QListWidget* list, const QString& path)
{
    if (!list || path.isEmpty())
        return;
    const QFileInfo info(path);
    // Only the part after the last dot counts, in lower case: both "A.LAZ" and "tile.copc.laz"
    // pass.
    const QString suffix = info.suffix().toLower();
    if (!info.exists() || !info.isFile() || (suffix != QStringLiteral("las") && suffix != QStringLiteral("laz")))
        return;
    // Linux file names differ by letter case, so only the same path is the same file.
    const QString absolute = info.absoluteFilePath();
    // The comparison uses the absolute path and does not resolve links, so a link and its target
    // are two entries.
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toString() == absolute)
            return;
    // Constructing the item with the list appends it and makes the list its owner.
    auto* item = new QListWidgetItem(info.fileName(), list);
    item->setData(Qt::UserRole, absolute);
    item->setToolTip(QDir::toNativeSeparators(absolute));
}

// Takes the path as given: unlike the file list, it tests neither existence, type nor duplicates.
void tarvikAddPointCloudSourceItem(QListWidget* list, const QString& path, bool checked)
{
    const QFileInfo info(path);
    auto* item = new QListWidgetItem(info.fileName(), list);
    item->setData(Qt::UserRole, info.absoluteFilePath());
    item->setToolTip(QDir::toNativeSeparators(info.absoluteFilePath()));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // Qt draws the check box only once a check state has been set, so the unchecked state is set
    // explicitly too. The item is already in the list, so on a wired list this also triggers the
    // refresh.
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

namespace {

// A page: an optional note, the list taking the height, then a row of buttons.
QVBoxLayout* page(QStackedWidget* pages, const QString& note, int topMargin, QWidget*& widget)
{
    // The new widget is handed back as well as its layout, because the caller needs it as parent
    // for the list and buttons.
    widget = new QWidget(pages);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, topMargin, 0, 0);
    if (!note.isEmpty()) {
        auto* label = new QLabel(note, widget);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    // Pages get their index from the order of these calls, and that index is what the combo box
    // selects.
    pages->addWidget(widget);
    return layout;
}

QPushButton* button(QHBoxLayout* row, QWidget* parent, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    row->addWidget(b);
    return b;
}

} // namespace

// `names` gives the object names in the order combo box, page stack, layer list, file list; a
// missing entry yields an empty name. `items` must follow the page order, with layers first and
// files second. Both the combo box and the stack start at index 0, before signals are connected.
PointCloudInputPages tarvikBuildPointCloudInputPages(QVBoxLayout* layout, QWidget* parent, const QStringList& items,
                                                     const QStringList& names, const QString& layerNote,
                                                     const QString& fileNote, int pageTopMargin)
{
    PointCloudInputPages p;
    auto* form = new QFormLayout;
    p.source = new QComboBox(parent);
    p.source->setObjectName(names.value(0));
    p.source->addItems(items);
    form->addRow(QStringLiteral("Input source"), p.source);
    layout->addLayout(form);
    p.pages = new QStackedWidget(parent);
    p.pages->setObjectName(names.value(1));
    layout->addWidget(p.pages, 1);

    QWidget* layerPage = nullptr;
    QVBoxLayout* layerLayout = page(p.pages, layerNote, pageTopMargin, layerPage);
    p.layerList = new QListWidget(layerPage);
    p.layerList->setObjectName(names.value(2));
    // Layers are chosen by their check boxes, so row selection is off to avoid a second,
    // meaningless highlight.
    p.layerList->setSelectionMode(QAbstractItemView::NoSelection);
    layerLayout->addWidget(p.layerList, 1);
    auto* layerButtons = new QHBoxLayout;
    p.selectAll = button(layerButtons, layerPage, QStringLiteral("Select all"));
    p.selectNone = button(layerButtons, layerPage, QStringLiteral("Select none"));
    layerButtons->addStretch(1);
    layerLayout->addLayout(layerButtons);

    QWidget* filePage = nullptr;
    QVBoxLayout* fileLayout = page(p.pages, fileNote, pageTopMargin, filePage);
    p.fileList = new QListWidget(filePage);
    p.fileList->setObjectName(names.value(3));
    // Here the selection matters: it decides which rows "Remove selected" takes out, and several
    // can be marked at once.
    p.fileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fileLayout->addWidget(p.fileList, 1);
    auto* fileButtons = new QHBoxLayout;
    p.addFiles = button(fileButtons, filePage, QStringLiteral("Add files..."));
    p.removeSelected = button(fileButtons, filePage, QStringLiteral("Remove selected"));
    p.clear = button(fileButtons, filePage, QStringLiteral("Clear"));
    fileButtons->addStretch(1);
    fileLayout->addLayout(fileButtons);
    return p;
}

// The handlers keep their own copies of `refresh` and the strings, so the arguments may be
// temporaries. With the dialog as context, the connections end when it is destroyed; whatever
// `refresh` captures must live that long.
void tarvikWirePointCloudInputPages(const PointCloudInputPages& pages, QDialog* dialog, const QString& addCaption,
                                    const QString& addFilter, const std::function<void()>& refresh)
{
    QStackedWidget* stack = pages.pages;
    QListWidget* layerList = pages.layerList;
    QListWidget* fileList = pages.fileList;
    QObject::connect(pages.source, &QComboBox::currentIndexChanged, dialog, [stack, refresh](int index) {
        // The page changes first, so `refresh` already sees the new one.
        stack->setCurrentIndex(index);
        refresh();
    });
    QObject::connect(layerList, &QListWidget::itemChanged, dialog, [refresh] { refresh(); });
    const auto checkAll = [layerList, refresh](Qt::CheckState state) {
        // Each state that really changes also fires itemChanged and so calls `refresh`: checking 3
        // unchecked rows gives 4 calls, the last one with the list complete. `refresh` must
        // therefore cope with a half-changed list. Rows without item flags are skipped, since
        // setting a state would give them a check box.
        for (int i = 0; i < layerList->count(); ++i)
            if (layerList->item(i)->flags() != Qt::NoItemFlags)
                layerList->item(i)->setCheckState(state);
        refresh();
    };
    QObject::connect(pages.selectAll, &QPushButton::clicked, dialog, [checkAll] { checkAll(Qt::Checked); });
    QObject::connect(pages.selectNone, &QPushButton::clicked, dialog, [checkAll] { checkAll(Qt::Unchecked); });
    QObject::connect(pages.addFiles, &QPushButton::clicked, dialog, [dialog, fileList, addCaption, addFilter, refresh] {
        // A cancelled picker returns an empty list, so nothing is added and only the refresh runs.
        for (const QString& path : QFileDialog::getOpenFileNames(dialog, addCaption, QString(), addFilter))
            tarvikAddPointCloudPathToList(fileList, path);
        refresh();
    });
    QObject::connect(pages.removeSelected, &QPushButton::clicked, dialog, [fileList, refresh] {
        // Deleting an item also removes it from its list. `selectedItems` returns a separate list
        // of pointers, so the deletions do not disturb the iteration.
        qDeleteAll(fileList->selectedItems());
        refresh();
    });
    QObject::connect(pages.clear, &QPushButton::clicked, dialog, [fileList, refresh] {
        // The file list has no itemChanged connection, so changes to it reach `refresh` only
        // through the explicit calls in these button handlers.
        fileList->clear();
        refresh();
    });
}

} // namespace tarvik
