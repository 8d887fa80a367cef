// bridge/vpn over a messenger pair, its helper client talking to a scripted stand-in helper: which
// request each method sends with which defaults, and what each helper answer becomes.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <QFile>

#include "CoreBinary.h"
#include "NetworkWatch.h"
#include "VpnChannelRig.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner::testing {
namespace {

using channels::MethodResponse;
using channels::Value;
using Replies = std::map<std::string, std::string>;

// A stand-in helper that answers each verb from a table; a verb without an entry gets no answer.
ScriptedServer::Answer verbs(Replies replies) {
  // Parses leniently: a request that is no JSON object, or has no string cmd, is looked up under
  // the empty verb, which no table here holds, so it gets no answer.
  return [replies = std::move(replies)](int fd, const std::string& request) {
    const auto j = nlohmann::json::parse(request, nullptr, false);
    const std::string cmd = j.is_object() && j.contains("cmd") && j["cmd"].is_string() ? j["cmd"].get<std::string>() : "";
    if (const auto it = replies.find(cmd); it != replies.end()) ScriptedServer::write(fd, it->second);
  };
}

// Decodes what the server received, in order; a null server (nothing listening) yields an empty
// list.
std::vector<nlohmann::json> sentTo(const ScriptedServer* server) {
  std::vector<nlohmann::json> out;
  if (server)
    for (const auto& r : server->requests()) out.push_back(nlohmann::json::parse(r, nullptr, false));
  return out;
}

// Replaces the file's whole content, and fails the current test if it cannot be opened.
void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

// The channel over a helper client in a fresh root; with `packaged`, the bundle's resources hold
// the four packaged files (placeholders).
struct ChannelRig {
  // packaged decides whether the client gets the packaged helper files and whether the bundle has
  // a path. info holds the bundle's version keys. Paths are relocated into the client's root with
  // the simulated tools folder, and the channel is installed on the native side of the pair at
  // once.
  explicit ChannelRig(bool packaged = true,
                      nlohmann::ordered_json info = {{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "140"}})
      : helper({}, packaged),
        bundle(packaged ? std::optional(helper.rootPath + QStringLiteral("/Movaro.app")) : std::nullopt, std::move(info)),
        paths(SystemPaths::relocated(helper.rootPath, QStringLiteral(MACSIM_DIR))),
        channel({*helper.client, check, network, bundle, paths, log}) {
    channel.install(pair.native());
  }
  std::unique_ptr<ScriptedServer> serve(Replies replies) {
    // Serves the helper's socket path for as long as the returned server lives; resetting it
    // leaves nothing listening.
    return std::make_unique<ScriptedServer>(helper.socketPath(), verbs(std::move(replies)));
  }
  QString helperDir() const { return *helper.client->brand().bundledHelperDir(); }
  QString home() const { return helper.rootPath + QStringLiteral("/home"); }
  // Hosts the probe was run for, in call order.
  std::vector<QString> probed() const { return probe.hosts(); }

  // Declaration order matters. helper comes first because bundle, paths and channel read its root,
  // and every part the channel is built from is declared before channel.
  ClientRig helper;
  FakeScheduler scheduler;
  // The probe answers every run with this fixed result and records each host it is asked about.
  RecordingProbe probe{nlohmann::ordered_json{{"dns", "ok"}, {"http", {{"status", 204}, {"bodyMatched", false}}},
                                              {"tcp", "failed"}, {"diag", {"run on the stand-in"}}}};
  ConnectionCheck check{scheduler, probe.run()};
  NetworkWatch network{scheduler, std::make_unique<FixedPath>(wifiPath())};
  FixedBundle bundle;
  SystemPaths paths;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  channels::MessengerPair pair;  // outlives the channel, which takes its handler off again
  VpnChannel channel;
  // The App side of the pair: the tests call methods through it and read the channel's answers.
  RawVpn app{pair.app()};
};

// Version answer the rows treat as the helper the client expects, so prepare and start go ahead on
// it.
const char* const kVersion = R"({"ok":true,"data":"36"})";
const char* const kOk = R"({"ok":true})";

// Each row gives the method, its arguments, the helper's verb table or nothing listening, the
// expected answer, and the requests the helper should receive, in order.
TEST(VpnChannelDispatch, HelperMethods) {
  struct Row {
    const char* name;
    std::string method;
    Value args;
    std::optional<Replies> helper;  // none: nothing listens on the helper's socket
    MethodResponse expected;
    std::vector<nlohmann::json> sent;
  };
  // all answers every verb start needs, so rows refused before any helper contact show it by
  // sending nothing.
  const Replies all{{"version", kVersion}, {"start", kOk}, {"stop", kOk}, {"status", kOk}};
  const auto refusedEmpty = failed("start_failed", "配置为空", nullptr);
  // A running status in phase ready, plus the given currentProxy answer.
  const auto running = [](const char* proxy) {
    return Replies{{"status", R"({"ok":true,"status":"running","phase":"ready"})"}, {"currentProxy", proxy}};
  };
  // Start asks for the version first and forwards the configuration untrimmed and without its
  // reason. Stop drops the reason and reports true when nothing listens. switchNode and setMode
  // fall back to an empty tag and to rule when the value is missing or the wrong type. A refused
  // or unanswered switchNode or urltest gives idle. Running counts as connected when the phase is
  // ready or absent, and as connecting otherwise. Only a connected status leads to a currentProxy
  // request for activeTag, and an unknown status or no answer gives null.
  const std::vector<Row> rows{
      {"start without a configuration", "start", Value::object(), all, refusedEmpty, {}},
      {"start with a configuration that is no text", "start", Value{{"config", 42}}, all, refusedEmpty, {}},
      {"start with an empty configuration", "start", Value{{"config", ""}, {"reason", "user"}}, all, refusedEmpty, {}},
      {"start with arguments that are no map", "start", "{\"mode\":\"rule\"}", all, refusedEmpty, {}},
      {"start passes the configuration unchanged and no reason", "start",
       Value{{"config", " {\"mode\":\"rule\"} "}, {"reason", "autoReconnect"}}, all, ok(true),
       {{{"cmd", "version"}}, {{"cmd", "start"}, {"config", " {\"mode\":\"rule\"} "}}}},
      {"start refused by the helper", "start", Value{{"config", "{}"}},
       Replies{{"version", kVersion}, {"start", R"({"ok":false,"error":"busy: 同时在线的连接已达上限 64"})"}},
       failed("start_failed", "busy: 同时在线的连接已达上限 64", "helper start: busy: 同时在线的连接已达上限 64"),
       {{{"cmd", "version"}}, {{"cmd", "start"}, {"config", "{}"}}}},
      {"prepare with the expected helper", "prepare", nullptr, Replies{{"version", kVersion}}, ok(true), {{{"cmd", "version"}}}},
      {"stop ignores the reason", "stop", Value{{"reason", "switchingMethod"}}, Replies{{"stop", kOk}}, ok(true), {{{"cmd", "stop"}}}},
      {"stop refused", "stop", nullptr, Replies{{"stop", R"({"ok":false,"error":"foreign_owner: 另一位用户"})"}}, ok(false),
       {{{"cmd", "stop"}}}},
      {"stop with nothing to stop", "stop", nullptr, std::nullopt, ok(true), {}},
      {"switchNode", "switchNode", Value{{"tag", "東京 1"}}, Replies{{"switchNode", R"({"ok":true,"data":"ok"})"}}, ok("ok"),
       {{{"cmd", "switchNode"}, {"arg", "東京 1"}}}},
      {"switchNode without a tag sends an empty one", "switchNode", nullptr,
       Replies{{"switchNode", R"({"ok":true,"data":"fail"})"}}, ok("fail"), {{{"cmd", "switchNode"}, {"arg", ""}}}},
      {"switchNode with a tag that is no text", "switchNode", Value{{"tag", 7}},
       Replies{{"switchNode", R"({"ok":true,"data":"ok"})"}}, ok("ok"), {{{"cmd", "switchNode"}, {"arg", ""}}}},
      {"switchNode answered without data", "switchNode", Value{{"tag", "n1"}}, Replies{{"switchNode", kOk}}, ok("idle"),
       {{{"cmd", "switchNode"}, {"arg", "n1"}}}},
      {"switchNode refused", "switchNode", Value{{"tag", "n1"}}, Replies{{"switchNode", R"({"ok":false,"error":"x"})"}},
       ok("idle"), {{{"cmd", "switchNode"}, {"arg", "n1"}}}},
      {"switchNode without a helper", "switchNode", Value{{"tag", "n1"}}, std::nullopt, ok("idle"), {}},
      {"setMode", "setMode", Value{{"mode", "global"}}, Replies{{"setMode", R"({"ok":true,"data":"ok"})"}}, ok("ok"),
       {{{"cmd", "setMode"}, {"arg", "global"}}}},
      {"setMode without a mode sends rule", "setMode", nullptr, Replies{{"setMode", R"({"ok":true,"data":"ok"})"}},
       ok("ok"), {{{"cmd", "setMode"}, {"arg", "rule"}}}},
      {"setMode with arguments that are no map", "setMode", Value::array({"global"}),
       Replies{{"setMode", R"({"ok":true,"data":"fail"})"}}, ok("fail"), {{{"cmd", "setMode"}, {"arg", "rule"}}}},
      {"urltest taken without data", "urltest", nullptr, Replies{{"urltest", kOk}}, ok("ok"), {{{"cmd", "urltest"}}}},
      {"urltest refused", "urltest", nullptr, Replies{{"urltest", R"({"ok":false,"data":"ok"})"}}, ok("idle"),
       {{{"cmd", "urltest"}}}},
      {"urltest unanswered", "urltest", nullptr, Replies{}, ok("idle"), {{{"cmd", "urltest"}}}},
      {"urltestCancel refused", "urltestCancel", nullptr, Replies{{"urltestCancel", R"({"ok":false})"}}, ok(true),
       {{{"cmd", "urltestCancel"}}}},
      {"urltestCancel without a helper", "urltestCancel", nullptr, std::nullopt, ok(true), {}},
      {"stats", "stats", nullptr, Replies{{"stats", R"({"ok":true,"data":"1200,3400"})"}}, ok("1200,3400"),
       {{{"cmd", "stats"}}}},
      {"stats refused", "stats", nullptr, Replies{{"stats", R"({"ok":false,"data":"1,2"})"}}, ok(nullptr), {{{"cmd", "stats"}}}},
      {"delays without data", "delays", nullptr, Replies{{"delays", kOk}}, ok("{}"), {{{"cmd", "delays"}}}},
      {"delays without a helper", "delays", nullptr, std::nullopt, ok(nullptr), {}},
      {"statusReport connected with its node", "statusReport", nullptr, running(R"({"ok":true,"data":"{\"fixed\":\"\",\"now\":\"n1\"}"})"),
       ok(Value{{"state", "connected"}, {"lastError", ""}, {"phase", "ready"}, {"activeTag", "n1"}}),
       {{{"cmd", "status"}}, {{"cmd", "currentProxy"}}}},
      {"statusReport connected, no node chosen", "statusReport", nullptr, running(R"({"ok":true,"data":"{\"now\":\"\"}"})"),
       ok(Value{{"state", "connected"}, {"lastError", ""}, {"phase", "ready"}}), {{{"cmd", "status"}}, {{"cmd", "currentProxy"}}}},
      {"statusReport connected, unreadable node answer", "statusReport", nullptr, running(R"({"ok":true,"data":"now=n1"})"),
       ok(Value{{"state", "connected"}, {"lastError", ""}, {"phase", "ready"}}), {{{"cmd", "status"}}, {{"cmd", "currentProxy"}}}},
      {"statusReport connected, node answer refused", "statusReport", nullptr, running(R"({"ok":false})"),
       ok(Value{{"state", "connected"}, {"lastError", ""}, {"phase", "ready"}}), {{{"cmd", "status"}}, {{"cmd", "currentProxy"}}}},
      {"statusReport connected without a phase", "statusReport", nullptr,
       Replies{{"status", R"({"ok":true,"status":"running"})"}, {"currentProxy", R"({"ok":true,"data":"{\"now\":\"n2\"}"})"}},
       ok(Value{{"state", "connected"}, {"lastError", ""}, {"activeTag", "n2"}}), {{{"cmd", "status"}}, {{"cmd", "currentProxy"}}}},
      {"statusReport connecting asks for no node", "statusReport", nullptr,
       Replies{{"status", R"({"ok":true,"status":"running","phase":"resolve-servers"})"}},
       ok(Value{{"state", "connecting"}, {"lastError", ""}, {"phase", "resolve-servers"}}), {{{"cmd", "status"}}}},
      {"statusReport disconnecting", "statusReport", nullptr, Replies{{"status", R"({"ok":true,"status":"stopping"})"}},
       ok(Value{{"state", "disconnecting"}, {"lastError", ""}}), {{{"cmd", "status"}}}},
      {"statusReport stopped", "statusReport", nullptr, Replies{{"status", R"({"ok":true,"status":"stopped"})"}},
       ok(Value{{"state", "disconnected"}, {"lastError", ""}}), {{{"cmd", "status"}}}},
      {"statusReport without a helper", "statusReport", nullptr, std::nullopt,
       ok(Value{{"state", "disconnected"}, {"lastError", ""}}), {}},
      {"statusReport unreadable", "statusReport", nullptr, Replies{{"status", R"({"ok":true,"status":"crashed"})"}}, ok(nullptr),
       {{{"cmd", "status"}}}},
      {"statusReport unanswered", "statusReport", nullptr, Replies{}, ok(nullptr), {{{"cmd", "status"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRig rig;
    // A fresh rig per row. The server exists only when the row has a verb table, so the other rows
    // meet a socket without a listener.
    auto server = row.helper ? rig.serve(*row.helper) : nullptr;
    EXPECT_EQ(rig.app.call(row.method, row.args), row.expected);
    EXPECT_EQ(sentTo(server.get()), row.sent);
  }
}

// The answer comes at once; the helper's outcome only reaches the log.
TEST(VpnChannelDispatch, AbortStartAnswersBeforeTheHelper) {
  struct Row {
    std::optional<std::string> reply;  // none: the helper closes without a word
    const char* line;
  };
  const std::vector<Row> rows{
      {kOk, "[Movaro] abortStart: accepted"},
      {R"({"ok":false,"error":"foreign_owner: 另一位用户"})", "[Movaro] abortStart: foreign_owner: 另一位用户"},
      {R"({"ok":false})", "[Movaro] abortStart: not accepted"},
      {std::nullopt, "[Movaro] abortStart: 连接服务没有响应，断开可能没完成"},
  };
  // The server holds the request until release is set. The channel must answer true and log
  // nothing meanwhile, then log exactly one line for the outcome once the server replies or
  // closes.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    ChannelRig rig;
    std::atomic<bool> release{false};
    ScriptedServer server(rig.helper.socketPath(), [&](int fd, const std::string&) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (row.reply) ScriptedServer::write(fd, *row.reply);
    });
    EXPECT_EQ(rig.app.call("abortStart", Value{{"reason", "user"}}), ok(true));
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 1; }));
    EXPECT_TRUE(rig.log->lines().isEmpty());
    release = true;
    ASSERT_TRUE(spinUntil([&] { return !rig.log->lines().isEmpty(); }));
    EXPECT_EQ(rig.log->lines(), QStringList{QString::fromUtf8(row.line)});
    // abortStart reaches the helper as a plain stop.
    EXPECT_EQ(sentTo(&server), (std::vector<nlohmann::json>{{{"cmd", "stop"}}}));
  }
}

// The tunnel watch's reason for an end nobody asked for reaches App with the next status.
TEST(VpnChannelDispatch, AGoneHelperIsReportedWithTheWatchsReason) {
  ChannelRig rig;
  auto server = rig.serve({{"status", R"({"ok":true,"status":"running","phase":"ready"})"},
                           {"currentProxy", R"({"ok":true,"data":"{\"now\":\"n1\"}"})"}});
  ASSERT_EQ(rig.app.call("statusReport").value().value("state", ""), "connected");
  // Destroying the server leaves nothing listening. The next status therefore finds the helper
  // gone and carries the watch's helperExited reason, which quotes the socket path.
  server.reset();
  const std::string reason = "helperExited|连接服务进程不在了（" + rig.helper.socketPath() + " 连不上）";
  EXPECT_EQ(rig.app.call("statusReport"), ok(Value{{"state", "disconnected"}, {"lastError", reason}}));
}

TEST(VpnChannelDispatch, EngineLogTail) {
  ChannelRig rig;
  QByteArray log;
  // Writes more than 200000 bytes, so both tail sizes cut the log and give different text.
  for (int i = 0; log.size() < 200000; ++i) log += "engine line " + QByteArray::number(i) + "\n";
  const QString path = rig.helper.client->brand().kernelLogPath();
  write(path, log);
  // HelperClient::tail on the same file gives the expected text for each size.
  const auto tailOf = [&](qint64 n) { return ok(HelperClient::tail(path, n)->toStdString()); };
  ASSERT_NE(tailOf(65536), tailOf(4096));
  // maxBytes counts only as an integer. Missing, a string or a floating-point 4096 fall back to
  // 65536, and 10 is raised to 1024.
  const std::vector<std::pair<Value, MethodResponse>> rows{
      {nullptr, tailOf(65536)},
      {Value{{"maxBytes", 4096}}, tailOf(4096)},
      {Value{{"maxBytes", "4096"}}, tailOf(65536)},
      {Value{{"maxBytes", 4096.0}}, tailOf(65536)},
      {Value{{"maxBytes", 10}}, tailOf(1024)},
  };
  for (const auto& [args, expected] : rows) EXPECT_EQ(rig.app.call("neLog", args), expected) << args.dump();
}

// A probe with a usable DNS host runs, and its result is returned unchanged.
TEST(VpnChannelDispatch, ProbesAndNetwork) {
  ChannelRig rig;
  const Value usable{{"dnsHost", "portal.test"}, {"httpUrl", "http://portal.test/hotspot"}};
  EXPECT_EQ(rig.app.call("physicalProbe", usable),
            ok(Value{{"dns", "ok"}, {"http", {{"status", 204}, {"bodyMatched", false}}}, {"tcp", "failed"},
                     {"diag", {"run on the stand-in"}}}));
  EXPECT_EQ(rig.probed(), std::vector<QString>{QStringLiteral("portal.test")});
  // A blank host, no arguments or a non-map argument give null without running the probe, which is
  // why the count of probed hosts stays 1.
  for (const Value& unusable : {Value{{"dnsHost", " "}, {"httpUrl", "http://portal.test/"}}, Value(), Value("portal.test")}) {
    EXPECT_EQ(rig.app.call("physicalProbe", unusable), ok(nullptr)) << unusable.dump();
  }
  EXPECT_EQ(rig.probed().size(), 1u);
  // The fields come from the wifiPath() the rig's NetworkWatch was built with.
  EXPECT_EQ(rig.app.call("currentNetwork"),
            ok(Value{{"kind", "wifi"}, {"expensive", true}, {"constrained", false}, {"iface", "en0"}}));
}

// Method names match exactly: a different case, a trailing space and an empty name are all not
// implemented, as is reload, while readCrashLog answers an empty string.
TEST(VpnChannelDispatch, AnswersMadeHere) {
  struct Row {
    std::string method;
    Value args;
    MethodResponse expected;
  };
  ChannelRig rig;
  const std::vector<Row> rows{
      {"readCrashLog", nullptr, ok("")},
      {"reload", Value{{"config", "{}"}}, MethodResponse::notImplemented()},
      {"StatusReport", nullptr, MethodResponse::notImplemented()},
      {"statusReport ", nullptr, MethodResponse::notImplemented()},
      {"", nullptr, MethodResponse::notImplemented()},
  };
  for (const auto& row : rows) EXPECT_EQ(rig.app.call(row.method, row.args), row.expected) << row.method;
}

// kernel is built from the version and go keys of BUILD_INFO in the packaged helper directory, in
// the first row's format. It is empty when that file is missing, not UTF-8 or a directory. A
// CFBundleVersion that is not a whole number, such as 12a, gives code 0.
TEST(VpnChannelDispatch, VersionAndEngineIdentity) {
  struct Row {
    const char* name;
    std::function<void(ChannelRig&)> arrange;
    std::string kernel;
  };
  const std::vector<Row> rows{
      {"version and go", [](ChannelRig& r) { write(r.helperDir() + "/BUILD_INFO", "version=1.2.3\ngo=t9\n"); },
       "movaro-core 1.2.3 (t9)"},
      {"no BUILD_INFO", [](ChannelRig&) {}, ""},
      {"BUILD_INFO that is no UTF-8", [](ChannelRig& r) { write(r.helperDir() + "/BUILD_INFO", "version=1.\xff\n"); }, ""},
      {"BUILD_INFO that is a directory", [](ChannelRig& r) { QDir().mkpath(r.helperDir() + "/BUILD_INFO"); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRig rig(true, {{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "12a"}});
    row.arrange(rig);
    EXPECT_EQ(rig.app.call("appVersion"), ok(Value{{"name", "1.4.0"}, {"code", 0}, {"kernel", row.kernel}}));
  }
  // With no bundle path and no CFBundleShortVersionString, name is empty, while code still comes
  // from CFBundleVersion.
  ChannelRig outside(false, {{"CFBundleVersion", "7"}});
  EXPECT_EQ(outside.app.call("appVersion"), ok(Value{{"name", ""}, {"code", 7}, {"kernel", ""}}));
}

// directories creates the support, logs and cache folders under the home and sets each to 0700,
// even the logs folder that already existed as 0755.
TEST(VpnChannelDispatch, DirectoriesAreRestrictedOnEveryCall) {
  ChannelRig rig;
  const QString logs = rig.home() + QStringLiteral("/Library/Logs/Movaro");
  // One that exists already, open to everyone.
  ASSERT_TRUE(QDir().mkpath(logs));
  ::chmod(QFile::encodeName(logs).constData(), 0755);
  const Value expected{{"support", (rig.home() + "/Library/Application Support/com.movaro.mobileclient.mac").toStdString()},
                       {"logs", logs.toStdString()},
                       {"cache", (rig.home() + "/Library/Caches/com.movaro.mobileclient.mac").toStdString()}};
  // Each pass ends by loosening logs to 0750, so the second call must tighten it again.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(rig.app.call("directories"), ok(expected));
    for (const auto& [key, path] : expected.items()) {
      struct stat st{};
      ASSERT_EQ(::stat(path.get<std::string>().c_str(), &st), 0) << key;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << key;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << key;
    }
    ::chmod(QFile::encodeName(logs).constData(), 0750);
  }
}

// A file sits where Library/Caches should be a directory, so the cache folder cannot be made. Its
// path is still reported, and the other two folders are made as usual.
TEST(VpnChannelDispatch, ADirectoryThatCannotBeMadeIsStillReported) {
  ChannelRig rig;
  const QString caches = rig.home() + QStringLiteral("/Library/Caches");
  ASSERT_TRUE(QDir().mkpath(rig.home() + QStringLiteral("/Library")));
  write(caches, "a file where the directory belongs");
  const Value answer = rig.app.call("directories").value();
  EXPECT_EQ(answer.value("cache", ""), (caches + "/com.movaro.mobileclient.mac").toStdString());
  EXPECT_FALSE(QFileInfo(caches + "/com.movaro.mobileclient.mac").exists());
  EXPECT_TRUE(QFileInfo(QString::fromStdString(answer.value("support", ""))).isDir());
  EXPECT_TRUE(QFileInfo(QString::fromStdString(answer.value("logs", ""))).isDir());
}

// corePath gives null without packaged files or when the packaged engine is not executable. It
// gives the packaged path when the engine is executable and carries no quarantine attribute, and
// otherwise a copy in the support folder's bin.
TEST(VpnChannelDispatch, CorePath) {
  const auto copy = [](ChannelRig& r) {
    return (r.home() + "/Library/Application Support/com.movaro.mobileclient.mac/bin/movaro-core").toStdString();
  };
  {
    SCOPED_TRACE("no packaged helper directory");
    ChannelRig rig(false);
    EXPECT_EQ(rig.app.call("corePath"), ok(nullptr));
  }
  {
    SCOPED_TRACE("a packaged file that cannot run");
    ChannelRig rig;
    // The packaged files are placeholders without the execute bit, so nothing can run.
    EXPECT_EQ(rig.app.call("corePath"), ok(nullptr));
  }
  {
    SCOPED_TRACE("an unmarked packaged engine runs where it is");
    ChannelRig rig;
    const auto core = rig.helperDir() + "/movaro-core";
    ::chmod(QFile::encodeName(core).constData(), 0755);
    EXPECT_EQ(rig.app.call("corePath"), ok(core.toStdString()));
  }
  {
    SCOPED_TRACE("a marked packaged engine runs from an unmarked copy");
    ChannelRig rig;
    const auto core = rig.helperDir() + "/movaro-core";
    ::chmod(QFile::encodeName(core).constData(), 0755);
    const char mark[] = "0081;00000000;Browser;";
    // sizeof mark - 1 leaves out the terminating zero, so the attribute holds just the text.
    ASSERT_EQ(::setxattr(QFile::encodeName(core).constData(), "user.com.apple.quarantine", mark, sizeof mark - 1, 0), 0);
    EXPECT_EQ(rig.app.call("corePath"), ok(copy(rig)));
    // The copy must lack the attribute while the packaged file keeps it.
    EXPECT_FALSE(CoreBinary::hasQuarantine(QString::fromStdString(copy(rig))));
    EXPECT_TRUE(CoreBinary::hasQuarantine(core));
  }
}

}  // namespace
}  // namespace movaro::runner::testing
