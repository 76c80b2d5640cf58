#pragma once
// The Model Context Protocol server of the desktop program (Tarvik --mcp): an
// outside AI client sends JSON-RPC 2.0 requests, one compact JSON object per
// line, on standard input and reads one answer line per request on standard
// output. A reader thread only cuts lines and posts them to the GUI thread,
// where they are parsed, carried out on the real main window and answered.
// Nothing but answers ever reaches standard output: what other code prints
// there goes to standard error while the server runs.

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

// Cuts the complete lines (ending in a line feed) off the front of `buffer`,
// trimmed, empty ones dropped; a last line without its line feed stays.
QList<QByteArray> mcpTakeLines(QByteArray& buffer);

// Carries out one tool call: (name, arguments) -> tool result.
using McpToolCaller = std::function<QJsonObject(const QString& name, const QJsonObject& arguments)>;

// The answer to one request line, or none (lines that are no JSON object, an
// empty object, notifications, unknown methods without an id). A tool call
// that throws is answered as a failed tool result, never as a protocol error.
std::optional<QJsonObject> mcpAnswerRequest(const QByteArray& line, const QJsonArray& tools,
                                            const McpToolCaller& callTool);

// One pass of the message-box answerer: every visible message box not seen
// before is recorded as "<title>: <text>" and its OK (else Yes, else Close,
// else first) button is clicked from the event loop.
void mcpAutoAnswerDialogs(QStringList& messages);

// Serves the client on standard input and output until input ends; the exit
// code of the event loop (0 after end of input).
int runMcpServer(TarvikMainWindow& window, bool show);

} // namespace tarvik
