/*
 * Checks the strings and hashes that tell whether a workflow result still matches its inputs. A
 * node's signature lists its settings and the size and time of its input files; a stage hash joins
 * a base text, that signature and the hashes of the upstream nodes, so a change travels down the
 * graph. Point clouds and plain file lists get similar marks of their own. Files count by path or
 * by size and time, not by content, so the tests create real files and move their times.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform.h"
#include "runtime/signature_hash.h"
#include "support/test_support.h"
#include "workflow/execution_plan.h"
#include "workflow/result_signatures.h"

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::test::TempDir;
using tarvik::test::write_text_file;

namespace {

// Adds to the file's own time instead of using the current time, and by five seconds, so the
// change shows even where file times are coarse. Size and contents stay the same.
void touch_later(const fs::path& path)
{
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

// Builds the text that a node signature adds for one input file. The file must exist: file_size
// throws for a missing one, and the tick value is dereferenced unchecked.
std::string facts(const fs::path& path)
{
    return "|file_size=" + std::to_string(fs::file_size(path)) + "|file_time=" +
           std::to_string(*file_time_ticks(path));
}

} // namespace

TEST(NodeSignature, ListsTheFieldsInOrderWithSeventeenDigits)
{
    WorkflowNode node;
    node.type = WorkflowTaskType::Dtm;
    // Empty settings still take their place, which gives the runs of "|". 0.14999999999999999 is
    // 0.15 with seventeen significant digits, enough to tell any two doubles apart, so even the
    // smallest change of a setting changes the text.
    const std::string expected =
        std::to_string(static_cast<int>(WorkflowTaskType::Dtm)) +
        "|1|1|15|0.5|0|pitfree|0,2,5,10,15|0.14999999999999999|0|0|1.5||1.5|0.5|10|2|50|1|1|2|1||||||" +
        terrain_cache_key(node);
    EXPECT_EQ(workflow_node_signature(node), expected);

    node.enabled = false;
    node.tool_state_json = R"({"geometry":1})";
    node.output_directory = "/out";
    // Searching with the bars on both sides matches whole fields. Here the second field, the
    // enabled flag, has gone from 1 to 0.
    EXPECT_NE(workflow_node_signature(node).find("|0|1|15|"), std::string::npos);
    EXPECT_NE(workflow_node_signature(node).find(R"(|{"geometry":1}|)"), std::string::npos);
    EXPECT_NE(workflow_node_signature(node).find("|/out||"), std::string::npos);
}

// A metric or noise node's own settings block enters its signature; a
// terrain node's text does not change with those blocks.
TEST(NodeSignature, MetricAndNoiseSettingsChangeTheirNodesSignature)
{
    // The later rows reach into nested values, such as one stratum's limit or name or a single
    // metric group, because a change there must alter the signature as well.
    const struct {
        WorkflowTaskType type;
        void (*change)(WorkflowNode&);
    } rows[] = {
        {WorkflowTaskType::GridMetrics, [](WorkflowNode& n) { n.grid_metrics.grid_size = 10.0f; }},
        {WorkflowTaskType::CloudMetrics, [](WorkflowNode& n) { n.cloud_metrics.canopy_threshold = 3.5; }},
        {WorkflowTaskType::NoiseRemoval, [](WorkflowNode& n) { n.noise.max_z = 77.0; }},
        {WorkflowTaskType::TreeMetrics, [](WorkflowNode& n) { n.tree_analysis.min_points = 99; }},
        {WorkflowTaskType::GridMetrics, [](WorkflowNode& n) { n.grid_metrics.strata[1].upper = 2.5; }},
        {WorkflowTaskType::GridMetrics, [](WorkflowNode& n) { n.grid_metrics.metric_groups.kde_max_peaks = 2; }},
        {WorkflowTaskType::CloudMetrics, [](WorkflowNode& n) { n.cloud_metrics.metric_groups.lad = true; }},
        {WorkflowTaskType::CloudMetrics, [](WorkflowNode& n) { n.cloud_metrics.strata.back().name = "top"; }},
    };
    for (const auto& r : rows) {
        WorkflowNode node;
        node.type = r.type;
        const std::string before = workflow_node_signature(node);
        r.change(node);
        EXPECT_NE(workflow_node_signature(node), before) << static_cast<int>(r.type);
        // The node keeps its changed block and only its type becomes Dtm. It must then match an
        // untouched Dtm node, or a setting that does not concern the terrain result would make it
        // look outdated.
        node.type = WorkflowTaskType::Dtm;
        WorkflowNode plain;
        plain.type = WorkflowTaskType::Dtm;
        EXPECT_EQ(workflow_node_signature(node), workflow_node_signature(plain)) << static_cast<int>(r.type);
    }
}

TEST(NodeSignature, InputFilesAddTheirSizeAndTimeAndTouchingChangesIt)
{
    TempDir dir;
    const fs::path input = dir / "in.laz";
    const fs::path polygons = dir / "plots.gpkg";
    // The two files differ in size, 12 and 3 bytes, so facts given in the wrong order would be
    // noticed below.
    write_text_file(input, "twelve bytes");
    write_text_file(polygons, "xyz");

    WorkflowNode node;
    node.input_file = input.string();
    node.polygon_file = (dir / "missing.gpkg").string();
    const std::string base = workflow_node_signature(node);
    EXPECT_EQ(base.substr(base.size() - facts(input).size()), facts(input)); // a missing file adds nothing

    node.polygon_file = polygons.string();
    const std::string both = workflow_node_signature(node);
    // File facts close the signature, with the input file first and the polygon file second.
    EXPECT_EQ(both.substr(both.size() - facts(input).size() - facts(polygons).size()),
              facts(input) + facts(polygons));

    // Same contents, new time: the signature changes.
    touch_later(input);
    EXPECT_NE(workflow_node_signature(node), both);
}

TEST(StageSignatures, UpstreamNodesEnterTheHashes)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    const auto b = graph.add_node(WorkflowTaskType::GroundFiltering, 0, 0);
    // Only a and b differ, and c and d have equal settings, so a difference between the hashes of
    // c and d can come only from upstream.
    graph.find_node(b)->threshold = 0.75; // a and b differ
    const auto c = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    const auto d = graph.add_node(WorkflowTaskType::Dtm, 0, 0); // c and d are equal
    graph.links.push_back({a, c, "", ""});
    graph.links.push_back({b, d, "", ""});

    const auto hashes = workflow_stage_signatures(graph, "cloud");
    // ASSERT stops here if a node is missing, since at() would throw below.
    ASSERT_EQ(hashes.size(), 4u);
    EXPECT_NE(hashes.at(c), hashes.at(d));
    // A node without inputs hashes the base and its own signature only.
    EXPECT_EQ(hashes.at(a), signature_hash_hex("cloud|" + workflow_node_signature(*graph.find_node(a))));
    // The hashed text for c reads "cloud|", its own signature, "|", and then the id and hash of a
    // joined by ":". As the hash of a is part of it, a change in a also changes c.
    EXPECT_EQ(hashes.at(c), signature_hash_hex("cloud|" + workflow_node_signature(*graph.find_node(c)) + "|" +
                                               std::to_string(a) + ":" + hashes.at(a)));

    // Upstream hashes are listed by ascending source id.
    graph.links.push_back({b, c, "", ""});
    const auto joined = workflow_stage_signatures(graph, "cloud");
    EXPECT_EQ(joined.at(c), signature_hash_hex("cloud|" + workflow_node_signature(*graph.find_node(c)) + "|" +
                                               std::to_string(a) + ":" + joined.at(a) + "|" + std::to_string(b) +
                                               ":" + joined.at(b)));
    // Node a has no inputs, so this shows that the base text alone is enough to change a hash.
    EXPECT_NE(workflow_stage_signatures(graph, "other cloud").at(a), joined.at(a));
}

// The result is empty for the whole graph, not just for the nodes on the bad link. A node's hash
// needs its upstream hashes first, and in a cycle no node can come first.
TEST(StageSignatures, GraphsWithoutAnOrderGiveNothing)
{
    WorkflowGraph graph;
    const auto a = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    const auto b = graph.add_node(WorkflowTaskType::Dtm, 0, 0);
    graph.links.push_back({a, b, "", ""});
    graph.links.push_back({b, a, "", ""}); // a cycle
    EXPECT_TRUE(workflow_stage_signatures(graph, "base").empty());

    // Replaces all links, so the cycle is gone and the missing target is the only thing wrong with
    // the graph.
    graph.links = {{a, 99, "", ""}}; // a link to a missing node
    EXPECT_TRUE(workflow_stage_signatures(graph, "base").empty());
}

TEST(CloudSignature, HashesTheTotalAndEachSourcesPathSizeAndTime)
{
    TempDir dir;
    const fs::path first = dir / "a.laz";
    write_text_file(first, "1234");
    PointCloud cloud;
    cloud.point_total = 42;
    // gone.laz is not created. It adds only its path to the hashed text, without size and time, so
    // a missing source still counts.
    cloud.source_paths = {first, dir / "gone.laz"};
    const std::string text = "42|" + first.string() + ":4:" + std::to_string(*file_time_ticks(first)) + "|" +
                             (dir / "gone.laz").string();
    // The text starts with the point total and then lists the sources in order. The 4 is the size
    // of "1234", and the path and file time stand on either side of it.
    EXPECT_EQ(point_cloud_signature(cloud), signature_hash_hex(text));

    const std::string before = point_cloud_signature(cloud);
    // Path, size and total stay the same, so only the file time can change the signature.
    touch_later(first);
    EXPECT_NE(point_cloud_signature(cloud), before);
}

TEST(FilesFingerprint, OneLinePerFileAndEmptyWhenAnyIsMissing)
{
    TempDir dir;
    const fs::path a = dir / "a.tif";
    const fs::path b = dir / "b.csv";
    write_text_file(a, "abc");
    write_text_file(b, "hello");
    // Each line holds path, size and time ticks and ends with a newline, the last line too. The
    // files appear in the order given.
    EXPECT_EQ(input_files_fingerprint({a, b}),
              a.string() + "|3|" + std::to_string(*file_time_ticks(a)) + "\n" + b.string() + "|5|" +
                  std::to_string(*file_time_ticks(b)) + "\n");
    // An empty list gives the empty string as well, so an empty result stands for either no files
    // or a missing one.
    EXPECT_EQ(input_files_fingerprint({}), "");
    // File a is still there, but the result is empty and not a partial text that covers a alone.
    fs::remove(b);
    EXPECT_EQ(input_files_fingerprint({a, b}), "");
}
