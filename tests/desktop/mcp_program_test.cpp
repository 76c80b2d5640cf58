// The built program as an MCP server, the way a client starts it: no display,
// requests on standard input, answers on standard output and nothing else
// there, malformed lines ignored while it keeps serving, and exit code 0 when
// the client closes its end.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "support/test_support.h"

// POSIX leaves the declaration of environ to the program. KeepsServingWhenTheClientStopsReading
// walks it to build the child's environment by hand, where the other tests use
// QProcessEnvironment.
extern char** environ;

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Tarvik --mcp for a sandboxed user with no display of any kind.
void startServer(QProcess& server, const fs::path& home, const QStringList& extra = {})
{
    // Starting from the runner's own environment keeps the variables the program may need to load.
    // The platform variable goes along with the display ones, so a value set for the test run
    // cannot pick the server's platform for it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    // The XDG variables take precedence over HOME where they are set, so changing HOME alone could
    // still lead the server to the real user's folders.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home / "config").string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString((home / "cache").string()));
    server.setProcessEnvironment(env);
    // start() returns before the program is known to run, so callers check waitForStarted() before
    // they write. The extra options come after --mcp.
    server.start(QStringLiteral(TARVIK_GUI_PATH), QStringList{QStringLiteral("--mcp")} + extra);
}

// The longest request line the server takes.
constexpr qsizetype kMaxLineBytes = 8 * 1024 * 1024;

// Anything that is not a JSON object, broken text included, becomes an empty object, so lookups on
// it give defaults such as id 0 instead of failing at once. Expected texts passed through here
// must therefore be valid JSON, or two empty objects would compare equal.
QJsonObject parsed(const QByteArray& line)
{
    return QJsonDocument::fromJson(line).object();
}

// One tools/call request as the line a client writes.
QByteArray toolCallLine(int id, const char* tool, const QJsonObject& arguments)
{
    const QJsonObject params{{QStringLiteral("name"), QString::fromLatin1(tool)}, {QStringLiteral("arguments"), arguments}};
    // The protocol is one request per line. Compact output has no line breaks, and one inside a
    // string is written as an escape, so the appended line feed is the only one.
    return QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                     {QStringLiteral("id"), id},
                                     {QStringLiteral("method"), QStringLiteral("tools/call")},
                                     {QStringLiteral("params"), params}})
               .toJson(QJsonDocument::Compact) +
           "\n";
}

// Sends 17 lines in one go and matches the answers by position. Four get none: the three requests
// without an id and the last line, which has no line feed. That leaves the 13 answers expected
// below; a line added to the requests shifts the indexes of the answers after it.
TEST(McpProgram, AnswersOneLinePerRequestWithoutADisplayAndEndsWithTheInput)
{
    test::TempDir dir;
    QProcess server;
    startServer(server, dir.path());
    ASSERT_TRUE(server.waitForStarted(30000));
    QByteArray requests =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
        "{}\n"
        "[1]\n"
        "not json\n"
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"resources/list\"}\n"
        "{\"method\":\"notifications/initialized\"}\n"
        "{\"method\":\"tools/list\"}\n" // a notification: no answer, whatever the method
        "{\"id\":\"a\",\"method\":\"ping\"}\r\n"
        "{\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999-01-01\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"read_log\","
        "\"arguments\":{\"lines\":2000}}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"tools/call\",\"params\":{}}\n";
    // A line beyond the bound is skipped with one error; the server goes on.
    requests += QByteArray(kMaxLineBytes + 1, 'x') + "\n";
    // The ping with id 9 shows that reading resumes at the line after the oversized one.
    requests += "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\n"
                "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}"; // no line feed: never answered
    // The channel closes only once the buffered requests are written. waitForFinished() keeps
    // feeding the input and collecting the output meanwhile, so more than 8 MiB of requests cannot
    // leave both sides stuck on full pipes.
    server.write(requests);
    server.closeWriteChannel();
    ASSERT_TRUE(server.waitForFinished(120000)) << server.readAllStandardError().toStdString();
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0) << server.readAllStandardError().toStdString();

    const QByteArray out = server.readAllStandardOutput();
    // The final line feed is cut off before the split, which would otherwise yield an empty
    // fourteenth entry.
    ASSERT_TRUE(out.endsWith('\n')) << out.toStdString();
    const QList<QByteArray> lines = out.left(out.size() - 1).split('\n');
    // Every line on standard output is an answer, in the order of the
    // requests: start-up chatter went elsewhere.
    ASSERT_EQ(lines.size(), 13) << out.toStdString();

    const QJsonObject initialize = parsed(lines[0]);
    EXPECT_EQ(initialize.value(QStringLiteral("id")).toInt(), 1);
    // The first request names no protocol version and gets 2025-06-18. The raw text is searched,
    // so the compact spelling without spaces is part of what is checked.
    EXPECT_TRUE(lines[0].contains("\"protocolVersion\":\"2025-06-18\"")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("\"capabilities\":{\"tools\":{}}"));
    const QJsonObject serverInfo =
        initialize.value(QStringLiteral("result")).toObject().value(QStringLiteral("serverInfo")).toObject();
    // The whole object is compared, so an additional member fails too, and a new program version
    // has to be entered here.
    EXPECT_EQ(serverInfo, (QJsonObject{{QStringLiteral("name"), QStringLiteral("tarvik")},
                                       {QStringLiteral("version"), QStringLiteral("0.1.8.11")}}));
    // Gives the error code of an answer, or 0 if it has no error. It also requires an id member: a
    // missing one reads as undefined, which is not null, so only an id that is present, null or
    // not, passes.
    const auto errorCode = [](const QByteArray& line) {
        const QJsonObject answer = parsed(line);
        EXPECT_TRUE(answer.value(QStringLiteral("id")).isNull() || answer.contains(QStringLiteral("id")));
        return answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt();
    };
    EXPECT_EQ(errorCode(lines[1]), -32600) << lines[1].toStdString(); // {}
    EXPECT_EQ(errorCode(lines[2]), -32600) << lines[2].toStdString(); // a batch
    EXPECT_EQ(errorCode(lines[3]), -32700) << lines[3].toStdString(); // not JSON
    // None of these three lines carried an id to send back, so the answer has to say null
    // explicitly.
    for (int i : {1, 2, 3}) {
        EXPECT_TRUE(parsed(lines[i]).contains(QStringLiteral("id")));
        EXPECT_TRUE(parsed(lines[i]).value(QStringLiteral("id")).isNull());
    }
    EXPECT_EQ(parsed(lines[4]),
              parsed(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: resources/list"}})"));
    // The id comes back with its own type, here a string. This request also ended in a carriage
    // return and line feed and had no jsonrpc member, and is answered all the same.
    EXPECT_EQ(parsed(lines[5]), parsed(R"({"jsonrpc":"2.0","id":"a","result":{}})"));
    // A version the server knows is echoed; the unknown 1999-01-01 of the next answer gets
    // 2025-06-18, the same as naming none.
    EXPECT_EQ(parsed(lines[6]).value(QStringLiteral("result")).toObject().value(QStringLiteral("protocolVersion")),
              QStringLiteral("2024-11-05"));
    EXPECT_EQ(parsed(lines[7]).value(QStringLiteral("id")).toInt(), 6);
    EXPECT_EQ(parsed(lines[7]).value(QStringLiteral("result")).toObject().value(QStringLiteral("protocolVersion")),
              QStringLiteral("2025-06-18"));
    const QJsonObject log = parsed(lines[8]).value(QStringLiteral("result")).toObject();
    EXPECT_FALSE(log.value(QStringLiteral("isError")).toBool());
    EXPECT_TRUE(log.value(QStringLiteral("content")).toArray().at(0).toObject().value(QStringLiteral("text")).toString()
                    .contains(QStringLiteral("MCP server started on standard input/output with the window hidden.")));
    // An unknown tool is a protocol error with a code, not a tool result with isError set. The
    // call with id 8, which names no tool at all, gets the same code.
    EXPECT_EQ(parsed(lines[9]),
              parsed(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: nope"}})"));
    EXPECT_EQ(parsed(lines[10]).value(QStringLiteral("id")).toInt(), 8);
    EXPECT_EQ(errorCode(lines[10]), -32602);
    // The line was 8388609 bytes, one more than kMaxLineBytes, so this pins the bound from above.
    EXPECT_EQ(errorCode(lines[11]), -32600);
    EXPECT_TRUE(parsed(lines[11]).value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString()
                    .contains(QStringLiteral("longer than")))
        << lines[11].toStdString();
    EXPECT_EQ(parsed(lines[12]), parsed(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
}

// In each case the last argument is the one refused, which is why the message is searched for
// extra.last(). The third case starts with --show, which is accepted, so the error has to name
// --freeze-check.
TEST(McpProgram, RefusesWhatItDoesNotTakeOnItsCommandLine)
{
    test::TempDir dir;
    for (const QStringList& extra : {QStringList{QStringLiteral("--bogus")}, QStringList{QStringLiteral("file.tarvk")},
                                     QStringList{QStringLiteral("--show"), QStringLiteral("--freeze-check")}}) {
        QProcess server;
        startServer(server, dir.path(), extra);
        ASSERT_TRUE(server.waitForStarted(30000));
        // With its input closed, a server that started in spite of the argument would end with
        // code 0 and fail the check below, rather than wait for requests until the timeout.
        server.closeWriteChannel();
        ASSERT_TRUE(server.waitForFinished(120000));
        EXPECT_EQ(server.exitCode(), 2) << extra.join(' ').toStdString();
        EXPECT_TRUE(server.readAllStandardOutput().isEmpty());
        const QByteArray err = server.readAllStandardError();
        EXPECT_TRUE(err.contains("ERROR: ") && err.contains(extra.last().toUtf8())) << err.toStdString();
    }
}

// The counterpart of the "window hidden" log line in the first test. The text can be searched in
// the raw answer because it holds nothing that JSON would escape.
TEST(McpProgram, ShowsTheWindowWhenAskedAndSaysSoInTheLog)
{
    test::TempDir dir;
    QProcess server;
    startServer(server, dir.path(), {QStringLiteral("--show")});
    ASSERT_TRUE(server.waitForStarted(30000));
    server.write("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"read_log\"}}\n");
    server.closeWriteChannel();
    ASSERT_TRUE(server.waitForFinished(120000));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_TRUE(server.readAllStandardOutput().contains("MCP server started on standard input/output with the window shown."));
}

// A client that sends its requests and closes its end at once (a shell
// pipe) still gets the answer of a run that was working when input ended.
TEST(McpProgram, EndOfInputWaitsForTheRunThatIsWorking)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::TempDir dir;
    // Reading builds index files beside the cloud: a copy.
    const fs::path cloud = dir / "MixedConifer.laz";
    fs::copy_file(shared, cloud);
    const QString folder = QString::fromStdString(dir.path().string());
    const auto request = toolCallLine;
    QProcess server;
    startServer(server, dir / "home");
    ASSERT_TRUE(server.waitForStarted(30000));
    // Adding clouds waits for the load in a nested loop, where later lines
    // would be served first: each step waits for its answer, as clients do.
    const QByteArray steps[] = {
        request(1, "create_project", {{"folder", folder}, {"name", "p"}}),
        request(2, "add_point_clouds", {{"paths", QJsonArray{QString::fromStdString(cloud.string())}}}),
        request(3, "configure_workflow", {{"tools", "Ground Filtering,DTM"}}),
    };
    for (const QByteArray& step : steps) {
        // canReadLine() comes first because the answer may already be buffered, and waiting for
        // new data would then run into the timeout. The loop is needed because one wake-up may
        // bring only part of a line; the limit of 300 seconds holds for each wait, not for the
        // step.
        server.write(step);
        while (!server.canReadLine())
            ASSERT_TRUE(server.waitForReadyRead(300000)) << step.toStdString();
        const QJsonObject answer = parsed(server.readLine());
        // The default of true makes an answer without a result, such as a protocol error, count as
        // failed.
        EXPECT_FALSE(answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("isError")).toBool(true))
            << step.toStdString();
    }
    // The run starts only after the three steps are answered, and the input closes right behind
    // it, so the end of input arrives with this request still open.
    server.write(request(4, "run_workflow", {}));
    server.closeWriteChannel();
    ASSERT_TRUE(server.waitForFinished(600000));
    EXPECT_EQ(server.exitCode(), 0);
    const QList<QByteArray> lines = server.readAllStandardOutput().trimmed().split('\n');
    // The answers to the steps were already taken by readLine(), so only the run's own answer is
    // left.
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject run = parsed(lines[0]);
    EXPECT_EQ(run.value(QStringLiteral("id")).toInt(), 4);
    const QString text =
        run.value(QStringLiteral("result")).toObject().value(QStringLiteral("content")).toArray().at(0).toObject().value(
            QStringLiteral("text")).toString();
    // The text of a tool answer is itself a JSON document, so it is parsed a second time.
    EXPECT_EQ(QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("mode")).toString(),
              QStringLiteral("tarvikflow"))
        << text.toStdString();
}

// A client that sends its requests without waiting for the answers gets them
// served one at a time in order: the second cloud is added after the first,
// and the run starts on the complete project, not on a half-built one.
TEST(McpProgram, PipelinedRequestsAreServedInOrder)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path first = dir / "a.laz";
    const fs::path second = dir / "b.laz";
    fs::copy_file(shared, first);
    fs::copy_file(shared, second);
    const QString folder = QString::fromStdString(dir.path().string());
    const auto request = toolCallLine;
    const auto path = [](const fs::path& p) { return QJsonArray{QString::fromStdString(p.string())}; };
    QProcess server;
    startServer(server, dir / "home");
    ASSERT_TRUE(server.waitForStarted(30000));
    // One write carries all six requests, so nothing on the client's side spaces them out; any
    // order among them is the server's doing.
    server.write(request(1, "create_project", {{"folder", folder}, {"name", "p"}}) +
                 request(2, "add_point_clouds", {{"paths", path(first)}}) +
                 request(3, "add_point_clouds", {{"paths", path(second)}}) +
                 request(4, "configure_workflow", {{"tools", "Ground Filtering,DTM"}}) +
                 request(5, "run_workflow", {}) + request(6, "get_status", {}));
    QList<QJsonObject> answers;
    const auto text = [](const QJsonObject& answer) {
        return answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("content")).toArray().at(0)
            .toObject().value(QStringLiteral("text")).toString();
    };
    while (answers.size() < 6) {
        while (!server.canReadLine())
            ASSERT_TRUE(server.waitForReadyRead(600000)) << "answers so far: " << answers.size();
        answers.append(parsed(server.readLine()));
    }
    // Sent only after the run has been answered, since it asks for the files that run produced.
    server.write(request(7, "list_products", {}));
    server.closeWriteChannel();
    ASSERT_TRUE(server.waitForFinished(300000));
    EXPECT_EQ(server.exitCode(), 0);
    // One answer should be left. A second line would make this text invalid JSON, its id would
    // read as 0, and the order check below would fail.
    answers.append(parsed(server.readAllStandardOutput().trimmed()));

    QList<int> ids;
    for (const QJsonObject& answer : answers)
        ids.append(answer.value(QStringLiteral("id")).toInt());
    // The status request is served while the run works, so it may come first.
    ASSERT_TRUE(ids == (QList<int>{1, 2, 3, 4, 5, 6, 7}) || ids == (QList<int>{1, 2, 3, 4, 6, 5, 7})) << [&] {
        QStringList t;
        for (int id : ids)
            t << QString::number(id);
        return t.join(',').toStdString();
    }();
    // The counts 1 and then 2 show that the second cloud was added to a project that already held
    // the first.
    EXPECT_TRUE(text(answers[1]).startsWith(QStringLiteral("Added; the project has 1 point-cloud file(s), ")))
        << text(answers[1]).toStdString();
    EXPECT_TRUE(text(answers[2]).startsWith(QStringLiteral("Added; the project has 2 point-cloud file(s), ")))
        << text(answers[2]).toStdString();
    // The run's answer has no fixed place: with the order 1,2,3,4,6,5,7 the fifth answer is the
    // status, and the run is answers[5].
    const QJsonObject run = ids[4] == 5 ? answers[4] : answers[5];
    EXPECT_FALSE(run.value(QStringLiteral("result")).toObject().value(QStringLiteral("isError")).toBool(true))
        << text(run).toStdString();
    const QJsonObject outcome = QJsonDocument::fromJson(text(run).toUtf8()).object();
    EXPECT_EQ(outcome.value(QStringLiteral("outcome")).toString(), QStringLiteral("complete")) << text(run).toStdString();
    // Both clouds took part, so the run did not start before the second was added.
    EXPECT_EQ(outcome.value(QStringLiteral("point_cloud_files")).toArray().size(), 2);

    // The products of a workflow run without Catalog are listed, as written.
    const QJsonObject products = QJsonDocument::fromJson(text(answers[6]).toUtf8()).object();
    EXPECT_TRUE(products.value(QStringLiteral("complete")).toBool()) << text(answers[6]).toStdString();
    const QJsonArray files = products.value(QStringLiteral("files")).toArray();
    // The "p" in the path is the project name given to create_project. The listed entry must match
    // this path as text, character for character.
    const QString dtm = QString::fromStdString((dir / "p" / "TarvikFlow" / "Products" / "DTM" / "DTM.tif").string());
    EXPECT_TRUE(files.contains(dtm)) << text(answers[6]).toStdString();
    for (const QJsonValue& file : files)
        EXPECT_TRUE(fs::is_regular_file(file.toString().toStdString())) << file.toString().toStdString();
}

// A client that stops reading (it closed its end of the answers) does not
// kill the server: the failed writes are ignored and the end of input still
// ends it with code 0.
TEST(McpProgram, KeepsServingWhenTheClientStopsReading)
{
    // Uses plain pipes and posix_spawn so that the test itself decides when the reading end of the
    // answers closes.
    test::TempDir dir;
    const std::string home = (dir / "home").string();
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server reads its requests from in[0] as standard input and writes its answers to out[1]
    // as standard output.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child must not inherit the far ends. Its own copy of in[1] would keep the input from
    // ever ending, and a copy of out[0] would leave a reader, so its writes would not fail.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The same sandbox as startServer, built by hand. The own values come first and the inherited
    // ones are skipped by name, so no variable appears twice. Every inherited XDG_ variable is
    // dropped, not only the three replaced here.
    std::vector<std::string> envTexts = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                         "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache"};
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
            name != "QT_QPA_PLATFORM")
            envTexts.push_back(text);
    }
    // The pointers are taken only after envTexts is complete, because a later push_back could move
    // the strings and leave them dangling. The list must end in a null pointer.
    std::vector<char*> envp;
    for (std::string& text : envTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = TARVIK_GUI_PATH;
    std::string option = "--mcp";
    char* argv[] = {program.data(), option.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, and pid means something only when that is 0,
    // hence the check before waitpid.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    ::close(out[0]); // the client reads no answer at all
    // By now no process holds out[0], so an answer written by the server fails and raises SIGPIPE,
    // which by default ends a process. The server has to survive that for both requests.
    const std::string requests = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"tools/list\"}\n";
    ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    ::close(in[1]);
    // This wait has no timeout; it relies on the server ending once in[1], the last writing end of
    // its input, is closed.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // The exit status is defined only for a normal exit, so an end by signal is turned into -1,
    // which cannot pass for 0.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

} // namespace
} // namespace tarvik
