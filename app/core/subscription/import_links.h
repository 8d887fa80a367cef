#pragma once

#include "core/subscription/import_link_rules.h"

namespace movaro {

// The one implementation of the import-link rules; stateless, used as a constant.
class DefaultImportLinkRules final : public ImportLinkRules {
 public:
  std::optional<DeepLinkRequest> parseDeepLink(const QString& text) const override;
  QrCandidate classifyQrPayload(const QString& text) const override;
  QString previewOf(const QString& text) const override;
};

}  // namespace movaro
