/*
 * Drives the application's 3DEP download window as a user would, finding its widgets by object
 * name, clicking them and recording one pass or fail line per expectation. tarvikRun3depCheck
 * builds a DownloadCheck, whose run() goes through the phases in order and returns the verdict of
 * the shared result log. The phases hand state on through the main window: the dialog, the list of
 * entries, the tile plan and the scene. Order matters: phaseOne must find the dialog, phaseThree
 * loads the cloud that phaseFour to phaseSeven need, and phaseFour sets the square that later
 * phases measure against. Waits pump the event loop, so downloads and timers go on while a phase
 * waits.
 */
#include "selfcheck/usgs3dep_check.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QCryptographicHash>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineF>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointingDevice>
#include <QPolygonF>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "app/widget_shot.h"
#include "catalog_ui/catalog_panel.h"
#include "download/ept_download.h"
#include "download/ept_index.h"
#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_web.h"
#include "download_ui/usgs3dep_map_view.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kResultFile = QStringLiteral("3dep_check.txt");
// Message boxes are answered by this exact title, so a changed title leaves the question standing
// and the download check waiting.
const QString kQuestionTitle = QStringLiteral("USGS 3DEP LiDAR");
// Folder asked for by phaseNine to find out whether the file server answers before a real tile is
// tried.
const char* const kUsgsProjectsFolder = "/vdelivery/Datasets/Staged/Elevation/LPC/Projects/";

// The search goes down through the whole child tree. A null parent gives null, so once the dialog
// is gone every lookup through widget() fails quietly and callers have to test the pointer.
template <typename T>
T* findIn(QObject* parent, const char* name)
{
    return parent ? parent->findChild<T*>(QLatin1String(name)) : nullptr;
}

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

// A missing file counts as 0 bytes, the same as an empty one, which lets callers poll a file that
// has not been created yet. The QFileInfo is built anew on each call, so a growing file shows its
// present size and not a cached one.
qint64 fileSize(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// A longitude/latitude box W, S, E, N as the bounds min x, min y, max x,
// max y of its outline (five samples a side) in `crs`.
bool lonLatBoxToCrs(const std::array<double, 4>& box, const QString& crs, std::array<double, 4>& out)
{
    // Edges that are straight in longitude/latitude can bend once projected, so the corners alone
    // could miss the true extremes. The points are not in outline order: each step adds one to the
    // south, north, west and east side, and each corner comes up twice. That does no harm because
    // only minima and maxima are taken from them.
    std::vector<QPointF> ring;
    for (int i = 0; i < 5; ++i) {
        const double t = i / 4.0;
        ring.emplace_back(box[0] + (box[2] - box[0]) * t, box[1]);
        ring.emplace_back(box[0] + (box[2] - box[0]) * t, box[3]);
        ring.emplace_back(box[0], box[1] + (box[3] - box[1]) * t);
        ring.emplace_back(box[2], box[1] + (box[3] - box[1]) * t);
    }
    LonLatRings projected;
    if (!polygonsToCrs({ring}, crs, projected) || projected.empty() || projected.front().empty())
        return false;
    // The bounds start inside out, so the first point replaces all four values. lowest() is needed
    // for the maxima: min() is the smallest positive double and would win over negative
    // coordinates. On an earlier failure out is left untouched, so callers must give it a value
    // first.
    out = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
           std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (const QPointF& p : projected.front()) {
        out[0] = std::min(out[0], p.x());
        out[1] = std::min(out[1], p.y());
        out[2] = std::max(out[2], p.x());
        out[3] = std::max(out[3], p.y());
    }
    return true;
}

// Every point of a LAS/LAZ file in world coordinates; stops at a read error.
void eachLasPoint(const QString& path, const std::function<void(double, double, double)>& use)
{
    // A file that cannot be opened or read to its end gives no error here, just fewer calls of
    // use. Callers therefore also demand a minimum number of points, or an unreadable file would
    // pass a test such as "none outside".
    las::LasReader reader;
    if (!reader.open_reader(tarvikFsPath(path)))
        return;
    const las::LasHeader& h = reader.header();
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        if (!reader.read_point())
            return;
        const las::LasPoint& p = reader.point();
        // LAS stores whole numbers; scale and offset turn them into coordinates. With a scale of
        // 0.01 and an offset of 0, a stored 48755012 becomes 487550.12.
        use(p.x * h.scale_x + h.offset_x, p.y * h.scale_y + h.offset_y, p.z * h.scale_z + h.offset_z);
    }
}

// A polygon shapefile in EPSG:26910 whose one layer, named as the file,
// holds one feature with the one ring.
void writePolygonShapefile(const QString& path, const std::vector<QPointF>& ring)
{
    // Drivers can be looked up by name only after registration, and registering again is harmless.
    // Each failure below returns without a word; the caller notices it when the area cannot be
    // read from the shapefile.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    if (!driver)
        return;
    const QByteArray name = QFile::encodeName(path);
    // A second run in the same folder meets the shapefile of the run before. Deleting through the
    // driver also removes the files that belong to the .shp, so no old attributes or index stay
    // beside the new shape.
    if (QFileInfo::exists(path))
        driver->Delete(name.constData());
    // The dataset is closed, and its files completed, when this pointer goes out of scope at the
    // end of the function. Callers open the path straight afterwards, so the dataset must not live
    // longer. It also owns the layer, which is why layer is a plain pointer.
    std::unique_ptr<GDALDataset> data(driver->Create(name.constData(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!data)
        return;
    OGRSpatialReference srs;
    srs.importFromEPSG(26910);
    OGRLayer* layer = data->CreateLayer(QFileInfo(path).completeBaseName().toUtf8().constData(), &srs, wkbPolygon, nullptr);
    if (!layer)
        return;
    // Nothing here closes the ring, so callers repeat the first point at the end. addRing and
    // SetGeometry copy what they are given, so the ring and the polygon may live on the stack.
    OGRLinearRing outline;
    for (const QPointF& p : ring)
        outline.addPoint(p.x(), p.y());
    OGRPolygon polygon;
    polygon.addRing(&outline);
    std::unique_ptr<OGRFeature> feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
    feature->SetGeometry(&polygon);
    // A polygon that could not be written leaves the area call to fail and
    // to say so in its line.
    if (layer->CreateFeature(feature.get()) != OGRERR_NONE)
        return;
}

// A mouse event sent straight to the widget, as a left-button action of the
// primary pointing device.
void sendMouse(QWidget* widget, QEvent::Type type, const QPointF& at, Qt::MouseButtons held,
               Qt::KeyboardModifiers modifiers)
{
    // held is the button state after the event: the left button for a press or a drag, none for a
    // release. sendEvent delivers at once, so the widget has handled the event when this returns.
    QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, held, modifiers,
                      QPointingDevice::primaryPointingDevice());
    QApplication::sendEvent(widget, &event);
}

// One run of the check over one main window, which it refers to but does not own. Widgets are
// looked up afresh by name where they are needed, and state shared between phases is kept in the
// members. A missing widget is recorded as a failed line or skipped rather than dereferenced.
class DownloadCheck {
public:
    DownloadCheck(TarvikMainWindow& window, const QString& cloud, const QString& folder, const QString& testUrl,
                  const QString& testPath)
        : window_(window), cloud_(cloud), folder_(QDir(folder).absolutePath()), testUrl_(testUrl),
          testPath_(testPath), log_(folder, kResultFile)
    {
    }

    // Returns true when phaseOne to phaseNine recorded no failure and the result file was written.
    // phaseFour to phaseSeven do not appear here because phaseThree calls them once a cloud is
    // loaded. If phaseOne finds no button or no window, the rest is skipped and its failed line
    // decides the outcome.
    bool run()
    {
        window_.projectFolderPath = folder_;
        window_.resize(1500, 950);
        window_.show();
        tarvikCheckPumpEvents(200);
        // A modal question keeps the code that opened it waiting, so no phase could answer it in
        // sequence. The timer goes on firing inside the question's own event loop and clicks the
        // button there. It has to be running before the first download and live until the last
        // phase ends.
        auto watcher = std::make_unique<QTimer>();
        watcher->setInterval(250);
        QObject::connect(watcher.get(), &QTimer::timeout, [this] { answerDownloadQuestion(); });
        watcher->start();
        if (phaseOne()) {
            phaseTwo();
            phaseThree();
            phaseEight();
            phaseNine();
            if (dialog_) {
                dialog_->close();
                tarvikCheckPumpEvents(200);
            }
        }
        // A result file that cannot be written fails the check.
        return log_.write() && log_.passed();
    }

private:
    TarvikMainWindow& window_;
    QString cloud_, folder_, testUrl_, testPath_;
    CheckResultLog log_;
    // Counts the questions answered over the whole run and is never reset, so it shows that a
    // question was asked, not for which download.
    int questions_ = 0;
    // Becomes null by itself if the dialog is destroyed, which turns later widget lookups into
    // null results instead of dangling pointers.
    QPointer<QWidget> dialog_;
    // A plain pointer to a child of the dialog, set once by phaseOne. It stays null if the widget
    // is missing or of another type, and is good only as long as the dialog exists.
    Usgs3depMapView* map_ = nullptr;

    template <typename T>
    T* widget(const char* name) const
    {
        return findIn<T>(dialog_.data(), name);
    }
    QDoubleSpinBox* spin(const char* name) const { return widget<QDoubleSpinBox>(name); }
    // A missing label reads as empty text, so a test for a word such as "cancelled" fails instead
    // of crashing. Some checks also look the label up themselves.
    QString statusText() const
    {
        auto* status = widget<QLabel>("Usgs3depStatus");
        return status ? status->text() : QString();
    }
    void shot(QWidget* w, const QString& name) { tarvikSaveWidgetShot(folder_, w, name); }

    void answerDownloadQuestion()
    {
        // Boxes with another title are left alone. The button is found by its text, and the first
        // match ends the search. Counting and logging come before the click because the click can
        // close the box.
        tarvikCheckEachMessageBox([this](QMessageBox& box) {
            if (box.windowTitle() != kQuestionTitle)
                return;
            for (QAbstractButton* button : box.buttons())
                if (button->text().startsWith(QStringLiteral("Add to the loaded")) ||
                    button->text() == QStringLiteral("Show them")) {
                    ++questions_;
                    log_.info(QStringLiteral("asked after the download: ") + box.text());
                    button->click();
                    return;
                }
        });
    }

    // Index 0 is the cloud-optimized data on AWS, from which just the area is fetched; index 1 is
    // the USGS service that lists whole tiles. A missing combo box leaves the source as it was.
    void setSource(int index)
    {
        if (auto* source = widget<QComboBox>("Usgs3depSource"))
            source->setCurrentIndex(index);
        tarvikCheckPumpEvents(50);
    }

    // Fills the four side boxes and then clicks Search, in that order, since the search takes its
    // area from the window. Callers read window_.usgs3depEntries as soon as this returns, without
    // a further wait. The entries can be replaced here, so pointers to single entries must not be
    // kept across the call.
    void searchArea(double west, double south, double east, double north)
    {
        const std::pair<const char*, double> sides[4] = {
            {"Usgs3depWest", west}, {"Usgs3depSouth", south}, {"Usgs3depEast", east}, {"Usgs3depNorth", north}};
        for (const auto& [name, value] : sides)
            if (QDoubleSpinBox* box = spin(name))
                box->setValue(value);
        if (auto* search = widget<QPushButton>("Usgs3depSearch"))
            search->click();
        tarvikCheckPumpEvents(300);
    }

    // The entries are plain data that the phases edit directly, so the window learns of a change
    // only through this hook. Call it after changing a tick or replacing the list. The hook may be
    // empty, in which case nothing happens.
    void entriesChanged()
    {
        if (window_.usgs3depRefreshHook)
            window_.usgs3depRefreshHook();
    }

    // An enabled Download button is taken as the sign that no download is running. This says
    // nothing about success, so callers also test files or the status text. If the button is
    // missing the answer is false and a wait runs to its time limit.
    bool downloadIdle() const
    {
        auto* download = widget<QPushButton>("Usgs3depDownload");
        return download && download->isEnabled();
    }

    // The area of the cropped downloads: a square in the scene's local frame
    // and the same square as longitude/latitude W, S, E, N.
    double x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0, cx_ = 0, cy_ = 0;
    // This box and the square above stay zero until phaseFour sets them. phaseFive builds its
    // triangle from the square, phaseSeven looks for an outline around its centre, and
    // measureCroppedFile compares points with it.
    std::array<double, 4> squareBox_{0.0, 0.0, 0.0, 0.0};

    QString awsFolder() const { return QDir(folder_).filePath(QStringLiteral("3dep_aws")); }
    // Follows the first entry of the current list, so the result can change after a new search.
    // Ask for it again after searchArea instead of keeping the old path.
    QString datasetFolder() const
    {
        const auto& entries = window_.usgs3depEntries;
        return QDir(awsFolder()).filePath(entries.empty() ? QString() : entries.front().project);
    }
    // Clearing every tick first limits the download to one dataset, whatever the search left
    // ticked. The front entry is the one used because datasetFolder() also goes by it.
    void tickFirstEntryOnly()
    {
        for (Usgs3depTile& e : window_.usgs3depEntries)
            e.selected = false;
        if (!window_.usgs3depEntries.empty())
            window_.usgs3depEntries.front().selected = true;
        entriesChanged();
        tarvikCheckPumpEvents(100);
    }
    bool isProjectSource(const QString& path) const;
    void measureCroppedFile(const QString& path);

    bool phaseOne();
    void phaseTwo();
    void phaseThree();
    void phaseFour();
    void phaseFive();
    void phaseSix();
    void phaseSeven();
    void phaseEight();
    void phaseNine();
};

// Opens the window and waits for the coverage map. False is returned only when the toolbar action
// or the dialog is missing, as nothing else could then be tested; a missing or thinly filled map
// is recorded as a failure and the run goes on.
bool DownloadCheck::phaseOne()
{
    auto* action = findIn<QAction>(&window_, "Usgs3depToolbarAction");
    log_.record(action && action->text() == QStringLiteral("3DEP LiDAR"),
                QStringLiteral("the 3DEP LiDAR button is on the toolbar"));
    if (!action)
        return false;
    action->trigger();
    tarvikCheckPumpEvents(400);
    // Read after the trigger, because the main window publishes the pointer to its dialog. From
    // here on every widget lookup starts at this dialog.
    dialog_ = window_.usgs3depDialogPointer.data();
    log_.record(dialog_ && dialog_->isVisible(), QStringLiteral("the 3DEP window opens"));
    if (!dialog_)
        return false;
    map_ = dynamic_cast<Usgs3depMapView*>(widget<QWidget>("Usgs3depMap"));
    // The wait also ends once the coverage list has failed for good: the map
    // cannot fill after that.
    tarvikCheckPumpUntil(
        [this] {
            return (map_ && map_->tileCount() > 0) ||
                   statusText().startsWith(QStringLiteral("The 3DEP coverage could not be loaded"));
        },
        180000);
    // The wait above can end at the first outline, so the list gets three more seconds to fill
    // before the count is compared with 2000.
    tarvikCheckPumpEvents(3000);
    const qint64 datasets = map_ ? map_->tileCount() : 0;
    log_.record(map_ && datasets > 2000,
                QStringLiteral("the window opens on the 3DEP coverage map (%1 datasets, coloured by year)").arg(datasets));
    if (map_)
        shot(map_, QStringLiteral("3dep_0_coverage_map_us.png"));
    auto* source = widget<QComboBox>("Usgs3depSource");
    log_.record(source && source->currentIndex() == 0,
                QStringLiteral("the window starts on the cloud-optimized 3DEP on AWS (only the area is downloaded)"));
    return true;
}

// Tests the search of the USGS tile service with a small fixed box in Colorado. Nothing is
// downloaded; the list, the project filter and the total of the ticked tiles are compared with the
// entries held by the main window.
void DownloadCheck::phaseTwo()
{
    setSource(1);
    searchArea(-105.3, 40, -105.28, 40.01);
    const auto& entries = window_.usgs3depEntries;
    QSet<QString> projects;
    bool allLaz = true;
    // Zero means that no size has been seen yet, and entries without a size are passed over. Sizes
    // of 0, 90 and 60 give 90 and then 60. If no entry has a size this stays 0 and the check below
    // fails.
    qint64 smallest = 0;
    for (const Usgs3depTile& e : entries) {
        projects.insert(e.project);
        allLaz = allLaz && e.url.endsWith(QStringLiteral(".laz"), Qt::CaseInsensitive);
        if (e.sizeBytes > 0 && (smallest == 0 || e.sizeBytes < smallest))
            smallest = e.sizeBytes;
    }
    auto* table = widget<QTableWidget>("Usgs3depTable");
    const int n = static_cast<int>(entries.size());
    log_.record(n >= 2 && table && table->rowCount() == n,
                QStringLiteral("the USGS service lists %1 tile(s) for the Colorado box, all in the table: %2")
                    .arg(n)
                    .arg(statusText()));
    log_.record(projects.size() >= 2 && allLaz && smallest > 0,
                QStringLiteral("the tiles carry their project (%1 project(s)), their LAZ link and their size "
                               "(smallest %2 MB)")
                    .arg(projects.size())
                    .arg(smallest > 0 ? oneDecimal(smallest / 1e6) : QStringLiteral("-0.0")));
    auto* project = widget<QComboBox>("Usgs3depProject");
    // The first item stands for all projects, so more than two items means at least two projects
    // to choose between. With one project the filter would hide nothing and prove nothing.
    if (project && project->count() > 2) {
        project->setCurrentIndex(1);
        tarvikCheckPumpEvents(100);
        const QString name = project->currentData(Qt::UserRole).toString();
        const auto count = std::count_if(entries.begin(), entries.end(),
                                         [&name](const Usgs3depTile& e) { return e.project == name; });
        log_.record(table && table->rowCount() == count,
                    QStringLiteral("the project filter shows only the %1 tile(s) of %2").arg(count).arg(name));
        // The filter is taken off again, because the tick below and later phases count on the full
        // table.
        project->setCurrentIndex(0);
        tarvikCheckPumpEvents(100);
    }
    if (table && table->rowCount() > 0) {
        // Ticks the first row through its table item, so the window's own change handling has to
        // update the total. The text must start with "1 of", which also shows that no other tile
        // was ticked.
        if (QTableWidgetItem* item = table->item(0, 0))
            item->setCheckState(Qt::Checked);
        tarvikCheckPumpEvents(50);
        auto* summary = widget<QLabel>("Usgs3depSummary");
        const QString text = summary ? summary->text() : QString();
        log_.record(summary && text.startsWith(QStringLiteral("1 of")),
                    QStringLiteral("ticking a tile updates the total to download: ") + text);
    }
    shot(dialog_, QStringLiteral("3dep_1_colorado_search.png"));
}

// Loads the given cloud, tests that its extent can be used as the search area, and then runs the
// four phases that need a loaded project. The expected bounds are fixed, so the cloud has to be
// the Capitol Forest one in EPSG:26910.
void DownloadCheck::phaseThree()
{
    if (!tarvikOpenPointCloudPaths(window_, {cloud_}, QFileInfo(cloud_).fileName(), true)) {
        log_.record(false, QStringLiteral("Capitol Forest opens for the area test"));
    } else {
        tarvikCheckPumpEvents(1200);
        // The project's coordinate system is set before the button is clicked: without it the
        // extent of the data could not be turned into longitude and latitude.
        window_.projectCrs = QStringLiteral("EPSG:26910");
        if (auto* fromData = widget<QPushButton>("Usgs3depFromData"))
            fromData->click();
        tarvikCheckPumpEvents(100);
        auto value = [this](const char* name) {
            QDoubleSpinBox* box = spin(name);
            return box ? box->value() : 0.0;
        };
        const double w = value("Usgs3depWest"), s = value("Usgs3depSouth"), e = value("Usgs3depEast"),
                     n = value("Usgs3depNorth");
        // Besides lying in the expected region, west must be below east and south below north, so
        // swapped sides or boxes left at zero fail. The same four values are then used for the
        // search.
        log_.record(w > -123.3 && e < -122.8 && s > 46.8 && n < 47.2 && w < e && s < n,
                    QStringLiteral("Data extent fills the box with the data's longitude/latitude: W %1 S %2 E %3 N %4")
                        .arg(QString::number(w, 'f', 4), QString::number(s, 'f', 4), QString::number(e, 'f', 4),
                             QString::number(n, 'f', 4)));
        searchArea(w, s, e, n);
        const int found = static_cast<int>(window_.usgs3depEntries.size());
        log_.record(found >= 1, QStringLiteral("the USGS lists %1 tile(s) over Capitol Forest").arg(found));
        // The found tiles belong on the window's own map. Their number there must equal the number
        // of entries, and no layer of that name may have been added to the scene.
        const qint64 outlines = map_ ? map_->fileTileCount() : 0;
        bool layerAdded = false;
        for (const VectorLayerRecord& layer : window_.sceneModel->vectors)
            layerAdded = layerAdded || layer.name == QStringLiteral("3DEP tiles (USGS)");
        log_.record(map_ && outlines == found && !layerAdded,
                    QStringLiteral("the %1 tile(s) found are drawn on the 3DEP map (%2 outlines) and not added to the "
                                   "project's 2D map")
                        .arg(found)
                        .arg(outlines));
        window_.showMapView(false);
        if (window_.mapCanvas)
            window_.mapCanvas->zoomToData();
        tarvikCheckPumpEvents(600);
        if (window_.mapCanvas)
            shot(window_.mapCanvas, QStringLiteral("3dep_2_outlines_on_map.png"));
        shot(dialog_, QStringLiteral("3dep_3_capitol_forest_tiles.png"));
    }
    // The test is on the loaded sources and not on the result of opening, because the phases below
    // work out their areas from the scene's extent.
    if (!window_.sceneModel->source_paths.empty()) {
        phaseFour();
        phaseFive();
        phaseSix();
        phaseSeven();
    }
}

// Downloads a small square from AWS twice: the first run is cancelled once a cell is cached, the
// second has to continue and finish. It sets the square and the folder that phaseFive uses again.
void DownloadCheck::phaseFour()
{
    setSource(0);
    if (auto* density = widget<QComboBox>("Usgs3depDensity"))
        density->setCurrentIndex(0);
    if (auto* recent = widget<QCheckBox>("Usgs3depRecent"))
        recent->setChecked(true);
    const QtSceneModel& scene = *window_.sceneModel;
    cx_ = (scene.extent[0] + scene.extent[3]) / 2.0;
    cy_ = (scene.extent[1] + scene.extent[4]) / 2.0;
    // Half the side of the square is 75 world units, brought into the scene's local frame by its
    // scale: a scale of 1 gives a side of 150, a scale of 0.5 a local side of 75. The lower limit
    // keeps the square from shrinking to a point if the scale is zero.
    const double h = 75.0 * std::max(scene.transform.scale, 0.000001);
    x0_ = cx_ - h;
    y0_ = cy_ - h;
    x1_ = cx_ + h;
    y1_ = cy_ + h;
    window_.usgs3depAreaToLonLat(x0_, y0_, x1_, y1_, squareBox_, nullptr);
    // Files or cached cells from an earlier run would be taken for the result of this one, so the
    // folder is emptied before the window is pointed at it.
    QDir(awsFolder()).removeRecursively();
    if (auto* folder = widget<QLineEdit>("Usgs3depFolder"))
        folder->setText(awsFolder());
    searchArea(squareBox_[0], squareBox_[1], squareBox_[2], squareBox_[3]);

    const auto& entries = window_.usgs3depEntries;
    // This weaker test decides whether the phase can go on. The recorded check asks for more:
    // exactly one dataset, with a title that starts with "WA_".
    const bool ok = !entries.empty() && entries.front().cloud;
    log_.record(ok && entries.size() == 1 && entries.front().title.startsWith(QStringLiteral("WA_")),
                QStringLiteral("AWS lists the most recent 3DEP dataset over the square: %1, about %2 points in the area")
                    .arg(ok ? entries.front().title : QStringLiteral("none"))
                    .arg(ok ? entries.front().pointsInArea : 0));
    shot(dialog_, QStringLiteral("3dep_6_aws_search.png"));
    if (!ok)
        return;
    tickFirstEntryOnly();

    // Cancels as soon as the first octree cell is cached.
    const QString cells = QDir(datasetFolder()).filePath(QStringLiteral(".ept_cells"));
    // Number of cells seen at the moment of cancelling. It stays 0 if the watcher never found one,
    // which fails the check even when the status reads as expected.
    int cellCount = 0;
    QTimer cellWatcher;
    cellWatcher.setInterval(5);
    QObject::connect(&cellWatcher, &QTimer::timeout, [&] {
        const int n = static_cast<int>(
            QDir(cells).entryList({QStringLiteral("*.laz")}, QDir::Files).size());
        if (n < 1)
            return;
        cellCount = n;
        // The timer stops itself before it clicks Cancel, so one download is cancelled once even
        // if the click processes further events.
        cellWatcher.stop();
        if (auto* cancel = widget<QPushButton>("Usgs3depCancel"))
            cancel->click();
    });
    // The watcher must run before the click and is stopped as soon as click() returns. It can
    // therefore fire only while the click itself processes events, which this step relies on.
    cellWatcher.start();
    if (auto* download = widget<QPushButton>("Usgs3depDownload"))
        download->click();
    cellWatcher.stop();
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 60000);
    tarvikCheckPumpEvents(200);
    auto* status = widget<QLabel>("Usgs3depStatus");
    log_.record(cellCount >= 1 && status && statusText().contains(QStringLiteral("cancelled")),
                QStringLiteral("Cancel stops the AWS download and keeps the %1 cell(s) already downloaded: %2")
                    .arg(cellCount)
                    .arg(statusText().left(140)));

    if (auto* download = widget<QPushButton>("Usgs3depDownload"))
        download->click();
    // An idle window is not enough, since the status still speaks of the cancelled run until the
    // new one has its say. Waiting for "downloaded" as well ties the end to this second run. A run
    // that ends in another way uses up the ten minutes and is recorded as not finished.
    const bool finished = tarvikCheckPumpUntil(
        [this] {
            return downloadIdle() && widget<QLabel>("Usgs3depStatus") &&
                   statusText().contains(QStringLiteral("downloaded"));
        },
        600000);
    tarvikCheckPumpEvents(300);
    const QDir dataset(datasetFolder());
    // The listing does not go into subfolders, so cached cells in .ept_cells are not mistaken for
    // the cropped file.
    const QFileInfoList lazFiles = dataset.entryInfoList({QStringLiteral("*.laz")}, QDir::Files, QDir::NoSort);
    const QString cropped = lazFiles.isEmpty() ? QString() : lazFiles.last().absoluteFilePath();
    log_.record(finished && !cropped.isEmpty() && !QFileInfo::exists(cells),
                QStringLiteral("the AWS download continues and writes one cropped LAZ, and its cell cache is removed: ") +
                    QFileInfo(cropped).fileName());
    log_.record(!dataset.entryList({QStringLiteral("*_3DEP_summary.txt")}, QDir::Files).isEmpty(),
                QStringLiteral("a summary of what was downloaded is written next to the file"));
    if (!cropped.isEmpty())
        measureCroppedFile(cropped);
    shot(dialog_, QStringLiteral("3dep_7_aws_downloaded.png"));
}

// Checks the file of the square in three ways: its header against the bounds of the square, its
// ground height against the project's points, and its presence among the project's sources.
void DownloadCheck::measureCroppedFile(const QString& path)
{
    LasHeaderInfo header;
    std::string readError;
    const bool read = read_las_header_cached(tarvikFsPath(path), header, readError);
    std::array<double, 4> box{0.0, 0.0, 0.0, 0.0};
    // The longitude/latitude box is projected back and its bounds are used, which are slightly
    // larger than the square because the sides are not parallel to the grid. A further 5 cm allow
    // for rounding. If the projection fails the box stays zero, the area is 0 and the density is
    // reported as 0 without a division.
    const bool boxed = lonLatBoxToCrs(squareBox_, QStringLiteral("EPSG:26910"), box);
    const bool inside = read && boxed && header.min_x >= box[0] - 0.05 && header.max_x <= box[2] + 0.05 &&
                        header.min_y >= box[1] - 0.05 && header.max_y <= box[3] + 0.05;
    const double area = (box[3] - box[1]) * (box[2] - box[0]);
    const double density = area > 0 ? static_cast<double>(header.point_count) / area : 0.0;
    const QString crs = QString::fromStdString(header.crs);
    log_.record(read && header.point_count > 1000 && crs.contains(QStringLiteral("26910")) && inside,
                QStringLiteral("the file holds %1 points (%2 per m2) in %3, all inside the square")
                    .arg(header.point_count)
                    .arg(oneDecimal(density))
                    .arg(crs.left(60)));

    const QtSceneModel& scene = *window_.sceneModel;
    std::vector<double> projectHeights;
    // Scene points are in the local frame, as are x0_ to y1_, so they are compared directly. Only
    // the height has to be turned into a world value, to match the heights read from the file.
    for (const Point& p : scene.points)
        if (p.x >= x0_ && p.x <= x1_ && p.y >= y0_ && p.y <= y1_)
            projectHeights.push_back(scene.to_world_z(p.z));
    std::vector<double> downloadHeights;
    eachLasPoint(path, [&](double, double, double z) { downloadHeights.push_back(z); });
    // The fifth percentile stands for the ground: most low returns lie on it, and single points
    // far too low do not move it as they would a minimum. An empty list gives NaN, which isfinite
    // rejects, so two empty lists cannot count as a match. The two values may differ by less than
    // 5 m.
    const double downloaded = tarvikCheckFifthPercentile(std::move(downloadHeights));
    const double project = tarvikCheckFifthPercentile(std::move(projectHeights));
    log_.record(std::isfinite(downloaded) && std::isfinite(project) && std::abs(downloaded - project) < 5.0,
                QStringLiteral("the ground of the 3DEP points matches the project's LAZ over the same square (5th "
                               "percentile %1 m and %2 m)")
                    .arg(oneDecimal(downloaded), oneDecimal(project)));
    log_.record(isProjectSource(path) && questions_ > 0,
                QStringLiteral("the AWS download is added to the project as a layer, after asking (%1 question(s))")
                    .arg(questions_));
}

// Both sides are compared in canonical form, so a relative path or a link still matches its
// target. The canonical path of a missing file is empty, and without the early return it would
// equal that of a missing source.
bool DownloadCheck::isProjectSource(const QString& path) const
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    for (const auto& source : window_.sceneModel->source_paths)
        if (QFileInfo(QString::fromStdString(source.string())).canonicalFilePath() == canonical)
            return true;
    return false;
}

// Takes the area from a polygon and tests that the download is cut to the polygon and not just to
// its bounding box.
void DownloadCheck::phaseFive()
{
    const QtSceneModel& scene = *window_.sceneModel;
    // The triangle has the lower side of the square as its base and its tip in the middle of the
    // upper side. The corners are turned into world coordinates because the shapefile is written
    // in EPSG:26910, the system given to the project in phaseThree.
    const QPointF a(scene.to_world_x(x0_), scene.to_world_y(y0_));
    const QPointF b(scene.to_world_x(x1_), scene.to_world_y(y0_));
    const QPointF c(scene.to_world_x(cx_), scene.to_world_y(y1_));
    const QString triangle = QDir(folder_).filePath(QStringLiteral("area_triangle.shp"));
    writePolygonShapefile(triangle, {a, b, c, a});
    QString description;
    const bool areaSet = window_.usgs3depAreaFromLayer(triangle, -1, &description);
    tarvikCheckPumpEvents(100);
    log_.record(areaSet && window_.usgs3depAreaPolygons.size() == 1 &&
                    description.contains(QStringLiteral("polygon")),
                QStringLiteral("a shapefile gives the area and its polygon: ") + description);

    for (Usgs3depTile& e : window_.usgs3depEntries)
        e.selected = false;
    auto value = [this](const char* name) {
        QDoubleSpinBox* box = spin(name);
        return box ? box->value() : 0.0;
    };
    // The side boxes now hold the bounds of the shapefile's area. They are read before the search
    // and written back unchanged, so the boxes send out no change of value.
    const double north = value("Usgs3depNorth"), east = value("Usgs3depEast"), south = value("Usgs3depSouth"),
                 west = value("Usgs3depWest");
    searchArea(west, south, east, north);
    const auto& entries = window_.usgs3depEntries;
    if (entries.empty() || !entries.front().cloud) {
        log_.record(false, QStringLiteral("AWS lists a dataset for the shapefile area"));
        return;
    }
    tickFirstEntryOnly();
    if (auto* download = widget<QPushButton>("Usgs3depDownload"))
        download->click();
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 600000);
    tarvikCheckPumpEvents(300);
    // The ending sets this file apart from the square download of phaseFour, which can lie in the
    // same folder.
    const QFileInfoList found =
        QDir(datasetFolder()).entryInfoList({QStringLiteral("*_polygons.laz")}, QDir::Files, QDir::NoSort);
    const QString cropped = found.isEmpty() ? QString() : found.last().absoluteFilePath();
    std::uint64_t n = 0, outside = 0;
    if (!cropped.isEmpty()) {
        // A cross product: its sign tells on which side of the line u to v the point lies, and its
        // size is the length of the line times the distance from it. For a point within the
        // triangle the three signs agree.
        auto side = [](double px, double py, const QPointF& u, const QPointF& v) {
            return (px - v.x()) * (u.y() - v.y()) - (u.x() - v.x()) * (py - v.y());
        };
        // The tolerance is 2 cm times the longest side, in the units of the cross product. With
        // corners (0,0), (150,0) and (75,150) it is about 3.4. The point (75,50) gives 7500 three
        // times and is inside; (75,-10) gives -1500, 12000 and 12000, and the mixed signs put it
        // outside.
        const double tol = 0.02 * std::max({QLineF(a, b).length(), QLineF(b, c).length(), QLineF(c, a).length()});
        eachLasPoint(cropped, [&](double x, double y, double) {
            ++n;
            const double e[3] = {side(x, y, a, b), side(x, y, b, c), side(x, y, c, a)};
            const bool below = e[0] < -tol || e[1] < -tol || e[2] < -tol;
            const bool above = e[0] > tol || e[1] > tol || e[2] > tol;
            if (below && above)
                ++outside;
        });
    }
    // The minimum number of points matters, because a file that could not be read would also have
    // no point outside.
    log_.record(!cropped.isEmpty() && n > 1000 && outside == 0,
                QStringLiteral("the AWS download is cropped to the triangle of the shapefile: %1 points, %2 outside "
                               "it (%3)")
                    .arg(n)
                    .arg(outside)
                    .arg(QFileInfo(cropped).fileName()));
}

// The L of the tiled download in EPSG:26910: a 1200 m x 400 m bar along the
// bottom and a 400 m x 800 m bar on its left above it.
constexpr double kLx0 = 487550.0, kLy0 = 5190050.0;

// The L is the union of two bars, and the left one is tested over its full height of 1200 m, so
// they overlap in the corner. Measured from the corner of the L, (350, 950) lies in the left bar,
// while (450, 450) lies in neither. The 2 cm allow for rounded coordinates.
bool insideL(double x, double y)
{
    constexpr double tol = 0.02;
    const bool bottom = x >= kLx0 - tol && x <= kLx0 + 1200.0 + tol && y >= kLy0 - tol && y <= kLy0 + 400.0 + tol;
    const bool left = x >= kLx0 - tol && x <= kLx0 + 400.0 + tol && y >= kLy0 - tol && y <= kLy0 + 1200.0 + tol;
    return bottom || left;
}

// Zooms the 2D map to the tile layer of the download, with a margin.
void zoomMapToTileLayer(TarvikMainWindow& window)
{
    if (!window.mapCanvas)
        return;
    // If several layers carry the name, the last one with features is used. Without one the map
    // keeps its view.
    const VectorLayerRecord* layer = nullptr;
    for (const VectorLayerRecord& l : window.sceneModel->vectors)
        if (l.name == QStringLiteral("3DEP download tiles") && !l.features.empty())
            layer = &l;
    if (!layer)
        return;
    double x0 = std::numeric_limits<double>::max(), y0 = x0;
    double x1 = std::numeric_limits<double>::lowest(), y1 = x1;
    for (const QtVectorFeature& f : layer->features)
        for (const QPointF& p : f.vertices) {
            x0 = std::min(x0, p.x());
            y0 = std::min(y0, p.y());
            x1 = std::max(x1, p.x());
            y1 = std::max(y1, p.y());
        }
    // The bounds are still inside out when the features had no vertices, and there is nothing to
    // zoom to.
    if (x0 > x1)
        return;
    // The margin is 15 percent of the longer side, the same all round: tiles covering 1500 by 1000
    // get 225 on each side.
    const double m = 0.15 * std::max(x1 - x0, y1 - y0);
    window.mapCanvas->zoomToExtent(x0 - m, y0 - m, x1 + m, y1 + m);
}

// Downloads an L-shaped area as tiles: layout, leaving a tile out, cancelling and continuing, then
// the contents of the files, the tile index, use by the catalog and a buffered tile. The plan and
// the entries are references to the main window's own lists, so each test sees what the last click
// did to them.
void DownloadCheck::phaseSix()
{
    const QString tilesRoot = QDir(folder_).filePath(QStringLiteral("3dep_tiles"));
    QDir(tilesRoot).removeRecursively();
    if (auto* folder = widget<QLineEdit>("Usgs3depFolder"))
        folder->setText(tilesRoot);
    const QString shape = QDir(folder_).filePath(QStringLiteral("area_L.shp"));
    writePolygonShapefile(shape, {{kLx0, kLy0},
                                  {kLx0 + 1200.0, kLy0},
                                  {kLx0 + 1200.0, kLy0 + 400.0},
                                  {kLx0 + 400.0, kLy0 + 400.0},
                                  {kLx0 + 400.0, kLy0 + 1200.0},
                                  {kLx0, kLy0 + 1200.0},
                                  {kLx0, kLy0}});
    QString description;
    window_.usgs3depAreaFromLayer(shape, -1, &description);
    tarvikCheckPumpEvents(100);
    auto* density = widget<QComboBox>("Usgs3depDensity");
    // The choice of about 2 points per square metre, which the density test below measures. It is
    // set before the search and put back to the first choice at the end.
    if (density)
        density->setCurrentIndex(2);
    auto value = [this](const char* name) {
        QDoubleSpinBox* box = spin(name);
        return box ? box->value() : 0.0;
    };
    searchArea(value("Usgs3depWest"), value("Usgs3depSouth"), value("Usgs3depEast"), value("Usgs3depNorth"));

    auto* tiled = widget<QCheckBox>("Usgs3depTiled");
    auto* tileSize = widget<QSpinBox>("Usgs3depTileSize");
    auto* buffer = widget<QSpinBox>("Usgs3depTileBuffer");
    auto* tileTable = widget<QTableWidget>("Usgs3depTileTable");
    auto* planLabel = widget<QLabel>("Usgs3depTilePlan");
    auto* download = widget<QPushButton>("Usgs3depDownload");
    const auto& entries = window_.usgs3depEntries;
    if (!tiled || !tileSize || !buffer || !tileTable || !planLabel || !map_ || entries.empty() ||
        !entries.front().cloud) {
        log_.record(false, QStringLiteral("the 3DEP window has the tile controls, and AWS lists a dataset for the L"));
        return;
    }
    tiled->setChecked(true);
    tarvikCheckPumpEvents(50);
    log_.record(tileSize->isEnabled() && buffer->isEnabled() && tileTable->isVisible() && buffer->value() == 0,
                QStringLiteral("Download as tiles shows the tile size, the buffer (0 m by default) and the tile list"));
    // Ticks the first dataset through the table, as a user would, and clears the rest; the window
    // then lays out the tiles by itself. The plan can take a while to fill, so the wait below asks
    // for sources as well as tiles.
    if (auto* table = widget<QTableWidget>("Usgs3depTable"))
        for (int r = 0; r < table->rowCount(); ++r)
            if (QTableWidgetItem* item = table->item(r, 0))
                item->setCheckState(r == 0 ? Qt::Checked : Qt::Unchecked);
    const Usgs3depPlan& plan = window_.usgs3depPlan;
    tarvikCheckPumpUntil([&plan] { return !plan.sources.empty() && !plan.tiles.empty(); }, 180000);
    tarvikCheckPumpEvents(200);
    const double suggested = usgs3depSuggestedTileSize(plan);
    // Comparing the spin box with a double is exact here, because the suggestion also has to be a
    // whole multiple of 250.
    log_.record(!plan.sources.empty() && tileSize->value() == suggested && std::fmod(suggested, 250.0) == 0.0,
                QStringLiteral("ticking the dataset lays out the tiles, with the suggested size %1 m for %2 million "
                               "points over %3 km2 (about 25 million points a tile)")
                    .arg(QString::number(suggested, 'f', 0), QString::number(plan.estimatedPoints / 1e6, 'f', 2),
                         QString::number(plan.areaSize / 1e6, 'f', 2)));
    if (plan.sources.empty()) {
        log_.record(false, QStringLiteral("the tile plan lists the ticked dataset"));
        return;
    }
    // A fixed size replaces the suggested one so that the tile names are known in advance. The
    // suggestion depends on the number of points and would change the grid.
    tileSize->setValue(500);
    tarvikCheckPumpEvents(300);

    // Taken after the tile size has settled, because a new layout can refill the list and leave a
    // reference dangling. After the buffer changes further down, the code goes back to
    // plan.sources.front().
    const Usgs3depPlanSource& source = plan.sources.front();
    const QString name = source.tile.title;
    QSet<QString> expected, names;
    // Names end in the lower left corner on the 500 m grid, so 487550, 5190050 falls in 487500,
    // 5190000. The lower bar ends at y 5190450 and touches the three squares of the first row. The
    // left bar ends at x 487950 and adds one square in each of the two rows above, which makes
    // five of nine.
    for (const auto& [x, y] : std::initializer_list<std::pair<int, int>>{
             {487500, 5190000}, {488000, 5190000}, {488500, 5190000}, {487500, 5190500}, {487500, 5191000}})
        expected.insert(QStringLiteral("%1_%2_%3").arg(name).arg(x).arg(y));
    for (const Usgs3depPlanTile& t : plan.tiles)
        names.insert(t.name);
    bool onProjectMap = false;
    for (const VectorLayerRecord& layer : window_.sceneModel->vectors)
        onProjectMap = onProjectMap || layer.name == QStringLiteral("3DEP download tiles");
    QStringList sorted(names.begin(), names.end());
    sorted.sort();
    log_.record(names == expected && tileTable->rowCount() == 5 && map_->planTileCount() == 5 && !onProjectMap,
                QStringLiteral("500 m tiles: %1 of the 9 squares around the L touch it, in the list and on the 3DEP "
                               "map (not added to the project's 2D map) (%2)")
                    .arg(names.size())
                    .arg(sorted.join(QStringLiteral(", "))));
    double tileSum = 0.0;
    for (const Usgs3depPlanTile& t : plan.tiles)
        tileSum += t.estimatedPoints;
    log_.record(tileSum > 0.5 * plan.estimatedPoints && tileSum < 1.5 * plan.estimatedPoints,
                QStringLiteral("the tiles' point estimates add up to the area's (%1 and %2 million)")
                    .arg(QString::number(tileSum / 1e6, 'f', 2), QString::number(plan.estimatedPoints / 1e6, 'f', 2)));

    if (plan.tiles.size() > 1) {
        // The same index names the tile on the map, in the plan and in the tile list, so the click
        // can be checked in plan.tiles[1] and in row 1 of the list. Press and release fall on one
        // point, which makes a click and not a drag.
        const QPointF p = map_->tileScreenCenter(1);
        const auto click = [this, p] {
            sendMouse(map_, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::NoModifier);
            sendMouse(map_, QEvent::MouseButtonRelease, p, Qt::NoButton, Qt::NoModifier);
            tarvikCheckPumpEvents(60);
        };
        const auto ticked = [&] {
            QTableWidgetItem* item = tileTable->item(1, 0);
            return item && item->checkState() == Qt::Checked;
        };
        click();
        // Both the plan and the tick in the list must have changed. The state is stored now
        // because the second click undoes it.
        const bool leftOut = !plan.tiles[1].selected && !ticked();
        shot(map_, QStringLiteral("3dep_10_tiles_one_left_out.png"));
        click();
        log_.record(leftOut && plan.tiles.size() > 1 && plan.tiles[1].selected && ticked(),
                    QStringLiteral("a click on a tile of the 3DEP map leaves it out (unticked in the list too), and "
                                   "a second click takes it back"));
    } else {
        log_.record(false, QStringLiteral("a click on a tile of the 3DEP map leaves it out (unticked in the list "
                                          "too), and a second click takes it back"));
    }
    shot(dialog_, QStringLiteral("3dep_11_tile_plan.png"));
    window_.showMapView(false);
    zoomMapToTileLayer(window_);
    tarvikCheckPumpEvents(500);
    if (window_.mapCanvas)
        shot(window_.mapCanvas, QStringLiteral("3dep_12_tiles_on_2d_map.png"));
    // Must be on before the download, since the finished tiles are later expected among the
    // project's sources.
    if (auto* offer = widget<QCheckBox>("Usgs3depAddLayers"))
        offer->setChecked(true);

    // Cancels once one tile is done while another is being written.
    bool fired = false;
    QTimer cancelWatcher;
    cancelWatcher.setInterval(5);
    QObject::connect(&cancelWatcher, &QTimer::timeout, [&] {
        // Status 2 is a finished tile and 1 a tile in progress. Asking for both at once cancels in
        // the middle of the work, with something to keep and something to give up. If that moment
        // never comes, no cancel is sent and the check of the status text fails.
        const bool oneDone = std::any_of(plan.tiles.begin(), plan.tiles.end(),
                                         [](const Usgs3depPlanTile& t) { return t.status == 2; });
        const bool busy = std::any_of(plan.tiles.begin(), plan.tiles.end(),
                                      [](const Usgs3depPlanTile& t) { return t.status == 1; });
        if (!plan.tiles.empty() && oneDone && busy)
            fired = true;
        if (!fired)
            return;
        cancelWatcher.stop();
        shot(map_, QStringLiteral("3dep_13_tiles_downloading.png"));
        if (auto* cancel = widget<QPushButton>("Usgs3depCancel"))
            cancel->click();
    });
    cancelWatcher.start();
    if (download)
        download->click();
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 900000);
    cancelWatcher.stop();
    tarvikCheckPumpEvents(300);

    int doneAtCancel = 0;
    // Remembers when each finished file was last written, to show later that continuing did not
    // write it again.
    std::map<QString, QDateTime> times;
    for (const Usgs3depPlanTile& t : plan.tiles)
        if (t.status == 2) {
            ++doneAtCancel;
            times[t.file] = QFileInfo(t.file).lastModified();
        }
    const QString cells = QDir(QDir(tilesRoot).filePath(name)).filePath(QStringLiteral(".ept_cells"));
    log_.record(doneAtCancel >= 1 && doneAtCancel <= 4 && statusText().contains(QStringLiteral("cancelled")) &&
                    QFileInfo::exists(cells),
                QStringLiteral("Cancel stops the tiled download: %1 of 5 tile(s) finished and kept, the cell cache "
                               "kept: %2")
                    .arg(doneAtCancel)
                    .arg(statusText().left(200)));

    // Bounds of the tiles still to come, in the coordinate system of the source, where the octree
    // cells are laid out. Tiles that are unticked, finished (2) or ended with status 4 need no
    // more cells.
    std::vector<std::array<double, 4>> needed;
    for (const Usgs3depPlanTile& t : plan.tiles) {
        if (!t.selected || t.status == 2 || t.status == 4)
            continue;
        std::array<double, 4> box{};
        if (!transformBoundsSampled({t.minX, t.minY, t.maxX, t.maxY}, plan.crs, source.meta.srs, box))
            continue;
        // The boxes are widened by 1 percent of their size plus one unit, so a cell at the very
        // edge counts as needed: a side of 500 grows by 6 at both ends.
        const double dx = 0.01 * (box[2] - box[0]) + 1.0, dy = 0.01 * (box[3] - box[1]) + 1.0;
        needed.push_back({box[0] - dx, box[1] - dy, box[2] + dx, box[3] + dy});
    }
    const QFileInfoList cellFiles = QDir(cells).entryInfoList({QStringLiteral("*.laz")}, QDir::Files);
    int notNeeded = 0;
    for (const QFileInfo& cell : cellFiles) {
        // The file name without its ending is the octree key, from which the bounds of the cell
        // follow. A shared edge has no area, so a cell that merely touches a box is not counted as
        // needed.
        const std::array<double, 4> bounds = eptKeyBounds(source.meta, cell.completeBaseName());
        const bool use = std::any_of(needed.begin(), needed.end(),
                                     [&bounds](const std::array<double, 4>& b) { return boundsOverlapArea(bounds, b) > 0.0; });
        notNeeded += use ? 0 : 1;
    }
    log_.record(notNeeded == 0,
                QStringLiteral("as tiles finish, the cache drops the cells no remaining tile needs (%1 cell(s) kept, "
                               "%2 not needed)")
                    .arg(cellFiles.size())
                    .arg(notNeeded));
    log_.record(QDir(source.tileFolder).entryList({QStringLiteral("*_part.laz")}, QDir::Files).isEmpty(),
                QStringLiteral("no half-written tile is left with a tile's name"));

    // Unticked tiles count as ended, since they are never fetched. Status 4 is accepted next to 2
    // because a tile can end without a file of points.
    const auto allEnded = [&plan] {
        return std::all_of(plan.tiles.begin(), plan.tiles.end(), [](const Usgs3depPlanTile& t) {
            return !t.selected || t.status == 2 || t.status == 4;
        });
    };
    if (download)
        download->click();
    // Waits for an idle window and ended tiles together, as an idle window alone may also follow
    // an error. A tile that does not end keeps the wait going to its limit of 15 minutes.
    tarvikCheckPumpUntil([&] { return downloadIdle() && allEnded(); }, 900000);
    tarvikCheckPumpEvents(300);
    int ended = 0;
    for (const Usgs3depPlanTile& t : plan.tiles)
        ended += (t.status == 2 || t.status == 4) ? 1 : 0;
    bool untouched = true;
    for (const auto& [file, time] : times)
        untouched = untouched && QFileInfo(file).lastModified() == time;
    // All five tiles must have ended, those from before the cancel included. Unchanged file times
    // prove that the finished ones were left alone, and the cell cache has to be gone because no
    // tile needs it any more.
    log_.record(ended == 5 && untouched && !QFileInfo::exists(cells),
                QStringLiteral("Download selected fetches only the %1 missing tile(s); the finished ones are not "
                               "written again, and the cell cache is removed at the end")
                    .arg(5 - doneAtCancel));
    shot(dialog_, QStringLiteral("3dep_14_tiles_downloaded.png"));
    window_.showMapView(false);
    zoomMapToTileLayer(window_);
    tarvikCheckPumpEvents(500);
    if (window_.mapCanvas)
        shot(window_.mapCanvas, QStringLiteral("3dep_15_tiles_done_2d_map.png"));

    // Each point once: its centimetre key names the first tile that held it.
    std::map<std::tuple<long long, long long, long long>, std::size_t> keys;
    // Points per tile name without a buffer, kept for comparison with the buffered download of the
    // first tile.
    std::map<QString, qint64> perTile;
    qint64 points = 0, outsideSquare = 0, outsideL = 0, shared = 0;
    QStringList doneFiles;
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        const Usgs3depPlanTile& t = plan.tiles[i];
        if (t.status != 2)
            continue;
        doneFiles << t.file;
        perTile[t.name] = 0;
        eachLasPoint(t.file, [&](double x, double y, double z) {
            ++points;
            ++perTile[t.name];
            // Rounding to centimetres can move a point by up to 5 mm, so 6 mm past the edge is
            // still accepted.
            if (x < t.minX - 0.006 || x > t.maxX + 0.006 || y < t.minY - 0.006 || y > t.maxY + 0.006)
                ++outsideSquare;
            if (!insideL(x, y))
                ++outsideL;
            // Whole centimetres make equal points compare equal despite tiny differences in the
            // doubles: 487550.123 becomes 48755012.
            const auto key = std::make_tuple(std::llround(x * 100.0), std::llround(y * 100.0), std::llround(z * 100.0));
            // emplace keeps the first entry, so at->second is the tile that held the point first.
            // Two points on the same centimetre within one tile are not counted as shared; the
            // index has to differ.
            const auto [at, added] = keys.emplace(key, i);
            if (!added && at->second != i)
                ++shared;
        });
    }
    log_.record(points > 100000 && outsideSquare == 0 && outsideL == 0,
                QStringLiteral("the %1 tile file(s) hold %2 points, each inside its own 500 m square (%3 outside) and "
                               "inside the L (%4 outside)")
                    .arg(doneFiles.size())
                    .arg(points)
                    .arg(outsideSquare)
                    .arg(outsideL));
    log_.record(shared == 0, QStringLiteral("with no buffer no point is in two tiles (%1 shared)").arg(shared));
    // The area of the L in square metres: 1200 times 400 is 480000, and 400 times 800 adds 320000.
    const double perSquareMetre = static_cast<double>(points) / 800000.0;
    log_.record(perSquareMetre > 0.8 && perSquareMetre < 5.0,
                QStringLiteral("\"About 2 points/m2\" gives %1 points/m2 over the L (the octree depth closest to 2); "
                               "%2 points written against an estimate of %3")
                    .arg(QString::number(perSquareMetre, 'f', 2))
                    .arg(points)
                    .arg(static_cast<qint64>(plan.estimatedPoints)));

    const QString indexPath = QDir(source.tileFolder).filePath(name + QStringLiteral("_tile_index.shp"));
    int features = 0, finished = 0;
    {
        // The block closes the index file again as soon as it has been counted.
        GDALAllRegister();
        std::unique_ptr<GDALDataset> index(static_cast<GDALDataset*>(
            GDALOpenEx(QFile::encodeName(indexPath).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr,
                       nullptr)));
        if (OGRLayer* layer = index && index->GetLayerCount() > 0 ? index->GetLayer(0) : nullptr) {
            layer->ResetReading();
            // A missing field gives -1. Every status then reads as empty, nothing counts as
            // finished and the check fails.
            const int field = layer->GetLayerDefn()->GetFieldIndex("status");
            while (OGRFeature* f = layer->GetNextFeature()) {
                ++features;
                const QString status = field >= 0 ? QString::fromUtf8(f->GetFieldAsString(field)) : QString();
                finished += (status == QStringLiteral("done") || status == QStringLiteral("no points")) ? 1 : 0;
                // Each feature from GetNextFeature belongs to the caller and has to be released
                // here.
                OGRFeature::DestroyFeature(f);
            }
        }
    }
    log_.record(features == 5 && finished == 5,
                QStringLiteral("the tile index shapefile has the %1 core squares, %2 marked done: %3")
                    .arg(features)
                    .arg(finished)
                    .arg(QFileInfo(indexPath).fileName()));
    int inProject = 0;
    for (const QString& file : doneFiles)
        inProject += isProjectSource(file) ? 1 : 0;
    log_.record(inProject == doneFiles.size(),
                QStringLiteral("the %1 tiles are added to the project as one collection").arg(inProject));

    std::vector<std::filesystem::path> ownTiles;
    for (const QString& file : doneFiles)
        ownTiles.push_back(tarvikFsPath(file));
    QString planError;
    const bool planned = tarvikPlanOwnTiles(window_, ownTiles, 0.0, true, &planError);
    // Planned tiles without points are left out of the count, because the comparison is with the
    // files that were written.
    const auto catalogTiles = std::count_if(window_.catalogPlan.tiles.begin(), window_.catalogPlan.tiles.end(),
                                            [](const CatalogPlanTile& t) { return t.points != 0; });
    log_.record(planned && catalogTiles == doneFiles.size(),
                QStringLiteral("Catalog uses the %1 tile files as its tiles (%2 tile(s) planned)%3")
                    .arg(doneFiles.size())
                    .arg(catalogTiles)
                    .arg(planError.isEmpty() ? QString() : QStringLiteral(" | ") + planError));

    // Changing the buffer makes the window plan again. The buffered tiles need a folder of their
    // own, or they would overwrite the files just measured.
    buffer->setValue(20);
    tarvikCheckPumpEvents(300);
    const QString planText = planLabel->text();
    log_.record(planText.contains(QStringLiteral("buffer adds about")) &&
                    !plan.sources.empty() && plan.sources.front().tileFolder.contains(QStringLiteral("buffer20m")),
                QStringLiteral("a 20 m buffer shows what it adds and goes to a folder of its own: ") + planText.left(220));
    for (int r = 0; r < tileTable->rowCount(); ++r)
        if (QTableWidgetItem* item = tileTable->item(r, 0))
            item->setCheckState(r == 0 ? Qt::Checked : Qt::Unchecked);
    tarvikCheckPumpEvents(100);
    if (download)
        download->click();
    // One ticked tile is enough for this test. The wait is for a status above 1 and not for
    // exactly 2, so it also ends when the tile finishes in another way; firstDone then tells
    // success apart.
    tarvikCheckPumpUntil([&] { return downloadIdle() && !plan.tiles.empty() && plan.tiles.front().status > 1; },
                         900000);
    tarvikCheckPumpEvents(300);
    qint64 inSquare = 0, inBuffer = 0, beyond = 0, before = -1;
    const bool firstDone = !plan.tiles.empty() && plan.tiles.front().status == 2;
    if (firstDone) {
        const Usgs3depPlanTile& t = plan.tiles.front();
        eachLasPoint(t.file, [&](double x, double y, double) {
            // The upper edges are left out of the square, so a point on a shared edge belongs to
            // one square only. For a square from 487500 to 488000, a point of the L at x 488010 is
            // in the 20 m buffer and one at x 488021 is beyond it. Buffer points must also lie in
            // the L, as the download is still cut to it.
            if (x >= t.minX && x < t.maxX && y >= t.minY && y < t.maxY)
                ++inSquare;
            else if (x >= t.minX - 20.006 && x <= t.maxX + 20.006 && y >= t.minY - 20.006 && y <= t.maxY + 20.006 &&
                     insideL(x, y))
                ++inBuffer;
            else
                ++beyond;
        });
        const auto found = perTile.find(t.name);
        // If the unbuffered run had no such tile, -1 makes the check fail instead of comparing
        // with zero.
        before = found == perTile.end() ? -1 : found->second;
    }
    // The earlier count took in every point of the file, edges included, while this one leaves the
    // upper edges out, so a small difference is allowed: for 250000 points it is 250 plus 10.
    log_.record(firstDone && inBuffer >= 1 && beyond == 0 && before >= 1 &&
                    std::llabs(inSquare - before) <= before / 1000 + 10,
                QStringLiteral("with the 20 m buffer the tile has the same %1 points in its square (%2 without the "
                               "buffer) plus %3 in the buffer, none beyond")
                    .arg(inSquare)
                    .arg(before)
                    .arg(inBuffer));
    shot(dialog_, QStringLiteral("3dep_16_buffered_tile.png"));
    // The window is put back to an unbuffered download without tiles and to the first density, so
    // later phases do not inherit these settings.
    buffer->setValue(0);
    tiled->setChecked(false);
    if (density)
        density->setCurrentIndex(0);
    tarvikCheckPumpEvents(100);
}

// Tests drawing an area on the window's map and showing the coverage in the project's 2D map, then
// leaves the source ready for the tile downloads of phaseEight and phaseNine.
void DownloadCheck::phaseSeven()
{
    if (auto* map = dynamic_cast<Usgs3depMapView*>(widget<QWidget>("Usgs3depMap"))) {
        QDoubleSpinBox* west = spin("Usgs3depWest");
        QDoubleSpinBox* east = spin("Usgs3depEast");
        const double w0 = west ? west->value() : 0.0;
        const QPointF p0(0.4 * map->width(), 0.4 * map->height());
        const QPointF p1(0.6 * map->width(), 0.6 * map->height());
        // Shift is held from press to release, since it is what marks the drag as drawing an area.
        // The drag runs from 40 to 60 percent of the map in five steps, with events pumped between
        // them so that the map follows as it would a real mouse.
        sendMouse(map, QEvent::MouseButtonPress, p0, Qt::LeftButton, Qt::ShiftModifier);
        for (int k = 1; k <= 5; ++k) {
            sendMouse(map, QEvent::MouseMove, p0 + (p1 - p0) * k / 5.0, Qt::LeftButton, Qt::ShiftModifier);
            tarvikCheckPumpEvents(10);
        }
        sendMouse(map, QEvent::MouseButtonRelease, p1, Qt::NoButton, Qt::ShiftModifier);
        tarvikCheckPumpEvents(200);
        const double w1 = west ? west->value() : 0.0;
        const double e1 = east ? east->value() : 0.0;
        // The west side must have moved, and the polygons set from the shapefile must be gone, or
        // a download would still be cut to the old shape. A missing box reads as 0 both times and
        // fails.
        log_.record(std::abs(w1 - w0) > 0.000001 && window_.usgs3depAreaPolygons.empty(),
                    QStringLiteral("Shift+drag on the coverage map draws the area (W %1 E %2) and drops the "
                                   "shapefile polygons")
                        .arg(QString::number(w1, 'f', 4), QString::number(e1, 'f', 4)));
        shot(map, QStringLiteral("3dep_9_map_area_drawn.png"));
    }
    if (auto* coverage = widget<QPushButton>("Usgs3depCoverage")) {
        coverage->click();
        tarvikCheckPumpEvents(1500);
        const VectorLayerRecord* layer = nullptr;
        for (const VectorLayerRecord& l : window_.sceneModel->vectors)
            if (l.name == QStringLiteral("3DEP coverage (USGS on AWS)"))
                layer = &l;
        QSet<QString> years;
        bool coversCentre = false;
        if (layer)
            for (const QtVectorFeature& f : layer->features) {
                years.insert(f.attributes.value(QStringLiteral("year")));
                const QPolygonF outline(QList<QPointF>(f.vertices.begin(), f.vertices.end()));
                // The outlines are compared with the centre of the square in the scene's local
                // frame. At least one dataset has to cover the data; the others may lie around it.
                coversCentre = coversCentre || outline.containsPoint(QPointF(cx_, cy_), Qt::OddEvenFill);
            }
        const qsizetype features = layer ? static_cast<qsizetype>(layer->features.size()) : 0;
        log_.record(layer && features > 0 && coversCentre && layer->colorByGapId,
                    QStringLiteral("Show coverage draws %1 dataset outline(s) around the area, coloured by year (%2 "
                                   "year(s)), one covering the data")
                        .arg(features)
                        .arg(years.size()));
        if (window_.mapCanvas) {
            // The view is widened only for the picture, so that more outlines show, and goes back
            // to the data afterwards.
            for (int i = 0; i < 4; ++i)
                window_.mapCanvas->zoomOut();
            tarvikCheckPumpEvents(500);
            shot(window_.mapCanvas, QStringLiteral("3dep_8_coverage_map.png"));
            window_.mapCanvas->zoomToData();
        }
    } else {
        log_.record(false, QStringLiteral("the 3DEP window has Show coverage"));
    }
    // The phases that follow download whole tiles. When phaseFour to phaseSeven are skipped, the
    // source is still the one set by phaseTwo.
    setSource(1);
}

// Tests cancelling and continuing a whole-tile download with a file whose address and local copy
// are both given, so the result can be compared byte for byte. The entry is made by hand, and no
// search is needed.
void DownloadCheck::phaseEight()
{
    const QString downloads = QDir(folder_).filePath(QStringLiteral("3dep_downloads"));
    QDir(downloads).removeRecursively();
    if (auto* folder = widget<QLineEdit>("Usgs3depFolder"))
        folder->setText(downloads);
    // Used as the expected size and as the measure of progress. If the local copy is missing it is
    // 0, and the check of the partial file fails.
    const qint64 served = fileSize(testPath_);
    Usgs3depTile entry;
    entry.title = QStringLiteral("Local test tile");
    entry.project = QStringLiteral("LocalTest");
    entry.publicationDate = QStringLiteral("2026-10-03");
    entry.format = QStringLiteral("LAZ");
    entry.url = testUrl_;
    entry.sizeBytes = served;
    entry.selected = true;
    // Replaces the whole list, so the test tile is the only one that can be downloaded.
    window_.usgs3depEntries = {entry};
    entriesChanged();
    tarvikCheckPumpEvents(100);
    // Has to follow the window's own layout: the download folder, then the project, then the file
    // name taken from the address. Until the tile is complete its data is in the same name with
    // .part added.
    const QString file =
        QDir(downloads).filePath(QStringLiteral("LocalTest/") + usgs3depFileNameFromUrl(testUrl_));
    const QString part = file + QStringLiteral(".part");
    auto* download = widget<QPushButton>("Usgs3depDownload");
    auto* cancel = widget<QPushButton>("Usgs3depCancel");

    if (download)
        download->click();
    // A download that has already ended (refused, failed) cannot grow its part.
    tarvikCheckPumpUntil([&] { return fileSize(part) > served / 5 || downloadIdle(); }, 30000);
    shot(dialog_, QStringLiteral("3dep_4_downloading.png"));
    if (cancel)
        cancel->click();
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 10000);
    tarvikCheckPumpEvents(200);
    const qint64 partSize = fileSize(part);
    // The part must be neither empty nor complete, and the final name must not exist yet, since
    // its existence is what marks a finished tile.
    log_.record(partSize > 0 && partSize < served && !QFileInfo::exists(file),
                QStringLiteral("Cancel stops the download and keeps the part: %1 of %2 MB")
                    .arg(oneDecimal(partSize / 1e6), oneDecimal(served / 1e6)));
    log_.record(widget<QLabel>("Usgs3depStatus") && statusText().contains(QStringLiteral("cancelled")),
                QStringLiteral("the window says it was cancelled and how to continue: ") + statusText());

    if (download)
        download->click();
    // The run ends with the file or with its error; either way it is over.
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 120000);
    tarvikCheckPumpEvents(300);
    log_.record(downloadIdle() && QFileInfo::exists(file) && !QFileInfo::exists(part),
                QStringLiteral("Download selected continues the part and finishes the tile"));
    // Equal hashes prove that the second run joined its data at the right place; a gap or a
    // repeated stretch would change the digest. An unreadable file gives an empty digest, which is
    // refused so that two unreadable files do not count as identical.
    const QString digest = tarvikCheckFileSha256(file);
    log_.record(!digest.isEmpty() && digest == tarvikCheckFileSha256(testPath_),
                QStringLiteral("the downloaded tile is identical to the served file (SHA-256)"));
    bool added = false;
    const QString canonical = QFileInfo(file).canonicalFilePath();
    for (const auto& source : window_.sceneModel->source_paths)
        added = added || (!canonical.isEmpty() &&
                          QFileInfo(QString::fromStdString(source.string())).canonicalFilePath() == canonical);
    log_.record(added, QStringLiteral("the downloaded tile is added to the project as a layer"));
    shot(dialog_, QStringLiteral("3dep_5_downloaded.png"));

    QElapsedTimer again;
    again.start();
    // Clicking again with the finished file in place should end almost at once. Both the time and
    // the status text are tested, so a quick error does not pass for success.
    if (download)
        download->click();
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 10000);
    const qint64 ms = again.elapsed();
    log_.record(ms < 5000 && widget<QLabel>("Usgs3depStatus") &&
                    statusText().startsWith(QStringLiteral("1 tile(s) downloaded")),
                QStringLiteral("a tile already downloaded is not fetched again (%1 ms)").arg(ms));
}

// Tries one real tile, but only if the file server can be reached from this computer. An
// unreachable server is noted as information and not as a failure, because it says nothing about
// the program.
void DownloadCheck::phaseNine()
{
    // A host stored in the settings takes the place of the usual one, and spaces around it are
    // dropped.
    QString host = QSettings().value(QStringLiteral("usgs3dep/fileServerHost")).toString().trimmed();
    if (host.isEmpty())
        host = QStringLiteral("rockyweb.usgs.gov");
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("https://") + host + QLatin1String(kUsgsProjectsFolder)));
    // Shorter than the 25 seconds waited below, so a silent server normally ends as a finished
    // request with an error text of its own.
    request.setTransferTimeout(20000);
    QNetworkReply* reply = network.head(request);
    tarvikCheckPumpUntil([reply] { return reply->isFinished(); }, 25000);
    const bool finished = reply->isFinished();
    const auto error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any HTTP status counts as reachable, even an error status, since it shows that the server
    // answered. A transfer timeout is reported as a cancelled operation, so that error is listed
    // as well.
    const bool reachable = finished && error != QNetworkReply::ConnectionRefusedError &&
                           error != QNetworkReply::HostNotFoundError && error != QNetworkReply::TimeoutError &&
                           error != QNetworkReply::OperationCanceledError && status > 0;
    // The error and its text are taken before abort(), which would replace them with its own on a
    // request still running.
    const QString reason = finished ? reply->errorString() : QStringLiteral("no answer in 25 s");
    reply->abort();
    reply->deleteLater();
    tarvikCheckPumpEvents(20);
    if (!reachable) {
        log_.info(QStringLiteral("the USGS file server ") + host + QStringLiteral(" could not be reached from this "
                                                                                  "computer (") +
                  reason +
                  QStringLiteral("), so no real 3DEP tile was downloaded; the window reports this and keeps the "
                                 "part to continue later"));
        return;
    }
    // The same box as in phaseTwo, which has already judged the list, so an empty list ends the
    // phase without another line.
    searchArea(-105.3, 40, -105.28, 40.01);
    auto& entries = window_.usgs3depEntries;
    if (entries.empty())
        return;
    // Picks the entry with the smallest size to keep the download short; with 90, 60 and 75 it is
    // the second. Ties keep the earlier one. The ticks are cleared on the way, so that one tile
    // remains.
    std::size_t pick = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].selected = false;
        if (entries[i].sizeBytes < entries[pick].sizeBytes)
            pick = i;
    }
    entries[pick].selected = true;
    // The download folder is still the one phaseEight typed into the window, so the expected path
    // starts from there.
    const QString expected = QDir(QDir(folder_).filePath(QStringLiteral("3dep_downloads")))
                                 .filePath(entries[pick].project + QLatin1Char('/') +
                                           usgs3depFileNameFromUrl(entries[pick].url));
    entriesChanged();
    if (auto* download = widget<QPushButton>("Usgs3depDownload"))
        download->click();
    // Waits for the file as well as for the idle window. A failed download therefore uses the full
    // time, after which the header cannot be read and the check fails.
    tarvikCheckPumpUntil([&] { return downloadIdle() && QFileInfo::exists(expected); }, 900000);
    LasHeaderInfo header;
    std::string readError;
    const bool read = read_las_header_cached(tarvikFsPath(expected), header, readError);
    log_.record(read && header.point_count > 0,
                QStringLiteral("a real 3DEP tile downloads and reads: %1, %2 points, CRS %3")
                    .arg(QFileInfo(expected).fileName())
                    .arg(header.point_count)
                    .arg(QString::fromStdString(header.crs)));
}

} // namespace

// Works on its own copy, because nth_element reorders the values. With 100 values it returns the
// one at index 5, the sixth smallest; with fewer than 20 the index is 0 and the result is the
// minimum. An empty list gives NaN, which callers must test for.
double tarvikCheckFifthPercentile(std::vector<double> values)
{
    if (values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 20);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// The file is read in pieces by addData, so large tiles need not fit in memory. An empty string
// means that the file could not be opened or read; callers have to rule it out before they compare
// two digests.
QString tarvikCheckFileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// The folder is made first because the log, the pictures and the downloads go into it. Its result
// is not tested here: without a folder the result file cannot be written, and run() returns false.
bool tarvikRun3depCheck(TarvikMainWindow& window, const QString& cloud, const QString& folder, const QString& testUrl,
                        const QString& testPath)
{
    QDir().mkpath(folder);
    DownloadCheck check(window, cloud, folder, testUrl, testPath);
    return check.run();
}

} // namespace tarvik
