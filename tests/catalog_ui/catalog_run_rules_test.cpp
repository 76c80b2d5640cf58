// The Catalog run's decisions without a window: folder naming, manifest rows,
// the coordinate-transform line, the Grid Metrics height-domain check, the
// engine settings taken from the workflow, the nodes a run cannot carry out,
// the tile counts of the processing tree and the metadata sidecar.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "catalog/catalog_option_lengths.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plan.h"
#include "catalog/catalog_tile_scheduler.h"
#include "catalog_ui/catalog_run_rules.h"
#include "pointcloud/load_transform.h"
#include "terrain/dtm_params.h"
#include "flow_run/workflow_run_rules.h"
#include "support/test_support.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Works through a table of field text, input files and expected folder name, then checks the
// folder that holds the run. A usable field wins over the inputs; a blank one makes the name come
// from the files, by stem for a single input and by count for several.
TEST(CatalogRunRules, NamesTheRunFolderFromTheFieldOrTheInputs)
{
    // One row: what the user typed, the inputs of the run, and the name that must result. The
    // inputs matter only in the rows whose field is blank once trimmed.
    struct Case {
        QString field;
        std::vector<fs::path> inputs;
        QString name;
    };
    // Spaces around the field are dropped first, so two spaces count as empty and x.laz gives
    // x_TarvikCatalog, while three inputs give a name with the count 3. Characters unfit for a
    // folder name are replaced one for one, not collapsed: the seven between q and z in the last
    // row become seven underscores.
    const std::vector<Case> cases = {
        {QStringLiteral("Run"), {"/d/a.laz", "/d/b.laz"}, QStringLiteral("Run")},
        {QStringLiteral("  "), {"/data/x.laz"}, QStringLiteral("x_TarvikCatalog")},
        {QString(), {"/d/a.laz", "/d/b.laz", "/d/c.laz"}, QStringLiteral("TarvikCollection_3_files_TarvikCatalog")},
        {QStringLiteral("a/b:c"), {"/d/a.laz"}, QStringLiteral("a_b_c")},
        {QStringLiteral(" q*?\"<>|\\z "), {"/d/a.laz"}, QStringLiteral("q_______z")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikCatalogRunName(c.field, c.inputs), c.name) << c.field.toStdString();

    // The base is the first input's folder unless the Workspace field says
    // otherwise; the base itself is never altered.
    EXPECT_EQ(tarvikCatalogRunBase(QString(), {"/data/x.laz", "/other/y.laz"}), fs::path("/data"));
    // Only the surrounding spaces go. The colon, which a run name would turn into an underscore,
    // and the trailing slash both stay; a path with a trailing slash compares unequal to one
    // without it, so this also catches a base that was tidied up.
    EXPECT_EQ(tarvikCatalogRunBase(QStringLiteral(" /w:s/ "), {"/data/x.laz"}), fs::path("/w:s/"));
}

// A run name is joined to a base folder, so a single dot would mean the base itself and two dots
// its parent. Files of the run, and any cleanup of them, would then land outside a folder of the
// run's own.
TEST(CatalogRunRules, RunNamesOfDotsNameNoFolderOfTheirOwn)
{
    // The padded name shows that spaces are trimmed before the test: checked as typed, it would
    // look like an ordinary name. An empty name is refused as well.
    for (const char* name : {".", "..", " .. ", ""})
        EXPECT_FALSE(tarvikCatalogRunNameUsable(QString::fromLatin1(name))) << name;
    // Just the two special names are refused, not dots as such: three dots, a leading dot and a
    // dot inside the name are ordinary folder names.
    for (const char* name : {"...", ".a", "run.1", "x"})
        EXPECT_TRUE(tarvikCatalogRunNameUsable(QString::fromLatin1(name))) << name;
}

// Checks how workspace, run name and project combine into one path, with a fallback for each part
// that is blank. The rows also tie this function to the replacement of characters and the refusal
// of dot names tested above.
TEST(CatalogRunRules, OutputWorkspaceFolderFromTheFieldsOrTheProject)
{
    struct Case {
        QString workspace, runName, project;
        fs::path folder;
    };
    // With a workspace the result is workspace/name; without one it is project/Catalog/name, and
    // with no project either it is the relative path Catalog/name. A blank or unusable run name
    // becomes Run. So " /w " with "A/B:C" gives /w/A_B_C, the slash in the name not opening a
    // subfolder.
    for (const Case& c : std::vector<Case>{
             {QStringLiteral(" /w "), QStringLiteral("A/B:C"), QStringLiteral("/p"), "/w/A_B_C"},
             {QString(), QString(), QStringLiteral("/p"), "/p/Catalog/Run"},
             {QString(), QStringLiteral(" x "), QString(), "Catalog/x"},
             // Names of dots would be the workspace itself or the folder above.
             {QStringLiteral("/w"), QStringLiteral(".."), QString(), "/w/Run"},
             {QStringLiteral("/w"), QStringLiteral(" . "), QString(), "/w/Run"},
         })
        EXPECT_EQ(tarvikOutputWorkspaceFolder(c.workspace, c.runName, c.project), c.folder) << c.folder;
}

// The manifest is comma-separated text, so a path that holds a comma or a quote must be quoted or
// it would shift the columns after it. Plain values stay bare.
TEST(CatalogRunRules, ManifestRowsQuoteOnlyWhatNeedsIt)
{
    // The header fixes the column order that the rows below rely on: six columns, hence five
    // commas in a row even where products are absent.
    EXPECT_STREQ(kCatalogManifestHeader, "tile_id,state,points,dtm,chm,tree_metrics");
    EXPECT_EQ(tarvikCatalogManifestRow(3, QStringLiteral("done"), 1234567, QStringLiteral("/r/DTM/tiles/a_DTM.tif"),
                                       QString(), QString()),
              QStringLiteral("3,done,1234567,/r/DTM/tiles/a_DTM.tif,,"));
    // The comma forces the quotes around the whole path, and each quote inside it is doubled, the
    // usual CSV rule: "x" is written as ""x"" within the quoted field. The two empty paths after
    // it still leave their commas.
    EXPECT_EQ(tarvikCatalogManifestRow(1, QStringLiteral("failed"), 0, QStringLiteral("/r/a,b \"x\".tif"), QString(),
                                       QString()),
              QStringLiteral("1,failed,0,\"/r/a,b \"\"x\"\".tif\",,"));
}

// The log line prints the local bounds and the source bounds computed back from them, so a reader
// can check the shift against the file. Large coordinates need the full digits, since rounding
// would move the printed bounds.
TEST(CatalogRunRules, CoordinateLineKeepsSeventeenDigitsAndConvertsBack)
{
    // The way back is source = local / scale - shift. With scale 1 the lower x is -103.5 +
    // 885125.5 = 885022 and the upper y is 530.75 + 629688.25 = 630219. The shifts are binary
    // fractions, so the sums are exact and the text can be compared literally.
    PointCloudLoadTransform t;
    t.shift_x = -885125.5;
    t.shift_y = -629688.25;
    t.shift_z = -370.0;
    t.scale = 1.0;
    EXPECT_EQ(tarvikCoordinateTransformLine(t, -103.5, -531.25, 103.5, 530.75),
              QStringLiteral("Coordinate transform | local=(source+shift)*scale | shift=(-885125.5,-629688.25,-370) "
                             "scale=1 | local cloud bounds=[-103.5,-531.25]-[103.5,530.75] | source "
                             "bounds=[885022,629157]-[885229,630219]"));
    // Dividing the local 1.0 by the held scale gives about 1e15, large but finite, where dividing
    // by zero would put inf into the line.
    t.scale = 0.0; // held to 1e-15 so the conversion stays finite
    EXPECT_FALSE(tarvikCoordinateTransformLine(t, 1.0, 1.0, 2.0, 2.0).contains(QStringLiteral("inf")));
}

// Input -> Grid Metrics, and Input -> Normalization -> (disabled Ground) ->
// Grid Metrics: the second is fed heights above ground two links upstream.
struct GridGraph {
    // Holds the graph together with the ids the tests need to change or query single nodes. The
    // constructor fills both, so a fresh GridGraph in each test starts with the nodes enabled and
    // unchanged.
    WorkflowGraph graph;
    std::uint32_t direct = 0, normalized = 0, norm = 0;
    GridGraph()
    {
        const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
        norm = graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
        // This node is of type CloudMetrics and stands between the normalisation and the second
        // grid node. The search for the height domain therefore has to pass through a node that
        // does not itself normalise, instead of looking at the direct predecessor only.
        const std::uint32_t ground = graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
        direct = graph.add_node(WorkflowTaskType::GridMetrics, 0, 0);
        normalized = graph.add_node(WorkflowTaskType::GridMetrics, 0, 0);
        graph.links.push_back({input, norm, "", ""});
        graph.links.push_back({norm, ground, "", ""});
        graph.links.push_back({ground, normalized, "", ""});
        graph.links.push_back({input, direct, "", ""});
        // The names are set because the preflight puts them into its list of nodes, where "Grid A"
        // is compared literally.
        graph.find_node(direct)->name = "Grid A";
        graph.find_node(normalized)->name = "Grid B";
    }
};

// The answer depends on the path that feeds a node, not on whether the graph holds a normalisation
// somewhere: both grid nodes are in one graph and get different answers.
TEST(CatalogRunRules, GridMetricsDomainFollowsTheLinksUpstream)
{
    GridGraph g;
    EXPECT_FALSE(tarvikGridMetricsInputIsNormalized(g.graph, g.direct));
    EXPECT_TRUE(tarvikGridMetricsInputIsNormalized(g.graph, g.normalized));
    // A disabled normalisation node does not count.
    g.graph.find_node(g.norm)->enabled = false;
    // The links are untouched, so only the enabled flag changes the answer: the search goes past
    // the disabled node and reaches the input with its elevations.
    EXPECT_FALSE(tarvikGridMetricsInputIsNormalized(g.graph, g.normalized));
}

// Takes one graph through three states: limits wholly outside the source elevations, limits that
// overlap them, and a source range that is unknown. The first stops the run, the second leads to a
// question, the third lets it pass.
TEST(CatalogRunRules, GridPreflightBlocksLimitsThatMissTheSourceElevations)
{
    GridGraph g;
    // The reference stays valid for the later steps because no node is added after it is taken.
    // Changing the limits through it changes what the next preflight call sees.
    GridMetricsParams& a = g.graph.find_node(g.direct)->grid_metrics;
    a.minimum_height = 0.0;
    a.maximum_height = 80.0;
    a.canopy_threshold = 2.0f;
    // bcts lies at 325-418 m: heights 0-80 m read as elevations pass nothing.
    const CatalogGridPreflight blocked = tarvikCatalogGridPreflight(g.graph, 325.0, 418.0);
    // The node's range 0 to 80 ends below 325, where the source begins, so no point could pass the
    // height limits and each cell would be empty. Grid B does not prevent the block, as its
    // heights come from the normalisation.
    EXPECT_TRUE(blocked.blocked);
    ASSERT_FALSE(blocked.logLines.isEmpty());
    EXPECT_EQ(blocked.logLines.last(),
              QStringLiteral("TARVIKFLOW CATALOG GRID PREFLIGHT BLOCKED | elevation range does not overlap source"));
    EXPECT_TRUE(blocked.blockText.contains(QStringLiteral("Current range: 0.00 to 80.00 m\nSource elevation range: "
                                                          "approximately 325.00 to 418.00 m")));
    // The domain is stored on the nodes: A in elevation, B above ground.
    EXPECT_FALSE(g.graph.find_node(g.direct)->grid_metrics.use_height_above_ground);

    // Overlapping limits are only listed for the question; the node fed by
    // the normalisation is not listed.
    a.minimum_height = 400.0;
    // 400 to 500 m and 325 to 418 m share the stretch from 400 to 418 m. A partial overlap is
    // enough, because whether the limits are meant that way is for the user to answer.
    a.maximum_height = 500.0;
    const CatalogGridPreflight listed = tarvikCatalogGridPreflight(g.graph, 325.0, 418.0);
    EXPECT_FALSE(listed.blocked);
    EXPECT_EQ(listed.elevationNodes,
              QStringList{QStringLiteral("Grid A: 400.00 to 500.00 m; canopy threshold 2.00 m")});
    // The earlier call ran on this same graph and the nodes' domains agree with their inputs by
    // now, so this call reports no node as changed.
    EXPECT_TRUE(listed.changedNodes.empty());
    EXPECT_TRUE(tarvikCatalogGridQuestion(listed.elevationNodes)
                    .endsWith(QStringLiteral("Grid A: 400.00 to 500.00 m; canopy threshold 2.00 m\n\nReview these "
                                             "values before processing. Continue with the current values?")));
    // With no readable header the range stays infinite: nothing is blocked.
    a.minimum_height = 0.0;
    a.maximum_height = 1.0;
    // The call below passes plus infinity as the minimum and minus infinity as the maximum, the
    // state a search for both keeps when it met no value. Taken as a real range it would overlap
    // nothing and block each run whose headers could not be read.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(tarvikCatalogGridPreflight(g.graph, inf, -inf).blocked);
}

// Feeds the options of a window run into the worker planner and expects the number of tiles asked
// for, with and without a workflow. It guards against a memory budget in the options that silently
// overrides the panel.
TEST(CatalogRunRules, TheWindowsRunTakesThePanelsTilesAtATime)
{
    // Tiles of about 600 MB at work each: a memory budget of 1 GiB would let
    // one in at a time whatever the panel says.
    const std::vector<std::uint64_t> estimates(6, 600'000'000);
    // A graph with an input alone is enough here: the point is that a workflow's presence leaves
    // the budget as it is without one.
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    for (const WorkflowGraph* g : {static_cast<const WorkflowGraph*>(nullptr), static_cast<const WorkflowGraph*>(&graph)})
        for (const int atATime : {2, 4}) {
            // Two tiles of 600 MB need 1.2 GB, more than the 1.07 GB of a 1 GiB budget, so such a
            // budget would cut both requests to one worker. The six estimates exceed the largest
            // request of four, so the number of tiles is no limit either.
            const CatalogTerrainPipelineOptions o = tarvikCatalogRunOptions(g, DTMParams{});
            const CatalogWorkerPlan plan = plan_catalog_workers(o.threads, atATime, 8, o.memory_budget_mb, estimates);
            EXPECT_EQ(plan.active_workers, atATime) << (g ? "workflow" : "no workflow");
            // The eight given to the planner are shared out evenly: two workers get four threads
            // each, four workers get two.
            EXPECT_EQ(plan.threads_per_worker, 8 / atATime);
        }
}

// Covers both layers that know about such inputs. The rules layer names the nodes that cannot work
// on heights, and the engine itself turns down products that need elevations, for callers that
// come to it with options of their own.
TEST(CatalogRunRules, AnInputOfHeightsAboveGroundRunsTheCanopyStepsOnItsHeights)
{
    using T = WorkflowTaskType;
    // The canopy steps take the heights as they are; a node that needs
    // elevations or a terrain is refused, as a workflow run without Catalog
    // stops at it.
    const struct {
        // Each row lists the nodes after the input and those expected back as refused, in graph
        // order. In the third row the CHM runs although the normalisation before it is refused,
        // since the input already holds heights.
        std::vector<T> nodes;
        std::vector<T> refused;
    } cases[] = {
        {{T::Chm}, {}},
        {{T::Chm, T::TreeDetection, T::TreeMetrics, T::GridMetrics, T::VoxelMetrics}, {}},
        {{T::GroundFiltering, T::Dtm, T::HeightNormalization, T::Chm},
         {T::GroundFiltering, T::Dtm, T::HeightNormalization}},
        {{T::Chm, T::Classification, T::Slope}, {T::Classification, T::Slope}},
    };
    for (const auto& c : cases) {
        // The nodes are added without links, so the refusals here follow from the kinds of node
        // and the input's domain.
        WorkflowGraph graph;
        const std::uint32_t input = graph.add_node(T::InputLas, 0, 0);
        for (const T type : c.nodes)
            graph.add_node(type, 0, 0);
        // This field of the input node is what turns the run into one on heights above ground. It
        // has to be set before the options are built, as they are read from the graph at that
        // moment.
        graph.find_node(input)->vertical_domain = 1;
        const CatalogTerrainPipelineOptions o = tarvikCatalogRunOptions(&graph, DTMParams{});
        EXPECT_TRUE(o.input_heights_above_ground);
        // The products value is "terrain" even for a CHM alone, and it is the one value the engine
        // accepts for such sources, as the last part of this test shows.
        EXPECT_EQ(o.products, "terrain");
        EXPECT_TRUE(o.chm);
        const std::vector<CatalogNodeNotRun> notRun = tarvikCatalogNodesNotRun(graph, o);
        std::vector<T> refused;
        // The ids are turned back into kinds so that one comparison checks which nodes were
        // refused, how many and in what order. Only the start of the reason is compared.
        for (const CatalogNodeNotRun& n : notRun) {
            refused.push_back(graph.find_node(n.id)->type);
            EXPECT_TRUE(n.reason.startsWith(QStringLiteral("it needs elevations, and the Input LAS/LAZ node takes its "
                                                           "points as heights above ground")))
                << n.reason.toStdString();
        }
        EXPECT_EQ(refused, c.refused);
    }
    // The engine takes such sources for products "terrain" only.
    test::TempDir dir;
    CatalogPipelineRun run;
    // The defaults are applied first and the fields under test set after them; the other way round
    // the defaults could overwrite the combination that is to be refused.
    run.options.apply_command_line_defaults();
    run.options.input_heights_above_ground = true;
    run.options.products = "dtm";
    run.options.input_dir = dir.path();
    run.options.output_dir = dir.path() / "out";
    std::string error;
    // The refusal must come before anything is created on disk, hence the check afterwards that
    // the output folder does not exist.
    EXPECT_FALSE(prepare_catalog_pipeline(run, error));
    EXPECT_EQ(error, "The sources hold heights above ground: products ground, dtm and normalize need elevations.");
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// Grows one graph node by node and rebuilds the options after each change, so every assertion
// depends on the nodes and enabled flags left by the steps before it. A block moved or inserted
// here changes what the later ones see.
TEST(CatalogRunRules, EngineSettingsFollowTheTerrainNodes)
{
    DTMParams project;
    project.resolution = 2.0f;
    // No workflow: DTM and normalised clouds with the project's DTM settings.
    CatalogTerrainPipelineOptions o = tarvikCatalogRunOptions(nullptr, project);
    // A null graph stands for a run without a workflow. It gets the full terrain products, and the
    // DTM resolution of 2 comes from the project's settings because no node can supply one.
    EXPECT_EQ(o.products, "terrain");
    EXPECT_FLOAT_EQ(o.dtm.resolution, 2.0f);

    WorkflowGraph graph;
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    graph.find_node(ground)->method = 2; // CSF
    // The products value is the furthest terrain stage the enabled nodes ask for: a ground node
    // alone gives "ground", a DTM node raises it to "dtm", and a normalisation raises it to
    // "terrain".
    EXPECT_EQ(tarvikCatalogRunOptions(&graph, project).products, "ground");
    EXPECT_EQ(tarvikCatalogRunOptions(&graph, project).ground.algorithm, 2);
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    graph.find_node(dtm)->resolution = 0.5;
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_EQ(o.products, "dtm");
    // The node's 0.5 replaces the project's 2.0, so a node's own setting has priority while the
    // node is enabled.
    EXPECT_FLOAT_EQ(o.dtm.resolution, 0.5f);
    // A CHM node makes a CHM only beside the normalised clouds.
    const std::uint32_t chm = graph.add_node(WorkflowTaskType::ChmTerrain, 0, 0);
    graph.find_node(chm)->resolution = 0.25;
    // The node asks for a CHM, yet without heights above ground the flag stays off. The same node
    // takes effect as soon as a normalisation node joins the graph, with no change to the node
    // itself.
    EXPECT_FALSE(tarvikCatalogRunOptions(&graph, project).chm);
    const std::uint32_t norm = graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_EQ(o.products, "terrain");
    EXPECT_TRUE(o.chm);
    EXPECT_FLOAT_EQ(o.chm_params.resolution, 0.25f);
    graph.find_node(norm)->enabled = false;
    EXPECT_FALSE(tarvikCatalogRunOptions(&graph, project).chm);
    graph.find_node(norm)->enabled = true;
    // A disabled DTM node sets nothing.
    graph.find_node(dtm)->enabled = false;
    // With the node off, the resolution falls back from its 0.5 to the project's 2.0. The node
    // stays disabled until the Slope part at the end.
    EXPECT_FLOAT_EQ(tarvikCatalogRunOptions(&graph, project).dtm.resolution, 2.0f);
    // Noise removal and Grid Metrics nodes with their settings and metrics.
    EXPECT_FALSE(o.noise);
    // These two read the options built before the noise and grid nodes exist, so they show that
    // the steps are off unless a node asks for them.
    EXPECT_FALSE(o.grid_metrics);
    const std::uint32_t noise = graph.add_node(WorkflowTaskType::NoiseRemoval, 0, 0);
    graph.find_node(noise)->noise.radius = 0.5;
    graph.find_node(noise)->noise.noise_class = 18;
    const std::uint32_t grid = graph.add_node(WorkflowTaskType::GridMetrics, 0, 0);
    graph.find_node(grid)->grid_metrics.grid_size = 30.0f;
    // The text before the equals sign is the name of a user-defined metric and the rest its
    // expression; the options carry it as one parsed definition named tall.
    graph.find_node(grid)->node_settings = "tall=zmax > 20";
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_TRUE(o.noise);
    EXPECT_DOUBLE_EQ(o.noise_params.radius, 0.5);
    EXPECT_EQ(o.noise_params.noise_class, 18);
    EXPECT_TRUE(o.grid_metrics);
    EXPECT_FLOAT_EQ(o.grid_params.grid_size, 30.0f);
    ASSERT_EQ(o.grid_definitions.size(), 1u);
    EXPECT_EQ(o.grid_definitions[0].name, "tall");
    EXPECT_FALSE(o.trees);
    const std::uint32_t trees = graph.add_node(WorkflowTaskType::TreeDetection, 0, 0);
    graph.find_node(trees)->method = 3;
    // Detection and tree metrics are separate flags: the detection node turns on the trees alone,
    // and the metrics node added next turns on the measurements.
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_TRUE(o.trees);
    EXPECT_FALSE(o.tree_metrics) << "no Individual-tree metrics node";
    const std::uint32_t metrics = graph.add_node(WorkflowTaskType::TreeMetrics, 0, 0);
    graph.find_node(metrics)->tree_analysis.restrict_alpha_to_core = true;
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_TRUE(o.trees);
    EXPECT_EQ(o.tree_method, 3);
    EXPECT_TRUE(o.tree_analysis.restrict_alpha_to_core);
    EXPECT_TRUE(o.tree_metrics);
    // Takes away the heights that the grid and tree steps read. Both nodes stay enabled in the
    // graph, but their flags must drop, or the tiles would try to work on heights nobody made.
    graph.find_node(norm)->enabled = false;
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_FALSE(o.grid_metrics) << "the heights come with the normalisation";
    EXPECT_FALSE(o.trees);
    // A Slope node works on the tiles' terrain, which a normalising run has:
    // it makes the run one rather than being passed over.
    EXPECT_FALSE(o.steps.any());
    // The normalisation is still disabled here. Ground and DTM alone would give "dtm", so it is
    // the Slope node that raises the run to "terrain", and the trees come back along with the
    // heights such a run makes.
    graph.find_node(dtm)->enabled = true;
    graph.add_node(WorkflowTaskType::Slope, 0, 0);
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_EQ(o.products, "terrain");
    ASSERT_EQ(o.steps.analysis.size(), 1u);
    EXPECT_EQ(o.steps.analysis[0].product, "Slope");
    EXPECT_TRUE(o.trees) << "the steps come with the normalised heights";
}

// Ground filtering nodes one right after another: each replaces the ground of
// the one before, so the run classifies the ground with the last one's
// settings; with a step between them it keeps the first one's.
TEST(CatalogRunRules, AGroundFilteringNodeRightAfterAnotherGivesTheGround)
{
    using T = WorkflowTaskType;
    // Two graphs with the same kinds of node in a different order. The methods 0 and 2 tell the
    // two ground nodes apart, so the algorithm in the options shows whose settings were taken.
    const DTMParams project;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t ptd = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t csf = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = graph.add_node(T::Dtm, 0, 0);
    graph.find_node(ptd)->method = 0;
    graph.find_node(csf)->method = 2;
    ASSERT_TRUE(graph.connect(input, ptd));
    ASSERT_TRUE(graph.connect(ptd, csf));
    ASSERT_TRUE(graph.connect(csf, dtm));
    CatalogTerrainPipelineOptions o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_EQ(o.ground.algorithm, 2);
    // The replaced ground node is not reported as left out: its result would be overwritten at
    // once, so the run gives the same ground without it.
    EXPECT_TRUE(tarvikCatalogNodesNotRun(graph, o).empty());
    // The DTM between them in the run's order: the first ground, the second refused.
    graph = WorkflowGraph{};
    // Here the DTM is added before the second ground node and both hang on the first one. The
    // order of adding therefore decides that the DTM comes between them.
    const std::uint32_t input2 = graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t ptd2 = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm2 = graph.add_node(T::Dtm, 0, 0);
    const std::uint32_t csf2 = graph.add_node(T::GroundFiltering, 0, 0);
    graph.find_node(ptd2)->method = 0;
    graph.find_node(csf2)->method = 2;
    ASSERT_TRUE(graph.connect(input2, ptd2));
    ASSERT_TRUE(graph.connect(ptd2, dtm2));
    ASSERT_TRUE(graph.connect(ptd2, csf2)); // after the DTM, which was added first
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_EQ(o.ground.algorithm, 0);
    const std::vector<CatalogNodeNotRun> notRun = tarvikCatalogNodesNotRun(graph, o);
    // The DTM stands on the first ground and no terrain node follows the second, so only csf2 is
    // refused. Its id is checked because both ground nodes are of the same kind.
    ASSERT_EQ(notRun.size(), 1u);
    EXPECT_EQ(notRun[0].id, csf2);
}

// With a step between two Ground filtering nodes each terrain node stands on
// what comes before it in the run's order: a DTM on the last ground before
// it, a normalisation on the last ground (its copies, Direct TIN and KNN-IDW
// heights) and on the last DTM (the Existing DTM kinds).
TEST(CatalogRunRules, EachTerrainNodeStandsOnTheGroundAndTheDtmBeforeIt)
{
    using T = WorkflowTaskType;
    // Builds ground, DTM, ground, DTM and two normalisations, then checks how the options split
    // them into main settings and further ones. Two index conventions carry the chain: a number of
    // 0 or more points into the matching list of further steps, and -1 means none of them.
    const DTMParams project;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t ptd = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtmA = graph.add_node(T::Dtm, 0, 0);
    const std::uint32_t csf = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtmB = graph.add_node(T::Dtm, 0, 0);
    const std::uint32_t tin = graph.add_node(T::HeightNormalization, 0, 0);
    const std::uint32_t raster = graph.add_node(T::HeightNormalization, 0, 0);
    graph.find_node(ptd)->method = 0;
    // An unusual value on the first ground node, so that its arrival in the list of further
    // grounds proves the node's settings were carried along and not just its method.
    graph.find_node(ptd)->ground.ptd_spacing = 0.5f;
    graph.find_node(csf)->method = 2;
    graph.find_node(dtmB)->resolution = 2.0;
    // Method 2 takes heights from a DTM, while tin keeps its default. The two normalisations thus
    // depend on different things, one on a raster and the other on the ground points.
    graph.find_node(raster)->method = 2;
    for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {input, ptd}, {ptd, dtmA}, {ptd, csf}, {csf, dtmB}, {dtmB, tin}, {dtmB, raster}})
        ASSERT_TRUE(graph.connect(from, to));
    CatalogTerrainPipelineOptions o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_EQ(o.products, "terrain");
    // The copies stand on the last ground; the first DTM on the one before it.
    EXPECT_EQ(o.ground.algorithm, 2);
    // The main ground is the last one, csf, and the earlier ptd moves to the further list. The
    // value 0 of dtm_ground then means entry 0 of that list, so the first DTM still stands on ptd.
    ASSERT_EQ(o.more_grounds.size(), 1u);
    EXPECT_EQ(o.more_grounds[0].node_id, ptd);
    EXPECT_EQ(o.more_grounds[0].params.algorithm, 0);
    EXPECT_FLOAT_EQ(o.more_grounds[0].params.ptd_spacing, 0.5f);
    EXPECT_EQ(o.dtm_ground, 0);
    // The second DTM is the further one, and its ground of -1 is the main ground, csf. Grounds
    // keep the last node as the main one while DTMs keep the first, so the two lists must not be
    // read alike.
    ASSERT_EQ(o.more_dtms.size(), 1u);
    EXPECT_EQ(o.more_dtms[0].node_id, dtmB);
    EXPECT_EQ(o.more_dtms[0].ground, -1);
    // The raster heights (the last normalisation) sample the last DTM before them.
    EXPECT_EQ(o.normalization.method, 2);
    // The index 0 is dtmB, the last DTM before raster. A value of -1 here would leave the heights
    // on the first DTM, which was made from the ground that csf replaced.
    EXPECT_EQ(o.normalization_dtm, 0);
    ASSERT_EQ(o.more_normalizations.size(), 1u);
    EXPECT_EQ(o.more_normalizations[0].node_id, tin);
    EXPECT_EQ(o.more_normalizations[0].dtm, -1);
    EXPECT_TRUE(catalog_run_chains_terrain(o));
    EXPECT_TRUE(tarvikCatalogNodesNotRun(graph, o).empty());
    // The further ground measures in the cloud's units with the other lengths.
    LengthConversion feet;
    // The first line gives units per metre, about 3.28 for feet, and the next gives metres per
    // unit, 0.3048. The conversion changes the options in place, so the checks after it see
    // lengths in file units.
    feet.horizontal = feet.vertical = 1.0 / 0.3048;
    feet.file.horizontal_m = 0.3048;
    catalog_lengths_to_file(o, feet);
    EXPECT_DOUBLE_EQ(o.more_grounds[0].params.horizontal_unit_m, o.ground.horizontal_unit_m);
    EXPECT_NEAR(o.more_grounds[0].params.horizontal_unit_m, 0.3048, 1e-12);

    // One ground and one DTM: nothing chained, the keys of such runs stay.
    graph.remove_node(csf);
    // Back to one ground and one DTM. The normalisation tin hung on the removed dtmB and is linked
    // to dtmA instead, and raster gives up its method 2, so no step refers to an entry of a
    // further list.
    graph.remove_node(dtmB);
    ASSERT_TRUE(graph.connect(dtmA, tin));
    graph.find_node(raster)->method = 0;
    o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_TRUE(o.more_grounds.empty());
    // Both indexes must return to -1, not merely to some entry that works: such a run has to look
    // the same as one that never knew of further steps, or its cached stages would no longer
    // match.
    EXPECT_EQ(o.dtm_ground, -1);
    EXPECT_EQ(o.normalization_dtm, -1);
    EXPECT_FALSE(catalog_run_chains_terrain(o));
}

// A Catalog run takes the settings of its Height Normalization nodes as a
// workflow run does: the steps read the heights of the last one in the run's
// order, every other one writes its own normalised clouds.
TEST(CatalogRunRules, HeightNormalizationNodesGiveTheirOwnSettings)
{
    using T = WorkflowTaskType;
    // Gives the two nodes clearly different settings so that a mix-up shows, then checks which
    // become the main ones and which the further ones. The second node uses the alias kind, which
    // has to count as the same kind of step.
    const DTMParams project;
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t ground = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t dtm = graph.add_node(T::Dtm, 0, 0);
    const std::uint32_t idw = graph.add_node(T::HeightNormalization, 0, 0);
    const std::uint32_t raster = graph.add_node(T::HeightNormalizationAlias, 0, 0);
    const std::uint32_t chm = graph.add_node(T::Chm, 0, 0);
    // Both references are taken after the last add_node call, so no later insertion can move the
    // nodes they point to.
    WorkflowNode& a = *graph.find_node(idw);
    a.method = 1;
    a.normalization.idw_k = 6;
    a.normalization.clamp_all_negative = true;
    // An emptied class list is not passed on as it stands: the options come back with classes 2
    // and 9 in its place, checked further down.
    a.normalization.terrain_classes.clear();
    WorkflowNode& b = *graph.find_node(raster);
    b.method = 2;
    b.normalization.raster_sampling = 1;
    b.normalization.limit_maximum_height = true;
    b.normalization.maximum_height = 45.0f;
    b.normalization.clamp_tiny_negative = false;
    for (const auto& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {input, ground}, {ground, dtm}, {dtm, idw}, {dtm, raster}, {raster, chm}})
        ASSERT_TRUE(graph.connect(from, to));
    CatalogTerrainPipelineOptions o = tarvikCatalogRunOptions(&graph, project);
    EXPECT_EQ(o.products, "terrain");
    // The CHM reads the heights of the last one in the run's order.
    EXPECT_EQ(o.normalization.method, 2);
    // The settings come from raster as a whole. The switched-off clamp_tiny_negative shows that a
    // false value is carried over too and not replaced by a default.
    EXPECT_EQ(o.normalization.raster_sampling, 1);
    EXPECT_TRUE(o.normalization.limit_maximum_height);
    EXPECT_FLOAT_EQ(o.normalization.maximum_height, 45.0f);
    EXPECT_FALSE(o.normalization.clamp_tiny_negative);
    ASSERT_EQ(o.more_normalizations.size(), 1u);
    const CatalogTerrainPipelineOptions::NormalizationStep& further = o.more_normalizations.front();
    // The node id keeps the further clouds tied to their node, so that several normalisations can
    // be told apart in one run.
    EXPECT_EQ(further.node_id, idw);
    EXPECT_EQ(further.params.method, 1);
    EXPECT_EQ(further.params.idw_k, 6);
    EXPECT_TRUE(further.params.clamp_all_negative);
    EXPECT_EQ(further.params.terrain_classes, (std::vector<std::uint8_t>{2, 9}));
    EXPECT_TRUE(tarvikCatalogNodesNotRun(graph, o).empty());
    // The same settings reach the cloud's units with the other lengths.
    LengthConversion feet;
    feet.horizontal = feet.vertical = 1.0 / 0.3048;
    feet.file.horizontal_m = 0.3048;
    catalog_lengths_to_file(o, feet);
    // 45 m become about 147.64 ft here. The next line does the same for the search radius of the
    // further step, which the test left at its 50 m: about 164.04 ft. A list left out of the
    // conversion would still read 50.
    EXPECT_NEAR(o.normalization.maximum_height, 45.0 / 0.3048, 1e-3);
    EXPECT_NEAR(o.more_normalizations.front().params.idw_radius, 50.0 / 0.3048, 1e-3);
}

// The enabled nodes a Catalog run would pass over, each with its reason;
// a run made only of what it carries out lists none.
TEST(CatalogRunRules, NodesTheRunDoesNotCarryOutAreNamed)
{
    using T = WorkflowTaskType;
    // The expected reasons are spelled out once and shared by the rows below. They are user-facing
    // text compared in full, so a change of wording in the rules has to be repeated here.
    const QString noStep = QStringLiteral("a Catalog run has no step for a %1 node");
    const QString onlyFirst = QStringLiteral("a Catalog run carries out only the first enabled %1 node");
    const QString heights = QStringLiteral("it needs the tiles' heights above ground, which a Catalog run makes only "
                                           "with an enabled Height Normalization node");
    // Worded around a detection node "that the run carries out": having one in the graph is not
    // enough, as it may itself be refused for want of heights.
    const QString trees = QStringLiteral("it needs the trees of a Tree detection node that the run carries out");
    const QString chmNeeded = QStringLiteral("it needs the canopy heights of a CHM node that the run carries out");
    const QString polygonsNeeded = QStringLiteral("it needs a polygon or plot file, its own or that of a Clip node");
    const QString groundBetween = QStringLiteral(
        "a step between it and an earlier Ground filtering node would work on another ground than the steps after "
        "it, and a Catalog run classifies the ground of each tile once; run the steps between them in a workflow of "
        "their own");
    const QString nothingOnGround = QStringLiteral(
        "no DTM or Height Normalization node that the run carries out stands on its ground before a later Ground "
        "filtering node replaces it, and a Catalog run classifies a ground only for the terrain made of it; run it in "
        "a workflow of its own");
    const QString otherGround = QStringLiteral(
        "a Ground filtering node between it and the last Height Normalization node gives the two other grounds, and "
        "the normalized tiles of a Catalog run stand on one ground; run them in workflows of their own");
    const QString heightsBetween = QStringLiteral(
        "a step between it and a later Height Normalization node reads its heights, and the steps of a Catalog run "
        "read the heights of the last Height Normalization node; run the steps between them in a workflow of their "
        "own");
    // A node in short form for the table. The defaults make an enabled node without a name or
    // polygon file, and an empty name makes the run report the node under the display name of its
    // kind.
    struct Node {
        T type;
        bool enabled = true;
        const char* name = "";
        const char* polygons = ""; // the node's polygon file
    };
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        std::vector<std::pair<QString, QString>> expected; // name, reason
    };
    // Every kind a run has a step for, with Contours and Clip twice, since these may repeat. It
    // also holds the input kinds other than LAS, which are not to be reported as left out.
    const std::vector<Node> full = {{T::InputLas},          {T::NoiseRemoval},   {T::GroundFiltering},
                                    {T::Dtm},               {T::HeightNormalization},
                                    {T::Chm},               {T::TreeDetection},  {T::TreeMetrics},
                                    {T::GridMetrics},       {T::HomogenizeDensity},
                                    {T::Classification},    {T::VoxelMetrics},   {T::Slope},
                                    {T::Aspect},            {T::Hillshade},      {T::TerrainRuggedness},
                                    {T::Contours},          {T::Contours},       {T::PluginTool},
                                    {T::CanopyGap},      {T::Clip},           {T::Clip},
                                    {T::InputVector},       {T::InputRaster},    {T::InputFieldTable},
                                    {T::InputProduct}};
    // A reason names the nearest thing a node lacks. In the row without normalisation, CHM,
    // detection and grid lack heights, while tree metrics lacks trees, because the detection
    // before it is refused. Disabled nodes neither satisfy a need nor count as an extra one: the
    // disabled Canopy Gap is not listed.
    const std::vector<Case> cases = {
        {"every node carried out", full, {}},
        {"no terrain node: the run normalises", {{T::InputLas}, {T::Chm}, {T::TreeDetection}, {T::GridMetrics}}, {}},
        {"a kind without a Catalog step; a Clip node is produced after the tiles; kinds no tool serves are "
         "skipped as without Catalog",
         {{T::InputLas}, {T::Clip}, {T::CloudMetrics}, {T::LegacyVisualization}, {T::Curvature},
          {T::ProfileCurvature}, {T::PlanCurvature}, {T::Roughness}, {T::TopographicPosition}, {T::Landforms},
          {T::RelativeElevation}, {T::PixelModeling}, {T::AreaBasedModeling}},
         {{QStringLiteral("Cloud metrics"), polygonsNeeded},
          {QStringLiteral("Legacy visualization"), noStep.arg(QStringLiteral("Legacy visualization"))}}},
        {"plot Cloud Metrics over the node's own polygons",
         {{T::InputLas}, {T::CloudMetrics, true, "Plots", "plots.gpkg"}, {T::CloudMetrics, false, "Off"}},
         {}},
        {"plot Cloud Metrics: the last node's polygons serve the first",
         {{T::InputLas}, {T::CloudMetrics, true, "Plots"}, {T::CloudMetrics, false, "Off", "a.gpkg"},
          {T::CloudMetrics, true, "Stands", "stands.gpkg"}},
         {{QStringLiteral("Stands"), onlyFirst.arg(QStringLiteral("Cloud metrics"))}}},
        {"plot Cloud Metrics without polygons",
         {{T::InputLas}, {T::CloudMetrics, true, "Plots"}},
         {{QStringLiteral("Plots"), polygonsNeeded}}},
        {"canopy gaps without a CHM, and a second gap node",
         {{T::InputLas}, {T::CanopyGap, true, "Gaps 10 m"}, {T::CanopyGap, false}},
         {{QStringLiteral("Gaps 10 m"), chmNeeded}}},
        {"canopy gaps on the final CHM",
         {{T::InputLas}, {T::Chm}, {T::CanopyGap, true, "Gaps 10 m"}, {T::CanopyGap, true, "Gaps 20 m"}},
         {{QStringLiteral("Gaps 20 m"), onlyFirst.arg(QStringLiteral("Canopy Gap"))}}},
        {"CHM, trees and grid without normalisation",
         {{T::InputLas}, {T::GroundFiltering}, {T::Dtm}, {T::Chm}, {T::TreeDetection}, {T::TreeMetrics},
          {T::GridMetrics}},
         {{QStringLiteral("CHM"), heights},
          {QStringLiteral("Tree detection and extraction"), heights},
          {QStringLiteral("Individual-tree metrics"), trees},
          {QStringLiteral("Grid metrics"), heights}}},
        {"CHM after a ground node alone",
         {{T::InputLas}, {T::GroundFiltering}, {T::ChmTerrain, true, "Canopy"}},
         {{QStringLiteral("Canopy"), heights}}},
        {"tree metrics without trees",
         {{T::InputLas}, {T::TreeMetrics}},
         {{QStringLiteral("Individual-tree metrics"), trees}}},
        {"a second node of a kind; every Ground filtering node right after another, and every DTM, CHM, Grid "
         "Metrics, Voxel Metrics and Classification node runs",
         {{T::InputLas}, {T::GroundFiltering, false}, {T::GroundFiltering}, {T::GroundFiltering, true, "CSF"},
          {T::Dtm}, {T::DtmAlias}, {T::HeightNormalization}, {T::VoxelMetrics, true, "Voxels 1 m"}, {T::Chm},
          {T::ChmTerrain}, {T::Slope}, {T::Slope}, {T::VoxelMetrics, true, "Voxels 5 m"}, {T::VoxelMetrics, false},
          {T::Classification, true, "Classes A"}, {T::Classification, true, "Classes B"}, {T::GridMetrics},
          {T::GridMetrics, true, "Grid 10 m"}},
         {{QStringLiteral("Slope"), onlyFirst.arg(QStringLiteral("Slope"))}}},
        {"a DTM between two Ground filtering nodes: each terrain node stands on the ground before it",
         {{T::InputLas}, {T::GroundFiltering}, {T::Dtm}, {T::GroundFiltering, true, "CSF"}, {T::HeightNormalization}},
         {}},
        {"a Height Normalization node on another ground than the last one; a ground nothing stands on",
         {{T::InputLas}, {T::GroundFiltering}, {T::Dtm}, {T::HeightNormalization, true, "Heights A"},
          {T::GroundFiltering, true, "CSF"}, {T::HeightNormalization, true, "Heights B"},
          {T::GroundFiltering, true, "Late"}},
         {{QStringLiteral("Heights A"), otherGround}, {QStringLiteral("Late"), nothingOnGround}}},
        {"a step between two Ground filtering nodes of a run of grounds alone",
         {{T::InputLas}, {T::GroundFiltering}, {T::NoiseRemoval}, {T::GroundFiltering, true, "CSF"}},
         {{QStringLiteral("CSF"), groundBetween}}},
        {"two Height Normalization nodes, every step reading heights after the last; a DTM analysis between them",
         {{T::InputLas}, {T::GroundFiltering}, {T::Dtm}, {T::HeightNormalization}, {T::Slope},
          {T::HeightNormalizationAlias, true, "Heights B"}, {T::Chm}, {T::GridMetrics}},
         {}},
        {"a CHM between two Height Normalization nodes",
         {{T::InputLas}, {T::GroundFiltering}, {T::Dtm}, {T::HeightNormalization, true, "Heights A"}, {T::Chm},
          {T::HeightNormalization, true, "Heights B"}, {T::HeightNormalization, true, "Heights C"}},
         {{QStringLiteral("Heights A"), heightsBetween}}},
    };
    // Default settings suffice, since the refusals depend on the graph.
    DTMParams project;
    // Builds a graph without links for each row, so the order of adding is the run's order. The
    // trace text names the failing row, which the shared assertions could not do by themselves.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkflowGraph graph;
        std::vector<std::uint32_t> ids;
        for (const Node& n : c.nodes) {
            ids.push_back(graph.add_node(n.type, 0, 0));
            // The pointer is fetched anew for each node and used before the next add_node, so it
            // cannot be left pointing at a node that was moved.
            WorkflowNode* node = graph.find_node(ids.back());
            node->enabled = n.enabled;
            node->name = n.name;
            node->polygon_file = n.polygons;
        }
        // The refusals are worked out against the options built from the same graph. Options from
        // another graph would not say what this run carries out.
        const std::vector<CatalogNodeNotRun> notRun =
            tarvikCatalogNodesNotRun(graph, tarvikCatalogRunOptions(&graph, project));
        // Stops the row on a different length, because the loop below indexes the expected list
        // with positions of the actual one.
        ASSERT_EQ(notRun.size(), c.expected.size());
        for (std::size_t k = 0; k < notRun.size(); ++k) {
            EXPECT_EQ(notRun[k].name, c.expected[k].first);
            EXPECT_EQ(notRun[k].reason, c.expected[k].second) << notRun[k].name.toStdString();
            // The workflow's own nodes, in graph order.
            EXPECT_NE(std::find(ids.begin(), ids.end(), notRun[k].id), ids.end());
            // Strictly rising ids prove two things at once: the report follows graph order and no
            // node is listed twice with two reasons.
            if (k > 0)
                EXPECT_LT(notRun[k - 1].id, notRun[k].id);
        }
    }

    // The refusal names every node on a line of its own.
    const std::vector<CatalogNodeNotRun> two = {
        {7, QStringLiteral("Canopy Gap"), noStep.arg("Canopy Gap")},
        {9, QStringLiteral("Legacy visualization"), noStep.arg("Legacy visualization")}};
    // The list is made by hand, so this checks the wording apart from the rules. The ids 7 and 9
    // stay out of the text; the user sees the node's name, a colon and the reason.
    EXPECT_EQ(tarvikCatalogNodesNotRunText(two),
              QStringLiteral("A Catalog run cannot carry out these TarvikFlow node(s):\n\n"
                             "Canopy Gap: a Catalog run has no step for a Canopy Gap node\n"
                             "Legacy visualization: a Catalog run has no step for a Legacy visualization node\n\n"
                             "Disable them, or run the workflow without Catalog. Nothing was written."));
}

// The kinds no tool of this build serves are skipped by a Catalog run as by
// a workflow run without Catalog; every kind a tool serves, and the inputs,
// are not.
TEST(CatalogRunRules, KindsNoToolServesAreSkippedAsWithoutCatalog)
{
    using T = WorkflowTaskType;
    // A table of kinds with the expected answer, the kinds that have a tool serving as the
    // counter-check. The number of the kind is printed on failure, as the enum has no text of its
    // own here.
    const struct {
        T type;
        bool withoutTool;
    } rows[] = {
        {T::Curvature, true},         {T::ProfileCurvature, true},   {T::PlanCurvature, true},
        {T::Roughness, true},         {T::TopographicPosition, true}, {T::Landforms, true},
        {T::RelativeElevation, true}, {T::PixelModeling, true},       {T::AreaBasedModeling, true},
        {T::Slope, false},            {T::Aspect, false},             {T::Hillshade, false},
        {T::TerrainRuggedness, false}, {T::Contours, false},          {T::LegacyVisualization, false},
        {T::CanopyGap, false},        {T::Clip, false},               {T::Dtm, false},
        {T::InputLas, false},         {T::InputRaster, false},        {T::InputProduct, false},
    };
    // The comparison with the run without Catalog goes one way: a kind marked as having no tool
    // must have an empty tool name there. For the other kinds no claim about the name is made, and
    // some of them are inputs.
    for (const auto& row : rows) {
        EXPECT_EQ(tarvikCatalogNodeKindWithoutTool(row.type), row.withoutTool) << static_cast<int>(row.type);
        // The same kinds a workflow run without Catalog ends as skipped.
        if (row.withoutTool)
            EXPECT_TRUE(tarvikWorkflowToolName(row.type).isEmpty()) << static_cast<int>(row.type);
    }

    // The graph mixes a kind with a tool, two without one and a disabled one, to separate skipping
    // from refusing: the run goes on and the log tells the user which nodes wrote nothing.
    WorkflowGraph graph;
    graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t dtm = graph.add_node(T::Dtm, 0, 0);
    const std::uint32_t curvature = graph.add_node(T::Curvature, 0, 0);
    const std::uint32_t tpi = graph.add_node(T::TopographicPosition, 0, 0);
    const std::uint32_t off = graph.add_node(T::RelativeElevation, 0, 0);
    graph.find_node(off)->enabled = false;
    graph.find_node(tpi)->name = "TPI 5 cells";
    (void)dtm;
    // The list is in graph order and leaves out the disabled node, which needs no notice because
    // the user turned it off.
    EXPECT_EQ(tarvikCatalogNodesWithoutTool(graph), (std::vector<std::uint32_t>{curvature, tpi}));
    // The line carries both names, the kind's display name and the node's own, since a graph may
    // hold several nodes of one kind.
    EXPECT_EQ(tarvikCatalogNodeWithoutToolLine(*graph.find_node(tpi)),
              QStringLiteral("Catalog: no tool of this build serves Topographic Position Index (TPI) nodes; TPI 5 "
                             "cells is skipped and writes no product, as in a workflow run without Catalog."));
    DTMParams project;
    // A skipped kind must not appear among the refusals as well, or the run would be stopped by a
    // node it could simply pass over.
    EXPECT_TRUE(tarvikCatalogNodesNotRun(graph, tarvikCatalogRunOptions(&graph, project)).empty());
}

// The processing tree counts tiles that hold points, so that empty cells of the plan neither wait
// forever as pending nor raise the finished count.
TEST(CatalogRunRules, CountsOccupiedTilesByState)
{
    CatalogPlan plan;
    // Of the twelve occupied tiles seven are in state 0, three in state 3 and one each in states 2
    // and 4, which gives 7, 3, 1 and 1. The two empty cells hold a 1 and another 3; counted, the
    // latter would make the finished tiles four.
    const std::vector<std::int32_t> states = {3, 3, 3, 2, 4, 0, 0, 0, 0, 0, 0, 0, 1, 3};
    for (std::size_t i = 0; i < states.size(); ++i) {
        CatalogPlanTile tile;
        tile.id = static_cast<std::uint32_t>(i + 1);
        tile.points = i < 12 ? 100 : 0; // the last two are empty cells
        tile.state = states[i];
        plan.tiles.push_back(tile);
    }
    const CatalogTileStateCounts c = tarvikCountCatalogTileStates(plan);
    EXPECT_EQ(c.pending, 7u);
    EXPECT_EQ(c.running, 1u);
    EXPECT_EQ(c.done, 3u);
    EXPECT_EQ(c.failed, 1u);
}

TEST(CatalogRunRules, MetadataSidecarIsExactAndEscaped)
{
    // The whole text is compared, so key order, indentation and the final line break are part of
    // the format. The file count is written as a number, the other values as strings.
    EXPECT_EQ(tarvikProductMetaJson("grid_metrics.csv", "Products/GridMetrics/grid_metrics.csv", 4, "Run"),
              "{\n"
              "  \"brennic_version\": \"0.1.8.11\",\n"
              "  \"product\": \"grid_metrics.csv\",\n"
              "  \"relative_path\": \"Products/GridMetrics/grid_metrics.csv\",\n"
              "  \"source_files\": 4,\n"
              "  \"workflow\": \"TarvikFlow\",\n"
              "  \"run_name\": \"Run\"\n"
              "}\n");
    EXPECT_NE(tarvikProductMetaJson("a\"b\\c\n.tif", "x", 1, "r").find("\"a\\\"b\\\\c\\u000a.tif\""),
              std::string::npos);
}

// Follows tile results from the engine through to label, state and manifest row. State and row are
// decided separately: a stopped tile goes back to pending yet may still leave a row, so neither
// can be derived from the other.
TEST(CatalogRunRules, TileOutcomesGiveTheLabelAndTheManifestRow)
{
    // The inputs of one result and what is expected of it. An empty row stands for no manifest row
    // at all, which is different from a row with empty product columns.
    struct Case {
        bool ok;
        std::string error;
        std::uint32_t reused;
        std::string unreadable;
        bool firstStopped;
        std::int32_t state;
        QString label;
        QString row; // of tile 7, DTM "t_DTM.tif", CHM "t_CHM.tif"; empty: no row
    };
    // Points are core plus buffer, 100 + 50 = 150, but 0 for an unreadable source and for an empty
    // footprint, where nothing was processed. Products are named only in rows of complete tiles.
    // Of the tiles never started, just the one flagged as first stopped is labelled so; the rest
    // read Queued.
    const std::vector<Case> cases = {
        {true, "", 0, "", false, kTileDone, QStringLiteral("Complete"), QStringLiteral("7,complete,150,t_DTM.tif,t_CHM.tif,t_trees.csv")},
        {true, "", 3, "", false, kTileDone, QStringLiteral("Complete (3 stage(s) reused)"),
         QStringLiteral("7,complete,150,t_DTM.tif,t_CHM.tif,t_trees.csv")},
        {false, "Core DTM is empty.", 0, "", false, kTileFailed, QStringLiteral("Failed: Core DTM is empty."),
         QStringLiteral("7,failed,150,,,")},
        {false, "truncated", 0, "/d/b.laz", false, kTileFailed, QStringLiteral("Read failed"),
         QStringLiteral("7,failed,0,,,")},
        {false, "Core tile contains no readable points.", 0, "", false, kTileDone,
         QStringLiteral("Skipped (empty footprint)"), QStringLiteral("7,skipped,0,,,")},
        {false, "Stopped", 0, "", true, kTilePending, QStringLiteral("Stopped"), QString()},
        {false, "Stopped", 0, "", false, kTilePending, QStringLiteral("Queued"), QString()},
    };
    // A tile stopped after its worker took it up (inside its node chain).
    CatalogPipelineTileResult stopped;
    // The started flag makes the difference to the stopped rows in the table: this tile had points
    // read, so it leaves a manifest row marked failed, although the outcome itself does not count
    // as a failure.
    stopped.error = "Stopped";
    stopped.started = true;
    stopped.core_points = 100;
    stopped.buffer_points = 50;
    // Both values must give the same outcome, as the flag for the first stopped tile matters only
    // to tiles that were not started.
    for (const bool first : {true, false}) {
        const CatalogTileOutcome o = tarvikCatalogTileOutcome(stopped, first);
        EXPECT_EQ(o.state, kTilePending);
        EXPECT_EQ(o.label, QStringLiteral("Stopped"));
        EXPECT_EQ(o.message, QStringLiteral("Canceled by user"));
        EXPECT_TRUE(o.stoppedInChain);
        EXPECT_FALSE(o.failed) << "a stop is no failure to retry";
        ASSERT_TRUE(o.manifestRow);
        EXPECT_EQ(tarvikCatalogOutcomeRow(7, o, QStringLiteral("t_DTM.tif"), QStringLiteral("t_CHM.tif"),
                                          QStringLiteral("t_trees.csv")),
                  QStringLiteral("7,failed,150,,,"));
    }
    // A complete tile shown as stopped (the stop came as it ended) still
    // names its products.
    CatalogPipelineTileResult good;
    good.ok = true;
    good.core_points = 100;
    good.buffer_points = 50;
    // The third argument says that the tile is shown as stopped. It changes state and label but
    // not the row, because the products are on disk and the manifest has to name them.
    const CatalogTileOutcome shownStopped = tarvikCatalogTileOutcome(good, false, true);
    EXPECT_EQ(shownStopped.state, kTilePending);
    EXPECT_EQ(shownStopped.label, QStringLiteral("Stopped"));
    EXPECT_EQ(tarvikCatalogOutcomeRow(7, shownStopped, QStringLiteral("t_DTM.tif"), QStringLiteral("t_CHM.tif"),
                                      QStringLiteral("t_trees.csv")),
              QStringLiteral("7,complete,150,t_DTM.tif,t_CHM.tif,t_trees.csv"));
    // Stages the run's own parallel step made count as reused ones.
    good.stages_reused = 1;
    // The two counters add up in the label, 1 + 3 = 4, and the parallel step's alone are enough
    // for the note, as the next check shows with 0 + 3. With both at zero the label is plain
    // "Complete".
    good.stages_from_parallel_step = 3;
    EXPECT_EQ(tarvikCatalogTileOutcome(good, false).label, QStringLiteral("Complete (4 stage(s) reused)"));
    good.stages_reused = 0;
    EXPECT_EQ(tarvikCatalogTileOutcome(good, false).label, QStringLiteral("Complete (3 stage(s) reused)"));
    for (const Case& c : cases) {
        // A fresh result per row keeps flags of one row out of the next. The empty-footprint flag
        // is derived from the error text, which spares the table a column that one row would use.
        CatalogPipelineTileResult r;
        r.ok = c.ok;
        r.error = c.error;
        r.stages_reused = c.reused;
        r.unreadable_source = c.unreadable;
        r.empty_footprint = c.error == "Core tile contains no readable points.";
        r.core_points = 100;
        r.buffer_points = 50;
        const CatalogTileOutcome o = tarvikCatalogTileOutcome(r, c.firstStopped);
        EXPECT_EQ(o.state, c.state) << c.error;
        EXPECT_EQ(o.label, c.label) << c.error;
        // Failed and read-failed are separate: the truncated source sets both, the empty DTM only
        // the first. Retrying a tile cannot help when its file is unreadable.
        EXPECT_EQ(o.failed, c.state == kTileFailed) << c.error;
        // A source that cannot be read is not a tile the rescue pass retries.
        EXPECT_EQ(o.readFailed, !c.unreadable.empty()) << c.error;
        EXPECT_EQ(o.manifestRow, !c.row.isEmpty()) << c.error;
        if (o.manifestRow)
            EXPECT_EQ(tarvikCatalogOutcomeRow(7, o, QStringLiteral("t_DTM.tif"), QStringLiteral("t_CHM.tif"),
                                              QStringLiteral("t_trees.csv")), c.row)
                << c.error;
    }
    // The message appends the path of the source to the error, which the short label "Read failed"
    // leaves out.
    CatalogPipelineTileResult unreadable;
    unreadable.error = "truncated";
    unreadable.unreadable_source = "/d/b.laz";
    EXPECT_EQ(tarvikCatalogTileOutcome(unreadable, false).message, QStringLiteral("truncated | /d/b.laz"));

    // Too few core points: skipped with the buffered count when the engine
    // left no error (always for grid tiles, whose neighbours' buffers cover
    // the area), else failed with the engine's text (a source of the run's
    // own that owes its outputs).
    CatalogPipelineTileResult thin;
    // With 49 core points and 1000 in the buffer the row shows 1049, while the label gives the
    // core count, the figure that decided it. The tile ends as done, so the retry pass does not
    // pick it up.
    thin.insufficient_data = true;
    thin.core_points = 49;
    thin.buffer_points = 1000;
    const CatalogTileOutcome skipped = tarvikCatalogTileOutcome(thin, false);
    EXPECT_EQ(skipped.state, kTileDone);
    EXPECT_EQ(skipped.label, QStringLiteral("Skipped: insufficient data (49 core points)"));
    EXPECT_FALSE(skipped.failed);
    EXPECT_FALSE(skipped.skipped) << "the tile keeps its place in the plan";
    EXPECT_EQ(tarvikCatalogOutcomeRow(7, skipped, QStringLiteral("t_DTM.tif"), QStringLiteral("t_CHM.tif"),
                                      QStringLiteral("t_trees.csv")),
              QStringLiteral("7,skipped,1049,,,"));
    // The same counts with an error text now give a failed tile: the text decides, not the flag.
    // The label is the prefix plus the engine's text unchanged.
    thin.error = "only 49 point(s) inside the tile core (minimum 50), too few to process; not written: b.laz";
    const CatalogTileOutcome failed = tarvikCatalogTileOutcome(thin, false);
    EXPECT_EQ(failed.state, kTileFailed);
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.label, QStringLiteral("Failed: ") + QString::fromStdString(thin.error));
}

// The log lines of a tile's end: a read error names the user's source; a
// tile its classes or voxels stopped for lack of memory says so first; any
// label that speaks of memory or allocation, in any letter case, brings the
// advice with the tiles at a time.
TEST(CatalogRunRules, FailedTilesLogTheirFailureAndMemoryAdvice)
{
    // The expected advice names tile 7 and three tiles at work, the values passed in the loop
    // below, so a swap of the two arguments would show.
    const QString advice = QStringLiteral("Tile 7 ran out of memory while 3 tile(s) were at work. It is retried on "
                                          "its own (Retry failed tiles one at a time); if it fails again, run with a "
                                          "smaller tile size.");
    struct Case {
        std::string error;
        std::filesystem::path unreadable;
        bool outOfMemory;
        QStringList lines;
    };
    // A clean result gives no line, a read error one line without the "failed at" wording, and
    // other errors one line each. The match on memory words ignores letter case, so both spellings
    // of a failed allocation bring the advice. The known out-of-memory stop gives three lines, in
    // this order.
    const std::vector<Case> cases = {
        {"", {}, false, {}},
        {"truncated", "/d/b.laz", false, {QStringLiteral("Tile 7 source /d/b.laz READ ERROR: truncated")}},
        {"DTM failed", {}, false, {QStringLiteral("Catalog tile 7 failed at Failed: DTM failed")}},
        {"std::bad_alloc", {}, false, {QStringLiteral("Catalog tile 7 failed at Failed: std::bad_alloc"), advice}},
        {"BAD ALLOCATION", {}, false, {QStringLiteral("Catalog tile 7 failed at Failed: BAD ALLOCATION"), advice}},
        {kCatalogTileOutOfMemory,
         {},
         true,
         {QStringLiteral("Catalog tile 7 stopped safely before an out-of-memory crash: ") + kCatalogTileOutOfMemory,
          QStringLiteral("Catalog tile 7 failed at Failed: ") + kCatalogTileOutOfMemory, advice}},
    };
    // The outcome is computed from the same result and passed along with it, since the lines draw
    // on both: the label comes from the outcome, the error and source from the result.
    for (const Case& c : cases) {
        CatalogPipelineTileResult r;
        r.ok = c.error.empty();
        r.error = c.error;
        r.unreadable_source = c.unreadable;
        r.out_of_memory = c.outOfMemory;
        const CatalogTileOutcome o = tarvikCatalogTileOutcome(r, false);
        EXPECT_EQ(tarvikCatalogTileFailureLines(7, r, o, 3), c.lines) << c.error;
    }
}

// First checks how stage times are assigned to workflow nodes, then how the lines are written and
// when they reach the file. The second half reuses the steps of the first as its expected content.
TEST(CatalogRunRules, StageTimingLinesFollowTheTileStepsAndTheSwitch)
{
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t noise = graph.add_node(WorkflowTaskType::NoiseRemoval, 0, 0);
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    graph.add_node(WorkflowTaskType::HeightNormalization, 0, 0);
    graph.add_node(WorkflowTaskType::Chm, 0, 0);
    graph.add_node(WorkflowTaskType::CloudMetrics, 0, 0);
    const std::uint32_t off = graph.add_node(WorkflowTaskType::Chm, 0, 0);
    graph.find_node(off)->enabled = false;
    graph.find_node(ground)->name = "Ground \"a\"";
    graph.find_node(ground)->method = 4;
    CatalogPipelineTileResult r;
    // The result has milliseconds and the steps have seconds. The DTM step adds two of these
    // times, 200 + 50 ms = 0.25 s, because building the terrain surface is part of making the DTM.
    // The values are exact in binary, so plain equality can be used.
    r.noise_ms = 250.0;
    r.ground_ms = 1500.0;
    r.terrain_build_ms = 200.0;
    r.dtm_ms = 50.0;
    r.normalize_write_ms = 125.0;
    const std::vector<CatalogTileStep> steps = tarvikCatalogTileSteps(&graph, r);
    ASSERT_EQ(steps.size(), 5u) << "inputs, Cloud metrics and disabled nodes have no tile step";
    EXPECT_EQ(steps[0].node_id, noise);
    EXPECT_EQ(steps[0].seconds, 0.25);
    EXPECT_EQ(steps[1].seconds, 1.5);
    EXPECT_EQ(steps[2].seconds, 0.25);
    EXPECT_EQ(steps[3].seconds, 0.125);
    EXPECT_EQ(steps[4].node, std::string(workflow_task_display_name(WorkflowTaskType::Chm)));
    // The keys stand in alphabetical order and quotes in a node's name are escaped, so each line
    // is valid JSON by itself. The count 1234 and tile 3 are passed in, not read from the step.
    EXPECT_EQ(tarvikCatalogStageLine(steps[1], 1234, 3),
              "{\"method\":4,\"node\":\"Ground \\\"a\\\"\",\"points\":1234,\"seconds\":1.5,\"tile\":3}");
    EXPECT_TRUE(tarvikCatalogTileSteps(nullptr, r).empty());

    // Five steps over four tiles give twenty lines with the switch on, and
    // no file without it; lines of later runs are appended.
    test::TempDir dir;
    // The file name is fixed by the writer, which receives just the folder; a change of name there
    // would make the existence check below pass for the wrong reason.
    const fs::path file = dir.path() / "catalog_stages.jsonl";
    std::vector<std::string> lines;
    for (const CatalogTileStep& step : steps)
        lines.push_back(tarvikCatalogStageLine(step, 10, 1));
    ::unsetenv("TARVIK_TREE_BENCHMARK");
    // Called with the switch unset and then with it empty, and neither may create the file: an
    // empty value counts as off. The variable is read at each call, otherwise the later change to
    // 1 would have no effect within this process.
    tarvikAppendCatalogStageLines(dir.path(), lines);
    ::setenv("TARVIK_TREE_BENCHMARK", "", 1);
    tarvikAppendCatalogStageLines(dir.path(), lines);
    EXPECT_FALSE(fs::exists(file));
    ::setenv("TARVIK_TREE_BENCHMARK", "1", 1);
    // Four calls with five lines each must append; a writer that opened the file anew would leave
    // five. The switch belongs to the whole process, so it is unset right after, before other
    // tests can see it.
    for (int tile = 0; tile < 4; ++tile)
        tarvikAppendCatalogStageLines(dir.path(), lines);
    ::unsetenv("TARVIK_TREE_BENCHMARK");
    std::ifstream in(file);
    std::string line;
    int count = 0;
    // A matching line adds 1 and a wrong one 100, so a single mismatch keeps the count from ending
    // at 20. Taking the count modulo 5 picks the line expected next, which checks the order as
    // well as the number.
    while (std::getline(in, line))
        count += line == lines[count % 5] ? 1 : 100;
    EXPECT_EQ(count, 20);
}

// Every kind of tile step has its own seconds, and the steps from the
// Homogenize node on count the thinned points.
TEST(CatalogRunRules, EveryTileStepHasItsSecondsAndItsPoints)
{
    using T = WorkflowTaskType;
    WorkflowGraph graph;
    std::vector<std::uint32_t> ids;
    // Two classifications stand on either side of the Homogenize node, so the same kind of step
    // must report different point counts depending on its place.
    for (const T type : {T::InputLas, T::GroundFiltering, T::Classification, T::HomogenizeDensity, T::Classification,
                         T::VoxelMetrics, T::Slope, T::Contours, T::CanopyGap})
        ids.push_back(graph.add_node(type, 0, 0));
    CatalogPipelineTileResult r;
    // 900 core and 100 buffer points make the 1000 that the steps before the thinning report; it
    // agrees with the count set in the steps below.
    r.core_points = 900;
    r.buffer_points = 100;
    r.ground_ms = 1000.0;
    r.homogenize_ms = 500.0;
    r.steps.points_before_thinning = 1000;
    r.steps.points_after_thinning = 400;
    // As the engine ran them: the classifications, the voxels, the analysis,
    // the contours (a node listed twice adds up).
    r.steps.node_seconds = {{ids[2], 0.5}, {ids[4], 0.75}, {ids[5], 2.0}, {ids[6], 0.125}, {ids[7], 0.25},
                            {ids[7], 0.25}};
    // Ground and Homogenize take their time from their own millisecond fields, the other nodes
    // from the list of seconds by node id. The two Contours entries of 0.25 become one step of
    // 0.5.
    const std::vector<CatalogTileStep> steps = tarvikCatalogTileSteps(&graph, r);
    struct Want {
        std::uint32_t id;
        double seconds;
        std::uint64_t points;
    };
    // Homogenize itself already reports the 400 points left, not the 1000 it started from. The
    // classification before it keeps 1000, the one after it has 400.
    const std::vector<Want> want = {{ids[1], 1.0, 1000}, {ids[2], 0.5, 1000},  {ids[3], 0.5, 400},
                                    {ids[4], 0.75, 400}, {ids[5], 2.0, 400},   {ids[6], 0.125, 400},
                                    {ids[7], 0.5, 400}};
    ASSERT_EQ(steps.size(), want.size()) << "Canopy Gap is made once after the tiles";
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(steps[k].node_id, want[k].id) << k;
        EXPECT_EQ(steps[k].seconds, want[k].seconds) << k;
        EXPECT_EQ(steps[k].points, want[k].points) << k;
    }
    // Method and name are taken from the step, so this line pins the format and the passing on of
    // the thinned count without tying the test to the kind's defaults.
    EXPECT_EQ(tarvikCatalogStageLine(steps[3], steps[3].points, 2),
              "{\"method\":" + std::to_string(steps[3].method) + ",\"node\":\"" + steps[3].node +
                  "\",\"points\":400,\"seconds\":0.75,\"tile\":2}");
}

// Progress text uses the name the user gave the node, and falls back to the display name of a kind
// when the node is unnamed, absent, or when there is no workflow.
TEST(CatalogRunRules, StageLabelsNameTheWorkflowNodeOrItsKind)
{
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    // The alias kind has to be found for the DTM stage too, or a workflow built with it would show
    // the general name in place of "Terrain 1 m".
    const std::uint32_t dtm = graph.add_node(WorkflowTaskType::DtmAlias, 0, 0);
    graph.find_node(dtm)->name = "Terrain 1 m";
    EXPECT_EQ(tarvikCatalogStageLabel(&graph, CatalogPipelineStage::Dtm), QStringLiteral("Terrain 1 m"));
    EXPECT_EQ(tarvikCatalogStageLabel(&graph, CatalogPipelineStage::Ground),
              QString::fromUtf8(workflow_task_display_name(WorkflowTaskType::GroundFiltering)));
    EXPECT_EQ(tarvikCatalogStageLabel(nullptr, CatalogPipelineStage::Normalize),
              QString::fromUtf8(workflow_task_display_name(WorkflowTaskType::HeightNormalization)));
    // An unnamed node still counts as the stage's node: the label is the display name of its own
    // kind, the alias, and not that of the plain DTM kind.
    graph.find_node(dtm)->name.clear();
    EXPECT_EQ(tarvikCatalogStageLabel(&graph, CatalogPipelineStage::Dtm),
              QString::fromUtf8(workflow_task_display_name(WorkflowTaskType::DtmAlias)));
}

// The bounds in the log should read back as the very same numbers, for which a double needs up to
// seventeen significant digits. Hence 0.1 appears as 0.10000000000000001, while -150.125, exact in
// binary, stays short.
TEST(CatalogRunRules, TileBeginLineKeepsSeventeenDigits)
{
    CatalogPlanTile tile;
    tile.id = 3;
    tile.points = 1200;
    tile.min_x = -150.125;
    tile.min_y = 0.1;
    tile.max_x = 149.875;
    tile.max_y = 300.1;
    // The buffer of 25 is taken off the minimum and added to the maximum on both axes: -150.125
    // becomes -175.125 and 149.875 becomes 174.875. The core bounds are printed beside them
    // unchanged.
    EXPECT_EQ(tarvikCatalogTileBeginLine(tile, 25.0),
              QStringLiteral("Tile 3 begin | expected=1200 | local core=[-150.125,0.10000000000000001]-[149.875,"
                             "300.10000000000002] | local buffered=[-175.125,-24.899999999999999]-[174.875,"
                             "325.10000000000002]"));
}

// The match decides which files a purge may delete, so a false hit would cost another tile its
// product. The id is compared as a whole number, not as a text prefix.
TEST(CatalogRunRules, TileProductNamesMatchOnlyTheirOwnTile)
{
    struct Case {
        std::vector<std::uint64_t> ids;
        const char* name;
        bool match;
    };
    // After the id a separator must follow, an underscore or the dot of the extension, so tile 1
    // does not match tile_12 and a bare "tile_1" is no product. The name has to begin with tile_,
    // and an empty id list matches nothing.
    const std::vector<Case> cases = {
        {{12}, "tile_12_DTM.tif", true},  {{12}, "tile_1_DTM.tif", false}, {{1}, "tile_12_DTM.tif", false},
        {{1}, "tile_1_DTM.tif", true},    {{1}, "tile_1.laz", true},       {{1}, "tile_1", false},
        {{1}, "xtile_1_DTM.tif", false},  {{2, 7}, "tile_7_CHM.tif", true}, {{}, "tile_1_DTM.tif", false},
        // A report page of workflow node 3 is not a product of tile 3.
        {{3}, "tool_3.html", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikTileProductFileMatches(c.ids, QString::fromUtf8(c.name)), c.match) << c.name;
}

// The decision depends on three things: whether tiles failed, whether the retry option is ticked
// and whether this already is the retry. It gives the log lines, the status text and the answer
// whether to go on.
TEST(CatalogRunRules, FailedTilesAreRetriedOnceWhenTheSettingAllows)
{
    const QString finished = QStringLiteral(
        "Catalog run finished with 2 failed tile(s): 3, 12. Every other tile and its products are complete and cached.");
    // One combination of option and pass with the expected answer. The first log line is the same
    // in all rows, so the table holds just the last one.
    struct Case {
        bool ticked;
        bool secondPass;
        bool rescue;
        QString status;
        QString last;
    };
    // The unticked option is looked at before the pass, so both unticked rows give the same
    // advice. Only the ticked first pass starts a retry and sets a status; the ticked second pass
    // suggests a smaller tile size instead.
    const std::vector<Case> cases = {
        {true, false, true, QStringLiteral("Retrying the failed Catalog tile(s) one at a time..."),
         QStringLiteral("Rescue: retrying the failed tile(s) one at a time from the source; their cached stages and "
                        "stale per-tile products are discarded first. The other tiles are not read again.")},
        {false, false, false, QString(),
         QStringLiteral("Rescue: 'Retry failed tiles one at a time' is off, so the failed tile(s) are left out of the "
                        "final products. Tick it to retry them, or run again with a smaller tile size.")},
        {false, true, false, QString(),
         QStringLiteral("Rescue: 'Retry failed tiles one at a time' is off, so the failed tile(s) are left out of the "
                        "final products. Tick it to retry them, or run again with a smaller tile size.")},
        // The retry itself never asks for another.
        {true, true, false, QString(),
         QStringLiteral("Rescue: tile(s) 3, 12 failed on their own as well. That tile size does not fit the memory "
                        "this computer has: run again with a smaller tile size (about 213 m) and the run will "
                        "complete. Nothing was deleted; the other tiles' products are complete.")},
    };
    for (const Case& c : cases) {
        // The last argument is the suggested tile size in metres, rounded for the message: 212.6
        // is shown as about 213 m. It appears only where a smaller size is the remaining way out.
        const CatalogRescueDecision d = tarvikCatalogRescueDecision({3, 12}, c.ticked, c.secondPass, 212.6);
        ASSERT_EQ(d.logLines.size(), 2) << c.ticked << c.secondPass;
        EXPECT_EQ(d.logLines[0], finished);
        EXPECT_EQ(d.logLines[1], c.last);
        EXPECT_EQ(d.rescue, c.rescue);
        EXPECT_EQ(d.status, c.status);
    }
    // With no failed tile the option does not matter: there is no line to log and nothing to
    // retry.
    const CatalogRescueDecision none = tarvikCatalogRescueDecision({}, true, false, 100.0);
    EXPECT_TRUE(none.logLines.isEmpty());
    EXPECT_FALSE(none.rescue);
}

// Lays out a small run folder with files of tiles 12 and 1 side by side, purges tile 12 and checks
// both sides. Ids that share their first digit make a loose match show up as a lost file of tile
// 1.
TEST(CatalogRunRules, PurgeRemovesOnlyTheFailedTilesFiles)
{
    test::TempDir dir;
    const fs::path run = dir.path();
    // Creates the parent folders as needed and writes one byte, since the purge goes by path and
    // name and not by content.
    const auto touch = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    };
    const fs::path stages12 = run / "Cache" / "TarvikFlow" / "tile_12";
    const fs::path stages1 = run / "Cache" / "TarvikFlow" / "tile_1";
    touch(stages12 / "ground_1.tkst");
    // A file in a sub-folder, because a stage folder has to go with its whole content.
    touch(stages12 / "deeper" / "dtm_1.tkst");
    touch(stages1 / "ground_1.tkst");
    // The tile rasters beside the final mosaic.
    touch(run / "Products" / "DTM" / "tile_12_DTM.tif");
    touch(run / "Products" / "DTM" / "tile_1_DTM.tif");
    touch(run / "Products" / "DTM" / "final_DTM.tif");
    // This name carries no tile id, so a search by id cannot find it. It goes only because the
    // call lists it by path, as does the cache file further down.
    touch(run / "Products" / "Normalized" / "b_normalized.laz");
    // A Voxel Metrics node's tile tables beside its merged table.
    const fs::path voxels = run / "Products" / "VoxelMetrics" / "5";
    touch(voxels / "tile_12_voxel_metrics.csv");
    touch(voxels / "tile_1_voxel_metrics.csv");
    touch(voxels / "final_voxel_metrics.csv");
    touch(run / "Reports" / "tile_12.html");
    // Has the failed tile's number but belongs to a workflow node, and lies below a folder that is
    // searched. It must survive.
    touch(run / "Reports" / "Tools" / "tool_12.html");
    const fs::path cacheFile = run / "Cache" / "TarvikFlow" / "terrain" / "b.tktc";
    touch(cacheFile);

    // The arguments are the stage folders to delete whole, single files to delete, the roots
    // searched at any depth for tile products, and the failed ids. The folder of tile 99 and
    // missing.tif do not exist; they are passed over without an error and add nothing to the
    // count.
    const std::size_t removed = tarvikPurgeFailedTileFiles(
        {stages12, run / "Cache" / "TarvikFlow" / "tile_99"},
        {run / "Products" / "Normalized" / "b_normalized.laz", cacheFile, run / "missing.tif"},
        {run / "Products", run / "Reports"}, {12});
    // The folder, its two files and its sub-folder; three tile products; the
    // named product and cache file.
    EXPECT_EQ(removed, 9u);
    EXPECT_FALSE(fs::exists(voxels / "tile_12_voxel_metrics.csv"));
    EXPECT_TRUE(fs::exists(voxels / "tile_1_voxel_metrics.csv"));
    EXPECT_TRUE(fs::exists(voxels / "final_voxel_metrics.csv"));
    EXPECT_FALSE(fs::exists(stages12));
    EXPECT_FALSE(fs::exists(run / "Products" / "DTM" / "tile_12_DTM.tif"));
    EXPECT_FALSE(fs::exists(run / "Reports" / "tile_12.html"));
    EXPECT_FALSE(fs::exists(cacheFile));
    EXPECT_FALSE(fs::exists(run / "Products" / "Normalized" / "b_normalized.laz"));
    EXPECT_TRUE(fs::exists(stages1 / "ground_1.tkst"));
    EXPECT_TRUE(fs::exists(run / "Products" / "DTM" / "tile_1_DTM.tif"));
    EXPECT_TRUE(fs::exists(run / "Products" / "DTM" / "final_DTM.tif"));
    EXPECT_TRUE(fs::exists(run / "Reports" / "Tools" / "tool_12.html"));
    // With no failed ids nothing may go, not even the folder named in the first argument. This
    // keeps a call after a clean run from emptying the cache.
    EXPECT_EQ(tarvikPurgeFailedTileFiles({stages1}, {}, {run / "Products"}, {}), 0u);
    EXPECT_TRUE(fs::exists(stages1));
}

TEST(CatalogRunRules, WarnsWhenTheTilesAtOnceMayNotFitTheFreeMemory)
{
    // Decimal gigabytes, matching the figures in the message. The need works out at 192.8 bytes
    // per point, and the warning appears once the tiles at work want more than 80 % of the free
    // memory.
    constexpr std::uint64_t gb = 1'000'000'000;
    // 10 million points need 1.928 GB; four of them 7.712 GB, above 80 % of 8 GB.
    EXPECT_EQ(tarvikTileMemoryWarning(10'000'000, 4, 8 * gb),
              QStringLiteral("Tile memory warning: the largest tile holds about 10.0 million point(s) and needs "
                             "roughly 1.9 GB at work; 4 tile(s) at a time want about 7.7 GB and this computer has "
                             "about 8.0 GB free. A tile that fails will be retried on its own, but a smaller tile size "
                             "is the safer fix."));
    EXPECT_TRUE(tarvikTileMemoryWarning(10'000'000, 3, 8 * gb).isEmpty()); // 5.784 GB fit
    // The same four tiles want 7.712 GB, below the limit of 8 GB that 10 GB free allow. The next
    // line shows that a single tile can be too much as well: 1.928 GB against a limit of 0.8 GB.
    EXPECT_TRUE(tarvikTileMemoryWarning(10'000'000, 4, 10 * gb).isEmpty());
    EXPECT_FALSE(tarvikTileMemoryWarning(10'000'000, 1, gb).isEmpty());
}

} // namespace
} // namespace tarvik
