/*
 * Builds the assistant's dialog and keeps its chat, provider and voice controls in step with the
 * stored settings. Work such as connecting, sending and recording is not done here: a control
 * passes an operation name and a display text to one callback. The constructor creates the
 * widgets, applies the start settings and connects most change signals only afterwards, so that
 * restoring a value is not taken for a user action. Chat messages are rows in one vertical layout
 * whose last two items, the thinking row and a stretch, are fixed; adding and clearing rows both
 * count on that.
 */
#include "window/assistant_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/resource_lookup.h"
#include "window/assistant_provider_table.h"
#include "window/assistant_text.h"
#include "window/dock_rules.h"
#include "window/named_icons.h"

namespace tarvik {

namespace {

// One place for the two names that select the settings store. Changing either makes earlier saved
// choices unreachable.
QSettings appSettings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

const char* const kGreeting =
    "Hello. I am TarvikAI. Tell me what product you need. I can run standalone tools or build and run a connected "
    "TarvikFlow, with or without Catalog.";

// Return in the key field finishes the edit, which already starts the
// connection check; the key is kept from travelling on to the dialog, whose
// default button ("Connect") would start a second, identical check.
class KeyFieldReturnFilter : public QObject {
public:
    using QObject::QObject;
    // Anything but a press of Return or Enter returns false and reaches the field in the usual
    // way.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        // Return is the main key and Enter the one on the number pad; both end the edit.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter)
            return false;
        watched->event(event); // the field itself still sees the key
        // The field ignores Return; an ignored key goes on to the parents.
        event->accept();
        // True keeps Qt from delivering the key to the field a second time. It takes both this and
        // the accepted event to stop the key from going on to the parents.
        return true;
    }
};

void setNamedIcon(QToolButton* button, const QString& name)
{
    button->setIcon(tarvikIcon(name));
    // Kept so checks can tell which icon shows.
    button->setProperty("tarvikIconName", name);
}

} // namespace

// The layout must belong to a widget and already hold its two closing items, since the row is
// inserted at count - 2: with two items that is index 0, with three it is index 1. The row becomes
// the owner of the content through the column, so deleting the row deletes the message and its
// time as well.
void tarvikAIInsertChatRow(QVBoxLayout* layout, QWidget* content, bool user)
{
    auto* row = new QWidget(layout->parentWidget());
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    auto* column = new QWidget(row);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(2);
    // The content is the column's first child, as it is first on screen, so
    // a walk over the row's labels meets the message before its time.
    content->setParent(column);
    auto* time = new QLabel(tarvikAIBubbleTime(), column);
    time->setStyleSheet(QStringLiteral("color:#8d99a6;font-size:11px;background:transparent;"));
    time->setAlignment(user ? Qt::AlignRight : Qt::AlignLeft);
    columnLayout->addWidget(content);
    columnLayout->addWidget(time);
    // The empty stretch pushes user messages to the right and the others to the left. With weights
    // 5 and 1, a row 600 pixels wide gives the column about 500.
    if (user) {
        rowLayout->addStretch(1);
        rowLayout->addWidget(column, 5);
    } else {
        rowLayout->addWidget(column, 5);
        rowLayout->addStretch(1);
    }
    // Rows go above the thinking row and the final stretch.
    layout->insertWidget(layout->count() - 2, row);
}

// The jump waits for the next pass of the event loop, because the scroll bar's maximum does not
// yet include text that was set just now. With the scroll area as the timer's context, the call is
// dropped if the area is destroyed first.
void tarvikAIScrollChatToEnd(QScrollArea* chat)
{
    if (chat)
        QTimer::singleShot(0, chat, [chat] { chat->verticalScrollBar()->setValue(chat->verticalScrollBar()->maximum()); });
}

// Missing entries give voice replies off, volume 100 and empty names. The constructor takes an
// empty name as no stored choice. The volume is returned as stored and goes through
// tarvikAssistantVolume before a widget shows it.
AssistantStartSettings tarvikReadAssistantSettings()
{
    QSettings settings = appSettings();
    AssistantStartSettings s;
    s.speakReplies = settings.value(QStringLiteral("tarvikAI/speakReplies"), false).toBool();
    s.volume = settings.value(QStringLiteral("tarvikAI/volume"), 100).toInt();
    s.rememberKey = settings.value(QStringLiteral("tarvikAI/rememberKey"), false).toBool();
    s.provider = settings.value(QStringLiteral("tarvikAI/provider")).toString();
    s.voiceReplyEngine = settings.value(QStringLiteral("tarvikAI/voiceReplyEngine")).toString();
    s.voiceInputEngine = settings.value(QStringLiteral("tarvikAI/voiceInputEngine")).toString();
    return s;
}

// The callback may be empty, so each use tests it first. whisperFound matters only when no usable
// voice input engine is stored; it then decides which engine is selected.
AssistantWindow::AssistantWindow(QWidget* parent, const AssistantStartSettings& settings, bool whisperFound,
                                 std::function<void(const QString&, const QString&)> onOperation)
    : QDialog(parent), onOperation_(std::move(onOperation))
{
    setWindowTitle(QStringLiteral("TarvikAI | Agentic LiDAR Assistant"));
    setObjectName(QStringLiteral("TarvikAIWindow"));
    setModal(false);
    // Without this, an open assistant window would keep the application running after its other
    // windows are closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Builds a slot that holds its own copies of the name and text. The slot takes no arguments,
    // so the value a signal carries, such as the slider position, is not passed to the callback.
    const auto operation = [this](const QString& name, const QString& text) {
        return [this, name, text] {
            if (onOperation_)
                onOperation_(name, text);
        };
    };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* root = new QWidget(this);
    outer->addWidget(root);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(10, 10, 10, 10);

    layout->addWidget(new QLabel(QStringLiteral("<h2 style='margin:0'>TarvikAI</h2><span style='color:#777'>Agentic "
                                                "LiDAR processing assistant</span>"),
                                 root));

    // 1. Provider group and connection row.
    providerGroup = new QGroupBox(QStringLiteral("AI Provider"), root);
    providerGroup->setCheckable(true);
    providerGroup->setChecked(true);
    providerGroup->setToolTip(QStringLiteral("Uncheck to collapse provider settings and give the chat more room"));
    auto* form = new QFormLayout(providerGroup);
    providerCombo = new QComboBox(providerGroup);
    // The visible label is for the user only; the id stored as item data is what gets saved and
    // compared. Row order in the table becomes the combo index.
    for (const AssistantProvider& provider : tarvikAIProviders())
        providerCombo->addItem(QString::fromLatin1(provider.label), QString::fromLatin1(provider.id));
    providerCombo->setToolTip(QStringLiteral(
        "Local models run on this PC: no API key, no internet connection, nothing leaves the machine. They are served "
        "by a local model server (Ollama); other local servers such as LM Studio, Jan, llama.cpp or vLLM speak the "
        "OpenAI-compatible API and belong under Custom."));
    form->addRow(QStringLiteral("Provider"), providerCombo);
    modelCombo = new QComboBox(providerGroup);
    modelCombo->setEditable(true);
    modelCombo->lineEdit()->setPlaceholderText(QStringLiteral("Select or enter a model"));
    form->addRow(QStringLiteral("Model"), modelCombo);
    apiKeyEdit = new QLineEdit(providerGroup);
    apiKeyEdit->setEchoMode(QLineEdit::Password);
    apiKeyEdit->setPlaceholderText(QStringLiteral("Not required for local models"));
    form->addRow(QStringLiteral("API key"), apiKeyEdit);
    // Keys are remembered only in the desktop's keyring, never in a settings
    // file; until that store is connected the option stays off.
    rememberKeyCheck = new QCheckBox(QStringLiteral("Remember the key on this computer (system keyring)"), providerGroup);
    rememberKeyCheck->setObjectName(QStringLiteral("TarvikAIRememberKey"));
    form->addRow(QString(), rememberKeyCheck);
    // The label is a widget of its own, not just a row title, so that it can be hidden together
    // with the field.
    endpointLabel = new QLabel(QStringLiteral("Endpoint"), providerGroup);
    endpointEdit = new QLineEdit(providerGroup);
    endpointEdit->setPlaceholderText(QStringLiteral("Custom chat-completions endpoint"));
    form->addRow(endpointLabel, endpointEdit);
    endpointLabel->hide();
    endpointEdit->hide();
    auto* connection = new QWidget(providerGroup);
    auto* connectionRow = new QHBoxLayout(connection);
    connectionRow->setContentsMargins(0, 0, 0, 0);
    connectButton = new QPushButton(QStringLiteral("Connect"), connection);
    connectButton->setToolTip(QStringLiteral("Check the API key or endpoint and connect to the model selected above"));
    modelsButton = new QPushButton(QStringLiteral("Models"), connection);
    modelsButton->setToolTip(QStringLiteral("Ask the selected provider which models it offers, replace the Model list "
                                            "with them, and open the list to choose one"));
    localModelsButton = new QPushButton(QStringLiteral("Local models..."), connection);
    localModelsButton->setToolTip(QStringLiteral(
        "Download one of the recommended small models into Ollama, to run TarvikAI locally and offline"));
    voiceToolsButton = new QPushButton(tarvikIcon(QStringLiteral("speak")), QStringLiteral("Local voice tools..."),
                                       connection);
    voiceToolsButton->setToolTip(QStringLiteral("Install Whisper, to transcribe your recordings on this PC, and "
                                                "Piper, to read replies aloud in a local voice"));
    for (QPushButton* button : {connectButton, modelsButton, localModelsButton, voiceToolsButton})
        connectionRow->addWidget(button);
    form->addRow(QStringLiteral("Connection"), connection);
    voiceReplyCombo = new QComboBox(providerGroup);
    voiceReplyCombo->setObjectName(QStringLiteral("TarvikAIVoiceMode"));
    // These two entries get their item data further down, where the Piper entry is placed between
    // them.
    voiceReplyCombo->addItem(QStringLiteral("Provider AI voice"));
    voiceReplyCombo->addItem(QStringLiteral("On-device Windows voice"));
    form->addRow(QStringLiteral("Voice replies"), voiceReplyCombo);
    layout->addWidget(providerGroup);
    // Unchecking a group box only disables its contents, so the height is capped at 30 to collapse
    // it. The large number is Qt's default maximum and lifts the cap again.
    connect(providerGroup, &QGroupBox::toggled, providerGroup,
            [this](bool on) { providerGroup->setMaximumHeight(on ? 16777215 : 30); });

    // 3. Connection status.
    statusLabel = new QLabel(root);
    statusLabel->setObjectName(QStringLiteral("TarvikAIConnectionStatus"));
    layout->addWidget(statusLabel);

    // 4. Chat area with the thinking row.
    chatScroll = new QScrollArea(root);
    chatScroll->setWidgetResizable(true);
    chatScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chatScroll->setStyleSheet(
        QStringLiteral("QScrollArea{background:#15191e;border:1px solid #3a4149;border-radius:10px;}"));
    auto* chat = new QWidget(chatScroll);
    chat->setStyleSheet(QStringLiteral("background:#15191e;"));
    chatLayout = new QVBoxLayout(chat);
    chatLayout->setContentsMargins(12, 12, 12, 12);
    chatLayout->setSpacing(14);
    thinkingRow = new QWidget(chat);
    auto* thinking = new QHBoxLayout(thinkingRow);
    thinking->setContentsMargins(0, 0, 0, 0);
    thinkingIcon = new QLabel(thinkingRow);
    thinkingIcon->setObjectName(QStringLiteral("TarvikAIThinkingIcon"));
    thinkingIcon->setAccessibleName(QStringLiteral("TarvikAI is thinking"));
    thinkingIcon->setFixedSize(48, 48);
    thinkingIcon->setAlignment(Qt::AlignCenter);
    thinkingMovie = new QMovie(tarvikResourcePath(QStringLiteral("tarvik_ai_thinking.gif")), QByteArray(), thinkingIcon);
    thinkingMovie->setCacheMode(QMovie::CacheAll);
    thinkingMovie->setScaledSize(QSize(48, 36));
    thinkingIcon->setMovie(thinkingMovie);
    thinkingIcon->hide();
    thinkingText = new QLabel(thinkingRow);
    stopButton = new QToolButton(thinkingRow);
    stopButton->setObjectName(QStringLiteral("TarvikAIStop"));
    stopButton->setIcon(tarvikIcon(QStringLiteral("stop")));
    stopButton->setIconSize(QSize(18, 18));
    stopButton->setCursor(Qt::PointingHandCursor);
    stopButton->setToolTip(QStringLiteral("Stop this answer. Anything already written stays in the chat."));
    thinking->addWidget(thinkingIcon);
    thinking->addWidget(thinkingText);
    thinking->addStretch(1);
    thinking->addWidget(stopButton);
    thinkingRow->hide();
    // These two have to stay the last items of the layout. New rows go in at count - 2 and
    // clearChat stops at two items, so another fixed item here would mean changing both.
    chatLayout->addWidget(thinkingRow);
    chatLayout->addStretch(1);
    // The chat widget already has its layout at this point, which a scroll area needs in order to
    // size and show it. The scroll area owns the widget from here on.
    chatScroll->setWidget(chat);
    layout->addWidget(chatScroll, 1);
    thinkingTimer = new QTimer(this);
    thinkingTimer->setInterval(1000);
    connect(thinkingTimer, &QTimer::timeout, this, [this] {
        // A clock that was never started has no meaningful elapsed time, so 0 is shown. The
        // division drops the fraction: 2700 ms reads as "2 s".
        const qint64 seconds = answerClock.isValid() ? answerClock.elapsed() / 1000 : 0;
        thinkingText->setText(QStringLiteral("%1 \u00b7 %2 s").arg(activityText).arg(seconds));
    });
    // Wrapped text can get its final height after the delayed scroll has run. Following each
    // change of the range keeps the newest row in view in that case too.
    connect(chatScroll->verticalScrollBar(), &QScrollBar::rangeChanged, chatScroll,
            [this](int, int max) { chatScroll->verticalScrollBar()->setValue(max); });

    // 5. Composer.
    composer = new QFrame(root);
    composer->setObjectName(QStringLiteral("TarvikAIComposer"));
    // The rules name the object because QPlainTextEdit is itself a QFrame: a rule for every QFrame
    // would draw a second box around the message field. The name here must match the object name
    // set above.
    composer->setStyleSheet(QStringLiteral(
        "QFrame#TarvikAIComposer{background:#1b2026;border:1px solid #3a4149;border-radius:10px;}"
        "QFrame#TarvikAIComposer QPlainTextEdit{background:transparent;border:none;}"));
    auto* composerRow = new QHBoxLayout(composer);
    composerRow->setContentsMargins(8, 4, 6, 4);
    composerRow->setSpacing(6);
    messageEdit = new QPlainTextEdit(composer);
    messageEdit->setPlaceholderText(QStringLiteral("Ask TarvikAI... (Ctrl+Enter to send, Enter for a new line)"));
    messageEdit->setMaximumHeight(90);
    micButton = new QToolButton(composer);
    micButton->setObjectName(QStringLiteral("TarvikAIMic"));
    micButton->setIcon(tarvikIcon(QStringLiteral("mic")));
    micButton->setIconSize(QSize(28, 28));
    micButton->setCursor(Qt::PointingHandCursor);
    micButton->setStyleSheet(QStringLiteral("QToolButton{background:transparent;border:none;padding:0;}"));
    // Has the same stretch as the message field, so either of them fills the row when the other is
    // hidden.
    voiceBar = new QWidget(composer);
    voiceBar->hide();
    composerRow->addWidget(messageEdit, 1);
    composerRow->addWidget(micButton, 0, Qt::AlignBottom);
    composerRow->addWidget(voiceBar, 1);
    layout->addWidget(composer);

    // 6. Bottom row.
    auto* bottom = new QHBoxLayout();
    clearButton = new QPushButton(QStringLiteral("Clear"), root);
    exportButton = new QPushButton(QStringLiteral("Export chat..."), root);
    exportButton->setObjectName(QStringLiteral("TarvikAIExportChat"));
    speakButton = new QToolButton(root);
    speakButton->setObjectName(QStringLiteral("TarvikAISpeak"));
    volumeSlider = new QSlider(Qt::Horizontal, root);
    volumeSlider->setObjectName(QStringLiteral("TarvikAIVolume"));
    volumeSlider->setRange(0, 100);
    volumeSlider->setFixedWidth(88);
    volumeSlider->setToolTip(QStringLiteral("Volume of TarvikAI's spoken replies and of your voice messages. At zero "
                                            "the speaker is crossed out and TarvikAI stays silent."));
    volumeSlider->hide();
    // Named apart from the "Voice replies" choice so a lookup by name finds
    // one widget.
    conversationCheck = new QCheckBox(QStringLiteral("Voice conversation"), root);
    conversationCheck->setObjectName(QStringLiteral("TarvikAIVoiceConversation"));
    conversationCheck->setToolTip(QStringLiteral(
        "Talk to TarvikAI by voice only: its replies are spoken, your recording is sent when you stop talking (after "
        "1.5 s of silence),\nand the microphone opens again when TarvikAI has finished speaking. The chat keeps the "
        "text of both."));
    sendButton = new QPushButton(QStringLiteral("Send"), root);
    bottom->addWidget(clearButton);
    bottom->addWidget(exportButton);
    bottom->addWidget(speakButton);
    bottom->addWidget(volumeSlider);
    bottom->addWidget(conversationCheck);
    bottom->addStretch(1);
    bottom->addWidget(sendButton);
    layout->addLayout(bottom);

    // Voice reply state from the settings.
    const int volume = tarvikAssistantVolume(settings.volume);
    // The icon depends on both values and the tooltip only on whether replies are spoken, so a
    // change of volume alone can call for a new icon.
    setNamedIcon(speakButton, tarvikSpeakerIconName(settings.speakReplies, volume));
    speakButton->setToolTip(tarvikSpeakerToolTip(settings.speakReplies));
    // Set before the signal is connected; otherwise restoring the volume would call the callback
    // while the window is still being built.
    volumeSlider->setValue(volume);
    connect(speakButton, &QToolButton::clicked, this, operation(QStringLiteral("setSpeakReplies"), QStringLiteral("Voice replies")));
    connect(volumeSlider, &QSlider::valueChanged, this, operation(QStringLiteral("setReplyVolume"), QStringLiteral("Volume")));
    connect(conversationCheck, &QCheckBox::toggled, this,
            operation(QStringLiteral("setVoiceConversation"), QStringLiteral("Voice conversation")));
    connect(micButton, &QToolButton::clicked, this, operation(QStringLiteral("startVoiceRecording"), QStringLiteral("Voice input")));
    // Does not use the shared helper, because a click must count only while an answer is running.
    connect(stopButton, &QToolButton::clicked, this, [this] {
        if (answerRunning && onOperation_)
            onOperation_(QStringLiteral("stopTarvikAIAnswer"), QStringLiteral("Stop"));
    });

    resize(600, 760);
    setMinimumSize(450, 420);
    hide();
    setConnectionStatus(QStringLiteral("Not connected"));

    // The button's text is copied at this moment, so a label changed later does not reach the
    // callback through these connections.
    connect(connectButton, &QPushButton::clicked, this, operation(QStringLiteral("connectTarvikAIProvider"), connectButton->text()));
    connect(modelsButton, &QPushButton::clicked, this, operation(QStringLiteral("listTarvikAIModels"), modelsButton->text()));
    connect(localModelsButton, &QPushButton::clicked, this,
            operation(QStringLiteral("showLocalModelsDialog"), localModelsButton->text()));
    connect(voiceToolsButton, &QPushButton::clicked, this,
            operation(QStringLiteral("showLocalVoiceToolsDialog"), voiceToolsButton->text()));
    apiKeyEdit->setEnabled(false);
    endpointEdit->setEnabled(false);
    // Shows the stored wish, although the box is disabled and cannot be changed by a click.
    rememberKeyCheck->setChecked(settings.rememberKey);
    rememberKeyCheck->setEnabled(false);
    rememberKeyCheck->setToolTip(QStringLiteral(
        "No system keyring is connected, so keys are not remembered. A key is never written to the project, a log, a "
        "report or a settings file."));
    // A typed key is used for this session only until a keyring store exists.
    apiKeyEdit->installEventFilter(new KeyFieldReturnFilter(apiKeyEdit));
    // The signal comes on Return and also when the field loses focus. A blank key is ignored, so
    // merely passing through the empty field does not start a connection check.
    connect(apiKeyEdit, &QLineEdit::editingFinished, this, [this] {
        if (!apiKeyEdit->text().trimmed().isEmpty() && onOperation_)
            onOperation_(QStringLiteral("connectTarvikAIProvider"), connectButton->text());
    });
    // Saved when the edit ends, not at each keystroke. An emptied field is stored as an empty
    // endpoint.
    connect(endpointEdit, &QLineEdit::editingFinished, this, [this] {
        appSettings().setValue(QStringLiteral("tarvikAI/endpoint"), endpointEdit->text().trimmed());
    });
    // The combo is editable, so this fires for each typed character as well as for a model picked
    // from the list.
    connect(modelCombo, &QComboBox::currentTextChanged, this, operation(QStringLiteral("setTarvikAIModel"), QStringLiteral("Model")));
    // Stores the provider's id, not its label, and allows the microphone only for the ids "openai"
    // and "custom".
    const auto providerChanged = [this] {
        const QString data = providerCombo->currentData().toString();
        appSettings().setValue(QStringLiteral("tarvikAI/provider"), data);
        micButton->setEnabled(data == QLatin1String("openai") || data == QLatin1String("custom"));
    };
    // Set directly, because providerChanged is connected after the saved provider has been
    // selected and so does not run for it.
    micButton->setEnabled(false);

    // Provider selection at start: a saved provider that no longer exists
    // leaves the first one ("Local models") selected.
    const int saved = providerCombo->findData(settings.provider, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (saved > 0)
        providerCombo->setCurrentIndex(saved);
    connect(providerCombo, &QComboBox::currentIndexChanged, this, providerChanged);
    connect(sendButton, &QPushButton::clicked, this, operation(QStringLiteral("sendTarvikAIMessage"), sendButton->text()));
    connect(exportButton, &QPushButton::clicked, this, operation(QStringLiteral("exportTarvikAIChat"), exportButton->text()));
    connect(clearButton, &QPushButton::clicked, this, [this] { clearChat(); });

    // Needs the thinking row and the stretch in place, since the greeting is inserted above them
    // like any other message.
    appendBubble(QStringLiteral("assistant"), QString::fromLatin1(kGreeting));

    // Voice engines.
    voiceReplyCombo->setItemData(0, QStringLiteral("provider"));
    voiceReplyCombo->setItemData(1, QStringLiteral("windows"));
    if (voiceReplyCombo->findData(QStringLiteral("piper")) < 0)
        voiceReplyCombo->insertItem(1, QStringLiteral("Piper (local)"), QStringLiteral("piper"));
    voiceReplyCombo->setToolTip(QStringLiteral(
        "How TarvikAI speaks its replies. Provider: the connected AI service generates a natural sounding voice. Piper "
        "(local): the free offline voice installed from Local voice tools.... On-device Windows voice: the Windows "
        "voice installed on this PC. This setting changes only how TarvikAI speaks; it does not change how your speech "
        "is turned into text."));
    voiceInputCombo = new QComboBox(providerGroup);
    voiceInputCombo->setObjectName(QStringLiteral("TarvikAIVoiceInput"));
    voiceInputCombo->addItem(QStringLiteral("Whisper local (this PC)"), QStringLiteral("whisper"));
    voiceInputCombo->addItem(QStringLiteral("Windows speech (this PC)"), QStringLiteral("windows"));
    voiceInputCombo->setToolTip(QStringLiteral(
        "Which engine turns your recordings into text. Whisper local runs offline on this PC and is the most accurate "
        "on-device engine, but it has to be installed from Local voice tools.... Windows speech is the recogniser "
        "installed with Windows: offline and free, best for short commands. Provider speech to text is added to this "
        "list once the connected provider can transcribe a recording."));
    form->addRow(QStringLiteral("Voice input"), voiceInputCombo);
    const int reply = voiceReplyCombo->findData(settings.voiceReplyEngine);
    // A stored engine that the list does not hold leaves the first entry, the provider's voice,
    // selected.
    if (!settings.voiceReplyEngine.isEmpty() && reply >= 0) {
        const bool blocked = voiceReplyCombo->blockSignals(true);
        voiceReplyCombo->setCurrentIndex(reply);
        voiceReplyCombo->blockSignals(blocked);
    }
    const int input = voiceInputCombo->findData(settings.voiceInputEngine);
    // Changes the selection without a signal, so that it is neither saved nor counted as the
    // user's choice. The earlier blocking state is put back instead of simply being switched off.
    const auto selectInput = [this](int index) {
        const bool blocked = voiceInputCombo->blockSignals(true);
        voiceInputCombo->setCurrentIndex(index);
        voiceInputCombo->blockSignals(blocked);
    };
    // A stored engine counts as the user's choice only if the list still holds it. Otherwise the
    // flag is not set here and Whisper is selected when it was found, else Windows speech.
    if (!settings.voiceInputEngine.isEmpty() && input >= 0) {
        userChoseInputEngine = true;
        selectInput(input);
    } else {
        // The fallback is not stored until the user changes the choice.
        selectInput(voiceInputCombo->findData(whisperFound ? QStringLiteral("whisper") : QStringLiteral("windows")));
    }
    // An entry without data, or an empty selection, is not saved, so the last valid engine stays
    // in the settings.
    connect(voiceReplyCombo, &QComboBox::currentIndexChanged, this, [this] {
        const QString data = voiceReplyCombo->currentData().toString();
        if (!data.isEmpty())
            appSettings().setValue(QStringLiteral("tarvikAI/voiceReplyEngine"), data);
    });
    // Connected after the start selection has been made. From here on, any change of index that
    // emits the signal is saved and marks the engine as chosen by the user, so code that selects
    // an entry for other reasons must block signals as selectInput does.
    connect(voiceInputCombo, &QComboBox::currentIndexChanged, this, [this] {
        const QString data = voiceInputCombo->currentData().toString();
        if (data.isEmpty())
            return;
        userChoseInputEngine = true;
        appSettings().setValue(QStringLiteral("tarvikAI/voiceInputEngine"), data);
    });
}

void AssistantWindow::setConnectionStatus(const QString& text)
{
    statusLabel->setText(text);
}

// Adds a bubble or rewrites the one being streamed. While streamBubbleIndex is 0 or more and a
// stream label is set, text for the assistant replaces that label's whole content, so a caller
// must pass the full reply so far: "Hel" followed by "Hello" leaves one bubble reading "Hello".
// Any role other than "user" is styled and titled as TarvikAI.
void AssistantWindow::appendBubble(const QString& role, const QString& text)
{
    const bool user = role == QLatin1String("user");
    QLabel* label = nullptr;
    if (!user && streamBubbleIndex >= 0 && streamBubble) {
        label = streamBubble;
    } else {
        label = new QLabel(chatLayout->parentWidget());
        label->setObjectName(QStringLiteral("TarvikAIBubble"));
        label->setProperty("role", role);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        label->setMinimumWidth(100);
        label->setStyleSheet(
            QStringLiteral("QLabel{background:%1;color:#eef3f8;border:1px solid %2;border-radius:16px;padding:12px;}")
                .arg(user ? QStringLiteral("#245a83") : QStringLiteral("#2c333c"),
                     user ? QStringLiteral("#347bad") : QStringLiteral("#444e59")));
        tarvikAIInsertChatRow(chatLayout, label, user);
        // The first piece of a streamed reply creates the label; keeping it here lets the next
        // pieces find it.
        if (!user && streamBubbleIndex >= 0)
            streamBubble = label;
    }
    // The label reads its text as HTML, so the message must go through tarvikAIBubbleHtml, which
    // escapes it. Both places are filled in one call, which leaves a "%2" in the message as it is.
    label->setText(QStringLiteral("<b>%1</b><br><br>%2")
                       .arg(user ? QStringLiteral("You") : QStringLiteral("TarvikAI"), tarvikAIBubbleHtml(text)));
    tarvikAIScrollChatToEnd(chatScroll);
}

// Climbs from the label through its column to the row, which is the direct child of the chat
// widget. A null label, or one that is not in this chat, ends the climb at null and nothing is
// removed.
void AssistantWindow::removeBubbleRow(QLabel* bubble)
{
    QWidget* content = chatLayout->parentWidget();
    QWidget* row = bubble;
    while (row && row->parentWidget() != content)
        row = row->parentWidget();
    if (!row)
        return;
    // The layout gives the row up at once, so its item count is right straight away. The row is
    // hidden because it still exists until the event loop deletes it, which lets a handler running
    // inside the row finish first.
    chatLayout->removeWidget(row);
    row->hide();
    row->deleteLater();
}

// Returns the message labels from top to bottom. The time labels and the thinking row's labels do
// not carry the bubble's object name, and the stretch has no widget, so all of them are passed
// over.
QList<QLabel*> AssistantWindow::bubbles() const
{
    QList<QLabel*> out;
    for (int i = 0; i < chatLayout->count(); ++i)
        if (QWidget* row = chatLayout->itemAt(i)->widget())
            for (QLabel* label : row->findChildren<QLabel*>(QStringLiteral("TarvikAIBubble")))
                out << label;
    return out;
}

void AssistantWindow::clearChat()
{
    // The rows stay while an answer is running, because its bubble may still be written to.
    if (answerRunning)
        return;
    // Takes rows from the top until only the thinking row and the stretch remain; with five items
    // that is three passes. The greeting is a normal row and goes too.
    while (chatLayout->count() > 2) {
        QLayoutItem* item = chatLayout->takeAt(0);
        // takeAt hands over the layout item but does not delete its widget, so the row and the
        // item are freed separately.
        if (QWidget* widget = item->widget())
            delete widget;
        delete item;
    }
}

} // namespace tarvik
