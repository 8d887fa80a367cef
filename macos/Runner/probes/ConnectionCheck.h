#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "ConnectionCheckRules.h"
#include "core/async/timer.h"

namespace movaro {
class Scheduler;
}

namespace movaro::runner {

struct ProbePlatform;

// What the helper probe looks at. The file tests and the version request run on a thread of the
// probe's own; `recentInstallFailure` is read on the main thread.
struct HelperProbeSources {
  QString helperPath;
  QString corePath;
  QString launchDaemonPlist;
  QString socketPath;
  QString bundlePath;
  std::function<std::optional<QString>()> recentInstallFailure;
  std::function<bool(const QString&)> exists;
  std::function<bool(const QString&)> quarantined;
  // One "version" request with the given time-out in seconds.
  std::function<ConnectionCheckRules::VersionReply(double)> askVersion;
};

// What the conflict check reads: the running applications (on the main thread), the system proxy
// settings and the default-route interface (on a thread of its own).
struct ConflictSources {
  std::function<QList<ConnectionCheckRules::RunningApp>()> runningApps;
  std::optional<QString> ownBundleID;
  std::function<std::optional<nlohmann::ordered_json>()> proxySettings;
  std::function<std::optional<QString>()> primaryInterface;
};

class DynamicStore;

// The interface of the default route: "PrimaryInterface" of the global IPv4 state, else IPv6.
std::optional<QString> primaryInterfaceName(DynamicStore* store);

// The probes of the connection check that run in Movaro. Used on the main thread.
class ConnectionCheck {
 public:
  using Completion = std::function<void(std::optional<nlohmann::ordered_json>)>;
  // One blocking probe run: the result map, or none.
  using Run = std::function<std::optional<nlohmann::ordered_json>(const ConnectionCheckRules::ProbeRequest&)>;

  // `scheduler` times the overall limit; `run` does the work on a thread of its own.
  ConnectionCheck(Scheduler& scheduler, Run run);
  ~ConnectionCheck();
  ConnectionCheck(const ConnectionCheck&) = delete;
  ConnectionCheck& operator=(const ConnectionCheck&) = delete;

  // The run of a PhysicalProbe on `platform`.
  static Run physicalRun(ProbePlatform platform);

  // Answers exactly once, on the main thread: none at once for an unusable request, else the
  // run's result, or none when the request's three time-outs plus 1.5 s pass first. A run that
  // loses the race goes on to its end and its result is dropped.
  void physicalProbe(const nlohmann::ordered_json& args, Completion completion);

  void setHelperSources(HelperProbeSources sources);
  // Answers exactly once, on the main thread, at the latest 5 s after the call.
  void helperProbe(std::function<void(nlohmann::ordered_json)> completion);
  void setConflictSources(ConflictSources sources);
  // Answers exactly once, on the main thread, at the latest 3 s after the call.
  void detectNetworkConflicts(std::function<void(nlohmann::ordered_json)> completion);

  static nlohmann::ordered_json encodeHelper(const ConnectionCheckRules::HelperFacts& facts,
                                            const QStringList& detail);

 private:
  struct Pending;

  Scheduler& scheduler_;
  Run run_;
  std::list<std::shared_ptr<Pending>> pending_;
  std::shared_ptr<const HelperProbeSources> helperSources_;
  std::list<Timer> timers_;
  std::shared_ptr<const ConflictSources> conflictSources_;
  std::shared_ptr<bool> alive_;
};

}  // namespace movaro::runner
