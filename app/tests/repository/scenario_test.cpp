// A subscription served over HTTPS on loopback becomes a saved, reloadable catalogue, through
// the real transport, fetcher, engine parser and encrypted state store.
#include <sys/stat.h>

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "core/storage/encrypted_file_state_store.h"
#include "core/subscription/default_subscription_fetcher.h"
#include "core/http/io_http_transport.h"
#include "core/subscription/subscription_parser.h"
#include "core/subscription/subscription_repository.h"
#include "core_cli_platform.h"
#include "drive.h"
#include "platform/core_process.h"
#include "repository_fixture.h"
#include "test_pki.h"
#include "test_server.h"

namespace movaro::repository_test {
namespace {

// The test server below chooses its reply by comparing the User-Agent header with this string. Any
// other agent, including the legacy one, gets the real node list.
const QString kPrimaryAgent = QStringLiteral("Movaro/1.0 movaro-core/1.0");
const QString kLegacyAgent = QStringLiteral("Movaro/1.0");

// Builds one trojan share line with the node name percent-encoded into the fragment, so non-ASCII
// names survive inside a URL. The trailing newline lets several links be joined into one
// multi-line body.
std::string link(const char* host, const char* name) {
  return std::string("trojan://pw@") + host + ":443#" +
         QUrl::toPercentEncoding(QString::fromUtf8(name)).toStdString() + "\n";
}

// The parser runs the real engine binary, whose path comes from the build-time macro
// MOVARO_CORE_PATH. The coroutine resolves at once.
QCoro::Task<std::optional<QString>> enginePath() { co_return QString::fromUtf8(MOVARO_CORE_PATH); }

QCoro::Task<std::unique_ptr<CoreProcess>> startEngine(QString executable, QStringList arguments) {
  co_return co_await CoreProcess::start(executable, arguments, QProcessEnvironment::systemEnvironment());
}

// Both hooks of the CLI platform are coroutines: one finds the engine binary and one starts it
// with the current process environment.
CoreCli::Settings engineSettings() {
  CoreCli::Settings settings;
  settings.corePath = [] { return enginePath(); };
  settings.start = [](QString executable, QStringList arguments) { return startEngine(executable, arguments); };
  return settings;
}

IoHttpTransport::Options transportOptions(const http_test::TestPki& pki) {
  IoHttpTransport::Options options;
  // Answering DIRECT for every URL keeps requests off any system proxy and sends them straight to
  // the loopback server. The test CA file lets the TLS handshake verify the server's certificate.
  options.proxyFinder = [](const QUrl&) { return QStringLiteral("DIRECT"); };
  options.caFile = pki.caFile();
  return options;
}

TEST(RepositoryScenario, AnHttpsSubscriptionBecomesASavedReloadableCatalogue) {
  const http_test::TestPki pki;
  http_test::TestServer server{pki.trusted()};
  // The primary-agent reply carries a full usage header but node names the fetcher is expected to
  // reject. The log assertion at the end checks that the fetcher retried with the legacy agent.
  server.on("/sub", [](const http_test::SeenRequest& request) {
    if (request.header("User-Agent") == kPrimaryAgent.toStdString()) {
      return http_test::Reply{200,
                              {{"Subscription-Userinfo", "upload=1024; download=2048; total=10737418240; expire=1893456000"}},
                              link("n1.example.com", "请下载最新客户端") + link("n2.example.com", "访问官网获取新版本"),
                              {}};
    }
    // The US node first, so that the region rule, not the order, picks Hong Kong.
    return http_test::Reply{
        200, {}, link("us.example.com", "美国 03") + link("hk.example.com", "香港 01") + link("jp.example.com", "日本 02"),
        {}};
  });
  // The token in the query is checked at the end never to appear in any log line.
  const QString url = server.url(QStringLiteral("/sub?token=s3cret"));

  FakeScheduler fake;
  RecordingLog log;
  ScriptedKeyStore keys;
  QTemporaryDir dir;
  IoHttpTransport transport{fake, transportOptions(pki)};
  DefaultSubscriptionFetcher fetcher{transport, kPrimaryAgent, kLegacyAgent, log, fake};
  test_support::CoreCliPlatform platform(engineSettings());
  DefaultSubscriptionParser parser(platform, log);

  // This snapshot is taken in the first scope and compared later with what a fresh store and
  // repository read back from the same directory.
  SubscriptionsSnapshot first;
  {
    EncryptedFileStateStore store(dir.path(), keys, log, fake);
    DefaultSubscriptionRepository repo(store, fetcher, parser, log, fake);
    // The repository loads the persisted state (none yet in the empty directory) before a source
    // is added.
    http_test::runToEnd(fake, repo.load());
    const QString id = repo.add(QStringLiteral("演示"), url);
    // runToEnd drives the fake scheduler until the task finishes. The refresh covers the fetch,
    // the agent retry, parsing by the engine and the save.
    EXPECT_TRUE(http_test::runToEnd(fake, repo.refresh(id)));
    first = repo.snapshot();
    // Queued behind the repository's saves: done once they are on disk.
    http_test::runToEnd(fake, store.update([](const PersistedState& state) { return state; }));
  }

  // Only the legacy-agent body may have become nodes, in the order the server sent them.
  ASSERT_EQ(first.sources.size(), 1);
  const SubscriptionSource& source = first.sources[0];
  QStringList tags;
  for (const NodeEntry& node : source.nodes) tags.append(node.tag);
  EXPECT_EQ(tags, (QStringList{QStringLiteral("美国 03"), QStringLiteral("香港 01"), QStringLiteral("日本 02")}));
  // Usage info comes from the Subscription-Userinfo header of the primary-agent reply. That header
  // survives even though the reply's nodes were rejected.
  ASSERT_TRUE(source.userInfo);
  EXPECT_EQ(source.userInfo->upload, 1024);
  EXPECT_EQ(source.userInfo->total, 10737418240LL);
  EXPECT_EQ(first.merged.entries, source.nodes);
  // The selected tag is the second node, not the first, so the choice is not positional.
  EXPECT_EQ(first.selectedTag, QStringLiteral("香港 01"));
  EXPECT_TRUE(first.errors.isEmpty());

  // The encrypted state file must be readable and writable by its owner only.
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("state.json.enc"))).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  {
    EncryptedFileStateStore store(dir.path(), keys, log, fake);
    DefaultSubscriptionRepository repo(store, fetcher, parser, log, fake);
    // An empty load report means the reload hit no errors, and the snapshot must equal the one
    // saved.
    EXPECT_EQ(http_test::runToEnd(fake, repo.load()), SubscriptionLoadReport{});
    EXPECT_EQ(repo.snapshot(), first);
  }

  const QString host = QUrl(url).host();
  // Requiring at least one log line keeps the checks below from passing on an empty log.
  ASSERT_FALSE(log.lines.isEmpty());
  for (const auto& line : log.lines) {
    EXPECT_FALSE(line.message.contains(host)) << line.message.toStdString();
    EXPECT_FALSE(line.message.contains(QStringLiteral("s3cret"))) << line.message.toStdString();
  }
  QStringList messages;
  for (const auto& line : log.lines) messages.append(line.message);
  // This exact line is logged only when the fetcher discarded the primary-agent reply and retried
  // with the legacy agent.
  EXPECT_TRUE(messages.contains(QStringLiteral("第 1 份订阅：主标识拉回的像是面板公告，改用旧标识重试")))
      << messages.join(u'\n').toStdString();
}

}  // namespace
}  // namespace movaro::repository_test
