/*
 * Gives googletest readable printouts of failures (via toString), quoted strings, and byte arrays
 * as hex.
 */
#pragma once

#include <ostream>

#include <QByteArray>
#include <QString>

#include "core/model/failure.h"

namespace movaro {
inline void PrintTo(const MovaroFailure& failure, std::ostream* os) {
  *os << failure.toString().toStdString();
}
}  // namespace movaro

// These sit in Qt's namespace so argument-dependent lookup finds them for QString and QByteArray.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
  *os << "0x" << bytes.toHex().toStdString();
}
QT_END_NAMESPACE
