#include "core/storage/canonical_json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

namespace movaro {
namespace {

using Ordered = nlohmann::ordered_json;

// nlohmann compares keys by UTF-8 bytes, which differs from UTF-16 order for characters above
// U+FFFF against U+E000..U+FFFF; the order must match what every other writer of these texts uses.
template <typename Json>
Ordered canonicalize(const Json& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::u16string, typename Json::const_iterator>> keys;
    keys.reserve(value.size());
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
      QString key = QString::fromStdString(it.key());
      keys.emplace_back(std::u16string(reinterpret_cast<const char16_t*>(key.utf16()), key.size()), it);
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Ordered out = Ordered::object();
    auto& members = out.template get_ref<Ordered::object_t&>();
    // The keys are unique already: append without the ordered map's linear look-up.
    auto& storage = static_cast<Ordered::object_t::Container&>(members);
    storage.reserve(keys.size());
    for (const auto& [sortKey, it] : keys) storage.emplace_back(it.key(), canonicalize(it.value()));
    return out;
  }
  if (value.is_array()) {
    Ordered out = Ordered::array();
    auto& elements = out.template get_ref<Ordered::array_t&>();
    elements.reserve(value.size());
    for (const auto& element : value) elements.push_back(canonicalize(element));
    return out;
  }
  return Ordered(value);
}

}  // namespace

std::string canonicalJsonEncodeUtf8(const nlohmann::json& value) { return canonicalize(value).dump(); }
std::string canonicalJsonEncodeUtf8(const nlohmann::ordered_json& value) { return canonicalize(value).dump(); }

QString canonicalJsonEncode(const nlohmann::json& value) {
  return QString::fromStdString(canonicalJsonEncodeUtf8(value));
}
QString canonicalJsonEncode(const nlohmann::ordered_json& value) {
  return QString::fromStdString(canonicalJsonEncodeUtf8(value));
}

}  // namespace movaro
