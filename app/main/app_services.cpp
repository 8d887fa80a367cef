/*
 * Builds the macOS services, then turns a services set into an engine and an update centre, with
 * an inert fallback when the engine cannot start. AppSettings::fromBuild gathers this build's
 * hosts, trust anchors and preferences path. AppServices::forPlatform makes the native services
 * over one messenger and scheduler, and AppServices::unsupported makes inert ones that keep
 * preferences in memory when they must. AppComposition keeps every part it builds in owned vectors
 * for its own life. It gives each tunnel platform object one diagnostic log, which the engine and
 * the update centre share. createUpdateCenter needs an engine that has already been made, since
 * the centre reads and drives that engine.
 */
#include "main/app_services.h"

#include <QDir>
#include <QFileInfo>

#include "assets/bundle_asset_source.h"
#include "bundle_id.h"
#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/config/outside_hosts.h"
#include "core/config/ruleset_installer.h"
#include "core/contracts/monotonic_clock.h"
#include "core/diag/file_diagnostic_log.h"
#include "core/diag/no_file_handoff.h"
#include "core/engine/default_movaro_engine.h"
#include "core/model/failure.h"
#include "core/model/tunnel.h"
#include "core/runtime/local_calendar.h"
#include "core/storage/default_preferences_store.h"
#include "core/storage/encrypted_file_state_store.h"
#include "core/storage/memory_key_value_store.h"
#include "core/storage/shared_preferences_key_value_store.h"
#include "core/subscription/default_subscription_fetcher.h"
#include "core/subscription/subscription_parser.h"
#include "core/subscription/subscription_repository.h"
#include "core/update/io_download_transport.h"
#include "core/update/update_center.h"
#include "core/update/update_checker.h"
#include "core/update/update_downloader.h"
#include "core/update/update_policy.h"
#include "platform/desktop/desktop_local_notifier.h"
#include "platform/desktop/desktop_shell_set.h"
#include "platform/macos/mac_secure_key_store.h"
#include "platform/macos/mac_tunnel_platform.h"
#include "platform/macos/macos_update_installer.h"
#include "platform/sandbox_tunnel.h"
#include "platform/system_paths.h"
#include "platform/unsupported/memory_secure_key_store.h"
#include "platform/unsupported/no_app_links.h"
#include "platform/unsupported/no_desktop_shell.h"
#include "platform/unsupported/no_local_notifier.h"
#include "platform/unsupported/unsupported_tunnel_platform.h"
#include "platform/update_installer/no_update_installer.h"

namespace movaro {

namespace {

// The application's preferences file, shared with the native side's own keys.
constexpr auto kPreferencesPath = u"~/Library/Preferences/" MOVARO_BUNDLE_ID ".json";

// The opener copies the file path but holds the scheduler by reference, so the scheduler must
// outlive every call. Each call opens the shared preferences file afresh with the scheduler's
// now(). An open that throws reaches whoever awaits the opener.
PreferencesOpener platformPreferences(QString file, Scheduler& scheduler) {
  return [file, &scheduler](FileDiagnosticLog& log) -> QCoro::Task<std::unique_ptr<KeyValueStore>> {
    auto opening = SharedPreferencesKeyValueStore::open(log, file, scheduler.now());
    std::unique_ptr<KeyValueStore> store = co_await std::move(opening);
    co_return store;
  };
}

// Both transports in createUpdateCenter and the engine's transport get the same proxy finder and
// extra CA file through these options.
IoHttpTransportOptions transportOptions(const std::optional<ProxyFinder>& proxyFinder,
                                        const std::optional<QString>& extraCaFile) {
  IoHttpTransportOptions options;
  options.proxyFinder = proxyFinder;
  options.extraCaFile = extraCaFile;
  return options;
}

// Gives the lower-case kind name placed in AppInfo, so macos yields "macos". The switch has no
// default, so fake, and any value outside the enum, falls through to "fake".
QString platformKindName(PlatformKind kind) {
  switch (kind) {
    case PlatformKind::android: return QStringLiteral("android");
    case PlatformKind::windows: return QStringLiteral("windows");
    case PlatformKind::macos: return QStringLiteral("macos");
    case PlatformKind::fake: break;
  }
  return QStringLiteral("fake");
}

}  // namespace

// Rethrows the stored exception to choose the text, so `error` must hold an exception. A
// MovaroFailure gives its own toString; anything else goes through describeException.
QString startupErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MovaroFailure& failure) {
    return failure.toString();
  } catch (...) {
    return describeException(std::current_exception());
  }
}

// Reads the outside hosts once; the constants, the clock sources and the extra CA file all come
// from that same value. OutsideHosts::fromBuild may throw, and its error then escapes unchanged.
AppSettings AppSettings::fromBuild(const SystemPaths& paths) {
  const OutsideHosts hosts = OutsideHosts::fromBuild();
  AppSettings settings;
  settings.constants = hosts.constants;
  settings.clockSources = DefaultClockCalibrator::Sources::of(hosts);
  settings.extraCaFile = hosts.extraCaFile;
  settings.updateEndpoints = UpdateEndpoints::fromBuild();
  settings.preferencesFile = paths.resolve(kPreferencesPath);
  return settings;
}

// The shell, app links, file handoff and quit all come from one DesktopShellSet over the same
// messenger. The installer asks to quit through a lambda that holds its own copy of quit. A set
// executable replaces the installer's default. updatesInstallable is true, so createUpdateCenter
// builds a centre for this set. controlEndpointFactory stays empty.
AppServices AppServices::forPlatform(channels::BinaryMessenger& messenger, Scheduler& scheduler,
                                     const SystemPaths& paths, const AppSettings& settings) {
  auto set = DesktopShellSet::create(messenger, scheduler);
  AppServices services;
  services.tunnelPlatform = std::make_shared<MacTunnelPlatform>(messenger, scheduler);
  services.keyStore = std::make_shared<MacSecureKeyStore>(messenger);
  services.desktopShell = set.shell;
  services.appLinks = set.links;
  services.clock = std::make_shared<StopwatchMonotonicClock>(scheduler);
  services.fileHandoff = set.fileHandoff;
  services.notifier = std::make_shared<DesktopLocalNotifier>(messenger, true);
  auto quit = set.quit;
  auto installerSettings = MacUpdateInstaller::settingsOfThisProcess(paths);
  if (settings.executable) installerSettings.executable = *settings.executable;
  services.updateInstaller = std::make_shared<MacUpdateInstaller>(
      scheduler, [quit]() -> QCoro::Task<bool> { return quit->request(); }, std::move(installerSettings));
  services.updatesInstallable = true;
  services.openPreferences = platformPreferences(settings.preferencesFile, scheduler);
  services.proxyFinder = sandboxTunnelProxyFinder();
  return services;
}

// Every service here is inert or held in memory: keys live in memory, and the shell, links,
// handoff, notifier and installer do nothing. updatesInstallable is false, so createUpdateCenter
// returns null for this set. The tunnel platform carries the name, the failure reason and the
// start-up error.
AppServices AppServices::unsupported(Scheduler& scheduler, QString platformName, std::optional<QString> failureReason,
                                     std::optional<QString> startupError, PreferencesOpener preferences) {
  AppServices services;
  services.tunnelPlatform =
      std::make_shared<UnsupportedTunnelPlatform>(std::move(platformName), std::move(failureReason), std::move(startupError));
  services.keyStore = std::make_shared<MemorySecureKeyStore>();
  services.desktopShell = std::make_shared<NoDesktopShell>();
  services.appLinks = std::make_shared<NoAppLinks>();
  services.clock = std::make_shared<StopwatchMonotonicClock>(scheduler);
  services.fileHandoff = std::make_shared<NoFileHandoff>();
  services.notifier = std::make_shared<NoLocalNotifier>();
  services.updateInstaller = std::make_shared<NoUpdateInstaller>();
  services.updatesInstallable = false;
  // When the platform's store is what failed, the inert set still starts: its preferences then
  // live in memory for this run.
  services.openPreferences = [preferences](FileDiagnosticLog& log) -> QCoro::Task<std::unique_ptr<KeyValueStore>> {
    std::unique_ptr<KeyValueStore> store;
    // An empty opener goes straight to the memory store.
    if (preferences) {
      try {
        auto opening = preferences(log);
        store = co_await std::move(opening);
      } catch (const std::exception&) {
        store.reset();
      }
    }
    // Covers both an open that threw and an opener that returned a null store.
    if (!store) store = std::make_unique<MemoryKeyValueStore>();
    co_return store;
  };
  return services;
}

// Everything one engine uses, in the order it was built; destroyed in reverse.
struct AppComposition::EngineParts {
  AppServices services;
  std::unique_ptr<KeyValueStore> store;
  std::unique_ptr<IoHttpTransport> http;
  std::unique_ptr<EncryptedFileStateStore> stateStore;
  std::unique_ptr<DefaultSubscriptionFetcher> fetcher;
  std::unique_ptr<DefaultSubscriptionParser> parser;
  std::unique_ptr<DefaultSubscriptionRepository> repository;
  std::unique_ptr<DefaultPreferencesStore> preferences;
  // Held by value and declared before rulesets, which is built over it.
  BundleAssetSource assets;
  std::unique_ptr<FileRulesetInstaller> rulesets;
  std::unique_ptr<SystemLocalCalendar> calendar;
  std::unique_ptr<DefaultMovaroEngine> engine;
};

// Holds its own copy of the services, plus its own preferences store and HTTP transport, apart
// from the engine's. Members are destroyed in reverse order, so the centre goes before the
// checker, downloader and store it refers to.
struct AppComposition::UpdateParts {
  AppServices services;
  std::unique_ptr<KeyValueStore> store;
  std::unique_ptr<IoHttpTransport> http;
  std::unique_ptr<IoDownloadTransport> downloads;
  std::unique_ptr<DefaultUpdateChecker> checker;
  std::unique_ptr<DefaultUpdateDownloader> downloader;
  std::unique_ptr<UpdateCenter> center;
};

// Built on the first call and then shared by every inert fallback.
const QString& AppComposition::inertFailureReason() {
  static const QString reason =
      QStringLiteral("沐岚没能正常启动（读不出本机数据），请彻底关闭沐岚后重新打开；仍不行请联系客服。");
  return reason;
}

AppComposition::AppComposition(Scheduler& scheduler, AppSettings settings)
    : scheduler_(scheduler), settings_(std::move(settings)) {}

AppComposition::~AppComposition() = default;

// Keyed by the platform's raw address. The entry also keeps a shared pointer to the platform, so
// that address cannot be freed and reused by another platform while it is a key. operator[]
// inserts an empty entry on first lookup, and the null-log check fills it. The engine and the
// update centre over the same platform object therefore write to one log.
FileDiagnosticLog& AppComposition::diagnosticLogFor(const std::shared_ptr<TunnelPlatform>& platform) {
  auto& entry = diagnosticLogs_[platform.get()];
  if (!entry.log) {
    entry.platform = platform;
    entry.log = std::make_unique<FileDiagnosticLog>(*platform, scheduler_);
  }
  return *entry.log;
}

// The directories are awaited first, then the log is found, then the preferences are opened. A
// throw from either await leaves the method before anything is stored, and the parts built so far
// are freed. The returned pointer stays valid for as long as the composition lives.
QCoro::Task<MovaroEngine*> AppComposition::createEngine(AppServices services) {
  auto parts = std::make_unique<EngineParts>();
  parts->services = std::move(services);
  // The reference points into the shared pointer held by parts, which keeps the platform alive as
  // long as the engine.
  TunnelPlatform& platform = *parts->services.tunnelPlatform;

  auto asking = platform.directories();
  const AppDirectories directories = co_await std::move(asking);
  FileDiagnosticLog& log = diagnosticLogFor(parts->services.tunnelPlatform);
  auto opening = parts->services.openPreferences(log);
  parts->store = co_await std::move(opening);

  const AppInfo info{settings_.appVersion, settings_.appBuild, QString(),
                     platformKindName(platform.capabilities().kind)};
  parts->http = std::make_unique<IoHttpTransport>(
      scheduler_, transportOptions(parts->services.proxyFinder, settings_.extraCaFile));
  parts->stateStore = std::make_unique<EncryptedFileStateStore>(directories.support, *parts->services.keyStore, log,
                                                                scheduler_, EncryptedFileStateStore::kBackgroundThreshold);
  parts->fetcher = std::make_unique<DefaultSubscriptionFetcher>(*parts->http, info.userAgent(), info.legacyUserAgent(),
                                                                log, scheduler_);
  parts->parser = std::make_unique<DefaultSubscriptionParser>(platform, log);
  parts->repository =
      std::make_unique<DefaultSubscriptionRepository>(*parts->stateStore, *parts->fetcher, *parts->parser, log, scheduler_);
  parts->preferences = std::make_unique<DefaultPreferencesStore>(*parts->store);
  // For a support directory "/s", the rulesets go under "/s/rulesets".
  parts->rulesets = std::make_unique<FileRulesetInstaller>(
      parts->assets, QDir(directories.support).filePath(QStringLiteral("rulesets")), log);
  parts->calendar = std::make_unique<SystemLocalCalendar>(scheduler_);

  // Every dependency is passed by reference into objects owned by parts.
  EngineDependencies deps{info,
                          *parts->services.appLinks,
                          *parts->fetcher,
                          *parts->services.fileHandoff,
                          *parts->http,
                          *parts->store,
                          log,
                          *parts->services.clock,
                          *parts->services.notifier,
                          *parts->preferences,
                          parts->services.controlEndpointFactory,
                          *parts->rulesets,
                          *parts->services.desktopShell,
                          *parts->stateStore,
                          *parts->repository,
                          platform,
                          scheduler_,
                          *parts->calendar,
                          settings_.constants,
                          settings_.clockSources};
  parts->engine = std::make_unique<DefaultMovaroEngine>(std::move(deps));
  MovaroEngine* engine = parts->engine.get();
  // Moving the unique_ptr leaves the parts in place, so the references held in deps and the
  // returned pointer stay valid.
  engines_.push_back(std::move(parts));
  co_return engine;
}

QCoro::Task<MovaroEngine*> AppComposition::createEngineOrFallback(AppServices services,
                                                                  std::function<void(const QString& error)> onError) {
  // The platform's preferences are tried again by the inert set, in memory when they fail.
  const PreferencesOpener preferences = services.openPreferences;
  auto creating = createEngine(std::move(services));
  // settle turns a throw into `error`, so a failure reaches the fallback instead of the caller.
  // Suppose directories() throws a MovaroFailure: onError gets its toString, and the inert engine
  // is built with that text as its start-up error.
  const auto [created, error] = co_await settle(std::move(creating));
  if (!error) co_return *created;
  const QString failure = startupErrorText(error);
  if (onError) onError(failure);
  // The inert platform is a new object, so diagnosticLogFor gives it a log of its own. This
  // attempt is not settled, so anything it throws reaches the caller.
  auto fallback = createEngine(AppServices::unsupported(scheduler_, QString::fromLatin1(kPlatformName),
                                                        inertFailureReason(), failure, preferences));
  MovaroEngine* engine = co_await std::move(fallback);
  co_return engine;
}

QCoro::Task<UpdateCenter*> AppComposition::createUpdateCenter(AppServices services, MovaroEngine& engine) {
  // Returns before anything is opened or built, so the inert set creates no store and no log here.
  if (!services.updatesInstallable) co_return nullptr;
  auto parts = std::make_unique<UpdateParts>();
  parts->services = std::move(services);
  TunnelPlatform& platform = *parts->services.tunnelPlatform;
  FileDiagnosticLog& log = diagnosticLogFor(parts->services.tunnelPlatform);
  // A second store over the same opener: the centre does not share the engine's store object.
  auto opening = parts->services.openPreferences(log);
  parts->store = co_await std::move(opening);

  // Only the version goes into this user agent; the other AppInfo fields are left empty.
  const QString userAgent = AppInfo{settings_.appVersion, {}, {}, {}}.legacyUserAgent();
  const bool android = platform.capabilities().kind == PlatformKind::android;
  const auto options = transportOptions(parts->services.proxyFinder, settings_.extraCaFile);
  parts->http = std::make_unique<IoHttpTransport>(scheduler_, options);
  parts->downloads = std::make_unique<IoDownloadTransport>(scheduler_, options);
  parts->checker =
      std::make_unique<DefaultUpdateChecker>(*parts->http, settings_.updateEndpoints, *parts->store, userAgent, log);
  parts->downloader = std::make_unique<DefaultUpdateDownloader>(*parts->downloads, scheduler_, userAgent, log);

  // The lambdas capture the engine by reference, so the engine must outlive the centre. Connecting
  // counts as connected here, so a connecting phase gives true.
  auto isConnected = [&engine] {
    const auto phase = engine.state().phase;
    return phase == DisplayPhase::connected || phase == DisplayPhase::connecting;
  };
  // Starts a connection only from disconnected or failed; in connecting or connected it returns
  // without awaiting anything.
  auto reconnect = [&engine]() -> QCoro::Task<> {
    const auto phase = engine.state().phase;
    if (phase == DisplayPhase::disconnected || phase == DisplayPhase::failed) {
      auto connecting = engine.setConnection(true);
      co_await std::move(connecting);
    }
  };
  UpdateCenter::Inputs inputs{*parts->checker,
                              *parts->downloader,
                              *parts->services.updateInstaller,
                              *parts->store,
                              log,
                              scheduler_,
                              UpdatePolicy::parseBuild(settings_.appBuild),
                              isConnected,
                              reconnect,
                              [&platform]() { return platform.currentNetwork(); },
                              android,
                              !android};
  // Forwards each key and value to the engine's keepSetting.
  inputs.keepSetting = [&engine](QString key, qint64 value) { return engine.keepSetting(std::move(key), value); };
  parts->center = std::make_unique<UpdateCenter>(std::move(inputs));
  UpdateCenter* center = parts->center.get();
  updates_.push_back(std::move(parts));
  co_return center;
}

}  // namespace movaro
