// What the engine prints for App: the outbounds of -parse-subscription, the answer of
// -import-config, the lines of -urltest, the answer of -ntp and its version text. An input may
// carry a share-link body before its first NUL byte; the answer follows it.
#include <QSet>
#include <nlohmann/json.hpp>

#include "core/model/failure.h"
#include "core/model/kernel_version.h"
#include "core/model/outbound_catalog.h"
#include "core/runtime/clock_math.h"
#include "core/runtime/outbounds_fingerprint.h"
#include "core/subscription/subscription_parser.h"
#include "fuzz_support.h"
#include "platform/json_numbers.h"

using namespace movaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input = fuzz::bytesOf(data, size);
  // The first NUL splits the input. Without one, body stays empty and the whole input is the
  // answer; for "ab\0cd", body is "ab" and answer is "cd".
  const qsizetype split = input.indexOf('\0');
  const QString body = split < 0 ? QString() : QString::fromUtf8(input.left(split));
  const QString answer = QString::fromUtf8(split < 0 ? input : input.mid(split + 1));

  // A MovaroFailure while parsing is an accepted outcome. Only the checks inside abort: every
  // entry index must point into the parsed array, and every tag must be non-empty and unique.
  try {
    const auto outbounds = OutboundCatalog::parseArray(answer);
    const auto entries = OutboundCatalog::entries(outbounds);
    QSet<QString> tags;
    for (const auto& entry : entries) {
      fuzz::require(entry.index >= 0 && static_cast<std::size_t>(entry.index) < outbounds.size());
      fuzz::require(!entry.tag.isEmpty() && !tags.contains(entry.tag));
      tags.insert(entry.tag);
    }
  } catch (const MovaroFailure&) {
  }

  try {
    const auto built = subscription_parsing::buildFullConfigNodes(answer);
    fuzz::require(!built.nodes.isEmpty());
  } catch (const MovaroFailure&) {
  }
  // Share-link nodes are built only when outboundTags accepts the answer, pairing the body with
  // it.
  if (const auto tags = subscription_parsing::outboundTags(answer)) {
    try {
      const auto built = subscription_parsing::buildShareLinkNodes(body, answer);
      fuzz::require(!built.nodes.isEmpty());
    } catch (const MovaroFailure&) {
    }
  }

  // Canonicalising must be idempotent. The fingerprint must be 64 characters for any input,
  // malformed text included.
  const QString canonical = canonicalOutbounds(answer);
  fuzz::require(canonicalOutbounds(canonical) == canonical);
  fuzz::require(outboundsFingerprint(answer).size() == 64);

  // Any offset the NTP probe parser returns must pass the plausibility check.
  if (const auto offset = ClockMath::parseNtpProbe(answer)) fuzz::require(ClockMath::isPlausible(*offset));
  kernelDisplayVersion(answer);

  // Each line of the full input, body included, is parsed as JSON without exceptions. Non-objects
  // are skipped, and both number readers run on delay and total values of whatever JSON type.
  for (const QByteArray& line : input.split('\n')) {
    const auto value = nlohmann::ordered_json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    if (!value.is_object()) continue;
    for (const char* key : {"delay", "total"}) {
      if (const auto it = value.find(key); it != value.end()) {
        json_numbers::roundedInt(*it);
        json_numbers::truncatedInt64(*it);
      }
    }
  }
  return 0;
}
