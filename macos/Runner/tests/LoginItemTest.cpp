/*
 * Exercises the login item end to end under a temporary root. Each fixture builds a LoginItem over
 * relocated system paths, a process runner wrapped so the test sees every launchctl argument line
 * and result, a fake clock and a recording log. Launch service state lives in a launchd.json file
 * under the directory MACSIM_ROOT points to. Tests seed that file before a question and read it
 * back after a change. Agent files are written by hand, or read back with libplist without going
 * through the code under test. Answers are pumped through the event loop until they arrive, while
 * the launchctl time limit moves only when the fake clock is advanced.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>

#include "CommandRunner.h"
#include "EventPump.h"
#include "LoginItem.h"
#include "RecordingLog.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

// The user id the item is built with. It shows up as the gui/501 domain in launchctl arguments and
// as the "501" key in the seeded state.
constexpr unsigned kUid = 501;
// The label the agent must carry. A label that extends it, with .x or .other, counts as a
// different one in every case below.
const QString kLabel = QStringLiteral("com.movaro.mobileclient.mac.launcher");

// Passes runs to the real runner and keeps what each run finally reported.
class ObservedRunner final : public CommandRunner {
 public:
  // Holds a reference, so the wrapped runner must outlive this object; the fixture declares
  // processes_ before runner_, which gives that order.
  explicit ObservedRunner(CommandRunner& inner) : inner_(inner) {}
  void run(const QString& tool, const QStringList& arguments, const QByteArray& input,
           std::function<void(CommandResult)> done) override {
    // Plain runs take the stoppable path too, so both entry points are recorded the same way; the
    // stop handle is dropped.
    runStoppable(tool, arguments, input, std::move(done));
  }
  std::function<void()> runStoppable(const QString& tool, const QStringList& arguments, const QByteArray& input,
                                     std::function<void(CommandResult)> done) override {
    // Records the arguments joined by spaces, without the tool, so expectations read like "enable
    // gui/501/<label>".
    calls.append(arguments.join(u' '));
    // The result is stored before the caller's callback sees it. A test can therefore wait on
    // results even after the item has already answered or been destroyed.
    return inner_.runStoppable(tool, arguments, input, [this, done = std::move(done)](CommandResult result) {
      results.push_back(result);
      done(std::move(result));
    });
  }
  // Appended when a run starts, whether or not it ever finishes.
  QStringList calls;
  // Appended only when the inner runner reports an end, a killed run included.
  std::vector<CommandResult> results;

 private:
  CommandRunner& inner_;
};

// The agent file as a test reads it back on its own.
struct AgentFile {
  // Every top-level key, sorted, so a test can check the exact set whatever order the file uses.
  QStringList keys;
  QString label;
  QStringList programArguments;
  // Stays false when RunAtLoad is missing or is not a boolean.
  bool runAtLoad = false;
  QString sessionType;
  QStringList bundleIdentifiers;
  QString processType;
};

// Collects the string items of a plist array. A null array gives an empty list, because the check
// in the loop condition stops before the size is asked.
QStringList texts(plist_t array) {
  QStringList out;
  for (uint32_t i = 0; array && i < plist_array_get_size(array); ++i) {
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(plist_array_get_item(array, i), &length);
    out.append(QString::fromUtf8(text, static_cast<qsizetype>(length)));
  }
  return out;
}

// Parses the file as XML with libplist and copies out the six keys the item writes. An unopenable
// file or text that does not parse gives nullopt; missing keys give empty values.
std::optional<AgentFile> readAgentFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  plist_t root = nullptr;
  plist_from_xml(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  AgentFile agent;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    // A null key marks the end of the dictionary.
    if (!key) break;
    agent.keys.append(QString::fromUtf8(key));
    // The key comes back as an allocated copy, released once it is stored.
    free(key);
  }
  free(it);
  agent.keys.sort();
  // A missing or non-string value gives a null QString, which compares equal to an empty one.
  const auto text = [&](const char* key) {
    uint64_t length = 0;
    const char* t = plist_get_string_ptr(plist_dict_get_item(root, key), &length);
    return t ? QString::fromUtf8(t, static_cast<qsizetype>(length)) : QString();
  };
  agent.label = text("Label");
  agent.programArguments = texts(plist_dict_get_item(root, "ProgramArguments"));
  uint8_t flag = 0;
  plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &flag);
  agent.runAtLoad = flag != 0;
  agent.sessionType = text("LimitLoadToSessionType");
  agent.bundleIdentifiers = texts(plist_dict_get_item(root, "AssociatedBundleIdentifiers"));
  agent.processType = text("ProcessType");
  // Freed only after every value is copied, since the string pointers point into the tree.
  plist_free(root);
  return agent;
}

// Builds an agent by hand with only Label, ProgramArguments and an extra Comment key. A file the
// item rewrote (six keys, no Comment) can then be told apart from one it left alone.
QString agentXml(const QString& label, const QStringList& arguments) {
  QString xml = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Label</key><string>%1</string><key>ProgramArguments</key><array>)")
                    .arg(label);
  for (const auto& a : arguments) xml += QStringLiteral("<string>%1</string>").arg(a);
  // The trailing newline is part of the exact text the untouched-file checks compare.
  return xml + QStringLiteral("</array><key>Comment</key><string>by hand</string></dict></plist>\n");
}

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can put the environment back as it found it.
    savedMacsimRoot_ = qgetenv("MACSIM_ROOT");
    QDir().mkpath(macsimRoot());
    // Points the tools at the launchd.json under this test's own temporary root.
    qputenv("MACSIM_ROOT", QFile::encodeName(macsimRoot()));
    savedUmask_ = ::umask(077);  // the item's mode must not come from the umask
  }
  void TearDown() override {
    ::umask(savedUmask_);
    // isNull tells an unset variable from one set to an empty value, so an unset one is unset
    // again.
    if (savedMacsimRoot_.isNull()) qunsetenv("MACSIM_ROOT");
    else qputenv("MACSIM_ROOT", savedMacsimRoot_);
  }

  QString macsimRoot() const { return root_.path() + QStringLiteral("/macsim"); }
  // A bundle path under the temporary root, so it is neither translocated nor on a read-only
  // volume.
  QString bundle() const { return root_.path() + QStringLiteral("/Applications/Movaro.app"); }

  // readOnly is what the item's volume check returns for any path: false for writable, true for
  // read-only, nullopt when the volume cannot be asked.
  std::unique_ptr<LoginItem> item(const QString& bundlePath, std::optional<bool> readOnly = false) {
    return std::make_unique<LoginItem>(LoginItem::Setup{paths_, bundlePath, kUid, &runner_, &clock_, log_,
                                                        [readOnly](const QString&) { return readOnly; }});
  }

  // Runs one asynchronous question to its answer.
  static std::optional<bool> answer(const std::function<void(std::function<void(bool)>)>& ask) {
    // Pumps events until the callback fires. If it never does, the expectation fails and nullopt
    // is returned, which no expected bool equals.
    std::optional<bool> out;
    ask([&out](bool value) { out = value; });
    EXPECT_TRUE(pumpUntil([&] { return out.has_value(); }));
    return out;
  }

  // Replaces the whole launchd state; truncating keeps an earlier case's switches from lingering.
  void seedLaunchd(const nlohmann::json& state) const {
    QFile file(macsimRoot() + QStringLiteral("/launchd.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(state.dump()));
  }

  nlohmann::json launchd() const {
    QFile file(macsimRoot() + QStringLiteral("/launchd.json"));
    // No file yet reads as an empty object, the same as a state with no switches.
    if (!file.open(QIODevice::ReadOnly)) return nlohmann::json::object();
    return nlohmann::json::parse(file.readAll().toStdString());
  }

  void writeAgent(const QString& xml) const {
    // section(u'/', 0, -2) drops the file name, so the LaunchAgents folder exists before the
    // write.
    QDir().mkpath(plistPath().section(u'/', 0, -2));
    QFile file(plistPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(xml.toUtf8());
  }

  // Built from the root separately from the item, so the first test can check the item's own
  // plistPath against it.
  QString plistPath() const {
    return root_.path() + QStringLiteral("/home/Library/LaunchAgents/com.movaro.mobileclient.mac.launcher.plist");
  }

  // The six X characters are replaced with a unique suffix for each fixture.
  QTemporaryDir root_{QStringLiteral("/tmp/mli-XXXXXX")};
  // Relocates system paths under the temporary root, with tools taken from MACSIM_DIR; the agent
  // path under home/Library/LaunchAgents follows from it.
  SystemPaths paths_ = SystemPaths::relocated(root_.path(), QStringLiteral(MACSIM_DIR));
  ProcessCommandRunner processes_{paths_};
  // Declared after processes_, so it is built from it and destroyed before it.
  ObservedRunner runner_{processes_};
  FakeScheduler clock_;
  std::shared_ptr<testing::RecordingLog> log_ = std::make_shared<testing::RecordingLog>();
  QByteArray savedMacsimRoot_;
  mode_t savedUmask_ = 0;
};

TEST_F(LoginItemTest, EnablingWritesTheSixKeysReadableByOthersAndLiftsAUserSwitchOff) {
  // Starts with the user's switch off (true means disabled), so enabling must also clear it.
  seedLaunchd({{"gui", {{"501", {{kLabel.toStdString(), true}}}}}});
  auto login = item(bundle());
  EXPECT_EQ(login->plistPath(), plistPath());
  // setEnabled answers through its callback; true means the item ended up on.
  EXPECT_EQ(answer([&](auto done) { login->setEnabled(true, done); }), true);

  const auto agent = readAgentFile(plistPath());
  ASSERT_TRUE(agent);
  // Exactly six keys, none of them Comment.
  EXPECT_EQ(agent->keys, (QStringList{"AssociatedBundleIdentifiers", "Label", "LimitLoadToSessionType", "ProcessType",
                                      "ProgramArguments", "RunAtLoad"}));
  EXPECT_EQ(agent->label, kLabel);
  // open -g keeps the app in the background, -a names the bundle, and whatever follows --args,
  // here --tray, is passed to the app.
  EXPECT_EQ(agent->programArguments, (QStringList{"/usr/bin/open", "-g", "-a", bundle(), "--args", "--tray"}));
  EXPECT_TRUE(agent->runAtLoad);
  EXPECT_EQ(agent->sessionType, QStringLiteral("Aqua"));
  EXPECT_EQ(agent->bundleIdentifiers, QStringList{QStringLiteral("com.movaro.mobileclient.mac")});
  EXPECT_EQ(agent->processType, QStringLiteral("Interactive"));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(plistPath()).constData(), &info), 0);
  // Under the 077 umask from SetUp, a plain create would give 0600, so 0644 shows the mode is set
  // explicitly.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // enable flipped the stored switch from true to false.
  EXPECT_EQ(launchd()["gui"]["501"][kLabel.toStdString()], false);
  // The item runs enable and then print-disabled, and nothing else reaches launchctl.
  EXPECT_EQ(runner_.calls, (QStringList{"enable gui/501/" + kLabel, "print-disabled gui/501"}));
  EXPECT_TRUE(log_->lines().isEmpty());
}

TEST_F(LoginItemTest, TheUsersSwitchInTheLaunchServiceDecides) {
  struct Case {
    const char* name;
    nlohmann::json launchd;
    bool enabled;
  };
  const std::string label = kLabel.toStdString();
  // Only this label's entry in the gui/501 domain decides. Other labels and other users are
  // ignored, and the older boolean format is read the same way.
  const std::vector<Case> cases{
      {"never switched", nlohmann::json::object(), true},
      {"switched off", {{"gui", {{"501", {{label, true}}}}}}, false},
      {"switched on again", {{"gui", {{"501", {{label, false}}}}}}, true},
      {"another label switched off", {{"gui", {{"501", {{label + ".other", true}, {"x", true}}}}}}, true},
      {"another user's switch", {{"gui", {{"502", {{label, true}}}}}}, true},
      {"older system, off", {{"print_disabled_format", "booleans"}, {"gui", {{"501", {{label, true}}}}}}, false},
      {"older system, on", {{"print_disabled_format", "booleans"}, {"gui", {{"501", {{label, false}}}}}}, true},
  };
  // An agent file is in place for every case, so the answer depends only on the switch.
  writeAgent(agentXml(kLabel, {"/usr/bin/open", "-g", "-a", bundle(), "--args", "--tray"}));
  auto login = item(bundle());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedLaunchd(c.launchd);
    // One item answers every case in turn, so the switch is read afresh for each question.
    EXPECT_EQ(answer([&](auto done) { login->isEnabled(done); }), c.enabled);
  }
}

TEST(LoginItemRules, PrintDisabledLinesOfTheAgentsLabel) {
  struct Case {
    const char* name;
    QString output;
    bool disabled;
  };
  // Surrounding spaces, tabs and blank lines are ignored. The label must be quoted and match
  // exactly. disabled or true means off, enabled or false means on. The first line for the label
  // decides, and no such line means not disabled.
  const std::vector<Case> cases{
      {"disabled", "disabled services = {\n\t\"com.movaro.mobileclient.mac.launcher\" => disabled\n}\n", true},
      {"enabled", "disabled services = {\n\t\"com.movaro.mobileclient.mac.launcher\" => enabled\n}\n", false},
      {"older true", "\"com.movaro.mobileclient.mac.launcher\" => true", true},
      {"older false", "\"com.movaro.mobileclient.mac.launcher\" => false", false},
      {"spaces, tabs and blank lines", "\n\n  \t \"com.movaro.mobileclient.mac.launcher\" => disabled \t\n", true},
      {"the first line of the label decides",
       "\"com.movaro.mobileclient.mac.launcher\" => enabled\n\"com.movaro.mobileclient.mac.launcher\" => disabled\n",
       false},
      {"a longer label is another one", "\"com.movaro.mobileclient.mac.launcher.x\" => disabled\n", false},
      {"the label unquoted", "com.movaro.mobileclient.mac.launcher => disabled\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoginItem::parseDisabled(c.output, kLabel), c.disabled);
  }
}

TEST_F(LoginItemTest, AStartRewritesAnItemWhosePathIsStale) {
  const QStringList current{"/usr/bin/open", "-g", "-a", bundle(), "--args", "--tray"};
  struct Case {
    const char* name;
    std::optional<QString> before;  // none: no file
    QString bundlePath;
    bool rewritten;
  };
  // A rewrite happens only when the file carries our label with a stale bundle path or without
  // --tray, and only when the item is not itself translocated. Anything else is left byte for
  // byte, and no file stays no file.
  const std::vector<Case> cases{
      {"moved since enabling", agentXml(kLabel, {"/usr/bin/open", "-g", "-a", "/Old/Movaro.app", "--args", "--tray"}),
       bundle(), true},
      {"without the final --tray", agentXml(kLabel, {"/usr/bin/open", "-g", "-a", bundle(), "--args"}), bundle(), true},
      {"path and --tray in place", agentXml(kLabel, current), bundle(), false},
      {"another program's agent", agentXml("com.example.other", {"/Old/Movaro.app"}), bundle(), false},
      {"not a property list", QStringLiteral("garbage"), bundle(), false},
      {"no item", std::nullopt, bundle(), false},
      {"running from a translocated copy",
       agentXml(kLabel, {"/usr/bin/open", "-g", "-a", "/Old/Movaro.app", "--args", "--tray"}),
       QStringLiteral("/private/var/folders/x/AppTranslocation/1F2E/d/Movaro.app"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an agent file, because every item here shares the same agent path.
    QFile::remove(plistPath());
    if (c.before) writeAgent(*c.before);
    // A fresh item per case; the refresh completes before the call returns, since the file is read
    // straight after.
    item(c.bundlePath)->refreshPathIfNeeded();
    const auto after = readAgentFile(plistPath());
    if (c.rewritten) {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->programArguments, current);
      EXPECT_EQ(after->keys.size(), 6);
    } else if (c.before) {
      QFile file(plistPath());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      // Comparing the exact text catches any rewrite, because the item's own output never matches
      // agentXml's.
      EXPECT_EQ(QString::fromUtf8(file.readAll()), *c.before);
    } else {
      EXPECT_FALSE(QFile::exists(plistPath()));
    }
  }
  // Refreshing the path touches only the file and never calls launchctl.
  EXPECT_TRUE(runner_.calls.isEmpty());
}

TEST_F(LoginItemTest, EnablingFromAPlaceThatWillNotLastIsRefused) {
  struct Case {
    const char* name;
    QString bundlePath;
    std::optional<bool> readOnly;
    bool olderItem;
    QString logged;
    bool answer;
  };
  const QString translocated = QStringLiteral("/private/var/folders/x/AppTranslocation/1F2E/d/Movaro.app");
  // A translocated path is refused; so is a read-only volume, yet that case answers true,
  // untouched, when an older item of ours is present. A volume check that cannot answer does not
  // block enabling.
  const std::vector<Case> cases{
      {"translocated", translocated, false, false,
       QStringLiteral("[Movaro] 登录自启没打开:App 运行在随机只读路径里(先把 App 拖进「应用程序」)"), false},
      {"read-only volume", QStringLiteral("/Volumes/Movaro/Movaro.app"), true, false,
       QStringLiteral("[Movaro] 登录自启没打开:App 运行在只读卷上(先把 App 拖进「应用程序」)"), false},
      {"read-only volume with an older item of ours", QStringLiteral("/Volumes/Movaro/Movaro.app"), true, true,
       QStringLiteral("[Movaro] 登录自启没打开:App 运行在只读卷上(先把 App 拖进「应用程序」)"), true},
      {"the volume cannot be asked", bundle(), std::nullopt, false, QString(), true},
  };
  const QString older = agentXml(kLabel, {"/usr/bin/open", "-g", "-a", "/Old/Movaro.app", "--args", "--tray"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(plistPath());
    if (c.olderItem) writeAgent(older);
    auto login = item(c.bundlePath, c.readOnly);
    // Only lines logged during this case are compared.
    const auto before = log_->lines().size();
    EXPECT_EQ(answer([&](auto done) { login->setEnabled(true, done); }), c.answer);
    EXPECT_EQ(log_->lines().mid(before), c.logged.isEmpty() ? QStringList{} : QStringList{c.logged});
    // Cases that enabled are not checked further here.
    if (c.logged.isEmpty()) continue;
    if (c.olderItem) {
      QFile file(plistPath());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(QString::fromUtf8(file.readAll()), older);
    } else {
      EXPECT_FALSE(QFile::exists(plistPath()));
    }
  }
}

TEST(LoginItemRules, TheVolumeOfAWritablePlaceIsNotReadOnly) {
  QTemporaryDir dir;
  // The real check: a writable temporary directory is not read-only, and a path that does not
  // exist cannot be asked, which gives nullopt.
  EXPECT_EQ(volumeIsReadOnly(dir.path()), false);
  EXPECT_EQ(volumeIsReadOnly(dir.path() + QStringLiteral("/missing")), std::nullopt);
}

TEST_F(LoginItemTest, DisablingRemovesTheItemAndFailuresAreLogged) {
  auto login = item(bundle());
  // Nothing there: off, quietly.
  EXPECT_EQ(answer([&](auto done) { login->setEnabled(false, done); }), false);
  EXPECT_TRUE(log_->lines().isEmpty());

  // A full round trip leaves no file and logs nothing.
  EXPECT_EQ(answer([&](auto done) { login->setEnabled(true, done); }), true);
  EXPECT_EQ(answer([&](auto done) { login->setEnabled(false, done); }), false);
  EXPECT_FALSE(QFile::exists(plistPath()));
  EXPECT_TRUE(log_->lines().isEmpty());

  // Something that cannot be removed in its place.
  ASSERT_TRUE(QDir().mkpath(plistPath() + QStringLiteral("/inside")));
  // The failure still answers false, with exactly one log line.
  EXPECT_EQ(answer([&](auto done) { login->setEnabled(false, done); }), false);
  ASSERT_EQ(log_->lines().size(), 1);
  EXPECT_TRUE(log_->lines()[0].startsWith(QStringLiteral("[Movaro] 删除登录自启 plist 失败:"))) << log_->lines()[0].toStdString();
}

TEST_F(LoginItemTest, AnAgentFolderThatCannotBeMadeFailsTheWrite) {
  QDir().mkpath(root_.path() + QStringLiteral("/home/Library"));
  // A plain file where the LaunchAgents folder belongs makes creating the folder fail.
  QFile blocker(root_.path() + QStringLiteral("/home/Library/LaunchAgents"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto login = item(bundle());
  EXPECT_EQ(answer([&](auto done) { login->setEnabled(true, done); }), false);
  ASSERT_EQ(log_->lines().size(), 1);
  EXPECT_TRUE(log_->lines()[0].startsWith(QStringLiteral("[Movaro] 写登录自启 plist 失败:"))) << log_->lines()[0].toStdString();
  // The write fails before launchctl is ever run.
  EXPECT_TRUE(runner_.calls.isEmpty());
}

TEST_F(LoginItemTest, AHungLaunchctlIsKilledAtTheLimitAndCountsAsNotStarted) {
  writeAgent(agentXml(kLabel, {"/usr/bin/open", "-g", "-a", bundle(), "--args", "--tray"}));
  seedLaunchd({{"gui", {{"501", {{kLabel.toStdString(), true}}}}}});
  QFile faults(macsimRoot() + QStringLiteral("/faults.json"));
  ASSERT_TRUE(faults.open(QIODevice::WriteOnly));
  // The fault file makes launchctl hang instead of answering.
  faults.write(R"({"launchctl": "hang"})");
  faults.close();

  auto login = item(bundle());
  std::optional<bool> enabled;
  login->isEnabled([&enabled](bool value) { enabled = value; });
  // The call returns at once; the answer waits for launchctl or the limit.
  EXPECT_FALSE(enabled);
  ASSERT_EQ(runner_.calls.size(), 1);
  // One millisecond short of the limit, even after pending events are processed, there is still no
  // answer.
  clock_.advance(LoginItem::kLaunchctlLimit - 1ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(enabled);
  // The answer comes from the clock alone, without pumping events.
  clock_.advance(1ms);
  // Not started counts as not switched off by the user, so the item in place is on.
  EXPECT_EQ(enabled, true);
  // The runner still reports the process once it is killed; started is true because it did start.
  ASSERT_TRUE(pumpUntil([&] { return !runner_.results.empty(); }));
  EXPECT_TRUE(runner_.results[0].started);
  EXPECT_EQ(runner_.results[0].exitCode, -1);  // killed
}

TEST_F(LoginItemTest, ALaunchctlThatCannotStartCountsAsNotSwitchedOff) {
  writeAgent(agentXml(kLabel, {"/usr/bin/open", "-g", "-a", bundle(), "--args", "--tray"}));
  // Tools come from a folder that does not exist, so launchctl cannot start at all.
  const SystemPaths noTools = SystemPaths::relocated(root_.path(), root_.path() + QStringLiteral("/no-tools"));
  ProcessCommandRunner runner(noTools);
  LoginItem login(LoginItem::Setup{noTools, bundle(), kUid, &runner, &clock_, log_, volumeIsReadOnly});
  EXPECT_EQ(answer([&](auto done) { login.isEnabled(done); }), true);
}

TEST_F(LoginItemTest, AnAnswerNeverOutlivesTheItem) {
  writeAgent(agentXml(kLabel, {"/usr/bin/open", "-g", "-a", bundle(), "--args", "--tray"}));
  bool answered = false;
  auto login = item(bundle());
  login->isEnabled([&answered](bool) { answered = true; });
  // Destroying the item while launchctl runs must drop the pending answer.
  login.reset();
  ASSERT_TRUE(pumpUntil([&] { return !runner_.results.empty(); }));
  // Even after the run ends and the limit passes, the callback never fires.
  clock_.advance(LoginItem::kLaunchctlLimit);
  EXPECT_FALSE(answered);
}

TEST(CommandRunnerStreams, AChattyToolOnBothStreamsRunsToItsEnd) {
  QTemporaryDir root;
  const SystemPaths paths = SystemPaths::relocated(root.path(), QStringLiteral(MACSIM_DIR));
  ProcessCommandRunner runner(paths);
  std::optional<CommandResult> result;
  // 3,000,000 bytes on each stream, far more than a pipe buffer holds, so both streams must be
  // drained while the tool runs or it cannot finish.
  runner.runStoppable(QStringLiteral("sh"),
                      {QStringLiteral("-c"), QStringLiteral("head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero")},
                      {}, [&result](CommandResult r) { result = std::move(r); });
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->standardOutput.size(), 3000000);
  EXPECT_EQ(result->standardError.size(), 3000000);
}

}  // namespace
}  // namespace movaro::runner
