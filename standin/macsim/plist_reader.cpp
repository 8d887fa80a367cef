/*
 * Reads the XML form of a launchd property list into a LaunchPlist, keeping only what the header
 * promises: top-level strings, integers, string arrays and string-valued sub-dictionaries. Reader
 * walks the text with one cursor: nextTag reads the next element name, textUntil reads the
 * character data that follows it, and skipValue passes over anything unwanted. parseLaunchPlist
 * drives Reader in document order and turns every Bad or library exception into an empty result,
 * so a caller never sees a partly filled plist.
 */
#include "macsim/plist_reader.h"

#include <cctype>
#include <stdexcept>

namespace movaro::macsim {
namespace {

// Thrown for any structural or entity problem; parseLaunchPlist catches it along with the
// std::stoll exceptions.
struct Bad : std::runtime_error {
  Bad() : std::runtime_error("bad plist") {}
};

// Holds a reference to the caller's text, so that text must outlive the Reader; pos_ only moves
// forward.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  // Skips the prolog, doctype and comments up to the next element; returns its tag text
  // ("dict", "/dict", "true/").
  std::string nextTag() {
    for (;;) {
      skipSpace();
      // Stray text between elements is an error, so character data must be read with textUntil
      // right after its opening tag.
      if (pos_ >= s_.size() || s_[pos_] != '<') throw Bad();
      if (s_.compare(pos_, 4, "<!--") == 0) {
        const auto end = s_.find("-->", pos_);
        if (end == std::string::npos) throw Bad();
        pos_ = end + 3;
        continue;
      }
      // Covers the `<?xml ...?>` prolog and `<!DOCTYPE ...>`; the comment case is tested first
      // because a comment may contain '>'.
      if (s_.compare(pos_, 2, "<?") == 0 || s_.compare(pos_, 2, "<!") == 0) {
        const auto end = s_.find('>', pos_);
        if (end == std::string::npos) throw Bad();
        pos_ = end + 1;
        continue;
      }
      const auto end = s_.find('>', pos_);
      if (end == std::string::npos) throw Bad();
      auto tag = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      // Attributes (<plist version="1.0">) do not matter here.
      const auto space = tag.find_first_of(" \t\r\n");
      if (space != std::string::npos) {
        // Keeps the trailing slash through the trim, so both `<true/>` and `<true />` come back as
        // "true/".
        const bool selfClosing = !tag.empty() && tag.back() == '/';
        tag = tag.substr(0, space) + (selfClosing ? "/" : "");
      }
      return tag;
    }
  }

  // Character data up to the closing tag `name`, entities decoded.
  std::string textUntil(const std::string& name) {
    const auto close = "</" + name + ">";
    const auto end = s_.find(close, pos_);
    if (end == std::string::npos) throw Bad();
    auto raw = s_.substr(pos_, end - pos_);
    pos_ = end + close.size();
    return decode(raw);
  }

  // Skips a whole value whose opening tag has just been read.
  void skipValue(const std::string& tag) {
    // A self-closing tag such as "true/" has no body or closing tag to consume.
    if (!tag.empty() && tag.back() == '/') return;
    if (tag == "dict" || tag == "array") {
      for (;;) {
        const auto t = nextTag();
        // After the matching close tag returns, the textUntil below is reached only for leaf
        // values such as string, integer or date.
        if (t == "/" + tag) return;
        if (t == "key") {
          textUntil("key");
          continue;
        }
        skipValue(t);
      }
    }
    textUntil(tag);
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // Only the five named XML entities are accepted; a numeric reference such as "&#38;" throws,
  // which makes the whole parse fail.
  static std::string decode(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const auto semi = raw.find(';', i);
      if (semi == std::string::npos) throw Bad();
      const auto name = raw.substr(i + 1, semi - i - 1);
      if (name == "amp") out += '&';
      else if (name == "lt") out += '<';
      else if (name == "gt") out += '>';
      else if (name == "quot") out += '"';
      else if (name == "apos") out += '\'';
      else throw Bad();
      // Resumes after the ';', so "a&amp;b" decodes to "a&b".
      i = semi;
    }
    return out;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<LaunchPlist> parseLaunchPlist(const std::string& xml) {
  try {
    Reader r(xml);
    // The root element must be plist with a dict directly inside it; the closing `</plist>` is
    // never checked.
    if (r.nextTag() != "plist") return std::nullopt;
    if (r.nextTag() != "dict") return std::nullopt;
    LaunchPlist plist;
    for (;;) {
      const auto t = r.nextTag();
      if (t == "/dict") break;
      if (t != "key") return std::nullopt;
      const auto key = r.textUntil("key");
      const auto value = r.nextTag();
      if (value == "string") {
        plist.strings[key] = r.textUntil("string");
      } else if (value == "integer") {
        // Non-numeric text makes std::stoll throw, which the catch below turns into nullopt.
        plist.integers[key] = std::stoll(r.textUntil("integer"));
      } else if (value == "array") {
        std::vector<std::string> items;
        for (;;) {
          const auto it = r.nextTag();
          if (it == "/array") break;
          // Any non-string array item rejects the whole file, while non-string values in a nested
          // dict are only skipped.
          if (it != "string") return std::nullopt;
          items.push_back(r.textUntil("string"));
        }
        // A repeated key overwrites the earlier entry of the same kind.
        plist.arrays[key] = std::move(items);
      } else if (value == "dict") {
        std::map<std::string, std::string> entries;
        for (;;) {
          const auto it = r.nextTag();
          if (it == "/dict") break;
          if (it != "key") return std::nullopt;
          const auto k = r.textUntil("key");
          const auto v = r.nextTag();
          if (v != "string") {
            r.skipValue(v);
            continue;
          }
          entries[k] = r.textUntil("string");
        }
        plist.dicts[key] = std::move(entries);
      } else {
        r.skipValue(value);
      }
    }
    return plist;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace movaro::macsim
