#pragma once
// The recording strip that takes the place of the chat text box while the
// microphone records: a microphone icon, the recorded time, a live level
// wave, Cancel and Send.

#include <QIcon>
#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tarvik {

// The microphone drawn with level bars beside it (64 × 64).
QIcon tarvikMicLevelIcon(double level);

// The live wave: the newest of at most 48 levels on the right.
class TarvikVoiceWave : public QWidget {
public:
    explicit TarvikVoiceWave(QWidget* parent);
    ~TarvikVoiceWave() override;
    // Appends a level (clamped to [0, 1]), keeping the newest 48.
    void addLevel(double level);
    void clearLevels();
    QList<double> levels;

protected:
    void paintEvent(QPaintEvent* event) override;
};

struct TarvikVoiceBarParts {
    QWidget* strip = nullptr;
    QLabel* time = nullptr;
    TarvikVoiceWave* wave = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* send = nullptr;
};
TarvikVoiceBarParts tarvikVoiceBar(QWidget* parent);

} // namespace tarvik
