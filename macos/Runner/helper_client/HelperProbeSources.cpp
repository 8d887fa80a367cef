/*
 * Builds the helper probe's sources: fixed paths from the client's brand, plus callbacks that
 * query the client for a recent install failure, file existence, quarantine and the helper's
 * version.
 */
#include "HelperProbeSources.h"

#include <QFileInfo>

#include "HelperClient.h"
#include "HelperVerbs.h"

namespace movaro::runner {

HelperProbeSources helperProbeSources(HelperClient& client, const HelperClock& clock) {
  const auto& brand = client.brand();
  HelperProbeSources s;
  s.helperPath = brand.installedHelper();
  s.corePath = brand.installedCore();
  s.launchDaemonPlist = brand.launchDaemonPlist();
  s.socketPath = brand.socketPath();
  s.bundlePath = brand.bundlePath();
  // The callbacks capture client and clock by reference, so both must outlive the returned
  // sources.
  s.recentInstallFailure = [&client, &clock]() -> std::optional<QString> {
    if (auto failure = client.installFailureInCooldown(clock.uptime())) return failure->message;
    return std::nullopt;
  };
  s.exists = [](const QString& path) { return QFileInfo::exists(path); };
  s.quarantined = [](const QString& path) { return HelperClient::hasQuarantine(path); };
  // Maps the send's kind to the probe's reply: connect failure is unreachable, no answer stays
  // noAnswer. A reply whose "data" is not a string counts as answered with no version.
  s.askVersion = [&client](double timeout) {
    using ConnectionCheckRules::VersionReply;
    const auto r = client.send({{"cmd", helper_verb::version}}, timeout);
    switch (r.kind) {
      case HelperReply::Kind::connectFailed: return VersionReply{VersionReply::Kind::unreachable, std::nullopt};
      case HelperReply::Kind::noAnswer: return VersionReply{VersionReply::Kind::noAnswer, std::nullopt};
      case HelperReply::Kind::reply: break;
    }
    const auto it = r.object.find("data");
    if (it != r.object.end() && it->is_string())
      return VersionReply{VersionReply::Kind::answered, QString::fromStdString(it->get<std::string>())};
    return VersionReply{VersionReply::Kind::answered, std::nullopt};
  };
  return s;
}

}  // namespace movaro::runner
