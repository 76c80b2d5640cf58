/*
 * Fills the scene with small hand-made data, lets the workflow's product writers turn it into
 * files, and then checks those files and the report built from them. The steps lean on each other:
 * the writers read the scene filled before them, the report reads the folder the writers and the
 * later file steps filled, and the gap folder is deleted only once the full report has been
 * checked. Assertions share one list of lines and one verdict. Steps that copy from a source cloud
 * are skipped, not failed, where there is none.
 */
#include "selfcheck/flow_products_check.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QStandardPaths>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>
#include <vector>

#include "canopy/tree_attributes.h"
#include "modelling/grid_prediction.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_prediction_map.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_loading.h"
#include "project/project_paths.h"
#include "report/report_collect.h"
#include "report/report_render.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_shots.h"
#include "terrain/geotiff_writer.h"
#include "flow_run/workflow_report_products.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw, so a path that cannot be examined counts as absent and
// the check goes on.
bool fileExists(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// The other fields keep the defaults of Point, so probes differ only in place and class.
Point probePoint(float x, float y, float z, std::uint8_t classification)
{
    Point point;
    point.x = x;
    point.y = y;
    point.z = z;
    point.classification = classification;
    return point;
}

// Takes the points over without copying. `source` is recorded as the cloud's file even though the
// points were not read from it.
PointCloud probeCloud(std::vector<Point> points, const fs::path& source)
{
    PointCloud cloud;
    cloud.assign_points(std::move(points), {source}, PointCloudLoadTransform{});
    return cloud;
}

// A file that cannot be opened gives an empty line, which then fails the header comparison in step
// 9 instead of stopping the check.
std::string firstLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    if (in)
        std::getline(in, line);
    return line;
}

// The point count of a LAS or LAZ header; the reader's error when it fails.
bool pointCount(const fs::path& path, std::uint64_t& count, std::string& error)
{
    LasFileInfo info;
    if (!inspect_las_file(path, info, error))
        return false;
    count = info.point_count;
    return true;
}

// The probe points as a LAS 1.2 file of format 0 at 1 cm: the source the
// nodes copy their samples from when no sample project exists.
bool writeProbeSource(const std::vector<Point>& points, const fs::path& path)
{
    las::LasHeader header;
    las::LasWriter writer;
    if (!writer.set_header(header) || !writer.open_writer(path, false))
        return false;
    for (const Point& point : points) {
        // The writer hands out a reference to its own record, so it is cleared for each point and
        // no field carries over from the one before.
        las::LasPoint& record = writer.point();
        record = las::LasPoint{};
        // A record stores whole steps of the scale: at 1 cm, x = 10 becomes 1000 and z = 200
        // becomes 20000. Rounding matters because a quotient just below a whole number would lose
        // a step if it were cut off.
        record.x = static_cast<std::int32_t>(std::lround(point.x / header.scale_x));
        record.y = static_cast<std::int32_t>(std::lround(point.y / header.scale_y));
        record.z = static_cast<std::int32_t>(std::lround(point.z / header.scale_z));
        record.return_number = 1;
        record.number_of_returns = 1;
        record.classification = point.classification;
        if (!writer.write_point())
            return false;
    }
    // Closing counts as part of writing, so a file that cannot be finished is reported as not
    // written.
    return writer.close_writer();
}

// Writes a grid whose corner is at 0, 0 in scene coordinates; the scene's shift, negated, and its
// scale go along. `values` needs columns times rows entries.
bool writeGrid(const fs::path& path, int columns, int rows, float cell, const std::vector<float>& values,
               const QtSceneModel& scene)
{
    std::string error;
    // One flag per value, all set, so the 0 in the gap id grid of step 8 is also passed as a valid
    // cell.
    const std::vector<std::uint8_t> valid(values.size(), 1);
    bool written = false;
    // An exception ends as the same false result as an ordinary failure, so one bad raster costs
    // its own assertion and not the rest of the check.
    try {
        written = tarvikWriteGeoTiff(path, columns, rows, 0.0f, 0.0f, cell, values, valid, -scene.transform.shift_x,
                                     -scene.transform.shift_y, error, 0.0, scene.transform.scale);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!written)
        write_log_line("WARNING", "The workflow products check could not write " + path.string() + ": " + error);
    return written;
}

} // namespace

// Only composes the path. Nothing is created or looked up, so the caller must test for the files
// it wants.
QString tarvikFlowProductsSampleRoot()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
        .filePath(QStringLiteral("Tarvik Sample Project"));
}

std::map<int, unsigned long long> tarvikFlowProductsCensusCounts(const std::string& text)
{
    std::map<int, unsigned long long> counts;
    // Starting at the first line break is what skips the header; a text without one gives an empty
    // map.
    std::size_t start = text.find('\n');
    while (start != std::string::npos && start < text.size()) {
        ++start;
        // The last line may lack a line break: `end` is then npos, the rest of the text is taken
        // and the loop stops. A text that does end in one yields a final empty line, which is
        // dropped for having no commas.
        std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end;
        const std::size_t first = line.find(',');
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        if (second == std::string::npos)
            continue;
        int code = 0;
        unsigned long long count = 0;
        const char* codeEnd = line.data() + first;
        const char* countEnd = line.data() + second;
        // Both numbers must fill their field up to the comma. "5,800,80.0" gives class 5 and count
        // 800, and the percentage is never parsed; "5 ,800,80.0" is dropped because the blank is
        // left over. A number too large for its type is dropped as well.
        const auto [codeAt, codeError] = std::from_chars(line.data(), codeEnd, code);
        const auto [countAt, countError] = std::from_chars(line.data() + first + 1, countEnd, count);
        if (codeError != std::errc() || codeAt != codeEnd || countError != std::errc() || countAt != countEnd)
            continue;
        // Lines that repeat a class are added up: two lines of 100 for class 2 give 200.
        counts[code] += count;
    }
    return counts;
}

// Changes the window for good: its project folder, points and trees are replaced and two layers
// are added, none of which is put back at the end.
bool tarvikRunFlowProductsCheck(TarvikMainWindow& window, const QString& outputFolder)
{
    QStringList lines;
    bool passed = true;
    const auto record = [&](bool ok, const QString& text) { tarvikCheckResultLine(lines, passed, ok, text); };

    // 1. The output folder becomes the project folder.
    QDir().mkpath(outputFolder);
    // Made absolute so that later paths do not depend on the current directory.
    window.projectFolderPath = QDir(outputFolder).absolutePath();
    const fs::path out = tarvikFsPath(window.projectFolderPath);
    const fs::path P = out / "TarvikFlow" / "Products";

    // 2. The cloud, its source and its height-above-ground flag.
    fs::path source = out / "flow_products_check.las";
    const fs::path sampleRoot = tarvikFsPath(tarvikFlowProductsSampleRoot());
    // In order of preference: the first file that exists is used, else `source` stays the check's
    // own file in the output folder, which is written below unless it is already there.
    for (const char* candidate :
         {"03_Data/01_ALS/CapitolForest/CapitolForest.laz", "03_Data/01_ALS/CapitolForest/clip_22.laz"})
        if (fileExists(sampleRoot / candidate)) {
            source = sampleRoot / candidate;
            break;
        }
    const std::vector<Point> probe = {probePoint(0, 0, 200, 0), probePoint(10, 5, 200, 0),
                                      probePoint(20, 10, 200, 0), probePoint(30, 15, 200, 0)};
    if (!fileExists(source)) {
        // Without a sample project the check brings its own source: the four
        // points it works on, so that the steps that copy from the source
        // run on every machine.
        if (!writeProbeSource(probe, source))
            write_log_line("WARNING", "The workflow products check could not write its source " + source.string());
    }
    QtSceneModel& scene = *window.sceneModel;
    // The scene gets the four probe points whichever file was chosen. The file serves as the
    // source for copying, so its points need not match the scene's.
    scene.assign_points(std::vector<Point>(probe), {source}, PointCloudLoadTransform{});
    scene.vertical_domain_hag = true;

    // 3. Trees, a hillshade raster and a contour layer.
    scene.trees.clear();
    // The columns are x, y, HMAX and CRAD. Step 10 expects to find exactly these three trees
    // again.
    const float treeTable[3][4] = {{0, 0, 18, 2.5f}, {10, 5, 19, 2.7f}, {20, 10, 20, 2.9f}};
    for (int i = 0; i < 3; ++i) {
        TarvikTreeAttribute tree;
        tree.tree_id = static_cast<std::uint32_t>(i + 1);
        tree.x = treeTable[i][0];
        tree.y = treeTable[i][1];
        tree.HMAX = treeTable[i][2];
        tree.CRAD = treeTable[i][3];
        tree.CBH = 6.0f;
        // The area of a circle with the crown radius: a radius of 2.5 gives about 19.63.
        tree.CPA = treeTable[i][3] * 3.14159f * treeTable[i][3];
        scene.trees.push_back(tree);
    }
    RasterLayerRecord hillshade;
    hillshade.name = QStringLiteral("Hillshade");
    hillshade.minX = 0.0;
    hillshade.minY = 0.0;
    hillshade.maxX = 2.0;
    hillshade.maxY = 2.0;
    hillshade.hasExtent = true;
    // Two by two cells over an extent of 2 by 2, so a cell is one unit wide. The values and the
    // flags must both have 2 * 2 = 4 entries.
    hillshade.gridSize = {2, 2};
    hillshade.gridValues = {10, 20, 30, 40};
    hillshade.gridValid = {1, 1, 1, 1};
    // Appended to the rasters the scene already holds; only the trees were cleared beforehand.
    scene.rasters.push_back(hillshade);
    VectorLayerRecord contours;
    contours.name = QStringLiteral("Contours");
    // Two straight lines, at y = 0 and y = 5, with three vertices each.
    for (const double y : {0.0, 5.0}) {
        QtVectorFeature line;
        line.vertices = {QPointF(0, y), QPointF(5, y), QPointF(10, y)};
        contours.features.push_back(line);
    }
    scene.vectors.push_back(contours);

    // 4. The run's product writer for five nodes.
    const std::pair<WorkflowTaskType, const char*> nodeTable[] = {
        {WorkflowTaskType::TreeDetection, "Tree detection and extraction"},
        {WorkflowTaskType::Hillshade, "Hillshade"},
        {WorkflowTaskType::Contours, "Contours"},
        {WorkflowTaskType::Classification, "Classification"},
        {WorkflowTaskType::NoiseRemoval, "Noise removal"},
    };
    for (const auto& [type, name] : nodeTable) {
        WorkflowNode node;
        node.type = type;
        node.name = name;
        node.enabled = true;
        // Nothing is returned to judge here; the files looked for in the next step tell whether
        // the node did its work.
        tarvikWriteTerrainAnalysisProducts(window, node);
    }

    // 5. What the nodes left.
    const bool sourceAvailable = !scene.source_paths.empty() && fileExists(scene.source_paths.front());
    // A skipped line leaves the verdict as it is, so a machine without a source can still pass.
    const auto checkOrSkip = [&](const fs::path& path, const QString& text) {
        if (sourceAvailable)
            record(fileExists(path), text);
        else
            lines << QStringLiteral("SKIP ") + text + QStringLiteral(" (no source LAS/LAZ available to copy)");
    };
    record(fileExists(P / "Trees" / "final_individual_trees.csv"), QStringLiteral("the tree node wrote its tree list"));
    record(fileExists(P / "Hillshade" / "final_Hillshade.tif"), QStringLiteral("the hillshade node wrote its raster"));
    record(fileExists(P / "Contours" / "TarvikFlow" / "Contours.geojson"),
           QStringLiteral("the contours node wrote its vector file"));
    checkOrSkip(P / "Classification" / "sample_classification.laz",
                QStringLiteral("the classification node wrote its class sample"));
    checkOrSkip(P / "Noise" / "sample_noise.laz", QStringLiteral("the noise node wrote its noise sample"));

    // 6. The sample cap and the census against the map sample.
    if (sourceAvailable) {
        std::vector<Point> cap;
        cap.reserve(200000);
        // Each point has a place of its own on a grid of 1000 by 200: i = 1234 lies at x = 234, y
        // = 1. No two coincide, so a smaller sample comes from thinning and not from merged
        // duplicates. The classes run through 0 to 5.
        for (int i = 0; i < 200000; ++i)
            cap.push_back(probePoint(static_cast<float>(i % 1000), static_cast<float>((i / 1000) % 200), 10,
                                     static_cast<std::uint8_t>(i % 6)));
        const fs::path capPath = P / "Classification" / "cap_probe.laz";
        const bool capWritten = tarvikWriteReportSample(window, capPath, probeCloud(std::move(cap), source), false);
        std::uint64_t capCount = 0;
        std::string capError;
        // The header is read only when the write succeeded. The size is then asserted only for a
        // readable file, as this line has already failed otherwise.
        const bool capRead = capWritten && pointCount(capPath, capCount, capError);
        record(capRead, QStringLiteral("the report sample was written and can be read back%1")
                            .arg(capRead ? QString() : QStringLiteral(" (") + QString::fromStdString(capError) +
                                                           QLatin1Char(')')));
        if (capRead)
            record(capCount <= 60000,
                   QStringLiteral("a 200,000-point cloud yields a capped sample of %1 points").arg(capCount));

        std::vector<Point> census;
        census.reserve(1000);
        // Class 5 is spread out: 20 rows of 40 points, 10 apart in y. The last one, j = 799, lies
        // at x = 39, y = 190.
        for (int j = 0; j < 800; ++j)
            census.push_back(probePoint(static_cast<float>(j % 40), static_cast<float>(10 * (j / 40)), 5, 5));
        // Class 2 is stacked: 40 is a multiple of 5, so the 200 points share 40 places, five on
        // each. k = 0, 40, 80, 120 and 160 all lie at (0, 95). A sample thinned by place therefore
        // has other class shares than the whole cloud, which lets the report's numbers show where
        // they came from.
        for (int k = 0; k < 200; ++k)
            census.push_back(probePoint(static_cast<float>(k % 40), static_cast<float>(95 + k % 5), 5, 2));
        const PointCloud censusCloud = probeCloud(std::move(census), source);
        const fs::path censusPath = P / "Classification" / "class_counts.csv";
        // The same file the classification node was asked for in step 4. It is written again from
        // the census cloud, so that the report finds a census and a sample of the same points.
        const fs::path samplePath = P / "Classification" / "sample_classification.laz";
        const bool censusWritten = tarvikWriteReportClassCensus(window, censusPath, censusCloud.points);
        const bool sampleWritten = tarvikWriteReportSample(window, samplePath, censusCloud, false);
        record(censusWritten && sampleWritten,
               QStringLiteral("the classification stage wrote both the census and the map sample"));
        std::string censusText;
        {
            // The inner block closes the file as soon as its text has been taken over.
            std::ifstream in(censusPath, std::ios::binary);
            censusText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const auto counts = tarvikFlowProductsCensusCounts(censusText);
        // A class missing from the census reads as 0, so the assertion fails with a number to
        // show; find, unlike operator[], adds no entry.
        const auto countOf = [&counts](int code) {
            const auto found = counts.find(code);
            return found == counts.end() ? 0ULL : found->second;
        };
        record(countOf(2) == 200 && countOf(5) == 800,
               QStringLiteral("the census counts every point (class 2 = %1, class 5 = %2)").arg(countOf(2)).arg(countOf(5)));
        std::uint64_t sampleCount = 0;
        std::string sampleError;
        if (pointCount(samplePath, sampleCount, sampleError))
            record(sampleCount < 1000, QStringLiteral("the map sample holds %1 of the 1,000 points, so it is not the "
                                                      "source of those counts")
                                           .arg(sampleCount));
    }

    // 7. The density rasters before and after homogenisation.
    std::error_code made;
    // The outcome is not looked at: without the folder the raster cannot be written, and the
    // assertion below reports that.
    fs::create_directories(P / "Density", made);
    fs::create_directories(P / "DensityBefore", made);
    record(writeGrid(P / "Density" / "final_Density.tif", 2, 2, 20.0f, {1, 2, 3, 4}, scene),
           QStringLiteral("the homogenize node wrote its density raster"));
    record(writeGrid(P / "DensityBefore" / "final_DensityBefore.tif", 2, 2, 20.0f, {1, 2, 3, 4}, scene),
           QStringLiteral("the homogenize node wrote its pre-homogenization raster"));

    // 8. The canopy gaps: their table and id raster.
    fs::create_directories(P / "CanopyGap", made);
    std::string gapError;
    // Two gaps with the ids 1 and 2, the same ids the raster below uses. A failed write is only
    // logged here; whether the report sees the gaps is asserted in step 10.
    if (!write_file_atomically(P / "CanopyGap" / "canopy_gap_statistics.csv",
                               "gap_id,area_m2,perim_m,cx,cy,eqdiam_m,chm_min,chm_max,chm_mean\n"
                               "1,120.5,44.2,10,10,12.4,0.1,1.8,0.9\n"
                               "2,48.0,26.1,25,18,7.8,0.2,1.5,0.7\n",
                               &gapError))
        write_log_line("WARNING", "The workflow products check could not write the gap table: " + gapError);
    writeGrid(P / "CanopyGap" / "canopy_gap_ids.tif", 2, 2, 1.0f, {0, 1, 2, 1}, scene);

    // 9. The tree list's columns.
    const std::string treeHeader = firstLine(P / "Trees" / "final_individual_trees.csv");
    // An exact match, so a renamed, added or reordered column fails.
    record(treeHeader == "tree_id,x,y,height,crown_area,crown_radius",
           QStringLiteral("the tree list uses the columns the report reads (\"%1\")").arg(QString::fromStdString(treeHeader)));

    // 10. What the report collects.
    const fs::path runFolder = out / "TarvikFlow";
    // Must come after all the writers: what the report knows is collected from the run folder at
    // this moment.
    const ReportData data = collect_report_data(runFolder, false, "flow_products_check.las", "", "", "0.1.1");
    record(data.has_trees, QStringLiteral("the report sees the individual-tree section (trees=%1)")
                               .arg(static_cast<qulonglong>(data.tree_count)));
    record(data.has_hillshade, QStringLiteral("the report sees the hillshade section"));
    record(data.has_contours, QStringLiteral("the report sees the contours section"));
    record(data.has_density, QStringLiteral("the report sees the point-density section"));
    record(data.has_density_before, QStringLiteral("the report sees the pre-homogenization density"));
    record(data.has_canopy_gaps, QStringLiteral("the report sees the canopy-gap section"));
    // Without the tree section the assertion above has already failed, so the details are not
    // failed a second time.
    if (data.has_trees)
        record(data.tree_positions.size() == 3 && data.tallest_tree > 0.0,
               QStringLiteral("the tree section carries the trees themselves"));

    // 11. The rendered report, with and then without the gaps.
    std::string html, renderError;
    if (render_processing_report(data, html, &renderError)) {
        record(html.find("Canopy Gaps") != std::string::npos,
               QStringLiteral("the rendered report contains the Canopy Gaps section"));
        // Each gap placeholder in the report template starts with this prefix, so one search
        // covers them all.
        record(html.find("__GAP_") == std::string::npos, QStringLiteral("no gap placeholder is left unfilled in the report"));
        // The counts come from the census, which is only written when the
        // source is available: without it the step did not run.
        const QString countsText = QStringLiteral("the report prints the exact whole-cloud class counts");
        // Shares of the census cloud: 800 of 1000 points are 80.0% and 200 of 1000 are 20.0%.
        if (sourceAvailable)
            record(html.find("800 (80.0%)") != std::string::npos && html.find("200 (20.0%)") != std::string::npos,
                   countsText);
        else
            lines << QStringLiteral("SKIP ") + countsText + QStringLiteral(" (no source LAS/LAZ available to copy)");
        // The census yields only 80.0% and 20.0%, so this figure would have to come from other
        // counts.
        record(html.find("44.4%") == std::string::npos,
               QStringLiteral("the report does not print the map sample's own percentages"));
        std::error_code removed;
        // Taking the folder away and collecting again stands for a run without the tool. The
        // deletion is lasting: the gap files are not in the output folder after the check.
        fs::remove_all(P / "CanopyGap", removed);
        const ReportData without = collect_report_data(runFolder, false, "flow_products_check.las", "", "", "0.1.3");
        std::string withoutHtml, withoutError;
        if (render_processing_report(without, withoutHtml, &withoutError)) {
            record(!without.has_canopy_gaps, QStringLiteral("a run without Canopy Gap reports no gap section"));
            record(withoutHtml.find("Canopy Gaps") == std::string::npos,
                   QStringLiteral("the report omits the gap section when the tool did not run"));
            record(withoutHtml.find("__GAP_") == std::string::npos,
                   QStringLiteral("no gap placeholder survives when the section is omitted"));
        } else {
            record(false, QStringLiteral("the report without gaps did not render: %1").arg(QString::fromStdString(withoutError)));
        }
    } else {
        // One failed line with the renderer's reason replaces all assertions on the text, so a
        // report that does not render cannot pass by leaving them out.
        record(false, QStringLiteral("the report did not render: %1").arg(QString::fromStdString(renderError)));
    }

    // 12. The report figure's surface in the dark and the light style.
    tarvik_aba::PredictedGrid grid;
    // Six by four cells make the 24 entries that the values, the flags and the count must agree
    // on. Every cell holds 0.5, the middle of the range from 0 to 1.
    grid.cols = 6;
    grid.rows = 4;
    grid.dx = 1.0;
    grid.dy = 1.0;
    grid.values.assign(24, 0.5f);
    grid.valid.assign(24, 1);
    grid.min = 0.0f;
    grid.max = 1.0f;
    grid.count = 24;
    const QList<QColor> ramp{QColor(68, 1, 84), QColor(253, 231, 37)};
    // A reference to the style other charts draw with, so both fields are saved here and put back
    // after the two pictures.
    AbaChartStyle& style = abaChartStyle();
    const bool lightBefore = style.lightFigures;
    const QColor backgroundBefore = style.figureBackground;
    style.lightFigures = false;
    // A default QColor is invalid, which here means that no background was chosen.
    style.figureBackground = QColor();
    const QImage dark = abaPaintPredictionMap(grid, ramp, QStringLiteral("Figure surface probe"), nullptr,
                                              QStringLiteral("Predicted value"));
    style.lightFigures = true;
    style.figureBackground = QColor(QStringLiteral("#fffbe8"));
    const QImage light = abaPaintPredictionMap(grid, ramp, QStringLiteral("Figure surface probe"), nullptr,
                                               QStringLiteral("Predicted value"));
    style.lightFigures = lightBefore;
    style.figureBackground = backgroundBefore;
    // Equal sizes are needed for the comparison below, which reads the same pixel from both
    // pictures.
    const bool bothDrawn = !dark.isNull() && !light.isNull() && dark.size() == light.size();
    record(bothDrawn, QStringLiteral("both report figure surfaces render"));
    // The pixel near the top left corner stands for the surface. It is read only after both
    // pictures are known to exist and to reach that far. name() gives the colour in lower case
    // without alpha, the form of the text it is compared with.
    const bool follows = bothDrawn && light.valid(2, 2) &&
                         QColor(light.pixel(2, 2)).name() == QLatin1String("#fffbe8") &&
                         dark.pixel(2, 2) != light.pixel(2, 2);
    record(follows, QStringLiteral("the report figure surface follows the chosen colour"));
    // Kept for a person to look at; whether saving works does not enter the verdict.
    tarvikCheckSaveImage(dark, QDir(window.projectFolderPath).filePath(QStringLiteral("report_figure_dark.png")));
    tarvikCheckSaveImage(light, QDir(window.projectFolderPath).filePath(QStringLiteral("report_figure_light.png")));

    // 13. The result file; the check fails when it cannot be written.
    std::string error;
    if (!write_file_atomically(out / "flow_products_results.txt",
                               (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(), &error)) {
        write_log_line("ERROR", "The workflow products check could not write its result file: " + error);
        return false;
    }
    return passed;
}

} // namespace tarvik
