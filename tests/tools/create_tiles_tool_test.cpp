// Create Tiles: the grid, names and OK checks as free functions, the dialog's
// lists and checks, and runs on a real file whose tiles must equal the console
// tiles tool's, with the second-run question and the same-name refusal.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "cli/tiles_tool.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/las_tiles.h"
#include "pointcloud/spatial_index.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "project/window_test_support.h"
#include "support/test_support.h"
#include "tools/create_tiles_tool.h"
#include "tools/point_cloud_input_pages.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;
using test::TempDir;

// List entries, log lines and overlay keys are compared as strings, so the expected side is built
// with the same conversion as the paths handed to the tool.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

using Logged = test::LoggedWindow;

// The run's progress window is window-modal, so the answerer meets it too:
// it is left running, and `handler` waits for the next modal widget.
std::function<void(QWidget&)> pastProgress(ModalAnswerer& answer, std::function<void(QWidget&)> handler)
{
    // Each answer queued with then() serves one modal widget. When that widget is the progress
    // window, the wrapper queues itself again and leaves the window alone, so any number of
    // progress windows may come before `handler` gets its turn. For a run that shows the progress
    // and then a closing box, the first call queues again and the second runs `handler`. `answer`
    // is held by reference and must outlive the run; `handler` is copied.
    return [&answer, handler](QWidget& widget) {
        if (widget.objectName() == QStringLiteral("CreateTilesProgressDialog")) {
            answer.then(pastProgress(answer, handler));
            return;
        }
        handler(widget);
    };
}

void pressOk(QWidget& box) { ModalAnswerer::press(box, QDialogButtonBox::Ok); }

// The boxes the answerer met, without the progress window.
std::vector<test::SeenModal> boxes(const ModalAnswerer& answer)
{
    // The order of appearance is kept, so index 0 is the first real box even if the progress
    // window came before it.
    std::vector<test::SeenModal> seen;
    for (const test::SeenModal& s : answer.seen())
        if (s.objectName != QStringLiteral("CreateTilesProgressDialog"))
            seen.push_back(s);
    return seen;
}

// Binary mode keeps the bytes as stored, which the tile comparison relies on. A file that cannot
// be opened yields an empty string, so a check of its signature fails.
std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keyed by file name so that tiles from two folders can be paired. Files with other extensions are
// left out. The folder must exist, because directory_iterator throws otherwise.
std::map<std::string, fs::path> lazFiles(const fs::path& folder)
{
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".laz")
            files[entry.path().filename().string()] = entry.path();
    return files;
}

// 40 m cores with a 5 m buffer into `folder`, not registered.
CreateTilesRequest plotTiles(const fs::path& source, const fs::path& folder)
{
    // The core and buffer repeat the "--tile-size 40 --buffer 5" given to the console tool below;
    // the comparison byte by byte holds only while the two agree.
    CreateTilesRequest request;
    request.sources = {q(source)};
    request.core = 40.0;
    request.buffer = 5.0;
    request.outputFolder = q(folder);
    request.registerTiles = false;
    return request;
}

TEST(CreateTilesLogic, GridNamesAndChecks)
{
    TileGrid grid;
    // 1000 / 200 gives 5 columns, and 450 / 200 = 2.25 is rounded up to 3 rows.
    ASSERT_TRUE(plan_tile_grid(0.0, 0.0, 1000.0, 450.0, 200.0, grid));
    EXPECT_EQ(grid.columns, 5);
    EXPECT_EQ(grid.rows, 3);
    double x0, y0, x1, y1;
    // The row comes before the column in these calls: row 2, column 4 starts at x = 4 * 200 = 800
    // and y = 2 * 200 = 400.
    tile_grid_core(grid, 2, 4, x0, y0, x1, y1);
    EXPECT_EQ(x0, 800.0);
    EXPECT_EQ(y0, 400.0);
    EXPECT_EQ(x1, 1000.0);
    EXPECT_EQ(y1, 450.0); // the last row's core ends at the extent
    // Shared edges belong to the tile east / north; the outer edges are open-ended.
    const TileBounds inner = tile_grid_bounds(grid, 1, 1, 15.0);
    // The buffer widens the core on each side: 200 - 15 = 185 in the west and 400 + 15 = 415 in
    // the north.
    EXPECT_EQ(inner.min_x, 185.0);
    EXPECT_EQ(inner.max_y, 415.0);
    EXPECT_FALSE(inner.include_max_x);
    const TileBounds corner = tile_grid_bounds(grid, 2, 4, 15.0);
    EXPECT_TRUE(corner.include_max_x && corner.include_max_y);
    // The core ends at 450, so with its buffer the tile must reach at least 465. The test sets no
    // upper limit, because an outer edge may lie further out.
    EXPECT_GE(corner.max_y, 465.0);

    // An extent without width, such as points on one north-south line, must still get one column,
    // or its points would belong to no tile.
    ASSERT_TRUE(plan_tile_grid(50.0, 0.0, 50.0, 10.0, 200.0, grid)); // zero width
    EXPECT_EQ(grid.columns, 1);
    EXPECT_EQ(grid.rows, 1);
    EXPECT_FALSE(plan_tile_grid(0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 200.0, grid));
    // 1e12 / 10 would mean 1e11 columns and as many rows, so the plan is refused instead of being
    // laid out.
    EXPECT_FALSE(plan_tile_grid(0.0, 0.0, 1e12, 1e12, 10.0, grid)); // a damaged header

    // The name carries the tile's corner rounded to whole units, with halves going away from zero:
    // 100.4 gives 100, 100.5 gives 101 and -0.5 gives -1.
    EXPECT_EQ(tile_file_name("a", 100.4, 0.0), "a_100_0.laz");
    EXPECT_EQ(tile_file_name("a", 100.4 + 200.0, 0.0), "a_300_0.laz");
    EXPECT_EQ(tile_file_name("a", 100.5, -0.5), "a_101_-1.laz");

    // One set of dialog values with the message the OK check must return; an empty message lets
    // the run start.
    struct Case {
        int inputs;
        const char* folder;
        double core, buffer;
        bool bufferOn;
        const char* message;
    };
    // The buffer rows sit right at the limit: 30 / 2 = 15 is not larger than a buffer of 15 and is
    // refused, while 30.2 / 2 = 15.1 passes. In the last row the buffer is switched off, so its 15
    // is ignored even with a core of 10.
    const Case cases[] = {
        {0, "/out", 200, 15, true, "Select at least one LAS/LAZ input file."},
        {1, "  ", 200, 15, true, "Choose an output folder."},
        {1, "/out", 30, 15, true, "The buffer must be smaller than half the tile core size."},
        {1, "/out", 30.2, 15, true, ""},
        {1, "/out", 10, 15, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikCreateTilesCheck(c.inputs, QString::fromLatin1(c.folder), c.core, c.buffer, c.bufferOn),
                  QString::fromLatin1(c.message))
            << c.core << " " << c.buffer;
    EXPECT_EQ(tarvikTileSelectionSummaryText(0), QStringLiteral("No input files selected."));
    EXPECT_TRUE(tarvikTileSelectionSummaryText(2).startsWith(QStringLiteral("2 input file(s) selected.")));
}

TEST(CreateTilesLogic, PointCloudListTakesExistingLasFilesOnce)
{
    TempDir dir;
    test::write_text_file(dir / "A.LAZ", "x");
    test::write_text_file(dir / "b.las", "x");
    test::write_text_file(dir / "c.txt", "x");
    // A folder whose name ends in .laz, to show that the extension alone does not get a path into
    // the list.
    fs::create_directories(dir / "d.laz");
    QListWidget list;
    // Two of the six names stay. "c.txt" has the wrong extension, "d.laz" is a folder,
    // "missing.laz" does not exist and the second "A.LAZ" is already listed. The upper-case
    // extension is accepted.
    for (const char* name : {"A.LAZ", "b.las", "c.txt", "d.laz", "missing.laz", "A.LAZ"})
        tarvikAddPointCloudPathToList(&list, q(dir / name));
    tarvikAddPointCloudPathToList(&list, q(dir / "sub" / ".." / "b.las")); // the same file, another spelling
    ASSERT_EQ(list.count(), 2);
    // An entry shows only the file name and keeps the full path under Qt::UserRole, which is where
    // code that needs the file has to read it.
    EXPECT_EQ(list.item(0)->text(), QStringLiteral("A.LAZ"));
    EXPECT_EQ(list.item(1)->data(Qt::UserRole).toString(), q(dir / "b.las"));
}

// The input pages' buttons: "Select all" leaves a note entry without flags
// alone, the source combo shows its page, and each action refreshes.
TEST(PointCloudInputPagesWiring, ButtonsChangeTheListsAndRefresh)
{
    TempDir dir;
    test::write_text_file(dir / "a.las", "x");
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    const PointCloudInputPages pages = tarvikBuildPointCloudInputPages(
        layout, &dialog, {QStringLiteral("Layers"), QStringLiteral("Files")},
        {QStringLiteral("Source"), QStringLiteral("Pages"), QStringLiteral("LayerList"), QStringLiteral("FileList")},
        QString(), QString(), 0);
    // The note takes row 0 of the layer list, so the layer added further down is item(1).
    auto* note = new QListWidgetItem(QStringLiteral("No LAS/LAZ layers are loaded"), pages.layerList);
    note->setFlags(Qt::NoItemFlags);
    int refreshed = 0;
    tarvikWirePointCloudInputPages(pages, &dialog, QStringLiteral("Add"), QStringLiteral("All (*)"),
                                   [&refreshed] { ++refreshed; });
    pages.selectAll->click();
    EXPECT_FALSE(note->data(Qt::CheckStateRole).isValid()); // nothing to tick
    EXPECT_EQ(refreshed, 1);
    tarvikAddPointCloudSourceItem(pages.layerList, q(dir / "a.las"), false);
    // Reset after the layer was added, so that only refreshes caused by the click are counted.
    // Ticking an entry may refresh more than once, hence the check for at least one.
    refreshed = 0;
    pages.selectAll->click();
    EXPECT_EQ(pages.layerList->item(1)->checkState(), Qt::Checked);
    EXPECT_GE(refreshed, 1);
    pages.selectNone->click();
    EXPECT_EQ(pages.layerList->item(1)->checkState(), Qt::Unchecked);
    pages.source->setCurrentIndex(1);
    EXPECT_EQ(pages.pages->currentIndex(), 1);
    tarvikAddPointCloudPathToList(pages.fileList, q(dir / "a.las"));
    // Remove works on the selected entries, so the row is selected first; Clear below needs no
    // selection.
    pages.fileList->item(0)->setSelected(true);
    // Counts from here to the end: one refresh for Remove and one for Clear make 2. The path added
    // directly between the two clicks must not add a third.
    refreshed = 0;
    pages.removeSelected->click();
    EXPECT_EQ(pages.fileList->count(), 0);
    tarvikAddPointCloudPathToList(pages.fileList, q(dir / "a.las"));
    pages.clear->click();
    EXPECT_EQ(pages.fileList->count(), 0);
    EXPECT_EQ(refreshed, 2);
}

TEST(CreateTilesDialog, OkChecksKeepTheDialogOpen)
{
    test::ScopedHome home;
    Logged l;
    QStringList warnings;
    // Set by the first answer and used by the second, which has to close the settings dialog after
    // the warning has gone.
    QDialog* dialog = nullptr;
    ModalAnswerer answer;
    answer
        .then([&](QWidget& d) {
            dialog = qobject_cast<QDialog*>(&d);
            EXPECT_EQ(d.objectName(), QStringLiteral("CreateTilesLasLazDialog"));
            EXPECT_EQ(d.findChild<QComboBox*>(QStringLiteral("CreateTilesInputSource"))->currentIndex(), 1);
            EXPECT_EQ(d.findChild<QLabel*>(QStringLiteral("CreateTilesSelectionSummary"))->text(),
                      QStringLiteral("No input files selected."));
            // OK is pressed from a zero timer so that this answer returns first. Pressed directly,
            // it would open the warning while the answer for the settings dialog was still
            // running.
            QTimer::singleShot(0, &d, [&d] { ModalAnswerer::press(d, QDialogButtonBox::Ok); });
        })
        .then([&](QWidget& box) {
            warnings.append(qobject_cast<QMessageBox*>(&box)->windowTitle() + QStringLiteral(": ") +
                            qobject_cast<QMessageBox*>(&box)->text());
            ModalAnswerer::press(box, QDialogButtonBox::Ok);
            // The warning leaves the settings dialog open, and tarvikShowCreateTilesTool does not
            // return until that closes. The timer rejects it once this answer has returned and the
            // warning is closed.
            QTimer::singleShot(0, dialog, [&] { dialog->reject(); });
        });
    EXPECT_FALSE(tarvikShowCreateTilesTool(l.window, {}));
    EXPECT_EQ(warnings, QStringList{QStringLiteral("Create Tiles LAS/LAZ: Select at least one LAS/LAZ input file.")});
    EXPECT_TRUE(l.logged(QStringLiteral("Create Tiles LAS/LAZ settings canceled; no files were changed.")));
}

TEST(CreateTilesDialog, TheOpenStepsHookShowsThePathsOnTheComputerPage)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::ScopedHome home;
    Logged l;
    ASSERT_FALSE(l.window.createTilesHook);
    tarvikInstallCreateTilesTool(l.window);
    ASSERT_TRUE(l.window.createTilesHook);
    // No combo box page has the index -1, so the value shows up in the check below if the dialog
    // never opened.
    int page = -1;
    QString first;
    ModalAnswerer answer;
    // The dialog's state is copied out here, while it is open, because its widgets need not exist
    // any more once the hook has returned.
    answer.then([&](QWidget& d) {
        page = d.findChild<QComboBox*>(QStringLiteral("CreateTilesInputSource"))->currentIndex();
        first = d.findChild<QListWidget*>(QStringLiteral("CreateTilesComputerFiles"))->item(0)->data(Qt::UserRole).toString();
        static_cast<QDialog&>(d).reject();
    });
    EXPECT_FALSE(l.window.createTilesHook({q(shared)})); // cancelled: the open step shows its choice again
    EXPECT_EQ(page, 1);
    EXPECT_EQ(first, q(shared));
}

TEST(CreateTilesRun, TilesEqualTheConsoleToolsAndASecondRunSkipsThem)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::ScopedHome home;
    TempDir dir;
    fs::create_directories(dir / "src");
    const fs::path source = dir / "src" / "MixedConifer.laz";
    fs::copy_file(shared, source);

    // The console tool's tiles of the same source and settings.
    const std::string input = source.string();
    // argv keeps pointers into `input` and `console`, so both strings must live until run_tiles
    // has returned.
    const std::string console = (dir / "console").string();
    const char* argv[] = {"TarvikCLI", "--tool",     "tiles", "--input", input.c_str(), "--output-dir",
                          console.c_str(), "--tile-size", "40", "--buffer", "5"};
    ASSERT_EQ(run_tiles(Args(static_cast<int>(std::size(argv)), argv)), 0);

    Logged l;
    const CreateTilesRequest request = plotTiles(source, dir / "desktop");
    ModalAnswerer answer;
    // This one answer covers the whole run: it passes over the progress window and presses OK in
    // the box that follows.
    answer.then(pastProgress(answer, pressOk)); // the closing information box
    ASSERT_TRUE(tarvikRunCreateTiles(l.window, request));
    ASSERT_EQ(boxes(answer).size(), 1u);
    EXPECT_TRUE(boxes(answer)[0].text.startsWith(QStringLiteral("Created 9 populated tile(s).")));

    const auto consoleTiles = lazFiles(dir / "console");
    const auto desktopTiles = lazFiles(dir / "desktop");
    ASSERT_EQ(desktopTiles.size(), 9u); // 90 m x 90 m in 40 m cores: 3 x 3
    // With equal counts, finding each desktop name among the console tiles is enough to prove that
    // both sets of names are the same.
    ASSERT_EQ(consoleTiles.size(), desktopTiles.size());
    // Despite its name the sum includes the buffer points. A point within 5 m of a corner shared
    // by four cores is written to four tiles, so the total must exceed the 37657 points of the
    // source.
    std::uint64_t corePoints = 0;
    for (const auto& [name, path] : desktopTiles) {
        ASSERT_EQ(consoleTiles.count(name), 1u) << name;
        EXPECT_EQ(bytesOf(path), bytesOf(consoleTiles.at(name))) << name;
        // Equal bytes alone would also hold for two files that are wrong in the same way, so the
        // signature of a LAS file is checked as well.
        const std::string head = bytesOf(path).substr(0, 4);
        EXPECT_EQ(head, "LASF");
        LasFileInfo info;
        std::string error;
        ASSERT_TRUE(inspect_las_file(path, info, error)) << error;
        corePoints += info.point_count;
    }
    EXPECT_GT(corePoints, 37657u); // buffers overlap
    EXPECT_EQ(bytesOf(spatial_index_path(source)).substr(0, 4), "TKX2");
    EXPECT_TRUE(l.logged(QStringLiteral("Create Tiles LAS/LAZ complete | source files=1 | output tiles=9 | empty "
                                        "positions skipped=0 | tile core=40.0 m | buffer=5.0 m | folder=") +
                         q(dir / "desktop")));
    // The overlay shows the nine cores, done, with the buffer.
    ASSERT_EQ(l.window.sceneModel->catalogTiles.size(), 9u);
    EXPECT_EQ(l.window.sceneModel->catalogTiles[0].state, 2); // drawn green, done
    EXPECT_EQ(l.window.sceneModel->catalogTileBuffer, 5.0);
    EXPECT_TRUE(l.window.sceneModel->showCatalogBuffers);
    // The tiles carry the source's CRS in the project too.
    EXPECT_FALSE(l.window.sceneModel->crsAssignments.value(q(desktopTiles.begin()->second)).isEmpty());

    // A second run asks, keeps the valid tiles untouched and reuses the index.
    std::map<std::string, fs::file_time_type> times;
    // The write times are noted before the second run, since a tile written again could have the
    // same bytes and only its time would give it away.
    for (const auto& [name, path] : desktopTiles)
        times[name] = fs::last_write_time(path);
    // Emptied so that the log checks below can match only lines from the second run.
    l.log.clear();
    ModalAnswerer again;
    // The question about existing tiles must be the first modal window, before any progress
    // window, so its answer is queued without pastProgress. Only the second answer has to pass
    // over the progress.
    again
        .then([](QWidget& box) {
            auto* message = qobject_cast<QMessageBox*>(&box);
            EXPECT_EQ(message->windowTitle(), QStringLiteral("Existing LAS/LAZ tiles found"));
            // "Skip existing" is a button with its own text rather than a standard one, so it is
            // looked up by that text.
            for (QAbstractButton* b : message->buttons())
                if (b->text() == QStringLiteral("Skip existing"))
                    b->click();
        })
        .then(pastProgress(again, pressOk));
    ASSERT_TRUE(tarvikRunCreateTiles(l.window, request));
    EXPECT_EQ(again.seen()[0].text, QStringLiteral("9 existing tile file(s) were found in the selected output folder."));
    EXPECT_TRUE(l.logged(QStringLiteral("Create Tiles LAS/LAZ | existing outputs=9 | policy=skip valid existing")));
    EXPECT_TRUE(l.logged(QStringLiteral("Create Tiles LAS/LAZ | reused spatial index: ") +
                         q(spatial_index_path(source))));
    for (const auto& [name, path] : desktopTiles)
        EXPECT_EQ(fs::last_write_time(path), times[name]) << name;
}

TEST(CreateTilesRun, SourcesSharingANameAreRefusedBeforeAnythingIsWritten)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::ScopedHome home;
    TempDir dir;
    // Tile names are built from the source's file name and the tile corner, not from its folder.
    // Both files called plot.laz would therefore produce the same "plot_x_y.laz" names in the one
    // output folder.
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::copy_file(shared, dir / "a" / "plot.laz");
    fs::copy_file(shared, dir / "b" / "plot.laz");
    Logged l;
    CreateTilesRequest request;
    request.sources = {q(dir / "a" / "plot.laz"), q(dir / "b" / "plot.laz")};
    request.core = 40.0;
    request.buffer = 0.0;
    request.outputFolder = q(dir / "out");
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikRunCreateTiles(l.window, request));
    // A single modal window means that the run was refused before its progress window opened.
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Create Tiles LAS/LAZ"));
    EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral("share the file name \"plot\"")));
    EXPECT_TRUE(lazFiles(dir / "out").empty());
}

// The progress window's Cancel and the two callbacks the run hands to the
// index builder and the tile writer.
TEST(CreateTilesProgress, CancelStopsBothCallbacksAndPreparationKeepsTheBarAtZero)
{
    CreateTilesProgressWindow progress(nullptr);
    progress.open();
    EXPECT_EQ(progress.dialog.objectName(), QStringLiteral("CreateTilesProgressDialog"));
    const TileProgressCallback prepare = tarvikTileIndexPreparationProgress(
        progress, QStringLiteral("/data/plot.tkx"), QStringLiteral("No reusable Tarvik .tkx tile index was found."));
    // A fraction is never negative, so -1 shows whether the writing callback really asked for the
    // bar position.
    double asked = -1.0;
    // The function passed in turns the fraction of the current tile into a bar position for the
    // whole run. Here one of four positions is done, so at 0.5 it returns (1 + 0.5) * 1000 / 4 =
    // 375.
    const TileProgressCallback write =
        tarvikTileWritingProgress(progress, QStringLiteral("plot_0_0.laz\nTile position 2 of 4"), [&](double f) {
            asked = f;
            return std::lround((1.0 + f) * 1000.0 / 4.0);
        });

    // The bar is moved away from 0 first; otherwise the check that preparation puts it back to 0
    // would pass without anything happening.
    progress.bar->setValue(500);
    // The fraction 0.257 is shown as 25%, cut and not rounded.
    EXPECT_TRUE(prepare(0.257, "Indexing points"));
    EXPECT_EQ(progress.title->text(), QStringLiteral("Building spatial index"));
    EXPECT_EQ(progress.status->text(), QStringLiteral("/data/plot.tkx\nNo reusable Tarvik .tkx tile index was found.\n"
                                                      "Indexing points — 25%\nTile completion will begin after "
                                                      "preparation."));
    EXPECT_EQ(progress.bar->value(), 0);

    EXPECT_TRUE(write(0.5, "Writing points"));
    EXPECT_EQ(asked, 0.5);
    EXPECT_EQ(progress.title->text(), QStringLiteral("Writing LAS/LAZ tiles"));
    EXPECT_EQ(progress.status->text(), QStringLiteral("plot_0_0.laz\nTile position 2 of 4\nWriting points (50%)"));
    EXPECT_EQ(progress.bar->value(), 375);

    // One click must reach both callbacks, which were made before it. They look at the state of
    // the window on each call and return false from now on, which tells the index builder and the
    // tile writer to stop.
    progress.buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_TRUE(progress.cancelled);
    EXPECT_EQ(progress.title->text(), QStringLiteral("Canceling safely..."));
    EXPECT_FALSE(progress.buttons->isEnabled()); // a second Cancel is impossible
    EXPECT_FALSE(prepare(0.3, "Indexing points"));
    EXPECT_FALSE(write(0.6, "Writing points"));
    progress.close();
    EXPECT_FALSE(progress.dialog.isVisible());
}

// A Cancel in the progress window of a real run stops it before the tiles.
TEST(CreateTilesRun, CancelInTheProgressWindowStopsTheRun)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::ScopedHome home;
    TempDir dir;
    const fs::path source = dir / "MixedConifer.laz";
    fs::copy_file(shared, source);
    Logged l;
    const CreateTilesRequest request = plotTiles(source, dir / "tiles");
    // Both variables start with the opposite of what is expected, so the test fails if the answer
    // never runs.
    QString stage;
    bool buttonsEnabled = true;
    ModalAnswerer answer;
    // The window's state is read right after the click, inside the answer, because the run goes on
    // to close the window. That the widget really was the progress window is checked afterwards by
    // its object name.
    answer.then([&](QWidget& widget) {
        auto* buttons = widget.findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        buttons->button(QDialogButtonBox::Cancel)->click();
        // The title is one of several labels in the window, so it is found by its text; `stage`
        // stays empty if no label has changed to it.
        for (QLabel* label : widget.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Canceling safely..."))
                stage = label->text();
        buttonsEnabled = buttons->isEnabled();
    });
    EXPECT_FALSE(tarvikRunCreateTiles(l.window, request));
    // One modal window in all means that a cancelled run does not end with the closing information
    // box.
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].objectName, QStringLiteral("CreateTilesProgressDialog"));
    EXPECT_EQ(stage, QStringLiteral("Canceling safely..."));
    EXPECT_FALSE(buttonsEnabled);
    // Only the start of the line is compared, so the test does not depend on how far the run got
    // before the cancel was noticed.
    EXPECT_FALSE(l.firstStartingWith(QStringLiteral("Create Tiles LAS/LAZ canceled after ")).isEmpty())
        << l.log.join(QStringLiteral("\n")).toStdString();
    EXPECT_TRUE(l.firstStartingWith(QStringLiteral("Create Tiles LAS/LAZ complete")).isEmpty());
}

} // namespace
} // namespace tarvik
