#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "InstallPrompt.h"
#include "MovaroDefaults.h"
#include "core/storage/typed_settings_format.h"

namespace movaro::runner {
namespace {

QString u8(const char* s) {
  return QString::fromUtf8(s);
}

class DefaultsTest : public ::testing::Test {
 protected:
  void write(const char* json) {
    std::ofstream(defaults.filePath().toStdString()) << json;
  }

  QTemporaryDir dir;
  MovaroDefaults defaults{dir.filePath(QStringLiteral("prefs.json"))};
};

TEST_F(DefaultsTest, LivesInTheUsersPreferencesFolder) {
  const auto paths = SystemPaths::relocated(QStringLiteral("/tmp/r"), QStringLiteral("/tmp/tools"));
  EXPECT_EQ(MovaroDefaults::in(paths).filePath(),
            QStringLiteral("/tmp/r/home/Library/Preferences/com.movaro.mobileclient.mac.json"));
}

TEST_F(DefaultsTest, LabelsAndTheCloseChoiceSurviveTheFileWithTheirTypes) {
  const Labels labels{{QStringLiteral("connect"), QStringLiteral("Connect")},
                      {QStringLiteral("helperInstallPrompt"), QStringLiteral("Movaro needs its helper.")}};
  ASSERT_TRUE(defaults.setTrayLabels(labels));
  ASSERT_TRUE(defaults.setKeepRunningOnClose(false));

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
  defaults.setTrayLabels({{QStringLiteral("helperInstallPrompt"), QString()}});
  EXPECT_EQ(helperInstallPrompt(defaults), fallback);
  write(R"({"movaro.macos.trayLabels": {"helperInstallPrompt": "X", "quit": 2}})");
  EXPECT_EQ(helperInstallPrompt(defaults), fallback);
}

TEST_F(DefaultsTest, AMapWithAValueThatIsNoTextIsNotWritten) {
  QSettings settings(defaults.filePath(), typedSettingsFormat());
  settings.setValue(QStringLiteral("m"), QVariantMap{{QStringLiteral("a"), 1}});
  settings.sync();
  EXPECT_EQ(settings.status(), QSettings::AccessError);
}

}  // namespace
}  // namespace movaro::runner
