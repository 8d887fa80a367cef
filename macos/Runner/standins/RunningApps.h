#pragma once

#include <filesystem>
#include <optional>

#include <QList>
#include <QString>

#include "ConnectionCheck.h"

namespace movaro::runner {

// One application of the workspace's running list (macOS NSWorkspace.runningApplications).
struct RunningApplication {
  std::optional<QString> bundleID;
  QString localizedName;
  QString bundlePath;
  QString executablePath;
  qint64 pid = 0;
};

class RunningApps {
 public:
  virtual ~RunningApps() = default;
  virtual QList<RunningApplication> list() = 0;
};

// The stand-in: apps.json under the simulated machine's root, a list of {bundle_id, name,
// bundle_path, executable_path, pid, terminated}; ended ones are not listed. A missing or
// unreadable file lists nothing, as an empty workspace would.
class MacsimRunningApps final : public RunningApps {
 public:
  explicit MacsimRunningApps(std::filesystem::path macsimRoot) : root_(std::move(macsimRoot)) {}
  QList<RunningApplication> list() override;

 private:
  std::filesystem::path root_;
};

// Its names in the rules' order: localized name, bundle name without extension, executable name.
ConnectionCheckRules::RunningApp runningAppOf(const RunningApplication& app);

// The conflict check's sources on this machine: `apps` lives as long as the check; the dynamic
// store is opened afresh for each check.
ConflictSources conflictSources(RunningApps& apps, std::optional<QString> ownBundleID);

}  // namespace movaro::runner
