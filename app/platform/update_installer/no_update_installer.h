#pragma once

#include "core/contracts/update/update_installer.h"

namespace movaro {

// The installer of platforms that cannot update themselves: no centre is built over it.
class NoUpdateInstaller final : public UpdateInstaller {
 public:
  QCoro::Task<UpdateTarget> target() override;
  QCoro::Task<InstallOutcome> install(VerifiedPackage package) override;
};

}  // namespace movaro
