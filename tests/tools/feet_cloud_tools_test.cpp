// The desktop tools whose settings are lengths, run with their metre defaults
// on the same stand loaded twice: from a file in a metre CRS and from the same
// records in a CRS in international feet (every scale and offset divided by
// 0.3048). What the user gave in metres is applied as metres in both: the
// same points become noise, vegetation and ground, the same voxels are
// occupied and DTM cells laid (but for the edge of the feet lattices), and
// the metrics table names square metres in both.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_writer.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "terrain/dtm_interpolation.h"
#include "tools/cloud_metrics_tool.h"
#include "tools/dtm_analysis_tool.h"
#include "tools/dtm_tool.h"
#include "tools/geometry_voxel_run.h"
#include "tools/noise_removal_tool.h"
#include "tools/run_frame.h"
#include "tools/tool_dialog.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;

constexpr double kFoot = 0.3048;

QString qs(const fs::path& p) { return QString::fromStdString(p.string()); }

std::vector<std::uint8_t> wktOf(int epsg)
{
    OGRSpatialReference srs;
    EXPECT_EQ(srs.importFromEPSG(epsg), OGRERR_NONE);
    char* text = nullptr;
    srs.exportToWkt(&text);
    std::vector<std::uint8_t> bytes(text, text + std::strlen(text) + 1);
    CPLFree(text);
    return bytes;
}

// The same integers in both files: only the scales and offsets differ. NAD83
// / Oregon LCC in metres (EPSG:2991), NAD83 / Oregon GIC Lambert in
// international feet (EPSG:2992).
void writeStand(const fs::path& path, const test::SyntheticCloud& cloud, double unit)
{
    las::LasHeader header;
    header.version_minor = 2;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.001 / unit;
    header.offset_x = 400000.0 / unit;
    header.offset_y = 300000.0 / unit;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header));
    ASSERT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "", wktOf(unit == 1.0 ? 2991 : 2992)));
    ASSERT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    for (const test::SyntheticPoint& s : cloud.points) {
        las::LasPoint p;
        p.x = static_cast<std::int32_t>(std::llround((s.x - 400000.0) / 0.001));
        p.y = static_cast<std::int32_t>(std::llround((s.y - 300000.0) / 0.001));
        p.z = static_cast<std::int32_t>(std::llround(s.z / 0.001));
        p.classification = s.classification == test::kClassBuilding ? 6 : s.classification;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        writer.set_point(p);
        ASSERT_TRUE(writer.write_point());
        ASSERT_TRUE(writer.update_inventory());
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

const test::SyntheticCloud& stand()
{
    static const test::SyntheticCloud cloud = [] {
        test::SyntheticCloudOptions o;
        o.origin_x = 400100.3;
        o.origin_y = 300100.3;
        o.width = 40.0;
        o.depth = 40.0;
        o.density = 5.0;
        o.tree_count = 5;
        o.min_tree_height = 14.0;
        o.max_tree_height = 22.0;
        o.noise_points = 12;
        o.crown_echoes = true;
        return test::make_synthetic_cloud(o);
    }();
    return cloud;
}

// One window with the stand loaded from its file in `unit` metres per unit,
// in a frame centred on the stand as the desktop's open command lays it.
struct UnitWindow {
    double unit;
    test::TempDir dir;
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    fs::path source;

    explicit UnitWindow(double metresPerUnit) : unit(metresPerUnit)
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = qs(dir.path());
        tarvikRegisterPointCleaningToolBodies();
        tarvikRegisterAnalysisToolBodies();
        tarvikRegisterTerrainToolBodies();
        tarvikInstallGeometryVoxelTools();
        source = dir / "stand.las";
        writeStand(source, stand(), unit);
        PointCloudLoadTransform transform;
        transform.shift_x = -400120.0 / unit;
        transform.shift_y = -300120.0 / unit;
        transform.shift_z = 0.0;
        std::string error;
        EXPECT_TRUE(scene().load(source, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
        scene().shiftX = transform.shift_x;
        scene().shiftY = transform.shift_y;
        scene().shiftZ = 0.0;
        scene().scale = 1.0;
        scene().source_paths = {source};
    }
    ~UnitWindow()
    {
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    bool run(const QString& tool) { return tarvikExecuteProcessingTool(window, tool, false, false); }
    std::vector<int> classes() const
    {
        std::vector<int> out;
        for (const Point& p : window.sceneModel->points)
            out.push_back(p.classification);
        return out;
    }
    // A DTM from the stand's ground class at 1 m, laid in the file's units.
    void groundDtm()
    {
        std::vector<std::uint8_t> ground(scene().points.size(), 0);
        for (std::size_t i = 0; i < ground.size(); ++i)
            ground[i] = scene().points[i].classification == 2 ? 1 : 0;
        DTMParams params;
        params.resolution = static_cast<float>(1.0 / unit);
        scene().dtm = build_dtm(scene().points, ground, params, {});
    }
};

std::vector<std::string> csvLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::vector<fs::path> filesUnder(const fs::path& root)
{
    std::vector<fs::path> out;
    if (fs::exists(root))
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file())
                out.push_back(e.path());
    return out;
}

TEST(FeetCloudTools, NoiseClassificationVoxelsAndDtmTakeMetres)
{
    UnitWindow m(1.0);
    UnitWindow f(kFoot);
    ASSERT_EQ(m.scene().points.size(), f.scene().points.size());
    ASSERT_GT(m.scene().points.size(), 5000u);

    // Noise Removal with its defaults (fewer than 2 neighbours within 1 m):
    // the same points are noise. With the radius taken as 1 ft, most of the
    // stand (5 points a square metre) would have none.
    ASSERT_TRUE(m.run(QStringLiteral("Noise Removal")));
    ASSERT_TRUE(f.run(QStringLiteral("Noise Removal")));
    const std::vector<int> noiseM = m.classes();
    EXPECT_EQ(noiseM, f.classes());
    const auto noise = static_cast<std::size_t>(std::count(noiseM.begin(), noiseM.end(), 7));
    EXPECT_GT(noise, 0u);
    EXPECT_LT(noise, noiseM.size() / 20);

    // The DTM tool at its default 0.5 m: 1.64-ft cells over the same ground.
    // The feet grid may take one more column or row at its edge (81 and 82
    // here): its lattice is laid with a single-precision cell in feet.
    ASSERT_TRUE(m.run(QStringLiteral("DTM")));
    ASSERT_TRUE(f.run(QStringLiteral("DTM")));
    ASSERT_TRUE(m.scene().dtm.usable());
    ASSERT_TRUE(f.scene().dtm.usable());
    EXPECT_FLOAT_EQ(m.scene().dtm.cell_size, 0.5f);
    EXPECT_NEAR(f.scene().dtm.cell_size * kFoot, 0.5, 1e-6);
    EXPECT_NEAR(f.scene().dtm.cols, m.scene().dtm.cols, 1);
    EXPECT_NEAR(f.scene().dtm.rows, m.scene().dtm.rows, 1);

    // Geometry classification (cells, heights and roof areas in metres): the
    // same classes point for point, over the same ground.
    for (UnitWindow* w : {&m, &f}) {
        w->groundDtm();
        WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Geometry Classification"));
        node.output_directory = (w->dir / "classified").string();
        ASSERT_TRUE(tarvikRunGeometryVoxelTool(w->window, node, false, {}));
    }
    const std::vector<int> classesM = m.classes();
    EXPECT_EQ(classesM, f.classes());
    EXPECT_GT(std::count(classesM.begin(), classesM.end(), 5), 500);

    // Voxel Metrics with its metre edges: the same occupied voxels.
    std::array<std::size_t, 2> rows{};
    int k = 0;
    for (UnitWindow* w : {&m, &f}) {
        ASSERT_TRUE(w->run(QStringLiteral("Voxel Metrics")));
        const std::vector<fs::path> written = filesUnder(w->dir / "Products" / "Voxel Metrics");
        ASSERT_EQ(written.size(), 1u);
        rows[static_cast<std::size_t>(k++)] = csvLines(written[0]).size();
    }
    // Edges read as feet would make about 35 times as many; voxels on the
    // stand's edge may differ (958 and 960 here), as the DTM's cells do.
    EXPECT_NEAR(static_cast<double>(rows[1]), static_cast<double>(rows[0]), 0.01 * static_cast<double>(rows[0]));
    EXPECT_GT(rows[0], 200u);
}

TEST(FeetCloudTools, CloudMetricsGiveSquareMetresAndMetreHeights)
{
    // The stand as heights above its terrain, in each file's units: the
    // metrics' 2 m height floor, their area and density are metres.
    std::array<std::vector<std::string>, 2> header, row;
    int k = 0;
    for (const double unit : {1.0, kFoot}) {
        UnitWindow w(unit);
        const test::SyntheticCloud& cloud = stand();
        ASSERT_EQ(w.scene().points.size(), cloud.points.size());
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            const test::SyntheticPoint& s = cloud.points[i];
            w.scene().points[i].z = static_cast<float>((s.z - cloud.terrain_z(s.x, s.y)) / unit);
        }
        w.scene().set_vertical_domain_hag(true);
        w.scene().heightAboveGroundCloud = true;
        ModalAnswerer answer;
        answer.then([](QWidget& dialog) {
            dialog.findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"))->setChecked(true);
            ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
        });
        answer.pressButton(QMessageBox::Ok);
        ASSERT_TRUE(tarvikExecuteProcessingTool(w.window, QStringLiteral("Cloud Metrics"), true, false));
        const std::vector<std::string> lines = csvLines(
            tarvikToolDefaultOutputPath(qs(w.dir.path()), QStringLiteral("Cloud Metrics")).toStdString());
        ASSERT_EQ(lines.size(), 2u);
        const auto split = [](const std::string& line) {
            std::vector<std::string> out;
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = line.find(',', start);
                out.push_back(line.substr(start, comma - start));
                if (comma == std::string::npos)
                    return out;
                start = comma + 1;
            }
        };
        header[static_cast<std::size_t>(k)] = split(lines[0]);
        row[static_cast<std::size_t>(k)] = split(lines[1]);
        ++k;
    }
    ASSERT_EQ(header[0], header[1]);
    const auto value = [&](int unit, const std::string& name) {
        const std::vector<std::string>& h = header[static_cast<std::size_t>(unit)];
        const auto at = std::find(h.begin(), h.end(), name);
        EXPECT_NE(at, h.end()) << name;
        return at == h.end() ? std::nan("") : std::stod(row[static_cast<std::size_t>(unit)][at - h.begin()]);
    };
    // The stand's 40 m x 40 m hull in square metres in both, the same density.
    EXPECT_NEAR(value(0, "polygon_area"), 1600.0, 20.0);
    EXPECT_NEAR(value(1, "polygon_area"), value(0, "polygon_area"), 1e-4 * value(0, "polygon_area"));
    EXPECT_NEAR(value(1, "point_density"), value(0, "point_density"), 1e-4 * value(0, "point_density"));
    // Heights stay in the file's units; above the same 2 m floor the same
    // returns are counted and the tallest is the same tree.
    EXPECT_NEAR(value(1, "zmax") * kFoot, value(0, "zmax"), 2e-3);
    EXPECT_NEAR(value(1, "zmean") * kFoot, value(0, "zmean"), 2e-3);
    EXPECT_GT(value(0, "zmax"), 14.0);
}

} // namespace
} // namespace tarvik
