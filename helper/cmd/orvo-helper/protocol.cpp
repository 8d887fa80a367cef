#include "cmd/orvo-helper/protocol.h"

#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/fold_key.h"

#include <poll.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>

namespace movaro::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Feeds the JSON reader from a socket: hands over whatever has arrived, never waits for more than
// the reader asks for, and ends the input at the byte limit, the deadline or an error.
class SocketReadBuf : public std::streambuf {
 public:
  SocketReadBuf(int fd, std::size_t limit, Clock::time_point deadline)
      : fd_(fd), limit_(limit), deadline_(deadline) {}

  const std::string& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (consumed_ >= limit_ || !error_.empty()) return traits_type::eof();
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        error_ = "read: i/o timeout";
        return traits_type::eof();
      }
      pollfd p{fd_, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::string("read: ") + std::strerror(errno);
        return traits_type::eof();
      }
      if (n == 0) continue;
      const auto want = std::min(sizeof buf_, limit_ - consumed_);
      const auto r = recv(fd_, buf_, want, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error_ = std::string("read: ") + std::strerror(errno);
        return traits_type::eof();
      }
      if (r == 0) return traits_type::eof();
      consumed_ += static_cast<std::size_t>(r);
      setg(buf_, buf_, buf_ + r);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  std::size_t limit_;
  Clock::time_point deadline_;
  std::size_t consumed_ = 0;
  std::string error_;
  char buf_[4096];
};

DecodeResult fromValue(const nlohmann::ordered_json& value) {
  if (value.is_null()) return {Command{}, {}};
  if (!value.is_object()) {
    return {std::nullopt, std::string("cannot decode ") + value.type_name() + " into a command object"};
  }
  Command c;
  static const std::pair<const char*, std::string Command::*> fields[] = {
      {"cmd", &Command::cmd}, {"config", &Command::config}, {"arg", &Command::arg}};
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (const auto& [name, member] : fields) {
      if (!helpercfg::EqualFold(it.key(), name)) continue;
      if (!it.value().is_string()) {
        return {std::nullopt, std::string("cannot decode ") + it.value().type_name() +
                                  " into the text field \"" + name + "\""};
      }
      c.*member = it.value().get<std::string>();
    }
  }
  return {c, {}};
}

}  // namespace

DecodeResult decodeCommand(std::istream& in) {
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return {std::nullopt, helpercfg::ReaderErrorText(e)};
  }
  return fromValue(value);
}

DecodeResult decodeCommand(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  return decodeCommand(in);
}

DecodeResult readCommand(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout) {
  SocketReadBuf buf(fd, maxBytes, Clock::now() + timeout);
  std::istream in(&buf);
  auto result = decodeCommand(in);
  // A socket failure explains a truncated value better than the reader does.
  if (!result.command && !buf.error().empty()) result.error = buf.error();
  return result;
}

std::string encodeReply(const Reply& reply) {
  nlohmann::ordered_json j;
  j["ok"] = reply.ok;
  if (!reply.status.empty()) j["status"] = reply.status;
  if (!reply.data.empty()) j["data"] = reply.data;
  if (!reply.error.empty()) j["error"] = reply.error;
  if (!reply.phase.empty()) j["phase"] = reply.phase;
  return helpercfg::Encode(j) + "\n";
}

bool writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace movaro::helper
