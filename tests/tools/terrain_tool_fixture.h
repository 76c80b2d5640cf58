#pragma once
// A window with the DTM and Height Normalization bodies registered and a small
// synthetic plot whose terrain is a known plane, shared by the two tools' tests.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QStringList>

#include <cmath>
#include <functional>

#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "tools/dtm_tool.h"
#include "tools/run_frame.h"
#include "window/main_window.h"

namespace tarvik::test {

// Terrain of the plot: a tilted plane.
inline double plotGround(double x, double y) { return 100.0 + 0.2 * x + 0.1 * y; }

struct TerrainToolFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;

    TerrainToolFixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        tarvikRegisterTerrainToolBodies();
    }
    ~TerrainToolFixture()
    {
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }

    // Ground (class `groundClass`) every metre over 30 x 30 m and, every 3 m
    // from 3 to 27, a canopy return (class 5) 2 to 36 m above it.
    void plot(int groundClass = 2)
    {
        QtSceneModel& s = scene();
        s.points.clear();
        for (int x = 0; x <= 30; ++x)
            for (int y = 0; y <= 30; ++y) {
                Point p;
                p.x = static_cast<float>(x);
                p.y = static_cast<float>(y);
                p.z = static_cast<float>(plotGround(x, y));
                p.classification = static_cast<std::uint8_t>(groundClass);
                s.points.push_back(p);
            }
        for (int x = 3; x < 28; x += 3)
            for (int y = 3; y < 28; y += 3) {
                Point p;
                p.x = static_cast<float>(x) + 0.5f;
                p.y = static_cast<float>(y) + 0.5f;
                p.z = static_cast<float>(plotGround(p.x, p.y) + canopyHeight(x, y));
                p.classification = 5;
                s.points.push_back(p);
            }
        s.point_total = s.points.size();
        s.source_paths = {"/nonexistent/plot.laz"};
        s.update_extent();
    }
    // The local frame as the project sets it: load transform and scene shift agree.
    void frame(double shiftX, double shiftY, double shiftZ)
    {
        QtSceneModel& s = scene();
        s.transform.shift_x = s.shiftX = shiftX;
        s.transform.shift_y = s.shiftY = shiftY;
        s.transform.shift_z = s.shiftZ = shiftZ;
        s.transform.scale = s.scale = 1.0;
    }
    static double canopyHeight(int x, int y) { return 2.0 + (x * 7 + y * 3) % 35; }

    bool run(const QString& tool, bool interactive)
    {
        return tarvikExecuteProcessingTool(window, tool, interactive, false);
    }
    bool logged(const QString& line) const { return log.contains(line); }
    bool loggedStart(const QString& head) const
    {
        for (const QString& l : log)
            if (l.startsWith(head))
                return true;
        return false;
    }
};

template <class W>
W* child(QWidget& dialog, const char* name)
{
    return dialog.findChild<W*>(QString::fromLatin1(name));
}

// Ticks the Output group and points it at `path`.
inline void askForOutput(QWidget& dialog, const QString& path)
{
    child<QCheckBox>(dialog, "ToolOutputSave")->setChecked(true);
    auto* field = child<QLineEdit>(dialog, "ToolOutputPath");
    field->setText(path);
    emit field->textEdited(path);
}

} // namespace tarvik::test
