/*
 * Maps each log level to the upper-case word a log line shows.
 */
#include "core/diag/log_level.h"

#include <QString>

namespace movaro {

QString toName(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return QStringLiteral("INFO");
    case LogLevel::warn:
      return QStringLiteral("WARN");
    case LogLevel::error:
      return QStringLiteral("ERROR");
  }
  // Reached only for a value outside the enumerators, which falls back to INFO.
  return QStringLiteral("INFO");
}

}  // namespace movaro
