/*
 * Builds the start-up panel as a plain widget tree and keeps it current while the caller blocks
 * the GUI thread. There is no panel object behind it: create hands back the bare widget, and
 * setStep finds the note and the bar again by object name. Both run pending events so that the
 * change is painted at once, which means other event handlers can run inside these calls. The
 * calls belong on the GUI thread, with dismiss last.
 */
#include "app/startup_panel.h"

#include <algorithm>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "app/resource_lookup.h"

namespace tarvik {
namespace {

// Used for the size and again for centring, so change the size here and not only in the resize
// call.
constexpr int kPanelWidth = 430;
constexpr int kPanelHeight = 196;

// The selectors match the object names set in create; a renamed widget silently loses its style.
const char* const kPanelStyle =
    "QWidget#TarvikStartupPanel{background:#0d1114;border:1px solid #2b343b;border-radius:12px;}"
    "QLabel#TarvikStartupTitle{color:#eef4ef;font-size:22px;font-weight:600;}"
    "QLabel#TarvikStartupSub{color:#8b9891;font-size:12px;}"
    "QLabel#TarvikStartupNote{color:#cfd8d2;font-size:12px;}"
    "QProgressBar#TarvikStartupProgress{background:#182025;border:1px solid #2b343b;border-radius:6px;"
    "height:12px;}"
    "QProgressBar#TarvikStartupProgress::chunk{border-radius:5px;background:qlineargradient(x1:0,y1:0,x2:1,"
    "y2:0,stop:0 #1c7f4f,stop:0.55 #2fae6d,stop:1 #c9b23c);}";

} // namespace

QWidget* TarvikStartupPanel::create(const QString& firstText)
{
    // An image that cannot be loaded gives a null pixmap, and the panel then appears without a
    // logo.
    return create(firstText, QPixmap(tarvikResourcePath(QStringLiteral("home_app_logo.png"))));
}

QWidget* TarvikStartupPanel::create(const QString& firstText, const QPixmap& logo)
{
    auto* panel = new QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint);
    // Closing the window must not delete the widget, because the caller still holds the pointer
    // for setStep and dismiss.
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    // The rounded, bordered background comes from the style sheet.
    panel->setAttribute(Qt::WA_StyledBackground, true);
    panel->setObjectName(QStringLiteral("TarvikStartupPanel"));
    panel->setStyleSheet(QString::fromLatin1(kPanelStyle));

    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(26, 22, 26, 20);
    layout->setSpacing(6);
    // The panel keeps its fixed size even where the system fonts make the
    // texts a little taller than the fonts it was laid out for.
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    if (!logo.isNull()) {
        auto* logoLabel = new QLabel(panel);
        logoLabel->setPixmap(logo.scaled(52, 52, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        logoLabel->setFixedSize(52, 52);
        layout->addWidget(logoLabel, 0, Qt::AlignHCenter);
    }

    auto* title = new QLabel(QStringLiteral("Tarvik"), panel);
    title->setObjectName(QStringLiteral("TarvikStartupTitle"));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    auto* subtitle = new QLabel(QStringLiteral("Airborne LiDAR processing and forest analytics"), panel);
    subtitle->setObjectName(QStringLiteral("TarvikStartupSub"));
    layout->addWidget(subtitle, 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    auto* progress = new QProgressBar(panel);
    progress->setObjectName(QStringLiteral("TarvikStartupProgress"));
    progress->setRange(0, 100);
    progress->setValue(8);
    progress->setTextVisible(false);
    layout->addWidget(progress);

    auto* note = new QLabel(firstText, panel);
    note->setObjectName(QStringLiteral("TarvikStartupNote"));
    layout->addWidget(note, 0, Qt::AlignHCenter);

    panel->resize(kPanelWidth, kPanelHeight);
    // Stands in when there is no primary screen: its centre is (214, 97), which puts the panel at
    // (-1, -1), practically the origin. An available area of 1920 by 1040 at the origin has its
    // centre at (959, 519) and puts it at (744, 421).
    QRect area(0, 0, kPanelWidth, kPanelHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    const QPoint centre = area.center();
    panel->move(centre.x() - kPanelWidth / 2, centre.y() - kPanelHeight / 2);

    panel->show();
    panel->raise();
    // Painted now: the caller goes on with long work on this thread.
    QCoreApplication::processEvents();
    return panel;
}

void TarvikStartupPanel::setStep(QWidget* panel, const QString& text, int percent)
{
    if (panel == nullptr)
        return;
    if (auto* note = panel->findChild<QLabel*>(QStringLiteral("TarvikStartupNote")))
        note->setText(text);
    // QProgressBar ignores a value outside its range, so without the clamp 130 would leave the bar
    // where it was instead of filling it.
    if (auto* progress = panel->findChild<QProgressBar*>(QStringLiteral("TarvikStartupProgress")))
        progress->setValue(std::clamp(percent, 0, 100));
    QCoreApplication::processEvents();
}

void TarvikStartupPanel::dismiss(QWidget* panel)
{
    if (panel == nullptr)
        return;
    // Hidden first because the deletion waits for the event loop. The caller's pointer is not
    // cleared and must not be used after that.
    panel->hide();
    panel->deleteLater();
}

} // namespace tarvik
