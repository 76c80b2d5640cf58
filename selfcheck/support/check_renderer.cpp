/*
 * Reads the renderer's name from the view's OpenGL context and uses it to decide whether a missed
 * speed goal fails a check or is only noted.
 */
#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "view3d/point_draw_chunks.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

namespace tarvik {

QString tarvikCheckRendererName(QOpenGLWidget* view)
{
    if (!view || !view->context())
        return {};
    // glGetString() answers for the current context only, so the view's context is made current
    // for the call and released afterwards.
    view->makeCurrent();
    QString name;
    if (QOpenGLContext* context = QOpenGLContext::currentContext())
        if (const auto* text = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER)))
            name = QString::fromLatin1(text);
    view->doneCurrent();
    return name;
}

FrameRateSteps::FrameRateSteps(CheckResultLog& log, const QString& renderer)
    : log_(log), renderer_(renderer), software_(tarvikIsSoftwareRenderer(renderer))
{
}

void FrameRateSteps::record(bool ok, const QString& text)
{
    // A step that holds is a PASS on any renderer; only a miss on a software renderer goes on to
    // the INFO lines.
    if (ok || !software_) {
        log_.record(ok, text);
        return;
    }
    if (!said_) {
        said_ = true;
        log_.info(QStringLiteral("the 3D view draws with the software renderer %1: a frame rate below its goal is "
                                 "recorded as a measurement, not as a failure")
                      .arg(renderer_));
    }
    log_.info(text + QStringLiteral(" [below the goal on the software renderer %1]").arg(renderer_));
}

} // namespace tarvik
