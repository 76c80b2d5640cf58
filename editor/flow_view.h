#pragma once
// The canvas of the workflow editor: a graphics view that shows one workflow
// graph as node boxes joined by link curves and takes tools dropped from the
// palette. The editor owns the graph and binds it; the canvas changes it only
// through the graph's operations (and by writing a box's position, run-order
// numbers and a dropped plug-in's fields) and reports through callbacks.
//
// Items are never edited one by one: after every change of nodes or links all
// items are built again from the graph. A rebuild that would delete the item
// whose event is being handled runs on the next turn of the event loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QGraphicsView>
#include <QJsonArray>
#include <QPoint>

#include "workflow/workflow_task_types.h"

class QGraphicsScene;
class QMimeData;

namespace tarvik {

struct WorkflowGraph;

// What the canvas reads of an installed processing plug-in when one is
// dropped: its Catalog mode, its required buffer and its parameter list
// (objects with "name" and "default").
struct TarvikFlowPluginInfo {
    bool catalog = false;
    double required_buffer_m = 0.0;
    QJsonArray parameters;
};

class TarvikFlowView : public QGraphicsView {
public:
    explicit TarvikFlowView(QWidget* parent = nullptr);
    ~TarvikFlowView() override;

    // Called only when set.
    std::function<void(std::uint32_t)> onNodeSelected;
    std::function<void(std::uint32_t)> onNodeDoubleClicked;
    std::function<void()> onGraphChanged;
    std::function<void(const QString&)> onConnectionRejected;
    // The plug-in registry's answer for an id; unset or empty means the id is
    // unknown and a dropped plug-in node keeps the node defaults.
    std::function<std::optional<TarvikFlowPluginInfo>(const QString&)> findPlugin;

    void setGraph(WorkflowGraph* graph);
    WorkflowGraph* graph() const { return graph_; }
    QGraphicsScene* flowScene() const { return scene_; }

    void rebuildScene();
    void refreshNodes();
    void addNodeAt(WorkflowTaskType type, QPointF scenePoint);
    void fitAll();
    void setPanMode(bool on);
    bool panMode() const { return panMode_; }

    void beginConnect(std::uint32_t nodeId);
    void cancelConnect();
    void finishConnectToPort(std::uint32_t targetId, const std::string& targetPort);
    void finishConnectToNode(std::uint32_t nodeId);
    std::uint32_t pendingLinkSource() const { return pendingSource_; }

    void deleteSelection();
    // Recomputes every link curve from the boxes' current places (a box moved).
    void updateEdgeGeometry();
    bool isRebuilding() const { return rebuilding_; }

    // Places what a palette drag carries at a scene point; false when the data
    // holds neither task format. The drop event calls it.
    bool dropPayload(const QMimeData* data, QPointF scenePoint);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;

private:
    void addPluginNodeAt(const QString& pluginId, const QString& pluginName, QPointF scenePoint);
    void fitWhenVisibleLater();
    void rebuildAndReportLater();
    void restoreCursor();

    QGraphicsScene* scene_ = nullptr;
    WorkflowGraph* graph_ = nullptr;
    std::uint32_t pendingSource_ = 0;
    bool rebuilding_ = false;
    bool panning_ = false;
    bool panMode_ = false;
    Qt::MouseButton panButton_ = Qt::NoButton;
    QPoint lastPanPos_;
};

} // namespace tarvik
