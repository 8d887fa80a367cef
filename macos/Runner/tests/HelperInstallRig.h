// A helper client over the helper tests' sandbox, installing the built helper from a packaged
// directory copied into a user-writable folder, through macsim's osascript and launchctl.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "HelperDigests.h"
#include "HelperTestSupport.h"
#include "sandbox/helper_sandbox.h"

namespace movaro::runner::testing {

using helper::testing::Sandbox;

// Copies `from` into `to` recursively, subdirectories before files. Each file keeps its permission
// bits, so packaged executables stay executable. Returns false at the first file QFile::copy
// refuses, and QFile::copy refuses a target that already exists.
inline bool copyTree(const QString& from, const QString& to) {
  QDir().mkpath(to);
  for (const auto& name : QDir(from).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    if (!copyTree(from + u'/' + name, to + u'/' + name)) return false;
  for (const auto& name : QDir(from).entryList(QDir::Files)) {
    if (!QFile::copy(from + u'/' + name, to + u'/' + name)) return false;
    QFile(to + u'/' + name).setPermissions(QFile(from + u'/' + name).permissions());
  }
  return true;
}

// start()'s default configuration: rule mode with one shadowsocks outbound tagged n1, serialized
// as compact JSON.
inline std::string tunConfig() {
  return nlohmann::json{{"mode", "rule"},
                        {"outbounds", {{{"type", "shadowsocks"}, {"tag", "n1"}, {"server", "203.0.113.9"}, {"server_port", 443}}}}}
      .dump();
}

class InstallRig {
 public:
  // `folder`: the name of the user's folder that holds the copied bundle.
  explicit InstallRig(const QString& folder = QStringLiteral("Downloads"),
                      const QString& prompt = QStringLiteral("Movaro 沐岚 需要安装连接服务（只需一次）。"),
                      std::optional<QString> toolsDir = std::nullopt)
      : root_(QString::fromStdString(sandbox.root())),
        paths_(SystemPaths::relocated(root_, toolsDir.value_or(QStringLiteral(MACSIM_DIR)))),
        runner(paths_) {
    // Exported so processes started from this test process find the macsim root. The same value
    // also goes to the install script through installEnvironment below.
    qputenv("MACSIM_ROOT", QByteArray::fromStdString(sandbox.msRoot()));
    bundle = root_ + QStringLiteral("/home/") + folder + QStringLiteral("/Movaro.app");
    // The helper directory sits in the bundle's resource directory under the chosen user folder.
    // The install reads this user-writable copy, never the build output, so tests may tamper with
    // or delete files in it.
    helperDir = Brand::resourceDirOf(bundle) + QStringLiteral("/helper");
    EXPECT_TRUE(copyTree(QStringLiteral(MOVARO_BUNDLE_HELPER_DIR), helperDir));
    HelperClientSetup setup(Brand(paths_, Brand::resourceDirOf(bundle), bundle));
    setup.clock = &clock;
    setup.runner = &runner;
    // The digests the packaged files are compared with; a tampered copy fails with a checksum line
    // in the failure detail.
    setup.packagedDigests = packagedHelperDigests();
    setup.installPrompt = [prompt] { return prompt; };
    // logs_ is guarded by logMutex_ because the client may call this from a thread other than the
    // test's. logs() copies the list under the same lock.
    setup.log = [this](const QString& line) {
      std::lock_guard lock(logMutex_);
      logs_.push_back(line);
    };
    setup.acceptOwnUserPeer = true;
    setup.installEnvironment = {
        {QStringLiteral("MOVARO_DEV_ROOT"), root_},
        {QStringLiteral("MACSIM_ROOT"), QString::fromStdString(sandbox.msRoot())},
        {QStringLiteral("MOVARO_TOOLS_DIR"), QStringLiteral(MACSIM_DIR)},
        {QStringLiteral("MOVARO_HELPER_TEST_LOCAL_PORT"), QString::number(sandbox.firstLocalPort())},
        {QStringLiteral("MOVARO_CORE_RUN_KNOBS"), QString::fromStdString(sandbox.knobsPath())},
    };
    // Fixed environment facts, so results do not depend on the machine that runs the tests.
    setup.environmentFacts = [] {
      return EnvironmentFacts{QStringLiteral("14.4.1"), QStringLiteral("x86_64"), QStringLiteral("1.2.0"), QStringLiteral("120")};
    };
    client = std::make_unique<HelperClient>(std::move(setup));
  }
  // Destroys the client first, while the runner, clock and log mutex it was handed still exist.
  ~InstallRig() { client.reset(); }

  // Each wrapper starts the asynchronous call and spins the event loop until the callback fires.
  // The nested optional tells "not called yet" apart from "called with no failure". If the spin
  // times out, EXPECT_TRUE records it and the result falls back to nullopt.
  std::optional<StartFailure> prepare() {
    std::optional<std::optional<StartFailure>> got;
    client->prepare([&](std::optional<StartFailure> f) { got = f; });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
    return got.value_or(std::nullopt);
  }
  std::optional<StartFailure> start(const std::string& config = tunConfig()) {
    std::optional<std::optional<StartFailure>> got;
    client->start(QString::fromStdString(config), [&](std::optional<StartFailure> f) { got = f; });
    // start alone waits up to 120 s; the other wrappers use spinUntil's default bound.
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }, std::chrono::seconds(120)));
    return got.value_or(std::nullopt);
  }
  std::pair<HelperState, std::optional<QString>> status() {
    std::optional<std::pair<HelperState, std::optional<QString>>> got;
    client->status([&](HelperState s, std::optional<QString> p) { got.emplace(s, p); });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
    // A status that never answers reads as unknown with no phase.
    return got.value_or(std::pair{HelperState::unknown, std::nullopt});
  }
  // Polls the status until `state` (with `phase`, when given) or the bound.
  bool reaches(HelperState state, std::optional<QString> phase = std::nullopt) {
    return helper::testing::eventually([&] {
      const auto s = status();
      // The phase is compared only when one was given, so reaches(connected) accepts any phase.
      return s.first == state && (!phase || s.second == phase);
    });
  }
  bool stop() {
    std::optional<bool> got;
    client->stop([&](bool ok, std::optional<QString>) { got = ok; });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
    // A stop that never answers counts as false.
    return got.value_or(false);
  }

  // A stand-in helper at the socket path, for answers the real one will not give on demand.
  std::unique_ptr<ScriptedServer> fakeHelper(ScriptedServer::Answer answer) const {
    // Creates the run directory first so the server can bind its socket in it.
    QDir().mkpath(QString::fromStdString(sandbox.runDir()));
    return std::make_unique<ScriptedServer>(sandbox.sock(), std::move(answer));
  }

  // Every administrator prompt macsim's dialog showed, in order.
  std::vector<std::string> prompts() const {
    const auto j = nlohmann::json::parse(helper::testing::readFile(sandbox.msRoot() + "/osascript.json"), nullptr, false);
    std::vector<std::string> out;
    if (j.is_object() && j.contains("prompts"))
      for (const auto& p : j["prompts"]) out.push_back(p.is_string() ? p.get<std::string>() : "<none>");
    return out;
  }
  void dialogAnswers(const char* answer) const {
    // Read, modify, write: other keys in osascript.json survive and only admin_dialog is replaced.
    // Unreadable content starts from an empty object.
    auto j = nlohmann::json::parse(helper::testing::readFile(sandbox.msRoot() + "/osascript.json"), nullptr, false);
    if (!j.is_object()) j = nlohmann::json::object();
    j["admin_dialog"] = answer;
    std::ofstream(sandbox.msRoot() + "/osascript.json") << j.dump();
  }
  // Asks whatever helper answers at the sandbox socket; "?" when the reply carries no data.
  std::string installedVersion() const { return sandbox.ask({{"cmd", "version"}}).value("data", "?"); }
  // The last MiB (1 << 20 bytes) of the installation log, or an empty string when it cannot be
  // read.
  QString installLog() const { return HelperClient::tail(client->brand().helperInstallLog(), 1 << 20).value_or(QString()); }
  std::vector<QString> logs() {
    std::lock_guard lock(logMutex_);
    return logs_;
  }

  Sandbox sandbox;
  FakeHelperClock clock;

 private:
  QString root_;
  SystemPaths paths_;

 public:
  // Constructed from paths_, so it must stay declared after paths_.
  ProcessCommandRunner runner;
  QString bundle;
  QString helperDir;
  std::unique_ptr<HelperClient> client;

 private:
  std::mutex logMutex_;
  std::vector<QString> logs_;
};

}  // namespace movaro::runner::testing
