/*
 * Converts FetchIdentity values to and from their names, "primary" and "legacy", which the table
 * lists in the enum's declaration order.
 */
#include "core/subscription/subscription_fetcher.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
constexpr std::array<const char*, 2> kIdentities = {"primary", "legacy"};
}

QString toName(FetchIdentity value) { return enum_names::nameOf(kIdentities, value); }
std::optional<FetchIdentity> fetchIdentityFromName(const QString& name) {
  return enum_names::valueOf<FetchIdentity>(kIdentities, name);
}

}  // namespace movaro
