#pragma once

#include <string>
#include <vector>

#include <QList>
#include <nlohmann/json_fwd.hpp>

#include "core/model/subscription.h"

class QString;

namespace movaro {

// Which entries of an engine outbounds array are nodes (every type but direct, block, dns,
// selector and urltest), each with its unique display tag.
class OutboundCatalog {
 public:
  // The objects of a JSON array text; raises KernelConfigException (malformedOutbounds).
  static std::vector<nlohmann::json> parseArray(const QString& text);
  static QList<CatalogEntry> entries(const std::vector<nlohmann::json>& outbounds);
  static bool isNodeOutbound(const nlohmann::json& outbound);
  // The same for an object whose "type" is the text `type` (UTF-8).
  static bool isNodeType(const std::string& type);
};

}  // namespace movaro
