// Parallel .lax preparation on copies of the bcts tiles without their
// sidecars: missing indexes are built while a file that is no point cloud is
// named, valid ones are reused, and a raised stop request cancels the batch.

#include <gtest/gtest.h>

#include <QLabel>
#include <QStringList>
#include <QThread>

#include <filesystem>

#include "pointcloud/lax_index.h"
#include "support/test_support.h"
#include "window/main_window.h"
#include "window/parallel_lax_indexes.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Sets up a window, a collected log and writable copies of two sample tiles in a temporary folder,
// so indexes are never written beside the shared samples. The log listener keeps a pointer to this
// object, so it must stay where it was built. Empty tiles mean that the samples are absent and the
// test should skip.
struct Batch {
    test::TempDir dir;
    std::vector<fs::path> tiles;
    TarvikMainWindow window;
    QStringList log;
    Batch()
    {
        window.logListener = [this](const QString& line) { log.append(line); };
        for (const char* name : {"bcts_1.laz", "bcts_4.laz"}) {
            const fs::path source = test::shared_data_file(std::string("bcts/") + name);
            if (source.empty()) {
                // One missing sample empties the whole list, even if the first tile was already
                // copied.
                tiles.clear();
                return;
            }
            fs::copy_file(source, dir.path() / name);
            fs::permissions(dir.path() / name, fs::perms::owner_read | fs::perms::owner_write);
            tiles.push_back(dir.path() / name);
        }
    }
};

TEST(ParallelLaxIndexes, BuildsMissingSidecarsNamesABrokenFileAndReusesValidOnes)
{
    Batch b;
    if (b.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::write_text_file(b.dir.path() / "broken.laz", "not a point cloud");
    // The broken file stands between the two good ones, so its failure must not keep the tile
    // after it from being indexed.
    std::vector<fs::path> paths{b.tiles[0], b.dir.path() / "broken.laz", b.tiles[1]};
    for (const fs::path& tile : b.tiles)
        ASSERT_FALSE(check_lax_sidecar(tile));

    QString error;
    int built = -1;
    EXPECT_FALSE(tarvikEnsureLaxIndexesParallel(b.window, paths, nullptr, &error, &built, 0));
    // The call reports failure because of one file, yet the count still covers the two tiles that
    // worked.
    EXPECT_EQ(built, 2);
    EXPECT_TRUE(error.startsWith(QStringLiteral("broken.laz: "))) << error.toStdString();
    EXPECT_GT(error.size(), QStringLiteral("broken.laz: ").size());
    EXPECT_FALSE(error.contains(QLatin1Char('\n')));
    for (const fs::path& tile : b.tiles)
        EXPECT_TRUE(check_lax_sidecar(tile)) << tile;
    ASSERT_FALSE(b.log.isEmpty());
    EXPECT_TRUE(b.log.last().startsWith(QStringLiteral("Spatial indexes (.lax): 2 of 3 built in ")))
        << b.log.last().toStdString();
    // The number of jobs depends on the machine's threads, so the expected text is computed with
    // the same function and the same request of 0.
    const int atOnce = tarvikLaxJobsAtOnce(0, paths.size(), QThread::idealThreadCount());
    EXPECT_TRUE(b.log.last().endsWith(QStringLiteral(" s, %1 at a time").arg(atOnce))) << b.log.last().toStdString();

    // A second batch reuses the sidecars as they are.
    const fs::path lax = fs::path(b.tiles[0]).replace_extension(".lax");
    // An unchanged file time shows that the sidecar was not written again. The count is still 2,
    // so it includes indexes that were reused.
    const auto written = fs::last_write_time(lax);
    EXPECT_TRUE(tarvikEnsureLaxIndexesParallel(b.window, b.tiles, nullptr, &error, &built, 1)) << error.toStdString();
    EXPECT_EQ(built, 2);
    EXPECT_EQ(fs::last_write_time(lax), written);
    EXPECT_TRUE(b.log.last().endsWith(QStringLiteral(" s, 1 at a time")));
}

TEST(ParallelLaxIndexes, AStopRequestCancelsTheBatchWithoutFailureLines)
{
    Batch b;
    if (b.tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    // Raised before the batch begins, so there is no race over when the stop arrives.
    b.window.runStopRequested = true;
    QString error;
    int built = -1;
    EXPECT_FALSE(tarvikEnsureLaxIndexesParallel(b.window, b.tiles, nullptr, &error, &built, 2));
    EXPECT_EQ(error, QStringLiteral("cancelled"));
    // How many tiles get done before the stop is noticed is left open. Moving from -1 only shows
    // that the count was set.
    EXPECT_GE(built, 0);
    EXPECT_TRUE(b.log.last().startsWith(QStringLiteral("Spatial indexes (.lax): ")));
}

} // namespace
} // namespace tarvik
