#pragma once

#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

namespace movaro::runner {

class RunnerLog;

// The running application's bundle (macOS Bundle.main): where it lies, its resources and its
// information dictionary.
class MainBundle {
 public:
  virtual ~MainBundle() = default;
  // The bundle directory; none when the program runs outside a bundle.
  virtual std::optional<QString> bundlePath() const = 0;
  // <bundle>/Contents/Resources; none without a bundle.
  virtual std::optional<QString> resourceDir() const = 0;
  // Keys of the bundle's Info.plist to their values.
  virtual nlohmann::ordered_json infoDictionary() const = 0;

  // The text under `key` of the information dictionary: none when the key is missing or holds
  // another type, which `log` (when given) is told. The file is the bundle's own, and one edited by
  // hand must not stop the start.
  std::optional<QString> infoText(const char* key, RunnerLog* log = nullptr) const {
    return infoTextIn(infoDictionary(), key, log);
  }
  static std::optional<QString> infoTextIn(const nlohmann::ordered_json& info, const char* key,
                                           RunnerLog* log = nullptr);
};

// The stand-in: the bundle-shaped tree around the executable, and the information dictionary of its
// Contents/Info.plist, read once at construction as the system reads it at launch. Outside a
// bundle, or when that file cannot be read, the information this build carries (the build
// settings that also fill the bundle's Info.plist).
class BuildMainBundle final : public MainBundle {
 public:
  explicit BuildMainBundle(const QString& executablePath);

  std::optional<QString> bundlePath() const override { return bundle_; }
  std::optional<QString> resourceDir() const override;
  nlohmann::ordered_json infoDictionary() const override;

  // {"CFBundleShortVersionString": version, "CFBundleVersion": build number as a text}.
  static nlohmann::ordered_json builtInInfo();
  // The dictionary of a property list file (XML or binary); none when it is unreadable or no dictionary.
  static std::optional<nlohmann::ordered_json> readInfoPlist(const QString& path);

 private:
  std::optional<QString> bundle_;
  std::optional<nlohmann::ordered_json> info_;
};

}  // namespace movaro::runner
