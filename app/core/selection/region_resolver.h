#pragma once

#include <QString>
#include <optional>

namespace movaro {

// A node's flag: the lower-case code of a region that has a flag image, and the
// node name without flag emoji.
struct NodeFlag {
  std::optional<QString> code;
  QString name;

  bool operator==(const NodeFlag&) const = default;
};

std::size_t qHash(const NodeFlag& flag, std::size_t seed = 0) noexcept;

class RegionResolver {
 public:
  virtual ~RegionResolver() = default;
  // Upper-case region code of the region table.
  virtual std::optional<QString> regionCode(const QString& name) const = 0;
  // Lower-case two-letter code; a flag emoji wins, known to the table or not.
  virtual std::optional<QString> countryCodeOf(const QString& name) const = 0;
  virtual NodeFlag flagOf(const QString& name) const = 0;
};

}  // namespace movaro
