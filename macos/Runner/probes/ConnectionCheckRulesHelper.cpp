/*
 * Turns what is known about the helper into one verdict word and gives each word its name.
 * helperVerdict checks in fixed order: a quarantined install, then a recent non-empty install
 * failure whose text is returned alongside, then whether the version query got through, and last
 * whether the version equals the expected one exactly.
 */
#include "ConnectionCheckRules.h"

namespace movaro::runner::ConnectionCheckRules {

QString verdictName(HelperVerdictWord word) {
  switch (word) {
    case HelperVerdictWord::ready: return QStringLiteral("ready");
    case HelperVerdictWord::notInstalled: return QStringLiteral("notInstalled");
    case HelperVerdictWord::helperTooOld: return QStringLiteral("helperTooOld");
    case HelperVerdictWord::quarantined: return QStringLiteral("quarantined");
    case HelperVerdictWord::installFailed: return QStringLiteral("installFailed");
    case HelperVerdictWord::noAnswer: return QStringLiteral("noAnswer");
  }
  // Reached only for a value outside the listed enumerators, which gets an empty name.
  return {};
}

std::pair<HelperVerdictWord, std::optional<QString>> helperVerdict(const HelperFacts& facts,
                                                                  const QString& expectedVersion) {
  if (!facts.quarantinedInstalled.isEmpty()) return {HelperVerdictWord::quarantined, std::nullopt};
  if (facts.recentInstallFailure && !facts.recentInstallFailure->isEmpty())
    return {HelperVerdictWord::installFailed, facts.recentInstallFailure};
  switch (facts.version.kind) {
    case VersionReply::Kind::unreachable: return {HelperVerdictWord::notInstalled, std::nullopt};
    case VersionReply::Kind::noAnswer: return {HelperVerdictWord::noAnswer, std::nullopt};
    case VersionReply::Kind::answered: break;
  }
  // A newer helper speaks another protocol as much as an older one does.
  if (facts.version.text && *facts.version.text == expectedVersion) return {HelperVerdictWord::ready, std::nullopt};
  return {HelperVerdictWord::helperTooOld, std::nullopt};
}

}  // namespace movaro::runner::ConnectionCheckRules
