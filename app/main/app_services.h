#pragma once

#include <functional>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>

#include "app_version.h"
#include "core/config/control_endpoint.h"
#include "core/config/kernel_config_constants.h"
#include "core/runtime/default_clock_calibrator.h"
#include "core/http/io_http_transport.h"
#include "core/update/update_endpoints.h"

namespace movaro {

namespace channels {
class BinaryMessenger;
}

class AppLinkSource;
class DesktopShell;
class FileDiagnosticLog;
class FileHandoff;
class KeyValueStore;
class LocalNotifier;
class MonotonicClock;
class MovaroEngine;
class Scheduler;
class SecureKeyStore;
class SystemPaths;
class TunnelPlatform;
class UpdateCenter;
class UpdateInstaller;

// The text of a start-up failure for the console: a MovaroFailure with its message and detail.
QString startupErrorText(const std::exception_ptr& error);

// Opens the platform's key-value preferences store with the given log; throws when it cannot.
using PreferencesOpener = std::function<QCoro::Task<std::unique_ptr<KeyValueStore>>(FileDiagnosticLog& log)>;

// What this build points at: the outside hosts (development builds relocate them to the sandbox's
// stand-ins), the HTTP trust anchors and where the platform keeps its preferences.
struct AppSettings {
  KernelConfigConstants constants = KernelConfigConstants::standard();
  DefaultClockCalibrator::Sources clockSources = DefaultClockCalibrator::Sources::standard();
  UpdateEndpoints updateEndpoints{};
  // Trust anchors added to the system's for App's HTTPS (development builds: the sandbox's CA).
  std::optional<QString> extraCaFile{};
  QString preferencesFile{};
  // The running application's version and build: this build's own, or what the host's bundle
  // states (a swapped bundle's relaunch reports its new Info.plist).
  QString appVersion = QString::fromLatin1(kAppVersion);
  QString appBuild = QString::number(kAppBuild);
  // The executable whose bundle an update replaces; none: this process's own.
  std::optional<QString> executable{};

  // The settings of this build under `paths`; throws std::runtime_error when a development
  // override of the outside hosts cannot be used.
  static AppSettings fromBuild(const SystemPaths& paths);
};

// The platform's services, built once. Shared pointers: the inert fallback and the update centre
// may take the same objects as the engine.
struct AppServices {
  std::shared_ptr<TunnelPlatform> tunnelPlatform;
  std::shared_ptr<SecureKeyStore> keyStore;
  std::shared_ptr<DesktopShell> desktopShell;
  std::shared_ptr<AppLinkSource> appLinks;
  std::shared_ptr<MonotonicClock> clock;
  std::shared_ptr<FileHandoff> fileHandoff;
  std::shared_ptr<LocalNotifier> notifier;
  std::function<ControlEndpoint()> controlEndpointFactory{};
  std::optional<ProxyFinder> proxyFinder{};
  std::shared_ptr<UpdateInstaller> updateInstaller;
  // False only for the inert installer: no update centre is built then.
  bool updatesInstallable = false;
  PreferencesOpener openPreferences;

  // The macOS set over the native side's channels.
  static AppServices forPlatform(channels::BinaryMessenger& messenger, Scheduler& scheduler, const SystemPaths& paths,
                                 const AppSettings& settings);
  // The inert set: App opens and explains why it cannot connect. `preferences` is the platform's
  // store; when that cannot be opened either, the preferences live in memory.
  static AppServices unsupported(Scheduler& scheduler, QString platformName,
                                 std::optional<QString> failureReason = std::nullopt,
                                 std::optional<QString> startupError = std::nullopt,
                                 PreferencesOpener preferences = {});
};

// Builds the engine, the update centre and what they use, and owns all of it for the life of the
// process. Nothing else in App constructs services.
class AppComposition {
 public:
  static constexpr const char* kPlatformName = "macOS";
  static constexpr std::chrono::seconds kStartLimit{8};
  static constexpr std::chrono::seconds kUpdateTimeout{20};
  static const QString& inertFailureReason();

  AppComposition(Scheduler& scheduler, AppSettings settings);
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  // The engine over `services`; throws whatever a collaborator raised (the directories, the
  // preferences store).
  QCoro::Task<MovaroEngine*> createEngine(AppServices services);
  // One attempt on `services`; after a failure (handed to `onError`) the engine over the inert
  // set, whose failure reason explains it and whose start-up error is the failure's text.
  QCoro::Task<MovaroEngine*> createEngineOrFallback(AppServices services,
                                                    std::function<void(const QString& error)> onError);
  // The update centre over `services`, or none when they cannot install updates.
  QCoro::Task<UpdateCenter*> createUpdateCenter(AppServices services, MovaroEngine& engine);

  const AppSettings& settings() const { return settings_; }

  // The one diagnostic log of a tunnel platform object, made on first use.
  FileDiagnosticLog& diagnosticLogFor(const std::shared_ptr<TunnelPlatform>& platform);

 private:
  struct EngineParts;
  struct UpdateParts;

  Scheduler& scheduler_;
  AppSettings settings_;
  // The log keeps its platform alive: it asks it for the log directory on every write.
  struct LogEntry {
    std::shared_ptr<TunnelPlatform> platform;
    std::unique_ptr<FileDiagnosticLog> log;
  };
  std::map<const TunnelPlatform*, LogEntry> diagnosticLogs_;
  std::vector<std::unique_ptr<EngineParts>> engines_;
  std::vector<std::unique_ptr<UpdateParts>> updates_;
};

}  // namespace movaro
