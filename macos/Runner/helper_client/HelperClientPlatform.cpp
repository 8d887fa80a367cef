// The POSIX layer of the helper client. Linux spellings (SO_PEERCRED, MSG_NOSIGNAL, the "user."
// namespace of extended attributes) stay in this file.
#include "HelperClientPlatform.h"
#include "Fd.h"
#include "Quarantine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QFile>

#include "HelperClient.h"

namespace movaro::runner {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, as poll's timeout. Once the deadline has passed it gives
// 0, so poll only checks readiness. The count is capped at 2^30 so it fits an int. Example: a
// deadline 2.5 s away gives 2500.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads the connected peer's credentials with SO_PEERCRED, and a failed read rejects the peer.
// Root is always accepted; this process's own user is accepted only with acceptOwnUser.
bool peerAccepted(int fd, bool acceptOwnUser) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || (acceptOwnUser && cred.uid == ::getuid());
}

// Whether the last byte after trailing spaces, tabs, CR and LF is '}'. This is a cheap hint that
// an object may be complete before a full parse is tried. Example: "{\"a\":1}\n" passes, "{\"a\":"
// does not.
bool endsWithBrace(const std::string& bytes) {
  auto i = bytes.size();
  while (i > 0 && (bytes[i - 1] == ' ' || bytes[i - 1] == '\t' || bytes[i - 1] == '\n' || bytes[i - 1] == '\r')) --i;
  return i > 0 && bytes[i - 1] == '}';
}

// Parses without exceptions. A syntax error, or valid JSON that is not an object (an array, a
// number), gives nullopt.
std::optional<nlohmann::json> parseObject(const std::string& bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

HelperReply exchangeWithHelper(const std::string& socketPath, const std::string& requestLine,
                               std::chrono::seconds timeout, std::size_t maxAnswerBytes, bool acceptOwnUser) {
  // The path and its terminating zero must fit: a 103-byte path fits, a 104-byte one is refused
  // before any socket is made.
  if (socketPath.size() + 1 > socketPathCapacity) return HelperReply::noAnswer();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return HelperReply::noAnswer();
  // This one deadline bounds the write and read polls together. The socket time-outs below are set
  // from the full timeout.
  const auto deadline = Clock::now() + timeout;

  // The send time-out also bounds a connect to a listener whose backlog is full.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // A refused or missing listener is connectFailed, not noAnswer, so callers can tell "nobody
  // there" from "there but silent".
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return HelperReply::connectFailed();
  // A listener owned by any other user is reported exactly like no listener.
  if (!peerAccepted(fd.get(), acceptOwnUser)) return HelperReply::connectFailed();

  // A fresh socket takes a short request at once: the wait for room comes only when it is full.
  std::size_t written = 0;
  // Sends with MSG_DONTWAIT and waits in poll only on EAGAIN, so writing never outlasts the
  // deadline. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  while (written < requestLine.size()) {
    const auto n = ::send(fd.get(), requestLine.data() + written, requestLine.size() - written,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send, or any error other than EAGAIN, ends the exchange with no answer.
    if (n == 0 || errno != EAGAIN) return HelperReply::noAnswer();
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Poll reaching the deadline (0) or failing ends the exchange with no answer.
    if (ready <= 0) return HelperReply::noAnswer();
  }

  // Answers are mostly a few dozen bytes: a buffer on the stack, not a zeroed heap block per exchange.
  std::string answer;
  std::array<char, 16384> chunk;
  // The answer has no line framing. Reading goes on until the peer closes, the deadline passes or
  // the bytes so far parse as an object; each chunk that leaves the text ending in '}' gets a
  // parse attempt.
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const auto n = ::recv(fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(chunk.data(), static_cast<std::size_t>(n));
    // Once the collected bytes exceed maxAnswerBytes the exchange ends with no answer; this check
    // comes before that chunk is parsed.
    if (answer.size() > maxAnswerBytes) return HelperReply::noAnswer();
    if (endsWithBrace(answer))
      if (auto object = parseObject(answer)) return HelperReply::answered(std::move(*object));
  }
  // One last parse of whatever arrived before close or time-out. An empty or partial answer gives
  // noAnswer.
  if (auto object = parseObject(answer)) return HelperReply::answered(std::move(*object));
  return HelperReply::noAnswer();
}

bool fileHasQuarantine(const QString& path) { return Quarantine::present(path); }

// Unlinking first removes a file or link at the path (a link itself, not its target). O_EXCL with
// O_NOFOLLOW then fails, rather than follows, anything placed there between the two calls.
bool recreateUserFile(const QString& path) {
  const auto native = QFile::encodeName(path);
  ::unlink(native.constData());
  // The fchmod after a successful open applies 0644 even where the umask narrowed the create mode.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  ::close(fd);
  return true;
}

bool appendToUserFile(const QString& path, const QByteArray& bytes) {
  // Without O_CREAT the file must already exist. O_NOFOLLOW fails when the last path component is
  // a symbolic link.
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  qsizetype done = 0;
  bool ok = true;
  // Loops over short writes and retries on EINTR. A zero or failed write returns false, though
  // earlier bytes may already be in the file.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += n;
  }
  ::close(fd);
  return ok;
}

}  // namespace movaro::runner
