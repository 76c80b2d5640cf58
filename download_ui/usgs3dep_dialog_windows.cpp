// The windows of the 3DEP download dialog: the lists in a window of their
// own, the 3DEP map enlarged in one, and the coverage map it loads.

#include "download_ui/usgs3dep_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/tarvik_application.h"
#include "download/usgs3dep_datasets.h"
#include "download/usgs3dep_web.h"
#include "download_ui/detail/usgs3dep_dialog_support.h"
#include "download_ui/usgs3dep_map_view.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

// Borrows the form's two tables instead of filling copies: adding them to the splitter reparents
// them into the new window, and the finished handler hands them back. While tablesWindow is set,
// another call just brings that window to the front.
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
    // The tables must be back in the form's row before the window goes, since a QWidget deletes
    // its children. Stretches 3 and 2 repeat the splitter's proportions, and show() is needed
    // because reparenting hides a widget. deleteLater puts the deletion off until the window's own
    // signal has been handled.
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
    // Closing the form closes this window too, which runs the handler above and returns the
    // tables.
    QObject::connect(this, &QDialog::finished, w, &QDialog::close);
    tablesWindow = w;
    w->show();
}

// Works as a switch: an open window is closed, and its finished handler puts the map back.
// Otherwise the one map widget itself moves into a new window, so its view, drawing and selection
// carry over.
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
    // The overlay buttons are placed by their widths, counted from the right edge, so a changed
    // button text needs a new layout.
    map->expandButton->setText(QStringLiteral("Back to the form"));
    map->layoutOverlayWidgets();
    map->show();
    auto* row = new QHBoxLayout;
    auto* windowStatus = new QLabel;
    windowStatus->setObjectName(QStringLiteral("Usgs3depMapWindowStatus"));
    windowStatus->setWordWrap(true);
    row->addWidget(windowStatus, 1);
    auto* find = new QPushButton(QStringLiteral("Find data"));
    // Forwards to the form's own button, so a search started here takes the same path as one
    // started there.
    QObject::connect(find, &QPushButton::clicked, this, [this] { search->click(); });
    row->addWidget(find);
    auto* back = new QPushButton(QStringLiteral("Back to the form"));
    back->setObjectName(QStringLiteral("Usgs3depMapWindowBack"));
    QObject::connect(back, &QPushButton::clicked, w, &QDialog::close);
    row->addWidget(back);
    layout->addLayout(row);
    auto* timer = new QTimer(w);
    // Mirrors the form's two status texts every 300 ms; comparing first avoids setting an
    // unchanged text. The timer is a child of the window and ends with it.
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
        // Index 1 and stretch 3 set the map's place in the form's layout. Inserting it also takes
        // it away from the window, which has to come before deleteLater or the map would be
        // deleted as a child.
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
    // The project box comes before the dataset list, so the map is already placed when the list
    // arrives. If the conversion to longitude and latitude fails, the view and the box stay as
    // they were.
    if (!scene.source_paths.empty() && !scene.points.empty()) {
        std::array<double, 4> lonLat{};
        if (window.usgs3depAreaToLonLat(scene.extent[0], scene.extent[1], scene.extent[3], scene.extent[4], lonLat,
                                        nullptr)) {
            map->projectBox = lonLat;
            // A box without width or height is not drawn but still centres the view. The margin of
            // 2.0 is added on both sides, so the view spans five times the box.
            map->hasProjectBox = lonLat[2] > lonLat[0] && lonLat[3] > lonLat[1];
            map->update();
            map->zoomToLonLatBox(lonLat, 2.0);
        }
    }
    status->setText(QStringLiteral("Loading the 3DEP coverage map..."));
    detail::processOnce();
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
    // The map paints this text just while it has no outlines, as after a failed first load.
    map->statusText = QStringLiteral("The 3DEP coverage list could not be loaded from this computer.\n\n") + friendly;
    map->update();
}

} // namespace tarvik
