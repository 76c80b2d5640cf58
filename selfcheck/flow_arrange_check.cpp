#include "selfcheck/flow_arrange_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGraphicsView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QRectF>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "app/widget_shot.h"
#include "editor/flow_editor.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

constexpr double kBoxWidth = 250.0;
constexpr double kBoxHeight = 118.0;
constexpr double kGap = 60.0;

const WorkflowNode* lastWithId(const WorkflowGraph& graph, std::uint32_t id)
{
    const WorkflowNode* found = nullptr;
    for (const WorkflowNode& node : graph.nodes)
        if (node.id == id)
            found = &node;
    return found;
}

void sendMouse(QGraphicsView& canvas, QEvent::Type type, const QPoint& point, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    QWidget* viewport = canvas.viewport();
    QMouseEvent event(type, QPointF(point), QPointF(viewport->mapToGlobal(point)), button, buttons, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(viewport, &event);
}

} // namespace

FlowArrangeMeasure tarvikMeasureFlowArrangement(const WorkflowGraph& graph)
{
    FlowArrangeMeasure m;
    m.boxes = static_cast<int>(graph.nodes.size());
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
        for (std::size_t j = i + 1; j < graph.nodes.size(); ++j) {
            const QRectF a(graph.nodes[i].x, graph.nodes[i].y, kBoxWidth, kBoxHeight);
            const QRectF b(graph.nodes[j].x, graph.nodes[j].y, kBoxWidth, kBoxHeight);
            const QRectF shared = a.intersected(b);
            m.overlaps += shared.width() > 0.0 && shared.height() > 0.0 ? 1 : 0;
        }
    std::map<long, std::vector<double>> columns;
    for (const WorkflowNode& node : graph.nodes)
        columns[std::lround(static_cast<double>(node.x))].push_back(node.y);
    m.columns = static_cast<int>(columns.size());
    const double boxStep = kBoxHeight + kGap;
    const double columnStep = kBoxWidth + kGap;
    for (auto& [key, ys] : columns) {
        std::sort(ys.begin(), ys.end());
        for (std::size_t k = 1; k < ys.size(); ++k)
            m.wrongGaps += std::fabs(ys[k] - ys[k - 1] - boxStep) > 0.5 ? 1 : 0;
    }
    for (auto it = columns.begin(); it != columns.end() && std::next(it) != columns.end(); ++it)
        m.wrongGaps += std::fabs(static_cast<double>(std::next(it)->first - it->first) - columnStep) > 0.5 ? 1 : 0;
    for (const WorkflowLink& link : graph.links) {
        const WorkflowNode* from = lastWithId(graph, link.from_node);
        const WorkflowNode* to = lastWithId(graph, link.to_node);
        m.backwardLinks += from && to && from->x >= to->x ? 1 : 0;
    }
    return m;
}

bool tarvikRunFlowArrangeCheck(TarvikMainWindow& window, const QString& workflow, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("tarvikflow_arrange_check.txt"));
    QTimer answerer;
    // Questions of the editor (a drop that replaces the workflow) get Yes.
    QObject::connect(&answerer, &QTimer::timeout, &window, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            if (QAbstractButton* yes = box.button(QMessageBox::Yes))
                yes->click();
            else
                tarvikCheckAnswerOk(box);
        });
    });
    answerer.start(200);

    window.resize(1600, 1000);
    window.show();
    tarvikCheckPumpEvents(200);
    window.showWorkflowEditor();
    tarvikCheckPumpEvents(500);
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor) {
        log.record(false, QStringLiteral("TarvikFlow opens"));
        return log.passed() && log.write();
    }
    QGraphicsView* canvas = nullptr;
    for (QGraphicsView* view : editor->findChildren<QGraphicsView*>())
        if (view->isVisible() && (!canvas || view->width() * view->height() > canvas->width() * canvas->height()))
            canvas = view;

    const auto measure = [&](const QString& label) {
        const FlowArrangeMeasure m = tarvikMeasureFlowArrangement(editor->graph);
        log.record(m.ok(), QStringLiteral("%1: %2 boxes in %3 columns, no overlap (%4), the same %5 px between boxes "
                                          "and between columns (%6 wrong), every link runs left to right (%7 backwards)")
                               .arg(label)
                               .arg(m.boxes)
                               .arg(m.columns)
                               .arg(m.overlaps)
                               .arg(QString::number(kGap, 'f', 0))
                               .arg(m.wrongGaps)
                               .arg(m.backwardLinks));
    };
    const auto shot = [&](const char* name) { tarvikSaveWidgetShot(outputFolder, editor, QString::fromLatin1(name)); };

    log.record(editor->loadFromFile(workflow), QStringLiteral("the workflow loads: ") + QFileInfo(workflow).fileName());
    tarvikCheckPumpEvents(600);
    measure(QStringLiteral("loaded workflow"));
    shot("arrange_1_loaded.png");

    if (!canvas) {
        log.record(false, QStringLiteral("the TarvikFlow canvas is found"));
    } else {
        // A Hillshade box dropped from the palette at the canvas centre.
        const int before = static_cast<int>(editor->graph.nodes.size());
        QMimeData mime;
        mime.setData(QStringLiteral("application/x-tarvikflow-tasks"),
                     QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("task"), 65}}}).toJson(QJsonDocument::Indented));
        QWidget* viewport = canvas->viewport();
        const QPoint centre = viewport->rect().center();
        QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
        QDropEvent drop(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &drop);
        tarvikCheckPumpEvents(600);
        const int after = static_cast<int>(editor->graph.nodes.size());
        log.record(after == before + 1, QStringLiteral("a box dropped from the palette is added (%1 boxes)").arg(after));
        measure(QStringLiteral("after a box is added from the palette"));
        shot("arrange_2_box_added.png");

        if (!editor->graph.nodes.empty()) {
            // The last box dragged by hand.
            if (canvas->scene())
                canvas->fitInView(canvas->scene()->itemsBoundingRect(), Qt::KeepAspectRatio);
            tarvikCheckPumpEvents(200);
            const WorkflowNode last = editor->graph.nodes.back();
            const QPoint start = canvas->mapFromScene(QPointF(last.x + 125.0, last.y + 64.9));
            const QPoint end = start + QPoint(40, 70);
            sendMouse(*canvas, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
            for (int k = 1; k <= 8; ++k) {
                const QPoint step = start + QPoint(static_cast<int>(std::lround(k * 40.0 / 8.0)),
                                                   static_cast<int>(std::lround(k * 70.0 / 8.0)));
                sendMouse(*canvas, QEvent::MouseMove, step, Qt::NoButton, Qt::LeftButton);
                tarvikCheckPumpEvents(15);
            }
            sendMouse(*canvas, QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
            tarvikCheckPumpEvents(600);
            const WorkflowNode* moved = lastWithId(editor->graph, last.id);
            const double dx = moved ? moved->x - last.x : 0.0;
            const double dy = moved ? moved->y - last.y : 0.0;
            log.record(moved && (std::fabs(dx) > 5.0 || std::fabs(dy) > 5.0),
                       QStringLiteral("a box dragged with the mouse stays where it is put (moved %1, %2)")
                           .arg(QString::number(dx, 'f', 0), QString::number(dy, 'f', 0)));
            shot("arrange_3_box_dragged.png");

            // The dragged (selected) box deleted with the key.
            const int withBox = static_cast<int>(editor->graph.nodes.size());
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &release);
            tarvikCheckPumpEvents(600);
            const int now = static_cast<int>(editor->graph.nodes.size());
            if (now == withBox - 1)
                measure(QStringLiteral("after a box is deleted"));
            else
                log.info(QStringLiteral("Delete did not remove the dragged box (%1 boxes), so the next step "
                                        "re-arranges it with the button")
                             .arg(now));
        }
    }

    if (auto* arrange = editor->findChild<QPushButton*>(QStringLiteral("TarvikFlowArrange"))) {
        arrange->click();
        tarvikCheckPumpEvents(500);
        measure(QStringLiteral("after the Arrange button"));
        shot("arrange_4_arrange_button.png");
    } else {
        log.record(false, QStringLiteral("TarvikFlow has the Arrange button"));
    }
    for (QPushButton* button : editor->findChildren<QPushButton*>())
        if (button->text() == QLatin1String("Template")) {
            button->click();
            break;
        }
    tarvikCheckPumpEvents(600);
    measure(QStringLiteral("default template"));
    shot("arrange_5_template.png");
    answerer.stop();
    return log.passed() && log.write();
}

} // namespace tarvik
