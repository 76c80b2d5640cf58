// Finding data and the download plan of the 3DEP dialog: the searches of the
// two sources for the area, the tile plan laid out again when its inputs
// change, and the datasets, drawings and coverage of the map.

#include "download_ui/usgs3dep_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <algorithm>

#include "download/usgs3dep_dialog_texts.h"
#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_web.h"
#include "download_ui/detail/usgs3dep_dialog_support.h"
#include "download_ui/usgs3dep_map_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Whether the plan was made for the same datasets, area, density and choice.
bool samePolygons(const std::vector<std::vector<QPointF>>& a, const std::vector<std::vector<QPointF>>& b)
{
    // Compares exactly, corner by corner and in order. The same outline started at another corner
    // counts as different, which at worst has the plan prepared again.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size())
            return false;
        for (std::size_t j = 0; j < a[i].size(); ++j)
            if (a[i][j].x() != b[i][j].x() || a[i][j].y() != b[i][j].y())
                return false;
    }
    return true;
}

} // namespace

// Runs one search from the box to the filled lists: check the box, query the chosen source, show
// the result on the map, drop the old plan, tick what was found and, for cloud datasets, lay out a
// new plan.
void Usgs3depDialog::findData()
{
    const std::array<double, 4> b = box();
    // The box is ordered west, south, east, north. Equal edges are refused as well: west and east
    // both at -105 enclose nothing.
    if (!(b[2] > b[0] && b[3] > b[1])) {
        status->setText(QStringLiteral("The box is empty: West must be less than East and South less than North."));
        return;
    }
    largeArea->hide();
    search->setEnabled(false);
    status->setText(QStringLiteral("Asking the USGS service for the tiles of the area..."));
    // A range of 0 to 0 turns the bar into Qt's busy indicator, as the length of the search is
    // unknown. processOnce lets the dialog show this and the status text before the query starts.
    progress->setRange(0, 0);
    detail::processOnce();
    QString error;
    bool ok = false;
    if (source->currentIndex() == 1) {
        ok = window.queryUsgsTnmProducts(b, &error);
    } else {
        // Area and spacing are kept in the window because refreshPlan later compares the plan with
        // them, and a file download of cloud datasets uses them too. Changing the density box
        // alone therefore alters neither until the next search.
        window.usgs3depAreaBox = b;
        window.usgs3depSpacing = usgs3depSpacingForDensity(density->currentIndex());
        status->setText(QStringLiteral("Looking up the 3DEP datasets on AWS and their points in the area..."));
        detail::processOnce();
        ok = window.searchUsgsEptDatasets(b, window.usgs3depSpacing, recent->isChecked(), &error);
    }
    search->setEnabled(true);
    progress->setRange(0, 1000);
    progress->setValue(0);
    detail::processOnce();
    if (window.usgs3depRefreshHook)
        window.usgs3depRefreshHook();
    auto& entries = window.usgs3depEntries;
    QList<QString> highlighted;
    for (const Usgs3depTile& entry : entries)
        if (entry.cloud)
            highlighted << entry.title;
    map->highlightedNames = highlighted;
    map->update();
    // A search started from the map leaves the view where the user has it. The mark holds for one
    // search and is cleared right after.
    if (!fromMap)
        map->zoomToLonLatBox(b, 1.0);
    fromMap = false;
    // An empty plan has no sources, so refreshPlan cannot take it for a current one and has to
    // prepare it afresh for the new results.
    window.usgs3depPlan = Usgs3depPlan{};
    // The first entry decides for the whole list whether it is treated as cloud datasets or as
    // files. An empty list takes the files branch, which also words the failed search.
    const bool cloudList = !entries.empty() && entries.front().cloud;
    if (ok && cloudList) {
        const bool tiles = usgs3depNeedsTiles(entries);
        for (Usgs3depTile& entry : entries)
            entry.selected = true;
        if (window.usgs3depRefreshHook)
            window.usgs3depRefreshHook();
        // setChecked emits a signal only when the state really changes. If the box is already
        // ticked, or tiles are not needed, nothing would be emitted, so refreshPlan is called
        // directly.
        if (tiles && !tiled->isChecked())
            tiled->setChecked(true);
        else
            refreshPlan();
        // Written after the plan is made, since refreshPlan puts its own text into the status
        // line.
        status->setText(usgs3depCloudFoundText(entries, tiles));
        // Adds up the points of all cloud datasets as a measure for the warning: 30 million and 45
        // million points give 75 million. An empty warning leaves the label hidden, as it was at
        // the start of the search.
        double sum = 0.0;
        for (const Usgs3depTile& entry : entries)
            if (entry.cloud)
                sum += static_cast<double>(entry.pointsInArea);
        const QString warning = usgs3depLargeAreaText(b, sum, freeBytes());
        if (!warning.isEmpty()) {
            largeArea->setText(warning);
            largeArea->show();
        }
    } else {
        for (Usgs3depTile& entry : entries)
            entry.selected = true;
        if (window.usgs3depRefreshHook)
            window.usgs3depRefreshHook();
        status->setText(usgs3depFilesFoundText(entries, ok, error));
    }
    window.appendLog(usgs3depSearchLogLine(entries, b, error));
}

// Brings the plan into line with the ticked cloud datasets. It ends in one of three ways: an empty
// plan when tiling is off or nothing is ticked, a new layout when the sources are still right, or
// a full preparation otherwise. All three finish through relayTiles, which redraws table and map.
void Usgs3depDialog::refreshPlan()
{
    if (layoutBusy)
        return;
    tileSize->setEnabled(tiled->isEnabled());
    suggest->setEnabled(tiled->isEnabled());
    buffer->setEnabled(tiled->isEnabled());
    tileTable->setVisible(tiled->isChecked());
    std::vector<Usgs3depTile> collected;
    QList<QString> titles;
    for (const Usgs3depTile& entry : window.usgs3depEntries)
        if (entry.cloud && entry.selected) {
            collected.push_back(entry);
            titles << entry.title;
        }
    Usgs3depPlan& plan = window.usgs3depPlan;
    if (!tiled->isChecked() || collected.empty()) {
        plan = Usgs3depPlan{};
        relayTiles();
        return;
    }
    // Both title lists are sorted so that the order of the datasets does not matter: A, B against
    // B, A is no change.
    QList<QString> planned = window.usgs3depTileNames();
    std::sort(planned.begin(), planned.end());
    std::sort(titles.begin(), titles.end());
    // The plan is reused only if datasets, area box, spacing, polygons and the most-recent choice
    // all match. A new input to prepareUsgs3depPlan needs a test here too, or a stale plan would
    // be kept.
    const bool current = !plan.sources.empty() && planned == titles && plan.area == window.usgs3depAreaBox &&
                         plan.spacing == window.usgs3depSpacing &&
                         samePolygons(plan.areaPolygons, window.usgs3depAreaPolygons) &&
                         plan.mostRecentOnly == recent->isChecked();
    if (current) {
        relayTiles();
        return;
    }
    // Events are handled during the preparation, so a click or a changed value could lead back
    // here or into relayTiles. Both return at once while the flag is up. It must be down again
    // before the relayTiles calls below, or they would do nothing.
    layoutBusy = true;
    status->setText(QStringLiteral("Laying out the tiles of %1 dataset(s) over the area...").arg(collected.size()));
    progress->setRange(0, 0);
    detail::processOnce();
    QString error;
    const bool ok = window.prepareUsgs3depPlan(collected, window.usgs3depAreaBox, window.usgs3depSpacing,
                                               recent->isChecked(), &error, [this](const QString& text) {
                                                   planLabel->setText(text);
                                                   detail::processOnce();
                                               });
    layoutBusy = false;
    progress->setRange(0, 1000);
    progress->setValue(0);
    detail::processOnce();
    if (ok) {
        // The suggestion is entered only if the user has not chosen a size. Signals are blocked
        // because the layout follows just below and the change should not start another.
        if (!tileSizeChosen) {
            const QSignalBlocker blocker(tileSize);
            tileSize->setValue(static_cast<int>(usgs3depSuggestedTileSize(plan)));
        }
        const QString name = plan.sources.size() == 1 ? plan.sources.front().tile.title
                                                      : QStringLiteral("%1 datasets").arg(plan.sources.size());
        // relayTiles comes first because it ends in updatePlanSummary, which writes to the same
        // label and would replace the message set next. The failure branch keeps this order as
        // well.
        relayTiles();
        planLabel->setText(
            QStringLiteral("%1: about %2 million points in the area%3. The suggested tile size, %4 m, gives about 25 "
                           "million points a tile.")
                .arg(name, detail::fixed(plan.estimatedPoints / 1e6, 1),
                     plan.roughEstimate ? QStringLiteral(" (estimated from the datasets' totals; each tile reads its "
                                                         "own part of the octree as it downloads)")
                                        : QString(),
                     QString::number(tileSize->value())));
    } else {
        plan = Usgs3depPlan{};
        relayTiles();
        planLabel->setText(QStringLiteral("The tiles could not be laid out: ") + error);
    }
}

// Toggles at most one dataset per click, although several can overlap at the clicked place.
void Usgs3depDialog::datasetsClicked(const QList<QString>& names)
{
    if (names.isEmpty()) {
        status->setText(QStringLiteral("No 3DEP dataset here."));
        return;
    }
    // Goes from the last name to the first and takes the first that is in the list of results. For
    // names A, B, C where only A and B were found, C is passed over and B is toggled.
    for (qsizetype i = names.size(); i-- > 0;) {
        for (Usgs3depTile& entry : window.usgs3depEntries) {
            if (!entry.cloud || entry.title != names[i])
                continue;
            entry.selected = !entry.selected;
            // Title and tick are copied before the calls below, as refreshPlan can handle events
            // on its way. The message then reports what this click did.
            const QString title = entry.title;
            const bool ticked = entry.selected;
            fillDatasetTable();
            if (tiled->isChecked())
                refreshPlan();
            status->setText(QStringLiteral("%1 %2 for the download.")
                                .arg(title, ticked ? QStringLiteral("ticked") : QStringLiteral("unticked")));
            return;
        }
    }
    // Reached when none of the clicked names belongs to a cloud entry of the last search; the text
    // tells the user how to get them listed.
    status->setText(QStringLiteral("%1 3DEP dataset(s) here: %2. To download from them, set the area over them "
                                   "(Rectangle or Polygon on the map) and click Find data.")
                        .arg(names.size())
                        .arg(names.join(QStringLiteral(", "))));
}

// Makes the drawn polygon the search area. The box fields get its bounds, while the corners
// themselves are kept in the window for the cropping and for the comparison in refreshPlan. No
// search starts here.
void Usgs3depDialog::polygonDrawn(const std::vector<QPointF>& corners)
{
    // The start values lie beyond any coordinate, so the first corner replaces all four. Corners
    // (-105, 40), (-104, 39.5) and (-104.5, 41) give west -105, south 39.5, east -104, north 41.
    std::array<double, 4> b{1e300, 1e300, -1e300, -1e300};
    for (const QPointF& p : corners)
        b = {std::min(b[0], p.x()), std::min(b[1], p.y()), std::max(b[2], p.x()), std::max(b[3], p.y())};
    setBox(b);
    window.usgs3depAreaPolygons = {corners};
    window.usgs3depAreaName = QStringLiteral("the polygon drawn on the 3DEP map");
    areaNote->setText(QStringLiteral("Area: the polygon drawn on the 3DEP map (%1 corners); the AWS download is cropped "
                                     "to it. Click the polygon or press Find data to list the tiles inside it.")
                          .arg(corners.size()));
    highlightSearch();
}

// Draws the coverage in the main map view around the box of the dialog or, if that is empty, over
// the part of the map now visible, converted to longitude and latitude.
void Usgs3depDialog::showCoverage()
{
    std::array<double, 4> b = box();
    if (b[2] > b[0] && b[3] > b[1]) {
        const double w = b[2] - b[0];
        const double h = b[3] - b[1];
        // One box width and height is added on each side, which makes the area three times as wide
        // and high. A box from -105 to -104 and 39 to 40 becomes -106 to -103 and 38 to 41.
        b = {b[0] - w, b[1] - h, b[2] + w, b[3] + h};
    } else if (window.mapCanvas) {
        const std::array<double, 4> e = window.mapCanvas->visibleMapExtent();
        std::array<double, 4> lonLat{};
        if (window.usgs3depAreaToLonLat(e[0], e[1], e[2], e[3], lonLat, nullptr))
            b = lonLat;
    }
    status->setText(QStringLiteral("Drawing the 3DEP coverage..."));
    detail::processOnce();
    QString message;
    window.showUsgs3depCoverageLayer(b, &message);
    status->setText(message);
    window.showMapView(false);
}

void Usgs3depDialog::clearMapDrawing()
{
    window.usgs3depAreaPolygons.clear();
    window.usgs3depAreaName.clear();
    setBox({0.0, 0.0, 0.0, 0.0});
    map->hasArea = false;
    map->setFileTiles({});
    map->setPlanTiles({});
    map->tickedNames.clear();
    map->update();
    areaNote->setText(QStringLiteral("Everything drawn on the map was cleared: the area, the tile grid and the "
                                     "highlighted datasets. Draw or search an area again, or type the box."));
    window.appendLog(
        QStringLiteral("USGS 3DEP: the area, the tile grid and the highlighted datasets were cleared from the coverage map."));
}

} // namespace tarvik
