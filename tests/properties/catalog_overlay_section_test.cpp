// The Catalog overlay section of the Properties panel, offscreen: defaults,
// style editors with their project-modified reasons, the reset and the
// visibility mirrored into the window's toggle and the layer item.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "properties/catalog_overlay_section.h"
#include "properties/properties_frame.h"
#include "scene/scene_model.h"
#include "tests/properties/label_fit.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Order matters here: the first call delivers queued events, whose handlers may schedule widgets
// with deleteLater(). Outside a running event loop processEvents() can leave those deletions
// pending, so the second call flushes them explicitly. Without it a later findChild() could still
// return an editor from a panel that has been replaced.
void settle()
{
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Returns the scroll area's content widget, looked up afresh on each call. The dock must already
// hold a scroll area of that name, because the result is dereferenced directly. Don't keep the
// reference across a rebuild of the panel.
QWidget& panel(TarvikMainWindow& window)
{
    return *window.propertiesDock->findChild<QScrollArea*>(QStringLiteral("LayerPropertiesScroll"))->widget();
}

TEST(CatalogOverlaySection, Defaults)
{
    CatalogOverlayStyle core;
    // The return value tells whether the key names an overlay, and the style comes back through
    // the second argument, so a failed lookup has to stop the test before the fields are compared.
    ASSERT_TRUE(tarvikCatalogOverlayDefaults(QStringLiteral("catalogcore"), core));
    EXPECT_EQ(core.lineColor, QColor(0, 0, 0));
    EXPECT_EQ(core.fillColor, QColor(50, 132, 224));
    EXPECT_DOUBLE_EQ(core.lineWidth, 3.0);
    EXPECT_EQ(core.lineStyle, 0);
    EXPECT_TRUE(core.fillEnabled);
    EXPECT_DOUBLE_EQ(core.opacity, 0.35);
    CatalogOverlayStyle footprints;
    ASSERT_TRUE(tarvikCatalogOverlayDefaults(QStringLiteral("catalogsourcefootprints"), footprints));
    EXPECT_EQ(footprints.lineStyle, 2);
    EXPECT_DOUBLE_EQ(footprints.lineWidth, 1.25);
    CatalogOverlayStyle buffer;
    ASSERT_TRUE(tarvikCatalogOverlayDefaults(QStringLiteral("catalogbuffer"), buffer));
    EXPECT_DOUBLE_EQ(buffer.opacity, 0.92);
    // A layer key that is not a catalog overlay is refused. The buffer style is passed again only
    // to fill the argument.
    EXPECT_FALSE(tarvikCatalogOverlayDefaults(QStringLiteral("raster"), buffer));
}

TEST(CatalogOverlaySection, EditorsWriteTheStyleAndResetRestoresIt)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    QTreeWidgetItem item;
    item.setText(0, QStringLiteral("Tile cores"));
    // The key in the user role of column 0, not the visible text, ties the item to an overlay;
    // this one leads to coreTileStyle.
    item.setData(0, Qt::UserRole, QStringLiteral("catalogcore"));
    tarvikUpdateProperties(window, &item);
    settle();
    // Good only until the reset below, which rebuilds the panel.
    QWidget* p = &panel(window);
    EXPECT_EQ(p->findChild<QCheckBox*>(QStringLiteral("CatalogOverlayFill"))->text(),
              QStringLiteral("Fill polygons with processing status colors"));
    const QStringList clipped = test::clippedTexts(*window.propertiesDock);
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(QLatin1Char('|')).toStdString();

    // The index has to differ from the default 0, since a combo box emits no change signal when
    // set to its current index.
    p->findChild<QComboBox*>(QStringLiteral("CatalogOverlayLineType"))->setCurrentIndex(3);
    EXPECT_EQ(scene.coreTileStyle.lineStyle, 3);
    EXPECT_EQ(window.modificationReason, QStringLiteral("Catalog overlay line style"));
    p->findChild<QDoubleSpinBox*>(QStringLiteral("CatalogOverlayLineWidth"))->setValue(6.5);
    EXPECT_DOUBLE_EQ(scene.coreTileStyle.lineWidth, 6.5);
    // The slider counts whole percent while the model stores a fraction, so 80 becomes 0.8.
    p->findChild<QSlider*>(QStringLiteral("CatalogOverlayOpacity"))->setValue(80);
    EXPECT_DOUBLE_EQ(scene.coreTileStyle.opacity, 0.8);
    EXPECT_EQ(window.modificationReason, QStringLiteral("Catalog overlay transparency"));
    p->findChild<QCheckBox*>(QStringLiteral("CatalogOverlayFill"))->setChecked(false);
    EXPECT_FALSE(scene.coreTileStyle.fillEnabled);
    // Set straight in the model, past the editors, so the reset must restore a colour that no
    // editor in this test has touched.
    scene.coreTileStyle.lineColor = QColor(9, 9, 9);

    // Settling after the click lets the old panel's widgets go before the new ones are looked up
    // by the same names.
    p->findChild<QPushButton*>(QStringLiteral("CatalogOverlayReset"))->click();
    settle();
    EXPECT_EQ(scene.coreTileStyle.lineColor, QColor(0, 0, 0));
    EXPECT_EQ(scene.coreTileStyle.fillColor, QColor(50, 132, 224));
    EXPECT_DOUBLE_EQ(scene.coreTileStyle.lineWidth, 3.0);
    EXPECT_EQ(scene.coreTileStyle.lineStyle, 0);
    EXPECT_TRUE(scene.coreTileStyle.fillEnabled);
    EXPECT_DOUBLE_EQ(scene.coreTileStyle.opacity, 0.35);
    EXPECT_EQ(window.modificationReason, QStringLiteral("Catalog overlay style reset"));
    // The panel was rebuilt and shows the defaults.
    EXPECT_EQ(panel(window).findChild<QComboBox*>(QStringLiteral("CatalogOverlayLineType"))->currentIndex(), 0);
    EXPECT_DOUBLE_EQ(panel(window).findChild<QDoubleSpinBox*>(QStringLiteral("CatalogOverlayLineWidth"))->value(), 3.0);
}

TEST(CatalogOverlaySection, VisibleMirrorsQuietlyIntoToggleAndItem)
{
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    auto* toggle = new QCheckBox(&window);
    // The overlay code is handed no pointer to this box, so the object name and the window as
    // parent are what let it be found.
    toggle->setObjectName(QStringLiteral("CatalogShowBufferBoundaries"));
    toggle->setChecked(true);
    int toggleHandlerRuns = 0;
    // Connected after setChecked(true), so the counter starts at zero and would count only changes
    // made by the calls under test.
    QObject::connect(toggle, &QCheckBox::toggled, toggle, [&toggleHandlerRuns] { ++toggleHandlerRuns; });
    QTreeWidgetItem item;
    item.setData(0, Qt::UserRole, QStringLiteral("catalogbuffer"));
    item.setCheckState(0, Qt::Checked);
    // With cores hidden, showCatalogTiles depends on the buffers alone: false once they are
    // hidden, true again when they return.
    scene.showCatalogCore = false;
    scene.showCatalogBuffers = true;

    tarvikSetCatalogOverlayVisible(window, QStringLiteral("catalogbuffer"), false, &item);
    EXPECT_FALSE(scene.showCatalogBuffers);
    EXPECT_FALSE(scene.showCatalogTiles);
    EXPECT_FALSE(toggle->isChecked());
    // The box changed state without its toggled handler running, so mirroring does not set off the
    // toggle's own reaction.
    EXPECT_EQ(toggleHandlerRuns, 0);
    EXPECT_EQ(item.checkState(0), Qt::Unchecked);
    EXPECT_EQ(window.modificationReason, QStringLiteral("Catalog overlay visibility"));
    // The layer item is optional: with null, the scene flags and the toggle are still updated.
    tarvikSetCatalogOverlayVisible(window, QStringLiteral("catalogbuffer"), true, nullptr);
    EXPECT_TRUE(scene.showCatalogTiles);
    EXPECT_TRUE(toggle->isChecked());
}

} // namespace
} // namespace tarvik
