/*
 * Turns a downloaded subscription body into node entries, outbounds JSON and user notices.
 * DefaultSubscriptionParser::parse detects the format, then takes one of two paths. A full config,
 * Base64-decoded if needed, goes to the platform's importConfigWithWarnings, and nodes are built
 * from the returned JSON object. Share-link text goes to parseSubscription, and the links are
 * paired with the names read from the engine's outbound array. Every platform call passes through
 * invoke, which turns engine errors into MovaroFailure messages with credentials masked.
 */
#include "core/subscription/subscription_parser.h"

#include <QSet>
#include <nlohmann/json.hpp>

#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/model/apple_text.h"
#include "core/model/json_nesting.h"
#include "core/model/kernel_call_exception.h"
#include "core/model/node_tagger.h"
#include "core/model/outbound_catalog.h"
#include "core/storage/canonical_json.h"
#include "core/subscription/credential_mask.h"
#include "core/subscription/heavy_work.h"
#include "core/subscription/share_link_naming.h"
#include "core/subscription/subscription_text_format.h"

namespace movaro {

namespace {

// Takes a pointer, so that no array temporary lands in a coroutine frame (GCC 12 rejects those).
QString u8(const char* text) { return QString::fromUtf8(text); }

// There are two wordings for no usable nodes: the pasted one when the config has no non-empty
// outbounds array, and the plan one for every other empty outcome.
const char* const kNoNodesPlan = "订阅里没有可用线路，多半是套餐到期。";
const char* const kNoNodesPasted = "这份内容里没有可用的线路，请确认粘贴完整。";
const char* const kLogTag = "subscription";

MovaroFailure noNodes(const char* message) { return MovaroFailure(FailureCode::noNodes, u8(message)); }

QString textOf(const nlohmann::json& value) { return QString::fromStdString(value.get<std::string>()); }

// The first of "name", "tag" that holds more than white space; else "".
QString outboundName(const nlohmann::json& outbound) {
  if (!outbound.is_object()) return QString();
  for (const char* key : {"name", "tag"}) {
    const auto it = outbound.find(key);
    if (it == outbound.end() || !it->is_string()) continue;
    const QString text = textOf(*it);
    if (!AppleText::isBlank(text)) return text;
  }
  return QString();
}

// Used only after the top level has been found not to be an object; numbers and booleans share one
// label.
QString kindOf(const nlohmann::json& value) {
  if (value.is_array()) return u8("JSON 数组");
  if (value.is_string()) return u8("字符串");
  if (value.is_null()) return u8("null");
  if (value.is_number() || value.is_boolean()) return u8("数字");
  return u8("未知类型");
}

// An absent or null key gives nullopt and leaves *valid alone; a present key of any non-string
// type gives nullopt and sets *valid to false.
std::optional<QString> optionalText(const nlohmann::json& object, const char* key, bool* valid) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *valid = false;
    return std::nullopt;
  }
  return textOf(*it);
}

}  // namespace

QString labelOf(KernelParseStage stage) {
  return stage == KernelParseStage::importConfig ? u8("配置导入失败") : u8("订阅解析失败");
}

MovaroFailure SubscriptionParseErrors::malformedJson(const QString& detail) {
  return MovaroFailure(FailureCode::kernelOutputCorrupt,
                       u8("内核输出损坏（未能读取数据，因为它的格式不正确），请重试或更新 App。"), detail);
}

MovaroFailure SubscriptionParseErrors::badJson(const QString& reason) {
  return MovaroFailure(FailureCode::kernelOutputShape, u8("内核返回格式不符（") + reason + u8("），请更新 App。"));
}

namespace subscription_parsing {

// Returns the decoded text only when the body is not a config itself but its Base64 decoding is;
// otherwise the original, untrimmed body goes to the engine.
QString configPayload(const QString& body) {
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(body);
  if (trimmed.isEmpty() || SubscriptionTextFormat::looksLikeConfig(trimmed)) return body;
  if (const auto decoded = SubscriptionTextFormat::decodedBase64(trimmed);
      decoded && SubscriptionTextFormat::looksLikeConfig(*decoded)) {
    return *decoded;
  }
  return body;
}

// Only the three import.node codes count. A path "proxies/HK 01" yields "HK 01", while a bare
// "proxies/" or any other path is ignored.
QStringList kernelSkippedProxyNames(const nlohmann::json& warnings) {
  QStringList names;
  if (!warnings.is_array()) return names;
  const QString prefix = u8("proxies/");
  for (const auto& warning : warnings) {
    if (!warning.is_object()) continue;
    const auto code = warning.find("code");
    const auto path = warning.find("path");
    if (code == warning.end() || path == warning.end() || !code->is_string() || !path->is_string()) continue;
    const std::string codeText = code->get<std::string>();
    if (codeText != "import.node.decode_failed" && codeText != "import.node.type_unsupported" &&
        codeText != "import.node.type_out_of_scope") {
      continue;
    }
    const QString pathText = textOf(*path);
    if (pathText.startsWith(prefix) && pathText.size() > prefix.size()) names.append(pathText.mid(prefix.size()));
  }
  return names;
}

// All six keys are checked, including behavior and source, which are not printed, so a warning
// with any non-string, non-null value is left out whole. A kept line reads severity (default
// "warning"), message, path in parentheses and code in brackets.
QStringList decodeKernelWarnings(const nlohmann::json& warnings) {
  QStringList lines;
  if (!warnings.is_array()) return lines;
  for (const auto& warning : warnings) {
    if (!warning.is_object()) continue;
    bool valid = true;
    const auto code = optionalText(warning, "code", &valid);
    const auto path = optionalText(warning, "path", &valid);
    const auto severity = optionalText(warning, "severity", &valid);
    optionalText(warning, "behavior", &valid);
    const auto message = optionalText(warning, "message", &valid);
    optionalText(warning, "source", &valid);
    if (!valid) continue;
    QString line = severity.value_or(u8("warning")) + u8("：") + message.value_or(QString());
    if (path) line += u8("（") + *path + u8("）");
    if (code) line += u8(" [") + *code + u8("]");
    lines.append(maskCredentials(line));
  }
  return lines;
}

// The first key present with an array or object value decides. With "proxy_providers": {} and
// "providers": [x] the result is false, because the later key is not consulted.
bool configHasProxyProviders(const nlohmann::json& config) {
  for (const char* key : {"proxy_providers", "proxy-providers", "providers"}) {
    const auto it = config.find(key);
    if (it == config.end() || !(it->is_array() || it->is_object())) continue;
    return !it->empty();
  }
  return false;
}

// Keeps the outbounds OutboundCatalog lists, in its order, and re-encodes only those.
// repeatedNames counts each name already seen: three outbounds named "A" give 2, and all unnamed
// outbounds share the empty name. Each node takes the catalogue tag as both tag and name, with no
// link.
std::optional<NodesAndOutbounds> nodesAndOutbounds(const std::vector<nlohmann::json>& list) {
  const QList<CatalogEntry> entries = OutboundCatalog::entries(list);
  if (entries.isEmpty()) return std::nullopt;
  NodesAndOutbounds result;
  QSet<QString> seen;
  nlohmann::json chosen = nlohmann::json::array();
  for (const CatalogEntry& entry : entries) {
    const nlohmann::json& outbound = list[static_cast<std::size_t>(entry.index)];
    const QString name = outboundName(outbound);
    if (seen.contains(name)) ++result.repeatedNames;
    seen.insert(name);
    result.nodes.append(NodeEntry{entry.tag, entry.tag, QString()});
    chosen.push_back(outbound);
  }
  result.outboundsJson = canonicalJsonEncode(chosen);
  return result;
}

// Checks, in order: nesting depth, JSON syntax, a top-level object, a config object, a non-empty
// outbounds array, and that every outbound is an object. Each check that fails throws with its own
// message, and outbounds named in the engine's skip warnings are removed before cataloguing.
FullConfigNodes buildFullConfigNodes(const QString& answer) {
  const std::string utf8 = answer.toStdString();
  if (jsonNestsTooDeep(utf8)) {
    throw SubscriptionParseErrors::malformedJson(u8("FormatException: nesting deeper than ") +
                                                 QString::number(kMaxJsonNesting) + u8(" levels"));
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(utf8);
  } catch (const nlohmann::json::parse_error& error) {
    throw SubscriptionParseErrors::malformedJson(u8("FormatException: ") + maskCredentials(u8(error.what())) +
                                                 u8(" (offset ") + QString::number(error.byte) + u8(")"));
  } catch (const nlohmann::json::exception& error) {
    // A number beyond the range of a double, such as 1e999.
    throw SubscriptionParseErrors::malformedJson(u8("FormatException: ") + maskCredentials(u8(error.what())));
  }
  if (!document.is_object()) throw SubscriptionParseErrors::badJson(u8("顶层是") + kindOf(document) + u8("，不是 JSON 对象"));
  const auto config = document.find("config");
  if (config == document.end() || !config->is_object()) throw SubscriptionParseErrors::badJson(u8("缺少 config 字段"));
  const auto outbounds = config->find("outbounds");
  if (outbounds == config->end() || !outbounds->is_array() || outbounds->empty()) throw noNodes(kNoNodesPasted);
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) throw noNodes(kNoNodesPlan);
  }
  const auto warnings = document.find("warnings");
  // A missing warnings member becomes null, which both warning readers treat as an empty list.
  const nlohmann::json noWarnings;
  const nlohmann::json& warningList = warnings == document.end() ? noWarnings : *warnings;

  const QStringList skipped = kernelSkippedProxyNames(warningList);
  const QSet<QString> skippedSet(skipped.begin(), skipped.end());
  std::vector<nlohmann::json> kept;
  int removed = 0;
  for (const auto& outbound : *outbounds) {
    // Matching goes by outboundName, so a skipped path "proxies/X" removes every outbound named X.
    // The emptiness test avoids reading names when nothing was skipped.
    if (!skippedSet.isEmpty() && skippedSet.contains(outboundName(outbound))) {
      ++removed;
      continue;
    }
    kept.push_back(outbound);
  }
  const auto result = nodesAndOutbounds(kept);
  if (!result) throw noNodes(kNoNodesPlan);

  FullConfigNodes out;
  out.nodes = result->nodes;
  out.outboundsJson = result->outboundsJson;
  // Notices come in a fixed order: skipped outbounds, numbered duplicates, then unsupported proxy
  // providers.
  if (removed > 0) out.notices.append(u8("内核跳过了 ") + QString::number(removed) + u8(" 条线路（协议或字段不支持），已不列出。"));
  if (result->repeatedNames > 0) out.notices.append(QString::number(result->repeatedNames) + u8(" 个重名线路已自动编号。"));
  if (configHasProxyProviders(*config)) out.notices.append(u8("不支持 proxy-providers，请改用普通订阅链接。"));
  out.warnings = decodeKernelWarnings(warningList);
  return out;
}

namespace {

// Reads what outboundName reads from each element of a JSON array of objects as the parser goes,
// without building the value: a catalogue of thousands of outbounds would be built only to read
// two members of each. Stops at the first element that is no object.
class OutboundNamesReader {
 public:
  using json = nlohmann::json;

  // Holds one entry per element of the top array, in order; an element with no usable name or tag
  // contributes "".
  QStringList names;

  // These callbacks follow nlohmann's SAX interface; returning false stops the parse and makes
  // sax_parse return false.
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& value) {
    if (depth_ == kMember) {
      if (key_ == Key::name) name_ = value;
      if (key_ == Key::tag) tag_ = value;
      return true;
    }
    return scalar();
  }
  // A top-level object is refused, because the top must be an array. Opening an element clears the
  // previous element's name and tag.
  bool start_object(std::size_t) {
    if (depth_ == kTop) return false;
    if (depth_ == kElement) {
      name_.reset();
      tag_.reset();
    } else if (!container()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(json::string_t& key) {
    // Keys are noted only directly inside an element; keys of deeper objects leave key_ unchanged,
    // and values there never consult it.
    if (depth_ == kMember) key_ = key == "name" ? Key::name : key == "tag" ? Key::tag : Key::other;
    return true;
  }
  bool end_object() {
    --depth_;
    // Closing an element (depth back to 1) records exactly one name for it.
    if (depth_ == kElement) names.append(chosenName());
    return true;
  }
  bool start_array(std::size_t) {
    if (!container()) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Key { name, tag, other };
  // Depth counts open containers: 0 before the top array, 1 inside it, 2 inside an element object;
  // values deeper than that are skipped.
  static constexpr int kTop = 0;
  static constexpr int kElement = 1;
  static constexpr int kMember = 2;

  // A value that is no string: at the top or as an element it ends the reading; as a member it
  // replaces a name or tag given before under the same key.
  bool scalar() {
    if (depth_ <= kElement) return false;
    // Example: {"name":"A","name":5} ends with no name, so the tag or "" is used.
    if (depth_ == kMember) forgetMember();
    return true;
  }
  // An object or array opening: the top array, a member's value or deeper.
  bool container() {
    if (depth_ == kTop) return true;
    if (depth_ == kElement) return false;
    if (depth_ == kMember) forgetMember();
    return true;
  }
  void forgetMember() {
    if (key_ == Key::name) name_.reset();
    if (key_ == Key::tag) tag_.reset();
  }
  QString chosenName() const {
    // Makes the same choice as outboundName: name before tag, with blank text skipped.
    for (const auto* value : {&name_, &tag_}) {
      if (!*value) continue;
      const QString text = QString::fromStdString(**value);
      if (!AppleText::isBlank(text)) return text;
    }
    return QString();
  }

  int depth_ = kTop;
  Key key_ = Key::other;
  std::optional<std::string> name_;
  std::optional<std::string> tag_;
};

}  // namespace

// Gives nullopt when the text nests too deep, is not valid JSON, is not an array, or has an
// element that is not an object. An empty array gives an empty list.
std::optional<QStringList> outboundTags(const QString& answer) {
  const std::string utf8 = answer.toStdString();
  if (jsonNestsTooDeep(utf8)) return std::nullopt;
  OutboundNamesReader reader;
  if (!nlohmann::json::sax_parse(utf8, &reader)) return std::nullopt;
  return std::move(reader.names);
}

QList<NodeEntry> nodesFromShareLinks(const QStringList& links, const std::optional<QStringList>& engineNames) {
  if (links.isEmpty()) throw noNodes(kNoNodesPlan);
  QStringList names;
  for (qsizetype i = 0; i < links.size(); ++i) {
    const QString link = AppleText::trimWhitespacesAndNewlines(links[i]);
    if (auto name = ShareLinkNaming::fragmentName(link)) {
      names.append(*name);
    } else if (auto host = ShareLinkNaming::host(link)) {
      names.append(*host);
    } else if (engineNames && i < engineNames->size() && !AppleText::trimWhitespacesAndNewlines((*engineNames)[i]).isEmpty()) {
      names.append(AppleText::trimWhitespacesAndNewlines((*engineNames)[i]));
    } else {
      names.append(u8("线路"));
    }
  }
  const QStringList tags = NodeTagger::assignTags(names);
  QList<NodeEntry> nodes;
  nodes.reserve(links.size());
  for (qsizetype i = 0; i < links.size(); ++i) nodes.append(NodeEntry{tags[i], names[i], links[i]});
  return nodes;
}

namespace {

// The engine's remarks for the log, without secrets; a long list is cut.
QString remarksText(const QStringList& remarks) {
  constexpr qsizetype kShown = 5;
  QStringList shown;
  for (qsizetype i = 0; i < remarks.size() && i < kShown; ++i) shown.append(maskCredentials(remarks[i]));
  QString text = shown.join(u8("；"));
  // Example: 8 remarks show the first 5 and a note counting the other 3.
  if (remarks.size() > kShown) text += u8("；另有 ") + QString::number(remarks.size() - kShown) + u8(" 条未列出");
  return text;
}

}  // namespace

// There are three outcomes. If the engine names are unreadable, nodes are named from the links and
// a notice is added. If the counts are equal, each link is paired with the engine name at its
// index. If the counts differ, nodes are built from the engine's outbound array; e.g. 10 links and
// 8 names give 8 nodes and a notice stating both counts.
ShareLinkNodes buildShareLinkNodes(const QString& body, const QString& answer, const QStringList& remarks) {
  const QStringList links = SubscriptionTextFormat::shareLinkLines(body);
  const std::optional<QStringList> engineNames = outboundTags(answer);
  ShareLinkNodes out;
  if (!engineNames) {
    out.nodes = nodesFromShareLinks(links, std::nullopt);
    out.notices.append(u8("线路标识读取失败，切换不生效请更新 App。"));
    return out;
  }
  if (engineNames->size() == links.size()) {
    out.nodes = nodesFromShareLinks(links, engineNames);
    return out;
  }
  std::vector<nlohmann::json> parsed;
  try {
    // Any MovaroFailure from reading the engine output is reported as the plan's no-nodes failure.
    parsed = OutboundCatalog::parseArray(answer);
  } catch (const MovaroFailure&) {
    throw noNodes(kNoNodesPlan);
  }
  const auto result = nodesAndOutbounds(parsed);
  if (!result) throw noNodes(kNoNodesPlan);
  out.nodes = result->nodes;
  QString notice;
  if (!links.isEmpty()) {
    notice += QString::number(links.size()) + u8(" 条链接里认出 ") + QString::number(engineNames->size()) +
              (remarks.isEmpty() ? u8(" 条线路，其余不支持已跳过。")
                                 : u8(" 条线路。内核的说明：") + remarksText(remarks) + u8("。"));
  }
  if (result->repeatedNames > 0) {
    notice += u8("其中 ") + QString::number(result->repeatedNames) + u8(" 个是重名线路，已自动编号区分。");
  }
  if (!notice.isEmpty()) out.notices.append(notice);
  return out;
}

}  // namespace subscription_parsing

// Keeps references, so the platform and the log must outlive the parser.
DefaultSubscriptionParser::DefaultSubscriptionParser(TunnelPlatform& platform, DiagnosticLog& log)
    : platform_(platform), log_(log) {}

QCoro::Task<ParsedSubscription> DefaultSubscriptionParser::parse(QString body) {
  const SubscriptionFormat format =
      co_await runHeavy(body.size(), [](const QString& text) { return SubscriptionTextFormat::detect(text); }, body);
  switch (format) {
    case SubscriptionFormat::fullConfig:
      co_return co_await parseFullConfig(std::move(body));
    case SubscriptionFormat::shareLinkList:
      co_return co_await parseShareLinks(std::move(body));
    case SubscriptionFormat::unknown:
      break;
  }
  throw MovaroFailure(FailureCode::unknownSubscriptionFormat, u8("无法识别的订阅格式，请确认地址是订阅链接。"));
}

QCoro::Task<ParsedSubscription> DefaultSubscriptionParser::parseFullConfig(QString body) {
  // The payload may be Base64-decoded before import, and nodes are built from the engine's answer,
  // not from the body.
  const QString payload = co_await runHeavy(body.size(), &subscription_parsing::configPayload, body);
  const QString answer = co_await invoke(KernelParseStage::importConfig, platform_.importConfigWithWarnings(payload));
  const auto built = co_await runHeavy(answer.size(), &subscription_parsing::buildFullConfigNodes, answer);
  co_return ParsedSubscription{built.nodes, built.outboundsJson, built.notices, built.warnings};
}

QCoro::Task<ParsedSubscription> DefaultSubscriptionParser::parseShareLinks(QString body) {
  const KernelParseAnswer answer = co_await invoke(KernelParseStage::subscription, platform_.parseSubscription(body));
  const auto built = co_await runHeavy(
      body.size() + answer.outbounds.size(),
      [](const std::pair<QString, KernelParseAnswer>& texts) {
        return subscription_parsing::buildShareLinkNodes(texts.first, texts.second.outbounds, texts.second.remarks);
      },
      std::make_pair(body, answer));
  // The stored outbounds are the engine's output as returned, not the subset nodesAndOutbounds
  // re-encodes, and the warnings list is left empty.
  co_return ParsedSubscription{built.nodes, answer.outbounds, built.notices, {}};
}

namespace {
// These overloads let invoke test either answer type for empty output: the raw string, or the
// outbounds of a KernelParseAnswer.
const QString& outputOf(const QString& answer) { return answer; }
const QString& outputOf(const KernelParseAnswer& answer) { return answer.outbounds; }
}  // namespace

// Runs one platform call and translates its failures. Handlers are tried in order, so a
// KernelCallException is matched first even if it also derives from a later type. Other
// MovaroFailures pass through unchanged, any other std::exception is reported by its type name
// only, and an empty answer also fails.
template <typename Answer>
QCoro::Task<Answer> DefaultSubscriptionParser::invoke(KernelParseStage stage, QCoro::Task<Answer> call) {
  const QString label = labelOf(stage);
  Answer answer;
  try {
    answer = co_await std::move(call);
  } catch (const KernelCallException& error) {
    // The engine writes one reason a line (a line for each link it skipped); the summary is one line.
    QStringList lines;
    // Example: the message "bad a\n\n bad b\n" becomes "bad a · bad b".
    for (const QString& part : error.message().split(u'\n')) {
      const QString line = AppleText::trimWhitespacesAndNewlines(part);
      if (!line.isEmpty()) lines.append(line);
    }
    QString reason = lines.join(u8(" · "));
    if (reason.isEmpty()) reason = u8("内核未给出原因");
    // The engine's reason can echo links with their passwords; it is shown, logged and exported.
    reason = maskCredentials(reason);
    QString line = label;
    if (error.panic()) line += u8("（内核 panic 已兜住）");
    // The engine's detail goes only into the log line; the thrown message carries the label and
    // the reason.
    if (error.detail()) line += u8("：") + maskCredentials(*error.detail());
    log_.warn(u8(kLogTag), line);
    if (error.panic()) {
      throw MovaroFailure(FailureCode::kernelPanic,
                          u8("订阅格式有问题，换一份或让服务商检查配置。\n详情：") + label + u8("：") + reason);
    }
    throw MovaroFailure(FailureCode::kernelParseFailed, label + u8("：") + reason);
  } catch (const MovaroFailure&) {
    throw;
  } catch (const std::exception& error) {
    const QString type = exceptionTypeName(error);
    log_.error(u8(kLogTag), label + u8("：平台调用异常 ") + type);
    throw MovaroFailure(FailureCode::kernelParseFailed, label + u8("：") + u8("内核调用出错，请重试；还不行就重新安装沐岚"), type);
  }
  if (outputOf(answer).isEmpty()) throw MovaroFailure(FailureCode::kernelParseFailed, u8("内容无法识别，请确认是完整的订阅内容。"));
  co_return answer;
}

}  // namespace movaro
