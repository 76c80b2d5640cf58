#include "assistant/mcp_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonDocument>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <exception>
#include <thread>

#include <unistd.h>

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

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// One entry of the request queue: a line, a line that was too long, or the
// end of input.
struct McpQueued {
    QByteArray line;
    bool tooLong = false;
    bool endOfInput = false;
};

// The request queue on the GUI thread. Requests are served one at a time in
// arrival order: a tool that waits in a nested event loop (loading point
// clouds, opening a project) lets the loop deliver later lines, and they wait
// here until it has answered. Only while run_workflow waits for its run are
// later requests served at once, one at a time, so that a client can follow
// and stop the run; every tool but the status tools is then refused as busy.
struct McpQueue {
    std::deque<McpQueued> pending;
    bool serving = false;                // a request is being handled
    bool servingDuringRun = false;       // one more is, while a run waits
    std::optional<QJsonValue> currentId; // the id of the request served first
    QList<QJsonValue> cancelledIds;      // requests the client gave up: never answered
};

// What the reader thread and every queued request share.
struct McpServerState {
    std::shared_ptr<McpChannel> channel;
    QJsonArray tools;
    std::shared_ptr<McpToolState> toolState;
    std::shared_ptr<McpQueue> queue;
    TarvikMainWindow* window = nullptr;
    // Cleared when the event loop has ended: the window is about to go, and a
    // reader still blocked in a read must not post to it afterwards.
    std::shared_ptr<std::atomic<bool>> serving;
};

std::optional<QJsonValue> requestIdOf(const QByteArray& line)
{
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    if (!request.contains(QStringLiteral("id")))
        return std::nullopt;
    return request.value(QStringLiteral("id"));
}

void serveOne(const McpServerState& state, const McpQueued& entry, bool duringRun)
{
    McpQueue& queue = *state.queue;
    if (entry.tooLong) {
        state.channel->send(mcpErrorEnvelope(
            QJsonValue::Null, kInvalidRequest,
            QStringLiteral("Invalid Request: a request line is longer than %1 bytes; it was skipped.")
                .arg(kMcpMaxLineBytes)));
        return;
    }
    const std::optional<QJsonValue> id = requestIdOf(entry.line);
    if (!duringRun)
        queue.currentId = id;
    auto cancelled = [&queue, id] { return id && queue.cancelledIds.contains(*id); };
    TarvikMainWindow& window = *state.window;
    const McpNotify notify = [&state, cancelled](const QJsonObject& message) {
        // A request the client gave up reports nothing more.
        if (!cancelled())
            state.channel->send(message);
    };
    const std::optional<QJsonObject> answer = mcpAnswerRequest(
        entry.line, state.tools,
        [&](const QString& name, const QJsonObject& arguments, const McpProgress& progress) {
            return mcpCallTool(*state.toolState, window, name, arguments, progress);
        },
        notify);
    if (answer && !cancelled())
        state.channel->send(*answer);
    if (id)
        queue.cancelledIds.removeAll(*id);
    if (!duringRun)
        queue.currentId.reset();
}

// Serves what the queue holds as far as the rules allow.
void pump(const McpServerState& state)
{
    McpQueue& queue = *state.queue;
    while (!queue.pending.empty()) {
        if (!queue.serving) {
            const McpQueued entry = queue.pending.front();
            queue.pending.pop_front();
            if (entry.endOfInput) {
                // Behind every line read before it, all of them answered.
                QCoreApplication::exit(0);
                return;
            }
            queue.serving = true;
            serveOne(state, entry, false);
            queue.serving = false;
            continue;
        }
        if (state.toolState->busy && !queue.servingDuringRun && !queue.pending.front().endOfInput) {
            const McpQueued entry = queue.pending.front();
            queue.pending.pop_front();
            queue.servingDuringRun = true;
            serveOne(state, entry, true);
            queue.servingDuringRun = false;
            continue;
        }
        return;
    }
}

// A cancellation acts at once, also while the queue waits: the request it
// names is dropped from the queue, or, when it is being served, its answer is
// never sent and a run it waits for is asked to stop.
bool takeCancellation(const McpServerState& state, const McpQueued& entry)
{
    if (entry.tooLong || entry.endOfInput || !entry.line.contains("notifications/cancelled"))
        return false;
    const std::optional<QJsonValue> id = mcpCancelledRequestId(entry.line);
    if (!id)
        return false;
    McpQueue& queue = *state.queue;
    const auto queued = std::find_if(queue.pending.begin(), queue.pending.end(), [&](const McpQueued& waiting) {
        return !waiting.tooLong && !waiting.endOfInput && requestIdOf(waiting.line) == id;
    });
    if (queued != queue.pending.end()) {
        queue.pending.erase(queued);
        return true;
    }
    if (queue.currentId && *queue.currentId == *id) {
        if (!queue.cancelledIds.contains(*id))
            queue.cancelledIds.append(*id);
        if (state.toolState->busy) {
            state.window->appendLog(QStringLiteral("MCP: the client cancelled run_workflow; the run is asked to stop."));
            state.toolState->stopAsked = true;
            mcpRequestStop(*state.window);
        }
    }
    return true;
}

void receive(const McpServerState& state, const McpQueued& entry)
{
    if (takeCancellation(state, entry))
        return;
    state.queue->pending.push_back(entry);
    pump(state);
}

void post(const McpServerState& state, const McpQueued& entry)
{
    QMetaObject::invokeMethod(
        state.window, [state, entry] { receive(state, entry); }, Qt::QueuedConnection);
}

// The reader thread: only reads and posts; it never parses JSON, so a slow
// request never delays reading.
void readStandardInput(McpServerState state)
{
    McpLineReader reader;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (const McpInputLine& line : reader.take(block, static_cast<qsizetype>(n))) {
            if (!state.serving->load())
                return;
            post(state, McpQueued{line.text, line.tooLong, false});
        }
    }
    if (!state.serving->load())
        return;
    // Queued behind the lines already posted, so they are all answered first.
    post(state, McpQueued{QByteArray(), false, true});
}

QJsonObject parseFailure(const QJsonParseError& error)
{
    return mcpErrorEnvelope(QJsonValue::Null, kParseError,
                            QStringLiteral("Parse error: ") + error.errorString() +
                                QStringLiteral(" at offset %1.").arg(error.offset));
}

QJsonObject progressNotification(const QJsonValue& token, double progress, double total, const QString& message)
{
    QJsonObject params{{QStringLiteral("progressToken"), token}, {QStringLiteral("progress"), progress}};
    if (total > 0.0)
        params.insert(QStringLiteral("total"), total);
    if (!message.isEmpty())
        params.insert(QStringLiteral("message"), message);
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("method"), QStringLiteral("notifications/progress")},
                       {QStringLiteral("params"), params}};
}

} // namespace

QList<McpInputLine> McpLineReader::take(const char* data, qsizetype size)
{
    QList<McpInputLine> lines;
    qsizetype start = 0;
    while (start < size) {
        const char* feed = static_cast<const char*>(std::memchr(data + start, '\n', static_cast<size_t>(size - start)));
        const qsizetype end = feed ? static_cast<qsizetype>(feed - data) : size;
        if (!discarding_) {
            if (pending_.size() + (end - start) > max_) {
                pending_.clear();
                discarding_ = true;
                lines.append(McpInputLine{QByteArray(), true});
            } else {
                pending_.append(data + start, end - start);
            }
        }
        if (!feed)
            break;
        if (!discarding_) {
            const QByteArray trimmed = pending_.trimmed();
            if (!trimmed.isEmpty())
                lines.append(McpInputLine{trimmed, false});
        }
        pending_.clear();
        discarding_ = false;
        start = end + 1;
    }
    return lines;
}

QStringList mcpSupportedProtocolVersions()
{
    return {QString::fromLatin1(kDefaultProtocolVersion), QStringLiteral("2025-03-26"), QStringLiteral("2024-11-05")};
}

QJsonObject mcpErrorEnvelope(const QJsonValue& id, int code, const QString& message)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("error"),
                        QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}};
}

std::optional<QJsonValue> mcpCancelledRequestId(const QByteArray& line)
{
    const QJsonObject message = QJsonDocument::fromJson(line).object();
    if (message.value(QStringLiteral("method")).toString() != QLatin1String("notifications/cancelled") ||
        message.contains(QStringLiteral("id")))
        return std::nullopt;
    const QJsonValue id = message.value(QStringLiteral("params")).toObject().value(QStringLiteral("requestId"));
    if (!id.isString() && !id.isDouble())
        return std::nullopt;
    return id;
}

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

std::optional<QJsonObject> mcpAnswerRequest(const QByteArray& line, const QJsonArray& tools,
                                            const McpToolCaller& callTool, const McpNotify& notify)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return parseFailure(parseError);
    if (document.isArray())
        return mcpErrorEnvelope(QJsonValue::Null, kInvalidRequest,
                                QStringLiteral("Invalid Request: batches are not supported; send one request per line."));
    const QJsonObject request = document.object();
    if (!document.isObject())
        return mcpErrorEnvelope(QJsonValue::Null, kInvalidRequest, QStringLiteral("Invalid Request: not a JSON object."));

    const bool hasId = request.contains(QStringLiteral("id"));
    const QJsonValue id = request.value(QStringLiteral("id"));
    const QJsonValue methodValue = request.value(QStringLiteral("method"));
    // An answer sent back by the client: this server asks nothing, so there
    // is nothing it could belong to.
    if (!request.contains(QStringLiteral("method")) &&
        (request.contains(QStringLiteral("result")) || request.contains(QStringLiteral("error"))))
        return std::nullopt;
    if (!hasId) {
        // A notification is never answered, whatever it says; a message with
        // neither an id nor a method is no request at all.
        if (methodValue.isString())
            return std::nullopt;
        return mcpErrorEnvelope(QJsonValue::Null, kInvalidRequest,
                                QStringLiteral("Invalid Request: a request needs a method and an id."));
    }
    if (!id.isString() && !id.isDouble())
        return mcpErrorEnvelope(QJsonValue::Null, kInvalidRequest,
                                QStringLiteral("Invalid Request: the id must be a string or a number."));
    if (!methodValue.isString())
        return mcpErrorEnvelope(id, kInvalidRequest, QStringLiteral("Invalid Request: the method must be a string."));
    const QString method = methodValue.toString();
    const QJsonObject params = request.value(QStringLiteral("params")).toObject();

    if (method == QLatin1String("initialize")) {
        const QString asked = params.value(QStringLiteral("protocolVersion")).toString();
        const QString version =
            mcpSupportedProtocolVersions().contains(asked) ? asked : QString::fromLatin1(kDefaultProtocolVersion);
        const QJsonObject result{
            {QStringLiteral("protocolVersion"), version},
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
        if (!nameValue.isString() || nameValue.toString().isEmpty())
            return mcpErrorEnvelope(id, kInvalidParams, QStringLiteral("Invalid params: tools/call needs the tool's name."));
        const QString name = nameValue.toString();
        const bool known = std::any_of(tools.begin(), tools.end(), [&name](const QJsonValue& tool) {
            return tool.toObject().value(QStringLiteral("name")).toString() == name;
        });
        if (!known)
            return mcpErrorEnvelope(id, kInvalidParams, QStringLiteral("Unknown tool: ") + name);
        const QJsonObject arguments = params.value(QStringLiteral("arguments")).toObject();
        McpProgress progress;
        const QJsonValue token =
            params.value(QStringLiteral("_meta")).toObject().value(QStringLiteral("progressToken"));
        if (notify && (token.isString() || token.isDouble()))
            progress = [notify, token](double done, double total, const QString& message) {
                notify(progressNotification(token, done, total, message));
            };
        QJsonObject result;
        try {
            result = callTool(name, arguments, progress);
        } catch (const std::exception& error) {
            result = mcpToolResult(QStringLiteral("Error: ") + QString::fromUtf8(error.what()), true);
        } catch (...) {
            result = mcpToolResult(QStringLiteral("Unexpected error."), true);
        }
        return mcpResultEnvelope(id, result);
    }
    return mcpErrorEnvelope(id, kMethodNotFound, QStringLiteral("Method not found: ") + method);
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
    state.toolState = std::make_shared<McpToolState>();
    state.queue = std::make_shared<McpQueue>();
    state.serving = std::make_shared<std::atomic<bool>>(true);

    auto* answerer = new QTimer(&window);
    answerer->setInterval(250);
    const std::shared_ptr<McpToolState> toolState = state.toolState;
    QObject::connect(answerer, &QTimer::timeout, &window, [toolState] { mcpAutoAnswerDialogs(toolState->dialogMessages); });
    answerer->start();

    state.tools = mcpToolList();
    // Requests that were already waiting when a run began are served in its
    // wait, as those that arrive later are.
    TarvikMainWindow* target = &window;
    state.toolState->busyRaised = [target, state] {
        QMetaObject::invokeMethod(
            target, [state] { pump(state); }, Qt::QueuedConnection);
    };
    std::thread reader(readStandardInput, state);
    const int code = QApplication::exec();
    answerer->stop();
    state.serving->store(false);
    state.toolState->busyRaised = nullptr; // it holds the state that holds it
    // The reader may still sit in a blocking read of a pipe the client keeps open.
    reader.detach();
    return code;
}

} // namespace tarvik
