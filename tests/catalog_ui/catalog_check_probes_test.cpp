// The probes the Catalog's parallel self-check attaches to the window during
// a run: the status bar's progress, the pictures and the open message boxes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>

#include <filesystem>

#include "catalog/catalog_plan.h"
#include "catalog_ui/catalog_check_probes.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Drives the probes with hand-made plans and a real window and checks what they count, save and
// list. A sample reads the progress value, the status text and the plan's tile states together,
// and the counts add up from sample to sample. Samples come from direct ticks, from timers after
// start(), and from status changes of the window until stop(). The message box listing stands
// apart and looks at the boxes open at that moment.
CatalogPlan planOfStates(std::initializer_list<std::pair<std::uint64_t, std::int32_t>> tiles)
{
    CatalogPlan plan;
    for (const auto& [points, state] : tiles) {
        CatalogPlanTile tile;
        tile.points = points;
        tile.state = state;
        plan.tiles.push_back(tile);
    }
    return plan;
}

TEST(CatalogCheckProbes, ProgressCountsDropsOfTwoPointsAndRunningTilesWhileCollecting)
{
    // Two tiles are running, but a collecting sample adds only 1 to resetTiles: the running tile
    // with 0 points is left out.
    const CatalogPlan plan = planOfStates({{100, kTileDone}, {50, kTileRunning}, {0, kTileRunning}, {7, kTilePending}});
    struct Step {
        int value;
        const char* status;
        int timesBack, collecting, reset;
    };
    // The last three columns are running totals after the step, not what the step adds.
    const Step steps[] = {
        {10, "Catalog: Step 1 of 3", 0, 0, 0},
        {9, "Catalog: Step 1 of 3", 0, 0, 0},          // one point down: rounding
        {40, "Catalog: Step 2 of 3", 0, 0, 0},
        {5, "Ground filtering tile 3", 0, 0, 0},        // not a Catalog text: ignored
        {38, "Catalog: Step 2 of 3", 1, 0, 0},          // two points down
        {60, "Catalog: Collecting the products of each tile", 1, 1, 1},
        {61, "Catalog: Collecting the products of each tile", 1, 2, 2},
        {20, "catalog: Step 3 of 3", 1, 2, 2},          // the prefix is case-sensitive
    };
    CatalogProgressCounts counts;
    for (const Step& step : steps) {
        tarvikSampleCatalogProgress(counts, step.value, QString::fromLatin1(step.status), plan);
        EXPECT_EQ(counts.timesBack, step.timesBack) << step.status << " " << step.value;
        EXPECT_EQ(counts.collectingTicks, step.collecting) << step.status;
        EXPECT_EQ(counts.resetTiles, step.reset) << step.status;
    }
    // The ignored 20 left no trace. In the same way the ignored 5 did not replace 40, which is why
    // 38 counts as a drop of two.
    EXPECT_EQ(counts.lastValue, 61);
}

TEST(CatalogCheckProbes, TheWindowsStatusBarIsSampledAndThreePicturesAreTaken)
{
    test::TempDir dir;
    TarvikMainWindow window;
    window.resize(1200, 800);
    window.catalogPlan = planOfStates({{10, kTileRunning}, {10, kTileRunning}});
    CatalogCheckProbes probes(window, window, QString::fromStdString(dir.path().string()), 4);
    window.statusLabel->setText(QStringLiteral("Catalog: Collecting the products of each tile"));
    window.statusProgress->setValue(70);
    // Ticks are called by hand before start(), so exactly two samples are taken.
    probes.progressTick();
    window.statusProgress->setValue(50);
    probes.progressTick();
    EXPECT_EQ(probes.counts().timesBack, 1);
    EXPECT_EQ(probes.counts().collectingTicks, 2);
    // Two running tiles with points, counted in both samples: 2 x 2 = 4.
    EXPECT_EQ(probes.counts().resetTiles, 4);

    probes.start(100000, 1);
    // Pictures are taken from the event loop, so it has to be kept turning until the series ends
    // by itself.
    ASSERT_TRUE(test::processEventsUntil([&] { return !probes.picturesRunning(); }, 30000));
    EXPECT_EQ(probes.picturesTaken(), 3);
    EXPECT_TRUE(probes.failedPictures().isEmpty());
    for (int number = 1; number <= 3; ++number) {
        const fs::path picture = dir / tarvikCatalogCheckPictureName(4, number).toStdString();
        const QImage image(QString::fromStdString(picture.string()));
        // An image that fails to load has an empty size, so this also proves that the file exists
        // and can be read.
        EXPECT_EQ(image.size(), window.size()) << picture;
    }
    // The series ends after three; the name holds the constructor's 4 and then the picture number.
    EXPECT_FALSE(fs::exists(dir / "catalog_4_at_once_4.png"));
    probes.stop();

    // A folder that does not exist: the pictures are named as failed.
    CatalogCheckProbes lost(window, window, QString::fromStdString((dir / "missing").string()), 2);
    lost.pictureTick();
    // The list holds the bare file name, without the folder.
    EXPECT_EQ(lost.failedPictures(), QStringList{QStringLiteral("catalog_2_at_once_1.png")});
}

// A status set and replaced before any tick (each tile's collecting line
// stays for a moment only) is still seen; after stop() nothing is.
TEST(CatalogCheckProbes, EveryStatusTheWindowSetsIsSampledBetweenTicks)
{
    test::TempDir dir;
    TarvikMainWindow window;
    window.catalogPlan = planOfStates({{10, kTileDone}, {10, kTileRunning}});
    CatalogCheckProbes probes(window, window, QString::fromStdString(dir.path().string()), 2);
    // Intervals this long let no tick fall within the test, so the counts below can only come from
    // the status changes themselves.
    probes.start(1'000'000, 1'000'000);
    window.reportToolProgress(QStringLiteral("Catalog"), QStringLiteral("Step 2 of 3"), 80);
    window.reportToolProgress(QStringLiteral("Catalog"),
                              QStringLiteral("Collecting the products of each tile - tile 1 of 2"), 85);
    window.reportToolProgress(QStringLiteral("Catalog"),
                              QStringLiteral("Collecting the products of each tile - tile 2 of 2"), 90);
    window.reportToolProgress(QStringLiteral("Catalog"), QStringLiteral("Step 3 of 3"), 70);
    EXPECT_EQ(probes.counts().collectingTicks, 2);
    EXPECT_EQ(probes.counts().resetTiles, 2);
    // The values run 80, 85, 90, 70: only the last is a step back.
    EXPECT_EQ(probes.counts().timesBack, 1);
    EXPECT_EQ(probes.counts().lastValue, 70);
    probes.stop();
    // Would raise collectingTicks to 3 if the probes still listened.
    window.reportToolProgress(QStringLiteral("Catalog"), QStringLiteral("Collecting the products of each tile"), 95);
    EXPECT_EQ(probes.counts().collectingTicks, 2);
}

TEST(CatalogCheckProbes, OpenMessageBoxesAreListedWithTheirTitleAndTextStart)
{
    EXPECT_TRUE(tarvikVisibleMessageBoxLines().isEmpty());
    QStringList seen;
    // Longer than the 200 characters the listing keeps, so the cut is tested too.
    const QString text = QString(250, QLatin1Char('x'));
    QMessageBox box(QMessageBox::Information, QStringLiteral("Catalog Run"), text);
    QTimer poll;
    // exec() blocks in its own event loop, so the open box can only be looked at from a timer
    // running inside it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (box.isVisible()) {
            // Must come before accept(), which hides the box and so takes it off the list.
            // accept() is also what lets exec() return.
            seen = tarvikVisibleMessageBoxLines();
            box.accept();
        }
    });
    poll.start(10);
    box.exec();
    // Stops the test here if nothing was listed, since front() on an empty list is undefined.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.front(), QStringLiteral("message box: Catalog Run | ") + text.left(200));
}

} // namespace
} // namespace tarvik
