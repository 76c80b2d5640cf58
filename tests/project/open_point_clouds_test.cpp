// Before and while point clouds are opened: the open options and large-input
// dialogs, the global shift/scale dialog and its record, the load transform
// they build, and the load under the progress dialog with Cancel, on
// synthetic collection summaries and on the real sample files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <QComboBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLocale>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/load_field_selection.h"
#include "pointcloud/point_cloud_collection.h"
#include "project/global_shift_dialog.h"
#include "project/open_options.h"
#include "project/open_options_dialog.h"
#include "project/point_cloud_loading.h"
#include "runtime/memory_rule.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/dialog_layout.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

using test::ModalAnswerer;

// --- Decisions without a window ------------------------------------------------------------

TEST(OpenOptionsRules, LargeInputDialogOnlyForOneHugeFileInteractively) {
    // Each row is one call: whether the user is asked at all, the number of files, the total
    // points and the expected answer.
    struct Case {
        bool interactive;
        std::uint64_t files, points;
        bool shown;
    };
    // The limit is inclusive: one file of 19,999,999 points passes silently and 20,000,000 brings
    // the dialog up. The last two rows show that size alone is not enough: a run without dialogs
    // stays quiet at the limit, and two files with 60 million points together do too.
    const Case cases[] = {{true, 1, 19'999'999, false},
                          {true, 1, 20'000'000, true},
                          {false, 1, 20'000'000, false},
                          {true, 2, 60'000'000, false}};
    for (const Case& c : cases)
        EXPECT_EQ(tarvikShowsLargeInputDialog(c.interactive, c.files, c.points), c.shown) << c.points;
}

TEST(OpenOptionsRules, ThresholdChoiceFromSettingsAndBack) {
    struct Stored {
        bool automatic;
        std::uint64_t points;
        int index, custom;
    };
    // Presets match only exactly: 25 million is entry 4 and 15 million entry 3, while 7.4 million
    // falls to Custom and shows as 7. The custom value is whole millions kept within 1 to 100, so
    // 500,000 becomes 1 and 900,000,000 becomes 100. With the automatic flag set the index is 0
    // whatever the count, but the custom box is still filled, here with 5.
    const Stored stored[] = {{false, 500'000, kFull3DThresholdCustomIndex, 1},
                             {false, 25'000'000, 4, 25},
                             {false, 15'000'000, 3, 15},
                             {false, 7'400'000, kFull3DThresholdCustomIndex, 7},
                             {false, 900'000'000, kFull3DThresholdCustomIndex, 100},
                             {true, 5'000'000, 0, 5}};
    for (const Stored& s : stored) {
        const Full3DThresholdChoice c = tarvikInitialThresholdChoice(s.automatic, s.points);
        EXPECT_EQ(c.index, s.index) << s.points;
        EXPECT_EQ(c.customMillions, s.custom) << s.points;
    }

    // The way back from dialog to setting: the custom index multiplies the box value by a million,
    // so 100 gives 100,000,000 points.
    const Full3DThreshold custom = tarvikThresholdFromChoice({kFull3DThresholdCustomIndex, 100});
    EXPECT_FALSE(custom.automatic);
    EXPECT_EQ(custom.points, 100'000'000u);
    EXPECT_EQ(tarvikThresholdLogText(custom), QStringLiteral("3D full-resolution threshold: 100 million points"));
    // Index 0 ignores the custom value beside it: the 40 is dropped and the points become the 15
    // million fallback, which the log text names as well.
    const Full3DThreshold automatic = tarvikThresholdFromChoice({0, 40});
    EXPECT_TRUE(automatic.automatic);
    EXPECT_EQ(automatic.points, 15'000'000u);
    EXPECT_EQ(tarvikThresholdLogText(automatic), QStringLiteral("3D full-resolution threshold: Auto (15M fallback)"));
    // A preset index also ignores the custom box, so entry 5 means 50 million although the box
    // holds 1.
    EXPECT_EQ(tarvikThresholdFromChoice({5, 1}).points, 50'000'000u);
}

// Builds a collection summary without touching the disk. Tests vary the three arguments that drive
// the size decisions and overwrite single fields afterwards; the fixed fields below decide the
// values expected of the dialogs, so changing one changes many expectations.
PointCloudCollectionSummary summaryOf(std::uint64_t files, std::uint64_t points, std::uint64_t bytes) {
    PointCloudCollectionSummary s;
    s.file_count = files;
    s.total_points = points;
    s.disk_bytes = bytes;
    s.point_format = 1;
    s.any_gps_time = true;
    // The extents give a centre of (500500, 5001000, 200), so the suggested shift is (-500500,
    // -5001000, -200) wherever this summary is used unchanged.
    s.min_x = 500'000, s.max_x = 501'000;
    s.min_y = 5'000'000, s.max_y = 5'002'000;
    s.min_z = 100, s.max_z = 300;
    return s;
}

TEST(OpenOptionsRules, StreamingAndIndexBoxes) {
    // The two memory verdicts are handed in directly, so these rules are tested apart from the RAM
    // of the machine that runs them. The flag in front is the verdict; the sizes are 1 GiB against
    // 16 GiB and 40 GiB against 16 GiB.
    const FullCloudMemoryEstimate fits{true, 1ull << 30, 16ull << 30};
    const FullCloudMemoryEstimate tooBig{false, 40ull << 30, 16ull << 30};
    const PointCloudOpenValues window;

    // Two small files still open streamed, and the box cannot be cleared.
    OpenOptionsState two = tarvikInitialOpenOptions(summaryOf(2, 10'000'000, 1ull << 30), fits, window, {}, true, 0);
    EXPECT_TRUE(two.streamed);
    EXPECT_FALSE(two.streamedEnabled);
    // Being streamed and being recommended are separate answers: the recommendation follows the
    // memory verdict, which is good here, while the second file alone forces the streaming.
    EXPECT_FALSE(two.streamingRecommended);
    EXPECT_FALSE(two.createLax);
    EXPECT_FALSE(two.createLaxEnabled);
    // The empty braces passed for the catalog panel mean no values from there, so the built-in 500
    // tile size and 25 buffer apply. The minimum height checked below comes from the summary's
    // min_z.
    EXPECT_EQ(two.catalogTileSize, 500.0);
    EXPECT_EQ(two.manualBuffer, 25.0);
    EXPECT_FALSE(two.autoBuffer);
    EXPECT_EQ(two.minimumZ, 100.0);

    // A single small file is the one case here where the user has a free choice: resident by
    // default, index creation ticked, and both boxes open to change.
    OpenOptionsState one = tarvikInitialOpenOptions(summaryOf(1, 1'000'000, 1 << 20), fits, window, {}, true, 0);
    EXPECT_FALSE(one.streamed);
    EXPECT_TRUE(one.streamedEnabled);
    EXPECT_TRUE(one.createLax);
    // Streaming and creating an index exclude each other, so ticking the first both clears and
    // locks the second. Unticking only unlocks it.
    tarvikSetStreamedChoice(one, true);
    EXPECT_FALSE(one.createLax);
    EXPECT_FALSE(one.createLaxEnabled);
    tarvikSetStreamedChoice(one, false);
    EXPECT_FALSE(one.createLax); // enabled again, not ticked again
    EXPECT_TRUE(one.createLaxEnabled);

    // Values from the catalog panel win over the defaults: the tile size is 250 instead of 500,
    // and the automatic buffer and adaptive tiles are on. The verdict that the cloud does not fit
    // makes streaming recommended and ticked at once.
    OpenOptionsState big = tarvikInitialOpenOptions(summaryOf(1, 900'000'000, 20ull << 30), tooBig, window,
                                                    CatalogPanelValues{250.0, true, 10.0, true}, true, 0);
    EXPECT_TRUE(big.streamingRecommended);
    EXPECT_TRUE(big.streamed);
    EXPECT_EQ(big.catalogTileSize, 250.0);
    EXPECT_TRUE(big.autoBuffer);
    EXPECT_TRUE(big.adaptiveTiles);
    // Clearing the box for a cloud that does not fit: the open is streamed anyway.
    tarvikSetStreamedChoice(big, false);
    // The verdict is applied again on accept, since the state by itself now says resident.
    // forcedStreaming tells the caller that the user's choice was overruled, which is different
    // from a streamed open that was chosen.
    const OpenOptionsOutcome outcome = tarvikAcceptOpenOptions(big, tooBig);
    EXPECT_TRUE(outcome.forcedStreaming);
    EXPECT_TRUE(outcome.streamed);

    // The last two arguments are the stored threshold, here not automatic and 25 million. It has
    // to come through accept unchanged, as does the cell size edited on the state in between.
    OpenOptionsState fitting = tarvikInitialOpenOptions(summaryOf(1, 1000, 1000), fits, window, {}, false, 25'000'000);
    fitting.indexCellSize = 12.5;
    const OpenOptionsOutcome resident = tarvikAcceptOpenOptions(fitting, fits);
    EXPECT_FALSE(resident.streamed);
    EXPECT_FALSE(resident.forcedStreaming);
    EXPECT_EQ(resident.window.indexCellSize, 12.5);
    EXPECT_EQ(resident.threshold.points, 25'000'000u);
}

TEST(OpenOptionsRules, ProgressPerMilleAndText) {
    struct Case {
        std::uint64_t done, total;
        int perMille;
        const char* percent;
    };
    // A total of zero must give 0 and not divide, a count past the total stops at 1000, and
    // fractions are cut, not rounded: 1 of 3 is 333. The last row is just under one half, hence
    // 499; multiplying its count by 1000 in 64 bits would overflow.
    const Case cases[] = {{0, 0, 0, "0.0"},
                          {5, 10, 500, "50.0"},
                          {20, 10, 1000, "100.0"},
                          {1, 3, 333, "33.3"},
                          {UINT64_MAX / 2, UINT64_MAX, 499, "49.9"}};
    for (const Case& c : cases) {
        EXPECT_EQ(tarvikLoadPerMille(c.done, c.total), c.perMille) << c.done << "/" << c.total;
        // The percentage in the text has one decimal and agrees with the per-mille value, as 333
        // reads 33.3. The counts are printed as given, so 20 of 10 still shows 20 beside 100.0%.
        EXPECT_EQ(tarvikLoadProgressText(QStringLiteral("Reading"), c.done, c.total),
                  QStringLiteral("Loading point cloud\nReading\n%1 / %2 points (%3%)")
                      .arg(static_cast<qulonglong>(c.done))
                      .arg(static_cast<qulonglong>(c.total))
                      .arg(QLatin1String(c.percent)));
    }
    // With the flag set the limit lies just above the header count, 1018 for 1000 points in 2
    // files, and not at the budget of 3 million. With the flag clear the budget is the limit,
    // however large the cloud is.
    EXPECT_EQ(tarvikResidentLoadLimit(true, 1000, 2, 3'000'000), 1018u);
    EXPECT_EQ(tarvikResidentLoadLimit(false, 900'000'000, 2, 3'000'000), 3'000'000u);
}

// --- Dialogs on a window ----------------------------------------------------------------------

struct LoggingWindow {
    TarvikMainWindow window;
    QStringList log;
    LoggingWindow() {
        // The listener captures this, so the object must stay where it was built; the tests keep
        // it as a local and pass it on by reference. It is attached after the window is
        // constructed, so lines logged during that construction are not collected.
        window.logListener = [this](const QString& line) { log.append(line); };
    }
};

// Reads a spin box by object name with the six decimals the expectations use. An absent box yields
// the word missing, so a renamed widget fails as a readable mismatch instead of a null
// dereference.
QString boxText(QWidget& dialog, const char* name) {
    auto* box = dialog.findChild<QDoubleSpinBox*>(QString::fromLatin1(name));
    return box ? QString::number(box->value(), 'f', 6) : QStringLiteral("missing");
}

TEST(GlobalShiftDialogTest, ProposesCentreAndNoRecordsAZeroShift) {
    LoggingWindow w;
    const PointCloudCollectionSummary s = summaryOf(1, 1000, 1000);
    // The null pointer means there is no earlier transform to offer, so the dialog has to start
    // from the centre: x is -(500000 + 501000) / 2 = -500500.
    GlobalShiftDialog dialog(collection_center(s), nullptr, &w.window);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Global shift/scale"));
    EXPECT_EQ(boxText(dialog, "globalShiftX"), QStringLiteral("-500500.000000"));
    EXPECT_EQ(boxText(dialog, "globalShiftY"), QStringLiteral("-5001000.000000"));
    EXPECT_EQ(boxText(dialog, "globalShiftZ"), QStringLiteral("-200.000000"));
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_EQ(dialog.previewText(axis), QStringLiteral("0.000000"));
    // The preview shows (centre + shift) * scale. With the centre shifted to zero, doubling the
    // scale must leave zero.
    dialog.findChild<QDoubleSpinBox*>(QStringLiteral("globalShiftScale"))->setValue(2.0);
    EXPECT_EQ(dialog.previewText(1), QStringLiteral("0.000000"));
    // The preset resets the scale along with the shift: with the 2 from above still in force, the
    // x preview would read 1001000 and not 500500.
    dialog.setPreset(GlobalShiftPreset::NoShift);
    EXPECT_EQ(dialog.previewText(0), QStringLiteral("500500.000000"));
    EXPECT_EQ(dialog.previewText(2), QStringLiteral("200.000000"));
    test::saveArtefact(dialog.grab().toImage(), QStringLiteral("global_shift_dialog"));

    // The answer has to be queued before the step is called, because the step shows a modal dialog
    // and returns only once that is closed.
    ModalAnswerer answer;
    answer.pressNamed(QStringLiteral("globalShiftNo"));
    const GlobalShiftStepResult result = tarvikGlobalShiftStep(w.window, s, true, false);
    ASSERT_FALSE(result.cancelled);
    EXPECT_TRUE(result.choice.no_shift);
    // Plain No answers for this collection only and leaves nothing remembered. Nothing is in the
    // scene either until tarvikRecordGlobalShift is called with the choice.
    EXPECT_FALSE(w.window.rememberedShift.remembered);
    tarvikRecordGlobalShift(w.window, result.choice);
    const QtSceneModel& scene = *w.window.sceneModel;
    // A zero shift still counts as a transform in force: the flag must be true although every
    // offset is zero, otherwise a scene opened without a shift would look like one that has no
    // frame.
    EXPECT_TRUE(scene.worldOffsetValid);
    EXPECT_EQ(scene.shiftX, 0.0);
    EXPECT_EQ(scene.shiftY, 0.0);
    EXPECT_EQ(scene.shiftZ, 0.0);
    EXPECT_EQ(scene.scale, 1.0);
    EXPECT_EQ(scene.worldOffsetX, 0.0);
    EXPECT_TRUE(w.log.contains(QStringLiteral("Global transform: local=(source + [0.000000,0.000000,0.000000]) * 1")));

    ModalAnswerer cancel;
    cancel.reject();
    EXPECT_TRUE(tarvikGlobalShiftStep(w.window, s, true, false).cancelled);
}

// The suggested shift takes the centre to the origin; a centre that is no
// exact binary fraction leaves a remainder far below the six decimals shown,
// which must not read as "-0.000000" (a height-normalised cloud of the bcts
// survey: heights -0.83 to 29.09 m).
TEST(GlobalShiftDialogTest, TheCentreReadsAsAnUnsignedZero) {
    LoggingWindow w;
    // The sums are left as expressions on purpose of their rounding: 0.1 + 0.2 gives
    // 0.30000000000000004 in double precision, which a typed 0.3 would not. The third centre is
    // negative, so the suggested shift is positive there and the remainder can have the other
    // sign.
    const std::array<std::array<double, 3>, 3> centres{{{885116.26, 629278.585, (-0.83 + 29.09) / 2.0},
                                                        {481304.995, 3812966.04, (0.1 + 0.2) / 2.0},
                                                        {-0.3, -0.1 - 0.2, -1.1}}};
    for (const auto& centre : centres) {
        GlobalShiftDialog dialog(centre, nullptr, &w.window);
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_EQ(dialog.previewText(axis), QStringLiteral("0.000000"))
                << "axis " << axis << " of the centre " << centre[0] << ", " << centre[1] << ", " << centre[2];
    }
}

TEST(GlobalShiftDialogTest, YesLogsTheCentreShiftAndNonInteractiveReusesTheRecord) {
    LoggingWindow w;
    const PointCloudCollectionSummary s = summaryOf(1, 1000, 1000);
    ModalAnswerer answer;
    // Every text of the dialog is whole (the preset choice once cut its entry).
    answer.then([](QWidget& dialog) {
        for (const std::string& fault : test::layoutFaults(static_cast<QDialog&>(dialog), true))
            ADD_FAILURE() << fault;
        dialog.findChild<QPushButton*>(QStringLiteral("globalShiftYes"))->click();
    });
    GlobalShiftStepResult result = tarvikGlobalShiftStep(w.window, s, true, false);
    ASSERT_FALSE(result.cancelled);
    // The step only returns a choice; recording it puts it into the scene, where the later calls
    // in this test find it. Without this line there would be no frame to reuse.
    tarvikRecordGlobalShift(w.window, result.choice);
    EXPECT_TRUE(w.log.contains(
        QStringLiteral("Global transform: local=(source + [-500500.000000,-5001000.000000,-200.000000]) * 1")));

    // Another collection nearby, opened without dialogs, keeps the frame in force.
    PointCloudCollectionSummary other = s;
    // The centre of this collection is 501250, so a result of -500500 below can only come from the
    // record. The export flag is changed on the scene to show that it is read from there too.
    other.min_x = 501'000, other.max_x = 501'500;
    w.window.sceneModel->preserveShiftOnExport = false;
    result = tarvikGlobalShiftStep(w.window, other, false, false);
    EXPECT_EQ(result.choice.shift_x, -500'500.0);
    EXPECT_EQ(result.choice.shift_y, -5'001'000.0);
    EXPECT_FALSE(result.choice.preserve_on_export);
    EXPECT_EQ(answer.pending(), 0u);
    // One whose coordinates that frame would keep only to 6 cm is centred on itself.
    PointCloudCollectionSummary far = s;
    // In the recorded frame x = 10 would become -500490. The new shift is -(10 + 20) / 2 = -15; y
    // comes out as before because the y extent, and with it the centre, is unchanged.
    far.min_x = 10, far.max_x = 20;
    result = tarvikGlobalShiftStep(w.window, far, false, false);
    EXPECT_EQ(result.choice.shift_x, -15.0);
    EXPECT_EQ(result.choice.shift_y, -5'001'000.0);

    // Interactive while a vector layer lives in that frame: "Input" with the record.
    w.window.sceneModel->vectors.emplace_back();
    ModalAnswerer inspect;
    QString preset, shiftX;
    // The lambda runs while the step below is still waiting on its dialog, so it copies the texts
    // into locals that are compared after the dialog has gone. Cancel leaves the recorded frame as
    // it was for the next check.
    inspect.then([&](QWidget& dialog) {
        preset = dialog.findChild<QComboBox*>(QStringLiteral("globalShiftPreset"))->currentText();
        shiftX = boxText(dialog, "globalShiftX");
        ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_TRUE(tarvikGlobalShiftStep(w.window, other, true, false).cancelled);
    EXPECT_EQ(preset, QStringLiteral("Input"));
    EXPECT_EQ(shiftX, QStringLiteral("-500500.000000"));
    // The far collection is offered its own centre even then.
    ModalAnswerer inspectFar;
    inspectFar.then([&](QWidget& dialog) {
        preset = dialog.findChild<QComboBox*>(QStringLiteral("globalShiftPreset"))->currentText();
        shiftX = boxText(dialog, "globalShiftX");
        ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_TRUE(tarvikGlobalShiftStep(w.window, far, true, false).cancelled);
    EXPECT_EQ(preset, QStringLiteral("Suggested center shift"));
    EXPECT_EQ(shiftX, QStringLiteral("-15.000000"));
}

TEST(GlobalShiftDialogTest, YesToAllIsRestoredByThePreviousSessionPreset) {
    LoggingWindow w;
    const PointCloudCollectionSummary s = summaryOf(1, 1000, 1000);
    ModalAnswerer first;
    // The preset is chosen before the numbers, because selecting a preset may refill the boxes and
    // would then overwrite what was typed. The scale has nine decimals and is compared exactly at
    // the end, so its box must keep all nine: a QDoubleSpinBox rounds what it is given to its own
    // number of decimals.
    first.then([](QWidget& dialog) {
        dialog.findChild<QComboBox*>(QStringLiteral("globalShiftPreset"))->setCurrentIndex(1); // Input
        dialog.findChild<QDoubleSpinBox*>(QStringLiteral("globalShiftX"))->setValue(-481305.123456);
        dialog.findChild<QDoubleSpinBox*>(QStringLiteral("globalShiftY"))->setValue(-3812966.654321);
        dialog.findChild<QDoubleSpinBox*>(QStringLiteral("globalShiftZ"))->setValue(-16.5);
        dialog.findChild<QDoubleSpinBox*>(QStringLiteral("globalShiftScale"))->setValue(0.304800609);
        dialog.findChild<QPushButton*>(QStringLiteral("globalShiftYesToAll"))->click();
    });
    const GlobalShiftStepResult chosen = tarvikGlobalShiftStep(w.window, s, true, false);
    // Yes to all sets the remembered record on the window, which No did not.
    ASSERT_TRUE(w.window.rememberedShift.remembered);

    ModalAnswerer second;
    second.then([](QWidget& dialog) {
        dialog.findChild<QComboBox*>(QStringLiteral("globalShiftPreset"))->setCurrentIndex(2);
        dialog.findChild<QPushButton*>(QStringLiteral("globalShiftYes"))->click();
    });
    // The centre in x is now 1, so a suggested shift would be -1. Getting the first choice back
    // proves that the preset took the remembered values and not this collection's centre.
    PointCloudCollectionSummary other = s;
    other.min_x = 0, other.max_x = 2;
    const GlobalShiftStepResult again = tarvikGlobalShiftStep(w.window, other, true, false);
    EXPECT_EQ(again.choice.shift_x, chosen.choice.shift_x);
    EXPECT_EQ(again.choice.shift_y, chosen.choice.shift_y);
    EXPECT_EQ(again.choice.shift_z, chosen.choice.shift_z);
    EXPECT_EQ(again.choice.scale, chosen.choice.scale);
    EXPECT_EQ(again.choice.shift_x, -481305.123456);
    EXPECT_EQ(again.choice.scale, 0.304800609);
}

TEST(OpenOptionsDialogTest, FormatZeroLoadingTabAndTheBuiltTransform) {
    LoggingWindow w;
    // A leftover suggestion is planted here; accepting a file without extra columns must remove
    // it, which the last check of the test confirms.
    QSettings().setValue(QStringLiteral("pointCloud/extraClassSuggestion"), QStringLiteral("treeID"));
    PointCloudCollectionSummary s = summaryOf(1, 1000, 1000);
    // Point format 0 stores neither colour nor GPS time, and summaryOf sets the GPS flag, so both
    // fields have to be changed to describe such a file.
    s.point_format = 0;
    s.any_gps_time = false;
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Open LAS File"));
        // The point count is formatted with the user's locale, so the expected text is built the
        // same way and does not assume a certain group separator.
        EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("openLasHeader"))->text(),
                  QStringLiteral("LAS 1.2  |  Point format 0  |  %1 points  |  1 file(s)").arg(QLocale().toString(1000)));
        // Boxes for data the format lacks must be unticked as well as disabled; a ticked but
        // locked box would still ask for a field that is not there.
        for (const char* name : {"loadRed", "loadGreen", "loadBlue", "loadForce8bit", "loadField2048", "loadField128",
                                 "loadField4096"}) {
            auto* box = dialog.findChild<QCheckBox*>(QString::fromLatin1(name));
            ASSERT_NE(box, nullptr) << name;
            EXPECT_FALSE(box->isEnabled()) << name;
            EXPECT_FALSE(box->isChecked()) << name;
        }
        // Select all has to skip the locked boxes: loadField1 comes back, while loadField2048
        // stays clear.
        dialog.findChild<QPushButton*>(QStringLiteral("loadingUnselectAll"))->click();
        EXPECT_FALSE(dialog.findChild<QCheckBox*>(QStringLiteral("loadField1"))->isChecked());
        dialog.findChild<QPushButton*>(QStringLiteral("loadingSelectAll"))->click();
        EXPECT_TRUE(dialog.findChild<QCheckBox*>(QStringLiteral("loadField1"))->isChecked());
        EXPECT_FALSE(dialog.findChild<QCheckBox*>(QStringLiteral("loadField2048"))->isChecked());
        auto* list = dialog.findChild<QListWidget*>(QStringLiteral("extraBytesList"));
        // With no extra columns the list holds one line of explanation. It has no item flags and
        // the list is disabled, so the line can't be selected and mistaken for a column.
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text(), QStringLiteral("No scalar Extra Bytes columns found"));
        EXPECT_EQ(list->item(0)->flags(), Qt::NoItemFlags);
        EXPECT_FALSE(list->isEnabled());
        test::saveArtefact(dialog.grab().toImage(), QStringLiteral("open_las_file_dialog"));
        dialog.findChild<QPushButton*>(QStringLiteral("openLasApply"))->click();
    });
    const OpenOptionsStepResult step = tarvikOpenOptionsStep(w.window, s, true);
    ASSERT_TRUE(step.accepted);
    EXPECT_FALSE(step.applyAll);
    const PointCloudLoadTransform t = tarvikBuildLoadTransform(w.window, step.state.loading, {});
    EXPECT_FALSE(t.import_rgb);
    // The number in each box name is its bit in the mask. Bits 1 to 1024 add up to 2047; taking
    // away the locked 128 gives 1919, and the locked 2048 and 4096 lie above that range.
    EXPECT_EQ(t.fields, 1919u);
    EXPECT_TRUE(w.log.contains(QStringLiteral("LAS Extra Bytes selection: 0 of 0 scalar column(s) selected")));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("pointCloud/extraClassSuggestion")));
}

// A LAS 1.4 file with RGB shows every field row: none may be squeezed under
// its neighbours or cut (the dialog once opened at a fixed size and clipped
// the lower rows), on a small screen as on a large one.
TEST(OpenOptionsDialogTest, EveryFieldRowOfALas14FileIsReadable) {
    LoggingWindow w;
    PointCloudCollectionSummary s = summaryOf(1, 1000, 1000);
    // Version, format and both flags are set together, as the summary would have them for such a
    // file; each of them can bring rows into the tab, and the layout is only tested fully when all
    // rows are present.
    s.version_minor = 4;
    s.point_format = 7;
    s.any_rgb = true;
    s.any_extended = true;
    ModalAnswerer answer;
    answer.then([](QWidget& widget) {
        auto& dialog = static_cast<QDialog&>(widget);
        // Entry 12 is the thirteenth field in display order. Its box must exist before the layout
        // is judged, since a dialog that left rows out could pass the layout check.
        ASSERT_NE(dialog.findChild<QCheckBox*>(QStringLiteral("loadField%1").arg(kLoadFieldDisplayOrder[12])), nullptr);
        for (const std::string& fault : test::layoutFaults(dialog, true))
            ADD_FAILURE() << fault;
        dialog.findChild<QPushButton*>(QStringLiteral("openLasApply"))->click();
    });
    EXPECT_TRUE(tarvikOpenOptionsStep(w.window, s, true).accepted);
}

TEST(OpenOptionsDialogTest, ThresholdCustomAndStreamingBoxes) {
    LoggingWindow w;
    QSettings settings;
    // The stored values are written before the step so that the dialog starts from them: 500,000
    // points is no preset, which gives Custom with the box raised to its minimum of 1.
    settings.setValue(QStringLiteral("display/full3DThresholdAuto"), false);
    settings.setValue(QStringLiteral("display/full3DThresholdPoints"), 500'000);
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("full3DThreshold"));
        auto* custom = dialog.findChild<QSpinBox*>(QStringLiteral("customFull3DThreshold"));
        EXPECT_EQ(combo->currentText(), QStringLiteral("Custom"));
        EXPECT_EQ(custom->value(), 1);
        EXPECT_TRUE(custom->isEnabled());
        custom->setValue(100);
        auto* streamed = dialog.findChild<QCheckBox*>(QStringLiteral("registerStreamed"));
        EXPECT_TRUE(streamed->isChecked());
        EXPECT_FALSE(streamed->isEnabled());
        EXPECT_FALSE(dialog.findChild<QCheckBox*>(QStringLiteral("createLaxIndex"))->isEnabled());
        EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("infoCompression"))->text(), QStringLiteral("LAS / uncompressed"));
        EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("infoXRange"))->text(),
                  QStringLiteral("500000.000 to 501000.000"));
        dialog.findChild<QPushButton*>(QStringLiteral("openLasApplyAll"))->click();
    });
    // Two files of 1 GiB and 10 M points fit in memory and still open streamed.
    const OpenOptionsStepResult step = tarvikOpenOptionsStep(w.window, summaryOf(2, 10'000'000, 1ull << 30), true);
    ASSERT_TRUE(step.accepted);
    EXPECT_TRUE(step.applyAll);
    EXPECT_TRUE(step.outcome.streamed);
    // An accepted threshold goes to three places: the scene for this session, the settings for the
    // next one, and the log. The 100 in the box has become 100,000,000 in the first two.
    EXPECT_EQ(w.window.sceneModel->full3DThresholdPoints, 100'000'000u);
    EXPECT_FALSE(w.window.sceneModel->full3DThresholdAuto);
    EXPECT_EQ(QSettings().value(QStringLiteral("display/full3DThresholdPoints")).toULongLong(), 100'000'000u);
    EXPECT_TRUE(w.log.contains(QStringLiteral("3D full-resolution threshold: 100 million points")));

    // Cancel changes nothing.
    ModalAnswerer cancel;
    cancel.reject();
    EXPECT_FALSE(tarvikOpenOptionsStep(w.window, summaryOf(1, 10, 10), true).accepted);
    EXPECT_EQ(w.window.sceneModel->full3DThresholdPoints, 100'000'000u);
}

TEST(OpenOptionsDialogTest, ClearedStreamingForACloudThatDoesNotFitIsStreamedAnyway) {
    LoggingWindow w;
    // 4 GiB available: 100 million points need far more.
    const PhysicalMemoryQuery previous =
        set_physical_memory_query([]() -> std::optional<std::uint64_t> { return 4ull << 30; });
    ModalAnswerer answer;
    // Two answers in the order the windows appear: the options dialog first, then the message box
    // that announces the forced streaming. Without the second answer the step would wait on that
    // box.
    answer
        .then([](QWidget& dialog) {
            auto* streamed = dialog.findChild<QCheckBox*>(QStringLiteral("registerStreamed"));
            EXPECT_TRUE(streamed->isChecked()); // recommended
            EXPECT_TRUE(streamed->isEnabled());
            EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("infoViewerMode"))->text(),
                      QStringLiteral("Spatial streaming (source files remain separate)"));
            streamed->setChecked(false);
            EXPECT_TRUE(dialog.findChild<QCheckBox*>(QStringLiteral("createLaxIndex"))->isEnabled());
            dialog.findChild<QPushButton*>(QStringLiteral("openLasApply"))->click();
        })
        .pressButton(QMessageBox::Ok);
    const OpenOptionsStepResult step = tarvikOpenOptionsStep(w.window, summaryOf(1, 100'000'000, 3ull << 30), true);
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // let later tests run with the pretended 4 GiB.
    set_physical_memory_query(previous);
    ASSERT_TRUE(step.accepted);
    EXPECT_TRUE(step.outcome.forcedStreaming);
    EXPECT_TRUE(step.outcome.streamed);
    // The answerer keeps what it has met in order, so entry 0 is the options dialog and entry 1
    // the warning. The 4.00 GiB in its text is the replaced query's value.
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Large Point-Cloud Collection"));
    EXPECT_TRUE(answer.seen()[1].text.startsWith(
        QStringLiteral("A full-resident load is not safe with the currently available RAM.")));
    EXPECT_TRUE(answer.seen()[1].text.contains(QStringLiteral("Available RAM: 4.00 GiB")));
}

TEST(OpenOptionsDialogTest, LargeInputChoices) {
    LoggingWindow w;
    const QStringList paths{QStringLiteral("/data/big.laz")};
    // No answer is queued for these two calls, as neither may open a dialog: one is a point below
    // the limit, the other is at the limit but not interactive.
    EXPECT_EQ(tarvikLargeInputStep(w.window, summaryOf(1, 19'999'999, 1), paths, true), LargeInputOutcome::Continue);
    EXPECT_EQ(tarvikLargeInputStep(w.window, summaryOf(1, 20'000'000, 1), paths, false), LargeInputOutcome::Continue);

    ModalAnswerer answer;
    int tileRuns = 0;
    QString summaryText;
    // The first answer asks for tiles, the callback reports that none were made, and the dialog
    // must come up again for the second answer. The summary text is copied out while the first
    // dialog exists.
    answer.then([&](QWidget& dialog) {
              EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Large LAS/LAZ input"));
              summaryText = dialog.findChild<QLabel*>(QStringLiteral("largeInputSummary"))->text();
              dialog.findChild<QPushButton*>(QStringLiteral("largeInputTiles"))->click();
          })
        .pressNamed(QStringLiteral("largeInputContinue"));
    // Stands in for the tile creation; returning false means it ended without tiles. The counter
    // shows that it ran for the tiles button and not again for Continue.
    const auto noTiles = [&tileRuns](const QStringList&) {
        ++tileRuns;
        return false;
    };
    // 3 shifted left by 29 is 1,610,612,736 bytes, which is the 1.50 GiB expected in the summary
    // text.
    EXPECT_EQ(tarvikLargeInputStep(w.window, summaryOf(1, 20'000'000, 3ull << 29), paths, true, noTiles),
              LargeInputOutcome::Continue);
    EXPECT_EQ(tileRuns, 1);
    EXPECT_TRUE(summaryText.contains(QStringLiteral("Source size: 1.50 GiB")));
    EXPECT_TRUE(w.log.contains(QStringLiteral("Tile creation was canceled; returning to the large-input choices.")));

    ModalAnswerer tiles;
    tiles.pressNamed(QStringLiteral("largeInputTiles"));
    // A callback that returns true ends the loop: the step returns TilesCreated, and one queued
    // answer is enough.
    EXPECT_EQ(tarvikLargeInputStep(w.window, summaryOf(1, 20'000'000, 1), paths, true,
                                   [](const QStringList&) { return true; }),
              LargeInputOutcome::TilesCreated);

    ModalAnswerer cancel;
    cancel.pressNamed(QStringLiteral("largeInputCancel"));
    EXPECT_EQ(tarvikLargeInputStep(w.window, summaryOf(1, 20'000'000, 1), paths, true), LargeInputOutcome::Cancelled);
    EXPECT_TRUE(w.log.contains(QStringLiteral("Large LAS/LAZ import canceled by user.")));
}

// --- Loading with progress on the real files ----------------------------------------------------

QStringList sampleFiles(const std::vector<std::string>& names) {
    QStringList paths;
    for (const std::string& name : names) {
        const auto path = test::shared_data_file(name);
        if (path.empty())
            return {};
        paths.append(QString::fromStdString(path.string()));
    }
    return paths;
}

// The open as the open flow runs it without dialogs: summary, shift, transform, load.
bool openQuietly(LoggingWindow& w, const QStringList& paths, bool streamed, QString& error,
                 std::function<void()> beforeProgress = {}) {
    std::vector<std::filesystem::path> files;
    for (const QString& p : paths)
        files.emplace_back(p.toStdString());
    PointCloudCollectionSummary summary;
    std::string summaryError;
    if (!summarize_point_cloud_files(files, summary, summaryError)) {
        error = QString::fromStdString(summaryError);
        return false;
    }
    const OpenOptionsStepResult options = tarvikOpenOptionsStep(w.window, summary, false);
    const GlobalShiftStepResult shift = tarvikGlobalShiftStep(w.window, summary, false, false);
    PointCloudLoadPlan plan;
    plan.paths = paths;
    plan.streamed = streamed;
    plan.headerPoints = summary.total_points;
    // The true flag ties the limit to the header count, so a sample file loads completely instead
    // of being thinned to the display budget.
    plan.maxPoints = tarvikResidentLoadLimit(true, summary.total_points, summary.file_count,
                                             static_cast<std::uint64_t>(options.state.displayBudget));
    plan.transform = tarvikBuildLoadTransform(w.window, options.state.loading, shift.choice);
    plan.beforeProgress = std::move(beforeProgress);
    // The shift is recorded only after the load has succeeded. Recorded earlier, a cancelled load
    // would leave the old points in the scene under the new file's frame.
    if (!tarvikLoadPointCloudsWithProgress(w.window, plan, error))
        return false;
    tarvikRecordGlobalShift(w.window, shift.choice);
    return true;
}

TEST(PointCloudLoading, ResidentLoadOfProjectedFilesUsesTheCentreShift) {
    struct Case {
        const char* file;
        std::uint64_t points;
    };
    // UTM metres, and Oregon state plane in US survey feet.
    const Case cases[] = {{"MixedConifer.laz", 37'657}, {"autzen_trim.laz", 110'000}};
    for (const Case& c : cases) {
        const QStringList paths = sampleFiles({c.file});
        if (paths.isEmpty())
            GTEST_SKIP() << "shared sample data not found";
        LoggingWindow w;
        QString error;
        ASSERT_TRUE(openQuietly(w, paths, false, error)) << error.toStdString();
        const QtSceneModel& scene = *w.window.sceneModel;
        // The summary is read a second time to get expected values from the file's own header, so
        // the checks hold for both files without typed coordinates.
        PointCloudCollectionSummary summary;
        std::string summaryError;
        ASSERT_TRUE(summarize_point_cloud_files({paths[0].toStdString()}, summary, summaryError));
        EXPECT_EQ(scene.points.size(), c.points) << c.file;
        EXPECT_EQ(scene.colorMode, 1);
        EXPECT_TRUE(scene.worldOffsetValid);
        EXPECT_EQ(scene.shiftX, -(summary.min_x + summary.max_x) / 2.0);
        EXPECT_EQ(scene.shiftY, -(summary.min_y + summary.max_y) / 2.0);
        // The transform the points were loaded with and the shift recorded afterwards are stored
        // separately and must agree, or coordinates converted back to world would be off. At scale
        // 1 the world offset is the shift with its sign turned.
        EXPECT_EQ(scene.transform.shift_y, scene.shiftY);
        EXPECT_EQ(scene.worldOffsetY, -scene.shiftY);
        // extent holds the minimum in entries 0 to 2 and the maximum in 3 to 5. Around a centred
        // frame the two x ends cancel out, apart from rounding, for which two steps of the file's
        // coordinate scale are allowed.
        EXPECT_LT(std::fabs(scene.extent[0] + scene.extent[3]), 2 * summary.scale_x) << c.file;
        EXPECT_NEAR(scene.to_world_x(scene.extent[0]), summary.min_x, summary.scale_x) << c.file;
        EXPECT_NEAR(scene.to_world_y(scene.extent[4]), summary.max_y, summary.scale_y) << c.file;
        EXPECT_TRUE(w.log.contains(QStringLiteral("Loading input collection: 1 file(s)")));
        // The transform line comes last because openQuietly records the shift after loading. The C
        // locale keeps the decimal point whatever language the user has set.
        EXPECT_EQ(w.log.last(), QStringLiteral("Global transform: local=(source + [%1,%2,%3]) * 1")
                                    .arg(QLocale::c().toString(scene.shiftX, 'f', 6),
                                         QLocale::c().toString(scene.shiftY, 'f', 6),
                                         QLocale::c().toString(scene.shiftZ, 'f', 6)));
    }
    const QStringList conifer = sampleFiles({"MixedConifer.laz"});
    LoggingWindow w;
    QString error;
    ASSERT_TRUE(openQuietly(w, conifer, false, error)) << error.toStdString();
    // Header extent x 481260.00-481349.99, y 3812921.09-3813010.99.
    EXPECT_NEAR(w.window.sceneModel->shiftX, -481304.995, 0.01);
    EXPECT_NEAR(w.window.sceneModel->shiftY, -3812966.04, 0.01);
    // The extra column is loaded although no dialog was shown to select it, so the default
    // selection of an open without dialogs includes it.
    EXPECT_EQ(w.window.sceneModel->extra_dimensions.count("treeID"), 1u);
}

TEST(PointCloudLoading, StreamedRegistrationOfFourTiles) {
    const QStringList paths =
        sampleFiles({"bcts/bcts_1.laz", "bcts/bcts_2.laz", "bcts/bcts_3.laz", "bcts/bcts_4.laz"});
    if (paths.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggingWindow w;
    QString error;
    ASSERT_TRUE(openQuietly(w, paths, true, error)) << error.toStdString();
    const QtSceneModel& scene = *w.window.sceneModel;
    ASSERT_TRUE(scene.catalog);
    // The total is known although no point is held in memory: a streamed open fills the catalog
    // and the source list and leaves scene.points empty.
    EXPECT_EQ(scene.catalog->total_points, 2'834'350u);
    EXPECT_TRUE(scene.points.empty());
    EXPECT_EQ(scene.source_paths.size(), 4u);
    EXPECT_EQ(scene.point_total, 2'834'350u);
    // A streamed collection starts hidden, with one display flag for each of the four sources and
    // all of them off.
    EXPECT_FALSE(scene.pointCloudVisible);
    EXPECT_EQ(w.window.sourceDisplayFlags, std::vector<bool>(4, false));
    // The local frame is centred on the collection.
    EXPECT_LT(std::fabs(scene.extent[0] + scene.extent[3]), 1.0);
    EXPECT_LT(std::fabs(scene.extent[1] + scene.extent[4]), 1.0);
    EXPECT_TRUE(w.log.contains(QStringLiteral(
        "Streamed collection import: 4 files, 2834350 source points. Original point records remain in their source "
        "LAS/LAZ files; Catalog is optional.")));
}

TEST(PointCloudLoading, CancelledOrFailedLoadKeepsWhatTheSceneHeld) {
    const QStringList first = sampleFiles({"MixedConifer.laz"});
    const QStringList second = sampleFiles({"autzen_trim.laz"}); // US survey feet
    if (first.isEmpty() || second.isEmpty())
        GTEST_SKIP() << "shared sample data not found";
    LoggingWindow w;
    QString error;
    ASSERT_TRUE(openQuietly(w, first, false, error)) << error.toStdString();
    QtSceneModel& scene = *w.window.sceneModel;
    // A copy and not a reference, since the comparison after the cancelled load needs the points
    // as they were before it.
    const std::vector<Point> before = scene.points;
    const double shiftBefore = scene.shiftX;

    // Cancel is pressed on the GUI thread at the loader's first progress report.
    TarvikMainWindow* window = &w.window;
    bool pressed = false;
    // The loader may report progress many times, and only the first report presses Cancel. The
    // blocking queued call holds the loading thread until the GUI thread has handled the click, so
    // the load can't finish before the cancel arrives. Called from the GUI thread itself, this
    // kind of connection would deadlock.
    const auto pressCancel = [window, &pressed] {
        if (pressed)
            return;
        pressed = true;
        QMetaObject::invokeMethod(
            window,
            [window] {
                auto* dialog = window->findChild<QProgressDialog*>(QStringLiteral("loadingPointCloudDialog"));
                ASSERT_NE(dialog, nullptr);
                EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Loading point cloud"));
                // The bar runs to 1000 because progress is given per mille.
                EXPECT_EQ(dialog->maximum(), 1000);
                auto* button = dialog->findChild<QPushButton*>();
                ASSERT_NE(button, nullptr);
                EXPECT_EQ(button->text(), QStringLiteral("Cancel"));
                button->click();
            },
            Qt::BlockingQueuedConnection);
    };
    EXPECT_FALSE(openQuietly(w, second, false, error, pressCancel));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(error, QStringLiteral("Point-cloud loading cancelled."));
    // An ASSERT, because the next lines use front() and back(), which need a vector that is not
    // empty.
    ASSERT_EQ(scene.points.size(), before.size());
    EXPECT_EQ(scene.points.front().x, before.front().x);
    EXPECT_EQ(scene.points.back().z, before.back().z);
    EXPECT_EQ(scene.shiftX, shiftBefore);
    EXPECT_EQ(scene.source_paths.size(), 1u);
    // The progress dialog must be gone when the load returns, not merely hidden, or the next load
    // would find two children with the same name.
    EXPECT_EQ(w.window.findChild<QProgressDialog*>(QStringLiteral("loadingPointCloudDialog")), nullptr);

    // A file that is not a point cloud fails with the reader's message and changes nothing.
    test::TempDir dir;
    // The content starts with the LASF signature but is far shorter than a LAS header, so a look
    // at the first four bytes would accept it. The plan goes straight to the loader, not through
    // openQuietly, whose summary step reads the file first.
    const auto bad = dir / "broken.las";
    { std::FILE* f = std::fopen(bad.c_str(), "wb"); std::fputs("LASF but not really", f); std::fclose(f); }
    PointCloudLoadPlan plan;
    plan.paths = {QString::fromStdString(bad.string())};
    plan.maxPoints = 100;
    EXPECT_FALSE(tarvikLoadPointCloudsWithProgress(w.window, plan, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(scene.points.size(), before.size());
    // The same file through the streamed branch: no catalog may be left behind, and the resident
    // points stay in place.
    plan.streamed = true;
    EXPECT_FALSE(tarvikLoadPointCloudsWithProgress(w.window, plan, error));
    EXPECT_FALSE(scene.catalog);
    EXPECT_EQ(scene.points.size(), before.size());

    // Once nobody cancels, the feet file loads. The frame in force lies
    // hundreds of kilometres away and would not keep its coordinates, so an
    // open without dialogs centres the file instead of keeping that record.
    ASSERT_TRUE(openQuietly(w, second, false, error)) << error.toStdString();
    EXPECT_EQ(scene.points.size(), 110'000u);
    // The bound is loose on purpose of the check: it only has to tell a frame centred on this file
    // from the old one, in which both x ends would lie far to one side and their sum would be
    // large.
    EXPECT_NE(scene.shiftX, shiftBefore);
    EXPECT_LT(std::abs(scene.extent[0] + scene.extent[3]), 10000.0);
}

} // namespace
} // namespace tarvik
