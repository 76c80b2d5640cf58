// The lists of the 3DEP download dialog: the project choice, the table of
// found datasets and files with its summary, and the table of plan tiles.

#include "download_ui/usgs3dep_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>

#include "download/usgs3dep_dialog_texts.h"
#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_web.h"
#include "download_ui/detail/usgs3dep_dialog_support.h"
#include "download_ui/usgs3dep_map_view.h"
#include "window/main_window.h"

namespace tarvik {

// Refills the project choice from the entries held by the window. The call at the end leads to
// fillDatasetTable and from there to updateSummary, so one call here brings the choice, the table,
// the map marks and the summary text into step with window.usgs3depEntries.
void Usgs3depDialog::fillProjectChoice()
{
    {
        // clear() and addItem() move the current index of the combo box and would emit change
        // signals while the list is half built. The blocker ends with the inner scope, and the
        // table is then filled once. The earlier choice is not restored: Qt makes the first item
        // added to an emptied combo box the current one.
        const QSignalBlocker blocker(project);
        project->clear();
        for (const auto& [label, filter] : usgs3depProjectChoiceItems(window.usgs3depEntries))
            project->addItem(label, filter);
    }
    fillDatasetTable();
}

// Rebuilds the table from nothing for the chosen project. The filter affects the rows alone:
// updateSummary goes through the whole entry list, so a ticked entry hidden by the filter still
// counts there and on the map.
void Usgs3depDialog::fillDatasetTable()
{
    // The filter is the item's data, not its visible label. An empty filter lets the entries of
    // all projects through.
    const QString filter = project->currentData().toString();
    {
        // Setting items and check states emits change signals just as a click does. They are held
        // back until the rows are complete.
        const QSignalBlocker blocker(datasetTable);
        datasetTable->setRowCount(0);
        const auto& entries = window.usgs3depEntries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Usgs3depTile& entry = entries[i];
            if (!filter.isEmpty() && filter != entry.project)
                continue;
            const int row = datasetTable->rowCount();
            datasetTable->insertRow(row);
            auto* name = new QTableWidgetItem(entry.cloud ? entry.title : usgs3depFileNameFromUrl(entry.url));
            name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            name->setCheckState(entry.selected ? Qt::Checked : Qt::Unchecked);
            // With a filter, row and entry numbers drift apart: if entries 0 and 1 are skipped,
            // entry 2 lands in row 0. The stored index leads from the row back to its entry, and
            // holds until the entry list itself is replaced.
            name->setData(Qt::UserRole, static_cast<qlonglong>(i));
            name->setToolTip(entry.title + QLatin1Char('\n') + entry.url);
            // The table owns an item from here on, and the next refill deletes it through
            // setRowCount(0), so no item pointer may be kept across a call of this method.
            datasetTable->setItem(row, 0, name);
            datasetTable->setItem(row, 1, new QTableWidgetItem(entry.project));
            datasetTable->setItem(row, 2, new QTableWidgetItem(entry.publicationDate));
            // Bytes are divided by one million, not by 1024 squared: 52,000,000 bytes give 52.
            auto* size = new QTableWidgetItem(detail::fixed(static_cast<double>(entry.sizeBytes) / 1e6, 1));
            size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (entry.cloud)
                size->setToolTip(
                    (entry.roughEstimate
                         ? QStringLiteral("About %1 million points in the area at this density, estimated from the "
                                          "dataset's total count (a large area)")
                         : QStringLiteral("About %1 million points in the area at this density (estimate from the "
                                          "octree)"))
                        .arg(detail::fixed(static_cast<double>(entry.pointsInArea) / 1e6, 2)));
            datasetTable->setItem(row, 3, size);
        }
    }
    updateSummary();
}

// Carries ticks and download states from the entries to the map and the summary without touching
// the table rows. Cloud datasets reach the map by title, file entries as boxes of their own.
void Usgs3depDialog::updateSummary()
{
    const auto& entries = window.usgs3depEntries;
    QList<QString> highlighted, ticked;
    std::vector<Usgs3depMapView::FileTileMark> marks;
    // indexMap runs parallel to marks and leads from a mark's position to its entry. For a cloud
    // dataset followed by two files it holds 1 and 2. Both lists must grow together, or a mark
    // would point to the wrong entry.
    indexMap.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Usgs3depTile& entry = entries[i];
        if (entry.cloud) {
            highlighted << entry.title;
            if (entry.selected)
                ticked << entry.title;
            continue;
        }
        Usgs3depMapView::FileTileMark mark;
        // The rectangle starts at the south edge and grows northward, so top() of this QRectF is
        // the southern latitude.
        mark.bounds = QRectF(entry.west, entry.south, entry.east - entry.west, entry.north - entry.south);
        mark.ticked = entry.selected;
        mark.state = entry.downloadState;
        mark.progress = entry.progress;
        marks.push_back(mark);
        indexMap.push_back(static_cast<qint64>(i));
    }
    map->highlightedNames = highlighted;
    map->update();
    map->tickedNames = ticked;
    map->update();
    map->setFileTiles(marks);
    summary->setText(usgs3depSelectionSummary(entries, freeBytes()));
}

// Builds the table and the map shapes anew from the plan, in plan order. A tile thus has the same
// index in plan.tiles, in the table and in map->planTiles, which updateTileRow depends on.
void Usgs3depDialog::fillTileTable()
{
    const Usgs3depPlan& plan = window.usgs3depPlan;
    tileTableUpdating = true;
    tileTable->setRowCount(static_cast<int>(plan.tiles.size()));
    bool anyTicked = false;
    for (std::size_t r = 0; r < plan.tiles.size(); ++r) {
        const Usgs3depPlanTile& tile = plan.tiles[r];
        anyTicked = anyTicked || tile.selected;
        auto* name = new QTableWidgetItem(tile.name);
        name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        name->setCheckState(tile.selected ? Qt::Checked : Qt::Unchecked);
        name->setToolTip(QStringLiteral("Core %1, %2 to %3, %4\n%5")
                             .arg(detail::fixed(tile.minX, 0), detail::fixed(tile.minY, 0), detail::fixed(tile.maxX, 0), detail::fixed(tile.maxY, 0),
                                  QDir::toNativeSeparators(tile.file)));
        tileTable->setItem(static_cast<int>(r), 0, name);
        // The empty items must exist before updateTileRow runs: it tests for the item in column 0
        // alone and then writes through the pointers of columns 1 and 2.
        tileTable->setItem(static_cast<int>(r), 1, new QTableWidgetItem);
        tileTable->setItem(static_cast<int>(r), 2, new QTableWidgetItem);
        tileTableUpdating = false;
        updateTileRow(r);
        tileTableUpdating = true;
    }
    tileTableUpdating = false;
    std::vector<Usgs3depMapView::PlanTileShape> shapes;
    shapes.reserve(plan.tiles.size());
    for (const Usgs3depPlanTile& tile : plan.tiles) {
        Usgs3depMapView::PlanTileShape shape;
        for (const QPointF& corner : tile.outline)
            shape.polygon << corner;
        shape.status = tile.status;
        shape.progress = tile.progress;
        shape.selected = tile.selected;
        shapes.push_back(shape);
    }
    map->setPlanTiles(shapes);
    window.removeUsgs3depTileLayer();
    updatePlanSummary();
    // Once a tile is ticked, the unticked rows are hidden; with no tick, all rows stay visible.
    // The flag is set for shown rows too, because a row may still be hidden from an earlier fill.
    for (std::size_t r = 0; r < plan.tiles.size(); ++r)
        tileTable->setRowHidden(static_cast<int>(r), anyTicked && !plan.tiles[r].selected);
}

// Brings one tile's row, map shape and layer up to date after a tick or a report from a running
// download. An index beyond the plan is ignored.
void Usgs3depDialog::updateTileRow(std::size_t index)
{
    const Usgs3depPlan& plan = window.usgs3depPlan;
    if (index >= plan.tiles.size())
        return;
    const Usgs3depPlanTile& tile = plan.tiles[index];
    const int row = static_cast<int>(index);
    if (row < tileTable->rowCount() && tileTable->item(row, 0)) {
        // The flag is put back to its former value rather than cleared, so a caller that had
        // already raised it finds it still raised.
        const bool was = tileTableUpdating;
        tileTableUpdating = true;
        tileTable->item(row, 0)->setCheckState(tile.selected ? Qt::Checked : Qt::Unchecked);
        QTableWidgetItem* points = tileTable->item(row, 1);
        // A negative count means that no points have been written yet, and the estimate is shown
        // instead. With points at -1 and an estimate of 18,400,000 the cell gets 18.4 million; a
        // count of 0 is a real result and is shown as zero.
        points->setText(detail::fixed((tile.points >= 0 ? static_cast<double>(tile.points) : tile.estimatedPoints) / 1e6, 2));
        points->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        points->setToolTip(tile.points >= 0 ? QStringLiteral("Points written") : QStringLiteral("Estimate from the octree"));
        QTableWidgetItem* state = tileTable->item(row, 2);
        state->setText(usgs3depStatusText(tile));
        state->setBackground(usgs3depStatusColor(tile.status, tile.selected, 70));
        tileTableUpdating = was;
    }
    // The map can hold fewer shapes than the plan has tiles, since fillTileTable calls this method
    // before it hands over the new shapes.
    if (index < map->planTiles.size()) {
        map->planTiles[index].status = tile.status;
        map->planTiles[index].progress = tile.progress;
        map->planTiles[index].selected = tile.selected;
        map->update();
    }
    window.showUsgs3depTileLayer(index);
}

void Usgs3depDialog::updatePlanSummary()
{
    planLabel->setText(usgs3depPlanSummary(window.usgs3depPlan, tiled->isChecked()));
}

// Lays the tiles out again for the present tile size, buffer and folder, keeping the sources
// already in the plan. It does nothing while layoutBusy is set, because the tiles may then be in
// use by a run.
void Usgs3depDialog::relayTiles()
{
    if (layoutBusy)
        return;
    if (buffer->value() != map->tileBuffer) {
        map->tileBuffer = buffer->value();
        map->update();
    }
    if (!window.usgs3depPlan.sources.empty()) {
        // A negative result means the grid was refused. Clearing the tiles keeps an outdated grid
        // off the table and the map, while the sources stay, so a larger tile size can be tried
        // without preparing the plan again.
        if (window.usgs3depLayoutPlanTiles(tileSize->value(), buffer->value(), folder->text()) < 0) {
            window.usgs3depPlan.tiles.clear();
            status->setText(QStringLiteral("This tile size gives too many tiles over the area (more than 60,000): make "
                                           "the tiles larger, or the area smaller."));
        }
    }
    fillTileTable();
}

// The plan is changed first, because updateTileRow and updatePlanSummary both read the tick back
// from it.
void Usgs3depDialog::setPlanTileSelected(std::size_t index, bool ticked)
{
    if (index >= window.usgs3depPlan.tiles.size())
        return;
    window.usgs3depPlan.tiles[index].selected = ticked;
    updateTileRow(index);
    updatePlanSummary();
}

} // namespace tarvik
