#pragma once

#include <QString>

namespace movaro::l10n {

class AppLocalizations;

// Shows the Simplified Chinese sentences of the engine, the platform adapters
// and the native shell in the interface language, through the core text table.
class CoreTexts {
 public:
  CoreTexts() = delete;

  // The text in the catalogue's language; a text that no row explains, whole
  // or piece by piece, comes back unchanged. Never fails.
  static QString localize(const AppLocalizations& l10n, const QString& text);

  // Reasons nested deeper than this inside each other stay untranslated.
  static constexpr int kMaxReasonNesting = 8;

  // A language's cache is emptied when a miss finds more entries than this.
  static constexpr qsizetype kCacheBound = 512;

  // Introspection for tests and benchmarks.
  static qsizetype cachedCount(const QString& localeName);
  struct IndexSize {
    qsizetype exact = 0;
    qsizetype patterns = 0;
  };
  static IndexSize indexSize();
  // Characters handed to the row matcher since the start: the work of the translations so far.
  static qsizetype matchedLength();
};

}  // namespace movaro::l10n
