#include "RunnerLog.h"

#include <cstdio>

namespace movaro::runner {

void StandardErrorRunnerLog::line(const QString& text) {
  const QByteArray bytes = text.toUtf8() + '\n';
  // One write per line keeps lines from several threads apart.
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

}  // namespace movaro::runner
