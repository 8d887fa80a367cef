/*
 * Asks the kernel about the process at the other end of a local socket and whether a process still
 * runs, with a macOS and a Linux branch chosen at compile time. On Linux both the user id and the
 * process id come from one SO_PEERCRED query in peerCredentials; on macOS getpeereid gives the
 * user id and LOCAL_PEERPID the process id. Failures answer none.
 */
#include "PeerCredentials.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/un.h>
#else
#include <QByteArray>
#include <QFile>
#endif

namespace movaro::runner {

#if !defined(__APPLE__)
namespace {

// A call that fails or fills fewer bytes than a ucred answers none.
std::optional<ucred> peerCredentials(qintptr socketDescriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return credentials;
}

}  // namespace
#endif

std::optional<unsigned> localPeerUid(qintptr socketDescriptor) {
  // A negative descriptor answers none without a system call.
  if (socketDescriptor < 0) return std::nullopt;
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(static_cast<int>(socketDescriptor), &uid, &gid) != 0) return std::nullopt;
  return static_cast<unsigned>(uid);
#else
  const std::optional<ucred> credentials = peerCredentials(socketDescriptor);
  if (!credentials) return std::nullopt;
  return static_cast<unsigned>(credentials->uid);
#endif
}

std::optional<qint64> localPeerPid(qintptr socketDescriptor) {
  if (socketDescriptor < 0) return std::nullopt;
#if defined(__APPLE__)
  pid_t pid = 0;
  socklen_t length = sizeof pid;
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0) return std::nullopt;
#else
  const std::optional<ucred> credentials = peerCredentials(socketDescriptor);
  if (!credentials) return std::nullopt;
  const pid_t pid = credentials->pid;
#endif
  // 0: the process is outside this one's view.
  if (pid <= 0) return std::nullopt;
  return static_cast<qint64>(pid);
}

bool processRuns(qint64 pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks existence; EPERM means the process exists under another user, so it
  // counts as present.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
#if defined(__APPLE__)
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) == sizeof info)
    return info.pbi_status != SZOMB;
  // When proc_pidinfo gives no full record, the process counts as running because kill found it.
  return true;
#else
  // The state follows the command name, which may itself hold parentheses.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  // An unreadable stat file counts as running.
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const auto close = text.lastIndexOf(')');
  // For "12 (a) b) Z 1", the last ')' closes the name and the state sits two bytes later, past the
  // space; 'Z' and 'X' count as ended.
  if (close < 0 || close + 2 >= text.size()) return true;
  const char state = text.at(close + 2);
  return state != 'Z' && state != 'X';
#endif
}

unsigned ownUid() { return static_cast<unsigned>(::geteuid()); }

}  // namespace movaro::runner
