/*
 * Tests of the single-instance guard, using copies built in this process on a shared fake clock,
 * raw sockets and forked children as peers, and driver processes as real second copies. The first
 * copy to check serves a local socket in a private directory. Later copies read its greeting, hand
 * over their links, and end either on its answer or after the yield delay. Further cases cover
 * what the server accepts from peers, stale or foreign sockets, unusable directories, silence
 * timeouts, and many copies racing to check at once.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "EventPump.h"
#include "LinkBridge.h"
#include "RecordingLog.h"
#include "SingleInstance.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "core/async/fake_scheduler.h"
#include "platform/desktop/desktop_bridge.h"
#include "test_run.h"

namespace movaro::runner {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

// One copy of the application in this process, recording what reaches it.
struct Copy {
  // Each copy gets its own log, so one copy's lines are checked apart from another's.
  std::shared_ptr<testing::RecordingLog> log = std::make_shared<testing::RecordingLog>();
  // One entry per openUrls call, which keeps how the links were grouped.
  QList<QStringList> opened;
  int shown = 0;
  bool ended = false;
  // Declared last so it is destroyed first, before the fields its callbacks write through the raw
  // Copy pointer.
  std::unique_ptr<SingleInstance> instance;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Every copy in one test derives the same directory from the temporary root, so they all meet at
  // one socket path.
  QString directory() const {
    return SingleInstance::directoryIn(SystemPaths::relocated(root_.path(), root_.path()));
  }

  // connectWait defaults to the guard's own wait; a test passes 0ms to check without waiting for a
  // connect.
  std::unique_ptr<Copy> copy(qint64 pid, const QString& bundle,
                             std::chrono::milliseconds connectWait = SingleInstance::kConnectWait) {
    auto c = std::make_unique<Copy>();
    SingleInstance::Setup setup;
    setup.directory = directory();
    setup.bundlePath = bundle;
    setup.pid = pid;
    setup.scheduler = &clock_;
    setup.log = c->log;
    // The callbacks capture the raw Copy, which outlives its instance because the Copy owns it.
    setup.endProcess = [raw = c.get()] { raw->ended = true; };
    setup.openUrls = [raw = c.get()](const QStringList& urls) { raw->opened.append(urls); };
    setup.showMainWindow = [raw = c.get()] { ++raw->shown; };
    setup.connectWait = connectWait;
    c->instance = std::make_unique<SingleInstance>(std::move(setup));
    return c;
  }

  // A raw peer of the serving copy, as any local process could connect.
  std::unique_ptr<QLocalSocket> rawPeer() {
    auto socket = std::make_unique<QLocalSocket>();
    // instance.sock in the shared directory is the path the serving copy listens on.
    socket->connectToServer(directory() + QStringLiteral("/instance.sock"));
    EXPECT_TRUE(socket->waitForConnected(5000));
    return socket;
  }

  static QByteArray readLine(QLocalSocket& socket) {
    // Waits until a whole line is buffered or the connection is no longer connected; after a drop
    // it returns whatever is left, possibly nothing.
    EXPECT_TRUE(pumpUntil([&] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; }));
    return socket.readLine();
  }

  // A short root under /tmp keeps the socket path inside the Unix socket path length limit.
  QTemporaryDir root_{QStringLiteral("/tmp/msi-XXXXXX")};
  FakeScheduler clock_;
};

TEST_F(SingleInstanceTest, ASecondCopyHandsItsLinksToTheFirstAndEndsAtOnce) {
  auto first = copy(4242, QStringLiteral("/Applications/Movaro.app"));
  // The first check finds no peer and starts serving, so it returns false.
  ASSERT_FALSE(first->instance->checkAtLaunch());
  auto second = copy(4343, QStringLiteral("/Volumes/Other/Movaro.app"));
  ASSERT_TRUE(second->instance->checkAtLaunch());
  EXPECT_TRUE(second->instance->yielding());

  LinkBridge secondsLinks([] {});
  // Of the two, only the link with the application's own scheme reaches the first copy.
  deliverOpenedUrls(*second->instance, secondsLinks,
                    {QStringLiteral("movaro://import?url=a"), QStringLiteral("not a url")});
  // Delivering through the yielding instance leaves nothing pending in the second copy's own
  // bridge.
  EXPECT_FALSE(secondsLinks.pending());
  // No virtual time passes: the answer of the first copy ends the second, not its timer.
  ASSERT_TRUE(pumpUntil([&] { return second->ended; }));
  // The first copy opens the link in one batch and comes forward once.
  EXPECT_EQ(first->opened, QList<QStringList>{{QStringLiteral("movaro://import?url=a")}});
  EXPECT_EQ(first->shown, 1);
  ASSERT_TRUE(second->instance->other());
  // other() names the copy yielded to, using the pid from its greeting.
  EXPECT_EQ(second->instance->other()->pid, 4242);
  // Exactly one line, naming the first copy's pid and bundle path.
  EXPECT_EQ(second->log->lines(),
            QStringList{QStringLiteral("[Movaro] 已经有一个沐岚在跑(pid 4242,/Applications/Movaro.app),本实例让位")});
  EXPECT_FALSE(first->ended);
  EXPECT_FALSE(first->instance->yielding());
}

TEST_F(SingleInstanceTest, ASecondCopyHandsOverOnlyLinksOfItsOwnScheme) {
  auto first = copy(4242, QStringLiteral("/Applications/Movaro.app"));
  ASSERT_FALSE(first->instance->checkAtLaunch());
  auto second = copy(4343, QString());
  ASSERT_TRUE(second->instance->checkAtLaunch());
  LinkBridge secondsLinks([] {});
  deliverOpenedUrls(*second->instance, secondsLinks,
                    {QStringLiteral("https://example.com/a"), QStringLiteral("MOVARO://import?url=b")});
  ASSERT_TRUE(pumpUntil([&] { return second->ended; }));
  EXPECT_EQ(first->opened, QList<QStringList>{{QStringLiteral("MOVARO://import?url=b")}});
}

TEST_F(SingleInstanceTest, ASecondCopyWithOnlyLinksOfAnotherSchemeLeavesTheFirstAlone) {
  auto first = copy(4242, QStringLiteral("/Applications/Movaro.app"));
  ASSERT_FALSE(first->instance->checkAtLaunch());
  auto second = copy(4343, QString());
  ASSERT_TRUE(second->instance->checkAtLaunch());
  LinkBridge secondsLinks([] {});
  deliverOpenedUrls(*second->instance, secondsLinks, {QStringLiteral("https://example.com/a")});
  // Nothing to wait for: no message, no answer.
  EXPECT_TRUE(second->ended);
  EXPECT_FALSE(secondsLinks.pending());
  second.reset();
  // A peer's request on its own connection: only that one reaches the first copy.
  auto peer = rawPeer();
  // The first line a peer reads is the serving copy's greeting.
  ASSERT_FALSE(readLine(*peer).isEmpty());
  peer->write("{\"links\":[]}\n");
  EXPECT_EQ(readLine(*peer), "{\"done\":true}\n");
  // shown is 1 because of this peer alone: the second copy had nothing to hand over and never
  // brought the first copy forward.
  EXPECT_EQ(first->shown, 1);
  EXPECT_TRUE(first->opened.isEmpty());
}

TEST_F(SingleInstanceTest, ASecondCopyWithoutLinksEndsAfterTheYieldDelayAndBringsTheFirstForward) {
  auto first = copy(10, QString());
  ASSERT_FALSE(first->instance->checkAtLaunch());
  auto second = copy(11, QStringLiteral("/b/Movaro.app"));
  ASSERT_TRUE(second->instance->checkAtLaunch());
  // The yield line is logged once the greeting arrives, which takes event processing and no
  // virtual time.
  ASSERT_TRUE(pumpUntil([&] { return !second->log->lines().isEmpty(); }));
  // The first copy's empty bundle shows as ? in the yield line.
  EXPECT_EQ(second->log->lines(), QStringList{QStringLiteral("[Movaro] 已经有一个沐岚在跑(pid 10,?),本实例让位")});

  // One millisecond short of the yield delay the copy still runs; the last millisecond ends it.
  clock_.advance(SingleInstance::kYieldDelay - 1ms);
  EXPECT_FALSE(second->ended);
  clock_.advance(1ms);
  EXPECT_TRUE(second->ended);
  // Without links the second copy still asks the first to come forward, but nothing is opened.
  ASSERT_TRUE(pumpUntil([&] { return first->shown == 1; }));
  EXPECT_TRUE(first->opened.isEmpty());

  // The timer and a late call of the system end the copy once.
  second->ended = false;
  // A late leave, after the timer has ended the copy, does not call endProcess a second time.
  second->instance->leave({QStringLiteral("movaro://late")});
  EXPECT_FALSE(second->ended);
}

TEST_F(SingleInstanceTest, AFirstCopyThatNeverAnswersStillLetsTheSecondEnd) {
  ASSERT_TRUE(QDir().mkpath(directory()));
  QLocalServer hung;  // accepts, never reads nor writes
  ASSERT_TRUE(hung.listen(directory() + QStringLiteral("/instance.sock")));
  auto second = copy(11, QString());
  ASSERT_TRUE(second->instance->checkAtLaunch());
  // leave connects and writes, but the hung server never answers, so only the timer can end the
  // copy.
  second->instance->leave({QStringLiteral("movaro://import?url=a")});
  ASSERT_TRUE(pumpUntil([&] { return hung.hasPendingConnections(); }));
  EXPECT_FALSE(second->ended);
  clock_.advance(SingleInstance::kYieldDelay);
  EXPECT_TRUE(second->ended);
  // With no greeting received, other() stays empty.
  EXPECT_FALSE(second->instance->other());
}

// A listening socket bound at `path` that no QLocalServer of this process serves.
int rawListener(const QByteArray& path) {
  // Binds without listening, so the caller decides whether to listen and from which process; the
  // zeroed address supplies the terminating zero when the path is shorter than sun_path.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

ino_t inodeOf(const QByteArray& path) {
  struct stat info {};
  // Gives 0 when the path cannot be examined, e.g. after removal; lstat looks at the socket file
  // itself, not at a link target.
  return ::lstat(path.constData(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(SingleInstanceTest, ACopyYieldsOnlyToALivePeerAndAlwaysSaysSo) {
  const QByteArray path = QFile::encodeName(directory() + QStringLiteral("/instance.sock"));
  const QString pid = QString::number(::getpid());
  // What a case leaves open until it is done.
  struct Held {
    std::vector<int> fds;
    std::unique_ptr<QLocalServer> server;
    pid_t unreaped = 0;
    ~Held() {
      for (int fd : fds) ::close(fd);
      if (unreaped > 0) ::waitpid(unreaped, nullptr, 0);
    }
  };
  // The listener's process listens and ends; `reap` tells whether its parent collected it.
  const auto endedListener = [&path](bool reap) {
    return [&path, reap](Held& held) {
      const int fd = rawListener(path);
      held.fds.push_back(fd);
      const pid_t child = ::fork();
      // In the child: listen, then exit with 0 on success and 1 otherwise; _exit skips the
      // parent's cleanup handlers.
      if (child == 0) ::_exit(::listen(fd, 8) == 0 ? 0 : 1);
      if (reap) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(WEXITSTATUS(status), 0);
      } else {
        held.unreaped = child;
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
      }
    };
  };
  // serve prepares the socket path; yields is what checkAtLaunch must return; lineAtOnce is the
  // first log line right after the check, and lineAtLast is the whole log at the end.
  struct Case {
    const char* name;
    std::function<void(Held&)> serve;
    bool yields;
    QString lineAtOnce;   // written by the check itself
    QString lineAtLast;   // written by the time the copy ends
  };
  const std::vector<Case> cases{
      {"accepts but never greets",
       [this](Held& held) {
         held.server = std::make_unique<QLocalServer>();
         ASSERT_TRUE(held.server->listen(directory() + QStringLiteral("/instance.sock")));
       },
       true, {}, QStringLiteral("[Movaro] 已经有一个沐岚在跑(pid %1,?),本实例让位").arg(pid)},
      {"never accepts and its queue is full",
       [&path](Held& held) {
         const int fd = rawListener(path);
         held.fds.push_back(fd);
         // A backlog of 0, with nothing accepting, lets the queue fill after a few connects.
         ASSERT_EQ(::listen(fd, 0), 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::memcpy(address.sun_path, path.constData(), path.size());
         // Connects until the system refuses with EAGAIN, meaning the queue is full; the bound of
         // 64 stops the loop if the queue never fills.
         for (;;) {
           const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
           held.fds.push_back(waiting);
           if (::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
             ASSERT_EQ(errno, EAGAIN);
             break;
           }
           ASSERT_LT(held.fds.size(), 64u);
         }
       },
       true, QStringLiteral("[Movaro] 已经有一个沐岚在跑(pid ?,?),本实例让位"),
       QStringLiteral("[Movaro] 已经有一个沐岚在跑(pid ?,?),本实例让位")},
      {"listened from a process that has ended", endedListener(true), false, {}, {}},
      {"listened from a process that has ended unreaped", endedListener(false), false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(directory()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(directory()));
    Held held;
    c.serve(held);
    if (::testing::Test::HasFatalFailure()) return;
    // The socket file's inode before the check shows later whether the copy replaced it.
    const ino_t served = inodeOf(path);
    // No connect is waited for: a full queue must not read as an empty place.
    auto second = copy(11, QString(), 0ms);
    EXPECT_EQ(second->instance->checkAtLaunch(), c.yields);
    // value(0) gives an empty string when nothing was logged, which matches an empty lineAtOnce.
    EXPECT_EQ(second->log->lines().value(0), c.lineAtOnce);
    if (c.yields) {
      EXPECT_EQ(inodeOf(path), served) << "the live copy's socket was replaced";
      // With no greeting received, the yield delay is what ends the copy.
      clock_.advance(SingleInstance::kYieldDelay);
      EXPECT_TRUE(second->ended);
      EXPECT_EQ(second->log->lines(), QStringList{c.lineAtLast});
      EXPECT_FALSE(second->instance->other());
    } else {
      // This copy serves now: a peer gets its greeting.
      EXPECT_NE(inodeOf(path), served);
      auto peer = rawPeer();
      // The greeting carries the bundle path, empty here, and the pid the copy was given.
      EXPECT_EQ(readLine(*peer), "{\"bundle\":\"\",\"pid\":11}\n");
      EXPECT_TRUE(second->log->lines().isEmpty()) << second->log->lines().join(u'\n').toStdString();
    }
    second.reset();
  }
}

TEST_F(SingleInstanceTest, ACopyLaunchedWithoutLinksNamesTheCopyItYieldsTo) {
  ASSERT_TRUE(QDir().mkpath(directory()));
  QLocalServer first;
  ASSERT_TRUE(first.listen(directory() + QStringLiteral("/instance.sock")));
  auto second = copy(11, QString());
  ASSERT_TRUE(second->instance->checkAtLaunch());
  // The greeting reaches the second copy's side before that copy's loop runs again.
  ASSERT_TRUE(first.waitForNewConnection(5000));
  QLocalSocket* peer = first.nextPendingConnection();
  // A greeting written by hand takes the place of a serving copy.
  peer->write(R"({"bundle":"/Applications/Movaro.app","pid":4242})" "\n");
  ASSERT_TRUE(peer->waitForBytesWritten(5000));
  LinkBridge links([] {});
  // With no links and the greeting already in, the copy ends at once and names the pid and bundle
  // it read.
  deliverOpenedUrls(*second->instance, links, {});
  EXPECT_TRUE(second->ended);
  EXPECT_EQ(second->log->lines(),
            QStringList{QStringLiteral("[Movaro] 已经有一个沐岚在跑(pid 4242,/Applications/Movaro.app),本实例让位")});
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedCopyIsTakenOver) {
  ASSERT_TRUE(QDir().mkpath(directory()));
  const QByteArray path = QFile::encodeName(directory() + QStringLiteral("/instance.sock"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // bound, never listened: what a crashed copy leaves
  ASSERT_TRUE(QFile::exists(QFile::decodeName(path)));

  // A bound socket that nobody listens on is dead, so the first copy takes the path over instead
  // of yielding.
  auto first = copy(1, QString());
  EXPECT_FALSE(first->instance->checkAtLaunch());
  auto second = copy(2, QString());
  EXPECT_TRUE(second->instance->checkAtLaunch());
  // The second copy learns pid 1 from the new server's greeting.
  ASSERT_TRUE(pumpUntil([&] { return second->instance->other().has_value(); }));
  EXPECT_EQ(second->instance->other()->pid, 1);
}

TEST_F(SingleInstanceTest, WithoutAPrivateDirectoryTheCopyRunsUnguarded) {
  struct Case {
    const char* name;
    // prepare sets up what lies at the guard's directory path before the check; guarded says
    // whether the copy ends up serving.
    std::function<void(const QString& dir)> prepare;
    bool guarded;
  };
  const std::vector<Case> cases{
      {"an open directory is closed to others", [](const QString& dir) {
         // A directory open to everyone is still used, but it is narrowed to 0700, which is
         // checked below.
         QDir().mkpath(dir);
         ::chmod(QFile::encodeName(dir).constData(), 0777);
       }, true},
      {"a link in place of the directory", [this](const QString& dir) {
         QDir().mkpath(dir.section(u'/', 0, -2));
         QDir().mkpath(root_.path() + QStringLiteral("/elsewhere"));
         // A symbolic link at the directory path is refused even though its target is a real
         // directory.
         QFile::link(root_.path() + QStringLiteral("/elsewhere"), dir);
       }, false},
      {"a file in place of the directory", [](const QString& dir) {
         QDir().mkpath(dir.section(u'/', 0, -2));
         QFile file(dir);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(root_.path()).removeRecursively();
    QDir().mkpath(root_.path());
    c.prepare(directory());
    auto only = copy(1, QString());
    // In every case the copy is the only one, so checkAtLaunch never yields here.
    EXPECT_FALSE(only->instance->checkAtLaunch());
    EXPECT_EQ(QFile::exists(directory() + QStringLiteral("/instance.sock")), c.guarded);
    // Only guarded copies log nothing; each unguarded copy logs at least one line.
    EXPECT_EQ(only->log->lines().isEmpty(), c.guarded) << only->log->lines().join(u'\n').toStdString();
    if (c.guarded) {
      struct stat info {};
      ASSERT_EQ(::stat(QFile::encodeName(directory()).constData(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
  }
}

TEST(SingleInstance, ASocketPathBeyondTheSystemLimitLeavesTheCopyUnguarded) {
  QTemporaryDir root(QStringLiteral("/tmp/msi-XXXXXX"));
  FakeScheduler clock;
  auto log = std::make_shared<testing::RecordingLog>();
  SingleInstance::Setup setup;
  // A 100-character name on top of the root pushes the socket path past the 103-byte limit the
  // logged message states.
  setup.directory = root.path() + u'/' + QString(100, u'd');
  setup.scheduler = &clock;
  setup.log = log;
  SingleInstance only(std::move(setup));
  EXPECT_FALSE(only.checkAtLaunch());
  EXPECT_EQ(log->lines().size(), 1);
  // The check fails open: the copy runs unguarded and logs a single line naming the path limit.
  EXPECT_TRUE(log->lines().value(0).startsWith(QStringLiteral("[Movaro] 单实例检查没做成(socket path longer than 103")));
}

TEST_F(SingleInstanceTest, WhatAPeerSendsIsCheckedBeforeItReachesTheApplication) {
  auto first = copy(77, QStringLiteral("/Applications/Movaro.app"));
  ASSERT_FALSE(first->instance->checkAtLaunch());
  // A message of exactly `size` bytes before its line feed.
  const auto sized = [](qsizetype size) {
    const QByteArray head = R"({"links":["movaro://import?pad=)";
    const QByteArray tail = R"("]})";
    return head + QByteArray(size - head.size() - tail.size(), 'a') + tail;
  };
  struct Case {
    const char* name;
    QByteArray bytes;
    QList<QStringList> opened;
    bool answered;  // else dropped
  };
  // All cases reuse the one serving copy, each over a fresh connection.
  const std::vector<Case> cases{
      {"only texts that parse as URLs", R"({"links":["movaro://a","https://example.com/b","not a url","",5,"http://x y"]})" "\n",
       {{"movaro://a", "https://example.com/b"}}, true},
      {"no links: only the window", "{\"links\":[]}\n", {}, true},
      {"a message at the size limit", sized(SingleInstance::kMaxMessage) + '\n',
       {{QString::fromLatin1(sized(SingleInstance::kMaxMessage).mid(11).chopped(3))}}, true},
      {"one byte over the limit", sized(SingleInstance::kMaxMessage + 1) + '\n', {}, false},
      {"an endless line", QByteArray(3 * SingleInstance::kMaxMessage, 'x'), {}, false},
      {"not JSON", "hello\n", {}, false},
      {"links that are not a list", R"({"links":"movaro://a"})" "\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first->opened.clear();
    first->shown = 0;
    auto peer = rawPeer();
    const QByteArray greeting = readLine(*peer);
    EXPECT_EQ(greeting, R"({"bundle":"/Applications/Movaro.app","pid":77})" "\n");
    peer->write(c.bytes);
    // Waits for a reply line or a dropped connection, whichever the case brings.
    ASSERT_TRUE(pumpUntil([&] { return peer->canReadLine() || peer->state() != QLocalSocket::ConnectedState; }));
    if (c.answered) {
      EXPECT_EQ(peer->readLine(), "{\"done\":true}\n");
      EXPECT_EQ(first->shown, 1);
    } else {
      // A dropped message gets no bytes back and never brings the copy forward.
      EXPECT_EQ(peer->readAll(), QByteArray());
      EXPECT_EQ(first->shown, 0);
    }
    EXPECT_EQ(first->opened, c.opened);
  }
}

TEST_F(SingleInstanceTest, APeerSilentForTwoSecondsIsDropped) {
  auto first = copy(1, QString());
  ASSERT_FALSE(first->instance->checkAtLaunch());
  auto peer = rawPeer();
  ASSERT_FALSE(readLine(*peer).isEmpty());
  // Silence counts from the last thing the peer sent.
  for (int round = 0; round < 2; ++round) {
    // Each message, sent 1 ms before the silence limit, restarts the count; after two rounds, a
    // full kPeerSilence with nothing sent ends the connection.
    clock_.advance(SingleInstance::kPeerSilence - 1ms);
    peer->write("{\"links\":[]}\n");
    EXPECT_EQ(readLine(*peer), "{\"done\":true}\n");
  }
  clock_.advance(SingleInstance::kPeerSilence);
  EXPECT_TRUE(pumpUntil([&] { return peer->state() != QLocalSocket::ConnectedState; }));
  // Each answered message brought the copy forward once: two rounds give shown 2.
  EXPECT_EQ(first->shown, 2);
}

// Connects from a child process running as `uid`, sends a link and tells whether any byte came
// back before the connection ended: 10 nothing, 11 something; other codes are set-up failures.
int connectAs(const QString& socketPath, uid_t uid) {
  const QByteArray path = QFile::encodeName(socketPath);
  const pid_t child = ::fork();
  if (child == 0) {
    // Group first, then user, since after setuid the child can no longer change its group; exit
    // code 2 marks either failure.
    if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), path.size());
    // Exit code 3 marks a failed connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    const char message[] = "{\"links\":[\"movaro://import?url=foreign\"]}\n";
    ::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
    // recv returns 0 when the server closes without writing, which gives 10; a greeting or an
    // answer gives 11.
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n > 0 ? 11 : 10);
  }
  int status = 0;
  // Polls with WNOHANG so the serving copy's events keep running while the child waits on it.
  pumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  // Gives -1 when the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefusedUnread) {
  MOVARO_SKIP_WITHOUT(::getuid() == 0, "root, to act as another user");
  auto first = copy(1, QString());
  ASSERT_FALSE(first->instance->checkAtLaunch());
  const QString socketPath = directory() + QStringLiteral("/instance.sock");
  // Open the way for the other user on purpose: what stops it here must be the peer check.
  for (const QString& dir : {root_.path(), directory()}) ::chmod(QFile::encodeName(dir).constData(), 0711);
  ::chmod(QFile::encodeName(socketPath).constData(), 0777);

  struct Case {
    const char* name;
    uid_t uid;
    int outcome;
    QList<QStringList> opened;
  };
  const std::vector<Case> cases{
      {"nobody", 65534, 10, {}},
      {"this user", ::getuid(), 11, {{"movaro://import?url=foreign"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first->opened.clear();
    EXPECT_EQ(connectAs(socketPath, c.uid), c.outcome);
    // Waits until the opened list reaches the expected size; in the refused case it is already
    // empty, so there is no wait.
    pumpUntil([&] { return first->opened.size() == c.opened.size(); });
    EXPECT_EQ(first->opened, c.opened);
  }
}

TEST_F(SingleInstanceTest, ASocketServedByAnotherUserIsNotYieldedTo) {
  MOVARO_SKIP_WITHOUT(::getuid() == 0, "root, to act as another user");
  ASSERT_TRUE(QDir().mkpath(directory()));
  const QByteArray path = QFile::encodeName(directory() + QStringLiteral("/instance.sock"));
  // The pipe tells the parent when the child is listening, so the check never races the child's
  // set-up.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Bound in our directory, then listening as nobody: the credentials a client sees.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    // Exit codes 2 and 3 mark a failed set-up; otherwise the listener stays up until the parent
    // kills it, so it is live during the check.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has written its byte, that is, until it is listening.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto first = copy(5, QString());
  // The foreign listener is not yielded to, and this copy serves instead.
  EXPECT_FALSE(first->instance->checkAtLaunch());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The socket is this copy's now.
  auto second = copy(6, QString());
  EXPECT_TRUE(second->instance->checkAtLaunch());
  ASSERT_TRUE(pumpUntil([&] { return second->instance->other().has_value(); }));
  EXPECT_EQ(second->instance->other()->pid, 5);
}

// Copies of the start path in processes of their own.
class SingleInstanceProcessTest : public SingleInstanceTest {
 protected:
  // Starts the driver as a second copy in the shared directory, with its own bundle path and the
  // launch arguments.
  std::unique_ptr<QProcess> start(const QStringList& launchArguments) {
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral(MOVARO_INSTANCE_DRIVER),
                   QStringList{directory(), QStringLiteral("/Applications/Second.app")} + launchArguments);
    EXPECT_TRUE(process->waitForStarted());
    return process;
  }
};

TEST_F(SingleInstanceProcessTest, ARealSecondCopyHandsItsLinkToAppAndEndsWithZero) {
  // App's side of bridge/tray, ready for links.
  channels::MessengerPair pair;
  DesktopBridge appBridge(pair.app());
  QStringList reachedApp;
  const auto registration = appBridge.links([&reachedApp](const QString& link) { reachedApp.append(link); });
  LinkBridge links([] {});
  links.send = LinkBridge::openUrlOn(channels::MethodChannel(pair.native(), "bridge/tray"));
  // Taking the launch link first, as the app does once it runs, lets later links go straight to
  // the app side.
  links.takeLaunchUrl();

  struct Case {
    const char* name;
    QStringList arguments;
    QStringList reachedApp;
    const char* endedBy;
  };
  // endedBy is the driver's last line: with a link its answer ends the driver and the timer stays
  // idle; without a link only the timer ends it.
  const std::vector<Case> cases{
      {"with a link: ended by the answer", {"--tray", "movaro://import?url=https%3A%2F%2Fs.example%2Fa"},
       {"movaro://import?url=https%3A%2F%2Fs.example%2Fa"}, "timer idle"},
      {"without a link: ended by the timer", {"--tray"}, {}, "timer fired"},
  };
  // The first copy runs in this process under its real pid, which the driver's yield line must
  // name.
  auto first = copy(::getpid(), QStringLiteral("/Applications/Movaro.app"));
  ASSERT_FALSE(first->instance->checkAtLaunch());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first->opened.clear();
    first->shown = 0;
    reachedApp.clear();
    auto second = start(c.arguments);
    ASSERT_TRUE(pumpUntil([&] { return second->state() == QProcess::NotRunning; }));
    // The first copy's openUrls only records, so the test passes each batch on to the bridge as
    // the application would.
    for (const auto& urls : first->opened) deliverOpenedUrls(*first->instance, links, urls);
    ASSERT_TRUE(pumpUntil([&] { return reachedApp.size() == c.reachedApp.size(); }));
    EXPECT_EQ(reachedApp, c.reachedApp);
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    const QString out = QString::fromUtf8(second->readAllStandardOutput());
    // Standard output holds exactly the check result and the timer line, with nothing opened or
    // shown.
    EXPECT_EQ(out, QStringLiteral("yield\n%1\n").arg(QLatin1String(c.endedBy)));
    EXPECT_TRUE(QString::fromUtf8(second->readAllStandardError())
                    .contains(QStringLiteral("[Movaro] 已经有一个沐岚在跑(pid %1,/Applications/Movaro.app),本实例让位")
                                  .arg(::getpid())));
    EXPECT_TRUE(pumpUntil([&] { return first->shown == 1; }));
  }
}

TEST_F(SingleInstanceProcessTest, CopiesCheckingAtTheSameMomentLeaveExactlyOneServing) {
  // The copies wait at a gate (a lock this test holds) and check together once it opens.
  const QByteArray gate = QFile::encodeName(root_.path() + QStringLiteral("/gate"));
  // The test holds the gate exclusively, and each driver blocks on a shared lock, so LOCK_UN
  // releases all eight at the same moment.
  const int gateFd = ::open(gate.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(gateFd, 0);
  // Round two runs in the same directory after round one's serving copy has been killed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::flock(gateFd, LOCK_EX), 0);
    std::vector<std::unique_ptr<QProcess>> copies;
    for (int i = 0; i < 8; ++i) {
      auto process = std::make_unique<QProcess>();
      auto environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QStringLiteral("MOVARO_INSTANCE_GATE"), QFile::decodeName(gate));
      process->setProcessEnvironment(environment);
      process->start(QStringLiteral(MOVARO_INSTANCE_DRIVER), {directory(), QStringLiteral("/Applications/C.app")});
      copies.push_back(std::move(process));
    }
    const auto allHaveALine = [&] {
      return std::all_of(copies.begin(), copies.end(), [](const auto& p) { return p->canReadLine(); });
    };
    // A ready line from all eight means each one is waiting at the gate.
    ASSERT_TRUE(pumpUntil(allHaveALine));
    for (auto& p : copies) ASSERT_EQ(p->readLine(), "ready\n");
    ASSERT_EQ(::flock(gateFd, LOCK_UN), 0);

    ASSERT_TRUE(pumpUntil(allHaveALine));
    std::vector<QProcess*> alone;
    std::vector<QProcess*> yielded;
    // A copy whose line is anything but alone counts as yielded.
    for (auto& p : copies) (p->readLine() == "alone\n" ? alone : yielded).push_back(p.get());
    // On failure, prints the standard error of every copy that found itself alone.
    ASSERT_EQ(alone.size(), 1u) << [&] {
      std::string why;
      for (QProcess* p : alone) why += p->readAllStandardError().toStdString() + "|";
      return why;
    }();
    ASSERT_TRUE(pumpUntil([&] {
      return std::all_of(yielded.begin(), yielded.end(),
                         [](QProcess* p) { return p->state() == QProcess::NotRunning; });
    }));
    // Every yielded copy must end with 0; the wait above ensures they have all ended.
    for (QProcess* p : yielded) EXPECT_EQ(p->exitCode(), 0);
    // Every yielding copy asked the serving one to come forward.
    QByteArray served;
    // Output is gathered across polls because shown lines arrive one by one; seven yielding copies
    // mean seven shown lines.
    EXPECT_TRUE(pumpUntil([&] {
      served += alone.front()->readAllStandardOutput();
      return served.count("shown\n") == static_cast<qsizetype>(yielded.size());
    }));
    // Killing the server ends the round; the socket file it leaves is what round two finds.
    alone.front()->kill();
    alone.front()->waitForFinished();
  }
  ::close(gateFd);
}

}  // namespace
}  // namespace movaro::runner
