/*
 * Turns a subscription body into engine outbounds and accepts three shapes: a SIP008 JSON
 * document, share links one per line, or either of these wrapped once in Base64.
 * readSubscriptionText strips a byte-order mark and surrounding space, then tries SIP008 first. It
 * decodes Base64 only when the text holds no "://", and checks the decoded text for SIP008 and
 * then for links. Every candidate counts as an entry, and each parsed one becomes an outbound, in
 * order. Each failure is recorded with its 1-based position.
 */
#include "subscription_text.h"

#include "share_links.h"
#include "text_util.h"
#include "user_error.h"

namespace movaro::standin {

namespace {

// A single "://" anywhere makes text count as links, and this also decides whether Base64 decoding
// is attempted.
bool hasLinkLine(std::string_view text) { return text.find("://") != std::string_view::npos; }

// Positions are 1-based over the servers array, so a failing third server is reported with the
// number 3.
void readSip008(const nlohmann::json& document, SubscriptionText& out) {
  const auto& servers = document["servers"];
  int index = 0;
  for (const auto& server : servers) {
    ++index;
    ++out.entries;
    auto result = parseSip008Server(server);
    if (result.outbound) {
      out.outbounds.push_back(std::move(*result.outbound));
    } else {
      out.skipped.push_back("第 " + std::to_string(index) + " 个服务器：" + result.reason);
    }
  }
}

std::optional<nlohmann::json> sip008Document(std::string_view text) {
  text = trim(text);
  // Nesting depth is checked before the parser sees the text; anything not starting with '{' is
  // left to the other readers.
  if (text.empty() || text.front() != '{' || jsonNestsTooDeep(text)) return std::nullopt;
  // Parses without exceptions: invalid JSON only means the text is not SIP008.
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto servers = document.find("servers");
  if (servers == document.end() || !servers->is_array()) return std::nullopt;
  return document;
}

// Splits at every line-end code point, and a CR directly followed by LF counts as one break. The
// tail after the last break is kept even when empty, so "a\nb" gives two lines and "a\n" gives "a"
// and "".
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = codePointAt(text, i);
    i += c.length;
    if (!isLineEnd(c.value)) continue;
    lines.push_back(text.substr(start, i - c.length - start));
    if (c.value == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The link a line holds, or nothing.
std::string_view linkIn(std::string_view raw) {
  const std::string_view line = trimWhere(raw, isLineBlank);
  if (line.empty() || startsWith(line, "#") || startsWith(line, "//") || !hasLinkLine(line)) return {};
  return line;
}

// For the whole body, both line ends and blanks count as space to trim.
bool isBodySpace(char32_t c) { return isLineEnd(c) || isLineBlank(c); }

// Drops every code point isBase64Gap accepts, so Base64 wrapped over many lines decodes as one
// block; other code points are copied byte for byte.
std::string withoutBase64Gaps(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = codePointAt(text, i);
    if (!isBase64Gap(c.value)) out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

// The UTF-8 form of U+FEFF.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// Uses the same splitting and filtering as readSubscriptionText, so both agree on which lines hold
// links.
std::vector<std::string_view> shareLinkLines(std::string_view text) {
  std::vector<std::string_view> links;
  for (std::string_view raw : linesOf(text)) {
    if (const std::string_view line = linkIn(raw); !line.empty()) links.push_back(line);
  }
  return links;
}

SubscriptionText readSubscriptionText(std::string body) {
  // Removed before the SIP008 check, which needs '{' as the very first character.
  if (startsWith(body, kByteOrderMark)) body.erase(0, kByteOrderMark.size());
  std::string_view text = trimWhere(body, isBodySpace);
  if (text.empty()) throw UserError("订阅内容是空的");

  SubscriptionText out;
  if (auto document = sip008Document(text)) {
    readSip008(*document, out);
    return out;
  }
  std::string unwrapped;
  // A body that already contains "://" is never Base64-decoded.
  if (!hasLinkLine(text)) {
    auto decoded = base64Decode(withoutBase64Gaps(text));
    // The decoded bytes must be valid UTF-8, so arbitrary binary is not read as links.
    if (!decoded || !isValidUtf8(*decoded)) throw UserError("订阅内容既不是分享链接，也不是 Base64 或 SIP008");
    unwrapped = std::move(*decoded);
    // Some providers encode text that begins with a byte-order mark.
    if (startsWith(unwrapped, kByteOrderMark)) unwrapped.erase(0, kByteOrderMark.size());
    if (auto document = sip008Document(unwrapped)) {
      readSip008(*document, out);
      return out;
    }
    if (!hasLinkLine(unwrapped)) throw UserError("Base64 解开后没有分享链接");
    // text now views unwrapped, which lives until the function returns.
    text = unwrapped;
  }
  // Every line is counted, blank and comment lines included, so reported numbers match lines of
  // the (decoded) body.
  int lineNumber = 0;
  for (std::string_view raw : linesOf(text)) {
    ++lineNumber;
    const std::string_view line = linkIn(raw);
    if (line.empty()) continue;
    ++out.entries;
    auto result = parseShareLink(line);
    if (result.outbound) {
      out.outbounds.push_back(std::move(*result.outbound));
    } else {
      out.skipped.push_back("第 " + std::to_string(lineNumber) + " 行：" + result.reason);
    }
  }
  return out;
}

}  // namespace movaro::standin
