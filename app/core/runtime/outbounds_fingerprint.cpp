/*
 * Reduces an outbounds JSON list to a canonical text without its informational entries and hashes
 * it with SHA-256, so lists that differ only in key order or in those entries print the same.
 * canonicalOutboundsUtf8 first walks the text as an already canonical array and copies the kept
 * elements verbatim. Only when that scan rejects the text does it fall back to a full parse and
 * re-encode. A text that is not a list of objects is returned or hashed unchanged.
 * OutboundsFingerprintCache remembers the single last text and its print, and calls the injected
 * Compute only on a miss.
 */
#include "core/runtime/outbounds_fingerprint.h"

#include <openssl/evp.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <QByteArray>
#include <nlohmann/json.hpp>

#include "core/model/informational_name_rule.h"
#include "core/storage/canonical_json.h"
#include "core/storage/canonical_json_scan.h"
#include "core/subscription/heavy_work.h"

namespace movaro {

namespace {

// A name that is not a string never counts as informational, so its element is kept.
bool informational(const nlohmann::json& name) {
  return name.is_string() && InformationalNameRule::matches(QString::fromStdString(name.get<std::string>()));
}

// The general path: the value parsed, its plan lines dropped, encoded again. None: the text
// stays as it is.
std::optional<std::string> parsedCanonicalOutbounds(const std::string& text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A parse failure, a root that is not an array, or any one element that is not an object makes
  // the whole text unusable, and the caller keeps the text as it is.
  if (!value.is_array()) return std::nullopt;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& element : value) {
    if (!element.is_object()) return std::nullopt;
    const auto name = element.find("name");
    if (name != element.end() && informational(*name)) continue;
    kept.push_back(std::move(element));
  }
  return canonicalJsonEncodeUtf8(kept);
}

// A stored catalogue is canonical already: its elements are copied as they stand.
std::optional<std::string> canonicalOutboundsUtf8(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  kept += '[';
  bool allObjects = true;
  // The callback sees each element in order. kept.size() > 1 means an element already follows the
  // opening bracket, so commas go only between kept elements: elements A, informational B and C
  // give "[A,C]".
  const bool canonical = scanCanonicalArray(text, [&](const CanonicalElement& element) {
    if (!element.object) {
      allObjects = false;
      return;
    }
    // A name value that starts with a quote is a JSON string; a value of any other type is never
    // matched.
    if (const CanonicalMember* name = element.find("name"); name && name->value.front() == '"' &&
        InformationalNameRule::matches(QString::fromStdString(canonicalStringValue(name->value)))) {
      return;
    }
    if (kept.size() > 1) kept += ',';
    kept += element.text;
  });
  // A text the scan cannot read as canonical is retried on the parsing path, and whatever was
  // copied so far is discarded.
  if (!canonical) return parsedCanonicalOutbounds(text);
  if (!allObjects) return std::nullopt;
  kept += ']';
  return kept;
}

}  // namespace

QString canonicalOutbounds(const QString& text) {
  const std::optional<std::string> canonical = canonicalOutboundsUtf8(text.toStdString());
  return canonical ? QString::fromStdString(*canonical) : text;
}

QString outboundsFingerprint(const QString& text) {
  std::string bytes = text.toStdString();
  // When canonicalisation gives none, the raw UTF-8 bytes are hashed instead.
  if (std::optional<std::string> canonical = canonicalOutboundsUtf8(bytes)) bytes = std::move(*canonical);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // A SHA-256 digest is 32 bytes, so the hex text is 64 characters.
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

QCoro::Task<QString> computeOutboundsFingerprint(QString text) {
  // The size is read before the text is moved into the call, because the order in which function
  // arguments are evaluated is unspecified.
  const qsizetype size = text.size();
  co_return co_await runHeavy(size, [](const QString& input) { return outboundsFingerprint(input); },
                              std::move(text));
}

OutboundsFingerprintCache::OutboundsFingerprintCache(Compute compute)
    : compute_(std::move(compute)), last_(std::make_shared<std::optional<Entry>>()) {}

QCoro::Task<QString> OutboundsFingerprintCache::fingerprint(QString text) {
  // This local copy of the shared pointer is what keeps the slot alive across the co_await below.
  const auto last = last_;
  if (*last && (*last)->text == text) {
    // A copy first: GCC 12 moves from the operand of co_return, even from a member.
    QString cached = (*last)->fingerprint;
    co_return cached;
  }
  // Overlapping calls with different texts each compute, and whichever finishes last is the one
  // remembered.
  QString print = co_await compute_(text);
  *last = Entry{std::move(text), print};
  co_return print;
}

}  // namespace movaro
