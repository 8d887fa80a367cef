// The demo server as the sandbox runs it: its HTTPS answers through App's own transport trusting
// the sandbox CA as development builds do, its subscriptions through App's parser and the
// stand-in engine, its manifest through App's verifier, its QR image through App's reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "core/async/qt_scheduler.h"
#include "demo_catalogue.h"
#include "core/runtime/clock_math.h"
#include "core/selection/node_region.h"
#include "core/subscription/import_links.h"
#include "core/http/io_http_transport.h"
#include "core/subscription/subscription_parser.h"
#include "core/subscription/subscription_profile_parser.h"
#include "core/subscription/subscription_user_info_parser.h"
#include "core/update/update_manifest.h"
#include "parser/core_cli_platform.h"
#include "services/qr_service.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::runUntilDone;

// Turns a program path given to the build (such as MOVARO_DEMO_SERVER) into the QString that
// QProcess takes.
QString tool(const char* path) { return QString::fromUtf8(path); }

// An unreadable or missing file gives an empty array, so it surfaces later as a failed parse or a
// mismatch rather than as an exception.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs a program to its end; its standard output, or a failure.
QByteArray run(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
  QProcess process;
  process.start(program, arguments);
  // Closing the write channel even with no input lets a program that reads standard input see its
  // end instead of waiting.
  if (!input.isEmpty()) process.write(input);
  process.closeWriteChannel();
  // EXPECT rather than ASSERT: a timeout or a non-zero status is recorded, and whatever output
  // there was is still returned to the caller.
  EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
  EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << " " << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput();
}

// One demo server process serves every test of the suite; its directory, key, links and output
// live in static members made in SetUpTestSuite and deleted in TearDownTestSuite.
class DemoServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    const QString tls = dir_->filePath(QStringLiteral("tls"));
    run(tool(MOVARO_DEMO_SERVER), {QStringLiteral("pki"), tls, QStringLiteral("127.0.0.1"), QStringLiteral("localhost")});
    const QString key = dir_->filePath(QStringLiteral("publisher.pem"));
    // keygen writes the private key to publisher.pem and prints the public key, which the manifest
    // test puts in its key table.
    publicKey_ = new QString(QString::fromUtf8(run(tool(MOVARO_UPDATE_TOOL), {QStringLiteral("keygen"), key})).trimmed());
    // The version 0.2.0 and build 3 in this name are the ones passed to serve below and checked in
    // the signed manifest.
    const QString package = dir_->filePath(QStringLiteral("Movaro-0.2.0-3.zip"));
    QFile zip(package);
    ASSERT_TRUE(zip.open(QIODevice::WriteOnly));
    // 22 bytes (the 4 given plus 18 zeros); the manifest test compares only their size and SHA-256
    // with what is served. An ASSERT here returns from SetUpTestSuite alone.
    zip.write("PK\x05\x06" + QByteArray(18, '\0'));
    zip.close();

    server_ = new QProcess;
    // The server's errors go to this test's stderr, while its standard output stays readable for
    // "ready" and the printed links.
    server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_->start(tool(MOVARO_DEMO_SERVER),
                   {QStringLiteral("serve"), QStringLiteral("--dir"), dir_->path(), QStringLiteral("--update-package"),
                    package, QStringLiteral("--update-version"), QStringLiteral("0.2.0"),
                    QStringLiteral("--update-build"), QStringLiteral("3"), QStringLiteral("--update-key"), key,
                    QStringLiteral("--update-tool"), tool(MOVARO_UPDATE_TOOL)});
    while (!printed_.contains("ready\n") && server_->waitForReadyRead(30000)) printed_ += server_->readAllStandardOutput();
    ASSERT_TRUE(printed_.contains("ready\n")) << printed_.toStdString();
    // Read only after "ready", once the server has written endpoints.json into --dir; an
    // unreadable file leaves an empty object and empty endpoints.
    endpoints_ = new QJsonObject(QJsonDocument::fromJson(readAll(dir_->filePath(QStringLiteral("endpoints.json")))).object());
  }

  static void TearDownTestSuite() {
    // terminate sends SIGTERM, and the checks below require the server to end normally with status
    // 0 on it.
    server_->terminate();
    EXPECT_TRUE(server_->waitForFinished(10000));
    EXPECT_EQ(server_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server_->exitCode(), 0);
    delete server_;
    delete endpoints_;
    delete publicKey_;
    // The directory goes last, after the server that writes into it has ended.
    delete dir_;
  }

  // Gives an empty string when endpoints.json lacks the name or holds no string there.
  static QString endpoint(const char* name) { return endpoints_->value(QLatin1String(name)).toString(); }
  static QString path(const char* name) { return dir_->filePath(QLatin1String(name)); }

  // Through App's transport with the sandbox CA added to the system's, as development builds do.
  static HttpResult fetch(const QString& url) {
    // Each fetch makes its own scheduler and transport; runUntilDone drives the send until its
    // result arrives.
    QtScheduler scheduler;
    IoHttpTransport::Options options;
    // DIRECT keeps any system proxy out of the way to 127.0.0.1.
    options.proxyFinder = [](const QUrl&) { return QStringLiteral("DIRECT"); };
    options.extraCaFile = path("tls/ca.pem");
    IoHttpTransport transport(scheduler, options);
    HttpRequestSpec spec;
    spec.uri = QUrl(url);
    spec.connectTimeout = 20s;
    spec.responseTimeout = 60s;
    return runUntilDone(transport.send(spec));
  }

  static ParsedSubscription parse(const QByteArray& body) {
    test_support::CoreCliPlatform platform(test_support::standinEngineSettings());
    testing_fakes::RecordingLog log;
    DefaultSubscriptionParser parser(platform, log);
    return runUntilDone(parser.parse(QString::fromUtf8(body)), 120s);
  }

  // Pointers, so that each object is made in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline QTemporaryDir* dir_ = nullptr;
  static inline QProcess* server_ = nullptr;
  static inline QByteArray printed_;
  static inline QJsonObject* endpoints_ = nullptr;
  static inline QString* publicKey_ = nullptr;
};

TEST_F(DemoServer, PrintsTheLinksAndAQrImageThatAppReadsBack) {
  EXPECT_TRUE(printed_.contains(endpoint("subscription").toUtf8()));
  EXPECT_TRUE(printed_.contains(endpoint("large_subscription").toUtf8()));
  EXPECT_TRUE(printed_.contains(endpoint("refusing_subscription").toUtf8()));
  EXPECT_TRUE(endpoint("subscription").startsWith(QStringLiteral("https://127.0.0.1:")));
  // The qr endpoint is a file path, not a URL: its image must decode to the subscription link
  // itself.
  EXPECT_EQ(decodeSubscriptionQr(readAll(endpoint("qr"))), endpoint("subscription"));
  EXPECT_TRUE(printed_.contains(endpoint("import_link").toUtf8()));
  // The link to hand a running window reads back, through App's rules, as the subscription.
  const auto handed = DefaultImportLinkRules().parseDeepLink(endpoint("import_link"));
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, DeepLinkRequest(DeepLinkImport{endpoint("subscription")}));
}

TEST_F(DemoServer, SubscriptionsCarryTheProvidersHeaders) {
  struct Case {
    const char* endpoint;
    const char* title;
  };
  // Each endpoint has its own profile title, checked against the profile header below.
  for (const Case c : {Case{"subscription", "沐岚演示订阅"}, Case{"large_subscription", "沐岚演示 · 5000 节点"},
                       Case{"refusing_subscription", "沐岚演示 · 拒绝连接"}}) {
    const HttpResult result = fetch(endpoint(c.endpoint));
    ASSERT_EQ(result.status, 200) << c.endpoint;
    const auto usage = SubscriptionUserInfoParser::parse(result.header(QStringLiteral("subscription-userinfo")).value_or(QString()));
    ASSERT_TRUE(usage) << c.endpoint;
    // The usage header must carry an expiry, a total and a remaining amount.
    ASSERT_TRUE(usage->expire && usage->total && usage->remaining()) << c.endpoint;
    const auto left = usage->expire->toMillisSinceEpoch() - QDateTime::currentMSecsSinceEpoch();
    // The expiry must lie between 2 days (172,800,000 ms) and 7 days from now.
    EXPECT_GT(left, 2LL * 24 * 3600 * 1000) << c.endpoint;
    EXPECT_LT(left, 7LL * 24 * 3600 * 1000) << c.endpoint;
    const auto profile = SubscriptionProfileParser::parseHeaderMap(result.headers);
    ASSERT_TRUE(profile) << c.endpoint;
    EXPECT_EQ(profile->title, QString::fromUtf8(c.title));
    EXPECT_EQ(profile->updateIntervalHours, 24);
  }
}

TEST_F(DemoServer, TwentyNodesInSeveralRegionsWhoseConnectsAreTimedForReal) {
  const ParsedSubscription parsed = parse(fetch(endpoint("subscription")).body);
  // On a count mismatch the parser's notices are shown.
  ASSERT_EQ(parsed.nodes.size(), 20) << parsed.notices.join(u'\n').toStdString();
  std::set<QString> regions;
  for (const auto& node : parsed.nodes) {
    const auto region = regionOfNode(node);
    ASSERT_TRUE(region) << node.displayName.toStdString();
    regions.insert(*region);
  }
  // Each node must map to a region, and the twenty must span at least five.
  EXPECT_GE(regions.size(), 5u);

  // Every node's server is one of the sandbox's listeners, so the engine's latency test connects.
  const auto outbounds = nlohmann::json::parse(parsed.outboundsJson.toStdString());
  std::set<int> ports;
  for (const auto& port : endpoints_->value(QStringLiteral("node_ports")).toArray()) ports.insert(port.toInt());
  std::set<std::string> kinds;
  for (const auto& outbound : outbounds) {
    EXPECT_EQ(outbound.at("server"), "127.0.0.1");
    EXPECT_TRUE(ports.count(outbound.at("server_port").get<int>()));
    kinds.insert(outbound.at("type").get<std::string>());
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"shadowsocks", "vmess", "vless", "trojan"}));
  QFile config(path("urltest.json"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  // The config holds only the outbounds, which is all -urltest needs here.
  config.write(QByteArray::fromStdString(nlohmann::json{{"outbounds", outbounds}}.dump()));
  config.close();
  int measured = 0;
  for (const auto& line : run(tool(MOVARO_CORE_PATH), {QStringLiteral("-urltest"), QStringLiteral("-c"), config.fileName()}).split('\n')) {
    // Parsed without exceptions: a line that is not JSON becomes a discarded value and is skipped;
    // only objects with "node" count as results.
    const auto result = nlohmann::json::parse(line.toStdString(), nullptr, false);
    if (!result.is_object() || !result.contains("node")) continue;
    EXPECT_GT(result.value("delay", 0), 0) << result.dump();
    ++measured;
  }
  // Each of the twenty nodes must yield exactly one result with a positive delay.
  EXPECT_EQ(measured, 20);
}

// One node whose server refuses: the engine's latency test finds it down, as with a dead server.
TEST_F(DemoServer, TheRefusingSubscriptionsNodeRefusesConnects) {
  const ParsedSubscription parsed = parse(fetch(endpoint("refusing_subscription")).body);
  ASSERT_EQ(parsed.nodes.size(), 1) << parsed.notices.join(u'\n').toStdString();
  EXPECT_TRUE(regionOfNode(parsed.nodes.front()));
  const auto outbounds = nlohmann::json::parse(parsed.outboundsJson.toStdString());
  ASSERT_EQ(outbounds.size(), 1u);
  EXPECT_EQ(outbounds[0].at("server"), "127.0.0.1");
  EXPECT_EQ(outbounds[0].at("server_port").get<int>(), endpoints_->value(QStringLiteral("refusing_port")).toInt());
  QFile config(path("refusing-urltest.json"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(QByteArray::fromStdString(nlohmann::json{{"outbounds", outbounds}}.dump()));
  config.close();
  int answered = 0;
  for (const auto& line : run(tool(MOVARO_CORE_PATH), {QStringLiteral("-urltest"), QStringLiteral("-c"), config.fileName()}).split('\n')) {
    const auto result = nlohmann::json::parse(line.toStdString(), nullptr, false);
    if (!result.is_object() || !result.contains("node")) continue;
    // A refused connect shows as delay 0 together with a non-empty reason.
    EXPECT_EQ(result.value("delay", 0), 0) << result.dump();
    EXPECT_FALSE(result.value("reason", std::string()).empty()) << result.dump();
    ++answered;
  }
  EXPECT_EQ(answered, 1);
}

TEST_F(DemoServer, TheLargeSubscriptionHasFiveThousandDistinctNodes) {
  const ParsedSubscription parsed = parse(fetch(endpoint("large_subscription")).body);
  // Distinct display names and no parser notices show the 5,000 nodes were neither merged nor
  // dropped.
  ASSERT_EQ(parsed.nodes.size(), 5000);
  std::set<QString> names;
  for (const auto& node : parsed.nodes) names.insert(node.displayName);
  EXPECT_EQ(names.size(), 5000u);
  EXPECT_TRUE(parsed.notices.isEmpty()) << parsed.notices.join(u'\n').toStdString();
}

TEST_F(DemoServer, TheSignedManifestVerifiesAndOffersTheServedPackage) {
  const HttpResult manifest = fetch(endpoint("manifest"));
  ASSERT_EQ(manifest.status, 200);
  // Keyed by the publisher key id, holding the public key keygen printed during suite setup.
  const UpdateKeyTable keys{{QString::fromLatin1(UpdateEndpoints::kPublisherKeyId), *publicKey_}};
  const UpdateManifest opened = SignedManifest::open(manifest.body, keys);
  const UpdateRelease* release = opened.release(QStringLiteral("macos"));
  ASSERT_TRUE(release);
  EXPECT_EQ(release->build, 3);
  EXPECT_EQ(release->version, QStringLiteral("0.2.0"));
  ASSERT_EQ(release->urls.size(), 1);
  const HttpResult package = fetch(release->urls.front().toString());
  ASSERT_EQ(package.status, 200);
  // The served body must match the manifest's size and its SHA-256 in lowercase hex.
  EXPECT_EQ(package.body.size(), release->size);
  EXPECT_EQ(QCryptographicHash::hash(package.body, QCryptographicHash::Sha256).toHex(), release->sha256.toLatin1());

  // Signed by the sandbox's key only: another key's table rejects it.
  const QString otherKey = QString::fromUtf8(run(tool(MOVARO_UPDATE_TOOL), {QStringLiteral("keygen"), path("other.pem")})).trimmed();
  // A table with the same id but another public key must throw ManifestRejected.
  EXPECT_THROW(SignedManifest::open(manifest.body, {{QString::fromLatin1(UpdateEndpoints::kPublisherKeyId), otherKey}}),
               ManifestRejected);
}

TEST_F(DemoServer, StandInsForTheClockAndTheConnectionChecksPages) {
  // outside-hosts.json is written by the server into its --dir.
  const auto hosts = QJsonDocument::fromJson(readAll(path("outside-hosts.json"))).object();
  const HttpResult noContent = fetch(hosts.value(QStringLiteral("no_content_url")).toString());
  EXPECT_EQ(noContent.status, 204);
  const HttpResult portal = fetch(hosts.value(QStringLiteral("captive_portal_https_url")).toString());
  EXPECT_EQ(portal.status, 200);
  EXPECT_TRUE(portal.body.contains("Success"));
  // Calibration by HTTP date needs two answers: two sources, each with a date.
  const QJsonArray dateSources = hosts.value(QStringLiteral("http_date_urls")).toArray();
  ASSERT_GE(dateSources.size(), 2);
  for (const auto& source : dateSources) {
    SCOPED_TRACE(source.toString().toStdString());
    const HttpResult dated = fetch(source.toString());
    EXPECT_EQ(dated.status, 200);
    const auto date = ClockMath::parseHttpDate(dated.header(QStringLiteral("date")).value_or(QString()));
    ASSERT_TRUE(date);
    // Each date must be within 60,000 ms of this machine's clock.
    EXPECT_LT(std::abs(date->toMillisSinceEpoch() - QDateTime::currentMSecsSinceEpoch()), 60000);
  }

  // Parsed without exceptions, so output that is not JSON fails the is_object check with its dump
  // shown.
  const auto ntp = nlohmann::json::parse(
      run(tool(MOVARO_CORE_PATH), {QStringLiteral("-ntp"), QStringLiteral("-ntp-servers"),
                                   hosts.value(QStringLiteral("ntp_servers")).toString()})
          .toStdString(),
      nullptr, false);
  ASSERT_TRUE(ntp.is_object()) << ntp.dump();
  EXPECT_EQ(ntp.value("ok", false), true) << ntp.dump();
}

TEST_F(DemoServer, TheTrafficFileHasTheEnginesFormat) {
  // traffic_file is a file path; both counters must be JSON integers.
  const auto counts = nlohmann::json::parse(readAll(endpoint("traffic_file")).toStdString(), nullptr, false);
  ASSERT_TRUE(counts.is_object()) << counts.dump();
  EXPECT_TRUE(counts.at("up").is_number_integer());
  EXPECT_TRUE(counts.at("down").is_number_integer());
}

// What moves the traffic card: the totals always grow, at rates that rise and fall.
TEST(DemoTraffic, TotalsGrowAtChangingRates) {
  sandbox::TrafficTotals totals;
  double lowest = 1e18;
  double highest = 0;
  // 240 half-second steps cover 0.5 s to 120 s; the third argument is the 0.5 s interval.
  for (int step = 1; step <= 240; ++step) {
    const auto next = sandbox::advanceTraffic(totals, step * 0.5, 0.5);
    ASSERT_GT(next.down, totals.down) << step;
    ASSERT_GT(next.up, totals.up) << step;
    // The download rate in units per second over that half-second step.
    const double rate = (next.down - totals.down) / 0.5;
    lowest = std::min(lowest, rate);
    highest = std::max(highest, rate);
    totals = next;
  }
  // The fastest step must be more than four times the slowest, so the rate visibly rises and
  // falls.
  EXPECT_GT(highest, 4 * lowest);
}

}  // namespace
}  // namespace movaro
