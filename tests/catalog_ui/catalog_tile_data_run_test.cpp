// What the desktop Catalog run makes of the data in a tile, offscreen, on the
// synthetic 2 x 2 plane catalog cut along the run's grid: points that two
// overlapping sources both deliver are kept once, and a tile with too few
// points of its own is skipped while its neighbours cover its area.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline_fixture.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "pointcloud/las/las_reader.h"
#include "project/add_point_clouds.h"
#include "support/test_support.h"
#include "window/catalog_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// One run of the sources in its own window, on 100 m grid tiles with a 10 m
// buffer: the log, the plan's tiles and the manifest.
struct GridRun {
    QStringList log;
    std::vector<CatalogPlanTile> tiles;
    QStringList manifest;
    QString status;
};

GridRun runGrid(const std::vector<fs::path>& sources, const QString& name)
{
    GridRun out;
    TarvikMainWindow window;
    test::prepareCatalogWindow(window, &out.log);
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    EXPECT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(sources), name));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(10.0);
    panel.tileSizeBox->setValue(100.0);
    panel.ownTilesCheck->setChecked(false);
    panel.runNameEdit->setText(name);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
    out.status = window.statusLabel->text();
    out.tiles = window.catalogPlan.tiles;
    out.manifest = test::fileLines(sources.front().parent_path() / name.toStdString() / "Reports" / "catalog_manifest.csv");
    window.logListener = nullptr;
    return out;
}

// The plane catalog, a source of 49 points east of it whose grid tile holds
// nothing else, and a copy of the first tile listed last.
TEST(CatalogTileDataRun, RepeatedPointsAreKeptOnceAndAThinTileIsSkipped)
{
    test::TempDir dir;
    const fs::path folder = dir / "tiles";
    test::write_plane_catalog(folder);
    test::PlaneTileSpec sliver;
    sliver.origin_x = 500000.0 + 205.0;
    sliver.origin_y = 5400000.0;
    sliver.size = 7.0; // 7 x 7 points
    test::write_plane_tile(folder / "sliver.las", sliver, 500000.0);
    fs::copy_file(folder / "tile_0.las", folder / "tile_0_copy.las");
    ASSERT_FALSE(HasFatalFailure());
    std::vector<fs::path> sources;
    for (int k = 0; k < 4; ++k)
        sources.push_back(folder / ("tile_" + std::to_string(k) + ".las"));
    sources.push_back(folder / "sliver.las");
    const GridRun once = runGrid(sources, QStringLiteral("Once"));
    sources.push_back(folder / "tile_0_copy.las");
    const GridRun twice = runGrid(sources, QStringLiteral("Twice"));

    // Three columns of tiles: the sliver's tile of the first row has its 49
    // points and buffer points of its western neighbour.
    for (const GridRun* run : {&once, &twice}) {
        SCOPED_TRACE(run == &once ? "once" : "twice");
        const std::string log = run->log.join('\n').toStdString();
        ASSERT_EQ(run->status, QStringLiteral("Catalog processing complete")) << log;
        ASSERT_EQ(run->tiles.size(), 5u) << log;
        ASSERT_EQ(run->manifest.size(), 6) << log;
        const auto thin = std::find_if(run->tiles.begin(), run->tiles.end(),
                                       [](const CatalogPlanTile& t) { return t.points == 49; });
        ASSERT_NE(thin, run->tiles.end()) << log;
        const std::size_t at = static_cast<std::size_t>(thin - run->tiles.begin());
        EXPECT_EQ(thin->state, kTileDone);
        EXPECT_EQ(thin->state_text, "Skipped: insufficient data (49 core points)");
        const QStringList row = run->manifest[static_cast<int>(at) + 1].split(QLatin1Char(','));
        ASSERT_EQ(row.size(), 6);
        EXPECT_EQ(row[0], QString::number(thin->id));
        EXPECT_EQ(row[1], QStringLiteral("skipped"));
        EXPECT_GT(row[2].toULongLong(), 49u) << "the buffered count";
        EXPECT_EQ(row.mid(3), QStringList({QString(), QString(), QString()}));
        EXPECT_TRUE(run->log.contains(QStringLiteral("Tile %1 skipped: only 49 point(s) inside the tile core "
                                                     "(minimum 50); its neighbours' buffers still cover the area.")
                                          .arg(thin->id)))
            << log;
        EXPECT_FALSE(run->log.join('\n').contains(QStringLiteral("Catalog tile %1 failed").arg(thin->id))) << log;
    }

    // The copy's points are kept once: every tile holds, and every row
    // counts, what it does without the copy; the tiles the copy reaches say
    // how many they kept once.
    for (std::size_t i = 0; i < once.tiles.size(); ++i) {
        EXPECT_EQ(twice.tiles[i].id, once.tiles[i].id);
        EXPECT_EQ(twice.tiles[i].points, once.tiles[i].points) << once.tiles[i].id;
    }
    EXPECT_EQ(twice.manifest, once.manifest);
    std::uint64_t repeated = 0;
    for (const QString& line : twice.log) {
        static const QRegularExpression kept(
            QStringLiteral("^Tile (\\d+): (\\d+) point\\(s\\) repeated in the buffers of overlapping source tiles "
                           "were kept once\\.$"));
        const QRegularExpressionMatch m = kept.match(line);
        if (m.hasMatch())
            repeated += m.captured(2).toULongLong();
    }
    las::LasReader copy;
    ASSERT_TRUE(copy.open_reader(folder / "tile_0_copy.las"));
    EXPECT_EQ(repeated, copy.point_count()) << "every point of the copy";
    // Without the copy no point is repeated. (The note on many small tiles,
    // which the tiles-at-a-time count can bring, speaks of the work repeated
    // in the buffers; it counts no points.)
    QStringList repeatedLines = once.log.filter(QStringLiteral("repeated in the buffers"));
    repeatedLines.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("Catalog note: Many small tiles")); });
    EXPECT_TRUE(repeatedLines.isEmpty()) << repeatedLines.join('\n').toStdString();
}

} // namespace
} // namespace tarvik
