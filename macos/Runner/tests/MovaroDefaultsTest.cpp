/*
 * Tests MovaroDefaults, which keeps the tray labels and the keep-running-on-close flag in a JSON
 * preferences file, and how that file is shared with App's SharedPreferencesKeyValueStore. A
 * stored value of the wrong type reads as absent, and a damaged file reads as defaults. Before
 * either writer replaces a damaged file, it renames it aside as prefs.json.unreadable-*. A write
 * that failed while the folder refused changes is never applied later, and the store reports where
 * the damaged file went.
 */
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "InstallPrompt.h"
#include "MovaroDefaults.h"
#include "core/storage/default_preferences_store.h"
#include "core/storage/shared_preferences_key_value_store.h"
#include "core/storage/typed_settings_format.h"
#include "storage/recording_log.h"
#include "support/immutable_path.h"
#include "support/run_until_done.h"
#include "test_run.h"

namespace movaro::runner {
namespace {

QString u8(const char* s) {
  return QString::fromUtf8(s);
}

class DefaultsTest : public ::testing::Test {
 protected:
  void write(const char* json) {
    // The unnamed stream is flushed and closed at the end of the statement, so the file is
    // complete before the next read.
    std::ofstream(defaults.filePath().toStdString()) << json;
  }

  QTemporaryDir dir;
  // dir is declared first because defaults is built from a path inside it.
  MovaroDefaults defaults{dir.filePath(QStringLiteral("prefs.json"))};
};

TEST_F(DefaultsTest, LivesInTheUsersPreferencesFolder) {
  // With relocated paths, the file sits under the relocated home's Library/Preferences folder.
  const auto paths = SystemPaths::relocated(QStringLiteral("/tmp/r"), QStringLiteral("/tmp/tools"));
  EXPECT_EQ(MovaroDefaults::in(paths).filePath(),
            QStringLiteral("/tmp/r/home/Library/Preferences/com.movaro.mobileclient.mac.json"));
}

TEST_F(DefaultsTest, LabelsAndTheCloseChoiceSurviveTheFileWithTheirTypes) {
  const Labels labels{{QStringLiteral("connect"), QStringLiteral("Connect")},
                      {QStringLiteral("helperInstallPrompt"), QStringLiteral("Movaro needs its helper.")}};
  ASSERT_TRUE(defaults.setTrayLabels(labels));
  ASSERT_TRUE(defaults.setKeepRunningOnClose(false));

  // A second instance reading the same path shows that the values reached the file itself.
  MovaroDefaults again(defaults.filePath());
  EXPECT_EQ(again.trayLabels(), labels);
  EXPECT_FALSE(again.keepRunningOnClose());
  // The file keeps a map of texts and a boolean, not their spellings.
  std::ifstream in(defaults.filePath().toStdString());
  const auto j = nlohmann::json::parse(in);
  EXPECT_TRUE(j["movaro.macos.trayLabels"].is_object());
  EXPECT_TRUE(j["movaro.macos.keepRunningOnClose"].is_boolean());
}

TEST_F(DefaultsTest, AValueOfAnotherTypeCountsAsAbsent) {
  struct Case {
    const char* name;
    const char* file;
    bool labelsPresent;
    bool keepRunning;
  };
  // With nothing stored, labels are absent and keepRunning defaults to true, and every badly typed
  // or damaged case reads the same as that.
  const Case cases[] = {
      {"nothing stored", "{}", false, true},
      {"both well typed", R"({"movaro.macos.trayLabels": {"quit": "Quit"}, "movaro.macos.keepRunningOnClose": false})",
       true, false},
      {"texts instead", R"({"movaro.macos.trayLabels": "quit", "movaro.macos.keepRunningOnClose": "false"})", false,
       true},
      {"a number in the map, a number for the flag",
       R"({"movaro.macos.trayLabels": {"quit": 1}, "movaro.macos.keepRunningOnClose": 0})", false, true},
      {"a list instead of the map", R"({"movaro.macos.trayLabels": ["quit"]})", false, true},
      {"a damaged file", R"({"movaro.macos.keepRunningOnClose": fal)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first so that each case starts from exactly its own text.
    QFile::remove(defaults.filePath());
    write(c.file);
    EXPECT_EQ(defaults.trayLabels().has_value(), c.labelsPresent);
    EXPECT_EQ(defaults.keepRunningOnClose(), c.keepRunning);
  }
}

TEST_F(DefaultsTest, TheInstallPromptComesFromTheSavedLabels) {
  const QString fallback = u8("Movaro 沐岚 需要安装连接服务（只需一次）。");
  EXPECT_EQ(helperInstallPrompt(defaults), fallback);
  defaults.setTrayLabels({{QStringLiteral("helperInstallPrompt"), QStringLiteral("Movaro needs its helper.")}});
  EXPECT_EQ(helperInstallPrompt(defaults), QStringLiteral("Movaro needs its helper."));
  // An empty saved prompt falls back as if no prompt were saved.
  defaults.setTrayLabels({{QStringLiteral("helperInstallPrompt"), QString()}});
  EXPECT_EQ(helperInstallPrompt(defaults), fallback);
  // One value that is not text makes the whole map absent, so even the valid prompt "X" is not
  // used.
  write(R"({"movaro.macos.trayLabels": {"helperInstallPrompt": "X", "quit": 2}})");
  EXPECT_EQ(helperInstallPrompt(defaults), fallback);
}

TEST_F(DefaultsTest, AMapWithAValueThatIsNoTextIsNotWritten) {
  // Writing through the typed format refuses a map with a value that is not text, which shows up
  // as AccessError after sync.
  QSettings settings(defaults.filePath(), typedSettingsFormat());
  settings.setValue(QStringLiteral("m"), QVariantMap{{QStringLiteral("a"), 1}});
  settings.sync();
  EXPECT_EQ(settings.status(), QSettings::AccessError);
}

QByteArray bytesOf(const QString& file) {
  QFile f(file);
  // A file that cannot be opened gives empty bytes, which never equal the non-empty damaged
  // contents.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The shell's keys and App's store share one file in one process. A damaged file that could not
// be set aside, because its folder refused changes, is written over by neither writer once the
// folder takes changes again: the next write sets it aside first, and a failed write never lands
// later.
TEST(SharedSettingsFile, ADamagedFileIsNeverWrittenOverByEitherWriter) {
  const QByteArray damaged("{\"movaro.language\": \"de\", \"movaro.theme\": \"da");
  const QString autoConnect = QStringLiteral("movaro.autoConnect");
  enum class Then { closeTheWindow, storeWrite, shellWrite };
  const struct {
    const char* name;
    Then then;
  } cases[] = {
      {"the window closes (the close choice is read)", Then::closeTheWindow},
      {"App saves a setting", Then::storeWrite},
      {"the shell saves its labels", Then::shellWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("prefs.json"));
    {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(damaged);
    }
    MovaroDefaults defaults(file);
    testing_fakes::RecordingLog log;
    std::unique_ptr<SharedPreferencesKeyValueStore> store;
    {
      // For this scope the folder refuses changes; the test is skipped where the immutable flag
      // cannot be set.
      test_support::ImmutablePath locked(dir.path());
      MOVARO_SKIP_WITHOUT(locked.active(), "the immutable flag (chattr +i as root)");
      store = test_support::runUntilDone(
          SharedPreferencesKeyValueStore::open(log, file, Instant::fromMillisSinceEpoch(1735689600000)));
      // The store opened on the locked folder reports the file as unreadable but not set aside
      // (false).
      EXPECT_EQ(store->unreadableAtOpen(), (UnreadableStoreFile{file, false}));
      // As at a start: the shell's defaults are written first, then App's store.
      EXPECT_FALSE(defaults.setTrayLabels({{QStringLiteral("quit"), QStringLiteral("Quit")}}));
      EXPECT_FALSE(defaults.setKeepRunningOnClose(false));
      AppPreferences p;
      p.autoConnect = true;
      EXPECT_EQ(test_support::runUntilDone(DefaultPreferencesStore(*store).write(p)),
                (StorageFailure{StorageFailureKind::denied, {}}));
      EXPECT_EQ(bytesOf(file), damaged);
    }
    // From here on the lock is gone and the folder takes changes again.
    QStringList aside;
    // True only when exactly one set-aside file exists and it holds the damaged bytes.
    const auto keptAside = [&] {
      aside = QDir(dir.path()).entryList({QStringLiteral("prefs.json.unreadable-*")}, QDir::Files);
      return aside.size() == 1 && bytesOf(dir.filePath(aside.first())) == damaged;
    };
    switch (c.then) {
      case Then::closeTheWindow:
        // The failed write did not land meanwhile, nor does reading the choice write anything.
        EXPECT_TRUE(defaults.keepRunningOnClose());
        EXPECT_FALSE(defaults.trayLabels().has_value());
        EXPECT_EQ(bytesOf(file), damaged);
        // Listing hidden files as well shows that no set-aside or temporary file was made.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("prefs.json")});
        break;
      case Then::storeWrite: {
        AppPreferences p;
        p.autoConnect = true;
        // The store's write now succeeds: it first sets the damaged file aside, then reports that
        // set-aside path with true.
        EXPECT_EQ(test_support::runUntilDone(DefaultPreferencesStore(*store).write(p)), std::nullopt);
        EXPECT_TRUE(keptAside()) << aside.join(u' ').toStdString();
        EXPECT_EQ(store->getBool(autoConnect), true);
        EXPECT_EQ(store->unreadableAtOpen(), (UnreadableStoreFile{dir.filePath(aside.value(0)), true}));
        // Only what was told as saved is in the new file.
        EXPECT_TRUE(defaults.keepRunningOnClose());
        EXPECT_FALSE(defaults.trayLabels().has_value());
        break;
      }
      case Then::shellWrite:
        // The shell's write, now allowed, sets the damaged file aside before writing.
        EXPECT_TRUE(defaults.setTrayLabels({{QStringLiteral("quit"), QStringLiteral("Quit")}}));
        EXPECT_TRUE(keptAside()) << aside.join(u' ').toStdString();
        EXPECT_EQ(defaults.trayLabels(), (Labels{{QStringLiteral("quit"), QStringLiteral("Quit")}}));
        EXPECT_TRUE(defaults.keepRunningOnClose());
        // The autoConnect value whose write failed earlier was not kept by the store.
        EXPECT_EQ(store->getBool(autoConnect), std::nullopt);
        // The store finds a readable file now, writes into it and tells where the damaged one went.
        test_support::runUntilDone(store->setBool(autoConnect, true));
        EXPECT_EQ(store->writeFailure(autoConnect), std::nullopt);
        EXPECT_EQ(store->unreadableAtOpen(), (UnreadableStoreFile{dir.filePath(aside.value(0)), true}));
        EXPECT_TRUE(log.messages(LogLevel::warn)
                        .contains(QStringLiteral("读不出的偏好文件已改名留存为 ") + dir.filePath(aside.value(0))));
        EXPECT_EQ(defaults.trayLabels(), (Labels{{QStringLiteral("quit"), QStringLiteral("Quit")}}));
        EXPECT_TRUE(keptAside()) << aside.join(u' ').toStdString();
        break;
    }
  }
}

// A damaged file that the shell's write meets before App's store opened is set aside by that
// write, and the store, opening on the new file, still tells where the damaged one went.
TEST(SharedSettingsFile, AFileTheShellSetAsideIsToldByTheStore) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("prefs.json"));
  // Bytes that are not valid UTF-8 or JSON make the file unreadable from its first byte.
  const QByteArray damaged("\xff\xfe not json");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(damaged);
  }
  MovaroDefaults defaults(file);
  EXPECT_TRUE(defaults.keepRunningOnClose());
  // The first write sets the damaged file aside, and only the new value ends up in the new file.
  EXPECT_TRUE(defaults.setKeepRunningOnClose(false));
  const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("prefs.json.unreadable-*")}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(bytesOf(dir.filePath(aside.first())), damaged);
  EXPECT_FALSE(defaults.keepRunningOnClose());

  testing_fakes::RecordingLog log;
  // A store opened later still reports the file the shell set aside, with true, and logs one
  // warning that names it.
  auto store = test_support::runUntilDone(SharedPreferencesKeyValueStore::open(log, file, Instant()));
  const QString kept = dir.filePath(aside.first());
  EXPECT_EQ(store->unreadableAtOpen(), (UnreadableStoreFile{kept, true}));
  EXPECT_EQ(log.messages(LogLevel::warn),
            QStringList{QStringLiteral("偏好文件读不出，已改名留存为 ") + kept + QStringLiteral("，按默认值开始")});
  // Told once: a later store on the file has nothing to tell.
  EXPECT_EQ(test_support::runUntilDone(SharedPreferencesKeyValueStore::open(log, file, Instant()))->unreadableAtOpen(),
            std::nullopt);
}

}  // namespace
}  // namespace movaro::runner
