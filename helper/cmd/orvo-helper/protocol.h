#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace movaro::helper {

// One request. Keys match without regard to letter case; a missing key reads as "".
struct Command {
  std::string cmd;
  std::string config;
  std::string arg;
};

struct Reply {
  bool ok = false;
  std::string status;
  std::string data;
  std::string error;
  std::string phase;

  static Reply failure(std::string error) { return {false, {}, {}, std::move(error), {}}; }
};

inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxRequestNesting = 256;

struct DecodeResult {
  std::optional<Command> command;
  std::string error;  // the reader's text, without "bad request: "
};

// Decodes the first JSON value of the stream and returns without reading past it.
DecodeResult decodeCommand(std::istream& in);
DecodeResult decodeCommand(std::string_view bytes);

// Reads one command from a socket within the byte and time limits.
DecodeResult readCommand(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout);

// The reply object ("ok", then the non-empty fields in their fixed order) and a line feed.
std::string encodeReply(const Reply& reply);

// Writes everything or gives up at the time limit; returns whether all was written.
bool writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

}  // namespace movaro::helper
