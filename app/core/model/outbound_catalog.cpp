/*
 * Reads an engine outbounds JSON array and picks out its node entries. parseArray turns the text
 * into a list of objects or throws KernelConfigException. entries filters those objects with
 * isNodeOutbound and takes each one's name or tag. It hands all raw names to NodeTagger in one
 * call, so tags are unique across the array, and pairs each tag with the object's original index.
 */
#include "core/model/outbound_catalog.h"

#include <nlohmann/json.hpp>

#include "core/model/apple_text.h"
#include "core/model/failure.h"
#include "core/model/json_nesting.h"
#include "core/model/node_tagger.h"

namespace movaro {

namespace {

QString textOf(const nlohmann::json& value) { return QString::fromStdString(value.get<std::string>()); }

// Prefers a non-blank string "name" over "tag". It returns empty text when neither is usable, and
// NodeTagger then gives that entry its default name.
QString rawNameOf(const nlohmann::json& outbound) {
  for (const char* key : {"name", "tag"}) {
    const auto it = outbound.find(key);
    if (it == outbound.end() || !it->is_string()) continue;
    const QString text = textOf(*it);
    if (!AppleText::isBlank(text)) return text;
  }
  return QString();
}

}  // namespace

std::vector<nlohmann::json> OutboundCatalog::parseArray(const QString& text) {
  // Syntax errors and over-deep nesting both raise this same message.
  const auto unreadable = [] {
    return KernelConfigException::malformedOutbounds(QStringLiteral("JSON 解析失败：未能读取数据，因为它的格式不正确。"));
  };
  const std::string utf8 = text.toStdString();
  // Nesting the reader refuses is a text it cannot read, like a syntax error.
  if (jsonNestsTooDeep(utf8)) throw unreadable();
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(utf8);
  } catch (const nlohmann::json::exception&) {
    throw unreadable();
  }
  // A non-array top level, or any element that is not an object, rejects the whole text; no
  // partial list is returned.
  if (!document.is_array()) throw KernelConfigException::malformedOutbounds(QStringLiteral("顶层不是数组"));
  std::vector<nlohmann::json> objects;
  objects.reserve(document.size());
  for (auto& element : document) {
    if (!element.is_object()) {
      throw KernelConfigException::malformedOutbounds(QStringLiteral("数组元素不都是 JSON 对象"));
    }
    // Moving is fine here because document is dropped once the loop ends.
    objects.push_back(std::move(element));
  }
  return objects;
}

bool OutboundCatalog::isNodeOutbound(const nlohmann::json& outbound) {
  const auto it = outbound.is_object() ? outbound.find("type") : outbound.end();
  // Anything without a string "type" counts as a node: a non-object, a missing type or a
  // non-string type.
  if (!outbound.is_object() || it == outbound.end() || !it->is_string()) return true;
  return isNodeType(it->get_ref<const std::string&>());
}

bool OutboundCatalog::isNodeType(const std::string& text) {
  // The type is trimmed and lower-cased before comparing, so " Direct " is not a node either.
  const QString type = AppleText::trimWhitespacesAndNewlines(QString::fromStdString(text)).toLower();
  return type != u"direct" && type != u"block" && type != u"dns" && type != u"selector" && type != u"urltest";
}

QList<CatalogEntry> OutboundCatalog::entries(const std::vector<nlohmann::json>& outbounds) {
  QList<int> indexes;
  QStringList rawNames;
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    if (!isNodeOutbound(outbounds[i])) continue;
    indexes.append(static_cast<int>(i));
    // Non-object elements pass isNodeOutbound, so they are kept here with an empty raw name.
    rawNames.append(outbounds[i].is_object() ? rawNameOf(outbounds[i]) : QString());
  }
  const QStringList tags = NodeTagger::assignTags(rawNames);
  QList<CatalogEntry> result;
  result.reserve(indexes.size());
  // tags has one entry per raw name, in the same order, so tags[i] belongs to indexes[i].
  for (qsizetype i = 0; i < indexes.size(); ++i) result.append(CatalogEntry{indexes[i], tags[i]});
  return result;
}

}  // namespace movaro
