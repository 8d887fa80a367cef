/*
 * Splits share links into scheme, user info, host, port, path, query and fragment, and separately
 * splits plain host:port text. LinkUrl::parse peels parts off the right end in a fixed order:
 * fragment, then query, then path. That order keeps a '#' or '?' from confusing the earlier parts.
 * The remaining authority then splits at its last '@' and its last ':'. param, firstParam and
 * hostPort only read the fields that parse filled in.
 */
#include "link_url.h"

#include "text_util.h"

namespace movaro::standin {

namespace {
// Scheme syntax requires a letter first, then letters, digits, '+', '-' or '.'.
bool validSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
// Base64 letters, "%" escapes among them (padding as "%3D").
bool looksLikeBase64(std::string_view text) {
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '+' && c != '/' && c != '=' && c != '-' && c != '_' && c != '%') return false;
  }
  return true;
}
}  // namespace

std::optional<LinkUrl> LinkUrl::parse(std::string_view link) {
  link = trim(link);
  const size_t sep = link.find("://");
  // A text without '://', or with an empty scheme such as '://host', is not a link.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    if (!validSchemeChar(link[i], i == 0)) return std::nullopt;
  }
  LinkUrl url;
  url.scheme = toLower(link.substr(0, sep));
  std::string_view rest = link.substr(sep + 3);

  // The fragment is cut first, so a '?' that follows '#' stays in the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    for (const std::string& item : splitOn(query, '&')) {
      if (item.empty()) continue;
      const size_t eq = item.find('=');
      const std::string name = item.substr(0, eq);
      const std::string raw = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      // A query item without '=' gets an empty value, and a value that fails percent-decoding is
      // kept raw. Repeated names are all kept in order, and param returns the first of them.
      url.query.emplace_back(name, percentDecode(raw).value_or(raw));
    }
  }
  std::string_view authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    // Standard Base64 in the user part may hold "/": then the authority runs to the "@" after it.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos && at > slash &&
                                           looksLikeBase64(rest.substr(0, at))) {
      slash = rest.find('/', at);
    }
    if (slash != std::string_view::npos) {
      authority = rest.substr(0, slash);
      url.path = std::string(rest.substr(slash));
    }
  }
  // The last '@' is the split point, so an '@' inside the user info stays part of it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    url.hostIsIpv6 = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      url.portText = std::string(after.substr(1));
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    url.host = std::string(authority.substr(0, colon));
    url.portText = std::string(authority.substr(colon + 1));
  } else {
    url.host = std::string(authority);
  }
  // Rejects a host holding control characters, spaces, or characters that belong to other URL
  // parts. An empty host passes this check.
  for (char c : url.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' || c == '@') return std::nullopt;
  }
  return url;
}

std::optional<std::string> LinkUrl::param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> LinkUrl::firstParam(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    // A value that is only whitespace counts as absent, and a value that is returned comes back
    // trimmed.
    if (auto value = param(name); value && !trim(*value).empty()) return std::string(trim(*value));
  }
  return std::nullopt;
}

std::string LinkUrl::hostPort() const {
  std::string out = hostIsIpv6 ? "[" + host + "]" : host;
  if (!portText.empty()) out += ":" + portText;
  return out;
}

std::optional<HostPort> splitHostPort(std::string_view text, int defaultPort) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  HostPort out;
  std::string_view portText;
  bool portGiven = false;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    // '[]' with nothing between the brackets is rejected, as is a missing ']'.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      portGiven = true;
    }
  } else {
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    // Exactly one ':' means host:port. Two or more mean a bare IPv6 address, which then takes the
    // default port.
    if (first != std::string_view::npos && first == last) {
      out.host = std::string(text.substr(0, first));
      portText = text.substr(first + 1);
      portGiven = true;
    } else {
      // A bare IPv6 address, or a host without a port.
      out.host = std::string(text);
    }
  }
  if (out.host.empty()) return std::nullopt;
  if (!portGiven) {
    out.port = defaultPort;
  } else {
    const auto port = parsePort(portText);
    if (!port) return std::nullopt;
    out.port = *port;
  }
  return out;
}

}  // namespace movaro::standin
