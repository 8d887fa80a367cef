#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "SystemPaths.h"

class QLocalServer;
class QLocalSocket;

namespace movaro {
class Scheduler;
}

namespace movaro::runner {

class LinkBridge;
class RunnerLog;

// One copy of Movaro serves a user. The first copy listens on a local socket in a directory only
// the user can enter; a later copy finds it there, hands over its opened links, asks it to come
// to the front and ends. Deciding and claiming happen under one lock file, so two copies started
// together never both stay nor both yield. The start-up builds one of these.
class SingleInstance {
 public:
  // A yielding copy ends this long after the check when its hand-off has not ended it sooner.
  static constexpr std::chrono::milliseconds kYieldDelay{1500};
  // The serving copy drops a peer that sends nothing for this long.
  static constexpr std::chrono::seconds kPeerSilence{2};
  // The longest message either side takes, its line feed not counted.
  static constexpr qsizetype kMaxMessage = 64 * 1024;
  // A copy whose connection cannot complete in this time is alive but not answering.
  static constexpr std::chrono::milliseconds kConnectWait{1000};

  struct Setup {
    QString directory;   // private to the user; holds the socket and the lock
    QString bundlePath;  // this copy's application bundle, for the other copy's log line
    qint64 pid = 0;  // 0: this process's
    Scheduler* scheduler = nullptr;
    std::shared_ptr<RunnerLog> log;
    // Ends this process with status 0 (a yielding copy).
    std::function<void()> endProcess;
    // The serving copy: the application's entry for opened URLs, and bringing the main window
    // forward when another copy asks.
    std::function<void(const QStringList&)> openUrls;
    std::function<void()> showMainWindow;
    std::chrono::milliseconds connectWait = kConnectWait;
  };

  // The copy this one yields to, as its greeting describes it.
  struct Other {
    qint64 pid = 0;  // 0: this process's
    QString bundlePath;
  };

  explicit SingleInstance(Setup setup);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // ~/Library/Application Support/Movaro/instance
  static QString directoryIn(const SystemPaths& paths);
  QString socketPath() const;

  // True when another copy serves the user and this one will yield (and end).
  bool checkAtLaunch();
  bool yielding() const { return yielding_; }
  // Set once the other copy has greeted.
  const std::optional<Other>& other() const { return other_; }
  // A yielding copy's opened URLs: handed to the other copy, then this copy ends.
  void leave(const QStringList& urls);

 private:
  struct Peer;
  enum class Probe { Served, Free, Unclear };

  Probe probe(QLocalSocket& socket);
  bool listen();
  void accept();
  void readPeer(Peer& peer);
  void dropPeer(QLocalSocket* socket);
  void readOther();
  void sendToOther(const QStringList& urls);
  void finish();
  void tellYield(const QString& pid, const QString& bundlePath);

  Setup setup_;
  bool yielding_ = false;
  bool leaving_ = false;
  std::optional<Other> other_;
  std::unique_ptr<QLocalServer> server_;
  std::unique_ptr<QLocalSocket> client_;
  QByteArray clientBuffer_;
  int unanswered_ = 0;
  bool sent_ = false;
  bool told_ = false;
  std::optional<qint64> peerPid_;  // from the connection's credentials
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// The application's entry for opened URLs: a copy that yields hands them to the other copy,
// otherwise they go on towards App.
void deliverOpenedUrls(SingleInstance& instance, LinkBridge& links, const QStringList& urls);

}  // namespace movaro::runner
