/*
 * Names UpdateInstallKind values and parses them back.
 */
#include "core/contracts/update/update_target.h"

#include "core/model/enum_names.h"

namespace movaro {

namespace {
// One table serves both toName and updateInstallKindFromName, so renaming an entry changes both
// directions.
constexpr std::array<const char*, 2> kKindNames{"macosApp", "unsupported"};
}

QString toName(UpdateInstallKind value) { return enum_names::nameOf(kKindNames, value); }

std::optional<UpdateInstallKind> updateInstallKindFromName(const QString& name) {
  return enum_names::valueOf<UpdateInstallKind>(kKindNames, name);
}

}  // namespace movaro
