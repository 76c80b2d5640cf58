/*
 * Prepares a workflow graph for a run and decides whether it may start. Resource files are to be
 * pushed into the tools they feed before validating, because validation takes the graph as const
 * and reads a Clip's mode from the node's own settings, which the push may switch to polygons.
 * Validation stops at the first problem and reports it as one message and one node id; the graph's
 * own rules come first, then the checks that open files or parse metric text. The other functions
 * work on a whole graph: they drop retired kinds, build the default chain and word the success
 * line.
 */
#include "editor/flow_validation.h"

#include <algorithm>
#include <filesystem>

#include <gdal.h>
#include <ogr_api.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "metrics/cloud_metrics_params.h"
#include "metrics/metric_definition_text.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/gdal_registration.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// Paths are UTF-8 strings, so they go through u8path rather than the platform's narrow encoding.
// With the error_code overload a failed lookup does not throw and counts as "does not exist".
bool fileExists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

// The Clip settings as a JSON object; null when the text is not one.
bool clipSettings(const std::string& text, QJsonObject& out)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    if (!document.isObject())
        return false;
    out = document.object();
    return true;
}

// The "geometry" setting decides, and 1 means polygons. When the settings are not a JSON object,
// or the key is missing or not a number, a set polygon file decides instead. With a polygon file
// and no "geometry" the fallback is 1 and the result true; with the same file and "geometry": 0
// the result is false.
bool clipInPolygonMode(const WorkflowNode& node)
{
    QJsonObject settings;
    if (!clipSettings(node.tool_state_json, settings))
        return !node.polygon_file.empty();
    const int fallback = node.polygon_file.empty() ? 0 : 1;
    return settings.value(QStringLiteral("geometry")).toInt(fallback) == 1;
}

// Whether some layer of the vector holds a point, polygon or multipolygon
// feature; false with `opened` false when GDAL cannot open it.
bool hasUsableShapes(const std::string& path, const std::string& nameField, bool& opened)
{
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    opened = static_cast<bool>(dataset);
    // An unopened dataset returns before the layer walk; `opened` lets the caller tell this case
    // from a readable vector without usable shapes.
    if (!dataset)
        return false;
    const QString wantedField = QString::fromStdString(nameField);
    bool usable = false;
    for (int l = 0; l < GDALDatasetGetLayerCount(dataset.get()); ++l) {
        OGRLayerH layer = GDALDatasetGetLayer(dataset.get(), l);
        bool hasField = false;
        OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
        for (int f = 0; f < OGR_FD_GetFieldCount(definition); ++f) {
            const QString name = QString::fromUtf8(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(definition, f)));
            // The name field does not affect the result. It only permits the early stop below, so
            // with an empty or absent field the layer is read to its end.
            if (!wantedField.isEmpty() && name.compare(wantedField, Qt::CaseInsensitive) == 0)
                hasField = true;
        }
        bool layerUsable = false;
        // Sequential reading keeps a cursor in the layer, so it is rewound before the first
        // feature is fetched.
        OGR_L_ResetReading(layer);
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            if (OGRGeometryH geometry = OGR_F_GetGeometryRef(feature)) {
                // Flattening drops the Z and M variants, so a 3D polygon compares equal to
                // wkbPolygon. Lines and multipoints do not count as usable.
                const OGRwkbGeometryType type = wkbFlatten(OGR_G_GetGeometryType(geometry));
                if (type == wkbPoint || type == wkbPolygon || type == wkbMultiPolygon)
                    layerUsable = true;
            }
            // The feature belongs to this loop and its geometry is only borrowed from it, so it is
            // destroyed after the type test and before the break.
            OGR_F_Destroy(feature);
            // Only a shortcut: the answer is the same if the walk went on.
            if (layerUsable && hasField)
                break;
        }
        usable = usable || layerUsable;
    }
    return usable;
}

std::string nodePrefix(const WorkflowNode& node)
{
    return "Node '" + node.name + "': ";
}

} // namespace

// Walks the links rather than the nodes, so a target fed twice on the same port ends up with the
// file of the later link. Fields are compared before they are written, which keeps already
// matching nodes from counting as a change. A disabled source pushes nothing, while a disabled
// target is still updated.
bool tarvikFlowApplyReusableInputs(WorkflowGraph& graph)
{
    bool changed = false;
    for (const WorkflowLink& link : graph.links) {
        const WorkflowNode* source = graph.find_node(link.from_node);
        WorkflowNode* target = graph.find_node(link.to_node);
        if (!source || !target || !source->enabled)
            continue;
        if (source->type == WorkflowTaskType::InputVector && target->type == WorkflowTaskType::Clip &&
            link.to_port == "vector") {
            if (target->polygon_file != source->input_file) {
                target->polygon_file = source->input_file;
                changed = true;
            }
            // An empty attribute on the source means no choice was made there, so the Clip keeps
            // its own.
            if (!source->polygon_name_attribute.empty() &&
                target->polygon_name_attribute != source->polygon_name_attribute) {
                target->polygon_name_attribute = source->polygon_name_attribute;
                changed = true;
            }
            QJsonObject settings;
            // The result can be ignored: on unreadable text `settings` stays an empty object and
            // the node gets {"geometry":1}. On valid text the other keys survive, since only
            // "geometry" is replaced.
            clipSettings(target->tool_state_json, settings);
            // The default of -1 makes a missing key differ from 1, so polygon mode is then written
            // out explicitly instead of being left to the fallback.
            if (settings.value(QStringLiteral("geometry")).toInt(-1) != 1) {
                settings.insert(QStringLiteral("geometry"), 1);
                target->tool_state_json = QJsonDocument(settings).toJson(QJsonDocument::Compact).toStdString();
                changed = true;
            }
        } else if (source->type == WorkflowTaskType::InputFieldTable &&
                   (target->type == WorkflowTaskType::PixelModeling ||
                    target->type == WorkflowTaskType::AreaBasedModeling) &&
                   link.to_port == "field_table") {
            if (target->calibration_spreadsheet != source->input_file) {
                target->calibration_spreadsheet = source->input_file;
                changed = true;
            }
            if (target->calibration_source != 1) {
                target->calibration_source = 1;
                changed = true;
            }
        }
    }
    return changed;
}

bool tarvikFlowValidateNodeInputs(const WorkflowGraph& graph, std::string& error, std::uint32_t& nodeId)
{
    nodeId = 0;
    if (!graph.validate(error, &nodeId))
        return false;
    for (const WorkflowNode& node : graph.nodes) {
        if (!node.enabled)
            continue;
        // Returns false so that a check can report and leave in one statement. It fills both
        // outputs from the node of the current loop pass.
        const auto fail = [&](const std::string& text) {
            error = nodePrefix(node) + text;
            nodeId = node.id;
            return false;
        };
        if (node.type == WorkflowTaskType::Clip) {
            // A Clip by boxes or plots reads no file here at all.
            if (!clipInPolygonMode(node))
                continue;
            std::string path = node.polygon_file;
            std::string field = node.polygon_name_attribute;
            // A linked, enabled vector node overrides the Clip's own path, following the same rule
            // as tarvikFlowApplyReusableInputs, but on local copies because the graph is const
            // here.
            for (const WorkflowLink& link : graph.links) {
                if (link.to_node != node.id || link.to_port != "vector")
                    continue;
                const WorkflowNode* source = graph.find_node(link.from_node);
                if (source && source->enabled && source->type == WorkflowTaskType::InputVector) {
                    path = source->input_file;
                    if (!source->polygon_name_attribute.empty())
                        field = source->polygon_name_attribute;
                }
            }
            bool opened = false;
            const bool usable = hasUsableShapes(path, field, opened);
            // Tested before `usable`, which is also false when the file could not be opened and
            // would give the wrong message.
            if (!opened)
                return fail("GDAL/OGR could not open the polygon layer.");
            if (!usable)
                return fail("the selected vector has no polygons or plot centre points.");
        }
        if (!node.input_file.empty() && !fileExists(node.input_file))
            return fail("input file does not exist.");
        if ((node.type == WorkflowTaskType::CloudMetrics || node.type == WorkflowTaskType::GridMetrics) &&
            !node.node_settings.empty()) {
            // The text is known to be non-empty here, so an empty list means that no line could be
            // read as a definition.
            const std::vector<CustomMetricRow> metrics = tarvikParseMetricDefinitions(node.node_settings);
            if (metrics.empty())
                return fail("custom metric text must use name=equation, one metric per line.");
            for (const CustomMetricRow& metric : metrics) {
                std::string refusal;
                // The first refused metric ends the validation, and the engine's own reason is
                // passed on in the message.
                if (!validate_custom_metric(MetricDefinition{metric.name, metric.expression}, refusal))
                    return fail("custom metric '" + metric.name + "' is invalid: " + refusal);
            }
        }
    }
    error.clear();
    return true;
}

std::string tarvikFlowValidSummary(const WorkflowGraph& graph)
{
    std::string planError;
    const std::vector<ExecutionGroup> plan = graph.execution_groups(planError);
    // A group of a non-zero kind that holds a single node fuses nothing and is left out. Groups of
    // (kind 0, 3 nodes), (kind 1, 1 node) and (kind 1, 2 nodes) give a count of 1.
    const auto fused = std::count_if(plan.begin(), plan.end(), [](const ExecutionGroup& group) {
        return group.kind != 0 && group.node_ids.size() >= 2;
    });
    return "Valid workflow, " + std::to_string(graph.nodes.size()) + " nodes, " + std::to_string(graph.links.size()) +
           " links, " + std::to_string(fused) + " fused execution group(s)";
}

int tarvikFlowRemoveRetiredNodes(WorkflowGraph& graph)
{
    std::vector<std::uint32_t> retired;
    for (const WorkflowNode& node : graph.nodes) {
        switch (node.type) {
        case WorkflowTaskType::PixelModeling:
        case WorkflowTaskType::InputRaster:
        case WorkflowTaskType::InputFieldTable:
        case WorkflowTaskType::InputProduct:
        case WorkflowTaskType::AreaBasedModeling:
            retired.push_back(node.id);
            break;
        default:
            break;
        }
    }
    // Removal waits until the scan is over, because remove_node changes the list that the loop
    // above iterates.
    for (std::uint32_t id : retired)
        graph.remove_node(id);
    return static_cast<int>(retired.size());
}

void tarvikFlowBuildDefaultChain(WorkflowGraph& graph)
{
    using T = WorkflowTaskType;
    const auto a = graph.add_node(T::InputLas, 20, 40);
    const auto b = graph.add_node(T::GroundFiltering, 270, 40);
    const auto c = graph.add_node(T::Dtm, 520, 40);
    const auto d = graph.add_node(T::HeightNormalization, 770, 40);
    const auto e = graph.add_node(T::Chm, 1020, 40);
    const auto f = graph.add_node(T::TreeDetection, 1270, 40);
    const auto g = graph.add_node(T::TreeMetrics, 1520, 40);
    const auto h = graph.add_node(T::Hillshade, 620, 260);
    const auto i = graph.add_node(T::Contours, 870, 260);
    // The pointers are looked up after the last add_node, so none is held across a change of the
    // node list. The ids have just been returned by the graph, hence no null checks.
    WorkflowNode* ground = graph.find_node(b);
    ground->method = 0;
    ground->resolution = 20.0;
    WorkflowNode* dtm = graph.find_node(c);
    dtm->method = 4;
    dtm->resolution = 1.0;
    graph.find_node(d)->method = 0;
    WorkflowNode* chm = graph.find_node(e);
    chm->chm_method = "pitfree";
    chm->resolution = 0.5;
    chm->subcircle_radius = 0.15;
    // The views are redrawn once the trees are found, not after each terrain
    // step of the chain.
    for (const auto quiet : {b, c, d, e})
        graph.find_node(quiet)->refresh_views = false;
    // Height normalization needs two inputs, the cloud from ground filtering and the DTM; tree
    // detection likewise takes the normalized cloud and the CHM. Hillshade and contours branch off
    // the DTM, which is why they sit in the second row.
    graph.connect(a, b, "cloud");
    graph.connect(b, c, "cloud");
    graph.connect(b, d, "cloud");
    graph.connect(c, d, "dtm");
    graph.connect(d, e, "cloud");
    graph.connect(d, f, "cloud");
    graph.connect(e, f, "chm");
    graph.connect(f, g, "trees");
    graph.connect(c, h, "dtm");
    graph.connect(c, i, "dtm");
}

} // namespace tarvik
