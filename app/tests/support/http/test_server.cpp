#include "test_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace movaro::http_test {

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds guard) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups and returns at once if the gate is already open.
  return changed_.wait_for(lock, guard, [this] { return open_; });
}

void Signal::raise() {
  std::lock_guard lock(mutex_);
  raised_ = true;
}

bool Signal::isRaised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

// Header names are matched case-insensitively, as HTTP treats them; header() returns the first
// match.
bool SeenRequest::hasHeader(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  // An absent header and an empty one both give an empty string; hasHeader tells them apart.
  return {};
}

struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
};

TestServer::TestServer(const ServerIdentity& identity) : impl_(std::make_unique<Impl>()), tls_(true) {
  auto server = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
  // Fails at construction, rather than at the first request, when TLS could not be set up.
  if (!server->is_valid()) throw std::runtime_error("test server: TLS set-up failed");
  impl_->server = std::move(server);
  start();
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()), tls_(false) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

void TestServer::start() {
  // Binding first lets the kernel choose a port, so port() and url() are known before the thread
  // starts.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  // listen_after_bind runs the accept loop on this thread until stop() is called.
  thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
  // Bound and listening already; wait for the accept loop so that stop() always finds it.
  while (!impl_->server->is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, gate] : gates_) gate->open();
  }
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::on(const std::string& pattern, Handler handler) {
  auto serve = [this, handler](const httplib::Request& request, httplib::Response& response) {
    // The request is copied into a SeenRequest, so requests() still holds it after the connection
    // is gone.
    SeenRequest seen{request.method, request.path, {}};
    for (const auto& [name, value] : request.headers) seen.headers.emplace(name, value);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    // The handler runs outside the lock, so it can block at a gate while other requests are still
    // recorded.
    Reply reply = handler(seen);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.headers.emplace(name, value);
    if (reply.stream) {
      auto stream = reply.stream;
      const bool drop = reply.dropAfterStream;
      // The provider writes the whole stream in one call and ignores the offset. Returning false
      // without calling done() ends the connection mid-body, so the client sees a chunked response
      // that never terminates properly.
      response.set_chunked_content_provider("application/octet-stream", [stream, drop](size_t, httplib::DataSink& sink) {
        // The writer returns false once the sink can no longer be written, which lets the stream
        // stop early.
        stream([&sink](const std::string& chunk) { return sink.is_writable() && sink.write(chunk.data(), chunk.size()); });
        if (drop) return false;
        sink.done();
        return true;
      });
    } else if (!reply.body.empty()) {
      response.body = reply.body;
    }
  };
  // Only GET requests reach handlers.
  impl_->server->Get(pattern, serve);
}

QString TestServer::url(const QString& path) const {
  return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls_ ? QStringLiteral("https") : QStringLiteral("http")).arg(port_).arg(path);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Gate& TestServer::gate(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = gates_[name];
  if (!slot) slot = std::make_unique<Gate>();
  return *slot;
}

namespace {

// The zeroed address has port 0, so the kernel picks a free port, which getsockname then reads
// back.
int boundSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind failed");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket is bound and closed at once, so nothing listens on the returned port.
int closedPort() {
  int port = 0;
  ::close(boundSocket(port));
  return port;
}

SilentListener::SilentListener() {
  fd_ = boundSocket(port_);
  // With a backlog of 8, the kernel completes TCP handshakes for up to that many clients, but none
  // is ever accepted.
  if (::listen(fd_, 8) != 0) throw std::runtime_error("listen failed");
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace movaro::http_test
