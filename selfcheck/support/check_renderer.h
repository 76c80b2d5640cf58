#pragma once
// Which OpenGL renderer draws the 3D view, for the checks that measure frame
// rates: on a renderer that draws on the CPU (Mesa's llvmpipe, softpipe or
// swrast, SwiftShader) a frame rate says how busy the processor is, not how
// smooth the program is on a graphics card.

#include <QString>

class QOpenGLWidget;

namespace tarvik {

class CheckResultLog;

// The GL_RENDERER text of the view's context; empty when the view has none.
// Whether it names a CPU renderer: tarvikIsSoftwareRenderer.
QString tarvikCheckRendererName(QOpenGLWidget* view);

// Frame-rate steps of a check. On a hardware renderer each is a verdict; on
// a software renderer a step that misses its goal becomes an INFO line with
// its figure and the renderer's name, and the first such line says so once
// in the result file. The goals themselves stay as they are.
class FrameRateSteps {
public:
    FrameRateSteps(CheckResultLog& log, const QString& renderer);
    void record(bool ok, const QString& text);
    bool software() const { return software_; }

private:
    CheckResultLog& log_;
    QString renderer_;
    bool software_ = false;
    bool said_ = false;
};

} // namespace tarvik
