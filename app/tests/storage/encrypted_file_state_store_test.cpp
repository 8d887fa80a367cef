#include "core/storage/encrypted_file_state_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/async/detach.h"
#include "core/async/fake_scheduler.h"
#include "core/async/settle.h"
#include "core/contracts/secure_key_store.h"
#include "core/storage/state_file_format.h"
#include "storage/recording_log.h"
#include "support/immutable_path.h"
#include "support/run_until_done.h"
#include "test_run.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using testing_fakes::RecordingLog;

// Keys in memory; reads can be made busy or refused, writes made to fail.
class FakeKeyStore final : public SecureKeyStore {
 public:
  QCoro::Task<std::optional<QByteArray>> read(QString name) override {
    ++reads;
    if (busyReads > 0) {
      --busyReads;
      throw SecureKeyStoreBusyException(QStringLiteral("钥匙串已锁定"));
    }
    if (refuse || refusedNames.contains(name)) throw SecureKeyStoreException(QStringLiteral("access refused"));
    auto it = keys.find(name);
    if (refuseHeld && it != keys.end() && !it->isEmpty()) throw SecureKeyStoreException(QStringLiteral("access refused"));
    if (it == keys.end() || it->isEmpty()) co_return std::nullopt;
    co_return QByteArray(*it);  // a copy: QCoro 0.8 moves from lvalues
  }
  QCoro::Task<> write(QString name, QByteArray value) override {
    if (failWrites > 0) {
      --failWrites;
      throw SecureKeyStoreException(QStringLiteral("write refused"));
    }
    keys[name] = value;
    co_return;
  }

  QMap<QString, QByteArray> keys;
  int busyReads = 0;
  bool refuse = false;
  bool refuseHeld = false;  // refuses to hand out an item it holds; a missing one reads as none
  QSet<QString> refusedNames;
  int failWrites = 0;
  int reads = 0;
};

PersistedState sampleState(int rules = 1) {
  PersistedState s;
  SubscriptionSource sub;
  sub.id = QStringLiteral("S1");
  sub.url = QStringLiteral("https://a.example/sub");
  sub.nodes = {NodeEntry{QStringLiteral("n1"), QStringLiteral("N1"), QString()}};
  sub.outboundsJson = QStringLiteral("[{\"type\":\"vmess\",\"tag\":\"n1\"}]");
  s.subscriptions = {sub};
  s.selectedTag = QStringLiteral("n1");
  for (int i = 0; i < rules; ++i) {
    s.userRules.append(UserRule{QStringLiteral("rule-%1").arg(i), QStringLiteral("x%1.example").arg(i), UserRuleAction::proxy});
  }
  return s;
}

class StateStoreTest : public testing::Test {
 public:
  std::unique_ptr<EncryptedFileStateStore> makeStore(qsizetype threshold = EncryptedFileStateStore::kBackgroundThreshold) {
    return std::make_unique<EncryptedFileStateStore>(dir.path(), keys, log, scheduler, threshold);
  }
  template <typename T>
  T run(QCoro::Task<T> task) {
    return test_support::runUntilDone(std::move(task), scheduler);
  }
  StateLoadResult loadFresh() { return run(makeStore()->load()); }
  PersistedState save(EncryptedFileStateStore& store, const PersistedState& state) {
    return run(store.update([state](const PersistedState&) { return state; }));
  }
  QString statePath() const { return dir.filePath(QStringLiteral("state.json.enc")); }
  QByteArray fileBytes() const {
    QFile f(statePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void writeFile(const QByteArray& bytes) {
    QFile f(statePath());
    if (!f.open(QIODevice::WriteOnly)) ADD_FAILURE() << "cannot write the state file";
    f.write(bytes);
  }
  // A file under the stored key whose plaintext is given verbatim.
  void writeEncrypted(const QByteArray& plaintext, const QByteArray& keyName = "state-key-v1") {
    if (!keys.keys.contains(QString::fromUtf8(keyName))) keys.keys[QString::fromUtf8(keyName)] = QByteArray(32, '\x05');
    writeFile(state_file::encrypt(state_file::buildHeader(keyName), keys.keys[QString::fromUtf8(keyName)],
                                  state_file::randomBytes(12), plaintext));
  }
  QStringList setAside() const {
    return QDir(dir.path()).entryList({QStringLiteral("state.json.enc.unreadable-*")}, QDir::Files, QDir::Name);
  }

  QTemporaryDir dir;
  FakeKeyStore keys;
  RecordingLog log;
  FakeScheduler scheduler;  // wall clock 2025-01-01T00:00:00Z
};

TEST_F(StateStoreTest, StateSurvivesARestart) {
  {
    auto store = makeStore();
    EXPECT_EQ(run(store->load()), StateLoadResult{});
    EXPECT_TRUE(log.lines.isEmpty());
    EXPECT_EQ(save(*store, sampleState()), sampleState());
  }
  EXPECT_EQ(log.messages(LogLevel::info), QStringList{QStringLiteral("生成新的状态密钥")});
  EXPECT_EQ(keys.keys.value(QStringLiteral("state-key-v1")).size(), 32);
  const QByteArray bytes = fileBytes();
  EXPECT_TRUE(bytes.startsWith(QByteArray("MVST\x01\x0cstate-key-v1", 18)));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(statePath()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_FALSE(QFile::exists(statePath() + QStringLiteral(".tmp")));

  const auto result = loadFresh();
  EXPECT_EQ(result.status, StateLoadStatus::ok);
  EXPECT_EQ(result.state, sampleState());
  EXPECT_EQ(log.messages(LogLevel::info).last(), QStringLiteral("状态文件读出：1 份订阅、1 条规则"));
}

TEST_F(StateStoreTest, LoadIsMemoisedAndUpdatesRunInOrder) {
  auto store = makeStore();
  auto first = store->update([](const PersistedState& s) {
    auto next = s;
    next.selectedTag = QStringLiteral("a");
    return next;
  });
  auto second = store->update([](const PersistedState& s) {
    auto next = s;
    next.selectedTag = *s.selectedTag + QStringLiteral("b");
    return next;
  });
  EXPECT_EQ(run(std::move(first)).selectedTag, QStringLiteral("a"));
  EXPECT_EQ(run(std::move(second)).selectedTag, QStringLiteral("ab"));
  // The load after updates reports the first read's status with the state current now.
  const auto loaded = run(store->load());
  EXPECT_EQ(loaded.status, StateLoadStatus::ok);
  EXPECT_EQ(loaded.state.selectedTag, QStringLiteral("ab"));
  const int readsBefore = keys.reads;
  EXPECT_EQ(run(store->load()), loaded);
  EXPECT_EQ(keys.reads, readsBefore);
}

TEST_F(StateStoreTest, AFailedWriteDoesNotBlockTheNextUpdate) {
  auto store = makeStore();
  keys.failWrites = 1;  // the first new key cannot be stored
  auto first = store->update([](const PersistedState&) { return sampleState(); });
  auto second = store->update([](const PersistedState& s) {
    EXPECT_EQ(s, PersistedState{});  // the failed update changed nothing
    return sampleState(2);
  });
  EXPECT_THROW(run(std::move(first)), SecureKeyStoreException);
  EXPECT_EQ(run(std::move(second)), sampleState(2));
  EXPECT_EQ(loadFresh().state, sampleState(2));
}

// An update still being encrypted on the worker holds `settled` back until its caller has taken
// the answer, so that whoever waits for the store sees how that update ended.
TEST_F(StateStoreTest, SettledWaitsForAnUpdateOnTheWorkerAndItsCaller) {
  auto store = makeStore(100);
  run(store->load());
  PersistedState big = sampleState();
  big.subscriptions[0].outboundsJson = QString(5000, u'x');
  bool answered = false;
  const auto caller = [&]() -> QCoro::Task<> {
    auto update = store->update([big](const PersistedState&) { return big; });
    co_await std::move(update);
    answered = true;
  };
  detach(caller());
  ASSERT_FALSE(answered) << "the update did not go to the worker";
  bool answeredBefore = false;
  const auto waiter = [&]() -> QCoro::Task<> {
    auto settled = store->settled();
    co_await std::move(settled);
    answeredBefore = answered;
  };
  run(waiter());
  EXPECT_TRUE(answeredBefore);
  EXPECT_EQ(loadFresh().state, big);
}

TEST_F(StateStoreTest, FlippedByteSetsTheFileAsideAndStartsEmpty) {
  save(*makeStore(), sampleState());
  QByteArray damaged = fileBytes();
  damaged[damaged.size() - 20] = static_cast<char>(damaged[damaged.size() - 20] ^ 0x40);
  writeFile(damaged);
  log.lines.clear();

  auto store = makeStore();
  const auto result = run(store->load());
  EXPECT_EQ(result.status, StateLoadStatus::unreadable);
  EXPECT_EQ(result.state, PersistedState{});
  EXPECT_EQ(result.message, QStringLiteral("密文校验失败（损坏或钥匙不对）"));
  EXPECT_EQ(setAside(), QStringList{QStringLiteral("state.json.enc.unreadable-20250101T000000Z")});
  QFile kept(dir.filePath(setAside().first()));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), damaged);
  EXPECT_EQ(log.messages(LogLevel::error),
            QStringList{QStringLiteral("状态文件解不开（密文校验失败（损坏或钥匙不对）），已改名留存，从空状态开始")});
  // Writing goes on under the same key; the set-aside file stays.
  EXPECT_FALSE(store->writesDisabled());
  save(*store, sampleState(3));
  const auto reread = loadFresh();
  EXPECT_EQ(reread.status, StateLoadStatus::ok);
  EXPECT_EQ(reread.state, sampleState(3));
  EXPECT_EQ(setAside().size(), 1);
}

TEST_F(StateStoreTest, EachDamageHasItsReason) {
  struct Case {
    const char* name;
    std::function<void(StateStoreTest&)> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"empty key name", [](StateStoreTest& t) { t.writeFile(QByteArray("MVST\x01\x00", 6) + QByteArray(40, 'x')); }, "文件头不对"},
      {"too short", [](StateStoreTest& t) { t.writeFile("MVS"); }, "文件头不对"},
      {"key name cut off inside a character",
       [](StateStoreTest& t) {
         t.writeFile(state_file::encrypt(state_file::buildHeader("state-key-\xE4\xB8"), QByteArray(32, 'k'),
                                         QByteArray(12, 'n'), "{}"));
       },
       "文件头不对"},
      {"newer format",
       [](StateStoreTest& t) {
         t.writeEncrypted("{}");
         QByteArray b = t.fileBytes();
         b[4] = 2;
         t.writeFile(b);
       },
       "格式版本 2 比 App 新"},
      {"missing key",
       [](StateStoreTest& t) {
         t.writeEncrypted("{}");
         t.keys.keys.clear();
       },
       "密钥丢失"},
      {"short key",
       [](StateStoreTest& t) {
         t.writeEncrypted("{}");
         t.keys.keys[QStringLiteral("state-key-v1")] = QByteArray(16, 'k');
       },
       "密钥长度不对"},
      {"not json", [](StateStoreTest& t) { t.writeEncrypted("{\"a\":"); }, "明文不是合法 JSON"},
      {"not utf8", [](StateStoreTest& t) { t.writeEncrypted("\"\xff\""); }, "明文不是合法 JSON"},
      {"not object", [](StateStoreTest& t) { t.writeEncrypted("[1]"); }, "明文不是 JSON 对象"},
      {"nested past the limit",
       [](StateStoreTest& t) {
         t.writeEncrypted(QByteArray(R"({"schemaVersion":1,"userRules":)") + QByteArray(256, '[') +
                          QByteArray(256, ']') + "}");
       },
       "明文不是合法 JSON"},
      {"newer data", [](StateStoreTest& t) { t.writeEncrypted(R"({"schemaVersion":2})"); }, "数据版本 2 比 App 新"},
      {"data version 0", [](StateStoreTest& t) { t.writeEncrypted(R"({"schemaVersion":0})"); }, "迁移失败：StateError"},
  };
  for (const Case& c : cases) {
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    keys.keys.clear();
    c.prepare(*this);
    const auto result = loadFresh();
    EXPECT_EQ(result.status, StateLoadStatus::unreadable) << c.name;
    EXPECT_EQ(result.message, QString::fromUtf8(c.reason)) << c.name;
    EXPECT_EQ(setAside().size(), 1) << c.name;
    EXPECT_FALSE(QFile::exists(statePath())) << c.name;
  }
}

TEST_F(StateStoreTest, SetAsideNamesGetNumberedSuffixes) {
  for (int i = 0; i < 3; ++i) {
    writeFile("garbage");
    EXPECT_EQ(loadFresh().status, StateLoadStatus::unreadable);
  }
  EXPECT_EQ(setAside(), (QStringList{QStringLiteral("state.json.enc.unreadable-20250101T000000Z"),
                                     QStringLiteral("state.json.enc.unreadable-20250101T000000Z-2"),
                                     QStringLiteral("state.json.enc.unreadable-20250101T000000Z-3")}));
}

TEST_F(StateStoreTest, ABusyKeyStoreIsRetriedThenLeavesTheFileUntouched) {
  save(*makeStore(), sampleState());
  const QByteArray before = fileBytes();
  log.lines.clear();
  keys.busyReads = 100;
  keys.reads = 0;

  auto store = makeStore();
  const std::int64_t start = scheduler.monotonicMicros();
  const auto result = run(store->load());
  EXPECT_EQ(scheduler.monotonicMicros() - start, 2500000);  // 300 + 700 + 1500 ms between four reads
  EXPECT_EQ(keys.reads, 4);
  EXPECT_EQ(result.status, StateLoadStatus::unavailable);
  EXPECT_EQ(result.message, QStringLiteral("系统密钥库暂时取不出钥匙：钥匙串已锁定"));
  EXPECT_EQ(result.state, PersistedState{});
  EXPECT_EQ(log.messages(LogLevel::warn).size(), 3);
  EXPECT_EQ(log.messages(LogLevel::warn).first(), QStringLiteral("系统密钥库暂时取不出钥匙（第 1 次）：钥匙串已锁定，稍后重试"));
  EXPECT_EQ(log.messages(LogLevel::error),
            QStringList{QStringLiteral("状态文件这次没能读出（系统密钥库暂时取不出钥匙：钥匙串已锁定），原文件未动、本次不写盘，下次启动再试")});
  EXPECT_TRUE(store->writesDisabled());
  EXPECT_THROW(save(*store, sampleState(5)), StateFileException);
  EXPECT_EQ(fileBytes(), before);
  EXPECT_TRUE(setAside().isEmpty());

  keys.busyReads = 3;  // the fourth read answers
  const auto later = loadFresh();
  EXPECT_EQ(later.status, StateLoadStatus::ok);
  EXPECT_EQ(later.state, sampleState());
}

TEST_F(StateStoreTest, ARefusingKeyStoreKeepsTheFileUntilThreeLaunchesInARow) {
  save(*makeStore(), sampleState());
  const QByteArray before = fileBytes();
  keys.refuse = true;

  for (int launch = 1; launch <= 2; ++launch) {
    auto store = makeStore();
    const auto result = run(store->load());
    EXPECT_EQ(result.status, StateLoadStatus::unavailable) << launch;
    EXPECT_EQ(result.message, QStringLiteral("读密钥失败：SecureKeyStoreException"));
    EXPECT_TRUE(store->writesDisabled());
    EXPECT_THROW(save(*store, sampleState(4)), StateFileException);
    EXPECT_EQ(fileBytes(), before);
    EXPECT_TRUE(setAside().isEmpty());
  }
  // One good launch in between starts the count again.
  keys.refuse = false;
  EXPECT_EQ(loadFresh().status, StateLoadStatus::ok);
  keys.refuse = true;
  EXPECT_EQ(loadFresh().status, StateLoadStatus::unavailable);
  EXPECT_EQ(loadFresh().status, StateLoadStatus::unavailable);
  const auto third = loadFresh();
  EXPECT_EQ(third.status, StateLoadStatus::unreadable);
  EXPECT_EQ(third.message, QStringLiteral("读密钥失败：SecureKeyStoreException"));
  ASSERT_EQ(setAside().size(), 1);
  QFile kept(dir.filePath(setAside().first()));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), before);
}

// The rule above keeps a broken key store from switching saving off for ever, but the file it set
// aside is intact: the first start that gets its key reads it back, and what was saved meanwhile
// stays beside it.
TEST_F(StateStoreTest, AFileSetAsideForARefusedKeyIsReadBackAtTheFirstStartThatGetsItsKey) {
  struct Case {
    int refusingStarts;
    bool save;  // tries a save at every refusing start; it takes only where writing is on
    QStringList starts;  // each start's answer, refusing starts first, then two answering ones
    bool savedMeanwhile;  // the answering starts read both states, else the first one alone
  };
  const QList<Case> cases = {
      {1, false, {"unavailable", "ok", "ok"}, false},
      {1, true, {"unavailable, not saved", "ok", "ok"}, false},
      {2, false, {"unavailable", "unavailable", "ok", "ok"}, false},
      {2, true, {"unavailable, not saved", "unavailable, not saved", "ok", "ok"}, false},
      {3, false, {"unavailable", "unavailable", "unreadable key refused", "ok read back", "ok"}, false},
      {3, true,
       {"unavailable, not saved", "unavailable, not saved", "unreadable key refused, saved", "ok read back", "ok"},
       true},
      {4, false,
       {"unavailable", "unavailable", "unreadable key refused", "unreadable key refused", "ok read back", "ok"},
       false},
      {4, true,
       {"unavailable, not saved", "unavailable, not saved", "unreadable key refused, saved",
        "unavailable earlier file, not saved", "ok read back", "ok"},
       true},
  };
  // Saved while refused: a subscription and a rule of their own, no node picked yet.
  PersistedState later;
  SubscriptionSource laterSub;
  laterSub.id = QStringLiteral("S2");
  laterSub.url = QStringLiteral("https://b.example/sub");
  later.subscriptions = {laterSub};
  later.userRules = {UserRule{QStringLiteral("later-0"), QStringLiteral("y.example"), UserRuleAction::direct}};
  PersistedState both = sampleState();
  both.subscriptions.append(laterSub);
  both.userRules.append(later.userRules);
  const auto describe = [](const StateLoadResult& r) {
    QString text = toName(r.status);
    if (r.keyRefused) text += QStringLiteral(" key refused");
    if (r.readBack) text += QStringLiteral(" read back");
    if (r.earlierFile) text += QStringLiteral(" earlier file");
    return text;
  };
  for (const Case& c : cases) {
    const std::string row = std::to_string(c.refusingStarts) + (c.save ? " with saves" : " without saves");
    QTemporaryDir fresh;
    FakeKeyStore rowKeys;
    const auto make = [&] { return std::make_unique<EncryptedFileStateStore>(fresh.path(), rowKeys, log, scheduler); };
    const QString state = fresh.filePath(QStringLiteral("state.json.enc"));
    const auto bytesOf = [](const QString& path) {
      QFile f(path);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    run(make()->update([](const PersistedState&) { return sampleState(); }));
    const QByteArray before = bytesOf(state);

    QStringList seen;
    std::optional<QString> aside;
    for (int start = 1; start <= c.refusingStarts + 2; ++start) {
      rowKeys.refuseHeld = start <= c.refusingStarts;
      auto store = make();
      const StateLoadResult result = run(store->load());
      QString text = describe(result);
      if (result.keyRefused) {
        // Kept aside as it was, and the answer names where.
        EXPECT_EQ(bytesOf(*result.filePath), before) << row << " start " << start;
        EXPECT_TRUE(!aside || *aside == *result.filePath) << row << " the same file at every start";
        aside = result.filePath;
      }
      if (result.earlierFile) {
        EXPECT_EQ(result.earlierFile, aside) << row;
        EXPECT_EQ(bytesOf(*result.earlierFile), before) << row << " the earlier file stays as it was";
      }
      if (result.readBack) {
        if (!c.savedMeanwhile) {
          EXPECT_EQ(bytesOf(state), before) << row << " back under its own name";
        }
        EXPECT_FALSE(aside && QFile::exists(*aside)) << row;
      }
      if (rowKeys.refuseHeld && c.save) {
        try {
          run(store->update([later](const PersistedState&) { return later; }));
          text += QStringLiteral(", saved");
        } catch (const std::exception&) {
          text += QStringLiteral(", not saved");
        }
      }
      if (start > c.refusingStarts) {
        EXPECT_EQ(result.state, c.savedMeanwhile ? both : sampleState()) << row << " start " << start;
      }
      seen.append(text);
    }
    EXPECT_EQ(seen.join(QStringLiteral(" | ")).toStdString(), c.starts.join(QStringLiteral(" | ")).toStdString()) << row;
    EXPECT_FALSE(QFile::exists(state + QStringLiteral(".keyrefused"))) << row << " nothing left waiting";
    EXPECT_EQ(QDir(fresh.path()).entryList(QDir::Files), QStringList{QStringLiteral("state.json.enc")}) << row;
  }
}

// A subscription of its own, saved while the key store refused the key of the file set aside.
SubscriptionSource laterSource() {
  SubscriptionSource sub;
  sub.id = QStringLiteral("S2");
  sub.url = QStringLiteral("https://b.example/sub");
  return sub;
}

PersistedState withLaterSource(const PersistedState& state) {
  PersistedState next = state;
  if (next.subscriptions.isEmpty() || next.subscriptions.last().id != laterSource().id) {
    next.subscriptions.append(laterSource());
  }
  return next;
}

// During the run the file set aside waits too: an update some time after the key store last
// refused asks for its key again, and once it is handed out, what the file holds joins the state
// being saved and whoever keeps the state is told. Not before: a key store that refuses is not
// asked at every save.
TEST_F(StateStoreTest, AFileSetAsideForARefusedKeyIsReadBackDuringTheRunOnceItsKeyAnswers) {
  struct Case {
    const char* name;
    bool onlyItsKeyRefused;  // else the key store refuses every key, so nothing is saved meanwhile
  };
  const QList<Case> cases = {
      {"the retry of a failed save is the first to get the key", false},
      {"saved under a new key meanwhile", true},
  };
  PersistedState both = withLaterSource(sampleState());
  for (const Case& c : cases) {
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    keys.keys.clear();
    keys.refusedNames.clear();
    save(*makeStore(), sampleState());
    keys.refusedNames = {QStringLiteral("state-key-v1")};
    keys.refuse = !c.onlyItsKeyRefused;
    for (int start = 1; start < 3; ++start) loadFresh();
    auto store = makeStore();
    const StateLoadResult third = run(store->load());
    ASSERT_TRUE(third.keyRefused) << c.name;
    QList<EarlierStateNews> news;
    Registration listening = store->earlierStates([&](const EarlierStateNews& n) { news.append(n); });

    // A change made while refused: saved under a new key, or not at all.
    scheduler.advance(10s);
    const auto [saved, failure] = run(settle(store->update(withLaterSource)));
    EXPECT_EQ(failure == nullptr, c.onlyItsKeyRefused) << c.name;
    keys.refuse = false;
    keys.refusedNames.clear();
    if (c.onlyItsKeyRefused) {
      // Its key was asked for at the start a moment ago: not again yet.
      const int reads = keys.reads;
      run(store->update(withLaterSource));
      EXPECT_EQ(keys.reads, reads) << c.name;
      EXPECT_TRUE(news.isEmpty()) << c.name;
      EXPECT_TRUE(QFile::exists(*third.filePath)) << c.name;
    }

    scheduler.advance(EncryptedFileStateStore::kWaitingRetry);
    const PersistedState written = run(store->update(withLaterSource));
    EXPECT_EQ(written, both) << c.name;
    ASSERT_EQ(news.size(), 1) << c.name;
    EXPECT_EQ(news[0].readBack, sampleState()) << c.name;
    EXPECT_EQ(news[0].waiting, std::nullopt) << c.name;
    EXPECT_EQ(news[0].unreadable, std::nullopt) << c.name;
    // Saved under the key in use: the file's own when none was made meanwhile.
    const QString keyName = QString::fromUtf8(state_file::parseHeader(fileBytes())->keyName);
    if (c.onlyItsKeyRefused) {
      EXPECT_TRUE(keyName.startsWith(QStringLiteral("state-key-v1-r"))) << c.name;
    } else {
      EXPECT_EQ(keyName, QStringLiteral("state-key-v1")) << c.name;
      EXPECT_EQ(keys.keys.keys(), QStringList{QStringLiteral("state-key-v1")}) << c.name << ": no new key made";
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("state.json.enc")}) << c.name;
    const StateLoadResult next = loadFresh();
    EXPECT_EQ(next, (StateLoadResult{StateLoadStatus::ok, both})) << c.name;
  }
}

// Only the key's verdict on the file, or the file's own content, ends its wait: a refusal or a
// failed read leaves it waiting beside the state saved since; a key that does not open it ends it.
TEST_F(StateStoreTest, OnlyAVerdictOnItsContentEndsTheWaitOfAFileSetAside) {
  save(*makeStore(), sampleState());
  keys.refusedNames = {QStringLiteral("state-key-v1")};
  for (int start = 1; start < 3; ++start) loadFresh();
  const PersistedState later = withLaterSource(PersistedState{});
  {
    auto third = makeStore();
    ASSERT_TRUE(run(third->load()).keyRefused);
    save(*third, later);
  }
  ASSERT_EQ(setAside().size(), 1);
  const QString aside = dir.filePath(setAside().first());
  const QString record = statePath() + QStringLiteral(".keyrefused");
  QFile asideFile(aside);
  ASSERT_TRUE(asideFile.open(QIODevice::ReadOnly));
  const QByteArray asideBytes = asideFile.readAll();
  asideFile.close();

  // Its key still refused: the state saved since is read, and the file waits.
  const StateLoadResult refused = loadFresh();
  EXPECT_EQ(refused.status, StateLoadStatus::ok);
  EXPECT_EQ(refused.state, later);
  EXPECT_EQ(refused.earlierFile, aside);
  EXPECT_TRUE(QFile::exists(record));

  // Its key answers but the file cannot be read (a read that fails: the test's own memory from
  // address 0): it still waits.
  keys.refusedNames.clear();
  ASSERT_TRUE(QFile::remove(aside));
  ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), aside));
  log.lines.clear();
  const StateLoadResult failedRead = loadFresh();
  EXPECT_EQ(failedRead.status, StateLoadStatus::ok);
  EXPECT_EQ(failedRead.earlierFile, aside);
  EXPECT_FALSE(failedRead.readBack);
  EXPECT_EQ(failedRead.earlierUnreadable, std::nullopt);
  EXPECT_TRUE(QFile::exists(record));
  ASSERT_EQ(log.messages(LogLevel::error).size(), 1);
  EXPECT_TRUE(log.messages(LogLevel::error).first().startsWith(QStringLiteral("读密钥失败时留存的状态文件这次仍没读出（读文件失败：")));

  // Its key handed out but not the one that opens it: no longer waited for; the file stays.
  ASSERT_TRUE(QFile::remove(aside));
  ASSERT_TRUE(asideFile.open(QIODevice::WriteOnly));
  asideFile.write(asideBytes);
  asideFile.close();
  keys.keys[QStringLiteral("state-key-v1")] = QByteArray(32, '\x07');
  const StateLoadResult wrongKey = loadFresh();
  EXPECT_EQ(wrongKey.status, StateLoadStatus::ok);
  EXPECT_EQ(wrongKey.state, later);
  EXPECT_EQ(wrongKey.earlierUnreadable, aside);
  EXPECT_EQ(wrongKey.earlierFile, std::nullopt);
  EXPECT_FALSE(QFile::exists(record));
  EXPECT_TRUE(QFile::exists(aside));
  EXPECT_EQ(loadFresh(), (StateLoadResult{StateLoadStatus::ok, later}));
}

// The record that a file waits for its key is in place before the file is moved: where it cannot
// be written the file is not moved, and a start after a crash between the two finds the file in
// place and a record naming nothing, which it drops.
TEST_F(StateStoreTest, TheRecordOfAFileSetAsideIsWrittenBeforeTheFileMoves) {
  save(*makeStore(), sampleState());
  const QByteArray before = fileBytes();
  const QString record = statePath() + QStringLiteral(".keyrefused");
  ASSERT_TRUE(QDir().mkpath(record));
  keys.refuse = true;
  for (int start = 1; start < 3; ++start) loadFresh();
  auto third = makeStore();
  const StateLoadResult unrecorded = run(third->load());
  EXPECT_EQ(unrecorded.status, StateLoadStatus::unavailable);
  EXPECT_EQ(unrecorded.filePath, statePath());
  EXPECT_TRUE(third->writesDisabled());
  EXPECT_EQ(fileBytes(), before);
  EXPECT_TRUE(setAside().isEmpty());

  // As a crash right after the record: it names a file not there, and the state file is in place.
  ASSERT_TRUE(QDir(record).removeRecursively());
  QFile crashed(record);
  ASSERT_TRUE(crashed.open(QIODevice::WriteOnly));
  crashed.write(R"({"files":["state.json.enc.unreadable-20241231T235959Z"]})");
  crashed.close();
  const StateLoadResult afterCrash = loadFresh();
  EXPECT_EQ(afterCrash.status, StateLoadStatus::unreadable);
  EXPECT_TRUE(afterCrash.keyRefused);
  ASSERT_EQ(setAside().size(), 1);
  EXPECT_EQ(afterCrash.filePath, dir.filePath(setAside().first()));
  keys.refuse = false;
  const StateLoadResult back = loadFresh();
  EXPECT_TRUE(back.readBack);
  EXPECT_EQ(back.state, sampleState());
  EXPECT_FALSE(QFile::exists(record));
}

// A file read back at a start but not renamed back (it cannot be moved) is saved in its place:
// it is not waited for again, so a start after a later save tells nothing of it.
TEST_F(StateStoreTest, AFileReadBackThatCannotBeRenamedIsNotWaitedForAgain) {
  save(*makeStore(), sampleState());
  keys.refuse = true;
  for (int start = 1; start <= 3; ++start) loadFresh();
  keys.refuse = false;
  ASSERT_EQ(setAside().size(), 1);
  const QString aside = dir.filePath(setAside().first());
  {
    test_support::ImmutablePath stuck(aside);
    MOVARO_SKIP_WITHOUT(stuck.active(), "the immutable flag (chattr +i as root)");
    auto store = makeStore();
    const StateLoadResult back = run(store->load());
    EXPECT_TRUE(back.readBack);
    EXPECT_EQ(back.state, sampleState());
    EXPECT_TRUE(QFile::exists(aside));
    const QStringList warned = log.messages(LogLevel::warn);
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const QString& line) {
      return line.startsWith(QStringLiteral("读回的留存文件删不掉（")) && line.endsWith(aside);
    })) << warned.join(u'\n').toStdString();
    save(*store, withLaterSource(sampleState()));
  }
  const StateLoadResult next = loadFresh();
  EXPECT_EQ(next, (StateLoadResult{StateLoadStatus::ok, withLaterSource(sampleState())}));
  EXPECT_FALSE(QFile::exists(statePath() + QStringLiteral(".keyrefused")));
}

QCoro::Task<> saveInto(EncryptedFileStateStore& store, PersistedState state,
                       std::optional<Settled<PersistedState>>* outcome) {
  auto update = store.update([state](const PersistedState&) { return state; });
  *outcome = co_await settle(std::move(update));
}

// A save whose transform leaves out what was read back just before it ran (whoever keeps the state
// in memory is gone) does not cost it: the items are saved all the same, and the file set aside
// stays recorded until the next start, which reads it again, changes nothing and lets it go.
TEST_F(StateStoreTest, AFileReadBackThatASaveLeavesOutIsSavedAllTheSameAndKept) {
  save(*makeStore(), sampleState());
  keys.refusedNames = {QStringLiteral("state-key-v1")};
  for (int start = 1; start < 3; ++start) loadFresh();
  // Due with the store's own retry, and made first, so that it runs first.
  const PersistedState later = withLaterSource(PersistedState{});
  std::optional<Settled<PersistedState>> saved;
  std::unique_ptr<EncryptedFileStateStore> store = makeStore();
  Timer atRetry = scheduler.singleShot(EncryptedFileStateStore::kWaitingRetry, [&] {
    keys.refusedNames.clear();
    detach(saveInto(*store, later, &saved));
  });
  const StateLoadResult third = run(store->load());
  ASSERT_TRUE(third.keyRefused);
  const QString aside = *third.filePath;
  scheduler.advance(EncryptedFileStateStore::kWaitingRetry);
  run(store->settled());
  ASSERT_TRUE(saved.has_value());
  ASSERT_FALSE(saved->error);
  EXPECT_EQ(*saved->value, withLaterSource(sampleState()));
  EXPECT_TRUE(QFile::exists(aside));
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("读回的状态没有人接住，已一并存进状态文件；留存文件仍在 ") +
                                                    aside + QStringLiteral("，下次启动再读")));
  store.reset();

  const StateLoadResult next = loadFresh();
  EXPECT_TRUE(next.readBack);
  EXPECT_EQ(next.state, withLaterSource(sampleState()));
  EXPECT_FALSE(QFile::exists(aside));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("state.json.enc")});
}

// A record of the files set aside that cannot be read is logged and rebuilt from the set-aside
// files present: the one that waits for its key is read back, and one set aside long ago for
// damage is dropped again without telling the user a second time.
TEST_F(StateStoreTest, AnUnreadableRecordIsRebuiltFromTheFilesSetAside) {
  save(*makeStore(), sampleState());
  keys.refuse = true;
  for (int start = 1; start <= 3; ++start) loadFresh();
  keys.refuse = false;
  ASSERT_EQ(setAside().size(), 1);
  const QString damaged = dir.filePath(QStringLiteral("state.json.enc.unreadable-20200101T000000Z"));
  {
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("MVST damaged long ago");
    QFile record(statePath() + QStringLiteral(".keyrefused"));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write("{\"files\": [\"state.json.enc.unrea");
  }
  log.lines.clear();
  const StateLoadResult back = loadFresh();
  EXPECT_EQ(back.status, StateLoadStatus::ok);
  EXPECT_TRUE(back.readBack);
  EXPECT_EQ(back.state, sampleState());
  EXPECT_EQ(back.earlierUnreadable, std::nullopt);
  EXPECT_EQ(log.messages(LogLevel::warn).value(0), QStringLiteral("因读密钥失败留存文件的记录读不懂，照现有的 2 个留存文件重建"));
  EXPECT_FALSE(QFile::exists(statePath() + QStringLiteral(".keyrefused")));
  EXPECT_EQ(setAside(), QStringList{QFileInfo(damaged).fileName()});
  EXPECT_EQ(loadFresh(), (StateLoadResult{StateLoadStatus::ok, sampleState()}));
}

// Only an intact file waits for its key: one the key handed out later does not open, and one a
// busy key store could not reach yet, are told as such.
TEST_F(StateStoreTest, AFileSetAsideForARefusedKeyIsReadBackOnlyWithAKeyThatOpensIt) {
  save(*makeStore(), sampleState());
  const QByteArray before = fileBytes();
  keys.refuse = true;
  for (int start = 1; start <= 3; ++start) loadFresh();
  ASSERT_EQ(setAside().size(), 1);
  const QString aside = dir.filePath(setAside().first());

  // Locked at the next start: the file stays aside and waits, nothing is written meanwhile.
  keys.refuse = false;
  keys.busyReads = 100;
  auto locked = makeStore();
  const auto waiting = run(locked->load());
  EXPECT_EQ(waiting.status, StateLoadStatus::unavailable);
  EXPECT_TRUE(waiting.keyLocked);
  EXPECT_EQ(waiting.filePath, aside);
  EXPECT_TRUE(locked->writesDisabled());

  // A key that does not open it: set aside for good, and not waited for any more.
  keys.busyReads = 0;
  keys.keys[QStringLiteral("state-key-v1")] = QByteArray(32, '\x07');
  log.lines.clear();
  const auto wrongKey = loadFresh();
  EXPECT_EQ(wrongKey.status, StateLoadStatus::unreadable);
  EXPECT_EQ(wrongKey.message, QStringLiteral("密文校验失败（损坏或钥匙不对）"));
  EXPECT_TRUE(wrongKey.setAside);
  EXPECT_FALSE(wrongKey.keyRefused);
  EXPECT_FALSE(wrongKey.readBack);
  EXPECT_EQ(wrongKey.filePath, aside);
  EXPECT_EQ(log.messages(LogLevel::error),
            QStringList{QStringLiteral("读密钥失败时留存的状态文件解不开（密文校验失败（损坏或钥匙不对）），仍在 ") + aside +
                        QStringLiteral("，从空状态开始")});
  EXPECT_EQ(loadFresh(), StateLoadResult{});
  QFile kept(aside);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), before);
  EXPECT_FALSE(QFile::exists(statePath()));
}

// A file set aside because it was damaged is never taken for one that waits for its key.
TEST_F(StateStoreTest, ADamagedFileSetAsideIsNeverReadBack) {
  save(*makeStore(), sampleState());
  QByteArray damaged = fileBytes();
  damaged[damaged.size() - 20] = static_cast<char>(damaged[damaged.size() - 20] ^ 0x40);
  writeFile(damaged);
  EXPECT_FALSE(loadFresh().keyRefused);
  EXPECT_EQ(loadFresh(), StateLoadResult{});
  EXPECT_EQ(setAside().size(), 1);

  // Nor is a file the record names outside the set-aside files.
  save(*makeStore(), sampleState(2));
  ASSERT_TRUE(QFile::rename(statePath(), dir.filePath(QStringLiteral("elsewhere"))));
  QFile record(statePath() + QStringLiteral(".keyrefused"));
  ASSERT_TRUE(record.open(QIODevice::WriteOnly));
  record.write(R"({"file":"elsewhere"})");
  record.close();
  EXPECT_EQ(loadFresh(), StateLoadResult{});
  EXPECT_FALSE(record.exists());
}

TEST_F(StateStoreTest, LeftoverTemporaryFileIsDeletedAndNeverRead) {
  save(*makeStore(), sampleState());
  QFile tmp(statePath() + QStringLiteral(".tmp"));
  ASSERT_TRUE(tmp.open(QIODevice::WriteOnly));
  tmp.write("half-written");
  tmp.close();
  EXPECT_EQ(loadFresh().state, sampleState());
  EXPECT_FALSE(tmp.exists());
}

TEST_F(StateStoreTest, ReplacementKeyNamesFollowTheFile) {
  // A key of the wrong length under the default name makes a write switch to a replacement name.
  keys.keys[QStringLiteral("state-key-v1")] = QByteArray(8, 'k');
  auto store = makeStore();
  save(*store, sampleState());
  const QString replacement = QStringLiteral("state-key-v1-r1735689600000");
  EXPECT_EQ(keys.keys.value(replacement).size(), 32);
  EXPECT_EQ(log.messages(LogLevel::warn), QStringList{});
  EXPECT_EQ(state_file::parseHeader(fileBytes())->keyName, replacement.toUtf8());

  // The next launch reads with the name in the file and keeps it for its writes.
  auto next = makeStore();
  EXPECT_EQ(run(next->load()).state, sampleState());
  save(*next, sampleState(2));
  EXPECT_EQ(state_file::parseHeader(fileBytes())->keyName, replacement.toUtf8());
  EXPECT_EQ(loadFresh().state, sampleState(2));
}

TEST_F(StateStoreTest, NoUsableKeyNameFailsTheWrite) {
  keys.keys[QStringLiteral("state-key-v1")] = QByteArray(8, 'k');
  keys.keys[QStringLiteral("state-key-v1-r1735689600000")] = QByteArray(8, 'k');
  auto store = makeStore();
  try {
    save(*store, sampleState());
    FAIL() << "the write should fail";
  } catch (const SecureKeyStoreException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("没有可用的钥匙名"));
  }
  EXPECT_FALSE(QFile::exists(statePath()));
}

TEST_F(StateStoreTest, FailedFileWriteKeepsStateAndReports) {
  auto store = std::make_unique<EncryptedFileStateStore>(dir.filePath(QStringLiteral("blocked/support")), keys, log, scheduler);
  QFile blocker(dir.filePath(QStringLiteral("blocked")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(save(*store, sampleState()), StateFileException);
  ASSERT_EQ(log.messages(LogLevel::error).size(), 1);
  EXPECT_TRUE(log.messages(LogLevel::error).first().startsWith(QStringLiteral("状态文件写盘失败：")));
  EXPECT_EQ(run(store->load()).state, PersistedState{});
}

// The load's answer says where the file that was not read lies now, so that the user can be told.
TEST_F(StateStoreTest, TheLoadTellsWhereTheUnreadFileLies) {
  writeFile("no state file at all");
  const auto aside = loadFresh();
  EXPECT_EQ(aside.status, StateLoadStatus::unreadable);
  EXPECT_TRUE(aside.setAside);
  EXPECT_EQ(aside.filePath, dir.filePath(QStringLiteral("state.json.enc.unreadable-20250101T000000Z")));

  writeFile("no state file at all");
  log.lines.clear();
  {
    test_support::ImmutablePath locked(dir.path());
    MOVARO_SKIP_WITHOUT(locked.active(), "the immutable flag (chattr +i as root)");
    auto store = makeStore();
    const auto stayed = run(store->load());
    EXPECT_EQ(stayed.status, StateLoadStatus::unreadable);
    EXPECT_FALSE(stayed.setAside);
    EXPECT_EQ(stayed.filePath, statePath());
    EXPECT_TRUE(store->writesDisabled());
    EXPECT_EQ(log.messages(LogLevel::error),
              QStringList{QStringLiteral("状态文件解不开（文件头不对），改名失败，原文件未动，从空状态开始")});
  }
  ASSERT_TRUE(QFile::remove(statePath()));

  save(*makeStore(), sampleState());
  keys.busyReads = 100;
  const auto locked = loadFresh();
  EXPECT_EQ(locked.status, StateLoadStatus::unavailable);
  EXPECT_TRUE(locked.keyLocked);
  EXPECT_EQ(locked.filePath, statePath());
  keys.busyReads = 0;
  EXPECT_EQ(loadFresh(), (StateLoadResult{StateLoadStatus::ok, sampleState(), std::nullopt, std::nullopt, false, false}));
}

// What the screens are told about a failed write: its kind, from the system's error number.
TEST(StorageFailureOf, TellsTheKindOfAFailedWrite) {
  struct Case {
    std::exception_ptr error;
    StorageFailure expected;
  };
  const QList<Case> cases = {
      {std::make_exception_ptr(StateFileException(QStringLiteral("No space left on device"), ENOSPC)),
       {StorageFailureKind::diskFull, {}}},
      {std::make_exception_ptr(StateFileException(QStringLiteral("Disk quota exceeded"), EDQUOT)),
       {StorageFailureKind::diskFull, {}}},
      {std::make_exception_ptr(StateFileException(QStringLiteral("Read-only file system"), EROFS)),
       {StorageFailureKind::readOnly, {}}},
      {std::make_exception_ptr(StateFileException(QStringLiteral("Permission denied"), EACCES)),
       {StorageFailureKind::denied, {}}},
      {std::make_exception_ptr(StateFileException(QStringLiteral("Operation not permitted"), EPERM)),
       {StorageFailureKind::denied, {}}},
      {std::make_exception_ptr(StateFileException(QStringLiteral("Input/output error"), EIO)),
       {StorageFailureKind::other, QStringLiteral("Input/output error")}},
      {std::make_exception_ptr(StateFileException(QStringLiteral("本次不写盘"), 0, true)),
       {StorageFailureKind::writesOff, {}}},
      {std::make_exception_ptr(SecureKeyStoreBusyException(QStringLiteral("钥匙串已锁定"))),
       {StorageFailureKind::keyLocked, {}}},
      {std::make_exception_ptr(SecureKeyStoreException(QStringLiteral("access refused"))),
       {StorageFailureKind::keyUnavailable, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(storageFailureOf(c.error), c.expected) << c.expected.detail.toStdString();
}

// A state file that cannot be replaced fails the write with the system's error number, and a
// store whose writing is off says so.
TEST_F(StateStoreTest, AFailedWriteCarriesItsCause) {
  auto store = makeStore();
  save(*store, sampleState());
  {
    test_support::ImmutablePath locked(statePath());
    MOVARO_SKIP_WITHOUT(locked.active(), "the immutable flag (chattr +i as root)");
    const auto [saved, error] = run(settle(store->update([](const PersistedState&) { return sampleState(2); })));
    ASSERT_TRUE(error);
    EXPECT_EQ(storageFailureOf(error).kind, StorageFailureKind::denied);
  }
  EXPECT_EQ(loadFresh().state, sampleState());

  save(*makeStore(), sampleState());
  keys.busyReads = 100;
  auto off = makeStore();
  run(off->load());
  const auto [saved, error] = run(settle(off->update([](const PersistedState&) { return sampleState(2); })));
  EXPECT_EQ(storageFailureOf(error).kind, StorageFailureKind::writesOff);
}

TEST_F(StateStoreTest, LargeStatesUseTheBackgroundWorker) {
  PersistedState big = sampleState();
  big.subscriptions[0].outboundsJson = QString(5000, u'x');
  save(*makeStore(100), big);
  const auto result = run(makeStore(100)->load());
  EXPECT_EQ(result.status, StateLoadStatus::ok);
  EXPECT_EQ(result.state, big);
}

}  // namespace
}  // namespace movaro
