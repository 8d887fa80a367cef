#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QStringList>

#include "DnsMessages.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace movaro::runner::testing {

// A certificate with its key, as an HTTPS host presents it.
struct TlsIdentity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

// Network namespaces for the physical probe, named after the process that makes them so that
// parallel runs never meet. The client has en0 (to the physical network P, whose gateway has the test hosts on
// documentation addresses), utun4 (to the tunnel side T, whose hosts answer the same addresses
// differently) and, when asked, en1 (a second link to P). The default route prefers utun4, so only
// a socket bound to en0 or en1 reaches P. Removed again by the destructor, and leftovers of dead
// runs by the next rig.
class NetRig {
 public:
  struct Options {
    bool en0DefaultRoute = true;
    bool en1 = false;
    // Without the tunnel side the client has only en0 (and en1) besides its loopback.
    bool tunnel = true;
    // Namespaces are named <prefix><pid>-<serial>-c|p|t; leftovers of dead processes with the same
    // prefix are removed.
    std::string prefix = "mvprobe-";
  };

  // Why rigs cannot be made here (not root, no ip), or none.
  static std::optional<std::string> unavailableReason();

  explicit NetRig(Options options);
  ~NetRig();
  NetRig(const NetRig&) = delete;
  NetRig& operator=(const NetRig&) = delete;

  const std::string& client() const { return client_; }
  const std::string& physical() const { return physical_; }
  const std::string& tunnel() const { return tunnel_; }

  // Runs `work` on a thread that first entered the namespace `ns`, so that the sockets it opens
  // live there.
  static std::thread inNamespace(const std::string& ns, std::function<void()> work);

  // The physical network's addresses.
  static constexpr const char* kDnsServer = "192.0.2.53";
  static constexpr const char* kSilentDnsServer = "192.0.2.54";
  static constexpr const char* kDnsServerV6 = "2001:db8:1::53";
  static constexpr const char* kLinkLocalDnsServer = "fe80::1";
  static constexpr const char* kWebHost = "198.51.100.80";
  static constexpr const char* kWebHostV6 = "2001:db8:1::80";
  static constexpr const char* kTcpHost = "203.0.113.10";
  static constexpr const char* kSilentHost = "203.0.113.99";

  // Runs ip with `args`; throws with its error output when it fails.
  static void ip(const std::vector<std::string>& args);

 private:
  std::string client_;
  std::string physical_;
  std::string tunnel_;
  std::vector<std::string> made_;
};

// A DNS server on UDP port 53 at the given addresses ("fe80::1%p0" for a link-local one) inside a
// namespace. `answer` gives the datagrams to send back for a query (none: silence).
class DnsServer {
 public:
  using Answer = std::function<QList<QByteArray>(const QByteArray& query)>;

  DnsServer(const std::string& ns, const std::vector<std::string>& addresses, Answer answer);
  ~DnsServer();

  // Answers A and AAAA from the table; a name not in it does not exist.
  struct Addresses {
    QStringList v4;
    QStringList v6;
  };
  static Answer table(std::map<QString, Addresses> names);
  // Holds each A reply back until the AAAA reply for the same name has gone out, so that both
  // reach a prober that stops at its first address.
  static Answer aaaaFirst(Answer answer);

 private:
  std::thread thread_;
  int wake_ = -1;
};

// What an HTTP host answers for a request path.
struct WebReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// HTTP (or HTTPS with `identity`) at address:port inside a namespace.
class WebHost {
 public:
  WebHost(const std::string& ns, const std::string& address, int port,
          const TlsIdentity* identity, std::function<WebReply(const std::string& path)> answer);
  ~WebHost();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener that never accepts: connects to it succeed.
class TcpListener {
 public:
  TcpListener(const std::string& ns, const std::string& address, int port);
  ~TcpListener();

 private:
  int fd_ = -1;
};

}  // namespace movaro::runner::testing
