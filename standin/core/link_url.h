#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movaro::standin {

// The parts of one share link ("scheme://userinfo@host:port/path?query#fragment"). Share links
// bend RFC 3986 (port ranges, Base64 with "=" in the user part), so the split is lenient and each
// scheme checks what it needs.
struct LinkUrl {
  std::string scheme;  // lower case
  std::optional<std::string> userInfo;  // raw, still percent-encoded
  std::string host;  // without IPv6 brackets
  bool hostIsIpv6 = false;
  std::string portText;  // raw; empty when absent
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // names raw, values percent-decoded
  std::optional<std::string> fragment;  // raw

  static std::optional<LinkUrl> parse(std::string_view link);

  // The first value of a query parameter, or none.
  std::optional<std::string> param(std::string_view name) const;
  // The first non-empty value among several spellings of one parameter.
  std::optional<std::string> firstParam(std::initializer_list<std::string_view> names) const;
  // host:port for messages and default names, with brackets for IPv6.
  std::string hostPort() const;
};

// Splits "host:port", "[v6]:port" or a bare host; the port is `defaultPort` when absent.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> splitHostPort(std::string_view text, int defaultPort);

}  // namespace movaro::standin
