#include "subscription_text.h"

#include "share_links.h"
#include "text_util.h"
#include "user_error.h"

namespace movaro::standin {

namespace {

bool hasLinkLine(std::string_view text) { return text.find("://") != std::string_view::npos; }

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
  if (text.empty() || text.front() != '{' || jsonNestsTooDeep(text)) return std::nullopt;
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto servers = document.find("servers");
  if (servers == document.end() || !servers->is_array()) return std::nullopt;
  return document;
}

}  // namespace

SubscriptionText readSubscriptionText(std::string body) {
  if (startsWith(body, "\xEF\xBB\xBF")) body.erase(0, 3);
  std::string_view text = trim(body);
  if (text.empty()) throw UserError("订阅内容是空的");

  SubscriptionText out;
  if (auto document = sip008Document(text)) {
    readSip008(*document, out);
    return out;
  }
  std::string unwrapped;
  if (!hasLinkLine(text)) {
    auto decoded = base64Decode(text);
    if (!decoded || !isValidUtf8(*decoded)) throw UserError("订阅内容既不是分享链接，也不是 Base64 或 SIP008");
    unwrapped = std::move(*decoded);
    if (auto document = sip008Document(unwrapped)) {
      readSip008(*document, out);
      return out;
    }
    if (!hasLinkLine(unwrapped)) throw UserError("Base64 解开后没有分享链接");
    text = unwrapped;
  }
  int lineNumber = 0;
  for (std::string_view raw : splitLines(text)) {
    ++lineNumber;
    const std::string_view line = trim(raw);
    if (line.empty() || startsWith(line, "#") || startsWith(line, "//") || !hasLinkLine(line)) continue;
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
