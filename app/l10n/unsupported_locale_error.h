#pragma once

#include <stdexcept>

class QString;

namespace movaro::l10n {

// A catalogue was asked for a language it does not have.
class UnsupportedLocaleError : public std::runtime_error {
 public:
  explicit UnsupportedLocaleError(const QString& localeName);
};

}  // namespace movaro::l10n
