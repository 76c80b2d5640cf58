#pragma once
// What the Catalog's parallel self-check watches while one of its runs is
// under way: the status bar's progress (it must never fall back, and tiles
// that finished must not turn back to running while the products of the
// tiles are collected), pictures of the window at intervals, and the message
// boxes the run leaves open.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QMessageBox;
class QWidget;

namespace tarvik {

struct CatalogPlan;
class TarvikMainWindow;

// The counts the progress probe keeps over a run.
struct CatalogProgressCounts {
    int lastValue = -1;      // the bar's value at the last Catalog sample
    int timesBack = 0;       // samples where the bar fell by two points or more
    int collectingTicks = 0; // samples taken while the products were collected
    int resetTiles = 0;      // populated tiles found running in those samples
};

// One sample of the status bar: only texts of the Catalog ("Catalog:" at the
// start) count.
void tarvikSampleCatalogProgress(CatalogProgressCounts& counts, int value, const QString& status,
                                 const CatalogPlan& plan);

// "catalog_<tiles at a time>_at_once_<number>.png".
QString tarvikCatalogCheckPictureName(int tilesAtOnce, int number);

// "message box: " + title + " | " + the first 200 characters of its text.
QString tarvikMessageBoxLine(const QMessageBox& box);
// That line for every visible message box of the application.
QStringList tarvikVisibleMessageBoxLines();

// The progress and picture probes attached to a window for one run.
class CatalogCheckProbes : public QObject {
public:
    // `watched` is grabbed for the pictures, written into `folder`.
    CatalogCheckProbes(TarvikMainWindow& window, QWidget& watched, QString folder, int tilesAtOnce);

    // The progress probe at every move of the status bar and every
    // `progressMs`, a picture every `pictureMs`.
    void start(int progressMs = 100, int pictureMs = 20000);
    void stop();

    // One tick of each probe (the timers call these).
    void progressTick();
    void pictureTick();

    const CatalogProgressCounts& counts() const { return counts_; }
    int picturesTaken() const { return pictures_; }
    // Pictures that could not be written, by file name.
    const QStringList& failedPictures() const { return failed_; }
    bool picturesRunning() const { return pictureTimer_.isActive(); }

private:
    TarvikMainWindow& window_;
    QWidget& watched_;
    QString folder_;
    int tilesAtOnce_ = 1;
    CatalogProgressCounts counts_;
    int pictures_ = 0;
    QStringList failed_;
    QTimer progressTimer_;
    QTimer pictureTimer_;
    QMetaObject::Connection barWatch_;
};

} // namespace tarvik
