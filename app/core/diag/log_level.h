#pragma once

class QString;

namespace movaro {

enum class LogLevel { info, warn, error };

// "INFO", "WARN", "ERROR": the level as a log line writes it.
QString toName(LogLevel level);

}  // namespace movaro
