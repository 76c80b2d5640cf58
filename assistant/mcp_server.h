#pragma once
// The Model Context Protocol server of the desktop program (Tarvik --mcp): an
// outside AI client sends JSON-RPC 2.0 requests, one compact JSON object per
// line, on standard input and reads one answer line per request on standard
// output, with progress notifications for long tool calls that ask for them.
// A reader thread only cuts lines and posts them to the GUI thread, where they
// are parsed, carried out on the real main window one at a time in arrival
// order and answered. Nothing but protocol messages ever reaches standard
// output: what other code prints there goes to standard error while the
// server runs.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvik {

class TarvikMainWindow;

// The answer line writer: a private copy of the standard output the process
// had when the server started.
class McpChannel {
public:
    explicit McpChannel(int fd) : fd_(fd) {}
    // Writes the object as one compact JSON line. Write failures (a client
    // that has gone) are ignored; the server keeps serving.
    void send(const QJsonObject& message);
    int fd() const { return fd_; }

private:
    int fd_;
    std::mutex mutex_;
};

// Takes over standard output for the protocol, once per process: the answer
// channel keeps the original output, and file descriptor 1 then points at
// standard error, so printf, std::cout and library chatter cannot corrupt the
// protocol. A client that closes its end no longer kills the process.
std::shared_ptr<McpChannel> mcpClaimStandardOutput();

// {"type": type, "description": description}.
QJsonObject mcpSchemaProperty(const QString& type, const QString& description);
// {"name", "description", "inputSchema": {"type": "object", "properties", "required"}};
// "required" only when names are given.
QJsonObject mcpToolDefinition(const QString& name, const QString& description, const QJsonObject& properties,
                              const QStringList& required);
// {"content": [{"type": "text", "text": text}], "isError": isError}.
QJsonObject mcpToolResult(const QString& text, bool isError);
// {"jsonrpc": "2.0", "id": id, "result": result}; no "id" when the request had none.
QJsonObject mcpResultEnvelope(const std::optional<QJsonValue>& id, const QJsonObject& result);

// The longest request line the server takes (8 MiB). A longer line is
// skipped up to its line feed and answered with an Invalid Request error.
inline constexpr qsizetype kMcpMaxLineBytes = 8 * 1024 * 1024;

// What the input reader cut from the byte stream: a complete request line
// (trimmed, never empty), or the note that a line was too long.
struct McpInputLine {
    QByteArray text;
    bool tooLong = false;
};

// Cuts standard input into request lines at line feeds. Each byte is scanned
// once however the input is split into reads; a line growing beyond the limit
// is dropped as it arrives (its bytes are not kept) and reported once.
class McpLineReader {
public:
    explicit McpLineReader(qsizetype maxLineBytes = kMcpMaxLineBytes) : max_(maxLineBytes) {}
    QList<McpInputLine> take(const char* data, qsizetype size);

private:
    qsizetype max_;
    QByteArray pending_;
    bool discarding_ = false;
};

// Reports how far a long tool call has come: work done, work in all, a short
// text. Empty when the request asked for no progress.
using McpProgress = std::function<void(double progress, double total, const QString& message)>;

// Carries out one tool call: (name, arguments, progress) -> tool result.
using McpToolCaller =
    std::function<QJsonObject(const QString& name, const QJsonObject& arguments, const McpProgress& progress)>;

// Sends a message that answers no request (a progress notification).
using McpNotify = std::function<void(const QJsonObject& message)>;

// The protocol versions this server speaks; "initialize" echoes the client's
// when it is one of them and names the newest otherwise.
QStringList mcpSupportedProtocolVersions();

// A JSON-RPC error envelope; `id` null when the request's id is unknown.
QJsonObject mcpErrorEnvelope(const QJsonValue& id, int code, const QString& message);

// The answer to one request line, or none (notifications, that is messages
// without an id, and answers a client sends back). A line that is no JSON is
// answered -32700, a batch or a message that is no valid request -32600, an
// unknown method -32601, and a tool call without a known tool name -32602. A
// tool call that throws is answered as a failed tool result. When the call
// carries a progress token in params._meta, the tool gets a progress callback
// that sends notifications/progress through `notify`.
std::optional<QJsonObject> mcpAnswerRequest(const QByteArray& line, const QJsonArray& tools,
                                            const McpToolCaller& callTool, const McpNotify& notify = {});

// The request id a notifications/cancelled line names, when the line is one.
std::optional<QJsonValue> mcpCancelledRequestId(const QByteArray& line);

// One pass of the message-box answerer: every visible message box not seen
// before is recorded as "<title>: <text>" and its OK (else Yes, else Close,
// else first) button is clicked from the event loop.
void mcpAutoAnswerDialogs(QStringList& messages);

// Serves the client on standard input and output until input ends; the exit
// code of the event loop (0 after end of input).
int runMcpServer(TarvikMainWindow& window, bool show);

} // namespace tarvik
