/*
 * Draws 16 bytes from OpenSSL's secure random source, sets the UUID version and variant bits, and
 * writes the bytes as 32 upper-case hex digits grouped 8-4-4-4-12.
 */
#include "core/storage/random_id.h"

#include <array>
#include <stdexcept>

#include <QString>
#include <openssl/rand.h>

namespace movaro {

QString randomId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  // The top nibble of byte 6 becomes 4, the version digit. The top two bits of byte 8 become 10,
  // so that hex digit is always 8, 9, A or B.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789ABCDEF";
  QString out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += QLatin1Char('-');
    out += QLatin1Char(kHex[bytes[i] >> 4]);
    out += QLatin1Char(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace movaro
