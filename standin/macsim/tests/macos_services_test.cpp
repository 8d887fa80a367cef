/*
 * Runs the simulated osascript, launchctl, xattr and open tools through the MacsimTest fixture.
 * Each case calls macsim(args), then compares the exit code and output and inspects files under
 * root_. The launchctl and open cases also read /proc for the processes that were started, to
 * check their signal masks, how they ended and whether they were reaped.
 */
#include <signal.h>
#include <sys/xattr.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "macsim_fixture.h"

namespace movaro::macsim::testing {
namespace {

// Returns an empty string once the process no longer exists, because the stream then reads
// nothing.
std::string readProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return {std::istreambuf_iterator<char>(in), {}};
}

using OsascriptTest = MacsimTest;
using LaunchctlTest = MacsimTest;
using XattrTest = MacsimTest;
using OpenTest = MacsimTest;

// One "Sig…" mask of /proc/<pid>/status, as bits.
unsigned long long signalMask(pid_t pid, const std::string& field) {
  // Lines look like "SigIgn:" followed by a hex mask; base 16 is parsed after the colon. A missing
  // field returns all bits set, so the "bit is clear" checks then fail too.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  ADD_FAILURE() << "no " << field << " for " << pid;
  return ~0ULL;
}

TEST_F(OsascriptTest, DoShellScriptAnswersAsMacOSDoes) {
  struct Case {
    std::string script;
    int exitCode;
    std::string out, err;
  };
  // A command's "a\nb\n" comes back with the inner newline as CR and one final LF unless line
  // endings are left unaltered. Error ranges span the whole script: "do shell script \"exit 2\""
  // is 24 characters, hence "0:24". Exit 5 with stderr "boom" reports the stderr text, and a
  // silent non-zero exit reports the generic message. Syntax ranges point at the offending text:
  // 16:18 runs from the unclosed quote to the end, and 18:20 covers the unknown "\q".
  const std::vector<Case> cases{
      {R"(do shell script "printf 'a\nb\n'")", 0, "a\rb\n", ""},
      {R"(do shell script "printf 'a\nb\n'" without altering line endings)", 0, "a\nb\n", ""},
      {R"(do shell script "echo \"q\" '\\'")", 0, "q \\\n", ""},
      {R"(do shell script "echo boom >&2; exit 5")", 1, "", "0:39: execution error: boom (5)\n"},
      {R"(do shell script "exit 2")", 1, "", "0:24: execution error: The command exited with a non-zero status. (2)\n"},
      {R"(display dialog "hi")", 1, "", "0:7: syntax error: Expected end of line, etc. but found identifier. (-2741)\n"},
      {R"(do shell script "x)", 1, "", "16:18: syntax error: Expected “\"” but found end of script. (-2741)\n"},
      {R"(do shell script "a\qb")", 1, "", "18:20: syntax error: Expected “\"” but found unknown token. (-2741)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = macsim({"osascript", "-e", c.script});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(OsascriptTest, TheAdministratorDialogRecordsItsPromptAndCanBeCancelled) {
  const auto marker = (root_ / "ran").string();
  // The prompt mixes non-ASCII text with escaped quotes and an escaped backslash, to check that
  // the recorded prompt is decoded.
  const std::string script = "do shell script \"touch " + marker + "\" with prompt \"装 \\\"x\\\" \\\\\" with administrator privileges";
  EXPECT_EQ(macsim({"osascript", "-e", script}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  auto state = nlohmann::json::parse(readFile("osascript.json"));
  // Setting admin_dialog to "cancel" in osascript.json makes the dialog refuse, so the same script
  // fails with -128 and the command never runs.
  state["admin_dialog"] = "cancel";
  writeFile("osascript.json", state.dump());
  const auto r = macsim({"osascript", "-e", script});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("execution error: User canceled. (-128)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Both runs record their prompt, the cancelled one included, in decoded form.
  EXPECT_EQ(nlohmann::json::parse(readFile("osascript.json"))["prompts"], nlohmann::json::array({"装 \"x\" \\", "装 \"x\" \\"}));
}

TEST_F(LaunchctlTest, BootstrapPrintBootout) {
  const auto log = (root_ / "daemon.log").string();
  // Entities appear in a program argument and in an environment value, so the log line "up a&b"
  // checks decoding in both places.
  writeFile("d.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>test.daemon</string>
  <key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>echo "up $GREETING" 1>&amp;2; exec sleep 60</string></array>
  <key>StandardErrorPath</key><string>)" + log + R"(</string>
  <key>EnvironmentVariables</key><dict><key>GREETING</key><string>a&amp;b</string></dict>
</dict></plist>)");
  const auto plist = (root_ / "d.plist").string();
  EXPECT_EQ(macsim({"launchctl", "print", "system/test.daemon"}).err,
            "Could not find service \"test.daemon\" in domain for system\n");
  // Before bootstrap the service is unknown and print exits 113; a second bootstrap of a loaded
  // service exits 5.
  EXPECT_EQ(macsim({"launchctl", "print", "system/test.daemon"}).exitCode, 113);

  ASSERT_EQ(macsim({"launchctl", "bootstrap", "system", plist}).exitCode, 0);
  const auto again = macsim({"launchctl", "bootstrap", "system", plist});
  EXPECT_EQ(again.exitCode, 5);
  EXPECT_EQ(again.err, "Bootstrap failed: 5: Input/output error\n");

  const auto printed = macsim({"launchctl", "print", "system/test.daemon"});
  EXPECT_EQ(printed.exitCode, 0);
  EXPECT_NE(printed.out.find("state = running"), std::string::npos);
  const auto at = printed.out.find("pid = ");
  ASSERT_NE(at, std::string::npos);
  // std::stoi reads the leading digits after "pid = " and stops at the line end.
  const pid_t pid = std::stoi(printed.out.substr(at + 6));
  // Polls for up to 200 × 10 ms = 2 s for the daemon's first stderr line.
  for (int i = 0; i < 200 && readFile("daemon.log").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile("daemon.log"), "up a&b\n");

  EXPECT_EQ(macsim({"launchctl", "bootout", "system/test.daemon"}).exitCode, 0);
  // Ended: gone, or a zombie that this machine's init has not reaped yet.
  const auto stat = readProcStat(pid);
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  // A second bootout of the now unloaded service exits 3.
  EXPECT_EQ(macsim({"launchctl", "bootout", "system/test.daemon"}).exitCode, 3);
}

TEST_F(LaunchctlTest, DisabledServicesOfTheUsersDomain) {
  EXPECT_EQ(macsim({"launchctl", "print-disabled", "gui/501"}).out, "disabled services = {\n}\n\n");
  // Re-enabling b.agent keeps it listed as enabled rather than removing it, and gui/502 entries
  // are stored under their own user in launchd.json.
  ASSERT_EQ(macsim({"launchctl", "disable", "gui/501/a.agent"}).exitCode, 0);
  ASSERT_EQ(macsim({"launchctl", "disable", "gui/501/b.agent"}).exitCode, 0);
  ASSERT_EQ(macsim({"launchctl", "enable", "gui/501/b.agent"}).exitCode, 0);
  ASSERT_EQ(macsim({"launchctl", "disable", "gui/502/c.agent"}).exitCode, 0);
  const auto printed = macsim({"launchctl", "print-disabled", "gui/501"});
  EXPECT_EQ(printed.exitCode, 0);
  EXPECT_EQ(printed.out, "disabled services = {\n\t\"a.agent\" => disabled\n\t\"b.agent\" => enabled\n}\n\n");
  EXPECT_EQ(nlohmann::json::parse(readFile("launchd.json"))["gui"]["502"], nlohmann::json({{"c.agent", true}}));

  auto state = nlohmann::json::parse(readFile("launchd.json"));
  // The print_disabled_format setting switches the printed values from disabled/enabled to
  // true/false.
  state["print_disabled_format"] = "booleans";
  writeFile("launchd.json", state.dump());
  EXPECT_EQ(macsim({"launchctl", "print-disabled", "gui/501"}).out,
            "disabled services = {\n\t\"a.agent\" => true\n\t\"b.agent\" => false\n}\n\n");
}

TEST_F(LaunchctlTest, DisabledServicesRefuseOtherTargets) {
  // Each of these targets names the wrong domain, has an empty or non-numeric user, or has a
  // missing or nested service name.
  const std::vector<std::vector<std::string>> refused{
      {"launchctl", "print-disabled"},          {"launchctl", "print-disabled", "gui/"},
      {"launchctl", "print-disabled", "gui/x"}, {"launchctl", "print-disabled", "user/501"},
      {"launchctl", "enable", "gui/501"},       {"launchctl", "enable", "gui/501/"},
      {"launchctl", "disable", "system/a"},     {"launchctl", "disable", "gui/5x1/a"},
      {"launchctl", "disable", "gui/501/a/b"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    const auto r = macsim(args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_NE(r.err.find("Usage: launchctl " + args[1]), std::string::npos) << r.err;
  }
  // Refused commands must not create the state file.
  EXPECT_FALSE(std::filesystem::exists(root_ / "launchd.json"));
}

TEST_F(XattrTest, QuarantineAttribute) {
  writeFile("f", "x");
  const auto f = (root_ / "f").string();
  const auto missing = macsim({"xattr", "-p", "com.apple.quarantine", f});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "xattr: " + f + ": No such xattr: com.apple.quarantine\n");
  ASSERT_EQ(macsim({"xattr", "-w", "com.apple.quarantine", "0081;x", f}).exitCode, 0);
  // The value is read through the Linux "user." namespace; "0081;x" is 6 bytes and fits the
  // 16-byte buffer.
  char value[16] = {};
  EXPECT_EQ(::getxattr(f.c_str(), "user.com.apple.quarantine", value, sizeof value), 6);
  EXPECT_EQ(macsim({"xattr", "-p", "com.apple.quarantine", f}).out, "0081;x\n");
  EXPECT_EQ(macsim({"xattr", "-d", "com.apple.quarantine", f}).exitCode, 0);
  // A second delete finds nothing and exits 1.
  EXPECT_EQ(macsim({"xattr", "-d", "com.apple.quarantine", f}).exitCode, 1);
}

// The swap script ignores TERM, INT and HUP while it opens the new version; the application it
// opens must still end on them.
TEST_F(OpenTest, TheApplicationStartsWithoutTheCallersIgnoredOrBlockedSignals) {
  const auto app = root_ / "Sleeper.app";
  std::filesystem::create_directories(app / "Contents/MacOS");
  writeFile("Sleeper.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>Sleeper</string></dict></plist>\n");
  writeFile("Sleeper.app/Contents/MacOS/Sleeper", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(app / "Contents/MacOS/Sleeper", std::filesystem::perms::owner_all);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved[3]{};
  const int ignored[] = {SIGTERM, SIGINT, SIGHUP};
  // Signals are ignored and SIGUSR1 is blocked only around the macsim call and restored right
  // after, so the rest of the test process keeps its usual dispositions.
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &ignore, &saved[i]);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
  const auto opened = macsim({"open", app.string()});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &saved[i], nullptr);

  ASSERT_EQ(opened.exitCode, 0) << opened.err;
  const auto log = readFile("opened.log");
  // std::stol reads the pid at the start of opened.log.
  const pid_t pid = static_cast<pid_t>(std::stol(log));
  ASSERT_GT(pid, 0);
  // Bit n−1 stands for signal n, so SIGTERM (15) is 0x4000.
  const auto bit = [](int signal) { return 1ULL << (signal - 1); };
  const auto ignoredNow = signalMask(pid, "SigIgn");
  const auto blockedNow = signalMask(pid, "SigBlk");
  ::kill(pid, SIGKILL);
  for (const int signal : ignored) EXPECT_EQ(ignoredNow & bit(signal), 0ULL) << signal;
  EXPECT_EQ(blockedNow & bit(SIGUSR1), 0ULL);
}

// What an opened application prints and how it ended land in opened/<pid>.log, so that one that
// ends early can be read afterwards.
TEST_F(OpenTest, TheApplicationsOutputAndItsEndingAreKeptUnderItsPid) {
  struct Case {
    const char* name;
    std::string body;  // the executable's shell text
    int signal;        // sent once it runs; 0: none
    std::string log;
  };
  const std::vector<Case> cases{
      {"ends on its own", "echo to-out\necho to-err >&2\nexit 3\n", 0, "to-out\nto-err\n"},
      {"ended by a signal", "echo waiting\nexec sleep 600\n", SIGTERM, "waiting\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "Teller" + std::to_string(i);
    const auto app = root_ / (name + ".app");
    std::filesystem::create_directories(app / "Contents/MacOS");
    writeFile(name + ".app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>" + name + "</string></dict></plist>\n");
    writeFile(name + ".app/Contents/MacOS/" + name, "#!/bin/sh\n" + c.body);
    std::filesystem::permissions(app / "Contents/MacOS" / name, std::filesystem::perms::owner_all);
    const auto opened = macsim({"open", app.string()});
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    const auto lines = readFile("opened.log");
    // Searching from size−2 skips the final newline, so this picks out the last line, "<pid>
    // <exe>\n", which belongs to the application just opened.
    const auto last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
    const pid_t pid = static_cast<pid_t>(std::stol(last));
    const std::string exe = (app / "Contents/MacOS" / name).string();
    ASSERT_EQ(last, std::to_string(pid) + ' ' + exe + '\n');
    const std::string log = "opened/" + std::to_string(pid) + ".log";
    // Waits up to 10 s for the first output line, so the signal arrives after the script has
    // started rather than before.
    if (c.signal != 0) {
      for (int wait = 0; wait < 1000 && readFile(log).empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid, c.signal);
    }
    const std::string ending = "macsim: " + exe + " (pid " + std::to_string(pid) + ") " +
                               (c.signal != 0 ? "was ended by signal 15 (SIGTERM)" : "exited with status 3") + "\n";
    // Polls for up to 30 s for the line that opened records when the application ends.
    for (int wait = 0; wait < 3000 && readFile(log).find("macsim: ") == std::string::npos; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(log), c.log + ending);
  }
}

// The forms of open that start an application, the login item's own command among them
// (open -g -a APP --args --tray): what follows --args is the application's command line. Other
// forms are refused and start nothing.
TEST_F(OpenTest, TakesTheApplicationFormsAndPassesOnWhatFollowsArgs) {
  struct Case {
    std::vector<std::string> before;  // the words before the bundle
    std::vector<std::string> after;   // the words after it
    int exitCode;
    std::string seen;  // the application's arguments, each followed by '|'
  };
  // Refused forms: --tray without --args, -n, options after the bundle, and a repeated -a. A
  // second --args after the first is passed on as an ordinary argument.
  const std::vector<Case> cases = {
      {{}, {}, 0, ""},
      {{"-g", "-a"}, {"--args", "--tray"}, 0, "--tray|"},
      {{"-a"}, {"--args", "-x", "two words", "--args"}, 0, "-x|two words|--args|"},
      {{"-g"}, {}, 0, ""},
      {{"-a"}, {"--tray"}, 1, ""},
      {{"-n"}, {}, 1, ""},
      {{}, {"-g", "-a"}, 1, ""},
      {{"-a", "-a"}, {}, 1, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // An application of its own per case: a running one is only brought forward.
    const std::string name = "Recorder" + std::to_string(i);
    const auto app = root_ / (name + ".app");
    std::filesystem::create_directories(app / "Contents/MacOS");
    writeFile(name + ".app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>" + name + "</string></dict></plist>\n");
    const auto seen = root_ / (name + ".args");
    // The script writes to a .part file and renames it, so the exists() check only succeeds once
    // the argument list is complete.
    writeFile(name + ".app/Contents/MacOS/" + name,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >'" + seen.string() + ".part'\nmv '" +
                  seen.string() + ".part' '" + seen.string() + "'\n");
    std::filesystem::permissions(app / "Contents/MacOS" / name, std::filesystem::perms::owner_all);
    std::vector<std::string> words{"open"};
    words.insert(words.end(), c.before.begin(), c.before.end());
    words.push_back(app.string());
    words.insert(words.end(), c.after.begin(), c.after.end());
    SCOPED_TRACE(i);
    const auto opened = macsim(words);
    EXPECT_EQ(opened.exitCode, c.exitCode) << opened.err;
    if (c.exitCode != 0) {
      EXPECT_NE(opened.err.find("Usage: open"), std::string::npos) << opened.err;
      continue;
    }
    // Waits up to 5 s for the renamed argument file.
    for (int wait = 0; wait < 500 && !std::filesystem::exists(seen); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(name + ".args"), c.seen);
  }
  // Nothing was started by a refused form.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].exitCode != 0) {
      EXPECT_FALSE(std::filesystem::exists(root_ / ("Recorder" + std::to_string(i) + ".args"))) << i;
    }
  }
}

}  // namespace
}  // namespace movaro::macsim::testing
