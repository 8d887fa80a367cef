// The engine's and the native side's Chinese texts through the core text table, in languages that
// join sentences with and without blanks. The work of a translation grows with the text's length.
#include <memory>

#include "fuzz_support.h"
#include "l10n/core_texts.h"
#include "l10n/generated/app_localizations.h"

using namespace movaro;
using namespace movaro::l10n;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto languages = [] {
    std::vector<std::unique_ptr<AppLocalizations>> list;
    for (const char* tag : {"en", "ja", "zh-Hant"}) {
      list.push_back(lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(tag))));
    }
    return list;
  }();
  const QString text = fuzz::textOf(data, size);
  for (const auto& l10n : languages) {
    const qsizetype before = CoreTexts::matchedLength();
    CoreTexts::localize(*l10n, text);
    // Each level of nested reasons passes over the text a bounded number of times.
    fuzz::require(CoreTexts::matchedLength() - before <= 8 * (CoreTexts::kMaxReasonNesting + 1) * (text.size() + 1));
  }
  return 0;
}
