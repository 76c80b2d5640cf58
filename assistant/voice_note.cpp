/*
 * Builds one voice-note row of the chat: a play button, a bar waveform, the duration, the kind of
 * note and, where there is one, the transcript. The waveform's levels are computed once from the
 * PCM when the clip is made; painting then reads only those levels and playPosition. A click on
 * play passes a record of the samples, the button and the clip to one process-wide handler, which
 * is left to do the playing and to move the position in the clip.
 */
#include "assistant/voice_note.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "window/assistant_text.h"
#include "window/assistant_window.h"
#include "window/named_icons.h"

namespace tarvik {

// Cuts the samples into bars by integer division, which spreads the remainder: 100 samples over 70
// bars gives bar 0 sample 0, and bar 2 samples 2 and 3. With fewer samples than bars some
// stretches are empty and stay 0. A bars value of 0 or less returns an empty list without
// dividing, and an odd last byte is ignored.
std::vector<double> tarvikVoiceClipLevels(const QByteArray& pcm, int bars)
{
    std::vector<double> levels(static_cast<std::size_t>(std::max(bars, 0)), 0.0);
    const std::int64_t n = pcm.size() / 2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.constData());
    double top = 0.0;
    for (int i = 0; i < bars; ++i) {
        const std::int64_t begin = n * i / bars;
        const std::int64_t end = n * (i + 1) / bars;
        double peak = 0.0;
        double sumSquares = 0.0;
        for (std::int64_t s = begin; s < end; ++s) {
            // Built from unsigned bytes, low byte first, so the result does not depend on the
            // machine's byte order; 0xFF 0xFF becomes -1.
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * s]) |
                                                         static_cast<std::uint16_t>(bytes[2 * s + 1] << 8));
            const double a = std::abs(static_cast<double>(value));
            peak = std::max(peak, a);
            sumSquares += a * a;
        }
        const double rms = end > begin ? std::sqrt(sumSquares / static_cast<double>(end - begin)) : 0.0;
        levels[static_cast<std::size_t>(i)] = 0.35 * peak / 32768.0 + 0.65 * rms / 32768.0;
        top = std::max(top, levels[static_cast<std::size_t>(i)]);
    }
    // Levels are relative to the loudest bar: 0.1 and 0.4 become 0.25 and 1. When the loudest is
    // at most 0.02 they are all zeroed, or faint noise would be drawn as a full-height wave.
    for (double& level : levels)
        level = top > 0.02 ? std::clamp(level / top, 0.0, 1.0) : 0.0;
    return levels;
}

QString tarvikAIVoiceDurationText(qint64 byteCount, int sampleRate)
{
    const double seconds = sampleRate >= 1 ? static_cast<double>(byteCount) / (2.0 * sampleRate) : 0.0;
    // Rounding comes before the split into minutes, so 59.6 s reads 1:00 and not 0:60.
    const auto s = static_cast<qint64>(seconds + 0.5);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The 70 levels match the default barCount and are not recomputed when pcm changes later. A rate
// of 0 or less falls back to 16,000 Hz.
TarvikVoiceClip::TarvikVoiceClip(const QByteArray& pcm_, int sampleRate_, QWidget* parent)
    : QWidget(parent), pcm(pcm_), sampleRate(sampleRate_ > 0 ? sampleRate_ : 16000),
      levels(tarvikVoiceClipLevels(pcm_, 70))
{
    setObjectName(QStringLiteral("TarvikVoiceClip"));
    setStyleSheet(QStringLiteral("background:transparent;"));
    setMinimumHeight(34);
    setFixedWidth(210);
}

TarvikVoiceClip::~TarvikVoiceClip() = default;

void TarvikVoiceClip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double w = width();
    const double h = height();
    const double slot = w / barCount;
    const double barWidth = std::max(slot * 0.55, 1.5);
    const double inset = (slot - barWidth) / 2.0;
    const double radius = barWidth / 2.0;
    for (int i = 0; i < barCount; ++i) {
        // A bar counts as played once its centre is passed: at 210 pixels each slot is 3 wide, so
        // at position 0.5 bar 34 (centre 103.5) is bright and bar 35 (106.5) is not.
        const bool played = playPosition > 0.0 && (i + 0.5) * slot <= w * playPosition;
        painter.setBrush(QColor(255, 255, 255, played ? 245 : 105));
        const double level = i < static_cast<int>(levels.size()) ? levels[static_cast<std::size_t>(i)] : 0.0;
        // At least 2.5 pixels high, so silence still shows as a row of dots.
        const double barHeight = std::max((h - 4.0) * level, 2.5);
        painter.drawRoundedRect(QRectF(i * slot + inset, (h - barHeight) / 2.0, barWidth, barHeight), radius, radius);
    }
    // No line at either end: 0 means not playing, and at 1 all bars are already bright.
    if (playPosition > 0.0 && playPosition < 1.0) {
        QPen pen(QColor(255, 255, 255, 205), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        painter.setPen(pen);
        const double x = w * playPosition;
        painter.drawLine(QPointF(x, h - 2.0), QPointF(x, 2.0));
    }
}

std::function<void(const VoiceNotePlayback&)>& tarvikVoiceNotePlaybackHandler()
{
    static std::function<void(const VoiceNotePlayback&)> handler;
    return handler;
}

QLabel* tarvikAIVoiceNote(QVBoxLayout* layout, QScrollArea* chatView, const QByteArray& pcm, int sampleRate,
                          bool isReply, const QString& transcript)
{
    if (!layout || pcm.isEmpty())
        return nullptr;
    const double duration = sampleRate >= 1 ? static_cast<double>(pcm.size()) / (2.0 * sampleRate) : 0.0;

    auto* frame = new QFrame(layout->parentWidget());
    frame->setObjectName(QStringLiteral("TarvikAIVoiceNote"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#TarvikAIVoiceNote{background:%1;border:1px solid %2;border-radius:16px;}")
            .arg(isReply ? QStringLiteral("#2c333c") : QStringLiteral("#245a83"),
                 isReply ? QStringLiteral("#444e59") : QStringLiteral("#347bad")) +
        QStringLiteral("QFrame#TarvikAIVoiceNote QToolButton{background:transparent;border:none;padding:0;}") +
        QStringLiteral("QFrame#TarvikAIVoiceNote QLabel{background:transparent;color:#eef3f8;}"));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(12, 10, 12, 10);
    frameLayout->setSpacing(6);
    auto* controls = new QHBoxLayout();
    controls->setSpacing(10);
    auto* play = new QToolButton(frame);
    play->setIcon(tarvikIcon(QStringLiteral("play")));
    play->setIconSize(QSize(26, 26));
    play->setCursor(Qt::PointingHandCursor);
    play->setToolTip(isReply ? QStringLiteral("Play this reply") : QStringLiteral("Play this voice message"));
    auto* clip = new TarvikVoiceClip(pcm, sampleRate, frame);
    auto* durationLabel = new QLabel(tarvikAIVoiceDurationText(pcm.size(), sampleRate), frame);
    durationLabel->setStyleSheet(QStringLiteral("color:#dbe9f4;font-size:12px;"));
    auto* kind = new QLabel(isReply ? QStringLiteral("Voice reply") : QStringLiteral("Voice message"), frame);
    kind->setStyleSheet(QStringLiteral("color:#a9c4d8;font-size:11px;"));
    controls->addWidget(play);
    controls->addWidget(clip);
    controls->addWidget(durationLabel);
    controls->addStretch(1);
    controls->addWidget(kind);
    frameLayout->addLayout(controls);

    // Stays null for a reply without transcript, although its row is still added.
    QLabel* result = nullptr;
    const auto textLabel = [frame](const QString& text, const QString& style) {
        auto* label = new QLabel(text, frame);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setStyleSheet(style);
        return label;
    };
    if (!transcript.isEmpty())
        result = textLabel(tarvikAIVoiceTranscriptHtml(transcript), QStringLiteral("color:#e8eff6;font-size:13px;"));
    else if (!isReply)
        result = textLabel(QStringLiteral("Transcribing..."), QStringLiteral("color:#dbe9f4;font-size:12px;"));
    if (result)
        frameLayout->addWidget(result);

    // The record is captured by value and shares the samples rather than copying them. The handler
    // is looked up at each click, so one set after the bubble was made still works, and without
    // one the click does nothing. The button is the context, so the connection ends with it.
    const VoiceNotePlayback record{pcm, sampleRate, duration, play, clip};
    QObject::connect(play, &QToolButton::clicked, play, [record] {
        if (const auto& handler = tarvikVoiceNotePlaybackHandler())
            handler(record);
    });

    tarvikAIInsertChatRow(layout, frame, !isReply);
    tarvikAIScrollChatToEnd(chatView);
    return result;
}

} // namespace tarvik
