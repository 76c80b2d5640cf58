// The point-cloud section of the Properties panel, offscreen: colour targets,
// class names and quick selections, the visible-point summary, the stretch
// check, and the section's editors on a small resident cloud.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QTreeWidgetItem>

#include "app/theme.h"
#include "catalog/streaming_project_catalog.h"
#include "properties/point_cloud_section.h"
#include "properties/properties_frame.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "tests/properties/panel_fixture.h"
#include "support/gui/modal_answerer.h"
#include "tests/properties/label_fit.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

TEST(PointCloudSection, ColourTargets)
{
    // A single source is coloured through its own index. A "cloud" item is always target 0,
    // whatever index it carries, here 7. The collection gives -1, which stands for the scene-wide
    // style.
    EXPECT_EQ(tarvikColorTargetFor(QStringLiteral("cloudsource"), 3), 3);
    EXPECT_EQ(tarvikColorTargetFor(QStringLiteral("cloud"), 7), 0);
    EXPECT_EQ(tarvikColorTargetFor(QStringLiteral("cloudcollection"), 2), -1);
}

TEST(PointCloudSection, ClassLabels)
{
    // A code with a known name is shown as number, two spaces, name. Others fall back to "Class"
    // and the number, as 19 does right after the named 18.
    const struct {
        int code;
        const char* label;
    } cases[] = {{0, "0  Never classified"}, {2, "2  Ground"},   {5, "5  High vegetation"}, {7, "7  Low point / noise"},
                 {18, "18  High noise"},     {19, "Class 19"}, {25, "Class 25"}};
    for (const auto& c : cases)
        EXPECT_EQ(tarvikClassLabel(c.code), QString::fromLatin1(c.label));
}

TEST(PointCloudSection, ClassSelections)
{
    // Lists the visible codes in rising order, so a selection can be compared with a short vector
    // instead of 256 flags.
    const auto shown = [](const std::array<bool, 256>& visible) {
        std::vector<int> codes;
        for (int i = 0; i < 256; ++i)
            if (visible[static_cast<std::size_t>(i)])
                codes.push_back(i);
        return codes;
    };
    const struct {
        const char* button;
        std::vector<int> codes;
    } cases[] = {{"Ground", {2}}, {"Vegetation", {3, 4, 5}}, {"Buildings", {6}}, {"Noise", {7, 18}}, {"Clear", {}}};
    for (const auto& c : cases) {
        // Starts with every class visible, so a button that only added its classes would leave the
        // others on and fail. The buttons replace the selection.
        std::array<bool, 256> visible = QtSceneModel::allClassesVisible();
        EXPECT_TRUE(tarvikApplyClassSelection(visible, QString::fromLatin1(c.button)));
        EXPECT_EQ(shown(visible), c.codes) << c.button;
    }
    std::array<bool, 256> visible = QtSceneModel::allClassesVisible();
    tarvikApplyClassSelection(visible, QStringLiteral("Non-ground"));
    EXPECT_FALSE(visible[2]);
    // Just the ground class is taken out: 256 - 1 = 255.
    EXPECT_EQ(shown(visible).size(), 255u);
    tarvikApplyClassSelection(visible, QStringLiteral("Ground"));
    // Classes 2 and 9 are now visible. Inverting leaves the other 254, and inverting again gives
    // back exactly this state.
    visible[9] = true;
    const std::array<bool, 256> before = visible;
    tarvikApplyClassSelection(visible, QStringLiteral("Invert"));
    EXPECT_EQ(shown(visible).size(), 254u);
    EXPECT_FALSE(visible[2]);
    tarvikApplyClassSelection(visible, QStringLiteral("Invert"));
    EXPECT_EQ(visible, before);
    tarvikApplyClassSelection(visible, QStringLiteral("All"));
    EXPECT_EQ(shown(visible).size(), 256u);
    // An unknown button name is reported with false.
    EXPECT_FALSE(tarvikApplyClassSelection(visible, QStringLiteral("Water")));
}

TEST(PointCloudSection, VisibleTextAndStretchChecks)
{
    // The share is printed with one decimal: 1 of 3 is 33.3%. An empty cloud gives 0.0% instead of
    // dividing by zero.
    EXPECT_EQ(tarvikVisiblePointsText(1, 3), QStringLiteral("Visible: 1 / 3 (33.3%)"));
    EXPECT_EQ(tarvikVisiblePointsText(0, 0), QStringLiteral("Visible: 0 / 0 (0.0%)"));
    EXPECT_EQ(tarvikVisiblePointsText(2, 2), QStringLiteral("Visible: 2 / 2 (100.0%)"));
    // The first number is the stretch mode, followed by the percentile pair and the display pair.
    // Mode 1 checks the percentiles alone, so the equal display limits 0 and 0 do not matter here.
    EXPECT_TRUE(tarvikStretchError(1, 49.0, 51.0, 0.0, 0.0).isEmpty());
    // Equal limits are refused as well, since they leave no range to stretch over. Mode 3 applies
    // the same rule to the display pair.
    EXPECT_EQ(tarvikStretchError(1, 50.0, 50.0, 0.0, 1.0), QStringLiteral("Low percentile must be smaller than high percentile."));
    EXPECT_EQ(tarvikStretchError(3, 0.0, 100.0, 5.0, 5.0),
              QStringLiteral("Display minimum must be smaller than display maximum."));
    // Modes 0 and 2 use neither pair, so bad numbers in both are accepted.
    EXPECT_TRUE(tarvikStretchError(0, 60.0, 50.0, 5.0, 5.0).isEmpty());
    EXPECT_TRUE(tarvikStretchError(2, 60.0, 50.0, 5.0, 5.0).isEmpty());
}

// A window with a resident cloud of classes 2, 5 and 25 and the panel open
// for one item.
struct CloudPanel : test::PropertiesPanelFixture {
    // The base class makes the window and the tree item but does not open the panel. Points are
    // added here, and a test can still set up the scene before it calls open().
    explicit CloudPanel(const QString& kind, int index = 0) : PropertiesPanelFixture(kind, index, QStringLiteral("plot.laz"))
    {
        QtSceneModel& scene = *window.sceneModel;
        // Class, elevation and intensity of four points. Class 2 comes twice, so the class list
        // must merge it into one row, and the elevations run from 212.5 to 260.1, the range that
        // the elevation filter test expects.
        for (const auto& [cls, z, intensity] : {std::tuple{2, 212.5f, 10}, std::tuple{5, 240.0f, 300},
                                                 std::tuple{25, 260.1f, 4000}, std::tuple{2, 213.0f, 20}}) {
            Point p;
            p.classification = static_cast<std::uint8_t>(cls);
            p.z = z;
            p.intensity = static_cast<std::uint16_t>(intensity);
            scene.points.push_back(p);
        }
    }
    QStringList classTexts()
    {
        QStringList texts;
        // The class list is not there in every filter mode; without it the result is empty.
        if (auto* list = named<QWidget>(QStringLiteral("PointClassList")))
            for (QCheckBox* box : list->findChildren<QCheckBox*>())
                texts << box->text();
        return texts;
    }
};

TEST(PointCloudSection, ClassFilterRowsAndQuickButtons)
{
    // Under the program's theme, whose padding makes buttons taller.
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    CloudPanel p(QStringLiteral("cloud"));
    // Set before open(), because the panel is built from the scene as it is at that moment.
    p.window.sceneModel->filterMode = 1;
    p.open();
    // Classes that occur in the cloud get a row, in rising order, each once.
    EXPECT_EQ(p.classTexts(), (QStringList{"2  Ground", "5  High vegetation", "Class 25"}));
    EXPECT_EQ(p.named<QLabel>(QStringLiteral("PointFilterDisplay"))->text(), QStringLiteral("Visible: 4 / 4 (100.0%)"));
    const QStringList clipped = test::clippedTexts(*p.window.propertiesDock);
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(QLatin1Char('|')).toStdString();
    test::saveArtefact(p.window.propertiesDock->grab().toImage(), QStringLiteral("properties_point_cloud_classes"));

    // Remembered so that the checks can count exactly: one step for the quick button, one more for
    // the class box further down.
    const std::uint64_t generation = p.window.sceneModel->filterRevision;
    p.named<QPushButton>(QStringLiteral("ClassFilterGround"))->click();
    // Lets the rebuild run and deletes the replaced widgets. Pointers into the old panel are
    // invalid afterwards, so the tests look widgets up by name again.
    p.settle();
    EXPECT_EQ(p.window.sceneModel->filterRevision, generation + 1);
    EXPECT_TRUE(p.window.sceneModel->classVisible[2]);
    EXPECT_FALSE(p.window.sceneModel->classVisible[5]);
    EXPECT_FALSE(p.window.sceneModel->classVisible[25]);
    // The panel was rebuilt and counts again.
    EXPECT_EQ(p.named<QLabel>(QStringLiteral("PointFilterDisplay"))->text(), QStringLiteral("Visible: 2 / 4 (50.0%)"));

    // A class box writes its flag without a rebuild.
    QCheckBox* class25 = nullptr;
    // Searched for in the rebuilt panel; a box found before the click above would be gone by now.
    for (QCheckBox* box : p.named<QWidget>(QStringLiteral("PointClassList"))->findChildren<QCheckBox*>())
        if (box->text() == QStringLiteral("Class 25"))
            class25 = box;
    ASSERT_NE(class25, nullptr);
    class25->setChecked(true);
    EXPECT_TRUE(p.window.sceneModel->classVisible[25]);
    // Ticking the box counts as one filter change, without touching the flags of the other
    // classes.
    EXPECT_EQ(p.window.sceneModel->filterRevision, generation + 2);
}

TEST(PointCloudSection, ElevationFilterStartsFromTheDataRange)
{
    CloudPanel p(QStringLiteral("cloud"));
    p.open();
    // Entry 3 is the elevation filter. Choosing it rebuilds the panel and fills in the limits from
    // the points.
    p.named<QComboBox>(QStringLiteral("PointFilterBy"))->setCurrentIndex(3);
    p.settle();
    EXPECT_EQ(p.window.sceneModel->filterMode, 3);
    // Elevations are stored as float, and 260.1 has no exact float value, so the limits are
    // compared with a tolerance.
    EXPECT_NEAR(p.window.sceneModel->rangeMin, 212.5, 1e-4);
    EXPECT_NEAR(p.window.sceneModel->rangeMax, 260.1, 1e-4);
    auto* minimum = p.named<QDoubleSpinBox>(QStringLiteral("PointFilterMinimum"));
    ASSERT_NE(minimum, nullptr);
    EXPECT_EQ(minimum->decimals(), 2);
    // The filter limit reaches the scene as soon as the value changes; there is no button to apply
    // it, unlike the stretch.
    minimum->setValue(230.0);
    EXPECT_DOUBLE_EQ(p.window.sceneModel->rangeMin, 230.0);
}

TEST(PointCloudSection, ColourByTargetsTheItemsStyle)
{
    {
        // The blocks give each case a window of its own, so the style set in the first one cannot
        // affect the second.
        CloudPanel p(QStringLiteral("cloud"));
        p.open();
        p.named<QComboBox>(QStringLiteral("PointColorBy"))->setCurrentIndex(3);
        p.settle();
        // A "cloud" item is target 0, so the choice goes into the style of source 0.
        EXPECT_EQ(p.window.sceneModel->colorStyleFor(0).mode, 3);
        EXPECT_EQ(p.window.sceneModel->colorMode, 1); // the scene-wide style is untouched
        // Classification has no stretch block after the rebuild.
        EXPECT_EQ(p.named<QComboBox>(QStringLiteral("PointColorStretch")), nullptr);
    }
    {
        CloudPanel p(QStringLiteral("cloudcollection"), -1);
        QtSceneModel& scene = *p.window.sceneModel;
        // Gives source 1 a style of its own before the collection is coloured. A choice made for
        // the collection must also reach this source, which otherwise would stay at mode 0.
        scene.updateColorStyle(1, [](QtSceneModel::SourceColorStyle& s) { s.mode = 0; });
        p.open();
        p.named<QComboBox>(QStringLiteral("PointColorBy"))->setCurrentIndex(3);
        p.settle();
        EXPECT_EQ(scene.colorMode, 3);
        EXPECT_EQ(scene.colorStyleFor(1).mode, 3); // the override is void
    }
}

TEST(PointCloudSection, StretchApplyRefusesAndStores)
{
    CloudPanel p(QStringLiteral("cloudcollection"), -1);
    QtSceneModel& scene = *p.window.sceneModel;
    // Set before the panel opens, since the colour mode decides the decimals of the stretch
    // fields: three for mode 1 and none for mode 2, checked at the end.
    scene.colorMode = 1;
    p.open();
    EXPECT_EQ(p.named<QDoubleSpinBox>(QStringLiteral("PointStretchMin"))->decimals(), 3);
    auto* mode = p.named<QComboBox>(QStringLiteral("PointColorStretch"));
    mode->setCurrentIndex(3);
    // Picking a stretch mode changes the panel's fields and leaves the scene alone until Apply.
    EXPECT_EQ(scene.colorStretchMode, 1); // nothing stored before Apply
    // Mode 3 uses the display limits, and 5 against 5 is an empty range, so Apply has to refuse
    // it.
    p.named<QDoubleSpinBox>(QStringLiteral("PointStretchMin"))->setValue(5.0);
    p.named<QDoubleSpinBox>(QStringLiteral("PointStretchMax"))->setValue(5.0);
    test::ModalAnswerer answer;
    // The answer must be queued before the click, because the message box blocks until it is
    // closed.
    answer.pressButton(QMessageBox::Ok);
    p.named<QPushButton>(QStringLiteral("PointStretchApply"))->click();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Point-cloud display"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Display minimum must be smaller than display maximum."));
    // A refusal stores nothing: the mode and the limits keep their old values, not just the limit
    // that was wrong.
    EXPECT_EQ(scene.colorStretchMode, 1);
    EXPECT_DOUBLE_EQ(scene.stretchUserMin, 0.0);

    // The panel keeps what was typed, so the minimum is still 5 and correcting the maximum to 80
    // is enough for Apply to accept.
    p.named<QDoubleSpinBox>(QStringLiteral("PointStretchMax"))->setValue(80.0);
    // Taken after the refused attempt, so the increase checked below belongs to the accepted one.
    // The check asks for a larger number, not for an exact step.
    const std::uint64_t revision = scene.colorRevision;
    p.named<QPushButton>(QStringLiteral("PointStretchApply"))->click();
    EXPECT_EQ(scene.colorStretchMode, 3);
    EXPECT_DOUBLE_EQ(scene.stretchUserMin, 5.0);
    EXPECT_DOUBLE_EQ(scene.stretchUserMax, 80.0);
    EXPECT_GT(scene.colorRevision, revision);

    scene.colorMode = 2;
    // The mode was written straight into the scene, which does not rebuild the panel by itself.
    p.open();
    EXPECT_EQ(p.named<QDoubleSpinBox>(QStringLiteral("PointStretchMin"))->decimals(), 0);
}

TEST(PointCloudSection, CancelledCustomPaletteReturnsTheCombo)
{
    CloudPanel p(QStringLiteral("cloudcollection"), -1);
    p.open();
    auto* palette = p.named<QComboBox>(QStringLiteral("PointPalette"));
    // Stops the test here if the combo box is missing, as the next lines use the pointer.
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->count(), 31);
    // The entry after the last palette is a command that opens the editor, not a palette of its
    // own.
    EXPECT_EQ(palette->itemText(30), QStringLiteral("Customize..."));
    EXPECT_EQ(palette->currentIndex(), kTarvikDefaultPalette);
    test::ModalAnswerer answer;
    // Choosing the last entry opens the editor and returns once it has closed, so the answer is
    // queued beforehand.
    answer.reject();
    palette->setCurrentIndex(30);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Customize color palette"));
    // After a cancelled edit both the combo box and the scene show the earlier palette, so the
    // command entry does not stay selected.
    EXPECT_EQ(palette->currentIndex(), kTarvikDefaultPalette);
    EXPECT_EQ(p.window.sceneModel->paletteIndex, kTarvikDefaultPalette);

    test::ModalAnswerer accept;
    accept.pressButton(QMessageBox::Ok);
    // This works a second time because the combo box went back: setting the index it already has
    // would send no change signal and open no editor.
    palette->setCurrentIndex(30);
    EXPECT_EQ(p.window.sceneModel->paletteIndex, kTarvikCustomPalette);
}

TEST(PointCloudSection, CanopyTopIsRemembered)
{
    CloudPanel p(QStringLiteral("cloud"));
    // The switch is a remembered setting, so its starting value may come from an earlier run.
    // Starting at false makes setChecked(true) a real change; a box that is already ticked would
    // send no signal.
    p.window.sceneModel->planViewCanopy = false;
    p.open();
    QCheckBox* canopy = nullptr;
    // The box is found by the start of its text.
    for (QCheckBox* box : p.panel().findChildren<QCheckBox*>())
        if (box->text().startsWith(QStringLiteral("2D map: show the canopy top")))
            canopy = box;
    ASSERT_NE(canopy, nullptr);
    // Opens the settings anew for each look, so it reads what was stored and not what the panel
    // holds.
    const auto stored = [] {
        return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
            .value(QStringLiteral("display/planViewCanopy"))
            .toString();
    };
    canopy->setChecked(true);
    EXPECT_TRUE(p.window.sceneModel->planViewCanopy);
    EXPECT_EQ(stored(), QStringLiteral("true"));
    // The window has its own action for the same display. It must follow the box in both
    // directions, or the two would show different states.
    auto* action = p.window.findChild<QAction*>(QStringLiteral("planViewCanopyAction"));
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(action->isChecked());
    canopy->setChecked(false);
    EXPECT_EQ(stored(), QStringLiteral("false"));
    EXPECT_FALSE(action->isChecked());
}

TEST(PointCloudSection, CrsButtonOpensTheLayerCrsPanel)
{
    CloudPanel p(QStringLiteral("cloudsource"), 0);
    int opened = 0;
    // Puts a counter in the place of the command that the button calls by name, so the test needs
    // no CRS panel. One click must call it once.
    p.window.windowCommands.insert(QStringLiteral("showLayerCrsPanel"), [&opened] { ++opened; });
    p.open();
    auto* crs = p.named<QPushButton>(QStringLiteral("PropertiesLayerCrs"));
    ASSERT_NE(crs, nullptr);
    EXPECT_EQ(crs->text(), QStringLiteral("Projection / CRS..."));
    crs->click();
    EXPECT_EQ(opened, 1);
}

TEST(PointCloudSection, SourceAndCollectionInformation)
{
    CatalogSource source;
    // The ampersand has to come out escaped, since the text is shown as HTML, where a bare one
    // could start an entity.
    source.path = "/data/a&b.laz";
    source.header.point_count = 73403;
    source.header.point_data_format = 1;
    source.header.version_major = 1;
    source.header.version_minor = 2;
    source.header.compressed = true;
    // These bounds need eight digits. Qt's default of six would print 273357 and lose the
    // decimals.
    source.header.min_x = 273357.14;
    source.header.max_x = 273642.86;
    source.header.scale_x = 0.01;
    source.has_spatial_index = true;
    const QString text = tarvikSourceInformationText(source);
    EXPECT_TRUE(text.startsWith(QStringLiteral("<b>LAS/LAZ source information</b><br>Points: 73403 &nbsp; Format: 1 "
                                               "&nbsp; LAS: 1.2<br>Compressed: Yes &nbsp; Spatial index: Ready "
                                               "&nbsp; COPC: No<br>Bounds X: 273357.14 to 273642.86<br>")))
        << text.toStdString();
    // Header fields that the test leaves unset print as 0, as Y and Z do here.
    EXPECT_TRUE(text.contains(QStringLiteral("Scale XYZ: 0.01, 0, 0")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("Path: /data/a&amp;b.laz")));

    // The arguments are the file count, the total points, the number selected and two pointers to
    // bounds. A null pointer is allowed and gives "Unavailable" on its line.
    const QString none = tarvikCollectionInformationText(3, 1000, 2, nullptr, nullptr);
    EXPECT_TRUE(none.contains(QStringLiteral("Files: 3 &nbsp; Total source points: 1000<br>Selected for display: 2")));
    EXPECT_TRUE(none.contains(QStringLiteral("Local bounds: Unavailable<br>Source-coordinate bounds: Unavailable")));
    // The values are printed in the order given: the first three before "to" and the last three
    // after it.
    CatalogBounds bounds{1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    EXPECT_TRUE(tarvikCollectionInformationText(1, 1, 1, &bounds, &bounds)
                    .contains(QStringLiteral("Local bounds: 1.5, 2.5, 3.5  to  4.5, 5.5, 6.5")));
}

TEST(PointCloudSection, SourceDisplaySwitch)
{
    // The item's index picks the source: 1 is the second path. The paths and flags are set before
    // open(), so the panel finds them when it is built.
    CloudPanel p(QStringLiteral("cloudsource"), 1);
    QtSceneModel& scene = *p.window.sceneModel;
    scene.source_paths = {"/data/a.laz", "/data/b.laz"};
    scene.source_enabled = {true, true};
    p.open();
    auto* display = p.named<QCheckBox>(QStringLiteral("PointSourceDisplayed"));
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(display->isChecked());
    display->setChecked(false);
    EXPECT_FALSE(scene.is_source_enabled(1));
    EXPECT_TRUE(scene.is_source_enabled(0));
    // Source 0 is still shown, so the cloud as a whole stays visible.
    EXPECT_TRUE(scene.pointCloudVisible);
    // Hiding a source counts as a change to the project, and the reason is recorded with it.
    EXPECT_EQ(p.window.modificationReason, QStringLiteral("streamed source visibility changed"));
}

TEST(PointCloudSection, HidingTheLastStreamedSourceDropsTheResidentPoints)
{
    CloudPanel p(QStringLiteral("cloudsource"), 0);
    QtSceneModel& scene = *p.window.sceneModel;
    scene.source_paths = {"/data/a.laz", "/data/b.laz"};
    scene.streaming = true;
    scene.catalog = std::make_shared<StreamingProjectCatalog>();
    scene.adopt_points(std::vector<Point>(3));
    // Source 0 is the single one still displayed, so unticking it leaves none. That is what
    // separates this case from the test before it.
    p.window.sourceDisplayFlags = {true, false};
    p.open();
    auto* display = p.named<QCheckBox>(QStringLiteral("PointSourceDisplayed"));
    ASSERT_NE(display, nullptr);
    display->setChecked(false);
    EXPECT_FALSE(scene.pointCloudVisible);
    // With no source left to show, the points in memory are dropped and the cloud is hidden, not
    // merely filtered.
    EXPECT_EQ(scene.points.size(), 0u);

    // Stopped first, so that a running timer further down can only come from ticking the box
    // again.
    p.window.streamingRefreshTimer->stop();
    display->setChecked(true);
    EXPECT_TRUE(scene.pointCloudVisible);
    // The points were dropped, so showing the source again needs a fresh load, which this timer
    // starts.
    EXPECT_TRUE(p.window.streamingRefreshTimer->isActive());
    EXPECT_EQ(p.window.modificationReason, QStringLiteral("streamed source visibility changed"));
}

TEST(PointCloudSection, VerticalDisplayOnlyForNormalisedPoints)
{
    CloudPanel p(QStringLiteral("cloud"));
    p.open();
    // Without heights above ground there is nothing to switch between, so the control is left out.
    EXPECT_EQ(p.named<QComboBox>(QStringLiteral("PointVerticalDisplay")), nullptr);
    QtSceneModel& scene = *p.window.sceneModel;
    scene.heightAboveGroundCloud = true;
    // One elevation per point, so the array must match the size of the point list. The panel is
    // then opened again, because it decides while being built whether the control belongs there.
    scene.pointElevations.assign(scene.points.size(), 100.0f);
    p.open();
    auto* vertical = p.named<QComboBox>(QStringLiteral("PointVerticalDisplay"));
    ASSERT_NE(vertical, nullptr);
    EXPECT_EQ(vertical->currentIndex(), 0);
    // The choice goes straight to the scene; entry 1 turns the normalised display on.
    vertical->setCurrentIndex(1);
    EXPECT_TRUE(scene.normalizedDisplay);
}

} // namespace
} // namespace tarvik
