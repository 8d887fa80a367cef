/*
 * Builds and tears down a namespaced test network. NetRig runs ip to make client, physical and
 * optional tunnel namespaces joined by veth pairs, gives them addresses, routes and test hosts,
 * and waits until the client's links are up. DnsServer, WebHost and TcpListener each open their
 * sockets from a thread that NetRig::inNamespace has moved into a namespace, so they serve inside
 * it. Startup results come back through a promise or a joined thread, so each constructor either
 * returns with a listening server or throws.
 */
#include "NetRig.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include "process.h"

namespace movaro::runner::testing {

namespace {

std::string ipTool() {
  // The first executable path wins; an empty result means no ip tool, which unavailableReason
  // reports.
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

std::vector<std::string> namespaces() {
  std::vector<std::string> names;
  std::error_code error;
  // A missing /var/run/netns sets the error code and leaves the list empty.
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", error))
    names.push_back(entry.path().filename().string());
  return names;
}

// Writes a /proc/sys/net value of the namespace `ns`: that tree shows the namespace of the thread
// that opens it.
void writeSysctl(const std::string& ns, const std::string& path, const std::string& value) {
  std::string failure;
  // The write runs on a joined thread that entered ns. The failure is carried out as text because
  // an exception leaving a std::thread's function would end the program.
  NetRig::inNamespace(ns, [&] {
    std::ofstream file("/proc/sys/net/" + path);
    file << value;
    file.flush();
    if (!file) failure = "cannot write /proc/sys/net/" + path + " in " + ns;
  }).join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

sockaddr_storage socketAddress(const std::string& text, int port) {
  sockaddr_storage address{};
  std::string host = text;
  std::string zone;
  // A zone after '%' names the interface of a link-local IPv6 address: "fe80::1%p0" gives host
  // fe80::1 and the scope id of p0, which if_nametoindex gives as 0 when p0 is unknown.
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    zone = host.substr(percent + 1);
    host.resize(percent);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (!zone.empty()) in6->sin6_scope_id = if_nametoindex(zone.c_str());
  } else {
    throw std::runtime_error("not an address: " + text);
  }
  return address;
}

socklen_t lengthOf(const sockaddr_storage& address) {
  // bind needs the size of the family's own address struct, not that of sockaddr_storage.
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int boundSocket(const std::string& address, int port, int type) {
  const auto where = socketAddress(address, port);
  const int fd = ::socket(where.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  // SO_REUSEADDR lets the address be bound again soon after an earlier socket on it has closed.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), lengthOf(where)) != 0) {
    // The message is built before close so that errno still comes from bind.
    const std::string message = "bind " + address + ": " + std::strerror(errno);
    ::close(fd);
    throw std::runtime_error(message);
  }
  return fd;
}

}  // namespace

std::optional<std::string> NetRig::unavailableReason() {
  if (::geteuid() != 0) return "the network tests need root (ip netns, veth pairs)";
  if (ipTool().empty()) return "the network tests need the ip tool (iproute2)";
  return std::nullopt;
}

std::thread NetRig::inNamespace(const std::string& ns, std::function<void()> work) {
  // setns switches only the new thread's namespace. The thread is returned unjoined, so the caller
  // must join it before the std::thread object is destroyed.
  return std::thread([ns, work = std::move(work)] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      // Never run the work outside its namespace.
      std::abort();
    }
    ::close(fd);
    work();
  });
}

void NetRig::ip(const std::vector<std::string>& args) {
  const auto result = macsim::testing::run(ipTool(), args);
  // The thrown message carries the full command line and ip's error output.
  if (result.exitCode != 0) {
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error(line + ": " + result.err);
  }
}

NetRig::NetRig(Options options) {
  // Leftovers of runs that died before removing their namespaces.
  for (const auto& name : namespaces()) {
    // Leftover names look like <prefix><pid>-<serial>-<side>. atoi stops at the first '-', so
    // "mvprobe-4242-1-c" gives 4242. A namespace is deleted only when kill reports that pid gone
    // (ESRCH), and never for this process's own pid.
    if (name.rfind(options.prefix, 0) != 0) continue;
    const auto pid = std::atoi(name.c_str() + options.prefix.size());
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      macsim::testing::run(ipTool(), {"netns", "delete", name});
  }
  // The serial keeps several rigs in one process apart: the second rig of pid 4242 uses
  // mvprobe-4242-2-c, -p and -t.
  static std::atomic<int> serial = 0;
  const std::string base = options.prefix + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-";
  client_ = base + "c";
  physical_ = base + "p";
  if (options.tunnel) tunnel_ = base + "t";
  std::vector<std::string> sides{physical_};
  if (options.tunnel) sides.push_back(tunnel_);
  try {
    // tunnel_ stays empty without options.tunnel and is skipped. Each namespace enters made_ as
    // soon as it exists, so the catch and the destructor delete only what was made.
    for (const auto& ns : {client_, physical_, tunnel_}) {
      if (ns.empty()) continue;
      ip({"netns", "add", ns});
      made_.push_back(ns);
      // Duplicate address detection is off, and nodad is passed for each IPv6 address, so IPv6
      // addresses can be used at once instead of starting out tentative.
      writeSysctl(ns, "ipv6/conf/all/accept_dad", "0");
      writeSysctl(ns, "ipv6/conf/default/accept_dad", "0");
      ip({"-n", ns, "link", "set", "lo", "up"});
    }
    // The physical side forwards packets, acting as the gateway on the client's en0.
    writeSysctl(physical_, "ipv4/ip_forward", "1");
    // Each veth pair puts one end in the client and its peer on another side: en0 with p0, utun4
    // with t0, and en1 with p1.
    ip({"link", "add", "en0", "netns", client_, "type", "veth", "peer", "name", "p0", "netns", physical_});
    if (options.tunnel)
      ip({"link", "add", "utun4", "netns", client_, "type", "veth", "peer", "name", "t0", "netns", tunnel_});
    if (options.en1)
      ip({"link", "add", "en1", "netns", client_, "type", "veth", "peer", "name", "p1", "netns", physical_});

    const auto address = [&](const std::string& ns, const std::string& cidr, const std::string& dev) {
      if (cidr.find(':') != std::string::npos)
        ip({"-n", ns, "addr", "add", cidr, "dev", dev, "nodad"});
      else
        ip({"-n", ns, "addr", "add", cidr, "dev", dev});
    };
    address(client_, "192.168.50.2/24", "en0");
    address(client_, "2001:db8:50::2/64", "en0");
    address(client_, "fe80::2/64", "en0");
    address(physical_, "192.168.50.1/24", "p0");
    address(physical_, "2001:db8:50::1/64", "p0");
    address(physical_, "fe80::1/64", "p0");
    if (options.tunnel) {
      address(client_, "10.99.0.2/24", "utun4");
      address(client_, "2001:db8:99::2/64", "utun4");
      address(tunnel_, "10.99.0.1/24", "t0");
      address(tunnel_, "2001:db8:99::1/64", "t0");
    }
    if (options.en1) {
      address(client_, "192.168.51.2/24", "en1");
      address(physical_, "192.168.51.1/24", "p1");
    }
    // The same test hosts on both sides; only the answers differ.
    for (const auto& ns : sides) {
      // The test hosts sit on the loopback of the physical and tunnel namespaces, so the client
      // reaches whichever side its packet's route leads to.
      for (const char* host : {kDnsServer, kSilentDnsServer, kWebHost, kTcpHost})
        address(ns, std::string(host) + "/32", "lo");
      for (const char* host : {kDnsServerV6, kWebHostV6}) address(ns, std::string(host) + "/128", "lo");
    }
    // Dropped without an answer: the silent TCP target.
    for (const auto& ns : sides) ip({"-n", ns, "route", "add", "blackhole", std::string(kSilentHost) + "/32"});
    std::vector<std::pair<std::string, std::string>> links{{physical_, "p0"}, {client_, "en0"}};
    if (options.tunnel) {
      writeSysctl(tunnel_, "ipv4/ip_forward", "1");
      links.insert(links.end(), {{tunnel_, "t0"}, {client_, "utun4"}});
    }
    for (const auto& [ns, dev] : links) ip({"-n", ns, "link", "set", dev, "up"});
    if (options.en1) {
      ip({"-n", physical_, "link", "set", "p1", "up"});
      ip({"-n", client_, "link", "set", "en1", "up"});
      // The lower metric wins: utun4 at 10 beats en0 at 100 and en1 at 200, so an unbound socket
      // leaves through utun4. en1 carries only an IPv4 default route.
      ip({"-n", client_, "route", "add", "default", "via", "192.168.51.1", "dev", "en1", "metric", "200"});
    }
    if (options.tunnel) {
      ip({"-n", client_, "route", "add", "default", "via", "10.99.0.1", "dev", "utun4", "metric", "10"});
      ip({"-n", client_, "-6", "route", "add", "default", "via", "2001:db8:99::1", "dev", "utun4", "metric",
          "10"});
    }
    if (options.en0DefaultRoute) {
      ip({"-n", client_, "route", "add", "default", "via", "192.168.50.1", "dev", "en0", "metric", "100"});
      ip({"-n", client_, "-6", "route", "add", "default", "via", "2001:db8:50::1", "dev", "en0", "metric",
          "100"});
    }
    // A veth link runs once both ends are up; the probe must find the rig as it will stay.
    std::vector<std::string> clientLinks{"en0"};
    if (options.tunnel) clientLinks.push_back("utun4");
    if (options.en1) clientLinks.push_back("en1");
    for (const auto& link : clientLinks) {
      for (int attempt = 0;; ++attempt) {
        // Up to 501 tries 10 ms apart, about five seconds per link, before the rig gives up.
        const auto shown = macsim::testing::run(ipTool(), {"-n", client_, "-o", "link", "show", "dev", link});
        if (shown.out.find("LOWER_UP") != std::string::npos) break;
        if (attempt == 500) throw std::runtime_error(link + " never came up in " + client_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } catch (...) {
    // Namespaces made so far are deleted, with ip failures ignored, and the original exception is
    // rethrown.
    for (const auto& ns : made_) macsim::testing::run(ipTool(), {"netns", "delete", ns});
    throw;
  }
}

NetRig::~NetRig() {
  // Only namespaces this rig made are deleted, and failures of ip are ignored.
  for (const auto& ns : made_) macsim::testing::run(ipTool(), {"netns", "delete", ns});
}

DnsServer::DnsServer(const std::string& ns, const std::vector<std::string>& addresses, Answer answer) {
  // The eventfd is the stop signal: the destructor writes to it, which wakes poll.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  std::promise<std::string> started;
  auto ready = started.get_future();
  // started is captured by reference; this is valid because the constructor blocks on ready.get()
  // until the thread has set it.
  thread_ = NetRig::inNamespace(ns, [this, addresses, answer = std::move(answer), &started] {
    std::vector<int> sockets;
    try {
      for (const auto& address : addresses) sockets.push_back(boundSocket(address, 53, SOCK_DGRAM));
      // An empty string reports success. A bind failure closes the sockets bound so far and
      // reports its message instead.
      started.set_value({});
    } catch (const std::exception& e) {
      for (int fd : sockets) ::close(fd);
      started.set_value(e.what());
      return;
    }
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
    // 65536 bytes holds any UDP datagram.
    char buffer[65536];
    // The loop ends when the eventfd becomes readable or poll fails. Each datagram read goes to
    // answer, and every datagram it returns is sent back to the sender from the same socket, so an
    // empty list means no reply.
    while (::poll(fds.data(), fds.size(), -1) >= 0 && !fds[0].revents) {
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0) continue;
        for (const auto& reply : answer(QByteArray(buffer, static_cast<qsizetype>(got))))
          ::sendto(fds[i].fd, reply.constData(), static_cast<size_t>(reply.size()), 0,
                   reinterpret_cast<sockaddr*>(&from), fromLength);
      }
    }
    for (int fd : sockets) ::close(fd);
  });
  const std::string failure = ready.get();
  if (!failure.empty()) {
    // The thread has already returned after reporting, so this join finishes promptly.
    thread_.join();
    ::close(wake_);
    throw std::runtime_error("DNS server: " + failure);
  }
}

DnsServer::~DnsServer() {
  const std::uint64_t one = 1;
  // Writing 1 makes the eventfd readable; the write's result is not needed because the join
  // follows.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
}

DnsServer::Answer DnsServer::table(std::map<QString, Addresses> names) {
  return [names = std::move(names)](const QByteArray& query) -> QList<QByteArray> {
    const auto question = readQuestion(query);
    if (!question) return {};
    auto reply = DnsMessage::reply(question->id);
    reply.question(question->name, question->type);
    const auto entry = names.find(question->name);
    // rcode 3 is the DNS name error. A known name asked for a type other than A or AAAA gets an
    // empty reply with rcode 0. readQuestion lower-cases names, so table keys must be lower-case
    // to match.
    if (entry == names.end()) return {reply.rcode(3).bytes()};
    if (question->type == 1)
      for (const auto& a : entry->second.v4) reply.a(a);
    if (question->type == 28)
      for (const auto& a : entry->second.v6) reply.aaaa(a);
    return {reply.bytes()};
  };
}

DnsServer::Answer DnsServer::aaaaFirst(Answer answer) {
  // Held per name: probes of different names may ask at the same time.
  auto held = std::make_shared<std::map<QString, QList<QByteArray>>>();
  return [answer = std::move(answer), held](const QByteArray& query) -> QList<QByteArray> {
    const auto question = readQuestion(query);
    // Queries that cannot be read pass straight through to answer.
    if (!question) return answer(query);
    // The A reply is stored under the name, and nothing is sent yet.
    if (question->type == 1) {
      (*held)[question->name] = answer(query);
      return {};
    }
    QList<QByteArray> out = answer(query);
    // Any other question for that name, such as its AAAA, sends its own reply followed by the held
    // A reply, or by nothing when none is held. Example: the A reply for x.test is held, then AAAA
    // for x.test sends [AAAA reply, A reply].
    out.append((*held)[question->name]);
    held->erase(question->name);
    return out;
  };
}

struct WebHost::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

WebHost::WebHost(const std::string& ns, const std::string& address, int port,
                 const TlsIdentity* identity,
                 std::function<WebReply(const std::string& path)> answer)
    : impl_(std::make_unique<Impl>()) {
  if (identity)
    impl_->server = std::make_unique<httplib::SSLServer>(identity->certificate.get(), identity->key.get());
  else
    impl_->server = std::make_unique<httplib::Server>();
  // ".*" matches every GET path, so each request goes to answer, whose status, headers and body
  // become the response.
  impl_->server->Get(".*", [answer](const httplib::Request& request, httplib::Response& response) {
    const WebReply reply = answer(request.path);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    response.body = reply.body;
  });
  std::promise<bool> bound;
  auto ready = bound.get_future();
  auto* server = impl_->server.get();
  // Binding happens inside ns, and bound reports the result. On success, listen_after_bind serves
  // on this thread until stop() is called.
  impl_->thread = NetRig::inNamespace(ns, [server, address, port, &bound] {
    const bool ok = server->bind_to_port(address, port);
    bound.set_value(ok);
    if (ok) server->listen_after_bind();
  });
  // After a successful bind, the constructor still yields until the server loop runs, so a request
  // sent right after construction finds it listening.
  if (!ready.get()) {
    impl_->thread.join();
    throw std::runtime_error("web host: cannot listen on " + address);
  }
  while (!impl_->server->is_running()) std::this_thread::yield();
}

WebHost::~WebHost() {
  // stop() makes listen_after_bind return, which lets the join finish.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

TcpListener::TcpListener(const std::string& ns, const std::string& address, int port) {
  std::string failure;
  // The socket is made on a thread inside ns and keeps that namespace after the thread ends; the
  // joined thread hands back any failure as text.
  NetRig::inNamespace(ns, [&] {
    try {
      fd_ = boundSocket(address, port, SOCK_STREAM);
      // Nothing calls accept, so the kernel completes incoming connections and queues them in the
      // backlog of 16.
      if (::listen(fd_, 16) != 0) failure = std::strerror(errno);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }).join();
  if (!failure.empty()) throw std::runtime_error("TCP listener: " + failure);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace movaro::runner::testing
