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
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "metrics/plot_polygons.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/product_crs.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "terrain/dtm_interpolation.h"
#include "tools/chm_tool.h"
#include "flow_run/clip_dialog.h"
#include "tools/cloud_metrics_tool.h"
#include "flow_run/dtm_analysis_tool.h"
#include "tools/dtm_tool.h"
#include "tools/geometry_voxel_run.h"
#include "tools/noise_removal_tool.h"
#include "tools/run_frame.h"
#include "tools/tool_dialog.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;

constexpr double kFoot = 0.3048;

QString qs(const fs::path& p) { return QString::fromStdString(p.string()); }

std::vector<std::uint8_t> wktOf(int epsg)
{
    std::vector<std::uint8_t> bytes = test::wkt_record_of_crs("EPSG:" + std::to_string(epsg));
    EXPECT_GT(bytes.size(), 1u) << epsg;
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
        tarvikRegisterCanopyToolBodies();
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
    // Runs `tool` from its dialog with its output saved, the spin box named
    // `spin` set to `value` first (when one is named); the path its product
    // is written to, empty (with a failure) when the run failed.
    fs::path runSaved(const QString& tool, const QString& spin = {}, double value = 0.0)
    {
        ModalAnswerer answer;
        answer.then([&](QWidget& dialog) {
            if (!spin.isEmpty())
                dialog.findChild<QDoubleSpinBox*>(spin)->setValue(value);
            dialog.findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"))->setChecked(true);
            ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
        });
        answer.pressButton(QMessageBox::Ok);
        if (!tarvikExecuteProcessingTool(window, tool, true, false)) {
            ADD_FAILURE() << tool.toStdString() << " failed: " << log.join(QLatin1Char('\n')).toStdString();
            return {};
        }
        return tarvikToolDefaultOutputPath(qs(dir.path()), tool).toStdString();
    }
    std::vector<int> classes() const
    {
        std::vector<int> out;
        for (const Point& p : window.sceneModel->points)
            out.push_back(p.classification);
        return out;
    }
    // The stand as heights above its terrain, in the file's units, declared
    // normalized as the desktop does after Height Normalization.
    void normalise()
    {
        const test::SyntheticCloud& cloud = stand();
        ASSERT_EQ(scene().points.size(), cloud.points.size());
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            const test::SyntheticPoint& s = cloud.points[i];
            scene().points[i].z = static_cast<float>((s.z - cloud.terrain_z(s.x, s.y)) / unit);
        }
        scene().set_vertical_domain_hag(true);
        scene().heightAboveGroundCloud = true;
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

    // The DTM tool at its default 0.5 m: 1.64-ft cells over the same ground,
    // on the same world lattice (the stand's coverage ends on a lattice edge
    // 1.3 million feet from world zero, where a single-precision cell in
    // feet put the edge 1.3 cm off and added a column and a row).
    ASSERT_TRUE(m.run(QStringLiteral("DTM")));
    ASSERT_TRUE(f.run(QStringLiteral("DTM")));
    const DTMGrid& dtmM = m.scene().dtm;
    const DTMGrid& dtmF = f.scene().dtm;
    ASSERT_TRUE(dtmM.usable());
    ASSERT_TRUE(dtmF.usable());
    EXPECT_FLOAT_EQ(dtmM.cell_size, 0.5f);
    EXPECT_NEAR(dtmF.cell_size * kFoot, 0.5, 1e-6);
    EXPECT_EQ(dtmF.cols, dtmM.cols);
    EXPECT_EQ(dtmF.rows, dtmM.rows);
    EXPECT_NEAR(dtmF.origin_x * kFoot, dtmM.origin_x, 1e-4);
    EXPECT_NEAR(dtmF.origin_y * kFoot, dtmM.origin_y, 1e-4);
    ASSERT_EQ(dtmF.values.size(), dtmM.values.size());
    std::size_t validCells = 0;
    for (std::size_t i = 0; i < dtmM.values.size(); ++i) {
        ASSERT_EQ(std::isfinite(dtmF.values[i]), std::isfinite(dtmM.values[i])) << "cell " << i;
        if (!std::isfinite(dtmM.values[i]))
            continue;
        ++validCells;
        ASSERT_NEAR(dtmF.values[i] * kFoot, dtmM.values[i], 1e-3) << "cell " << i;
    }
    EXPECT_GT(validCells, dtmM.values.size() / 2);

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
    // Edges read as feet would make about 35 times as many. A return the file
    // puts on a voxel edge is in the voxel above it in both files (the feet
    // coordinate arrives a float's rounding to either side of the edge).
    EXPECT_EQ(rows[1], rows[0]);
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
        w.normalise();
        const std::vector<std::string> lines = csvLines(w.runSaved(QStringLiteral("Cloud Metrics")));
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

std::vector<std::string> splitCsv(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        out.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

TEST(FeetCloudTools, GridMetricsCellAndStrataInMetres)
{
    // Grid Metrics at 5 m on the normalized stand: the same cells, and the
    // same returns in each height stratum (strata bounds are metres).
    std::array<std::vector<std::string>, 2> lines;
    int k = 0;
    for (const double unit : {1.0, kFoot}) {
        UnitWindow w(unit);
        w.normalise();
        lines[static_cast<std::size_t>(k++)] =
            csvLines(w.runSaved(QStringLiteral("Grid Metrics"), QStringLiteral("GridMetricsGridSize"), 5.0));
    }
    // 40 m square from 400100.3: nine columns and rows from 400100, less the
    // cells with fewer than the minimum of returns.
    ASSERT_GT(lines[0].size(), 1u + 60u);
    ASSERT_EQ(lines[1].size(), lines[0].size());
    ASSERT_EQ(lines[1][0], lines[0][0]);
    const std::vector<std::string> header = splitCsv(lines[0][0]);
    // Positions and heights stay in the file's units, variances in its
    // square units; counts, shares, densities per square metre, ratios and
    // the height bins' shares are the same.
    const auto factor = [](const std::string& name) {
        const auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
        if (name == "zvar" || name == "zvariance")
            return kFoot * kFoot;
        if (name == "center_x" || name == "center_y" || starts("zq") || starts("zMAD") ||
            (name.size() > 1 && name[0] == 'p' && name[1] >= '0' && name[1] <= '9'))
            return kFoot;
        for (const char* h : {"zmax", "zmean", "zmedian", "zmin", "zmode", "zsd", "zaad", "ziqr"})
            if (name == h)
                return kFoot;
        return 1.0;
    };
    std::size_t compared = 0;
    for (std::size_t r = 1; r < lines[0].size(); ++r) {
        const std::vector<std::string> m = splitCsv(lines[0][r]);
        const std::vector<std::string> f = splitCsv(lines[1][r]);
        ASSERT_EQ(m.size(), header.size());
        ASSERT_EQ(f.size(), header.size());
        for (std::size_t c = 0; c < header.size(); ++c) {
            if (m[c].empty() || f[c].empty()) {
                EXPECT_EQ(f[c], m[c]) << header[c] << " row " << r;
                continue;
            }
            const double mv = std::stod(m[c]);
            const double fv = std::stod(f[c]) * factor(header[c]);
            EXPECT_NEAR(fv, mv, 1e-6 * std::max(1.0, std::fabs(mv)) + (header[c].rfind("center", 0) == 0 ? 1e-6 : 0.0))
                << header[c] << " row " << r;
            ++compared;
        }
    }
    EXPECT_GT(compared, 60u * 100u);
}

// A GeoTIFF's size, geotransform and band as the user's GIS reads them.
struct Raster {
    int cols = 0;
    int rows = 0;
    std::array<double, 6> geo{};
    std::vector<double> values;
    double nodata = 0.0;
    bool hasNodata = false;
};

Raster readRaster(const fs::path& path)
{
    Raster r;
    GDALAllRegister();
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.string().c_str(), GA_ReadOnly));
    EXPECT_NE(ds, nullptr) << path;
    if (ds == nullptr)
        return r;
    r.cols = ds->GetRasterXSize();
    r.rows = ds->GetRasterYSize();
    ds->GetGeoTransform(r.geo.data());
    GDALRasterBand* band = ds->GetRasterBand(1);
    int has = 0;
    r.nodata = band->GetNoDataValue(&has);
    r.hasNodata = has != 0;
    r.values.resize(static_cast<std::size_t>(r.cols) * static_cast<std::size_t>(r.rows));
    EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, r.cols, r.rows, r.values.data(), r.cols, r.rows, GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
    return r;
}

TEST(FeetCloudTools, ChmResolutionInMetresGivesTheSameCellsAndHeightsInTheFilesUnit)
{
    // The CHM dialog at 0.5 m on the normalized stand: 1.64-ft cells on the
    // same world lattice, the same cells kept, heights in feet that convert
    // to the metre file's.
    std::array<Raster, 2> chm;
    int k = 0;
    for (const double unit : {1.0, kFoot}) {
        UnitWindow w(unit);
        w.normalise();
        const fs::path written = w.runSaved(QStringLiteral("CHM"), QStringLiteral("chmResolution"), 0.5);
        ASSERT_TRUE(fs::exists(written)) << written;
        chm[static_cast<std::size_t>(k++)] = readRaster(written);
    }
    const Raster& m = chm[0];
    const Raster& f = chm[1];
    ASSERT_GT(m.cols, 70);
    EXPECT_EQ(f.cols, m.cols);
    EXPECT_EQ(f.rows, m.rows);
    EXPECT_NEAR(m.geo[1], 0.5, 1e-9);
    EXPECT_NEAR(f.geo[1] * kFoot, 0.5, 1e-6);
    EXPECT_NEAR(f.geo[5] * kFoot, -0.5, 1e-6);
    // The west and north edges: the same world place, to a tenth of a millimetre.
    EXPECT_NEAR(f.geo[0] * kFoot, m.geo[0], 1e-4);
    EXPECT_NEAR(f.geo[3] * kFoot, m.geo[3], 1e-4);
    ASSERT_EQ(f.values.size(), m.values.size());
    const auto holds = [](const Raster& r, std::size_t i) {
        return std::isfinite(r.values[i]) && !(r.hasNodata && r.values[i] == r.nodata);
    };
    std::size_t kept = 0;
    double tallest = 0.0;
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        ASSERT_EQ(holds(f, i), holds(m, i)) << "cell " << i;
        if (!holds(m, i))
            continue;
        ++kept;
        tallest = std::max(tallest, m.values[i]);
        ASSERT_NEAR(f.values[i] * kFoot, m.values[i], 2e-3) << "cell " << i;
    }
    EXPECT_GT(kept, m.values.size() / 2);
    EXPECT_GT(tallest, 14.0);
}

// A point shapefile of plot centres (world metres, written in units of
// `unit` metres), with the stand's CRS of that unit when `crs`, else none.
void writePlotCentres(const fs::path& path, const std::vector<std::array<double, 2>>& centres, double unit, bool crs)
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    GDALDataset* ds = driver->Create(path.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReference srs;
    if (crs)
        ASSERT_EQ(srs.importFromEPSG(unit == 1.0 ? 2991 : 2992), OGRERR_NONE);
    OGRLayer* layer = ds->CreateLayer("plots", crs ? &srs : nullptr, wkbPoint, nullptr);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefn name("name", OFTString);
    ASSERT_EQ(layer->CreateField(&name), OGRERR_NONE);
    int id = 1;
    for (const auto& c : centres) {
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetField("name", ("plot" + std::to_string(id++)).c_str());
        OGRPoint point(c[0] / unit, c[1] / unit);
        feature->SetGeometry(&point);
        EXPECT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
        OGRFeature::DestroyFeature(feature);
    }
    GDALClose(ds);
}

TEST(FeetCloudTools, ClipPlotRadiusInMetresCutsTheSamePoints)
{
    // Circular plots of 5 m radius round three centres, clipped by a Clip
    // node from each file: the same returns, whether the plot file declares
    // the stand's CRS or none (its coordinates then read as the cloud's).
    const std::vector<std::array<double, 2>> centres = {
        {400110.3, 300110.3}, {400120.0, 300125.0}, {400131.7, 300112.4}};
    constexpr double kRadius = 5.0;
    const test::SyntheticCloud& cloud = stand();
    std::uint64_t inCircles = 0;
    for (const test::SyntheticPoint& p : cloud.points)
        for (const auto& c : centres)
            if (std::hypot(p.x - c[0], p.y - c[1]) <= kRadius) {
                ++inCircles;
                break;
            }
    for (const bool declared : {true, false}) {
        std::array<std::uint64_t, 2> clipped{};
        int k = 0;
        for (const double unit : {1.0, kFoot}) {
            UnitWindow w(unit);
            const fs::path plots = w.dir / "plots.shp";
            writePlotCentres(plots, centres, unit, declared);
            remember_point_plot_shape(plots, PointPlotShape{false, kRadius, ""});
            WorkflowGraph graph;
            const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
            const std::uint32_t clip = graph.add_node(WorkflowTaskType::Clip, 100, 0);
            ASSERT_TRUE(graph.connect(input, clip, "cloud"));
            WorkflowNode& node = *graph.find_node(clip);
            const fs::path out = w.dir / "clipped";
            node.output_directory = out.string();
            node.polygon_file = plots.string();
            node.tool_state_json = "{\"geometry\":1,\"separate\":false,\"display_outputs\":false}";
            ClipToolCall call;
            call.node = &node;
            call.graph = &graph;
            call.autoRun = true;
            ASSERT_TRUE(tarvikShowClipTool(w.window, call)) << w.log.join(QLatin1Char('\n')).toStdString();
            std::uint64_t points = 0;
            for (const fs::path& file : filesUnder(out)) {
                las::LasReader reader;
                ASSERT_TRUE(reader.open_reader(file)) << file;
                points += reader.point_count();
            }
            clipped[static_cast<std::size_t>(k++)] = points;
        }
        EXPECT_EQ(clipped[1], clipped[0]) << (declared ? "declared CRS" : "no CRS");
        // The plots are 72-gons inscribed in the circles: a few returns
        // between chord and arc are left out. A radius read as feet would
        // keep a tenth.
        EXPECT_LE(clipped[0], inCircles) << (declared ? "declared CRS" : "no CRS");
        EXPECT_GE(clipped[0] + 6, inCircles) << (declared ? "declared CRS" : "no CRS");
    }
    EXPECT_GT(inCircles, 500u);
}

} // namespace
} // namespace tarvik
