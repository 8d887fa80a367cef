#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "SystemPaths.h"
#include "bundle_id.h"

namespace movaro::runner {

class MainBundle;

// The fixed paths of the helper's run directory, its logs, the installed helper and the packaged
// installer, as this build must use them.
class Brand {
 public:
  static constexpr const char* helperLabel = MOVARO_BUNDLE_ID ".helper";
  static constexpr const char* expectedHelperVersion = "36";

  // `resourceDir`: the application bundle's resource directory, none when there is no bundle.
  Brand(SystemPaths paths, std::optional<QString> resourceDir, QString bundlePath = {});
  // The running application's bundle gives the packaged helper directory and the bundle path.
  Brand(SystemPaths paths, const MainBundle& bundle);

  // The bundle around an executable at <bundle>/Contents/MacOS/<name>; none outside a bundle.
  static std::optional<QString> bundleOf(const QString& executablePath);
  static QString resourceDirOf(const QString& bundlePath);

  const SystemPaths& paths() const { return paths_; }
  const QString& socketPath() const { return socketPath_; }
  const QString& kernelLogPath() const { return kernelLogPath_; }
  const QString& helperLogPath() const { return helperLogPath_; }
  // ~/Library/Logs/Movaro/helper-install.log
  QString helperInstallLog() const;
  // <resources>/helper
  std::optional<QString> bundledHelperDir() const;
  const QString& bundlePath() const { return bundlePath_; }

  // The installed layout.
  QString installedHelperDir() const;
  QString installedHelper() const;
  QString installedCore() const;
  QString launchDaemonPlist() const;

  // The packaged files, in the order they are looked for; the rule-set lists that the helper seeds
  // its geo directory from lie in geo/ beside it.
  static const QStringList& packagedFiles();

 private:
  SystemPaths paths_;
  std::optional<QString> resourceDir_;
  QString bundlePath_;
  QString socketPath_;
  QString kernelLogPath_;
  QString helperLogPath_;
};

}  // namespace movaro::runner
