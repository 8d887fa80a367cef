#pragma once

// The platform layer: what macOS spells one way and the Linux stand-in another stays in here.

#include "tundesktop/tunaddr/ip_prefix.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper {

struct PeerCred {
  uint32_t uid = 0;
  int32_t pid = 0;  // 0 when the platform cannot tell
  std::string error;
};

// The credentials of the peer of a connected Unix stream socket.
PeerCred readPeerCredentials(int fd);

struct FileOwner {
  uint32_t uid = 0;
  std::string error;
};

// The owner of a file (the console device), following links as stat does.
FileOwner fileOwner(const std::string& path);

struct InterfaceAddr {
  std::string name;
  tunaddr::IpAddr addr;
  std::vector<uint8_t> mask;  // empty when the address has no mask
};

struct InterfaceList {
  std::vector<InterfaceAddr> addrs;
  std::string error;
};

// Addresses of the local network interfaces. Development builds read the simulated machine
// through its ifconfig; release builds ask the system.
InterfaceList listInterfaceAddrs();

// Reads the output of macOS's ifconfig.
InterfaceList parseIfconfig(std::string_view output);

// Whether the running process `pid` executes the file at `path` (same file, not just the same name).
bool processRunsExecutable(int pid, const std::string& path);

// When process `pid` started, as an opaque text: one pid with one mark is one process, also after
// its executable was replaced on disk. Empty when it cannot be read.
std::string processStartMark(int pid);

// Largest socket path the platform accepts (macOS: 104 bytes including the terminator).
inline constexpr size_t kMaxSocketPath = 103;

}  // namespace movaro::helper
