#include "SingleInstance.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QRandomGenerator>
#include <QThread>
#include <map>

#include "LinkBridge.h"
#include "PeerCredentials.h"
#include "RunnerLog.h"
#include "core/async/scheduler.h"

namespace movaro::runner {
namespace {

// sun_path holds 104 bytes on macOS, the terminating zero included.
constexpr qsizetype kMaxSocketPath = 103;
// How long a start-up waits for the lock that another starting copy holds for a moment.
constexpr int kLockWaitMs = 2000;

// Creates `dir` for this user alone, or says why it cannot be used.
std::optional<QString> preparePrivateDirectory(const QString& dir) {
  QDir().mkpath(dir.section(u'/', 0, -2));
  const QByteArray path = QFile::encodeName(dir);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return QString::fromLocal8Bit(::strerror(errno));
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) return QString::fromLocal8Bit(::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return QStringLiteral("%1 is not a directory").arg(dir);
  if (info.st_uid != ::geteuid()) return QStringLiteral("%1 belongs to another user").arg(dir);
  if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
    return QString::fromLocal8Bit(::strerror(errno));
  return std::nullopt;
}

// Copies started together would all retry on QLockFile's own doubling schedule and keep meeting
// each other; short random pauses spread them out. The lock is held for a moment only.
bool takeLock(QLockFile& lock) {
  const QDeadlineTimer deadline(kLockWaitMs);
  while (!lock.tryLock(0)) {
    if (deadline.hasExpired() || lock.error() == QLockFile::PermissionError) return false;
    QThread::msleep(QRandomGenerator::global()->bounded(1, 10));
  }
  return true;
}

QByteArray line(const QJsonObject& message) {
  return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

// Complete lines taken off the front of `buffer`; false when a line is longer than allowed.
bool takeLines(QByteArray& buffer, QList<QByteArray>& lines) {
  for (;;) {
    const auto end = buffer.indexOf('\n');
    if (end < 0) return buffer.size() <= SingleInstance::kMaxMessage;
    if (end > SingleInstance::kMaxMessage) return false;
    lines.append(buffer.left(end));
    buffer.remove(0, end + 1);
  }
}

std::optional<QJsonObject> objectOf(const QByteArray& text) {
  QJsonParseError error{};
  const auto document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// A text from another process, made safe for one log line.
QString printable(QString text) {
  for (QChar& c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = u'?';
  return text;
}

}  // namespace

struct SingleInstance::Peer {
  QLocalSocket* socket = nullptr;
  QByteArray buffer;
  Timer silence;
};

struct SingleInstance::Inner {
  std::map<QLocalSocket*, std::unique_ptr<Peer>> peers;
  Timer yieldTimer;
};

SingleInstance::SingleInstance(Setup setup) : setup_(std::move(setup)), inner_(std::make_unique<Inner>()) {
  if (setup_.pid == 0) setup_.pid = QCoreApplication::applicationPid();
}

SingleInstance::~SingleInstance() {
  // Sockets that go down with us must not call back into a half-destroyed object.
  if (client_) client_->disconnect();
  for (auto& [socket, peer] : inner_->peers) socket->disconnect();
  if (server_) server_->disconnect();
}

QString SingleInstance::directoryIn(const SystemPaths& paths) {
  return paths.resolve(u"~/Library/Application Support/Movaro/instance");
}

QString SingleInstance::socketPath() const { return setup_.directory + QStringLiteral("/instance.sock"); }

bool SingleInstance::checkAtLaunch() {
  if (yielding_ || server_) return yielding_;
  // Without a usable place this copy runs unguarded rather than not at all.
  const auto unguarded = [this](const QString& why) {
    if (setup_.log) setup_.log->write(QStringLiteral("单实例检查没做成(%1),本实例照常运行").arg(why));
    return false;
  };
  if (const auto error = preparePrivateDirectory(setup_.directory)) return unguarded(*error);
  if (QFile::encodeName(socketPath()).size() > kMaxSocketPath)
    return unguarded(QStringLiteral("socket path longer than %1 bytes").arg(kMaxSocketPath));

  QLockFile lock(setup_.directory + QStringLiteral("/instance.lock"));
  if (!takeLock(lock)) return unguarded(QStringLiteral("instance.lock stays taken"));
  auto socket = std::make_unique<QLocalSocket>();
  switch (probe(*socket)) {
    case Probe::Free:
      if (!listen()) return unguarded(QStringLiteral("cannot listen on %1").arg(socketPath()));
      return false;
    case Probe::Served:
      client_ = std::move(socket);
      client_->setReadBufferSize(kMaxMessage + 2);
      QObject::connect(client_.get(), &QLocalSocket::readyRead, client_.get(), [this] { readOther(); });
      break;
    case Probe::Unclear:
      // Alive but not answering: yield without a hand-off; no greeting will come to wait for.
      tellYield(QStringLiteral("?"), QString());
      break;
  }
  lock.unlock();
  yielding_ = true;
  inner_->yieldTimer = setup_.scheduler->singleShot(kYieldDelay, [this] { leave({}); });
  return true;
}

SingleInstance::Probe SingleInstance::probe(QLocalSocket& socket) {
  socket.connectToServer(socketPath());
  if (socket.state() == QLocalSocket::ConnectingState)
    socket.waitForConnected(static_cast<int>(setup_.connectWait.count()));
  if (socket.state() == QLocalSocket::ConnectedState) {
    const auto uid = localPeerUid(socket.socketDescriptor());
    // Not one of ours: its socket is taken over like a stale one.
    if (!uid || *uid != ownUid()) {
      socket.abort();
      return Probe::Free;
    }
    // A listening socket outlives its copy in a process that inherited it; that copy serves no one.
    // A peer whose process cannot be seen is taken as alive.
    peerPid_ = localPeerPid(socket.socketDescriptor());
    if (peerPid_ && !processRuns(*peerPid_)) {
      peerPid_.reset();
      socket.abort();
      return Probe::Free;
    }
    return Probe::Served;
  }
  // A full queue of waiting connections keeps the socket connecting, with no error set.
  if (socket.state() == QLocalSocket::ConnectingState || socket.error() == QLocalSocket::SocketTimeoutError) {
    socket.abort();
    return Probe::Unclear;
  }
  return Probe::Free;
}

bool SingleInstance::listen() {
  // A socket left by a copy that ended without closing it; the lock keeps live ones safe.
  QLocalServer::removeServer(socketPath());
  server_ = std::make_unique<QLocalServer>();
  if (!server_->listen(socketPath())) {
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
  return true;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    const auto uid = localPeerUid(socket->socketDescriptor());
    if (!uid || *uid != ownUid()) {
      // Another user's process: closed before a byte is read or written.
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket->setReadBufferSize(kMaxMessage + 2);
    auto peer = std::make_unique<Peer>();
    peer->socket = socket;
    peer->silence = setup_.scheduler->singleShot(kPeerSilence, [this, socket] { dropPeer(socket); });
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (const auto it = inner_->peers.find(socket); it != inner_->peers.end()) readPeer(*it->second);
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, socket] { dropPeer(socket); });
    inner_->peers.emplace(socket, std::move(peer));
    socket->write(line({{QStringLiteral("pid"), setup_.pid}, {QStringLiteral("bundle"), setup_.bundlePath}}));
  }
}

void SingleInstance::dropPeer(QLocalSocket* socket) {
  const auto it = inner_->peers.find(socket);
  if (it == inner_->peers.end()) return;
  inner_->peers.erase(it);
  socket->disconnect();
  socket->abort();
  socket->deleteLater();
}

void SingleInstance::readPeer(Peer& peer) {
  QLocalSocket* socket = peer.socket;
  peer.silence = setup_.scheduler->singleShot(kPeerSilence, [this, socket] { dropPeer(socket); });
  peer.buffer += socket->readAll();
  QList<QByteArray> lines;
  const bool fits = takeLines(peer.buffer, lines);
  for (const QByteArray& text : lines) {
    const auto message = objectOf(text);
    if (!message || !(*message)[QStringLiteral("links")].isArray()) return dropPeer(socket);
    QStringList links;
    for (const auto& value : (*message)[QStringLiteral("links")].toArray())
      if (value.isString() && isUrlText(value.toString())) links.append(value.toString());
    if (!links.isEmpty() && setup_.openUrls) setup_.openUrls(links);
    if (setup_.showMainWindow) setup_.showMainWindow();
    // The callbacks may have let the peer go.
    if (!inner_->peers.count(socket)) return;
    socket->write(line({{QStringLiteral("done"), true}}));
  }
  if (!fits) dropPeer(socket);
}

void SingleInstance::readOther() {
  clientBuffer_ += client_->readAll();
  QList<QByteArray> lines;
  const bool fits = takeLines(clientBuffer_, lines);
  for (const QByteArray& text : lines) {
    const auto message = objectOf(text);
    if (!message) continue;
    if (message->contains(QStringLiteral("pid")) && !other_) {
      other_ = Other{(*message)[QStringLiteral("pid")].toInteger(),
                     printable((*message)[QStringLiteral("bundle")].toString())};
      tellYield(QString::number(other_->pid), other_->bundlePath);
    }
    if ((*message)[QStringLiteral("done")].toBool() && unanswered_ > 0 && --unanswered_ == 0) return finish();
  }
  // An oversized message: the peer is as good as silent; the yield timer ends this copy.
  if (!fits) client_->abort();
}

void SingleInstance::sendToOther(const QStringList& urls) {
  sent_ = true;
  ++unanswered_;
  client_->write(line({{QStringLiteral("links"), QJsonArray::fromStringList(urls)}}));
  client_->flush();
}

void SingleInstance::leave(const QStringList& urls) {
  if (!yielding_ || leaving_) return;
  QStringList links;
  for (const QString& u : urls)
    if (isOwnLink(u)) links.append(u);
  const bool connected = client_ && client_->state() == QLocalSocket::ConnectedState;
  if (connected && !links.isEmpty()) return sendToOther(links);  // ends once the other copy answers
  // Only links the other copy would ignore: nothing to hand over and no reason to bring it forward.
  if (!urls.isEmpty()) return finish();
  // Nothing to hand over: only ask the other copy to come to the front.
  if (connected && !sent_) sendToOther({});
  finish();
}

void SingleInstance::finish() {
  if (leaving_) return;
  leaving_ = true;
  // A copy launched without links ends at once: a greeting already here but not read yet still
  // names the other copy.
  if (!told_ && client_ && client_->state() == QLocalSocket::ConnectedState) {
    client_->waitForReadyRead(0);
    readOther();
  }
  // The other copy never greeted: what the connection tells of it.
  tellYield(peerPid_ ? QString::number(*peerPid_) : QStringLiteral("?"), QString());
  inner_->yieldTimer.cancel();
  if (client_) client_->flush();
  if (setup_.endProcess) setup_.endProcess();
}

void SingleInstance::tellYield(const QString& pid, const QString& bundlePath) {
  if (told_) return;
  told_ = true;
  if (setup_.log)
    setup_.log->write(QStringLiteral("已经有一个沐岚在跑(pid %1,%2),本实例让位")
                          .arg(pid, bundlePath.isEmpty() ? QStringLiteral("?") : bundlePath));
}

void deliverOpenedUrls(SingleInstance& instance, LinkBridge& links, const QStringList& urls) {
  if (instance.yielding()) instance.leave(urls);
  else links.receive(urls);
}

}  // namespace movaro::runner
