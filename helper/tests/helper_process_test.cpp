// Runs the built movaro-helper under a temporary root and talks to it over its socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// The environment block for the child is built by hand in spawn, so the parent's own environment
// is not passed on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The uid the tests treat as the console user. The helper reads it from the owner of the fake
// console file under the temporary root, and the socket owner tracks it.
constexpr uid_t kConsoleUid = 1000;
// A second ordinary uid that is never the console owner, used to check that the helper refuses
// other callers.
constexpr uid_t kOtherUid = 1001;

// Reads the whole file as raw bytes. A missing file yields an empty string, which lets the polling
// loops read the log before it exists.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A copy of the helper beside a stand-in engine file and packaged geo lists, as installed.
class HelperProcess {
 public:
  // Builds a temporary root laid out like an install: the helper copy in bin, geo lists in
  // bin/geo, and dev/console owned by kConsoleUid. Passing false leaves out the engine file, so
  // the helper's start-up check fails.
  explicit HelperProcess(bool withCore = true) {
    char tmpl[] = "/tmp/mhi-XXXXXX";
    // mkdtemp creates the directory with mode 0700. PrintPathsForAnyUser has to widen it before a
    // non-root user can reach the binary.
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/bin/geo");
    fs::create_directories(root_ + "/dev");
    fs::copy_file(MOVARO_HELPER_PATH, exe());
    if (withCore) std::ofstream(root_ + "/bin/movaro-core") << "#!/bin/sh\n";
    std::ofstream(root_ + "/bin/geo/geoip-cn.txt") << "1.0.1.0/24\n";
    std::ofstream(root_ + "/bin/geo/geosite-cn.txt") << "example.cn\n";
    std::ofstream(console()) << "";
    chown(console().c_str(), kConsoleUid, 0);
  }
  // Kills the helper first and then reaps it, so no zombie or live process still holds files under
  // the root when it is removed. pid_ is -1 once waitReady or waitExit has reaped it, which skips
  // this step.
  ~HelperProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  std::string exe() const { return root_ + "/bin/movaro-helper"; }
  std::string console() const { return root_ + "/dev/console"; }
  // Derived from root_ in the same way the helper is expected to derive it from MOVARO_DEV_ROOT,
  // so tests can stat the socket and directories it creates.
  std::string runDir() const { return root_ + "/Library/Application Support/Movaro/run"; }
  std::string sock() const { return runDir() + "/helper.sock"; }
  std::string log() const { return root_ + "/helper.log"; }

  // Starts the helper with argv[0] set to its own path and extra args appended. Its stderr is
  // opened in append mode onto log(), so each start adds to the same log that waitReady and the
  // tests search.
  void spawn(const std::vector<std::string>& args = {}) {
    std::vector<std::string> store{exe()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The only three variables the child sees. The dev root redirects every path the helper builds
    // into this temporary tree.
    std::vector<std::string> envStore{"MOVARO_DEV_ROOT=" + root_, "MOVARO_TOOLS_DIR=" + root_ + "/tools",
                                      "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // ASSERT in a void helper returns only from spawn. The calling test goes on, and pid_ may stay
    // -1.
    ASSERT_EQ(posix_spawn(&pid_, exe().c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits for the ready line (the helper needs no time of ours beyond start-up).
  bool waitReady() {
    // Polls every 50 ms for up to 200 rounds, about 10 s in all, for the ready line in the log.
    for (int i = 0; i < 200; ++i) {
      if (readFile(log()).find("小助手就绪") != std::string::npos) return true;
      int status;
      // If the helper has already exited, it is reaped here and pid_ is cleared, so the destructor
      // does not signal a pid that may have been reused.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Blocks until the helper ends. It returns the exit code, or 128 plus the signal number in the
  // shell's manner, so a SIGKILL reads as 137.
  int waitExit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid() const { return pid_; }

 private:
  std::string root_;
  pid_t pid_ = -1;
};

// Returns a connected Unix stream socket, or -1 if connect fails.
int connectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes. The zeroed struct keeps a terminator even when a
  // long path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes until every byte is sent, or stops quietly on the first error.
void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that closed early, such as the helper refusing an oversized
    // request, into an error return instead of a SIGPIPE that would kill the test binary.
    const auto n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Collects bytes until the peer closes, recv fails, or 30 s pass with nothing to read. The reply
// is therefore complete only once the helper ends the connection.
std::string readReply(int fd) {
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 30000) > 0) {
    const auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// One exchange; the sender keeps its side open unless asked to end it.
std::string ask(const std::string& sock, const std::string& request, bool endInput = false) {
  // On failure this returns a fixed text instead of -1, so an assertion on the reply shows the
  // cause directly.
  const int fd = connectTo(sock);
  if (fd < 0) return "connect failed";
  sendAll(fd, request);
  // Half-closing the write side lets the helper see end of input, which is how a truncated request
  // is delivered as such.
  if (endInput) shutdown(fd, SHUT_WR);
  auto reply = readReply(fd);
  close(fd);
  return reply;
}

// The same exchange from a child process whose peer credentials carry `uid`. The file system
// identity stays root so the 0600 socket can be opened whoever owns it.
std::string askAs(uid_t uid, const std::string& sock, const std::string& request) {
  // The reply travels back over a pipe because the child exits with _exit and shares no memory
  // with the test.
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    // Only the effective uid changes. Linux peer credentials record it at connect time, while
    // setfsuid(0) keeps file access as root for the 0600 socket. Exit code 2 marks a failed
    // switch, and the caller then gets an empty string.
    if (seteuid(uid) != 0) _exit(2);
    setfsuid(0);
    const auto reply = ask(sock, request);
    (void)!write(pipefd[1], reply.data(), reply.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  waitpid(child, nullptr, 0);
  return out;
}

// One helper is shared by every test in this suite, so tests that change its state, such as held
// connections or the console owner, undo the change before they end.
class RunningHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    helper_ = new HelperProcess();
    helper_->spawn();
    // On failure the helper's log is printed, which usually carries the reason it exited.
    ASSERT_TRUE(helper_->waitReady()) << readFile(helper_->log());
  }
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
  }
  static HelperProcess* helper_;
};
HelperProcess* RunningHelper::helper_ = nullptr;

TEST_F(RunningHelper, VersionAndStatusReplies) {
  // The second request shows that the key is matched regardless of case and that a trailing
  // newline is accepted. A JSON null parses but carries no command, so the command name in the
  // error is empty.
  EXPECT_EQ(ask(helper_->sock(), R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"36\"}\n");
  EXPECT_EQ(ask(helper_->sock(), "{\"Cmd\":\"status\"}\n"), "{\"ok\":true,\"status\":\"stopped\"}\n");
  EXPECT_EQ(ask(helper_->sock(), "null"), "{\"ok\":false,\"error\":\"unknown cmd: \"}\n");
}

// The root service waits most of its life: at rest it holds little memory of its own.
TEST_F(RunningHelper, AtRestHoldsLittleAnonymousMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized helper carries the sanitizer's own memory";
#endif
  // A round trip first, so the process has served a request before its memory is sampled.
  EXPECT_EQ(ask(helper_->sock(), R"({"cmd":"status"})"), "{\"ok\":true,\"status\":\"stopped\"}\n");
  long rssKiB = -1, anonKiB = -1;
  // /proc status lines look like "VmRSS:   1234 kB". stol skips the leading blanks and stops at "
  // kB", so the value is in KiB.
  std::istringstream status(readFile("/proc/" + std::to_string(helper_->pid()) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rssKiB = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) anonKiB = std::stol(line.substr(8));
  }
  ASSERT_GE(anonKiB, 0);
  RecordProperty("rss_kib", std::to_string(rssKiB));
  RecordProperty("anon_kib", std::to_string(anonKiB));
  // The bound is 4 MiB of anonymous memory. RSS is only recorded and printed, because it also
  // counts the mapped binary.
  EXPECT_LT(anonKiB, 4 * 1024) << "resident " << rssKiB << " KiB";
}

TEST_F(RunningHelper, SocketIsPrivateAndBelongsToTheConsoleUser) {
  struct stat st {};
  ASSERT_EQ(stat(helper_->sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, kConsoleUid);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The controlled directories and the seeded geo lists.
  const auto base = helper_->runDir() + "/..";
  // Both directories must be exactly 0700 (owner_all), with no group or other bits.
  EXPECT_EQ(fs::status(helper_->runDir() + "/providers").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(helper_->runDir() + "/state").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(readFile(base + "/geo/geosite-cn.txt"), "example.cn\n");
}

TEST_F(RunningHelper, CallersByPeerCredentials) {
  EXPECT_EQ(askAs(kConsoleUid, helper_->sock(), R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"36\"}\n");
  // The refusal names the caller's uid and pid and the console uid, and the same refusal is logged
  // to stderr.
  EXPECT_THAT(askAs(kOtherUid, helper_->sock(), R"({"cmd":"version"})"),
              ::testing::MatchesRegex(
                  R"(\{"ok":false,"error":"unauthorized: 拒绝:调用方 uid=1001\(pid=[0-9]+\),)"
                  R"(而坐在这台机器跟前的是 uid=1000 —— 不是当前登录用户也不是 root,不许驱动隧道"\}
)"));
  EXPECT_THAT(readFile(helper_->log()), ::testing::HasSubstr("[orvo-helper] ⛔ 拒绝:调用方 uid=1001"));
}

TEST_F(RunningHelper, BadRequests) {
  // Truncated JSON with the write side shut gets a bad-request reply instead of a wait for more
  // bytes.
  EXPECT_THAT(ask(helper_->sock(), R"({"cmd":"vers)", true),
              ::testing::StartsWith(R"({"ok":false,"error":"bad request: )"));
  EXPECT_THAT(ask(helper_->sock(), R"({"cmd":["version"]})"),
              ::testing::StartsWith(R"({"ok":false,"error":"bad request: cannot decode array)"));
  // The padding makes the request just over 4 MiB. The reply must stay under 400 bytes, so the
  // error does not echo the oversized input back.
  const auto huge = "{\"cmd\":\"version\",\"pad\":\"" + std::string(4 * 1024 * 1024 + 10, 'x') + "\"}";
  const auto reply = ask(helper_->sock(), huge);
  EXPECT_THAT(reply, ::testing::StartsWith(R"({"ok":false,"error":"bad request: )"));
  EXPECT_LT(reply.size(), 400u);
}

TEST_F(RunningHelper, SixtyFifthConnectionIsBusy) {
  std::vector<int> held;
  // Holding 64 idle connections fills every slot, so the next connection is answered at once with
  // the busy error.
  for (int i = 0; i < 64; ++i) {
    const int fd = connectTo(helper_->sock());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  EXPECT_EQ(ask(helper_->sock(), R"({"cmd":"version"})"),
            "{\"ok\":false,\"error\":\"busy: 同时在线的连接已达上限 64,请稍后再试\"}\n");
  // The held ones are still served: each gets its answer once it speaks.
  sendAll(held[0], R"({"cmd":"version"})");
  // A held connection was accepted and waits for its request. Only connections beyond the limit
  // are turned away.
  EXPECT_EQ(readReply(held[0]), "{\"ok\":true,\"data\":\"36\"}\n");
  for (int fd : held) close(fd);
  // Slots come back as the connections end.
  for (int i = 0; i < 100; ++i) {
    if (ask(helper_->sock(), R"({"cmd":"version"})") == "{\"ok\":true,\"data\":\"36\"}\n") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ask(helper_->sock(), R"({"cmd":"version"})"), "{\"ok\":true,\"data\":\"36\"}\n");
}

TEST_F(RunningHelper, SocketOwnerFollowsTheConsoleUser) {
  // Polls stat for up to 10 s, 100 tries of 100 ms, until the socket's owner is the wanted uid.
  auto ownerIs = [&](uid_t want) {
    for (int i = 0; i < 100; ++i) {  // the ticker runs every 2 s
      struct stat st {};
      if (stat(helper_->sock().c_str(), &st) == 0 && st.st_uid == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Handing the console to root must make the socket root-owned. The second chown restores
  // kConsoleUid so later tests still see the usual owner.
  chown(helper_->console().c_str(), 0, 0);
  EXPECT_TRUE(ownerIs(0));
  chown(helper_->console().c_str(), kConsoleUid, 0);
  EXPECT_TRUE(ownerIs(kConsoleUid));
  EXPECT_THAT(readFile(helper_->log()), ::testing::HasSubstr("管理 socket 属主已跟随控制台用户 uid=0"));
}

// Runs exe as uid in a child, with stdout and stderr merged into one pipe, and returns the text
// and wait status. Exit 99 means setuid failed and 98 means execv failed. uid 0 skips setuid and
// keeps the test's own identity.
std::string runAs(uid_t uid, const std::string& exe, const std::vector<std::string>& args, int& status) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    // setuid drops every uid for good, unlike askAs, so the helper truly runs as an ordinary user
    // here.
    if (uid != 0 && setuid(uid) != 0) _exit(99);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(98);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  waitpid(child, &status, 0);
  return out;
}

TEST(HelperCommandLine, PrintPathsForAnyUser) {
  HelperProcess h;
  // The installed copy must be reachable by an ordinary user.
  chmod(h.exe().c_str(), 0755);
  // Two parent_path calls go from root/bin/movaro-helper to root itself, the 0700 mkdtemp
  // directory that an ordinary user could not otherwise traverse.
  chmod(fs::path(h.exe()).parent_path().parent_path().c_str(), 0755);
  int status = 0;
  const auto out = runAs(kConsoleUid, h.exe(), {"-print-paths"}, status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> keys;
  std::istringstream in(out);
  // Keeps only the text before the first '=' on each line. The keys must come in exactly this
  // order.
  for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find('=')));
  EXPECT_THAT(
      keys, ::testing::ElementsAre("helperVersion", "supportDirName", "coreBinName", "coreBin", "runDir",
                                   "sockPath", "controlSock", "cfgPath", "logPath", "providersDir", "geoDir",
                                   "stateDir", "fakeIPStateBase", "tunStatePath", "proxyBackupPath"));
  EXPECT_THAT(out,
              ::testing::StartsWith("helperVersion=36\nsupportDirName=Movaro\ncoreBinName=movaro-core\n"));

  // With a second argument the option is not recognised: the service start stops at the root check.
  const auto refused = runAs(kConsoleUid, h.exe(), {"-print-paths", "x"}, status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // "YYYY/MM/DD hh:mm:ss [orvo-helper] text"
  ASSERT_GT(refused.size(), 20u);
  // The 19-character timestamp "YYYY/MM/DD hh:mm:ss" is cut off, so the rest starts with the space
  // before the tag. Positions 4 and 13 check the date and time separators without pinning the
  // clock.
  EXPECT_EQ(refused.substr(19), " [orvo-helper] 必须以 root 运行(由 LaunchDaemon 拉起)\n");
  EXPECT_EQ(refused[4], '/');
  EXPECT_EQ(refused[13], ':');
}

TEST(HelperCommandLine, MissingEngineIsFatal) {
  HelperProcess h(false);
  h.spawn();
  // Without the engine file beside it, the helper exits with status 1 before it gets ready.
  EXPECT_EQ(h.waitExit(), 1);
  EXPECT_THAT(readFile(h.log()), ::testing::HasSubstr("[orvo-helper] 找不到同目录的 movaro-core("));
}

TEST(HelperCommandLine, TerminationSignalEndsTheServiceCleanly) {
  HelperProcess h;
  // Extra arguments are ignored: the service still starts and reaches ready.
  h.spawn({"ignored", "args"});
  ASSERT_TRUE(h.waitReady()) << readFile(h.log());
  kill(h.pid(), SIGTERM);
  // SIGTERM leads to an orderly exit with code 0, not to a death by signal, which waitExit would
  // report as 143.
  EXPECT_EQ(h.waitExit(), 0);
  EXPECT_THAT(readFile(h.log()), ::testing::HasSubstr("收到退出信号,停子进程并清理"));
}

}  // namespace
