/*
 * Builds and reads the encrypted state file with OpenSSL's AES-256-GCM. parseHeader checks the
 * magic, the name length and the UTF-8 of the name without a key, and the length it returns tells
 * decrypt where the nonce starts. encrypt writes the header and nonce in the clear, feeds the
 * header in as additional authenticated data, and appends the ciphertext and tag. decrypt repeats
 * the same steps and returns none whenever the tag does not match. Each call uses its own cipher
 * context, which the unique_ptr frees on every path, throws included.
 */
#include "core/storage/state_file_format.h"

#include <memory>
#include <stdexcept>

#include <QStringDecoder>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace movaro::state_file {
namespace {

constexpr char kMagic[] = "MVST";
// Four magic bytes, one version byte and one name-length byte.
constexpr qsizetype kFixedHeader = 6;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  return ctx;
}

// OpenSSL takes unsigned bytes. This views the array's data without copying it.
const unsigned char* bytes(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

bool isUtf8(const QByteArray& b) {
  // Stateless: a sequence cut off at the end is an error here, not input still to come.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoded text is not used; only the error flag matters.
  const QString decoded = decoder.decode(b);
  return !decoder.hasError();
}

}  // namespace

std::optional<Header> parseHeader(const QByteArray& file) {
  if (file.size() < kFixedHeader || !file.startsWith(kMagic)) return std::nullopt;
  const int version = static_cast<unsigned char>(file[4]);
  const int nameLength = static_cast<unsigned char>(file[5]);
  // The file must also hold the nonce and the tag. Example: N = 4 needs at least 6 + 4 + 12 + 16 =
  // 38 bytes.
  if (file.size() < nameLength + kFixedHeader + kNonceLength + kTagLength) return std::nullopt;
  QByteArray name = file.mid(kFixedHeader, nameLength);
  if (name.isEmpty() || !isUtf8(name)) return std::nullopt;
  return Header{version, name, kFixedHeader + nameLength};
}

QByteArray buildHeader(const QByteArray& keyNameUtf8) {
  // The length has to fit in the single length byte.
  if (keyNameUtf8.isEmpty() || keyNameUtf8.size() > 255) throw std::invalid_argument("key name length");
  QByteArray header(kMagic, 4);
  header.append(static_cast<char>(kFormatVersion));
  header.append(static_cast<char>(keyNameUtf8.size()));
  header.append(keyNameUtf8);
  return header;
}

QByteArray encrypt(const QByteArray& header, const QByteArray& key, const QByteArray& nonce,
                   const QByteArray& plaintext) {
  if (key.size() != kKeyLength || nonce.size() != kNonceLength) throw std::invalid_argument("key or nonce length");
  auto ctx = newContext();
  int len = 0;
  QByteArray out;
  out.reserve(header.size() + kNonceLength + plaintext.size() + kTagLength);
  out.append(header);
  out.append(nonce);
  // The ciphertext starts after the header and the nonce. GCM produces as many bytes as it takes
  // in, so the tag follows at cipherAt + plaintext.size().
  const qsizetype cipherAt = out.size();
  out.resize(cipherAt + plaintext.size() + kTagLength);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + cipherAt;
  // The nonce length is set before the key and nonce are given. The update with a null output
  // passes the header as authenticated data only.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(header), static_cast<int>(header.size())) != 1) {
    throw std::runtime_error("AES-256-GCM set-up failed");
  }
  int written = 0;
  // An empty plaintext skips the update. The tag still covers the header.
  if (!plaintext.isEmpty()) {
    if (EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
      throw std::runtime_error("AES-256-GCM encryption failed");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, cipher + plaintext.size()) != 1) {
    throw std::runtime_error("AES-256-GCM finalisation failed");
  }
  return out;
}

std::optional<QByteArray> decrypt(const QByteArray& file, qsizetype headerLength, const QByteArray& key) {
  // A wrong key length, or a file too short for nonce and tag, returns none as a failed check.
  // Failures in cipher set-up below throw instead.
  if (key.size() != kKeyLength || file.size() < headerLength + kNonceLength + kTagLength) return std::nullopt;
  const qsizetype cipherAt = headerLength + kNonceLength;
  // Example: a 40-byte file with a 10-byte header has its ciphertext at 22, and 40 − 22 − 16 = 2
  // bytes long.
  const qsizetype cipherLength = file.size() - cipherAt - kTagLength;
  const auto* data = bytes(file);
  auto ctx = newContext();
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), data + headerLength) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, data, static_cast<int>(headerLength)) != 1) {
    throw std::runtime_error("AES-256-GCM set-up failed");
  }
  // These bytes are decrypted before the tag is checked. They are returned only if the final step
  // below verifies the tag.
  QByteArray plain(cipherLength, Qt::Uninitialized);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  if (cipherLength > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out, &len, data + cipherAt, static_cast<int>(cipherLength)) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  // The tag is read-only input; OpenSSL's signature wants a non-const pointer.
  QByteArray tag = file.right(kTagLength);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1) return std::nullopt;
  // The final step checks the tag. A damaged file or a wrong key fails here, and the decrypted
  // bytes are dropped.
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &len) != 1) return std::nullopt;
  return plain;
}

QByteArray randomBytes(int count) {
  QByteArray out(count, Qt::Uninitialized);
  // A count of zero returns an empty array without calling the random source.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

}  // namespace movaro::state_file
