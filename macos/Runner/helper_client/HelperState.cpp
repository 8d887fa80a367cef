/*
 * Converts HelperState to and from its name through one table, so both directions use the same
 * spellings.
 */
#include "HelperState.h"

namespace movaro::runner {

namespace {
constexpr std::pair<HelperState, const char*> kNames[] = {
    {HelperState::connected, "connected"},     {HelperState::disconnecting, "disconnecting"},
    {HelperState::disconnected, "disconnected"}, {HelperState::connecting, "connecting"},
    {HelperState::unreachable, "unreachable"}, {HelperState::unknown, "unknown"},
};
}  // namespace

QString toName(HelperState state) {
  for (const auto& [s, name] : kNames)
    if (s == state) return QLatin1String(name);
  // A state missing from the table falls back to "unknown".
  return QStringLiteral("unknown");
}

// Matching is exact and case-sensitive. An unlisted name gives nullopt, not HelperState::unknown.
std::optional<HelperState> helperStateFromName(QStringView name) {
  for (const auto& [s, n] : kNames)
    if (name == QLatin1String(n)) return s;
  return std::nullopt;
}

}  // namespace movaro::runner
