// The widgets of the 3DEP download dialog and what each of them does: the
// area box, the source and density choices, the lists, the tile row, the
// output and the buttons, and the ticks of the two tables.

#include "download_ui/usgs3dep_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "download/usgs3dep_plan.h"
#include "download_ui/detail/usgs3dep_dialog_support.h"
#include "download_ui/usgs3dep_map_view.h"
#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// A missing or blank setting falls back to the default host. The result is used in the tooltip of
// the source list and directs no request here.
QString fileServerHost()
{
    const QString value = QSettings().value(QStringLiteral("usgs3dep/fileServerHost")).toString().trimmed();
    return value.isEmpty() ? QStringLiteral("rockyweb.usgs.gov") : value;
}

// Six decimals resolve about 0.11 m of latitude (0.000001 degree times some 111 km). The decimals
// are set first because a spin box rounds its range and value to them. The box has no parent until
// a layout of the dialog takes it.
QDoubleSpinBox* degreeBox(const char* name, double limit)
{
    auto* box = new QDoubleSpinBox;
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(6);
    box->setRange(-limit, limit);
    box->setValue(0.0);
    return box;
}

// The tile row's boxes keep their Return: it commits the typed value (and so
// lays the tiles out again) and must not also press Find data, the dialog's
// default button, which would start a new search.
class CommitOnReturnSpinBox : public QSpinBox {
protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // The base class goes first: it commits the typed value but leaves the Return event
        // ignored, which would let it travel on to the dialog. Accepting it afterwards stops it
        // here.
        QSpinBox::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            event->accept();
    }
};

// Wrapping lets a long note grow downwards instead of forcing the dialog wider.
QLabel* wrappedLabel(const char* name)
{
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
}

} // namespace

// Builds the rows from top to bottom and connects nothing. Widgets are made without a parent and
// become children of the dialog when their row joins mainLayout; connectHandlers depends on that,
// since it looks for some buttons among the children.
void Usgs3depDialog::buildWidgets()
{
    mainLayout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral(
        "Finds the airborne LiDAR point clouds of the USGS 3D Elevation Program (3DEP) for an area of the United States "
        "and downloads them into this project as layers. From the cloud-optimized copy on AWS only the points of the "
        "area are downloaded, cropped to it (or to the polygons of a vector) and reprojected; the original USGS tiles "
        "are whole files of 100-300 MB. The map shows where 3DEP data exist, coloured by year."));
    intro->setWordWrap(true);
    mainLayout->addWidget(intro);
    map = new Usgs3depMapView;
    // Equals the starting 60 % of the Tile fill box. That box's handler is not connected yet when
    // it gets its value, so the map has to be told here; change the two together.
    map->setTileOpacity(0.6);
    // Spare height is shared 3 to 2 between the map and the row of lists further down.
    mainLayout->addWidget(map, 3);

    auto* areaGroup = new QGroupBox(QStringLiteral("Area (longitude/latitude, WGS84)"));
    auto* areaLayout = new QVBoxLayout(areaGroup);
    auto* boxRow = new QHBoxLayout;
    west = degreeBox("Usgs3depWest", 180.0);
    south = degreeBox("Usgs3depSouth", 90.0);
    east = degreeBox("Usgs3depEast", 180.0);
    north = degreeBox("Usgs3depNorth", 90.0);
    const std::pair<const char*, QDoubleSpinBox*> boxes[] = {{"West", west}, {"South", south}, {"East", east}, {"North", north}};
    for (const auto& [label, box] : boxes) {
        boxRow->addWidget(new QLabel(QString::fromLatin1(label)));
        boxRow->addWidget(box, 1);
    }
    areaLayout->addLayout(boxRow);
    auto* fillRow = new QHBoxLayout;
    const auto button = [](const QString& text, const char* name) {
        auto* b = new QPushButton(text);
        // A null name marks the buttons that get no object name; those are recognised by their
        // "usgs3depRole" property instead.
        if (name)
            b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    fillRow->addWidget(new QLabel(QStringLiteral("Fill from:")));
    fromData = button(QStringLiteral("Data extent"), "Usgs3depFromData");
    fromView = button(QStringLiteral("2D map view"), "Usgs3depFromView");
    fromDraw = button(QStringLiteral("Draw on 2D map"), "Usgs3depFromDraw");
    fromLayer = button(QStringLiteral("Vector or layer..."), "Usgs3depFromLayer");
    fromLayer->setToolTip(QStringLiteral("A shapefile or other vector file, or a loaded layer. With polygons, the AWS "
                                         "download is cropped to the polygons themselves."));
    coverage = button(QStringLiteral("Show coverage"), "Usgs3depCoverage");
    coverage->setToolTip(QStringLiteral("Draws the outlines of the 3DEP datasets around the area on the 2D map, "
                                        "coloured by year, like a coverage map. Their names, years and sizes are in the "
                                        "layer's attribute table."));
    search = button(QStringLiteral("Find data"), "Usgs3depSearch");
    for (QPushButton* b : {fromData, fromView, fromDraw, fromLayer})
        fillRow->addWidget(b);
    fillRow->addStretch();
    fillRow->addWidget(coverage);
    fillRow->addWidget(search);
    areaLayout->addLayout(fillRow);
    areaNote = wrappedLabel("Usgs3depAreaNote");
    areaLayout->addWidget(areaNote);
    largeArea = wrappedLabel("Usgs3depLargeArea");
    largeArea->setStyleSheet(QStringLiteral("color:#e8892b;font-weight:bold;"));
    largeArea->hide();
    areaLayout->addWidget(largeArea);
    mainLayout->addWidget(areaGroup);

    auto* sourceRow = new QHBoxLayout;
    sourceRow->addWidget(new QLabel(QStringLiteral("Source")));
    source = new QComboBox;
    source->setObjectName(QStringLiteral("Usgs3depSource"));
    // The order is fixed: connectHandlers takes index 0 for the AWS source and enables tiling,
    // density and Most recent only for it alone.
    source->addItems({QStringLiteral("Cloud-optimized 3DEP on AWS - only the area, cropped"),
                      QStringLiteral("Original USGS tiles - whole files")});
    source->setToolTip(QStringLiteral("AWS: the 3DEP point clouds of the usgs-lidar-public bucket; only the points "
                                      "inside the area are downloaded, at the density chosen, reprojected to the "
                                      "project CRS.\nOriginal tiles: the LAZ files as the USGS publishes them (often "
                                      "100-300 MB each), from ") +
                       fileServerHost() + QStringLiteral("."));
    sourceRow->addWidget(source, 1);
    sourceRow->addWidget(new QLabel(QStringLiteral("Density")));
    density = new QComboBox;
    density->setObjectName(QStringLiteral("Usgs3depDensity"));
    density->addItems({QStringLiteral("All points"), QStringLiteral("About 8 points/m2"),
                       QStringLiteral("About 2 points/m2")});
    density->setToolTip(
        QStringLiteral("A lower density downloads much less and is enough for a first look or a terrain model."));
    sourceRow->addWidget(density);
    recent = new QCheckBox(QStringLiteral("Most recent only"));
    recent->setObjectName(QStringLiteral("Usgs3depRecent"));
    recent->setChecked(true);
    recent->setToolTip(QStringLiteral(
        "Where several acquisitions overlap, the newest wins, place by place: an older one is not listed where newer "
        "ones cover all of its part of the area,\nand in a tiled download the newest one's points are kept where they "
        "overlap (the older data fill the gaps)."));
    sourceRow->addWidget(recent);
    mainLayout->addLayout(sourceRow);

    auto* tileRow = new QHBoxLayout;
    tiled = new QCheckBox(QStringLiteral("Download as tiles"));
    tiled->setObjectName(QStringLiteral("Usgs3depTiled"));
    tiled->setToolTip(QStringLiteral(
        "For large areas: the area is cut into square tiles of the output CRS, each downloaded and written as its own "
        "LAZ file, ready for Catalog with \"Use the source files as tiles\". Ticked by Find data when the area holds "
        "more than 50 million points. A cancelled download keeps the finished tiles, and the next one fetches only the "
        "missing tiles."));
    tileRow->addWidget(tiled);
    tileRow->addSpacing(12);
    tileRow->addWidget(new QLabel(QStringLiteral("Tile size")));
    // Whole-number boxes in metres or per cent, as the tile row needs them.
    const auto numberBox = [&tileRow](const char* name, int low, int high, int step, const QString& suffix, int value,
                                      const QString& tip) {
        auto* box = new CommitOnReturnSpinBox;
        box->setObjectName(QString::fromLatin1(name));
        box->setRange(low, high);
        box->setSingleStep(step);
        box->setSuffix(suffix);
        box->setValue(value);
        box->setToolTip(tip);
        // The box joins the row as soon as it is made, so the order of the numberBox calls is the
        // order on screen, and labels must be added just before their call.
        tileRow->addWidget(box);
        return box;
    };
    tileSize = numberBox(
        "Usgs3depTileSize", 10, 20000, 10, QStringLiteral(" m"), 1000,
        QStringLiteral("The side of the square tiles. Type the size you want and press Enter: it is kept, and the "
                       "tiles are laid out again at that size. The Suggested button fills in the size that gives about "
                       "25 million points a tile."));
    // The value is reported when it is committed, not at each key. With tracking on, typing 2500
    // would report 25, 250 and 2500 in turn, and each would mark the size as chosen and lay the
    // tiles out.
    tileSize->setKeyboardTracking(false);
    suggest = button(QStringLiteral("Suggested"), "Usgs3depTileSuggest");
    suggest->setToolTip(QStringLiteral("The tile size that gives about 25 million points a tile."));
    tileRow->addWidget(suggest);
    tileRow->addSpacing(12);
    tileRow->addWidget(new QLabel(QStringLiteral("Buffer")));
    buffer = numberBox("Usgs3depTileBuffer", 0, 1000, 5, QStringLiteral(" m"), 0,
                       QStringLiteral("Points around each tile, shared with its neighbours. Catalog adds its own buffer "
                                      "when it processes the tiles, so 0 is usually right; a buffer helps when the "
                                      "tiles are processed one by one elsewhere."));
    tileRow->addSpacing(12);
    tileRow->addWidget(new QLabel(QStringLiteral("Tile fill")));
    // The lower limit of 5 keeps a trace of fill: the handler turns 5 to 100 per cent into an
    // opacity of 0.05 to 1.0.
    tileFill = numberBox("Usgs3depTileAlpha", 5, 100, 5, QStringLiteral(" %"), 60,
                         QStringLiteral("How solidly the tiles are filled on the map. Lower it to see the imagery, the "
                                        "terrain or the datasets under the tiles; the tile outlines stay drawn, and a "
                                        "click on a tile still leaves it out of the download."));
    tileRow->addStretch();
    // Tiling starts unticked, so the controls that shape the tiles start disabled. Tile fill stays
    // enabled because it alters the look of the map, not the plan.
    tileSize->setEnabled(false);
    suggest->setEnabled(false);
    buffer->setEnabled(false);
    mainLayout->addLayout(tileRow);

    planLabel = wrappedLabel("Usgs3depTilePlan");
    mainLayout->addWidget(planLabel);

    auto* projectRow = new QHBoxLayout;
    projectRow->addWidget(new QLabel(QStringLiteral("Project")));
    project = new QComboBox;
    project->setObjectName(QStringLiteral("Usgs3depProject"));
    projectRow->addWidget(project, 1);
    auto* selectShown = button(QStringLiteral("Select shown"), nullptr);
    auto* selectNone = button(QStringLiteral("Select none"), nullptr);
    expandTables = button(QStringLiteral("Expand tables..."), "Usgs3depExpandTables");
    expandTables->setToolTip(QStringLiteral("Show the lists of files in a large window you can resize or maximize; "
                                            "ticks and selections there are the same as here."));
    projectRow->addWidget(selectShown);
    projectRow->addWidget(selectNone);
    projectRow->addWidget(expandTables);
    mainLayout->addLayout(projectRow);
    // These buttons have no member in the dialog. connectHandlers finds them by this property, so
    // its text must match the one compared there.
    selectShown->setProperty("usgs3depRole", QStringLiteral("selectShown"));
    selectNone->setProperty("usgs3depRole", QStringLiteral("selectNone"));

    listRow = new QHBoxLayout;
    // Column 0 carries the tick box, and the handlers ignore changes in other columns. Its item
    // also holds the entry index under Qt::UserRole.
    datasetTable = new QTableWidget(0, 4);
    datasetTable->setObjectName(QStringLiteral("Usgs3depTable"));
    datasetTable->setHorizontalHeaderLabels(
        {QStringLiteral("Tile"), QStringLiteral("Project"), QStringLiteral("Published"), QStringLiteral("Size (MB)")});
    tileTable = new QTableWidget(0, 3);
    tileTable->setObjectName(QStringLiteral("Usgs3depTileTable"));
    tileTable->setHorizontalHeaderLabels({QStringLiteral("Tile"), QStringLiteral("Points (M)"), QStringLiteral("Status")});
    // Both tables share these settings. installTicks relies on whole-row, multiple selection,
    // because it asks for fully selected rows. Switching off the edit triggers stops the texts
    // from being edited; the tick boxes still react.
    for (QTableWidget* table : {datasetTable, tileTable}) {
        table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        table->verticalHeader()->hide();
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::ExtendedSelection);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    datasetTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tileTable->hide();
    listRow->addWidget(datasetTable, 3);
    listRow->addWidget(tileTable, 2);
    mainLayout->addLayout(listRow, 2);

    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(new QLabel(QStringLiteral("Save in")));
    // A proposal below the project folder; nothing is created on disk at this point. Open folder
    // makes the directory when it is missing.
    folder = new QLineEdit(QDir(window.projectFolder()).filePath(QStringLiteral("Data/3DEP")));
    folder->setObjectName(QStringLiteral("Usgs3depFolder"));
    folderRow->addWidget(folder, 1);
    auto* browse = button(QStringLiteral("Browse..."), nullptr);
    folderRow->addWidget(browse);
    browse->setProperty("usgs3depRole", QStringLiteral("browse"));
    mainLayout->addLayout(folderRow);

    addLayers = new QCheckBox(
        QStringLiteral("When the download finishes, ask whether to show the downloaded files in the project"));
    addLayers->setObjectName(QStringLiteral("Usgs3depAddLayers"));
    addLayers->setChecked(true);
    addLayers->setToolTip(QStringLiteral("Downloaded files are never added to the display on their own: when this is "
                                         "ticked you are asked, and you can replace data of another area"));
    mainLayout->addWidget(addLayers);
    summary = wrappedLabel("Usgs3depSummary");
    mainLayout->addWidget(summary);
    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("Usgs3depProgress"));
    // A thousand steps let the bar move by a tenth of a per cent.
    progress->setRange(0, 1000);
    progress->setValue(0);
    mainLayout->addWidget(progress);
    status = wrappedLabel("Usgs3depStatus");
    mainLayout->addWidget(status);
    auto* buttonRow = new QHBoxLayout;
    download = button(QStringLiteral("Download selected"), "Usgs3depDownload");
    cancel = button(QStringLiteral("Cancel download"), "Usgs3depCancel");
    cancel->setEnabled(false);
    auto* openFolder = button(QStringLiteral("Open folder"), nullptr);
    auto* close = button(QStringLiteral("Close"), nullptr);
    openFolder->setProperty("usgs3depRole", QStringLiteral("openFolder"));
    close->setProperty("usgs3depRole", QStringLiteral("close"));
    buttonRow->addWidget(download);
    buttonRow->addWidget(cancel);
    buttonRow->addStretch();
    buttonRow->addWidget(openFolder);
    buttonRow->addWidget(close);
    mainLayout->addLayout(buttonRow);
    // Only a button already inside the dialog becomes its default button.
    search->setDefault(true);
}

// Runs once, after buildWidgets. Several signals get more than one handler, and Qt calls those in
// the order they were connected, so moving a connect call can change the behaviour.
void Usgs3depDialog::connectHandlers()
{
    // Connected ahead of the findData handler below, so the highlight is gone before the search
    // starts and a highlight set during the search is not wiped afterwards.
    QObject::connect(search, &QPushButton::clicked, this, [this] { search->setStyleSheet(QString()); });
    QObject::connect(source, &QComboBox::currentIndexChanged, this, [this](int i) {
        tiled->setEnabled(i == 0);
        // Disabling a check box leaves its tick, so it is removed here; toggled then runs
        // refreshPlan with tiling off. Going back to the AWS source enables the box but does not
        // tick it again.
        if (i != 0)
            tiled->setChecked(false);
        density->setEnabled(i == 0);
        recent->setEnabled(i == 0);
    });
    QObject::connect(expandTables, &QPushButton::clicked, this, [this] { openFilesWindow(); });
    // Each field gets two handlers: the first reacts to typing alone, the second also to values
    // set by setBox.
    for (QDoubleSpinBox* field : {west, south, east, north}) {
        QObject::connect(field, &QDoubleSpinBox::valueChanged, this, [this] {
            // A typed edge means that the stored polygons no longer describe the area, so they go
            // and the note says so. Without polygons there is nothing to drop and the note keeps
            // its text.
            if (!areaUpdating && !window.usgs3depAreaPolygons.empty()) {
                window.usgs3depAreaPolygons.clear();
                areaNote->setText(QStringLiteral("Area: the box as typed."));
            }
        });
        QObject::connect(field, &QDoubleSpinBox::valueChanged, this, [this] {
            const std::array<double, 4> b = box();
            map->area = b;
            // A box counts as an area only with east above west and north above south. setBox
            // fills the fields one by one: going from zeros to -105.3, 39.9, -105.1, 40.1, north
            // stays at 0 until the last step, so hasArea turns true with the fourth value.
            map->hasArea = b[2] > b[0] && b[3] > b[1];
            map->update();
            highlightSearch();
        });
    }
    QObject::connect(fromData, &QPushButton::clicked, this, [this] {
        const QtSceneModel& scene = *window.sceneModel;
        // Without points there is no extent worth showing, so the box is left alone and the note
        // names the other ways to fill it.
        if (scene.points.empty()) {
            areaNote->setText(
                QStringLiteral("No point cloud is loaded: use the 2D map view, draw on the map, or type the box."));
            return;
        }
        // Elements 0 and 1 serve as the minimum X and Y, 3 and 4 as the maximum. They are project
        // coordinates, which showArea turns into degrees.
        showArea(scene.extent[0], scene.extent[1], scene.extent[3], scene.extent[4],
                 QStringLiteral("the extent of the loaded point clouds"));
    });
    QObject::connect(fromView, &QPushButton::clicked, this, [this] {
        if (!window.mapCanvas)
            return;
        const std::array<double, 4> e = window.mapCanvas->visibleMapExtent();
        showArea(e[0], e[1], e[2], e[3], QStringLiteral("the part of the 2D map on screen"));
    });
    // Borrows the canvas's clip rectangle tool for a single drawing. The callback already on the
    // canvas is kept, a temporary one takes its place, and the first finished geometry puts the
    // old one back.
    QObject::connect(fromDraw, &QPushButton::clicked, this, [this] {
        TarvikMapCanvas* canvas = window.mapCanvas;
        if (!canvas)
            return;
        window.showMapView(false);
        areaNote->setText(QStringLiteral("Click two opposite corners of the area on the 2D map."));
        const std::function<void()> kept = canvas->onClipGeometryAdded;
        QPointer<Usgs3depDialog> self(this);
        TarvikMainWindow* w = &window;
        canvas->onClipGeometryAdded = [self, w, canvas, kept] {
            // This function is replaced below: everything it uses is a copy.
            const std::function<void()> restored = kept;
            const QPointer<Usgs3depDialog> dialog = self;
            TarvikMainWindow* mainWindow = w;
            TarvikMapCanvas* mapCanvas = canvas;
            // This assignment destroys the running lambda together with its captures, so from here
            // on only the local copies may be used.
            mapCanvas->onClipGeometryAdded = restored;
            // The usual callback runs first, so the rest of the program sees the new clip geometry
            // just as it does without this dialog.
            if (restored)
                restored();
            const std::vector<QPointF> ring = mapCanvas->clipPolygonPoints;
            // Fewer than three points enclose nothing, and the dialog may have been closed while
            // the user was drawing.
            if (ring.size() >= 3 && dialog) {
                // The limits start inside out, so the first point replaces all four. Corners (500,
                // 200), (900, 200), (900, 700) and (500, 700) end as 500, 200, 900, 700.
                double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
                for (const QPointF& p : ring) {
                    x0 = std::min(x0, p.x());
                    y0 = std::min(y0, p.y());
                    x1 = std::max(x1, p.x());
                    y1 = std::max(y1, p.y());
                }
                dialog->showArea(x0, y0, x1, y1, QStringLiteral("the rectangle drawn on the 2D map"));
            }
            if (dialog && mainWindow->usgs3depDialogPointer) {
                dialog->raise();
                dialog->activateWindow();
            }
        };
        // Started last, when the temporary callback is already in place to receive the result.
        canvas->startClipRectangle();
    });
    // The menu is built anew at each click, so it lists the layers loaded at that moment.
    QObject::connect(fromLayer, &QPushButton::clicked, this, [this] {
        QMenu menu(this);
        const auto& vectors = window.sceneModel->vectors;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            const VectorLayerRecord& layer = vectors[i];
            // A layer qualifies when at least one feature has three or more vertices, the least
            // that can enclose an area. The old tile layer is left out by its name.
            const bool polygon = std::any_of(layer.features.begin(), layer.features.end(),
                                             [](const QtVectorFeature& f) { return f.vertices.size() >= 3; });
            if (!polygon || layer.name == detail::kOldTileLayerName)
                continue;
            const int index = static_cast<int>(i);
            menu.addAction(QStringLiteral("Vector: ") + layer.name, this, [this, index] {
                QString note;
                // An empty path with an index asks for a loaded layer; the browse action below
                // passes a path with -1 for a file. Either way the text returned in `note` is
                // shown as the area note.
                window.usgs3depAreaFromLayer(QString(), index, &note);
                areaNote->setText(note);
            });
        }
        const auto& rasters = window.sceneModel->rasters;
        for (std::size_t i = 0; i < rasters.size(); ++i) {
            if (!rasters[i].hasExtent)
                continue;
            menu.addAction(QStringLiteral("Raster: ") + rasters[i].name, this, [this, i] {
                // The list is read again when the action runs and the index checked against it, so
                // no reference to a raster is kept from the time the menu was built.
                const auto& list = window.sceneModel->rasters;
                if (i >= list.size())
                    return;
                showArea(list[i].minX, list[i].minY, list[i].maxX, list[i].maxY,
                         QStringLiteral("the extent of ") + list[i].name);
            });
        }
        if (!menu.isEmpty())
            menu.addSeparator();
        menu.addAction(QStringLiteral("Browse for a shapefile or other vector file..."), this, [this] {
            const QString path = QFileDialog::getOpenFileName(
                this, QStringLiteral("Vector for the 3DEP area"), window.projectFolder(),
                QStringLiteral("Vector files (*.shp *.gpkg *.geojson *.json *.kml);;All files (*.*)"));
            if (path.isEmpty())
                return;
            QString note;
            window.usgs3depAreaFromLayer(path, -1, &note);
            areaNote->setText(note);
        });
        // exec() returns after the menu has closed, so the menu can live on the stack. It opens at
        // the lower left corner of the button.
        menu.exec(fromLayer->mapToGlobal(QPoint(0, fromLayer->height())));
    });
    // Covers all push buttons of the dialog; those without the property yield an empty role and
    // match no branch.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        const QString role = b->property("usgs3depRole").toString();
        if (role == QLatin1String("browse")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] {
                const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Save the 3DEP tiles in"),
                                                                         folder->text());
                // A cancelled file dialog returns an empty string, and the folder then stays. A
                // new text fires textChanged, which updates the summary and the tiles.
                if (!chosen.isEmpty())
                    folder->setText(chosen);
            });
        } else if (role == QLatin1String("openFolder")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] {
                // Makes the folder and any missing parents first, so that there is something to
                // open before the first download.
                QDir().mkpath(folder->text());
                if (openFolderHook)
                    openFolderHook(folder->text());
                else
                    QDesktopServices::openUrl(QUrl::fromLocalFile(folder->text()));
            });
        } else if (role == QLatin1String("close")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] { close(); });
        } else if (role == QLatin1String("selectShown")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] {
                // Works on the rows in the table, so entries that are not listed keep their
                // choice. Each new tick goes through itemChanged, which stores it in the entry.
                for (int r = 0; r < datasetTable->rowCount(); ++r)
                    if (QTableWidgetItem* item = datasetTable->item(r, 0))
                        item->setCheckState(Qt::Checked);
            });
        } else if (role == QLatin1String("selectNone")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] {
                // Unlike Select shown, this clears all entries, listed or not, and writes to them
                // directly. The table and the tile plan therefore have to be brought up to date
                // here.
                for (Usgs3depTile& entry : window.usgs3depEntries)
                    entry.selected = false;
                fillDatasetTable();
                if (tiled->isChecked())
                    layoutTilesLater();
            });
        }
    }
    QObject::connect(project, &QComboBox::currentIndexChanged, this, [this] { fillDatasetTable(); });
    QObject::connect(datasetTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() != 0)
            return;
        bool ok = false;
        // The entry is found by the index stored in the item, not by the row number, as the table
        // need not list all entries. An item without a stored index leaves `ok` false and changes
        // no entry.
        const qint64 index = item->data(Qt::UserRole).toLongLong(&ok);
        if (ok && index >= 0 && static_cast<std::size_t>(index) < window.usgs3depEntries.size())
            window.usgs3depEntries[static_cast<std::size_t>(index)].selected = item->checkState() == Qt::Checked;
        updateSummary();
    });
    // Each table has its own flag, so ticks spreading in one do not hold back the other. When a
    // tick spreads to a second row, that row's itemChanged runs the storing handler above as well,
    // so its entry follows.
    installTicks(datasetTable, std::make_shared<bool>(false));
    installTicks(tileTable, std::make_shared<bool>(false));
    QObject::connect(folder, &QLineEdit::textChanged, this, [this] { updateSummary(); });
    QObject::connect(tiled, &QCheckBox::toggled, this, [this] { refreshPlan(); });
    // The choice bears on the tile plan, so without tiling there is nothing to lay out.
    QObject::connect(recent, &QCheckBox::toggled, this, [this] {
        if (tiled->isChecked())
            layoutTilesLater();
    });
    QObject::connect(tileSize, &QSpinBox::valueChanged, this, [this] {
        // Records that the size was chosen before the tiles are laid out again.
        tileSizeChosen = true;
        relayTiles();
    });
    QObject::connect(buffer, &QSpinBox::valueChanged, this, [this] { relayTiles(); });
    QObject::connect(tileFill, &QSpinBox::valueChanged, this, [this](int v) { map->setTileOpacity(v / 100.0); });
    QObject::connect(folder, &QLineEdit::textChanged, this, [this] { relayTiles(); });
    QObject::connect(suggest, &QPushButton::clicked, this, [this] {
        // Without sources in the plan there is nothing to derive a size from.
        if (window.usgs3depPlan.sources.empty())
            return;
        // Set here as well because setValue emits nothing when the box already shows the suggested
        // size, and the press should still count as a choice. The box clamps the value to 10 to
        // 20000.
        tileSizeChosen = true;
        tileSize->setValue(static_cast<int>(usgs3depSuggestedTileSize(window.usgs3depPlan)));
    });
    // A second handler on the same signal, connected after the one that stores the tick, so the
    // entry is up to date when the layout runs. The layout is put off because this change may be
    // one of many from a selection still being ticked.
    QObject::connect(datasetTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() == 0 && tiled->isChecked())
            layoutTilesLater();
    });
    QObject::connect(tileTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // The flag tells the program's own changes to the table from the user's ticks.
        if (tileTableUpdating || item->column() != 0)
            return;
        // The row number is passed as the index of the plan tile, so the rows must stay in plan
        // order: row 3 stands for tile 3.
        setPlanTileSelected(static_cast<std::size_t>(item->row()), item->checkState() == Qt::Checked);
    });
    QObject::connect(coverage, &QPushButton::clicked, this, [this] { showCoverage(); });
    QObject::connect(search, &QPushButton::clicked, this, [this] { findData(); });
    // Goes through the main window's hook, which cancels the file run and the tile run alike.
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        if (window.usgs3depCancelHook)
            window.usgs3depCancelHook();
    });
    QObject::connect(download, &QPushButton::clicked, this, [this] { startDownload(); });
}

// Makes one tick act on the whole selection and adds a context menu for ticking. The flag is
// shared with the handler and lives as long as the connection; it must start false.
void Usgs3depDialog::installTicks(QTableWidget* table, std::shared_ptr<bool> propagating)
{
    QObject::connect(table, &QTableWidget::itemChanged, this, [table, propagating](QTableWidgetItem* item) {
        // Returns at once for changes the loop below makes itself, and for a row outside the
        // selection. With rows 2, 5 and 9 selected, ticking 5 also ticks 2 and 9, while ticking 7
        // changes row 7 alone.
        if (*propagating || item->column() != 0 || !table->selectionModel()->isRowSelected(item->row(), QModelIndex()))
            return;
        // The rows are collected before the first change, so handlers that run in between do not
        // disturb the loop. A single selected row has no others to follow it.
        const QModelIndexList rows = table->selectionModel()->selectedRows(0);
        if (rows.size() < 2)
            return;
        *propagating = true;
        for (const QModelIndex& row : rows) {
            QTableWidgetItem* other = table->item(row.row(), 0);
            // Rows already in the wanted state are skipped, as is the item that started it.
            if (other && other != item && other->checkState() != item->checkState())
                other->setCheckState(item->checkState());
        }
        *propagating = false;
    });
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(table, &QTableWidget::customContextMenuRequested, this, [table](const QPoint& position) {
        QMenu menu(table);
        // The first item that really changes spreads its state to the other selected rows through
        // the handler above; the remaining calls then find it already set. The result is the same
        // for a single row.
        const auto tick = [table](Qt::CheckState state) {
            for (const QModelIndex& row : table->selectionModel()->selectedRows(0))
                if (QTableWidgetItem* item = table->item(row.row(), 0))
                    item->setCheckState(state);
        };
        menu.addAction(QStringLiteral("Tick selected"), table, [tick] { tick(Qt::Checked); });
        menu.addAction(QStringLiteral("Untick selected"), table, [tick] { tick(Qt::Unchecked); });
        menu.addSeparator();
        menu.addAction(QStringLiteral("Select all rows"), table, [table] { table->selectAll(); });
        // The position arrives in the coordinates of the viewport, which lies below the header, so
        // the viewport and not the table has to map it to the screen.
        menu.exec(table->viewport()->mapToGlobal(position));
    });
}

} // namespace tarvik
