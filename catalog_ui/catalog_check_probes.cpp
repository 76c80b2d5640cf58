#include "catalog_ui/catalog_check_probes.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QWidget>

#include <utility>

#include "app/widget_shot.h"
#include "catalog/catalog_plan.h"
#include "window/main_window.h"

namespace tarvik {

void tarvikSampleCatalogProgress(CatalogProgressCounts& counts, int value, const QString& status,
                                 const CatalogPlan& plan)
{
    if (!status.startsWith(QLatin1String("Catalog:")))
        return;
    // A drop of one point is rounding between two reports; two or more is the
    // bar going back.
    if (counts.lastValue >= 0 && value + 1 < counts.lastValue)
        ++counts.timesBack;
    counts.lastValue = value;
    if (!status.contains(QLatin1String("Collecting the products of each tile")))
        return;
    ++counts.collectingTicks;
    for (const CatalogPlanTile& tile : plan.tiles)
        if (tile.points > 0 && tile.state == kTileRunning)
            ++counts.resetTiles;
}

QString tarvikCatalogCheckPictureName(int tilesAtOnce, int number)
{
    return QStringLiteral("catalog_%1_at_once_%2.png").arg(tilesAtOnce).arg(number);
}

QString tarvikMessageBoxLine(const QMessageBox& box)
{
    return QStringLiteral("message box: ") + box.windowTitle() + QStringLiteral(" | ") + box.text().left(200);
}

QStringList tarvikVisibleMessageBoxLines()
{
    QStringList lines;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            lines << tarvikMessageBoxLine(*box);
    return lines;
}

CatalogCheckProbes::CatalogCheckProbes(TarvikMainWindow& window, QWidget& watched, QString folder, int tilesAtOnce)
    : QObject(&window), window_(window), watched_(watched), folder_(std::move(folder)), tilesAtOnce_(tilesAtOnce)
{
    connect(&progressTimer_, &QTimer::timeout, this, [this] { progressTick(); });
    connect(&pictureTimer_, &QTimer::timeout, this, [this] { pictureTick(); });
}

void CatalogCheckProbes::start(int progressMs, int pictureMs)
{
    // A status shown only for a moment (each tile's collecting line) is seen
    // however short it stays, not only when a timer tick falls on it: the
    // window sets the text before it moves the bar.
    if (window_.statusProgress && !barWatch_)
        barWatch_ = connect(window_.statusProgress, &QProgressBar::valueChanged, this, [this] { progressTick(); });
    progressTimer_.start(progressMs);
    pictureTimer_.start(pictureMs);
}

void CatalogCheckProbes::stop()
{
    progressTimer_.stop();
    pictureTimer_.stop();
    if (barWatch_) {
        disconnect(barWatch_);
        barWatch_ = {};
    }
}

void CatalogCheckProbes::progressTick()
{
    if (!window_.statusProgress || !window_.statusLabel)
        return;
    tarvikSampleCatalogProgress(counts_, window_.statusProgress->value(), window_.statusLabel->text(),
                                window_.catalogPlan);
}

void CatalogCheckProbes::pictureTick()
{
    // Three pictures a run; the tick after the third ends the probe.
    if (pictures_ >= 3) {
        pictureTimer_.stop();
        return;
    }
    ++pictures_;
    const QString name = tarvikCatalogCheckPictureName(tilesAtOnce_, pictures_);
    const bool written = tarvikSaveWidgetShot(folder_, &watched_, name);
    if (!written)
        failed_ << name;
}

} // namespace tarvik
