/*
 * Drives the 3DEP download window of a running main window as a user would: it finds widgets by
 * object name, clicks them, pumps events until a condition holds, and records results and
 * screenshots in one folder. The opening phase sets the dialog and map pointers that the later
 * phases work through, so it must come first. Searches fill the window's tile list, which the
 * phases read for their checks and also write to stage downloads of their own. Meanwhile a
 * repeating timer answers the question boxes that would otherwise hold up a click. Helpers for a
 * low percentile and a file hash stand after the check itself.
 */
#include "desktop/usgs3dep_check.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "app/widget_shot.h"
#include "desktop/check_result_log.h"
#include "download/usgs3dep_web.h"
#include "download_ui/usgs3dep_map_view.h"
#include "pointcloud/las_header_cache.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kResultFile = QStringLiteral("3dep_check.txt");
// Compared exactly with a box's window title, so a box with any other title is left unanswered.
const QString kQuestionTitle = QStringLiteral("USGS 3DEP LiDAR");
const char* const kUsgsProjectsFolder = "/vdelivery/Datasets/Staged/Elevation/LPC/Projects/";

// Gives null for a null parent as well as for a missing name or a child of another type, so
// callers test the result and record a failure instead of crashing.
template <typename T>
T* findIn(QObject* parent, const char* name)
{
    return parent ? parent->findChild<T*>(QLatin1String(name)) : nullptr;
}

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

// A missing file counts as 0, which lets the polling conditions compare sizes without a separate
// existence test. A new QFileInfo is made on each call because one object caches the size and
// would not show a growing file.
qint64 fileSize(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// Holds the state of one run. It keeps a reference to the main window, which must outlive it.
class DownloadCheck {
public:
    DownloadCheck(TarvikMainWindow& window, const QString& cloud, const QString& folder, const QString& testUrl,
                  const QString& testPath)
        : window_(window), cloud_(cloud), folder_(QDir(folder).absolutePath()), testUrl_(testUrl),
          testPath_(testPath), log_(folder, kResultFile)
    {
    }

    // When phaseOne gives false it has already recorded the failure, so the remaining phases are
    // skipped but the log is still written.
    bool run()
    {
        window_.projectFolderPath = folder_;
        window_.resize(1500, 950);
        window_.show();
        tarvikCheckPumpEvents(200);
        // The timer fires during every event pump and also inside the nested event loop of a modal
        // box, so a click that leads to a question can return. It is destroyed when run() ends,
        // which also drops the connection that captures `this`.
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
    int questions_ = 0;
    // Becomes null by itself if the dialog is destroyed, so widget() then finds nothing and
    // spin(), statusText() and downloadIdle() degrade to null, empty and false.
    QPointer<QWidget> dialog_;
    // A plain pointer to a widget inside the dialog: unlike dialog_, it is not cleared when the
    // dialog is destroyed.
    Usgs3depMapView* map_ = nullptr;

    template <typename T>
    T* widget(const char* name) const
    {
        return findIn<T>(dialog_.data(), name);
    }
    QDoubleSpinBox* spin(const char* name) const { return widget<QDoubleSpinBox>(name); }
    QString statusText() const
    {
        auto* status = widget<QLabel>("Usgs3depStatus");
        return status ? status->text() : QString();
    }
    void shot(QWidget* w, const QString& name) { tarvikSaveWidgetShot(folder_, w, name); }

    void answerDownloadQuestion()
    {
        // A box must match by title and then offer one of the two known buttons; with neither, it
        // stays open. The loop returns right after the click because the click can close the box
        // whose buttons are being walked.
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

    // Index 0 is the cloud-optimized copy on AWS and index 1 the USGS service, the order that
    // phaseOne and phaseTwo rely on.
    void setSource(int index)
    {
        if (auto* source = widget<QComboBox>("Usgs3depSource"))
            source->setCurrentIndex(index);
        tarvikCheckPumpEvents(50);
    }

    // Takes longitudes and latitudes in degrees. All four sides are set before the click so that
    // the search never runs on a half-changed box.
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

    // Needed after the check writes to usgs3depEntries directly, since the window is not told of
    // such a change otherwise. The hook can be unset.
    void entriesChanged()
    {
        if (window_.usgs3depRefreshHook)
            window_.usgs3depRefreshHook();
    }

    // An enabled download button is the sign that no download is running. A missing button counts
    // as busy, so a wait on it runs to its time limit and does not end as if the download were
    // over.
    bool downloadIdle() const
    {
        auto* download = widget<QPushButton>("Usgs3depDownload");
        return download && download->isEnabled();
    }

    bool phaseOne();
    void phaseTwo();
    void phaseThree();
    void phaseEight();
    void phaseNine();
};

// Gives false only when the toolbar action or the dialog is missing, because nothing can be driven
// without them. A poor tile count or a wrong starting source is recorded as a failure, but the run
// goes on.
bool DownloadCheck::phaseOne()
{
    auto* action = findIn<QAction>(&window_, "Usgs3depToolbarAction");
    log_.record(action && action->text() == QStringLiteral("3DEP LiDAR"),
                QStringLiteral("the 3DEP LiDAR button is on the toolbar"));
    if (!action)
        return false;
    action->trigger();
    tarvikCheckPumpEvents(400);
    dialog_ = window_.usgs3depDialogPointer.data();
    log_.record(dialog_ && dialog_->isVisible(), QStringLiteral("the 3DEP window opens"));
    if (!dialog_)
        return false;
    // The cast gives null if the widget is of another type; map_ then stays null and the checks
    // that use it fail.
    map_ = dynamic_cast<Usgs3depMapView*>(widget<QWidget>("Usgs3depMap"));
    // The wait also ends once the coverage list has failed for good: the map
    // cannot fill after that.
    tarvikCheckPumpUntil(
        [this] {
            return (map_ && map_->tileCount() > 0) ||
                   statusText().startsWith(QStringLiteral("The 3DEP coverage could not be loaded"));
        },
        180000);
    // The wait above can end with the very first tile, so this gives further ones time to arrive
    // before they are counted.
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

void DownloadCheck::phaseTwo()
{
    // Nothing later switches the source back, so the searches in phaseThree and phaseNine depend
    // on this choice too.
    setSource(1);
    searchArea(-105.3, 40, -105.28, 40.01);
    // A reference to the window's own list, not a copy, so the later count by project sees its
    // current content.
    const auto& entries = window_.usgs3depEntries;
    QSet<QString> projects;
    // Stays true for an empty list; the test for at least two projects further down is what rules
    // that case out.
    bool allLaz = true;
    // Here 0 means that no size has been seen yet, and tiles without a size are passed over: sizes
    // 0, 50 and 20 give first 50, then 20.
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
    // Item 0 is the unfiltered state restored below, so more than two items means at least two
    // projects. With a single project the filter would hide nothing and prove nothing.
    if (project && project->count() > 2) {
        project->setCurrentIndex(1);
        tarvikCheckPumpEvents(100);
        // The project name comes from the item's user data, the value that can be compared with
        // the project field of the tiles.
        const QString name = project->currentData(Qt::UserRole).toString();
        const auto count = std::count_if(entries.begin(), entries.end(),
                                         [&name](const Usgs3depTile& e) { return e.project == name; });
        log_.record(table && table->rowCount() == count,
                    QStringLiteral("the project filter shows only the %1 tile(s) of %2").arg(count).arg(name));
        project->setCurrentIndex(0);
        tarvikCheckPumpEvents(100);
    }
    // Relies on no other tile being ticked, as the summary has to begin with "1 of". The filter
    // was reset before this, so row 0 belongs to the full table.
    if (table && table->rowCount() > 0) {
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

void DownloadCheck::phaseThree()
{
    // A cloud that fails to open costs only the steps of this phase; the download phases do not
    // need it and still run.
    if (!tarvikOpenPointCloudPaths(window_, {cloud_}, QFileInfo(cloud_).fileName(), true)) {
        log_.record(false, QStringLiteral("Capitol Forest opens for the area test"));
    } else {
        tarvikCheckPumpEvents(1200);
        // Set before the click, because the projected coordinates of the data can become degrees
        // only with a known system. EPSG:26910 is NAD83 / UTM zone 10N, which covers the range
        // tested below.
        window_.projectCrs = QStringLiteral("EPSG:26910");
        if (auto* fromData = widget<QPushButton>("Usgs3depFromData"))
            fromData->click();
        tarvikCheckPumpEvents(100);
        // A missing box reads as 0.0, which cannot pass the range test: a zero east is not below
        // -122.8, a zero south is not above 46.8, and a zero west or north breaks w < e or s < n.
        auto value = [this](const char* name) {
            QDoubleSpinBox* box = spin(name);
            return box ? box->value() : 0.0;
        };
        const double w = value("Usgs3depWest"), s = value("Usgs3depSouth"), e = value("Usgs3depEast"),
                     n = value("Usgs3depNorth");
        log_.record(w > -123.3 && e < -122.8 && s > 46.8 && n < 47.2 && w < e && s < n,
                    QStringLiteral("Data extent fills the box with the data's longitude/latitude: W %1 S %2 E %3 N %4")
                        .arg(QString::number(w, 'f', 4), QString::number(s, 'f', 4), QString::number(e, 'f', 4),
                             QString::number(n, 'f', 4)));
        searchArea(w, s, e, n);
        const int found = static_cast<int>(window_.usgs3depEntries.size());
        log_.record(found >= 1, QStringLiteral("the USGS lists %1 tile(s) over Capitol Forest").arg(found));
        // Outlines belong on the dialog's own map, so the scene's vector layers are searched by
        // exact name to show that none was added there. With nothing found, 0 outlines equal 0
        // tiles and this record can pass; the one before it is what fails then.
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
    if (!window_.sceneModel->source_paths.empty())
        log_.record(false, QStringLiteral("the cropped, shapefile, tiled and drawn-area downloads from the "
                                          "cloud-optimized copy are not part of this build"));
}

// Downloads one made-up tile from testUrl_ in three clicks: cancelled midway, continued to the
// end, then asked for again. testPath_ must be the same file on disk, as its size and hash are the
// reference.
void DownloadCheck::phaseEight()
{
    const QString downloads = QDir(folder_).filePath(QStringLiteral("3dep_downloads"));
    // Leftovers of an earlier run would spoil the checks, since a finished tile is not fetched
    // again and an old part would be continued.
    QDir(downloads).removeRecursively();
    if (auto* folder = widget<QLineEdit>("Usgs3depFolder"))
        folder->setText(downloads);
    // Is 0 if the test file is missing; the cancel check then fails, because no part size lies
    // between 0 and 0.
    const qint64 served = fileSize(testPath_);
    Usgs3depTile entry;
    entry.title = QStringLiteral("Local test tile");
    entry.project = QStringLiteral("LocalTest");
    entry.publicationDate = QStringLiteral("2026-10-03");
    entry.format = QStringLiteral("LAZ");
    entry.url = testUrl_;
    entry.sizeBytes = served;
    entry.selected = true;
    // Replaces whatever the last search found, so exactly one tile is selected. The final status
    // check counts on that with its "1 tile(s) downloaded".
    window_.usgs3depEntries = {entry};
    entriesChanged();
    tarvikCheckPumpEvents(100);
    // Repeats the layout the window uses below the download folder: project name, then the file
    // name from the link. The checks look for the tile and its part at this path only.
    const QString file =
        QDir(downloads).filePath(QStringLiteral("LocalTest/") + usgs3depFileNameFromUrl(testUrl_));
    const QString part = file + QStringLiteral(".part");
    auto* download = widget<QPushButton>("Usgs3depDownload");
    auto* cancel = widget<QPushButton>("Usgs3depCancel");

    // Cancel has to land midway, so the wait ends once the part exceeds a fifth of the file: for
    // 50 MB served, just over 10 MB. The test file must be large enough not to finish before the
    // click.
    if (download)
        download->click();
    // A download that has already ended (refused, failed) cannot grow its part.
    tarvikCheckPumpUntil([&] { return fileSize(part) > served / 5 || downloadIdle(); }, 30000);
    shot(dialog_, QStringLiteral("3dep_4_downloading.png"));
    if (cancel)
        cancel->click();
    // The part is measured only after the button is enabled again, when the cancelled download no
    // longer writes to it.
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 10000);
    tarvikCheckPumpEvents(200);
    const qint64 partSize = fileSize(part);
    log_.record(partSize > 0 && partSize < served && !QFileInfo::exists(file),
                QStringLiteral("Cancel stops the download and keeps the part: %1 of %2 MB")
                    .arg(oneDecimal(partSize / 1e6), oneDecimal(served / 1e6)));
    log_.record(widget<QLabel>("Usgs3depStatus") && statusText().contains(QStringLiteral("cancelled")),
                QStringLiteral("the window says it was cancelled and how to continue: ") + statusText());

    if (download)
        download->click();
    // The run ends with the file or with its error; either way it is over.
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 120000);
    // Longer than the 250 ms tick of the watcher, so a question raised as the download ends can
    // still be answered and the layer added before the checks below.
    tarvikCheckPumpEvents(300);
    log_.record(downloadIdle() && QFileInfo::exists(file) && !QFileInfo::exists(part),
                QStringLiteral("Download selected continues the part and finishes the tile"));
    // An unreadable file gives an empty digest, so without the isEmpty test two unreadable files
    // would compare as identical.
    const QString digest = tarvikCheckFileSha256(file);
    log_.record(!digest.isEmpty() && digest == tarvikCheckFileSha256(testPath_),
                QStringLiteral("the downloaded tile is identical to the served file (SHA-256)"));
    bool added = false;
    // The canonical path is empty for a file that does not exist. Without the test for this, a
    // missing tile would match any source whose file is missing too.
    const QString canonical = QFileInfo(file).canonicalFilePath();
    for (const auto& source : window_.sceneModel->source_paths)
        added = added || (!canonical.isEmpty() &&
                          QFileInfo(QString::fromStdString(source.string())).canonicalFilePath() == canonical);
    log_.record(added, QStringLiteral("the downloaded tile is added to the project as a layer"));
    shot(dialog_, QStringLiteral("3dep_5_downloaded.png"));

    // Time alone would not do, since a quick failure is fast as well; the status text must also
    // report the tile as downloaded.
    QElapsedTimer again;
    again.start();
    if (download)
        download->click();
    tarvikCheckPumpUntil([this] { return downloadIdle(); }, 10000);
    const qint64 ms = again.elapsed();
    log_.record(ms < 5000 && widget<QLabel>("Usgs3depStatus") &&
                    statusText().startsWith(QStringLiteral("1 tile(s) downloaded")),
                QStringLiteral("a tile already downloaded is not fetched again (%1 ms)").arg(ms));
}

// Tries a real tile from the USGS server. An unreachable server is logged as information and not
// as a failure, so the check can pass on a computer without a connection.
void DownloadCheck::phaseNine()
{
    // A host stored in the settings takes the place of the public server, and blanks around it are
    // ignored.
    QString host = QSettings().value(QStringLiteral("usgs3dep/fileServerHost")).toString().trimmed();
    if (host.isEmpty())
        host = QStringLiteral("rockyweb.usgs.gov");
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("https://") + host + QLatin1String(kUsgsProjectsFolder)));
    // Shorter than the 25 s wait below, so a stalled request normally ends with an error of its
    // own before the wait gives up.
    request.setTransferTimeout(20000);
    QNetworkReply* reply = network.head(request);
    tarvikCheckPumpUntil([reply] { return reply->isFinished(); }, 25000);
    // Outcome, error and status are read before abort(), which would set an error on a reply that
    // is still running.
    const bool finished = reply->isFinished();
    const auto error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any HTTP status proves that the server answered: a 404 sets an error, but not one of the
    // four listed here, so it still counts as reachable.
    const bool reachable = finished && error != QNetworkReply::ConnectionRefusedError &&
                           error != QNetworkReply::HostNotFoundError && error != QNetworkReply::TimeoutError &&
                           error != QNetworkReply::OperationCanceledError && status > 0;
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
    searchArea(-105.3, 40, -105.28, 40.01);
    // Must be a non-const reference, because the selection is written into the window's own list.
    auto& entries = window_.usgs3depEntries;
    if (entries.empty())
        return;
    // One pass clears every selection and finds the smallest tile to keep the download short.
    // Sizes 30, 12 and 20 move pick from 0 to 1 and leave it there; of equal sizes the first wins.
    std::size_t pick = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].selected = false;
        if (entries[i].sizeBytes < entries[pick].sizeBytes)
            pick = i;
    }
    entries[pick].selected = true;
    // Matches the folder that phaseEight typed into the dialog, so that phase has to run before
    // this one.
    const QString expected = QDir(QDir(folder_).filePath(QStringLiteral("3dep_downloads")))
                                 .filePath(entries[pick].project + QLatin1Char('/') +
                                           usgs3depFileNameFromUrl(entries[pick].url));
    entriesChanged();
    if (auto* download = widget<QPushButton>("Usgs3depDownload"))
        download->click();
    // Both conditions are needed, so that the header is not read before the tile exists under its
    // final name. The limit is 15 minutes.
    tarvikCheckPumpUntil([&] { return downloadIdle() && QFileInfo::exists(expected); }, 900000);
    LasHeaderInfo header;
    std::string readError;
    const bool read = read_las_header_cached(tarvikFsPath(expected), header, readError);
    // A readable header is not enough; a file that declares no points fails too.
    log_.record(read && header.point_count > 0,
                QStringLiteral("a real 3DEP tile downloads and reads: %1, %2 points, CRS %3")
                    .arg(QFileInfo(expected).fileName())
                    .arg(header.point_count)
                    .arg(QString::fromStdString(header.crs)));
}

} // namespace

// Gives the element at index size / 20 in sorted order: 100 values give index 5, the sixth
// smallest, and fewer than 20 give the minimum. The index is below the size for any non-empty
// input. The values must not contain NaN, which has no place in the ordering.
double tarvikCheckFifthPercentile(std::vector<double> values)
{
    if (values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // nth_element puts only this position right and reorders the rest, which is why the vector is
    // taken by value.
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 20);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// Gives the hash as lowercase hex, or an empty string if the file cannot be opened or read.
// Callers must test for empty before comparing two results.
QString tarvikCheckFileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The hash reads from the open file itself, so a large tile need not be held in memory by this
    // function.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool tarvikRun3depCheck(TarvikMainWindow& window, const QString& cloud, const QString& folder, const QString& testUrl,
                        const QString& testPath)
{
    // Comes first because the result log and the screenshots are written into this folder and
    // DownloadCheck does not create it.
    QDir().mkpath(folder);
    DownloadCheck check(window, cloud, folder, testUrl, testPath);
    return check.run();
}

} // namespace tarvik
