#pragma once

#include <QCoro/QCoroTask>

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
};

}  // namespace movaro
