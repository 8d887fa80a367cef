/*
 * Tests the preferences storage. SharedPreferencesKeyValueStore keeps typed values in a settings
 * file that it shares with other writers through typedSettingsFormat. It keeps a damaged file
 * aside under a timestamped name before any write replaces it, and records a failure for each key
 * whose write is refused. The write probe sorts system errors into failure kinds.
 * DefaultPreferencesStore maps each AppPreferences field to one key and writes only the changes,
 * then checks each key by reading it back. Asynchronous calls are driven to completion with
 * runUntilDone, and warnings are captured by RecordingLog.
 */
#include <cerrno>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <gtest/gtest.h>

#include "core/storage/default_preferences_store.h"
#include "core/storage/key_value_store.h"
#include "core/storage/shared_preferences_key_value_store.h"
#include "core/storage/typed_settings_format.h"
#include "core/storage/write_probe.h"
#include "storage/recording_log.h"
#include "support/immutable_path.h"
#include "support/memory_key_value_store.h"
#include "support/run_until_done.h"
#include "test_run.h"

namespace movaro {
namespace {

using test_support::runUntilDone;
using testing_fakes::RecordingLog;

// Each test gets its own temporary folder and log, so files and warnings never leak between tests.
class SettingsFileTest : public testing::Test {
 protected:
  QString path() const { return dir.filePath(QStringLiteral("prefs.json")); }
  // Each call opens a new store on the same file, so values read from it come from disk; the
  // instant passed to open is what later tests use to name a kept-aside copy.
  std::unique_ptr<SharedPreferencesKeyValueStore> open() { return runUntilDone(SharedPreferencesKeyValueStore::open(log, path(), Instant())); }

  QTemporaryDir dir;
  RecordingLog log;
};

// The QSettings object is scoped so that it is destroyed before the file is read again.
TEST_F(SettingsFileTest, TypesSurviveTheFile) {
  {
    QSettings settings(path(), typedSettingsFormat());
    settings.setValue(QStringLiteral("b"), true);
    settings.setValue(QStringLiteral("max"), std::numeric_limits<qlonglong>::max());
    settings.setValue(QStringLiteral("min"), std::numeric_limits<qlonglong>::min());
    settings.setValue(QStringLiteral("t"), QStringLiteral("true"));
    // Strings that look like a boolean or a number must come back as strings, not be converted by
    // the format.
    settings.setValue(QStringLiteral("n"), QStringLiteral("12"));
    settings.setValue(QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("ä")});
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
  }
  QSettings reread(path(), typedSettingsFormat());
  // The format keeps the exact type: a boolean, both 64-bit extremes as LongLong, and a list with
  // non-ASCII text.
  EXPECT_EQ(reread.value(QStringLiteral("b")).typeId(), QMetaType::Bool);
  EXPECT_EQ(reread.value(QStringLiteral("max")).toLongLong(), std::numeric_limits<qlonglong>::max());
  EXPECT_EQ(reread.value(QStringLiteral("min")).toLongLong(), std::numeric_limits<qlonglong>::min());
  EXPECT_EQ(reread.value(QStringLiteral("max")).typeId(), QMetaType::LongLong);
  EXPECT_EQ(reread.value(QStringLiteral("t")).typeId(), QMetaType::QString);
  EXPECT_EQ(reread.value(QStringLiteral("n")).typeId(), QMetaType::QString);
  EXPECT_EQ(reread.value(QStringLiteral("list")).toStringList(), (QStringList{QStringLiteral("a"), QStringLiteral("ä")}));
}

TEST_F(SettingsFileTest, ReadsOnlyExactTypes) {
  auto store = open();
  runUntilDone(store->setString(QStringLiteral("movaro.autoConnect"), QStringLiteral("true")));
  runUntilDone(store->setString(QStringLiteral("text"), QStringLiteral("12")));
  runUntilDone(store->setInt(QStringLiteral("big"), std::numeric_limits<qint64>::max()));
  runUntilDone(store->setBool(QStringLiteral("flag"), false));

  store = open();  // read back from the file, not from the writer's cache
  // Getters are strict about type: text "true" is no bool, text "12" is no int, an int is no
  // string, and a bool is no int.
  EXPECT_EQ(store->getBool(QStringLiteral("movaro.autoConnect")), std::nullopt);
  EXPECT_EQ(store->getString(QStringLiteral("movaro.autoConnect")), QStringLiteral("true"));
  EXPECT_EQ(store->getInt(QStringLiteral("text")), std::nullopt);
  EXPECT_EQ(store->getInt(QStringLiteral("big")), std::numeric_limits<qint64>::max());
  EXPECT_EQ(store->getString(QStringLiteral("big")), std::nullopt);
  EXPECT_EQ(store->getBool(QStringLiteral("flag")), false);
  EXPECT_EQ(store->getInt(QStringLiteral("flag")), std::nullopt);
  EXPECT_EQ(store->getBool(QStringLiteral("missing")), std::nullopt);

  runUntilDone(store->remove(QStringLiteral("flag")));
  EXPECT_EQ(open()->getBool(QStringLiteral("flag")), std::nullopt);
  // Ordinary reads and writes, including reads that find the wrong type, log nothing.
  EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(SettingsFileTest, DamagedFileReadsAsDefaultsAndTakesNewWrites) {
  {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The text is cut off in the middle, so the file cannot be parsed at all.
    f.write("{\"movaro.autoConnect\": tru");
  }
  auto store = open();
  // The cut-off file reads as if it were empty, giving defaults rather than an error.
  EXPECT_EQ(store->getBool(QStringLiteral("movaro.autoConnect")), std::nullopt);
  runUntilDone(store->setBool(QStringLiteral("movaro.autoConnect"), true));
  // The write after a damaged open lands in a file that a fresh store can read.
  EXPECT_EQ(open()->getBool(QStringLiteral("movaro.autoConnect")), true);
}

TEST_F(SettingsFileTest, KeepsKeysWrittenByAnotherWriter) {
  auto store = open();
  runUntilDone(store->setBool(QStringLiteral("movaro.autoConnect"), true));
  {
    // The native shell keeps its own keys in the same file.
    QSettings other(path(), typedSettingsFormat());
    other.setValue(QStringLiteral("movaro.macos.keepRunningOnClose"), false);
  }
  // This write comes after the other writer's change, so it must merge into the current file
  // rather than write back the store's older picture of it.
  runUntilDone(store->setInt(QStringLiteral("movaro.clock.offsetMs"), -42));
  auto reread = open();
  EXPECT_EQ(reread->getBool(QStringLiteral("movaro.macos.keepRunningOnClose")), false);
  EXPECT_EQ(reread->getBool(QStringLiteral("movaro.autoConnect")), true);
  EXPECT_EQ(reread->getInt(QStringLiteral("movaro.clock.offsetMs")), -42);
}

// A damaged file is kept aside before the first write could replace it with the defaults, and
// the warning is logged, also when another reader in the process (the native shell's) opened it
// first.
TEST_F(SettingsFileTest, ADamagedFileIsKeptAsideAndLogged) {
  // The damage mixes a cut-off string, a NUL byte and a byte that is not valid UTF-8, and the kept
  // copy must still match it byte for byte.
  QByteArray damaged("{\"movaro.language\": \"de\", \"movaro.ruleSource\": \"cus");
  damaged.append('\0');
  damaged.append("\xff garbage");
  // The file is read either by the store first or by a plain QSettings reader first; in both
  // orders the damage must still be found and reported.
  for (const bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "read by another reader first" : "read first by the store");
    QTemporaryDir here;
    const QString file = here.filePath(QStringLiteral("prefs.json"));
    {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(damaged);
    }
    if (readFirst) {
      QSettings shell(file, typedSettingsFormat());
      // The other reader finds no value in the damaged file and leaves it as it is.
      EXPECT_FALSE(shell.value(QStringLiteral("movaro.macos.keepRunningOnClose")).isValid());
    }
    RecordingLog lines;
    auto store = runUntilDone(SharedPreferencesKeyValueStore::open(lines, file, Instant::fromMillisSinceEpoch(1735689600000)));
    // The suffix is the open instant as a UTC timestamp: 1735689600000 ms gives 20250101T000000Z.
    const QString kept = file + QStringLiteral(".unreadable-20250101T000000Z");
    EXPECT_EQ(lines.messages(LogLevel::warn),
              QStringList{QStringLiteral("偏好文件读不出，已改名留存为 ") + kept + QStringLiteral("，按默认值开始")});
    EXPECT_EQ(store->getString(QStringLiteral("movaro.language")), std::nullopt);
    // unreadableAtOpen gives the kept-aside path and true, which means the move succeeded.
    EXPECT_EQ(store->unreadableAtOpen(), (UnreadableStoreFile{kept, true}));
    // New writes go to a fresh file at the original path, while the damaged copy stays untouched.
    runUntilDone(store->setBool(QStringLiteral("movaro.autoConnect"), true));
    EXPECT_EQ(store->getBool(QStringLiteral("movaro.autoConnect")), true);
    QFile aside(kept);
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), damaged);
  }
}

// A damaged file that could not be moved aside at open is not replaced by a later write: each
// write first moves it aside, and while that fails the write is refused and the file stays.
TEST_F(SettingsFileTest, ADamagedFileLeftInPlaceIsKeptAsideBeforeAWriteReplacesIt) {
  const QByteArray damaged("{\"movaro.language\": \"de\", \"movaro.theme\": \"da");
  {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(damaged);
  }
  const auto bytesOf = [](const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QString autoConnect = QStringLiteral("movaro.autoConnect");
  const Instant at = Instant::fromMillisSinceEpoch(1735689600000);
  std::unique_ptr<SharedPreferencesKeyValueStore> store;
  // The update centre's own store on the same file.
  std::unique_ptr<SharedPreferencesKeyValueStore> other;
  {
    // While this scope lasts the folder refuses changes, so no file can be moved or replaced in
    // it; the flag is cleared when the scope ends.
    test_support::ImmutablePath locked(dir.path());
    // The test is skipped where the immutable flag cannot be set.
    MOVARO_SKIP_WITHOUT(locked.active(), "the immutable flag (chattr +i as root)");
    store = runUntilDone(SharedPreferencesKeyValueStore::open(log, path(), at));
    // A second store is opened on the same damaged file while it is still locked in place.
    other = runUntilDone(SharedPreferencesKeyValueStore::open(log, path(), at));
    // When the move fails, the report points at the original path with false, so the caller can
    // tell that the file was not moved.
    EXPECT_EQ(store->unreadableAtOpen(), (UnreadableStoreFile{path(), false}));
    runUntilDone(store->setBool(autoConnect, true));
    // The refused write is recorded for its key as denied, with no detail text.
    EXPECT_EQ(store->writeFailure(autoConnect), (StorageFailure{StorageFailureKind::denied, {}}));
    // The damaged bytes are still in place; the refused write did not overwrite them.
    EXPECT_EQ(bytesOf(path()), damaged);
  }
  // Writable again: the first write keeps the damaged file aside, then writes.
  runUntilDone(store->setBool(autoConnect, true));
  const QString kept = path() + QStringLiteral(".unreadable-20250101T000000Z");
  EXPECT_EQ(bytesOf(kept), damaged);
  EXPECT_EQ(store->writeFailure(autoConnect), std::nullopt);
  EXPECT_EQ(store->getBool(autoConnect), true);
  // The later successful move updates what unreadableAtOpen reports, now with the kept path and
  // true.
  EXPECT_EQ(store->unreadableAtOpen(), (UnreadableStoreFile{kept, true}));
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("读不出的偏好文件已改名留存为 ") + kept));
  // The other store finds a readable file now and leaves it where it is.
  runUntilDone(other->setInt(QStringLiteral("movaro.update.lastCheckAtMs"), 5));
  auto reread = open();
  EXPECT_EQ(reread->getBool(autoConnect), true);
  EXPECT_EQ(reread->getInt(QStringLiteral("movaro.update.lastCheckAtMs")), 5);
  // Exactly one kept-aside copy exists, so neither store moved a good file.
  EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("prefs.json.unreadable-*")}, QDir::Files),
            QStringList{QStringLiteral("prefs.json.unreadable-20250101T000000Z")});
}

// A file damaged while the store runs is kept aside by the next write too, not replaced by it; while
// its folder refuses the move, the write is refused.
TEST_F(SettingsFileTest, AFileDamagedWhileTheStoreRunsIsKeptAsideBeforeTheNextWrite) {
  const QByteArray damaged("{\"movaro.autoConnect\": tr");
  // The file is fine at open and is only damaged later, from outside the store.
  auto store = runUntilDone(SharedPreferencesKeyValueStore::open(log, path(), Instant::fromMillisSinceEpoch(1735689600000)));
  runUntilDone(store->setString(QStringLiteral("movaro.theme"), QStringLiteral("dark")));
  {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(damaged);
  }
  // The store reads the file on each get and does not serve from a cache, so the damaged file
  // already hides the value that was written.
  EXPECT_EQ(store->getString(QStringLiteral("movaro.theme")), std::nullopt);
  {
    test_support::ImmutablePath locked(dir.path());
    MOVARO_SKIP_WITHOUT(locked.active(), "the immutable flag (chattr +i as root)");
    runUntilDone(store->setBool(QStringLiteral("movaro.launchAtLogin"), true));
    // The write is refused because the damaged file could not yet be moved aside, and the failure
    // is recorded under this key.
    EXPECT_EQ(store->writeFailure(QStringLiteral("movaro.launchAtLogin")), (StorageFailure{StorageFailureKind::denied, {}}));
    // The warning names the key that was not written.
    EXPECT_EQ(log.messages(LogLevel::warn),
              QStringList{QStringLiteral("读不出的偏好文件还没能改名留存，偏好未写入：movaro.launchAtLogin")});
  }
  QFile current(path());
  ASSERT_TRUE(current.open(QIODevice::ReadOnly));
  // While the move was refused the damaged file stayed as it was, neither moved nor overwritten.
  EXPECT_EQ(current.readAll(), damaged);
  current.close();
  runUntilDone(store->setBool(QStringLiteral("movaro.launchAtLogin"), true));
  const QString kept = path() + QStringLiteral(".unreadable-20250101T000000Z");
  QFile aside(kept);
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), damaged);
  EXPECT_EQ(store->writeFailure(QStringLiteral("movaro.launchAtLogin")), std::nullopt);
  // The move at write time logs its own warning, with the kept path.
  EXPECT_EQ(log.messages(LogLevel::warn).last(), QStringLiteral("读不出的偏好文件已改名留存为 ") + kept);
  // The file read at open was fine: that stays what the start told.
  EXPECT_EQ(store->unreadableAtOpen(), std::nullopt);
  auto reread = open();
  EXPECT_EQ(reread->getBool(QStringLiteral("movaro.launchAtLogin")), true);
  // The theme written before the damage is gone, because only the damaged file held it and a fresh
  // file was started.
  EXPECT_EQ(reread->getString(QStringLiteral("movaro.theme")), std::nullopt);
  EXPECT_EQ(reread->unreadableAtOpen(), std::nullopt);
}

TEST(SharedPreferencesKeyValueStore, FailedWriteIsLoggedAndKeepsTheOldValue) {
  QTemporaryDir dir;
  RecordingLog log;
  // A regular file where the store's directory should be: no write can succeed (we may run as
  // root, so file modes would not stop it).
  const QString blocker = dir.filePath(QStringLiteral("blocked"));
  {
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // The parent path is a regular file, so the folder that should hold the file cannot exist.
  auto store = runUntilDone(SharedPreferencesKeyValueStore::open(log, blocker + QStringLiteral("/prefs.json"), Instant()));
  // A failed write does not throw; the failure is reported through the log and the per-key record
  // instead.
  EXPECT_NO_THROW(runUntilDone(store->setBool(QStringLiteral("movaro.autoConnect"), true)));
  EXPECT_EQ(store->getBool(QStringLiteral("movaro.autoConnect")), std::nullopt);
  ASSERT_EQ(log.messages(LogLevel::warn), QStringList{QStringLiteral("偏好写入未成功：movaro.autoConnect")});
  // The warning is logged under the "storage" tag.
  EXPECT_EQ(log.lines.first().tag, QStringLiteral("storage"));

  // Once the place is writable again, writes succeed: the failure is not sticky.
  ASSERT_TRUE(QFile::remove(blocker));
  ASSERT_TRUE(QDir().mkpath(blocker));
  runUntilDone(store->setBool(QStringLiteral("movaro.autoConnect"), true));
  EXPECT_EQ(store->getBool(QStringLiteral("movaro.autoConnect")), true);
  // The successful write adds no warning, so only the first failure was logged.
  EXPECT_EQ(log.messages(LogLevel::warn).size(), 1);
}

// A file or folder that refuses changes (chattr +i): the write is refused, the old value stays,
// the reason is kept for the key until a write of it takes.
TEST(SharedPreferencesKeyValueStore, AnImmutableFileOrFolderIsToldAsNoWritePermission) {
  // The same rules are checked once with the file locked and once with its folder locked.
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    QTemporaryDir dir;
    RecordingLog log;
    const QString file = dir.filePath(QStringLiteral("prefs.json"));
    auto store = runUntilDone(SharedPreferencesKeyValueStore::open(log, file, Instant()));
    runUntilDone(store->setString(QStringLiteral("movaro.theme"), QStringLiteral("light")));
    ASSERT_EQ(store->writeFailure(QStringLiteral("movaro.theme")), std::nullopt);
    {
      test_support::ImmutablePath locked(folder ? dir.path() : file);
      MOVARO_SKIP_WITHOUT(locked.active(), "the immutable flag (chattr +i as root)");
      runUntilDone(store->setString(QStringLiteral("movaro.theme"), QStringLiteral("dark")));
      // The refused write leaves the value from before it in place.
      EXPECT_EQ(store->getString(QStringLiteral("movaro.theme")), QStringLiteral("light"));
      EXPECT_EQ(store->writeFailure(QStringLiteral("movaro.theme")), (StorageFailure{StorageFailureKind::denied, {}}));
      EXPECT_EQ(log.messages(LogLevel::warn), QStringList{QStringLiteral("偏好写入未成功：movaro.theme")});
    }
    // Once unlocked, a new write of the same key succeeds and clears its recorded failure.
    runUntilDone(store->setString(QStringLiteral("movaro.theme"), QStringLiteral("dark")));
    EXPECT_EQ(store->writeFailure(QStringLiteral("movaro.theme")), std::nullopt);
    auto reread = runUntilDone(SharedPreferencesKeyValueStore::open(log, file, Instant()));
    EXPECT_EQ(reread->getString(QStringLiteral("movaro.theme")), QStringLiteral("dark"));
    EXPECT_EQ(reread->unreadableAtOpen(), std::nullopt);
    // No probe file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("prefs.json")});
  }
}

TEST(WriteProbe, SystemErrorsAreToldByKind) {
  const struct {
    int error;
    StorageFailure failure;
  } cases[] = {
      {ENOSPC, {StorageFailureKind::diskFull, {}}},   {EDQUOT, {StorageFailureKind::diskFull, {}}},
      {EROFS, {StorageFailureKind::readOnly, {}}},    {EACCES, {StorageFailureKind::denied, {}}},
      {EPERM, {StorageFailureKind::denied, {}}},      {EIO, {StorageFailureKind::other, QStringLiteral("d")}},
  };
  for (const auto& c : cases) EXPECT_EQ(storageFailureOfSystemError(c.error, QStringLiteral("d")), c.failure) << c.error;
  // A folder that is a file: no probe can tell more than the writer's own words.
  QTemporaryDir dir;
  const QString blocker = dir.filePath(QStringLiteral("blocked"));
  QFile f(blocker);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // A parent that is a file gives no system error the probe can classify, so the result is other
  // with the caller's detail.
  EXPECT_EQ(probeWriteFailure(blocker + QStringLiteral("/prefs.json"), QStringLiteral("d")),
            (StorageFailure{StorageFailureKind::other, QStringLiteral("d")}));
}

using test_support::MemoryKeyValueStore;

// A write is told as saved only when the store reads back every field; otherwise with the
// store's reason for the first field it did not take.
TEST(DefaultPreferencesStore, AnswersWhyTheStoreDidNotTakeAWrite) {
  const StorageFailure full{StorageFailureKind::diskFull, {}};
  MemoryKeyValueStore kv;
  DefaultPreferencesStore store(kv);
  AppPreferences p;
  p.appearance = Appearance::dark;
  p.autoConnect = true;
  // With refuse set, the memory store rejects each write with this failure, and write returns it
  // unchanged.
  kv.refuse = full;
  EXPECT_EQ(runUntilDone(store.write(p)), full);
  // Nothing was kept, so read still gives the defaults.
  EXPECT_EQ(store.read(), AppPreferences{});
  kv.refuse.reset();
  EXPECT_EQ(runUntilDone(store.write(p)), std::nullopt);
  EXPECT_EQ(store.read(), p);
  // The store already holds every value, so this write has nothing to send and still reports
  // success.
  EXPECT_EQ(runUntilDone(store.write(p)), std::nullopt);  // nothing to write

  // A store that loses a value without a reason of its own.
  kv.values.clear();
  kv.failures.clear();
  // This store accepts every write but keeps nothing, so only reading each key back can reveal the
  // loss.
  struct Forgetful final : public KeyValueStore {
    std::optional<bool> getBool(const QString&) const override { return std::nullopt; }
    std::optional<qint64> getInt(const QString&) const override { return std::nullopt; }
    std::optional<QString> getString(const QString&) const override { return std::nullopt; }
    QCoro::Task<> setBool(QString, bool) override { co_return; }
    QCoro::Task<> setInt(QString, qint64) override { co_return; }
    QCoro::Task<> setString(QString, QString) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
  } forgetful;
  const std::optional<StorageFailure> lost = runUntilDone(DefaultPreferencesStore(forgetful).write(p));
  ASSERT_TRUE(lost.has_value());
  // Without a reason from the store, the loss is reported with kind other.
  EXPECT_EQ(lost->kind, StorageFailureKind::other);
}

// Forwards to a store in memory, but never keeps a write of `dropped`, and says nothing of why.
class DroppingStore final : public KeyValueStore {
 public:
  explicit DroppingStore(QString dropped) : dropped_(std::move(dropped)) {}
  std::optional<bool> getBool(const QString& key) const override { return kv_.getBool(key); }
  std::optional<qint64> getInt(const QString& key) const override { return kv_.getInt(key); }
  std::optional<QString> getString(const QString& key) const override { return kv_.getString(key); }
  // A dropped key gets a task that is already complete, so the write looks successful to the
  // caller while the value is discarded.
  QCoro::Task<> setBool(QString key, bool value) override { return key == dropped_ ? none() : kv_.setBool(key, value); }
  QCoro::Task<> setInt(QString key, qint64 value) override { return key == dropped_ ? none() : kv_.setInt(key, value); }
  QCoro::Task<> setString(QString key, QString value) override {
    return key == dropped_ ? none() : kv_.setString(key, value);
  }
  QCoro::Task<> remove(QString key) override { return key == dropped_ ? none() : kv_.remove(key); }

 private:
  // The coroutine returns at once, so the awaiting caller sees success with nothing stored.
  static QCoro::Task<> none() { co_return; }
  QString dropped_;
  MemoryKeyValueStore kv_;
};

// Each setting has its key, is read back from it, and is told as not saved when the store does
// not keep that one key, whatever else it kept.
TEST(DefaultPreferencesStore, EveryFieldIsWrittenReadBackAndCheckedUnderItsKey) {
  const struct {
    const char* key;
    std::function<void(AppPreferences&)> change;
  } fields[] = {
      {"movaro.theme", [](AppPreferences& p) { p.appearance = Appearance::light; }},
      {"movaro.mode", [](AppPreferences& p) { p.routingMode = RoutingMode::global; }},
      {"movaro.ruleSource", [](AppPreferences& p) { p.ruleSource = UserRuleSource::custom; }},
      {"movaro.automaticSelection", [](AppPreferences& p) { p.automaticSelection = false; }},
      {"movaro.autoConnect", [](AppPreferences& p) { p.autoConnect = true; }},
      {"movaro.launchAtLogin", [](AppPreferences& p) { p.launchAtLogin = true; }},
      {"movaro.keepRunningOnClose", [](AppPreferences& p) { p.keepRunningOnClose = false; }},
      {"movaro.connectionMethod", [](AppPreferences& p) { p.tunnelMethod = TunnelMethod::tun; }},
      {"movaro.autoSelectFastestOnLaunch", [](AppPreferences& p) { p.autoSelectFastestOnLaunch = false; }},
      {"movaro.network.allowLocalNetwork", [](AppPreferences& p) { p.allowLocalNetwork = false; }},
      {"movaro.language", [](AppPreferences& p) { p.language = AppLanguage::german; }},
      {"movaro.notifications.enabled", [](AppPreferences& p) { p.notificationsEnabled = true; }},
  };
  AppPreferences all;
  // all changes every field from its default, so writing it touches every key.
  for (const auto& field : fields) field.change(all);
  for (const auto& field : fields) {
    const QString key = QString::fromLatin1(field.key);
    SCOPED_TRACE(field.key);
    AppPreferences one;
    // one changes only this field, so exactly one key differs from the defaults.
    field.change(one);
    MemoryKeyValueStore kv;
    DefaultPreferencesStore store(kv);
    EXPECT_EQ(runUntilDone(store.write(one)), std::nullopt);
    ASSERT_EQ(kv.writes.size(), 1);
    // Writes are recorded as key=value text, so the one write must begin with this field's key.
    EXPECT_TRUE(kv.writes[0].startsWith(key + u'=')) << kv.writes[0].toStdString();
    EXPECT_EQ(store.read(), one);
    // Writing the defaults again restores each field, by writing its value back or by removing the
    // key.
    EXPECT_EQ(runUntilDone(store.write(AppPreferences{})), std::nullopt);
    EXPECT_EQ(store.read(), AppPreferences{});

    DroppingStore dropping(key);
    // The dropped key is named in the failure, even though all the other keys were kept.
    EXPECT_EQ(runUntilDone(DefaultPreferencesStore(dropping).write(all)),
              (StorageFailure{StorageFailureKind::other, QStringLiteral("not stored: ") + key}));
  }
  MemoryKeyValueStore kv;
  DefaultPreferencesStore store(kv);
  EXPECT_EQ(runUntilDone(store.write(all)), std::nullopt);
  EXPECT_EQ(store.read(), all);
  // Each field has its own key, so the count of stored values equals the count of fields.
  EXPECT_EQ(kv.values.size(), static_cast<qsizetype>(std::size(fields)));
}

// One stored value, the key it goes under, and a check on the preferences read back from it.
struct ReadCase {
  const char* name;
  const char* key;
  QVariant stored;
  std::function<bool(const AppPreferences&)> check;
};

TEST(DefaultPreferencesStore, ReadsEachKeyWithItsFallback) {
  const ReadCase cases[] = {
      {"mode global", "movaro.mode", QStringLiteral("global"), [](auto& p) { return p.routingMode == RoutingMode::global; }},
      {"mode smart", "movaro.mode", QStringLiteral("smart"), [](auto& p) { return p.routingMode == RoutingMode::rule; }},
      {"mode rule", "movaro.mode", QStringLiteral("rule"), [](auto& p) { return p.routingMode == RoutingMode::rule; }},
      {"theme dark", "movaro.theme", QStringLiteral("dark"), [](auto& p) { return p.appearance == Appearance::dark; }},
      {"theme Dark", "movaro.theme", QStringLiteral("Dark"), [](auto& p) { return p.appearance == Appearance::system; }},
      {"theme bool", "movaro.theme", true, [](auto& p) { return p.appearance == Appearance::system; }},
      {"rule source", "movaro.ruleSource", QStringLiteral("custom"), [](auto& p) { return p.ruleSource == UserRuleSource::custom; }},
      {"method tun", "movaro.connectionMethod", QStringLiteral("tun"), [](auto& p) { return p.tunnelMethod == TunnelMethod::tun; }},
      {"method unknown", "movaro.connectionMethod", QStringLiteral("x"), [](auto& p) { return p.tunnelMethod == TunnelMethod::quick; }},
      {"bool as text", "movaro.autoConnect", QStringLiteral("true"), [](auto& p) { return !p.autoConnect; }},
      {"bool", "movaro.keepRunningOnClose", false, [](auto& p) { return !p.keepRunningOnClose; }},
      {"bool as int", "movaro.network.allowLocalNetwork", qlonglong(0), [](auto& p) { return p.allowLocalNetwork; }},
      {"fastest", "movaro.autoSelectFastestOnLaunch", false, [](auto& p) { return !p.autoSelectFastestOnLaunch; }},
      {"language", "movaro.language", QStringLiteral("ja"), [](auto& p) { return p.language == AppLanguage::japanese; }},
      {"language case", "movaro.language", QStringLiteral("zh-hans"), [](auto& p) { return p.language == AppLanguage::system; }},
      {"notifications", "movaro.notifications.enabled", true, [](auto& p) { return p.notificationsEnabled; }},
  };
  for (const ReadCase& c : cases) {
    MemoryKeyValueStore kv;
    kv.values[QString::fromUtf8(c.key)] = c.stored;
    EXPECT_TRUE(c.check(DefaultPreferencesStore(kv).read())) << c.name;
  }
  MemoryKeyValueStore empty;
  // An empty store reads exactly as the default preferences.
  EXPECT_EQ(DefaultPreferencesStore(empty).read(), AppPreferences{});
}

TEST(DefaultPreferencesStore, WritesOnlyWhatChangedInStoredForm) {
  MemoryKeyValueStore kv;
  DefaultPreferencesStore store(kv);
  // A default write against an empty store issues no writes at all.
  runUntilDone(store.write(AppPreferences{}));
  EXPECT_TRUE(kv.writes.isEmpty());

  AppPreferences p;
  p.routingMode = RoutingMode::global;
  p.language = AppLanguage::brazilianPortuguese;
  p.autoConnect = true;
  p.tunnelMethod = TunnelMethod::tun;
  runUntilDone(store.write(p));
  // Only the changed keys are written, in a fixed order and in their stored form; Brazilian
  // Portuguese is stored as pt-BR.
  EXPECT_EQ(kv.writes, (QStringList{QStringLiteral("movaro.mode=global"), QStringLiteral("movaro.autoConnect=true"),
                                    QStringLiteral("movaro.connectionMethod=tun"), QStringLiteral("movaro.language=pt-BR")}));
  EXPECT_EQ(store.read(), p);

  kv.writes.clear();
  p.routingMode = RoutingMode::rule;
  p.language = AppLanguage::system;
  runUntilDone(store.write(p));
  // The rule mode is written as "smart", and going back to the system language removes the key
  // instead of storing a value.
  EXPECT_EQ(kv.writes, (QStringList{QStringLiteral("movaro.mode=smart"), QStringLiteral("remove movaro.language")}));
  EXPECT_EQ(store.read().language, AppLanguage::system);
}

TEST(DefaultPreferencesStore, ComparesWithTheStoreNotACachedCopy) {
  MemoryKeyValueStore kv;
  DefaultPreferencesStore store(kv);
  AppPreferences p;
  p.autoConnect = true;
  runUntilDone(store.write(p));
  // The value is removed directly from the memory store, so a store that compared against its own
  // cache would skip the next write.
  kv.values.remove(QStringLiteral("movaro.autoConnect"));  // changed behind the store's back
  kv.writes.clear();
  runUntilDone(store.write(p));
  // The write is issued again because the store read its current state before comparing.
  EXPECT_EQ(kv.writes, QStringList{QStringLiteral("movaro.autoConnect=true")});
}

}  // namespace
}  // namespace movaro
