/*
 * Collects the texts the connection check can show and tests that the English core-text table
 * knows every one that contains Chinese. shownTexts builds the list by calling
 * ConnectionCheckRules with fixed sample arguments: each template's row, the Windows texts, rows
 * composed from line, proxy and preflight facts, and a few literal strings. The single test looks
 * up English localizations once and checks each Chinese text against them.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "core/model/user_messages.h"
#include "core/runtime/connection_check_rules.h"
#include "l10n/core_texts.h"
#include "l10n/generated/app_localizations.h"

namespace movaro {
namespace {

using Rules = ConnectionCheckRules;

// Decodes the literal as UTF-8, so the Chinese strings added at the end keep their characters.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

// Every detail and advice the check can show, as the rules fill them (compact details are not
// shown on any screen). The interface translates each through the core-text table, and a text
// that no row knows comes back unchanged.
QStringList shownTexts() {
  // One sample value per placeholder key, passed unchanged to every template row so each detail
  // and advice comes back filled.
  const CheckArgs sample{{"name", QStringLiteral("Tokyo 01")}, {"ms", "85"}, {"alt", QStringLiteral("Osaka 02")},
                         {"n", "5"},             {"gb", "10.5"}, {"date", "2025-03-02"}};
  // Templates under these keys are skipped, so their texts are never required to translate.
  const QSet<QString> neverChosen{"pre.vpnConfigDenied", "pre.firstConfig", "pre.busy"};
  QStringList texts;
  for (auto it = Rules::templates().begin(); it != Rules::templates().end(); ++it) {
    if (neverChosen.contains(it.key())) continue;
    // Each kept template adds its detail, plus its advice only when the row has one.
    const CheckRow row = Rules::row(it.key(), std::nullopt, sample);
    texts << row.detail;
    if (row.advice) texts << *row.advice;
  }
  for (const char* key : {"helper_not_installed", "helper_service_stopped", "helper_too_old", "app_too_old",
                          "helper_manual_fix", "helper_timeout", "identity_pid_mismatch", "identity_account",
                          "identity_query_failed", "core_missing", "no_free_port", "policy_per_machine",
                          "policy_locked", "policy_per_machine_and_locked"}) {
    texts << Rules::windowsText(QString::fromLatin1(key));
  }
  texts << Rules::windowsOtherVpnTunnel(QString()) << Rules::windowsOtherVpnTunnel(QStringLiteral("WireVPN"))
        << Rules::windowsOtherVpnQuick(QStringLiteral("WireVPN"));

  // Texts the rules compose.
  CheckLineFacts facts;
  facts.tag = QStringLiteral("t");
  facts.name = QStringLiteral("Tokyo 01");
  facts.nodes = {CheckNode{"t", QStringLiteral("Tokyo 01"), "A", QStringLiteral("JP")}};
  // fast maps tag t to 85 and lists t; down lists t with no value, giving the measured and
  // unreachable cases for the same node.
  const LineResults fast{{{"t", 85}}, {"t"}};
  const LineResults down{{}, {"t"}};
  auto line = [&](const LineMeasurement& m, std::optional<ClockReading> clock, bool certificate, CheckPhase phase) {
    return Rules::lineRow(facts, false, phase,
                          {.certificateDateSeen = certificate, .clock = clock, .measurement = m, .targetTimeSensitive = true});
  };
  // 2 × 86,400,000 ms is two days; below, 45 × 60,000 ms is 45 minutes and 3 × 3,600,000 ms is
  // three hours.
  const ClockReading twoDays{2 * 86'400'000, ClockSource::ntp, false};
  // Each of these seven cases must produce advice, since the loop dereferences it for every row.
  for (const CheckRow& row :
       {line(fast, twoDays, false, CheckPhase::disconnected), line(fast, std::nullopt, true, CheckPhase::disconnected),
        line(down, twoDays, false, CheckPhase::connected), line(down, std::nullopt, true, CheckPhase::connected),
        line(down, ClockReading{45 * 60'000}, false, CheckPhase::connected),
        line(down, ClockReading{3 * 3'600'000}, false, CheckPhase::connected),
        line(down, std::nullopt, false, CheckPhase::connected)}) {
    texts << row.detail << *row.advice;
  }
  texts << Rules::lineRow(facts, false, CheckPhase::disconnecting, {}).detail;
  texts << Rules::proxyBusyRow(CheckPhase::disconnecting).detail;
  texts << *Rules::proxyConnectedRow({}, AccessOutcome::ok, std::nullopt, AccessOutcome::ok, true, true).advice;

  TunnelPreflight preflight;
  preflight.helperVerdict = HelperVerdict::helperTooOld;
  texts << Rules::preflightRow(preflight, std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos).detail;
  // Resetting between cases keeps a field set for one case out of the next row.
  preflight = {};
  preflight.conflictingApps = {QStringLiteral("AppOne"), QStringLiteral("AppTwo")};
  const CheckRow conflict = Rules::preflightRow(preflight, std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos);
  texts << conflict.detail << *conflict.advice;
  preflight = {};
  preflight.otherVpn = true;
  texts << *Rules::preflightRow(preflight, std::nullopt, std::nullopt, TunnelMethod::tun, PlatformKind::macos).advice;

  // Fixed strings added as the interface shows them, figures included.
  texts << q("订阅服务器返回 HTTP 500，已有线路照常能用。") << q("剩余 10.5 GB · 2025-03-02 到期") << q("长期有效");
  return texts;
}

TEST(ConnectionCheckTexts, EveryShownTextIsKnownToTheCoreTextTable) {
  const auto english = l10n::lookupAppLocalizations(l10n::AppLocale::fromTag(QStringLiteral("en")));
  for (const QString& text : shownTexts()) {
    // Node names and figures alone ("Tokyo 01 · 85 ms") have nothing to translate.
    if (!DefaultUserFacingMessages::containsChinese(text)) continue;
    // localize returns unknown text unchanged, so a difference means some row matched; the
    // streamed text names any failure.
    EXPECT_NE(l10n::CoreTexts::localize(*english, text), text) << text.toStdString();
  }
}

}  // namespace
}  // namespace movaro
