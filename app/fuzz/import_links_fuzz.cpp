// Import links and scanned codes, subscription addresses, and the names App gives share links.
#include <variant>

#include "core/model/apple_text.h"
#include "core/subscription/import_links.h"
#include "core/subscription/punycode.h"
#include "core/subscription/share_link_naming.h"
#include "core/subscription/subscription_url.h"
#include "core/subscription/text_codecs.h"
#include "core/subscription/url_components.h"
#include "fuzz_support.h"

using namespace movaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = fuzz::textOf(data, size);
  const DefaultImportLinkRules rules;

  // A recognised deep link must be either an import of a fetchable URL or an error that carries a
  // message.
  if (const auto request = rules.parseDeepLink(text)) {
    if (const auto* import = std::get_if<DeepLinkImport>(&*request)) {
      fuzz::require(SubscriptionUrl::isFetchable(import->url));
    } else {
      fuzz::require(!std::get<DeepLinkError>(*request).message.isEmpty());
    }
  }
  // A QR payload classified as a subscription URL must also pass standalone validation.
  const auto candidate = rules.classifyQrPayload(text);
  if (const auto* url = std::get_if<QrSubscriptionUrl>(&candidate)) {
    fuzz::require(SubscriptionUrl::tryValidate(url->url).has_value());
  }
  rules.previewOf(text);

  // Validation may only trim whitespace and newlines. A validated URL must be fetchable and must
  // have a request URI and a display host.
  if (const auto valid = SubscriptionUrl::tryValidate(text)) {
    fuzz::require(*valid == AppleText::trimWhitespacesAndNewlines(text));
    fuzz::require(SubscriptionUrl::isFetchable(*valid));
    fuzz::require(SubscriptionUrl::requestUri(*valid).has_value());
    fuzz::require(SubscriptionUrl::displayHost(*valid).has_value());
  }
  // These unvalidated calls run only to exercise the code paths; their results are discarded.
  SubscriptionUrl::requestUri(text);
  if (const auto url = UrlComponents::parse(text)) {
    url->host();
    url->queryItems();
    // Any parsed port must lie in 0..999999999.
    if (url->port) fuzz::require(*url->port >= 0 && *url->port <= 999999999);
  }

  // The naming helpers return either nothing or a non-empty string.
  if (const auto name = ShareLinkNaming::fragmentName(text)) fuzz::require(!name->isEmpty());
  if (const auto host = ShareLinkNaming::host(text)) fuzz::require(!host->isEmpty());
  ShareLinkNaming::isPlausibleHost(text);

  Punycode::hostToAscii(text);
  // A successful percent decode implies the text held only valid escapes.
  if (const auto decoded = TextCodecs::removingPercentEncoding(text)) {
    fuzz::require(TextCodecs::hasOnlyValidPercentEscapes(text));
  }
  TextCodecs::base64Decode(text);
  return 0;
}
