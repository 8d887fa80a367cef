// The update manifest: the envelope as served, and the payload inside it, signed here with a key of
// the fuzz target's own so that the reader gets past the signature check.
#include <openssl/evp.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/update/update_manifest.h"
#include "fuzz_support.h"

using namespace movaro;

namespace {

// A fixed Ed25519 seed: this key signs nothing but fuzz inputs.
const unsigned char kSeed[32] = {0x4d, 0x6f, 0x76, 0x61, 0x72, 0x6f, 0x20, 0x66, 0x75, 0x7a, 0x7a,
                                 0x20, 0x6b, 0x65, 0x79, 0x2e, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
// The same key id is written into test envelopes and registered in the key table, so open finds
// the matching public key.
const QString kKeyId = QStringLiteral("movaro-fuzz-1");

// Holds the fuzz key pair and a key table that holds only its public half. It is built once,
// through signer().
struct Signer {
  // The key is derived from the 32-byte seed, and the deleter frees it when the Signer is
  // destroyed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed), &EVP_PKEY_free};
  UpdateKeyTable keys;

  Signer() {
    unsigned char publicKey[32];
    std::size_t length = sizeof publicKey;
    // Aborts if OpenSSL cannot build the key or export its 32-byte public half. The table stores
    // that half base64-encoded under kKeyId.
    fuzz::require(key && EVP_PKEY_get_raw_public_key(key.get(), publicKey, &length) == 1);
    keys.insert(kKeyId, QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(publicKey), 32).toBase64()));
  }

  // Ed25519 signs the message in one shot, so DigestSignInit takes no digest and the signature
  // fits 64 bytes.
  QByteArray sign(const QByteArray& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    fuzz::require(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1);
    fuzz::require(EVP_DigestSign(context.get(), signature, &length,
                                 reinterpret_cast<const unsigned char*>(message.constData()),
                                 static_cast<std::size_t>(message.size())) == 1);
    return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(length));
  }

  // Builds the envelope as served: the base64 payload, a base64 signature over the raw payload
  // bytes, and the key id.
  QByteArray envelope(const QByteArray& payload) const {
    nlohmann::ordered_json out;
    out["payload"] = payload.toBase64().toStdString();
    out["sig"] = sign(payload).toBase64().toStdString();
    out["kid"] = kKeyId.toStdString();
    return QByteArray::fromStdString(out.dump());
  }
};

const Signer& signer() {
  static const Signer instance;
  return instance;
}

// ManifestRejected is the normal refusal and becomes nullopt; any other exception escapes.
std::optional<UpdateManifest> opened(const QByteArray& envelope) {
  try {
    return SignedManifest::open(envelope, signer().keys);
  } catch (const ManifestRejected&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input = fuzz::bytesOf(data, size);
  // The raw input is first opened directly as an envelope.
  opened(input);
  // Only payloads within kMaxPayloadBytes are signed and opened.
  if (input.size() > SignedManifest::kMaxPayloadBytes) return 0;
  const auto manifest = opened(signer().envelope(input));
  if (!manifest) return 0;
  // The written form reads back as the same manifest.
  const QByteArray written = QByteArray::fromStdString(manifest->toJson().dump());
  // Round trip: re-parsing the written payload must give the same JSON.
  fuzz::require(UpdateManifest::parsePayload(written).toJson() == manifest->toJson());
  return 0;
}
