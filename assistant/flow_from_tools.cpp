/*
 * Turns tool names and run settings into a linked node graph and puts it in the workflow editor.
 * tarvikBuildFlowFromTools checks the window and hands the editor's graph to
 * tarvikAIBuildFlowGraph, which matches the names against kNameTable, adds prerequisite tools to a
 * FlowTools set, checks the lengths and then walks kNodeTable to create and connect the nodes. The
 * builder's refusals come before graph.clear(), so a failed request leaves the earlier graph
 * standing. After a successful build the Catalog widgets are set from TarvikAIFlowBuild and
 * tarvikAIPresentFlow shows the result. The row order of kNodeTable decides the wiring, because a
 * node takes its inputs from rows before it.
 */
#include "assistant/flow_from_tools.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <cmath>
#include <array>

#include "assistant/assistant_chat.h"
#include "assistant/request_intents.h"
#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

// The values index FlowTools, so they must run from zero without gaps and FlowToolCount must stay
// last. Their order has no effect on the graph.
enum FlowTool {
    Noise,
    Homogenize,
    Ground,
    Dtm,
    Normalization,
    Chm,
    TreeDetection,
    TreeMetrics,
    Gap,
    CloudMetrics,
    GridMetrics,
    Voxel,
    Classification,
    Slope,
    Aspect,
    Hillshade,
    Contours,
    Ruggedness,
    FlowToolCount
};

using FlowTools = std::array<bool, FlowToolCount>;

// What a requested name stands for. Entries of four characters or fewer
// match whole words only, so "DTMs" or "chmod" are not tools.
const struct {
    // Searched for inside the requested name, not the other way round: "Noise" is found in "Noise
    // Removal", but a request for just "Detection" does not reach "Tree Detection". Two entries
    // may lead to one tool, as TRI and Ruggedness do.
    const char* entry;
    FlowTool tool;
} kNameTable[] = {
    {"Ground", Ground},       {"DTM", Dtm},           {"Normalization", Normalization},
    {"CHM", Chm},             {"Gap", Gap},           {"Tree Detection", TreeDetection},
    {"Tree Metrics", TreeMetrics}, {"Slope", Slope},  {"Aspect", Aspect},
    {"Hillshade", Hillshade}, {"Contour", Contours},  {"TRI", Ruggedness},
    {"Ruggedness", Ruggedness}, {"Classification", Classification}, {"Noise", Noise},
    {"Cloud Metrics", CloudMetrics}, {"Grid Metrics", GridMetrics}, {"Voxel", Voxel},
    {"Homogenize", Homogenize},
};

// The nodes in creation order, with their canvas positions and inputs.
enum class From { Nothing, ChainEnd, DtmNode, ChmNode, TreeNode };
// A row must stand below the rows that feed it: Dtm before Normalization, Chm before
// TreeDetection, TreeDetection before TreeMetrics. The place relative to Normalization matters
// too. ChainEnd rows below it read the normalised cloud when that node is built, while Dtm, above
// it, reads the cloud as it was before.
const struct {
    FlowTool tool;
    const char* name; // as the assistant names the tool
    WorkflowTaskType type;
    float x, y;
    From cloud;        // what feeds the "cloud" input
    From second;       // what feeds the second input named below
    const char* secondPort;
    // False makes the node a side branch. Dtm leaves the chain where it was, so Normalization
    // after it still takes its cloud from Ground.
    bool endsChain;    // the node's point cloud feeds the later nodes
} kNodeTable[] = {
    {Noise, "Noise Removal", WorkflowTaskType::NoiseRemoval, 270, 60, From::ChainEnd, From::Nothing, nullptr, true},
    {Homogenize, "Homogenize Point Density", WorkflowTaskType::HomogenizeDensity, 270, 230, From::ChainEnd, From::Nothing, nullptr, true},
    {Ground, "Ground Filtering", WorkflowTaskType::GroundFiltering, 520, 60, From::ChainEnd, From::Nothing, nullptr, true},
    {Dtm, "DTM", WorkflowTaskType::Dtm, 770, 60, From::ChainEnd, From::Nothing, nullptr, false},
    {Normalization, "Height Normalization", WorkflowTaskType::HeightNormalization, 1020, 60, From::ChainEnd, From::DtmNode, "dtm", true},
    {Chm, "CHM", WorkflowTaskType::Chm, 1270, 60, From::ChainEnd, From::Nothing, nullptr, false},
    {TreeDetection, "Individual Tree Detection & Extraction", WorkflowTaskType::TreeDetection, 1520, 60, From::ChainEnd, From::ChmNode, "chm", false},
    {TreeMetrics, "Individual Tree Metrics", WorkflowTaskType::TreeMetrics, 1770, 60, From::Nothing, From::TreeNode, "trees", false},
    {Gap, "Canopy Gap", WorkflowTaskType::CanopyGap, 1520, 250, From::Nothing, From::ChmNode, "chm", false},
    {CloudMetrics, "Cloud Metrics", WorkflowTaskType::CloudMetrics, 520, 420, From::ChainEnd, From::Nothing, nullptr, false},
    {GridMetrics, "Grid Metrics", WorkflowTaskType::GridMetrics, 770, 420, From::ChainEnd, From::Nothing, nullptr, false},
    {Voxel, "Voxel Metrics", WorkflowTaskType::VoxelMetrics, 1020, 420, From::ChainEnd, From::Nothing, nullptr, false},
    {Classification, "Classification", WorkflowTaskType::Classification, 1020, 250, From::ChainEnd, From::DtmNode, "dtm", false},
    {Slope, "Slope", WorkflowTaskType::Slope, 770, 250, From::Nothing, From::DtmNode, "dtm", false},
    {Aspect, "Aspect", WorkflowTaskType::Aspect, 1020, 250, From::Nothing, From::DtmNode, "dtm", false},
    {Hillshade, "Hillshade", WorkflowTaskType::Hillshade, 1270, 250, From::Nothing, From::DtmNode, "dtm", false},
    {Contours, "Contours", WorkflowTaskType::Contours, 1520, 250, From::Nothing, From::DtmNode, "dtm", false},
    {Ruggedness, "TRI", WorkflowTaskType::TerrainRuggedness, 1770, 250, From::Nothing, From::DtmNode, "dtm", false},
};

// The tools one requested name stands for.
FlowTools toolsOfName(const QString& name)
{
    // One name can switch on several tools: "DTM and CHM" holds no separator, arrives here whole
    // and sets both Dtm and Chm.
    FlowTools tools{};
    for (const auto& row : kNameTable) {
        const QString entry = QString::fromLatin1(row.entry);
        // The word boundary matters most for "TRI": as a plain substring it would be found inside
        // "Metrics", and a request for "Grid Metrics" would add Ruggedness as well. Longer entries
        // match inside words, so "Contour" also covers "Contours".
        const bool matches =
            entry.size() > 4
                ? name.contains(entry, Qt::CaseInsensitive)
                : QRegularExpression(QStringLiteral("\\b%1\\b").arg(entry), QRegularExpression::CaseInsensitiveOption)
                      .match(name)
                      .hasMatch();
        if (matches)
            tools[row.tool] = true;
    }
    // "Ground Classification" is ground filtering, not the vegetation tool.
    if (tools[Ground])
        tools[Classification] = false;
    return tools;
}

// Falls back for a missing key and for a value of another JSON type, with no conversion from text.
// For the keys in kLengthSettings a wrong type has already been refused by lengthSettingProblem by
// the time this reads them, so there the fallback means missing or null.
double numberOr(const QJsonObject& o, const char* key, double fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toDouble() : fallback;
}

// As strict about type as numberOr: the number 1 or the text "true" counts as not given.
bool boolOr(const QJsonObject& o, const char* key, bool fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isBool() ? v.toBool() : fallback;
}

// An empty string is still a string and is returned as it is, not replaced by the fallback. That
// is why the tools list is trimmed and tested by its reader.
QString textOr(const QJsonObject& o, const char* key, const QString& fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

// Lets a remark in the chat leave out the normalisation step when no setting says so. Messages of
// other roles are passed over, so wording the assistant produced does not decide what the input
// is.
bool saysInputIsNormalised(const QStringList& roles, const QStringList& contents)
{
    // The two lists are read as pairs by index; the shorter one sets the limit if their lengths
    // differ.
    const qsizetype count = std::min(roles.size(), contents.size());
    QString text;
    // The window is the last six messages of whatever role, not six user messages: with 10 entries
    // it reads indexes 4 to 9, with 4 entries it starts at 0. The newline added after a message
    // keeps a phrase from forming across two of them.
    for (qsizetype i = std::max<qsizetype>(count - 6, 0); i < count; ++i)
        if (roles.at(i) == QLatin1String("user"))
            text += contents.at(i) + QLatin1Char('\n');
    text = text.toLower();
    for (const char* phrase :
         {"already normalized", "input is normalized", "normalized input", "normalized las", "normalized laz",
          "already height above ground", "skip normalization", "no normalization", "no need to normalize",
          "do not normalize", "don't normalize", "without normalization"})
        if (text.contains(QLatin1String(phrase)))
            return true;
    return false;
}

// The lengths a request may give, in metres, and the ranges the run takes
// them in. A value outside its range is refused rather than replaced by the
// nearest one the run would take, so the caller never runs with a setting it
// did not ask for.
struct LengthSetting {
    const char* key;
    // Both bounds are inclusive, so a buffer_m of exactly 0 is accepted.
    double minimum;
    double maximum;
};
// chm_resolution and subcircle are copied to the Chm node without a further bound, so their rows
// here are the limit that holds for them. A new length setting needs a row here to be checked at
// all.
constexpr LengthSetting kLengthSettings[] = {
    {"tile_size_m", 5.0, 10000.0},     // Catalog tiles are at least 5 m wide
    {"buffer_m", 0.0, 1000.0},
    {"dtm_resolution", 0.02, 1000.0},
    {"dtm_tin_max_edge", 0.0, 10000.0},
    {"chm_resolution", 0.01, 1000.0},
    {"subcircle", 0.0, 100.0},
};

// Empty when every length the settings give is a number inside its range;
// otherwise the message that names the first one that is not.
QString lengthSettingProblem(const QJsonObject& settings)
{
    for (const LengthSetting& setting : kLengthSettings) {
        const QString key = QLatin1String(setting.key);
        // A key set to null counts as not given, and the builder's default applies.
        if (!settings.contains(key) || settings.value(key).isNull())
            continue;
        const QJsonValue value = settings.value(key);
        // A value that is not a number becomes NaN here. Text such as "25" is therefore refused
        // with the first message and does not turn into 25.
        const double number = value.toDouble(std::numeric_limits<double>::quiet_NaN());
        const auto text = [](double v) { return QString::number(v, 'g', 10); };
        if (!value.isDouble() || !std::isfinite(number))
            return QStringLiteral("%1 must be a number of metres; nothing was changed.").arg(key);
        // A tile_size_m of 3 gives "tile_size_m = 3 m is outside the range the run takes (5 to
        // 10000 m)".
        if (number < setting.minimum || number > setting.maximum)
            return QStringLiteral("%1 = %2 m is outside the range the run takes (%3 to %4 m); nothing was changed.")
                .arg(key, text(number), text(setting.minimum), text(setting.maximum));
    }
    return QString();
}

} // namespace

// Runs in stages whose order matters: split the names, narrow them, match them to tools, add
// prerequisites, check the lengths, then rebuild the graph. build is reset first and filled on the
// way, so after a false return it may already hold unmatched names or a narrowing line.
bool tarvikAIBuildFlowGraph(const QJsonObject& settingsIn, const QStringList& roles, const QStringList& contents,
                            WorkflowGraph& graph, TarvikAIFlowBuild& build, QString& message)
{
    build = TarvikAIFlowBuild{};
    QJsonObject settings = settingsIn;
    // With no tools given, the options read from the conversation stand in for the whole settings
    // object, so the lengths and flags below come from there as well.
    if (textOr(settings, "tools", QString()).trimmed().isEmpty())
        settings = tarvikAIRunOptions(roles, contents);

    // An ampersand is not a separator, since "Individual Tree Detection & Extraction" has to
    // survive as one name.
    static const QRegularExpression separators(QStringLiteral("[,;>|]+"));
    QStringList names;
    for (const QString& part : textOr(settings, "tools", QString()).split(separators, Qt::SkipEmptyParts))
        if (!part.trimmed().isEmpty())
            names << part.trimmed();
    if (names.isEmpty()) {
        message = QStringLiteral("Tell me which TarvikFlow tools to connect before I start the workflow.");
        return false;
    }

    // The tools the user named replace a longer list the model proposed.
    const QStringList named = tarvikAIRunOptions(roles, contents)
                                  .value(QStringLiteral("tools"))
                                  .toString()
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts);
    // A name is kept when it contains, or is contained in, one the user named: "Ground" keeps
    // "Ground Filtering". With five requested and two of them named, two remain and the log says
    // "kept 2 of 5". If nothing matches, the requested list stays whole, so narrowing cannot empty
    // it.
    if (!named.isEmpty()) {
        QStringList kept;
        for (const QString& name : names)
            for (const QString& n : named) {
                const QString t = n.trimmed();
                if (!t.isEmpty() && (name.contains(t, Qt::CaseInsensitive) || t.contains(name, Qt::CaseInsensitive))) {
                    kept << name;
                    // Stops at the first match, so a name that fits two of the user's tools is
                    // kept once.
                    break;
                }
            }
        if (!kept.isEmpty()) {
            if (kept.size() < names.size())
                build.narrowedLog = QStringLiteral("TarvikAI workflow: kept %1 of %2 requested tool(s); the rest were "
                                                   "not named in the request.")
                                        .arg(kept.size())
                                        .arg(names.size());
            names = kept;
        }
    }

    FlowTools present{};
    for (const QString& name : names) {
        const FlowTools tools = toolsOfName(name);
        if (std::none_of(tools.begin(), tools.end(), [](bool b) { return b; }))
            build.unmatched << name;
        // The names are merged into one set, so a tool requested twice still gives one node.
        for (int t = 0; t < FlowToolCount; ++t)
            present[t] = present[t] || tools[t];
    }
    // A name no workflow tool answers to is never built as an empty graph
    // that looks like success.
    if (build.unmatched.size() == names.size()) {
        message = QStringLiteral("None of the requested tools is a TarvikFlow tool: %1. Name them as Tarvik lists them, "
                                 "for example Ground Filtering, DTM, CHM or Individual Tree Detection & Extraction.")
                      .arg(build.unmatched.join(QStringLiteral(", ")));
        return false;
    }

    // Has to be read before the rules below switch Normalization on as a prerequisite, because a
    // named normalisation is kept even for an input that is already normalised.
    const bool normalizationNamed = present[Normalization];
    const bool inputNormalised = boolOr(settings, "input_normalized", false) || saysInputIsNormalised(roles, contents);
    // The rules run from product back to source, each one reading what the earlier ones set. Tree
    // steps add Chm, Chm adds Normalization, and Normalization adds Dtm and Ground. A request for
    // "CHM" alone thus becomes Ground Filtering, DTM, Height Normalization and CHM.
    if (present[TreeMetrics])
        present[TreeDetection] = present[Chm] = true;
    else if (present[TreeDetection])
        present[Chm] = true;
    if (present[Gap])
        present[Chm] = present[Normalization] = true;
    else if (present[Chm] || present[TreeDetection] || present[CloudMetrics] || present[GridMetrics] || present[Voxel])
        present[Normalization] = true;
    // Must come before the terrain rule. With a normalised input, "CHM" alone then drops
    // Normalization before it can pull in Dtm and Ground, and the single CHM node reads the input
    // cloud directly.
    if (inputNormalised)
        present[Normalization] = normalizationNamed;
    if (present[Normalization] || present[Dtm] || present[Slope] || present[Aspect] || present[Hillshade] ||
        present[Contours] || present[Ruggedness] || present[Classification])
        present[Dtm] = present[Ground] = true;

    // The last point at which a request is refused. It has to stay ahead of graph.clear(), or
    // "nothing was changed" would no longer be true.
    if (const QString problem = lengthSettingProblem(settings); !problem.isEmpty()) {
        message = problem;
        return false;
    }
    build.catalog = boolOr(settings, "catalog", false);
    build.loadFinalProducts = boolOr(settings, "load_final_products", false);
    // A length that was given has passed the range check, so these bounds leave it as it is.
    // Missing or null lengths become 300 m tiles, a 25 m buffer, 1 m cells and an 8 m edge.
    build.tileSize = std::clamp(numberOr(settings, "tile_size_m", 300.0), 1.0, 10000.0);
    build.buffer = std::clamp(numberOr(settings, "buffer_m", 25.0), 0.0, 1000.0);
    const double dtmCell = std::max(numberOr(settings, "dtm_resolution", 1.0), 0.02);
    const double tinEdge = std::max(numberOr(settings, "dtm_tin_max_edge", 8.0), 0.0);

    graph.clear();
    // The input node is created for every build and starts the chain, so the first ChainEnd row
    // that is present reads the raw input.
    std::uint32_t chainEnd = graph.add_node(WorkflowTaskType::InputLas, 20.0f, 60.0f);
    // Zero stands for a node that has not been built; the link step below tests for it.
    std::uint32_t dtmId = 0, chmId = 0, treeId = 0;
    for (const auto& row : kNodeTable) {
        if (!present[row.tool])
            continue;
        const std::uint32_t id = graph.add_node(row.type, row.x, row.y);
        build.tools << QString::fromUtf8(row.name);
        WorkflowNode& node = *graph.find_node(id);
        node.run_state = 0; // ready, not run
        node.progress = 0.0f;
        node.show_final_product = build.loadFinalProducts;
        node.show_tile_products = false;
        switch (row.tool) {
        case Ground:
            node.method = 0;
            node.resolution = 20.0;
            break;
        case Dtm:
            node.method = 4;
            node.resolution = dtmCell;
            // Method, resolution and edge go into the node's dtm block, with the first two also on
            // the node itself. Change both places together.
            node.dtm.method = 4;
            node.dtm.resolution = static_cast<float>(dtmCell);
            node.dtm.tin_max_edge = static_cast<float>(tinEdge);
            break;
        case Normalization:
            node.method = 0;
            break;
        case Chm:
            node.chm_method = textOr(settings, "chm_method", QStringLiteral("pitfree")).toStdString();
            node.resolution = numberOr(settings, "chm_resolution", 1.0);
            node.subcircle_radius = numberOr(settings, "subcircle", 0.5);
            break;
        default:
            break;
        }
        // Captures by reference, so it returns the ids as they stand while this row is being
        // linked, which is before the row itself is recorded.
        auto source = [&](From from) -> std::uint32_t {
            switch (from) {
            case From::ChainEnd: return chainEnd;
            case From::DtmNode: return dtmId;
            case From::ChmNode: return chmId;
            case From::TreeNode: return treeId;
            case From::Nothing: break;
            }
            return 0;
        };
        // A refused link is left out; the editor's validation names what is missing.
        if (row.cloud != From::Nothing)
            graph.connect(source(row.cloud), id, "cloud");
        // The prerequisite rules normally put the source in an earlier row. If it is absent, the
        // id is 0 and no link is tried.
        if (row.second != From::Nothing && source(row.second) != 0)
            graph.connect(source(row.second), id, row.secondPort);
        if (row.tool == Dtm)
            dtmId = id;
        else if (row.tool == Chm)
            chmId = id;
        else if (row.tool == TreeDetection)
            treeId = id;
        // Moved on after the links are made. Done earlier, a chain node such as Ground would be
        // given itself as its cloud source.
        if (row.endsChain)
            chainEnd = id;
    }
    return true;
}

// Does nothing without an editor, and the canvas may be missing too. The layout runs first so that
// the scene and the fitted view are made from the new node positions.
void tarvikAIPresentFlow(TarvikMainWindow& window)
{
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor)
        return;
    editor->arrangeNodes();
    if (editor->canvas())
        editor->canvas()->rebuildScene();
    editor->repaintGraph();
    editor->validateWorkflow();
    editor->fitView();
    window.showWorkflowEditor();
}

// message is set on either result: the reason on failure, a summary of the flow on success. The
// Catalog widgets and the layout are touched after the graph has been built, so a refusal leaves
// them alone.
bool tarvikBuildFlowFromTools(TarvikMainWindow& window, const QJsonObject& settings, QString& message)
{
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor) {
        message = QStringLiteral("TarvikFlow editor is unavailable.");
        return false;
    }
    // The running workflow writes its node states into this graph.
    if (editor->isRunning()) {
        message = QStringLiteral("Stop the running workflow before I build another one.");
        return false;
    }
    const AssistantChat* chat = tarvikAssistantChat(window);
    const QStringList roles = chat ? chat->roles : QStringList();
    const QStringList contents = chat ? chat->contents : QStringList();
    TarvikAIFlowBuild build;
    // Works directly on the editor's own graph, so there is no copy to hand back afterwards.
    if (!tarvikAIBuildFlowGraph(settings, roles, contents, editor->graph, build, message))
        return false;
    if (!build.narrowedLog.isEmpty())
        window.appendLog(build.narrowedLog);

    if (editor->runWithCatalogBox())
        editor->runWithCatalogBox()->setChecked(build.catalog);
    double tile = 0.0;
    double buffer = 0.0;
    if (CatalogWindow* panel = window.catalogPanel) {
        panel->tileSizeBox->setValue(build.tileSize);
        // The entered buffer is used exactly.
        panel->autoBufferCheck->setChecked(false);
        panel->manualBufferBox->setValue(build.buffer);
        // Read back from the boxes, because a spin box limits and rounds what it is given. The
        // message then reports the values the panel holds.
        tile = panel->tileSizeBox->value();
        buffer = panel->manualBufferBox->value();
    }
    tarvikAIPresentFlow(window);

    message = QStringLiteral("Prepared a connected TarvikFlow for %1 (%2). Tile size %3 m; buffer %4 m. Final products: "
                             "%5.")
                  .arg(build.tools.join(QStringLiteral(" -> ")),
                       build.catalog ? QStringLiteral("Catalog") : QStringLiteral("full-data TarvikFlow"),
                       QString::number(tile, 'g', 8), QString::number(buffer, 'g', 8),
                       build.loadFinalProducts ? QStringLiteral("load after processing")
                                               : QStringLiteral("keep unloaded"));
    // A request that matched in part still succeeds. For "DTM, Foo" the flow is built for DTM and
    // the message ends by naming Foo as left out.
    if (!build.unmatched.isEmpty())
        message += QStringLiteral(" Not TarvikFlow tools, left out: %1.").arg(build.unmatched.join(QStringLiteral(", ")));
    return true;
}

} // namespace tarvik
