// Movaro's start-up in this process against the real helper, the stand-in engine and macsim: App's
// tunnel platform on App's end of the channels drives a connection, and quitting stops the helper's
// tunnel before the application ends.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <fstream>

#include "AppDelegate.h"
#include "HelperInstallRig.h"
#include "MainWindow.h"
#include "Startup.h"
#include "VpnChannelRig.h"
#include "core/async/fake_scheduler.h"
#include "main/app_main.h"
#include "platform/desktop/desktop_file_handoff.h"
#include "platform/desktop/desktop_shell_set.h"
#include "platform/macos/mac_tunnel_platform.h"
#include "support/run_until_done.h"

namespace movaro::runner::testing {
namespace {

using namespace std::chrono_literals;

// Drives one coroutine until it finishes, allowing up to two minutes (converted to the
// milliseconds runUntilDone takes). Every platform call in these tests goes through this, so one
// call that never completes is bounded instead of waiting forever.
template <typename T>
T run(QCoro::Task<T> task) {
  return test_support::runUntilDone(std::move(task), std::chrono::milliseconds(std::chrono::minutes(2)));
}

// The environment development builds read, pointed at the sandbox for this test only.
class SandboxEnvironment {
 public:
  // Each entry has the form NAME=value and is split at its first '=', so a value may itself
  // contain '='. PATH is left as the process already has it. Before overwriting a variable, its
  // previous value and whether it was set at all are recorded, so the destructor can put the
  // environment back.
  explicit SandboxEnvironment(const Sandbox& sandbox) {
    for (const auto& entry : sandbox.env()) {
      const auto eq = entry.find('=');
      const QByteArray name = QByteArray::fromStdString(entry.substr(0, eq));
      if (name == "PATH") continue;
      saved_.emplace_back(name, qgetenv(name.constData()), qEnvironmentVariableIsSet(name.constData()));
      qputenv(name.constData(), QByteArray::fromStdString(entry.substr(eq + 1)));
    }
  }
  // A variable that existed before gets its old value back. One that did not exist is unset rather
  // than left behind as an empty variable.
  ~SandboxEnvironment() {
    for (const auto& [name, value, wasSet] : saved_) {
      if (wasSet) {
        qputenv(name.constData(), value);
      } else {
        qunsetenv(name.constData());
      }
    }
  }

 private:
  // Holds the name, the previous value and whether the variable was set, one tuple per variable
  // that was overwritten.
  std::vector<std::tuple<QByteArray, QByteArray, bool>> saved_;
};

// Declaration order matters. sandbox is built before environment, which reads it. On teardown
// startup is destroyed first and the sandbox last, after environment has restored the variables.
// start() is not called here: each test calls it itself, so what happens before start-up stays
// under the test's control.
class StartupRun : public ::testing::Test {
 protected:
  StartupRun() : environment(sandbox) {
    bundle = QString::fromStdString(sandbox.root()) + QStringLiteral("/home/Applications/Movaro.app");
    // The helper files must be inside the bundle's resource directory before Startup is created,
    // because the start-up launches the helper from the bundle.
    EXPECT_TRUE(copyTree(QStringLiteral(MOVARO_BUNDLE_HELPER_DIR), Brand::resourceDirOf(bundle) + QStringLiteral("/helper")));
    Startup::Options options;
    options.arguments = {QStringLiteral("movaro")};
    options.executable = bundle + QStringLiteral("/Contents/MacOS/movaro");
    options.withStatusItem = false;
    // Never advanced: the 8 s limit of the termination round cannot end anything here.
    options.scheduler = &frozen;
    // Besides the exit status, this takes the helper's status at the moment the application is
    // told to end. That snapshot lets the quit test check whether the stop had already begun by
    // then.
    options.exit = [this](int status) {
      exitStatus = status;
      statusAtExit = sandbox.status();
    };
    // Runs during start(). App's tunnel platform and shell set are built on App's end of the
    // messenger. They share the frozen scheduler, so no timer of theirs ever fires.
    options.hostApp = [this](AppHost host) {
      platform = std::make_unique<MacTunnelPlatform>(host.messenger, frozen);
      shellSet = DesktopShellSet::create(host.messenger, frozen);
      return new QWidget;
    };
    startup = std::make_unique<Startup>(std::move(options));
  }

  std::string config() const {
    const auto node = [](const char* tag, int port) {
      return nlohmann::json{{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
    };
    return nlohmann::json{{"mode", "rule"}, {"outbounds", {node("n1", 9), node("n2", 9)}}}.dump();
  }
  // Queries status repeatedly for up to 90 s. It returns the last report once its state matches,
  // or nullopt on timeout. An empty report counts as not reached.
  std::optional<TunnelStatusReport> pollUntil(TunnelState state) {
    std::optional<TunnelStatusReport> last;
    const bool reached = helper::testing::eventually([&] {
      last = run(platform->queryStatus());
      return last && last->state == state;
    }, 90s);
    return reached ? last : std::nullopt;
  }
  // Routes, Wi-Fi DNS and the Wi-Fi web proxy output are joined with '|' into one string.
  // Comparing this string before and after shows whether the tunnel left any of the three changed.
  std::string machineNetwork() const {
    return sandbox.routes() + "|" + sandbox.dns("Wi-Fi") + "|" + sandbox.tool("networksetup", {"-getwebproxy", "Wi-Fi"}).out;
  }
  // Reaching connected with n1 active shows that the first outbound in config() is chosen.
  void connect() {
    ASSERT_NO_THROW(run(platform->start(TunnelStartRequest{QString::fromStdString(config()), StartReason::user})));
    const auto connected = pollUntil(TunnelState::connected);
    ASSERT_TRUE(connected) << sandbox.helperLog();
    EXPECT_EQ(connected->activeTag, QStringLiteral("n1"));
  }

  Sandbox sandbox;
  SandboxEnvironment environment;
  QString bundle;
  FakeScheduler frozen;
  std::unique_ptr<MacTunnelPlatform> platform;
  DesktopShellSet shellSet;
  std::optional<int> exitStatus;
  std::string statusAtExit;
  std::unique_ptr<Startup> startup;
};

TEST_F(StartupRun, ConnectsThroughTheStartedShellAndQuitStopsTheTunnelFirst) {
  ASSERT_TRUE(startup->start());
  ASSERT_NE(platform, nullptr);
  EXPECT_NE(startup->window().vpn(), nullptr);
  const std::string before = machineNetwork();

  ASSERT_NO_THROW(run(platform->prepare(TunnelMethod::tun)));
  // Collects the distinct states seen while connecting, in order.
  std::vector<TunnelState> seen;
  ASSERT_NO_THROW(run(platform->start(TunnelStartRequest{QString::fromStdString(config()), StartReason::user})));
  const bool up = helper::testing::eventually([&] {
    const auto report = run(platform->queryStatus());
    // A state is appended only when it differs from the last one recorded, so repeated polls of
    // the same state add nothing.
    if (report && (seen.empty() || seen.back() != report->state)) seen.push_back(report->state);
    return report && report->state == TunnelState::connected && report->activeTag == QStringLiteral("n1");
  }, 90s);
  ASSERT_TRUE(up) << sandbox.helperLog();
  EXPECT_EQ(seen.back(), TunnelState::connected);
  EXPECT_NE(machineNetwork(), before);  // the engine's interface, routes and DNS are in place
  EXPECT_TRUE(run(platform->trafficRate()).has_value());
  EXPECT_NO_THROW(run(platform->switchNode(QStringLiteral("n2"))));
  EXPECT_TRUE(run(platform->stop(StopReason::user)));
  // stop() returning true only means the stop was accepted. Disconnected is polled for before the
  // network is compared.
  ASSERT_TRUE(pollUntil(TunnelState::disconnected));
  EXPECT_EQ(machineNetwork(), before);

  // Connects again so that quit below happens while the tunnel is up.
  connect();
  startup->delegate().quit();
  // Events are processed on each poll so that the termination round can progress and reach the
  // exit callback.
  ASSERT_TRUE(helper::testing::eventually([&] {
    QCoreApplication::processEvents();
    return exitStatus.has_value();
  }, 30s));
  EXPECT_EQ(exitStatus, 0);
  // The helper had taken the stop when the application was told to end; it finishes on its own.
  EXPECT_TRUE(statusAtExit == "stopping" || statusAtExit == "stopped") << statusAtExit;
  EXPECT_TRUE(helper::testing::eventually([&] { return sandbox.status() == "stopped"; }, 30s)) << sandbox.helperLog();
  EXPECT_EQ(machineNetwork(), before);
}

// Overwrites the stack below the caller, where the start-up's own frame was.
[[gnu::noinline]] void overwriteStack() {
  // volatile keeps the compiler from dropping the writes, and noinline gives these 64 KiB their
  // own frame. Afterwards the test uses the file handoff built during start(), which must not
  // depend on anything left on that stack.
  volatile unsigned char junk[64 * 1024];
  for (auto& byte : junk) byte = 0xa5;
}

TEST_F(StartupRun, AnExportedFileReachesTheDownloadsFolderAndIsShownLongAfterTheStartUp) {
  ASSERT_TRUE(startup->start());
  overwriteStack();
  ASSERT_NE(shellSet.fileHandoff, nullptr);
  QTemporaryDir exports;
  const QString exported = exports.filePath(QStringLiteral("movaro-diagnostic.log"));
  {
    QFile file(exported);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("the whole log\n");
  }

  // The handoff is expected to copy the file into the sandbox's Downloads folder, report it as
  // revealed, and record the reveal in macsim's workspace.json.
  const FileHandoffResult saved = run(shellSet.fileHandoff->handOff(exported));
  const QString downloads = QString::fromStdString(sandbox.root()) + QStringLiteral("/home/Downloads");
  EXPECT_EQ(saved.savedPath, downloads + QStringLiteral("/movaro-diagnostic.log"));
  EXPECT_TRUE(saved.revealed);
  QFile copy(downloads + QStringLiteral("/movaro-diagnostic.log"));
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), QByteArray("the whole log\n"));
  // The file browser of the simulated Mac was asked to show it.
  std::ifstream workspace(sandbox.msRoot() + "/workspace.json");
  // Parsing runs without a callback and with exceptions off. A missing or malformed file gives a
  // discarded value, which is not an object, so the next assertion fails and prints the macsim
  // root.
  const auto shown = nlohmann::json::parse(workspace, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << sandbox.msRoot();
  // A missing "revealed" key defaults to an empty array, which fails the comparison instead of
  // throwing.
  EXPECT_EQ(shown.value("revealed", nlohmann::json::array()),
            nlohmann::json::array({(downloads + QStringLiteral("/movaro-diagnostic.log")).toStdString()}));
}

TEST_F(StartupRun, QuitEndsAtOnceWhenTheHelperIsGone) {
  ASSERT_TRUE(startup->start());
  // Quits straight after start-up, without any tunnel having been started, and still expects exit
  // status 0.
  startup->delegate().quit();
  ASSERT_TRUE(helper::testing::eventually([&] {
    QCoreApplication::processEvents();
    return exitStatus.has_value();
  }, 30s));
  EXPECT_EQ(exitStatus, 0);
}

}  // namespace
}  // namespace movaro::runner::testing
