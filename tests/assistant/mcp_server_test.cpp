// The MCP server's protocol frame and tools without a client process: which
// request lines are answered and how, the line cutting of the input, the tool
// list, the busy guard and the tools that need no data.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "assistant/mcp_server.h"
#include "assistant/mcp_tools.h"
#include "catalog/catalog_plan.h"
#include "catalog/catalog_shared_stages.h"
#include "catalog_ui/catalog_run.h"
#include "scene/scene_model.h"
#include "flow_run/workflow_run.h"
#include "editor/flow_editor.h"
#include "support/test_support.h"
#include "window/main_window.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

QString compact(const std::optional<QJsonObject>& answer)
{
    // QJsonObject keeps its keys sorted, so the compact text is the same on each run and can be
    // compared as a string. That is why "error" comes before "id" and "jsonrpc" in the expected
    // answers.
    return answer ? QString::fromUtf8(QJsonDocument(*answer).toJson(QJsonDocument::Compact)) : QStringLiteral("<none>");
}

QJsonObject echoTool(const QString& name, const QJsonObject& arguments, const McpProgress& progress)
{
    // The callback can be empty, so it is tested before the call. Progress is reported ahead of
    // the throws below.
    if (progress)
        progress(1.0, 2.0, QStringLiteral("half"));
    if (name == QLatin1String("throws"))
        throw std::runtime_error("disk full");
    // An int is not a std::exception and carries no text, so this reaches the server's general
    // handler, which answers "Unexpected error."
    if (name == QLatin1String("throwsOther"))
        throw 7;
    // The arguments are echoed as they arrived, so the answer shows what the server passed on.
    // Absent arguments and an array in their place both come out as {}.
    return mcpToolResult(name + QLatin1Char(' ') +
                             QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)),
                         false);
}

// The tools the request tests offer.
const QJsonArray kEchoTools = {QJsonObject{{QStringLiteral("name"), QStringLiteral("echo")}},
                               QJsonObject{{QStringLiteral("name"), QStringLiteral("throws")}},
                               QJsonObject{{QStringLiteral("name"), QStringLiteral("throwsOther")}}};

QString toolText(const QJsonObject& result)
{
    // Reads the first content entry only. A field that is absent or of another type turns into an
    // empty string, so a malformed result fails the comparison and does not crash the test.
    return result.value(QStringLiteral("content")).toArray().at(0).toObject().value(QStringLiteral("text")).toString();
}

} // namespace

TEST(McpServer, AnswersEachRequestLineAsTheProtocolSays)
{
    struct Case {
        const char* line;
        const char* answer; // compact JSON, or "<none>"
    };
    // A request with a usable id keeps it even when its method is invalid, as ids 2 and 3 show,
    // whereas an id that is an object or null is answered with a null id. Id 9 shows that a
    // cancellation notice gets no answer although it carries an id.
    const Case cases[] = {
        // Not JSON, a batch, no request: JSON-RPC errors with a null id.
        {"not json", "-32700"},
        {"{\"id\":1,", "-32700"},
        {"[1]", "-32600"},
        {"[]", "-32600"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "-32600"},
        {"{}", "-32600"},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", "-32600"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "-32600"},
        {R"({"jsonrpc":"2.0","id":2,"method":7})", R"({"error":{"code":-32600,"message":"Invalid Request: the method must be a string."},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3})", R"({"error":{"code":-32600,"message":"Invalid Request: the method must be a string."},"id":3,"jsonrpc":"2.0"})"},
        // Unknown methods.
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"PING"})", R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":1,"jsonrpc":"2.0"})"},
        // Notifications (no id) are never answered, whatever the method.
        {R"({"jsonrpc":"2.0","method":"resources/list"})", "<none>"},
        {R"({"method":"notifications/initialized"})", "<none>"},
        {R"({"method":"tools/list"})", "<none>"},
        {R"({"method":"ping"})", "<none>"},
        {R"({"method":"tools/call","params":{"name":"echo"}})", "<none>"},
        // An answer the client sends back belongs to no request of ours.
        {R"({"jsonrpc":"2.0","id":5,"result":{}})", "<none>"},
        {R"({"id":9,"method":"notifications/cancelled"})", "<none>"},
        {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        // Tool calls: a known name runs the tool, anything else is -32602.
        {R"({"id":4,"method":"tools/call","params":{"name":"echo"}})",
         R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"echo {}","type":"text"}],"isError":false}})"},
        {R"({"id":5,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
         R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"echo {}","type":"text"}],"isError":false}})"},
        {R"({"id":10,"method":"tools/call","params":{"name":"nope"}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":10,"jsonrpc":"2.0"})"},
        {R"({"id":11,"method":"tools/call","params":{}})",
         R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs the tool's name."},"id":11,"jsonrpc":"2.0"})"},
        {R"({"id":12,"method":"tools/call","params":{"name":3}})",
         R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs the tool's name."},"id":12,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"tools/call","params":{"name":"throws"}})",
         R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"Error: disk full","type":"text"}],"isError":true}})"},
        {R"({"id":8,"method":"tools/call","params":{"name":"throwsOther"}})",
         R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"Unexpected error.","type":"text"}],"isError":true}})"},
    };
    for (const Case& c : cases) {
        const std::optional<QJsonObject> answer = mcpAnswerRequest(QByteArray(c.line), kEchoTools, echoTool);
        const QString expected = QString::fromUtf8(c.answer);
        // A JSON answer begins with a brace and the marker for no answer with "<", so a leading
        // minus can only be an error code.
        if (expected.startsWith(QLatin1Char('-'))) {
            // The error code alone; the id is null because the request's is unknown.
            ASSERT_TRUE(answer) << c.line;
            EXPECT_EQ(answer->value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt(),
                      expected.toInt())
                << c.line << " -> " << compact(answer).toStdString();
            EXPECT_TRUE(answer->contains(QStringLiteral("id")) && answer->value(QStringLiteral("id")).isNull())
                << c.line;
            EXPECT_EQ(answer->value(QStringLiteral("jsonrpc")).toString(), QStringLiteral("2.0"));
            continue;
        }
        EXPECT_EQ(compact(answer), expected) << c.line;
    }
}

TEST(McpServer, SendsProgressOnlyForACallThatCarriesAToken)
{
    QList<QJsonObject> sent;
    const McpNotify notify = [&sent](const QJsonObject& message) { sent.append(message); };
    const char* withToken = R"({"id":1,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":"t1"}}})";
    const char* without = R"({"id":2,"method":"tools/call","params":{"name":"echo"}})";
    // The call without a token goes first, while the list is still empty. The single notice
    // counted afterwards must then belong to the second call.
    ASSERT_TRUE(mcpAnswerRequest(QByteArray(without), kEchoTools, echoTool, notify));
    EXPECT_TRUE(sent.isEmpty());
    const std::optional<QJsonObject> answer = mcpAnswerRequest(QByteArray(withToken), kEchoTools, echoTool, notify);
    ASSERT_TRUE(answer);
    ASSERT_EQ(sent.size(), 1);
    // These are the values echoTool reports, 1 of 2 with "half". The token is returned as the
    // client sent it, and the notice travels through notify, apart from the answer itself.
    EXPECT_EQ(compact(sent.front()),
              QStringLiteral(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"half",)"
                             R"("progress":1,"progressToken":"t1","total":2}})"));
    EXPECT_EQ(answer->value(QStringLiteral("id")).toInt(), 1);

    // The id keeps its JSON type, number or string, because the client compares it with the one it
    // sent.
    EXPECT_EQ(mcpCancelledRequestId(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})"),
              std::optional<QJsonValue>(QJsonValue(4)));
    EXPECT_EQ(mcpCancelledRequestId(R"({"method":"notifications/cancelled","params":{"requestId":"r"}})"),
              std::optional<QJsonValue>(QJsonValue(QStringLiteral("r"))));
    // Without a requestId, or with any other method, there is nothing to cancel and the result is
    // empty.
    EXPECT_FALSE(mcpCancelledRequestId(R"({"method":"notifications/cancelled","params":{}})"));
    EXPECT_FALSE(mcpCancelledRequestId(R"({"method":"notifications/progress","params":{"requestId":4}})"));
}

TEST(McpServer, InitializeEchoesAVersionItSpeaksOrNamesItsOwn)
{
    // A version the server speaks is repeated back, which three of the rows do. An absent version,
    // an unknown one and one that is not a string all lead to 2025-06-18.
    const struct {
        const char* line;
        const char* version;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", "2025-06-18"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "2025-06-18"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2024-11-05"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "2025-03-26"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "2025-06-18"},
        // A version this server does not speak: it names its own.
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", "2025-06-18"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":3}})", "2025-06-18"},
    };
    for (const auto& c : cases) {
        const std::optional<QJsonObject> answer = mcpAnswerRequest(QByteArray(c.line), kEchoTools, echoTool);
        ASSERT_TRUE(answer) << c.line;
        const QJsonObject result = answer->value(QStringLiteral("result")).toObject();
        EXPECT_EQ(result.value(QStringLiteral("protocolVersion")).toString(), QString::fromLatin1(c.version));
        // The whole object is compared, so announcing any capability besides tools would fail
        // here.
        EXPECT_EQ(result.value(QStringLiteral("capabilities")).toObject(),
                  (QJsonObject{{QStringLiteral("tools"), QJsonObject()}}));
        EXPECT_EQ(result.value(QStringLiteral("serverInfo")).toObject(),
                  (QJsonObject{{QStringLiteral("name"), QStringLiteral("tarvik")},
                               {QStringLiteral("version"), QStringLiteral("0.1.8.11")}}));
        EXPECT_TRUE(result.value(QStringLiteral("instructions")).toString().startsWith(QLatin1String("Tarvik processes")));
    }
}

TEST(McpServer, CutsCompleteLinesAndKeepsAnUnfinishedOne)
{
    McpLineReader reader;
    const auto take = [&reader](const QByteArray& bytes) {
        QList<QByteArray> texts;
        // The length is passed along with the pointer, so the reader does not depend on a
        // terminating zero.
        for (const McpInputLine& line : reader.take(bytes.constData(), bytes.size())) {
            EXPECT_FALSE(line.tooLong);
            texts.append(line.text);
        }
        return texts;
    };
    // One call covers several rules: the carriage return is cut off, the empty line and the line
    // of two spaces are dropped, and the unfinished piece after the last line feed is held back.
    EXPECT_EQ(take("{\"a\":1}\r\n\n  \n{\"b\":"), (QList<QByteArray>{"{\"a\":1}"}));
    EXPECT_TRUE(take("2}").isEmpty()); // no line feed yet
    // A bare line feed releases what two earlier calls brought in, joined into one line.
    EXPECT_EQ(take("\n"), (QList<QByteArray>{"{\"b\":2}"}));
    EXPECT_EQ(take("x\ny\n"), (QList<QByteArray>{"x", "y"}));
}

TEST(McpServer, SkipsALineLongerThanTheBoundAndReportsItOnce)
{
    // The bound is lowered to 16 bytes, so that two blocks of ten are enough to pass it.
    McpLineReader reader(16);
    const auto take = [&reader](const QByteArray& bytes) { return reader.take(bytes.constData(), bytes.size()); };
    QList<McpInputLine> lines = take("0123456789");
    EXPECT_TRUE(lines.isEmpty());
    // 10 bytes fit, 20 do not. The report comes as soon as the bound is passed, without waiting
    // for the line feed, so a sender that never ends its line cannot make the buffer grow without
    // limit.
    lines = take("0123456789"); // 20 bytes without a line feed: over the bound
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].tooLong);
    // The rest of that line is dropped as it comes, without another report.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(take("0123456789").isEmpty());
    // "tail" is still part of the long line and disappears with it. The line feed ends the
    // skipping, and the next line is read normally.
    lines = take("tail\n{\"id\":1}\n");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines[0].tooLong);
    EXPECT_EQ(lines[0].text, QByteArray("{\"id\":1}"));
    // A line exactly at the bound is taken.
    lines = take("0123456789abcdef\n");
    // 16 bytes of text pass with a bound of 16, so the line feed is not counted.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].text, QByteArray("0123456789abcdef"));
}

TEST(McpServer, ListsTheTwelveToolsInOrderWithTheirSchemas)
{
    const QJsonArray tools = mcpToolList();
    QStringList names;
    for (const QJsonValue& tool : tools)
        names << tool.toObject().value(QStringLiteral("name")).toString();
    // The order is checked as well as the names, and the lookups at positions 0, 3 and 5 below
    // rely on it.
    EXPECT_EQ(names, (QStringList{"get_status", "create_project", "open_project", "add_point_clouds", "load_workflow",
                                  "configure_workflow", "run_workflow", "stop_processing", "list_products", "show_view",
                                  "screenshot", "read_log"}));
    const QJsonObject status = tools.at(0).toObject().value(QStringLiteral("inputSchema")).toObject();
    // A tool without arguments still carries an object schema with empty properties, and no
    // "required" entry.
    EXPECT_EQ(status, (QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                   {QStringLiteral("properties"), QJsonObject()}}));
    const QJsonObject add = tools.at(3).toObject().value(QStringLiteral("inputSchema")).toObject();
    EXPECT_EQ(add.value(QStringLiteral("required")).toArray(), QJsonArray{QStringLiteral("paths")});
    EXPECT_EQ(add.value(QStringLiteral("properties")).toObject().value(QStringLiteral("paths")).toObject(),
              (QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                           {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
                           {QStringLiteral("description"), QStringLiteral("Paths of LAS/LAZ files")}}));
    const QString configure = tools.at(5).toObject().value(QStringLiteral("description")).toString();
    // The description must offer only names the workflow builder accepts. "Tree Segmentation" is
    // refused there as no TarvikFlow tool, so a client that read it here would be sent into an
    // error.
    EXPECT_FALSE(configure.contains(QLatin1String("Tree Segmentation")));
    EXPECT_TRUE(configure.contains(QLatin1String("Individual Tree Detection & Extraction")));
}

TEST(McpTools, RefusesWorkDuringARunAndAnswersWhatNeedsNoData)
{
    // Declared before the window, so it is in place when the window is built and still there when
    // the window is destroyed.
    test::ScopedHome home;
    TarvikMainWindow window;
    McpToolState state;
    // A message left from before is planted here, so that the empty list after the first call
    // shows it was cleared.
    state.dialogMessages = QStringList{QStringLiteral("old box")};
    // References into the state: setting busy further down changes what the next mcpCallTool sees.
    bool& busy = state.busy;
    const QStringList& messages = state.dialogMessages;
    auto call = [&](const QString& name, const QJsonObject& arguments = QJsonObject()) {
        return mcpCallTool(state, window, name, arguments);
    };
    QJsonObject result = call(QStringLiteral("nope"));
    EXPECT_EQ(toolText(result), QStringLiteral("Unknown tool: nope"));
    EXPECT_TRUE(result.value(QStringLiteral("isError")).toBool());
    EXPECT_TRUE(messages.isEmpty()); // emptied by every call that passes the guard

    struct Case {
        QString tool;
        QJsonObject arguments;
        QString text;
        bool error;
    };
    // A string in place of the path list is treated like an empty list, while a proper list with
    // an absent file gets as far as adding and fails with another text. Stopping when nothing runs
    // is answered without an error.
    const Case idle[] = {
        {QStringLiteral("add_point_clouds"), QJsonObject{{QStringLiteral("paths"), QStringLiteral("x")}},
         QStringLiteral("No paths given."), true},
        {QStringLiteral("add_point_clouds"), QJsonObject{{QStringLiteral("paths"), QJsonArray()}},
         QStringLiteral("No paths given."), true},
        {QStringLiteral("add_point_clouds"), QJsonObject{{QStringLiteral("paths"), QJsonArray{QStringLiteral("/no/such.laz")}}},
         QStringLiteral("The files could not be added; see read_log."), true},
        {QStringLiteral("open_project"), QJsonObject{{QStringLiteral("path"), QStringLiteral("/no/such.tarvk")}},
         QStringLiteral("Cannot read /no/such.tarvk"), true},
        {QStringLiteral("create_project"), QJsonObject{{QStringLiteral("folder"), QStringLiteral("relative")},
                                                       {QStringLiteral("name"), QStringLiteral("p")}},
         QStringLiteral("The project could not be created: give the folder as an absolute path."), true},
        {QStringLiteral("stop_processing"), QJsonObject(), QStringLiteral("Nothing is running."), false},
    };
    for (const Case& c : idle) {
        result = call(c.tool, c.arguments);
        EXPECT_EQ(toolText(result), c.text) << c.tool.toStdString();
        EXPECT_EQ(result.value(QStringLiteral("isError")).toBool(), c.error) << c.tool.toStdString();
    }
    // Both flags are put back after the table's stop_processing call, so that finding them set at
    // the end can only come from the stop made while busy.
    window.stopRequested = false;
    window.runStopRequested = false;
    ASSERT_NE(window.workflowEditor, nullptr);
    window.workflowEditor->graph.clear();
    EXPECT_EQ(toolText(call(QStringLiteral("run_workflow"))),
              QStringLiteral("There is no workflow: call load_workflow or configure_workflow first."));
    // The two refusals come in a fixed order: an empty graph is reported first, and only with a
    // node in it does the lack of a point cloud come up.
    window.workflowEditor->graph.add_node(WorkflowTaskType::GroundFiltering, 0.0f, 0.0f);
    EXPECT_EQ(toolText(call(QStringLiteral("run_workflow"))),
              QStringLiteral("The project has no point cloud: call add_point_clouds first."));

    busy = true;
    // The guard comes before the name is looked up, so even "nope" gets the busy text here and not
    // "Unknown tool".
    for (const char* refused : {"run_workflow", "create_project", "configure_workflow", "show_view", "nope"}) {
        result = call(QString::fromLatin1(refused));
        EXPECT_EQ(toolText(result),
                  QStringLiteral("Tarvik is processing; wait for run_workflow to return, or call stop_processing."))
            << refused;
        EXPECT_TRUE(result.value(QStringLiteral("isError")).toBool());
    }
    // get_status has to pass the guard, since a client needs it to find out that a run is still
    // going.
    const QJsonObject status = QJsonDocument::fromJson(toolText(call(QStringLiteral("get_status"))).toUtf8()).object();
    EXPECT_EQ(status.value(QStringLiteral("version")).toString(), QStringLiteral("0.1.8.11"));
    EXPECT_TRUE(status.value(QStringLiteral("busy")).toBool());
    // Stopping only raises the two flags checked below; the run itself ends later, at the end of
    // its current step.
    EXPECT_EQ(toolText(call(QStringLiteral("stop_processing"))),
              QStringLiteral("Stop requested; run_workflow returns when the current step ends."));
    EXPECT_TRUE(window.stopRequested);
    EXPECT_TRUE(window.runStopRequested);
}

// run_workflow says what happened: a run refused before its first step, a
// stopped run and a Catalog run without products are errors, and
// list_products names the files a workflow run without Catalog wrote. The
// runs are stand-ins that leave what a real run leaves behind.
TEST(McpTools, JudgesARunByWhatItDidAndListsItsProducts)
{
    test::ScopedHome home;
    test::TempDir folder;
    TarvikMainWindow window;
    McpToolState state;
    window.projectFolderPath = QString::fromStdString(folder.path().string());
    window.sceneModel->source_paths.push_back(folder / "cloud.laz");
    ASSERT_NE(window.workflowEditor, nullptr);
    WorkflowGraph& graph = window.workflowEditor->graph;
    graph.clear();
    graph.add_node(WorkflowTaskType::GroundFiltering, 0.0f, 0.0f);
    // Returns the error mark together with the result, whose text is itself JSON and is parsed
    // here for the fields checked later.
    const auto run = [&](const QJsonObject& arguments = QJsonObject()) {
        const QJsonObject result = mcpCallTool(state, window, QStringLiteral("run_workflow"), arguments);
        return std::make_pair(result.value(QStringLiteral("isError")).toBool(),
                              QJsonDocument::fromJson(toolText(result).toUtf8()).object());
    };
    const auto products = [&] {
        return QJsonDocument::fromJson(toolText(mcpCallTool(state, window, QStringLiteral("list_products"), {})).toUtf8())
            .object();
    };
    // The place below the project folder where list_products is expected to find the output of the
    // ground filtering node.
    const fs::path written = folder / "TarvikFlow" / "Products" / "GroundFiltering" / "ground_filtered.laz";

    struct Case {
        const char* name;
        std::function<void()> body; // what the stand-in run does
        // The state of the editor's Catalog box, which can differ from the catalog argument sent
        // with the call.
        bool catalogSetting;
        bool isError;
        const char* outcome;
    };
    // The cases share one window and one state, so each also checks that the result of the one
    // before is not carried over. The file written by the completed case is not deleted by the
    // test, yet the two later cases must list no files.
    const Case cases[] = {
        {"refused before its first step", [] {}, false, true, "failed"},
        {"completed",
         [&] {
             // Leaves the traces of a finished run: the state of each node, the product on disk
             // and the session's success mark.
             for (WorkflowNode& node : graph.nodes)
                 node.run_state = 3;
             test::write_text_file(written, "points");
             tarvikWorkflowRunSession(window).lastRunSucceeded = true;
         },
         false, false, "complete"},
        {"stopped by the client",
         [&] {
             for (WorkflowNode& node : graph.nodes)
                 node.run_state = 0;
             // The stop arrives while run_workflow is still inside its command, which is how a
             // client's request reaches a run in progress. It gets through the busy guard because
             // stop_processing is exempt from it.
             mcpCallTool(state, window, QStringLiteral("stop_processing"), {});
         },
         false, true, "stopped"},
        {"Catalog, every tile skipped, no product",
         [&] {
             // The summary alone looks like a success, with the end reached and all succeeded, but
             // four tiles without one product must still be judged as failed.
             CatalogRunSummary& summary = tarvikCatalogRunSummary(window);
             summary.reachedEnd = summary.allSucceeded = true;
             summary.tilesTotal = 4;
         },
         true, true, "failed"},
    };
    for (const Case& c : cases) {
        window.windowCommands.insert(QStringLiteral("runTarvikFlow"), c.body);
        window.workflowEditor->runWithCatalogBox()->setChecked(c.catalogSetting);
        // The argument says no Catalog even in the last case, where the box is ticked. The
        // reported mode is expected to be "tarvikflow" in all four.
        const auto [isError, outcome] = run(QJsonObject{{QStringLiteral("catalog"), false}});
        EXPECT_EQ(isError, c.isError) << c.name << ": " << QJsonDocument(outcome).toJson().toStdString();
        EXPECT_EQ(outcome.value(QStringLiteral("outcome")).toString(), QString::fromLatin1(c.outcome)) << c.name;
        EXPECT_EQ(outcome.value(QStringLiteral("mode")).toString(), QStringLiteral("tarvikflow")) << c.name;
        // list_products is asked after each run, because it has to repeat that run's outcome and
        // call the list complete only when the run succeeded.
        const QJsonObject listed = products();
        EXPECT_EQ(listed.value(QStringLiteral("complete")).toBool(), !c.isError) << c.name;
        EXPECT_EQ(listed.value(QStringLiteral("outcome")).toString(), QString::fromLatin1(c.outcome)) << c.name;
        if (!c.isError)
            EXPECT_EQ(listed.value(QStringLiteral("files")).toArray(),
                      QJsonArray{QString::fromStdString(written.string())})
                << c.name;
        else
            EXPECT_TRUE(listed.value(QStringLiteral("files")).toArray().isEmpty()) << c.name;
    }
    // The busy mark has to be released after failed and stopped runs too, or each later call would
    // be refused.
    EXPECT_FALSE(state.busy);
}

TEST(McpTools, ReadsTheLastLinesOfTheLog)
{
    test::ScopedHome home;
    test::TempDir folder;
    TarvikMainWindow window;
    window.appLogPath = QString::fromStdString((folder / "app.log").string());
    QFile log(window.appLogPath);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    // Writes the numbers 1 to 2500 with an additional blank line after each hundredth one. The
    // file therefore ends in a blank line, which makes the check of the last line meaningful.
    for (int i = 1; i <= 2500; ++i)
        log.write(QByteArray::number(i) + (i % 100 == 0 ? "\n\n" : "\n"));
    log.close();
    McpToolState state;
    // Without an argument 60 lines come back, and the count is held between 1 and 2000. As the
    // file has 2500 lines, the 2000 comes from the bound and not from the file's length. Zero, a
    // string and a fraction all end up as 1.
    const struct {
        QJsonObject arguments;
        int count;
    } cases[] = {
        {QJsonObject(), 60},
        {QJsonObject{{QStringLiteral("lines"), 5000}}, 2000},
        {QJsonObject{{QStringLiteral("lines"), 0}}, 1},
        {QJsonObject{{QStringLiteral("lines"), QStringLiteral("ten")}}, 1},
        {QJsonObject{{QStringLiteral("lines"), 2.5}}, 1},
        {QJsonObject{{QStringLiteral("lines"), 3}}, 3},
    };
    for (const auto& c : cases) {
        const QStringList lines = toolText(mcpCallTool(state, window, QStringLiteral("read_log"), c.arguments))
                                      .split(QLatin1Char('\n'));
        EXPECT_EQ(lines.size(), c.count);
        EXPECT_EQ(lines.last(), QStringLiteral("2500")); // the last line, blank lines dropped
    }
}

TEST(McpServer, AnswersAMessageBoxAndRecordsItOnce)
{
    QStringList messages;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Catalog"), QStringLiteral("No tiles."),
                    QMessageBox::Yes | QMessageBox::No);
    // The answerer runs from the box's own event loop, as the server's timer does.
    QTimer::singleShot(50, [&] {
        // The second pass finds the same box again, or one already answered, and must not record
        // it twice.
        mcpAutoAnswerDialogs(messages);
        mcpAutoAnswerDialogs(messages);
    });
    // Closing with -1 makes exec() return something other than Yes, so a box left unanswered fails
    // the test and does not hang it. With the box as context, the timer is dropped once the box is
    // destroyed.
    QTimer::singleShot(5000, &box, [&] { box.done(-1); }); // a safety net, never reached when it works
    EXPECT_EQ(box.exec(), QMessageBox::Yes);
    EXPECT_EQ(messages, QStringList{QStringLiteral("Catalog: No tiles.")});
}

// Reads a pipe to its end.
static std::string drain(int fd)
{
    std::string text;
    char block[4096];
    // read returns 0 only when no write end is open any more, so the caller has to close its own
    // copy first. An error, reported as a negative count, ends the loop as well.
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;)
        text.append(block, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

TEST(McpServer, OnlyAnswersReachStandardOutputOnceTheServerHoldsIt)
{
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    // Standard output is redirected in a child process, because doing it here would also redirect
    // the output of the test program itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // After the duplication the child needs only descriptors 1 and 2. The original ends are
        // closed so that none of them keeps a pipe open.
        for (int fd : {out[0], out[1], err[0], err[1]})
            ::close(fd);
        // Claimed only after the pipes are in place, so the channel holds the pipe that the parent
        // reads as standard output.
        const auto channel = mcpClaimStandardOutput();
        std::printf("printf chatter\n");
        // Flushed by hand, since the child leaves through _Exit, which does not promise to write
        // out buffered text.
        std::fflush(stdout);
        std::cout << "stream chatter" << std::endl;
        channel->send(mcpToolResult(QStringLiteral("answer"), false));
        // Ends the child on the spot, without the exit handlers and static destructors it
        // inherited from the test program.
        std::_Exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the write ends are closed by now; with them open, drain would wait
    // for an end that never comes.
    const std::string answers = drain(out[0]);
    const std::string chatter = drain(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Compared in full: one compact JSON line with its line feed and nothing else, so a single
    // stray character on standard output would fail.
    EXPECT_EQ(answers, "{\"content\":[{\"text\":\"answer\",\"type\":\"text\"}],\"isError\":false}\n");
    // The chatter is not lost but diverted to standard error, whether it was written through
    // printf or through the stream.
    EXPECT_NE(chatter.find("printf chatter"), std::string::npos) << chatter;
    EXPECT_NE(chatter.find("stream chatter"), std::string::npos) << chatter;
}

namespace tarvik {
namespace {

// What run_workflow's ticker sends over a Catalog run of four tiles (and one
// empty grid cell): a notice whenever the progress has grown. The stages the
// run carries out for all tiles move it before any tile does, below the
// share they are given; from then on a whole number means that many tiles
// done, and the total stays the tile count throughout.
TEST(McpTools, CatalogProgressMovesThroughTheSharedStagesAndThenCountsTiles)
{
    std::vector<CatalogPlanTile> tiles(5);
    // Tile 2 gets no points and stands for the empty grid cell. It is left out of the total, which
    // is why 4 is expected with five entries.
    for (std::size_t i = 0; i < tiles.size(); ++i)
        tiles[i].points = i == 2 ? 0 : 1000;
    CatalogSharedStages shared;
    struct Notice {
        double done;
        double total;
        QString message;
    };
    std::vector<Notice> sent;
    const auto tick = [&] {
        const McpRunProgress now = mcpCatalogRunProgress(tiles, shared);
        // Only real growth is sent; an equal or smaller value is passed over, as is a run whose
        // total is still zero. The very first notice goes out even at 0.
        if (now.total > 0.0 && (sent.empty() || now.done > sent.back().done))
            sent.push_back({now.done, now.total, now.message});
    };
    const auto running = [&](std::size_t i, float share) {
        tiles[i].state = kTileRunning;
        tiles[i].progress = share;
    };

    // Six ticks follow, and each has to send a notice. Entering a stage must therefore already
    // stand higher than the middle of the stage before it.
    catalog_shared_stages_begin(shared);
    tick();
    catalog_shared_stages_move(shared, 0.5);
    tick();
    catalog_shared_stages_enter(shared, CatalogSharedStage::TileCut);
    tick();
    catalog_shared_stages_move(shared, 0.4);
    tick();
    catalog_shared_stages_enter(shared, CatalogSharedStage::TileIndexes);
    tick();
    catalog_shared_stages_move(shared, 1.0);
    tick();
    // Remembered here to separate the notices of the shared stages from those of the tiles in the
    // checks below.
    const std::size_t sharedNotices = sent.size();
    catalog_shared_stages_end(shared);
    running(0, 0.0f);
    tick();
    // Neither 0 nor 0.01 produces a notice, because the shared stages already reached more than
    // that. The next one comes with 0.6.
    running(0, 0.01f);
    tick();
    running(0, 0.6f);
    tick();
    tiles[0].state = kTileDone;
    tick();
    running(1, 0.5f);
    tick();
    // A failed tile has ended and counts as one, like a finished one. Tiles 0 and 1 make 2, and
    // tile 3, running with a full share, adds only 0.99, which gives the 2.99 expected below.
    tiles[1].state = kTileFailed;
    running(3, 1.0f);
    tick();
    tiles[3].state = kTileDone;
    tiles[4].state = kTileDone;
    tick();

    // Asserted first, because the checks below index the list relative to this count.
    ASSERT_EQ(sharedNotices, 6u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].total, 4.0);
        EXPECT_TRUE(sent[i].message.contains(QStringLiteral(" tile(s) done"))) << sent[i].message.toStdString();
        if (i < sharedNotices) {
            // The last shared notice lies exactly on the share, so the small allowance keeps
            // rounding from failing it.
            EXPECT_LT(sent[i].done, kMcpSharedStagesShare + 1e-12);
            EXPECT_TRUE(sent[i].message.startsWith(QStringLiteral("0 of 4 tile(s) done; preparing the tiles: ")))
                << sent[i].message.toStdString();
        }
    }
    EXPECT_EQ(sent[0].done, 0.0);
    EXPECT_DOUBLE_EQ(sent[sharedNotices - 1].done, kMcpSharedStagesShare);
    // The third notice is the tick right after TileCut was entered, hence stage 2 of 3 at 0 %.
    EXPECT_EQ(sent[2].message,
              QStringLiteral("0 of 4 tile(s) done; preparing the tiles: cutting the sources into tiles (stage 2 of 3, 0 %)"));
    // The first tile starting at nothing is no news; its share is once it
    // passes what the shared stages reached.
    ASSERT_EQ(sent.size(), sharedNotices + 5);
    EXPECT_NEAR(sent[sharedNotices].done, 0.6, 1e-6);
    EXPECT_EQ(sent[sharedNotices].message, QStringLiteral("0 of 4 tile(s) done"));
    EXPECT_EQ(sent[sharedNotices + 1].done, 1.0);
    EXPECT_EQ(sent[sharedNotices + 1].message, QStringLiteral("1 of 4 tile(s) done"));
    EXPECT_EQ(sent[sharedNotices + 2].done, 1.5);
    // A running tile never counts as whole before it has ended.
    EXPECT_NEAR(sent[sharedNotices + 3].done, 2.99, 1e-6);
    // The text counts the tiles that have ended, so it says 2 although the progress value stands
    // just short of 3.
    EXPECT_EQ(sent[sharedNotices + 3].message, QStringLiteral("2 of 4 tile(s) done"));
    EXPECT_EQ(sent.back().done, 4.0);
    EXPECT_EQ(sent.back().message, QStringLiteral("4 of 4 tile(s) done"));
}

} // namespace
} // namespace tarvik
