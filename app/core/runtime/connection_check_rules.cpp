/*
 * Turns probe results, snapshots and stored facts into check rows without doing any I/O. Every row
 * comes from a template looked up by code in row(), which fills {word} placeholders from the given
 * arguments and throws CheckCodeError for an unknown code. Each slot function tests its cases in a
 * fixed order and returns at the first match, so the order of the tests is the priority between
 * diagnoses. lineRow passes its result through withClock, which can replace a passing row or
 * extend advice when the device clock looks wrong. The remaining helpers build the physical probe
 * request, pick latency candidates, classify time-sensitive outbounds and format dates and sizes.
 */
#include "core/runtime/connection_check_rules.h"

#include <cmath>
#include <variant>

#include <QDate>
#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/config/kernel_config_constants.h"
#include "core/model/user_messages.h"
#include "core/runtime/local_calendar.h"

namespace movaro {

// Maps helper and policy codes to user texts; both helperTextOf and windowsText read it.
const QHash<QString, QString>& connectionCheckHelperTexts();

namespace {

// One day in milliseconds; a clock offset at or above this counts as severe.
constexpr std::int64_t kDayMs = 86'400'000;
// One GiB (2^30 bytes), the unit behind every "GB" figure shown.
constexpr std::int64_t kBytesPerGb = 1'073'741'824;
const QString kClockSuffix = QStringLiteral(" · 设备时间不准");

QString text(const char16_t* literal) { return QString::fromUtf16(literal); }

// An empty or unknown key gives nullopt, so row() falls back to the template's own advice.
std::optional<QString> helperTextOf(const std::optional<QString>& key) {
  if (!key) return std::nullopt;
  const auto& texts = connectionCheckHelperTexts();
  const auto it = texts.constFind(*key);
  if (it == texts.constEnd()) return std::nullopt;
  return *it;
}

// An expiry exactly at now already counts as expired.
bool expiredAt(const SubscriptionUserInfo& info, Instant now) { return info.expire && *info.expire <= now; }

// An unknown remaining amount (nullopt) never counts as exhausted.
bool exhausted(const SubscriptionUserInfo& info) { return info.remaining() == std::int64_t{0}; }

// Listed regions rank 0 to 4 in list order; a missing or unlisted region ranks 5, after all of
// them.
int rankOf(const CheckNode& node) {
  static const QStringList preference{QStringLiteral("HK"), QStringLiteral("TW"), QStringLiteral("JP"),
                                      QStringLiteral("US"), QStringLiteral("SG")};
  if (!node.regionCode) return 5;
  const qsizetype index = preference.indexOf(*node.regionCode);
  return index < 0 ? 5 : static_cast<int>(index);
}

// A stable sort keeps the input order among nodes of equal rank.
QList<CheckNode> inPreferenceOrder(QList<CheckNode> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const CheckNode& a, const CheckNode& b) { return rankOf(a) < rankOf(b); });
  return nodes;
}

// Rounds halves away from zero, so 1.5 becomes 2 and -1.5 becomes -2.
std::int64_t roundHalfAway(double value) { return std::llround(value); }

// Truncates to whole minutes, then rounds to days, with a minimum of 1. For example, 129,600,000
// ms is 2160 min, which is 1.5 days and shows as 2.
QString days(std::int64_t offsetMs) {
  return QString::number(std::max<std::int64_t>(1, roundHalfAway(static_cast<double>(offsetMs / 60'000) / 1440.0)));
}

// Truncates to seconds and rounds to minutes, with a minimum of 1; above 59 minutes it rounds to
// hours. For example, 30,000 ms is 0.5 min, which rounds up to 1 minute, and 5,400,000 ms is 90
// min, which shows as 2 hours.
QString span(std::int64_t offsetMs) {
  const std::int64_t minutes =
      std::max<std::int64_t>(1, roundHalfAway(static_cast<double>(offsetMs / 1000) / 60.0));
  if (minutes > 59) return QString::number(roundHalfAway(static_cast<double>(minutes) / 60.0)) + text(u" 小时");
  return QString::number(minutes) + text(u" 分钟");
}

// A severe offset (a day or more) or a certificate-date hint marks every row. Otherwise only
// failed line rows for a target known to be time sensitive get an extra clock note.
CheckRow withClock(CheckRow row, bool certificateDateSeen, const std::optional<ClockReading>& reading,
                   bool localNetworkPassed, const std::optional<bool>& targetTimeSensitive) {
  // Without a reading the offset is 0, so only the certificate-date hint can trigger the first
  // branch.
  const std::int64_t offset = reading ? std::llabs(reading->offsetMs) : 0;
  const bool severe = reading && offset >= kDayMs;
  const bool certificateDate = certificateDateSeen || (reading && reading->certificateDateSeen);
  if (severe || certificateDate) {
    const QString clockAdvice =
        severe ? text(u"设备时间和标准时间差了约 ") + days(offset) +
                     text(u" 天，订阅更新等会失败：到系统设置里打开「自动设置时间」。")
               : text(u"设备时间不准，订阅更新等会失败：到系统设置里打开「自动设置时间」。");
    const QString detail = row.detail + kClockSuffix;
    const QString compact = row.compactDetail.value_or(row.detail) + kClockSuffix;
    // A passing row becomes a clock.severe or clock.certDate row, taking that template's state and
    // priority. Its advice is replaced, but the line's detail is kept with the clock suffix.
    if (row.state == CheckRowState::passed) {
      const QString code = severe ? QStringLiteral("clock.severe") : QStringLiteral("clock.certDate");
      const CheckTemplate& clock = ConnectionCheckRules::templates()[code];
      row.code = code;
      row.state = clock.state;
      row.priority = clock.priority;
      row.advice = clockAdvice;
    } else {
      // A non-passing row keeps its own code and state, and the clock advice is appended to any
      // advice it had.
      row.advice = row.advice.value_or(QString()) + clockAdvice;
    }
    row.detail = detail;
    row.compactDetail = compact;
    return row;
  }
  if (row.state != CheckRowState::failed) return row;
  // line.testFailed is left alone because it measured nothing. Unknown or false time sensitivity
  // also adds nothing.
  if (row.code == QStringLiteral("line.testFailed") || targetTimeSensitive != true) return row;
  std::optional<QString> note;
  // An offset of 30 s or more gets a note with its size. No reading with a working local network
  // gets a calibration hint. Any other case adds nothing.
  if (reading && offset >= 30'000) {
    note = text(u"另外设备时间差了约 ") + span(offset) + text(u"，建议在系统设置里打开「自动设置时间」。");
  } else if (!reading && localNetworkPassed) {
    note = text(u"另外这次没能校准时间，请确认系统时间设为自动。");
  }
  if (note) row.advice = row.advice.value_or(QString()) + *note;
  return row;
}

// Lowercased so it can be compared with redirect hosts in localNetworkRow.
QString captiveHost(const KernelConfigConstants& constants) {
  return QUrl(constants.captivePortalUrl).host().toLower();
}

}  // namespace

CheckCodeError::CheckCodeError(const QString& code)
    : std::invalid_argument((QStringLiteral("code: ") + text(u"没有这个连接检查码") + QStringLiteral(": ") + code)
                                .toStdString()),
      name_(QStringLiteral("code")),
      value_(code) {}

// False without a tag or when no node carries exactly that tag.
bool CheckLineFacts::targetConnectable() const {
  if (!tag) return false;
  return std::any_of(nodes.begin(), nodes.end(), [this](const CheckNode& node) { return node.tag == *tag; });
}

// A given detail replaces the template detail unfilled, and given advice is used verbatim without
// filling. Template advice is filled only when no advice is passed; compactDetail always comes
// from the template.
CheckRow ConnectionCheckRules::row(const QString& code, const std::optional<QString>& advice, const CheckArgs& args,
                                   const std::optional<QString>& detail) {
  const auto& table = templates();
  const auto it = table.constFind(code);
  if (it == table.constEnd()) throw CheckCodeError(code);
  // Each {word} whose word is a key in args is replaced; others are left as written. For example,
  // "{name} ok" with name=A gives "A ok", while "{x}" with no x stays "{x}".
  static const QRegularExpression placeholder(QStringLiteral("\\{(\\w+)\\}"));
  auto fill = [&args](const QString& templateText) {
    QString result;
    qsizetype last = 0;
    for (auto match = placeholder.globalMatch(templateText); match.hasNext();) {
      const auto m = match.next();
      result += QStringView(templateText).mid(last, m.capturedStart() - last);
      const auto value = args.constFind(m.captured(1));
      result += value == args.constEnd() ? m.captured(0) : *value;
      last = m.capturedEnd();
    }
    result += QStringView(templateText).mid(last);
    return result;
  };
  CheckRow row;
  row.state = it->state;
  row.priority = it->priority;
  row.code = code;
  row.detail = detail ? *detail : fill(it->detail);
  if (advice) {
    row.advice = advice;
  } else if (it->advice) {
    row.advice = fill(*it->advice);
  }
  if (it->compactDetail) row.compactDetail = fill(*it->compactDetail);
  return row;
}

// A connecting snapshot that is waiting to reconnect reports failed. An off snapshot reports
// failed if it has a failure or a non-empty note, and disconnected otherwise.
CheckPhase ConnectionCheckRules::checkPhaseOf(const ConnectionSnapshot& snapshot) {
  switch (snapshot.phase) {
    case ConnectionLayerPhase::on:
      return CheckPhase::connected;
    case ConnectionLayerPhase::disconnecting:
      return CheckPhase::disconnecting;
    case ConnectionLayerPhase::connecting:
      return snapshot.reconnectWait ? CheckPhase::failed : CheckPhase::connecting;
    case ConnectionLayerPhase::off:
      break;
  }
  const bool noted = snapshot.note && !snapshot.note->isEmpty();
  return snapshot.failure || noted ? CheckPhase::failed : CheckPhase::disconnected;
}

// A non-empty note without a failure is read as a system drop, matching the failed phase that
// checkPhaseOf gives the same snapshot.
std::optional<FailureCode> ConnectionCheckRules::lastFailureOf(const ConnectionSnapshot& snapshot) {
  if (snapshot.failure) return snapshot.failure->code();
  if (snapshot.note && !snapshot.note->isEmpty()) return FailureCode::tunnelDroppedBySystem;
  return std::nullopt;
}

// Codes not listed here map to no slot, so they neither trigger subscription probing nor produce a
// pre.lastFailure row.
std::optional<CheckSlot> ConnectionCheckRules::failureSlot(FailureCode code) {
  switch (code) {
    case FailureCode::noNetwork:
      return CheckSlot::localNetwork;
    case FailureCode::planExpired:
    case FailureCode::planExhausted:
    case FailureCode::emptyOutbounds:
    case FailureCode::noNodes:
      return CheckSlot::subscriptions;
    case FailureCode::noConnectionTarget:
    case FailureCode::selectedNodeNotFound:
    case FailureCode::nodeNotInSubscription:
      return CheckSlot::currentNode;
    case FailureCode::vpnPermissionDenied:
    case FailureCode::vpnPrepareInProgress:
    case FailureCode::vpnPrepareFailed:
    case FailureCode::vpnServiceStartFailed:
    case FailureCode::vpnRevoked:
    case FailureCode::helperNotInstalled:
    case FailureCode::helperInstallCancelled:
    case FailureCode::helperNoAnswer:
    case FailureCode::helperUnverified:
    case FailureCode::helperServiceStopped:
    case FailureCode::helperExitedUnexpectedly:
    case FailureCode::coreMissing:
    case FailureCode::localPortInUse:
    case FailureCode::proxyPolicyLocked:
    case FailureCode::tunnelStartFailed:
    case FailureCode::connectTimeout:
    case FailureCode::otherVpnActive:
    case FailureCode::coreKilled:
    case FailureCode::tunCreateStuck:
    case FailureCode::coreCrashed:
    case FailureCode::tunAddressConflict:
    case FailureCode::coreRefused:
    case FailureCode::kernelFatal:
    case FailureCode::kernelFatalInBackground:
    case FailureCode::tunnelDroppedBySystem:
    case FailureCode::autoReconnectSuspended:
    case FailureCode::platformCallFailed:
      return CheckSlot::proxy;
    default:
      return std::nullopt;
  }
}

CheckRow ConnectionCheckRules::localNetworkRow(PlatformKind kind, const std::optional<PhysicalProbeResult>& result,
                                               const std::optional<NetworkSnapshot>& snapshot,
                                               const KernelConfigConstants& constants) {
  // A network snapshot reporting no network wins over any probe result.
  if (snapshot && snapshot->kind == NetworkKind::none) return row(QStringLiteral("net.none"));
  if (!result) return row(QStringLiteral("net.inferred"));
  const auto* reply = std::get_if<CaptiveHttpReply>(&result->http);
  const auto* failure = std::get_if<CaptiveHttpFailure>(&result->http);
  // Passing needs a 2xx status and the expected body; a 2xx with another body is handled as a
  // portal below.
  const bool ok = reply && reply->status >= 200 && reply->status <= 299 && reply->bodyMatched;
  // On Android and the fake platform, a denied HTTP or TCP step means permission is missing, but
  // only when the probe did not pass.
  if ((kind == PlatformKind::android || kind == PlatformKind::fake) && !ok &&
      ((failure && failure->failure == ProbeFailure::denied) || result->tcp == ProbeStep::denied)) {
    return row(QStringLiteral("net.denied"));
  }
  if (reply) {
    // A redirect without a host, or to a host other than the portal check host, is a portal; a
    // redirect to that host itself falls through.
    if (reply->status >= 300 && reply->status <= 399) {
      const auto host = reply->redirectHost();
      if (!host || *host != captiveHost(constants)) return row(QStringLiteral("net.portal"));
    }
    if ((reply->status >= 200 && reply->status <= 299 && !reply->bodyMatched) || reply->status == 511) {
      return row(QStringLiteral("net.portal"));
    }
  }
  // The probe's own portal flag is used only when the HTTP test did not pass.
  if (!ok && result->captivePortal == true) return row(QStringLiteral("net.portal"));
  if (ok) return row(QStringLiteral("net.ok"));
  // Reached only when the probe did not pass and no portal was found: a 4xx or 5xx reply reads as
  // blocked.
  if (reply && reply->status >= 400 && reply->status <= 599) return row(QStringLiteral("net.blocked"));
  // When TCP reached a target, the DNS step decides between net.okIpOnly and net.dns.
  if (result->tcp == ProbeStep::ok) {
    return row(result->dns == ProbeStep::ok ? QStringLiteral("net.okIpOnly") : QStringLiteral("net.dns"));
  }
  // A TCP step that never ran leaves the result inferred; one that ran and failed means no
  // internet.
  if (!result->tcp) return row(QStringLiteral("net.inferred"));
  return row(QStringLiteral("net.noInternet"));
}

CheckRow ConnectionCheckRules::subscriptionRow(const CheckSubscriptionFacts& facts, Instant now,
                                               const std::optional<SubscriptionProbeOutcome>& outcome,
                                               const LocalCalendar& calendar) {
  if (facts.subscriptionCount < 1) return row(QStringLiteral("sub.none"));
  if (facts.lineCount < 1) return row(QStringLiteral("sub.noLines"));
  const auto* fetched = outcome ? std::get_if<SubscriptionProbeFetched>(&*outcome) : nullptr;
  const auto* failed = outcome ? std::get_if<SubscriptionProbeFailed>(&*outcome) : nullptr;

  // Definite server verdicts (revoked, not found, empty, firewall page) come before any user-info
  // check.
  if (failed) {
    if (failed->kind == FetchFailureKind::httpStatus && (failed->httpStatus == 401 || failed->httpStatus == 403)) {
      return row(QStringLiteral("sub.revoked"));
    }
    if (failed->kind == FetchFailureKind::httpStatus && failed->httpStatus == 404) {
      return row(QStringLiteral("sub.notFound"));
    }
    if (failed->kind == FetchFailureKind::empty) return row(QStringLiteral("sub.empty"));
    if (failed->kind == FetchFailureKind::blockedByFirewall) return row(QStringLiteral("sub.html"));
  }

  // User info from a successful fetch replaces the stored info and counts as fresh.
  std::optional<SubscriptionUserInfo> info = facts.userInfo;
  bool fresh = facts.userInfoFresh;
  if (fetched && fetched->userInfo) {
    info = fetched->userInfo;
    fresh = true;
  }
  if (info && fresh) {
    if (expiredAt(*info, now)) return row(QStringLiteral("sub.expired"));
    if (exhausted(*info)) return row(QStringLiteral("sub.exhausted"));
  }
  // Stale stored info gives only the "maybe" rows, and only when no fetch succeeded.
  if (info && !fresh && !fetched) {
    if (expiredAt(*info, now)) return row(QStringLiteral("sub.maybeExpired"));
    if (exhausted(*info)) return row(QStringLiteral("sub.maybeExhausted"));
  }

  if (failed) {
    if (failed->certificateDate) return row(QStringLiteral("sub.certDate"));
    if (failed->kind == FetchFailureKind::insecureHttp) return row(QStringLiteral("sub.insecure"));
    if (failed->kind == FetchFailureKind::httpStatus && failed->httpStatus) {
      return row(QStringLiteral("sub.fetchFailed"), text(u"订阅服务器返回 HTTP ") +
                                                        QString::number(*failed->httpStatus) +
                                                        text(u"，已有线路照常能用。"));
    }
    return row(QStringLiteral("sub.fetchFailed"));
  }

  // A successful fetch, or no stored last error, leads to the ok-family rows. A stored error with
  // no probe at all ends in sub.fetchFailed.
  if (fetched || !facts.lastError) {
    if (info) {
      const auto remaining = info->remaining();
      const std::int64_t total = info->total.value_or(0);
      // Low means positive remaining under 10% of total. For example, 8 GB left of 100 GB is 0.08,
      // which gives sub.low with gb=8.
      if (total > 0 && remaining && *remaining > 0 &&
          static_cast<double>(*remaining) / static_cast<double>(total) < 0.1) {
        return row(QStringLiteral("sub.low"), std::nullopt, {{QStringLiteral("gb"), gigabytes(*remaining)}});
      }
      if (info->expire) {
        // Counts calendar days, so an expiry later today is 0 and counts as expiring. Negative
        // values (already past) skip this row.
        const int daysLeft = calendarDaysUntil(*info->expire, now, calendar);
        if (daysLeft >= 0 && daysLeft <= 3) {
          return row(QStringLiteral("sub.expiring"), std::nullopt,
                     {{QStringLiteral("date"), formatDate(*info->expire, calendar)}});
        }
      }
      // The detail lists remaining GB and either the expiry date or the never-expires note; with
      // neither, the template detail is used.
      QStringList parts;
      if (remaining) parts.append(text(u"剩余 ") + gigabytes(*remaining) + text(u" GB"));
      if (info->expire) {
        parts.append(formatDate(*info->expire, calendar) + text(u" 到期"));
      } else if (info->expireNever) {
        parts.append(text(u"长期有效"));
      }
      if (!parts.isEmpty()) {
        return row(QStringLiteral("sub.ok"), std::nullopt, {}, parts.join(text(u" · ")));
      }
    }
    return row(QStringLiteral("sub.ok"));
  }
  return row(QStringLiteral("sub.fetchFailed"));
}

bool ConnectionCheckRules::shouldProbeSubscription(const CheckSubscriptionFacts& facts, bool probeStarted,
                                                   bool escalate, const std::optional<FailureCode>& lastFailure,
                                                   bool localFailed, Instant now, CheckPhase phase) {
  // Never probes twice. It also does not probe without subscriptions, lines, an id or a URL,
  // during connect or disconnect, while a refresh runs, or when the local network failed.
  if (probeStarted || facts.subscriptionCount <= 0 || facts.lineCount <= 0) return false;
  if (!facts.subscriptionId) return false;
  if (!facts.url || facts.url->isEmpty() || phase == CheckPhase::connecting || phase == CheckPhase::disconnecting ||
      facts.refreshing || localFailed) {
    return false;
  }
  // Escalation, a stored error, or never having refreshed each force a probe.
  if (escalate || facts.lastError || !facts.lastRefreshedAt) return true;
  if (facts.userInfo && !facts.userInfoFresh) return true;
  if (facts.userInfo && (expiredAt(*facts.userInfo, now) || exhausted(*facts.userInfo))) return true;
  // A failed phase whose last failure belongs to the subscription slot also probes.
  if (phase == CheckPhase::failed && lastFailure && failureSlot(*lastFailure) == CheckSlot::subscriptions) {
    return true;
  }
  return false;
}

// Fetch exceptions keep their kind and status. A transport error whose message contains the
// certificate-date sentence is flagged. A cancelled failure gives no outcome, and every other
// error, including other failure codes, becomes a generic transport failure.
std::optional<SubscriptionProbeOutcome> ConnectionCheckRules::probeOutcomeOfError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SubscriptionFetchException& e) {
    const bool certificateDate =
        e.kind() == FetchFailureKind::transport &&
        e.message().contains(text(u"服务器证书已过期或尚未生效，请确认设备日期和时间准确，或联系服务商"));
    return SubscriptionProbeFailed{e.kind(), e.statusCode(), certificateDate};
  } catch (const MovaroFailure& e) {
    if (e.code() == FailureCode::cancelled) return std::nullopt;
  } catch (...) {
  }
  return SubscriptionProbeFailed{FetchFailureKind::transport, std::nullopt, false};
}

// The target comes first, then up to two other nodes from the same subscription, then others until
// four extras in all, each group in preference order. For example, with two same-subscription
// nodes, at most two others follow, for five tags.
QStringList ConnectionCheckRules::pickCandidates(const CheckLineFacts& facts) {
  if (!facts.tag) return {};
  QList<CheckNode> others;
  for (const CheckNode& node : facts.nodes) {
    if (node.tag != *facts.tag) others.append(node);
  }
  others = inPreferenceOrder(others);
  QStringList same;
  QStringList rest;
  for (const CheckNode& node : others) {
    if (facts.subscriptionId && node.subscriptionId == *facts.subscriptionId) {
      if (same.size() < 2) same.append(node.tag);
    }
  }
  for (const CheckNode& node : others) {
    if (!(facts.subscriptionId && node.subscriptionId == *facts.subscriptionId) && rest.size() < 4 - same.size()) {
      rest.append(node.tag);
    }
  }
  return QStringList{*facts.tag} + same + rest;
}

CheckRow ConnectionCheckRules::lineRow(const CheckLineFacts& facts, bool localFailed, CheckPhase phase,
                                       const LineRowOptions& options) {
  if (!facts.tag) return row(QStringLiteral("line.none"));
  if (!facts.targetConnectable()) return row(QStringLiteral("line.gone"));
  if (phase == CheckPhase::connecting) return row(QStringLiteral("line.busy"));
  if (phase == CheckPhase::disconnecting) return row(QStringLiteral("line.busy"), std::nullopt, {}, text(u"正在断开…"));
  // A failed local network skips the line test only when not connected; through a live tunnel the
  // measurement still counts.
  if (phase != CheckPhase::connected && localFailed) return row(QStringLiteral("line.skipNet"));
  // An empty or missing display name falls back to the tag.
  const QString name = facts.name && !facts.name->isEmpty() ? *facts.name : *facts.tag;

  CheckRow result;
  const auto* results = options.measurement ? std::get_if<LineResults>(&*options.measurement) : nullptr;
  if (!results) {
    result = row(QStringLiteral("line.testFailed"));
  } else {
    const auto ms = results->results.constFind(*facts.tag);
    // Only a latency of at least 1 ms counts; 0 or a missing entry means the target is down.
    if (ms != results->results.constEnd() && *ms >= 1) {
      result = row(QStringLiteral("line.ok"), std::nullopt,
                   {{QStringLiteral("name"), name}, {QStringLiteral("ms"), QString::number(*ms)}});
    } else {
      // Alternatives are other nodes with positive latency; the best-ranked one is named in
      // line.downAltOk.
      QList<CheckNode> alternatives;
      for (const CheckNode& node : facts.nodes) {
        if (node.tag != *facts.tag && results->results.value(node.tag, 0) > 0) alternatives.append(node);
      }
      alternatives = inPreferenceOrder(alternatives);
      if (!alternatives.isEmpty()) {
        result = row(QStringLiteral("line.downAltOk"), std::nullopt,
                     {{QStringLiteral("name"), name}, {QStringLiteral("alt"), alternatives.first().name}});
      } else if (phase == CheckPhase::connected || results->measured.size() < 2) {
        result = row(QStringLiteral("line.down"), std::nullopt, {{QStringLiteral("name"), name}});
      } else {
        result = row(QStringLiteral("line.allDown"), std::nullopt,
                     {{QStringLiteral("name"), name}, {QStringLiteral("n"), QString::number(results->measured.size())}});
      }
    }
  }
  return withClock(result, options.certificateDateSeen, options.clock, options.localNetworkPassed,
                   options.targetTimeSensitive);
}

// Only disconnecting gets its own detail; every other phase uses the template text.
CheckRow ConnectionCheckRules::proxyBusyRow(CheckPhase phase) {
  if (phase == CheckPhase::disconnecting) return row(QStringLiteral("proxy.busy"), std::nullopt, {}, text(u"正在断开…"));
  return row(QStringLiteral("proxy.busy"));
}

CheckRow ConnectionCheckRules::proxyConnectedRow(const QStringList& conflictingApps, AccessOutcome domestic,
                                                 const std::optional<QString>& localAdvice, AccessOutcome overseas,
                                                 const std::optional<bool>& localOk, bool systemProxyTaken) {
  // A system proxy taken by another program wins over every access result. With a known app, the
  // template names the first app; otherwise fixed advice is used.
  if (systemProxyTaken) {
    if (conflictingApps.isEmpty()) {
      return row(QStringLiteral("proxy.sysproxyStolen"), text(u"系统代理被别的软件改掉了：退出其他代理软件后断开重连。"));
    }
    return row(QStringLiteral("proxy.sysproxyStolen"), std::nullopt, {{QStringLiteral("name"), conflictingApps.first()}});
  }
  const bool overseasOk = overseas == AccessOutcome::ok;
  const bool domesticOk = domestic == AccessOutcome::ok;
  if (overseasOk && domesticOk) return row(QStringLiteral("proxy.ok"));
  if (!overseasOk && domesticOk) return row(QStringLiteral("proxy.overseasDown"));
  if (overseasOk && !domesticOk) return row(QStringLiteral("proxy.domesticDown"));
  // Both probes must time out for proxy.timeout; a mix of timeout and failure is proxy.down.
  if (overseas == AccessOutcome::timedOut && domestic == AccessOutcome::timedOut) {
    return row(QStringLiteral("proxy.timeout"));
  }
  // The local check's advice is shown only when the local network definitely failed.
  if (localOk == false && localAdvice) return row(QStringLiteral("proxy.down"), localAdvice);
  return row(QStringLiteral("proxy.down"));
}

// Collects blocking rows and warnings per platform, in append order. The first blocking row wins,
// then the first warning, then the last proxy-slot failure text, then the platform fallback, then
// pre.ready.
CheckRow ConnectionCheckRules::preflightRow(const TunnelPreflight& preflight,
                                            const std::optional<FailureCode>& lastFailure,
                                            const std::optional<QString>& failureText, TunnelMethod method,
                                            PlatformKind kind) {
  QList<CheckRow> blocking;
  QList<CheckRow> warnings;
  std::optional<CheckRow> fallback;

  // Shared by Windows tunnel mode and the fake platform. Unverified and no-answer verdicts carry
  // the helper text for the helper code.
  auto windowsHelper = [&] {
    if (!preflight.helperVerdict) return;
    const auto helperText = helperTextOf(preflight.helperCode);
    switch (*preflight.helperVerdict) {
      case HelperVerdict::notInstalled:
        blocking.append(row(QStringLiteral("pre.helperMissing")));
        break;
      case HelperVerdict::stopped:
        blocking.append(row(QStringLiteral("pre.helperStopped")));
        break;
      case HelperVerdict::helperTooOld:
        blocking.append(row(QStringLiteral("pre.helperOld")));
        break;
      case HelperVerdict::appTooOld:
        blocking.append(row(QStringLiteral("pre.appOld")));
        break;
      case HelperVerdict::unverified:
        blocking.append(row(QStringLiteral("pre.helperUnverified"), helperText));
        break;
      case HelperVerdict::noAnswer:
        warnings.append(row(QStringLiteral("pre.helperNoAnswer"), helperText));
        break;
      default:
        break;
    }
  };
  // Conflicting apps give one warning naming the first app, with a suffix when there are more;
  // only macOS adds its own advice. A foreign system proxy is reported only when no app conflicts.
  auto conflictsAndProxy = [&](bool mac) {
    const QStringList& apps = preflight.conflictingApps;
    if (!apps.isEmpty()) {
      const QString name = apps.size() == 1 ? apps.first() : apps.first() + text(u" 等");
      const std::optional<QString> advice =
          mac ? std::optional<QString>(text(u"电脑上开着 ") + apps.first() +
                                       text(u"，两个代理软件会互相抢网络：先退出它再连接。"))
              : std::nullopt;
      warnings.append(row(QStringLiteral("pre.conflict"), advice, {{QStringLiteral("name"), name}}));
    } else if (preflight.foreignSystemProxy == true) {
      warnings.append(row(QStringLiteral("pre.foreignProxy")));
    }
  };

  switch (kind) {
    case PlatformKind::macos:
      if (preflight.helperVerdict) {
        switch (*preflight.helperVerdict) {
          case HelperVerdict::quarantined:
            blocking.append(row(QStringLiteral("pre.quarantined")));
            break;
          case HelperVerdict::installFailed:
            blocking.append(row(QStringLiteral("pre.installFailed"), preflight.installFailure));
            break;
          case HelperVerdict::noAnswer:
            warnings.append(row(QStringLiteral("pre.helperNoAnswer"),
                                DefaultUserFacingMessages::defaultSentence(FailureCode::helperNoAnswer)));
            break;
          case HelperVerdict::notInstalled:
            fallback = row(QStringLiteral("pre.helperInstall"));
            break;
          case HelperVerdict::helperTooOld:
            fallback = row(QStringLiteral("pre.helperInstall"), std::nullopt, {}, text(u"可以连接 · 会先升级连接服务"));
            break;
          default:
            break;
        }
      }
      conflictsAndProxy(true);
      // On macOS another VPN is mentioned only if no earlier warning exists.
      if (warnings.isEmpty() && preflight.otherVpn == true) {
        warnings.append(row(QStringLiteral("pre.otherVpn"),
                            text(u"电脑上开着别的 VPN，连接沐岚时会互相抢网络；如果连不上，先在那个软件里断开它。")));
      }
      break;
    case PlatformKind::android:
    case PlatformKind::fake:
      // Denied VPN permission blocks only while consent is still not granted.
      if (lastFailure == FailureCode::vpnPermissionDenied && preflight.consent != VpnConsent::granted) {
        blocking.append(row(QStringLiteral("pre.vpnDenied")));
      }
      if (preflight.otherVpn == true) warnings.append(row(QStringLiteral("pre.otherVpn")));
      if (lastFailure == FailureCode::vpnRevoked) warnings.append(row(QStringLiteral("pre.revoked")));
      if (preflight.consent == VpnConsent::notYet) fallback = row(QStringLiteral("pre.firstConsent"));
      if (kind == PlatformKind::fake) windowsHelper();
      break;
    case PlatformKind::windows: {
      // The first non-empty name among the other tunnels; it stays empty when none has a name.
      QString where;
      for (const QString& name : preflight.otherTunnels) {
        if (!name.isEmpty()) {
          where = name;
          break;
        }
      }
      // Quick mode checks the core, the proxy policy, the free port and other tunnels as warnings.
      // Tunnel mode checks the helper, and another VPN there blocks.
      if (method == TunnelMethod::quick) {
        if (preflight.coreMissing == true) blocking.append(row(QStringLiteral("pre.coreMissing")));
        // Any policy other than "policy_ok" blocks, and the policy value doubles as the
        // helper-text key.
        if (preflight.proxyPolicy && *preflight.proxyPolicy != QStringLiteral("policy_ok")) {
          blocking.append(row(QStringLiteral("pre.policyLocked"), helperTextOf(preflight.proxyPolicy)));
        }
        if (preflight.noFreePort == true) blocking.append(row(QStringLiteral("pre.noPort")));
        if (preflight.otherVpn == true) {
          warnings.append(row(QStringLiteral("pre.otherTunnelQuick"),
                              where.isEmpty() ? std::nullopt : std::optional<QString>(windowsOtherVpnQuick(where))));
        }
        conflictsAndProxy(false);
      } else {
        windowsHelper();
        if (preflight.otherVpn == true) {
          blocking.append(row(QStringLiteral("pre.otherTunnel"), windowsOtherVpnTunnel(where)));
        }
        if (preflight.deadProxy == true) warnings.append(row(QStringLiteral("pre.deadProxy")));
        conflictsAndProxy(false);
        if (preflight.forwarding == true) warnings.append(row(QStringLiteral("pre.forwarding")));
      }
      break;
    }
  }

  if (!blocking.isEmpty()) return blocking.first();
  if (!warnings.isEmpty()) return warnings.first();
  // A permission denial already fixed by granted consent must not resurface as the last failure.
  const bool consentedDenial =
      lastFailure == FailureCode::vpnPermissionDenied && preflight.consent == VpnConsent::granted;
  if (lastFailure && failureSlot(*lastFailure) == CheckSlot::proxy && failureText && !failureText->isEmpty() &&
      !consentedDenial) {
    return row(QStringLiteral("pre.lastFailure"), failureText);
  }
  if (fallback) return *fallback;
  return row(QStringLiteral("pre.ready"));
}

// DNS resolves the portal check host, and HTTP fetches its URL expecting the body "Success". TCP
// tries port 443 on two DoH hosts and the IPv6 resolver.
PhysicalProbeRequest ConnectionCheckRules::physicalProbeRequest(const KernelConfigConstants& constants) {
  PhysicalProbeRequest request;
  request.dnsHost = captiveHost(constants);
  request.httpUrl = QUrl(constants.captivePortalUrl);
  request.expectBody = QStringLiteral("Success");
  request.tcpTargets = {ProbeTcpTarget{QUrl(constants.mainlandDoh).host(), 443},
                        ProbeTcpTarget{QUrl(constants.secondMainlandDoh).host(), 443},
                        ProbeTcpTarget{constants.ipv6Resolver, 443}};
  request.dnsTimeout = std::chrono::seconds(3);
  request.httpTimeout = std::chrono::seconds(5);
  request.tcpTimeout = std::chrono::seconds(3);
  request.maxBodyBytes = 4096;
  return request;
}

// Fields are trimmed and lowercased; a non-object or non-string field counts as absent. vmess is
// always time sensitive, and shadowsocks only when method (or cipher if method is absent) starts
// with "2022-".
bool ConnectionCheckRules::isTimeSensitiveOutbound(const nlohmann::json& outbound) {
  auto textAt = [&outbound](const char* key) -> std::optional<QString> {
    if (!outbound.is_object()) return std::nullopt;
    const auto it = outbound.find(key);
    if (it == outbound.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>()).trimmed().toLower();
  };
  const QString type = textAt("type").value_or(QString());
  if (type == QStringLiteral("vmess")) return true;
  if (type == QStringLiteral("shadowsocks") || type == QStringLiteral("ss")) {
    auto method = textAt("method");
    if (!method) method = textAt("cipher");
    return method && method->startsWith(QStringLiteral("2022-"));
  }
  return false;
}

// Unlike helperTextOf, a missing key throws std::out_of_range instead of yielding nullopt.
QString ConnectionCheckRules::windowsText(const QString& key) {
  const auto& texts = connectionCheckHelperTexts();
  const auto it = texts.constFind(key);
  if (it == texts.constEnd()) throw std::out_of_range("no helper text for " + key.toStdString());
  return *it;
}

// Without a tunnel name a generic sentence is used; otherwise the name appears twice.
QString ConnectionCheckRules::windowsOtherVpnTunnel(const QString& where) {
  if (where.isEmpty()) {
    return text(u"检测到另一个 VPN 的虚拟网卡正在使用，沐岚没法同时连接。请先断开那个 VPN，再连接沐岚。");
  }
  return text(u"检测到「") + where + text(u"」的虚拟网卡正在使用，沐岚没法同时连接。请先在 ") + where +
         text(u" 里断开，再连接沐岚。");
}

QString ConnectionCheckRules::windowsOtherVpnQuick(const QString& where) {
  return text(u"电脑上开着「") + where + text(u"」的虚拟网卡，快速模式的流量也会被它接走，可能变慢或连不上：如果连不上，先在 ") +
         where + text(u" 里断开它。");
}

// Formats the local calendar date as year-month-day with two-digit month and day.
QString ConnectionCheckRules::formatDate(Instant t, const LocalCalendar& calendar) {
  const LocalDate date = calendar.dateOf(t);
  return QString::number(date.year) + u'-' + QStringLiteral("%1").arg(date.month, 2, 10, QLatin1Char('0')) + u'-' +
         QStringLiteral("%1").arg(date.day, 2, 10, QLatin1Char('0'));
}

// Whole calendar days from b's date to a's date, ignoring time of day. It is positive when a falls
// later, so two dates two days apart give 2 even if only a few hours separate the instants.
int ConnectionCheckRules::calendarDaysUntil(Instant a, Instant b, const LocalCalendar& calendar) {
  const LocalDate da = calendar.dateOf(a);
  const LocalDate db = calendar.dateOf(b);
  return static_cast<int>(QDate(db.year, db.month, db.day).daysTo(QDate(da.year, da.month, da.day)));
}

// Rounds to tenths of a GiB and drops the decimal for whole values. For example, 1,610,612,736
// bytes gives "1.5", and 2,147,483,648 is 20 tenths, giving "2".
QString ConnectionCheckRules::gigabytes(std::int64_t bytes) {
  const double tenths = static_cast<double>(roundHalfAway(static_cast<double>(bytes) / kBytesPerGb * 10.0));
  const double value = tenths / 10.0;
  if (std::fmod(tenths, 10.0) == 0.0) return QString::number(static_cast<std::int64_t>(value));
  return QString::number(value, 'f', 1);
}

}  // namespace movaro
