/*
 * Draws the recording display: a microphone icon with level bars, a scrolling wave of recent
 * levels, and the strip that holds both with a time label and two buttons. The strip builder only
 * creates and arranges the widgets; the caller feeds levels to the wave, updates the time and
 * connects the buttons through the returned pointers.
 */
#include "assistant/voice_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>

namespace tarvik {

QIcon tarvikMicLevelIcon(double level)
{
    const double l = std::clamp(level, 0.0, 1.0);
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor red(236, 92, 92, 255);
    const QColor white(255, 255, 255, 255);
    painter.setPen(QPen(red, 3, Qt::SolidLine, Qt::RoundCap));
    for (int c = 0; c < 2; ++c) {
        // Half the bar length, for drawing both ways from the middle at y 32. At level 1 the inner
        // bars are 25 long and the outer ones 16; at level 0 all are 5, so they never vanish.
        const double half = ((1.0 - 0.45 * c) * 20.0 * l + 5.0) / 2.0;
        for (const double x : {10.0 - 7.0 * c, 54.0 + 7.0 * c})
            painter.drawLine(QPointF(x, 32.0 - half), QPointF(x, 32.0 + half));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(red);
    painter.drawEllipse(QRectF(16, 10, 32, 32));
    painter.setBrush(white);
    painter.drawRoundedRect(QRectF(29, 16, 6, 12), 3, 3);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(white, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree: this starts at the left and sweeps 180
    // degrees through the bottom, forming the cup under the capsule.
    painter.drawArc(QRectF(26, 20, 12, 11), 180 * 16, 180 * 16);
    painter.drawLine(QPointF(32, 31), QPointF(32, 35));
    painter.drawLine(QPointF(28, 35), QPointF(36, 35));
    // Painting must end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

TarvikVoiceWave::TarvikVoiceWave(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TarvikVoiceWave"));
}

TarvikVoiceWave::~TarvikVoiceWave() = default;

void TarvikVoiceWave::addLevel(double level)
{
    levels.append(std::clamp(level, 0.0, 1.0));
    // The limit matches the 48 slots that paintEvent draws; the oldest level goes first.
    while (levels.size() > 48)
        levels.removeFirst();
    update();
}

void TarvikVoiceWave::clearLevels()
{
    levels.clear();
    update();
}

void TarvikVoiceWave::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double w = width();
    const double h = height();
    const double slot = w / 48.0;
    const double a = std::max(2.0, 0.45 * slot);
    const double inset = (slot - a) / 2.0;
    const qsizetype n = levels.size();
    for (int i = 0; i < 48; ++i) {
        // Aligns the levels to the right, newest last. With 10 levels, slots 0 to 37 get a
        // negative index and show a faint 3-pixel placeholder, and slot 38 shows level 0 of the
        // list.
        const qsizetype k = n - 48 + i;
        double barHeight = 3.0;
        int alpha = 80;
        if (k >= 0) {
            // Silence still gives a 4-pixel bar, and a full level leaves 2 pixels free above and
            // below.
            barHeight = (h - 8.0) * levels.at(k) + 4.0;
            alpha = 235;
        }
        painter.setBrush(QColor(236, 92, 92, alpha));
        painter.drawRoundedRect(QRectF(i * slot + inset, (h - barHeight) / 2.0, a, barHeight), a / 2.0, a / 2.0);
    }
}

// The strip belongs to `parent` and owns all the other widgets, so the returned pointers are valid
// only while it lives.
TarvikVoiceBarParts tarvikVoiceBar(QWidget* parent)
{
    TarvikVoiceBarParts parts;
    parts.strip = new QWidget(parent);
    parts.strip->setObjectName(QStringLiteral("TarvikVoiceBar"));
    auto* layout = new QHBoxLayout(parts.strip);
    layout->setContentsMargins(4, 2, 0, 2);
    layout->setSpacing(10);
    auto* icon = new QLabel(parts.strip);
    icon->setFixedSize(22, 22);
    icon->setPixmap(tarvikMicLevelIcon(0.5).pixmap(22, 22));
    parts.time = new QLabel(QStringLiteral("0:00"), parts.strip);
    parts.time->setStyleSheet(QStringLiteral("color:#ffdcdc;font-size:15px;font-weight:600;background:transparent;"));
    parts.time->setMinimumWidth(44);
    parts.wave = new TarvikVoiceWave(parts.strip);
    parts.wave->setMinimumHeight(24);
    parts.wave->setMinimumWidth(120);
    parts.wave->setStyleSheet(QStringLiteral("background:transparent;"));
    parts.cancel = new QPushButton(QStringLiteral("Cancel"), parts.strip);
    parts.cancel->setToolTip(QStringLiteral("Discard this recording and go back without sending anything"));
    parts.send = new QPushButton(QStringLiteral("Send"), parts.strip);
    parts.send->setToolTip(QStringLiteral("Finish the recording and send it to TarvikAI"));
    layout->addWidget(icon);
    layout->addWidget(parts.time);
    // Only the wave has a stretch factor, so it takes the spare width.
    layout->addWidget(parts.wave, 1);
    layout->addWidget(parts.cancel);
    layout->addWidget(parts.send);
    return parts;
}

} // namespace tarvik
