// Shared pieces of the helper client tests: a fake clock, an event-loop wait, and a socket server
// that answers as the tests script it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HelperClock.h"

namespace movaro::runner::testing {

class FakeHelperClock final : public HelperClock {
 public:
  Duration uptime() const override { return Duration(now_.load()); }
  // A pause takes no real time: virtual time moves on and the pause is recorded.
  void pause(Duration d) override {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d);
    }
    now_ += d.count();
  }
  void advance(Duration d) { now_ += d.count(); }
  std::vector<Duration> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::atomic<Duration::rep> now_{std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()};
  mutable std::mutex mutex_;
  std::vector<Duration> pauses_;
};

// Delivers posted events until `done` holds; the bound only keeps a broken build from hanging.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  QCoreApplication::processEvents();
  return true;
}

// A Unix-socket server on its own thread. Each connection's first line (or what arrived before
// the peer stopped writing) is recorded, then `answer` decides what the peer gets.
class ScriptedServer {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;

  ScriptedServer(const std::string& path, Answer answer) : path_(path), answer_(std::move(answer)) {
    ::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 128) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    thread_.join();
    for (auto& t : handlers_) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  bool stopping() const { return stopping_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static void write(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Waits until the peer closes its end (or the server stops).
  void holdUntilPeerCloses(int fd) const {
    char c;
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;
    }
  }

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handlers_.emplace_back([this, fd] {
        std::string request;
        char buf[4096];
        while (request.find('\n') == std::string::npos) {
          pollfd q{fd, POLLIN, 0};
          if (::poll(&q, 1, 2000) <= 0) break;
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        answer_(fd, request);
        ::close(fd);
      });
    }
  }

  std::string path_;
  Answer answer_;
  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> handlers_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Answers every request with the same text and closes.
inline ScriptedServer::Answer replyWith(std::string text) {
  return [text](int fd, const std::string&) { ScriptedServer::write(fd, text); };
}

}  // namespace movaro::runner::testing

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "CommandRunner.h"
#include "HelperClient.h"

namespace movaro::runner::testing {

// Records the tools it was asked to run and answers with a scripted result.
class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    QString tool;
    QByteArray input;
  };
  void run(const QString& tool, const QStringList&, const QByteArray& input,
           std::function<void(CommandResult)> done) override {
    calls.push_back({tool, input});
    done(result);
  }
  std::vector<Call> calls;
  CommandResult result;
};

// A client over a relocated layout in a fresh directory, with a fake clock and runner.
struct ClientRig {
  // `resources`: a resource directory whose helper folder holds a placeholder of each packaged file.
  explicit ClientRig(QString root = {}, bool resources = false) {
    if (root.isEmpty()) {
      dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/mhc-XXXXXX"));
      root = dir->path();
    }
    rootPath = root;
    QDir().mkpath(root + QStringLiteral("/Library/Application Support/Movaro/run"));
    std::optional<QString> resourceDir;
    if (resources) {
      resourceDir = root + QStringLiteral("/Movaro.app/Contents/Resources");
      QDir().mkpath(*resourceDir + QStringLiteral("/helper"));
      for (const auto& name : Brand::packagedFiles()) {
        QFile f(*resourceDir + QStringLiteral("/helper/") + name);
        QDir().mkpath(QFileInfo(f).absolutePath());
        if (f.open(QIODevice::WriteOnly)) f.write("placeholder\n");
      }
    }
    client = std::make_unique<HelperClient>(setup(Brand(SystemPaths::relocated(root, QStringLiteral(MACSIM_DIR)), resourceDir)));
  }
  HelperClientSetup setup(Brand brand) {
    HelperClientSetup s(std::move(brand));
    s.clock = &clock;
    s.runner = &runner;
    s.log = [this](const QString& line) {
      std::lock_guard lock(logMutex);
      logLines.push_back(line);
    };
    return s;
  }
  std::string socketPath() const { return client->brand().socketPath().toStdString(); }
  std::vector<QString> logs() {
    std::lock_guard lock(logMutex);
    return logLines;
  }

  std::unique_ptr<QTemporaryDir> dir;
  QString rootPath;
  FakeHelperClock clock;
  RecordingRunner runner;
  std::mutex logMutex;
  std::vector<QString> logLines;
  std::unique_ptr<HelperClient> client;
};

}  // namespace movaro::runner::testing
