// A Catalog run folder keeps the tiling it was made with, offscreen, on three
// 100 m plane tiles in an L: a project whose run used 60 m tiles comes back
// with 60 m in the panel, Run then resumes that run on the same tiles, and a
// run with other tiles into the same folder first clears the earlier run's
// products, so the folder never holds the tile products of two tilings.
// One tile at a time throughout: the verdict does not depend on the cores.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/project_file.h"
#include "catalog/catalog_pipeline_fixture.h"
#include "catalog/catalog_run_tiling.h"
#include "catalog_ui/bcts_tiles.h"
#include "catalog_ui/catalog_window_fixture.h"
#include "project/add_point_clouds.h"
#include "project/project_commands.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The window of a project with the Catalog run and the project commands, and
// a chain Input -> Ground -> DTM to run with Catalog.
struct RunWindow {
    TarvikMainWindow window;
    QStringList log;
    WorkflowGraph graph;
    RunWindow()
    {
        test::prepareCatalogWindow(window, &log);
        tarvikInstallProjectCommands(window);
        EXPECT_EQ(test::addNodeChain(graph, {WorkflowTaskType::InputLas, WorkflowTaskType::GroundFiltering,
                                             WorkflowTaskType::Dtm})
                      .size(),
                  3u);
        WorkflowRunEditor& editor = tarvikWorkflowRunSession(window).editor;
        editor.graph = &graph;
        editor.runWithCatalog = [] { return true; };
    }
    CatalogWindow& panel() { return *window.catalogPanel; }
    std::string run()
    {
        log.clear();
        panel().tilesAtOnceBox->setValue(1);
        test::ModalAnswerer answers;
        answers.ignoreProgressDialogs();
        answers.pressButton(QMessageBox::Ok);
        window.callCommandIfRegistered(QStringLiteral("runCatalogWithRescue"));
        return log.join('\n').toStdString();
    }
    QString loggedStartingWith(const QString& head) const
    {
        for (const QString& line : log)
            if (line.startsWith(head))
                return line;
        return {};
    }
};

// Every file under `folder` with its bytes.
std::map<fs::path, std::string> filesUnder(const fs::path& folder)
{
    std::map<fs::path, std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            files[e.path().lexically_relative(folder)].assign(std::istreambuf_iterator<char>(in),
                                                              std::istreambuf_iterator<char>());
        }
    return files;
}

// The tile id a product name starts with ("tile_7_DTM.tif" -> 7); 0 for any other name.
std::uint32_t tileIdOf(const fs::path& file)
{
    const std::string name = file.filename().string();
    if (name.rfind("tile_", 0) != 0)
        return 0;
    return static_cast<std::uint32_t>(std::strtoul(name.c_str() + 5, nullptr, 10));
}

std::set<std::uint32_t> planIds(const TarvikMainWindow& window)
{
    std::set<std::uint32_t> ids;
    for (const CatalogPlanTile& tile : window.catalogPlan.tiles)
        ids.insert(tile.id);
    return ids;
}

TEST(CatalogRunFolderTiling, AReopenedProjectResumesItsRunAndAnotherTilingStartsTheFolderClean)
{
    test::TempDir dir;
    const fs::path data = dir.path() / "data";
    const std::vector<fs::path> files = test::write_plane_tiles_in_an_l(data);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    QString projectFile, projectFolder, error;
    ASSERT_TRUE(tarvikCreateProject(QString::fromStdString(dir.path().string()), QStringLiteral("Stand"), projectFile,
                                    projectFolder, error))
        << error.toStdString();
    const fs::path runFolder = fs::path(projectFolder.toStdString()) / "Catalog" / "Strip";
    const fs::path products = runFolder / "Products";

    // A run of 60 m tiles with a 10 m buffer, kept in the project.
    std::map<fs::path, std::string> made;
    std::set<std::uint32_t> ids60;
    {
        RunWindow first;
        first.window.openProject(projectFolder, projectFile, QStringLiteral("Stand"));
        ASSERT_TRUE(tarvikRegisterTileCollection(first.window, test::qPaths(files), QStringLiteral("L")));
        first.panel().runNameEdit->setText(QStringLiteral("Strip"));
        first.panel().tileSizeBox->setValue(60.0);
        first.panel().manualBufferBox->setValue(10.0);
        first.window.callCommandIfRegistered(QStringLiteral("buildCatalogPlan"));
        const std::string text = first.run();
        ASSERT_EQ(first.window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << text;
        ids60 = planIds(first.window);
        ASSERT_GT(ids60.size(), 4u) << text;
        made = filesUnder(products);
        std::size_t dtmTiles = 0;
        for (const auto& [file, bytes] : made)
            dtmTiles += tileIdOf(file) != 0 && file.filename().string().ends_with("_DTM.tif") ? 1 : 0;
        ASSERT_EQ(dtmTiles, ids60.size()) << text;
        CatalogRunTiling recorded;
        std::string why;
        ASSERT_TRUE(read_catalog_run_tiling(catalog_run_tiling_path(runFolder), recorded, why)) << why;
        EXPECT_EQ(recorded.settings.tile_size, 60.0);
        EXPECT_EQ(recorded.tiles.size(), ids60.size());
        first.window.saveProject();
    }

    // Reopened: the panel shows the run's tiling, not the panel's defaults.
    RunWindow again;
    tarvikOpenProjectFile(again.window, projectFile);
    ASSERT_EQ(again.panel().runNameEdit->text(), QStringLiteral("Strip"));
    EXPECT_EQ(again.panel().tileSizeBox->value(), 60.0);
    EXPECT_EQ(again.panel().manualBufferBox->value(), 10.0);
    EXPECT_FALSE(again.panel().autoBufferCheck->isChecked());
    EXPECT_EQ(again.loggedStartingWith(QStringLiteral("Catalog panel: the run \"Strip\" ")),
              QStringLiteral("Catalog panel: the run \"Strip\" (%1) was made with %2 tile(s) of 60 m with a 10 m "
                             "buffer; the panel takes its tile settings (tile size 60 m, manual buffer 10 m), so Run "
                             "resumes that run. Change them or the run name to start another run.")
                  .arg(QString::fromStdString(runFolder.string()))
                  .arg(ids60.size()));
    EXPECT_EQ(again.window.catalogPlan.tile_size, 60.0);

    // Run resumes it: the same tiles from the run's cache, every tile product as
    // the first run made it.
    std::string text = again.run();
    ASSERT_EQ(again.window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << text;
    EXPECT_EQ(planIds(again.window), ids60) << text;
    EXPECT_TRUE(again.loggedStartingWith(QStringLiteral("Catalog: the run folder ")).isEmpty()) << text;
    // No tile was read again: every tile's stages came from the run's cache.
    EXPECT_FALSE(again.log.join('\n').contains(QStringLiteral(" read complete: "))) << text;
    const std::map<fs::path, std::string> resumed = filesUnder(products);
    for (const auto& [file, bytes] : made) {
        ASSERT_TRUE(resumed.count(file)) << file << "\n" << text;
        if (tileIdOf(file) != 0 && file.extension() == ".tif")
            EXPECT_TRUE(resumed.at(file) == bytes) << file << ": a tile product of the run changed";
    }

    // 500 m tiles into the same folder: one tile, and none of the 60 m run's
    // products beside it.
    again.panel().tileSizeBox->setValue(500.0);
    text = again.run();
    ASSERT_EQ(again.window.statusLabel->text(), QStringLiteral("Catalog processing complete")) << text;
    const std::set<std::uint32_t> ids500 = planIds(again.window);
    ASSERT_EQ(ids500, std::set<std::uint32_t>{1}) << text;
    EXPECT_EQ(again.loggedStartingWith(QStringLiteral("Catalog: the run folder ")),
              QStringLiteral("Catalog: the run folder %1 held the products of a run with %2 tile(s) of 60 m with a "
                             "10 m buffer; this run cuts 1 tile(s) of 500 m with a 10 m buffer, so those %3 file(s) "
                             "were removed and the folder holds the products of one tiling. Enter another run name "
                             "in the Catalog panel to keep a run's products beside another's.")
                  .arg(QString::fromStdString(runFolder.string()))
                  .arg(ids60.size())
                  .arg(resumed.size()))
        << text;
    const std::map<fs::path, std::string> after = filesUnder(products);
    std::size_t tileProducts = 0;
    for (const auto& [file, bytes] : after) {
        const std::uint32_t id = tileIdOf(file);
        if (id != 0) {
            ++tileProducts;
            EXPECT_TRUE(ids500.count(id)) << file << ": a product of the 60 m run's tile " << id;
        }
        // Every metadata file describes a product that is there.
        const std::string name = file.string();
        if (name.ends_with(".meta.json"))
            EXPECT_TRUE(after.count(name.substr(0, name.size() - 10))) << file;
    }
    EXPECT_GT(tileProducts, 0u);
    EXPECT_TRUE(after.count(fs::path("DTM") / "final_DTM.tif")) << text;
    CatalogRunTiling recorded;
    std::string why;
    ASSERT_TRUE(read_catalog_run_tiling(catalog_run_tiling_path(runFolder), recorded, why)) << why;
    EXPECT_EQ(recorded.settings.tile_size, 500.0);
    EXPECT_EQ(recorded.tiles.size(), 1u);
}

} // namespace
} // namespace tarvik
