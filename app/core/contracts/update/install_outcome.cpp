/*
 * Converts InstallPermission values to their names and back, using one two-entry table.
 */
#include "core/contracts/update/install_outcome.h"

#include "core/model/enum_names.h"

namespace movaro {

namespace {
// Listed in the order the enumerators are declared, granted first.
constexpr std::array<const char*, 2> kPermissionNames{"granted", "needsUserApproval"};
}

QString toName(InstallPermission value) { return enum_names::nameOf(kPermissionNames, value); }

std::optional<InstallPermission> installPermissionFromName(const QString& name) {
  return enum_names::valueOf<InstallPermission>(kPermissionNames, name);
}

}  // namespace movaro
