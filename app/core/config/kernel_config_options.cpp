/*
 * Maps the three configuration enums to and from text names through enum_names. Each direction
 * uses one name table per enum.
 */
#include "core/config/kernel_config_options.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
// Each name sits at its enumerator's position in the enum declaration, so adding or reordering
// enumerators needs the same change here.
constexpr std::array<const char*, 2> kPurpose = {"connect", "urlTest"};
constexpr std::array<const char*, 4> kTarget = {"android", "windowsTun", "windowsQuick", "macos"};
constexpr std::array<const char*, 2> kApnsPolicy = {"throughProxyThenDirect", "omit"};
}  // namespace

QString toName(KernelConfigPurpose value) {
  return enum_names::nameOf(kPurpose, value);
}
QString toName(KernelConfigTarget value) {
  return enum_names::nameOf(kTarget, value);
}
QString toName(ApnsPolicy value) {
  return enum_names::nameOf(kApnsPolicy, value);
}

// The reverse lookups return an optional instead of raising.
std::optional<KernelConfigPurpose> kernelConfigPurposeFromName(const QString& name) {
  return enum_names::valueOf<KernelConfigPurpose>(kPurpose, name);
}
std::optional<KernelConfigTarget> kernelConfigTargetFromName(const QString& name) {
  return enum_names::valueOf<KernelConfigTarget>(kTarget, name);
}
std::optional<ApnsPolicy> apnsPolicyFromName(const QString& name) {
  return enum_names::valueOf<ApnsPolicy>(kApnsPolicy, name);
}

}  // namespace movaro
