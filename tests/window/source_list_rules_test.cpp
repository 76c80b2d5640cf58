// The registered source list offscreen: showing and hiding one source of a
// streamed collection or of a resident cloud, and reopening a streamed
// collection after source files went away.

#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"
#include "support/sample_file.h"
#include "support/test_support.h"
#include "window/main_window.h"
#include "window/source_list_rebuild.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Small LAS files side by side in x, 40 m apart.
std::vector<fs::path> writeSources(const fs::path& folder, int count)
{
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) {
        test::SyntheticCloudOptions options;
        options.origin_x = 500000.0 + 40.0 * i;
        options.origin_y = 6000000.0;
        options.width = 40.0;
        options.depth = 30.0;
        options.density = 1.0;
        options.tree_count = 1;
        options.seed = static_cast<std::uint64_t>(i + 1);
        const fs::path path = folder / ("source_" + std::to_string(i) + ".las");
        std::string error;
        EXPECT_TRUE(test::write_sample_file(test::make_synthetic_cloud(options), path, error)) << error;
        paths.push_back(path);
    }
    return paths;
}

// A window showing `paths` as a streamed collection, every source displayed.
void openStreamed(TarvikMainWindow& window, const std::vector<fs::path>& paths)
{
    QtSceneModel& scene = *window.sceneModel;
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    std::string error;
    ASSERT_TRUE(catalog->open(paths, scene.transform, error)) << error;
    const CatalogBounds& b = catalog->local_bounds;
    scene.describe_sources(paths, catalog->total_points, Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z},
                           scene.transform);
    scene.catalog = std::move(catalog);
    scene.streaming = true;
    scene.pointCloudVisible = true;
    window.sourceDisplayFlags.assign(paths.size(), true);
    window.workflowInputSources.assign(paths.size(), true);
}

TEST(SourceDisplayed, StreamedCollection)
{
    test::TempDir dir;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    openStreamed(window, writeSources(dir.path(), 3));
    ASSERT_FALSE(HasFatalFailure());
    window.viewMode = 1;
    window.streamedView.fitCameraOnResult = true;

    // An index out of range changes nothing.
    const std::uint64_t selection = scene.streamingSelectionRevision;
    const std::uint64_t display = scene.displayRevision;
    for (const int index : {-1, 3}) {
        window.setSourceDisplayed(index, false);
        EXPECT_EQ(window.sourceDisplayFlags, (std::vector<bool>{true, true, true})) << index;
        EXPECT_EQ(scene.streamingSelectionRevision, selection) << index;
        EXPECT_EQ(scene.displayRevision, display) << index;
    }
    EXPECT_FALSE(window.streamingRefreshTimer->isActive());

    // Hiding one of three: the others still stream, for the 3D view, and the
    // camera stays where it is.
    window.setSourceDisplayed(1, false);
    EXPECT_EQ(window.sourceDisplayFlags, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(scene.streamingDisplayEnabled);
    EXPECT_FALSE(scene.allStreamedSourcesShown);
    EXPECT_EQ(scene.streamingSelectionRevision, selection + 1);
    EXPECT_EQ(scene.displayRevision, display + 1);
    EXPECT_FALSE(window.streamedView.fitCameraOnResult);
    EXPECT_TRUE(window.refreshFor3D);
    EXPECT_TRUE(window.streamingRefreshTimer->isActive());

    // Hiding the last displayed sources: nothing is drawn and nothing is asked
    // of the sources.
    window.setSourceDisplayed(0, false);
    window.streamingRefreshTimer->stop();
    scene.adopt_points(std::vector<Point>(5));
    window.setSourceDisplayed(2, false);
    EXPECT_EQ(window.sourceDisplayFlags, (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(scene.streamingDisplayEnabled);
    EXPECT_FALSE(scene.allStreamedSourcesShown);
    EXPECT_TRUE(scene.points.empty());
    EXPECT_FALSE(window.streamingRefreshTimer->isActive());

    // Flags that do not know every source: the unknown ones start hidden.
    window.sourceDisplayFlags.clear();
    window.viewMode = 0;
    window.setSourceDisplayed(2, true);
    EXPECT_EQ(window.sourceDisplayFlags, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(scene.streamingDisplayEnabled);
    EXPECT_FALSE(window.refreshFor3D);
    EXPECT_TRUE(window.streamingRefreshTimer->isActive());
    window.streamingRefreshTimer->stop();
    window.setSourceDisplayed(0, true);
    window.setSourceDisplayed(1, true);
    EXPECT_TRUE(scene.allStreamedSourcesShown);
}

TEST(SourceDisplayed, ResidentCloud)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    scene.describe_sources({"/d/a.las", "/d/b.las"}, 4, Extent6{0, 0, 0, 1, 1, 1}, PointCloudLoadTransform{});
    std::vector<Point> points(4);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i].source_index = static_cast<std::uint32_t>(i % 2);
    scene.adopt_points(std::move(points));
    const std::uint64_t display = scene.displayRevision;

    window.setSourceDisplayed(0, false);
    EXPECT_FALSE(scene.is_source_enabled(0));
    EXPECT_TRUE(scene.is_source_enabled(1));
    EXPECT_TRUE(scene.streamingDisplayEnabled);
    EXPECT_EQ(scene.displayRevision, display + 1);
    // A resident cloud keeps its points and asks for no stream.
    EXPECT_EQ(scene.points.size(), 4u);
    EXPECT_FALSE(window.streamingRefreshTimer->isActive());

    window.setSourceDisplayed(1, false);
    EXPECT_FALSE(scene.is_source_enabled(1));
    EXPECT_FALSE(scene.streamingDisplayEnabled);
    window.setSourceDisplayed(2, true); // out of range
    EXPECT_FALSE(scene.streamingDisplayEnabled);
    EXPECT_EQ(scene.displayRevision, display + 2);
}

TEST(RebuildSourceList, ReopensOnTheFilesThatRemain)
{
    test::TempDir dir;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    QStringList logged;
    window.logListener = [&logged](const QString& line) { logged << line; };

    // Not a streamed collection: nothing to rebuild.
    EXPECT_FALSE(tarvikRebuildSourceList(window));

    const std::vector<fs::path> paths = writeSources(dir.path(), 5);
    openStreamed(window, paths);
    ASSERT_FALSE(HasFatalFailure());
    window.sourceDisplayFlags = {true, false, true, false, true};
    window.workflowInputSources = {false, true, true, true, false};
    const std::uint64_t firstTotal = scene.catalog->total_points;

    // Two of five files gone: the other three keep their own flags.
    fs::remove(paths[1]);
    fs::remove(paths[4]);
    const std::uint64_t selection = scene.streamingSelectionRevision;
    window.streamedView.fitCameraOnResult = true;
    ASSERT_TRUE(tarvikRebuildSourceList(window));
    EXPECT_EQ(scene.source_paths, (std::vector<fs::path>{paths[0], paths[2], paths[3]}));
    ASSERT_TRUE(scene.catalog);
    ASSERT_EQ(scene.catalog->sources.size(), 3u);
    EXPECT_LT(scene.catalog->total_points, firstTotal);
    EXPECT_EQ(scene.point_total, scene.catalog->total_points);
    EXPECT_EQ(window.sourceDisplayFlags, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(window.workflowInputSources, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(scene.streamingDisplayEnabled);
    EXPECT_FALSE(scene.allStreamedSourcesShown);
    EXPECT_EQ(scene.streamingSelectionRevision, selection + 1);
    EXPECT_FALSE(window.streamedView.fitCameraOnResult);
    EXPECT_TRUE(window.streamingRefreshTimer->isActive());

    // Flags the caller already trimmed to the new list are kept; missing
    // ones start set.
    window.sourceDisplayFlags = {false, true};
    window.workflowInputSources.clear();
    ASSERT_TRUE(tarvikRebuildSourceList(window));
    EXPECT_EQ(window.sourceDisplayFlags, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(window.workflowInputSources, (std::vector<bool>{true, true, true}));

    // A file that no longer opens: the collection stays as it was.
    const std::shared_ptr<StreamingProjectCatalog> before = scene.catalog;
    {
        std::ofstream broken(paths[3], std::ios::binary | std::ios::trunc);
        broken << "not a LAS file";
    }
    EXPECT_FALSE(tarvikRebuildSourceList(window));
    EXPECT_EQ(scene.catalog, before);
    EXPECT_EQ(scene.source_paths.size(), 3u);
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_TRUE(logged.last().startsWith(QStringLiteral("Rebuilding the source list failed: ")))
        << logged.last().toStdString();

    // Every file gone: the collection is closed.
    for (const fs::path& path : paths)
        fs::remove(path);
    EXPECT_FALSE(tarvikRebuildSourceList(window));
    EXPECT_FALSE(scene.catalog);
    EXPECT_FALSE(scene.streaming);
    EXPECT_TRUE(scene.points.empty());
    EXPECT_TRUE(window.sourceDisplayFlags.empty());
    EXPECT_TRUE(window.workflowInputSources.empty());
    EXPECT_FALSE(scene.streamingDisplayEnabled);
}

} // namespace
} // namespace tarvik
