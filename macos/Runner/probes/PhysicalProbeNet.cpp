// The network steps of a physical probe: DNS over UDP, one HTTP(S) exchange and TCP connects,
// each on sockets restricted to the chosen interface and bounded by its own time.
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <vector>

#include <QRandomGenerator>

#include <curl/curl.h>

#include "PhysicalProbe.h"

namespace movaro::runner {

namespace Rules = ConnectionCheckRules;
using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed.
double secondsUntil(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Fractional seconds are converted to the clock's own ticks.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds to hand to poll(), rounded up so that a wait never ends before its deadline.
int pollMillis(Clock::time_point deadline) {
  // With 0.2 ms left this gives 1 ms, not 0. The cap of 60000 ms makes longer waits loop in
  // waitFor.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

// Waits until `fd` is ready for `events`; false when the deadline passes first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // Each pass recomputes the time left, so an interrupted poll resumes with the rest of the time.
  // Any readiness counts, including an error or hang-up, which the caller's next read or write
  // reveals.
  while (true) {
    const int millis = pollMillis(deadline);
    if (millis <= 0) return false;
    pollfd waiting{fd, events, 0};
    const int ready = poll(&waiting, 1, millis);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// poll with no descriptors serves as a sleep; an early wake loops until the deadline.
void sleepUntil(Clock::time_point deadline) {
  while (pollMillis(deadline) > 0) poll(nullptr, 0, pollMillis(deadline));
}

// Any family but IPv6 is taken as IPv4.
socklen_t addressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void setPort(sockaddr_storage& address, std::uint16_t port) {
  if (address.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
}

// A connection's whole-second time-out: the time raised to the next second, at least one.
double connectionTimeout(double seconds) {
  // 2.3 s gives 3 s and 0.4 s gives 1 s, so the result is never shorter than the time given.
  return std::max(1.0, std::ceil(seconds));
}

// Only timedOut and denied are kept; offline and every other word become "failed".
QString narrowWord(std::optional<int> posix) {
  const QString word = Rules::failureWord(posix);
  return word == QLatin1String("timedOut") || word == QLatin1String("denied") ? word
                                                                              : QStringLiteral("failed");
}

// Reads until the reply with `id` has come or the deadline passes.
void readUntilReply(int fd, std::uint16_t id, Clock::time_point deadline) {
  // On the heap: a thread_local one would be set up, and made resident, in every thread.
  std::vector<char> buffer(65536);
  // MSG_TRUNC makes recv return the datagram's full length, so a datagram larger than the buffer
  // is skipped rather than parsed cut short. Any reply for id that is not malformed ends the
  // reading, and any socket error other than EAGAIN or EINTR ends it too.
  while (waitFor(fd, POLLIN, deadline)) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    if (got == 0 || static_cast<size_t>(got) > buffer.size()) continue;
    if (Rules::parseDNSReply(QByteArray(buffer.data(), static_cast<qsizetype>(got)), id).kind !=
        Rules::DNSReply::Kind::malformed)
      return;
  }
}

// bounded excludes its upper end, so ids run from 1 to 65535 and are never 0.
std::uint16_t randomId() {
  return static_cast<std::uint16_t>(QRandomGenerator::system()->bounded(1, 65536));
}

// Counts finished tasks; the waiter wakes when all are in or its time is up.
class Group {
 public:
  // pending_ starts at the number of tasks. Each task calls leave() once, whether or not it ran.
  explicit Group(int tasks) : pending_(tasks) {}
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    done_.notify_all();
  }
  // Returns at the deadline even when tasks are still pending; the Group must outlive late
  // leavers, so it is kept in shared state.
  void wait(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    done_.wait_until(lock, deadline, [&] { return pending_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int pending_;
};

// Lives on exchange()'s stack and is read by curl's socket callback only during curl_easy_perform.
struct CurlSocketContext {
  BoundSocketOpener* opener = nullptr;
  QString interfaceName;
  unsigned scope = 0;
  std::optional<int> openError;
};

curl_socket_t openCurlSocket(void* client, curlsocktype purpose, curl_sockaddr* address) {
  auto* context = static_cast<CurlSocketContext*>(client);
  // Only the connection's own socket is opened; curl's other socket purposes are refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (address->family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address->addr);
    // A link-local peer without a scope id gets the chosen interface's index, as in endpointHost.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && in6->sin6_scope_id == 0)
      in6->sin6_scope_id = context->scope;
  }
  sockaddr_storage peer{};
  // The copy is bounded by both the address length curl gives and the size of the storage.
  std::memcpy(&peer, &address->addr, std::min<std::size_t>(address->addrlen, sizeof peer));
  const int fd = context->opener->open(peer, address->socktype, context->interfaceName);
  if (fd < 0) {
    // errno is kept so that a CURLE_COULDNT_CONNECT can be reported with the opener's real cause.
    context->openError = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int stopAtDeadline(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; curl calls this only
  // because exchange() sets CURLOPT_NOPROGRESS to 0.
  return Clock::now() >= *static_cast<Clock::time_point*>(client) ? 1 : 0;
}

// curl_global_init runs once per process, at the first exchange, guarded by call_once.
std::once_flag curlReady;

}  // namespace

// An IP literal is answered with no network traffic. Otherwise each server is queried on its own
// thread, and the waiter wakes when a server's A query brings addresses or every server has
// reported. The wait is half a second longer than the query time, and later reports land in the
// shared list unread.
PhysicalProbe::DNSOutcome PhysicalProbe::resolve(const QString& host, const QStringList& servers,
                                                 double timeoutSeconds) {
  if (isIPLiteral(host)) return {QStringLiteral("ok"), {Rules::normalizeAddress(host)}};
  struct Shared {
    LockedBox<QList<ServerOutcome>> outcomes;
    std::binary_semaphore enough{0};
  };
  // Shared state is held by the threads too, so a thread reporting after resolve() has returned
  // still writes to live memory.
  auto shared = std::make_shared<Shared>();
  const auto total = servers.size();
  for (const auto& server : servers) {
    spawn([=](const std::shared_ptr<PhysicalProbe>& self) {
      const ServerOutcome outcome = self->queryServer(server, host, timeoutSeconds);
      const bool wake = shared->outcomes.with([&](QList<ServerOutcome>& list) {
        list.append(outcome);
        return (outcome.aAnswered && !outcome.addresses.isEmpty()) || list.size() == total;
      });
      if (wake) shared->enough.release();
    });
  }
  (void)shared->enough.try_acquire_for(std::chrono::duration<double>(timeoutSeconds + 0.5));
  const QList<ServerOutcome> outcomes = shared->outcomes.get();

  DNSOutcome result;
  result.addresses = mergeAddresses(outcomes);
  // Any fake IP among the answers marks offPath, which makes run() give none.
  for (const auto& address : result.addresses)
    if (Rules::isFakeIP(address)) {
      offPath.set(true);
      break;
    }
  QStringList words;
  for (const auto& outcome : outcomes) words.append(outcome.word);
  // Servers not heard from, whether late or never started, count as timedOut: with 3 servers and
  // one "ok" in, the rules get ["ok", "timedOut", "timedOut"].
  for (auto missing = outcomes.size(); missing < total; ++missing) words.append(QStringLiteral("timedOut"));
  result.word = Rules::aggregateSteps(words);
  return result;
}

PhysicalProbe::ServerOutcome PhysicalProbe::queryServer(const QString& server, const QString& host,
                                                        double timeoutSeconds) {
  // One deadline bounds the whole query, including both sends and all the reading.
  const auto deadline = after(timeoutSeconds);
  auto peer = endpointHost(server);
  if (!peer) return {QStringLiteral("failed"), {}, false};
  // Record types 1 and 28 are the A and AAAA queries, both sent to port 53 on the same socket.
  setPort(*peer, 53);
  const auto nextId = [&] { return platform_.queryId ? platform_.queryId() : randomId(); };
  const std::uint16_t aId = nextId();
  // Equal ids would let the A reply pass for the AAAA one too, ending the wait before the AAAA
  // reply of a name with only IPv6 addresses.
  std::uint16_t aaaaId = nextId();
  while (aaaaId == aId) aaaaId = nextId();
  const auto aQuery = Rules::buildDNSQuery(aId, host, 1);
  const auto aaaaQuery = Rules::buildDNSQuery(aaaaId, host, 28);
  // A host name the rules cannot encode gives "failed" with no traffic.
  if (!aQuery || !aaaaQuery) return {QStringLiteral("failed"), {}, false};

  QList<QByteArray> replies;
  std::optional<int> error;
  bool failed = false;
  bool aReplied = false;
  bool aaaaReplied = false;
  bool aHasAddress = false;
  bool timedOut = false;
  const auto recordError = [&](int code) {
    error = code;
    failed = true;
  };

  const int fd = platform_.sockets->open(*peer, SOCK_DGRAM, iface ? iface->name : QString());
  if (fd < 0) {
    const int code = errno;
    noteError(code);
    recordError(code);
  } else {
    // Connecting the UDP socket fixes its peer, so only that server's datagrams are received and
    // the path check sees the peer.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*peer), addressLength(*peer)) != 0) {
      const int code = errno;
      noteError(code);
      recordError(code);
    } else if (verifyPath(platform_.socketPath ? std::optional(platform_.socketPath(fd, *peer))
                                               : std::nullopt)) {
      // Both queries go out before any reading. A send failure stops the rest and skips the
      // reading.
      for (const QByteArray* query : {&*aQuery, &*aaaaQuery}) {
        if (::send(fd, query->constData(), static_cast<size_t>(query->size()), MSG_NOSIGNAL) < 0) {
          const int code = errno;
          noteError(code);
          recordError(code);
          break;
        }
      }
      std::vector<char> buffer(65536);
      // Reading stops at the first A reply with addresses, once both ids have any well-formed
      // reply, or at the deadline.
      while (!failed) {
        if (!waitFor(fd, POLLIN, deadline)) {
          timedOut = true;
          break;
        }
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          // A failed receive ends the reading, not the wait.
          sleepUntil(deadline);
          timedOut = true;
          break;
        }
        if (got == 0 || static_cast<size_t>(got) > buffer.size()) continue;
        // Any datagram at all shows that the network answered.
        sawSignal.set(true);
        const QByteArray datagram(buffer.data(), static_cast<qsizetype>(got));
        replies.append(datagram);
        // Each datagram is parsed against both ids; malformed means it is not a usable reply for
        // that id.
        const auto forA = Rules::parseDNSReply(datagram, aId);
        const auto forAAAA = Rules::parseDNSReply(datagram, aaaaId);
        if (forA.kind != Rules::DNSReply::Kind::malformed) aReplied = true;
        if (forA.kind == Rules::DNSReply::Kind::addresses) aHasAddress = true;
        if (forAAAA.kind != Rules::DNSReply::Kind::malformed) aaaaReplied = true;
        if (aHasAddress || (aReplied && aaaaReplied)) break;
      }
    }
    // The first address ends the query, but its AAAA reply is still on the way: a closed port would
    // answer it with a port-unreachable that is not bound to the interface and so leaves by the
    // default route, into the tunnel. The socket stays open for it until the deadline.
    const bool keep = aHasAddress && !aaaaReplied && !failed &&
                      spawn([fd, aaaaId, deadline](const std::shared_ptr<PhysicalProbe>&) {
                        readUntilReply(fd, aaaaId, deadline);
                        ::close(fd);
                      });
    if (!keep) ::close(fd);
  }

  // Addresses from all stored datagrams are gathered for both ids, A before AAAA within each
  // datagram.
  QStringList found;
  bool answered = false;
  for (const auto& datagram : replies) {
    for (const std::uint16_t id : {aId, aaaaId}) {
      const auto reply = Rules::parseDNSReply(datagram, id);
      if (reply.kind == Rules::DNSReply::Kind::addresses) found.append(reply.addresses);
      if (reply.kind != Rules::DNSReply::Kind::malformed) answered = true;
    }
  }
  // Addresses win and give "ok". A reply without addresses gives "failed", then a socket error
  // gives its narrowed word, and otherwise the result is timedOut. aAnswered carries aReplied,
  // which resolve() checks before waking early.
  if (!found.isEmpty()) return {QStringLiteral("ok"), found, aReplied};
  if (answered) return {QStringLiteral("failed"), {}, aReplied};
  if (failed) return {narrowWord(error), {}, false};
  // Silence until the deadline, unlike an immediate unreachable error, shows the queries went out,
  // so it counts as a signal.
  if (timedOut) sawSignal.set(true);
  return {QStringLiteral("timedOut"), {}, false};
}

// An IP literal is used as is. A host equal to the DNS host, ignoring case, reuses the shared DNS
// result, waiting for it up to the HTTP deadline. Any other host is resolved here, with a time
// clamped between 0.1 s and dnsTimeout: with 5 s left and a 3 s dnsTimeout it gets 3 s, and with
// 0.05 s left it gets 0.1 s.
PhysicalProbe::HTTPOutcome PhysicalProbe::http(Future<DNSOutcome>& sharedDNS, const QStringList& servers) {
  const Rules::HTTPRequest& req = request.http;
  const auto deadline = after(request.httpTimeout);
  QStringList addresses;
  if (isIPLiteral(req.host)) {
    addresses.append(Rules::normalizeAddress(req.host));
  } else {
    DNSOutcome outcome;
    if (req.host.toLower() == request.dnsHost.toLower()) {
      auto shared = sharedDNS.wait(deadline);
      if (!shared) return {std::nullopt, QStringLiteral("timedOut")};
      outcome = *shared;
    } else {
      outcome = resolve(req.host, servers, std::clamp(secondsUntil(deadline), 0.1, request.dnsTimeout));
    }
    // Without addresses, timedOut and denied are passed on and any other word becomes
    // cannotFindHost.
    if (outcome.addresses.isEmpty()) {
      if (outcome.word == QLatin1String("timedOut") || outcome.word == QLatin1String("denied"))
        return {std::nullopt, outcome.word};
      return {std::nullopt, QStringLiteral("cannotFindHost")};
    }
    // A fake IP in the answers stops the run here, before any HTTP connection is made.
    if (offPath.get()) return {std::nullopt, QStringLiteral("other")};
    addresses = outcome.addresses;
  }
  const double left = secondsUntil(deadline);
  // With 50 ms or less left, no connection is tried; otherwise only the first address is used,
  // which is IPv4 whenever there is one.
  if (left <= 0.05) return {std::nullopt, QStringLiteral("timedOut")};
  const auto host = endpointHost(addresses.first());
  if (!host) return {std::nullopt, QStringLiteral("timedOut")};
  return exchange(*host, req, left);
}

PhysicalProbe::HTTPOutcome PhysicalProbe::exchange(const sockaddr_storage& host,
                                                   const Rules::HTTPRequest& req, double timeoutSeconds) {
  // Port 0 gives "other" before curl is touched.
  if (req.port == 0) return {std::nullopt, QStringLiteral("other")};
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const auto deadline = after(timeoutSeconds);
  const auto connectDeadline = std::min(deadline, after(connectionTimeout(timeoutSeconds)));
  auto peer = host;
  setPort(peer, req.port);
  const QString address = addressString(peer).value_or(QString());

  QByteArray data;
  std::optional<int> error;
  bool failed = false;
  bool complete = false;
  bool timedOut = false;

  CURL* easy = curl_easy_init();
  if (!easy) return {std::nullopt, QStringLiteral("other")};
  CurlSocketContext context{platform_.sockets.get(), iface ? iface->name : QString(),
                            iface ? interfaceIndex(iface->name) : 0u, std::nullopt};
  const bool literal = isIPLiteral(req.host);
  // An IPv6 literal host is put in brackets for the URL.
  const QByteArray urlHost = (req.host.contains(u':') ? "[" + req.host.toUtf8() + "]" : req.host.toUtf8());
  const QByteArray url =
      (req.tls ? "https://" : "http://") + urlHost + ":" + QByteArray::number(req.port) + "/";
  const QByteArray pinned = req.host.toUtf8() + ":" + QByteArray::number(req.port) + ":" +
                            (address.contains(u':') ? "[" + address.toLatin1() + "]" : address.toLatin1());
  curl_slist* resolveList = literal ? nullptr : curl_slist_append(nullptr, pinned.constData());
  const QByteArray caFile = platform_.caFile ? platform_.caFile->toLocal8Bit() : QByteArray();
  // At least 1 ms, because a connect timeout of 0 would mean curl's default.
  const long connectMillis = std::max<long>(1, pollMillis(connectDeadline));
  curl_easy_setopt(easy, CURLOPT_URL, url.constData());
  // CONNECT_ONLY makes curl do only the TCP connect and any TLS handshake. The request bytes then
  // go out raw through curl_easy_send, and the reply comes back through curl_easy_recv.
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Proxies are turned off, so the connection goes straight out over the socket from the
  // interface-bound opener.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMillis);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.isEmpty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
  if (resolveList) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openCurlSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &context);
  // The deadline is copied into a local that stays alive until curl_easy_cleanup, because curl
  // holds its address.
  auto stopAt = deadline;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &stopAtDeadline);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &stopAt);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  const CURLcode connected = curl_easy_perform(easy);
  if (connected != CURLE_OK) {
    std::optional<int> posix;
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    // An abort by the callback, or a time-out at or after the deadline, counts as timedOut. A curl
    // time-out before the deadline is reported as an ETIMEDOUT error instead.
    if (connected == CURLE_OPERATION_TIMEDOUT || connected == CURLE_ABORTED_BY_CALLBACK) {
      if (Clock::now() >= deadline || connected == CURLE_ABORTED_BY_CALLBACK) {
        timedOut = true;
      } else {
        posix = ETIMEDOUT;
      }
    } else if (connected == CURLE_COULDNT_CONNECT) {
      // The opener's errno is preferred over curl's OS errno. Other curl failures, such as TLS
      // ones, leave posix empty.
      if (context.openError)
        posix = context.openError;
      else if (osError)
        posix = static_cast<int>(osError);
    }
    if (!timedOut) {
      noteError(posix);
      error = posix;
      failed = true;
    }
  } else {
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd);
    // A finished connect shows the network answered, before the path is checked.
    sawSignal.set(true);
    const bool onPath =
        fd == CURL_SOCKET_BAD || !platform_.socketPath || verifyPath(platform_.socketPath(fd, peer));
    if (onPath) {
      qsizetype sent = 0;
      // Partial sends continue from where they stopped; CURLE_AGAIN waits for the socket to become
      // writable until the deadline.
      while (sent < req.bytes.size() && !failed && !timedOut) {
        size_t n = 0;
        const CURLcode code = curl_easy_send(easy, req.bytes.constData() + sent,
                                             static_cast<size_t>(req.bytes.size() - sent), &n);
        if (code == CURLE_OK) {
          sent += static_cast<qsizetype>(n);
        } else if (code == CURLE_AGAIN) {
          if (!waitFor(fd, POLLOUT, deadline)) timedOut = true;
        } else {
          long osError = 0;
          curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
          error = osError ? std::optional<int>(static_cast<int>(osError)) : std::nullopt;
          failed = true;
        }
      }
      std::vector<char> buffer(65536);
      // Reading stops once the rules have enough data or at a clean end, which is OK with zero
      // bytes and sets complete. Any other error stops the reading without marking a failure.
      while (!failed && !timedOut) {
        size_t n = 0;
        const CURLcode code = curl_easy_recv(easy, buffer.data(), buffer.size(), &n);
        if (code == CURLE_OK && n > 0) {
          data.append(buffer.data(), static_cast<qsizetype>(n));
          if (Rules::readEnough(data, request.maxBodyBytes)) break;
        } else if (code == CURLE_OK) {
          complete = true;
          break;
        } else if (code == CURLE_AGAIN) {
          if (!waitFor(fd, POLLIN, deadline)) timedOut = true;
        } else {
          break;
        }
      }
    }
  }
  curl_easy_cleanup(easy);
  // The resolve list is freed only after the handle that refers to it is cleaned up.
  curl_slist_free_all(resolveList);

  // Data that already decides the reply wins, even after a failure or a time-out.
  if (Rules::replyDecided(data, complete, request.maxBodyBytes, request.expectBody))
    return {Rules::httpReply(data, request.maxBodyBytes, request.expectBody), {}};
  if (failed) return {std::nullopt, Rules::failureWord(error)};
  if (timedOut) {
    sawSignal.set(true);
    return {std::nullopt, QStringLiteral("timedOut")};
  }
  // Reached when the path check failed, or reading broke off, without decisive data.
  return {std::nullopt, QStringLiteral("other")};
}

std::pair<QString, int> PhysicalProbe::tcpStep() {
  const auto& targets = request.tcpTargets;
  // No targets gives "failed" with no ok connections.
  if (targets.isEmpty()) return {QStringLiteral("failed"), 0};
  struct Shared {
    LockedBox<QStringList> words;
    Group group;
    explicit Shared(int tasks) : group(tasks) {}
  };
  // Each target runs on its own thread. A target whose thread cannot start leaves the group at
  // once, so the wait does not hold for it.
  auto shared = std::make_shared<Shared>(static_cast<int>(targets.size()));
  const double timeout = request.tcpTimeout;
  for (const auto& target : targets) {
    if (!spawn([=](const std::shared_ptr<PhysicalProbe>& self) {
          const QString word = self->tcpConnect(target.host, target.port, timeout);
          shared->words.with([&](QStringList& words) { words.append(word); });
          shared->group.leave();
        }))
      shared->group.leave();
  }
  // The wait is half a second longer than the connect time, and later words are not read.
  shared->group.wait(after(timeout + 0.5));
  QStringList words = shared->words.get();
  // ok is counted before the padding; 3 targets with one "ok" in give okCount 1 and ["ok",
  // "timedOut", "timedOut"] for the rules.
  const auto okCount = static_cast<int>(words.count(QStringLiteral("ok")));
  while (words.size() < targets.size()) words.append(QStringLiteral("timedOut"));
  return {Rules::aggregateSteps(words), okCount};
}

QString PhysicalProbe::tcpConnect(const QString& host, std::uint16_t port, double timeoutSeconds) {
  auto peer = endpointHost(host);
  // An address that is not numeric, or port 0, gives "failed" with no socket.
  if (!peer || port == 0) return QStringLiteral("failed");
  setPort(*peer, port);
  const auto wait = after(timeoutSeconds);
  const auto connectDeadline = after(connectionTimeout(timeoutSeconds));
  std::optional<QString> word;
  const auto failWith = [&](int code) {
    noteError(code);
    word = narrowWord(code);
  };
  const int fd = platform_.sockets->open(*peer, SOCK_STREAM, iface ? iface->name : QString());
  if (fd < 0) {
    failWith(errno);
  } else {
    bool pending = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*peer), addressLength(*peer)) != 0) {
      // EINPROGRESS means the connect goes on in the background and is waited for below; any other
      // errno fails at once.
      if (errno == EINPROGRESS)
        pending = true;
      else
        failWith(errno);
    }
    if (!word && pending) {
      // The wait ends at the earlier of the step's time and the whole-second connect limit. Only
      // when the connect limit ends first is the result an ETIMEDOUT failure; otherwise the word
      // stays unset and becomes timedOut.
      if (waitFor(fd, POLLOUT, std::min(wait, connectDeadline))) {
        int soError = 0;
        socklen_t length = sizeof soError;
        // SO_ERROR gives the result of the background connect.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0)
          failWith(soError);
        else
          pending = false;
      } else if (connectDeadline <= wait) {
        failWith(ETIMEDOUT);
      }
    }
    // A connect done at once or after the wait counts as a signal, then the path is checked; a
    // path off the interface gives "failed".
    if (!word && !pending) {
      sawSignal.set(true);
      const bool onPath = !platform_.socketPath || verifyPath(platform_.socketPath(fd, *peer));
      word = onPath ? QStringLiteral("ok") : QStringLiteral("failed");
    }
    ::close(fd);
  }
  if (word) return *word;
  // A connect still pending at the end counts as a signal and gives timedOut.
  sawSignal.set(true);
  return QStringLiteral("timedOut");
}

}  // namespace movaro::runner
