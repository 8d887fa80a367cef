#pragma once

class QString;

namespace movaro {

// Masks the host names that the engine's and the connection's log lines name, for the exported
// diagnostic file and the on-screen log. The log files themselves keep them.
class DefaultLogRedactor {
 public:
  QString redact(const QString& text) const;
};

}  // namespace movaro
