// The CHM tool through the run frame: its dialog defaults, the published
// layer and saved product, the input-height question, the non-interactive run
// and its refusals, and the CHM of a real normalised plot against the
// console program's CHM of the same method and resolution.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "canopy/canopy_gap_files.h"
#include "cli/chm_tool.h"
#include "pointcloud/las/las_reader.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/chm_tool.h"
#include "tools/run_frame.h"
#include "tools/tool_dialog.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

struct ChmFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    test::TempDir project;
    ChmFixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = QString::fromStdString(project.path().string());
        tarvikRegisterCanopyToolBodies();
    }
    ~ChmFixture()
    {
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    // A 20 x 20 m stand sampled every 0.5 m: canopy of 10 m rising 0.5 m per
    // metre eastwards, with a 4 x 4 m opening of 1 m in the south-west.
    void standCloud(bool normalised)
    {
        std::vector<Point> points;
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 40; ++j) {
                Point p{};
                p.x = 0.25f + 0.5f * static_cast<float>(i);
                p.y = 0.25f + 0.5f * static_cast<float>(j);
                p.z = (p.x < 4.0f && p.y < 4.0f) ? 1.0f : 10.0f + 0.5f * p.x;
                p.return_number = 1;
                p.number_of_returns = 1;
                points.push_back(p);
            }
        scene().points = points;
        scene().point_total = points.size();
        scene().update_extent();
        scene().heightAboveGroundCloud = normalised;
        scene().set_vertical_domain_hag(normalised);
    }
    int chmLayers() const
    {
        int n = 0;
        for (const RasterLayerRecord& layer : window.sceneModel->rasters)
            n += layer.name == QStringLiteral("CHM") ? 1 : 0;
        return n;
    }
    bool logged(const QString& head) const
    {
        for (const QString& line : log)
            if (line.startsWith(head))
                return true;
        return false;
    }
    QString defaultProduct() const
    {
        return tarvikToolDefaultOutputPath(window.projectFolder(), QStringLiteral("CHM"));
    }
};

QPushButton* okOf(QWidget& dialog)
{
    return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

template <class W>
W* child(QWidget& dialog, const char* name)
{
    W* w = dialog.findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

TEST(ChmTool, DefaultDialogMakesOneLayerAndSavesOnlyWhenAsked)
{
    test::ModalAnswerer answers;
    ChmFixture f;
    f.standCloud(true);
    QString method, help;
    double resolution = 0, buffer = 0;
    bool normalisedTicked = false, idwShown = true;
    answers.then([&](QWidget& w) {
        method = child<QComboBox>(w, "chmMethod")->currentText();
        help = child<QLabel>(w, "chmMethodHelp")->text();
        resolution = child<QDoubleSpinBox>(w, "chmResolution")->value();
        buffer = child<QDoubleSpinBox>(w, "chmSupportBuffer")->value();
        normalisedTicked = child<QCheckBox>(w, "chmNormalizedInput")->isChecked();
        idwShown = child<QWidget>(w, "chmIdwK")->isVisibleTo(&w);
        okOf(w)->click();
    });
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), true, false));
    EXPECT_EQ(method, QStringLiteral("P2R maximum (recommended, fast)"));
    EXPECT_EQ(help,
              QStringLiteral("Reference P2R: maximum canopy height per output pixel. Empty cells are preserved."));
    EXPECT_DOUBLE_EQ(resolution, 1.0);
    EXPECT_DOUBLE_EQ(buffer, 2.0);
    EXPECT_TRUE(normalisedTicked);
    EXPECT_FALSE(idwShown);

    // P2R: the highest return of every 1 m cell.
    const HeightGrid& chm = f.scene().chm;
    ASSERT_EQ(chm.cols, 20);
    ASSERT_EQ(chm.rows, 20);
    EXPECT_EQ(chm.method, "p2r");
    EXPECT_FLOAT_EQ(chm.values[0], 1.0f);
    EXPECT_FLOAT_EQ(chm.values[static_cast<std::size_t>(10) * 20 + 10], 10.0f + 0.5f * 10.75f);
    EXPECT_EQ(f.chmLayers(), 1);
    EXPECT_TRUE(f.logged(QStringLiteral("CHM method selected: P2R maximum (recommended, fast)")));
    EXPECT_TRUE(f.logged(QStringLiteral("CHM complete: p2r | backend cpu-direct | ")));
    EXPECT_TRUE(f.logged(QStringLiteral("CHM support mask | enabled=1 | radius=2.00 m")));
    EXPECT_FALSE(fs::exists(fs::path(f.defaultProduct().toStdString())));

    // A second run, now saving: still one "CHM" layer, and the file holds the grid.
    answers.then([&](QWidget& w) {
        child<QCheckBox>(w, "ToolOutputSave")->setChecked(true);
        okOf(w)->click();
    });
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), true, false));
    EXPECT_EQ(f.chmLayers(), 1);
    HeightGrid saved;
    std::string crs, error;
    ASSERT_TRUE(read_chm_geotiff(fs::path(f.defaultProduct().toStdString()), saved, crs, error)) << error;
    EXPECT_EQ(saved.cols, 20);
    EXPECT_EQ(saved.rows, 20);
    EXPECT_FLOAT_EQ(saved.values[0], 1.0f);
    EXPECT_TRUE(f.logged(QStringLiteral("Saved output: ")));
}

TEST(ChmTool, InputHeightQuestionAndCancel)
{
    test::ModalAnswerer answers;
    ChmFixture f;
    f.standCloud(false);

    // No keeps the dialog open with the box unticked; Cancel then changes nothing.
    bool openAfterNo = false, untickedAfterNo = false;
    answers
        .then([&](QWidget& w) {
            QTimer::singleShot(0, &w, [&w, &openAfterNo, &untickedAfterNo] {
                okOf(w)->click();
                openAfterNo = w.isVisible();
                untickedAfterNo = !w.findChild<QCheckBox*>(QStringLiteral("chmNormalizedInput"))->isChecked();
                static_cast<QDialog&>(w).reject();
            });
        })
        .pressButton(QMessageBox::No);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), true, false));
    ASSERT_GE(answers.seen().size(), 2u);
    EXPECT_EQ(answers.seen()[1].title, QStringLiteral("CHM input height"));
    EXPECT_TRUE(openAfterNo);
    EXPECT_TRUE(untickedAfterNo);
    EXPECT_TRUE(f.scene().chm.empty());
    EXPECT_FALSE(f.scene().heightAboveGroundCloud);
    EXPECT_FALSE(f.scene().vertical_domain_hag);
    EXPECT_EQ(f.chmLayers(), 0);

    // Yes declares the cloud normalised and the run goes on.
    answers
        .then([&](QWidget& w) { QTimer::singleShot(0, &w, [&w] { okOf(w)->click(); }); })
        .pressButton(QMessageBox::Yes);
    EXPECT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), true, false));
    EXPECT_TRUE(f.scene().heightAboveGroundCloud);
    EXPECT_TRUE(f.scene().vertical_domain_hag);
    EXPECT_TRUE(f.logged(QStringLiteral("CHM standalone input explicitly declared as height above ground")));
    EXPECT_FALSE(f.scene().chm.empty());
}

// A file normalised before it was opened comes in through the default z
// shift (minus its mid height); once declared, the CHM holds the file's
// heights, not the shifted values.
TEST(ChmTool, DeclaredHeightsLoseTheLoadShift)
{
    test::ModalAnswerer answers;
    ChmFixture f;
    f.standCloud(false);
    f.scene().shiftZ = -15.0;
    std::vector<float> loaded;
    for (Point& p : f.scene().points) {
        p.z = static_cast<float>(p.z + f.scene().shiftZ);
        loaded.push_back(p.z);
    }
    answers.then([&](QWidget& w) { QTimer::singleShot(0, &w, [&w] { okOf(w)->click(); }); })
        .pressButton(QMessageBox::Yes);
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), true, false));
    const HeightGrid& chm = f.scene().chm;
    ASSERT_FALSE(chm.empty());
    float highest = -1.0f;
    for (const float v : chm.values)
        if (std::isfinite(v))
            highest = std::max(highest, v);
    EXPECT_NEAR(highest, 10.0f + 0.5f * 19.75f, 0.3f);
    EXPECT_EQ(f.scene().pointElevations, loaded);
}

TEST(ChmTool, NonInteractiveRunsAndRefusals)
{
    ChmFixture f;
    f.standCloud(false);
    // Without normalised heights a console run waits for them.
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), false, false));
    EXPECT_TRUE(f.scene().chm.empty());

    // Normalised: pit-free at 1 m, published without a dialog.
    f.standCloud(true);
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), false, false));
    EXPECT_EQ(f.scene().chm.method, "pitfree");
    EXPECT_FLOAT_EQ(f.scene().chm.cell_size, 1.0f);
    EXPECT_EQ(f.chmLayers(), 1);

    // A Quick Clip drawing that holds no cell empties the grid: failure, no
    // box, and the CHM made before stays the project's CHM.
    const HeightGrid published = f.scene().chm;
    f.scene().roiPolygon = {QPointF(100, 100), QPointF(101, 100), QPointF(101, 101)};
    f.scene().quickClipKeepSelected = true;
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), false, false));
    EXPECT_EQ(f.scene().chm.cols, published.cols);
    EXPECT_EQ(f.scene().chm.rows, published.rows);
    EXPECT_EQ(f.scene().chm.values.size(), published.values.size());
    EXPECT_EQ(f.chmLayers(), 1);

    // Interactive with the same drawing: the project's CHM is kept and a warning says why.
    f.scene().roiPolygon.clear();
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), false, false));
    const HeightGrid before = f.scene().chm;
    f.scene().roiPolygon = {QPointF(100, 100), QPointF(101, 100), QPointF(101, 101)};
    test::ModalAnswerer answers;
    answers.then([](QWidget& w) { okOf(w)->click(); }).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), true, false));
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_EQ(answers.seen()[1].text, QStringLiteral("CHM returned no valid cells: check that the cloud is normalized "
                                                     "and holds returns above the ground."));
    EXPECT_EQ(f.scene().chm.cols, before.cols);
    EXPECT_EQ(f.scene().chm.values.size(), before.values.size());
    EXPECT_TRUE(f.logged(QStringLiteral("CHM: this run produced no valid cells")));
}

// Under a load scale of 2 a metre spans two resident units: the default
// 1 m CHM has cells of 2 units.
TEST(ChmTool, MetreLengthsAreScaledIntoTheResidentFrame)
{
    ChmFixture f;
    f.standCloud(true);
    f.scene().transform.scale = f.scene().scale = 2.0;
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), false, false));
    EXPECT_FLOAT_EQ(f.scene().chm.cell_size, 2.0f);
}

TEST(ChmTool, ThresholdText)
{
    EXPECT_EQ(chmThresholdsFromText(QStringLiteral(" 0 , 3 ,, x, 12")), (std::vector<float>{0.0f, 3.0f, 12.0f}));
    EXPECT_EQ(chmThresholdsFromText(QStringLiteral("x, y")), (std::vector<float>{0.0f, 2.0f, 5.0f, 10.0f, 15.0f}));
}

// The tool's CHM of a real normalised plot, saved in world coordinates, is the
// console program's CHM of the same method and resolution, cell for cell.
TEST(ChmTool, RealPlotEqualsConsoleChm)
{
    const fs::path path = test::shared_data_file("MixedConifer.laz");
    if (path.empty())
        GTEST_SKIP() << "shared sample data not found";
    test::ModalAnswerer answers;
    ChmFixture f;
    las::LasHeader header;
    ASSERT_TRUE(las::read_las_header_block(path, header, nullptr, nullptr));
    PointCloudLoadTransform transform;
    transform.shift_x = -std::floor((header.min_x + header.max_x) / 2);
    transform.shift_y = -std::floor((header.min_y + header.max_y) / 2);
    std::string error;
    ASSERT_TRUE(f.scene().load(path, header.point_count(), transform, error)) << error;
    f.scene().shiftX = transform.shift_x;
    f.scene().shiftY = transform.shift_y;
    f.scene().heightAboveGroundCloud = true;
    f.scene().set_vertical_domain_hag(true);

    answers.then([&](QWidget& w) {
        child<QCheckBox>(w, "ToolOutputSave")->setChecked(true);
        okOf(w)->click();
    });
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("CHM"), true, false));
    HeightGrid tool;
    std::string crs;
    ASSERT_TRUE(read_chm_geotiff(fs::path(f.defaultProduct().toStdString()), tool, crs, error)) << error;

    const fs::path cliOutput = f.project.path() / "console_chm.tif";
    const std::string input = path.string();
    const std::string output = cliOutput.string();
    const char* argv[] = {"chm", "--input", input.c_str(), "--output", output.c_str(), "--method", "p2r",
                          "--resolution", "1"};
    ASSERT_EQ(run_chm_cli(9, argv), 0);
    HeightGrid console;
    ASSERT_TRUE(read_chm_geotiff(cliOutput, console, crs, error)) << error;

    ASSERT_EQ(tool.cols, console.cols);
    ASSERT_EQ(tool.rows, console.rows);
    EXPECT_NEAR(tool.origin_x, console.origin_x, 1e-3);
    EXPECT_NEAR(tool.origin_y, console.origin_y, 1e-3);
    std::size_t differing = 0, valid = 0;
    for (std::size_t i = 0; i < tool.values.size(); ++i) {
        const bool a = tool.valid[i] != 0, b = console.valid[i] != 0;
        valid += a ? 1 : 0;
        if (a != b || (a && std::fabs(tool.values[i] - console.values[i]) > 1e-3f))
            ++differing;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(valid, tool.values.size() * 9 / 10);
}

} // namespace
} // namespace tarvik
