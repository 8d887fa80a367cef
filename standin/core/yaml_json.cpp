/*
 * Converts YAML text to nlohmann JSON. yaml-cpp parses the text, and Converter walks the resulting
 * nodes: plain scalars become null, booleans, integers or floats under the core schema, while
 * quoted or tagged scalars stay strings. Maps apply the "<<" merge key, and explicitly written
 * keys win over merged ones. The walk counts every visited value against kMaxValues and keeps the
 * open collections in path, bounded by kMaxNesting, so alias expansion and alias cycles end in a
 * UserError.
 */
#include "yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <charconv>
#include <optional>
#include <vector>

#include "text_util.h"
#include "user_error.h"

namespace movaro::standin {

namespace {

// Aliases let a small text name the same subtree many times over.
constexpr long kMaxValues = 2'000'000;

// Empty text gives false, so a bare "0x" or "-" is not taken for a number.
bool allOf(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The core schema's integers and floats; none for anything else or an integer out of range.
std::optional<nlohmann::json> numberOf(std::string_view text) {
  // from_chars must consume every digit; overflow of long long gives none, and the scalar then
  // stays a string.
  const auto integer = [](std::string_view digits, int base) -> std::optional<nlohmann::json> {
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return nlohmann::json(value);
  };
  // Only the lowercase prefixes count, with no sign. For example, "0o17" gives 15 and "0x1F" gives
  // 31.
  if (startsWith(text, "0o") && allOf(text.substr(2), isOctal)) return integer(text.substr(2), 8);
  if (startsWith(text, "0x") && allOf(text.substr(2), isHexDigit)) return integer(text.substr(2), 16);
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  if (allOf(body, isDigit)) {
    auto value = integer(body, 10);
    // The sign is applied after the digits parse, so "-12" parses "12" and then becomes -12.
    if (value && negative) *value = -value->get<long long>();
    return value;
  }
  // [-+]?(.digits|digits(.digits*)?)([eE][-+]?digits)?
  size_t i = 0;
  size_t mantissaDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++mantissaDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++mantissaDigits;
  }
  // The mantissa needs a digit, so "." and ".e5" are not numbers, while ".5" and "5." are.
  if (mantissaDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // The exponent needs at least one digit after its optional sign, so "1e" and "1e+" are
    // refused.
    if (i == body.size() || !allOf(body.substr(i), isDigit)) return std::nullopt;
    i = body.size();
  }
  if (i != body.size()) return std::nullopt;
  // The leading "+" is removed before stod, so "+.5" is read as ".5" and gives 0.5. A value too
  // large for a double makes stod throw, which is caught and gives none.
  const std::string copy(text.front() == '+' ? text.substr(1) : text);
  try {
    const double value = std::stod(copy);
    if (std::isfinite(value)) return nlohmann::json(value);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

struct Converter {
  // Values visited so far, with every visit through an alias counted again.
  long values = 0;
  // The collections from the root down to the one being read; an alias can name one of them.
  std::vector<YAML::Node> path;

  // is() compares node identity, so a node that appears twice on the path means an alias cycle.
  // Otherwise the document is simply nested too deep.
  [[noreturn]] void tooDeep() const {
    for (size_t i = 0; i < path.size(); ++i) {
      for (size_t j = i + 1; j < path.size(); ++j) {
        if (path[i].is(path[j])) throw UserError("配置里的锚点引用了它自己（别名成环）");
      }
    }
    throw UserError("配置嵌套太深（超过 " + std::to_string(kMaxNesting) + " 层）");
  }

  nlohmann::json collection(const YAML::Node& node) {
    // A cycle of aliases nests without end, so the depth bound refuses it as well.
    if (path.size() >= kMaxNesting) tooDeep();
    path.push_back(node);
    nlohmann::json value = node.IsSequence() ? sequence(node) : map(node);
    path.pop_back();
    return value;
  }

  nlohmann::json sequence(const YAML::Node& node) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : node) list.push_back(convert(item));
    return list;
  }

  nlohmann::json map(const YAML::Node& node) {
    nlohmann::json object = nlohmann::json::object();
    nlohmann::json merged = nlohmann::json::object();
    for (const auto& entry : node) {
      std::string key;
      if (entry.first.IsScalar()) {
        key = entry.first.Scalar();
      } else {
        // Read first so that a key which is a cycle or a bomb is refused before it is written out.
        convert(entry.first);
        // A key that is not a scalar is written out as YAML text and used as the JSON key.
        key = YAML::Dump(entry.first);
      }
      // Tag "?" marks a plain, unquoted key, so a quoted "<<" is an ordinary key. The source can
      // be one map or a list of maps; in a list the earlier maps win, and items that are not maps
      // are skipped.
      if (key == "<<" && entry.first.Tag() == "?") {
        const nlohmann::json source = convert(entry.second);
        const auto mergeFrom = [&merged](const nlohmann::json& map) {
          if (!map.is_object()) return;
          for (const auto& [k, v] : map.items()) {
            if (!merged.contains(k)) merged[k] = v;
          }
        };
        if (source.is_array()) {
          for (const auto& item : source) mergeFrom(item);
        } else {
          mergeFrom(source);
        }
        continue;
      }
      // A repeated key overwrites the value stored earlier.
      object[key] = convert(entry.second);
    }
    // Merged keys are added last and only where no explicit key exists, so explicit keys win
    // wherever they appear in the map.
    for (const auto& [k, v] : merged.items()) {
      if (!object.contains(k)) object[k] = v;
    }
    return object;
  }

  nlohmann::json scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    if (node.Tag() != "?") return text;  // quoted or explicitly tagged: a text
    // An empty plain scalar, as in "key:", reads as null.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    if (auto number = numberOf(text)) return *number;
    return text;
  }

  nlohmann::json convert(const YAML::Node& node) {
    // Counting happens before the type switch, so scalars and collections both count toward the
    // limit.
    if (++values > kMaxValues) throw UserError("配置过大（展开后的值超过 200 万个）");
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        return collection(node);
    }
    return nullptr;
  }
};

}  // namespace

nlohmann::json yamlToJson(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& error) {
    // yaml-cpp marks are counted from 0, so one is added to give the line and column a person
    // would count.
    throw UserError("配置不是有效的 YAML（第 " + std::to_string(error.mark.line + 1) + " 行第 " +
                    std::to_string(error.mark.column + 1) + " 列）");
  } catch (const YAML::Exception&) {
    throw UserError("配置不是有效的 YAML");
  }
  Converter converter;
  return converter.convert(root);
}

}  // namespace movaro::standin
