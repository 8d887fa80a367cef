#pragma once

#include <optional>

#include <QByteArray>

namespace movaro {

// The encrypted state file: "MVST", format version, key-name length N, key name (UTF-8),
// 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag. The 6+N header bytes are the
// additional authenticated data. Pure functions: they run on background workers too.
namespace state_file {

inline constexpr int kFormatVersion = 1;
inline constexpr int kNonceLength = 12;
inline constexpr int kTagLength = 16;
inline constexpr int kKeyLength = 32;

struct Header {
  int version = 0;
  QByteArray keyName;  // UTF-8, 1..255 bytes
  qsizetype length = 0;  // 6 + N
};

// None when the file is too short, has the wrong magic, or a key name that is empty or not
// UTF-8. A version above kFormatVersion is returned as is; the caller refuses it.
std::optional<Header> parseHeader(const QByteArray& file);

// Throws std::invalid_argument for an empty name or one longer than 255 bytes.
QByteArray buildHeader(const QByteArray& keyNameUtf8);

// The whole file: header, nonce, ciphertext and tag. Throws std::runtime_error when the cipher
// fails, std::invalid_argument for a key or nonce of the wrong length.
QByteArray encrypt(const QByteArray& header, const QByteArray& key, const QByteArray& nonce,
                   const QByteArray& plaintext);

// The plaintext, or none when authentication fails (damaged file or wrong key).
std::optional<QByteArray> decrypt(const QByteArray& file, qsizetype headerLength, const QByteArray& key);

// Fresh bytes from the secure random source; throws std::runtime_error when it fails.
QByteArray randomBytes(int count);

}  // namespace state_file
}  // namespace movaro
