// The tunnel channel's own rules: the engine identity, the version map, the control word, the
// status map and the channel error.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "MainBundle.h"
#include "RecordingLog.h"
#include "VpnChannel.h"
#include "app_version.h"
#include "channels/channel_error.h"

namespace movaro::runner::testing {
namespace {

using channels::Value;

// Per these cases, keys and values are trimmed and only the first equals sign splits, a later line
// replaces an earlier one, version wins over source_revision, and go is added in parentheses only
// after one of them; with neither there is no identity at all.
TEST(VpnChannelRules, KernelIdentityFromBuildInfo) {
  struct Case {
    const char* name;
    const char* buildInfo;
    const char* identity;
  };
  // The blank-version case shows the emptiness test comes before trimming: "version= \t " stays a
  // line, wins over the revision, then trims to nothing, so the identity is empty rather than
  // "movaro-core abc123".
  const std::vector<Case> cases{
      {"version and go", "version=1.2.3\ngo=t9\n", "movaro-core 1.2.3 (t9)"},
      {"only the source revision", "source_revision=abc123\n", "movaro-core abc123"},
      {"the version wins over the revision", "source_revision=abc123\nversion=1.2.3\n", "movaro-core 1.2.3"},
      {"no go, no parenthesis", "version=1.2.3\n", "movaro-core 1.2.3"},
      {"a blank version hides the revision", "version= \t \nsource_revision=abc123\n", ""},
      {"nothing after the equals sign is no line", "version=\nsource_revision=abc123\n", "movaro-core abc123"},
      {"nothing before the equals sign is no line", "=1.0\nsource_revision=r7\n", "movaro-core r7"},
      {"blanks around key and value", " \tversion \t=  2.0\t\n go = gc 1 \n", "movaro-core 2.0 (gc 1)"},
      {"only the first equals sign splits", "version=1=2\n", "movaro-core 1=2"},
      {"a later line replaces an earlier one", "version=1\nversion=2\n", "movaro-core 2"},
      {"empty lines and a missing final line feed", "\n\nversion=3\n\ngo=x", "movaro-core 3 (x)"},
      {"a line without an equals sign", "version\nsource_revision\n", ""},
      {"go alone", "go=t9\n", ""},
      {"an empty file", "", ""},
      {"other keys are not read", "commit=abc\nbuilt=today\n", ""},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE prefixes any failure inside the loop with the case name, so a failing row can
    // be told apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VpnChannel::kernelIdentityOf(QString::fromUtf8(c.buildInfo)), QString::fromUtf8(c.identity));
  }
}

// The build number becomes the code only when it is text of decimal digits with an optional sign
// that fits in 64 bits; every other form, including a JSON number and a value one past either
// limit, gives code 0. A missing or non-text version name gives "".
TEST(VpnChannelRules, VersionMapFromTheInformationDictionary) {
  struct Case {
    const char* name;
    nlohmann::ordered_json info;
    std::string versionName;
    std::int64_t code;
  };
  // Builds a dictionary whose version name is fixed at 1.4.0, so only the build value varies
  // between cases.
  const auto info = [](nlohmann::ordered_json build) {
    return nlohmann::ordered_json{{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", std::move(build)}};
  };
  const std::vector<Case> cases{
      {"plain", info("140"), "1.4.0", 140},
      {"letters in the build", info("12a"), "1.4.0", 0},
      {"a plus sign", info("+12"), "1.4.0", 12},
      {"a minus sign", info("-3"), "1.4.0", -3},
      {"a sign alone", info("-"), "1.4.0", 0},
      {"a leading blank", info(" 12"), "1.4.0", 0},
      {"a decimal point", info("1.2"), "1.4.0", 0},
      {"empty", info(""), "1.4.0", 0},
      {"the largest", info("9223372036854775807"), "1.4.0", std::numeric_limits<std::int64_t>::max()},
      {"one past the largest", info("9223372036854775808"), "1.4.0", 0},
      {"the smallest", info("-9223372036854775808"), "1.4.0", std::numeric_limits<std::int64_t>::min()},
      {"one below the smallest", info("-9223372036854775809"), "1.4.0", 0},
      {"a number, not a text", info(140), "1.4.0", 0},
      {"no build", {{"CFBundleShortVersionString", "1.4.0"}}, "1.4.0", 0},
      {"no version name", {{"CFBundleVersion", "7"}}, "", 7},
      {"a version name that is no text", {{"CFBundleShortVersionString", 1.4}, {"CFBundleVersion", "7"}}, "", 7},
      {"no dictionary", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kernel text is passed through unchanged into the map, next to name and code.
    EXPECT_EQ(VpnChannel::appVersionOf(c.info, QStringLiteral("movaro-core 1.2.3")),
              (Value{{"name", c.versionName}, {"code", c.code}, {"kernel", "movaro-core 1.2.3"}}));
  }
}

// The stand-in bundle reports the version and build number this build was made with.
TEST(VpnChannelRules, TheBuildsOwnVersion) {
  // With no kernel identity the map carries an empty "kernel", and name and code come from the
  // values this build was compiled with.
  EXPECT_EQ(VpnChannel::appVersionOf(BuildMainBundle::builtInInfo(), QString()),
            (Value{{"name", kAppVersion}, {"code", kAppBuild}, {"kernel", ""}}));
  // An executable under Contents/MacOS makes the enclosing .app the bundle path and its
  // Contents/Resources the resource directory.
  const BuildMainBundle inBundle(QStringLiteral("/Applications/Movaro.app/Contents/MacOS/movaro"));
  EXPECT_EQ(inBundle.bundlePath(), QStringLiteral("/Applications/Movaro.app"));
  EXPECT_EQ(inBundle.resourceDir(), QStringLiteral("/Applications/Movaro.app/Contents/Resources"));
  // An executable outside any .app has neither a bundle path nor a resource directory, and its
  // dictionary falls back to the built-in one.
  const BuildMainBundle loose(QStringLiteral("/usr/local/bin/movaro"));
  EXPECT_EQ(loose.bundlePath(), std::nullopt);
  EXPECT_EQ(loose.resourceDir(), std::nullopt);
  EXPECT_EQ(loose.infoDictionary(), BuildMainBundle::builtInInfo());
}

// Inside a bundle the information is its Info.plist's, read at launch, as a swapped bundle's
// relaunch must report the new version; without a readable one, the build's own.
TEST(VpnChannelRules, TheBundlesInfoPlistIsTheVersion) {
  // The fake bundle lives in a temporary directory that is removed when dir goes out of scope.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString bundle = dir.path() + QStringLiteral("/Movaro.app");
  ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")));
  // Truncate makes each write replace the whole file; a fatal assertion inside this lambda ends
  // only the lambda, not the test.
  const auto writePlist = [&](const QByteArray& text) {
    QFile file(bundle + QStringLiteral("/Contents/Info.plist"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The QFile is closed when the lambda returns, so the text is on disk before any bundle reads
    // it.
    file.write(text);
  };
  const QString executable = bundle + QStringLiteral("/Contents/MacOS/movaro");
  writePlist(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>movaro</string>
  <key>CFBundleShortVersionString</key><string>0.3.1</string>
  <key>CFBundleVersion</key><string>7</string>
  <key>LSUIElement</key><true/>
</dict></plist>
)");
  // The bundle is built after the first plist is written; the later checks show its dictionary is
  // taken at construction.
  const BuildMainBundle swapped(executable);
  EXPECT_EQ(VpnChannel::appVersionOf(swapped.infoDictionary(), QString()),
            (Value{{"name", "0.3.1"}, {"code", 7}, {"kernel", ""}}));
  // Keys other than the version ones keep their property-list type: a string stays text and true
  // stays a boolean.
  EXPECT_EQ(swapped.infoDictionary().value("CFBundleExecutable", std::string()), "movaro");
  EXPECT_EQ(swapped.infoDictionary().value("LSUIElement", false), true);

  // Read once: a later change of the file is the next launch's.
  writePlist(R"(<plist version="1.0"><dict><key>CFBundleVersion</key><string>8</string></dict></plist>)");
  // The file now says 8, but the existing bundle still reports 7, while a newly built bundle reads
  // 8.
  EXPECT_EQ(swapped.infoDictionary().value("CFBundleVersion", std::string()), "7");
  EXPECT_EQ(BuildMainBundle(executable).infoDictionary().value("CFBundleVersion", std::string()), "8");

  // An empty file, text that is no property list, and a property list whose root is an array each
  // fall back to the built-in dictionary.
  for (const QByteArray& unreadable : {QByteArray(), QByteArray("not a property list"),
                                       QByteArray(R"(<plist version="1.0"><array/></plist>)")}) {
    SCOPED_TRACE(unreadable.toStdString());
    writePlist(unreadable);
    EXPECT_EQ(BuildMainBundle(executable).infoDictionary(), BuildMainBundle::builtInInfo());
  }
}

// Every reader of the information dictionary takes a text only; any other value counts as missing
// and is logged, whatever a hand-edited Info.plist holds.
TEST(VpnChannelRules, InfoPlistValuesThatAreNoTextCountAsMissing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString contents = dir.path() + QStringLiteral("/Movaro.app/Contents");
  ASSERT_TRUE(QDir().mkpath(contents + QStringLiteral("/MacOS")));
  struct Case {
    const char* value;
    std::optional<QString> text;
    const char* type;  // in the log line; none: no line
  };
  // An empty string is still text: it gives an empty QString and no log line. Dates and data
  // arrive as JSON null, so their log line names the type "null".
  const std::vector<Case> cases{
      {"<string>0.3.1</string>", QStringLiteral("0.3.1"), nullptr},
      {"<string></string>", QString(), nullptr},
      {"<integer>3</integer>", std::nullopt, "number"},
      {"<real>1.5</real>", std::nullopt, "number"},
      {"<true/>", std::nullopt, "boolean"},
      {"<array><string>0.3.1</string></array>", std::nullopt, "array"},
      {"<dict><key>a</key><string>0.3.1</string></dict>", std::nullopt, "object"},
      {"<date>2026-01-01T00:00:00Z</date>", std::nullopt, "null"},
      {"<data>MC4zLjE=</data>", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    QFile file(contents + QStringLiteral("/Info.plist"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Each case rewrites the whole file with a different version-name value and the build fixed at
    // 7.
    file.write(QByteArray(R"(<plist version="1.0"><dict><key>CFBundleShortVersionString</key>)") + c.value +
               "<key>CFBundleVersion</key><string>7</string></dict></plist>");
    // Closing before the bundle is built puts the case's content on disk first.
    file.close();
    const BuildMainBundle bundle(contents + QStringLiteral("/MacOS/movaro"));
    // A fresh log per case means lines() holds only this case's messages.
    RecordingLog log;
    EXPECT_EQ(bundle.infoText("CFBundleShortVersionString", &log), c.text);
    EXPECT_EQ(bundle.infoText("CFBundleVersion", &log), QStringLiteral("7"));
    // A key that is absent gives nullopt without a log line; only a present non-text value is
    // logged.
    EXPECT_EQ(bundle.infoText("CFBundleIdentifier", &log), std::nullopt);
    const QStringList expected =
        c.type ? QStringList{QStringLiteral("[Movaro] Info.plist 里的 CFBundleShortVersionString 不是文本(是 %1),当作没有")
                                 .arg(QLatin1String(c.type))}
               : QStringList{};
    EXPECT_EQ(log.lines(), expected);
    // appVersionOf follows infoText: a non-text version name becomes "" while the code stays 7.
    EXPECT_EQ(VpnChannel::appVersionOf(bundle.infoDictionary(), QString()),
              (Value{{"name", c.text.value_or(QString()).toStdString()}, {"code", 7}, {"kernel", ""}}));
  }
  // A null or array dictionary has no keys to read, so any lookup gives nullopt.
  EXPECT_EQ(MainBundle::infoTextIn(nullptr, "CFBundleVersion"), std::nullopt);
  EXPECT_EQ(MainBundle::infoTextIn(nlohmann::ordered_json::array(), "CFBundleVersion"), std::nullopt);
}

// No outcome and an empty outcome both give "idle"; any other text is returned unchanged, even
// with surrounding blanks.
TEST(VpnChannelRules, ControlWord) {
  const std::vector<std::pair<std::optional<QString>, QString>> cases{
      {std::nullopt, QStringLiteral("idle")},
      {QString(), QStringLiteral("idle")},
      {QStringLiteral("ok"), QStringLiteral("ok")},
      {QStringLiteral("fail"), QStringLiteral("fail")},
      {QStringLiteral(" something else "), QStringLiteral(" something else ")},
  };
  for (const auto& [outcome, word] : cases)
    EXPECT_EQ(VpnChannel::controlWord(outcome), word) << outcome.value_or(QStringLiteral("<none>")).toStdString();
}

// The unknown state gives no map at all. Unreachable is reported as "disconnected". lastError is
// in every map, and phase appears only when one is given.
TEST(VpnChannelRules, StatusMap) {
  struct Case {
    HelperState state;
    std::optional<QString> phase;
    std::optional<Value> map;
  };
  const QString drop = QStringLiteral("dropped|内核进程退出");
  const std::vector<Case> cases{
      {HelperState::unknown, QStringLiteral("ready"), std::nullopt},
      {HelperState::connected, QStringLiteral("ready"),
       Value{{"state", "connected"}, {"lastError", "dropped|内核进程退出"}, {"phase", "ready"}}},
      {HelperState::connecting, QStringLiteral("resolve-servers"),
       Value{{"state", "connecting"}, {"lastError", "dropped|内核进程退出"}, {"phase", "resolve-servers"}}},
      {HelperState::connecting, std::nullopt, Value{{"state", "connecting"}, {"lastError", "dropped|内核进程退出"}}},
      {HelperState::disconnecting, std::nullopt, Value{{"state", "disconnecting"}, {"lastError", "dropped|内核进程退出"}}},
      {HelperState::disconnected, std::nullopt, Value{{"state", "disconnected"}, {"lastError", "dropped|内核进程退出"}}},
      {HelperState::unreachable, std::nullopt, Value{{"state", "disconnected"}, {"lastError", "dropped|内核进程退出"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toName(c.state).toStdString());
    EXPECT_EQ(VpnChannel::statusMap(c.state, c.phase, drop), c.map);
  }
}

// A tag comes only from an answer that parses as a JSON object with a non-empty string "now";
// "fixed" is ignored, and malformed JSON, arrays, bare strings, empty text and no answer all give
// none.
TEST(VpnChannelRules, ActiveTagFromTheCurrentProxyAnswer) {
  const std::vector<std::pair<std::optional<QString>, std::optional<QString>>> cases{
      {QStringLiteral(R"({"fixed":"","now":"n1"})"), QStringLiteral("n1")},
      {QStringLiteral(R"({"now":"東京 1"})"), QStringLiteral("東京 1")},
      {QStringLiteral(R"({"now":""})"), std::nullopt},
      {QStringLiteral(R"({"now":3})"), std::nullopt},
      {QStringLiteral(R"({"fixed":"n1"})"), std::nullopt},
      {QStringLiteral(R"(["now","n1"])"), std::nullopt},
      {QStringLiteral(R"("n1")"), std::nullopt},
      {QStringLiteral(R"({"now":"n1")"), std::nullopt},
      {QStringLiteral("{}"), std::nullopt},
      {QString(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [answer, tag] : cases)
    EXPECT_EQ(VpnChannel::activeTagOf(answer), tag) << answer.value_or(QStringLiteral("<none>")).toStdString();
}

// Code, message and detail carry over one to one; empty message and detail become empty strings.
TEST(VpnChannelRules, ChannelErrorOfAFailure) {
  const auto error = VpnChannel::channelError(
      StartFailure{QStringLiteral("helper_install_cancelled"), QStringLiteral("已取消安装"), QStringLiteral("osascript: -128")});
  EXPECT_EQ(error, channels::ChannelError("helper_install_cancelled", "已取消安装", "osascript: -128"));
  EXPECT_EQ(VpnChannel::channelError(StartFailure{QStringLiteral("start_failed"), {}, {}}),
            channels::ChannelError("start_failed", "", ""));
}

}  // namespace
}  // namespace movaro::runner::testing
