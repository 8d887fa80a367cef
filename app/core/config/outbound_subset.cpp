/*
 * Cuts an outbounds array down to the wanted nodes and every outbound their detour chains reach.
 * select parses the array, pairs each catalogue entry with its display tag by position, and maps
 * outbound names to array indices. It then walks detours depth-first from the wanted entries, and
 * emits the kept outbounds in their original order with the tags of the kept catalogue entries. A
 * parse failure, a tag-count mismatch or a detour naming no outbound yields none.
 */
#include "core/config/outbound_subset.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/apple_text.h"
#include "core/model/failure.h"
#include "core/model/outbound_catalog.h"

namespace movaro {

namespace {

using nlohmann::json;

// The untrimmed text of `key` when it is a text that is not blank.
std::optional<std::string> nonBlankText(const json& outbound, const char* key) {
  const auto it = outbound.find(key);
  if (it == outbound.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (AppleText::isBlank(QString::fromStdString(text))) return std::nullopt;
  return text;
}

}  // namespace

std::optional<OutboundSubset> OutboundSubset::select(const QString& outboundsJson, const QStringList& tags,
                                                     const QSet<QString>& wanted) {
  std::vector<json> outbounds;
  try {
    outbounds = OutboundCatalog::parseArray(outboundsJson);
  } catch (const KernelConfigException&) {
    return std::nullopt;
  }
  const QList<CatalogEntry> entries = OutboundCatalog::entries(outbounds);
  if (entries.size() != tags.size()) return std::nullopt;

  // Maps an outbound's array index back to its catalogue position j, so the output can pick the
  // matching tag. Outbounds without a catalogue entry have no key here and add no tag.
  std::unordered_map<std::size_t, qsizetype> entryOfIndex;
  for (qsizetype j = 0; j < entries.size(); ++j)
    entryOfIndex.emplace(static_cast<std::size_t>(entries[j].index), j);

  std::unordered_map<std::string, std::size_t> indexOfName;
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    auto name = nonBlankText(outbounds[i], "name");
    if (!name) name = nonBlankText(outbounds[i], "tag");
    // A detour resolves by "name", falling back to "tag" when the name is blank. emplace keeps the
    // first index for a repeated name, so later outbounds with that name are never reached by a
    // detour.
    if (name) indexOfName.emplace(*name, i);  // the first outbound keeps a name
  }

  std::vector<std::size_t> stack;
  for (qsizetype j = 0; j < entries.size(); ++j) {
    if (wanted.contains(tags[j])) stack.push_back(static_cast<std::size_t>(entries[j].index));
  }
  // visited stops cycles (A detouring to B and B to A ends after two visits) and also marks which
  // outbounds are kept.
  std::vector<bool> visited(outbounds.size(), false);
  while (!stack.empty()) {
    const std::size_t index = stack.back();
    stack.pop_back();
    if (visited[index]) continue;
    visited[index] = true;
    if (const auto detour = nonBlankText(outbounds[index], "detour")) {
      const auto found = indexOfName.find(*detour);
      // One unresolvable detour voids the whole cut, so a chain that ends nowhere is never
      // returned.
      if (found == indexOfName.end()) return std::nullopt;
      stack.push_back(found->second);
    }
  }

  json selected = json::array();
  OutboundSubset subset;
  // Walking by index keeps the input order rather than the visit order.
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    if (!visited[i]) continue;
    selected.push_back(outbounds[i]);
    if (const auto entry = entryOfIndex.find(i); entry != entryOfIndex.end())
      subset.tags.append(tags[entry->second]);
  }
  subset.outboundsJson = QString::fromStdString(selected.dump());
  return subset;
}

std::optional<OutboundSubset> selectOutboundSubset(const OutboundSubsetRequest& request) {
  return OutboundSubset::select(request.outboundsJson, request.tags, request.wanted);
}

}  // namespace movaro
