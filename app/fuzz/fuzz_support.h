#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

// Shared by the fuzz entries of App: each aborts on a promise its readers break.
namespace movaro::fuzz {

inline void require(bool promise) {
  if (!promise) std::abort();
}

inline QByteArray bytesOf(const std::uint8_t* data, std::size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Invalid UTF-8 becomes replacement characters, as it does where App reads outside text.
inline QString textOf(const std::uint8_t* data, std::size_t size) { return QString::fromUtf8(bytesOf(data, size)); }

}  // namespace movaro::fuzz
