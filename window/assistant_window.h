#pragma once
// The "TarvikAI | Agentic LiDAR Assistant" window: provider and model
// settings, the chat with its thinking row, the composer and the voice reply
// controls. The assistant's own handlers (connecting, sending, speaking,
// recording, keys) arrive with the assistant area; until then each of those
// controls reports its operation through `onOperation`, and the window keeps
// only what it owns itself: its settings keys, the start state and "Clear".

#include <QDialog>
#include <QElapsedTimer>

#include <functional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMovie;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace tarvik {

// Puts `content` (a message label or a voice-note frame) with the time label
// under it into a new chat row above the last two items of `layout`: the
// user's messages pushed to the right, TarvikAI's to the left.
void tarvikAIInsertChatRow(QVBoxLayout* layout, QWidget* content, bool user);
// Scrolls the chat to its end once the new row has been laid out.
void tarvikAIScrollChatToEnd(QScrollArea* chat);

// The settings the window starts from ("tarvikAI/...").
struct AssistantStartSettings {
    bool speakReplies = false;
    int volume = 100;
    bool rememberKey = false;
    QString provider;
    QString voiceReplyEngine;
    QString voiceInputEngine;
};
AssistantStartSettings tarvikReadAssistantSettings();

class AssistantWindow : public QDialog {
public:
    // `onOperation` receives the assistant operation a control asks for
    // ("connectTarvikAIProvider", "sendTarvikAIMessage", ...) and the
    // control's text; `whisperFound` tells whether the local Whisper program
    // is installed (the "Voice input" fallback).
    AssistantWindow(QWidget* parent, const AssistantStartSettings& settings, bool whisperFound,
                    std::function<void(const QString& operation, const QString& text)> onOperation);

    QGroupBox* providerGroup = nullptr;
    QComboBox* providerCombo = nullptr;
    QComboBox* modelCombo = nullptr;
    QLineEdit* apiKeyEdit = nullptr;
    QCheckBox* rememberKeyCheck = nullptr;   // "TarvikAIRememberKey"
    QLabel* endpointLabel = nullptr;
    QLineEdit* endpointEdit = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* modelsButton = nullptr;
    QPushButton* localModelsButton = nullptr;
    QPushButton* voiceToolsButton = nullptr;
    QComboBox* voiceReplyCombo = nullptr;    // "TarvikAIVoiceMode"
    QComboBox* voiceInputCombo = nullptr;    // "TarvikAIVoiceInput"
    QLabel* statusLabel = nullptr;           // "TarvikAIConnectionStatus"
    QScrollArea* chatScroll = nullptr;
    QVBoxLayout* chatLayout = nullptr;
    QWidget* thinkingRow = nullptr;
    QLabel* thinkingIcon = nullptr;          // "TarvikAIThinkingIcon"
    QMovie* thinkingMovie = nullptr;         // "tarvik_ai_thinking.gif", runs while thinking
    QLabel* thinkingText = nullptr;
    QToolButton* stopButton = nullptr;       // "TarvikAIStop"
    QTimer* thinkingTimer = nullptr;
    QWidget* composer = nullptr;             // "TarvikAIComposer"
    QPlainTextEdit* messageEdit = nullptr;
    QToolButton* micButton = nullptr;        // "TarvikAIMic"
    QWidget* voiceBar = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* exportButton = nullptr;     // "TarvikAIExportChat"
    QToolButton* speakButton = nullptr;      // "TarvikAISpeak"
    QSlider* volumeSlider = nullptr;         // "TarvikAIVolume"
    QCheckBox* conversationCheck = nullptr;  // "TarvikAIVoiceConversation"
    QPushButton* sendButton = nullptr;

    // True while an answer streams; "Clear" and "Stop" read it.
    bool answerRunning = false;
    // What the assistant is doing now, and when the answer started; the
    // thinking timer shows both every second.
    QString activityText;
    QElapsedTimer answerClock;
    // Set by a saved input-engine choice or a change of "Voice input".
    bool userChoseInputEngine = false;

    // The live reply: 0 or more while a streamed answer is shown in one
    // bubble, -1 otherwise; the message label of that bubble (null until it
    // exists).
    int streamBubbleIndex = -1;
    QLabel* streamBubble = nullptr;

    // Shows one message as a bubble row above the thinking row and the
    // stretch: role "user" on the right, any other role as TarvikAI on the
    // left, its text converted from light Markdown. While a reply streams,
    // an assistant message rewrites the live bubble instead.
    void appendBubble(const QString& role, const QString& text);
    // Removes the row that holds the message label `bubble`.
    void removeBubbleRow(QLabel* bubble);
    void setConnectionStatus(const QString& text);
    // The message labels in the chat, oldest first.
    QList<QLabel*> bubbles() const;

private:
    void clearChat();
    std::function<void(const QString&, const QString&)> onOperation_;
};

} // namespace tarvik
