#include "catalog_ui/catalog_run_rules.h"

#include "catalog_ui/catalog_final_phase.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <system_error>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plan.h"
#include "catalog/parallel_stages.h"
#include "catalog/tile_point_steps.h"
#include "catalog/tile_trees.h"
#include "plugins/processing_plugin_manager.h"
#include "runtime/json_text.h"
#include "tools/tree_plugin_manager.h"
#include "catalog_ui/catalog_plan_rules.h"
#include "catalog_ui/catalog_stage_nodes.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/load_transform.h"
#include "runtime/number_text.h"
#include "terrain/dtm_params.h"
#include "tools/metrics_tool_form.h"
#include "flow_run/workflow_run_rules.h"
#include "workflow/node_product_level.h"
#include "workflow/shared_terrain_engine.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// The DTM analyses and contours run on every tile's terrain, although their
// mosaics are made once after the tiles.
bool hasTerrainTileStep(WorkflowTaskType type)
{
    using T = WorkflowTaskType;
    return type == T::Slope || type == T::Aspect || type == T::Hillshade || type == T::TerrainRuggedness ||
           type == T::Contours;
}

namespace fs = std::filesystem;

QString digits17(double value)
{
    return QString::number(value, 'g', 17);
}

QString fixed2(double value)
{
    return QString::fromStdString(format_fixed(value, 2));
}

QString csvField(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool isNormalization(WorkflowTaskType type)
{
    return type == WorkflowTaskType::HeightNormalization || type == WorkflowTaskType::HeightNormalizationAlias;
}

const WorkflowNode* firstEnabled(const WorkflowGraph& graph, std::initializer_list<WorkflowTaskType> types)
{
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled && std::find(types.begin(), types.end(), node.type) != types.end())
            return &node;
    return nullptr;
}

bool isInputNode(WorkflowTaskType type)
{
    using T = WorkflowTaskType;
    return type == T::InputLas || type == T::InputVector || type == T::InputRaster || type == T::InputFieldTable ||
           type == T::InputProduct;
}

// The enabled Ground filtering nodes in the order a run carries them out,
// and whether they follow one another there. Each replaces the ground the
// one before it classified, so the steps after the last one see its ground
// only; a step between two of them would see another ground than the steps
// after it, and a Catalog run classifies the ground of a tile once.
struct GroundNodes {
    std::vector<const WorkflowNode*> nodes;
    bool adjacent = true;
};

// The node ids in the order a run carries them out (graph order when the
// graph has no such order).
std::vector<std::uint32_t> runOrder(const WorkflowGraph& graph)
{
    std::string error;
    std::vector<std::uint32_t> order = graph.topological_order(error);
    if (!error.empty() || order.empty()) {
        order.clear();
        for (const WorkflowNode& node : graph.nodes)
            order.push_back(node.id);
    }
    return order;
}

GroundNodes groundNodesInRunOrder(const WorkflowGraph& graph)
{
    GroundNodes g;
    const std::vector<std::uint32_t> order = runOrder(graph);
    bool between = false;
    for (const std::uint32_t id : order) {
        const WorkflowNode* node = graph.find_node(id);
        if (!node || !node->enabled)
            continue;
        if (node->type == WorkflowTaskType::GroundFiltering) {
            if (between && !g.nodes.empty())
                g.adjacent = false;
            g.nodes.push_back(node);
            between = false;
        } else if (!g.nodes.empty() && !isInputNode(node->type)) {
            between = true;
        }
    }
    return g;
}

// Steps that leave the heights of a normalisation as they are and read
// none: the terrain family and the analyses of the DTM.
bool readsNoHeights(WorkflowTaskType type)
{
    using T = WorkflowTaskType;
    return isInputNode(type) || type == T::GroundFiltering || type == T::NoiseRemoval || is_dtm_task(type) ||
           isNormalization(type) || hasTerrainTileStep(type);
}

// The enabled Height Normalization nodes in the order a run carries them
// out. Each writes its own normalised cloud; the steps after one read its
// heights until the next replaces them, so the steps after the last read the
// last one's. `readBefore`: the nodes (not the last) whose heights a step
// before the next normalisation reads: a Catalog run gives its steps the
// heights of one normalisation, the last.
struct NormalizationNodes {
    std::vector<const WorkflowNode*> nodes;
    std::set<std::uint32_t> readBefore;
};

NormalizationNodes normalizationNodesInRunOrder(const WorkflowGraph& graph)
{
    NormalizationNodes n;
    for (const std::uint32_t id : runOrder(graph)) {
        const WorkflowNode* node = graph.find_node(id);
        if (!node || !node->enabled)
            continue;
        if (isNormalization(node->type))
            n.nodes.push_back(node);
        else if (!n.nodes.empty() && !readsNoHeights(node->type) && !tarvikCatalogNodeKindWithoutTool(node->type))
            n.readBefore.insert(n.nodes.back()->id);
    }
    if (!n.nodes.empty())
        n.readBefore.erase(n.nodes.back()->id);
    return n;
}

// The normalisation settings of a node as a workflow run takes them: the
// method from its choice (Direct TIN for an unknown one), the terrain classes
// 2 and 9 when it lists none.
HeightNormalizationParams normalizationParamsForNode(const WorkflowNode& node)
{
    HeightNormalizationParams p = node.normalization;
    if (p.terrain_classes.empty())
        p.terrain_classes = {2, 9};
    p.method = node.method >= 0 && node.method <= 3 ? static_cast<std::uint8_t>(node.method) : 0;
    return p;
}

// The ground filtering node whose ground a Catalog run classifies: the last
// of them when they follow one another, else the first (the later ones are
// then not carried out).
const WorkflowNode* runGroundNode(const WorkflowGraph& graph)
{
    const GroundNodes g = groundNodesInRunOrder(graph);
    if (g.nodes.empty())
        return nullptr;
    return g.adjacent ? g.nodes.back() : firstEnabled(graph, {WorkflowTaskType::GroundFiltering});
}

// What the terrain nodes stand on in the run's order: each DTM and Height
// Normalization node on the last Ground filtering node before it (a later
// one replaces the ground for the steps after it), each Height
// Normalization node also on the last DTM node before it, whose raster the
// Existing DTM kinds sample. Null where none comes before.
struct TerrainChain {
    std::map<std::uint32_t, const WorkflowNode*> groundOf;
    std::map<std::uint32_t, const WorkflowNode*> dtmOf;
    // Ground filtering nodes that another one replaces before any other step.
    std::set<std::uint32_t> replacedAtOnce;
    const WorkflowNode* ground(const WorkflowNode* node) const
    {
        const auto found = node ? groundOf.find(node->id) : groundOf.end();
        return found != groundOf.end() ? found->second : nullptr;
    }
    const WorkflowNode* dtm(const WorkflowNode* node) const
    {
        const auto found = node ? dtmOf.find(node->id) : dtmOf.end();
        return found != dtmOf.end() ? found->second : nullptr;
    }
};

TerrainChain terrainChainInRunOrder(const WorkflowGraph& graph)
{
    TerrainChain chain;
    const WorkflowNode* ground = nullptr;
    const WorkflowNode* dtm = nullptr;
    const WorkflowNode* pending = nullptr; // a ground no step has followed yet
    for (const std::uint32_t id : runOrder(graph)) {
        const WorkflowNode* node = graph.find_node(id);
        if (!node || !node->enabled || isInputNode(node->type))
            continue;
        if (node->type == WorkflowTaskType::GroundFiltering) {
            if (pending)
                chain.replacedAtOnce.insert(pending->id);
            ground = pending = node;
            continue;
        }
        pending = nullptr;
        if (is_dtm_task(node->type)) {
            chain.groundOf[node->id] = ground;
            dtm = node;
        } else if (isNormalization(node->type)) {
            chain.groundOf[node->id] = ground;
            chain.dtmOf[node->id] = dtm;
        }
    }
    return chain;
}

// Whether the run's ground nodes have other steps between them, so that the
// terrain nodes stand on more than one ground (over heights above ground
// there is no ground at all, and a run of grounds alone keeps one).
bool chainsGrounds(const GroundNodes& grounds, const CatalogTerrainPipelineOptions& options)
{
    return !grounds.adjacent && !options.input_heights_above_ground && options.products != "ground";
}

// The ground the run's normalised copies stand on (their classes, their
// Direct TIN and KNN-IDW heights): that of the last Height Normalization
// node, else that of the first DTM node; the first ground where neither
// names one.
const WorkflowNode* chainedRunGround(const WorkflowGraph& graph, const TerrainChain& chain)
{
    const NormalizationNodes normalizations = normalizationNodesInRunOrder(graph);
    if (!normalizations.nodes.empty())
        if (const WorkflowNode* ground = chain.ground(normalizations.nodes.back()))
            return ground;
    if (const WorkflowNode* ground =
            chain.ground(firstEnabled(graph, {WorkflowTaskType::Dtm, WorkflowTaskType::DtmAlias})))
        return ground;
    return firstEnabled(graph, {WorkflowTaskType::GroundFiltering});
}

// True when `inner` is `outer` or lies below it, both made absolute and
// normal without touching the disk for parts that do not exist yet.
bool pathWithin(const fs::path& inner, const fs::path& outer)
{
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty())
            continue; // trailing separator
        if (ai == a.end() || *ai != *bi)
            return false;
    }
    return true;
}

} // namespace

const QStringList& tarvikCatalogKindFolders()
{
    static const QStringList folders = {
        QStringLiteral("Ground"),        QStringLiteral("DTM"),         QStringLiteral("Normalized"),
        QStringLiteral("CHM"),           QStringLiteral("CloudMetrics"), QStringLiteral("GridMetrics"),
        QStringLiteral("Trees"),         QStringLiteral("Clip"),        QStringLiteral("Boundaries")};
    return folders;
}

QString tarvikSanitizedRunName(QString name)
{
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char('*'), QLatin1Char('?'),
                          QLatin1Char('"'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('|')})
        name.replace(c, QLatin1Char('_'));
    return name;
}

QString tarvikCatalogRunName(const QString& runNameField, const std::vector<fs::path>& inputs)
{
    QString name = runNameField.trimmed();
    if (name.isEmpty()) {
        if (inputs.size() == 1)
            name = QString::fromStdString(inputs.front().stem().string()) + QStringLiteral("_TarvikCatalog");
        else
            name = QStringLiteral("TarvikCollection_%1_files_TarvikCatalog").arg(inputs.size());
    }
    return tarvikSanitizedRunName(name);
}

bool tarvikCatalogRunNameUsable(const QString& runName)
{
    const QString name = runName.trimmed();
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

fs::path tarvikCatalogRunBase(const QString& workspaceField, const std::vector<fs::path>& inputs)
{
    const QString workspace = workspaceField.trimmed();
    if (!workspace.isEmpty())
        return fs::path(workspace.toStdString());
    return inputs.empty() ? fs::path() : inputs.front().parent_path();
}

fs::path tarvikOutputWorkspaceFolder(const QString& workspaceField, const QString& runNameField,
                                     const QString& projectFolder)
{
    const QString workspace = workspaceField.trimmed();
    fs::path base = workspace.isEmpty() ? fs::path(projectFolder.toStdString()) / "Catalog"
                                        : fs::path(workspace.toStdString());
    const QString name = runNameField.trimmed();
    return base / tarvikSanitizedRunName(tarvikCatalogRunNameUsable(name) ? name : QStringLiteral("Run")).toStdString();
}

QString tarvikCatalogManifestRow(std::uint64_t tileId, const QString& state, std::uint64_t points, const QString& dtm,
                                 const QString& chm, const QString& treeMetrics)
{
    return QStringLiteral("%1,%2,%3,%4,%5,%6")
        .arg(tileId)
        .arg(csvField(state))
        .arg(points)
        .arg(csvField(dtm), csvField(chm), csvField(treeMetrics));
}

QString tarvikCoordinateTransformLine(const PointCloudLoadTransform& t, double localMinX, double localMinY,
                                      double localMaxX, double localMaxY)
{
    const double scale = std::max(t.scale, 1e-15);
    const auto sx = [&](double v) { return v / scale - t.shift_x; };
    const auto sy = [&](double v) { return v / scale - t.shift_y; };
    return QStringLiteral("Coordinate transform | local=(source+shift)*scale | shift=(%1,%2,%3) scale=%4 | local "
                          "cloud bounds=[%5,%6]-[%7,%8] | source bounds=[%9,%10]-[%11,%12]")
        .arg(digits17(t.shift_x), digits17(t.shift_y), digits17(t.shift_z), digits17(t.scale), digits17(localMinX),
             digits17(localMinY), digits17(localMaxX), digits17(localMaxY), digits17(sx(localMinX)))
        .arg(digits17(sy(localMinY)), digits17(sx(localMaxX)), digits17(sy(localMaxY)));
}

bool tarvikGridMetricsInputIsNormalized(const WorkflowGraph& graph, std::uint32_t nodeId)
{
    std::set<std::uint32_t> visited;
    std::function<bool(std::uint32_t)> upstream = [&](std::uint32_t id) {
        for (const WorkflowLink& link : graph.links) {
            if (link.to_node != id || !visited.insert(link.from_node).second)
                continue;
            const WorkflowNode* from = graph.find_node(link.from_node);
            if (!from || !from->enabled)
                continue;
            if (isNormalization(from->type) || upstream(from->id))
                return true;
        }
        return false;
    };
    visited.insert(nodeId);
    return upstream(nodeId);
}

CatalogGridPreflight tarvikCatalogGridPreflight(WorkflowGraph& graph, double sourceMinZ, double sourceMaxZ)
{
    CatalogGridPreflight out;
    for (WorkflowNode& node : graph.nodes) {
        if (!node.enabled || node.type != WorkflowTaskType::GridMetrics)
            continue;
        const bool hag = tarvikGridMetricsInputIsNormalized(graph, node.id);
        GridMetricsParams& p = node.grid_metrics;
        if (p.use_height_above_ground != hag) {
            p.use_height_above_ground = hag;
            out.changedNodes.push_back(node.id);
        }
        const QString name = QString::fromStdString(node.name);
        out.logLines << QStringLiteral("TARVIKFLOW CATALOG GRID DOMAIN | node=%1 | height_domain=%2 | "
                                       "inferred_from=connected_point_cloud | aligned_grid=forced")
                            .arg(name, hag ? QStringLiteral("HAG") : QStringLiteral("elevation"));
        if (hag)
            continue;
        if (std::isfinite(sourceMinZ) && std::isfinite(sourceMaxZ) &&
            (sourceMinZ > p.maximum_height || p.minimum_height > sourceMaxZ)) {
            out.blocked = true;
            out.logLines << QStringLiteral("TARVIKFLOW CATALOG GRID PREFLIGHT BLOCKED | elevation range does not "
                                           "overlap source");
            out.blockText =
                QStringLiteral("Grid Metrics is connected to a non-normalized point cloud, so Min/Max and canopy "
                               "threshold are absolute elevations.\n\nCurrent range: %1 to %2 m\nSource elevation "
                               "range: approximately %3 to %4 m\n\nNo points can pass this filter. Adjust Grid "
                               "Metrics or connect Height Normalization before running.")
                    .arg(fixed2(p.minimum_height), fixed2(p.maximum_height), fixed2(sourceMinZ), fixed2(sourceMaxZ));
            return out;
        }
        out.elevationNodes << QStringLiteral("%1: %2 to %3 m; canopy threshold %4 m")
                                  .arg(name, fixed2(p.minimum_height), fixed2(p.maximum_height),
                                       fixed2(p.canopy_threshold));
    }
    return out;
}

QString tarvikCatalogGridQuestion(const QStringList& elevationNodes)
{
    return QStringLiteral("Grid Metrics is connected to a non-normalized point cloud. Height limits and canopy "
                          "threshold will be interpreted as absolute elevations, not height above ground.\n\n") +
           elevationNodes.join(QLatin1Char('\n')) +
           QStringLiteral("\n\nReview these values before processing. Continue with the current values?");
}

bool tarvikCheckCatalogSources(const std::vector<fs::path>& inputs, const fs::path& runFolder, QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    std::string firstCrs;
    fs::path firstCrsSource;
    for (const fs::path& input : inputs) {
        const QString name = QString::fromStdString(input.string());
        if (!runFolder.empty() && pathWithin(input, runFolder))
            return fail(QStringLiteral("The source %1 lies inside the run folder %2, where the run writes its "
                                       "products. Choose another Workspace or Run name.")
                            .arg(name, QString::fromStdString(runFolder.string())));
        // Opening reads the header, the records' layout and, for LAZ, the
        // chunk table, each checked against the file's size: a truncated or
        // unreadable file is refused here, before any folder is made.
        las::LasReader reader;
        if (!reader.open_reader(input))
            return fail(QStringLiteral("Catalog cannot read the source %1: %2")
                            .arg(name, QString::fromStdString(reader.get_error())));
        reader.close_reader();
        LasHeaderInfo header;
        std::string why;
        if (!read_las_header_cached(input, header, why))
            return fail(QStringLiteral("Catalog cannot read the source %1: %2").arg(name, QString::fromStdString(why)));
        if (header.crs.empty())
            continue;
        if (firstCrs.empty()) {
            firstCrs = header.crs;
            firstCrsSource = input;
        } else if (header.crs != firstCrs) {
            return fail(QStringLiteral("The sources declare different coordinate reference systems: %1 in %2 and %3 "
                                       "in %4. Catalog merges its tiles in one frame; reproject the sources to one "
                                       "CRS first.")
                            .arg(QString::fromStdString(firstCrs),
                                 QString::fromStdString(firstCrsSource.filename().string()),
                                 QString::fromStdString(header.crs),
                                 QString::fromStdString(input.filename().string())));
        }
    }
    return true;
}

namespace {

// The DTM settings of a DTM node over the project's.
DTMParams dtmParamsForNode(const WorkflowNode& node)
{
    DTMParams p = node.dtm;
    p.method = dtm_method_from_choice(node.method);
    if (node.resolution > 0.0)
        p.resolution = static_cast<float>(node.resolution);
    return p;
}

} // namespace

CatalogTerrainPipelineOptions tarvikCatalogRunOptions(const WorkflowGraph* graph, const DTMParams& projectDtm)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.dtm = projectDtm;
    o.products = "terrain";
    // The window takes as many tiles at a time as its panel says: a tile
    // that runs out of memory beside others is warned of before the run and
    // retried on its own, rather than the run quietly taking fewer tiles.
    o.memory_budget_mb = 0.0;
    if (!graph)
        return o;
    if (const WorkflowNode* input = firstEnabled(*graph, {WorkflowTaskType::InputLas}))
        o.input_heights_above_ground = input->vertical_domain == 1;
    const WorkflowNode* ground = runGroundNode(*graph);
    const WorkflowNode* dtm = firstEnabled(*graph, {WorkflowTaskType::Dtm, WorkflowTaskType::DtmAlias});
    // The steps read the heights of the last normalisation node; the
    // others write their own normalised clouds.
    const NormalizationNodes normalizations = normalizationNodesInRunOrder(*graph);
    const WorkflowNode* normalization = normalizations.nodes.empty() ? nullptr : normalizations.nodes.back();
    if (ground)
        o.ground = ground_params_for_node(*ground);
    // A Noise removal node keeps the noise out of the ground and the surfaces
    // and gives it its class in the tiles' copies.
    if (const WorkflowNode* noise = firstEnabled(*graph, {WorkflowTaskType::NoiseRemoval})) {
        o.noise = true;
        o.noise_params = noise->noise;
    }
    if (dtm)
        o.dtm = dtmParamsForNode(*dtm);
    // Sources of heights above ground are heights already: the canopy steps
    // take them as they are (Ground, DTM and Height Normalization nodes need
    // elevations and are refused, as in a workflow run without Catalog).
    if (normalization || o.input_heights_above_ground)
        o.products = "terrain";
    else if (dtm)
        o.products = "dtm";
    else if (ground)
        o.products = "ground";
    // Density thinning, classification, voxels, DTM analysis and contours
    // run per tile on its heights and its terrain, which only a run that
    // normalises the tiles has: such a node makes the run one.
    o.steps = catalog_tile_step_options(*graph);
    // Processing plug-ins per tile, through the plug-in host; the tree
    // plug-in of tree method 8.
    for (const WorkflowNode& node : graph->nodes) {
        if (!node.enabled || node.type != WorkflowTaskType::PluginTool)
            continue;
        CatalogPluginStep step;
        step.node_id = node.id;
        step.plugin_id = node.plugin_id;
        step.parameters = node.plugin_parameters;
        const ProcessingPluginInfo* info =
            ProcessingPluginManager::instance().find(QString::fromStdString(node.plugin_id));
        step.available = info && info->catalog;
        step.buffer = info ? info->requiredBufferM : 0.0;
        o.steps.plugins.push_back(step);
    }
    if (!o.steps.plugins.empty())
        o.steps.run_plugin = [](const std::string& id, const std::string& request, std::string& response,
                                std::string& error) {
            QString answer, problem;
            const bool ok = ProcessingPluginManager::instance().run(QString::fromStdString(id),
                                                                    QString::fromStdString(request), answer, problem);
            response = answer.toStdString();
            error = problem.toStdString();
            return ok;
        };
    o.steps.run_tree_plugin = [](const std::vector<Point>& points, const DTMGrid& dtm, bool normalized,
                                 const TreeDetectionParams& params, std::vector<std::uint32_t>& labels,
                                 std::string& error) {
        // A tree plug-in runs in this process and need not be reentrant:
        // tiles at work together take it in turn.
        static std::mutex turn;
        const std::lock_guard<std::mutex> guard(turn);
        TreeDetectionOutput out;
        QString problem;
        if (!TreePluginManager::instance().run(QString::fromLatin1(kAms3dV2TreePluginId), points, dtm, normalized,
                                               &params.ferraz2016, out, problem)) {
            error = problem.toStdString();
            return false;
        }
        labels.assign(out.labels.size(), 0);
        for (std::size_t i = 0; i < out.labels.size(); ++i)
            labels[i] = out.labels[i] > 0 ? static_cast<std::uint32_t>(out.labels[i]) : 0u;
        return true;
    };
    if (o.steps.any())
        o.products = "terrain";
    if (normalization && o.products == "terrain" && !o.input_heights_above_ground) {
        o.normalization = normalizationParamsForNode(*normalization);
        for (const WorkflowNode* node : normalizations.nodes)
            if (node != normalization && !normalizations.readBefore.count(node->id))
                o.more_normalizations.push_back({node->id, normalizationParamsForNode(*node), {}});
    }
    // Every further DTM node makes its own terrain model of the same ground;
    // the run gives each its tiles folder.
    if (dtm && o.products != "ground" && !o.input_heights_above_ground)
        for (const WorkflowNode& node : graph->nodes)
            if (node.enabled && is_dtm_task(node.type) && node.id != dtm->id)
                o.more_dtms.push_back({node.id, dtmParamsForNode(node), {}});
    const TerrainChain chain = terrainChainInRunOrder(*graph);
    // With other steps between the ground nodes, each DTM is made of the
    // ground before it; the copies stand on the ground of the last
    // normalisation, and a further normalisation on another ground is not
    // carried out.
    if (chainsGrounds(groundNodesInRunOrder(*graph), o)) {
        const WorkflowNode* runGround = chainedRunGround(*graph, chain);
        if (runGround)
            o.ground = ground_params_for_node(*runGround);
        const auto groundIndex = [&](const WorkflowNode* node) -> std::int32_t {
            if (!node || node == runGround)
                return -1;
            for (std::size_t k = 0; k < o.more_grounds.size(); ++k)
                if (o.more_grounds[k].node_id == node->id)
                    return static_cast<std::int32_t>(k);
            o.more_grounds.push_back({node->id, ground_params_for_node(*node)});
            return static_cast<std::int32_t>(o.more_grounds.size() - 1);
        };
        if (dtm)
            o.dtm_ground = groundIndex(chain.ground(dtm));
        for (CatalogTerrainPipelineOptions::DtmStep& step : o.more_dtms)
            step.ground = groundIndex(chain.ground(graph->find_node(step.node_id)));
        std::erase_if(o.more_normalizations, [&](const CatalogTerrainPipelineOptions::NormalizationStep& step) {
            return chain.ground(graph->find_node(step.node_id)) != runGround;
        });
    }
    // A normalisation of the Existing DTM kinds samples the DTM of the last
    // DTM node before it.
    const auto dtmIndex = [&](const WorkflowNode* node, const HeightNormalizationParams& params) -> std::int32_t {
        const bool samples = params.method == static_cast<std::uint8_t>(HeightNormalizationMethod::ExistingDtm) ||
                             params.method == static_cast<std::uint8_t>(HeightNormalizationMethod::DtmContinuousTin);
        const WorkflowNode* before = chain.dtm(node);
        if (!samples || !before || before == dtm)
            return -1;
        for (std::size_t k = 0; k < o.more_dtms.size(); ++k)
            if (o.more_dtms[k].node_id == before->id)
                return static_cast<std::int32_t>(k);
        return -1;
    };
    if (normalization && o.products == "terrain" && !o.input_heights_above_ground) {
        o.normalization_dtm = dtmIndex(normalization, o.normalization);
        for (CatalogTerrainPipelineOptions::NormalizationStep& step : o.more_normalizations)
            step.dtm = dtmIndex(graph->find_node(step.node_id), step.params);
    }
    // A CHM node adds the canopy heights over the terrain the clouds are
    // normalised on.
    const WorkflowNode* chm = firstEnabled(*graph, {WorkflowTaskType::Chm, WorkflowTaskType::ChmTerrain});
    if (chm && o.products == "terrain") {
        o.chm = true;
        o.chm_params = chm_params_for_node(*chm);
        // Every further CHM node makes its own canopy model of the same
        // heights; the run gives each its tiles folder.
        for (const WorkflowNode& node : graph->nodes)
            if (node.enabled && is_chm_task(node.type) && node.id != chm->id)
                o.more_chms.push_back({node.id, chm_params_for_node(node), {}});
    }
    // A Tree detection node: the trees of each tile, listed once in the
    // catalog's tree table; an Individual-tree metrics node measures them.
    const WorkflowNode* trees = firstEnabled(*graph, {WorkflowTaskType::TreeDetection});
    if (trees && o.products == "terrain") {
        o.trees = true;
        o.tree_method = trees->method;
        o.tree_params = trees->tree_detection;
        if (const WorkflowNode* metrics = firstEnabled(*graph, {WorkflowTaskType::TreeMetrics})) {
            o.tree_analysis = metrics->tree_analysis;
            o.tree_metrics = true;
        }
    }
    // A Grid Metrics node: the metrics of the heights of each tile, merged
    // into one table after the tiles.
    const WorkflowNode* grid = firstEnabled(*graph, {WorkflowTaskType::GridMetrics});
    if (grid && o.products == "terrain") {
        o.grid_metrics = true;
        o.grid_params = grid->grid_metrics;
        o.grid_definitions = tarvikMetricDefinitions(QString::fromStdString(grid->node_settings));
        // Every further Grid Metrics node makes its own grid of the same
        // heights; the run gives each its tiles folder.
        for (const WorkflowNode& node : graph->nodes)
            if (node.enabled && node.type == WorkflowTaskType::GridMetrics && node.id != grid->id)
                o.more_grids.push_back({node.id, node.grid_metrics,
                                        tarvikMetricDefinitions(QString::fromStdString(node.node_settings)), {}});
    }
    return o;
}

void tarvikCatalogNormalizedFolders(const WorkflowGraph* graph, CatalogTerrainPipelineOptions& options)
{
    const fs::path kind = "Normalized";
    options.normalized_folder = kind;
    if (!graph)
        return;
    const NormalizationNodes normalizations = normalizationNodesInRunOrder(*graph);
    // Two nodes of other Output directories may both keep the kind folder
    // by the level rule; a Catalog run writes both below its Products
    // folder, so the later one takes its id.
    std::set<fs::path> taken;
    const auto folderOf = [&](const WorkflowNode& node) {
        fs::path folder = kind / workflow_node_product_level(graph, node);
        if (taken.count(folder.lexically_normal()))
            folder = kind / std::to_string(node.id);
        taken.insert(folder.lexically_normal());
        return folder;
    };
    std::map<std::uint32_t, fs::path> folders;
    for (const WorkflowNode& node : graph->nodes)
        if (node.enabled && isNormalization(node.type))
            folders[node.id] = folderOf(node);
    if (!normalizations.nodes.empty())
        options.normalized_folder = folders[normalizations.nodes.back()->id];
    for (CatalogTerrainPipelineOptions::NormalizationStep& step : options.more_normalizations)
        if (const auto found = folders.find(step.node_id); found != folders.end())
            step.folder = found->second;
}

bool tarvikCatalogNodeKindWithoutTool(WorkflowTaskType type)
{
    using T = WorkflowTaskType;
    if (type == T::InputLas || type == T::InputVector || type == T::InputRaster || type == T::InputFieldTable ||
        type == T::InputProduct)
        return false;
    return tarvikWorkflowToolName(type).isEmpty();
}

std::vector<std::uint32_t> tarvikCatalogNodesWithoutTool(const WorkflowGraph& graph)
{
    std::vector<std::uint32_t> ids;
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled && tarvikCatalogNodeKindWithoutTool(node.type))
            ids.push_back(node.id);
    return ids;
}

QString tarvikCatalogNodeWithoutToolLine(const WorkflowNode& node)
{
    const QString kind = QString::fromUtf8(workflow_task_display_name(node.type));
    const QString name = node.name.empty() ? kind : QString::fromStdString(node.name);
    return QStringLiteral("Catalog: no tool of this build serves %1 nodes; %2 is skipped and writes no product, as in "
                          "a workflow run without Catalog.")
        .arg(kind, name);
}

std::vector<CatalogNodeNotRun> tarvikCatalogNodesNotRun(const WorkflowGraph& graph,
                                                        const CatalogTerrainPipelineOptions& options)
{
    using T = WorkflowTaskType;
    // What the run carries out, as its settings hold it: the first enabled
    // node of most kinds, every node listed in the tile steps.
    std::set<std::uint32_t> carried;
    const auto first = [&](std::initializer_list<T> types, bool runs) {
        if (const WorkflowNode* node = firstEnabled(graph, types); node && runs)
            carried.insert(node->id);
    };
    const bool heights = options.input_heights_above_ground;
    const bool normalises = options.products == "terrain" && !heights;
    const GroundNodes grounds = groundNodesInRunOrder(graph);
    const TerrainChain chain = terrainChainInRunOrder(graph);
    const bool chained = chainsGrounds(grounds, options);
    const WorkflowNode* runGround = chained ? chainedRunGround(graph, chain) : nullptr;
    if (!heights && grounds.adjacent)
        for (const WorkflowNode* node : grounds.nodes)
            carried.insert(node->id);
    if (chained) {
        // The ground of the copies, the grounds of the DTMs and those another
        // ground replaces before any step reads them.
        if (runGround)
            carried.insert(runGround->id);
        for (const CatalogTerrainPipelineOptions::GroundStep& step : options.more_grounds)
            carried.insert(step.node_id);
        carried.insert(chain.replacedAtOnce.begin(), chain.replacedAtOnce.end());
    } else {
        first({T::GroundFiltering}, !heights);
    }
    first({T::NoiseRemoval}, options.noise);
    first({T::Dtm, T::DtmAlias}, options.products == "dtm" || normalises);
    const NormalizationNodes normalizations = normalizationNodesInRunOrder(graph);
    if (normalises && !normalizations.nodes.empty())
        carried.insert(normalizations.nodes.back()->id);
    for (const CatalogTerrainPipelineOptions::NormalizationStep& step : options.more_normalizations)
        carried.insert(step.node_id);
    first({T::Chm, T::ChmTerrain}, options.chm);
    for (const CatalogTerrainPipelineOptions::ChmStep& step : options.more_chms)
        carried.insert(step.node_id);
    for (const CatalogTerrainPipelineOptions::DtmStep& step : options.more_dtms)
        carried.insert(step.node_id);
    for (const CatalogTerrainPipelineOptions::GridStep& step : options.more_grids)
        carried.insert(step.node_id);
    first({T::TreeDetection}, options.trees);
    first({T::TreeMetrics}, options.tree_metrics);
    first({T::GridMetrics}, options.grid_metrics);
    first({T::HomogenizeDensity}, options.steps.homogenize);
    for (const CatalogClassificationStep& step : options.steps.classifications)
        carried.insert(step.node_id);
    for (const CatalogVoxelStep& step : options.steps.voxels)
        carried.insert(step.node_id);
    // Canopy gaps are found once on the final CHM.
    first({T::CanopyGap}, options.chm);
    // Plot Cloud Metrics: the first node's settings over the polygons of the
    // last Clip node, else of the last Cloud metrics node.
    const WorkflowNode* polygons = tarvikCatalogPolygonSource(graph);
    first({T::CloudMetrics}, polygons && (!polygons->polygon_file.empty() || !polygons->input_file.empty()));
    for (const CatalogDtmAnalysisStep& step : options.steps.analysis)
        carried.insert(step.node_id);
    for (const CatalogContourStep& step : options.steps.contours)
        carried.insert(step.node_id);
    for (const CatalogPluginStep& step : options.steps.plugins)
        carried.insert(step.node_id);
    // Clip nodes are produced after the tiles: from the normalised tile
    // clouds, else by the Clip tool from the sources.
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled && node.type == T::Clip)
            carried.insert(node.id);

    // The kinds whose first node the run can carry out.
    const std::vector<std::vector<T>> firstOnly = {
        {T::GroundFiltering}, {T::NoiseRemoval}, {T::Dtm, T::DtmAlias},
        {T::HeightNormalization, T::HeightNormalizationAlias}, {T::Chm, T::ChmTerrain}, {T::TreeDetection},
        {T::TreeMetrics}, {T::GridMetrics}, {T::HomogenizeDensity}, {T::Classification},
        {T::Slope}, {T::Aspect}, {T::Hillshade}, {T::TerrainRuggedness}, {T::CanopyGap}, {T::CloudMetrics}};
    std::vector<CatalogNodeNotRun> out;
    for (const WorkflowNode& node : graph.nodes) {
        // Over heights above ground a step that needs elevations is not
        // carried out, whatever the run's settings list.
        const bool runs = carried.count(node.id) && !(heights && tarvikCatalogNodeNeedsElevations(node.type));
        if (!node.enabled || runs || node.type == T::InputLas || node.type == T::InputVector ||
            node.type == T::InputRaster || node.type == T::InputFieldTable || node.type == T::InputProduct ||
            tarvikCatalogNodeKindWithoutTool(node.type))
            continue;
        CatalogNodeNotRun entry;
        entry.id = node.id;
        const QString kind = QString::fromUtf8(workflow_task_display_name(node.type));
        entry.name = node.name.empty() ? kind : QString::fromStdString(node.name);
        if (heights && tarvikCatalogNodeNeedsElevations(node.type)) {
            entry.reason = QStringLiteral("it needs elevations, and the Input LAS/LAZ node takes its points as heights "
                                          "above ground (already normalized), as a workflow run without Catalog does");
            out.push_back(entry);
            continue;
        }
        const auto family = std::find_if(firstOnly.begin(), firstOnly.end(), [&](const std::vector<T>& types) {
            return std::find(types.begin(), types.end(), node.type) != types.end();
        });
        // Every enabled Voxel Metrics node runs on its own.
        const WorkflowNode* leader = node.type == T::VoxelMetrics ? &node : nullptr;
        if (!leader && family != firstOnly.end())
            for (const WorkflowNode& other : graph.nodes)
                if (other.enabled && std::find(family->begin(), family->end(), other.type) != family->end()) {
                    leader = &other;
                    break;
                }
        if (!leader)
            entry.reason = QStringLiteral("a Catalog run has no step for a %1 node").arg(kind);
        else if (chained && node.type == T::GroundFiltering)
            entry.reason = QStringLiteral("no DTM or Height Normalization node that the run carries out stands on "
                                          "its ground before a later Ground filtering node replaces it, and a "
                                          "Catalog run classifies a ground only for the terrain made of it; run "
                                          "it in a workflow of its own");
        else if (chained && isNormalization(node.type) && chain.ground(&node) != runGround)
            entry.reason = QStringLiteral("a Ground filtering node between it and the last Height Normalization "
                                          "node gives the two other grounds, and the normalized tiles of a Catalog "
                                          "run stand on one ground; run them in workflows of their own");
        else if (isNormalization(node.type) && normalizations.readBefore.count(node.id))
            entry.reason = QStringLiteral("a step between it and a later Height Normalization node reads its "
                                          "heights, and the steps of a Catalog run read the heights of the last "
                                          "Height Normalization node; run the steps between them in a workflow of "
                                          "their own");
        else if (leader->id != node.id && node.type == T::GroundFiltering)
            entry.reason = QStringLiteral("a step between it and an earlier Ground filtering node would work on "
                                          "another ground than the steps after it, and a Catalog run classifies "
                                          "the ground of each tile once; run the steps between them in a "
                                          "workflow of their own");
        else if (leader->id != node.id)
            entry.reason = QStringLiteral("a Catalog run carries out only the first enabled %1 node").arg(kind);
        else if (node.type == T::TreeMetrics)
            entry.reason = QStringLiteral("it needs the trees of a Tree detection node that the run carries out");
        else if (node.type == T::CanopyGap)
            entry.reason = QStringLiteral("it needs the canopy heights of a CHM node that the run carries out");
        else if (node.type == T::CloudMetrics)
            entry.reason = QStringLiteral("it needs a polygon or plot file, its own or that of a Clip node");
        else
            entry.reason = QStringLiteral("it needs the tiles' heights above ground, which a Catalog run makes only "
                                          "with an enabled Height Normalization node");
        out.push_back(entry);
    }
    return out;
}

bool tarvikCatalogNodeNeedsElevations(WorkflowTaskType type)
{
    using T = WorkflowTaskType;
    return type == T::GroundFiltering || is_dtm_task(type) || is_height_normalization_task(type) ||
           type == T::Classification || hasTerrainTileStep(type) || type == T::PluginTool;
}

QString tarvikCatalogNodesNotRunText(const std::vector<CatalogNodeNotRun>& nodes)
{
    QStringList lines;
    for (const CatalogNodeNotRun& node : nodes)
        lines << QStringLiteral("%1: %2").arg(node.name, node.reason);
    return QStringLiteral("A Catalog run cannot carry out these TarvikFlow node(s):\n\n") +
           lines.join(QLatin1Char('\n')) +
           QStringLiteral("\n\nDisable them, or run the workflow without Catalog. Nothing was written.");
}

CatalogTileStateCounts tarvikCountCatalogTileStates(const CatalogPlan& plan)
{
    CatalogTileStateCounts counts;
    for (const CatalogPlanTile& tile : plan.tiles) {
        if (tile.points == 0)
            continue;
        if (tile.state == kTileRunning)
            ++counts.running;
        else if (tile.state == kTileDone)
            ++counts.done;
        else if (tile.state == kTileFailed)
            ++counts.failed;
        else
            ++counts.pending;
    }
    return counts;
}

CatalogTileOutcome tarvikCatalogTileOutcome(const CatalogPipelineTileResult& result, bool firstStopped,
                                            bool stopAsked)
{
    CatalogTileOutcome o;
    if (result.ok) {
        o.state = kTileDone;
        // A stage the run's own parallel step made and the tile loop took
        // is as much a reused stage as one an earlier run left.
        const std::uint32_t reused = result.stages_reused + result.stages_from_parallel_step;
        o.label = reused > 0 ? QStringLiteral("Complete (%1 stage(s) reused)").arg(reused)
                             : QStringLiteral("Complete");
        o.manifestRow = true;
        o.manifestState = QStringLiteral("complete");
        o.manifestPoints = result.core_points + result.buffer_points;
        // Ended well while a stop was asked for: it shows that the run
        // stopped; its row still says it is complete.
        if (stopAsked) {
            o.state = kTilePending;
            o.label = QStringLiteral("Stopped");
        }
        return o;
    }
    const QString error = QString::fromStdString(result.error);
    if (error == QStringLiteral("Stopped")) {
        o.state = kTilePending;
        if (result.started) {
            // Stopped inside its node chain: what it began is not a product.
            o.stoppedInChain = true;
            o.label = QStringLiteral("Stopped");
            o.message = QStringLiteral("Canceled by user");
            o.manifestRow = true;
            o.manifestState = QStringLiteral("failed");
            o.manifestPoints = result.core_points + result.buffer_points;
            return o;
        }
        o.label = firstStopped ? QStringLiteral("Stopped") : QStringLiteral("Queued");
        return o;
    }
    o.manifestRow = true;
    if (result.empty_footprint) {
        // Nothing to process is not a failure: the tile is left out.
        o.state = kTileDone;
        o.skipped = true;
        o.label = QStringLiteral("Skipped (empty footprint)");
        o.message = QStringLiteral("No source points in the buffered query; tile omitted from products and mosaics.");
        o.manifestState = QStringLiteral("skipped");
        return o;
    }
    if (result.insufficient_data && error.isEmpty()) {
        o.state = kTileDone;
        o.insufficient = true;
        o.label = QStringLiteral("Skipped: insufficient data (%1 core points)").arg(result.core_points);
        o.manifestState = QStringLiteral("skipped");
        o.manifestPoints = result.core_points + result.buffer_points;
        return o;
    }
    o.failed = true;
    o.manifestState = QStringLiteral("failed");
    o.state = kTileFailed;
    if (!result.unreadable_source.empty()) {
        o.readFailed = true;
        o.label = QStringLiteral("Read failed");
        o.message = error + QStringLiteral(" | ") + QString::fromStdString(result.unreadable_source.string());
        return o;
    }
    o.message = error;
    o.label = QStringLiteral("Failed: ") + error;
    o.manifestPoints = result.core_points + result.buffer_points;
    return o;
}

QStringList tarvikCatalogTileFailureLines(std::uint64_t tileId, const CatalogPipelineTileResult& result,
                                          const CatalogTileOutcome& outcome, std::uint64_t tilesAtATime)
{
    QStringList lines;
    if (outcome.readFailed) {
        lines << QStringLiteral("Tile %1 source %2 READ ERROR: %3")
                     .arg(tileId)
                     .arg(QString::fromStdString(result.unreadable_source.string()),
                          QString::fromStdString(result.error));
        return lines;
    }
    if (!outcome.failed)
        return lines;
    if (result.out_of_memory)
        lines << QStringLiteral("Catalog tile %1 stopped safely before an out-of-memory crash: %2")
                     .arg(tileId)
                     .arg(QString::fromStdString(result.error));
    lines << QStringLiteral("Catalog tile %1 failed at %2").arg(tileId).arg(outcome.label);
    if (outcome.label.contains(QStringLiteral("memory"), Qt::CaseInsensitive) ||
        outcome.label.contains(QStringLiteral("alloc"), Qt::CaseInsensitive))
        lines << QStringLiteral("Tile %1 ran out of memory while %2 tile(s) were at work. It is retried on its own "
                                "(Retry failed tiles one at a time); if it fails again, run with a smaller tile "
                                "size.")
                     .arg(tileId)
                     .arg(tilesAtATime);
    return lines;
}

QString tarvikCatalogOutcomeRow(std::uint64_t tileId, const CatalogTileOutcome& outcome, const QString& dtmFile,
                                const QString& chmFile, const QString& treeFile)
{
    if (outcome.readFailed || outcome.skipped)
        return tarvikCatalogManifestRow(tileId, outcome.manifestState, 0, QString(), QString(), QString());
    if (outcome.insufficient)
        return tarvikCatalogManifestRow(tileId, outcome.manifestState, outcome.manifestPoints, QString(), QString(),
                                        QString());
    // A complete tile stopped afterwards still names what it wrote.
    const bool done = outcome.manifestState == QStringLiteral("complete");
    return tarvikCatalogManifestRow(tileId, outcome.manifestState, outcome.manifestPoints,
                                    done ? dtmFile : QString(), done ? chmFile : QString(),
                                    done ? treeFile : QString());
}

std::vector<CatalogTileStep> tarvikCatalogTileSteps(const WorkflowGraph* graph,
                                                    const CatalogPipelineTileResult& result)
{
    std::vector<CatalogTileStep> steps;
    if (!graph)
        return steps;
    const std::uint64_t read = result.core_points + result.buffer_points;
    // The steps after the Homogenize node see the thinned points.
    std::uint64_t points = read;
    std::string error;
    for (const std::uint32_t id : graph->topological_order(error)) {
        const WorkflowNode* node = graph->find_node(id);
        // Catalog-wide nodes (canopy gaps on the seamless CHM, ...) run once
        // after the tiles: they have no tile step.
        if (!node || !node->enabled || catalog_node_needs_no_tile_pass(node->type) ||
            (catalog_node_is_catalog_wide(node->type) && !hasTerrainTileStep(node->type)))
            continue;
        CatalogTileStep step;
        step.node = node->name.empty() ? std::string(workflow_task_display_name(node->type)) : node->name;
        step.node_id = id;
        step.method = node->method;
        using T = WorkflowTaskType;
        if (node->type == T::NoiseRemoval)
            step.seconds = result.noise_ms / 1000.0;
        else if (node->type == T::GroundFiltering)
            step.seconds = result.ground_ms / 1000.0;
        else if (node->type == T::Dtm || node->type == T::DtmAlias)
            step.seconds = (result.terrain_build_ms + result.dtm_ms) / 1000.0;
        else if (isNormalization(node->type))
            step.seconds = result.normalize_write_ms / 1000.0;
        else if (node->type == T::Chm || node->type == T::ChmTerrain)
            step.seconds = result.chm_ms / 1000.0;
        else if (node->type == T::GridMetrics)
            step.seconds = result.grid_ms / 1000.0;
        else if (node->type == T::TreeDetection)
            step.seconds = result.trees_ms / 1000.0;
        else if (node->type == T::HomogenizeDensity) {
            step.seconds = result.homogenize_ms / 1000.0;
            if (result.steps.points_before_thinning > 0)
                points = result.steps.points_after_thinning;
        } else {
            // Classification, Voxel Metrics, DTM analysis, Contours and
            // plug-ins: the engine timed each node's own step.
            for (const auto& [nodeId, seconds] : result.steps.node_seconds)
                if (nodeId == id)
                    step.seconds += seconds;
        }
        step.points = points;
        steps.push_back(step);
    }
    return steps;
}

std::string tarvikCatalogStageLine(const CatalogTileStep& step, std::uint64_t points, std::uint64_t tileId)
{
    return "{\"method\":" + std::to_string(step.method) + ",\"node\":" + json_quoted(step.node) +
           ",\"points\":" + std::to_string(points) + ",\"seconds\":" + format_number(step.seconds) +
           ",\"tile\":" + std::to_string(tileId) + "}";
}

void tarvikAppendCatalogStageLines(const fs::path& folder, const std::vector<std::string>& lines)
{
    const char* flag = std::getenv("TARVIK_TREE_BENCHMARK");
    if (!flag || !*flag || lines.empty())
        return;
    // Opened for every line, so that a crash leaves each finished line on disk.
    for (const std::string& line : lines) {
        std::ofstream out(folder / "catalog_stages.jsonl", std::ios::app);
        if (!out)
            return;
        out << line << '\n';
    }
}

QString tarvikCatalogTileBeginLine(const CatalogPlanTile& tile, double buffer)
{
    return QStringLiteral("Tile %1 begin | expected=%2 | local core=[%3,%4]-[%5,%6] | local buffered=[%7,%8]-[%9,%10]")
        .arg(tile.id)
        .arg(tile.points)
        .arg(digits17(tile.min_x), digits17(tile.min_y), digits17(tile.max_x), digits17(tile.max_y),
             digits17(tile.min_x - buffer), digits17(tile.min_y - buffer), digits17(tile.max_x + buffer),
             digits17(tile.max_y + buffer));
}

QString tarvikCatalogStageLabel(const WorkflowGraph* graph, CatalogPipelineStage stage)
{
    const WorkflowNode* node = graph ? tarvikCatalogStageNode(*graph, stage) : nullptr;
    if (node && !node->name.empty())
        return QString::fromStdString(node->name);
    return QString::fromUtf8(workflow_task_display_name(node ? node->type : tarvikCatalogStageTool(stage)));
}

std::string tarvikProductMetaJson(const std::string& productName, const std::string& relativePath,
                                  std::size_t sourceFiles, const std::string& runName)
{
    return "{\n  \"brennic_version\": \"0.1.8.11\",\n  \"product\": " + json_quoted(productName) +
           ",\n  \"relative_path\": " + json_quoted(relativePath) + ",\n  \"source_files\": " +
           std::to_string(sourceFiles) + ",\n  \"workflow\": \"TarvikFlow\",\n  \"run_name\": " +
           json_quoted(runName) + "\n}\n";
}

QString tarvikCatalogTileIdList(const std::vector<std::uint64_t>& ids)
{
    QStringList parts;
    for (const std::uint64_t id : ids)
        parts << QString::number(id);
    return parts.join(QStringLiteral(", "));
}

bool tarvikTileProductFileMatches(const std::vector<std::uint64_t>& ids, const QString& fileName)
{
    for (const std::uint64_t id : ids) {
        const QString head = QStringLiteral("tile_") + QString::number(id);
        if (fileName.startsWith(head + QLatin1Char('_')) || fileName.startsWith(head + QLatin1Char('.')))
            return true;
    }
    return false;
}

CatalogRescueDecision tarvikCatalogRescueDecision(const std::vector<std::uint64_t>& failedIds, bool retryTicked,
                                                  bool secondPass, double suggestedTileSize)
{
    CatalogRescueDecision d;
    if (failedIds.empty())
        return d;
    const QString ids = tarvikCatalogTileIdList(failedIds);
    d.logLines << QStringLiteral("Catalog run finished with %1 failed tile(s): %2. Every other tile and its products "
                                 "are complete and cached.")
                      .arg(failedIds.size())
                      .arg(ids);
    if (!retryTicked) {
        d.logLines << QStringLiteral("Rescue: 'Retry failed tiles one at a time' is off, so the failed tile(s) are "
                                     "left out of the final products. Tick it to retry them, or run again with a "
                                     "smaller tile size.");
        return d;
    }
    if (secondPass) {
        d.logLines << QStringLiteral("Rescue: tile(s) %1 failed on their own as well. That tile size does not fit the "
                                     "memory this computer has: run again with a smaller tile size (about %2 m) and "
                                     "the run will complete. Nothing was deleted; the other tiles' products are "
                                     "complete.")
                          .arg(ids, QString::fromStdString(format_fixed(suggestedTileSize, 0)));
        return d;
    }
    d.rescue = true;
    d.logLines << QStringLiteral("Rescue: retrying the failed tile(s) one at a time from the source; their cached "
                                 "stages and stale per-tile products are discarded first. The other tiles are not "
                                 "read again.");
    d.status = QStringLiteral("Retrying the failed Catalog tile(s) one at a time...");
    return d;
}

namespace {

// Removes one path; a folder that is not empty has its entries removed first
// and is tried again, up to 10 times.
bool removePurgedPath(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec)))
        return fs::remove(path, ec) && !ec;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ec.clear();
        if (fs::remove(path, ec) && !ec)
            return true;
        if (ec != std::errc::directory_not_empty && ec != std::errc::permission_denied)
            return false;
        std::error_code walk;
        for (fs::directory_iterator it(path, walk), end; !walk && it != end; it.increment(walk)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    return false;
}

} // namespace

std::size_t tarvikPurgeFailedTileFiles(const std::vector<fs::path>& tileFolders, const std::vector<fs::path>& tileFiles,
                                       const std::vector<fs::path>& scanRoots, const std::vector<std::uint64_t>& ids)
{
    if (ids.empty())
        return 0;
    std::vector<fs::path> paths;
    std::error_code ec;
    for (const fs::path& folder : tileFolders) {
        if (!fs::is_directory(folder, ec))
            continue;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            paths.push_back(it->path());
        ec.clear();
        paths.push_back(folder);
    }
    for (const fs::path& file : tileFiles)
        if (fs::exists(fs::symlink_status(file, ec)))
            paths.push_back(file);
    for (const fs::path& root : scanRoots) {
        if (!fs::is_directory(root, ec))
            continue;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->is_regular_file(kind) &&
                tarvikTileProductFileMatches(ids, QString::fromStdString(it->path().filename().string())))
                paths.push_back(it->path());
        }
        ec.clear();
    }
    // Longer paths first: a folder's entries go before the folder.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() != b.native().size() ? a.native().size() > b.native().size() : a < b;
    });
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::size_t removed = 0;
    for (const fs::path& path : paths)
        if (fs::exists(fs::symlink_status(path, ec)) && removePurgedPath(path))
            ++removed;
    return removed;
}

QString tarvikTileMemoryWarning(std::uint64_t largestPoints, int tilesAtOnce, std::uint64_t freeBytes)
{
    const double tileGb = (static_cast<double>(largestPoints) * 180.0 + 128'000'000.0) / 1e9;
    const double freeGb = static_cast<double>(freeBytes) / 1e9;
    const int tiles = std::max(tilesAtOnce, 1);
    if (!(tiles * tileGb > 0.8 * freeGb))
        return {};
    const auto one = [](double v) { return QString::fromStdString(format_fixed(v, 1)); };
    return QStringLiteral("Tile memory warning: the largest tile holds about %1 million point(s) and needs roughly %2 "
                          "GB at work; %3 tile(s) at a time want about %4 GB and this computer has about %5 GB free. "
                          "A tile that fails will be retried on its own, but a smaller tile size is the safer fix.")
        .arg(one(static_cast<double>(largestPoints) / 1e6), one(tileGb), QString::number(tiles),
             one(tiles * tileGb), one(freeGb));
}

} // namespace tarvik
