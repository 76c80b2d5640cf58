#pragma once
// Showing the 3D view on a real OpenGL context for the GL test fixtures (Xvfb
// with Mesa's software renderer under CTest; the cases skip without a
// context).

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QTest>

#include <memory>
#include <string>

#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "view3d/point_cloud_view.h"

namespace tarvik::test {

// Makes `view` a shown 640 x 480 view over `model` and waits for its first
// frame; the reason to skip the case when there is no OpenGL context or the
// window never shows, empty otherwise.
inline std::string showGlView(const std::shared_ptr<QtSceneModel>& model, std::unique_ptr<TarvikPointCloudView>& view)
{
    if (!tarvikOpenGLAvailable())
        return "no OpenGL context on platform " + QApplication::platformName().toStdString()
            + " (run under xvfb-run with Mesa for these cases)";
    view = std::make_unique<TarvikPointCloudView>(model, nullptr);
    view->resize(640, 480);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get(), 5000))
        return "the view's window was never exposed";
    processEventsUntil([&] { return view->context() != nullptr && view->framesDrawn > 0; }, 5000);
    if (!view->context() || !view->context()->isValid())
        return "no OpenGL context";
    return {};
}

// glGetError on the view's context.
inline GLenum viewGlError(TarvikPointCloudView& view)
{
    view.makeCurrent();
    const GLenum error = view.context()->functions()->glGetError();
    view.doneCurrent();
    return error;
}

} // namespace tarvik::test
