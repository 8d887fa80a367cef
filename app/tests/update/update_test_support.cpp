/*
 * Helpers for update tests. TestSigner makes a fresh Ed25519 key, signs payloads, wraps them in a
 * JSON envelope and gives the matching key table. payloadJson and dump build the payload bytes to
 * sign, and sha256Hex and patternBytes give file contents with their digests. Copies of a
 * TestSigner share one key.
 */
#include "update_test_support.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace movaro::update_test {

TestSigner::TestSigner() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("no Ed25519 key");
  // The shared pointer frees the key with EVP_PKEY_free when the last copy of the signer is gone.
  key_.reset(key, &EVP_PKEY_free);
}

QString TestSigner::publicKeyBase64() const {
  unsigned char raw[32];
  size_t length = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
  // An Ed25519 public key is 32 raw bytes, which base64 turns into 44 characters.
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64());
}

QByteArray TestSigner::sign(const QByteArray& message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 signs in one pass, so no digest is named and the whole message goes to EVP_DigestSign;
  // the signature is 64 bytes.
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.constData()),
                 static_cast<size_t>(message.size()));
  return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(length));
}

QByteArray TestSigner::envelope(const QByteArray& payload, const QString& keyId) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["payload"] = payload.toBase64().toStdString();
  // The signature covers the raw payload bytes, not their base64 text; ordered_json keeps the keys
  // in the order payload, sig, kid when dumped.
  out["sig"] = sign(payload).toBase64().toStdString();
  out["kid"] = keyId.toStdString();
  return dump(out);
}

UpdateKeyTable TestSigner::keys(const QString& keyId) const { return {{keyId, publicKeyBase64()}}; }

nlohmann::ordered_json payloadJson(const std::string& publishedAt, nlohmann::ordered_json release) {
  nlohmann::ordered_json base = {{"version", "1.2.0"},
                                 {"build", 7},
                                 {"size", 1000},
                                 {"sha256", std::string(64, 'a')},
                                 {"urls", {"https://dl.example.test/a.zip"}}};
  if (release.is_object()) {
    for (auto& [key, value] : release.items()) {
      // A null override erases the field, so a test can build a release that lacks one; a release
      // that is not an object leaves the defaults as they are.
      if (value.is_null()) {
        base.erase(key);
      } else {
        base[key] = value;
      }
    }
  }
  return {{"published_at", publishedAt}, {"platforms", {{"macos", base}}}};
}

QByteArray dump(const nlohmann::ordered_json& json) { return QByteArray::fromStdString(json.dump()); }

QString sha256Hex(const QByteArray& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.constData(), static_cast<size_t>(data.size()), digest, &length, EVP_sha256(), nullptr);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

QByteArray patternBytes(qint64 length, int seed) {
  QByteArray out(static_cast<qsizetype>(length), Qt::Uninitialized);
  // Each byte is the top eight bits of a linear congruential state, so the same length and seed
  // always give the same bytes, and length 0 gives an empty array.
  quint32 state = static_cast<quint32>(seed) * 2654435761u + 1;
  for (qsizetype i = 0; i < out.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    out[i] = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace movaro::update_test
