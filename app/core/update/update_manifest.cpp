/*
 * Opens signed release manifests. SignedManifest::open checks size, envelope shape, key id, strict
 * base64 and the Ed25519 signature, and only then hands the decoded bytes to
 * UpdateManifest::parsePayload. parsePayload reads the JSON through WholeNumberSax, checks schema
 * and published_at, and turns each platforms entry into an UpdateRelease or IosRelease. A key
 * whose entry breaks a rule is recorded in `skipped` instead of failing the whole manifest, while
 * every whole-manifest failure is thrown as ManifestRejected with one reason. The toJson methods
 * write the same field names back out.
 */
#include "core/update/update_manifest.h"

#include <limits>
#include <memory>

#include <openssl/evp.h>

#include <QDateTime>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/model/enum_names.h"

namespace movaro {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kMaxPackageBytes = 1073741824;
constexpr qsizetype kMaxUrlLength = 2048;

// Listed in the declaration order of ManifestRejection, one name per enumerator.
constexpr std::array<const char*, 6> kRejectionNames{"tooLarge",   "badEnvelope", "unknownKey",
                                                      "badSignature", "badPayload", "newerSchema"};

[[noreturn]] void reject(ManifestRejection reason) { throw ManifestRejected(reason); }

// An integer of the JSON document that fits 64 bits; a real number (1.0 included) is none.
std::optional<qint64> integerOf(const Json& value) {
  // Unsigned values above the qint64 maximum give none, including the maximum that WholeNumberSax
  // puts in place of an overflowing integer, so the range checks reject them.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
    return static_cast<qint64>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Absent or null gives `fallback`; anything else must be an integer within [low, high].
std::optional<qint64> boundedOr(const Json& object, const char* key, qint64 fallback, qint64 low, qint64 high) {
  const auto it = object.find(key);
  // A null counts as absent here, so "rollout": null gives the fallback 100 in parseRelease.
  if (it == object.end() || it->is_null()) return fallback;
  const auto value = integerOf(*it);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::optional<qint64> required(const Json& object, const char* key, qint64 low, qint64 high) {
  const auto it = object.find(key);
  // Unlike boundedOr, a present null gets no fallback: integerOf(null) is none, so the value is
  // rejected.
  if (it == object.end()) return std::nullopt;
  const auto value = integerOf(*it);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::optional<QString> textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool passesVersionRule(const QString& version) {
  // First character alphanumeric, then up to 31 more of alphanumerics, '.', '+' or '-', so at most
  // 32 characters; \z anchors at the very end, so a trailing newline does not pass as it would
  // with $.
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9.+-]{0,31}\\z"));
  return pattern.match(version).hasMatch();
}

std::optional<QUrl> parseUrl(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const QString raw = QString::fromStdString(value.get<std::string>());
  // The limit applies to the text before trimming, so surrounding spaces count toward it.
  if (raw.size() > kMaxUrlLength) return std::nullopt;
  const QUrl url(raw.trimmed(), QUrl::StrictMode);
  // StrictMode leaves text with invalid characters or bad percent-encoding invalid rather than
  // corrected; a URL without a host or with a fragment is refused.
  if (!url.isValid() || url.host().isEmpty() || url.hasFragment()) return std::nullopt;
  if (url.scheme() != QLatin1String("https")) return std::nullopt;
  return url;
}

UpdateNotes parseNotes(const Json* value) {
  UpdateNotes notes;
  // Absent, null or non-object notes give empty notes instead of rejecting the release; inside an
  // object, non-string or blank texts are dropped one by one.
  if (!value || !value->is_object()) return notes;
  for (const auto& [key, text] : value->items()) {
    if (!text.is_string()) continue;
    const QString trimmed = QString::fromStdString(text.get<std::string>()).trimmed();
    if (!trimmed.isEmpty()) notes.insert(QString::fromStdString(key), trimmed);
  }
  return notes;
}

// The document reader, except that an integer too large for 64 bits stays an integer, only out of
// range (the largest of its sign), instead of becoming a real number.
class WholeNumberSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit WholeNumberSax(Json& result) : json_sax_dom_parser(result) {}
  // `text` is the number as read, its decimal point already the one of the process's locale.
  bool number_float(double value, const std::string& text) {
    // The reader passes an integer that overflows 64 bits to number_float; its text holds only
    // digits and an optional '-', while a real number has '.', 'e' or 'E'. Example:
    // 99999999999999999999 becomes the uint64 maximum, which integerOf then refuses, while 1.5 or
    // 1e3 stay real numbers.
    if (text.find_first_not_of("-0123456789") != std::string::npos)
      return json_sax_dom_parser::number_float(value, text);
    // A negative overflow becomes the int64 minimum, which is below every lower bound this file
    // checks.
    if (text.front() == '-') return number_integer(std::numeric_limits<std::int64_t>::min());
    return number_unsigned(std::numeric_limits<std::uint64_t>::max());
  }
};

Json parseWholeNumbers(const QByteArray& bytes) {
  Json document;
  WholeNumberSax sax(document);
  // Malformed text makes the dom parser throw a Json::exception, which the callers turn into a
  // rejection.
  Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &sax);
  return document;
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<UpdateRelease> parseRelease(const QString& key, const Json& value) {
  // Any broken field rejects the whole entry; parsePayload then lists its key in `skipped`.
  if (!value.is_object()) return std::nullopt;
  UpdateRelease release;
  release.key = key;
  const auto version = textOf(value, "version");
  if (!version || !passesVersionRule(*version)) return std::nullopt;
  release.version = *version;
  // build must be at least 1, size within 1..kMaxPackageBytes and rollout within 0..100; min_build
  // and rollout may be absent or null, giving 0 and 100.
  const auto build = required(value, "build", 1, std::numeric_limits<qint64>::max());
  const auto minBuild = boundedOr(value, "min_build", 0, 0, std::numeric_limits<qint64>::max());
  const auto rollout = boundedOr(value, "rollout", 100, 0, 100);
  const auto size = required(value, "size", 1, kMaxPackageBytes);
  if (!build || !minBuild || !rollout || !size) return std::nullopt;
  release.build = *build;
  release.minBuild = *minBuild;
  release.rollout = static_cast<int>(*rollout);
  release.size = *size;
  static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}\\z"));
  const auto sha256 = textOf(value, "sha256");
  if (!sha256 || !hex.match(*sha256).hasMatch()) return std::nullopt;
  // Mixed case is accepted on input and lower-cased to meet the UpdateRelease rule for this field.
  release.sha256 = sha256->toLower();
  const Json* urls = member(value, "urls");
  // The list must be non-empty, and one unusable URL rejects the whole release, unlike
  // manifest_urls, where bad entries are only dropped.
  if (!urls || !urls->is_array() || urls->empty()) return std::nullopt;
  for (const Json& element : *urls) {
    const auto url = parseUrl(element);
    if (!url) return std::nullopt;
    release.urls.append(*url);
  }
  release.notes = parseNotes(member(value, "notes"));
  return release;
}

std::optional<IosRelease> parseIos(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  IosRelease ios;
  const auto version = textOf(value, "version");
  if (!version || !passesVersionRule(*version)) return std::nullopt;
  ios.version = *version;
  const auto build = required(value, "build", 1, std::numeric_limits<qint64>::max());
  const auto rollout = boundedOr(value, "rollout", 100, 0, 100);
  const Json* store = member(value, "store_url");
  // A missing or unusable store_url rejects the iOS entry; there is no fallback.
  const auto storeUrl = store ? parseUrl(*store) : std::nullopt;
  if (!build || !rollout || !storeUrl) return std::nullopt;
  ios.build = *build;
  ios.rollout = static_cast<int>(*rollout);
  ios.storeUrl = *storeUrl;
  ios.notes = parseNotes(member(value, "notes"));
  return ios;
}

Json notesJson(const UpdateNotes& notes) {
  Json out = Json::object();
  for (auto it = notes.constBegin(); it != notes.constEnd(); ++it) out[it.key().toStdString()] = it.value().toStdString();
  return out;
}

Json urlsJson(const QList<QUrl>& urls) {
  Json out = Json::array();
  for (const QUrl& url : urls) out.push_back(url.toString(QUrl::FullyEncoded).toStdString());
  return out;
}

bool verifyEd25519(const QByteArray& key, const QByteArray& signature, const QByteArray& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                  static_cast<size_t>(key.size())),
      &EVP_PKEY_free);
  // A key that OpenSSL cannot load, for example one of the wrong length, gives a failed check
  // rather than an error.
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the whole message in one pass, so no digest is named and EVP_DigestVerify takes
  // the message at once.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<size_t>(message.size())) == 1;
}

}  // namespace

QString toName(ManifestRejection value) { return enum_names::nameOf(kRejectionNames, value); }

ManifestRejected::ManifestRejected(ManifestRejection reason)
    : reason_(reason), what_(toString().toStdString()) {}

QString ManifestRejected::toString() const {
  return QStringLiteral("ManifestRejected(") + toName(reason_) + QLatin1Char(')');
}

std::optional<QByteArray> decodeStrictBase64(const QByteArray& text) {
  auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding |
                                                         QByteArray::AbortOnBase64DecodingErrors);
  // AbortOnBase64DecodingErrors makes characters outside the alphabet fail instead of being
  // skipped.
  if (!result) return std::nullopt;
  // Qt tolerates missing padding and stray bits; only the canonical spelling passes here.
  if (result.decoded.toBase64(QByteArray::Base64Encoding) != text) return std::nullopt;
  return std::move(result.decoded);
}

const UpdateRelease* UpdateManifest::release(const QString& key) const {
  for (const UpdateRelease& r : platforms) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

QString UpdateManifest::formatPublishedAt(Instant time) {
  const std::int64_t micros = time.microsSinceEpoch();
  // Rounds toward negative infinity: micros -1 gives -((1 + 999999) / 1000000) = -1, so 23:59:59
  // of the day before, where plain division would give 0 and move the time forward.
  const std::int64_t seconds = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
  const QDate date = utc.date();
  const QTime clock = utc.time();
  return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", date.year(), date.month(), date.day(), clock.hour(),
                           clock.minute(), clock.second());
}

std::optional<Instant> UpdateManifest::parsePublishedAt(const QString& text) {
  // Only UTC written with a literal Z passes; text with a numeric offset such as +02:00 is refused
  // before fromIsoString sees it.
  if (!text.endsWith(u'Z')) return std::nullopt;
  return Instant::fromIsoString(text);
}

UpdateManifest UpdateManifest::parsePayload(const QByteArray& payload) {
  if (payload.size() > SignedManifest::kMaxPayloadBytes) reject(ManifestRejection::tooLarge);
  // The reader takes a NUL for the end of its input; JSON text never holds one.
  if (payload.contains('\0')) reject(ManifestRejection::badPayload);
  Json document;
  try {
    document = parseWholeNumbers(payload);
  } catch (const Json::exception&) {
    reject(ManifestRejection::badPayload);
  }
  if (!document.is_object()) reject(ManifestRejection::badPayload);

  UpdateManifest manifest;
  // An absent or null schema counts as 1.
  if (const Json* schema = member(document, "schema"); schema && !schema->is_null()) {
    // An unsigned schema above the qint64 maximum would fail integerOf and read as badPayload, so
    // it is caught first as newerSchema. Otherwise 0, a negative, a real such as 1.0 or a
    // non-number is badPayload, and 2 or more is newerSchema.
    if (schema->is_number_unsigned() && schema->get<std::uint64_t>() > 1) reject(ManifestRejection::newerSchema);
    const auto value = integerOf(*schema);
    if (!value || *value < 1) reject(ManifestRejection::badPayload);
    if (*value > 1) reject(ManifestRejection::newerSchema);
  }
  // Every accepted manifest is stored as schema 1, however the 1 was written or if it was absent.
  manifest.schema = 1;

  const auto published = textOf(document, "published_at");
  const auto time = published ? parsePublishedAt(*published) : std::nullopt;
  // A missing, non-string or unparseable published_at rejects the whole manifest.
  if (!time) reject(ManifestRejection::badPayload);
  manifest.publishedAt = *time;

  const Json* platforms = member(document, "platforms");
  if (!platforms || !platforms->is_object()) reject(ManifestRejection::badPayload);
  for (const auto& [rawKey, value] : platforms->items()) {
    const QString key = QString::fromStdString(rawKey);
    // The ios key never lands in `platforms`; a broken iOS entry goes to `skipped` like any other.
    if (key == QLatin1String("ios")) {
      if (auto ios = parseIos(value)) {
        manifest.ios = std::move(*ios);
      } else {
        manifest.skipped.append(key);
      }
      continue;
    }
    // A broken entry only goes to `skipped`; the other platforms of the same manifest stay usable.
    if (auto release = parseRelease(key, value)) {
      manifest.platforms.append(std::move(*release));
    } else {
      manifest.skipped.append(key);
    }
  }

  // manifest_urls is optional: a missing or non-array value is ignored, and each unusable URL is
  // dropped on its own.
  if (const Json* urls = member(document, "manifest_urls"); urls && urls->is_array()) {
    for (const Json& element : *urls) {
      if (auto url = parseUrl(element)) manifest.manifestUrls.append(*url);
    }
  }
  return manifest;
}

Json UpdateRelease::toJson() const {
  Json out = Json::object();
  out["version"] = version.toStdString();
  out["build"] = build;
  out["min_build"] = minBuild;
  out["rollout"] = rollout;
  out["size"] = size;
  out["sha256"] = sha256.toStdString();
  out["urls"] = urlsJson(urls);
  if (!notes.isEmpty()) out["notes"] = notesJson(notes);
  return out;
}

Json IosRelease::toJson() const {
  Json out = Json::object();
  out["version"] = version.toStdString();
  out["build"] = build;
  out["store_url"] = storeUrl.toString(QUrl::FullyEncoded).toStdString();
  out["rollout"] = rollout;
  if (!notes.isEmpty()) out["notes"] = notesJson(notes);
  return out;
}

Json UpdateManifest::toJson() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["published_at"] = formatPublishedAt(publishedAt).toStdString();
  if (!manifestUrls.isEmpty()) out["manifest_urls"] = urlsJson(manifestUrls);
  Json entries = Json::object();
  for (const UpdateRelease& release : platforms) entries[release.key.toStdString()] = release.toJson();
  // ios is written after the platform entries under its own key, where parsePayload separates it
  // again.
  if (ios) entries["ios"] = ios->toJson();
  out["platforms"] = std::move(entries);
  return out;
}

UpdateManifest SignedManifest::open(const QByteArray& envelope, const UpdateKeyTable& keys) {
  if (envelope.size() > kMaxEnvelopeBytes) reject(ManifestRejection::tooLarge);
  if (envelope.contains('\0')) reject(ManifestRejection::badEnvelope);
  Json document;
  try {
    document = Json::parse(envelope.constBegin(), envelope.constEnd());
  } catch (const Json::exception&) {
    reject(ManifestRejection::badEnvelope);
  }
  if (!document.is_object()) reject(ManifestRejection::badEnvelope);
  const auto payloadText = textOf(document, "payload");
  const auto signatureText = textOf(document, "sig");
  const auto keyId = textOf(document, "kid");
  // All three fields must be strings; anything else in the envelope is ignored.
  if (!payloadText || !signatureText || !keyId) reject(ManifestRejection::badEnvelope);

  const auto keyEntry = keys.constFind(*keyId);
  // The key id is looked up before any base64 is decoded, so an unknown id is reported as
  // unknownKey even when the rest is malformed.
  if (keyEntry == keys.constEnd()) reject(ManifestRejection::unknownKey);

  // textOf has already shown both members exist as strings, so operator[] only reads them and
  // inserts nothing.
  const auto payload = decodeStrictBase64(QByteArray::fromStdString(document["payload"].get<std::string>()));
  const auto signature = decodeStrictBase64(QByteArray::fromStdString(document["sig"].get<std::string>()));
  // Keys from the table go through the same strict decoding as the envelope.
  const auto key = decodeStrictBase64(keyEntry->toLatin1());
  if (!payload || !signature || !key) reject(ManifestRejection::badEnvelope);
  // A well-encoded but wrongly sized signature or key counts as badSignature, not badEnvelope;
  // Ed25519 needs 64-byte signatures and 32-byte public keys.
  if (signature->size() != 64 || key->size() != 32) reject(ManifestRejection::badSignature);
  if (!verifyEd25519(*key, *signature, *payload)) reject(ManifestRejection::badSignature);
  // The payload is parsed only after the signature over its exact decoded bytes has passed.
  return UpdateManifest::parsePayload(*payload);
}

}  // namespace movaro
