#include "download_ui/usgs3dep_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStorageInfo>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/tarvik_application.h"
#include "app/tool_window_shelf.h"
#include "download/usgs3dep_datasets.h"
#include "download/usgs3dep_dialog_texts.h"
#include "download/usgs3dep_file_download.h"
#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_tile_run.h"
#include "download/usgs3dep_web.h"
#include "download_ui/usgs3dep_map_view.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

const char* const kHighlight = "QPushButton{border:2px solid #e07a1f;background:#3a2a12;color:#ffd9a8;font-weight:600;}"
                               "QPushButton:hover{border-color:#ffa53d;}";
const QString kOldTileLayerName = QStringLiteral("3DEP tiles (USGS)");

QString fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString fileServerHost()
{
    const QString value = QSettings().value(QStringLiteral("usgs3dep/fileServerHost")).toString().trimmed();
    return value.isEmpty() ? QStringLiteral("rockyweb.usgs.gov") : value;
}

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
        QSpinBox::keyPressEvent(event);
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            event->accept();
    }
};

QLabel* wrappedLabel(const char* name)
{
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
}

void processOnce()
{
    QCoreApplication::processEvents();
}

// Whether the plan was made for the same datasets, area, density and choice.
bool samePolygons(const std::vector<std::vector<QPointF>>& a, const std::vector<std::vector<QPointF>>& b)
{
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

// What a run reports reaches the dialog only while it is open.
std::function<void(const QString&)> statusSink(const QPointer<Usgs3depDialog>& self)
{
    return [self](const QString& text) {
        if (self)
            self->status->setText(text);
    };
}

// 0 ... 1000 on the bar, or -1 for a busy bar.
std::function<void(int)> progressSink(const QPointer<Usgs3depDialog>& self)
{
    return [self](int value) {
        if (!self)
            return;
        if (value < 0) {
            if (self->progress->maximum() != 0)
                self->progress->setRange(0, 0);
            return;
        }
        if (self->progress->maximum() == 0)
            self->progress->setRange(0, 1000);
        self->progress->setValue(value);
    };
}

} // namespace

Usgs3depDialog::Usgs3depDialog(TarvikMainWindow& mainWindow)
    : QDialog(&mainWindow, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      window(mainWindow)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("Usgs3depDialog"));
    setWindowTitle(QStringLiteral("Download USGS 3DEP LiDAR"));
    resize(1000, 960);
    fileRun = Usgs3depFileRun::create();
    tileRunner = Usgs3depTileRunner::create();
    buildWidgets();
    window.usgs3depAreaPolygons.clear();
    window.usgs3depAreaName.clear();
    installHooks();
    const QString crs = window.usgs3depProjectCrs();
    areaNote->setText(crs.isEmpty() ? QStringLiteral("The project has no CRS: type the longitude/latitude box, or set "
                                                     "File > Project CRS... to fill it from the map.")
                                    : QStringLiteral("Project CRS: ") + crs +
                                          QStringLiteral(". Fill the box from the data, the 2D map or a layer, or "
                                                         "type it."));
    connectHandlers();
}

Usgs3depDialog::~Usgs3depDialog()
{
    // The runs may still have a step queued: they must find nothing of the
    // dialog when it comes.
    fileRun->cancel();
    tileRunner->cancel();
    if (tablesWindow)
        tablesWindow->close();
    if (window.usgs3depDialogPointer == this)
        window.usgs3depDialogPointer = nullptr;
    window.usgs3depRefreshHook = nullptr;
    window.usgs3depCancelHook = nullptr;
    window.usgs3depAreaHook = nullptr;
    window.usgs3depStatusHook = nullptr;
    window.usgs3depProgressHook = nullptr;
}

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
    map->setTileOpacity(0.6);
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
        tileRow->addWidget(box);
        return box;
    };
    tileSize = numberBox(
        "Usgs3depTileSize", 10, 20000, 10, QStringLiteral(" m"), 1000,
        QStringLiteral("The side of the square tiles. Type the size you want and press Enter: it is kept, and the "
                       "tiles are laid out again at that size. The Suggested button fills in the size that gives about "
                       "25 million points a tile."));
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
    tileFill = numberBox("Usgs3depTileAlpha", 5, 100, 5, QStringLiteral(" %"), 60,
                         QStringLiteral("How solidly the tiles are filled on the map. Lower it to see the imagery, the "
                                        "terrain or the datasets under the tiles; the tile outlines stay drawn, and a "
                                        "click on a tile still leaves it out of the download."));
    tileRow->addStretch();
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
    selectShown->setProperty("usgs3depRole", QStringLiteral("selectShown"));
    selectNone->setProperty("usgs3depRole", QStringLiteral("selectNone"));

    listRow = new QHBoxLayout;
    datasetTable = new QTableWidget(0, 4);
    datasetTable->setObjectName(QStringLiteral("Usgs3depTable"));
    datasetTable->setHorizontalHeaderLabels(
        {QStringLiteral("Tile"), QStringLiteral("Project"), QStringLiteral("Published"), QStringLiteral("Size (MB)")});
    tileTable = new QTableWidget(0, 3);
    tileTable->setObjectName(QStringLiteral("Usgs3depTileTable"));
    tileTable->setHorizontalHeaderLabels({QStringLiteral("Tile"), QStringLiteral("Points (M)"), QStringLiteral("Status")});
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

void Usgs3depDialog::installHooks()
{
    window.usgs3depRefreshHook = [this] {
        fillProjectChoice();
        auto& vectors = window.sceneModel->vectors;
        const auto before = vectors.size();
        vectors.erase(std::remove_if(vectors.begin(), vectors.end(),
                                     [](const VectorLayerRecord& l) { return l.name == kOldTileLayerName; }),
                      vectors.end());
        if (vectors.size() != before) {
            window.refreshLayerTree();
            window.refreshViews(0);
        }
    };
    window.usgs3depCancelHook = [this] {
        fileRun->cancel();
        tileRunner->cancel();
    };
    window.usgs3depStatusHook = [this](const QString& text) {
        status->setText(text);
        processOnce();
    };
    window.usgs3depProgressHook = [this](quint64 index, int state, double fraction) {
        if (index < window.usgs3depEntries.size()) {
            window.usgs3depEntries[static_cast<std::size_t>(index)].downloadState = state;
            window.usgs3depEntries[static_cast<std::size_t>(index)].progress = fraction;
        }
        const auto found = std::find(indexMap.begin(), indexMap.end(), static_cast<qint64>(index));
        const auto p = static_cast<std::size_t>(found - indexMap.begin());
        if (found != indexMap.end() && p < map->fileTiles.size()) {
            map->fileTiles[p].state = state;
            map->fileTiles[p].progress = fraction;
            map->update();
        }
    };
    window.usgs3depAreaHook = [this](double w, double s, double e, double n, const QString& what) {
        setBox({w, s, e, n});
        areaNote->setText(QStringLiteral("Area: ") + what + QStringLiteral("."));
    };

    map->onAreaRectangle = [this](const std::array<double, 4>& b) {
        window.usgs3depAreaPolygons.clear();
        setBox(b);
        areaNote->setText(QStringLiteral("Area: the rectangle drawn on the 3DEP map. Click the area on the map or press "
                                         "Find data to list the tiles inside it."));
        highlightSearch();
    };
    map->onAreaPolygon = [this](const std::vector<QPointF>& corners) { polygonDrawn(corners); };
    map->onAreaClicked = [this] {
        fromMap = true;
        search->click();
    };
    map->onDrawingCleared = [this] { clearMapDrawing(); };
    map->onExpandMap = [this] { toggleMapWindow(); };
    map->onDatasetsClicked = [this](const QList<QString>& names) { datasetsClicked(names); };
    map->onPlanTileClicked = [this](int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= window.usgs3depPlan.tiles.size())
            return;
        Usgs3depPlanTile& tile = window.usgs3depPlan.tiles[static_cast<std::size_t>(index)];
        tile.selected = !tile.selected;
        updateTileRow(static_cast<std::size_t>(index));
        updatePlanSummary();
        fillTileTable();
    };
    map->onFileTileClicked = [this](int p) {
        if (p < 0 || static_cast<std::size_t>(p) >= indexMap.size())
            return;
        const qint64 index = indexMap[static_cast<std::size_t>(p)];
        if (index < 0 || static_cast<std::size_t>(index) >= window.usgs3depEntries.size())
            return;
        Usgs3depTile& entry = window.usgs3depEntries[static_cast<std::size_t>(index)];
        entry.selected = !entry.selected;
        fillDatasetTable();
    };
    map->areaPolygonsProvider = [this]() -> const std::vector<std::vector<QPointF>>* {
        return &window.usgs3depAreaPolygons;
    };
}

void Usgs3depDialog::layoutTilesLater()
{
    QPointer<Usgs3depDialog> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->refreshPlan();
    });
}

void Usgs3depDialog::connectHandlers()
{
    QObject::connect(search, &QPushButton::clicked, this, [this] { search->setStyleSheet(QString()); });
    QObject::connect(source, &QComboBox::currentIndexChanged, this, [this](int i) {
        tiled->setEnabled(i == 0);
        if (i != 0)
            tiled->setChecked(false);
        density->setEnabled(i == 0);
        recent->setEnabled(i == 0);
    });
    QObject::connect(expandTables, &QPushButton::clicked, this, [this] { openFilesWindow(); });
    for (QDoubleSpinBox* field : {west, south, east, north}) {
        QObject::connect(field, &QDoubleSpinBox::valueChanged, this, [this] {
            if (!areaUpdating && !window.usgs3depAreaPolygons.empty()) {
                window.usgs3depAreaPolygons.clear();
                areaNote->setText(QStringLiteral("Area: the box as typed."));
            }
        });
        QObject::connect(field, &QDoubleSpinBox::valueChanged, this, [this] {
            const std::array<double, 4> b = box();
            map->area = b;
            map->hasArea = b[2] > b[0] && b[3] > b[1];
            map->update();
            highlightSearch();
        });
    }
    QObject::connect(fromData, &QPushButton::clicked, this, [this] {
        const QtSceneModel& scene = *window.sceneModel;
        if (scene.points.empty()) {
            areaNote->setText(
                QStringLiteral("No point cloud is loaded: use the 2D map view, draw on the map, or type the box."));
            return;
        }
        showArea(scene.extent[0], scene.extent[1], scene.extent[3], scene.extent[4],
                 QStringLiteral("the extent of the loaded point clouds"));
    });
    QObject::connect(fromView, &QPushButton::clicked, this, [this] {
        if (!window.mapCanvas)
            return;
        const std::array<double, 4> e = window.mapCanvas->visibleMapExtent();
        showArea(e[0], e[1], e[2], e[3], QStringLiteral("the part of the 2D map on screen"));
    });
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
            mapCanvas->onClipGeometryAdded = restored;
            if (restored)
                restored();
            const std::vector<QPointF> ring = mapCanvas->clipPolygonPoints;
            if (ring.size() >= 3 && dialog) {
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
        canvas->startClipRectangle();
    });
    QObject::connect(fromLayer, &QPushButton::clicked, this, [this] {
        QMenu menu(this);
        const auto& vectors = window.sceneModel->vectors;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            const VectorLayerRecord& layer = vectors[i];
            const bool polygon = std::any_of(layer.features.begin(), layer.features.end(),
                                             [](const QtVectorFeature& f) { return f.vertices.size() >= 3; });
            if (!polygon || layer.name == kOldTileLayerName)
                continue;
            const int index = static_cast<int>(i);
            menu.addAction(QStringLiteral("Vector: ") + layer.name, this, [this, index] {
                QString note;
                window.usgs3depAreaFromLayer(QString(), index, &note);
                areaNote->setText(note);
            });
        }
        const auto& rasters = window.sceneModel->rasters;
        for (std::size_t i = 0; i < rasters.size(); ++i) {
            if (!rasters[i].hasExtent)
                continue;
            menu.addAction(QStringLiteral("Raster: ") + rasters[i].name, this, [this, i] {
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
        menu.exec(fromLayer->mapToGlobal(QPoint(0, fromLayer->height())));
    });
    for (QPushButton* b : findChildren<QPushButton*>()) {
        const QString role = b->property("usgs3depRole").toString();
        if (role == QLatin1String("browse")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] {
                const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Save the 3DEP tiles in"),
                                                                         folder->text());
                if (!chosen.isEmpty())
                    folder->setText(chosen);
            });
        } else if (role == QLatin1String("openFolder")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] {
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
                for (int r = 0; r < datasetTable->rowCount(); ++r)
                    if (QTableWidgetItem* item = datasetTable->item(r, 0))
                        item->setCheckState(Qt::Checked);
            });
        } else if (role == QLatin1String("selectNone")) {
            QObject::connect(b, &QPushButton::clicked, this, [this] {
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
        const qint64 index = item->data(Qt::UserRole).toLongLong(&ok);
        if (ok && index >= 0 && static_cast<std::size_t>(index) < window.usgs3depEntries.size())
            window.usgs3depEntries[static_cast<std::size_t>(index)].selected = item->checkState() == Qt::Checked;
        updateSummary();
    });
    installTicks(datasetTable, std::make_shared<bool>(false));
    installTicks(tileTable, std::make_shared<bool>(false));
    QObject::connect(folder, &QLineEdit::textChanged, this, [this] { updateSummary(); });
    QObject::connect(tiled, &QCheckBox::toggled, this, [this] { refreshPlan(); });
    QObject::connect(recent, &QCheckBox::toggled, this, [this] {
        if (tiled->isChecked())
            layoutTilesLater();
    });
    QObject::connect(tileSize, &QSpinBox::valueChanged, this, [this] {
        tileSizeChosen = true;
        relayTiles();
    });
    QObject::connect(buffer, &QSpinBox::valueChanged, this, [this] { relayTiles(); });
    QObject::connect(tileFill, &QSpinBox::valueChanged, this, [this](int v) { map->setTileOpacity(v / 100.0); });
    QObject::connect(folder, &QLineEdit::textChanged, this, [this] { relayTiles(); });
    QObject::connect(suggest, &QPushButton::clicked, this, [this] {
        if (window.usgs3depPlan.sources.empty())
            return;
        tileSizeChosen = true;
        tileSize->setValue(static_cast<int>(usgs3depSuggestedTileSize(window.usgs3depPlan)));
    });
    QObject::connect(datasetTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() == 0 && tiled->isChecked())
            layoutTilesLater();
    });
    QObject::connect(tileTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (tileTableUpdating || item->column() != 0)
            return;
        setPlanTileSelected(static_cast<std::size_t>(item->row()), item->checkState() == Qt::Checked);
    });
    QObject::connect(coverage, &QPushButton::clicked, this, [this] { showCoverage(); });
    QObject::connect(search, &QPushButton::clicked, this, [this] { findData(); });
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        if (window.usgs3depCancelHook)
            window.usgs3depCancelHook();
    });
    QObject::connect(download, &QPushButton::clicked, this, [this] { startDownload(); });
}

void Usgs3depDialog::installTicks(QTableWidget* table, std::shared_ptr<bool> propagating)
{
    QObject::connect(table, &QTableWidget::itemChanged, this, [table, propagating](QTableWidgetItem* item) {
        if (*propagating || item->column() != 0 || !table->selectionModel()->isRowSelected(item->row(), QModelIndex()))
            return;
        const QModelIndexList rows = table->selectionModel()->selectedRows(0);
        if (rows.size() < 2)
            return;
        *propagating = true;
        for (const QModelIndex& row : rows) {
            QTableWidgetItem* other = table->item(row.row(), 0);
            if (other && other != item && other->checkState() != item->checkState())
                other->setCheckState(item->checkState());
        }
        *propagating = false;
    });
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(table, &QTableWidget::customContextMenuRequested, this, [table](const QPoint& position) {
        QMenu menu(table);
        const auto tick = [table](Qt::CheckState state) {
            for (const QModelIndex& row : table->selectionModel()->selectedRows(0))
                if (QTableWidgetItem* item = table->item(row.row(), 0))
                    item->setCheckState(state);
        };
        menu.addAction(QStringLiteral("Tick selected"), table, [tick] { tick(Qt::Checked); });
        menu.addAction(QStringLiteral("Untick selected"), table, [tick] { tick(Qt::Unchecked); });
        menu.addSeparator();
        menu.addAction(QStringLiteral("Select all rows"), table, [table] { table->selectAll(); });
        menu.exec(table->viewport()->mapToGlobal(position));
    });
}

std::array<double, 4> Usgs3depDialog::box() const
{
    return {west->value(), south->value(), east->value(), north->value()};
}

void Usgs3depDialog::setBox(const std::array<double, 4>& b)
{
    areaUpdating = true;
    west->setValue(b[0]);
    south->setValue(b[1]);
    east->setValue(b[2]);
    north->setValue(b[3]);
    areaUpdating = false;
}

void Usgs3depDialog::highlightSearch()
{
    search->setStyleSheet(QString::fromLatin1(kHighlight));
}

void Usgs3depDialog::showArea(double minX, double minY, double maxX, double maxY, const QString& what)
{
    std::array<double, 4> lonLat{};
    QString error;
    if (!window.usgs3depAreaToLonLat(minX, minY, maxX, maxY, lonLat, &error)) {
        areaNote->setText(error);
        return;
    }
    window.usgs3depAreaPolygons.clear();
    setBox(lonLat);
    areaNote->setText(QStringLiteral("Area: ") + what + QStringLiteral("."));
}

double Usgs3depDialog::freeBytes() const
{
    const QString path = QFileInfo::exists(folder->text()) ? folder->text() : window.projectFolder();
    const QStorageInfo volume(path);
    return volume.isValid() && volume.isReady() ? static_cast<double>(volume.bytesAvailable()) : -1.0;
}

// --- Lists ----------------------------------------------------------------------------------

void Usgs3depDialog::fillProjectChoice()
{
    {
        const QSignalBlocker blocker(project);
        project->clear();
        for (const auto& [label, filter] : usgs3depProjectChoiceItems(window.usgs3depEntries))
            project->addItem(label, filter);
    }
    fillDatasetTable();
}

void Usgs3depDialog::fillDatasetTable()
{
    const QString filter = project->currentData().toString();
    {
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
            name->setData(Qt::UserRole, static_cast<qlonglong>(i));
            name->setToolTip(entry.title + QLatin1Char('\n') + entry.url);
            datasetTable->setItem(row, 0, name);
            datasetTable->setItem(row, 1, new QTableWidgetItem(entry.project));
            datasetTable->setItem(row, 2, new QTableWidgetItem(entry.publicationDate));
            auto* size = new QTableWidgetItem(fixed(static_cast<double>(entry.sizeBytes) / 1e6, 1));
            size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (entry.cloud)
                size->setToolTip(
                    (entry.roughEstimate
                         ? QStringLiteral("About %1 million points in the area at this density, estimated from the "
                                          "dataset's total count (a large area)")
                         : QStringLiteral("About %1 million points in the area at this density (estimate from the "
                                          "octree)"))
                        .arg(fixed(static_cast<double>(entry.pointsInArea) / 1e6, 2)));
            datasetTable->setItem(row, 3, size);
        }
    }
    updateSummary();
}

void Usgs3depDialog::updateSummary()
{
    const auto& entries = window.usgs3depEntries;
    QList<QString> highlighted, ticked;
    std::vector<Usgs3depMapView::FileTileMark> marks;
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
                             .arg(fixed(tile.minX, 0), fixed(tile.minY, 0), fixed(tile.maxX, 0), fixed(tile.maxY, 0),
                                  QDir::toNativeSeparators(tile.file)));
        tileTable->setItem(static_cast<int>(r), 0, name);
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
    for (std::size_t r = 0; r < plan.tiles.size(); ++r)
        tileTable->setRowHidden(static_cast<int>(r), anyTicked && !plan.tiles[r].selected);
}

void Usgs3depDialog::updateTileRow(std::size_t index)
{
    const Usgs3depPlan& plan = window.usgs3depPlan;
    if (index >= plan.tiles.size())
        return;
    const Usgs3depPlanTile& tile = plan.tiles[index];
    const int row = static_cast<int>(index);
    if (row < tileTable->rowCount() && tileTable->item(row, 0)) {
        const bool was = tileTableUpdating;
        tileTableUpdating = true;
        tileTable->item(row, 0)->setCheckState(tile.selected ? Qt::Checked : Qt::Unchecked);
        QTableWidgetItem* points = tileTable->item(row, 1);
        points->setText(fixed((tile.points >= 0 ? static_cast<double>(tile.points) : tile.estimatedPoints) / 1e6, 2));
        points->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        points->setToolTip(tile.points >= 0 ? QStringLiteral("Points written") : QStringLiteral("Estimate from the octree"));
        QTableWidgetItem* state = tileTable->item(row, 2);
        state->setText(usgs3depStatusText(tile));
        state->setBackground(usgs3depStatusColor(tile.status, tile.selected, 70));
        tileTableUpdating = was;
    }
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

void Usgs3depDialog::relayTiles()
{
    if (layoutBusy)
        return;
    if (buffer->value() != map->tileBuffer) {
        map->tileBuffer = buffer->value();
        map->update();
    }
    if (!window.usgs3depPlan.sources.empty()) {
        if (window.usgs3depLayoutPlanTiles(tileSize->value(), buffer->value(), folder->text()) < 0) {
            window.usgs3depPlan.tiles.clear();
            status->setText(QStringLiteral("This tile size gives too many tiles over the area (more than 60,000): make "
                                           "the tiles larger, or the area smaller."));
        }
    }
    fillTileTable();
}

void Usgs3depDialog::setPlanTileSelected(std::size_t index, bool ticked)
{
    if (index >= window.usgs3depPlan.tiles.size())
        return;
    window.usgs3depPlan.tiles[index].selected = ticked;
    updateTileRow(index);
    updatePlanSummary();
}

// --- Finding data and the plan ----------------------------------------------------------------

void Usgs3depDialog::findData()
{
    const std::array<double, 4> b = box();
    if (!(b[2] > b[0] && b[3] > b[1])) {
        status->setText(QStringLiteral("The box is empty: West must be less than East and South less than North."));
        return;
    }
    largeArea->hide();
    search->setEnabled(false);
    status->setText(QStringLiteral("Asking the USGS service for the tiles of the area..."));
    progress->setRange(0, 0);
    processOnce();
    QString error;
    bool ok = false;
    if (source->currentIndex() == 1) {
        ok = window.queryUsgsTnmProducts(b, &error);
    } else {
        window.usgs3depAreaBox = b;
        window.usgs3depSpacing = usgs3depSpacingForDensity(density->currentIndex());
        status->setText(QStringLiteral("Looking up the 3DEP datasets on AWS and their points in the area..."));
        processOnce();
        ok = window.searchUsgsEptDatasets(b, window.usgs3depSpacing, recent->isChecked(), &error);
    }
    search->setEnabled(true);
    progress->setRange(0, 1000);
    progress->setValue(0);
    processOnce();
    if (window.usgs3depRefreshHook)
        window.usgs3depRefreshHook();
    auto& entries = window.usgs3depEntries;
    QList<QString> highlighted;
    for (const Usgs3depTile& entry : entries)
        if (entry.cloud)
            highlighted << entry.title;
    map->highlightedNames = highlighted;
    map->update();
    if (!fromMap)
        map->zoomToLonLatBox(b, 1.0);
    fromMap = false;
    window.usgs3depPlan = Usgs3depPlan{};
    const bool cloudList = !entries.empty() && entries.front().cloud;
    if (ok && cloudList) {
        const bool tiles = usgs3depNeedsTiles(entries);
        for (Usgs3depTile& entry : entries)
            entry.selected = true;
        if (window.usgs3depRefreshHook)
            window.usgs3depRefreshHook();
        if (tiles && !tiled->isChecked())
            tiled->setChecked(true);
        else
            refreshPlan();
        status->setText(usgs3depCloudFoundText(entries, tiles));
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
    QList<QString> planned = window.usgs3depTileNames();
    std::sort(planned.begin(), planned.end());
    std::sort(titles.begin(), titles.end());
    const bool current = !plan.sources.empty() && planned == titles && plan.area == window.usgs3depAreaBox &&
                         plan.spacing == window.usgs3depSpacing &&
                         samePolygons(plan.areaPolygons, window.usgs3depAreaPolygons) &&
                         plan.mostRecentOnly == recent->isChecked();
    if (current) {
        relayTiles();
        return;
    }
    layoutBusy = true;
    status->setText(QStringLiteral("Laying out the tiles of %1 dataset(s) over the area...").arg(collected.size()));
    progress->setRange(0, 0);
    processOnce();
    QString error;
    const bool ok = window.prepareUsgs3depPlan(collected, window.usgs3depAreaBox, window.usgs3depSpacing,
                                               recent->isChecked(), &error, [this](const QString& text) {
                                                   planLabel->setText(text);
                                                   processOnce();
                                               });
    layoutBusy = false;
    progress->setRange(0, 1000);
    progress->setValue(0);
    processOnce();
    if (ok) {
        if (!tileSizeChosen) {
            const QSignalBlocker blocker(tileSize);
            tileSize->setValue(static_cast<int>(usgs3depSuggestedTileSize(plan)));
        }
        const QString name = plan.sources.size() == 1 ? plan.sources.front().tile.title
                                                      : QStringLiteral("%1 datasets").arg(plan.sources.size());
        relayTiles();
        planLabel->setText(
            QStringLiteral("%1: about %2 million points in the area%3. The suggested tile size, %4 m, gives about 25 "
                           "million points a tile.")
                .arg(name, fixed(plan.estimatedPoints / 1e6, 1),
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

void Usgs3depDialog::datasetsClicked(const QList<QString>& names)
{
    if (names.isEmpty()) {
        status->setText(QStringLiteral("No 3DEP dataset here."));
        return;
    }
    for (qsizetype i = names.size(); i-- > 0;) {
        for (Usgs3depTile& entry : window.usgs3depEntries) {
            if (!entry.cloud || entry.title != names[i])
                continue;
            entry.selected = !entry.selected;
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
    status->setText(QStringLiteral("%1 3DEP dataset(s) here: %2. To download from them, set the area over them "
                                   "(Rectangle or Polygon on the map) and click Find data.")
                        .arg(names.size())
                        .arg(names.join(QStringLiteral(", "))));
}

void Usgs3depDialog::polygonDrawn(const std::vector<QPointF>& corners)
{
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

void Usgs3depDialog::showCoverage()
{
    std::array<double, 4> b = box();
    if (b[2] > b[0] && b[3] > b[1]) {
        const double w = b[2] - b[0];
        const double h = b[3] - b[1];
        b = {b[0] - w, b[1] - h, b[2] + w, b[3] + h};
    } else if (window.mapCanvas) {
        const std::array<double, 4> e = window.mapCanvas->visibleMapExtent();
        std::array<double, 4> lonLat{};
        if (window.usgs3depAreaToLonLat(e[0], e[1], e[2], e[3], lonLat, nullptr))
            b = lonLat;
    }
    status->setText(QStringLiteral("Drawing the 3DEP coverage..."));
    processOnce();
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

// --- Windows ------------------------------------------------------------------------------------

void Usgs3depDialog::openFilesWindow()
{
    if (tablesWindow) {
        tablesWindow->raise();
        tablesWindow->activateWindow();
        return;
    }
    auto* w = new QDialog(this, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    w->setObjectName(QStringLiteral("Usgs3depTablesWindow"));
    w->setProperty(kNoMinimizeButtonProperty, true);
    w->setWindowTitle(QStringLiteral("3DEP LiDAR - files"));
    if (QScreen* screen = this->screen())
        w->resize(static_cast<int>(screen->availableGeometry().width() * 0.85),
                  static_cast<int>(screen->availableGeometry().height() * 0.8));
    auto* layout = new QVBoxLayout(w);
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(datasetTable);
    splitter->addWidget(tileTable);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    layout->addWidget(splitter);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QObject::connect(buttons, &QDialogButtonBox::rejected, w, &QDialog::reject);
    layout->addWidget(buttons);
    QPointer<Usgs3depDialog> self(this);
    QObject::connect(w, &QDialog::finished, this, [self, w] {
        if (!self)
            return;
        self->listRow->addWidget(self->datasetTable, 3);
        self->listRow->addWidget(self->tileTable, 2);
        self->datasetTable->show();
        self->tileTable->show();
        w->deleteLater();
        self->raise();
        self->activateWindow();
    });
    QObject::connect(this, &QDialog::finished, w, &QDialog::close);
    tablesWindow = w;
    w->show();
}

void Usgs3depDialog::toggleMapWindow()
{
    if (mapWindow) {
        mapWindow->close();
        return;
    }
    auto* w = new QDialog(this, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    QObject::connect(this, &QDialog::finished, w, &QDialog::close);
    w->setObjectName(QStringLiteral("Usgs3depMapWindow"));
    w->setProperty(kNoMinimizeButtonProperty, true);
    w->setWindowTitle(QStringLiteral("3DEP map - draw the area"));
    mapWindow = w;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(6, 6, 6, 6);
    mainLayout->removeWidget(map);
    layout->addWidget(map, 1);
    map->expandButton->setText(QStringLiteral("Back to the form"));
    map->layoutOverlayWidgets();
    map->show();
    auto* row = new QHBoxLayout;
    auto* windowStatus = new QLabel;
    windowStatus->setObjectName(QStringLiteral("Usgs3depMapWindowStatus"));
    windowStatus->setWordWrap(true);
    row->addWidget(windowStatus, 1);
    auto* find = new QPushButton(QStringLiteral("Find data"));
    QObject::connect(find, &QPushButton::clicked, this, [this] { search->click(); });
    row->addWidget(find);
    auto* back = new QPushButton(QStringLiteral("Back to the form"));
    back->setObjectName(QStringLiteral("Usgs3depMapWindowBack"));
    QObject::connect(back, &QPushButton::clicked, w, &QDialog::close);
    row->addWidget(back);
    layout->addLayout(row);
    auto* timer = new QTimer(w);
    QObject::connect(timer, &QTimer::timeout, w, [this, windowStatus] {
        const QString text = areaNote->text() + QLatin1Char('\n') + status->text();
        if (windowStatus->text() != text)
            windowStatus->setText(text);
    });
    timer->start(300);
    QPointer<Usgs3depDialog> self(this);
    QObject::connect(w, &QDialog::finished, this, [self, w] {
        if (!self)
            return;
        self->mainLayout->insertWidget(1, self->map, 3);
        self->map->expandButton->setText(QStringLiteral("Expand map"));
        self->map->layoutOverlayWidgets();
        self->map->show();
        w->deleteLater();
        self->raise();
        self->activateWindow();
    });
    w->resize(1400, 900);
    w->showMaximized();
}

void Usgs3depDialog::loadCoverageMap()
{
    const QtSceneModel& scene = *window.sceneModel;
    if (!scene.source_paths.empty() && !scene.points.empty()) {
        std::array<double, 4> lonLat{};
        if (window.usgs3depAreaToLonLat(scene.extent[0], scene.extent[1], scene.extent[3], scene.extent[4], lonLat,
                                        nullptr)) {
            map->projectBox = lonLat;
            map->hasProjectBox = lonLat[2] > lonLat[0] && lonLat[3] > lonLat[1];
            map->update();
            map->zoomToLonLatBox(lonLat, 2.0);
        }
    }
    status->setText(QStringLiteral("Loading the 3DEP coverage map..."));
    processOnce();
    QString error;
    const std::shared_ptr<std::vector<UsgsEptDataset>> list = usgs3depDatasets(&error);
    if (list) {
        map->setDatasets(list);
        status->setText(QStringLiteral("The map shows the %1 USGS 3DEP point-cloud datasets on AWS, coloured by year. "
                                       "Hover one to read its name, click it to see it; draw the area with Rectangle "
                                       "or Polygon at the top right of the map.")
                            .arg(list->size()));
        return;
    }
    const QString friendly = usgs3depFriendlyError(error);
    status->setText(QStringLiteral("The 3DEP coverage could not be loaded: ") + friendly);
    map->statusText = QStringLiteral("The 3DEP coverage list could not be loaded from this computer.\n\n") + friendly;
    map->update();
}

// --- Downloads ----------------------------------------------------------------------------------

void Usgs3depDialog::setRunning(bool running)
{
    search->setEnabled(!running);
    coverage->setEnabled(!running);
    source->setEnabled(!running);
    density->setEnabled(!running);
    tiled->setEnabled(!running);
    tileSize->setEnabled(!running && tiled->isChecked());
    suggest->setEnabled(!running && tiled->isChecked());
    buffer->setEnabled(!running && tiled->isChecked());
    download->setEnabled(!running);
    cancel->setEnabled(running);
}

void Usgs3depDialog::startDownload()
{
    QPointer<Usgs3depDialog> self(this);
    TarvikMainWindow* w = &window;
    if (tiled->isChecked() && source->currentIndex() == 0) {
        const QList<QString> names = window.usgs3depTileNames();
        const bool tickedInPlan =
            std::any_of(window.usgs3depEntries.begin(), window.usgs3depEntries.end(), [&](const Usgs3depTile& e) {
                return e.selected && e.cloud && names.contains(e.title);
            });
        Usgs3depTileRunHooks hooks;
        hooks.downloadTile = [w](std::size_t index, QString* error, const std::function<bool()>& cancelled,
                                 const std::function<void(double, const QString&)>& report) {
            return w->downloadUsgsEptTile(index, error, cancelled, report);
        };
        hooks.pruneCells = [w] { w->pruneUsgs3depCellCache(); };
        hooks.writeTileIndex = [w](QString* path, QString* error) { return w->writeUsgs3depTileIndex(path, error); };
        hooks.log = [w](const QString& line) { w->appendLog(line); };
        hooks.status = statusSink(self);
        hooks.progressBar = progressSink(self);
        hooks.tileChanged = [self](std::size_t index) {
            if (self)
                self->updateTileRow(index);
        };
        hooks.planChanged = [self] {
            if (self)
                self->updatePlanSummary();
        };
        hooks.running = [self](bool running) {
            if (!self)
                return;
            self->layoutBusy = running;
            self->setRunning(running);
        };
        hooks.finished = [self](const QStringList& files, const QString& name) {
            if (self && !files.isEmpty() && self->addLayers->isChecked())
                self->offerDownloadedFiles(files, name);
        };
        tileRunner->start(&window.usgs3depPlan, tickedInPlan, hooks);
        return;
    }
    std::vector<quint64> queue;
    double listed = 0.0;
    for (std::size_t i = 0; i < window.usgs3depEntries.size(); ++i)
        if (window.usgs3depEntries[i].selected) {
            queue.push_back(i);
            listed += static_cast<double>(window.usgs3depEntries[i].sizeBytes);
        }
    if (queue.empty()) {
        status->setText(QStringLiteral("Tick at least one tile to download."));
        return;
    }
    download->setEnabled(false);
    cancel->setEnabled(true);
    progress->setValue(0);
    search->setEnabled(false);
    coverage->setEnabled(false);
    window.appendLog(
        QStringLiteral("USGS 3DEP: downloading %1 tile(s), %2 GB.").arg(queue.size()).arg(fixed(listed / 1e9, 2)));
    Usgs3depFileRunHooks hooks;
    hooks.status = statusSink(self);
    hooks.progressBar = progressSink(self);
    hooks.entryProgress = [w](quint64 index, int state, double fraction) {
        if (w->usgs3depProgressHook)
            w->usgs3depProgressHook(index, state, fraction);
    };
    hooks.log = [w](const QString& line) { w->appendLog(line); };
    const std::array<double, 4> area = window.usgs3depAreaBox;
    const double spacing = window.usgs3depSpacing;
    hooks.downloadEpt = [w, area, spacing](const Usgs3depTile& entry, const QString& into, QString& outFile,
                                           QString* error, const std::function<bool()>& cancelled,
                                           const std::function<void(double, const QString&)>& report) {
        return w->downloadUsgsEpt(entry, area, spacing, into, outFile, error, cancelled, report);
    };
    hooks.finished = [self](const QStringList& files, bool) {
        if (!self)
            return;
        self->download->setEnabled(true);
        self->cancel->setEnabled(false);
        self->search->setEnabled(true);
        self->coverage->setEnabled(true);
        if (!files.isEmpty() && self->addLayers->isChecked())
            self->offerDownloadedFiles(files, QStringLiteral("USGS 3DEP"));
    };
    fileRun->start(&window.usgs3depEntries, queue, folder->text(), hooks);
}

void Usgs3depDialog::offerDownloadedFiles(const QStringList& files, const QString& name)
{
    if (files.isEmpty())
        return;
    QStringList loadedFiles;
    for (const auto& path : window.sceneModel->source_paths)
        loadedFiles << QString::fromStdString(path.string());
    const bool loaded = !loadedFiles.isEmpty();
    std::array<double, 4> oldBox{}, newBox{};
    const bool far = loaded && usgs3depFilesExtent(loadedFiles, oldBox) && usgs3depFilesExtent(files, newBox) &&
                     usgs3depBoxesFarApart(oldBox, newBox);
    const QString where = QDir::toNativeSeparators(QFileInfo(files.first()).absolutePath());
    QMessageBox box(QMessageBox::Question, QStringLiteral("USGS 3DEP LiDAR"),
                    QStringLiteral("%1 file(s) were downloaded. Show them in the project?").arg(files.size()),
                    QMessageBox::NoButton, &window);
    QString info = QStringLiteral("They are saved in ") + where + QStringLiteral(" either way.");
    if (far)
        info += QStringLiteral("\n\nThe project already shows point clouds of another area. With both loaded, the view "
                               "spans the two areas and each is hard to see: replacing the loaded data with the new "
                               "files is recommended (the loaded files stay on disk and in their folders).");
    else if (loaded)
        info += QStringLiteral("\n\nIf the loaded data belong to another project or study area, replacing them makes "
                               "the new files easier to see.");
    box.setInformativeText(info);
    QPushButton* replace = nullptr;
    if (loaded)
        replace = box.addButton(far ? QStringLiteral("Replace the loaded data (recommended)")
                                    : QStringLiteral("Replace the loaded data"),
                                QMessageBox::AcceptRole);
    QPushButton* show = box.addButton(loaded ? QStringLiteral("Add to the loaded data") : QStringLiteral("Show them"),
                                      far ? QMessageBox::ActionRole : QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Not now"), QMessageBox::RejectRole);
    box.setDefaultButton(far ? replace : show);
    box.exec();
    if (replace && box.clickedButton() == replace) {
        window.appendLog(QStringLiteral("3DEP: the downloaded files replace the loaded point clouds in the display."));
        tarvikOpenPointCloudPaths(window, files, name, true);
    } else if (box.clickedButton() == show) {
        if (window.addPointCloudPathsHook)
            window.addPointCloudPathsHook(files, name, true);
    } else {
        window.appendLog(QStringLiteral("3DEP: the downloaded files were not added to the display; they are in ") +
                         where + QStringLiteral("."));
    }
}

void tarvikShowUsgs3depDialog(TarvikMainWindow& window)
{
    if (QDialog* open = window.usgs3depDialogPointer) {
        if (window.toolWindowShelf && (open->isMinimized() || window.toolWindowShelf->isShelved(open))) {
            window.toolWindowShelf->restoreWindow(open);
            return;
        }
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* dialog = new Usgs3depDialog(window);
    window.usgs3depDialogPointer = dialog;
    if (window.toolWindowShelf)
        window.toolWindowShelf->registerToolWindow(dialog, QStringLiteral("3DEP LiDAR"));
    if (window.usgs3depRefreshHook)
        window.usgs3depRefreshHook();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    QPointer<Usgs3depDialog> self(dialog);
    QTimer::singleShot(100, dialog, [self] {
        if (self)
            self->loadCoverageMap();
    });
}

void tarvikInstallUsgs3depDialog(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("show3depDialog"), [w] { tarvikShowUsgs3depDialog(*w); });
}

} // namespace tarvik
