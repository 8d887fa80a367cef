/*
 * Checks KeychainStore, which answers readKey, writeKey and deleteKey calls from the App side of a
 * messenger pair against a simulated keychain whose JSON state file KeychainMachine seeds, locks,
 * corrupts and reads back. The fixture builds a fresh machine and installs a store on the native
 * side before each test, and call() sends one method and pumps the Qt event loop until its answer
 * arrives. Whole MethodResponse values are compared, so error codes and exact message texts are
 * part of what the store must keep. Several tests snapshot or re-read the machine afterwards to
 * prove that a refused call left the stored items untouched.
 */
#include "KeychainStore.h"

#include <sys/stat.h>

#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "Keychain.h"
#include "KeychainTestSupport.h"
#include "channels/messenger_pair.h"
#include "wire_tables.h"

namespace movaro::runner {
namespace {

using channels::MethodResponse;
using channels::Value;
using Json = nlohmann::ordered_json;
using testing::KeychainMachine;

// Key bytes travel as a binary Value; the bad-value test shows that a base64 string or a number
// array carrying the same bytes is refused.
Value bytes(std::vector<std::uint8_t> data) { return Value::binary(std::move(data)); }

// The expected failures carry no details, so equality holds only if the store's errors also have
// none.
MethodResponse fails(const std::string& code, const std::string& message) {
  return MethodResponse::error(channels::ChannelError(code, message, nullptr));
}

// The simulated keychain file holds item data as base64 text, so seeds and checks of the raw file
// go through Qt's encoder.
std::string base64(const std::string& raw) { return QByteArray::fromStdString(raw).toBase64().toStdString(); }

// Masks with 07777 so setuid, setgid and sticky bits count: a sticky 01777 stays distinct from
// 0777. A failed stat gives -1, which never equals an expected mode.
int modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  // Installing in the constructor binds the channel handlers before any test body sends a call.
  KeychainStoreTest() { store->install(pair.native()); }

  MethodResponse call(const std::string& method, Value arguments) {
    return testing::call(pair.app(), method, std::move(arguments));
  }

  // Declared before store, so the pair and machine are built first and outlive the store when the
  // fixture is torn down.
  channels::MessengerPair pair;
  KeychainMachine machine;
  // Held by pointer so a test can swap in another keychain or destroy the store while the pair
  // keeps running.
  std::unique_ptr<KeychainStore> store =
      std::make_unique<KeychainStore>(std::make_unique<MacsimKeychain>(machine.root()));
};

// Replays the wire table shared with the App-side adapters; the seeded item gives its read rows
// existing data.
TEST_F(KeychainStoreTest, TheWireTableHoldsAgainstTheServer) {
  machine.seed("state-key-v1", base64(std::string("\x01\x02\x03\x04", 4)));
  for (const auto& row : test_support::secureWireTable()) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(call(row.method, row.arguments), MethodResponse::success(row.answer));
  }
  // The table's write replaced the data of the same item.
  const auto items = machine.items("state-key-v1");
  // A single item shows the table's write updated the seeded item instead of adding a second one.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["data"], base64("\x09\x08\x07"));
  EXPECT_EQ(call("readKey", Value{{"name", "state-key-v1"}}), MethodResponse::success(bytes({9, 8, 7})));
}

TEST_F(KeychainStoreTest, AKeyLivesFromItsFirstWriteToItsDeletion) {
  const Value name{{"name", "state-key-v1"}};
  // A missing key reads as a successful null, not an error, and deleting it still answers true.
  EXPECT_EQ(call("readKey", name), MethodResponse::success(nullptr));
  EXPECT_EQ(call("deleteKey", name), MethodResponse::success(true));

  EXPECT_EQ(call("writeKey", Value{{"name", "state-key-v1"}, {"value", bytes({0, 255, 7})}}),
            MethodResponse::success(true));
  // The first write takes the add path, so the item gets the store's own label and description.
  auto items = machine.items("state-key-v1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["label"], "Movaro 沐岚 数据密钥");
  EXPECT_EQ(items[0]["description"], "Movaro 沐岚 用它加密本机保存的订阅与规则");

  // A second write replaces the data only: a label changed by the user stays.
  machine.change([](Json& s) { s["items"][0]["label"] = "renamed by hand"; });
  EXPECT_EQ(call("writeKey", Value{{"name", "state-key-v1"}, {"value", bytes({42})}}), MethodResponse::success(true));
  items = machine.items("state-key-v1");
  // Still one item: the second write went through update, which touches only the data.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["label"], "renamed by hand");
  EXPECT_EQ(items[0]["description"], "Movaro 沐岚 用它加密本机保存的订阅与规则");
  EXPECT_EQ(call("readKey", name), MethodResponse::success(bytes({42})));

  EXPECT_EQ(call("deleteKey", name), MethodResponse::success(true));
  // Deletion removes the item from the file, so the next read is back to a successful null.
  EXPECT_TRUE(machine.items("state-key-v1").empty());
  EXPECT_EQ(call("readKey", name), MethodResponse::success(nullptr));
}

// Every row must be refused by validation alone, which the state comparison at the end proves.
TEST_F(KeychainStoreTest, BadNamesAndValuesAreRefusedBeforeTheKeychain) {
  const MethodResponse badName = fails("bad_name", "密钥名不合法");
  const MethodResponse badValue = fails("bad_value", "密钥不能为空");
  const Value good = bytes({1});
  struct Row {
    std::string method;
    Value arguments;
    MethodResponse expected;
  };
  std::vector<Row> rows;
  for (const std::string method : {"readKey", "writeKey", "deleteKey"}) {
    // Refused names include a 65-character one, an empty one, a slash, a space, non-ASCII letters,
    // a trailing newline, a number and null.
    for (const Value& name : {Value(std::string(65, 'a')), Value(""), Value("a/b"), Value("a b"), Value("ключ"),
                              Value("state-key-v1\n"), Value(7), Value(nullptr)}) {
      rows.push_back({method, Value{{"name", name}, {"value", good}}, badName});
    }
    // A missing name, null arguments and a list instead of a map are all reported as a bad name.
    rows.push_back({method, Value{{"value", good}}, badName});
    rows.push_back({method, nullptr, badName});
    rows.push_back({method, Value::array({"state-key-v1"}), badName});
  }
  // The name is checked before the value.
  rows.push_back({"writeKey", Value{{"name", "a b"}}, badName});
  // An empty byte list, a number array, a base64 string, null and, below, a missing value are each
  // refused as a bad value.
  for (const Value& value : {Value(bytes({})), Value(Value::array({1, 2, 3})), Value("AQID"), Value(nullptr)}) {
    rows.push_back({"writeKey", Value{{"name", "state-key-v1"}, {"value", value}}, badValue});
  }
  rows.push_back({"writeKey", Value{{"name", "state-key-v1"}}, badValue});
  // An unknown method is not implemented whatever its name argument.
  rows.push_back({"listKeys", Value{{"name", "a b"}}, MethodResponse::notImplemented()});
  rows.push_back({"reload", nullptr, MethodResponse::notImplemented()});

  machine.seed("state-key-v1", base64("old"));
  // Snapshot after seeding; if validation let any row reach the keychain, the comparison after the
  // loop would differ.
  const auto before = machine.state();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.arguments.dump());
    EXPECT_EQ(call(row.method, row.arguments), row.expected);
  }
  EXPECT_EQ(machine.state(), before);
}

TEST_F(KeychainStoreTest, KeychainStatusesReachAppAsTheirErrors) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string method;
    MethodResponse expected;
  };
  const Value readIt{{"name", "state-key-v1"}};
  const Value writeIt{{"name", "state-key-v1"}, {"value", bytes({1, 2})}};
  const Value writeNew{{"name", "other-key"}, {"value", bytes({1, 2})}};
  // Each row pairs a setup that breaks the machine with the exact code and message the failure
  // must produce.
  const std::vector<Row> rows = {
      {"locked read", [&] { machine.setLocked(true); }, "readKey",
       fails("secure_store_busy", "钥匙串这会儿不让读（-25308：User interaction is not allowed.），解锁后会恢复")},
      {"locked write", [&] { machine.setLocked(true); }, "writeKey",
       fails("keychain_error", "钥匙串写入失败（-25308：User interaction is not allowed.）")},
      {"locked delete", [&] { machine.setLocked(true); }, "deleteKey",
       fails("keychain_error", "钥匙串删除失败（-25308：User interaction is not allowed.）")},
      {"refused read", [&] { machine.setStatus("read", -25293); }, "readKey",
       fails("unreadable", "钥匙串读取失败（-25293：The user name or passphrase you entered is not correct.）")},
      {"read with a status without text", [&] { machine.setStatus("read", -4242); }, "readKey",
       fails("unreadable", "钥匙串读取失败（-4242：未知错误）")},
      {"refused update", [&] { machine.setStatus("update", -25292); }, "writeKey",
       fails("keychain_error", "钥匙串写入失败（-25292：This keychain cannot be modified.）")},
      {"refused delete", [&] { machine.setStatus("delete", -34018); }, "deleteKey",
       fails("keychain_error", "钥匙串删除失败（-34018：A required entitlement isn't present.）")},
      {"empty item", [&] { machine.change([](Json& s) { s["items"][0]["data"] = ""; }); }, "readKey",
       fails("unreadable", "钥匙串条目是空的")},
      {"item without data", [&] { machine.change([](Json& s) { s["items"][0].erase("data"); }); }, "readKey",
       fails("unreadable", "钥匙串条目是空的")},
      {"item that is no data", [&] { machine.change([](Json& s) { s["items"][0]["data"] = "%%"; }); }, "readKey",
       fails("unreadable", "钥匙串条目是空的")},
      {"undecodable keychain", [&] { std::ofstream(machine.file()) << "{not json"; }, "readKey",
       fails("unreadable", "钥匙串读取失败（-25295：The specified keychain is not a valid keychain file.）")},
      {"keychain file replaced by a link",
       [&] {
         // Moving the file away and linking to it makes the read fail with the I/O error text
         // rather than follow the link.
         std::filesystem::rename(machine.file(), machine.root() / "elsewhere.json");
         std::filesystem::create_symlink(machine.root() / "elsewhere.json", machine.file());
       },
       "readKey", fails("unreadable", "钥匙串读取失败（-36：I/O error.）")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Wiping the whole machine root stops one row's lock, status override or corrupt file from
    // carrying into the next.
    std::filesystem::remove_all(machine.root());
    machine.seed("state-key-v1", base64("kept"));
    row.arrange();
    const Value arguments = row.method == "readKey" ? readIt : writeIt;
    // readKey and deleteKey get the name alone; only writeKey carries a value.
    EXPECT_EQ(call(row.method, row.method == "deleteKey" ? readIt : arguments), row.expected);
    // For refused writes and deletes the seeded "kept" bytes must survive; read rows are not
    // checked because some corrupt the item on purpose.
    if (row.method != "readKey") {
      // A refused change leaves the earlier item as it was.
      const auto items = machine.items("state-key-v1");
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]["data"], base64("kept"));
    }
  }

  // Adding a new item reports the add's own refusal.
  std::filesystem::remove_all(machine.root());
  // Only the add operation is set to fail; with the machine wiped, writing other-key has to add.
  machine.setStatus("add", -25293);
  EXPECT_EQ(call("writeKey", writeNew),
            fails("keychain_error", "钥匙串写入失败（-25293：The user name or passphrase you entered is not correct.）"));
  // The refused add leaves no partial item behind.
  EXPECT_TRUE(machine.items("other-key").empty());

  // Unlocked again, the same item reads.
  machine.change([](Json& s) { s.erase("status"); });
  machine.seed("state-key-v1", base64("kept"));
  machine.setLocked(true);
  // A locked keychain on read is reported as the transient busy code, not as unreadable.
  EXPECT_EQ(call("readKey", readIt).error().code(), "secure_store_busy");
  machine.setLocked(false);
  // Unlocking alone brings back the same data, so a busy answer never cost the item.
  EXPECT_EQ(call("readKey", readIt), MethodResponse::success(bytes({'k', 'e', 'p', 't'})));
}

TEST_F(KeychainStoreTest, TheKeychainFileIsPrivate) {
  // A machine directory that others may read is closed before key bytes go in.
  std::filesystem::create_directories(machine.root());
  ::chmod(machine.root().c_str(), 0755);
  // The write has to tighten the world-readable directory to 0700 and create the file as 0600
  // before key bytes are stored.
  EXPECT_EQ(call("writeKey", Value{{"name", "k"}, {"value", bytes({1})}}), MethodResponse::success(true));
  EXPECT_EQ(modeOf(machine.root()), 0700);
  EXPECT_EQ(modeOf(machine.file()), 0600);

  // A file seeded by hand with looser rights is closed when it is next read.
  ::chmod(machine.file().c_str(), 0644);
  // Reading re-tightens a file that was loosened to 0644 after it was written.
  EXPECT_EQ(call("readKey", Value{{"name", "k"}}), MethodResponse::success(bytes({1})));
  EXPECT_EQ(modeOf(machine.file()), 0600);

  // A directory shared on purpose (sticky, as /tmp) is not ours to close: no key goes there.
  ::chmod(machine.root().c_str(), 01777);
  // A sticky shared directory is neither used nor changed: both read and write fail with the I/O
  // error text.
  EXPECT_EQ(call("readKey", Value{{"name", "k"}}), fails("unreadable", "钥匙串读取失败（-36：I/O error.）"));
  EXPECT_EQ(call("writeKey", Value{{"name", "k"}, {"value", bytes({2})}}),
            fails("keychain_error", "钥匙串写入失败（-36：I/O error.）"));
  EXPECT_EQ(modeOf(machine.root()), 01777);
  ::chmod(machine.root().c_str(), 0700);
  // Back at 0700, the byte written earlier still reads, so the refusals removed nothing.
  EXPECT_EQ(call("readKey", Value{{"name", "k"}}), MethodResponse::success(bytes({1})));
}

TEST_F(KeychainStoreTest, WithoutASimulatedMachineNoKeychainIsAvailable) {
  // An empty root path stands for no machine at all; the read then fails with the
  // no-keychain-available message.
  KeychainStore bare(std::make_unique<MacsimKeychain>(std::filesystem::path()));
  // A separate pair keeps this store off the fixture's channel, where the fixture's store is
  // already installed.
  channels::MessengerPair other;
  bare.install(other.native());
  EXPECT_EQ(testing::call(other.app(), "readKey", Value{{"name", "k"}}),
            fails("unreadable",
                  "钥匙串读取失败（-25291：No keychain is available. You may need to restart your computer.）"));
}

// Records the thread of every access on the way to the stand-in.
class ThreadRecordingKeychain final : public Keychain {
 public:
  // Wraps a MacsimKeychain on the same root; each data operation records the calling thread, then
  // forwards, while message() forwards without recording.
  explicit ThreadRecordingKeychain(std::filesystem::path root) : inner_(std::move(root)) {}
  KeychainCopy copyData(const QString& s, const QString& a) override {
    note();
    return inner_.copyData(s, a);
  }
  int updateData(const QString& s, const QString& a, const QByteArray& d) override {
    note();
    return inner_.updateData(s, a, d);
  }
  int add(const NewKeychainItem& item) override {
    note();
    return inner_.add(item);
  }
  int remove(const QString& s, const QString& a) override {
    note();
    return inner_.remove(s, a);
  }
  std::optional<QString> message(int status) const override { return inner_.message(status); }

  // Returns a copy under the lock, because the store's worker thread can still be inserting.
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void note() {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }
  MacsimKeychain inner_;
  // Mutable so the const threads() can take the lock.
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

TEST_F(KeychainStoreTest, CallsRunInOrderOnOneThreadAwayFromTheMainOne) {
  auto recording = std::make_unique<ThreadRecordingKeychain>(machine.root());
  ThreadRecordingKeychain* seen = recording.get();
  // Replacing the pointer destroys the fixture's store first; the new one is installed on the same
  // native side so the calls reach the recording keychain.
  store = std::make_unique<KeychainStore>(std::move(recording));
  store->install(pair.native());

  // Sent back to back before any answer: each read sees the write before it.
  const Value name{{"name", "state-key-v1"}};
  std::vector<std::shared_ptr<std::optional<MethodResponse>>> answers;
  // All twelve calls are queued before any answer is pumped, so only the store's own ordering can
  // make each read see the write before it.
  for (std::uint8_t round = 1; round <= 5; ++round) {
    answers.push_back(testing::send(pair.app(), "writeKey", Value{{"name", "state-key-v1"}, {"value", bytes({round})}}));
    answers.push_back(testing::send(pair.app(), "readKey", name));
  }
  answers.push_back(testing::send(pair.app(), "deleteKey", name));
  answers.push_back(testing::send(pair.app(), "readKey", name));
  testing::pumpUntil([&] {
    return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a->has_value(); });
  });
  for (std::uint8_t round = 1; round <= 5; ++round) {
    // Rounds map to pairs of slots: for round 3 the write is answers[4] and its read, answers[5],
    // must return the single byte 3.
    EXPECT_EQ(**answers[2 * (round - 1)], MethodResponse::success(true));
    EXPECT_EQ(**answers[2 * (round - 1) + 1], MethodResponse::success(bytes({round})));
  }
  // Slot 10 is the delete and slot 11 the read after it, which must find no key.
  EXPECT_EQ(**answers[10], MethodResponse::success(true));
  EXPECT_EQ(**answers[11], MethodResponse::success(nullptr));

  const auto threads = seen->threads();
  // Every call ran on one thread, and that thread is not the one running the test's event loop.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(KeychainStoreTest, AStoreThatIsGoneAnswersAsAMissingChannel) {
  machine.seed("state-key-v1", base64("kept"));
  // Destroying the store has to take its handler off the channel, so later calls get
  // notImplemented.
  store.reset();
  // Not null: App would take that for a lost key and replace it.
  EXPECT_EQ(call("readKey", Value{{"name", "state-key-v1"}}), MethodResponse::notImplemented());
  EXPECT_EQ(call("writeKey", Value{{"name", "state-key-v1"}, {"value", bytes({1})}}),
            MethodResponse::notImplemented());
  // at(0) throws if the item vanished; its data must still be the seeded bytes.
  EXPECT_EQ(machine.items("state-key-v1").at(0)["data"], base64("kept"));
}

}  // namespace
}  // namespace movaro::runner
