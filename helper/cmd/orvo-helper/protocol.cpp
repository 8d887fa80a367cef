/*
 * Reads one JSON command from a socket and encodes and sends replies. SocketReadBuf feeds a
 * streambuf from poll and recv under a byte limit and a deadline. decodeCommand runs a SAX parse
 * into CommandReader, which keeps only the cmd, config and arg string values of the top object and
 * refuses deep nesting. readCommand prefers the socket's error text when decoding fails.
 * encodeReply and writeAll produce the reply line and send it within a time limit.
 */
#include "cmd/orvo-helper/protocol.h"

#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/fold_key.h"

#include <poll.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>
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
    // Bytes already buffered are served without another system call.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Once the limit is reached or an error is recorded, input ends, and the parser sees a
    // truncated value.
    if (consumed_ >= limit_ || !error_.empty()) return traits_type::eof();
    while (true) {
      // The time left is recomputed on every pass, so EINTR and retries never stretch the
      // deadline.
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
      // A poll timeout loops back, and the next pass finds no time left and records the timeout.
      if (n == 0) continue;
      // Never asks for more than the limit allows: with limit 10 and 8 consumed, it asks for 2.
      const auto want = std::min(sizeof buf_, limit_ - consumed_);
      const auto r = recv(fd_, buf_, want, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error_ = std::string("read: ") + std::strerror(errno);
        return traits_type::eof();
      }
      // When the peer closes, input ends with no error text, so the parser's own message stands.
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

using Json = nlohmann::json;

// Reads the request as parser events and keeps only the values of the three keys it knows, so a
// request costs little more than its own bytes whatever its shape; nesting is refused as it is read.
class CommandReader {
 public:
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(Json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar("number"); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar("number"); }
  bool binary(Json::binary_t&) { return scalar("binary"); }
  bool string(Json::string_t& text) {
    // Depth 1 means a direct member of the top object, and field_ is set only right after a known
    // key.
    if (depth_ == 1 && field_) {
      field_->kind = "string";
      field_->text = std::move(text);
      field_ = nullptr;
      return true;
    }
    return scalar("string");
  }
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    // Cleared first, so the value of an unknown key is never stored into the previous known field.
    field_ = nullptr;
    if (depth_ != 1) return true;
    for (const auto& [wanted, member] : kFields) {
      // Keys match case-insensitively ("CMD" matches "cmd"), but repeats are found by exact
      // spelling. "cmd" and "CMD" therefore become two entries for the same member, applied in
      // order in finish, so the later one wins.
      if (!helpercfg::EqualFold(name, wanted)) continue;
      // A key given twice keeps its first place and its last value, as an ordered map would.
      auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == name; });
      if (it == fields_.end()) it = fields_.insert(fields_.end(), Field{name, wanted, member, {}, {}});
      field_ = &*it;
      break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = helpercfg::ReaderErrorText(e);
    return false;
  }

  DecodeResult finish() {
    if (!error_.empty()) return {std::nullopt, error_};
    // A top-level null gives a Command whose three fields are all empty.
    if (topKind_ == "null") return {Command{}, {}};
    if (topKind_ != "object") return {std::nullopt, "cannot decode " + topKind_ + " into a command object"};
    for (const auto& f : fields_) {
      // Any known key with a non-string value fails the whole request: {"cmd":5} gives the error
      // cannot decode number into the text field "cmd".
      if (f.kind != "string") {
        return {std::nullopt, "cannot decode " + f.kind + " into the text field \"" + f.wanted + "\""};
      }
    }
    Command c;
    for (auto& f : fields_) c.*f.member = std::move(f.text);
    return {std::move(c), {}};
  }

 private:
  struct Field {
    std::string key;
    const char* wanted;
    std::string Command::*member;
    std::string kind;
    std::string text;
  };
  static constexpr std::pair<const char*, std::string Command::*> kFields[] = {
      {"cmd", &Command::cmd}, {"config", &Command::config}, {"arg", &Command::arg}};

  bool scalar(const char* kind) {
    // open calls this before raising the depth, so an object or array at the top records its kind
    // here.
    if (depth_ == 0) topKind_ = kind;
    if (depth_ == 1 && field_) {
      field_->kind = kind;
      // Clears text left by an earlier string value of the same key.
      field_->text.clear();
      field_ = nullptr;
    }
    return true;
  }
  bool open(const char* kind) {
    scalar(kind);
    // The check follows the increment: 256 levels are allowed, and opening a 257th is refused.
    if (++depth_ > kMaxRequestNesting) {
      error_ = "nesting deeper than " + std::to_string(kMaxRequestNesting) + " levels";
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string topKind_;
  std::vector<Field> fields_;
  Field* field_ = nullptr;
  std::string error_;
};

}  // namespace

DecodeResult decodeCommand(std::istream& in) {
  CommandReader reader;
  try {
    // Not strict: the first value ends the request, whatever follows it.
    Json::sax_parse(in, &reader, Json::input_format_t::json, false);
  } catch (const Json::exception& e) {
    return {std::nullopt, helpercfg::ReaderErrorText(e)};
  }
  return reader.finish();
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
  // Empty strings are left out, so an empty field cannot be told apart from an absent one.
  if (!reply.status.empty()) j["status"] = reply.status;
  if (!reply.data.empty()) j["data"] = reply.data;
  if (!reply.error.empty()) j["error"] = reply.error;
  if (!reply.phase.empty()) j["phase"] = reply.phase;
  // The trailing line feed ends one reply on the stream.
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
    // A poll timeout (0) or error gives up.
    if (n <= 0) return false;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT keeps a partial send
    // from blocking past the deadline.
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
