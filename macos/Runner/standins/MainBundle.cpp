/*
 * Turns a bundle's Info.plist into JSON and answers the bundle's path, resources and information
 * dictionary from it. The constructor finds the bundle from the executable path through Brand and,
 * when there is one, reads Contents/Info.plist once through readPlistDictionary and the recursive
 * valueOf converter. infoDictionary then answers that stored dictionary, or the version and build
 * number compiled in when nothing was read. infoTextIn picks a text value out of whichever
 * dictionary it is given, logging a value of another type and treating it as missing.
 */
#include "MainBundle.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <plist/plist.h>

#include "Brand.h"
#include "PlistFile.h"
#include "RunnerLog.h"
#include "app_version.h"

namespace movaro::runner {

namespace {

// Deleter for memory that libplist hands over to be released with free: here the dictionary
// iterator and each key.
struct MemFree {
  void operator()(void* memory) const { std::free(memory); }
};

// Maps a plist node to JSON one level at a time: strings, booleans, unsigned integers, reals,
// arrays and dictionaries. A null node, any other node type, or a node nested deeper than 16
// levels becomes null, so recursion depth stays bounded.
nlohmann::ordered_json valueOf(plist_t node, int depth) {
  if (!node || depth > 16) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // A string node without text gives an empty string; the explicit length keeps any embedded
      // zero bytes.
      return text ? std::string(text, length) : std::string();
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return value;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    case PLIST_ARRAY: {
      auto list = nlohmann::ordered_json::array();
      // Elements that convert to null stay in the list as nulls, so indices match the file's
      // array.
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) list.push_back(valueOf(plist_array_get_item(node, i), depth + 1));
      return list;
    }
    case PLIST_DICT: {
      auto dict = nlohmann::ordered_json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // Frees the iterator on every way out of the loop.
      const std::unique_ptr<void, MemFree> holdIter(iter);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        // The key is freed at the end of each pass, including the pass that ends the loop.
        const std::unique_ptr<char, MemFree> holdKey(key);
        // A null key or value marks the end of the dictionary.
        if (!key || !value) break;
        dict[key] = valueOf(value, depth + 1);
      }
      return dict;
    }
    default: return nullptr;
  }
}

}  // namespace

// A value of another type, such as a number under CFBundleVersion, is logged with its JSON type
// name and answers none, like a missing key.
std::optional<QString> MainBundle::infoTextIn(const nlohmann::ordered_json& info, const char* key, RunnerLog* log) {
  if (!info.is_object()) return std::nullopt;
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (!it->is_string()) {
    if (log)
      log->write(QStringLiteral("Info.plist 里的 %1 不是文本(是 %2),当作没有")
                     .arg(QLatin1String(key), QLatin1String(it->type_name())));
    return std::nullopt;
  }
  return QString::fromStdString(it->get<std::string>());
}

BuildMainBundle::BuildMainBundle(const QString& executablePath) : bundle_(Brand::bundleOf(executablePath)) {
  // Read once, as the system does at launch: a bundle swapped underneath keeps this run's answers.
  if (bundle_) info_ = readInfoPlist(*bundle_ + QStringLiteral("/Contents/Info.plist"));
}

std::optional<QString> BuildMainBundle::resourceDir() const {
  if (!bundle_) return std::nullopt;
  return Brand::resourceDirOf(*bundle_);
}

// Also covers the case without a bundle, since info_ is then never set.
nlohmann::ordered_json BuildMainBundle::infoDictionary() const { return info_ ? *info_ : builtInInfo(); }

nlohmann::ordered_json BuildMainBundle::builtInInfo() {
  // Info.plist holds both as texts.
  return {{"CFBundleShortVersionString", std::string(kAppVersion)}, {"CFBundleVersion", std::to_string(kAppBuild)}};
}

// readPlistDictionary already rejects a non-dictionary root, so the result here is a JSON object;
// the holder frees the plist tree after conversion.
std::optional<nlohmann::ordered_json> BuildMainBundle::readInfoPlist(const QString& path) {
  const PlistHolder root = readPlistDictionary(path);
  if (!root) return std::nullopt;
  return valueOf(static_cast<plist_t>(root.get()), 0);
}

}  // namespace movaro::runner
