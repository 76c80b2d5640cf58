// Taking streamed-view results into the model: merge or replace, stale
// results, results that wait for a tool run, the one-time announcement and
// a failed read.

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <utility>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "lod/prebuilt_point_lod.h"
#include "runtime/crash_report.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"
#include "window/streamed_display.h"
#include "window/streamed_view_result.h"

namespace tarvik {
namespace {

// Feeds hand-built read results to tarvikApplyStreamingViewResult on a main window whose streaming
// runner only counts calls, so no files are read. A typical test takes a result that fits the
// scene's catalog and revision, changes one thing about it, applies it, and checks the resident
// points, the streamedView record, the log and the refresh count. Refreshes arrive through the
// event loop, which is why tests pump events before reading the counter. Whether a result is
// taken, merged or put off depends on state shared by the window, its scene model and
// streamedView.
struct StreamedWindow {
    TarvikMainWindow window;
    QStringList log;
    int refreshes = 0;
    // Both hooks capture this, so the fixture has to stay where it was built; a copy or a move
    // would leave them writing to the old object.
    StreamedWindow() {
        window.logListener = [this](const QString& line) { log.append(line); };
        window.streamingViewRunner = [this](bool) { ++refreshes; };
        QtSceneModel& scene = *window.sceneModel;
        scene.catalog = std::make_shared<StreamingProjectCatalog>();
        scene.streaming = true;
        scene.pointCloudVisible = true;
        scene.point_total = 5'000'000;
    }
    // Builds a result the window accepts as it stands: same catalog pointer, current selection
    // revision, ok set. The points are default-made and carry no colour. A budget of 1'500'000
    // gives a merge cap of 3'000'000, and 0.25 s of reading shows up later as 250 ms.
    StreamingViewResult result(std::size_t points, std::array<double, 4> extent) const {
        StreamingViewResult r;
        r.ok = true;
        r.points.resize(points);
        r.catalog = window.sceneModel->catalog;
        // Taken when result() is called. A test that wants a stale result raises it afterwards,
        // and one that wants a merge sets it to the revision recorded with the resident points.
        r.selectionRevision = window.sceneModel->streamingSelectionRevision;
        r.extent = extent;
        r.viewBased = true;
        r.budget = 1'500'000;
        r.readSeconds = 0.25;
        return r;
    }
};

TEST(StreamedViewResultRules, CapBucketAndMergeDecision) {
    // The three budgets cover the middle and both ends: twice 1'500'000 is 3'000'000, twice 100 is
    // lifted to 2'000'000, and twice 6'000'000 is held at 8'000'000.
    EXPECT_EQ(tarvikStreamedMergeCap(1'500'000), 3'000'000u);
    EXPECT_EQ(tarvikStreamedMergeCap(100), 2'000'000u);
    EXPECT_EQ(tarvikStreamedMergeCap(6'000'000), 8'000'000u);
    EXPECT_EQ(tarvikStreamedZoomBucket({0, 0, 2, 2}), 6);  // area 4
    // An extent without area still gets a finite bucket, because the area is replaced by a tiny
    // positive one.
    EXPECT_EQ(tarvikStreamedZoomBucket({0, 0, 0, 0}), -90); // 1e-9

    // The state describes what is resident: a valid region of 100 by 100 read at revision 7. The
    // result below meets every merge condition, and each later check breaks one of them.
    StreamedViewState state;
    state.streamedExtent = {0, 0, 100, 100};
    state.streamedExtentValid = true;
    state.streamedRevision = 7;
    StreamingViewResult r;
    r.viewBased = true;
    r.selectionRevision = 7;
    r.extent = {10, 10, 90, 90};
    r.budget = 1'500'000;
    r.points.resize(700'000);
    // 1'200'000 resident plus 700'000 new points make 1'900'000, under the cap of 3'000'000, and
    // the new extent lies inside the old region.
    EXPECT_TRUE(tarvikMergesStreamedResult(state, r, 1'200'000));
    // With no resident points there is nothing to merge into, so the result replaces.
    EXPECT_FALSE(tarvikMergesStreamedResult(state, r, 0));
    // The maximum x of 101 passes the region's 100, and one side sticking out is enough to refuse
    // the merge.
    r.extent = {10, 10, 101, 90};
    EXPECT_FALSE(tarvikMergesStreamedResult(state, r, 1'200'000));
    // The extent is put back before the revision changes, so the refusal can come from the
    // revision alone.
    r.extent = {10, 10, 90, 90};
    r.selectionRevision = 8;
    EXPECT_FALSE(tarvikMergesStreamedResult(state, r, 1'200'000));
    r.selectionRevision = 7;
    // A result that brings a prebuilt level of detail replaces the resident points even when
    // extent, revision and size would allow a merge.
    r.lod = std::make_shared<PrebuiltPointLod>();
    EXPECT_FALSE(tarvikMergesStreamedResult(state, r, 1'200'000));
}

TEST(StreamedViewResult, InsideTheLastRegionMergesUpToTheCapThenReplaces) {
    StreamedWindow w;
    QtSceneModel& scene = *w.window.sceneModel;
    // The scene starts empty, so this first result replaces. It also records the region, revision
    // and zoom bucket that the next results are compared with.
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(1'200'000, {0, 0, 100, 100}));
    ASSERT_EQ(scene.points.size(), 1'200'000u);
    EXPECT_EQ(w.window.streamedView.streamedZoomBucket, tarvikStreamedZoomBucket({0, 0, 100, 100}));
    EXPECT_EQ(w.window.statusLabel->text(),
              QStringLiteral("Display: 1200000 / 5000000 points | Adaptive display | source data unchanged"));
    EXPECT_EQ(w.window.streamedView.lastReadMs, 250.0);

    StreamingViewResult inside = w.result(700'000, {10, 10, 90, 90});
    // Result and scene both take the revision recorded with the resident points. The result is
    // then current, so it is not dropped, and belongs to the same selection, so it may merge.
    inside.selectionRevision = w.window.streamedView.streamedRevision;
    scene.streamingSelectionRevision = inside.selectionRevision;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, std::move(inside));
    // 1'200'000 + 700'000 stays below the cap of 3'000'000, so the new points are added to the old
    // ones.
    EXPECT_EQ(scene.points.size(), 1'900'000u);

    // This extent also lies inside the region, so size alone decides: 1'900'000 + 2'000'000 is
    // 3'900'000, over the cap, and the resident points are replaced instead of growing further.
    StreamingViewResult big = w.result(2'000'000, {20, 20, 80, 80});
    big.selectionRevision = w.window.streamedView.streamedRevision;
    scene.streamingSelectionRevision = big.selectionRevision;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, std::move(big));
    EXPECT_EQ(scene.points.size(), 2'000'000u);

    // Announced once per target.
    EXPECT_EQ(w.log.filter(QStringLiteral("Adaptive display ready (2D) | resident points=1200000 | source "
                                          "points=5000000 | read=250 ms")).size(),
              1);
    // The shorter filter matches any announcement whatever its numbers, so it also shows that the
    // merge and the replacement above added none.
    EXPECT_EQ(w.log.filter(QStringLiteral("Adaptive display ready")).size(), 1);
    // Colourless points do not stay in RGB colouring.
    EXPECT_EQ(scene.colorMode, 1);
}

// The overview arrives while a read planned without it runs: that read's
// result is shown, but the refresh it deferred reads again instead of being
// skipped as a view the resident points already serve.
TEST(StreamedViewResult, AReadRunningWhenTheOverviewArrivesDoesNotServeTheNextRefresh) {
    StreamedWindow w;
    QtSceneModel& scene = *w.window.sceneModel;
    const std::array<double, 4> all{0, 0, 60, 1000};
    // Set before the region is forgotten, because forgetting treats a read that is already running
    // differently: its result may be shown but must not count as serving the view.
    w.window.streamingRefreshRunning = true;
    tarvikForgetStreamedRegion(w.window);
    // While a read runs, a request starts no second one; it leaves the deferred flag for later.
    w.window.requestStreamingRefresh();
    EXPECT_TRUE(w.window.streamingRefreshDeferred);
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(1'000, all));
    EXPECT_EQ(scene.points.size(), 1'000u);
    // The extent and revision equal those just applied, which would normally let the refresh be
    // skipped. The mark left by forgetting during the read prevents that.
    EXPECT_FALSE(tarvikStreamedRefreshSkips(w.window.streamedView, all, scene.streamingSelectionRevision, false));
    // Applying the result ends the running read and lets the deferred request through. It reaches
    // the runner from the event loop, not inside the call.
    EXPECT_TRUE(test::processEventsUntil([&] { return w.refreshes == 1; }, 3000));

    // The read made with the overview serves the same view again.
    w.window.streamingRefreshRunning = true;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(500, all));
    // The mark covers one result only, so this second one makes the same view skippable again.
    EXPECT_TRUE(tarvikStreamedRefreshSkips(w.window.streamedView, all, scene.streamingSelectionRevision, false));

    // Forgotten with no read running: the next result serves again.
    tarvikForgetStreamedRegion(w.window);
    // Forgetting takes effect at once here: the region just recorded no longer lets a refresh be
    // skipped.
    EXPECT_FALSE(tarvikStreamedRefreshSkips(w.window.streamedView, all, scene.streamingSelectionRevision, false));
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(500, all));
    EXPECT_TRUE(tarvikStreamedRefreshSkips(w.window.streamedView, all, scene.streamingSelectionRevision, false));
}

TEST(StreamedViewResult, StaleResultsAreDroppedAndToolRunsDeferOneRefresh) {
    StreamedWindow w;
    QtSceneModel& scene = *w.window.sceneModel;
    StreamingViewResult stale = w.result(10, {0, 0, 1, 1});
    // One revision ahead of the scene is enough to count as stale; the comparison is for equality
    // with the current selection.
    stale.selectionRevision = scene.streamingSelectionRevision + 1;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, std::move(stale));
    EXPECT_TRUE(scene.points.empty());
    // Dropping a stale result asks for a new read, since the view would otherwise stay without
    // points for the current selection.
    EXPECT_TRUE(test::processEventsUntil([&] { return w.refreshes == 1; }, 3000));

    // A tool run owns the resident points.
    w.window.stopAction->setEnabled(true);
    // The result is current, but taking it would swap points that a tool is working on. It is
    // dropped and the deferred flag remembers that a read is still owed.
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
    EXPECT_TRUE(scene.points.empty());
    EXPECT_EQ(w.log.last(), QStringLiteral(
        "Deferred streaming display refresh while a processing tool owns the resident point cache."));
    EXPECT_TRUE(w.window.streamingRefreshDeferred);
    // Ending the tool run is what pays the owed read, so the test makes no request of its own.
    w.window.finishToolRun(QStringLiteral("Done"), true);
    EXPECT_TRUE(test::processEventsUntil([&] { return w.refreshes == 2; }, 3000));
    // The condition is never true, so events are pumped for the full 400 ms. That gives a surplus
    // third refresh time to arrive before the count is checked.
    test::processEventsUntil([] { return false; }, 400);
    EXPECT_EQ(w.refreshes, 2);

    // A flight hold drops results.
    w.window.streamedView.flightDisplayHold = true;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
    EXPECT_TRUE(scene.points.empty());
}

// A run in memory works on the resident points while it pumps events, and it
// turns Stop off between its nodes and at its questions: the window's record
// of the run decides, and the read is asked for again once the run has ended.
// A Catalog run reads its tiles from the files: the display goes on, Stop or
// not.
TEST(StreamedViewResult, ReadsThatFinishWhileARunWorksWaitForItsEnd) {
    // Each entry switches one record of a running job on or off, so the same steps prove that
    // either record alone holds the display back.
    const std::vector<std::pair<const char*, std::function<void(TarvikMainWindow&, bool)>>> runs = {
        {"workflow run", [](TarvikMainWindow& w, bool on) { w.workflowRunning = on; }},
        {"tool run", [](TarvikMainWindow& w, bool on) { w.toolRunDepth = on ? 1 : 0; }},
    };
    {
        StreamedWindow w;
        // With the Catalog flag set, an enabled Stop does not block the display. The same enabled
        // Stop without a run record does, as the last part of this test shows.
        w.window.catalogRunInProgress = true;
        w.window.stopAction->setEnabled(true);
        EXPECT_TRUE(w.window.displayMayReplaceScene());
        tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
        EXPECT_EQ(w.window.sceneModel->points.size(), 10u);
        EXPECT_FALSE(w.window.streamingRefreshDeferred);
    }
    for (const auto& [name, mark] : runs) {
        SCOPED_TRACE(name);
        StreamedWindow w;
        QtSceneModel& scene = *w.window.sceneModel;
        mark(w.window, true);
        // Stop has to be off here, otherwise it could be the reason for the refusal and the run
        // record would go untested.
        ASSERT_FALSE(w.window.stopAction->isEnabled());
        EXPECT_FALSE(w.window.displayMayReplaceScene());
        tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
        EXPECT_TRUE(scene.points.empty());
        EXPECT_TRUE(w.window.streamingRefreshDeferred);
        // Asked for during the run, a read waits too.
        w.window.requestStreamingRefresh();
        // Resuming during the run must change nothing: the flag stays set and no read starts, so
        // the request is not lost before the run has ended.
        w.window.resumeDeferredDisplay();
        test::processEventsUntil([] { return false; }, 400);
        EXPECT_EQ(w.refreshes, 0);
        EXPECT_TRUE(w.window.streamingRefreshDeferred);

        // The record is cleared before resuming, because resuming checks whether the display may
        // replace the scene.
        mark(w.window, false);
        EXPECT_TRUE(w.window.displayMayReplaceScene());
        w.window.resumeDeferredDisplay();
        // The flag goes at once, while the read itself follows through the event loop.
        EXPECT_FALSE(w.window.streamingRefreshDeferred);
        EXPECT_TRUE(test::processEventsUntil([&] { return w.refreshes == 1; }, 3000));
        tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
        EXPECT_EQ(scene.points.size(), 10u);
    }

    // Processing that offers Stop without a run record (a console command):
    // the read waits until Stop goes.
    StreamedWindow w;
    w.window.stopAction->setEnabled(true);
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
    EXPECT_TRUE(w.window.sceneModel->points.empty());
    // Turning Stop off is itself the signal here: the flag clears and the read is asked for
    // without a call to resumeDeferredDisplay or finishToolRun.
    w.window.stopAction->setEnabled(false);
    EXPECT_FALSE(w.window.streamingRefreshDeferred);
    EXPECT_TRUE(test::processEventsUntil([&] { return w.refreshes == 1; }, 3000));
}

// A fault while a read's points are taken names the streamed display.
TEST(StreamedViewResult, TakingAReadNamesItselfInCrashReports) {
    StreamedWindow w;
    std::string named;
    // Replaces the fixture's listener to sample the crash context from inside the call, at the
    // moment the ready line is logged. After the call the context is already restored, so it could
    // not be seen from outside.
    w.window.logListener = [&named](const QString& line) {
        if (line.startsWith(QStringLiteral("Adaptive display ready")))
            named = crash_tool() + " | " + crash_stage();
    };
    // Saved so that the checks below hold whatever context was set before, not just an empty one.
    const std::string tool = crash_tool(), stage = crash_stage();
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
    EXPECT_EQ(named, "Streamed display | taking a finished read of the visible region");
    EXPECT_EQ(crash_tool(), tool);
    EXPECT_EQ(crash_stage(), stage);
}

TEST(StreamedViewResult, OnlyAnAppliedResultRaisesTheDisplayRevision) {
    StreamedWindow w;
    QtSceneModel& scene = *w.window.sceneModel;
    // Checks count from this value, so the test does not depend on the revision a new window
    // starts with.
    const std::uint64_t start = scene.displayRevision;

    StreamingViewResult stale = w.result(10, {0, 0, 1, 1});
    stale.selectionRevision = scene.streamingSelectionRevision + 1;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, std::move(stale));
    EXPECT_EQ(scene.displayRevision, start);

    w.window.stopAction->setEnabled(true);
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(10, {0, 0, 1, 1}));
    EXPECT_EQ(scene.displayRevision, start);
    w.window.stopAction->setEnabled(false);
    w.window.streamingRefreshDeferred = false;

    // Replacing and merging both change what is shown.
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, w.result(100, {0, 0, 10, 10}));
    ASSERT_EQ(scene.points.size(), 100u);
    EXPECT_EQ(scene.displayRevision, start + 1);
    // Lies inside the region of 10 by 10 just applied and has the same revision, so its 50 points
    // join the 100 resident ones.
    StreamingViewResult inside = w.result(50, {2, 2, 8, 8});
    inside.selectionRevision = w.window.streamedView.streamedRevision;
    scene.streamingSelectionRevision = inside.selectionRevision;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, std::move(inside));
    ASSERT_EQ(scene.points.size(), 150u);
    EXPECT_EQ(scene.displayRevision, start + 2);

    StreamingViewResult failed = w.result(0, {0, 0, 1, 1});
    failed.ok = false;
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, std::move(failed));
    // The revision still stands at the two applied results; dropped, deferred and failed ones
    // added nothing.
    EXPECT_EQ(scene.displayRevision, start + 2);
}

TEST(StreamedViewResult, AFailedReadWarnsOnce) {
    StreamedWindow w;
    // Set so the test can show that a failed read clears the pending camera fit, which would
    // otherwise wait for some later result.
    w.window.streamedView.fitCameraOnResult = true;
    StreamingViewResult failed = w.result(0, {0, 0, 1, 1});
    failed.ok = false;
    failed.error = "Source file vanished.";
    // Has to exist before the result is applied: the warning is modal and would hold the call
    // until someone pressed a button.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    tarvikApplyStreamingViewResult(w.window, w.window.streamedView, std::move(failed));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Point-cloud preview"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The adaptive preview could not be loaded.\n\nSource file vanished."));
    EXPECT_EQ(w.log.last(), QStringLiteral("Streaming warning: Source file vanished."));
    EXPECT_FALSE(w.window.streamedView.fitCameraOnResult);
}

} // namespace
} // namespace tarvik
