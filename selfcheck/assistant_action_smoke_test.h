#pragma once
// The "--tarvikai-action-smoke-test" check: the parts of TarvikAI that turn
// text into program behaviour, fed with fixed texts on a freshly built main
// window and inspected directly, without any network or model. The steps run
// in a fixed order and the first whose condition fails ends the test with its
// own reason.

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

class QImage;
class QVBoxLayout;
class QWidget;

namespace tarvik {

class AssistantChat;
class AssistantWindow;
class TarvikMainWindow;

// What a step works on.
struct TarvikAIActionSmokeContext {
    TarvikMainWindow& window;
    AssistantChat& chat;
    AssistantWindow& panel;
    // The voice-message picture of the bubble step, kept for the colour steps.
    int pixels = 0;
    int darkBandPixels = 0;
    int messageColourPixels = 0;
};

struct TarvikAIActionSmokeStep {
    const char* error; // the reason the test gives when the condition fails
    std::function<bool(TarvikAIActionSmokeContext&)> run;
};

// The steps in the order they run.
const std::vector<TarvikAIActionSmokeStep>& tarvikAIActionSmokeSteps();

// Runs every step on the window; false with `error` set to the first failing
// step's reason. On a pass the editor holds its default template without
// Catalog, the status reads "Not connected" and `error` is empty. Message
// boxes the operations raise are closed so the test never waits for a click.
bool tarvikRunTarvikAIActionSmokeTest(TarvikMainWindow& window, QString& error);

// One second of a 440 Hz sine at 16000 Hz, amplitude 12000, as signed 16-bit
// samples in machine byte order.
QByteArray tarvikAIActionTestTone();

// The newest chat bubble's text: the chat's rows walked back from the last
// (the last two items are the thinking row and the stretch), skipping items
// without a widget and `thinkingRow`, to the first row that holds a label
// (with `anyWidget`, the first row at all); the text of its first label.
QString tarvikAINewestBubbleText(const QVBoxLayout& chat, const QWidget* thinkingRow, bool anyWidget = false);

// The colour counts of a voice-message picture: every pixel, those of the
// dark band colour (each channel within 10 of 32, 35, 39) and those of the
// message colour (each within 14 of 36, 90, 131).
struct VoiceNoteColourCounts {
    int pixels = 0;
    int darkBand = 0;
    int messageColour = 0;
};
VoiceNoteColourCounts tarvikCountVoiceNoteColours(const QImage& image);
// At most 5 % dark-band pixels.
bool tarvikVoiceNoteWithoutDarkBand(const VoiceNoteColourCounts& counts);
// At least half the pixels in the message colour.
bool tarvikVoiceNoteInMessageColour(const VoiceNoteColourCounts& counts);

} // namespace tarvik
