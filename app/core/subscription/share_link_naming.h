#pragma once

#include <QString>
#include <optional>

namespace movaro {

// A readable node name from one share link: its fragment, else its host.
class ShareLinkNaming {
 public:
  static std::optional<QString> fragmentName(const QString& link);
  static std::optional<QString> host(const QString& link);
  static bool isPlausibleHost(const QString& text);
};

}  // namespace movaro
