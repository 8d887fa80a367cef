/*
 * Checks the plain records and exceptions shared by the platform contracts: HTTP results and
 * failures, file handoff results, kernel call failures, key store failures, captive portal
 * replies, a monotonic clock and tunnel records. Each test builds values directly and compares
 * their text forms, lookups and defaults, with no platform code involved. The clock test drives a
 * FakeScheduler instead of real time.
 */
#include <type_traits>

#include <QList>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "core/contracts/app_link_source.h"
#include "core/contracts/desktop_shell.h"
#include "core/contracts/file_handoff.h"
#include "core/contracts/http_transport.h"
#include "core/contracts/local_notifier.h"
#include "core/contracts/monotonic_clock.h"
#include "core/contracts/secure_key_store.h"
#include "core/contracts/tunnel_platform.h"
#include "core/model/kernel_call_exception.h"

namespace movaro {
namespace {

TEST(HttpResult, HeaderIsLastNonEmptyValueAnyCase) {
  HttpResult result;
  // A header holds a list of values; the empty last value here must be passed over in favour of
  // upload=1.
  result.headers.insert(QStringLiteral("subscription-userinfo"), {QStringLiteral("upload=1"), QString()});
  result.headers.insert(QStringLiteral("profile-title"), {QStringLiteral("a"), QStringLiteral("b")});
  result.headers.insert(QStringLiteral("x-empty"), {QString()});
  // Names match regardless of case, and among several values the last non-empty one wins.
  EXPECT_EQ(result.header(QStringLiteral("Subscription-Userinfo")), QStringLiteral("upload=1"));
  EXPECT_EQ(result.header(QStringLiteral("PROFILE-TITLE")), QStringLiteral("b"));
  // A header with only empty values reads as absent, the same as a missing one.
  EXPECT_FALSE(result.header(QStringLiteral("x-empty")));
  EXPECT_FALSE(result.header(QStringLiteral("absent")));
  EXPECT_EQ(verbOf(HttpMethod::head), QByteArray("HEAD"));
}

TEST(HttpTransportException, TextFormAndCertificateDate) {
  // With no detail, the text form ends with an empty slot after the comma.
  EXPECT_EQ(HttpTransportException::cancelled().toString(), QStringLiteral("HttpTransportException(cancelled, )"));
  EXPECT_FALSE(HttpTransportException::cancelled().detail());
  struct Case {
    HttpTransportException failure;
    QString text;
    bool certificateDate;
  };
  const QString certificate = HttpTransportException::certificateDateMessage();
  // The certificate-date flag needs both kind other and the certificate message; a timed-out
  // failure with the same message does not count. A detail is appended after a semicolon.
  const QList<Case> cases = {
      {HttpTransportException(HttpFailureKind::other, certificate, QStringLiteral("tls: 〈已隐去〉")),
       QStringLiteral("HttpTransportException(other, ") + certificate + QStringLiteral("; tls: 〈已隐去〉)"), true},
      {HttpTransportException(HttpFailureKind::timedOut, certificate), QStringLiteral("HttpTransportException(timedOut, ") + certificate + u')',
       false},
      {HttpTransportException(HttpFailureKind::other, QStringLiteral("请求超时"), QString()),
       QStringLiteral("HttpTransportException(other, 请求超时)"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.toString(), c.text);
    EXPECT_EQ(c.failure.isCertificateDate(), c.certificateDate);
  }
}

TEST(FileHandoff, ResultsAndFailureTextForms) {
  EXPECT_EQ(FileHandoffResult::saved(QStringLiteral("/Users/a/Downloads/x.txt"), true).toString(),
            QStringLiteral("FileHandoffResult.saved(/Users/a/Downloads/x.txt, revealed: true)"));
  EXPECT_EQ(FileHandoffResult::shared().toString(), QStringLiteral("FileHandoffResult.shared()"));
  // The revealed flag takes part in equality.
  EXPECT_NE(FileHandoffResult::saved(QStringLiteral("p"), false), FileHandoffResult::saved(QStringLiteral("p"), true));
  EXPECT_EQ(qHash(FileHandoffResult::shared()), qHash(FileHandoffResult::shared()));
  EXPECT_EQ(FileHandoffException(QStringLiteral("没能保存"), QStringLiteral("ENOSPC")).toString(),
            QStringLiteral("FileHandoffException(没能保存; ENOSPC)"));
  EXPECT_EQ(FileHandoffException(QStringLiteral("没能保存")).toString(), QStringLiteral("FileHandoffException(没能保存)"));
}

TEST(KernelCallException, TextForm) {
  const KernelCallException failure(QStringLiteral("内核调用失败（退出码 2）"), QStringLiteral("stderr"), false);
  EXPECT_EQ(failure.toString(), QStringLiteral("KernelCallException(内核调用失败（退出码 2）, panic: false)"));
  EXPECT_TRUE(KernelCallException(QStringLiteral("x"), std::nullopt, true).panic());
  EXPECT_EQ(failure.typeName(), QStringLiteral("KernelCallException"));
}

TEST(SecureKeyStore, BusyIsApartFromOtherFailures) {
  // Neither exception derives from the other, so a handler for one can never catch the other.
  static_assert(!std::is_base_of_v<SecureKeyStoreException, SecureKeyStoreBusyException>);
  static_assert(!std::is_base_of_v<SecureKeyStoreBusyException, SecureKeyStoreException>);
  bool caughtAsBusy = false;
  // The inner handler must not see the busy exception; only the outer one may.
  try {
    try {
      throw SecureKeyStoreBusyException(QStringLiteral("secure_store_busy: locked"));
    } catch (const SecureKeyStoreException&) {
      ADD_FAILURE() << "a busy store was taken for a broken one";
    }
  } catch (const SecureKeyStoreBusyException& busy) {
    caughtAsBusy = true;
    EXPECT_EQ(busy.message(), QStringLiteral("secure_store_busy: locked"));
  }
  EXPECT_TRUE(caughtAsBusy);
}

TEST(CaptiveHttpReply, RedirectHost) {
  struct Case {
    std::optional<QString> location;
    std::optional<QString> host;
  };
  // Only an absolute http or https location yields a host, trimmed and lower-cased, and an IPv6
  // literal comes back without brackets or port. Relative paths, a mailto location, and a missing
  // or empty location give none.
  const QList<Case> cases = {
      {QStringLiteral("  HTTPS://Portal.Example.NET/login?x=1 "), QStringLiteral("portal.example.net")},
      {QStringLiteral("/login"), std::nullopt},
      {QStringLiteral("login.html"), std::nullopt},
      {QStringLiteral("mailto:a@b.example"), std::nullopt},
      {QStringLiteral("http://[::1]:8080/"), QStringLiteral("::1")},
      {std::nullopt, std::nullopt},
      {QString(), std::nullopt},
  };
  for (const Case& c : cases) {
    const CaptiveHttpReply reply{302, c.location, false};
    EXPECT_EQ(reply.redirectHost(), c.host) << c.location.value_or(QStringLiteral("<none>")).toStdString();
  }
}

TEST(StopwatchMonotonicClock, FollowsMonotonicTimeNotTheWallClock) {
  FakeScheduler scheduler;
  // The scheduler is already 5 s in when the clock is built, so elapsed counts from construction,
  // not from zero.
  scheduler.advance(std::chrono::seconds(5));
  const StopwatchMonotonicClock clock(scheduler);
  EXPECT_EQ(clock.elapsed(), std::chrono::microseconds(0));
  scheduler.advance(std::chrono::milliseconds(1500));
  // Moving the wall clock three hours back leaves elapsed at exactly 1.5 s, given in microseconds.
  scheduler.jumpWallClock(-std::chrono::hours(3));
  EXPECT_EQ(clock.elapsed(), std::chrono::microseconds(1500000));
}

TEST(TunnelRecords, NeutralValuesAndNames) {
  // Default-built records must be neutral: unknown consent, no verdict or conflicts, and no lines.
  const TunnelPreflight neutral;
  EXPECT_EQ(neutral.consent, VpnConsent::unknown);
  EXPECT_FALSE(neutral.helperVerdict || neutral.otherVpn || neutral.foreignSystemProxy);
  EXPECT_TRUE(neutral.conflictingApps.isEmpty() && neutral.lines.isEmpty());
  const PreconnectUrlTestProgress noRun;
  // A progress with no run reads as already done, with no results.
  EXPECT_TRUE(noRun.done);
  EXPECT_TRUE(noRun.results.isEmpty());
  EXPECT_EQ(tunnelStateFromName(QStringLiteral("disconnecting")), TunnelState::disconnecting);
  // A name that matches no state gives nothing rather than a default state.
  EXPECT_FALSE(tunnelStateFromName(QStringLiteral("stopped")));
  EXPECT_EQ(helperVerdictFromName(QStringLiteral("helperTooOld")), HelperVerdict::helperTooOld);
  EXPECT_EQ(toName(PhysicalProbeSupport::whenDisconnected), QStringLiteral("whenDisconnected"));
  EXPECT_EQ(probeFailureFromName(QStringLiteral("cannotFindHost")), ProbeFailure::cannotFindHost);
  // Default capabilities are the fake platform, tun as the only method and no physical probe.
  const TunnelCapabilities inert;
  EXPECT_EQ(inert.kind, PlatformKind::fake);
  EXPECT_EQ(inert.methods, QSet<TunnelMethod>{TunnelMethod::tun});
  EXPECT_EQ(inert.physicalProbe, PhysicalProbeSupport::none);
}

}  // namespace
}  // namespace movaro
