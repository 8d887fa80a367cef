/*
 * Reads and rewrites JSON proxy configurations for latency tests. It lists the member tags of the
 * configured proxy group, cuts a configuration down to one outbound and the detour chain behind
 * it, and turns the helper's latency answer into a table from tag to milliseconds. All parsing
 * uses ordered_json with exceptions off. Malformed text becomes a discarded value that fails every
 * is_object check, so it ends in an empty or none result. Key order is kept, so a cut
 * configuration dumps its keys in the order they came. The async variant runs the same cut through
 * runHeavy.
 */
#include "platform/macos/url_test_config.h"

#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/subscription/heavy_work.h"
#include "platform/json_numbers.h"

namespace movaro::url_test_config {

namespace {

using Json = nlohmann::ordered_json;

// Exceptions are disabled, so malformed text gives a discarded value instead of throwing; that
// value is no object, and each caller turns it into its empty result.
Json parse(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// An outbound's name: "name", or "tag" when "name" is absent; empty when not a non-empty text.
std::string outboundName(const Json& outbound) {
  if (!outbound.is_object()) return {};
  auto it = outbound.find("name");
  // A "name" key that is not a string does not fall back to "tag"; it gives an empty name.
  if (it == outbound.end()) it = outbound.find("tag");
  if (it == outbound.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

QStringList proxyGroupTags(const QByteArray& bytes) {
  // Runs on the event loop: the top-level values it does not read (the outbounds above all) are
  // dropped while parsing instead of being built.
  const Json::parser_callback_t onlyGroups = [](int depth, Json::parse_event_t event, Json& parsed) {
    // Returning false at a key event drops that key and its value. Only keys of the root object
    // (depth 1) are filtered, so everything inside the kept groups survives.
    if (depth != 1 || event != Json::parse_event_t::key) return true;
    return parsed == "groups" || parsed == "proxy_group";
  };
  const Json root = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), onlyGroups, false);
  if (!root.is_object()) return {};
  std::string group = "proxy";
  if (const auto it = root.find("proxy_group"); it != root.end() && it->is_string())
    group = it->get<std::string>();
  const auto groups = root.find("groups");
  if (groups == root.end() || !groups->is_array()) return {};
  for (const Json& entry : *groups) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    // The first group object whose name matches wins; later groups with the same name are never
    // looked at.
    if (name == entry.end() || !name->is_string() || name->get<std::string>() != group) continue;
    QStringList tags;
    const auto outbounds = entry.find("outbounds");
    if (outbounds == entry.end() || !outbounds->is_array()) return tags;
    for (const Json& member : *outbounds) {
      if (!member.is_string()) continue;
      const std::string tag = member.get<std::string>();
      // For example, members ["a", "DIRECT", "", "b", 3] give the tags ["a", "b"].
      if (tag.empty() || tag == "DIRECT" || tag == "REJECT") continue;
      tags.append(QString::fromStdString(tag));
    }
    return tags;
  }
  return {};
}

std::optional<QString> singleLineUrlTestConfig(const QString& config, const QString& tag) {
  Json root = parse(config);
  if (!root.is_object()) return std::nullopt;
  const auto outbounds = root.find("outbounds");
  if (outbounds == root.end() || !outbounds->is_array()) return std::nullopt;

  // emplace keeps the first outbound of each name for the detour walk; a later duplicate is still
  // kept in the output, because the final filter goes by name.
  std::unordered_map<std::string, const Json*> byName;
  for (const Json& outbound : *outbounds) {
    const std::string name = outboundName(outbound);
    if (!name.empty()) byName.emplace(name, &outbound);
  }
  const std::string wanted = tag.toStdString();
  if (!byName.contains(wanted)) return std::nullopt;

  // A breadth-first walk along detour links. chain doubles as the visited set, so a loop such as
  // a→b→a ends instead of cycling forever.
  std::set<std::string> chain;
  std::deque<std::string> work{wanted};
  while (!work.empty()) {
    std::string name = std::move(work.front());
    work.pop_front();
    if (!chain.insert(name).second) continue;
    const Json& outbound = *byName.at(name);
    const auto detour = outbound.find("detour");
    if (detour == outbound.end() || !detour->is_string() || detour->get<std::string>().empty()) continue;
    const std::string next = detour->get<std::string>();
    // A detour that names an unknown outbound fails the whole cut rather than yielding a chain
    // with a missing hop.
    if (!byName.contains(next)) return std::nullopt;
    work.push_back(next);
  }

  Json kept = Json::array();
  // Outbounds are moved out of the local root, which is dumped right after. The survivors keep
  // their original order, and every other top-level key is left as it came.
  for (Json& outbound : *outbounds) {
    const std::string name = outboundName(outbound);
    if (!name.empty() && chain.contains(name)) kept.push_back(std::move(outbound));
  }
  *outbounds = std::move(kept);
  // A compact dump; the replace handler substitutes invalid UTF-8 instead of throwing.
  return QString::fromStdString(root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

QCoro::Task<std::optional<QString>> singleLineUrlTestConfigAsync(QString config, QString tag) {
  // runHeavy moves work off the loop above its threshold; configurations of exactly that size go too.
  const qsizetype size = config.size() + 1;
  co_return co_await runHeavy(
      size,
      [](const std::pair<QString, QString>& input) {
        return singleLineUrlTestConfig(input.first, input.second);
      },
      std::make_pair(std::move(config), std::move(tag)));
}

QHash<QString, int> decodeLatencyTable(const std::optional<QString>& text) {
  QHash<QString, int> table;
  // A missing value, empty text or a root that is not an object all give an empty table.
  if (!text || text->isEmpty()) return table;
  const Json root = parse(*text);
  if (!root.is_object()) return table;
  for (const auto& [key, value] : root.items()) {
    std::optional<int> ms;
    // Numbers go through roundedInt. A string, or the JSON text of any other value, is trimmed and
    // read by decimalInt. Entries for which either gives none are left out.
    if (value.is_number()) {
      ms = json_numbers::roundedInt(value);
    } else {
      const QString spelled = value.is_string() ? QString::fromStdString(value.get<std::string>())
                                                : QString::fromStdString(value.dump());
      ms = json_numbers::decimalInt(spelled.trimmed());
    }
    if (ms) table.insert(QString::fromStdString(key), *ms);
  }
  return table;
}

}  // namespace movaro::url_test_config
