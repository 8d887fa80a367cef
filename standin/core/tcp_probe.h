#pragma once

#include <chrono>
#include <string>

namespace movaro::standin {

struct TcpProbeResult {
  bool ok = false;
  std::chrono::microseconds elapsed{0};
  std::string reason;  // why it failed, in a few English words
};

// Resolves `host` and opens (then closes) a TCP connection to it, trying its addresses in order
// within `timeout` overall; the time is that of the successful connect alone.
TcpProbeResult probeTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// The same connect, kept open: a blocking socket, or -1 with `reason` set.
int openTcp(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& reason);

}  // namespace movaro::standin
