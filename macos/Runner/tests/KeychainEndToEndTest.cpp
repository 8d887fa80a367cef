// App's encrypted state store keeps its key in the stand-in keychain through bridge/secure: App's
// adapter on one side of the messenger pair, KeychainStore on the other.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "Keychain.h"
#include "KeychainStore.h"
#include "KeychainTestSupport.h"
#include "adapter_fixture.h"
#include "channels/messenger_pair.h"
#include "core/async/fake_scheduler.h"
#include "core/storage/encrypted_file_state_store.h"
#include "platform/macos/mac_secure_key_store.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;
using testing::KeychainMachine;

// One subscription with one node, a selected tag and one user rule. The same value is saved and
// then compared against what a later launch loads.
PersistedState sampleState() {
  PersistedState s;
  SubscriptionSource sub;
  sub.id = QStringLiteral("S1");
  sub.url = QStringLiteral("https://sub.example/a");
  sub.nodes = {NodeEntry{QStringLiteral("n1"), QStringLiteral("N1"), QString()}};
  sub.outboundsJson = QStringLiteral("[{\"type\":\"vmess\",\"tag\":\"n1\"}]");
  s.subscriptions = {sub};
  s.selectedTag = QStringLiteral("n1");
  s.userRules.append(UserRule{QStringLiteral("rule-0"), QStringLiteral("x.example"), UserRuleAction::proxy});
  return s;
}

// The native KeychainStore serves the keychain machine on the pair's native side, and
// MacSecureKeyStore talks to it from the app side. The members are declared after `machine` and
// `pair`, which they use.
class KeychainEndToEnd : public ::testing::Test {
 protected:
  // Installed in the constructor, before any store can send a request.
  KeychainEndToEnd() { native.install(pair.native()); }

  // A fresh launch of App's store over the same support directory.
  std::unique_ptr<EncryptedFileStateStore> launch() {
    // Every launch shares the support directory, key store, log and scheduler, so it sees what
    // earlier launches saved.
    return std::make_unique<EncryptedFileStateStore>(support.path(), keys, log, scheduler);
  }
  template <typename T>
  T run(QCoro::Task<T> task) {
    return test_support::runUntilDone(std::move(task), scheduler);
  }
  void saveSample() {
    auto store = launch();
    // `update` is only issued after a load returns ok; on an empty directory that first load
    // creates the state.
    ASSERT_EQ(run(store->load()).status, StateLoadStatus::ok);
    run(store->update([](const PersistedState&) { return sampleState(); }));
  }
  QStringList busyWarnings() const {
    QStringList found;
    for (const QString& line : log.messages(LogLevel::warn))
      if (line.contains(QStringLiteral("secure_store_busy"))) found.append(line);
    return found;
  }

  KeychainMachine machine;
  QTemporaryDir support;
  channels::MessengerPair pair;
  KeychainStore native{std::make_unique<MacsimKeychain>(machine.root())};
  MacSecureKeyStore keys{pair.app()};
  testing_fakes::RecordingLog log;
  FakeScheduler scheduler;
};

TEST_F(KeychainEndToEnd, TheStateKeyLivesInTheKeychain) {
  saveSample();
  // Exactly one item named state-key-v1, whose base64 data decodes to a 32-byte key.
  const auto items = machine.items("state-key-v1");
  ASSERT_EQ(items.size(), 1u);
  const QByteArray key = QByteArray::fromBase64(QByteArray::fromStdString(items[0]["data"].get<std::string>()));
  EXPECT_EQ(key.size(), 32);
  EXPECT_EQ(items[0]["label"], "Movaro 沐岚 数据密钥");
  // The key is not in the state file.
  QFile file(support.filePath(QStringLiteral("state.json.enc")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains(key));

  // A second launch reads the key back through the bridge and decrypts the state to an equal
  // value.
  const StateLoadResult loaded = run(launch()->load());
  EXPECT_EQ(loaded.status, StateLoadStatus::ok);
  EXPECT_EQ(loaded.state, sampleState());

  // A name with a final line break is another name, refused on the way, never the state key.
  try {
    // Reaching ADD_FAILURE means a read returned. The refusal may come from the native side as
    // bad_name, or as another exception raised before sending.
    const auto read = run(keys.read(QStringLiteral("state-key-v1\n")));
    ADD_FAILURE() << "read " << (read ? read->toHex().toStdString() : "nothing");
  } catch (const SecureKeyStoreException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("bad_name: 密钥名不合法"));
  } catch (const std::exception&) {
    // Refused by App before sending.
  }
}

TEST_F(KeychainEndToEnd, ALockedKeychainIsBusyAndTheLoadSucceedsAfterUnlocking) {
  saveSample();
  machine.setLocked(true);

  auto store = launch();
  // Started without driving it, so the test can inspect the store midway.
  auto pending = test_support::launch(store->load());
  // The first read comes back busy and App waits on virtual time before the next one.
  testing::pumpUntil([&] { return scheduler.timeUntilNextTimer().has_value(); });
  EXPECT_FALSE(pending.done());
  ASSERT_EQ(busyWarnings().size(), 1);
  EXPECT_TRUE(busyWarnings()[0].contains(QStringLiteral("-25308"))) << busyWarnings()[0].toStdString();

  machine.setLocked(false);
  // Jumps the fake scheduler to each next timer until the load completes.
  testing::pumpUntil([&] {
    if (const auto next = scheduler.timeUntilNextTimer()) scheduler.advance(*next);
    return pending.done();
  });
  const StateLoadResult loaded = pending.take();
  EXPECT_EQ(loaded.status, StateLoadStatus::ok);
  EXPECT_EQ(loaded.state, sampleState());
  // Still one busy warning: the first retry after unlocking succeeded.
  EXPECT_EQ(busyWarnings().size(), 1);
  EXPECT_FALSE(store->writesDisabled());
}

TEST_F(KeychainEndToEnd, AKeychainLockedThroughEveryRetryLeavesTheStateForTheNextLaunch) {
  saveSample();
  const auto keyBefore = machine.items("state-key-v1").at(0)["data"];
  machine.setLocked(true);
  {
    auto store = launch();
    const StateLoadResult loaded = run(store->load());
    // Every retry stays busy, so the load reports unavailable and writes are disabled; the three
    // warnings show three attempts.
    EXPECT_EQ(loaded.status, StateLoadStatus::unavailable);
    EXPECT_TRUE(store->writesDisabled());
  }
  EXPECT_EQ(busyWarnings().size(), 3);

  machine.setLocked(false);
  // The failed launch left the stored key untouched, so the next launch loads the saved state.
  EXPECT_EQ(machine.items("state-key-v1").at(0)["data"], keyBefore);
  const StateLoadResult loaded = run(launch()->load());
  EXPECT_EQ(loaded.status, StateLoadStatus::ok);
  EXPECT_EQ(loaded.state, sampleState());
}

}  // namespace
}  // namespace movaro::runner
