/*
 * Writes nlohmann values as canonical compact JSON and recognises such text again without building
 * the value. CanonicalWriter walks a value with its own frame stack, gathers each object's members
 * into one shared vector, sorts them with utf16Less and escapes strings through appendString.
 * CanonicalScanner reads an outer array token by token and accepts only what that writer would put
 * out for the parsed value: strictly sorted keys, the same escapes, and integers as std::to_chars
 * spells them. Both sides share utf16Less and sequenceAt, so they agree on key order and on
 * well-formed UTF-8.
 */
#include "core/storage/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "core/model/json_nesting.h"
#include "core/storage/canonical_json_scan.h"

namespace movaro {
namespace {

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Keys sort by their UTF-16 code units. UTF-8 bytes sort like code points, which differs from UTF-16
// only where a character above U+FFFF meets one of U+E000..U+FFFF.
bool utf16Less(std::string_view a, std::string_view b) {
  const auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // When a runs out first it is less only if b still has bytes, so equal strings compare false, as
  // a strict order needs.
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
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall to the last branch together
  // with stray continuation bytes and 0xF5 and up.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After 0xE0 the second byte must be at least 0xA0, which rules out overlong forms; after 0xED
    // it must be at most 0x9F, which rules out the surrogates U+D800..U+DFFF.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // After 0xF0 the second byte must be 0x90 or more, against overlong forms; after 0xF4 it must
    // be at most 0x8F, so nothing passes U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and nothing past the end is
  // read.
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
    // Non-ASCII bytes are copied unescaped, one whole checked sequence at a time.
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
  // 24 bytes hold the longest outputs, the 20 characters of the int64 minimum and the 20 digits of
  // the uint64 maximum, so to_chars cannot run out of room and result.ptr marks the end.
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

  // After the root is visited, each pass works on the innermost open container: it writes that
  // container's next child or closes it. An object's frame covers members_[begin, end); members
  // pushed for nested objects lie beyond end and are dropped before the parent resumes.
  void write(const Json& root) {
    visit(root);
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.object) {
        if (frame.next == frame.end) {
          out_ += '}';
          // Shrinking back to begin removes this object's members, which by now are the last ones
          // in the vector.
          members_.resize(frame.begin);
          frames_.pop_back();
          continue;
        }
        if (frame.next != frame.begin) out_ += ',';
        // The member is copied out, and frame is not used after visit, because visit may grow
        // members_ and frames_ and so move their storage.
        const auto [key, child] = members_[frame.next++];
        appendString(out_, key);
        out_ += ':';
        visit(*child);
      } else {
        // Array frames index the container's elements directly; their begin and end go unused.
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
        // The keys are views into the value's own key strings, which live as long as the value
        // being written.
        for (auto it = value.cbegin(); it != value.cend(); ++it) members_.emplace_back(it.key(), &it.value());
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto byKey = [](const Member& a, const Member& b) { return utf16Less(a.first, b.first); };
        // The sort runs only when this object's keys are out of order, and only over its own
        // members.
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


// Recognises the encoder's own output without building the value. Each accepted token is one the
// encoder writes for the value the parser reads from it; anything else ends the scan.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view text) : text_(text), at_(0) {}

  // No white space is accepted anywhere, and any text after the closing bracket rejects the whole.
  // Each element reaches visit as soon as it is read, before later elements are checked.
  bool scan(const std::function<void(const CanonicalElement&)>& visit) {
    if (!take('[')) return false;
    if (take(']')) return at_ == text_.size();
    CanonicalElement element;
    for (;;) {
      if (!scanElement(element)) return false;
      visit(element);
      if (take(',')) continue;
      return take(']') && at_ == text_.size();
    }
  }

 private:
  struct Frame {
    bool object;
    std::string_view lastKey;
  };

  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }
  bool take(char c) {
    if (!more() || peek() != c) return false;
    ++at_;
    return true;
  }

  // An element of the outer array: an object's members are kept for the caller.
  bool scanElement(CanonicalElement& element) {
    // element is reused between calls, so its members are cleared first; its text runs from here
    // to the end of the element.
    const std::size_t begin = at_;
    element.members.clear();
    element.object = more() && peek() == '{';
    if (!element.object) {
      // A non-object element sits inside the outer array, hence depth 1; the member values of an
      // object element sit at depth 2.
      if (!scanValue(1)) return false;
    } else {
      ++at_;
      if (!take('}')) {
        std::string_view last;
        do {
          const std::size_t memberBegin = at_;
          std::string_view key;
          // Each key after the first must sort strictly after the one before it, which also
          // rejects a repeated key.
          if (!scanKey(key, element.members.empty() ? nullptr : &last)) return false;
          const std::size_t valueBegin = at_;
          if (!scanValue(2)) return false;
          // The member text runs from the key's opening quote to the end of its value.
          element.members.push_back({key, text_.substr(memberBegin, at_ - memberBegin),
                                     text_.substr(valueBegin, at_ - valueBegin)});
          last = key;
        } while (take(','));
        if (!take('}')) return false;
      }
    }
    element.text = text_.substr(begin, at_ - begin);
    return true;
  }

  // One whole value inside `depth` open containers.
  bool scanValue(std::size_t depth) {
    // The containers opened by this call are those above base in frames_, so the call returns once
    // it has closed back down to that size.
    const std::size_t base = frames_.size();
    for (;;) {
      if (!more()) return false;
      const char open = peek();
      if (open == '{' || open == '[') {
        // The level counted is depth, plus the open frames, plus the container being opened: with
        // depth 2 and one frame open, a new container is level 4. Any level past kMaxJsonNesting
        // is refused.
        if (depth + (frames_.size() - base) + 1 > kMaxJsonNesting) return false;
        ++at_;
        const bool object = open == '{';
        // An empty container is closed at once and then handled below like a completed scalar.
        if (!take(object ? '}' : ']')) {
          frames_.push_back(Frame{object, {}});
          // A non-empty object's first key is read here, with no earlier key it must follow.
          if (object && !scanKey(frames_.back().lastKey, nullptr)) return false;
          continue;
        }
      } else if (!scanScalar()) {
        return false;
      }
      // A value is complete: go on in its container, or close containers.
      for (;;) {
        if (frames_.size() == base) return true;
        Frame& frame = frames_.back();
        if (take(',')) {
          if (frame.object) {
            std::string_view key;
            // Each further key must sort after the container's last key, in the order the writer
            // emits them.
            if (!scanKey(key, &frame.lastKey)) return false;
            frame.lastKey = key;
          }
          break;
        }
        // Without a comma, the container must close with its own bracket.
        if (!take(frame.object ? '}' : ']')) return false;
        frames_.pop_back();
      }
    }
  }

  // `"key":`, with a key that sorts strictly after `after` (null for an object's first key).
  bool scanKey(std::string_view& key, const std::string_view* after) {
    const std::size_t begin = at_ + 1;
    bool escaped = false;
    // A key with an escape is refused, so the key view equals the decoded key and can be compared
    // byte for byte.
    if (!scanString(escaped) || escaped) return false;
    key = text_.substr(begin, at_ - 1 - begin);
    // Only a strictly greater key passes; an equal key is a duplicate.
    if (after && !utf16Less(*after, key)) return false;
    return take(':');
  }

  bool scanScalar() {
    switch (peek()) {
      case '"': {
        bool escaped = false;
        return scanString(escaped);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return scanInteger();
    }
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Integers as std::to_chars writes the parser's 64-bit value; fractions and exponents are left
  // to the general path.
  bool scanInteger() {
    const std::size_t begin = at_;
    const bool negative = take('-');
    const std::size_t digits = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    const std::size_t count = at_ - digits;
    // Refuses a lone minus sign, leading zeros such as 01, and -0; to_chars writes none of these
    // for the integer the parser reads.
    if (count == 0 || (text_[digits] == '0' && (count > 1 || negative))) return false;
    // A fraction or an exponent marks a floating-point number, whose spelling is not checked here.
    if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    const char* first = text_.data() + begin;
    const char* last = text_.data() + at_;
    // Negative values must fit std::int64_t and the others std::uint64_t; from_chars reports
    // overflow, so 18446744073709551616 is refused.
    if (negative) {
      std::int64_t value = 0;
      return std::from_chars(first, last, value).ec == std::errc();
    }
    std::uint64_t value = 0;
    return std::from_chars(first, last, value).ec == std::errc();
  }

  // A string at `at_` with the encoder's escaping: the short escapes, \u00xx (lower-case) only
  // for the other control characters, well-formed UTF-8 for the rest.
  bool scanString(bool& escaped) {
    if (!take('"')) return false;
    static constexpr std::string_view kHex = "0123456789abcdef";
    for (;;) {
      if (!more()) return false;
      const unsigned char c = byteAt(text_, at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      // Raw control characters never appear in the writer's output, because it escapes them.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = sequenceAt(text_, at_);
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      ++at_;
      if (c != '\\') continue;
      escaped = true;
      if (!more()) return false;
      const char e = peek();
      ++at_;
      // Escapes the writer never emits, such as \/, fall through to the check below and fail.
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u' || text_.substr(at_, 2) != "00" || at_ + 4 > text_.size()) return false;
      const auto high = kHex.find(text_[at_ + 2]);
      const auto low = kHex.find(text_[at_ + 3]);
      // The high digit may only be 0 or 1, so the code is below 0x20. Upper-case hex digits are
      // not in kHex, so they fail.
      if (high > 1 || low == std::string_view::npos) return false;
      const auto code = static_cast<unsigned char>(high * 16 + low);
      if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
      at_ += 4;
    }
  }

  std::string_view text_;
  std::size_t at_;
  std::vector<Frame> frames_;
};

}  // namespace

const CanonicalMember* CanonicalElement::find(std::string_view key) const {
  // A linear search. Scanned keys are strictly ascending, so at most one member matches.
  for (const CanonicalMember& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

bool scanCanonicalArray(std::string_view text, const std::function<void(const CanonicalElement&)>& visit) {
  return CanonicalScanner(text).scan(visit);
}

std::string canonicalStringValue(std::string_view quoted) {
  // quoted must include both quotes. Text without a backslash is the string itself with the quotes
  // stripped; any escapes are decoded by nlohmann's parser.
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  return nlohmann::json::parse(quoted).get<std::string>();
}

void appendJsonString(std::string& out, std::string_view text) { appendString(out, text); }

std::string canonicalJsonEncodeUtf8(const nlohmann::json& value) { return encode(value); }

std::string canonicalJsonEncodeUtf8(const nlohmann::json& object, std::string_view key,
                                    std::string_view canonicalValue) {
  using Member = std::pair<std::string_view, const nlohmann::json*>;
  std::vector<Member> members;
  for (auto it = object.cbegin(); it != object.cend(); ++it) {
    // Any existing member named key is left out, so the new value replaces it.
    if (it.key() != key) members.emplace_back(it.key(), &it.value());
  }
  // The null pointer marks where the spliced value goes once the members are sorted.
  members.emplace_back(key, nullptr);
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return utf16Less(a.first, b.first); });
  std::string out;
  out.reserve(canonicalValue.size() + 4096);
  out += '{';
  for (const auto& [name, value] : members) {
    // Before the first member, out holds only the opening brace, so no comma comes ahead of that
    // member.
    if (out.size() > 1) out += ',';
    appendString(out, name);
    out += ':';
    if (value) {
      // Each member gets a fresh writer with empty stacks; canonicalValue is inserted as it
      // stands, without being checked.
      CanonicalWriter<nlohmann::json>(out).write(*value);
    } else {
      out += canonicalValue;
    }
  }
  out += '}';
  return out;
}
std::string canonicalJsonEncodeUtf8(const nlohmann::ordered_json& value) { return encode(value); }

QString canonicalJsonEncode(const nlohmann::json& value) {
  return QString::fromStdString(canonicalJsonEncodeUtf8(value));
}
QString canonicalJsonEncode(const nlohmann::ordered_json& value) {
  return QString::fromStdString(canonicalJsonEncodeUtf8(value));
}

}  // namespace movaro
