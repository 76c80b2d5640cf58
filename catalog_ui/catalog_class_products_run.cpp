#include "catalog_ui/catalog_class_products_run.h"

#include <QMessageBox>
#include <QProgressDialog>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "catalog/catalog_pipeline.h"
#include "pointcloud/las_export.h"
#include "pointcloud/point_cloud.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "flow_run/contours_tool.h"
#include "tools/geometry_voxel_run.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// The folder of a node's final product: its "Output directory" joined with
// the run's folder name when it has one, else the kind folder of Products;
// then the node id.
fs::path nodeFolder(const WorkflowNode* node, const CatalogClassProductsContext& c, const char* kind,
                    std::uint32_t id)
{
    if (node && !node->output_directory.empty())
        return fs::path(node->output_directory) / c.runFolderName.toStdString() / std::to_string(id);
    return c.products / kind / std::to_string(id);
}

// The Classification node of a step, while it is still in the graph.
const WorkflowNode* classificationNode(const WorkflowGraph* graph, std::uint32_t id)
{
    if (!graph)
        return nullptr;
    for (const WorkflowNode& node : graph->nodes)
        if (node.id == id && node.type == WorkflowTaskType::Classification)
            return &node;
    return nullptr;
}

// A tile's classes of one node; null when the tile has none.
CatalogTileClasses* tileClasses(CatalogPipelineTileResult& r, std::uint32_t id)
{
    for (CatalogTileClasses& classes : r.steps.classes)
        if (classes.node_id == id)
            return &classes;
    return nullptr;
}

// A position of the run's frame in the scene's frame.
struct FrameMove {
    PointCloudLoadTransform from, to;
    double x(double v) const { return (v / std::max(from.scale, 1e-15) - from.shift_x + to.shift_x) * to.scale; }
    double y(double v) const { return (v / std::max(from.scale, 1e-15) - from.shift_y + to.shift_y) * to.scale; }
    double z(double v) const { return (v / std::max(from.scale, 1e-15) - from.shift_z + to.shift_z) * to.scale; }
};

bool sameFrame(const PointCloudLoadTransform& a, const PointCloudLoadTransform& b)
{
    return a.shift_x == b.shift_x && a.shift_y == b.shift_y && a.shift_z == b.shift_z && a.scale == b.scale;
}

// The tile's classified points as a report sample, once per run: the first
// tile with class records.
void writeClassificationSample(TarvikMainWindow& window, const CatalogPipelineRun& run, const fs::path& products)
{
    for (const CatalogPipelineTileResult& r : run.results) {
        // The classes of the first Classification node.
        if (!r.ok || r.steps.classes.empty() || r.steps.classes.front().records.empty())
            continue;
        const std::vector<CatalogClassRecord>& records = r.steps.classes.front().records;
        const double s = std::max(run.transform.scale, 1e-15);
        std::vector<Point> points;
        points.reserve(records.size());
        for (const CatalogClassRecord& record : records) {
            Point p;
            p.x = static_cast<float>((record.x + run.transform.shift_x) * s);
            p.y = static_cast<float>((record.y + run.transform.shift_y) * s);
            p.z = static_cast<float>((record.z + run.transform.shift_z) * s);
            p.classification = record.classification;
            p.source_index = record.source_index;
            points.push_back(p);
        }
        PointCloud cloud;
        cloud.transform = run.transform;
        cloud.primary_path = run.inputs[points.front().source_index];
        cloud.source_paths = run.inputs;
        const std::vector<Point> sample = tarvikReportSamplePoints(points);
        const fs::path folder = products / "Classification";
        std::error_code ec;
        fs::create_directories(folder, ec);
        std::string error;
        if (!write_points_las(cloud, sample, folder / "sample_classification.laz", error))
            window.appendLog(QStringLiteral("Report sample write failed for %1: %2")
                                 .arg(QStringLiteral("Classification"), QString::fromStdString(error)));
        return;
    }
}

// The new classes on the displayed points the run classified.
// `sources` are the files the map's source indexes name; with
// `byPosition` the keys carry index 0 and a point is found by its position.
void showClasses(TarvikMainWindow& window, const CatalogPipelineRun& run, const std::vector<fs::path>& sources,
                 bool byPosition, const PointClassMap& map)
{
    QtSceneModel& scene = *window.sceneModel;
    std::vector<std::int64_t> runIndex(scene.source_paths.size(), -1);
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i) {
        const auto found = std::find(sources.begin(), sources.end(), scene.source_paths[i]);
        if (found != sources.end())
            runIndex[i] = byPosition ? 0 : found - sources.begin();
    }
    // The keys are the run frame's floats; a scene in another frame is
    // taken there first.
    const bool same = sameFrame(scene.transform, run.transform);
    const FrameMove toRun{scene.transform, run.transform};
    std::uint64_t changed = 0;
    for (Point& p : scene.points) {
        if (p.source_index >= runIndex.size() || runIndex[p.source_index] < 0)
            continue;
        const auto index = static_cast<std::uint32_t>(runIndex[p.source_index]);
        const PointIdentityKey key =
            same ? point_identity_key(p.x, p.y, p.z, index)
                 : point_identity_key(static_cast<float>(toRun.x(p.x)), static_cast<float>(toRun.y(p.y)),
                                      static_cast<float>(toRun.z(p.z)), index);
        const auto it = map.find(key);
        if (it == map.end())
            continue;
        p.classification = it->second;
        ++changed;
    }
    if (changed > 0)
        ++scene.colorRevision;
}

// The census of the noise removal: every done tile's own points, once.
void noiseCensus(const CatalogClassProductsContext& c)
{
    const CatalogPipelineRun& run = *c.run;
    const WorkflowNode* node = nullptr;
    if (c.graph)
        for (const WorkflowNode& n : c.graph->nodes)
            if (n.enabled && n.type == WorkflowTaskType::NoiseRemoval) {
                node = &n;
                break;
            }
    if (!run.options.noise || !node)
        return;
    std::vector<CatalogClassHistogram> tiles;
    for (const CatalogPipelineTileResult& r : run.results) {
        if (!r.ok)
            continue;
        // A census is exact or not written: a tile whose points were not
        // read (a run that does not normalise them) leaves it out.
        if (!r.steps.noise_counted) {
            c.window->appendLog(QStringLiteral("Catalog noise census not written: the run did not read the points "
                                               "of every tile."));
            return;
        }
        tiles.push_back(r.steps.noise_histogram);
    }
    std::uint64_t total = 0;
    std::map<std::uint32_t, CatalogClassHistogram> histograms;
    histograms[node->id] = catalog_sum_class_histograms(tiles, total);
    tarvikWriteClassCensus(*c.window, c.products / "Noise", histograms, QStringLiteral("noise"));
}

void classificationProducts(const CatalogClassProductsContext& c, QStringList& productList, int& failures)
{
    TarvikMainWindow& window = *c.window;
    CatalogPipelineRun& run = *c.run;
    // Every Classification step of the run, in ascending node id; a node that
    // left the graph keeps its census but has nothing saved or shown.
    std::vector<std::uint32_t> ids;
    for (const CatalogClassificationStep& step : run.options.steps.classifications)
        ids.push_back(step.node_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::uint32_t, CatalogClassHistogram> histograms;
    for (const std::uint32_t id : ids) {
        std::vector<CatalogClassHistogram> tiles;
        for (CatalogPipelineTileResult& r : run.results)
            if (const CatalogTileClasses* classes = r.ok ? tileClasses(r, id) : nullptr)
                tiles.push_back(classes->histogram);
        std::uint64_t total = 0;
        if (!tiles.empty())
            histograms[id] = catalog_sum_class_histograms(tiles, total);
    }
    tarvikWriteClassCensus(window, c.products / "Classification", histograms, QStringLiteral("classification"));
    noiseCensus(c);
    if (ids.empty())
        return;
    if (c.reportSamples)
        writeClassificationSample(window, run, c.products);

    // A run on tiles cut from the sources along the grid classified other
    // files than the sources: their records are the sources' byte for byte,
    // so the sources' points are found by position.
    const bool cutTiles = !run.cores.empty() && !c.sources.empty() && c.sources != run.inputs;
    const std::vector<fs::path>& sources = cutTiles ? c.sources : run.inputs;
    for (const std::uint32_t id : ids) {
        const WorkflowNode* node = classificationNode(c.graph, id);
        if (!node)
            continue;
        std::vector<std::vector<CatalogClassRecord>*> records;
        for (CatalogPipelineTileResult& r : run.results)
            if (CatalogTileClasses* classes = r.ok ? tileClasses(r, id) : nullptr)
                records.push_back(&classes->records);
        const int saveMode = tarvikGeometrySaveMode(node->node_settings);
        PointClassMap map;
        if (saveMode != 0 || node->show_final_product) {
            if (cutTiles)
                for (std::vector<CatalogClassRecord>* tile : records)
                    for (CatalogClassRecord& record : *tile)
                        record.source_index = 0;
            map = catalog_class_map(records, run.transform);
        }
        const fs::path folder = nodeFolder(node, c, "Classification", node->id);
        try {
            if (saveMode == 2 &&
                !tarvikConfirmSourceOverwrite(window, QStringLiteral("Replace the selected source files? Original "
                                                                     ".classification.bak backups will be retained.")))
                throw std::runtime_error("Classification overwrite cancelled; original files unchanged.");
            if (saveMode != 0) {
                std::vector<fs::path> written;
                geometry_background(&window, QStringLiteral("Saving classification"),
                                    [&](const ToolProgress& progress) {
                                        written = write_classified_las(sources, folder, run.transform, map, progress,
                                                                       saveMode == 2, cutTiles);
                                    });
                for (const fs::path& path : written)
                    productList << tarvikQtPath(path);
            } else {
                window.appendLog(QStringLiteral("Catalog classification used in memory for downstream tile "
                                                "processing; no classified source copies written."));
            }
        } catch (const std::exception& e) {
            ++failures;
            window.appendLog(QString::fromStdString(e.what()));
        }
        if (node->show_final_product)
            showClasses(window, run, sources, cutTiles, map);
    }
}

void contourProducts(const CatalogClassProductsContext& c, QStringList& productList, int& failures)
{
    TarvikMainWindow& window = *c.window;
    const CatalogPipelineRun& run = *c.run;
    // The tiles' cores in the run's frame, and the DTM cell: a line's two
    // pieces at a border lie apart by the gap between the sources' extents
    // and by what the two tiles' terrain differs there, a cell or two at most.
    double cell = 0.0;
    std::vector<CatalogRect> cores(run.results.size());
    for (std::size_t t = 0; t < run.results.size() && t < run.extents.size(); ++t) {
        CatalogRect core = run.extents[t];
        const double s = std::max(run.transform.scale, 1e-15);
        core.min_x = (core.min_x + run.transform.shift_x) * s;
        core.max_x = (core.max_x + run.transform.shift_x) * s;
        core.min_y = (core.min_y + run.transform.shift_y) * s;
        core.max_y = (core.max_y + run.transform.shift_y) * s;
        cores[t] = core;
        if (cell <= 0.0 && run.results[t].ok && run.results[t].dtm_tile.cell_size > 0.0)
            cell = run.results[t].dtm_tile.cell_size;
    }
    if (cell <= 0.0)
        cell = 1.0;
    const std::vector<CatalogContourStep>& steps = run.options.steps.contours;
    std::vector<std::size_t> order(steps.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return steps[a].node_id < steps[b].node_id; });
    for (const std::size_t k : order) {
        const std::uint32_t id = steps[k].node_id;
        const WorkflowNode* node = c.graph ? c.graph->find_node(id) : nullptr;
        std::vector<CatalogContourTile> tiles;
        for (std::size_t t = 0; t < run.results.size(); ++t)
            if (run.results[t].ok && k < run.results[t].steps.contours.size())
                tiles.push_back({&run.results[t].steps.contours[k], cores[t]});
        CatalogContourMergeStats stats;
        const std::vector<ContourSegment> segments = merge_catalog_contour_tiles(tiles, 2.0 * cell, &stats);
        const fs::path path = nodeFolder(node, c, "Contours", id) / "final_Contours.gpkg";
        std::string error;
        if (run.inputs.empty() ||
            !write_catalog_final_contours(path, segments, run.transform, run.inputs.front(), error)) {
            ++failures;
            window.appendLog(QStringLiteral("Could not save final Contours product"));
            continue;
        }
        productList << tarvikQtPath(path);
        if (!node || !node->show_final_product)
            continue;
        // The scene draws in its own frame.
        const FrameMove toScene{run.transform, window.sceneModel->transform};
        std::vector<ContourSegment> shown = segments;
        for (ContourSegment& s : shown) {
            s.x0 = static_cast<float>(toScene.x(s.x0));
            s.y0 = static_cast<float>(toScene.y(s.y0));
            s.x1 = static_cast<float>(toScene.x(s.x1));
            s.y1 = static_cast<float>(toScene.y(s.y1));
            s.z0 = static_cast<float>(toScene.z(s.z0));
            s.z1 = static_cast<float>(toScene.z(s.z1));
            s.elevation = static_cast<float>(toScene.z(s.elevation));
        }
        std::vector<VectorLayerRecord>& vectors = window.sceneModel->vectors;
        std::erase_if(vectors, [](const VectorLayerRecord& l) { return l.name == QLatin1String("Contours"); });
        vectors.push_back(tarvikMakeContourLayer(shown, true));
        window.refreshLayerTree();
        window.refreshViews(0);
    }
}

} // namespace

bool tarvikWriteClassCensus(TarvikMainWindow& window, const fs::path& folder,
                            const std::map<std::uint32_t, CatalogClassHistogram>& histograms, const QString& name)
{
    std::vector<CatalogClassHistogram> all;
    for (const auto& [id, h] : histograms)
        all.push_back(h);
    std::uint64_t total = 0;
    const CatalogClassHistogram sum = catalog_sum_class_histograms(all, total);
    if (total == 0)
        return false;
    std::string error;
    if (!write_catalog_class_census(folder, sum, error)) {
        window.appendLog(QStringLiteral("Catalog %1 census write failed").arg(name));
        return false;
    }
    window.appendLog(
        QStringLiteral("Catalog %1 census: exact class counts over %2 core point(s), entire run, written to "
                       "class_counts.csv")
            .arg(name)
            .arg(total));
    return true;
}

std::vector<Point> tarvikReportSamplePoints(const std::vector<Point>& points)
{
    if (points.empty())
        return {};
    const auto [low, high] = std::minmax_element(points.begin(), points.end(),
                                                 [](const Point& a, const Point& b) { return a.y < b.y; });
    const double lo = low->y, hi = high->y;
    const double half = std::max(1.0, 0.08 * (hi - lo));
    const double middle = 0.5 * (lo + hi);
    std::vector<Point> strip;
    for (const Point& p : points)
        if (std::fabs(p.y - middle) <= half)
            strip.push_back(p);
    if (strip.size() < 20)
        strip = points;
    if (strip.size() > 60000) {
        const std::size_t k = strip.size() / 60000 + 1;
        std::vector<Point> every;
        every.reserve(strip.size() / k + 1);
        for (std::size_t i = 0; i < strip.size(); i += k)
            every.push_back(strip[i]);
        strip = std::move(every);
    }
    return strip;
}

CatalogClassificationProgress::CatalogClassificationProgress(TarvikMainWindow& window) : window_(window) {}

CatalogClassificationProgress::~CatalogClassificationProgress() { update({}); }

void CatalogClassificationProgress::update(const QString& label)
{
    if (label.isEmpty()) {
        if (dialog_) {
            // Closing a progress dialog reports a cancel: it is let go quietly.
            // Only that signal is cut; destroyed() must still reach the style
            // sheet machinery, or the next theme change touches the freed dialog.
            QObject::disconnect(dialog_, &QProgressDialog::canceled, nullptr, nullptr);
            dialog_->hide();
            dialog_->deleteLater();
            dialog_ = nullptr;
        }
        return;
    }
    if (!dialog_) {
        dialog_ = new QProgressDialog(label, QStringLiteral("Cancel"), 0, 0, &window_);
        dialog_->setWindowTitle(QStringLiteral("Catalog Classification"));
        dialog_->setWindowModality(Qt::ApplicationModal);
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->setMinimumDuration(500);
        TarvikMainWindow* window = &window_;
        QObject::connect(dialog_, &QProgressDialog::canceled, dialog_, [window] { window->runStopRequested = true; });
    }
    dialog_->setLabelText(label);
    // A busy dialog: each value set lets it show once the minimum duration passed.
    dialog_->setValue(0);
}

void tarvikCatalogClassAndContourProducts(const CatalogClassProductsContext& context, QStringList& productList,
                                          int& failures)
{
    if (!context.window || !context.run)
        return;
    classificationProducts(context, productList, failures);
    contourProducts(context, productList, failures);
}

} // namespace tarvik
