/*
 * Builds the tile plan of a Catalog run from the selected point cloud sources and shows it on the
 * panel and the map. The plan lives in the window; drawing copies its populated tiles into the
 * scene model for the map and rebuilds the panel's own tile scene. A change of tile settings marks
 * the plan stale, and the old tiles stay in view until a rebuild. The suggested tile size and tile
 * count depend on the plan's point counts, the free memory and the core limit, so they are
 * refreshed after a successful build or a change of cores. Installing registers these operations
 * as named window commands and presets the panel, which should therefore exist by then.
 */
#include "catalog_ui/catalog_panel.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QLabel>
#include <QMessageBox>
#include <QPen>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTransform>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "catalog/catalog_plan.h"
#include "catalog/catalog_shared_stages.h"
#include "catalog/own_tiles_plan.h"
#include "catalog/streaming_project_catalog.h"
#include "catalog_ui/catalog_inputs.h"
#include "catalog_ui/catalog_plan_rules.h"
#include "catalog_ui/catalog_run.h"
#include "catalog_ui/catalog_run_rules.h"
#include "runtime/memory_rule.h"
#include "runtime/number_text.h"
#include "runtime/worker_pool.h"
#include "scene/scene_model.h"
#include "flow_run/workflow_run.h"
#include "terrain/dtm_interpolation.h"
#include "views/map_canvas.h"
#include "window/catalog_window.h"
#include "window/dock_rules.h"
#include "window/main_window.h"
#include "window/product_pages.h"
#include "window/project_cache_folders.h"

namespace tarvik {

namespace {

// Collections from this size on get a progress dialog while the plan is built.
constexpr std::uint64_t kPlanDialogPoints = 20'000'000;
// Floor of the recommended buffer in metres: a DTM method that needs 10 m still gets 25 m, one
// that needs 40 m gets 40 m.
constexpr double kMinimumRecommendedBuffer = 25.0;

QString shortest(double value)
{
    return QString::fromStdString(format_number(value));
}

// The buffer the DTM method needs and the one the workflow's ground filter
// needs to classify a tile's core as the whole collection would.
double recommendedBuffer(TarvikMainWindow& window)
{
    const DTMParams& dtm = window.sceneModel->dtmParams;
    const double terrain = std::max(kMinimumRecommendedBuffer, dtm_support_buffer(dtm));
    // The graph is the one held by the workflow editor, so editing the workflow can change the
    // recommendation at the next build.
    const WorkflowGraph* graph = tarvikWorkflowRunSession(window).editor.graph;
    // The largest need wins: with a terrain need of 30 m and a ground filter need of 45 m the
    // result is 45 m.
    return std::max(terrain, catalog_ground_buffer(tarvikCatalogRunOptions(graph, dtm)));
}

// Does nothing without a panel or its label, so callers need no check of their own.
void setPanelStatus(TarvikMainWindow& window, const QString& text)
{
    if (window.catalogPanel && window.catalogPanel->statusLabel)
        window.catalogPanel->statusLabel->setText(text);
}

// Counts as one tile at a time when there is no panel or no field to read.
int tilesAtOnceValue(const TarvikMainWindow& window)
{
    return window.catalogPanel && window.catalogPanel->tilesAtOnceBox ? window.catalogPanel->tilesAtOnceBox->value()
                                                                       : 1;
}

// The core setting is a parameter and not read from the global limit, so the cores dialog can ask
// for a suggestion with a number that is not applied yet.
TilesAtOnceInputs machineInputs(const TarvikMainWindow& window, int coresSetting)
{
    TilesAtOnceInputs in;
    in.hardwareThreads = std::max(1, hardware_thread_count());
    in.coresSetting = coresSetting;
    // Free memory is read anew at each call, so two calls can give different suggestions for the
    // same plan and core setting.
    in.freeBytes = tarvikAvailablePhysicalMemory();
    in.populatedTilePoints = tarvikPopulatedTilePoints(window.catalogPlan);
    return in;
}

// The panel's tile scene: one rectangle per populated tile (the scene's y
// axis points down), its percent while running or done, and a tooltip.
void drawTileScene(TarvikMainWindow& window)
{
    CatalogWindow* panel = window.catalogPanel;
    if (!panel || !panel->planScene)
        return;
    QGraphicsScene& scene = *panel->planScene;
    // Clearing deletes the items, so no pointer to a rectangle or label may be kept from one
    // drawing to the next.
    scene.clear();
    QRectF bounds;
    bool any = false;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles) {
        // Empty tiles and tiles without an area are left out. The negated comparisons also reject
        // NaN bounds, which would spoil the united extent.
        if (tile.points == 0 || !(tile.min_x < tile.max_x) || !(tile.min_y < tile.max_y))
            continue;
        const int code = tarvikCatalogTileDisplayCode(tile, window.catalogRunInProgress, window.catalogParallelStages);
        // Negating y keeps north up: a tile from y 100 to 350 gets its top at -350 and a height of
        // 250, so its lower edge lies at -100.
        const QRectF rect(tile.min_x, -tile.max_y, std::max(tile.max_x - tile.min_x, 1e-6),
                          std::max(tile.max_y - tile.min_y, 1e-6));
        QPen pen(QColor(225, 225, 225));
        // Width 0 is a cosmetic pen in Qt: the outline stays one pixel wide at any zoom instead of
        // growing with the map units.
        pen.setWidth(0);
        auto* item = scene.addRect(rect, pen, tarvikCatalogTileDisplayColor(code));
        // Progress is a fraction and the cast cuts off decimals, so 0.996 shows as 99% and 100%
        // appears at a full 1.0.
        const int percent = static_cast<int>(100.0f * tile.progress);
        if (tile.state == kTileRunning || tile.state == kTileDone) {
            auto* label = scene.addSimpleText(QStringLiteral("%1%").arg(percent));
            QFont font = label->font();
            font.setBold(true);
            label->setFont(font);
            label->setBrush(QColor(250, 250, 250));
            label->setFlag(QGraphicsItem::ItemIgnoresTransformations);
            // The text keeps its pixel size at any zoom, so its half width is
            // taken in pixels, not in metres.
            label->setPos(rect.center());
            // The width is measured after the bold font is set, since bold text is wider. The
            // shift is sideways only, so the top of the text lies at the tile's centre.
            label->setTransform(QTransform::fromTranslate(-label->boundingRect().width() / 2.0, 0.0));
            // Rectangles keep the default z of 0; without the higher value, the rectangle of a
            // tile drawn later could cover this label.
            label->setZValue(2);
        }
        item->setToolTip(QStringLiteral("Tile %1\n%2 points\n%3%\n%4")
                             .arg(tile.id)
                             .arg(tile.points)
                             .arg(percent)
                             .arg(QString::fromStdString(tile.state_text)));
        bounds = any ? bounds.united(rect) : rect;
        any = true;
    }
    // With nothing drawn there is no extent to fit, so the scene rectangle and the view stay as
    // they were.
    if (!any)
        return;
    // The margin is a tenth of the tile size on each side, for example 25 m for tiles of 250 m.
    const double grow = 0.1 * window.catalogPlan.tile_size;
    const QRectF shown = bounds.adjusted(-grow, -grow, grow, grow);
    scene.setSceneRect(shown);
    // The view is fitted again at each drawing, so a zoom set in it does not outlast the next
    // redraw.
    if (panel->planView)
        panel->planView->fitInView(shown, Qt::KeepAspectRatio);
}


} // namespace

// To be called after a change of the plan or of the run state: the map reads the tile list in the
// scene model, which is rebuilt here from the plan and does not follow it by itself.
void tarvikDrawCatalogPlan(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    scene.catalogTiles.clear();
    // The map draws display codes (0 pending, 1 running, 2 done, 3 failed,
    // 4 computed, 5 collected), not the plan's processing states.
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
        if (tile.points > 0)
            scene.catalogTiles.push_back(
                tarvikCatalogMapTile(tile, window.catalogRunInProgress, window.catalogParallelStages));
    scene.catalogTileBuffer = window.catalogPlan.buffer;
    if (!scene.catalogTiles.empty())
        window.refreshLayerTreeIfLoaded();
    drawTileScene(window);
    if (window.mapCanvas)
        window.mapCanvas->update();
}

// Redraws the whole plan along with the text, so tile colours and progress are brought up to date
// in the same call.
void tarvikSetCatalogPlanStatusText(TarvikMainWindow& window, const QString& text)
{
    window.sceneModel->catalogPlanStatusText = text;
    tarvikDrawCatalogPlan(window);
}

// Derives the status text from the shared stages in the scene model, so callers update the stages
// first and then call this.
void tarvikShowCatalogSharedStages(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    const QString text = QString::fromStdString(catalog_shared_stages_text(scene.catalogSharedStages));
    if (text.isEmpty()) {
        // The status text is shared with other messages. It is cleared here only if it begins with
        // the lead of the shared stages, so another message is not wiped when no stage has
        // anything to show.
        if (scene.catalogPlanStatusText.startsWith(QLatin1String(kCatalogSharedStagesLead))) {
            scene.catalogPlanStatusText.clear();
            if (window.mapCanvas)
                window.mapCanvas->update();
        }
        return;
    }
    // An unchanged text ends the call, so frequent calls cause no needless repaint or progress
    // report.
    if (text == scene.catalogPlanStatusText)
        return;
    scene.catalogPlanStatusText = text;
    if (window.mapCanvas)
        window.mapCanvas->update();
    window.reportToolProgress(QStringLiteral("Catalog"), text, 0);
}

// Stores the figures without repainting. A phase of 0 or less and a negative fraction mean "keep
// the old value": with percent 40, phase 0 and fraction -1 the percent alone changes.
void tarvikSetCatalogPlanProgress(TarvikMainWindow& window, int percent, int phase, float fraction)
{
    QtSceneModel& scene = *window.sceneModel;
    scene.catalogProgressPercent = percent;
    if (phase > 0)
        scene.catalogRunStage = phase;
    if (fraction >= 0.0f)
        scene.catalogStageFraction = fraction;
}

// Makes one plan from the files as they are. The old tiles are dropped before any check, so after
// a false return the plan has none; `error` may be null.
bool tarvikPlanOwnTiles(TarvikMainWindow& window, const std::vector<std::filesystem::path>& paths,
                        double manualBuffer, bool manual, QString* error)
{
    CatalogPlan& plan = window.catalogPlan;
    plan.tiles.clear();
    if (paths.empty()) {
        if (error)
            *error = QStringLiteral("No input files selected.");
        return false;
    }
    std::vector<OwnTileFile> files;
    std::string why;
    if (!read_own_tile_files(paths, window.sceneModel->transform, files, why)) {
        if (error)
            *error = QString::fromStdString(why);
        return false;
    }
    // The buffer is settled before planning because the plan is built with it. Both the manual
    // value and the recommendation are passed, and the reason for the choice comes back for the
    // log.
    const OwnTilesBuffer buffer = own_tiles_buffer(files, manual, manualBuffer, recommendedBuffer(window));
    plan_from_own_tiles(files, buffer.buffer, plan);
    window.appendLog(QStringLiteral("Own-tiles mode: %1 file(s) used as-is (no trimming); analysis buffer = %2 m (%3).")
                         .arg(files.size())
                         .arg(QString::fromStdString(format_fixed(buffer.buffer, 1)),
                              QString::fromStdString(buffer.reason)));
    return true;
}

// Rebuilds the plan from the panel's current settings, or from defaults without a panel, by one of
// two routes: the files as tiles, or a regular tiling of their extent. Both end in the same
// success or failure branch, which updates the panel status, the drawing and the window status.
void tarvikBuildCatalogPlan(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    CatalogWindow* panel = window.catalogPanel;
    // The stale mark goes first, whatever the outcome: the old plan it warned about is emptied
    // below.
    window.catalogPlanStale = false;
    if (panel && panel->buildButton) {
        panel->buildButton->setStyleSheet(QString());
        panel->buildButton->setToolTip(QString());
    }
    // Emptied ahead of the early returns, so a build that stops for lack of input draws no tiles
    // of an earlier plan.
    window.catalogPlan.tiles.clear();

    if (scene.source_paths.empty()) {
        const QString text = QStringLiteral("Open a point cloud, then build the catalog.");
        setPanelStatus(window, text);
        tarvikDrawCatalogPlan(window);
        window.setStatus(text, 0);
        return;
    }

    const bool automaticBuffer = panel && panel->autoBufferCheck && panel->autoBufferCheck->isChecked();
    CatalogPlanOptions options;
    options.tile_size = panel && panel->tileSizeBox ? panel->tileSizeBox->value() : 250.0;
    if (automaticBuffer) {
        options.buffer = recommendedBuffer(window);
        // The panel needs no null check here, because the automatic buffer can only be on when
        // there is a panel.
        if (panel->manualBufferBox) {
            // The recommendation shown in the field is no tile-setting change.
            const QSignalBlocker quiet(panel->manualBufferBox);
            panel->manualBufferBox->setValue(options.buffer);
        }
    } else {
        options.buffer = panel && panel->manualBufferBox ? panel->manualBufferBox->value() : 25.0;
    }
    options.auto_tile_size = panel && panel->adaptiveCheck && panel->adaptiveCheck->isChecked();
    options.drop_sparse_tiles = true;
    options.min_tile_points = 1;

    const std::vector<std::filesystem::path> paths = tarvikSelectedSourcePaths(window);
    // Sources can be open and yet all be deselected, so this is checked apart from the empty
    // source list above.
    if (paths.empty()) {
        setPanelStatus(window, QStringLiteral("Select at least one input file."));
        tarvikDrawCatalogPlan(window);
        return;
    }

    std::unique_ptr<QProgressDialog> dialog;
    // The dialog is made after the early returns, so none of them can leave it open, and it is
    // left out while modifications are suspended.
    if (!window.modificationSuspended && scene.point_total >= kPlanDialogPoints) {
        dialog = std::make_unique<QProgressDialog>(&window);
        dialog->setWindowTitle(QStringLiteral("Building Catalog"));
        // The build below is one blocking call on this thread with no point at which it could
        // react to a cancel button.
        dialog->setCancelButton(nullptr);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setMinimumDuration(0);
        dialog->setMinimumWidth(590);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        // An empty range gives a busy bar, as the build reports no steps to count.
        dialog->setRange(0, 0);
        dialog->setLabelText(
            QStringLiteral("Building the Catalog plan for %1 source point(s)...\n\nReading spatial metadata and "
                           "identifying populated tiles. Large sources may take a few seconds; point records are not "
                           "loaded into memory.")
                .arg(tarvikGroupedCount(static_cast<double>(scene.point_total))));
        dialog->show();
        // Lets the dialog paint before the build blocks the event loop; without it the window
        // could stay blank until the work is done.
        QCoreApplication::processEvents();
    }

    const bool ownTiles = panel && panel->ownTilesCheck && panel->ownTilesCheck->isChecked();
    bool ok = false;
    QString error;
    if (ownTiles) {
        const double manualValue = panel->manualBufferBox ? panel->manualBufferBox->value() : 0.0;
        // The manual flag is the reverse of the automatic check, so the field's value counts as
        // the user's choice only with the automatic buffer off.
        ok = tarvikPlanOwnTiles(window, paths, manualValue, !automaticBuffer, &error);
        if (ok) {
            window.appendLog(QStringLiteral("Catalog planned from %1 selected source file(s), used directly as tiles "
                                            "(no internal re-tiling); unchecked layers are excluded.")
                                 .arg(paths.size()));
            // The buffer chosen for own tiles can differ from the recommendation put in the field
            // earlier, so the field is set again from the finished plan, with its signals blocked
            // as before.
            if (automaticBuffer && panel->manualBufferBox) {
                const QSignalBlocker quiet(panel->manualBufferBox);
                panel->manualBufferBox->setValue(window.catalogPlan.buffer);
            }
        }
    } else {
        // A catalog of its own: the display's catalog may hold other sources
        // than the selected ones.
        StreamingProjectCatalog catalog;
        catalog.index_folder = tarvikTileIndexFolder(window);
        std::string why;
        if (catalog.open(paths, scene.transform, why))
            ok = window.catalogPlan.build(catalog, options, why);
        error = QString::fromStdString(why);
        if (ok)
            window.appendLog(QStringLiteral("Catalog planned from %1 selected source file(s); unchecked layers are "
                                            "excluded.")
                                 .arg(paths.size()));
    }

    if (ok) {
        scene.showCatalogTiles = true;
        scene.showCatalogCore = true;
        scene.showCatalogBuffers = true;
        if (panel) {
            // The scene flags are already set above, so the boxes are just brought into line,
            // without their signals setting off a further change.
            for (QCheckBox* box : {panel->showTilesCheck, panel->showBuffersCheck})
                if (box) {
                    const QSignalBlocker quiet(box);
                    box->setChecked(true);
                }
        }
        const CatalogPlan& plan = window.catalogPlan;
        // Size and buffer are taken from the finished plan and not from the options, since
        // planning from own tiles sets a buffer of its own.
        setPanelStatus(window, tarvikCatalogPlanReadyText(plan.active_tile_count(), plan.tile_size, automaticBuffer,
                                                          plan.buffer));
        tarvikDrawCatalogPlan(window);
        window.callCommandIfRegistered(QStringLiteral("refreshCatalogProcessingTree"));
        window.refreshLayerTree();
        if (window.mapCanvas)
            window.mapCanvas->zoomToData();
        window.appendLog(QStringLiteral("Catalog analysis buffer: %1 m. PTD/TIN/normalization share buffered "
                                        "neighborhoods; dashed map outlines show the actual buffered extent, while "
                                        "outputs are cropped to each tile core before mosaicking.")
                             .arg(QString::fromStdString(format_fixed(plan.buffer, 1))));
        window.setStatus(QStringLiteral("Catalog ready"), 100);
        // Comes after the build because the suggestions use the new plan's point counts and
        // buffer.
        tarvikUpdateCatalogSuggestion(window);
    } else {
        QString text = QStringLiteral("Catalog build failed");
        if (!error.isEmpty())
            text += QStringLiteral(": ") + error;
        setPanelStatus(window, text);
        tarvikDrawCatalogPlan(window);
        window.setStatus(QStringLiteral("Catalog build failed"), 0);
    }

    // Reached after success and failure alike, so the window-modal dialog does not stay over the
    // main window.
    if (dialog) {
        dialog->close();
        QCoreApplication::processEvents();
    }
}

// Marks the plan as outdated without touching its tiles. With no active tile there is nothing to
// be outdated, and the mark lasts until the next build.
void tarvikMarkTilePlanStale(TarvikMainWindow& window)
{
    if (window.modificationSuspended || window.catalogPlan.active_tile_count() == 0)
        return;
    window.catalogPlanStale = true;
    if (CatalogWindow* panel = window.catalogPanel; panel && panel->buildButton) {
        panel->buildButton->setStyleSheet(QStringLiteral("QPushButton{border:2px solid #e0a030;}"));
        panel->buildButton->setToolTip(
            QStringLiteral("Tile settings changed. Click to rebuild the tile plan with the new parameters."));
    }
    setPanelStatus(window, QStringLiteral("Tile settings changed. Click Build / Rebuild to update the tile plan (the "
                                          "map still shows the previous plan)."));
}

// Suggests for the core limit in force, where 0 stands for all cores. `text` may be null when the
// number alone is wanted.
int tarvikSuggestTilesAtOnce(const TarvikMainWindow& window, QString* text)
{
    const TilesAtOnceSuggestion s = tarvikSuggestTilesAtOnce(machineInputs(window, processing_cores_limit));
    if (text)
        *text = s.text;
    return s.tiles;
}

// Returns the suggested tile side in metres; callers take a value above 0 as a suggestion and
// anything else as no need for one. Without a size field the current size counts as 0.
double catalogSmallTilesWarning(const TarvikMainWindow& window, QString* text)
{
    const CatalogWindow* panel = window.catalogPanel;
    const double size = panel && panel->tileSizeBox ? panel->tileSizeBox->value() : 0.0;
    return tarvikSmallTilesSuggestion(size, window.catalogPlan.buffer, tarvikPopulatedTilePoints(window.catalogPlan),
                                      tilesAtOnceValue(window), text);
}

// Refreshes two separate hints, the tile size and the cores line; a panel that lacks the widgets
// of one still gets the other.
void tarvikUpdateCatalogSuggestion(TarvikMainWindow& window)
{
    CatalogWindow* panel = window.catalogPanel;
    if (!panel)
        return;
    if (panel->tileSizeHint && panel->tileSizeUse) {
        QString warning;
        const double side = catalogSmallTilesWarning(window, &warning);
        panel->tileSizeHint->setText(warning);
        panel->tileSizeUse->setText(QStringLiteral("Use %1 m").arg(shortest(side)));
        // The text and button are filled in either way, but the row is hidden when there is no
        // size to suggest, so a label such as "Use 0 m" is not seen.
        if (panel->tileSizeHintRow)
            panel->tileSizeHintRow->setVisible(side > 0.0);
    }
    if (panel->tilesHint) {
        QString suggestion;
        tarvikSuggestTilesAtOnce(window, &suggestion);
        const int hw = std::max(1, hardware_thread_count());
        panel->tilesHint->setText(tarvikCatalogCoresLine(suggestion, tarvikAllowedCores(processing_cores_limit, hw),
                                                         hw, tilesAtOnceValue(window)));
    }
}

// Works the suggestion out again at the click instead of reading it from the button's text, so it
// fits the current plan and settings.
void tarvikApplySuggestedTileSize(TarvikMainWindow& window)
{
    const double side = catalogSmallTilesWarning(window, nullptr);
    CatalogWindow* panel = window.catalogPanel;
    if (!(side > 0.0) || !panel || !panel->tileSizeBox)
        return;
    // Logged before the field is changed, because the old size is read from the field.
    window.appendLog(QStringLiteral("Catalog tile size changed from %1 m to the suggested %2 m.")
                         .arg(shortest(panel->tileSizeBox->value()), shortest(side)));
    panel->tileSizeBox->setValue(side);
    // The rebuild follows the new size, so plan and field agree again, and it also removes a stale
    // mark set by the change.
    tarvikBuildCatalogPlan(window);
}

// Edits the core limit and the tile count together. Nothing is stored until OK is pressed; Cancel
// leaves the limit, the settings and the panel as they were.
void tarvikShowCatalogCoresDialog(TarvikMainWindow& window)
{
    const int hw = std::max(1, hardware_thread_count());
    const TilesAtOnceInputs machine = machineInputs(window, processing_cores_limit);
    // Memory is taken once, so the line does not flicker while the user picks.
    const double gbPerTile = tarvikGbPerTile(machine.populatedTilePoints);
    // Decimal gigabytes: 16,000,000,000 free bytes give 16.0.
    const double freeGb = static_cast<double>(machine.freeBytes) / 1e9;

    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("CatalogCoresDialog"));
    dialog.setWindowTitle(QStringLiteral("Cores and tiles"));
    dialog.setModal(true);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("This computer has %1 cores. Processing uses the cores set here, in every "
                                            "tool and in Catalog; Catalog shares them among the tiles it runs at a "
                                            "time.")
                                 .arg(hw),
                             &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout();
    auto* cores = new QSpinBox(&dialog);
    cores->setObjectName(QStringLiteral("CatalogCoresToUse"));
    cores->setRange(1, hw);
    cores->setSuffix(QStringLiteral(" of %1").arg(hw));
    // The stored limit may be 0 for "all cores", which the field cannot show, so it is turned into
    // a real core count first.
    cores->setValue(tarvikAllowedCores(processing_cores_limit, hw));
    form->addRow(QStringLiteral("Cores to use"), cores);
    auto* tiles = new QSpinBox(&dialog);
    tiles->setObjectName(QStringLiteral("CatalogTilesToRun"));
    // The range ends at one tile per core, so a larger value on the panel is shown here as the
    // core count.
    tiles->setRange(1, hw);
    tiles->setValue(tilesAtOnceValue(window));
    form->addRow(QStringLiteral("Tiles at a time"), tiles);
    layout->addLayout(form);
    auto* info = new QLabel(&dialog);
    info->setObjectName(QStringLiteral("CatalogCoresInfo"));
    info->setWordWrap(true);
    layout->addWidget(info);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton* suggested = buttons->addButton(QStringLiteral("Use suggested"), QDialogButtonBox::ResetRole);
    suggested->setObjectName(QStringLiteral("CatalogCoresSuggested"));
    layout->addWidget(buttons);

    // Captures copies of the widget pointers and memory figures. The connections use the dialog as
    // context, so they end with it.
    const auto refresh = [=] { info->setText(tarvikCoresDialogInfo(cores->value(), tiles->value(), gbPerTile, freeGb)); };
    QObject::connect(cores, &QSpinBox::valueChanged, &dialog, refresh);
    QObject::connect(tiles, &QSpinBox::valueChanged, &dialog, refresh);
    refresh();
    QObject::connect(suggested, &QPushButton::clicked, &dialog, [&window, cores, tiles, hw] {
        // One core is left free for the rest of the computer: 8 cores give 7, and a single core
        // still gives 1. The fields alone change here; OK is still needed to apply them.
        const int keep = std::max(1, hw - 1);
        cores->setValue(keep);
        tiles->setValue(tarvikSuggestTilesAtOnce(machineInputs(window, keep)).tiles);
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return;

    // The full count is stored as 0, meaning no limit: on 8 cores a choice of 6 is kept as 6 and a
    // choice of 8 as 0. The saved setting thus still means all cores on a computer with more of
    // them.
    processing_cores_limit = cores->value() < hw ? cores->value() : 0;
    QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
        .setValue(QStringLiteral("processing/cores"), processing_cores_limit);
    if (window.catalogPanel && window.catalogPanel->tilesAtOnceBox)
        window.catalogPanel->tilesAtOnceBox->setValue(tiles->value());
    // Called even if the tile count stays the same, because the hint also shows the core limit,
    // which has just been set.
    tarvikUpdateCatalogSuggestion(window);
    window.appendLog(QStringLiteral("Processing set to %1 of %2 cores; Catalog runs %3 tile(s) at a time.")
                         .arg(tarvikAllowedCores(processing_cores_limit, hw))
                         .arg(hw)
                         .arg(tiles->value()));
}

void tarvikOpenCatalogProductsFolder(TarvikMainWindow& window)
{
    const QString folder = window.catalogOutputFolder;
    // The folder is looked up again at each call, since it may have been removed after the run
    // that set it.
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        tarvikOpenWithDesktop(folder);
        return;
    }
    QMessageBox::information(&window, QStringLiteral("Catalog Products"),
                             QStringLiteral("No catalog products have been generated yet."));
}

void tarvikInstallCatalogPanel(TarvikMainWindow& window)
{
    // The commands keep a plain pointer to the window, so they must not be called after it is
    // gone.
    TarvikMainWindow* w = &window;
    const auto add = [&window](const char* name, std::function<void()> operation) {
        window.windowCommands.insert(QString::fromLatin1(name), std::move(operation));
    };
    add("buildCatalogPlan", [w] { tarvikBuildCatalogPlan(*w); });
    add("drawCatalogPlan", [w] { tarvikDrawCatalogPlan(*w); });
    add("markTilePlanStale", [w] { tarvikMarkTilePlanStale(*w); });
    add("updateCatalogSuggestion", [w] { tarvikUpdateCatalogSuggestion(*w); });
    add("showCatalogCoresDialog", [w] { tarvikShowCatalogCoresDialog(*w); });
    add("useSuggestedCatalogTileSize", [w] { tarvikApplySuggestedTileSize(*w); });
    add("useSuggestedTilesAtOnce", [w] {
        // The suggestion is computed when the command runs, so it uses the plan and free memory of
        // that moment.
        if (w->catalogPanel && w->catalogPanel->tilesAtOnceBox)
            w->catalogPanel->tilesAtOnceBox->setValue(tarvikSuggestTilesAtOnce(*w, nullptr));
        // Needed besides the change of the field: a Qt spin box sends no change signal when the
        // new value equals the old one.
        tarvikUpdateCatalogSuggestion(*w);
    });
    add("openCatalogProductsFolder", [w] { tarvikOpenCatalogProductsFolder(*w); });
    tarvikInstallCatalogInputs(window);
    tarvikInstallCatalogRun(window);
    // The panel starts with the suggestion for this machine.
    if (window.catalogPanel && window.catalogPanel->tilesAtOnceBox)
        window.catalogPanel->tilesAtOnceBox->setValue(tarvikSuggestTilesAtOnce(window, nullptr));
    // Fills the hints at the start, when there may be no plan yet and no build has refreshed them.
    tarvikUpdateCatalogSuggestion(window);
}

} // namespace tarvik
