#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QStringList>

#include "core/contracts/update/install_outcome.h"
#include "core/contracts/update/update_target.h"
#include "core/contracts/update/verified_package.h"

namespace movaro {

// The platform's installer of verified update packages.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;

  // What can be installed here; asked once when the update centre starts.
  virtual QCoro::Task<UpdateTarget> target() = 0;
  // Whether installing is allowed right now.
  virtual QCoro::Task<InstallPermission> permission() { co_return InstallPermission::granted; }
  // Asks the user for the platform's install permission and answers the result.
  virtual QCoro::Task<InstallPermission> requestInstallPermission() { co_return InstallPermission::granted; }
  // Installs the package or reports why not.
  virtual QCoro::Task<InstallOutcome> install(VerifiedPackage package) = 0;
  // Whether an install that an earlier run handed off is still running, its outcome not known yet.
  virtual QCoro::Task<bool> installUnderWay() { co_return false; }
  // The first start of the version an install put in place: tells the install, which may still be
  // watching its launch, that this build has started.
  virtual QCoro::Task<> confirmStarted(qint64 build) {
    (void)build;
    co_return;
  }
  // The build now installed where this copy of the application was started from, when known.
  virtual QCoro::Task<std::optional<qint64>> installedBuild() { co_return std::nullopt; }
  // Puts right what an interrupted install left behind (never while one is under way); a line for
  // the log of each thing done.
  virtual QCoro::Task<QStringList> clearInterrupted() { co_return QStringList{}; }
};

}  // namespace movaro
