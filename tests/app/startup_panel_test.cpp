/*
 * Checks the frameless window shown while the program starts: how it is built, how its step
 * changes and how it goes away. The first test takes one panel through that whole life, so its
 * order matters: the bar is sampled after the loop has filled it, and dismissal comes last. The
 * second passes an empty pixmap and expects the layout to start with the title.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "app/startup_panel.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"

namespace tarvik {
namespace {

TEST(StartupPanel, BuildsCentredWithProductNameBarAndNote)
{
    QWidget* panel = TarvikStartupPanel::create(QStringLiteral("Preparing the workspace..."));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->objectName(), "TarvikStartupPanel");
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(panel->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(panel->size(), QSize(430, 196));
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Centring uses half the fixed size: 430 / 2 = 215 and 196 / 2 = 98.
    EXPECT_EQ(panel->pos(), QPoint(centre.x() - 215, centre.y() - 98));

    auto* title = panel->findChild<QLabel*>(QStringLiteral("TarvikStartupTitle"));
    auto* sub = panel->findChild<QLabel*>(QStringLiteral("TarvikStartupSub"));
    auto* note = panel->findChild<QLabel*>(QStringLiteral("TarvikStartupNote"));
    auto* bar = panel->findChild<QProgressBar*>(QStringLiteral("TarvikStartupProgress"));
    ASSERT_TRUE(title && sub && note && bar);
    EXPECT_EQ(title->text(), "Tarvik");
    EXPECT_EQ(sub->text(), "Airborne LiDAR processing and forest analytics");
    EXPECT_EQ(note->text(), "Preparing the workspace...");
    EXPECT_EQ(bar->value(), 8);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_FALSE(bar->isTextVisible());
    // The built-in logo makes the first row.
    auto* logo = qobject_cast<QLabel*>(panel->layout()->itemAt(0)->widget());
    ASSERT_NE(logo, nullptr);
    EXPECT_FALSE(logo->pixmap().isNull());

    // Values outside the bar's range are clamped, so 150 shows as 100 and -5 as 0, while the note
    // is set as given. 100 stays last because the colour samples below need a full bar.
    const struct {
        int percent;
        int shown;
    } steps[] = {{55, 55}, {150, 100}, {-5, 0}, {100, 100}};
    for (const auto& s : steps) {
        TarvikStartupPanel::setStep(panel, QStringLiteral("step %1").arg(s.percent), s.percent);
        EXPECT_EQ(bar->value(), s.shown);
        EXPECT_EQ(note->text(), QStringLiteral("step %1").arg(s.percent));
    }

    // The full bar runs from green on the left to yellow on the right.
    const QImage shot = panel->grab().toImage();
    test::saveArtefact(shot, QStringLiteral("startup_panel"));
    const QRect barRect(bar->mapTo(panel, QPoint(0, 0)), bar->size());
    // Both samples sit 8 pixels in from the ends, on the middle row, to stay clear of the bar's
    // edges.
    const QColor left(shot.pixel(barRect.left() + 8, barRect.center().y()));
    const QColor right(shot.pixel(barRect.right() - 8, barRect.center().y()));
    EXPECT_GT(left.green(), left.red() + 40);
    EXPECT_GT(right.red(), 150);
    EXPECT_GT(right.green(), 150);

    // A null panel is ignored.
    TarvikStartupPanel::setStep(nullptr, QStringLiteral("x"), 50);
    TarvikStartupPanel::dismiss(nullptr);

    // Dismissing hides the panel at once but leaves its deletion to the event loop, so the panel
    // can still be read on the next lines; the QPointer turns null once it is gone.
    QPointer<QWidget> watch(panel);
    TarvikStartupPanel::dismiss(panel);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(test::processEventsUntil([&] { return watch.isNull(); }));
}

TEST(StartupPanel, WithoutALogoTheTitleComesFirst)
{
    QWidget* panel = TarvikStartupPanel::create(QStringLiteral("x"), QPixmap());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->layout()->itemAt(0)->widget(), panel->findChild<QLabel*>(QStringLiteral("TarvikStartupTitle")));
    for (const QLabel* label : panel->findChildren<QLabel*>())
        EXPECT_TRUE(label->pixmap().isNull());
    delete panel;
}

} // namespace
} // namespace tarvik
