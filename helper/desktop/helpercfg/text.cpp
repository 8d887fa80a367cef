/*
 * Small UTF-8 text helpers built on ICU's UTF-8 macros and character properties. TrimSpace strips
 * Unicode white space from both ends. Quote renders text quoted and escaped for notes and
 * messages. Join concatenates parts with a separator.
 */
#include "desktop/helpercfg/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace movaro::helper::helpercfg {
namespace {

// Length of the white-space character starting at i, or 0.
int32_t spaceAt(std::string_view s, int32_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t j = i;
  UChar32 c;
  U8_NEXT(p, j, len, c);
  // Returns the byte length, e.g. 3 for U+3000. Ill-formed bytes count as not white space, which
  // stops trimming.
  return c >= 0 && u_isUWhiteSpace(c) ? j - i : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  int32_t start = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (start < len) {
    const auto n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  int32_t end = len;
  // U8_PREV is bounded by start, so the backward scan never enters the already-trimmed prefix. An
  // all-space string ends with start == end, which gives an empty view.
  while (end > start) {
    int32_t i = end;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  // The result is a view into s, so it is only valid while s's storage lives.
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // Each invalid byte is shown as \xHH on its own. i goes back to start+1 so the following bytes
    // are decoded again; for example, a lone 0xFF becomes \xff.
    if (c < 0) {
      out += "\\x";
      out.push_back(kHex[p[start] >> 4]);
      out.push_back(kHex[p[start] & 0xF]);
      i = start + 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        // continue inside the switch moves on to the next character of the while loop.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Other C0 controls and DEL become \xHH, e.g. 0x1B gives \x1b.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c >= 0x80 && !u_isprint(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, c > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      // Printable characters are copied as their original bytes.
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out.push_back('"');
  return out;
}

// An empty list gives an empty string; the separator appears only between parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace movaro::helper::helpercfg
