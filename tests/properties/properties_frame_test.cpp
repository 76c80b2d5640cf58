// The Properties panel frame, offscreen: kind dispatch, the sizes of the
// wrapper, the basemap fallback, Expand / Restore across rebuilds, OK, the
// placement of a hidden dock and the hooks the window calls.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTreeWidgetItem>

#include "app/theme.h"
#include "properties/properties_frame.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "tests/properties/label_fit.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Builds a row the way the panel reads one: column 0 holds the title, Qt::UserRole the kind string
// and the next role the layer index. The item belongs to no tree, so the caller's local variable
// must outlive the call it is passed to.
QTreeWidgetItem makeItem(const QString& text, const QString& kind, int index)
{
    QTreeWidgetItem item;
    item.setText(0, text);
    item.setData(0, Qt::UserRole, kind);
    item.setData(0, Qt::UserRole + 1, index);
    return item;
}

// The search is recursive, so labels nested in the scroll area count too. The text comes back as
// set, markup and entities included, which is why the expectations spell out the bold tags.
QStringList labelTexts(QWidget& root)
{
    QStringList texts;
    for (const QLabel* label : root.findChildren<QLabel*>())
        texts << label->text();
    return texts;
}

// Runs pending events, then forces deferred deletions. processEvents() alone does not carry out a
// deleteLater() called outside a running event loop, so without the second call a lookup after a
// rebuild could still find widgets of the previous content.
void settle()
{
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(PropertiesFrame, KindsDispatchToTheirSections)
{
    // Several kinds share a section: three catalog kinds lead to the overlay, three cloud kinds to
    // the point cloud. "Cloud" against "cloud" pins that matching is case-sensitive, and unmatched
    // kinds yield None rather than an error.
    const struct {
        const char* kind;
        PropertiesSection section;
    } cases[] = {
        {"virtualforest", PropertiesSection::VirtualForest},
        {"catalogsourcefootprints", PropertiesSection::CatalogOverlay},
        {"catalogcore", PropertiesSection::CatalogOverlay},
        {"catalogbuffer", PropertiesSection::CatalogOverlay},
        {"cloud", PropertiesSection::PointCloud},
        {"cloudsource", PropertiesSection::PointCloud},
        {"cloudcollection", PropertiesSection::PointCloud},
        {"raster", PropertiesSection::Raster},
        {"vector", PropertiesSection::Vector},
        {"basemap", PropertiesSection::None},
        {"roi", PropertiesSection::None},
        {"Cloud", PropertiesSection::None},
        {"", PropertiesSection::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikPropertiesSectionFor(QString::fromLatin1(c.kind)), c.section) << c.kind;
}

TEST(PropertiesFrame, NormalAndExpandedSizes)
{
    // Width is hint + bar + 28, capped at 60 % of the available width and then raised to at least
    // 460, so the minimum beats the cap. Height is the available height less 80, at most 720: 700
    // gives 620, while 1040 would give 960 and is cut to 720. The last row checks the sum with
    // another bar width: 500 + 15 + 28 = 543.
    const struct {
        int hint;
        int scrollBar;
        QRect available;
        QSize expected;
    } cases[] = {
        {300, 12, QRect(0, 0, 1920, 1040), QSize(460, 720)},   // narrow content still 460
        {600, 12, QRect(0, 0, 1920, 1040), QSize(640, 720)},   // hint + bar + 28
        {1400, 12, QRect(0, 0, 1920, 1040), QSize(1152, 720)}, // at most 60 % of the width
        {900, 12, QRect(0, 0, 700, 600), QSize(460, 520)},     // 60 % below 460: exactly 460
        {500, 15, QRect(0, 0, 1599, 700), QSize(543, 620)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikPropertiesNormalSize(c.hint, c.scrollBar, c.available), c.expected) << c.hint;

    // Expanded width is 75 % of the area, 1920 to 1440, centred at x = (1920 - 1440) / 2 = 240.
    // Top and bottom each keep 30, so the height is 1040 - 60 = 980.
    EXPECT_EQ(tarvikPropertiesExpandedGeometry(QRect(0, 0, 1920, 1040), 500), QRect(240, 30, 1440, 980));
    // A normal width above 75 % wins; the area's own origin counts.
    EXPECT_EQ(tarvikPropertiesExpandedGeometry(QRect(100, 50, 800, 600), 700), QRect(150, 80, 700, 540));
}

TEST(PropertiesFrame, ApplyGeometryRequestsTheSize)
{
    QDockWidget dock;
    dock.setFloating(true);
    // The last argument chooses the mode. With true the dock takes the expanded rectangle and the
    // 720 height plays no part; with false it returns to exactly the normal size passed in, and
    // the position is left unchecked.
    tarvikApplyPropertiesGeometry(&dock, QRect(0, 0, 1920, 1040), 500, 720, true);
    EXPECT_EQ(dock.geometry(), QRect(240, 30, 1440, 980));
    tarvikApplyPropertiesGeometry(&dock, QRect(0, 0, 1920, 1040), 500, 720, false);
    EXPECT_EQ(dock.size(), QSize(500, 720));
}

TEST(PropertiesFrame, BasemapShowsTitleFallbackAndOk)
{
    tarvikApplyTheme(QStringLiteral("Tarvik Dark")); // the program's padding and fonts
    TarvikMainWindow window;
    tarvikInstallPropertiesPanel(window);
    // The angle brackets in the name test escaping: the title is rich text, so an unescaped name
    // would be parsed as a tag and vanish from the display.
    QTreeWidgetItem item = makeItem(QStringLiteral("Basemap <web>"), QStringLiteral("basemap"), -1);
    window.updatePropertiesHook(&item);
    settle();
    QDockWidget* dock = window.propertiesDock;
    EXPECT_TRUE(dock->isVisible());
    EXPECT_TRUE(dock->isFloating());
    const QStringList texts = labelTexts(*dock);
    EXPECT_TRUE(texts.contains(QStringLiteral("<b>Basemap &lt;web&gt;</b>"))) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(QString::fromLatin1(kPropertiesFallbackText)));
    ASSERT_NE(dock->findChild<QScrollArea*>(QStringLiteral("LayerPropertiesScroll")), nullptr);
    EXPECT_GE(dock->width(), 460);
    auto* ok = dock->findChild<QPushButton*>(QStringLiteral("PropertiesOk"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_TRUE(test::clippedTexts(*dock).isEmpty()) << test::clippedTexts(*dock).join(QLatin1Char('|')).toStdString();
    test::saveArtefact(dock->grab().toImage(), QStringLiteral("properties_basemap"));
    // OK hides the dock rather than destroying it, so the pointer can still be queried afterwards.
    ok->click();
    EXPECT_FALSE(dock->isVisible());
}

TEST(PropertiesFrame, OutOfRangeLayerShowsOnlyTitleAndOk)
{
    TarvikMainWindow window;
    // Index 3 has no layer behind it in a fresh scene, which can happen when a tree row outlives
    // its data. The panel must neither index past the end nor show the fallback text. Both kinds
    // share one window, so the second pass also replaces existing content.
    for (const char* kind : {"raster", "vector"}) {
        QTreeWidgetItem item = makeItem(QStringLiteral("Gone"), QString::fromLatin1(kind), 3);
        tarvikUpdateProperties(window, &item);
        settle();
        auto* scroll = window.propertiesDock->findChild<QScrollArea*>(QStringLiteral("LayerPropertiesScroll"));
        ASSERT_NE(scroll, nullptr);
        // Comparing the whole list, within the scroll content alone, proves that the title is the
        // single label and that no section was built.
        EXPECT_EQ(labelTexts(*scroll->widget()), QStringList{QStringLiteral("<b>Gone</b>")}) << kind;
        EXPECT_NE(scroll->widget()->findChild<QPushButton*>(QStringLiteral("PropertiesOk")), nullptr);
    }
}

TEST(PropertiesFrame, ExpandTogglesAndSurvivesRebuilds)
{
    TarvikMainWindow window;
    QTreeWidgetItem item = makeItem(QStringLiteral("Basemap"), QStringLiteral("basemap"), -1);
    tarvikUpdateProperties(window, &item);
    settle();
    QDockWidget* dock = window.propertiesDock;
    // Taken before expanding, because this width feeds the expected expanded geometry and the size
    // is what Restore must bring back at the end.
    const QSize normal = dock->size();
    auto* expand = dock->findChild<QPushButton*>(QStringLiteral("PropertiesExpand"));
    ASSERT_NE(expand, nullptr);
    EXPECT_EQ(expand->text(), QStringLiteral("Expand"));
    expand->click();
    EXPECT_EQ(expand->text(), QStringLiteral("Restore"));
    // The flag sits on the dock, not on the button, so it outlasts the content that a rebuild
    // replaces.
    EXPECT_TRUE(dock->property("tarvikExpanded").toBool());
    const QRect area = dock->screen()->availableGeometry();
    EXPECT_EQ(dock->geometry(), tarvikPropertiesExpandedGeometry(area, normal.width()));

    tarvikUpdateProperties(window, &item);
    settle();
    // Looked up again because the rebuild replaces the button; the earlier pointer must not be
    // used from here on. The count of one confirms that the old button is really gone.
    auto* rebuilt = dock->findChild<QPushButton*>(QStringLiteral("PropertiesExpand"));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(dock->findChildren<QPushButton*>(QStringLiteral("PropertiesExpand")).size(), 1);
    EXPECT_EQ(rebuilt->text(), QStringLiteral("Restore"));
    EXPECT_EQ(dock->geometry().size(), tarvikPropertiesExpandedGeometry(area, normal.width()).size());
    rebuilt->click();
    EXPECT_EQ(rebuilt->text(), QStringLiteral("Expand"));
    // The rebuild happened while expanded, so it must not have recorded the expanded size as the
    // normal one.
    EXPECT_EQ(dock->size(), normal);
}

TEST(PropertiesFrame, HiddenDockOpensBesideTheWindowCorner)
{
    TarvikMainWindow window;
    window.move(200, 100);
    window.show();
    settle();
    ASSERT_FALSE(window.propertiesDock->isVisible());
    tarvikShowPropertiesDock(window);
    // The offset is measured from the window frame, title bar included: a frame corner at 200, 100
    // puts the dock at 255, 190.
    EXPECT_EQ(window.propertiesDock->pos(), window.frameGeometry().topLeft() + QPoint(55, 90));
    // A visible dock stays where the user put it.
    window.propertiesDock->move(700, 300);
    tarvikShowPropertiesDock(window);
    EXPECT_EQ(window.propertiesDock->pos(), QPoint(700, 300));
}

TEST(PropertiesFrame, ClippedTextCheckFindsAClippedButton)
{
    // A check on the checker. The other tests expect an empty list from clippedTexts, which would
    // prove nothing if it could not detect a button squeezed to 40 pixels. Widening the same
    // button to its size hint must clear the report.
    QWidget root;
    auto* button = new QPushButton(QStringLiteral("A much longer text than fits"), &root);
    button->setFixedWidth(40);
    root.show();
    settle();
    EXPECT_EQ(test::clippedTexts(root).size(), 1);
    button->setFixedWidth(button->sizeHint().width());
    EXPECT_TRUE(test::clippedTexts(root).isEmpty());
}

TEST(PropertiesFrame, InstallFillsHookAndCommands)
{
    TarvikMainWindow window;
    // Looking up an unregistered name yields an empty function, which tests false, so this shows
    // that the install call below is what adds the command.
    EXPECT_FALSE(window.windowCommands.value(QStringLiteral("showGuiProperties")));
    tarvikInstallPropertiesPanel(window);
    EXPECT_TRUE(static_cast<bool>(window.updatePropertiesHook));
    EXPECT_TRUE(window.windowCommands.value(QStringLiteral("showGuiProperties")));
    EXPECT_TRUE(window.windowCommands.value(QStringLiteral("show3dSceneSettings")));
    // Runs the command as a menu would. The scene settings appear as a page inside the same
    // properties dock, which the command also has to make visible.
    window.windowCommands.value(QStringLiteral("show3dSceneSettings"))();
    settle();
    EXPECT_TRUE(window.propertiesDock->isVisible());
    EXPECT_NE(window.propertiesDock->findChild<QWidget*>(QStringLiteral("SceneSettingsPage")), nullptr);
}

} // namespace
} // namespace tarvik
