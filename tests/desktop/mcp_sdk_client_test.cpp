// The MCP server driven by the official Model Context Protocol TypeScript SDK,
// run by Node, as an outside AI client drives it: connect, list the tools,
// create a project, add a real plot, build and run a workflow, and follow the
// run while it works. Skips when Node or the SDK package cannot be had.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSdkVersion = "1.32.2";

// Prints one JSON object with what the client saw; the test judges it.
constexpr const char* kClientScript = R"JS(
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const [program, projectParent, cloud] = process.argv.slice(2);
const text = (r) => (r.content && r.content[0] && r.content[0].text) || '';
(async () => {
  const out = {};
  const transport = new StdioClientTransport({ command: program, args: ['--mcp'], env: process.env, stderr: 'ignore' });
  const client = new Client({ name: 'tarvik-ci', version: '1' });
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  const status = await client.callTool({ name: 'get_status', arguments: {} });
  out.status = { isError: status.isError, body: JSON.parse(text(status)) };
  try {
    await client.callTool({ name: 'nope', arguments: {} });
    out.nope = { answered: true };
  } catch (e) {
    out.nope = { code: e.code, message: String(e.message) };
  }
  const created = await client.callTool({ name: 'create_project', arguments: { folder: projectParent, name: 'p' } });
  out.created = { isError: created.isError, text: text(created) };
  const noPaths = await client.callTool({ name: 'add_point_clouds', arguments: { paths: 'x' } });
  out.noPaths = { isError: noPaths.isError, text: text(noPaths) };
  const added = await client.callTool({ name: 'add_point_clouds', arguments: { paths: [cloud] } });
  out.added = { isError: added.isError, text: text(added) };
  const configured = await client.callTool({ name: 'configure_workflow', arguments: { tools: 'Ground Filtering,DTM' } });
  out.configured = { isError: configured.isError, text: text(configured) };
  // A second run and a status request sent right behind the first: both are
  // answered while the first run works, the second run refused.
  const order = [];
  const run = client.callTool({ name: 'run_workflow', arguments: {} }, undefined, { timeout: 1800000 })
    .then((r) => { order.push('run'); return r; });
  const second = client.callTool({ name: 'run_workflow', arguments: {} }).then((r) => { order.push('second'); return r; });
  const during = client.callTool({ name: 'get_status', arguments: {} }).then((r) => { order.push('status'); return r; });
  const [ran, refused, statusDuring] = await Promise.all([run, second, during]);
  out.order = order;
  out.ran = { isError: ran.isError, body: JSON.parse(text(ran)) };
  out.refused = { isError: refused.isError, text: text(refused) };
  out.statusDuring = JSON.parse(text(statusDuring));
  const products = await client.callTool({ name: 'list_products', arguments: {} });
  out.products = JSON.parse(text(products));
  const many = await client.callTool({ name: 'read_log', arguments: { lines: 5000 } });
  out.logLines = text(many).split('\n').length;
  const one = await client.callTool({ name: 'read_log', arguments: { lines: 0 } });
  out.oneLine = text(one).split('\n').length;
  const view = await client.callTool({ name: 'show_view', arguments: { view: '3D' } });
  out.view = text(view);
  const shot = await client.callTool({ name: 'screenshot', arguments: {} });
  out.shot = { type: shot.content[0].type, mimeType: shot.content[0].mimeType,
               head: Buffer.from(shot.content[0].data || '', 'base64').subarray(0, 8).toString('hex') };
  const shown = await client.callTool({ name: 'get_status', arguments: {} });
  out.afterShot = shown.isError;
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
})().catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
)JS";

// A long Catalog run followed with the SDK's own progress handling: first a
// run the client cancels after its first tile, then a run under a time-out of
// a few seconds that the progress notifications keep alive. The run is cut
// into some seventy tiles of 50 m, each well under the time-out even on two
// cores that a build shares, so on two cores as on fifteen the run comes
// further many times within the time-out and lasts several times it; the
// time-out is fixed, not taken from a silence measured on the machine.
// Before, the project files that are no project, or that name a system
// folder, are refused. Prints one JSON object with what the client saw.
constexpr const char* kLongRunScript = R"JS(
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const [program, projectParent, foreignProject, ...clouds] = process.argv.slice(2);
const text = (r) => (r.content && r.content[0] && r.content[0].text) || '';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
(async () => {
  const out = { errors: [] };
  const transport = new StdioClientTransport({ command: program, args: ['--mcp'], env: process.env, stderr: 'ignore' });
  const client = new Client({ name: 'tarvik-ci', version: '1' });
  client.onerror = (e) => out.errors.push(String(e));
  await client.connect(transport);

  out.refused = [];
  for (const path of ['/etc/passwd', '/etc/shadow', '../../../../../../etc/shadow', foreignProject]) {
    const r = await client.callTool({ name: 'open_project', arguments: { path } });
    out.refused.push({ path, isError: !!r.isError, text: text(r) });
  }
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return { isError: !!r.isError, text: text(r) };
  };
  out.created = await call('create_project', { folder: projectParent, name: 'long' });
  out.added = await call('add_point_clouds', { paths: clouds });
  out.configured = await call('configure_workflow',
    { tools: 'Ground Filtering,DTM', catalog: true, tile_size_m: 50, buffer_m: 5 });
  const idle = async () => {
    for (;;) {
      const status = JSON.parse((await call('get_status', {})).text);
      if (!status.busy) return status;
      await sleep(250);
    }
  };

  // Cancelled once the first tile is done: the run stops between tiles.
  const abort = new AbortController();
  const cancelProgress = [];
  out.cancel = {};
  try {
    await client.callTool({ name: 'run_workflow', arguments: { catalog: true, tiles_at_once: 1 } }, undefined, {
      signal: abort.signal, timeout: 1800000,
      onprogress: (p) => {
        cancelProgress.push(p);
        if (p.progress >= 1 && !abort.signal.aborted) abort.abort('enough');
      },
    });
    out.cancel.answered = true;
  } catch (e) {
    out.cancel.error = String(e);
  }
  out.cancel.progress = cancelProgress;
  out.cancel.preparing = cancelProgress.filter((p) => String(p.message).includes('; preparing the tiles: ')).length;
  const afterCancel = await idle();
  out.cancel.lastRun = afterCancel.last_catalog_run;
  out.cancel.products = JSON.parse((await call('list_products', {})).text);

  // Under a short time-out that every progress notification renews: twenty
  // times the 200 ms the server waits between looks at the run, the work of
  // several tiles even on two cores that a build shares, and a small part of
  // the run, which computes the tiles the cancelled run left.
  const progress = [];
  const started = Date.now();
  out.timeoutMs = 4000;
  try {
    const ran = await client.callTool({ name: 'run_workflow', arguments: { catalog: true, tiles_at_once: 1 } }, undefined, {
      timeout: out.timeoutMs, resetTimeoutOnProgress: true,
      onprogress: (p) => progress.push(Object.assign({ ms: Date.now() - started }, p)),
    });
    out.run = { isError: !!ran.isError, body: JSON.parse(text(ran)) };
  } catch (e) {
    out.run = { error: String(e) };
  }
  out.run.ms = Date.now() - started;
  out.run.progress = progress;
  // The rerun's longest silence and the progress it followed.
  out.run.longestGapMs = 0;
  out.run.longestGapAfter = -1;
  progress.concat([{ ms: out.run.ms, progress: NaN }]).reduce((before, p) => {
    if (p.ms - before.ms > out.run.longestGapMs) {
      out.run.longestGapMs = p.ms - before.ms;
      out.run.longestGapAfter = before.progress;
    }
    return p;
  }, { ms: 0, progress: -1 });
  out.products = JSON.parse((await call('list_products', {})).text);
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
})().catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
)JS";

// The SDK installed once into a cache folder outside the clone.
fs::path sdkPrefix(std::string& skipReason)
{
    const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() || npm.isEmpty()) {
        skipReason = "Node is not installed; the MCP SDK client cannot run";
        return {};
    }
    const fs::path prefix = fs::temp_directory_path() / "tarvik-npm-mcp";
    if (fs::exists(prefix / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
        return prefix;
    QProcess install;
    install.start(npm, {QStringLiteral("install"), QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
                        QStringLiteral("--prefix"), QString::fromStdString(prefix.string()),
                        QStringLiteral("@modelcontextprotocol/sdk@") + QString::fromLatin1(kSdkVersion)});
    if (!install.waitForFinished(300000) || install.exitCode() != 0) {
        skipReason = "installing @modelcontextprotocol/sdk failed (no network?): " +
                     install.readAllStandardError().toStdString();
        return {};
    }
    return prefix;
}

// The client's environment: no display (the server needs none), a home of its
// own inside the test folder, and the SDK on node's module path.
QProcessEnvironment clientEnvironment(const fs::path& dir, const fs::path& prefix)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    const fs::path home = dir / "home";
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home / "config").string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((home / "data").string()));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString((home / "cache").string()));
    env.insert(QStringLiteral("NODE_PATH"), QString::fromStdString((prefix / "node_modules").string()));
    return env;
}

TEST(McpSdkClient, DrivesAProjectAndARunOnARealPlot)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    std::string skipReason;
    const fs::path prefix = sdkPrefix(skipReason);
    if (prefix.empty())
        GTEST_SKIP() << skipReason;
    test::TempDir dir;
    // Reading builds index files beside the cloud: a copy.
    const fs::path cloud = dir / "MixedConifer.laz";
    fs::copy_file(shared, cloud);
    fs::create_directories(dir / "projects");
    const fs::path script = dir / "client.js";
    test::write_text_file(script, kClientScript);

    QProcess client;
    client.setProcessEnvironment(clientEnvironment(dir.path(), prefix));
    client.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                 {QString::fromStdString(script.string()), QStringLiteral(TARVIK_GUI_PATH),
                  QString::fromStdString((dir / "projects").string()), QString::fromStdString(cloud.string())});
    ASSERT_TRUE(client.waitForFinished(1800000));
    const QByteArray err = client.readAllStandardError();
    ASSERT_EQ(client.exitCode(), 0) << err.toStdString();
    const QJsonObject out = QJsonDocument::fromJson(client.readAllStandardOutput()).object();
    ASSERT_FALSE(out.isEmpty()) << err.toStdString();

    EXPECT_EQ(out.value("server").toObject().value("version").toString(), QStringLiteral("0.1.8.11"));
    EXPECT_EQ(out.value("tools").toArray(),
              QJsonArray::fromStringList({"get_status", "create_project", "open_project", "add_point_clouds",
                                          "load_workflow", "configure_workflow", "run_workflow", "stop_processing",
                                          "list_products", "show_view", "screenshot", "read_log"}));
    const QJsonObject status = out.value("status").toObject();
    EXPECT_FALSE(status.value("isError").toBool());
    EXPECT_EQ(status.value("body").toObject().value("version").toString(), QStringLiteral("0.1.8.11"));
    EXPECT_FALSE(status.value("body").toObject().value("busy").toBool(true));
    // An unknown tool is a protocol error the SDK raises, not a tool result.
    EXPECT_EQ(out.value("nope").toObject().value("code").toInt(), -32602);
    EXPECT_TRUE(out.value("nope").toObject().value("message").toString().contains(QStringLiteral("Unknown tool: nope")))
        << out.value("nope").toObject().value("message").toString().toStdString();

    const fs::path projectFile = dir / "projects" / "p" / "p.tarvk";
    EXPECT_EQ(out.value("created").toObject().value("text").toString(),
              QStringLiteral("Project created and opened: ") + QString::fromStdString(projectFile.string()));
    EXPECT_TRUE(fs::is_regular_file(projectFile));
    EXPECT_TRUE(out.value("noPaths").toObject().value("isError").toBool());
    EXPECT_EQ(out.value("noPaths").toObject().value("text").toString(), QStringLiteral("No paths given."));
    const QJsonObject added = out.value("added").toObject();
    EXPECT_FALSE(added.value("isError").toBool()) << added.value("text").toString().toStdString();
    EXPECT_TRUE(added.value("text").toString().startsWith(QStringLiteral("Added; the project has 1 point-cloud file(s), ")))
        << added.value("text").toString().toStdString();
    EXPECT_TRUE(out.value("configured").toObject().value("text").toString().startsWith(
        QStringLiteral("Prepared a connected TarvikFlow for Ground Filtering -> DTM")))
        << out.value("configured").toObject().value("text").toString().toStdString();

    EXPECT_EQ(out.value("order").toArray().first().toString(), QStringLiteral("second"));
    EXPECT_EQ(out.value("order").toArray().last().toString(), QStringLiteral("run"));
    EXPECT_TRUE(out.value("refused").toObject().value("isError").toBool());
    EXPECT_EQ(out.value("refused").toObject().value("text").toString(),
              QStringLiteral("Tarvik is processing; wait for run_workflow to return, or call stop_processing."));
    EXPECT_TRUE(out.value("statusDuring").toObject().value("busy").toBool());
    const QJsonObject ran = out.value("ran").toObject();
    const QJsonObject body = ran.value("body").toObject();
    EXPECT_FALSE(ran.value("isError").toBool()) << QJsonDocument(body).toJson().toStdString();
    EXPECT_EQ(body.value("mode").toString(), QStringLiteral("tarvikflow"));
    ASSERT_EQ(body.value("workflow").toArray().size(), 3); // input, ground filtering, DTM
    for (const QJsonValue& node : body.value("workflow").toArray())
        EXPECT_EQ(node.toObject().value("state").toString(), QStringLiteral("complete"));
    EXPECT_TRUE(fs::is_regular_file(dir / "projects" / "p" / "TarvikFlow" / "Products" / "DTM" / "DTM.tif"));
    EXPECT_TRUE(body.value("seconds").isDouble());
    EXPECT_TRUE(body.value("messages").isArray());
    for (const QJsonValue& file : out.value("products").toObject().value("files").toArray())
        EXPECT_TRUE(fs::exists(file.toString().toStdString())) << file.toString().toStdString();

    EXPECT_LE(out.value("logLines").toInt(), 2000);
    EXPECT_EQ(out.value("oneLine").toInt(), 1);
    EXPECT_EQ(out.value("view").toString(), QStringLiteral("3D view shown."));
    const QJsonObject shot = out.value("shot").toObject();
    EXPECT_EQ(shot.value("type").toString(), QStringLiteral("image"));
    EXPECT_EQ(shot.value("mimeType").toString(), QStringLiteral("image/png"));
    EXPECT_EQ(shot.value("head").toString(), QStringLiteral("89504e470d0a1a0a"));
}

TEST(McpSdkClient, FollowsCancelsAndOutlastsATimeOutOnALongCatalogRun)
{
    TARVIK_REQUIRE_SHARED_FILE(first, "bcts/bcts_1.laz");
    std::string skipReason;
    const fs::path prefix = sdkPrefix(skipReason);
    if (prefix.empty())
        GTEST_SKIP() << skipReason;
    test::TempDir dir;
    QStringList arguments;
    const fs::path script = dir / "client.js";
    test::write_text_file(script, kLongRunScript);
    // A project file from elsewhere that names a folder standing in for a
    // system folder as its root: it opens its own folder, never that one.
    const fs::path system = dir / "etc";
    fs::create_directories(system);
    test::write_text_file(system / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    const fs::path downloads = dir / "downloads";
    fs::create_directories(downloads);
    test::write_text_file(downloads / "x.tarvk", "BRENNIC_PROJECT 1\nname=x\nroot=" + system.string() + "\n");
    fs::create_directories(dir / "projects");
    arguments << QString::fromStdString(script.string()) << QStringLiteral(TARVIK_GUI_PATH)
              << QString::fromStdString((dir / "projects").string())
              << QString::fromStdString((downloads / "x.tarvk").string());
    // Three of the four tiles, some seventy tiles of 50 m.
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "bcts_" + std::to_string(i) + ".laz";
        // Reading builds index files beside the cloud: copies, with the
        // indexes the sample data holds, so that the runs do not build them.
        fs::copy_file(first.parent_path() / name, dir / name);
        const fs::path index = first.parent_path() / ("bcts_" + std::to_string(i) + ".lax");
        if (fs::exists(index))
            fs::copy_file(index, dir / index.filename());
        arguments << QString::fromStdString((dir / name).string());
    }

    QProcess client;
    client.setProcessEnvironment(clientEnvironment(dir.path(), prefix));
    client.start(QStandardPaths::findExecutable(QStringLiteral("node")), arguments);
    ASSERT_TRUE(client.waitForFinished(1800000));
    const QByteArray err = client.readAllStandardError();
    ASSERT_EQ(client.exitCode(), 0) << err.toStdString();
    const QJsonObject out = QJsonDocument::fromJson(client.readAllStandardOutput()).object();
    ASSERT_FALSE(out.isEmpty()) << err.toStdString();
    // No answer came for a request the client had given up.
    EXPECT_TRUE(out.value("errors").toArray().isEmpty()) << QJsonDocument(out.value("errors").toArray()).toJson().toStdString();

    // Nothing but a project file opens, and nothing is written where it names.
    for (const QJsonValue& value : out.value("refused").toArray()) {
        const QJsonObject refused = value.toObject();
        const QString path = refused.value("path").toString();
        if (path.endsWith(QStringLiteral("x.tarvk"))) {
            EXPECT_FALSE(refused.value("isError").toBool()) << refused.value("text").toString().toStdString();
            continue;
        }
        EXPECT_TRUE(refused.value("isError").toBool()) << path.toStdString();
        EXPECT_FALSE(refused.value("text").toString().startsWith(QStringLiteral("Project opened")))
            << path.toStdString();
    }
    std::vector<fs::path> inSystem;
    for (const auto& entry : fs::recursive_directory_iterator(system))
        inSystem.push_back(entry.path());
    EXPECT_EQ(inSystem, std::vector<fs::path>{system / "passwd"});
    for (const char* folder : {"State", "Logs", "Cache", "Catalog", "TarvikFlow", "Standalone"})
        EXPECT_FALSE(fs::exists(fs::path("/etc") / folder)) << folder;
    EXPECT_TRUE(fs::is_directory(downloads / "Logs")); // the foreign file opened its own folder

    EXPECT_FALSE(out.value("created").toObject().value("isError").toBool(true));
    EXPECT_FALSE(out.value("added").toObject().value("isError").toBool(true))
        << out.value("added").toObject().value("text").toString().toStdString();

    // Cancelled: the request ends in the client, the run stops, and its
    // products are not reported as complete.
    const QJsonObject cancel = out.value("cancel").toObject();
    EXPECT_FALSE(cancel.value("answered").toBool()) << QJsonDocument(cancel).toJson().toStdString();
    EXPECT_TRUE(cancel.value("error").toString().contains(QStringLiteral("enough"))) << cancel.value("error").toString().toStdString();
    const QJsonObject stopped = cancel.value("lastRun").toObject();
    EXPECT_TRUE(stopped.value("cancelled").toBool()) << QJsonDocument(stopped).toJson().toStdString();
    EXPECT_FALSE(stopped.value("succeeded").toBool());
    // The tiles with points, as the run's progress counts them once the
    // sources are cut into tile files (before, it counts the tiles the plan's
    // estimate gives points): many small ones, each a short step of the run.
    const QJsonArray cancelProgress = cancel.value("progress").toArray();
    ASSERT_FALSE(cancelProgress.isEmpty());
    const double tiles = cancelProgress.last().toObject().value("total").toDouble();
    ASSERT_GE(tiles, 50.0) << QJsonDocument(cancelProgress).toJson().toStdString();
    EXPECT_LT(stopped.value("tiles_done").toInt(), tiles);
    const QJsonObject cancelledProducts = cancel.value("products").toObject();
    EXPECT_FALSE(cancelledProducts.value("complete").toBool(true)) << QJsonDocument(cancelledProducts).toJson().toStdString();
    EXPECT_EQ(cancelledProducts.value("outcome").toString(), QStringLiteral("stopped"));
    // Before its first tile the run went through the stages every tile
    // needs, and the client heard them move.
    EXPECT_GE(cancel.value("preparing").toInt(), 2) << QJsonDocument(cancel.value("progress").toArray()).toJson().toStdString();

    // Outlasting the time-out: the run ends with its answer, kept alive by
    // progress that only grows, in tiles of the same plan.
    const QJsonObject run = out.value("run").toObject();
    std::printf("MCP long run: %d notification(s) while preparing the tiles; time-out %.0f ms, rerun %.0f ms over "
                "%.0f tiles, its longest silence %.0f ms after progress %.3f\n",
                cancel.value("preparing").toInt(), out.value("timeoutMs").toDouble(), run.value("ms").toDouble(), tiles,
                run.value("longestGapMs").toDouble(), run.value("longestGapAfter").toDouble());
    ASSERT_FALSE(run.contains("error")) << run.value("error").toString().toStdString();
    EXPECT_GT(run.value("ms").toDouble(), out.value("timeoutMs").toDouble())
        << "the run ended within the time-out, so it shows nothing about progress";
    EXPECT_FALSE(run.value("isError").toBool()) << QJsonDocument(run.value("body").toObject()).toJson().toStdString();
    EXPECT_EQ(run.value("body").toObject().value("outcome").toString(), QStringLiteral("complete"));
    EXPECT_EQ(run.value("body").toObject().value("catalog_tiles").toObject().value("total").toDouble(), tiles);
    const QJsonArray progress = run.value("progress").toArray();
    ASSERT_GE(progress.size(), 2);
    double last = -1.0;
    for (const QJsonValue& value : progress) {
        const QJsonObject step = value.toObject();
        EXPECT_GT(step.value("progress").toDouble(), last);
        last = step.value("progress").toDouble();
        EXPECT_EQ(step.value("total").toDouble(), tiles);
        EXPECT_TRUE(step.value("message").toString().contains(QStringLiteral("tile(s) done")));
    }
    const QJsonObject products = out.value("products").toObject();
    EXPECT_TRUE(products.value("complete").toBool()) << QJsonDocument(products).toJson().toStdString();
    EXPECT_FALSE(products.value("files").toArray().isEmpty());
    for (const QJsonValue& file : products.value("files").toArray())
        EXPECT_TRUE(fs::exists(file.toString().toStdString())) << file.toString().toStdString();
}

} // namespace
} // namespace tarvik
