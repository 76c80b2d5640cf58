// The Canopy Gap tool through the run frame: a single date from the project's
// CHM (thresholds converted into the local frame, files straight into the
// output folder, layers added), a two-date series from GeoTIFF files (date
// folders and the change raster), the refusals, and Cancel.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "canopy/canopy_gap_files.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "terrain/geotiff_writer.h"
#include "terrain/height_grid.h"
#include "tools/canopy_gap_tool.h"
#include "tools/chm_series_list.h"
#include "tools/chm_tool.h"
#include "tools/run_frame.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A 10 x 10 canopy of `canopy` with a gap of `gap` in columns c0..c0+2 and
// rows 1..3.
HeightGrid gapGrid(float cell, float canopy, float gap, int c0)
{
    HeightGrid g;
    g.cols = g.rows = 10;
    g.cell_size = cell;
    g.values.assign(100, canopy);
    g.valid.assign(100, 1);
    // Cells are stored row by row, so c0 = 1 lowers indexes 11..13, 21..23 and 31..33. c0 must not
    // exceed 7, or the gap would run into the next row.
    for (int r = 1; r <= 3; ++r)
        for (int c = c0; c <= c0 + 2; ++c)
            g.values[static_cast<std::size_t>(r) * 10 + c] = gap;
    // The values were written directly, so the range has to be recomputed afterwards.
    g.update_range();
    return g;
}

// Writes the grid with its origin at 500, 700. ASSERT_TRUE needs a void function and leaves only
// this helper, so a failed write is recorded while the calling test goes on.
void writeChm(const fs::path& path, const HeightGrid& g)
{
    std::string error;
    ASSERT_TRUE(tarvikWriteGeoTiff(path, g.cols, g.rows, 500.0f, 700.0f, g.cell_size, g.values, g.valid, 0.0, 0.0,
                                   error))
        << error;
}

// Window, log and a temporary project folder for one test. run() asks for the dialog, so a
// ModalAnswerer must be ready before it is called.
struct GapFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    test::TempDir dir;
    GapFixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        // Default output paths are built from the project folder, so this keeps them inside the
        // temporary directory.
        window.projectFolderPath = QString::fromStdString(dir.path().string());
        tarvikRegisterCanopyToolBodies();
        // The frame asks for a resident cloud before it hands "Canopy Gap" over.
        window.sceneModel->points.assign(1, Point{});
        window.sceneModel->point_total = 1;
    }
    ~GapFixture()
    {
        tarvikClearToolBodies();
        // stop is destroyed before window, so the window must let go of it first.
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    bool run() { return tarvikExecuteProcessingTool(window, QStringLiteral("Canopy Gap"), true, false); }
    // Returns the lines themselves, so a test can check both that a message appeared and how
    // often.
    QStringList lines(const QString& head) const
    {
        QStringList out;
        for (const QString& l : log)
            if (l.startsWith(head))
                out << l;
        return out;
    }
};

template <class W>
W* child(QWidget& dialog, const char* name)
{
    W* w = dialog.findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Clicks the real OK button, so the dialog's own handling of OK runs as it would for a user.
void pressOk(QWidget& w) { w.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click(); }

TEST(CanopyGapTool, NamesAndAlignment)
{
    // A run of unsuitable characters becomes one underscore: the space and bracket before "final"
    // give one, and the closing bracket leaves the one at the end.
    EXPECT_EQ(canopyGapFileLabel(QStringLiteral("CHM 2021 (final)"), 1), QStringLiteral("CHM_2021_final_"));
    // An empty name falls back to the date's number.
    EXPECT_EQ(canopyGapFileLabel(QString(), 3), QStringLiteral("chm_3"));
    EXPECT_EQ(canopyGapDateFolderName(2, QStringLiteral("a")), QStringLiteral("time_02_a"));
    HeightGrid a = gapGrid(1.0f, 20, 2, 1);
    HeightGrid b = a;
    EXPECT_TRUE(canopyGapGridsAligned(a, b));
    // A millionth of a unit is already enough to fail, so the origin is compared without a
    // tolerance of that size.
    b.origin_x += 1e-6f;
    EXPECT_FALSE(canopyGapGridsAligned(a, b));
    // Restores the matching origin, so the column count is the only difference left.
    b = a;
    b.cols = 9;
    EXPECT_FALSE(canopyGapGridsAligned(a, b));
}

// The project's CHM in a local frame of scale 2: thresholds reach the
// detection in local units and the logged area comes back in square metres.
TEST(CanopyGapTool, SingleDateFromProjectChm)
{
    test::ModalAnswerer answers;
    GapFixture f;
    f.scene().transform.shift_x = 100;
    f.scene().transform.shift_y = 200;
    f.scene().transform.scale = 2;
    // Canopy 15 m (30 local), gap 2 m (4 local); cell 2 local = 1 m.
    f.scene().chm = gapGrid(2.0f, 30.0f, 4.0f, 1);
    const int rastersBefore = static_cast<int>(f.scene().rasters.size());
    QString folder;
    answers.then([&](QWidget& w) {
        // Entered in metres: 5 m is 10 local units, between the gap's 4 and the canopy's 30.
        child<QDoubleSpinBox>(w, "gapThreshold")->setValue(5.0);
        child<QDoubleSpinBox>(w, "gapMinArea")->setValue(1.0);
        // Read without being edited, to capture the default folder the dialog offers.
        folder = child<QLineEdit>(w, "gapOutputFolder")->text();
        pressOk(w);
    });
    ASSERT_TRUE(f.run());
    EXPECT_EQ(folder, QDir(f.window.projectFolder()).filePath(QStringLiteral("Standalone/Products/CanopyGap")));
    const fs::path out(folder.toStdString());
    for (const char* name : {"current_project_chm_canopy_gap_ids.tif", "current_project_chm_canopy_gap_statistics.csv",
                             "current_project_chm_canopy_gaps.gpkg"})
        EXPECT_TRUE(fs::exists(out / name)) << name;
    // The grid's local frame is (world + shift) x scale: the gap raster lies
    // at world = local / scale - shift, in metres.
    HeightGrid ids;
    std::string crs, error;
    ASSERT_TRUE(read_chm_geotiff(out / "current_project_chm_canopy_gap_ids.tif", ids, crs, error)) << error;
    // Local 0 / 2 - 100 = -100, and the cell of 2 local units becomes 2 / 2 = 1 m.
    EXPECT_NEAR(ids.origin_x, -100.0, 1e-6);
    EXPECT_NEAR(ids.origin_y, -200.0, 1e-6);
    EXPECT_NEAR(ids.cell_size, 1.0, 1e-6);
    // The gap is 3 x 3 cells of 1 m², so 9 m², and 9 of the 100 cells make 9%.
    EXPECT_EQ(
        f.lines(QStringLiteral("Canopy Gap date 1: 1 gaps | total area 9.00 m\u00b2 | gap fraction 9.00%")).size(), 1);
    EXPECT_EQ(static_cast<int>(f.scene().rasters.size()), rastersBefore + 1);
    EXPECT_EQ(f.scene().vectors.size(), 1u);
    EXPECT_TRUE(f.lines(QStringLiteral("TOOL START")).isEmpty());
    EXPECT_TRUE(f.window.statusLabel->text().contains(QStringLiteral("Canopy Gap complete \u2014 1 date(s)")));
}

TEST(CanopyGapTool, TwoDateSeriesFromFiles)
{
    test::ModalAnswerer answers;
    GapFixture f;
    const fs::path first = f.dir / "CHM 2021 (final).tif";
    const fs::path second = f.dir / "chm2022.tif";
    writeChm(first, gapGrid(1.0f, 20.0f, 2.0f, 1));
    // The gap moves one column, from 1..3 to 2..4. Over three rows, columns 2 and 3 persist (6
    // cells), column 4 is new (3) and column 1 has closed (3).
    writeChm(second, gapGrid(1.0f, 20.0f, 2.0f, 2));
    const fs::path out = f.dir / "gaps";
    answers.then([&](QWidget& w) {
        child<QComboBox>(w, "gapAnalysisMode")->setCurrentIndex(1);
        child<QComboBox>(w, "gapChmSource")->setCurrentIndex(2);
        child<QLineEdit>(w, "gapChmFile")->setText(QString::fromStdString(first.string()));
        addChmFilesToList(child<QListWidget>(w, "gapSeriesList"), QString::fromStdString(second.string()), QString());
        // Files are still written, but no layer may be added, which the empty raster list confirms
        // at the end.
        child<QCheckBox>(w, "gapAddOutputs")->setChecked(false);
        child<QLineEdit>(w, "gapOutputFolder")->setText(QString::fromStdString(out.string()));
        pressOk(w);
    });
    ASSERT_TRUE(f.run());
    // The label already ends in an underscore and the suffix starts with one, hence the double
    // underscore in the file name.
    EXPECT_TRUE(fs::exists(out / "time_01_CHM_2021_final_" / "CHM_2021_final__canopy_gap_ids.tif"));
    EXPECT_TRUE(fs::exists(out / "time_02_chm2022" / "chm2022_canopy_gaps.gpkg"));
    EXPECT_TRUE(fs::exists(out / "CHM_2021_final__to_chm2022_canopy_gap_change.tif"));
    EXPECT_EQ(
        f.lines(QStringLiteral("Canopy Gap change 1\u21922: persistent=6 cells | new=3 | closed/regrown=3")).size(), 1);
    EXPECT_TRUE(f.scene().rasters.empty());
}

// One refused input: name labels the failure trace, set puts the dialog into the bad state, and
// text is the exact message expected.
struct Refusal {
    const char* name;
    std::function<void(QWidget&, GapFixture&)> set;
    QString text;
};

TEST(CanopyGapTool, RefusalsAndCancel)
{
    // All cases share this fixture. Its scene gets no CHM until the cancel part, which the "no
    // project CHM" case depends on.
    GapFixture f;
    const fs::path good = f.dir / "good.tif";
    const fs::path shifted = f.dir / "shifted.tif";
    writeChm(good, gapGrid(1.0f, 20.0f, 2.0f, 1));
    {
        HeightGrid g = gapGrid(1.0f, 20.0f, 2.0f, 1);
        std::string error;
        // Same size and cells as the good file, but the origin is 501 instead of 500, so only the
        // position is wrong.
        ASSERT_TRUE(tarvikWriteGeoTiff(shifted, g.cols, g.rows, 501.0f, 700.0f, 1.0f, g.values, g.valid, 0.0, 0.0,
                                       error));
    }
    const auto fromFile = [](QWidget& w, const fs::path& p) {
        child<QComboBox>(w, "gapChmSource")->setCurrentIndex(2);
        child<QLineEdit>(w, "gapChmFile")->setText(QString::fromStdString(p.string()));
    };
    const std::vector<Refusal> cases = {
        {"areas",
         [](QWidget& w, GapFixture&) {
             // No CHM is available here either, yet the area message is expected, so the area
             // limits must be checked before the source.
             child<QDoubleSpinBox>(w, "gapMinArea")->setValue(50);
             child<QDoubleSpinBox>(w, "gapMaxArea")->setValue(20);
         },
         QStringLiteral("Maximum gap area must be greater than or equal to minimum gap area.")},
        {"no project CHM", [](QWidget&, GapFixture&) {},
         QStringLiteral("No current CHM is available. Create a CHM or select a CHM GeoTIFF.")},
        {"no file-backed layer",
         [](QWidget& w, GapFixture&) { child<QComboBox>(w, "gapChmSource")->setCurrentIndex(1); },
         QStringLiteral("Choose a file-backed raster layer or CHM GeoTIFF.")},
        {"empty series",
         [&](QWidget& w, GapFixture&) {
             fromFile(w, good);
             child<QComboBox>(w, "gapAnalysisMode")->setCurrentIndex(1);
         },
         QStringLiteral("Add at least one additional CHM. A temporal series requires two or more dates.")},
        {"not aligned",
         [&](QWidget& w, GapFixture&) {
             fromFile(w, good);
             child<QComboBox>(w, "gapAnalysisMode")->setCurrentIndex(1);
             addChmFilesToList(child<QListWidget>(w, "gapSeriesList"), QString::fromStdString(shifted.string()), {});
         },
         QStringLiteral("CHM date 2 is not pixel-aligned with date 1. The CRS, extent, dimensions, resolution, and "
                        "grid origin must match exactly.")},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // A new answerer for each case, so seen() counts only the boxes of that run.
        test::ModalAnswerer answers;
        answers
            .then([&](QWidget& w) {
                c.set(w, f);
                // Set after the case's own changes, so these runs are pointed away from the
                // default Standalone folder, which must still be absent after the cancel.
                child<QLineEdit>(w, "gapOutputFolder")->setText(QString::fromStdString((f.dir / "refused").string()));
                pressOk(w);
            })
            .pressButton(QMessageBox::Ok);
        EXPECT_FALSE(f.run());
        // The first box is the parameter dialog and the second is the refusal. The count is
        // asserted before index 1 is read.
        ASSERT_EQ(answers.seen().size(), 2u);
        EXPECT_EQ(answers.seen()[1].title, QStringLiteral("Canopy Gap"));
        EXPECT_EQ(answers.seen()[1].text, c.text);
    }

    // Cancel: no box, no file, no layer.
    f.scene().chm = gapGrid(1.0f, 20.0f, 2.0f, 1);
    test::ModalAnswerer answers;
    answers.reject();
    EXPECT_FALSE(f.run());
    EXPECT_EQ(answers.seen().size(), 1u);
    // The default output path begins with this folder, so its absence shows that cancelling
    // created no output directory.
    EXPECT_FALSE(fs::exists(f.dir / "Standalone"));
    EXPECT_TRUE(f.scene().rasters.empty());
    EXPECT_TRUE(f.lines(QStringLiteral("Canopy Gap date")).isEmpty());
}

} // namespace
} // namespace tarvik
