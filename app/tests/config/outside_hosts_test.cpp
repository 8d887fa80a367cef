/*
 * Checks how OutsideHosts decides which outside hosts the kernel reaches. overridden() lays a JSON
 * object over the standard KernelConfigConstants, replacing only the named keys, and throws
 * std::runtime_error on an unknown key or an unusable value. fromBuild() reads such an object,
 * plus an extra CA file path, from the MOVARO_DEV_OUTSIDE_HOSTS and MOVARO_DEV_CA_FILE environment
 * variables. A development build applies those files and throws if one cannot be read. With
 * MOVARO_RELEASE_PATHS defined, the same environment still yields the standard constants, no date
 * sources and no CA file.
 */
#include "core/config/outside_hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

// Built twice: as a development build and, with MOVARO_RELEASE_PATHS, as a release build whose
// outside hosts no environment can move.

namespace movaro {
namespace {

using nlohmann::json;

// Each case pairs an override key with the field it should set, so the loop can check both the
// target field and that the other nine fields stay standard.
TEST(OutsideHostsOverrides, EveryKeyReplacesItsHostAndNothingElse) {
  struct Case {
    const char* key;
    std::function<QString(const KernelConfigConstants&)> field;
  };
  const Case cases[] = {
      {"overseas_doh", [](const auto& c) { return c.overseasDoh; }},
      {"mainland_dns_udp", [](const auto& c) { return c.mainlandDnsUdp; }},
      {"mainland_doh", [](const auto& c) { return c.mainlandDoh; }},
      {"second_mainland_doh", [](const auto& c) { return c.secondMainlandDoh; }},
      {"ntp_servers", [](const auto& c) { return c.ntpServers; }},
      {"push_domain_suffix", [](const auto& c) { return c.pushDomainSuffix; }},
      {"captive_portal_url", [](const auto& c) { return c.captivePortalUrl; }},
      {"captive_portal_https_url", [](const auto& c) { return c.captivePortalHttpsUrl; }},
      {"no_content_url", [](const auto& c) { return c.noContentUrl; }},
      {"ipv6_resolver", [](const auto& c) { return c.ipv6Resolver; }},
  };
  const auto& standard = KernelConfigConstants::standard();
  for (const Case& c : cases) {
    // Starting from a default OutsideHosts, a one-key object must land only in that key's field.
    const auto changed = OutsideHosts::overridden(OutsideHosts{}, json{{c.key, "stand-in"}}).constants;
    EXPECT_EQ(c.field(changed), QStringLiteral("stand-in")) << c.key;
    // Only that one changed.
    int differences = 0;
    // Counts, over all ten fields, those that differ from standard; only the overridden field may
    // differ, so the count must be exactly one.
    for (const Case& other : cases) differences += other.field(changed) != other.field(standard) ? 1 : 0;
    EXPECT_EQ(differences, 1) << c.key;
    // The video suffix list has no key here, so every override must leave it standard.
    EXPECT_EQ(changed.overseasVideoSuffixes, standard.overseasVideoSuffixes) << c.key;
  }
  // http_date_urls takes a JSON array of strings and comes out as httpDateSources, a list of QUrl,
  // rather than as a constants field.
  const auto dated = OutsideHosts::overridden(OutsideHosts{}, json{{"http_date_urls", {"https://127.0.0.1:9/"}}});
  EXPECT_EQ(dated.httpDateSources, QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1:9/"))});
}

TEST(OutsideHostsOverrides, WrongKeysAndValuesAreRefusedRatherThanIgnored) {
  // Each case must throw: a non-object, an unknown key, a non-string, an empty string, a non-array
  // for http_date_urls, a plain http URL inside it, and a non-string entry.
  const json cases[] = {
      json::array(),
      json{{"ntp_server", "127.0.0.1:123"}},  // a typo would leave the real host in place
      json{{"ntp_servers", 123}},
      json{{"no_content_url", ""}},
      json{{"http_date_urls", "https://127.0.0.1/"}},
      json{{"http_date_urls", {"http://127.0.0.1/"}}},
      json{{"http_date_urls", {42}}},
  };
  for (const json& c : cases) EXPECT_THROW(OutsideHosts::overridden(OutsideHosts{}, c), std::runtime_error) << c.dump();
}

class OutsideHostsFromBuild : public ::testing::Test {
 protected:
  // Unsets both variables after every test so one test's overrides never reach the next.
  void TearDown() override {
    unsetenv("MOVARO_DEV_OUTSIDE_HOSTS");
    unsetenv("MOVARO_DEV_CA_FILE");
  }
  // Writes the bytes into the fixture's temporary directory and returns the path; a failed open is
  // reported as a test failure, but the path is still returned.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(OutsideHostsFromBuild, TheSandboxsFilesApplyOnlyToDevelopmentBuilds) {
  const QString hosts = write(QStringLiteral("hosts.json"), R"({"ntp_servers": "127.0.0.1:12300",
      "no_content_url": "https://127.0.0.1:8443/generate_204", "http_date_urls": ["https://127.0.0.1:8443/"]})");
  // A lone PEM header line is enough here, since the test only compares the path that comes back.
  const QString ca = write(QStringLiteral("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  setenv("MOVARO_DEV_OUTSIDE_HOSTS", hosts.toLocal8Bit().constData(), 1);
  setenv("MOVARO_DEV_CA_FILE", ca.toLocal8Bit().constData(), 1);
  const auto built = OutsideHosts::fromBuild();
#if defined(MOVARO_RELEASE_PATHS)
  EXPECT_EQ(built.constants, KernelConfigConstants::standard());
  EXPECT_TRUE(built.httpDateSources.isEmpty());
  EXPECT_EQ(built.extraCaFile, std::nullopt);
#else
  EXPECT_EQ(built.constants.ntpServers, QStringLiteral("127.0.0.1:12300"));
  EXPECT_EQ(built.constants.noContentUrl, QStringLiteral("https://127.0.0.1:8443/generate_204"));
  // A key absent from the hosts file keeps its standard value.
  EXPECT_EQ(built.constants.captivePortalUrl, KernelConfigConstants::standard().captivePortalUrl);
  EXPECT_EQ(built.httpDateSources, QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1:8443/"))});
  EXPECT_EQ(built.extraCaFile, ca);
#endif
}

TEST_F(OutsideHostsFromBuild, UnusableOverridesStopDevelopmentBuildsInsteadOfReachingTheRealHosts) {
  struct Case {
    const char* name;
    const char* variable;
    QString value;
  };
  // Each case sets a single variable and unsets it at the end of the loop body, so the next case
  // starts with neither variable set.
  const Case cases[] = {
      {"missing hosts file", "MOVARO_DEV_OUTSIDE_HOSTS", QStringLiteral("/nonexistent/hosts.json")},
      {"hosts file not JSON", "MOVARO_DEV_OUTSIDE_HOSTS", write(QStringLiteral("bad.json"), "{ntp")},
      {"missing CA file", "MOVARO_DEV_CA_FILE", QStringLiteral("/nonexistent/ca.pem")},
  };
  for (const Case& c : cases) {
    setenv(c.variable, c.value.toLocal8Bit().constData(), 1);
#if defined(MOVARO_RELEASE_PATHS)
    // A release build ignores even unreadable files and still gives the standard constants.
    EXPECT_EQ(OutsideHosts::fromBuild().constants, KernelConfigConstants::standard()) << c.name;
#else
    EXPECT_THROW(OutsideHosts::fromBuild(), std::runtime_error) << c.name;
#endif
    unsetenv(c.variable);
  }
}

// With neither variable set, both build kinds agree: standard constants, no date sources and no CA
// file.
TEST_F(OutsideHostsFromBuild, NoOverridesGiveTheStandardHosts) {
  const auto built = OutsideHosts::fromBuild();
  EXPECT_EQ(built.constants, KernelConfigConstants::standard());
  EXPECT_TRUE(built.httpDateSources.isEmpty());
  EXPECT_EQ(built.extraCaFile, std::nullopt);
}

}  // namespace
}  // namespace movaro
