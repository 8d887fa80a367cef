#pragma once

#include <QString>
#include <optional>

#include "core/selection/region_resolver.h"

namespace movaro {

struct NodeEntry;

// Reads a node's region from its name: place names first, then whole tokens,
// in the order of the region table. Stateless.
class DefaultRegionResolver final : public RegionResolver {
 public:
  std::optional<QString> regionCode(const QString& name) const override;
  std::optional<QString> countryCodeOf(const QString& name) const override;
  NodeFlag flagOf(const QString& name) const override;
  // Flags dropped, white space runs made one blank, the ends trimmed; a name of
  // only flags and white space comes back unchanged.
  static QString nameWithoutFlag(const QString& name);
};

// The region of the node's tag, else of its display name.
std::optional<QString> regionOfNode(const NodeEntry& node);

}  // namespace movaro
