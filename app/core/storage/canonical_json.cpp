#include "core/storage/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

namespace movaro {
namespace {

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Keys sort by their UTF-16 code units. UTF-8 bytes sort like code points, which differs from UTF-16
// only where a character above U+FFFF meets one of U+E000..U+FFFF.
bool utf16Less(std::string_view a, std::string_view b) {
  const auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (pa == a.end()) return pb != b.end();
  if (pb == b.end()) return false;
  const auto at = static_cast<std::size_t>(pa - a.begin());
  // A difference after a shared lead byte compares two characters of the same length.
  if ((byteAt(a, at) & 0xC0) != 0x80) {
    const unsigned char ca = byteAt(a, at);
    const unsigned char cb = byteAt(b, at);
    const auto aboveBmp = [](unsigned char lead) { return lead >= 0xF0; };
    const auto privateAndUp = [](unsigned char lead) { return lead == 0xEE || lead == 0xEF; };
    if (aboveBmp(ca) && privateAndUp(cb)) return true;
    if (privateAndUp(ca) && aboveBmp(cb)) return false;
  }
  return static_cast<unsigned char>(*pa) < static_cast<unsigned char>(*pb);
}

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const unsigned char c = byteAt(s, i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  const unsigned char second = byteAt(s, i + 1);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byteAt(s, i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The escaping of nlohmann's dump(): the short escapes, \u00xx for other control characters, the rest
// as it stands. Malformed UTF-8 is left to nlohmann, so that it fails exactly as dump() does.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byteAt(s, i);
    if (c >= 0x80) {
      const std::size_t length = sequenceAt(s, i);
      if (length == 0) {
        out += nlohmann::json(std::string(s)).dump();  // throws type_error 316
        return;
      }
      out.append(s.data() + i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <typename Int>
void appendInteger(std::string& out, Int value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Walks the value with a stack of its own, so that no nesting the value can hold reaches the
// thread's stack.
template <typename Json>
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  void write(const Json& root) {
    visit(root);
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.object) {
        if (frame.next == frame.end) {
          out_ += '}';
          members_.resize(frame.begin);
          frames_.pop_back();
          continue;
        }
        if (frame.next != frame.begin) out_ += ',';
        const auto [key, child] = members_[frame.next++];
        appendString(out_, key);
        out_ += ':';
        visit(*child);
      } else {
        const auto& elements = frame.container->template get_ref<const typename Json::array_t&>();
        if (frame.next == elements.size()) {
          out_ += ']';
          frames_.pop_back();
          continue;
        }
        if (frame.next != 0) out_ += ',';
        visit(elements[frame.next++]);
      }
    }
  }

 private:
  struct Frame {
    const Json* container;
    bool object;
    std::size_t next;
    std::size_t begin;
    std::size_t end;
  };

  // Writes a scalar at once; opens a container for the loop above (`frames_` may grow).
  void visit(const Json& value) {
    switch (value.type()) {
      case nlohmann::detail::value_t::object: {
        out_ += '{';
        const std::size_t begin = members_.size();
        for (auto it = value.cbegin(); it != value.cend(); ++it) members_.emplace_back(it.key(), &it.value());
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto byKey = [](const Member& a, const Member& b) { return utf16Less(a.first, b.first); };
        if (!std::is_sorted(first, members_.end(), byKey)) std::sort(first, members_.end(), byKey);
        frames_.push_back(Frame{&value, true, begin, begin, members_.size()});
        return;
      }
      case nlohmann::detail::value_t::array:
        out_ += '[';
        frames_.push_back(Frame{&value, false, 0, 0, 0});
        return;
      case nlohmann::detail::value_t::string:
        appendString(out_, value.template get_ref<const typename Json::string_t&>());
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::null:
        out_ += "null";
        return;
      case nlohmann::detail::value_t::number_integer:
        appendInteger(out_, value.template get<typename Json::number_integer_t>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        appendInteger(out_, value.template get<typename Json::number_unsigned_t>());
        return;
      default:
        // Floating-point numbers, byte arrays: the writer's own spelling.
        out_ += value.dump();
        return;
    }
  }

  using Member = std::pair<std::string_view, const Json*>;
  std::string& out_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
};

template <typename Json>
std::string encode(const Json& value) {
  std::string out;
  CanonicalWriter<Json>(out).write(value);
  return out;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) { appendString(out, text); }

std::string canonicalJsonEncodeUtf8(const nlohmann::json& value) { return encode(value); }
std::string canonicalJsonEncodeUtf8(const nlohmann::ordered_json& value) { return encode(value); }

QString canonicalJsonEncode(const nlohmann::json& value) {
  return QString::fromStdString(canonicalJsonEncodeUtf8(value));
}
QString canonicalJsonEncode(const nlohmann::ordered_json& value) {
  return QString::fromStdString(canonicalJsonEncodeUtf8(value));
}

}  // namespace movaro
