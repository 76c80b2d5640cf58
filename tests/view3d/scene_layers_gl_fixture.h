#pragma once
// The 3D view on a real OpenGL context for the layer and forest tests (Xvfb
// with Mesa's software renderer under CTest; the cases skip without a
// context): a shown 640 x 480 view over a fresh scene model, looking straight
// down, with helpers to grab a frame, read glGetError, project a local point
// to the frame and build small DTMs and raster layers.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QTest>

#include <cmath>
#include <memory>
#include <optional>

#include "gl_view.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "view3d/point_cloud_view.h"
#include "view3d/screen_overlay.h"

namespace tarvik {

struct SceneLayersGl : ::testing::Test {
    std::shared_ptr<QtSceneModel> model = std::make_shared<QtSceneModel>();
    std::unique_ptr<TarvikPointCloudView> view;
    const QColor background{14, 17, 19};

    void SetUp() override
    {
        if (const std::string skip = test::showGlView(model, view); !skip.empty())
            GTEST_SKIP() << skip;
        model->showOrientationAxis = false;
        model->showScaleBar = false;
        model->showOverlayText = false;
        view->setViewDirection(0.0f, 0.0f); // from straight above
    }

    QImage frame() { return view->grabFramebuffer(); }

    GLenum glError() { return test::viewGlError(*view); }

    // Where a local-frame point lands in the last frame.
    QPoint screenOf(double x, double y, double z)
    {
        ScreenOverlayInputs in;
        in.width = view->width();
        in.height = view->height();
        in.dataCentre = view->dataCentre;
        in.dataScale = view->dataScale;
        in.modelView = view->lastModelView;
        in.projection = view->lastProjection;
        const std::optional<QPointF> p = projectOverlayPointStrict(in, Vec3{x, y, z});
        return p ? p->toPoint() : QPoint(-1, -1);
    }

    static int countNear(const QImage& image, const QColor& colour, int tolerance)
    {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                    std::abs(c.blue() - colour.blue()) <= tolerance)
                    ++n;
            }
        return n;
    }

    void addDtm(int cols, int rows, float z)
    {
        DTMGrid& g = model->dtm;
        g.cols = cols;
        g.rows = rows;
        g.cell_size = 1.0f;
        g.values.assign(static_cast<std::size_t>(cols) * rows, z);
        g.valid.assign(g.values.size(), 1);
        g.min_value = z;
        g.max_value = z;
    }

    RasterLayerRecord& addRaster(const QColor& colour, double x0, double y0, double x1, double y1)
    {
        RasterLayerRecord r;
        r.image = QImage(8, 8, QImage::Format_ARGB32);
        r.image.fill(colour);
        r.minX = x0;
        r.minY = y0;
        r.maxX = x1;
        r.maxY = y1;
        r.hasExtent = true;
        model->rasters.push_back(r);
        return model->rasters.back();
    }
};

} // namespace tarvik
