/*
 * Builds the runner's native services in one Parts object and wires them together through
 * callbacks. The services are the helper client, network watch, connection check, single-instance
 * guard, login item, termination round and app delegate. The Startup constructor caps malloc
 * arenas and then builds Parts, whose member order is its construction order. start() hands
 * references to those services to the main window, which hosts App through the hostApp closure,
 * and then forwards the URLs this launch was opened with. Ending the process goes through
 * Parts::end, which calls the injected exit or queues an event-loop exit. Tests can substitute the
 * scheduler, executable, log, exit and App entry through Options.
 */
#include "Startup.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "AppDelegate.h"
#include "Brand.h"
#include "CommandRunner.h"
#include "ConnectionCheck.h"
#include "HelperClient.h"
#include "HelperClock.h"
#include "HelperDigests.h"
#include "HelperProbeSources.h"
#include "InstallPrompt.h"
#include "LinkBridge.h"
#include "LoginItem.h"
#include "MainBundle.h"
#include "MainWindow.h"
#include "MenuBarController.h"
#include "MovaroDefaults.h"
#include "NetworkWatch.h"
#include "PathMonitor.h"
#include "PhysicalProbe.h"
#include "RunnerLog.h"
#include "RunningApps.h"
#include "SingleInstance.h"
#include "SystemEventSource.h"
#include "SystemInfo.h"
#include "SystemPaths.h"
#include "TerminationRound.h"
#include "WindowActivation.h"
#include "core/async/memory_release.h"
#include "core/async/qt_scheduler.h"
#include "main/app_main.h"
#include "bundle_id.h"

namespace movaro::runner {

namespace {

// The sandbox's variables that development builds hand to the installer and the daemon.
QList<QPair<QString, QString>> sandboxVariables(const SystemPaths& paths) {
  // Outside a relocated layout no variables are handed on, so a normal install gets an empty list.
  if (!paths.isRelocated()) return {};
  // MOVARO_TOOLS_DIR is the directory of the resolved launchctl: section(u'/', 0, -2) drops the
  // last segment, so "/x/bin/launchctl" gives "/x/bin".
  QList<QPair<QString, QString>> vars{
      {QStringLiteral("MOVARO_DEV_ROOT"), paths.resolve(u"/")},
      {QStringLiteral("MOVARO_TOOLS_DIR"), paths.tool(u"launchctl").section(u'/', 0, -2)},
  };
  // Each of these three is passed through only when it is set and non-empty here; an unset one is
  // left out rather than sent blank.
  for (const char* name : {"MACSIM_ROOT", "MOVARO_HELPER_TEST_LOCAL_PORT", "MOVARO_CORE_RUN_KNOBS"})
    if (const auto value = qEnvironmentVariable(name); !value.isEmpty()) vars.append({QLatin1String(name), value});
  return vars;
}

// The version and build the bundle states, read once at launch.
struct BundleVersion {
  // Whatever infoText finds for its key, or nullopt; start() later substitutes an empty string for
  // a missing one.
  std::optional<QString> version;
  std::optional<QString> build;

  static BundleVersion of(const MainBundle& bundle, RunnerLog& log) {
    return {bundle.infoText("CFBundleShortVersionString", &log), bundle.infoText("CFBundleVersion", &log)};
  }
};

// Gathers what HelperClient needs from services already built in Parts. The clock, runner,
// defaults and osVersion are held by pointer or reference, so they are declared before the helper
// in Parts and are destroyed after it.
HelperClientSetup helperSetup(const SystemPaths& paths, const MainBundle& bundle, const BundleVersion& stated,
                              HelperClock& clock, CommandRunner& runner, const MovaroDefaults& defaults,
                              const std::shared_ptr<RunnerLog>& log, const OsVersion& osVersion) {
  HelperClientSetup setup(Brand(paths, bundle));
  setup.clock = &clock;
  setup.runner = &runner;
  setup.packagedDigests = packagedHelperDigests();
  // The menu-bar labels the status item saved in the last run, in the last language App used.
  setup.installPrompt = [&defaults] { return helperInstallPrompt(defaults); };
  setup.log = RunnerLog::lineSink(log);
  // The client accepts a peer running as its own user only in a relocated layout.
  setup.acceptOwnUserPeer = paths.isRelocated();
  setup.installEnvironment = sandboxVariables(paths);
  // Run each time the helper asks for it, so the OS version and machine name are read afresh,
  // while the bundle version is the copy captured here.
  setup.environmentFacts = [&osVersion, stated] {
    return EnvironmentFacts{osVersion.productVersion(), machineName(), stated.version, stated.build};
  };
  return setup;
}

}  // namespace

struct Startup::Parts {
  // The initializer list follows the member declarations below, so each member it uses (scheduler,
  // paths, log, bundle, stated, defaults, runner, osVersion, and the default-built clock) already
  // exists. SingleInstance receives end(0), a forwarder of received URLs to links, and a callback
  // that shows the main window.
  explicit Parts(Options o)
      : options(std::move(o)),
        ownScheduler(options.scheduler ? nullptr : std::make_unique<QtScheduler>()),
        scheduler(options.scheduler ? *options.scheduler : *ownScheduler),
        paths(SystemPaths::fromEnvironment()),
        macsimRoot(qEnvironmentVariable("MACSIM_ROOT").toStdString()),
        log(options.log ? options.log : std::make_shared<StandardErrorRunnerLog>()),
        bundle(options.executable.isEmpty() ? QCoreApplication::applicationFilePath() : options.executable),
        stated(BundleVersion::of(bundle, *log)),
        defaults(MovaroDefaults::in(paths)),
        runner(paths),
        osVersion(qEnvironmentVariable("MACSIM_ROOT")),
        helper(helperSetup(paths, bundle, stated, clock, runner, defaults, log, osVersion)),
        network(scheduler, std::make_unique<KernelPathMonitor>(
                               macsimRoot.empty() ? std::nullopt : std::optional(macsimRoot))),
        check(scheduler, ConnectionCheck::physicalRun(ProbePlatform::system(log))),
        runningApps(macsimRoot),
        links([this] { showMainWindow(windows); }),
        instance(SingleInstance::Setup{SingleInstance::directoryIn(paths), bundle.bundlePath().value_or(QString()), 0,
                                       &scheduler, log, [this] { end(0); },
                                       [this](const QStringList& urls) { links.receive(urls); },
                                       [this] { showMainWindow(windows); }}),
        loginItem(LoginItem::Setup{paths, bundle.bundlePath().value_or(QString()), static_cast<unsigned>(::getuid()),
                                   &runner, &scheduler, log}),
        round(scheduler, {[this](std::function<void()> answered) {
                            // The stopHelper hook ignores the helper's ok flag and message and
                            // only reports that an answer came, so a failed stop still counts
                            // toward ending the round.
                            helper.stopNow([answered = std::move(answered)](bool, std::optional<QString>) { answered(); });
                          },
                          [this] { end(0); },
                          [](std::function<void()> answered) {
                            // The saveApp hook asks App through the menu-bar controller when one
                            // exists; without one it answers at once, so the round does not wait
                            // for the 8 s limit on App's behalf.
                            if (auto* menuBar = MenuBarController::current()) {
                              menuBar->askAppBeforeQuit(std::move(answered));
                            } else {
                              answered();
                            }
                          }}),
        delegate(options.arguments, defaults, round,
                 {[this] { showMainWindow(windows); },
                  [] {
                    // The delegate's second callback opens the settings page through the menu bar,
                    // and does nothing when there is no controller.
                    if (auto* menuBar = MenuBarController::current()) menuBar->sendTrayOpen(QStringLiteral("settings"));
                  }}) {
    // Set after the initializer list because the sources read helper, clock and runningApps; the
    // conflict sources are also given this app's own bundle identifier.
    check.setHelperSources(helperProbeSources(helper, clock));
    check.setConflictSources(conflictSources(runningApps, QStringLiteral(MOVARO_BUNDLE_ID)));
  }

  // The single-instance guard, the termination round and the App host all end the process through
  // here with their status.
  void end(int status) {
    if (options.exit) {
      options.exit(status);
    } else {
      // Queued: a copy that yields at once asks to end before the event loop runs, and an exit
      // asked for then would be lost.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    }
  }

  Options options;
  std::unique_ptr<QtScheduler> ownScheduler;
  Scheduler& scheduler;
  SystemPaths paths;
  // An empty path when MACSIM_ROOT is unset; the network watch then gets nullopt instead of a
  // root.
  std::filesystem::path macsimRoot;
  std::shared_ptr<RunnerLog> log;
  // Read from the executable named in the options, or from this process's application file path
  // when none was named.
  BuildMainBundle bundle;
  BundleVersion stated;
  MovaroDefaults defaults;
  // Never named in the initializer list, yet declared before helper, so the pointer the helper
  // holds stays valid for the helper's whole life.
  SteadyHelperClock clock;
  ProcessCommandRunner runner;
  MacsimOsVersion osVersion;
  HelperClient helper;
  NetworkWatch network;
  ConnectionCheck check;
  MacsimRunningApps runningApps;
  KernelSystemEventSource systemEvents;
  QtAppWindows windows;
  LinkBridge links;
  SingleInstance instance;
  LoginItem loginItem;
  // Declared after helper, so it is destroyed first, while the helper its stopHelper hook calls
  // still exists.
  TerminationRound round;
  AppDelegate delegate;
  // Loaded by start(); declared last, so it is destroyed before every service handed to it through
  // WindowParts.
  MainWindow window;
};

Startup::Startup(Options options) {
  // Before the parts start their threads, so that those share the capped arenas.
  limitMallocArenas();
  // Parts sits behind a pointer, so the header names none of the service types.
  parts_ = std::make_unique<Parts>(std::move(options));
}

// Defined here, where Parts is complete, so unique_ptr<Parts> can delete it.
Startup::~Startup() = default;

// WindowParts holds references into Parts, so the window's use of them is bounded by this
// Startup's life; the result is whatever the window's load returns.
bool Startup::start() {
  Parts& p = *parts_;
  Scheduler& scheduler = p.scheduler;
  // The window calls this with App's messenger. It gives App an AppHost whose exit calls
  // Parts::end, then runs the injected entry if there is one, or the program's own.
  auto hostApp = [&scheduler, &p](channels::BinaryMessenger& app) {
    AppHost host{app, scheduler, [&p](int status) { p.end(status); }};
    // App reports and updates from the version its bundle states, as the system tells it; without
    // one, App's own.
    host.appVersion = p.stated.version.value_or(QString());
    host.appBuild = p.stated.build.value_or(QString());
    // Empty unless a test names another executable.
    host.executable = p.options.updatedExecutable;
    return p.options.hostApp ? p.options.hostApp(std::move(host)) : startMovaroApp(std::move(host));
  };
  // A status item is requested only when the options ask for one and the desktop has a system
  // tray.
  WindowParts parts{scheduler,   p.paths,    p.macsimRoot, p.log,          p.helper,    p.check,
                    p.network,   p.systemEvents, p.bundle, p.defaults,     p.instance,  p.links,
                    p.loginItem, p.delegate, hostApp,      p.options.withStatusItem && QSystemTrayIcon::isSystemTrayAvailable(),
                    openMovaroAbout};
  const bool hosted = p.window.load(parts);
  // Links this launch was opened with go to the running copy, or to App.
  deliverOpenedUrls(p.instance, p.links, openedUrlArguments(p.options.arguments));
  return hosted;
}

// The accessors return references into Parts, valid as long as this Startup lives.
MainWindow& Startup::window() { return parts_->window; }
AppDelegate& Startup::delegate() { return parts_->delegate; }
HelperClient& Startup::helper() { return parts_->helper; }

}  // namespace movaro::runner
