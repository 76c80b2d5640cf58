// The desktop Catalog run with one, two and four tiles at a time, offscreen,
// on a narrow strip across the four bcts tiles (four files, every border): the same
// products byte for byte, the tiles completed side by side by the parallel
// stages and not read again, as the log says.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/catalog_pipeline_options.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_check_probes.h"
#include "catalog_ui/catalog_panel.h"
#include "catalog_ui/catalog_run.h"
#include "project/add_point_clouds.h"
#include "scene/scene_model.h"
#include "flow_run/workflow_run.h"
#include "window/catalog_window.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;


TEST(CatalogParallelRun, OneTwoAndFourTilesAtATimeGiveTheSameProducts)
{
    test::TempDir dir;
    const std::vector<fs::path> tiles = test::copy_bcts_strip(dir.path() / "tiles", test::shared_bcts_narrow_strip());
    if (tiles.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    TarvikMainWindow window;
    QStringList log;
    // What the plan shows as the parallel stages start and as the tile loop
    // takes their tiles over.
    QString startStatus;
    int startPhase = -1;
    bool startFlags = false;
    window.logListener = [&](const QString& line) {
        log.append(line);
        if (line.startsWith(QStringLiteral("Catalog parallel stages: "))) {
            startStatus = window.sceneModel->catalogPlanStatusText;
            startPhase = window.sceneModel->catalogRunStage;
            startFlags = window.catalogParallelStages && window.sceneModel->catalogParallelRun;
        }
    };
    tarvikInstallCatalogPanel(window);
    tarvikInstallWorkflowRun(window);
    CatalogTerrainPipelineOptions defaults;
    defaults.apply_command_line_defaults();
    window.sceneModel->dtmParams = defaults.dtm;
    WorkflowGraph graph;
    graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    tarvikWorkflowRunSession(window).editor.graph = &graph;
    ASSERT_TRUE(tarvikRegisterTileCollection(window, test::qPaths(tiles), QStringLiteral("Tiles")));
    CatalogWindow& panel = *window.catalogPanel;
    panel.manualBufferBox->setValue(25.0);
    // Each file its own tile: four tiles for the tiles-at-a-time counts.
    panel.ownTilesCheck->setChecked(true);
    window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
    ASSERT_GT(window.catalogPlan.active_tile_count(), 0u);

    const auto linesStarting = [&log](const QString& head) {
        QStringList found;
        for (const QString& line : log)
            if (line.startsWith(head))
                found << line;
        return found;
    };
    std::vector<fs::path> reference;
    for (const int atATime : {1, 2, 4}) {
        SCOPED_TRACE(atATime);
        if (atATime > panel.tilesAtOnceBox->maximum())
            continue; // a machine with fewer threads cannot take that many
        log.clear();
        startStatus.clear();
        startPhase = -1;
        startFlags = false;
        const QString name = QStringLiteral("Run%1").arg(atATime);
        panel.runNameEdit->setText(name);
        panel.tilesAtOnceBox->setValue(atATime);
        // The status texts at every move of the bar, and tiles turned back to
        // running while their products are collected.
        CatalogCheckProbes probes(window, window, QString::fromStdString(dir.path().string()), atATime);
        QStringList statuses;
        const QMetaObject::Connection watch =
            QObject::connect(window.statusProgress, &QProgressBar::valueChanged, &window,
                             [&] { statuses << window.statusLabel->text(); });
        probes.start(50, 24 * 3600 * 1000);
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
        probes.stop();
        QObject::disconnect(watch);
        ASSERT_EQ(window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << log.join('\n').toStdString();

        const QStringList parallel = linesStarting(QStringLiteral("Catalog parallel stages: "));
        const QStringList ahead = linesStarting(QStringLiteral("Catalog read-ahead: "));
        const QStringList collecting =
            statuses.filter(QStringLiteral("Catalog: Collecting the products of each tile - tile "));
        const QStringList processing = statuses.filter(QStringLiteral("Catalog: Processing tiles - tile "));
        EXPECT_EQ(probes.counts().resetTiles, 0);
        EXPECT_EQ(probes.counts().timesBack, 0) << statuses.join(QLatin1Char(10)).toStdString();
        if (atATime == 1) {
            // One tile at a time: the loop computes every tile.
            EXPECT_TRUE(collecting.isEmpty()) << collecting.join('\n').toStdString();
            EXPECT_FALSE(processing.isEmpty()) << statuses.join('\n').toStdString();
            EXPECT_TRUE(linesStarting(QStringLiteral("Catalog parallel stages finished")).isEmpty());
            EXPECT_TRUE(parallel.isEmpty()) << parallel.join('\n').toStdString();
            EXPECT_TRUE(ahead.isEmpty()) << ahead.join('\n').toStdString();
        } else {
            // After the parallel stages the loop collects the tiles' products.
            EXPECT_FALSE(collecting.isEmpty()) << statuses.join('\n').toStdString();
            EXPECT_TRUE(processing.isEmpty()) << processing.join('\n').toStdString();
            ASSERT_EQ(parallel.size(), 1);
            EXPECT_EQ(startStatus, QStringLiteral("Processing tiles in parallel"));
            EXPECT_EQ(startPhase, 1);
            EXPECT_TRUE(startFlags);
            // The parallel line comes first; a memory warning may follow it.
            const auto at = log.indexOf(parallel[0]);
            for (qsizetype i = 0; i < at; ++i)
                EXPECT_FALSE(log[i].startsWith(QStringLiteral("Tile memory warning"))) << log[i].toStdString();
            EXPECT_TRUE(parallel[0].startsWith(QStringLiteral("Catalog parallel stages: 4 tile(s), %1 at a time, ")
                                                   .arg(atATime)))
                << parallel[0].toStdString();
            EXPECT_TRUE(parallel[0].endsWith(QStringLiteral(" thread(s) each, for Ground filtering, DTM, Height "
                                                            "Normalization.")))
                << parallel[0].toStdString();
            const QStringList finished = linesStarting(QStringLiteral("Catalog parallel stages finished: 4 of 4 "
                                                                      "tile(s) in "));
            ASSERT_EQ(finished.size(), 1);
            EXPECT_TRUE(finished[0].endsWith(QStringLiteral(" s, %1 at a time. The tile loop now reuses them.")
                                                 .arg(atATime)))
                << finished[0].toStdString();
            // The parallel stages completed every tile whole: the tile loop
            // reads none of them again, so there is nothing to read ahead.
            EXPECT_TRUE(ahead.isEmpty()) << ahead.join('\n').toStdString();
            EXPECT_EQ(linesStarting(QStringLiteral("Catalog: ")).filter(QStringLiteral("are not read again")),
                      QStringList{QStringLiteral("Catalog: 4 tile(s) finished by the parallel stages are not read "
                                                 "again; their products come from the parallel step.")});
            EXPECT_TRUE(linesStarting(QStringLiteral("Tile ")).filter(QStringLiteral("read complete")).isEmpty());
            // Each tile's ground, DTM and normalised cloud were made side by side.
            EXPECT_EQ(linesStarting(QStringLiteral("Tile ")).filter(QStringLiteral(" | parallel stages | Ground "
                                                                                   "filtering "))
                          .filter(QStringLiteral(", Height Normalization "))
                          .size(),
                      4);
        }

        // The tile loop has finished with every tile.
        for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
            if (tile.points > 0)
                EXPECT_TRUE(tile.finished_in_run) << tile.id;

        const fs::path products = dir.path() / "tiles" / name.toStdString() / "Products";
        const std::vector<fs::path> files = test::product_files(products);
        ASSERT_TRUE(std::find(files.begin(), files.end(), fs::path("DTM") / "final_DTM.tif") != files.end());
        if (reference.empty()) {
            reference = files;
            continue;
        }
        ASSERT_EQ(files, reference);
        const fs::path first = dir.path() / "tiles" / "Run1" / "Products";
        for (const fs::path& file : files)
            EXPECT_EQ(test::read_text_file(products / file), test::read_text_file(first / file)) << file;
    }
}

} // namespace
} // namespace tarvik
