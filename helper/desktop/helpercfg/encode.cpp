/*
 * Serializes nlohmann JSON values to compact text by hand. Encode starts an empty buffer and
 * passes it to appendValue. appendValue recurses through arrays and objects and sends every string
 * and object key through appendString. appendString escapes quotes, backslashes, control
 * characters and the three HTML-sensitive characters, and copies valid UTF-8 unchanged.
 * ShortestDouble formats floating-point numbers, and ReaderErrorText trims the parser's exception
 * text down to its message.
 */
#include "desktop/helpercfg/encode.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace movaro::helper::helpercfg {
namespace {

void appendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes below 0x80 are handled one at a time. Any byte from 0x80 up is treated as the start of
    // a multi-byte UTF-8 sequence and checked below.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Copy one well-formed UTF-8 sequence; a broken one becomes U+FFFD.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // len is 0 for a stray continuation byte (0x80 to 0xBF). Lead bytes above 0xF4 would start
    // code points past U+10FFFF. A sequence cut short by the end of the string fails the bounds
    // check.
    bool ok = len > 0 && c <= 0xF4 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 can only start overlong encodings of ASCII.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by a byte below A0 is overlong. ED followed by A0 or more encodes a surrogate
      // (D800 to DFFF).
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by a byte below 90 is overlong. F4 followed by 90 or more lies past U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the lead byte is consumed, and the following bytes are examined again. For example,
      // E2 82 41 fails at 41, giving U+FFFD; then 82 alone gives another U+FFFD; then "A" is
      // copied.
      ++i;
    }
  }
  out.push_back('"');
}

template <class J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, the result of a failed non-throwing parse, is written as null, like a
    // real null.
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      // Integers are printed exactly from their stored 64-bit value, never through a double.
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      // Non-finite doubles come back as "null" from ShortestDouble.
      out += ShortestDouble(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Keys appear in the JSON type's own iteration order: sorted for json, insertion order for
      // ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, it.key());
        out.push_back(':');
        appendValue(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::binary:
      // Binary values have no JSON spelling and are written as null.
      out += "null";
      break;
  }
}

}  // namespace

std::string ShortestDouble(double value) {
  if (!std::isfinite(value)) return "null";  // JSON has no spelling for these
  char buf[64];
  const double abs = std::fabs(value);
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation; everything else uses scientific
  // notation. to_chars without a precision gives the shortest text that reads back as the same
  // double, so 1.0 gives "1" and 0.1 gives "0.1".
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exponent) {
    // e-07 -> e-7 (positive exponents here are 21 and more)
    const auto e = s.find('e');
    // Scientific to_chars writes at least two exponent digits. e+2 is the first digit after the
    // sign, and the zero is removed only when exactly two digits follow. So "1e-07" (e=1,
    // s[3]='0', 5-3=2) becomes "1e-7", while "1e+21" is left alone.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - (e + 2) == 2) {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

std::string ReaderErrorText(const std::exception& e) {
  std::string s = e.what();
  // Drops a leading bracketed tag up to and including "] ". A message without "] " is kept whole.
  if (!s.empty() && s[0] == '[') {
    if (const auto end = s.find("] "); end != std::string::npos) s.erase(0, end + 2);
  }
  // Everything from "; last read: " onward is cut off.
  if (const auto quoted = s.find("; last read: "); quoted != std::string::npos) s.resize(quoted);
  return s;
}

std::string Encode(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

// Both overloads share appendValue and differ only in the key order of objects.
std::string Encode(const nlohmann::ordered_json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace movaro::helper::helpercfg
