/*
 * Saves what a tool run left in the scene to a file, and finds such files again on disk.
 * saveToolOutput settles the path, looks the tool up in a fixed table and hands the row to
 * writeProduct, which picks the raster, GeoJSON, CSV or point cloud writer. Scene coordinates are
 * local, (source + shift) * scale, so that transform has to be undone on the way out. A recovery
 * hook works the other way and loads the newest matching raster into a scene that lacks it. The
 * density functions at the end count points per cell and share the raster writer, but they log a
 * failure instead of showing a dialog.
 */
#include "tools/tool_output.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QMessageBox>
#include <QSettings>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include "canopy/tree_attributes.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las_export.h"
#include "pointcloud/las_merge.h"
#include "pointcloud/source_scales.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"
#include "scene/layer_file_io.h"
#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "terrain/geotiff_writer.h"
#include "tools/run_progress.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

bool writeTextFile(const QString& path, const QString& text, std::string* error)
{
    // The view passed on does not own its bytes, so the array stays in a local until the write has
    // returned.
    const QByteArray bytes = text.toUtf8();
    return write_file_atomically(tarvikFsPath(path), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                 error);
}

// A product written over one of the loaded files would destroy the data the
// scene still refers to; sources are never changed in place.
bool isLoadedSource(const QtSceneModel& scene, const QString& path)
{
    // Made absolute first, so that a relative output name can still match a source given by its
    // full path.
    const std::filesystem::path target = tarvikFsPath(QFileInfo(path).absoluteFilePath());
    std::error_code ec;
    for (const std::filesystem::path& source : scene.source_paths) {
        // equivalent() compares the files themselves, so a source reached through a link or
        // another spelling of its path is found too. That needs a target that exists.
        if (std::filesystem::exists(target, ec) && std::filesystem::equivalent(target, source, ec))
            return true;
        // Comparison by name, for a target that does not exist or files that cannot be compared:
        // /data/a/../p.las and /data/p.las normalise to the same path. The error_code overloads
        // keep a missing source from throwing.
        if (std::filesystem::absolute(source, ec).lexically_normal() == target.lexically_normal())
            return true;
    }
    return false;
}

// The numbers of the tree CSV: enough decimals that projected coordinates of
// seven digits keep their centimetres.
QString csvNumber(double value) { return QString::fromStdString(format_fixed(value, 3)); }

// A raster of the resident cloud, in the project's CRS (that of its first
// source); without one the log says the file carries none.
bool writeGrid(TarvikMainWindow& window, const QString& path, std::int32_t cols, std::int32_t rows, float originX,
               float originY, float cellSize, const std::vector<float>& values, const std::vector<std::uint8_t>& valid,
               double offsetZ, double scaleZ, std::string& error)
{
    const QtSceneModel& scene = *window.sceneModel;
    const QString crs = window.projectCrsText();
    if (crs.trimmed().isEmpty())
        window.appendLog(QStringLiteral("Warning: the point cloud declares no coordinate system; %1 carries none.")
                             .arg(QDir::toNativeSeparators(path)));
    // Exceptions become ordinary error text here, so callers have a single failure path to handle.
    try {
        // The shifts are negated because going back to source coordinates subtracts them: local /
        // scale - shift. Z has its own offset and scale, since a grid may hold elevations, heights
        // or densities.
        return tarvikWriteGeoTiff(tarvikFsPath(path), cols, rows, originX, originY, cellSize, values, valid, -scene.shiftX,
                                  -scene.shiftY, error, offsetZ, scene.scale, scaleZ, {},
                                  crs.trimmed().toStdString());
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool exportCloud(const QtSceneModel& scene, const QString& path, bool zIsHeight, bool allowSubset,
                 std::string& error)
{
    return export_classification_las(scene, tarvikFsPath(path), error, zIsHeight, allowSubset);
}

// Selects the branch in writeProduct. Tools that share a kind differ through the other fields of
// their ProductRow.
enum class Product { None, Dtm, Chm, Vector, TreeCsv, Cloud, TreeCloud };

// The table fills these fields by position, so their order matters: in the Merge Point Clouds row
// the last three values, false, false, true, set sourcesWhenStreamed. Fields a row leaves out keep
// the defaults given here.
struct ProductRow {
    const char* tool;
    Product product;
    const char* layer = nullptr; // vector products
    // Set for Height Normalization only; writeProduct also treats Z as height when the scene
    // itself says so.
    bool zIsHeight = false;
    // Handed on to the point cloud export; only the Homogenize Point Density row sets it.
    bool allowSubset = false;
    // A collection read from disk (only a display sample resident) is
    // written from its source files instead.
    bool sourcesWhenStreamed = false;
};

// The name must match exactly, including case. Null means the tool has no product file, which
// saveToolOutput logs without failing. The rows are static, so the returned pointer stays valid.
const ProductRow* productRow(const QString& tool)
{
    static const ProductRow rows[] = {
        {"DTM", Product::Dtm},
        {"CHM", Product::Chm},
        {"Boundary", Product::Vector, "Boundary"},
        {"Contours", Product::Vector, "Contours"},
        {"Individual Tree Metrics", Product::TreeCsv},
        {"Height Normalization", Product::Cloud, nullptr, true, false},
        {"Merge Point Clouds", Product::Cloud, nullptr, false, false, true},
        {"Noise Removal", Product::Cloud, nullptr, false, false},
        {"Homogenize Point Density", Product::Cloud, nullptr, false, true},
        {"Individual Tree Detection", Product::TreeCloud},
        {"Crown Delineation", Product::TreeCloud},
        {"Individual Tree Detection & Extraction", Product::TreeCloud},
    };
    for (const ProductRow& row : rows)
        if (tool == QLatin1String(row.tool))
            return &row;
    return nullptr;
}

// Writes the product of `row` to `path`. `written` is the file that now holds
// it (the GeoJSON writer may change the suffix).
bool writeProduct(TarvikMainWindow& window, const ProductRow& row, const QString& path,
                  const std::vector<std::filesystem::path>& sources, QString& written, QString& error)
{
    QtSceneModel& scene = *window.sceneModel;
    written = path;
    std::string message;
    // Either scene flag is enough to make the Z of the cloud a height above ground rather than an
    // elevation.
    const bool heights = scene.vertical_domain_hag || scene.heightAboveGroundCloud;
    switch (row.product) {
    case Product::Dtm:
        // An empty grid is a failure: the user asked for a file and none exists.
        if (!scene.dtm.usable()) {
            error = QStringLiteral("No DTM to save");
            return false;
        }
        // A DTM holds elevations, so both the Z shift and the scale must be undone. With shiftZ
        // -200 and scale 0.5, ground at 250 is held as 25, and 25 / 0.5 + 200 gives 250 again.
        if (!writeGrid(window, path, scene.dtm.cols, scene.dtm.rows, scene.dtm.origin_x, scene.dtm.origin_y,
                       scene.dtm.cell_size, scene.dtm.values, scene.dtm.valid, -scene.shiftZ, scene.scale, message)) {
            error = fromStd(message);
            return false;
        }
        return true;
    case Product::Chm:
        if (scene.chm.empty() || scene.chm.values.empty()) {
            error = QStringLiteral("No CHM to save");
            return false;
        }
        // Canopy heights are differences, in which the Z shift has already cancelled out; only the
        // scale is left to undo, so the offset is 0.
        if (!writeGrid(window, path, scene.chm.cols, scene.chm.rows, scene.chm.origin_x, scene.chm.origin_y,
                       scene.chm.cell_size, scene.chm.values, scene.chm.valid, 0.0, scene.scale, message)) {
            error = fromStd(message);
            return false;
        }
        return true;
    case Product::Vector:
        return writeVectorLayerGeoJson(window, QLatin1String(row.layer), path, error, &written);
    case Product::TreeCsv: {
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!writeTextFile(path, tarvikToolTreeListCsv(scene), &message)) {
            error = QStringLiteral("Could not create tree metrics CSV.");
            return false;
        }
        return true;
    }
    case Product::Cloud: {
        // A cloud that holds heights (after Height Normalization) is written as
        // heights whatever the tool; the elevation shift would move them.
        const bool zIsHeight = row.zIsHeight || heights;
        // Fewer resident points than the total means a sample: with 5 million of 80 million in
        // memory, exporting the scene would drop the other 75 million. An empty choice of sources
        // stands for all the loaded ones.
        if (row.sourcesWhenStreamed && !scene.source_paths.empty() && scene.points.size() < scene.point_total) {
            // Every point of every chosen source, record by record as stored.
            if (!merge_las_files(sources.empty() ? scene.source_paths : sources, tarvikFsPath(path), message)) {
                error = fromStd(message);
                return false;
            }
            return true;
        }
        if (!exportCloud(scene, path, zIsHeight, row.allowSubset, message)) {
            error = fromStd(message);
            return false;
        }
        return true;
    }
    case Product::TreeCloud: {
        // The saved cloud carries each point's tree in its point source ID,
        // as the console tree tool writes it; without labels it would be a
        // plain copy of the input.
        if (scene.pointTreeIds.size() != scene.points.size()) {
            error = QStringLiteral("No tree labels to save: run the tree detection on the loaded points first.");
            return false;
        }
        // The tree IDs belong to the points by index, which is why the sizes had to agree above.
        if (!export_classification_las(scene, tarvikFsPath(path), message, heights, false, {}, &scene.pointTreeIds)) {
            error = fromStd(message);
            return false;
        }
        // Only the last suffix is dropped: /out/plot.a.laz gives /out/plot.a_trees.csv and
        // /out/plot.a_crowns.geojson beside the cloud.
        const QFileInfo info(path);
        const QString stem = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
        // The side files do not fail the run (the point cloud is written), but
        // the user learns from the log that one is missing.
        const QString treesPath = stem + QStringLiteral("_trees.csv");
        std::string sideError;
        if (!writeTextFile(treesPath, tarvikToolTreeListCsv(scene), &sideError))
            window.appendLog(QStringLiteral("Output export failed: %1: %2")
                                 .arg(QDir::toNativeSeparators(treesPath), fromStd(sideError)));
        const QString crownsPath = stem + QStringLiteral("_crowns.geojson");
        QString crownError;
        if (!writeVectorLayerGeoJson(window, QStringLiteral("Crown Boundaries"), crownsPath, crownError))
            window.appendLog(QStringLiteral("Output export failed: %1: %2")
                                 .arg(QDir::toNativeSeparators(crownsPath), crownError));
        return true;
    }
    case Product::None:
        break;
    }
    return true;
}

// Searches one folder and its subfolders, carrying the newest match in best and bestTime. The
// caller passes the same pair for each folder, so the result is the newest over all of them.
void collectNamed(const QString& folder, const QStringList& names, QString& best, QDateTime& bestTime)
{
    QDirIterator it(folder, names, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Name filters are wildcards; a name with '[' or '*' must still match exactly.
        if (!names.contains(info.fileName()))
            continue;
        const QDateTime modified = info.lastModified();
        // The empty test lets the first match in while bestTime is still unset. The strict
        // comparison keeps the earlier find when two files have the same time.
        if (best.isEmpty() || modified > bestTime) {
            best = info.absoluteFilePath();
            bestTime = modified;
        }
    }
}

// Knows the two raster kinds only; for another kind it answers false, and recoverToolProduct then
// goes on to search the disk.
bool sceneHolds(const QtSceneModel& scene, const QString& kind)
{
    if (kind == QStringLiteral("DTM"))
        return scene.dtm.cols > 0 && scene.dtm.rows > 0 && !scene.dtm.values.empty();
    if (kind == QStringLiteral("CHM"))
        return scene.chm.cols > 0 && scene.chm.rows > 0 && !scene.chm.values.empty();
    return false;
}

} // namespace

// A list of exceptions: a tool not named here gets the output controls. Such a tool also needs a
// row in productRow, or saving just logs that it has no product file.
bool tarvikToolHasOutputGroup(const QString& tool)
{
    return tool != QStringLiteral("Virtual Forest") && tool != QStringLiteral("Ground Filtering") &&
           tool != QStringLiteral("Clip Point Cloud");
}

// The builder runs after the checks, so no widget is created that would have no layout to go into.
// Returns null when nothing was added, which callers have to expect.
QWidget* addToolOutputGroup(const QString& tool, QBoxLayout* layout, const std::function<QWidget*()>& build)
{
    if (!layout || !build || !tarvikToolHasOutputGroup(tool))
        return nullptr;
    QWidget* group = build();
    if (group)
        layout->addWidget(group, 0);
    return group;
}

// Same rules as addToolOutputGroup, for a form layout; the widget gets a row of its own across
// both columns.
QWidget* addToolOutputRow(const QString& tool, QFormLayout* form, const std::function<QWidget*()>& build)
{
    if (!form || !build || !tarvikToolHasOutputGroup(tool))
        return nullptr;
    QWidget* group = build();
    if (group)
        form->addRow(group);
    return group;
}

// Adds a suffix only where there is none: out/dtm with a GeoTIFF filter becomes out/dtm.tif. A
// name such as plot.v2 already counts as having the suffix v2 and is left alone. Filters that name
// none of the three formats fall through to .laz.
QString toolOutputFormat(const QString& fileFilter, const QString& path)
{
    // An empty path must stay empty, or saveToolOutput could no longer tell that none was given.
    if (path.isEmpty() || !QFileInfo(path).suffix().isEmpty())
        return path;
    if (fileFilter.contains(QStringLiteral("GeoTIFF")))
        return path + QStringLiteral(".tif");
    if (fileFilter.contains(QStringLiteral("GeoJSON")))
        return path + QStringLiteral(".geojson");
    if (fileFilter.contains(QStringLiteral("CSV")))
        return path + QStringLiteral(".csv");
    return path + QStringLiteral(".laz");
}

// The binding points at saveOutput and outputPath instead of copying them. Values changed after
// this call therefore count when saveToolOutput reads them, and both must outlive the binding.
ToolOutputBinding toolOutputBinding(ToolRunContext& run, const QString& fileFilter,
                                    std::function<QString()> defaultPath)
{
    ToolOutputBinding binding;
    binding.window = &run.window;
    binding.tool = run.tool;
    binding.saveOutput = &run.saveOutput;
    binding.outputPath = &run.outputPath;
    binding.fileFilter = fileFilter;
    binding.defaultPath = std::move(defaultPath);
    binding.sourceFiles = run.checkedSourceFiles;
    return binding;
}

// Writes the named layer and reports through writtenPath where it ended up, since the suffix may
// differ from the one in path. On failure writtenPath is left untouched and error is set.
bool writeVectorLayerGeoJson(TarvikMainWindow& window, const QString& layerName, const QString& path,
                             QString& error, QString* writtenPath)
{
    const QtSceneModel& scene = *window.sceneModel;
    const VectorLayerRecord* layer = nullptr;
    // Searched from the back, so that of several layers with the same name the one added to the
    // list last is written.
    for (auto it = scene.vectors.rbegin(); it != scene.vectors.rend(); ++it) {
        if (it->name == layerName) {
            layer = &*it;
            break;
        }
    }
    if (!layer) {
        error = QStringLiteral("Requested vector layer is not available.");
        return false;
    }
    // Any other suffix is replaced, not extended: out/rim.json becomes out/rim.geojson.
    QString target = path;
    if (!target.endsWith(QStringLiteral(".geojson"), Qt::CaseInsensitive)) {
        const QFileInfo info(path);
        target = info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".geojson");
    }

    // One GeoJSON writer for the export and the tools: points stay points,
    // attributes and the layer's CRS go with the features.
    const QString crs = layer->crs.trimmed().isEmpty() ? window.projectCrsText() : layer->crs;
    // A product: its vertices at the sources' decimals, without float noise.
    const double sourceScale = scene.worldOffsetValid ? source_coordinate_scales(scene.source_paths).xy : 0.0;
    // A source scale of 0 stands for unknown decimals; it is passed when the world offset is not
    // valid, because the vertices then cannot be tied to source coordinates.
    const QString text = tarvikVectorLayerGeoJson(*layer, scene, crs, sourceScale);

    std::string message;
    if (!writeTextFile(target, text, &message)) {
        error = QStringLiteral("Could not create output GeoJSON.");
        return false;
    }
    if (writtenPath)
        *writtenPath = QFileInfo(target).absoluteFilePath();
    return true;
}

// Builds the table in memory for both the tree metrics product and the side file of a tree cloud.
// A scene without trees gives the header line alone.
QString tarvikToolTreeListCsv(const QtSceneModel& scene)
{
    // The lower bound keeps the divisions below from dividing by zero when no scale is set.
    const double scale = std::max(scene.transform.scale, 1e-15);
    // Positions at the sources' decimals when they are known (three
    // decimals would invent a digit at a centimetre scale).
    const double sourceScale = source_coordinate_scales(scene.source_paths).xy;
    const auto position = [sourceScale](double value) {
        return sourceScale > 0.0 ? QString::fromStdString(format_coordinate(value, sourceScale)) : csvNumber(value);
    };
    QString text = QStringLiteral("tree_id,x,y,height,crown_radius,crown_base_height\n");
    // Heights and radii are local lengths too: the scale turns them back into source units.
    for (const TarvikTreeAttribute& tree : scene.trees) {
        // Positions undo scale and shift: x 50 with scale 0.5 and shift -600000 gives 50 / 0.5 +
        // 600000 = 600100. Height, radius and crown base are lengths, so the shift must not be
        // applied to them: 12 becomes 24.
        text += QString::number(tree.tree_id) + QLatin1Char(',') +
                position(tree.x / scale - scene.transform.shift_x) + QLatin1Char(',') +
                position(tree.y / scale - scene.transform.shift_y) + QLatin1Char(',') + csvNumber(tree.HMAX / scale) +
                QLatin1Char(',') + csvNumber(tree.CRAD / scale) + QLatin1Char(',') + csvNumber(tree.CBH / scale) +
                QLatin1Char('\n');
    }
    return text;
}

// True means that nothing failed, not that a file exists: it is also returned when saving is
// switched off or the tool has no product. Each failure goes through fail, which logs it, shows a
// dialog and returns false.
bool saveToolOutput(const ToolOutputBinding& binding)
{
    if (!binding.saveOutput || !*binding.saveOutput)
        return true;
    TarvikMainWindow& window = *binding.window;
    QString path = binding.outputPath ? *binding.outputPath : QString();
    if (path.isEmpty() && binding.defaultPath)
        path = binding.defaultPath();
    // The suffix is added before the checks below, so that plot is compared with the loaded
    // sources as plot.laz, the name that would really be written.
    path = toolOutputFormat(binding.fileFilter, path);
    // Written back so that the run's settings show the default or completed path, even if the save
    // fails later.
    if (binding.outputPath)
        *binding.outputPath = path;

    const auto fail = [&](const QString& error) {
        window.appendLog(QStringLiteral("Output export failed: ") + error);
        QMessageBox::warning(&window, binding.tool,
                             QStringLiteral("Processing completed, but saving the output failed: ") + error);
        return false;
    };

    // Looked up before the path is checked, so a tool without a product does not fail for lack of
    // a path.
    const ProductRow* row = productRow(binding.tool);
    if (!row) {
        // Nothing was written, so the log must not claim a saved file.
        window.appendLog(QStringLiteral("No product file for ") + binding.tool);
        return true;
    }
    if (path.isEmpty())
        return fail(QStringLiteral("No output path was given."));
    // Must come before writeProduct, which does not test the target itself.
    if (isLoadedSource(*window.sceneModel, path))
        return fail(QStringLiteral("The output path is a loaded source file; choose another file name."));
    const QString folder = QFileInfo(path).path();
    if (!folder.isEmpty() && !QDir().mkpath(folder))
        return fail(QStringLiteral("Could not create the output folder: ") + QDir::toNativeSeparators(folder));

    QString written;
    QString error;
    // The log uses written rather than path, because the vector branch may have changed the name.
    if (!writeProduct(window, *row, path, binding.sourceFiles, written, error))
        return fail(error);
    window.appendLog(QStringLiteral("Saved output: ") +
                     QDir::toNativeSeparators(QFileInfo(written).absoluteFilePath()));
    return true;
}

// Returns an empty string when no file matches. A folder nested in another is searched twice
// without harm, since a file is not newer than itself.
QString tarvikNewestProductFile(const QStringList& folders, const QStringList& names)
{
    QString best;
    QDateTime bestTime;
    for (const QString& folder : folders) {
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            continue;
        collectNamed(folder, names, best, bestTime);
    }
    return best;
}

// The project folder comes first, so its file wins when a file in the run root has the same time.
// Without an open project the list is empty and the recovery finds nothing.
QStringList tarvikToolProductSearchFolders(const TarvikMainWindow& window)
{
    QStringList folders;
    if (window.projectFolderPath.isEmpty())
        return folders;
    folders << window.projectFolderPath;
    const QString statePath = QDir(window.projectFolderPath).filePath(QStringLiteral("project_state.ini"));
    if (QFileInfo::exists(statePath)) {
        // The run root may lie outside the project folder, in which case the recursive search of
        // that folder would miss its products.
        const QSettings state(statePath, QSettings::IniFormat);
        const QString runRoot = state.value(QStringLiteral("catalog/runRoot")).toString();
        if (!runRoot.isEmpty())
            folders << runRoot;
    }
    return folders;
}

// True means the scene now has the raster, whether it was there already or was loaded. The scene
// is asked first, so a fresh result is not replaced by an older file.
bool recoverToolProduct(TarvikMainWindow& window, const QString& kind, const QStringList& names)
{
    if (sceneHolds(*window.sceneModel, kind))
        return true;
    const QString found = tarvikNewestProductFile(tarvikToolProductSearchFolders(window), names);
    if (found.isEmpty())
        return false;
    if (!window.addGeoTiffLayer(found, kind))
        return false;
    window.appendLog(QStringLiteral("Recovered %1 from %2").arg(kind, found));
    return true;
}

void tarvikInstallToolProductRecovery(TarvikMainWindow& window)
{
    // The hook is stored in the same window it points to, so the pointer is good for as long as
    // the window keeps the hook.
    TarvikMainWindow* w = &window;
    window.recoverToolProductHook = [w](const QString& kind, const QStringList& names) {
        return recoverToolProduct(*w, kind, names);
    };
}

// Fills the grid with points per square source unit, while its origin and cell size stay in the
// local frame like the points. When an input is unusable it returns early and leaves the grid
// untouched, so callers pass an empty one and can test for that.
void buildPointDensityGrid(double sourceCellSize, const std::vector<Point>& points, DTMGrid& grid, double scale,
                           double anchorX, double anchorY)
{
    // Written as !(x > 0) so that NaN is rejected too, which x <= 0 would let through.
    if (points.empty() || !(sourceCellSize > 0.0) || !std::isfinite(sourceCellSize) || !(scale > 0.0) ||
        !std::isfinite(scale))
        return;
    // Counting happens in the local frame; the area divides in source units,
    // or a scaled load would be off by the square of its scale.
    const double cellSize = sourceCellSize * scale;
    // Checked again because the product of two valid numbers can still underflow to zero or
    // overflow to infinity.
    if (!(cellSize > 0.0) || !std::isfinite(cellSize))
        return;
    double minX = points.front().x, maxX = minX, minY = points.front().y, maxY = minY;
    for (const Point& p : points) {
        minX = std::min(minX, static_cast<double>(p.x));
        maxX = std::max(maxX, static_cast<double>(p.x));
        minY = std::min(minY, static_cast<double>(p.y));
        maxY = std::max(maxY, static_cast<double>(p.y));
    }
    // Cells on whole multiples of the cell size from the anchor (world zero).
    const double ax = std::isfinite(anchorX) ? anchorX : 0.0, ay = std::isfinite(anchorY) ? anchorY : 0.0;
    // Both edges are rounded outwards: with cell size 1 and anchor 0, points from 10.3 to 14.7
    // give edges 10 and 15, hence five cells. The maxima are used before the minima are
    // overwritten.
    const double eastX = resident_lattice_ceil(maxX, cellSize, ax), northY = resident_lattice_ceil(maxY, cellSize, ay);
    minX = resident_lattice_floor(minX, cellSize, ax);
    minY = resident_lattice_floor(minY, cellSize, ay);
    // Rounding absorbs floating-point noise, so a span of 4.9999999 cells counts as 5. Points that
    // all lie on one lattice line have no span and still get one cell.
    const auto cells = [cellSize](double span) {
        return std::max<std::int64_t>(1, std::llround(span / cellSize));
    };
    const std::int64_t cols = cells(eastX - minX);
    const std::int64_t rows = cells(northY - minY);
    // A cell size far below the point spacing would ask for more cells than
    // any raster tool can use; the grid stays as it was.
    if (cols * rows > (std::int64_t{1} << 31))
        return;
    // From here on the grid is overwritten. Its origin is the corner with the lowest x and y, so
    // row 0 is the southern edge and rows run north.
    grid.cols = static_cast<std::int32_t>(cols);
    grid.rows = static_cast<std::int32_t>(rows);
    grid.origin_x = static_cast<float>(minX);
    grid.origin_y = static_cast<float>(minY);
    grid.cell_size = static_cast<float>(cellSize);
    grid.values.assign(static_cast<std::size_t>(cols * rows), 0.0f);
    grid.valid.assign(static_cast<std::size_t>(cols * rows), 0);
    for (const Point& p : points) {
        // A point exactly on the upper edge falls one cell outside, for example x 15 in five cells
        // starting at 10 gives index 5; the clamp puts it into cell 4.
        const std::int64_t c = std::clamp<std::int64_t>(resident_lattice_cell(p.x, minX, cellSize), 0, cols - 1);
        const std::int64_t r = std::clamp<std::int64_t>(resident_lattice_cell(p.y, minY, cellSize), 0, rows - 1);
        const std::size_t index = static_cast<std::size_t>(r * cols + c);
        grid.values[index] += 1.0f;
        grid.valid[index] = 1;
    }
    // Taken from the source cell size: 12 points in a cell of 2 by 2 source units give 12 / 4 = 3,
    // whatever the scale of the load.
    const float area = static_cast<float>(sourceCellSize * sourceCellSize);
    float maximum = 0.0f;
    for (float& v : grid.values) {
        v /= area;
        maximum = std::max(maximum, v);
    }
    grid.max_value = maximum;
    grid.min_value = 0.0f;
}

// Writes one density grid to base/subfolder/fileName, with the project's TarvikFlow/Products
// folder as base when the node names none. Failures end up in the log only, so the flow goes on.
void saveFlowNodeOutput(TarvikMainWindow& window, const DTMGrid& grid, const QString& subfolder,
                        const QString& fileName, const QString& nodeOutputFolder)
{
    // This is the state buildPointDensityGrid leaves behind when it could not build a grid; no
    // file is written and nothing is logged.
    if (grid.cols <= 0 || grid.rows <= 0 || grid.values.empty())
        return;
    const QString base = !nodeOutputFolder.isEmpty()
                             ? nodeOutputFolder
                             : QDir(window.projectFolder()).filePath(QStringLiteral("TarvikFlow/Products"));
    const QString folder = QDir(base).filePath(subfolder);
    const QString path = QDir(folder).filePath(fileName);
    std::string error;
    bool ok = false;
    if (!QDir().mkpath(folder)) {
        error = "Could not create " + folder.toStdString();
    } else {
        // Points per square metre: the values are no local lengths.
        ok = writeGrid(window, path, grid.cols, grid.rows, grid.origin_x, grid.origin_y, grid.cell_size, grid.values,
                       grid.valid, 0.0, 1.0, error);
    }
    if (ok)
        window.appendLog(QStringLiteral("TarvikFlow output saved: ") + QDir::toNativeSeparators(path));
    else
        window.appendLog(QStringLiteral("TarvikFlow density output warning: ") + fromStd(error));
}

// Writes one raster of the cloud before thinning and one of the points kept, both at the same cell
// size so that they can be compared.
void saveHomogenizationDensityRasters(TarvikMainWindow& window, const std::vector<Point>& before,
                                      const std::vector<Point>& kept, double cellSize, bool reportRequested,
                                      const QString& nodeOutputFolder)
{
    if (!reportRequested)
        return;
    DTMGrid beforeGrid;
    DTMGrid keptGrid;
    const double scale = window.sceneModel->scale;
    // World zero in the local frame is (0 + shift) * scale: shift -600000 with scale 0.01 gives
    // -6000. Both grids use this anchor, so their cells line up even if the kept points cover a
    // smaller area.
    const double anchorX = window.sceneModel->shiftX * scale, anchorY = window.sceneModel->shiftY * scale;
    buildPointDensityGrid(cellSize, before, beforeGrid, scale, anchorX, anchorY);
    buildPointDensityGrid(cellSize, kept, keptGrid, scale, anchorX, anchorY);
    saveFlowNodeOutput(window, beforeGrid, QStringLiteral("DensityBefore"), QStringLiteral("final_DensityBefore.tif"),
                       nodeOutputFolder);
    saveFlowNodeOutput(window, keptGrid, QStringLiteral("Density"), QStringLiteral("final_Density.tif"),
                       nodeOutputFolder);
}

} // namespace tarvik
