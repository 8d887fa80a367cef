// Data set aside while the key store refused its key comes back by one rule, whether its key
// answers at a start or during the run, and no set-aside file goes before its items are saved.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/storage/earlier_state_merge.h"
#include "core/storage/persisted_state_codec.h"
#include "core/storage/state_file_format.h"
#include "repository_fixture.h"

namespace movaro::repository_test {
namespace {

using namespace std::chrono_literals;

const QString kEarlierKey = QStringLiteral("state-key-v1");
const QString kLiveKey = QStringLiteral("state-key-v1-r1735689600000");
const QString kAsideName = QStringLiteral("state.json.enc.unreadable-20241231T000000Z");

QString url(const char* host) { return QStringLiteral("https://%1.example/sub").arg(QString::fromUtf8(host)); }

// A source whose nodes carry `tags` (named `names`, the tags where none are given), as the
// repository would have saved it.
SubscriptionSource source(const char* id, const char* host, const QStringList& tags, QStringList names = {}) {
  if (names.isEmpty()) names = tags;
  SubscriptionSource s;
  s.id = QString::fromUtf8(id);
  s.url = url(host);
  for (qsizetype i = 0; i < tags.size(); ++i) s.nodes.append(NodeEntry{tags[i], names[i], u"trojan://"_qs + names[i]});
  s.outboundsJson = outboundsOf(names);
  return s;
}

UserRule rule(const char* id, const char* domain) {
  return UserRule{QString::fromUtf8(id), QString::fromUtf8(domain), UserRuleAction::proxy};
}

PersistedState state(QList<SubscriptionSource> sources, std::optional<QString> pick, bool filledIn,
                     QList<UserRule> rules = {}) {
  PersistedState s;
  s.subscriptions = std::move(sources);
  s.selectedTag = std::move(pick);
  s.selectionFilledIn = filledIn;
  s.userRules = std::move(rules);
  return s;
}

// "id: tag, tag | id: tag"
std::string describe(const QList<SubscriptionSource>& sources) {
  QStringList parts;
  for (const SubscriptionSource& s : sources) {
    QStringList tags;
    for (const NodeEntry& n : s.nodes) tags.append(n.tag);
    parts.append(s.id + u": "_qs + tags.join(u", "_qs));
  }
  return parts.join(u" | "_qs).toStdString();
}

std::string describe(const QList<UserRule>& rules) {
  QStringList ids;
  for (const UserRule& r : rules) ids.append(r.id);
  return ids.join(u' ').toStdString();
}

struct Case {
  const char* name;
  PersistedState live;
  PersistedState earlier;
  QString sources;
  std::optional<QString> pick;
  bool pickFilledIn;
  QString rules;
  std::string expectedSources() const { return sources.toStdString(); }
  std::string expectedRules() const { return rules.toStdString(); }
};

QList<Case> cases() {
  const bool user = false;
  const bool filled = true;
  return {
      {"the user's earlier pick beats the one the app filled in now",
       state({source("R", "refusing", {u"新加坡 拒绝连接"_qs})}, u"新加坡 拒绝连接"_qs, filled),
       state({source("E", "twenty", {u"日本 东京 01"_qs, u"日本 东京 02"_qs})}, u"日本 东京 02"_qs, user),
       u"E: 日本 东京 01, 日本 东京 02 | R: 新加坡 拒绝连接"_qs, u"日本 东京 02"_qs, user, {}},
      {"the user's pick of now stays beside an earlier one of the user's",
       state({source("R", "refusing", {u"新加坡 拒绝连接"_qs})}, u"新加坡 拒绝连接"_qs, user),
       state({source("E", "twenty", {u"日本 东京 02"_qs})}, u"日本 东京 02"_qs, user),
       u"E: 日本 东京 02 | R: 新加坡 拒绝连接"_qs, u"新加坡 拒绝连接"_qs, user, {}},
      {"the user's pick of now beats an earlier one the app filled in",
       state({source("R", "refusing", {u"新加坡 拒绝连接"_qs})}, u"新加坡 拒绝连接"_qs, user),
       state({source("E", "twenty", {u"日本 东京 02"_qs})}, u"日本 东京 02"_qs, filled),
       u"E: 日本 东京 02 | R: 新加坡 拒绝连接"_qs, u"新加坡 拒绝连接"_qs, user, {}},
      {"two picks the app filled in: the one of now stays",
       state({source("R", "refusing", {u"新加坡 拒绝连接"_qs})}, u"新加坡 拒绝连接"_qs, filled),
       state({source("E", "twenty", {u"日本 东京 02"_qs})}, u"日本 东京 02"_qs, filled),
       u"E: 日本 东京 02 | R: 新加坡 拒绝连接"_qs, u"新加坡 拒绝连接"_qs, filled, {}},
      {"nodes of the same names: those of now keep them, the earlier ones give way, and the pick follows its node",
       state({source("L", "new", {u"HK 1"_qs, u"JP 1"_qs})}, u"HK 1"_qs, filled),
       state({source("E", "old", {u"HK 1"_qs, u"JP 1"_qs})}, u"JP 1"_qs, user),
       u"E: HK 1 (2), JP 1 (2) | L: HK 1, JP 1"_qs, u"JP 1 (2)"_qs, user, {}},
      {"nodes of the same names: the user's pick of now stays on the node of now",
       state({source("L", "new", {u"HK 1"_qs, u"JP 1"_qs})}, u"JP 1"_qs, user),
       state({source("E", "old", {u"HK 1"_qs, u"JP 1"_qs})}, u"HK 1"_qs, user),
       u"E: HK 1 (2), JP 1 (2) | L: HK 1, JP 1"_qs, u"JP 1"_qs, user, {}},
      {"the same subscription by address: the one of now stays and the pick moves to its node there",
       state({source("K", "other", {u"JP 1"_qs}), source("L", "old", {u"HK 1"_qs, u"JP 1 (2)"_qs}, {u"HK 1"_qs, u"JP 1"_qs})},
             u"JP 1"_qs, filled),
       state({source("E", "old", {u"HK 1"_qs, u"JP 1"_qs})}, u"JP 1"_qs, user),
       u"K: JP 1 | L: HK 1, JP 1 (2)"_qs, u"JP 1 (2)"_qs, user, {}},
      {"a rule on both sides: the one of now stays, the earlier-only ones join first",
       state({source("L", "new", {u"HK 1"_qs})}, u"HK 1"_qs, user, {rule("now-1", "*.A.test"), rule("now-2", "c.test")}),
       state({source("L", "new", {u"HK 1"_qs})}, u"HK 1"_qs, user, {rule("old-1", "a.test"), rule("old-2", "b.test")}),
       u"L: HK 1"_qs, u"HK 1"_qs, user, u"old-2 now-1 now-2"_qs},
  };
}

class EarlierStateTest : public RepositoryTest {
 protected:
  // The earlier state set aside under its own key and recorded as waiting; the live one saved
  // since under a key of its own.
  void lay(const QString& directory, const PersistedState& live, const PersistedState& earlier) {
    keys.keys[kEarlierKey] = QByteArray(32, '\x05');
    keys.keys[kLiveKey] = QByteArray(32, '\x06');
    write(QDir(directory).filePath(kAsideName), kEarlierKey, earlier);
    write(QDir(directory).filePath(u"state.json.enc"_qs), kLiveKey, live);
    QFile record(QDir(directory).filePath(u"state.json.enc.keyrefused"_qs));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write(R"({"files":["state.json.enc.unreadable-20241231T000000Z"]})");
  }
  void write(const QString& path, const QString& keyName, const PersistedState& content) {
    const std::string text = PersistedStateCodec::encodeText(content);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(state_file::encrypt(state_file::buildHeader(keyName.toUtf8()), keys.keys[keyName],
                                   state_file::randomBytes(12), QByteArray::fromStdString(text)));
  }
};

// One table, three ways: the merge itself, a start whose key store answers for the file set
// aside, and a run during which it starts answering. Each gives the same subscriptions, tags, pick
// and rules, and a restart knows whether the pick was the user's.
TEST_F(EarlierStateTest, ReadBackJoinsByOneRuleAtAStartAndDuringTheRun) {
  for (const Case& c : cases()) {
    const PersistedState merged = mergeEarlierState(c.live, c.earlier);
    EXPECT_EQ(describe(merged.subscriptions), c.expectedSources()) << c.name;
    EXPECT_EQ(merged.selectedTag, c.pick) << c.name;
    EXPECT_EQ(merged.selectionFilledIn, c.pickFilledIn) << c.name;
    EXPECT_EQ(describe(merged.userRules), c.expectedRules()) << c.name;
    EXPECT_EQ(mergeEarlierState(merged, c.earlier), merged) << c.name << ": merging again changes nothing";

    for (const bool duringTheRun : {false, true}) {
      const std::string row = std::string(c.name) + (duringTheRun ? " (during the run)" : " (at a start)");
      QTemporaryDir world;
      keys.refusedNames.clear();
      if (duringTheRun) keys.refusedNames = {kEarlierKey};
      lay(world.path(), c.live, c.earlier);
      EncryptedFileStateStore files(world.path(), keys, log, scheduler);
      auto repository = std::make_unique<DefaultSubscriptionRepository>(files, fetcher, parser, log, scheduler);
      const SubscriptionLoadReport report = run(repository->load());
      EXPECT_FALSE(report.unreadable) << row;
      if (duringTheRun) {
        EXPECT_EQ(describe(repository->snapshot().sources), describe(c.live.subscriptions)) << row;
        keys.refusedNames.clear();
        // Nothing is changed or saved meanwhile: the retry's own timer reads the file back.
        scheduler.advance(EncryptedFileStateStore::kWaitingRetry);
      }
      run(files.settled());
      const SubscriptionsSnapshot shown = repository->snapshot();
      EXPECT_EQ(describe(shown.sources), c.expectedSources()) << row;
      EXPECT_EQ(shown.selectedTag, c.pick) << row;
      EXPECT_FALSE(QFile::exists(QDir(world.path()).filePath(kAsideName))) << row;
      repository.reset();

      const PersistedState saved = savedState(world.path());
      EXPECT_EQ(describe(saved.subscriptions), c.expectedSources()) << row;
      EXPECT_EQ(saved.selectedTag, c.pick) << row;
      EXPECT_EQ(saved.selectionFilledIn, c.pickFilledIn) << row;
      EXPECT_EQ(describe(saved.userRules), c.expectedRules()) << row;
      EXPECT_EQ(QDir(world.path()).entryList({u"state.json.enc*"_qs}, QDir::Files), QStringList{u"state.json.enc"_qs})
          << row;
    }
  }
}

// The app quits while a save of the repository waits, and the key of the file set aside answers
// before that save runs: read back by the retry's timer, or by the waiting save itself. Either
// way the items read back are saved with the repository's last change, and the file set aside is
// kept until a state file holding them is on disk.
TEST_F(EarlierStateTest, ASaveLeftByARepositoryThatWentAwayKeepsWhatIsReadBackMeanwhile) {
  const PersistedState live = state({source("R", "refusing", {u"新加坡 拒绝连接"_qs, u"新加坡 02"_qs})},
                                    u"新加坡 拒绝连接"_qs, true, {rule("now-1", "c.test")});
  const PersistedState earlier =
      state({source("E", "twenty", {u"日本 东京 01"_qs, u"日本 东京 02"_qs})}, u"日本 东京 02"_qs, false,
            {rule("old-1", "a.test")});
  for (const bool bySave : {false, true}) {
    const std::string row = bySave ? "read back by the waiting save" : "read back by the timer";
    QTemporaryDir world;
    const QString aside = QDir(world.path()).filePath(kAsideName);
    keys.refusedNames = {kEarlierKey};
    keys.refuseNext = 0;
    keys.holdReads.reset();
    lay(world.path(), live, earlier);
    EncryptedFileStateStore files(world.path(), keys, log, scheduler);
    ObservedStore observed(files);
    auto repository = std::make_unique<DefaultSubscriptionRepository>(observed, fetcher, parser, log, scheduler);
    run(repository->load());

    // The user's last change; its save waits, and the repository goes away.
    observed.holdUpdates = std::make_shared<Hold>();
    repository->select(u"新加坡 02"_qs);
    repository.reset();
    keys.refusedNames.clear();

    if (!bySave) {
      scheduler.advance(EncryptedFileStateStore::kWaitingRetry);
      EXPECT_EQ(savedState(world.path()).subscriptions.size(), 2) << row;
      observed.holdUpdates->open();
    } else {
      // The timer's ask waits for the key store while the save queues behind it; that ask is
      // refused, so the save is the one that reads the file back.
      keys.refuseNext = 1;
      keys.holdReads = std::make_shared<Hold>();
      scheduler.advance(EncryptedFileStateStore::kWaitingRetry);
      observed.holdUpdates->open();
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      EXPECT_EQ(observed.transforms, 0) << row;
      scheduler.advance(EncryptedFileStateStore::kWaitingRetry);
      EXPECT_TRUE(QFile::exists(aside)) << row;
      keys.holdReads->open();
    }
    pump([&] { return observed.pending == 0; });
    run(files.settled());
    EXPECT_EQ(observed.transforms, 1) << row;

    const PersistedState saved = savedState(world.path());
    EXPECT_EQ(describe(saved.subscriptions), "E: 日本 东京 01, 日本 东京 02 | R: 新加坡 拒绝连接, 新加坡 02") << row;
    EXPECT_EQ(saved.selectedTag, u"新加坡 02"_qs) << row;
    EXPECT_FALSE(saved.selectionFilledIn) << row;
    EXPECT_EQ(describe(saved.userRules), "old-1 now-1") << row;
    EXPECT_FALSE(QFile::exists(aside)) << row;
  }
}

}  // namespace
}  // namespace movaro::repository_test
