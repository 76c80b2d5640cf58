#include "assistant/mcp_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <exception>
#include <thread>

#include <unistd.h>

#include "assistant/chat_stream.h"
#include "assistant/mcp_tools.h"
#include "runtime/startup_environment.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

constexpr const char* kDefaultProtocolVersion = "2025-06-18";
constexpr const char* kInstructions =
    "Tarvik processes airborne LiDAR (LAS/LAZ) for forestry. Typical use: create_project or open_project, "
    "add_point_clouds, configure_workflow or load_workflow, run_workflow (catalog=true for large data), then "
    "list_products and screenshot.";

// What the reader thread and every queued request share.
struct McpServerState {
    std::shared_ptr<McpChannel> channel;
    QJsonArray tools;
    std::shared_ptr<bool> busy;
    std::shared_ptr<QStringList> dialogMessages;
    TarvikMainWindow* window = nullptr;
    // Cleared when the event loop has ended: the window is about to go, and a
    // reader still blocked in a read must not post to it afterwards.
    std::shared_ptr<std::atomic<bool>> serving;
};

void dispatchLine(const McpServerState& state, const QByteArray& line)
{
    TarvikMainWindow& window = *state.window;
    const std::optional<QJsonObject> answer =
        mcpAnswerRequest(line, state.tools, [&](const QString& name, const QJsonObject& arguments) {
            return mcpCallTool(*state.busy, *state.dialogMessages, window, name, arguments);
        });
    if (answer)
        state.channel->send(*answer);
}

// The reader thread: only reads and posts; it never parses JSON, so a slow
// request never delays reading.
void readStandardInput(McpServerState state)
{
    QByteArray buffer;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(block, static_cast<qsizetype>(n));
        for (const QByteArray& line : mcpTakeLines(buffer)) {
            if (!state.serving->load())
                return;
            QMetaObject::invokeMethod(
                state.window, [state, line] { dispatchLine(state, line); }, Qt::QueuedConnection);
        }
    }
    if (!state.serving->load())
        return;
    // Queued behind the lines already posted, so they are all answered first.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

} // namespace

void McpChannel::send(const QJsonObject& message)
{
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    const std::lock_guard<std::mutex> lock(mutex_);
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client has gone; nothing to do but keep serving
        data += n;
        left -= n;
    }
}

std::shared_ptr<McpChannel> mcpClaimStandardOutput()
{
    static const std::shared_ptr<McpChannel> channel = [] {
        // A client that closes the pipe must not end the process with SIGPIPE;
        // the failed write is ignored instead.
        std::signal(SIGPIPE, SIG_IGN);
        std::fflush(stdout);
        const int copy = ::dup(STDOUT_FILENO);
        auto made = std::make_shared<McpChannel>(copy >= 0 ? copy : STDOUT_FILENO);
        if (copy >= 0)
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
        return made;
    }();
    return channel;
}

QJsonObject mcpSchemaProperty(const QString& type, const QString& description)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("description"), description}};
}

QJsonObject mcpToolDefinition(const QString& name, const QString& description, const QJsonObject& properties,
                              const QStringList& required)
{
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), properties}};
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("inputSchema"), schema}};
}

QJsonObject mcpToolResult(const QString& text, bool isError)
{
    const QJsonObject entry{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
    return QJsonObject{{QStringLiteral("content"), QJsonArray{entry}}, {QStringLiteral("isError"), isError}};
}

QJsonObject mcpResultEnvelope(const std::optional<QJsonValue>& id, const QJsonObject& result)
{
    QJsonObject envelope{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("result"), result}};
    if (id)
        envelope.insert(QStringLiteral("id"), *id);
    return envelope;
}

QList<QByteArray> mcpTakeLines(QByteArray& buffer)
{
    QList<QByteArray> lines;
    for (const QByteArray& line : tarvikAISplitLines(buffer, {})) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

std::optional<QJsonObject> mcpAnswerRequest(const QByteArray& line, const QJsonArray& tools,
                                            const McpToolCaller& callTool)
{
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    if (request.isEmpty())
        return std::nullopt;
    const QJsonValue methodValue = request.value(QStringLiteral("method"));
    const QString method = methodValue.isString() ? methodValue.toString() : QString();
    std::optional<QJsonValue> id;
    if (request.contains(QStringLiteral("id")))
        id = request.value(QStringLiteral("id"));
    const QJsonObject params = request.value(QStringLiteral("params")).toObject();

    if (method == QLatin1String("initialize")) {
        const QJsonValue version = params.value(QStringLiteral("protocolVersion"));
        const QJsonObject result{
            {QStringLiteral("protocolVersion"),
             version.isString() ? version.toString() : QString::fromLatin1(kDefaultProtocolVersion)},
            {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}}},
            {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("tarvik")},
                                                       {QStringLiteral("version"), QString::fromLatin1(kTarvikVersion)}}},
            {QStringLiteral("instructions"), QString::fromLatin1(kInstructions)}};
        return mcpResultEnvelope(id, result);
    }
    if (method.startsWith(QLatin1String("notifications/")))
        return std::nullopt;
    if (method == QLatin1String("ping"))
        return mcpResultEnvelope(id, QJsonObject());
    if (method == QLatin1String("tools/list"))
        return mcpResultEnvelope(id, QJsonObject{{QStringLiteral("tools"), tools}});
    if (method == QLatin1String("tools/call")) {
        const QJsonValue nameValue = params.value(QStringLiteral("name"));
        const QString name = nameValue.isString() ? nameValue.toString() : QString();
        const QJsonObject arguments = params.value(QStringLiteral("arguments")).toObject();
        QJsonObject result;
        try {
            result = callTool(name, arguments);
        } catch (const std::exception& error) {
            result = mcpToolResult(QStringLiteral("Error: ") + QString::fromUtf8(error.what()), true);
        } catch (...) {
            result = mcpToolResult(QStringLiteral("Unexpected error."), true);
        }
        return mcpResultEnvelope(id, result);
    }
    if (!id || id->isNull())
        return std::nullopt;
    const QJsonObject error{{QStringLiteral("code"), -32601},
                            {QStringLiteral("message"), QStringLiteral("Method not found: ") + method}};
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), *id},
                       {QStringLiteral("error"), error}};
}

void mcpAutoAnswerDialogs(QStringList& messages)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible() || box->property("mcpSeen").toBool())
            continue;
        box->setProperty("mcpSeen", true);
        messages.append(box->windowTitle() + QStringLiteral(": ") + box->text());
        QAbstractButton* button = box->button(QMessageBox::Ok);
        if (!button)
            button = box->button(QMessageBox::Yes);
        if (!button)
            button = box->button(QMessageBox::Close);
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().constFirst();
        if (button)
            QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
    }
}

int runMcpServer(TarvikMainWindow& window, bool show)
{
    McpServerState state;
    state.channel = mcpClaimStandardOutput();
    state.window = &window;
    if (show)
        window.show();
    window.appendLog(QStringLiteral("MCP server started on standard input/output") +
                     (show ? QStringLiteral(" with the window shown.") : QStringLiteral(" with the window hidden.")));
    state.busy = std::make_shared<bool>(false);
    state.dialogMessages = std::make_shared<QStringList>();
    state.serving = std::make_shared<std::atomic<bool>>(true);

    auto* answerer = new QTimer(&window);
    answerer->setInterval(250);
    const std::shared_ptr<QStringList> messages = state.dialogMessages;
    QObject::connect(answerer, &QTimer::timeout, &window, [messages] { mcpAutoAnswerDialogs(*messages); });
    answerer->start();

    state.tools = mcpToolList();
    std::thread reader(readStandardInput, state);
    const int code = QApplication::exec();
    answerer->stop();
    state.serving->store(false);
    // The reader may still sit in a blocking read of a pipe the client keeps open.
    reader.detach();
    return code;
}

} // namespace tarvik
