/*
 * Every target query reports an unsupported target, and every install fails with "unsupported" and
 * an empty second text.
 */
#include "platform/update_installer/no_update_installer.h"

namespace movaro {

QCoro::Task<UpdateTarget> NoUpdateInstaller::target() { co_return UpdateTarget::unsupportedTarget(); }

QCoro::Task<InstallOutcome> NoUpdateInstaller::install(VerifiedPackage) {
  co_return InstallFailed{QStringLiteral("unsupported"), QString()};
}

}  // namespace movaro
