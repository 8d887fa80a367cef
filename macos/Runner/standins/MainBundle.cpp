#include "MainBundle.h"

#include <string>

#include "Brand.h"
#include "app_version.h"

namespace movaro::runner {

BuildMainBundle::BuildMainBundle(const QString& executablePath) : bundle_(Brand::bundleOf(executablePath)) {}

std::optional<QString> BuildMainBundle::resourceDir() const {
  if (!bundle_) return std::nullopt;
  return Brand::resourceDirOf(*bundle_);
}

nlohmann::ordered_json BuildMainBundle::builtInInfo() {
  // Info.plist holds both as texts.
  return {{"CFBundleShortVersionString", std::string(kAppVersion)}, {"CFBundleVersion", std::to_string(kAppBuild)}};
}

}  // namespace movaro::runner
