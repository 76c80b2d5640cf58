// The palette and contour groups of the UI regression run: colour ramps and
// the Tree ID colour mode with missing heights, cloud bounds that a point
// without a height must not spoil, and the workflow Contours step against the
// marching-squares tool, its GeoPackage, the output fingerprint and the node's
// workflow file.

#include "selfcheck/ui_regression_display_groups.h"

#include <QColor>
#include <QDir>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog_ui/catalog_mosaic_layer.h"
#include "selfcheck/ui_regression_run.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "runtime/log.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "terrain/geotiff_writer.h"
#include "window/main_window.h"
#include "terrain/contour_lines.h"
#include "terrain/contour_output.h"
#include "terrain/dtm_grid.h"
#include "workflow/contours_step.h"
#include "workflow/result_signatures.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

// Feeds small hand-made inputs to the display, contour and raster code and records whether the
// results match values worked out in advance. The palette and contour groups build their own
// points, grids and graphs and touch no window. The raster group works on the window's live scene:
// it sets the global shift and scale first, because the GeoTIFF round trips rely on them, and then
// adds mosaic layers whose checks count from the layers already there. Write errors are logged and
// turned into failed checks.
void tarvikUiRegressionPaletteGroup(UiRegressionRecord& record)
{
    const double nonFinite[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
    bool valid = true;
    // Palettes 0 to 30, both directions and three values give 186 calls; the first invalid colour
    // ends the search.
    for (int palette = 0; valid && palette <= 30; ++palette)
        for (bool invert : {false, true})
            for (double value : nonFinite)
                if (valid)
                    valid = tarvikRampColor(value, palette, invert).isValid();
    record.check(valid, QStringLiteral("all palettes safely handle missing/nonfinite heights without invalid array "
                                       "access"));

    Point unsegmented;
    // The missing height serves two purposes: it must not disturb the colour here, nor the bounds
    // further down.
    unsegmented.z = std::numeric_limits<float>::quiet_NaN();
    unsegmented.red = 12;
    unsegmented.green = 34;
    unsegmented.blue = 56;
    unsegmented.has_rgb = 1;
    unsegmented.tree_id = 0;
    // In the Tree ID display a point outside every tree is neutral grey, its
    // own colour or not, so that the trees stand out from the rest.
    record.check(tarvikColorByMode(unsegmented, 4, 0.0, 1.0, 14, false) == QColor(128, 128, 128, 255),
                 QStringLiteral("unsegmented RGB points use neutral Tree ID color"));
    // Only the RGB flag changes, so the same grey shows that the colour depends on the missing
    // tree and not on the stored 12, 34, 56.
    unsegmented.has_rgb = 0;
    record.check(tarvikColorByMode(unsegmented, 4, 0.0, 1.0, 14, false) == QColor(128, 128, 128, 255),
                 QStringLiteral("unsegmented non-RGB points use neutral Tree ID color"));

    Point height;
    height.x = 10.0f;
    height.y = 20.0f;
    height.z = 30.0f;
    PointCloud cloud;
    // The point without a height goes first on purpose. Bounds seeded from a NaN would stay NaN,
    // since every comparison with it is false. With one usable height, lowest and highest must
    // both be 30.
    cloud.assign_points({unsegmented, height}, {"fixture.las"}, PointCloudLoadTransform{});
    record.check(cloud.extent[2] == 30.0 && cloud.extent[5] == 30.0,
                 QStringLiteral("missing first-point height cannot poison collection bounds"));
    // With no usable height there is no right value to expect, so only finiteness is required.
    cloud.assign_points({unsegmented}, {"fixture.las"}, PointCloudLoadTransform{});
    record.check(std::isfinite(cloud.extent[2]) && std::isfinite(cloud.extent[5]),
                 QStringLiteral("all-missing heights retain finite scene bounds"));
}

void tarvikUiRegressionContoursGroup(UiRegressionRecord& record, const QString& folder)
{
    DTMGrid grid;
    grid.cols = 4;
    grid.rows = 4;
    grid.cell_size = 1.0f;
    grid.min_value = 0.0f;
    grid.max_value = 6.0f;
    // Each cell holds row plus column, a slope running from 0 in one corner to 6 in the opposite
    // one, in line with the minimum and maximum set above.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            grid.values.push_back(float(r + c));
    grid.valid.assign(16, 1);

    WorkflowNode node;
    node.type = WorkflowTaskType::Contours;
    node.resolution = 1.0; // contour interval
    node.threshold = 0.5;  // contour base
    node.method = 0;       // smoothing passes
    // The same interval and base go straight to the tool. Levels such as 0.5, 1.5 and 2.5 fall
    // midway between the whole-number cells, so no contour runs exactly through a cell value.
    // Without smoothing passes, both routes must give the same number of segments.
    const std::vector<ContourSegment> tool = extract_contour_segments(grid, 1.0f, 0.5f);
    const std::vector<ContourSegment> lines = run_contours_node(node, grid);
    record.check(!lines.empty() && lines.size() == tool.size(),
                 QStringLiteral("TarvikFlow Contours uses the standalone marching-squares tool"));

    // The grid was made by hand and has no source points, so the export gets an empty cloud.
    const PointCloud empty;
    const auto product = tarvikFsPath(QDir(folder).filePath(QStringLiteral("workflow_contours.gpkg")));
    // An output folder that cannot be written fails this assertion, not the run.
    bool exported = false;
    try {
        exported = write_contours_gpkg(product, lines, empty);
    } catch (const std::exception& error) {
        write_log_line("ERROR", std::string("UI regression contours export: ") + error.what());
    }
    record.check(exported, QStringLiteral("workflow Contours exports a GeoPackage"));

    // The fingerprint must be non-empty, come out the same on a second call, and be empty for a
    // path that does not exist.
    const std::string fingerprint = input_files_fingerprint({product});
    std::filesystem::path missing = product;
    // This appends to the file name itself, giving "workflow_contours.gpkg.missing", not a path
    // inside a folder.
    missing += ".missing";
    record.check(!fingerprint.empty() && input_files_fingerprint({product}) == fingerprint &&
                     input_files_fingerprint({missing}).empty(),
                 QStringLiteral("completed-run output check accepts intact files and rejects missing products"));

    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::Contours, 0.0f, 0.0f);
    const auto path = tarvikFsPath(QDir(folder).filePath(QStringLiteral("contours.tarvikflow")));
    std::string error;
    WorkflowGraph loaded;
    const bool saved = graph.save(path, error);
    const bool read = loaded.load(path, error);
    // The save result is required as well, because a file left by an earlier run could load by
    // itself.
    record.check(saved && read && !loaded.nodes.empty() && loaded.nodes.front().type == WorkflowTaskType::Contours,
                 QStringLiteral("Contours workflow node survives save and reload"));
}

} // namespace tarvik

namespace tarvik {
namespace {

template <typename Grid>
bool holds(const Grid& grid, const std::vector<float>& values, bool checkCell)
{
    // Exact equality is intended: a shift or scale applied twice, or left out on one side, would
    // move the origin away from 10, 20 or change the values.
    return grid.values == values && grid.origin_x == 10.0f && grid.origin_y == 20.0f &&
           (!checkCell || grid.cell_size == 2.0f);
}

} // namespace

void tarvikUiRegressionRasterGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder)
{
    QtSceneModel& scene = *window.sceneModel;
    scene.transform.enabled = true;
    scene.transform.shift_x = -487000.0;
    scene.transform.shift_y = -5189000.0;
    scene.transform.shift_z = -345.0;
    scene.transform.scale = 2.0;
    // The display frame the readers and writers of rasters go by.
    scene.worldOffsetValid = true;
    // The scene holds the shift and scale twice, in the transform and in these fields, and the two
    // sets must agree.
    scene.shiftX = scene.transform.shift_x;
    scene.shiftY = scene.transform.shift_y;
    scene.shiftZ = scene.transform.shift_z;
    scene.scale = scene.transform.scale;
    const std::vector<std::uint8_t> valid(4, 1);

    // Writes a 2 by 2 grid and adds it to the window as a layer, which fills the matching scene
    // grid. False means that either half failed.
    const auto roundTrip = [&](const char* file, const QString& kind, const std::vector<float>& values,
                               double offsetZ) {
        const QString path = QDir(folder).filePath(QString::fromLatin1(file));
        std::string error;
        bool written = false;
        try {
            // The offsets are the scene shifts with the sign reversed, 487000 against -487000, and
            // the scale is the same 2.0, so reading the file back should return the grid that went
            // in.
            written = tarvikWriteGeoTiff(tarvikFsPath(path), 2, 2, 10.0f, 20.0f, 2.0f, values, valid, 487000.0,
                                         5189000.0, error, offsetZ, 2.0, 2.0);
        } catch (const std::exception& failure) {
            // A thrown error lands in the same string as a reported one, so a single log line
            // below covers both.
            error = failure.what();
        }
        if (!written)
            write_log_line("ERROR", "UI regression raster round trip could not write " + path.toStdString() + ": " +
                                        error);
        return written && window.addGeoTiffLayer(path, kind);
    };
    // Terrain is an elevation, so it is written with the vertical offset 345, the reverse of the
    // scene's -345.
    const bool dtm = roundTrip("roundtrip_DTM.tif", QStringLiteral("DTM"), {-90.0f, -80.0f, -70.0f, -60.0f}, 345.0);
    record.check(dtm && holds(scene.dtm, {-90.0f, -80.0f, -70.0f, -60.0f}, true),
                 QStringLiteral("DTM source elevation/XY roundtrip applies shift and scale exactly once"));
    // Canopy heights are relative to the ground, so the vertical offset is 0 and only the scale
    // applies.
    const bool chm = roundTrip("roundtrip_CHM.tif", QStringLiteral("CHM"), {20.0f, 30.0f, 40.0f, 50.0f}, 0.0);
    record.check(chm && holds(scene.chm, {20.0f, 30.0f, 40.0f, 50.0f}, false),
                 QStringLiteral("CHM height roundtrip scales without elevation shift"));

    // A tile is 2 cells of size 2 wide, so the one starting at 10 ends at 14, where the next
    // begins. Together they span 10 to 18 in 4 columns and 2 rows.
    const auto mosaicTile = [](double x, std::vector<float> values) {
        MosaicGrid tile;
        tile.origin_x = x;
        tile.origin_y = 20.0;
        tile.cell_size = 2.0;
        tile.columns = 2;
        tile.rows = 2;
        tile.values = std::move(values);
        return tile;
    };
    const std::vector<MosaicGrid> tiles = {mosaicTile(10.0, {0.0f, 50.0f, 100.0f, 150.0f}),
                                           mosaicTile(14.0, {200.0f, 220.0f, 240.0f, 255.0f})};
    // The scene may already hold layers, so the checks compare with this count and not with zero.
    const std::size_t layersBefore = scene.rasters.size();
    const QString hillshade = QStringLiteral("Hillshade Mosaic");
    tarvikShowCatalogMosaicLayer(window, hillshade, tiles, false);
    record.check(scene.rasters.size() == layersBefore,
                 QStringLiteral("unchecked final display does not add a raster layer"));
    tarvikShowCatalogMosaicLayer(window, hillshade, tiles, true);
    {
        // The pointer lives only in this block, because the next display call may change the layer
        // list it points into.
        const RasterLayerRecord* layer = scene.rasters.size() > layersBefore ? &scene.rasters.back() : nullptr;
        record.check(layer && layer->name == hillshade && layer->gridSize[0] == 4 && layer->gridSize[1] == 2 &&
                         layer->minX == 10.0 && layer->maxX == 18.0 && layer->palette == 2 && layer->drape &&
                         !layer->terrain,
                     QStringLiteral("Hillshade tiles merge into an aligned grayscale analysis layer"));
    }
    // The same name is shown again, so the count must stay one above the starting value.
    tarvikShowCatalogMosaicLayer(window, hillshade, tiles, true);
    record.check(scene.rasters.size() == layersBefore + 1,
                 QStringLiteral("redisplaying a final mosaic replaces its existing layer"));
    // Each product has a new name, so its layer is expected at the end of the list.
    for (const char* product : {"Slope", "Aspect", "Curvature", "Terrain Ruggedness Index (TRI)"}) {
        const QString name = QString::fromLatin1(product) + QStringLiteral(" Mosaic");
        tarvikShowCatalogMosaicLayer(window, name, tiles, true);
        record.check(!scene.rasters.empty() && scene.rasters.back().name == name &&
                         scene.rasters.back().gridSize[0] == 4,
                     QString::fromLatin1(product) + QStringLiteral(" final mosaic display"));
    }

    // A new node shows its final product: the display is opted out of, per
    // node, on its page.
    const WorkflowNode node;
    record.check(node.show_final_product, QStringLiteral("new workflow nodes display their final product by default"));
}

} // namespace tarvik
