/*
 * Checks WorkflowGraph::validate by building small graphs, breaking one thing at a time and
 * comparing the verdict, the exact message and the blamed node id. Passing and failing
 * expectations go through one wrapper that preloads the outputs, so a result the validator forgot
 * to write shows up. Links that must be malformed are pushed straight into the link list instead
 * of going through connect. Tests about file paths create their files in a temporary directory.
 * Messages are compared in full, so rewording one in the validator means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "support/test_support.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// Result of one validate call. The node id is 0 when the graph passes or when the problem belongs
// to the graph as a whole, as with a cycle.
struct Outcome {
    bool ok;
    std::string message;
    std::uint32_t node;
};

Outcome validate(const WorkflowGraph& g)
{
    // Deliberately wrong starting values: a passing validate has to clear the text and set the id
    // to 0 itself. If it left its outputs untouched, expect_pass would see "stale" and 77.
    Outcome o{false, "stale", 77};
    o.ok = g.validate(o.message, &o.node);
    return o;
}

// A true verdict is not enough; the message must be empty and the node 0 as well. The message is
// printed on failure to show what the validator objected to.
void expect_pass(const WorkflowGraph& g, const std::string& what)
{
    const Outcome o = validate(g);
    EXPECT_TRUE(o.ok) << what << ": " << o.message;
    EXPECT_EQ(o.message, "") << what;
    EXPECT_EQ(o.node, 0u) << what;
}

// The three checks are non-fatal, so a wrong text and a wrong node are both reported in one run.
void expect_fail(const WorkflowGraph& g, const std::string& message, std::uint32_t node, const std::string& what)
{
    const Outcome o = validate(g);
    EXPECT_FALSE(o.ok) << what;
    EXPECT_EQ(o.message, message) << what;
    EXPECT_EQ(o.node, node) << what;
}

// Starts with the quote that closes the node name, so callers prepend "Node 'CHM". The dash is
// written as an escape and must match the validator's character exactly.
const std::string kHagMessage =
    "' requires normalized height-above-ground points. Connect Height Normalization, or set the Input LAS/LAZ vertical domain "
    "to 'Height above ground \u2014 already normalized'.";

// Input -> Ground -> DTM -> HN, Input -> HN; returns the HN id.
std::uint32_t terrain_chain(WorkflowGraph& g, std::uint32_t& input, std::uint32_t& ground)
{
    // The input and ground ids go back through the references because callers later disable or
    // edit those two nodes.
    input = g.add_node(T::InputLas, 0, 0);
    ground = g.add_node(T::GroundFiltering, 0, 0);
    // The DTM must stay the node added directly before Height Normalization, since a caller
    // addresses it as the returned id minus one.
    const auto dtm = g.add_node(T::Dtm, 0, 0);
    const auto hn = g.add_node(T::HeightNormalization, 0, 0);
    // EXPECT is used because ASSERT macros need a function returning void, and this one returns an
    // id. A refused link is reported, but the caller still carries on with the incomplete chain.
    EXPECT_TRUE(g.connect(input, ground));
    EXPECT_TRUE(g.connect(ground, dtm));
    EXPECT_TRUE(g.connect(ground, hn, "cloud"));
    EXPECT_TRUE(g.connect(dtm, hn, "dtm"));
    return hn;
}

TEST(WorkflowValidation, GraphWideProblems)
{
    expect_pass(WorkflowGraph{}, "empty graph");

    WorkflowGraph dangling;
    const auto a = dangling.add_node(T::InputLas, 0, 0);
    // The graph holds a single node and 9 is not its id, so the link ends nowhere. The problem is
    // reported against node 0 and not against the existing end.
    dangling.links.push_back({a, 9, "cloud", "cloud"});
    expect_fail(dangling, "A link references a missing node.", 0, "dangling link");

    WorkflowGraph cycle;
    const auto x = cycle.add_node(T::NoiseRemoval, 0, 0);
    const auto y = cycle.add_node(T::NoiseRemoval, 0, 0);
    // Two filters feeding each other form a loop in which neither is more at fault than the other,
    // hence node 0 in the expectation.
    cycle.links.push_back({x, y, "cloud", "cloud"});
    cycle.links.push_back({y, x, "cloud", "cloud"});
    expect_fail(cycle, "Workflow contains a cycle.", 0, "cycle");
}

TEST(WorkflowValidation, RequiredInputsComeThroughDisabledNodes)
{
    WorkflowGraph g;
    std::uint32_t input = 0, ground = 0;
    const auto hn = terrain_chain(g, input, ground);
    const auto chm = g.add_node(T::Chm, 0, 0);
    ASSERT_TRUE(g.connect(hn, chm));
    expect_pass(g, "full chain");

    g.find_node(ground)->enabled = false; // passes its cloud through
    expect_pass(g, "disabled ground filter");

    g.find_node(input)->enabled = false; // nothing left upstream delivers a cloud
    // The ground filter is still disabled here, so the DTM looks through it to the input and finds
    // that disabled too. The DTM is the first enabled node left without a cloud, ahead of Height
    // Normalization and the CHM.
    expect_fail(g, "Node 'DTM' is missing required input: Point Cloud with ground.", hn - 1, "disabled input");
}

TEST(WorkflowValidation, MissingInputsAndDisabledNodes)
{
    WorkflowGraph g;
    const auto dtm = g.add_node(T::Dtm, 0, 0);
    expect_fail(g, "Node 'DTM' is missing required input: Point Cloud with ground.", dtm, "unlinked DTM");
    // The same unlinked node passes once it is disabled: a disabled node is not asked for its own
    // inputs.
    g.find_node(dtm)->enabled = false;
    expect_pass(g, "disabled DTM");
}

TEST(WorkflowValidation, ChmNeedsHeightsAboveGround)
{
    WorkflowGraph g;
    std::uint32_t input = 0, ground = 0;
    const auto hn = terrain_chain(g, input, ground);
    const auto chm = g.add_node(T::Chm, 0, 0);
    ASSERT_TRUE(g.connect(hn, chm));
    // Disabled, the node hands its cloud on without normalising it, so the CHM does get a cloud
    // but not one with heights above ground. That is why the complaint is about the domain and not
    // about a missing input.
    g.find_node(hn)->enabled = false;
    expect_fail(g, "Node 'CHM" + kHagMessage, chm, "normalisation disabled");
    // Domain 1 declares the input's points as heights above ground. The normalisation node stays
    // disabled, which shows that the declaration on the input is enough when it travels through
    // the chain.
    g.find_node(input)->vertical_domain = 1;
    expect_pass(g, "input already normalised");

    WorkflowGraph direct;
    const auto in = direct.add_node(T::InputLas, 0, 0);
    // The terrain variant carries the same display name, so the expected text is identical, and it
    // must obey the same height rule.
    const auto chm2 = direct.add_node(T::ChmTerrain, 0, 0);
    ASSERT_TRUE(direct.connect(in, chm2));
    expect_fail(direct, "Node 'CHM" + kHagMessage, chm2, "CHM fed by the input");
    direct.find_node(in)->vertical_domain = 1;
    expect_pass(direct, "input already normalised");
}

TEST(WorkflowValidation, TreeMethodsThatNeedACanopyModel)
{
    // Each method gets a fresh graph with only a cloud linked, so the answer depends on the method
    // number alone. The two exceptions must agree with what tree_method_needs_chm reports.
    for (int method = 0; method < 8; ++method) {
        WorkflowGraph g;
        const auto input = g.add_node(T::InputLas, 0, 0);
        const auto trees = g.add_node(T::TreeDetection, 0, 0);
        g.find_node(trees)->method = method;
        ASSERT_TRUE(g.connect(input, trees));
        if (method == 1 || method == 6) {
            // The input keeps its default vertical domain here, so this also shows that tree
            // detection is not held to the above-ground rule that the CHM obeys.
            expect_pass(g, "point-cloud method");
            continue;
        }
        expect_fail(g,
                    std::string("Node 'Tree detection and extraction': selected method '") +
                        tree_method_display_name(method) +
                        "' requires a CHM input. Connect a CHM product or choose a point-cloud method (Li 2012, "
                        "Ferraz AMS3D, or AMS3D_v2).",
                    trees, "method " + std::to_string(method));
    }
    // A CHM from an already normalised input satisfies method 0.
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto chm = g.add_node(T::Chm, 0, 0);
    const auto trees = g.add_node(T::TreeDetection, 0, 0);
    // Without this the CHM node itself would fail the height rule, and the tree node's link would
    // never be what decides the result.
    g.find_node(input)->vertical_domain = 1;
    ASSERT_TRUE(g.connect(input, chm));
    ASSERT_TRUE(g.connect(input, trees));
    ASSERT_TRUE(g.connect(chm, trees));
    expect_pass(g, "CHM linked");
}

TEST(WorkflowValidation, BrokenIncomingLinks)
{
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto dtm = g.add_node(T::Dtm, 0, 0);
    const auto hn = g.add_node(T::HeightNormalization, 0, 0);
    ASSERT_TRUE(g.connect(input, dtm));
    ASSERT_TRUE(g.connect(input, hn));
    // This becomes links[2], which the end of the test rewrites by index, so the order of the
    // three connect calls matters.
    ASSERT_TRUE(g.connect(dtm, hn));
    // The tool has cloud and dtm inputs but none called "vector". Its real inputs are all
    // satisfied, so the bad port name is the only thing left to report.
    g.links.push_back({input, hn, "cloud", "vector"});
    expect_fail(g, "Node 'Height Normalization' contains an invalid input connection.", hn, "unknown port");
    g.links.pop_back();
    // An output of the wrong kind written straight into the link list.
    g.links[2].from_port = "cloud";
    g.links[2].from_node = input;
    // The link now brings a cloud to the dtm port. For a required input a wrong kind counts as no
    // supply at all, so the message says missing and not incompatible.
    expect_fail(g, "Node 'Height Normalization' is missing required input: DTM.", hn, "wrong kind, supply");
}

TEST(WorkflowValidation, IncompatibleLinkIntoAnOptionalInput)
{
    WorkflowGraph g;
    const auto input = g.add_node(T::InputLas, 0, 0);
    const auto clip = g.add_node(T::Clip, 0, 0);
    ASSERT_TRUE(g.connect(input, clip));
    // The required cloud is already linked and the vector input may stay empty, so nothing is
    // missing. The mismatch itself has to be reported, with the port's label first and the
    // expected kind after it.
    g.links.push_back({input, clip, "cloud", "vector"});
    expect_fail(g, "Incompatible connection into 'Clip': Polygon/Vector (optional) expects Polygon/Vector.", clip,
                "cloud into the vector input");
}

TEST(WorkflowValidation, PitFreeThresholds)
{
    // Equal neighbours, a leading space and one trailing comma are accepted. An empty entry
    // between commas is not, and a lone comma counts as an invalid entry, whereas an empty text
    // counts as having no thresholds.
    const struct {
        const char* text;
        const char* problem; // empty: passes
    } cases[] = {
        {"0,2,5,10,15", ""},
        {"0,2,2", ""},
        {" 0,2,5", ""},
        {"0,2,5,", ""},
        {"0,5,2", "' pit-free thresholds must be sorted ascending."},
        {"0,,2", "' contains an invalid pit-free threshold."},
        {"0,x", "' contains an invalid pit-free threshold."},
        {",", "' contains an invalid pit-free threshold."},
        {"", "' requires at least one pit-free threshold."},
    };
    for (const auto& c : cases) {
        WorkflowGraph g;
        const auto input = g.add_node(T::InputLas, 0, 0);
        const auto chm = g.add_node(T::Chm, 0, 0);
        g.find_node(input)->vertical_domain = 1;
        g.find_node(chm)->pitfree_thresholds = c.text;
        ASSERT_TRUE(g.connect(input, chm));
        // The field is a C string, so this tests its first character: an empty text marks a row
        // that must pass.
        if (*c.problem)
            expect_fail(g, std::string("Node 'CHM") + c.problem, chm, c.text);
        else
            expect_pass(g, c.text);
        g.find_node(chm)->chm_method = "p2r"; // thresholds belong to the pit-free method only
        expect_pass(g, std::string("p2r ") + c.text);
    }
}

TEST(WorkflowValidation, NodeFieldChecks)
{
    // NaN compares false with everything, so a check written as "resolution <= 0" would let it
    // through. The rows using it pin that it is rejected.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        T type;
        std::function<void(WorkflowNode&)> change;
        // An empty text means the node must still pass after the change, and "gap" stands for the
        // long canopy gap message put together below the table.
        const char* message; // after "Node '<name>", or a whole message when it starts with "!"
    } cases[] = {
        {T::Chm, [](WorkflowNode& n) { n.resolution = 0.0; }, "' requires resolution > 0."},
        {T::Chm, [&](WorkflowNode& n) { n.resolution = nan; }, "' requires resolution > 0."},
        {T::Chm, [](WorkflowNode& n) { n.buffer = -1.0; }, "' requires a non-negative buffer."},
        {T::Chm, [](WorkflowNode& n) { n.idw_k = 0; }, "' has invalid CHM IDW parameters."},
        {T::Chm, [](WorkflowNode& n) { n.idw_power = 0.0; }, "' has invalid CHM IDW parameters."},
        {T::Chm, [](WorkflowNode& n) { n.idw_max_radius = -0.5; }, "' has invalid CHM IDW parameters."},
        {T::Chm, [](WorkflowNode& n) { n.idw_max_radius = 0.0; }, ""},
        {T::Chm,
         [&](WorkflowNode& n) {
             n.chm_method = "spikefree";
             // Zero is refused for the freeze distance but accepted for the height buffer, as the
             // third spike-free row shows.
             n.spikefree_freeze_distance = 0.0;
         },
         "!Invalid spike-free distance or height buffer"},
        {T::Chm,
         [&](WorkflowNode& n) {
             n.chm_method = "spikefree";
             n.spikefree_height_buffer = inf;
         },
         "!Invalid spike-free distance or height buffer"},
        {T::Chm,
         [&](WorkflowNode& n) {
             n.chm_method = "spikefree";
             n.spikefree_height_buffer = 0.0;
             // An empty threshold list fails under the pit-free method, so passing here proves
             // that the list is ignored for spike-free.
             n.pitfree_thresholds = "";
         },
         ""},
        {T::GridMetrics, [](WorkflowNode& n) { n.resolution = -2.0; }, "' requires resolution > 0."},
        {T::DtmAlias, [](WorkflowNode& n) { n.resolution = 0.0; }, "' requires resolution > 0."},
        {T::NoiseRemoval, [](WorkflowNode& n) { n.resolution = 0.0; }, ""},
        {T::NoiseRemoval, [](WorkflowNode& n) { n.buffer = -0.01; }, "' requires a non-negative buffer."},
        {T::CanopyGap, [](WorkflowNode&) {}, ""},
        {T::CanopyGap, [](WorkflowNode& n) { n.method = 6; }, "gap"},
        {T::CanopyGap, [](WorkflowNode& n) { n.method = 4; }, ""},
        {T::CanopyGap,
         [](WorkflowNode& n) {
             // For a canopy gap node these two fields act as minimum and maximum area, so 50
             // against 40 breaks the "maximum area >= minimum area" rule. A negative buffer, in
             // the last row, gets the general buffer message instead of this one.
             n.resolution = 50.0;
             n.buffer = 40.0;
         },
         "gap"},
        {T::CanopyGap, [&](WorkflowNode& n) { n.threshold = nan; }, "gap"},
        {T::CanopyGap, [](WorkflowNode& n) { n.resolution = -1.0; }, "gap"},
        {T::CanopyGap, [](WorkflowNode& n) { n.buffer = -1.0; }, "' requires a non-negative buffer."},
    };
    const std::string gap_tail =
        "' requires a finite height threshold, maximum area >= minimum area, and 4- or 8-neighbor connectivity.";
    int index = 0;
    for (const auto& c : cases) {
        WorkflowGraph g;
        const auto input = g.add_node(T::InputLas, 0, 0);
        // Marks the input as already normalised, so a CHM row can fail only through the field it
        // changes.
        g.find_node(input)->vertical_domain = 1;
        std::uint32_t id = 0;
        // A canopy gap node takes a CHM and not a cloud, so it needs a CHM node in between. That
        // node keeps its defaults, which are valid, and the blame can only fall on the gap node.
        if (c.type == T::CanopyGap) {
            const auto chm = g.add_node(T::Chm, 0, 0);
            id = g.add_node(T::CanopyGap, 0, 0);
            ASSERT_TRUE(g.connect(input, chm));
            ASSERT_TRUE(g.connect(chm, id));
        } else {
            id = g.add_node(c.type, 0, 0);
            ASSERT_TRUE(g.connect(input, id));
        }
        // Taken after the last add_node, so no later insertion can disturb the reference. The
        // expected messages read the node's name from it.
        WorkflowNode& node = *g.find_node(id);
        c.change(node);
        const std::string what = "case " + std::to_string(index++);
        // A string is needed because comparing the C string with "gap" would compare addresses.
        // Empty text is handled first below, so looking at the first character always finds one.
        const std::string message = c.message;
        if (message.empty())
            expect_pass(g, what);
        else if (message == "gap")
            expect_fail(g, "Node '" + node.name + gap_tail, id, what);
        else if (message[0] == '!')
            expect_fail(g, message.substr(1), id, what);
        else
            expect_fail(g, "Node '" + node.name + message, id, what);
    }
}

TEST(WorkflowValidation, InputFilesMustExist)
{
    test::TempDir dir;
    const std::string file = (dir / "plots.gpkg").string();
    // The temporary stream closes at the end of the statement, so the file is on disk before
    // validation. One byte is enough, and the same file serves all three input types: only
    // existence matters, not content or extension.
    std::ofstream(file) << "x";
    for (const T type : {T::InputVector, T::InputRaster, T::InputFieldTable}) {
        WorkflowGraph g;
        const auto id = g.add_node(type, 0, 0);
        // Read from the node because each input type has its own default name and the messages
        // quote it.
        const std::string name = g.find_node(id)->name;
        expect_fail(g, "Node '" + name + "' requires a selected input file.", id, name);
        g.find_node(id)->input_file = (dir / "missing.tif").string();
        expect_fail(g, "Node '" + name + "' input file does not exist: " + (dir / "missing.tif").string(), id, name);
        g.find_node(id)->input_file = file;
        expect_pass(g, name + " file");
        g.find_node(id)->input_file = dir.path().string(); // an existing folder passes
        expect_pass(g, name + " folder");
    }
    WorkflowGraph product; // other input tools do not check their file
    product.add_node(T::InputProduct, 0, 0);
    expect_pass(product, "existing product");
}

TEST(WorkflowValidation, ClipPolygons)
{
    test::TempDir dir;
    const std::string polygons = (dir / "stands.gpkg").string();
    std::ofstream(polygons) << "x";
    const std::string missing = (dir / "gone.gpkg").string();
    const std::string no_path_message =
        "' uses polygon clipping but no polygon/vector file is selected in the tool or connected as a reusable input.";

    const struct {
        std::string polygon_file;
        std::string linked_file; // "-": no vector link
        // A numeric geometry decides: 1 means polygon clipping, and 0 means none, so even a
        // missing file is ignored. Without that key, or with text that is not JSON, a path set in
        // the tool or linked to it is checked. A geometry given as the string "1" does not count
        // as polygon clipping.
        std::string tool_state;
        std::string message; // empty: passes
    } cases[] = {
        {"", "-", "", ""},
        {"", "-", "{\"geometry\":1}", no_path_message},
        {"", "-", "{\"geometry\":0}", ""},
        {missing, "-", "{\"geometry\":0}", ""},
        {missing, "-", "", "' polygon/vector file does not exist: " + missing},
        {missing, "-", "{\"mode\":3}", "' polygon/vector file does not exist: " + missing},
        {missing, "-", "not json", "' polygon/vector file does not exist: " + missing},
        {polygons, "-", "", ""},
        {"", polygons, "", ""},
        {"", missing, "", "' polygon/vector file does not exist: " + missing},
        {"", "", "{\"geometry\":1}", no_path_message},
        {"", missing, "{\"geometry\":\"1\"}", ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        WorkflowGraph g;
        const auto input = g.add_node(T::InputLas, 0, 0);
        const auto clip = g.add_node(T::Clip, 0, 0);
        ASSERT_TRUE(g.connect(input, clip));
        // "-" keeps two situations apart: no link at all, and a linked input node whose path is
        // empty.
        if (c.linked_file != "-") {
            const auto vector = g.add_node(T::InputVector, 0, 0);
            g.find_node(vector)->input_file = c.linked_file;
            g.find_node(vector)->enabled = false; // keep its own file check out of the way
            // A link from the disabled node still supplies its path, so a missing linked file is
            // reported against Clip and not against the vector input.
            ASSERT_TRUE(g.connect(vector, clip, "vector"));
        }
        g.find_node(clip)->polygon_file = c.polygon_file;
        g.find_node(clip)->tool_state_json = c.tool_state;
        const std::string what = "case " + std::to_string(index++);
        if (c.message.empty())
            expect_pass(g, what);
        else
            expect_fail(g, "Node 'Clip" + c.message, clip, what);
    }
}

TEST(WorkflowValidation, ModellingFiles)
{
    test::TempDir dir;
    const std::string missing = (dir / "gone.xlsx").string();
    const struct {
        std::function<void(WorkflowNode&)> change;
        const char* message;
    } cases[] = {
        {[](WorkflowNode&) {}, ""},
        {[&](WorkflowNode& n) {
             // Source 1 makes the calibration come from the spreadsheet. The next row sets the
             // same missing path without the source and must pass.
             n.calibration_source = 1;
             n.calibration_spreadsheet = missing;
         },
         "' calibration spreadsheet does not exist."},
        {[&](WorkflowNode& n) { n.calibration_spreadsheet = missing; }, ""},
        {[&](WorkflowNode& n) { n.plot_polygon_file = missing; }, "' calibration polygon file does not exist."},
        {[&](WorkflowNode& n) {
             n.calibration_source = 1;
             // The mirror case: with the spreadsheet as source, the missing polygon file is not
             // looked at, though it fails under the default source.
             n.plot_polygon_file = missing;
         },
         ""},
        {[](WorkflowNode& n) { n.stand_summaries = true; },
         "' requires a stand polygon file and stand ID field when stand summaries are enabled."},
        {[](WorkflowNode& n) {
             n.stand_summaries = true;
             // The test never creates this file. Stand summaries need both fields filled in, but
             // the path is not checked for existence.
             n.stand_polygon_file = "stands.gpkg";
             n.stand_id_field = "ID";
         },
         ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        WorkflowGraph g;
        const auto input = g.add_node(T::InputLas, 0, 0);
        // Grid metrics are the modelling tool's required input. Its field table is optional and
        // stays unlinked, so the calibration fields alone decide the result.
        const auto grid = g.add_node(T::GridMetrics, 0, 0);
        const auto model = g.add_node(T::PixelModeling, 0, 0);
        ASSERT_TRUE(g.connect(input, grid));
        ASSERT_TRUE(g.connect(grid, model));
        c.change(*g.find_node(model));
        const std::string what = "case " + std::to_string(index++);
        if (*c.message)
            expect_fail(g, std::string("Node 'Pixel-based modeling") + c.message, model, what);
        else
            expect_pass(g, what);
    }
}

TEST(WorkflowValidation, ReportsTheFirstProblemInNodeOrder)
{
    WorkflowGraph g;
    const auto late = g.add_node(T::Dtm, 0, 0);
    const auto early = g.add_node(T::Chm, 0, 0);
    g.find_node(early)->resolution = 0.0;
    // The DTM was added first, so its missing input is reported although the CHM has a bad
    // resolution and no input either. Validation stops at the first problem and does not collect
    // them.
    expect_fail(g, "Node 'DTM' is missing required input: Point Cloud with ground.", late, "first node first");
    std::string message;
    EXPECT_FALSE(g.validate(message)); // the node id is optional
}

} // namespace
} // namespace tarvik
