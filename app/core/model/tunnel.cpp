/*
 * Converts the five tunnel enums to the words that travel on the channel and back. Each direction
 * hands one name table to enum_names, one table per enum, and parsing returns an optional so the
 * caller handles a name it does not know.
 */
#include "core/model/tunnel.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
// Each table follows its enum's declaration order one to one; for example, kVerdicts[2]
// "helperTooOld" names HelperVerdict::helperTooOld, and the array size equals the enumerator
// count. Changing an enum means changing its table in the same place.
constexpr std::array<const char*, 4> kStates = {"disconnected", "connecting", "connected", "disconnecting"};
constexpr std::array<const char*, 4> kKinds = {"android", "windows", "macos", "fake"};
constexpr std::array<const char*, 3> kProbeSupport = {"none", "whenDisconnected", "always"};
constexpr std::array<const char*, 3> kConsent = {"granted", "notYet", "unknown"};
constexpr std::array<const char*, 9> kVerdicts = {"ready",   "notInstalled", "helperTooOld",
                                                  "quarantined", "installFailed", "noAnswer",
                                                  "stopped", "appTooOld",    "unverified"};
}  // namespace

QString toName(TunnelState value) { return enum_names::nameOf(kStates, value); }
QString toName(PlatformKind value) { return enum_names::nameOf(kKinds, value); }
QString toName(PhysicalProbeSupport value) { return enum_names::nameOf(kProbeSupport, value); }
QString toName(VpnConsent value) { return enum_names::nameOf(kConsent, value); }
QString toName(HelperVerdict value) { return enum_names::nameOf(kVerdicts, value); }
std::optional<TunnelState> tunnelStateFromName(const QString& name) {
  return enum_names::valueOf<TunnelState>(kStates, name);
}
std::optional<PlatformKind> platformKindFromName(const QString& name) {
  return enum_names::valueOf<PlatformKind>(kKinds, name);
}
std::optional<PhysicalProbeSupport> physicalProbeSupportFromName(const QString& name) {
  return enum_names::valueOf<PhysicalProbeSupport>(kProbeSupport, name);
}
std::optional<VpnConsent> vpnConsentFromName(const QString& name) {
  return enum_names::valueOf<VpnConsent>(kConsent, name);
}
// The verdict name list is the longest here, nine entries, matching the nine HelperVerdict values.
std::optional<HelperVerdict> helperVerdictFromName(const QString& name) {
  return enum_names::valueOf<HelperVerdict>(kVerdicts, name);
}

}  // namespace movaro
