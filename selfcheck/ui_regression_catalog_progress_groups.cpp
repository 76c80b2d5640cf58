// The Catalog progress groups of the UI regression run: the per-tile state of
// the workflow nodes, the 2D map's tile status legend and buffer outlines,
// and the redraw bounds, hit areas and link deletion of workflow node items.

#include "selfcheck/ui_regression_catalog_progress_groups.h"

#include <QDir>
#include <QGraphicsItem>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QImage>
#include <QPixmap>

#include <cstdlib>
#include <memory>
#include <vector>

#include "catalog/catalog_plan.h"
#include "editor/flow_view.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_run.h"
#include "views/map_canvas.h"
#include "workflow/catalog_node_progress.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

// Takes a two-node workflow through tiles 1 to 3 of 6, with each step starting from the state the
// previous one left. n1 is the stage being tracked and n0 stands in as its dependency.
void nodeProgressGroup(UiRegressionRecord& record)
{
    // Sized up front because n0 and n1 refer into the vector; growing it would leave them
    // dangling.
    std::vector<WorkflowNode> nodes(2);
    WorkflowNode& n0 = nodes[0];
    WorkflowNode& n1 = nodes[1];

    n1.type = WorkflowTaskType::Dtm;
    n1.run_state = 3;
    n1.progress = 100.0f;
    begin_catalog_tile(nodes, 1, 6);
    record.check(n1.run_state == 3 && n1.progress == 100.0f && n1.current_tile == 1,
                 QStringLiteral("Catalog preserves unchanged completed nodes while hydrating dependencies"));

    // Clears the completed state so the stage counts as changed. Reporting 100 percent on tile 1
    // of 6 must then leave run_state at 2, not at the completed value 3.
    n1.run_state = 0;
    set_catalog_tile_progress(n1, 100.0f);
    record.check(n1.run_state == 2 && n1.tile_count == 6,
                 QStringLiteral("100 percent for one tile does not mark the Catalog node Complete"));

    begin_catalog_tile(nodes, 2, 6);
    set_catalog_tile_progress(n1, 35.0f);
    record.check(n1.progress == 35.0f && n1.current_tile == 2 && n0.progress == 0.0f,
                 QStringLiteral("next tile tracks changed-stage progress independently of dependency reuse"));

    // The stage is completed on tile 2, then tile 3 begins: it must keep state 3 and 100 percent
    // and be flagged as reused, not fall back to zero.
    mark_catalog_stage_complete(n1);
    begin_catalog_tile(nodes, 3, 6);
    record.check(n1.run_state == 3 && n1.progress == 100.0f && n1.snapshot.reused,
                 QStringLiteral("reused Catalog stages remain visibly complete between tiles"));
}

QImage grabImage(QWidget& widget)
{
    // A size of (-1, -1) makes grab() take the whole widget. It renders on request, so the widget
    // need not be shown.
    return widget.grab(QRect(QPoint(0, 0), QSize(-1, -1))).toImage();
}

void legendGroup(UiRegressionRecord& record, const QString& folder)
{
    // Shared with the map canvas, so flags changed here between grabs are expected to show in the
    // next image.
    auto scene = std::make_shared<QtSceneModel>();
    CatalogPlanTile tile;
    tile.min_x = 0.0;
    tile.min_y = 0.0;
    tile.max_x = 100.0;
    tile.max_y = 100.0;
    tile.state = kTilePending;
    tile.progress = 0.0f;
    tile.state_text.clear();
    scene->catalogTiles.push_back(tile);
    // With a buffer of 5 the 0 to 100 tile reaches from -5 to 105, which is why the buffer images
    // below are framed from -8 to 108.
    scene->catalogTileBuffer = 5.0;

    auto map = std::make_unique<TarvikMapCanvas>(scene, nullptr);
    map->resize(700, 420);
    map->zoomToExtent(0.0, 0.0, 100.0, 100.0);
    const QImage legend = grabImage(*map);
    const double ratio = legend.devicePixelRatio();

    const QColor statusColours[] = {QColor(140, 148, 156), QColor(245, 154, 35), QColor(45, 180, 90),
                                    QColor(215, 55, 55)};
    bool coloursShown = true;
    for (int i = 0; i < 4; ++i) {
        // Swatches are sampled at logical x = 35 and y = 132, 152, 172 and 192, then scaled to
        // image pixels: at a ratio of 2 the first is (70, 264). The colours must match exactly, so
        // moving the legend in the canvas means moving these points too.
        const int x = int(35 * ratio);
        const int y = int((132 + 20 * i) * ratio);
        coloursShown = coloursShown && legend.valid(x, y) && legend.pixelColor(x, y).rgb() == statusColours[i].rgb();
    }
    record.check(coloursShown, QStringLiteral("2D Catalog legend renders Pending Running Success and Failed colors"));
    legend.save(QDir(folder).filePath(QStringLiteral("catalog_status_legend.png")));

    scene->showCatalogLegend = false;
    scene->showCatalogCore = false;
    scene->showCatalogBuffers = true;
    scene->showCatalogTiles = true;
    map->zoomToExtent(-8.0, -8.0, 108.0, 108.0);
    const QImage buffers = grabImage(*map);
    // The buffer outline in its own line colour (white by default, a thin
    // dashed line): pixels drawn towards that colour only while the buffers
    // are shown.
    scene->showCatalogBuffers = false;
    // Both grabs share the same extent and differ in the buffer flag alone, so differing pixels
    // can be put down to the outline.
    map->update();
    const QImage without = grabImage(*map);
    scene->showCatalogBuffers = true;
    map->update();
    const QColor line = scene->bufferStyle.lineColor;
    // Sum of the absolute red, green and blue differences, from 0 for the same colour up to 765.
    const auto distance = [&line](const QColor& c) {
        return std::abs(c.red() - line.red()) + std::abs(c.green() - line.green()) + std::abs(c.blue() - line.blue());
    };
    // Counts pixels that come more than 60 closer to the line colour when buffers are shown. With
    // a white line, a pixel going from (200, 200, 200) to (230, 230, 230) drops from 165 to 75,
    // and 75 + 60 < 165 counts. Images of different size leave the count at 0, which fails the
    // check.
    int outlinePixels = 0;
    if (buffers.size() == without.size())
        for (int y = 0; y < buffers.height(); ++y)
            for (int x = 0; x < buffers.width(); ++x)
                outlinePixels += distance(buffers.pixelColor(x, y)) + 60 < distance(without.pixelColor(x, y));
    buffers.save(QDir(folder).filePath(QStringLiteral("catalog_buffers.png")));
    const bool outline = outlinePixels > 40;
    record.check(outline, QStringLiteral(
                              "2D Catalog renders visible dashed processing-buffer boundaries independently of core tiles"));

    scene->showCatalogTiles = false;
    const QImage hidden = grabImage(*map);
    // The sample point of the first swatch, Pending, as in the legend check above.
    const int x = int(35 * ratio);
    const int y = int(132 * ratio);
    record.check(!hidden.valid(x, y) || hidden.pixelColor(x, y).rgb() != statusColours[0].rgb(),
                 QStringLiteral("2D status legend hides when Catalog overlays are disabled"));
    // The canvas goes before the scene it draws from.
    map.reset();
    scene.reset();
}

void nodePortGroup(UiRegressionRecord& record)
{
    auto graph = std::make_unique<WorkflowGraph>();
    const std::uint32_t chm = graph->add_node(WorkflowTaskType::Chm, 0.0f, 0.0f);
    auto view = std::make_unique<TarvikFlowView>(nullptr);
    view->resize(700, 400);
    view->setGraph(graph.get());

    QGraphicsItem* item = nullptr;
    if (view->scene()) {
        // Topmost item first; with one node and no links yet, the first entry is taken as the
        // node's item.
        const QList<QGraphicsItem*> items = view->scene()->items(Qt::DescendingOrder);
        if (!items.isEmpty())
            item = items.first();
    }
    // In item coordinates this spans x from -6.75 to 226.75. The clicks tested below at x = -12
    // and x = 232 both fall 5.25 outside it, so the hit shape must reach further than the drawn
    // ports.
    const QRectF ports(-6.75, -6.75, 233.5, 131.5);
    const QRectF bounds = item ? item->boundingRect() : QRectF();
    record.check(item && bounds.contains(ports),
                 QStringLiteral("node redraw bounds include typed ports and their pen strokes"));
    record.check(item && item->contains(QPointF(-12.0, 76.0)) && item->contains(QPointF(232.0, 76.0)),
                 QStringLiteral("typed input and output ports accept clicks outside the visible dot"));

    bool kept = item != nullptr;
    if (item) {
        // The last step leaves the item at (97.5, 117). Its local bounds must not change on the
        // way, while its scene bounds must still cover the ports at the new position.
        for (int k = 0; k < 40; ++k)
            item->setPos(2.5 * k, 3.0 * k);
        const QRectF after = item->boundingRect();
        kept = qFuzzyCompare(after.left(), bounds.left()) && qFuzzyCompare(after.top(), bounds.top()) &&
               qFuzzyCompare(after.width(), bounds.width()) && qFuzzyCompare(after.height(), bounds.height()) &&
               item->sceneBoundingRect().contains(ports.translated(item->pos()));
    }
    record.check(kept, QStringLiteral("moving workflow nodes preserves complete port redraw coverage"));

    const std::uint32_t dtm = graph->add_node(WorkflowTaskType::Dtm, 350.0f, 0.0f);
    graph->connect_first_compatible(chm, dtm);
    // The graph was changed directly, so the view has to rebuild to show the new node and link.
    // `item` is not used after this, since a rebuild can replace the items.
    view->rebuildScene();
    // Links are picked out by the path item type, so node items must report another type or they
    // would be selected and deleted too.
    if (view->scene())
        for (QGraphicsItem* any : view->scene()->items())
            if (any->type() == QGraphicsPathItem::Type)
                any->setSelected(true);
    view->deleteSelection();
    record.check(graph->links.empty() && graph->nodes.size() == 2,
                 QStringLiteral("deleting a selected connection preserves both workflow tools"));
    // The view was given a raw pointer to the graph, so it is destroyed first.
    view.reset();
    graph.reset();
}

} // namespace

// The window goes unused because the groups build their own nodes, canvas and view, which also
// leaves them independent of one another.
void tarvikUiRegressionCatalogProgressGroups(TarvikMainWindow&, UiRegressionRecord& record, const QString& folder)
{
    nodeProgressGroup(record);
    legendGroup(record, folder);
    nodePortGroup(record);
}

} // namespace tarvik
