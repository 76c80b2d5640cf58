/*
 * Writes the files from which the processing report shows results that exist just in the scene.
 * After a node has run, its type selects the product: a point sample with a class census, a tree
 * table, a raster or a contour file, placed under the node's output folder or the project's
 * products folder. The text builders turn local coordinates into source coordinates through one
 * ReportCoordinates frame taken from the scene. When the whole run is over, the graph is saved
 * beside the report and a background job gets copies of what it needs.
 */
#include "flow_run/workflow_report_products.h"

#include <QDir>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "canopy/tree_attributes.h"
#include "pointcloud/las_export.h"
#include "pointcloud/las_header_cache.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "scene/scene_model.h"
#include "terrain/geotiff_writer.h"
#include "flow_run/processing_report_job.h"
#include "flow_run/workflow_tool_nodes.h"
#include "window/main_window.h"
#include "window/window_rules.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Six significant digits, as a report table reads best ("33.3333").
std::string sixDigits(double value)
{
    // std::to_chars ignores the locale, so the decimal separator is a point and cannot clash with
    // the commas of the CSV. The general format drops trailing zeros: 50.0 becomes "50" and 100/3
    // becomes "33.3333".
    std::array<char, 64> buffer{};
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 6);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string();
}

std::string sourceX(double local, const ReportCoordinates& f)
{
    // With a scale of 1 and a shift of -500000, a local 12.5 becomes 500012.5.
    return format_coordinate(tarvikSourceCoordinate(local, f.scale, f.shiftX), f.sourceScale);
}
std::string sourceY(double local, const ReportCoordinates& f)
{
    return format_coordinate(tarvikSourceCoordinate(local, f.scale, f.shiftY), f.sourceScale);
}

void logSaved(TarvikMainWindow& window, const fs::path& path)
{
    window.appendLog(QStringLiteral("TarvikFlow output saved: ") +
                     QDir::toNativeSeparators(QString::fromStdString(path.string())));
}

// Errors are dropped here because the callers write into the folder next; if it is missing, that
// write fails and is what gets logged.
void makeFolder(const fs::path& folder)
{
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

// The finer of the x and y factors sets the digits for both axes, so 0.001 and 0.01 give 0.001 and
// neither axis loses precision. Without a source, or when its header cannot be read, sourceScale
// stays 0, which stands for unknown.
ReportCoordinates sceneCoordinates(const QtSceneModel& scene)
{
    ReportCoordinates f;
    f.shiftX = scene.transform.shift_x;
    f.shiftY = scene.transform.shift_y;
    f.scale = scene.transform.scale;
    if (!scene.source_paths.empty()) {
        LasHeaderInfo info;
        std::string error;
        if (read_las_header_cached(scene.source_paths.front(), info, error))
            f.sourceScale = std::min(info.scale_x, info.scale_y);
    }
    return f;
}

// Writes a text product; false (and nothing under the name) when it failed.
bool writeText(const fs::path& path, const std::string& text)
{
    return write_file_atomically(path, text, nullptr);
}

// The name serves as layer name, subfolder and file name at once, giving for example
// Slope/final_Slope.tif. That matches tarvikWorkflowAnalysisRasterPath, so a change of the layout
// has to be made in both. Without a layer of that name holding values, nothing is written or
// logged.
void writeAnalysisRaster(TarvikMainWindow& window, const fs::path& root, const QString& name)
{
    const QtSceneModel& scene = *window.sceneModel;
    const auto layer = std::find_if(scene.rasters.begin(), scene.rasters.end(), [&name](const RasterLayerRecord& r) {
        return r.name == name && !r.gridValues.empty();
    });
    if (layer == scene.rasters.end())
        return;
    const fs::path folder = root / name.toStdString();
    makeFolder(folder);
    const fs::path path = folder / ("final_" + name.toStdString() + ".tif");
    const std::int32_t columns = layer->gridSize[0];
    const std::int32_t rows = layer->gridSize[1];
    // A layer 500 units wide with 250 columns gets cells of 2. The test on the column count keeps
    // an empty grid from dividing by zero.
    const float cell = columns < 1 ? 1.0f : static_cast<float>((layer->maxX - layer->minX) / columns);
    const std::string crs = tarvikWorkflowSourceCrs(window);
    std::string error;
    bool written = false;
    try {
        // The scene's shifts go in negated because source coordinates are local / scale - shift,
        // so -shift is the offset to add.
        written = tarvikWriteGeoTiff(path, columns, rows, static_cast<float>(layer->minX),
                                     static_cast<float>(layer->minY), cell, layer->gridValues, layer->gridValid,
                                     -scene.transform.shift_x, -scene.transform.shift_y, error, 0.0,
                                     scene.transform.scale, 1.0, {}, crs);
    } catch (const fs::filesystem_error& e) {
        // The reason ends up in the log line below; exceptions of other types pass on to the
        // caller.
        error = e.what();
    }
    if (written)
        logSaved(window, path);
    else
        window.appendLog(QStringLiteral("TarvikFlow ") + name + QStringLiteral(" output warning: ") +
                         QString::fromStdString(error));
}

void writeContourCopy(TarvikMainWindow& window, const fs::path& root)
{
    // A GeoPackage of a Contours node is the product already.
    const fs::path contours = root / "Contours";
    // With an error code, a missing folder simply gives false and the copy goes ahead.
    std::error_code ec;
    if (fs::is_directory(contours, ec)) {
        fs::directory_iterator it(contours, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // A separate code for the probes keeps a failed file test from ending the walk, which
            // stops on ec.
            std::error_code probe;
            if (fs::exists(it->path() / "Contours.gpkg", probe) || fs::exists(it->path() / "final_Contours.gpkg", probe))
                return;
        }
        // A walk that broke off cannot tell whether a GeoPackage exists, so the error goes to the
        // caller instead of a copy being written on a guess.
        if (ec)
            throw fs::filesystem_error("directory_iterator::operator++", contours, ec);
    }
    const QtSceneModel& scene = *window.sceneModel;
    const auto layer = std::find_if(scene.vectors.begin(), scene.vectors.end(), [](const VectorLayerRecord& l) {
        return l.name == QLatin1String("Contours") && !l.features.empty();
    });
    if (layer == scene.vectors.end())
        return;
    const fs::path folder = contours / "TarvikFlow";
    makeFolder(folder);
    const fs::path path = folder / "Contours.geojson";
    if (!writeText(path, tarvikContoursGeoJson(layer->features, sceneCoordinates(scene)))) {
        window.appendLog(QStringLiteral("TarvikFlow Contours output warning: the contour file could not be written."));
        return;
    }
    logSaved(window, path);
}

} // namespace

std::string tarvikClassCensusText(const std::vector<Point>& points)
{
    if (points.empty())
        return {};
    // The ordered map gives the ascending class order. Classes 2, 2 and 5 yield the rows
    // "2,2,66.6667" and "5,1,33.3333".
    std::map<int, std::uint64_t> counts;
    for (const Point& p : points)
        ++counts[p.classification];
    std::string text = "class,count,pct\n";
    const double total = static_cast<double>(points.size());
    for (const auto& [code, count] : counts)
        text += std::to_string(code) + "," + std::to_string(count) + "," +
                sixDigits(static_cast<double>(count) * 100.0 / total) + "\n";
    return text;
}

std::vector<std::size_t> tarvikReportSampleIndices(const std::vector<Point>& points)
{
    std::vector<std::size_t> kept;
    if (points.empty())
        return kept;
    float minimum = points[0].y, maximum = points[0].y;
    for (const Point& p : points) {
        minimum = std::min(minimum, p.y);
        maximum = std::max(maximum, p.y);
    }
    const float centre = (minimum + maximum) * 0.5f;
    // For y from 0 to 100 the band is 50 plus or minus 8, so points from 42 to 58 stay. For a
    // range of 5 the 8 % would be 0.4, and the floor of 1 applies instead.
    const float half = std::max((maximum - minimum) * 0.08f, 1.0f);
    for (std::size_t i = 0; i < points.size(); ++i)
        if (std::fabs(points[i].y - centre) <= half)
            kept.push_back(i);
    if (kept.size() < 20) {
        // Each slot is overwritten with its own index, so the few band members found before need
        // no clearing.
        kept.resize(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            kept[i] = i;
    }
    if (kept.size() > 60000) {
        // The + 1 keeps the result within the limit: 150000 indices give step 3 and 50000 kept,
        // while 60001 give step 2 and 30001.
        const std::size_t step = kept.size() / 60000 + 1;
        std::vector<std::size_t> thinned;
        thinned.reserve(kept.size() / step + 1);
        for (std::size_t i = 0; i < kept.size(); i += step)
            thinned.push_back(kept[i]);
        kept = std::move(thinned);
    }
    return kept;
}

// The frame applies to x and y alone; height, crown area and crown radius are written as the tree
// holds them.
std::string tarvikTreeListCsv(const std::vector<TarvikTreeAttribute>& trees, const ReportCoordinates& frame)
{
    std::string text = "tree_id,x,y,height,crown_area,crown_radius\n";
    for (const TarvikTreeAttribute& t : trees)
        text += std::to_string(t.tree_id) + "," + sourceX(t.x, frame) + "," + sourceY(t.y, frame) + "," +
                format_float(t.HMAX) + "," + format_float(t.CPA) + "," + format_float(t.CRAD) + "\n";
    return text;
}

std::string tarvikContoursGeoJson(const std::vector<QtVectorFeature>& lines, const ReportCoordinates& frame)
{
    std::string text = R"({"type":"FeatureCollection","features":[)";
    // A flag decides on the comma rather than the loop index, because lines with fewer than two
    // vertices are skipped and a skipped first line would otherwise leave a leading comma.
    bool first = true;
    for (const QtVectorFeature& line : lines) {
        if (line.vertices.size() < 2)
            continue;
        if (!first)
            text += ",";
        first = false;
        text += R"({"type":"Feature","properties":{},"geometry":{"type":"LineString","coordinates":[)";
        for (std::size_t i = 0; i < line.vertices.size(); ++i) {
            if (i > 0)
                text += ",";
            text += "[" + sourceX(line.vertices[i].x(), frame) + "," + sourceY(line.vertices[i].y(), frame) + "]";
        }
        // Closes the coordinates array, the geometry and the feature, in that order.
        text += "]}}";
    }
    text += "]}";
    return text;
}

// An empty cloud gives false without a log line; a failed write gives false with one.
bool tarvikWriteReportClassCensus(TarvikMainWindow& window, const fs::path& path, const std::vector<Point>& points)
{
    if (points.empty())
        return false;
    if (path.has_parent_path())
        makeFolder(path.parent_path());
    if (!writeText(path, tarvikClassCensusText(points))) {
        window.appendLog(QStringLiteral("Report census write failed for ") +
                         QString::fromStdString(path.filename().string()));
        return false;
    }
    return true;
}

bool tarvikWriteReportSample(TarvikMainWindow& window, const fs::path& path, const PointCloud& cloud,
                             bool heightsAboveGround)
{
    if (cloud.points.empty())
        return false;
    std::vector<Point> sample;
    for (std::size_t i : tarvikReportSampleIndices(cloud.points))
        sample.push_back(cloud.points[i]);
    const QtSceneModel& scene = *window.sceneModel;
    PointCloud header;
    // One path is passed even when the scene was read from several files, so the sample takes its
    // file header from the first source, or from the primary path when the list is empty.
    const std::vector<fs::path> source =
        scene.source_paths.empty() ? std::vector<fs::path>{scene.primary_path}
                                   : std::vector<fs::path>{scene.source_paths.front()};
    header.describe_sources(source, sample.size(), scene.has_header_extent ? scene.header_extent : scene.extent,
                            scene.transform);
    // Marks the copied z values as heights above ground, so that a reader does not take them for
    // elevations.
    if (heightsAboveGround)
        header.set_vertical_domain_hag(true);
    if (path.has_parent_path())
        makeFolder(path.parent_path());
    std::string error;
    if (!write_points_las(header, sample, path, error)) {
        window.appendLog(QStringLiteral("Report sample write failed for ") +
                         QString::fromStdString(path.filename().string()) + QStringLiteral(": ") +
                         QString::fromStdString(error));
        return false;
    }
    return true;
}

fs::path tarvikWorkflowAnalysisRasterPath(const fs::path& projectFolder, const WorkflowNode& node,
                                          const std::string& product)
{
    const fs::path root = node.output_directory.empty() ? projectFolder / "TarvikFlow" / "Products"
                                                        : fs::path(node.output_directory);
    return root / product / ("final_" + product + ".tif");
}

void tarvikWriteTerrainAnalysisProducts(TarvikMainWindow& window, const WorkflowNode& node)
{
    QtSceneModel& scene = *window.sceneModel;
    // A scene without points leaves nothing, the raster and contour products included.
    if (scene.points.empty())
        return;
    const fs::path root = node.output_directory.empty()
                              ? fs::path(QDir(window.projectFolder())
                                             .filePath(QStringLiteral("TarvikFlow/Products"))
                                             .toStdString())
                              : fs::path(node.output_directory);
    switch (node.type) {
    case WorkflowTaskType::NoiseRemoval:
    case WorkflowTaskType::Classification: {
        const bool noise = node.type == WorkflowTaskType::NoiseRemoval;
        const fs::path folder = root / (noise ? "Noise" : "Classification");
        makeFolder(folder);
        const fs::path sample = folder / (noise ? "sample_noise.laz" : "sample_classification.laz");
        // The scene is itself a PointCloud, so it serves as the cloud to sample.
        if (tarvikWriteReportSample(window, sample, scene, scene.vertical_domain_hag))
            logSaved(window, sample);
        const fs::path census = folder / "class_counts.csv";
        if (tarvikWriteReportClassCensus(window, census, scene.points))
            logSaved(window, census);
        break;
    }
    case WorkflowTaskType::TreeDetection: {
        // Without trees, an existing list in the folder is left as it is.
        if (scene.trees.empty())
            break;
        const fs::path folder = root / "Trees";
        makeFolder(folder);
        const fs::path path = folder / "final_individual_trees.csv";
        if (!writeText(path, tarvikTreeListCsv(scene.trees, sceneCoordinates(scene)))) {
            window.appendLog(QStringLiteral("TarvikFlow tree output warning: the tree list could not be written."));
            break;
        }
        logSaved(window, path);
        break;
    }
    case WorkflowTaskType::TreeMetrics: {
        if (scene.trees.empty())
            break;
        const fs::path folder = root / "TreeMetrics";
        makeFolder(folder);
        const fs::path path = folder / "tree_metrics.csv";
        std::string error;
        // The table writer gets the frame as separate numbers, with the shifts negated as for the
        // GeoTIFF.
        if (!write_tree_metrics_csv(path, scene.trees, -scene.transform.shift_x, -scene.transform.shift_y,
                                    scene.transform.scale, &error)) {
            window.appendLog(
                QStringLiteral("TarvikFlow tree metrics output warning: the metric table could not be written."));
            break;
        }
        logSaved(window, path);
        break;
    }
    case WorkflowTaskType::Slope:
        writeAnalysisRaster(window, root, QStringLiteral("Slope"));
        break;
    case WorkflowTaskType::Aspect:
        writeAnalysisRaster(window, root, QStringLiteral("Aspect"));
        break;
    case WorkflowTaskType::Hillshade:
        writeAnalysisRaster(window, root, QStringLiteral("Hillshade"));
        break;
    case WorkflowTaskType::Contours:
        writeContourCopy(window, root);
        break;
    default:
        break;
    }
}

void tarvikStartWorkflowReport(TarvikMainWindow& window, const WorkflowGraph& graph, double runSeconds)
{
    const QtSceneModel& scene = *window.sceneModel;
    ProcessingReportJob job;
    job.runFolder = fs::path(window.projectFolder().toStdString()) / "TarvikFlow";
    const fs::path reports = job.runFolder / "Reports";
    makeFolder(reports);
    job.htmlPath = reports / "tarvikflow_and_catalog_processing_report.html";
    std::string workflowError;
    // The graph is saved before the job starts, and the job is told the outcome. A failure costs
    // the workflow file, not the report.
    job.workflowFileSaved = graph.save(reports / "workflow.tfw", workflowError);
    if (!job.workflowFileSaved)
        window.appendLog(QStringLiteral("TarvikFlow report warning: the workflow file could not be written: ") +
                         QString::fromStdString(workflowError));
    // The job works from copies: the window goes on while it runs.
    job.sourceName = scene.primary_path.filename().string();
    job.reportTitle = window.projectName.isEmpty() ? std::string("Tarvik Project") : window.projectName.toStdString();
    job.crs = tarvikWorkflowSourceCrs(window);
    job.readStepProducts = true;
    job.workflowGraph = graph;
    job.sourcePaths = scene.source_paths;
    job.totalSeconds = runSeconds;
    tarvikStartProcessingReport(window, std::move(job));
}

} // namespace tarvik
